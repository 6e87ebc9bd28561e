#!/usr/bin/env python3
"""The picture the demo's frame should put in the window, computed on the CPU
from the demo's own data (demo/triangle.h) and nothing of the project's code.

  triangle_reference.py TRIANGLE_H FRAME OUT

FRAME is 1 or 2. OUT receives "WIDTH HEIGHT\\n" and then, per pixel in rows,
four bytes: red, green, blue and 1 when the pixel is compared (0 for the
pixels within one subpixel step, 1/256 pixel, of an edge).

Coverage: the pixel centre (x + 0.5, y + 0.5) inside the triangle by the
top-left rule. Colour: the vertex colours interpolated by the centre's
barycentric weights (w is 1 at every vertex, so perspective changes
nothing), sRGB-encoded and stored in 8 bits by the render target; then the
presenter samples the sRGB image (decode) and its post-processing pass at
gamma 1.0 writes the value encoded again into the swapchain image. The
background is the display buffer's cleared bytes through the same
presentation.
"""
import re
import sys

SUBPIXEL = 1.0 / 256.0


def parse(header):
    text = open(header).read()

    def number(name):
        m = re.search(r"\b%s\s*=\s*(0x[0-9a-fA-F]+|\d+)" % name, text) or \
            re.search(r"#define\s+%s\s+([-0-9.]+)f?" % name, text)
        if not m:
            sys.exit("triangle_reference: %s not found in %s" % (name, header))
        return int(m.group(1), 0) if m.group(1).startswith("0x") or "." not in m.group(1) \
            else float(m.group(1))

    body = text[text.index("demo_triangles"):]
    body = body[body.index("{"):body.index("};")]
    values = [float(v) for v in re.findall(r"-?\d+\.\d+(?=f)", body)]
    if len(values) != 2 * 3 * 8:
        sys.exit("triangle_reference: expected 48 vertex floats, found %d" % len(values))
    triangles = [[values[(t * 3 + v) * 8:(t * 3 + v + 1) * 8] for v in range(3)]
                 for t in range(2)]
    viewport = [float(number(n)) for n in ("DEMO_VIEWPORT_SCALE_X", "DEMO_VIEWPORT_OFFSET_X",
                                           "DEMO_VIEWPORT_SCALE_Y", "DEMO_VIEWPORT_OFFSET_Y")]
    return number("kDemoWidth"), number("kDemoHeight"), number("kDemoBackground"), viewport, \
        triangles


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


def main():
    header, frame, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    width, height, background, (sx, ox, sy, oy), triangles = parse(header)
    vertices = triangles[frame - 1]
    screen = [(ox + sx * v[0], oy + sy * v[1]) for v in vertices]
    colours = [v[4:7] for v in vertices]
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

    bg = [presented((background >> 16) & 255), presented((background >> 8) & 255),
          presented(background & 255)]
    pixels = bytearray(bytes(bg + [1]) * (width * height))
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
                if abs(e) / length < SUBPIXEL:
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
                linear = sum(weights[i] * colours[i][c] for i in range(3))
                pixels[at + c] = presented(to_byte(srgb_encode(linear)))
    with open(out, "wb") as f:
        f.write(b"%d %d\n" % (width, height))
        f.write(pixels)


if __name__ == "__main__":
    main()
