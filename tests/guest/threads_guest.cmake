# Guest programs that create, name, join and detach threads, booted by the
# runner for real (included by this folder's CMakeLists.txt).
tovi_guest_module(threads_module SOURCES threads_module.c)
foreach(program threads_basic threads_exit_main)
  tovi_guest_image(${program} SOURCES ${program}.c MODULES threads_module
                   IMPORTS threads_module_value=libThreadsModule)
endforeach()
tovi_test(threads_guest_test SOURCES threads_guest_test.cpp LIBS tovi_test_support)
target_compile_definitions(threads_guest_test PRIVATE TOVI_GUEST_DIR="${TOVI_GUEST_DIR}")
add_dependencies(threads_guest_test runner guest_threads_basic guest_threads_exit_main)
