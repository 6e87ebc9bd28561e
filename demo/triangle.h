/* What the demo draws, as data: the frame's size, the background the GPU
   clears the frame to, the viewport, the triangle its compute
   program turns, the textured quad with its texture, and the tone. The
   triangle test's reference image is computed from this file, so it holds
   plain numbers only, one vertex a line. */
#pragma once

enum { kDemoWidth = 1280, kDemoHeight = 720 };

/* The background: the linear colour r, g, b of the first draw, a
   triangle over the whole frame, whose sRGB encoding is the bytes 0x18,
   0x30, 0x48. */
#define DEMO_BACKGROUND_R 0.009134059f
#define DEMO_BACKGROUND_G 0.029556834f
#define DEMO_BACKGROUND_B 0.064803267f

/* Viewport: screen x = 640 + 640 * x, screen y = 360 + 360 * y (y grows
   downwards), depth 0.5 + 0.5 * z. */
#define DEMO_VIEWPORT_SCALE_X 640.0f
#define DEMO_VIEWPORT_OFFSET_X 640.0f
#define DEMO_VIEWPORT_SCALE_Y 360.0f
#define DEMO_VIEWPORT_OFFSET_Y 360.0f

/* The triangle as the compute program reads it. Per vertex: x and y in
   pixels from the point it turns about (y downwards), z, w, then the
   linear colour r, g, b, a; 32 bytes a vertex. */
static const float demo_triangle[3][8] = {
    {-250.0f, -160.0f, 0.0f, 1.0f, 0.90f, 0.10f, 0.10f, 1.0f},
    {230.0f, -120.0f, 0.0f, 1.0f, 0.10f, 0.80f, 0.20f, 1.0f},
    {-20.0f, 270.0f, 0.0f, 1.0f, 0.20f, 0.30f, 0.90f, 1.0f},
};

/* The turn: frame n (from 1) turns the triangle by ((n - 1) mod
   kDemoTurnFrames) / kDemoTurnFrames of a whole turn (clockwise on
   screen), as a 32-bit float. The compute program rotates each vertex by
   that angle and places it at the centre, in clip units: clip x = centre
   x + x * scale x, clip y = centre y + y * scale y (one pixel in each
   direction, so the turn keeps the triangle's shape on screen). */
enum { kDemoTurnFrames = 360 };
#define DEMO_TURN_CENTRE_X -0.375f
#define DEMO_TURN_CENTRE_Y 0.0f
#define DEMO_TURN_SCALE_X 0.0015625f
#define DEMO_TURN_SCALE_Y 0.0027777778f

/* The quad: a rectangle in screen pixels, left, top, right, bottom, that
   shows the texture once (u from left to right, v from top to bottom),
   each texel over kDemoQuadTexel x kDemoQuadTexel pixels. */
enum {
  kDemoQuadLeft = 840,
  kDemoQuadTop = 232,
  kDemoQuadRight = 1096,
  kDemoQuadBottom = 488,
  kDemoQuadTexel = 4,
};

/* The texture the demo generates: kDemoTextureSize texels square, 8_8_8_8
   unorm (red, green, blue, alpha bytes), sampled at the nearest texel.
   Texel (x, y): red = x * kDemoTextureStep, green = y * kDemoTextureStep,
   blue = kDemoTextureLight on the cells of kDemoTextureCell texels where
   (x / cell + y / cell) is odd and kDemoTextureDark on the others, alpha
   255. */
enum {
  kDemoTextureSize = 64,
  kDemoTextureStep = 4,
  kDemoTextureCell = 8,
  kDemoTextureLight = 0xe0,
  kDemoTextureDark = 0x30,
};

/* The tone the demo plays at start: kDemoToneHz, 48000 samples a second,
   kDemoToneBuffers buffers of kDemoToneFrames stereo 16-bit frames, then
   kDemoToneTail buffers of silence before the port closes. */
enum {
  kDemoToneHz = 440,
  kDemoToneFrames = 512,
  kDemoToneBuffers = 60,
  kDemoToneTail = 8,
};
