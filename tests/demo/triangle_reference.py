#!/usr/bin/env python3
"""The picture the demo's frame should put in the window, computed on the CPU
from the demo's own data (demo/triangle.h) and nothing of the project's code.

  triangle_reference.py TRIANGLE_H FRAME OUT

FRAME is the frame's number, from 1. OUT receives "WIDTH HEIGHT\\n" and then,
per pixel in rows, four bytes: red, green, blue and 1 when the pixel is
compared (0 for the pixels too close to an edge of the triangle to tell).

The frame: the background over the whole frame; the triangle turned by the
frame's angle ((FRAME - 1) mod the turn's frames, over them, a 32-bit float,
in turns) about its point, as the demo's compute program places it; the quad
showing the texture the demo generates, each texel over a square of pixels
(point sampling at the pixel centres).

Coverage: the pixel centre (x + 0.5, y + 0.5) inside the triangle by the
top-left rule. The GPU turns the vertices with its own 32-bit sine and cosine
and snaps them to its subpixel grid, so the pixels whose centre lies within
1/64 pixel of an edge are not compared. Colour: the vertex colours
interpolated by the centre's barycentric weights (w is 1 at every vertex, so
perspective changes nothing), sRGB-encoded and stored in 8 bits by the render
target; the texels' unorm bytes likewise; then the presenter samples the sRGB
image (decode) and its post-processing pass at gamma 1.0 writes the value
encoded again into the swapchain image.
"""
import math
import re
import struct
import sys

EDGE_MARGIN = 1.0 / 64.0


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def parse(header):
    text = open(header).read()

    def number(name):
        m = re.search(r"\b%s\s*=\s*(0x[0-9a-fA-F]+|\d+)" % name, text) or \
            re.search(r"#define\s+%s\s+([-0-9.]+)f?" % name, text)
        if not m:
            sys.exit("triangle_reference: %s not found in %s" % (name, header))
        value = m.group(1)
        return float(value) if "." in value else int(value, 0)

    body = text[text.index("demo_triangle[3][8]"):]
    body = body[body.index("{"):body.index("};")]
    values = [float(v) for v in re.findall(r"-?\d+\.\d+(?=f)", body)]
    if len(values) != 3 * 8:
        sys.exit("triangle_reference: expected 24 vertex floats, found %d" % len(values))
    return number, [values[v * 8:(v + 1) * 8] for v in range(3)]


def srgb_encode(c):
    c = min(max(c, 0.0), 1.0)
    return 12.92 * c if c < 0.0031308 else 1.055 * c ** (1.0 / 2.4) - 0.055


def srgb_decode(c):
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def to_byte(c):
    return int(min(max(c, 0.0), 1.0) * 255.0 + 0.5)


def presented(byte):
    """A byte of the sRGB target as the window shows it."""
    return to_byte(srgb_encode(srgb_decode(byte / 255.0)))


PRESENTED = [presented(byte) for byte in range(256)]


def shown(linear):
    """A linear colour channel drawn into the sRGB target, as the window shows it."""
    return PRESENTED[to_byte(srgb_encode(linear))]


def turned(number, model, frame):
    """The triangle's vertices on screen (pixels) at `frame`, and their colours."""
    turns = number("kDemoTurnFrames")
    angle = f32(f32((frame - 1) % turns) / f32(turns))
    c, s = math.cos(2 * math.pi * angle), math.sin(2 * math.pi * angle)
    centre = (number("DEMO_TURN_CENTRE_X"), number("DEMO_TURN_CENTRE_Y"))
    scale = (number("DEMO_TURN_SCALE_X"), number("DEMO_TURN_SCALE_Y"))
    viewport = [float(number(n)) for n in ("DEMO_VIEWPORT_SCALE_X", "DEMO_VIEWPORT_OFFSET_X",
                                           "DEMO_VIEWPORT_SCALE_Y", "DEMO_VIEWPORT_OFFSET_Y")]
    screen = []
    for x, y, *_ in model:
        clip_x = centre[0] + (x * c - y * s) * scale[0]
        clip_y = centre[1] + (x * s + y * c) * scale[1]
        screen.append((viewport[1] + viewport[0] * clip_x, viewport[3] + viewport[2] * clip_y))
    return screen, [v[4:7] for v in model]


def draw_triangle(pixels, width, height, screen, colours):
    (x0, y0), (x1, y1), (x2, y2) = screen
    area = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0)
    if area == 0:
        sys.exit("triangle_reference: the triangle has no area")
    sign = 1.0 if area > 0 else -1.0
    # Edge i runs from vertex i+1 to vertex i+2 and weighs vertex i.
    edges = []
    for i in range(3):
        (ax, ay), (bx, by) = screen[(i + 1) % 3], screen[(i + 2) % 3]
        dx, dy = bx - ax, by - ay
        length = (dx * dx + dy * dy) ** 0.5
        # Inside is where the edge function has the sign of the area. A
        # top edge is horizontal with the inside below it (y grows
        # downwards); a left edge has the inside to its right.
        nx, ny = -dy * sign, dx * sign
        top_left = (ny > 0 and nx == 0) or nx > 0
        edges.append((ax, ay, dx, dy, length, top_left))
    lo_x = max(int(min(x for x, _ in screen)) - 1, 0)
    hi_x = min(int(max(x for x, _ in screen)) + 2, width)
    lo_y = max(int(min(y for _, y in screen)) - 1, 0)
    hi_y = min(int(max(y for _, y in screen)) + 2, height)
    for y in range(lo_y, hi_y):
        py = y + 0.5
        for x in range(lo_x, hi_x):
            px = x + 0.5
            weights = []
            inside = True
            near = False
            for ax, ay, dx, dy, length, top_left in edges:
                e = ((px - ax) * dy - (py - ay) * dx) * -sign
                if abs(e) / length < EDGE_MARGIN:
                    near = True
                if e < 0 or (e == 0 and not top_left):
                    inside = False
                weights.append(e / abs(area))
            at = (y * width + x) * 4
            if near:
                pixels[at + 3] = 0
                continue
            if not inside:
                continue
            for c in range(3):
                pixels[at + c] = shown(sum(weights[i] * colours[i][c] for i in range(3)))


def texture(number):
    """The texture's texels as the window shows them, by row."""
    size, step = number("kDemoTextureSize"), number("kDemoTextureStep")
    cell, light, dark = number("kDemoTextureCell"), number("kDemoTextureLight"), \
        number("kDemoTextureDark")
    return [[bytes(shown(byte / 255.0) for byte in
                   (x * step, y * step, light if (x // cell + y // cell) & 1 else dark)) + b"\x01"
             for x in range(size)] for y in range(size)]


def draw_quad(number, pixels, width):
    left, top = number("kDemoQuadLeft"), number("kDemoQuadTop")
    right, bottom = number("kDemoQuadRight"), number("kDemoQuadBottom")
    size = number("kDemoQuadTexel")
    texels = texture(number)
    for y in range(top, bottom):
        row = texels[(y - top) // size]
        line = b"".join(row[(x - left) // size] for x in range(left, right))
        pixels[(y * width + left) * 4:(y * width + right) * 4] = line


def main():
    header, frame, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    number, model = parse(header)
    width, height = number("kDemoWidth"), number("kDemoHeight")
    bg = [shown(number(n)) for n in ("DEMO_BACKGROUND_R", "DEMO_BACKGROUND_G",
                                     "DEMO_BACKGROUND_B")]
    pixels = bytearray(bytes(bg + [1]) * (width * height))
    screen, colours = turned(number, model, frame)
    draw_triangle(pixels, width, height, screen, colours)
    draw_quad(number, pixels, width)
    with open(out, "wb") as f:
        f.write(b"%d %d\n" % (width, height))
        f.write(pixels)


if __name__ == "__main__":
    main()
