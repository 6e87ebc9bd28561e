# Guest programs that fault or never end: the crash report and the watchdog
# of the runner (included by this folder's CMakeLists.txt).
foreach(program crash breakpoint illegal libc_fault)
  tovi_guest_image(${program} SOURCES ${program}.c)
endforeach()
tovi_guest_image(spin SOURCES spin.c MODULES threads_module
                 IMPORTS threads_module_value=libThreadsModule)
# Booted by fault_guest_test.cpp, in guest_programs_test.
list(APPEND guest_program_targets guest_crash guest_breakpoint guest_illegal guest_spin
     guest_libc_fault)
