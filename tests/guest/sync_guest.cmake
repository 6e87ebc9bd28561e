# Guest programs that use the synchronisation calls the way the game does,
# booted by the runner for real (included by this folder's CMakeLists.txt).
set(sync_programs sync_mutex sync_objects)
set(sync_targets)
foreach(program ${sync_programs})
  tovi_guest_image(${program} SOURCES ${program}.c)
  list(APPEND sync_targets guest_${program})
endforeach()
tovi_test(sync_guest_test SOURCES sync_guest_test.cpp LIBS tovi_test_support)
target_compile_definitions(sync_guest_test PRIVATE TOVI_GUEST_DIR="${TOVI_GUEST_DIR}")
add_dependencies(sync_guest_test runner ${sync_targets})
