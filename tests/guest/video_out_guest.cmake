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
tovi_test(video_out_guest_test SOURCES video_out_guest_test.cpp LIBS tovi_test_support
          LABELS display)
target_compile_definitions(video_out_guest_test PRIVATE TOVI_GUEST_DIR="${TOVI_GUEST_DIR}"
  TOVI_DEMO_APP0="${PROJECT_BINARY_DIR}/demo/app0" TOVI_XVFB_RUN="${TOVI_XVFB_RUN}")
add_dependencies(video_out_guest_test runner guest_video_out)
if(TARGET demo_app0)
  add_dependencies(video_out_guest_test demo_app0)
endif()
