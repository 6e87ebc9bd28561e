# Guest programs that use the synchronisation calls the way the game does,
# booted by the runner for real (included by this folder's CMakeLists.txt).
set(sync_programs sync_mutex sync_objects)
set(sync_targets)
foreach(program ${sync_programs})
  tovi_guest_image(${program} SOURCES ${program}.c)
  list(APPEND sync_targets guest_${program})
endforeach()
# Booted by sync_guest_test.cpp, in guest_programs_test.
list(APPEND guest_program_targets ${sync_targets})
