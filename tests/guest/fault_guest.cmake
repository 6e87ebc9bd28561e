# Guest programs that fault or never end: the crash report and the watchdog
# of the runner (included by this folder's CMakeLists.txt).
foreach(program crash breakpoint illegal libc_fault)
  tovi_guest_image(${program} SOURCES ${program}.c)
endforeach()
tovi_guest_image(spin SOURCES spin.c MODULES threads_module
                 IMPORTS threads_module_value=libThreadsModule)
tovi_test(fault_guest_test SOURCES fault_guest_test.cpp LIBS tovi_test_support)
target_compile_definitions(fault_guest_test PRIVATE TOVI_GUEST_DIR="${TOVI_GUEST_DIR}")
add_dependencies(fault_guest_test runner guest_crash guest_breakpoint guest_illegal guest_spin
                 guest_libc_fault)
