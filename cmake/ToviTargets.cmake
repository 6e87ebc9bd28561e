# Helpers every folder uses to declare its targets.

set(TOVI_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# Links <target> with LLVM's linker where the machine has it.
function(tovi_link_with_lld target)
  if(TOVI_HAVE_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

# Unity builds: the sources of a target are compiled in batches, each batch
# one translation unit that includes its files in the order the target lists
# them, so the headers they share are parsed (and their inline code compiled)
# once per batch instead of once per file. TOVI_UNITY_BUILD=OFF compiles every
# file on its own (handy while editing one file of a large target).
# The batch files include the sources by their path under the source tree,
# not by an absolute one: checkouts in other folders then hash the same text
# and share their objects in the compiler cache.
option(TOVI_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(TOVI_UNITY_BATCH 8 CACHE STRING "Largest number of source files compiled as one unit")

# Compiles <target>'s C++ sources in batches (see above). It takes effect at
# the end of the folder's list file, so sources and source properties set
# after the call count. A file stays on its own when it sets
# SKIP_UNITY_BUILD_INCLUSION, skips the precompiled header or has compile
# options, definitions or include folders of its own, and when it is
# generated or lies outside the source tree.
function(tovi_unity target)
  if(TOVI_UNITY_BUILD)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tovi_unity_apply [[${target}]])")
  endif()
endfunction()

# A test linking a part takes only the objects it needs from the archive; a
# batch's object holds more than one file's code, and with it references a
# test never makes (to the runner, for instance). Parts put each function and
# object in a section of its own, and the programs under tests/ drop the
# sections nothing reaches (tests/CMakeLists.txt) before those references
# count.
function(tovi_unity_sections target)
  if(TOVI_UNITY_BUILD)
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  endif()
endfunction()

function(_tovi_unity_apply target)
  get_target_property(sources ${target} SOURCES)
  # Runs of consecutive files that may share a unit; a file that may not
  # ends the run, so the objects keep the order of the sources (and with it
  # the order of their static initialisers).
  set(runs)
  set(run)
  set(count 0)
  set(kept)
  foreach(src IN LISTS sources)
    set(alone OFF)
    if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
      set(alone ON)
    else()
      get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE inside)
      if(NOT inside OR path MATCHES "^${PROJECT_BINARY_DIR}/")
        set(alone ON)
      endif()
      foreach(prop SKIP_UNITY_BUILD_INCLUSION SKIP_PRECOMPILE_HEADERS GENERATED HEADER_FILE_ONLY
                   COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${src} ${prop})
        if(value)
          set(alone ON)
        endif()
      endforeach()
    endif()
    if(alone)
      if(run)
        string(REPLACE ";" "|" run "${run}")
        list(APPEND runs "${run}")
        list(APPEND kept "@run")
        set(run)
      endif()
      list(APPEND kept ${src})
    else()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      list(APPEND run ${rel})
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(run)
    string(REPLACE ";" "|" run "${run}")
    list(APPEND runs "${run}")
    list(APPEND kept "@run")
  endif()
  if(count LESS 2)
    return()
  endif()
  # Each run is cut into batches of equal size, at most TOVI_UNITY_BATCH files.
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(result)
  set(index 0)
  set(batch_no 0)
  foreach(entry IN LISTS kept)
    if(NOT entry STREQUAL "@run")
      list(APPEND result ${entry})
      continue()
    endif()
    list(GET runs ${index} run)
    string(REPLACE "|" ";" run "${run}")
    math(EXPR index "${index} + 1")
    list(LENGTH run n)
    math(EXPR batches "(${n} + ${TOVI_UNITY_BATCH} - 1) / ${TOVI_UNITY_BATCH}")
    math(EXPR size "(${n} + ${batches} - 1) / ${batches}")
    while(run)
      set(members)
      foreach(i RANGE 1 ${size})
        if(NOT run)
          break()
        endif()
        list(POP_FRONT run file)
        list(APPEND members ${file})
      endforeach()
      list(LENGTH members m)
      if(m EQUAL 1)
        list(APPEND result ${PROJECT_SOURCE_DIR}/${members})
        continue()
      endif()
      set(text "// Compiles ${m} sources of ${target} as one unit (TOVI_UNITY_BUILD).\n")
      foreach(file IN LISTS members)
        string(APPEND text "#include \"${file}\"\n")
      endforeach()
      set(unit ${dir}/unity_${batch_no}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
      list(APPEND result ${unit})
      math(EXPR batch_no "${batch_no} + 1")
    endwhile()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${result})
  # The batch files name the sources from the top of the tree. GCC reports a
  # class whose member's type is file-local only in an included file, where
  # it would be a fault of a header; the sources of a batch are no headers.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# A static, position-independent part of the graphics library (libtovigpu).
# Its symbols stay hidden; only the shim's `tovigpu_`/`tovi_` entry points are
# exported. Tests link these parts directly; the library links them whole.
function(tovi_gpu_part name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TOVI_WARNINGS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  tovi_unity(${name})
  tovi_unity_sections(${name})
  set_property(GLOBAL APPEND PROPERTY TOVI_GPU_PARTS ${name})
endfunction()

# Links every declared part into libtovigpu whole (called once, after all
# folders): a unit that nothing references still belongs to the library, since
# its static initialisers read switches and build process-wide objects at load.
function(tovi_finish_gpu_library)
  if(NOT TARGET tovigpu)
    return()
  endif()
  get_property(parts GLOBAL PROPERTY TOVI_GPU_PARTS)
  if(parts)
    # Every object of every part goes in; linking the parts as well brings
    # their dependencies (the archives add nothing, all is defined already).
    foreach(part IN LISTS parts)
      target_sources(tovigpu PRIVATE $<TARGET_OBJECTS:${part}>)
    endforeach()
    target_link_libraries(tovigpu PRIVATE ${parts})
  endif()
endfunction()

# What a test costs CTest's parallel run (scripts/test.sh runs TOVI_JOBS
# tests at once): a test of a program labelled "vulkan" or "display" runs a
# full Vulkan device (lavapipe rasterizes on threads of its own, and a
# display test's runner has its command processor, back and workers
# besides) and takes TOVI_TEST_DEVICE_PROCESSORS of the run's processors, so
# that a two-core machine runs one such test at a time instead of
# overloading itself (1 lets two run at once again, as on a machine with
# processors to spare). tovi_test and tovi_test_properties take PROCESSORS
# (a test that starts several busy threads), RESOURCE_LOCK and RUN_SERIAL
# (the heaviest) for their tests as CTest has them.
set(TOVI_TEST_DEVICE_PROCESSORS 2 CACHE STRING
    "Processors a test of a Vulkan or display program takes in CTest's parallel run")
# The tests that start several busy threads, and the heaviest, as rows of
# three: the program, the tests' names (a regular expression) and their
# cost, a count of processors or "serial" (RUN_SERIAL: alone, for the demo's
# frames of 10,000 draws, whose workers must keep up with the game at least
# once). tovi_test gives each program its rows.
set(TOVI_TEST_COSTS
  vk_pipeline_cache_test "^GraphicsLookupReaders\\." 4
  runner_calls_test "^SyncStress\\." 2
  runner_memory_test "^MemoryStress\\." 2
  runner_audio_test "ClosingAPortWhileOtherThreadsWaitForIt$" 2
  runner_audio_sdl_test "ClosingAPortWhileOtherThreadsWaitForIt$" 2
  common_test "^(CommandRecordingWorker\\.|FaultMonitorTest\\.EightRecordingThreads$)" 2
  shim_copy_pool_test "^CopyPool\\." 2
  page_manager_test "ConcurrentUpdates\\." 2
  buffer_cache_rules_test
    "^(Tracker\\.(MarkingsAndUploadsFromSeveralThreads|RacingMarkings)|BackClean\\.Writers)" 2
  lean_parse_test "^(LeanPool|LeanFrontPool)" 2
  vk_draw_path_rules_test "A2Workers" 2
  vk_shader_files_test "^BlobStoreTest\\.(SavesFromEightThreads|ConcurrentSavesAndLoads)" 2
  gnm_native_rec_test "^NativeRecTables\\.EightPublishing" 2
  demo_triangle_test "^DemoTriangle(A2|Lean)\\." serial)

# A GoogleTest executable registered with CTest. LABELS "slow" keeps it out
# of the default run; "vulkan" and "display" mark what it needs (and what
# it costs, above). A program that runs another's tests again under other
# variables names them with a PREFIX of its own: CTest sets properties by
# test name, so two tests of one name would share their variables.
function(tovi_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "WORKING_DIRECTORY;PREFIX;PROCESSORS"
                        "SOURCES;LIBS;LABELS;ENV;RESOURCE_LOCK" ${ARGN})
  if(NOT ARG_PROCESSORS AND ("vulkan" IN_LIST ARG_LABELS OR "display" IN_LIST ARG_LABELS))
    set(ARG_PROCESSORS ${TOVI_TEST_DEVICE_PROCESSORS})
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "ASan")
    # The leak check leaves out the system libraries' leaks, in the tests
    # and in the programs and probes they start; undefined behaviour
    # reports name their stack.
    list(APPEND ARG_ENV
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan_suppressions.txt"
      "UBSAN_OPTIONS=print_stacktrace=1")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TOVI_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests
                                             ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        fmt::fmt)
  # GoogleTest, fmt and the common standard headers come precompiled
  # (tests/CMakeLists.txt); tovi_vulkan_pch swaps in the holder with
  # vulkan.hpp.
  if(TARGET tovi_test_pch)
    target_precompile_headers(${name} REUSE_FROM tovi_test_pch)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests
                                           TOVI_TEST ON)
  tovi_unity(${name})
  tovi_link_with_lld(${name})
  if(CMAKE_BUILD_TYPE STREQUAL "ASan")
    # Programs that boot guests skip their tests there (the file says why).
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/guest_sanitizer_skip.cpp)
  endif()
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  endif()
  # What every test of the program gets (tovi_test_properties adds to it).
  set_target_properties(${name} PROPERTIES TOVI_TEST_LABELS "${ARG_LABELS}"
                                           TOVI_TEST_ENV "${ARG_ENV}")
  # The discovery script quotes each element of a property's value on its
  # own, so a value of several elements (two labels, two variables) would
  # lose all but its first. Single values go to the discovery; lists are set
  # on the discovered tests by a script of our own that runs after it.
  set(props)
  set(list_props)
  if(ARG_RUN_SERIAL)
    set(ARG_RUN_SERIAL ON)
  endif()
  foreach(prop LABELS ENV PROCESSORS RESOURCE_LOCK RUN_SERIAL)
    if(NOT ARG_${prop})
      continue()
    endif()
    set(ctest_name ${prop})
    if(prop STREQUAL "ENV")
      set(ctest_name ENVIRONMENT)
    endif()
    list(LENGTH ARG_${prop} count)
    if(count EQUAL 1)
      list(APPEND props ${ctest_name} "${ARG_${prop}}")
    else()
      string(APPEND list_props " ${ctest_name} [==[${ARG_${prop}}]==]")
    endif()
  endforeach()
  if(props)
    set(props PROPERTIES ${props})
  endif()
  if(ARG_PREFIX)
    list(PREPEND props TEST_PREFIX "${ARG_PREFIX}")
  endif()
  # Parameterised tests are named by their suite's name generator (or their
  # index), never by the printed bytes of their parameter.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY} TEST_LIST ${name}_TESTS ${props})
  if(list_props)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_list_properties.cmake)
    file(WRITE ${script} "if(${name}_TESTS)\n"
                         "  set_tests_properties(\${${name}_TESTS} PROPERTIES${list_props})\n"
                         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
  # The cost of the program's busy or heaviest tests (TOVI_TEST_COSTS).
  set(rows ${TOVI_TEST_COSTS})
  while(rows)
    list(POP_FRONT rows program matching cost)
    if(NOT program STREQUAL name)
      continue()
    endif()
    if(cost STREQUAL "serial")
      tovi_test_properties(${name} MATCHING "${matching}" RUN_SERIAL)
    else()
      tovi_test_properties(${name} MATCHING "${matching}" PROCESSORS ${cost})
    endif()
  endwhile()
endfunction()

# Gives the tests of test program <name> whose names match MATCHING further
# LABELS and ENV beside those all its tests have, so that tests of different
# needs may share a program: a slow case beside quick ones, or a suite that
# reads log lines beside suites that must not get the variable; and their
# cost (PROCESSORS, RESOURCE_LOCK, RUN_SERIAL) in place of the program's.
# Later calls for the same tests win.
function(tovi_test_properties name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "MATCHING;PROCESSORS" "LABELS;ENV;RESOURCE_LOCK" ${ARGN})
  get_target_property(labels ${name} TOVI_TEST_LABELS)
  get_target_property(env ${name} TOVI_TEST_ENV)
  if(NOT labels)
    set(labels)
  endif()
  if(NOT env)
    set(env)
  endif()
  set(props)
  if(ARG_LABELS)
    list(APPEND labels ${ARG_LABELS})
    string(APPEND props " LABELS [==[${labels}]==]")
  endif()
  if(ARG_ENV)
    list(APPEND env ${ARG_ENV})
    string(APPEND props " ENVIRONMENT [==[${env}]==]")
  endif()
  if(ARG_PROCESSORS)
    string(APPEND props " PROCESSORS ${ARG_PROCESSORS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    string(APPEND props " RESOURCE_LOCK [==[${ARG_RESOURCE_LOCK}]==]")
  endif()
  if(ARG_RUN_SERIAL)
    string(APPEND props " RUN_SERIAL ON")
  endif()
  # One script per program, run after the discovery has listed the tests.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_matching_properties.cmake)
  get_target_property(written ${name} TOVI_TEST_MATCHING_SCRIPT)
  if(NOT written)
    file(WRITE ${script} "")
    set_target_properties(${name} PROPERTIES TOVI_TEST_MATCHING_SCRIPT ON)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
  file(APPEND ${script} "foreach(test IN LISTS ${name}_TESTS)\n"
                        "  if(test MATCHES [==[${ARG_MATCHING}]==])\n"
                        "    set_tests_properties(\${test} PROPERTIES${props})\n"
                        "  endif()\n"
                        "endforeach()\n")
endfunction()

# A probe program: an executable a test runs as a child process (under
# scripts/xvfb_run.sh for the Vulkan ones), in build/tests. Several probes of a folder
# may share one: each of their sources names its entry with TOVI_PROBE_MAIN
# (tests/support/probe_main.h), and each probe in PROBES gets a link
# build/tests/<probe> to the program, made by a target of the probe's name
# for the tests to depend on; a test runs "${PROJECT_BINARY_DIR}/tests/<probe>".
# Their sources are compiled in batches like any other target's.
function(tovi_probe_program name)
  cmake_parse_arguments(ARG "" "" "PROBES;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/probe_main.cpp)
  target_compile_options(${name} PRIVATE ${TOVI_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests
                                             ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  tovi_unity(${name})
  tovi_link_with_lld(${name})
  foreach(probe IN LISTS ARG_PROBES)
    if(probe STREQUAL name)
      continue()
    endif()
    set(link ${PROJECT_BINARY_DIR}/tests/${probe})
    add_custom_command(OUTPUT ${link}
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${name} ${probe}
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/tests DEPENDS ${name} VERBATIM)
    add_custom_target(${probe} DEPENDS ${link})
  endforeach()
endfunction()

# A Google Benchmark executable; built with the tests, run by hand (never by
# CTest).
function(tovi_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TOVI_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Measured code is optimised as the product is (tests/ compiles unoptimised).
  target_compile_options(${name} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O2;${TOVI_DEBUG_FLAG}>" "$<$<CONFIG:Release>:-O3>")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  tovi_link_with_lld(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench
                                           TOVI_BENCHMARK ON)
  tovi_unity(${name})
endfunction()

# Vulkan-heavy targets precompile vulkan.hpp (and any further heavy headers
# given) instead of parsing them in every source file. A header is compiled
# once per flag set, not once per target (each copy is about 250 MB and a
# minute of CPU): the graphics library's parts reuse the one
# tovi_gpu_vulkan_pch builds, the test and probe programs the one
# tovi_test_vulkan_pch builds and the benchmarks the one of
# tovi_bench_vulkan_pch (tests/CMakeLists.txt), whose flags they share.
function(tovi_vulkan_pch target)
  get_target_property(type ${target} TYPE)
  get_target_property(benchmark ${target} TOVI_BENCHMARK)
  get_target_property(test ${target} TOVI_TEST)
  set(holder)
  if(type STREQUAL "EXECUTABLE" AND NOT ARGN)
    if(benchmark AND TARGET tovi_bench_vulkan_pch)
      set(holder tovi_bench_vulkan_pch)
    elseif(test AND TARGET tovi_test_vulkan_pch)
      set(holder tovi_test_vulkan_pch)
    elseif(NOT benchmark AND NOT test AND TARGET tovi_test_vulkan_pch)
      # Probe programs compile as the tests do and share their header; they
      # take GoogleTest's flags and headers for it, not its library.
      set(holder tovi_test_vulkan_pch)
      target_compile_options(${target} PRIVATE
        $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
      target_compile_definitions(${target} PRIVATE
        $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_DEFINITIONS>)
      target_include_directories(${target} SYSTEM PRIVATE
        $<TARGET_PROPERTY:GTest::gtest,INTERFACE_INCLUDE_DIRECTORIES>)
    endif()
  elseif(type STREQUAL "STATIC_LIBRARY" AND NOT ARGN)
    tovi_gpu_vulkan_pch_holder()
    set(holder tovi_gpu_vulkan_pch)
  endif()
  if(holder)
    # Replaces the header a test program reuses by default (tovi_test).
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${holder})
  else()
    target_precompile_headers(${target} PRIVATE <vulkan/vulkan.hpp> ${ARGN})
  endif()
endfunction()

# The holder of the graphics library parts' precompiled header: an empty archive
# compiled as a part is (position-independent, hidden symbols, the warnings
# and the definitions every Vulkan unit of the project compiles with).
function(tovi_gpu_vulkan_pch_holder)
  if(TARGET tovi_gpu_vulkan_pch)
    return()
  endif()
  set(anchor ${PROJECT_BINARY_DIR}/generated/tovi_gpu_vulkan_pch.cpp)
  file(CONFIGURE OUTPUT ${anchor}
       CONTENT "// Holds the precompiled vulkan.hpp of the graphics library's parts.\n")
  add_library(tovi_gpu_vulkan_pch STATIC ${anchor})
  target_compile_options(tovi_gpu_vulkan_pch PRIVATE ${TOVI_WARNINGS})
  tovi_unity_sections(tovi_gpu_vulkan_pch)
  set_target_properties(tovi_gpu_vulkan_pch PROPERTIES CXX_VISIBILITY_PRESET hidden
                                                       VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(tovi_gpu_vulkan_pch PRIVATE
    $<TARGET_PROPERTY:tovi_renderer_vulkan,INTERFACE_COMPILE_DEFINITIONS>)
  target_link_libraries(tovi_gpu_vulkan_pch PRIVATE tovi_vulkan fmt::fmt Boost::headers tsl::robin_map)
  # With vulkan.hpp go the headers most of the Vulkan parts include.
  target_precompile_headers(tovi_gpu_vulkan_pch PRIVATE <vulkan/vulkan.hpp>
    <algorithm> <array> <atomic> <bit> <chrono> <condition_variable> <cstring> <deque> <memory>
    <mutex> <optional> <span> <string> <string_view> <thread> <unordered_map> <unordered_set>
    <utility> <vector> <fmt/format.h> <boost/container/small_vector.hpp>
    <boost/container/static_vector.hpp> <tsl/robin_map.h>)
endfunction()

# A target <name> that builds every target declared in <dir> and its
# subfolders (a folder added with EXCLUDE_FROM_ALL: tests, benchmarks, guest
# programs and their tools).
function(tovi_collect_targets name dir)
  set(pending ${dir})
  set(targets)
  while(pending)
    list(POP_FRONT pending folder)
    get_property(here DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${here})
    list(APPEND pending ${below})
  endwhile()
  add_custom_target(${name})
  if(targets)
    add_dependencies(${name} ${targets})
  endif()
endfunction()
