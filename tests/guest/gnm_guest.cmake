# A guest frame through the graphics driver and the kernel event queues, and
# hostile graphics and media-player guests, booted with the graphics side
# under Xvfb (included by this folder's
# CMakeLists.txt).
tovi_guest_image(gnm_frame SOURCES gnm_frame.c
  IMPORTS sceKernelCreateEqueue=libkernel sceKernelDeleteEqueue=libkernel
          sceKernelWaitEqueue=libkernel sceKernelAddUserEvent=libkernel
          sceKernelTriggerUserEvent=libkernel
          sceGnmAddEqEvent=libSceGnmDriver sceGnmDeleteEqEvent=libSceGnmDriver
          sceGnmGetEqEventType=libSceGnmDriver
          sceGnmDrawInitDefaultHardwareState350=libSceGnmDriver
          sceGnmSetEmbeddedVsShader=libSceGnmDriver sceGnmSetEmbeddedPsShader=libSceGnmDriver
          sceGnmInsertPushMarker=libSceGnmDriver sceGnmInsertPopMarker=libSceGnmDriver
          sceGnmDrawIndexAuto=libSceGnmDriver sceGnmSubmitCommandBuffers=libSceGnmDriver
          sceGnmSubmitDone=libSceGnmDriver sceGnmAreSubmitsAllowed=libSceGnmDriver
          sceGnmGetGpuCoreClockFrequency=libSceGnmDriver)
# The graphics guests below import what gpu_guest.h declares.
set(TOVI_GPU_GUEST_IMPORTS
  sceKernelCreateEqueue=libkernel sceKernelDeleteEqueue=libkernel
  sceKernelWaitEqueue=libkernel
  sceGnmAddEqEvent=libSceGnmDriver sceGnmSubmitCommandBuffers=libSceGnmDriver
  sceGnmSubmitAndFlipCommandBuffers=libSceGnmDriver sceGnmSubmitDone=libSceGnmDriver
  sceVideoOutOpen=libSceVideoOut sceVideoOutClose=libSceVideoOut
  sceVideoOutSetBufferAttribute=libSceVideoOut sceVideoOutRegisterBuffers=libSceVideoOut
  sceVideoOutAddFlipEvent=libSceVideoOut sceVideoOutSubmitFlip=libSceVideoOut
  sceVideoOutGetFlipStatus=libSceVideoOut sceVideoOutGetEventData=libSceVideoOut
  sceVideoOutWaitVblank=libSceVideoOut)
tovi_guest_image(gnm_flip SOURCES gnm_flip.c IMPORTS ${TOVI_GPU_GUEST_IMPORTS})
tovi_guest_image(gnm_present SOURCES gnm_present.c IMPORTS ${TOVI_GPU_GUEST_IMPORTS})
tovi_guest_image(gnm_exit_flips SOURCES gnm_exit_flips.c IMPORTS ${TOVI_GPU_GUEST_IMPORTS})
tovi_guest_image(gnm_transfer SOURCES gnm_transfer.c IMPORTS ${TOVI_GPU_GUEST_IMPORTS})
tovi_guest_image(gnm_hostile SOURCES gnm_hostile.c
  IMPORTS ${TOVI_GPU_GUEST_IMPORTS} kqueue=libScePosix kevent=libScePosix
          sceGnmSetVsShader=libSceGnmDriver sceGnmSetPsShader=libSceGnmDriver
          sceGnmSetEmbeddedVsShader=libSceGnmDriver sceGnmMapComputeQueue=libSceGnmDriver
          sceGnmUnmapComputeQueue=libSceGnmDriver sceGnmDingDong=libSceGnmDriver
          sceGnmInsertPushMarker=libSceGnmDriver sceGnmInsertWaitFlipDone=libSceGnmDriver
          sceVideoOutSubmitChangeBufferAttribute=libSceVideoOut
          sceVideoOutUnregisterBuffers=libSceVideoOut)
# The media player with pointers the game may not use that way.
tovi_guest_image(hostile_avplayer SOURCES hostile_avplayer.c
  IMPORTS sceAvPlayerInit=libSceAvPlayer sceAvPlayerInitEx=libSceAvPlayer
          sceAvPlayerAddSource=libSceAvPlayer sceAvPlayerAddSourceEx=libSceAvPlayer
          sceAvPlayerGetStreamInfo=libSceAvPlayer sceAvPlayerGetVideoData=libSceAvPlayer
          sceAvPlayerGetVideoDataEx=libSceAvPlayer sceAvPlayerGetAudioData=libSceAvPlayer
          sceAvPlayerPostInit=libSceAvPlayer sceAvPlayerSetAvSyncMode=libSceAvPlayer
          sceAvPlayerClose=libSceAvPlayer)
# The save-data dialog's list with hostile names, drawn by the overlay.
tovi_guest_image(gnm_save_list SOURCES gnm_save_list.c
  IMPORTS ${TOVI_GPU_GUEST_IMPORTS} sceSaveDataDialogInitialize=libSceSaveDataDialog
          sceSaveDataDialogOpen=libSceSaveDataDialog sceSaveDataDialogGetStatus=libSceSaveDataDialog
          sceSaveDataDialogTerminate=libSceSaveDataDialog sceImeDialogInit=libSceImeDialog
          sceImeDialogTerm=libSceImeDialog)
# Booted by gnm_guest_test.cpp, in guest_display_test.
list(APPEND guest_display_targets guest_gnm_frame guest_gnm_flip guest_gnm_present
     guest_gnm_hostile guest_gnm_exit_flips guest_gnm_transfer guest_hostile_avplayer
     guest_gnm_save_list)
# Compute dispatches (direct, indirect, on a compute queue, the host's copy
# program) and a draw of vertices a dispatch wrote, with the hostile
# dispatch cases. Its GCN programs (shaders/*.s here, and the demo's draw
# programs) are assembled at build time into gnm_compute_shaders.h.
find_program(TOVI_LLVM_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy)
set(gnm_compute_shaders ${CMAKE_CURRENT_BINARY_DIR}/gnm_compute_shaders.h)
add_custom_command(OUTPUT ${gnm_compute_shaders}
  COMMAND ${TOVI_PYTHON} ${PROJECT_SOURCE_DIR}/demo/gcn_blob.py --llvm-mc ${TOVI_LLVM_MC}
          --objcopy ${TOVI_LLVM_OBJCOPY} -o ${gnm_compute_shaders}
          gnm_add_words=${CMAKE_CURRENT_SOURCE_DIR}/shaders/add_words.s:record
          gnm_copy_list=${CMAKE_CURRENT_SOURCE_DIR}/shaders/copy_list.s:record=0xfefebf9f
          gnm_vertex=${PROJECT_SOURCE_DIR}/demo/shaders/vertex.s:record
          gnm_pixel=${PROJECT_SOURCE_DIR}/demo/shaders/pixel.s:record
          gnm_fetch=${PROJECT_SOURCE_DIR}/demo/shaders/fetch.s
  DEPENDS ${PROJECT_SOURCE_DIR}/demo/gcn_blob.py ${CMAKE_CURRENT_SOURCE_DIR}/shaders/add_words.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/copy_list.s ${PROJECT_SOURCE_DIR}/demo/shaders/vertex.s
          ${PROJECT_SOURCE_DIR}/demo/shaders/pixel.s ${PROJECT_SOURCE_DIR}/demo/shaders/fetch.s
  COMMENT "Guest: assembling the compute guest's GCN programs" VERBATIM)
tovi_guest_image(gnm_compute SOURCES gnm_compute.c
  INCLUDES ${CMAKE_CURRENT_BINARY_DIR} DEPENDS ${gnm_compute_shaders}
  IMPORTS ${TOVI_GPU_GUEST_IMPORTS} sceKernelUsleep=libkernel
          sceGnmDrawInitDefaultHardwareState350=libSceGnmDriver
          sceGnmSetVsShader=libSceGnmDriver sceGnmSetPsShader350=libSceGnmDriver
          sceGnmDrawIndexAuto=libSceGnmDriver sceGnmMapComputeQueue=libSceGnmDriver
          sceGnmUnmapComputeQueue=libSceGnmDriver sceGnmDingDong=libSceGnmDriver)
list(APPEND guest_display_targets guest_gnm_compute)
# The particle arena of a synthetic image laid out as the game build the
# late-read patch knows (the frame-start code at 0x29CC84, the arena
# record at 0x7D3EB10 of a 125 MiB image, written with holes): its
# dispatches write pages of the arena's halves that the CPU reads back.
tovi_guest_image(gnm_arena SOURCES gnm_arena.c
  INCLUDES ${CMAKE_CURRENT_BINARY_DIR} DEPENDS ${gnm_compute_shaders}
  IMPORTS ${TOVI_GPU_GUEST_IMPORTS} sceKernelUsleep=libkernel
  LINK_OPTIONS -Wl,--section-start=.arena_game_text=0x29C000
               -Wl,--section-start=.arena_game_data=0xF39000)
list(APPEND guest_display_targets guest_gnm_arena)
# Rendered pixels read back through DMA copies and by the CPU after the
# label, vertex fetches past a V#'s records, and textured draws between
# hostile rewrites of their descriptors, drawn with the demo's GCN programs
# and shaders/texture_pixel.s (shaders/table_pixel.s reads its descriptors
# through a pointer: a walker), a run of draws that differ only in a
# constant block (shaders/offset_vertex.s, or through a table in memory:
# shaders/table_vertex.s, or two tables deep: shaders/nested_vertex.s), a
# fetch subroutine that adds a user-data vertex offset
# (shaders/fetch_offset.s), the same draw while its pixel program and its
# fetch subroutine are replaced in place by one that exchanges red and blue
# (shaders/swap_pixel.s) and one that reads the colour through another V#
# (shaders/fetch_third.s), the same dispatch while its program is replaced
# in place by one that subtracts (shaders/sub_words.s), and the upscaler's tap shaders
# (shaders/fsr4_taps.s with the edges and resolve hashes, shaders/
# fsr4_weights.s with the jitter source's) for the game's
# resolve through FSR 4, and the lean-window case's dispatch of
# shaders/add_words.s, beside shaders/add_words_format.s on a compute queue
# (or, in the timed lane frames' read-only form, shaders/read_words.s),
# and the programs of the refusal cases: an instruction without a
# translation (shaders/refused_opcode_pixel.s, shaders/refused_opcode_add.s),
# a jump to a computed address (shaders/refused_jump_pixel.s) and the tessellation
# stages of a draw with a garbage VGT_TF_PARAM (shaders/tess_hull.s,
# shaders/tess_stage.s, shaders/tess_domain.s)
# (assembled by llvm-mc into gnm_readback_shaders.h).
find_program(TOVI_LLVM_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy)
set(readback_shader_dir ${PROJECT_SOURCE_DIR}/demo/shaders)
set(readback_shaders ${CMAKE_CURRENT_BINARY_DIR}/gnm_readback_shaders.h)
add_custom_command(OUTPUT ${readback_shaders}
  COMMAND ${TOVI_PYTHON} ${PROJECT_SOURCE_DIR}/demo/gcn_blob.py --llvm-mc ${TOVI_LLVM_MC}
          --objcopy ${TOVI_LLVM_OBJCOPY} -o ${readback_shaders}
          demo_vertex=${readback_shader_dir}/vertex.s:record
          demo_pixel=${readback_shader_dir}/pixel.s:record
          demo_fetch=${readback_shader_dir}/fetch.s
          fetch_offset=${CMAKE_CURRENT_SOURCE_DIR}/shaders/fetch_offset.s
          fetch_third=${CMAKE_CURRENT_SOURCE_DIR}/shaders/fetch_third.s
          swap_pixel=${CMAKE_CURRENT_SOURCE_DIR}/shaders/swap_pixel.s:record
          texture_pixel=${CMAKE_CURRENT_SOURCE_DIR}/shaders/texture_pixel.s:record
          table_pixel=${CMAKE_CURRENT_SOURCE_DIR}/shaders/table_pixel.s:record
          offset_vertex=${CMAKE_CURRENT_SOURCE_DIR}/shaders/offset_vertex.s:record
          table_vertex=${CMAKE_CURRENT_SOURCE_DIR}/shaders/table_vertex.s:record
          nested_vertex=${CMAKE_CURRENT_SOURCE_DIR}/shaders/nested_vertex.s:record
          fsr4_edges=${CMAKE_CURRENT_SOURCE_DIR}/shaders/fsr4_taps.s:record=0xabc3c768
          fsr4_resolve=${CMAKE_CURRENT_SOURCE_DIR}/shaders/fsr4_taps.s:record=0xa6d23116
          fsr4_weights=${CMAKE_CURRENT_SOURCE_DIR}/shaders/fsr4_weights.s:record=0x961c93ba
          lean_add_words=${CMAKE_CURRENT_SOURCE_DIR}/shaders/add_words.s:record
          sub_words=${CMAKE_CURRENT_SOURCE_DIR}/shaders/sub_words.s:record
          lean_add_format=${CMAKE_CURRENT_SOURCE_DIR}/shaders/add_words_format.s:record
          lane_read_words=${CMAKE_CURRENT_SOURCE_DIR}/shaders/read_words.s:record
          refused_opcode_pixel=${CMAKE_CURRENT_SOURCE_DIR}/shaders/refused_opcode_pixel.s:record
          refused_jump_pixel=${CMAKE_CURRENT_SOURCE_DIR}/shaders/refused_jump_pixel.s:record
          refused_opcode_add=${CMAKE_CURRENT_SOURCE_DIR}/shaders/refused_opcode_add.s:record
          tess_hull=${CMAKE_CURRENT_SOURCE_DIR}/shaders/tess_hull.s:record
          tess_local=${CMAKE_CURRENT_SOURCE_DIR}/shaders/tess_stage.s:record
          tess_eval=${CMAKE_CURRENT_SOURCE_DIR}/shaders/tess_domain.s:record
  DEPENDS ${PROJECT_SOURCE_DIR}/demo/gcn_blob.py ${readback_shader_dir}/vertex.s
          ${readback_shader_dir}/pixel.s ${readback_shader_dir}/fetch.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/fetch_offset.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/fetch_third.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/swap_pixel.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/texture_pixel.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/table_pixel.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/offset_vertex.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/table_vertex.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/nested_vertex.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/fsr4_taps.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/fsr4_weights.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/add_words.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/sub_words.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/add_words_format.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/read_words.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/refused_opcode_pixel.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/refused_jump_pixel.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/refused_opcode_add.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/tess_stage.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/tess_hull.s
          ${CMAKE_CURRENT_SOURCE_DIR}/shaders/tess_domain.s
  COMMENT "Guest: assembling the readback guest's GCN programs" VERBATIM)
tovi_guest_image(gnm_readback SOURCES gnm_readback.c
  INCLUDES ${CMAKE_CURRENT_BINARY_DIR} DEPENDS ${readback_shaders}
  IMPORTS ${TOVI_GPU_GUEST_IMPORTS}
          sceGnmDrawInitDefaultHardwareState350=libSceGnmDriver
          sceGnmSetVsShader=libSceGnmDriver sceGnmSetPsShader350=libSceGnmDriver
          sceGnmDrawIndexAuto=libSceGnmDriver sceGnmDrawIndex=libSceGnmDriver
          sceGnmMapComputeQueue=libSceGnmDriver sceGnmUnmapComputeQueue=libSceGnmDriver
          sceGnmDingDong=libSceGnmDriver)
list(APPEND guest_display_targets guest_gnm_readback)
