# Finds the dependencies. The dependency prefix (scripts/setup.sh) holds what
# Debian 12 lacks: SDL3, Dear ImGui, Vulkan Memory Allocator, magic_enum,
# newer Vulkan headers and AMD's FSR 1 GLSL headers; it is on CMAKE_PREFIX_PATH (scripts/build.sh passes it).
set(TOVI_PREFIX "" CACHE PATH "dependency prefix made by scripts/setup.sh")
if(TOVI_PREFIX)
  list(PREPEND CMAKE_PREFIX_PATH ${TOVI_PREFIX})
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(SDL3 REQUIRED CONFIG)
find_package(imgui REQUIRED CONFIG)
find_package(VulkanMemoryAllocator REQUIRED CONFIG)
find_package(magic_enum REQUIRED CONFIG)
find_package(tsl-robin-map REQUIRED CONFIG)
find_package(glslang REQUIRED CONFIG)
find_package(SPIRV-Tools REQUIRED CONFIG)
find_package(Boost 1.74 REQUIRED)
find_package(zydis REQUIRED CONFIG)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavcodec libavformat libavutil libswscale libswresample)
find_package(X11 REQUIRED)

# Vulkan: the loader is Debian 12's; the headers are the newer ones from the
# prefix, searched before the system's.
find_library(TOVI_VULKAN_LOADER NAMES vulkan libvulkan.so.1 REQUIRED)
find_path(TOVI_VULKAN_HEADERS vulkan/vulkan.h
  HINTS ${TOVI_PREFIX}/vulkan-headers NO_DEFAULT_PATH)
if(NOT TOVI_VULKAN_HEADERS)
  message(FATAL_ERROR "newer Vulkan headers not found; run scripts/setup.sh")
endif()
add_library(tovi_vulkan_headers INTERFACE)
target_include_directories(tovi_vulkan_headers SYSTEM BEFORE INTERFACE ${TOVI_VULKAN_HEADERS})
add_library(tovi_vulkan INTERFACE)
target_link_libraries(tovi_vulkan INTERFACE tovi_vulkan_headers ${TOVI_VULKAN_LOADER})

# AMD FidelityFX Super Resolution 1 in GLSL (ffx_a.h, ffx_fsr1.h, MIT): the
# FSR 1 pass embeds them; setup.sh takes them from a Debian source package.
find_path(TOVI_FFX_FSR1_DIR ffx_fsr1.h
  HINTS ${TOVI_PREFIX}/include/ffx-fsr1 NO_DEFAULT_PATH)
if(NOT TOVI_FFX_FSR1_DIR OR NOT EXISTS ${TOVI_FFX_FSR1_DIR}/ffx_a.h)
  message(FATAL_ERROR "FSR 1 headers (ffx_a.h, ffx_fsr1.h) not found; run scripts/setup.sh")
endif()

find_program(TOVI_LLVM_MC NAMES llvm-mc-14 llvm-mc)
find_program(TOVI_SPIRV_VAL NAMES spirv-val)
# Tests run their displays through scripts/xvfb_run.sh, which needs
# Xvfb, xauth and mcookie (the packages of xvfb-run), not xvfb-run itself.
find_program(TOVI_XVFB NAMES Xvfb)
find_program(TOVI_XAUTH NAMES xauth)
find_program(TOVI_MCOOKIE NAMES mcookie)
if(TOVI_XVFB AND TOVI_XAUTH AND TOVI_MCOOKIE)
  set(TOVI_XVFB_RUN ${PROJECT_SOURCE_DIR}/scripts/xvfb_run.sh)
else()
  set(TOVI_XVFB_RUN "")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
