/* What the demo draws, as data: the frame's size, the background the CPU
   clears the display buffers to, the viewport, and the triangle of each
   frame. The triangle test's reference image is computed from this file,
   so it holds plain numbers only, one vertex a line. */
#pragma once

enum { kDemoWidth = 1280, kDemoHeight = 720 };

/* The background as the display buffer holds it (A8R8G8B8: blue, green,
   red, alpha bytes in memory), already sRGB-encoded. */
enum { kDemoBackground = 0xff183048 };

/* Viewport: screen x = 640 + 640 * x, screen y = 360 + 360 * y (y grows
   downwards), depth 0.5 + 0.5 * z. */
#define DEMO_VIEWPORT_SCALE_X 640.0f
#define DEMO_VIEWPORT_OFFSET_X 640.0f
#define DEMO_VIEWPORT_SCALE_Y 360.0f
#define DEMO_VIEWPORT_OFFSET_Y 360.0f

/* Per vertex: position x, y, z, w, then the linear colour r, g, b, a; the
   vertex buffer holds exactly these floats, 32 bytes a vertex. Frame 2
   moves the triangle by rewriting the buffer in place. */
static const float demo_triangles[2][3][8] = {
    {
        {-0.55f, -0.62f, 0.0f, 1.0f, 0.90f, 0.10f, 0.10f, 1.0f},
        {0.48f, -0.31f, 0.0f, 1.0f, 0.10f, 0.80f, 0.20f, 1.0f},
        {-0.17f, 0.71f, 0.0f, 1.0f, 0.20f, 0.30f, 0.90f, 1.0f},
    },
    {
        {-0.30f, -0.52f, 0.0f, 1.0f, 0.90f, 0.10f, 0.10f, 1.0f},
        {0.73f, -0.21f, 0.0f, 1.0f, 0.10f, 0.80f, 0.20f, 1.0f},
        {0.08f, 0.81f, 0.0f, 1.0f, 0.20f, 0.30f, 0.90f, 1.0f},
    },
};
