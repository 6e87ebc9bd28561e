# Guest programs: plain C built by the host compiler into shared objects
# (-shared -fPIC -nostdlib, no C library) and packed into boot images by
# tools/mkboot. Include this file, then:
#
#   tovi_guest_module(<name> SOURCES <c files>...)
#       a linked module, ${TOVI_GUEST_DIR}/<name>.so
#   tovi_guest_image(<name> SOURCES <c files>... [MODULES <module>[:<init>]...]
#                    [VERSION 1..5] [CAPS 0|1]  (5 with modules, else 2; caps 1) [IMPORTS <function>=<library>...]
#                    [MKBOOT_ARGS <args>...] [INCLUDES <dirs>...] [DEPENDS <files>...]
#                    [LINK_OPTIONS <linker options>...])
#       the boot image ${TOVI_GUEST_DIR}/<name>.bin with its offsets in
#       <name>.bin.layout; target guest_<name> (built with ALL). INCLUDES
#       and DEPENDS name header folders and generated headers of the sources
#
# Guest sources include "guest.h" (tests/guest/include): raw system-call
# printing and the console functions the runner serves.
include_guard(DIRECTORY)

set(TOVI_MKBOOT ${PROJECT_SOURCE_DIR}/tools/mkboot/mkboot.py)
# The interpreter itself rather than a version manager's launcher in front of
# it: tests run mkboot many times.
if(NOT TOVI_PYTHON)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
                  OUTPUT_VARIABLE python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT python)
    set(python ${Python3_EXECUTABLE})
  endif()
  set(TOVI_PYTHON ${python} CACHE INTERNAL "Python interpreter of the guest tools")
endif()
set(TOVI_GUEST_DIR ${PROJECT_BINARY_DIR}/guest)
set(TOVI_GUEST_CFLAGS -O2 -fPIC -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns
    -fno-stack-protector -fno-asynchronous-unwind-tables -fvisibility=hidden
    -I${PROJECT_SOURCE_DIR}/tests/guest/include)
set(TOVI_GUEST_LDFLAGS -shared -nostdlib -Wl,-z,now -Wl,--build-id=none)
file(MAKE_DIRECTORY ${TOVI_GUEST_DIR})

# Compiles and links one guest shared object; sets <out_var> to its path.
# Optional further arguments: include folders, then (after DEPENDS) files
# the objects depend on.
function(_tovi_guest_link name sources out_var)
  cmake_parse_arguments(EXTRA "" "" "INCLUDES;DEPENDS;LINK_OPTIONS" ${ARGN})
  set(include_flags)
  foreach(dir IN LISTS EXTRA_INCLUDES)
    list(APPEND include_flags -I${dir})
  endforeach()
  set(objects)
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME_WE)
    set(obj ${TOVI_GUEST_DIR}/${name}.${base}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_C_COMPILER} ${TOVI_GUEST_CFLAGS} ${include_flags} -MD -MF ${obj}.d -c ${abs}
              -o ${obj}
      DEPENDS ${abs} ${EXTRA_DEPENDS} DEPFILE ${obj}.d
      COMMENT "Guest: compiling ${name}/${base}.c" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(so ${TOVI_GUEST_DIR}/${name}.so)
  add_custom_command(OUTPUT ${so}
    COMMAND ${CMAKE_C_COMPILER} ${TOVI_GUEST_LDFLAGS} ${EXTRA_LINK_OPTIONS} ${objects} -o ${so}
    DEPENDS ${objects} COMMENT "Guest: linking ${name}.so" VERBATIM)
  set(${out_var} ${so} PARENT_SCOPE)
endfunction()

function(tovi_guest_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  _tovi_guest_link(${name} "${ARG_SOURCES}" so)
  add_custom_target(guest_module_${name} DEPENDS ${so})
endfunction()

function(tovi_guest_image name)
  cmake_parse_arguments(ARG "" "VERSION;CAPS" "SOURCES;MODULES;IMPORTS;MKBOOT_ARGS;INCLUDES;DEPENDS;LINK_OPTIONS"
                        ${ARGN})
  if(NOT ARG_VERSION)
    if(ARG_MODULES)
      set(ARG_VERSION 5)
    else()
      set(ARG_VERSION 2)
    endif()
  endif()
  if(NOT DEFINED ARG_CAPS)
    set(ARG_CAPS 1)
  endif()
  _tovi_guest_link(${name} "${ARG_SOURCES}" so INCLUDES ${ARG_INCLUDES} DEPENDS ${ARG_DEPENDS}
                   LINK_OPTIONS ${ARG_LINK_OPTIONS})
  set(args --version ${ARG_VERSION} --caps ${ARG_CAPS} ${ARG_MKBOOT_ARGS})
  set(deps ${so} ${TOVI_MKBOOT})
  foreach(mod IN LISTS ARG_MODULES)
    string(REPLACE ":" ";" parts ${mod})
    list(GET parts 0 mod_name)
    set(mod_arg ${TOVI_GUEST_DIR}/${mod_name}.so)
    list(LENGTH parts n)
    if(n GREATER 1)
      list(GET parts 1 mod_init)
      string(APPEND mod_arg ":${mod_init}")
    endif()
    list(APPEND args --module ${mod_arg})
    list(APPEND deps ${TOVI_GUEST_DIR}/${mod_name}.so)
  endforeach()
  foreach(imp IN LISTS ARG_IMPORTS)
    list(APPEND args --lib ${imp})
  endforeach()
  file(GLOB name_lists ${PROJECT_SOURCE_DIR}/tools/nid/names/*.txt
       ${PROJECT_SOURCE_DIR}/tools/nid/imports/*.txt)
  set(bin ${TOVI_GUEST_DIR}/${name}.bin)
  add_custom_command(OUTPUT ${bin} ${bin}.layout
    COMMAND ${TOVI_PYTHON} ${TOVI_MKBOOT} image -o ${bin} ${args} ${so}
    DEPENDS ${deps} ${name_lists}
    COMMENT "Guest: boot image ${name}.bin" VERBATIM)
  add_custom_target(guest_${name} ALL DEPENDS ${bin})
endfunction()
