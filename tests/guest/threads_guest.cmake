# Guest programs that create, name, join and detach threads, booted by the
# runner for real (included by this folder's CMakeLists.txt).
tovi_guest_module(threads_module SOURCES threads_module.c)
foreach(program threads_basic threads_exit_main)
  tovi_guest_image(${program} SOURCES ${program}.c MODULES threads_module
                   IMPORTS threads_module_value=libThreadsModule)
endforeach()
# Booted by threads_guest_test.cpp, in guest_programs_test.
list(APPEND guest_program_targets guest_threads_basic guest_threads_exit_main)
