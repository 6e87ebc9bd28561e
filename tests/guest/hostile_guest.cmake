# Hostile guest programs, one per family: calls with pointers the game may
# not use that way, garbage and stale handles, each case with its expected
# code in hostile_guest_test.cpp (included by this folder's CMakeLists.txt).
set(hostile_programs hostile_memory hostile_threads hostile_sync hostile_kernel hostile_ajm
    hostile_videodec hostile_services hostile_files hostile_savedata)
set(hostile_targets)
foreach(program ${hostile_programs})
  tovi_guest_image(${program} SOURCES ${program}.c)
  list(APPEND hostile_targets guest_${program})
endforeach()
# Booted by hostile_guest_test.cpp, in guest_programs_test.
list(APPEND guest_program_targets ${hostile_targets})
