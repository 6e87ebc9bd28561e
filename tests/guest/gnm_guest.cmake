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
          sceVideoOutSubmitChangeBufferAttribute=libSceVideoOut)
# The media player with pointers the game may not use that way.
tovi_guest_image(hostile_avplayer SOURCES hostile_avplayer.c
  IMPORTS sceAvPlayerInit=libSceAvPlayer sceAvPlayerInitEx=libSceAvPlayer
          sceAvPlayerAddSource=libSceAvPlayer sceAvPlayerAddSourceEx=libSceAvPlayer
          sceAvPlayerGetStreamInfo=libSceAvPlayer sceAvPlayerGetVideoData=libSceAvPlayer
          sceAvPlayerGetVideoDataEx=libSceAvPlayer sceAvPlayerGetAudioData=libSceAvPlayer
          sceAvPlayerPostInit=libSceAvPlayer sceAvPlayerSetAvSyncMode=libSceAvPlayer
          sceAvPlayerClose=libSceAvPlayer)
# Booted by gnm_guest_test.cpp, in guest_display_test.
list(APPEND guest_display_targets guest_gnm_frame guest_gnm_flip guest_gnm_present
     guest_gnm_hostile guest_gnm_exit_flips guest_gnm_transfer guest_hostile_avplayer)
