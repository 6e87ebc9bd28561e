# The display side through the video-out library's imports, booted with
# the graphics side under Xvfb (included by this folder's CMakeLists.txt).
tovi_guest_image(video_out SOURCES video_out.c
  IMPORTS sceKernelCreateEqueue=libkernel sceKernelDeleteEqueue=libkernel
          sceKernelWaitEqueue=libkernel
          sceVideoOutOpen=libSceVideoOut sceVideoOutClose=libSceVideoOut
          sceVideoOutSetBufferAttribute=libSceVideoOut sceVideoOutRegisterBuffers=libSceVideoOut
          sceVideoOutAddFlipEvent=libSceVideoOut sceVideoOutSubmitFlip=libSceVideoOut
          sceVideoOutGetFlipStatus=libSceVideoOut sceVideoOutGetEventId=libSceVideoOut
          sceVideoOutGetEventData=libSceVideoOut sceVideoOutGetBufferLabelAddress=libSceVideoOut
          sceVideoOutSetFlipRate=libSceVideoOut sceVideoOutIsFlipPending=libSceVideoOut
          sceVideoOutWaitVblank=libSceVideoOut)
# Booted by video_out_guest_test.cpp, in guest_display_test.
list(APPEND guest_display_targets guest_video_out)
