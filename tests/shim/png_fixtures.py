#!/usr/bin/env python3
"""Writes the PNG decoder's fixtures into a folder: for each NAME a NAME.png
and, where it decodes, NAME.rgba with the RGBA bytes it must decode to.

Every file is built here with zlib alone, so the expected pixels come from
this script and not from any PNG library.
"""
import os
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(width, height, depth, colour, rows, extra=b""):
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write(folder, name, data, rgba=None):
    with open(os.path.join(folder, name + ".png"), "wb") as out:
        out.write(data)
    if rgba is not None:
        with open(os.path.join(folder, name + ".rgba"), "wb") as out:
            out.write(bytes(rgba))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    w, h = 7, 5  # odd sizes: no row padding hides

    def value(x, y, c):
        return (x * 37 + y * 71 + c * 113) % 256

    # 8-bit RGB: alpha comes out opaque.
    rows, rgba = [], []
    for y in range(h):
        row = b""
        for x in range(w):
            px = [value(x, y, c) for c in range(3)]
            row += bytes(px)
            rgba += px + [255]
        rows.append(row)
    write(folder, "rgb", png(w, h, 8, 2, rows), rgba)

    # 8-bit RGBA.
    rows, rgba = [], []
    for y in range(h):
        row = b""
        for x in range(w):
            px = [value(x, y, c) for c in range(4)]
            row += bytes(px)
            rgba += px
        rows.append(row)
    write(folder, "rgba", png(w, h, 8, 6, rows), rgba)

    # Palette of 4 colours with transparency for two of them.
    palette = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (10, 20, 30)]
    alpha = [255, 128, 0]
    plte = chunk(b"PLTE", b"".join(bytes(p) for p in palette)) + chunk(b"tRNS", bytes(alpha))
    rows, rgba = [], []
    for y in range(h):
        row = b""
        for x in range(w):
            i = (x + y) % 4
            row += bytes([i])
            rgba += list(palette[i]) + [alpha[i] if i < len(alpha) else 255]
        rows.append(row)
    write(folder, "palette", png(w, h, 8, 3, rows, plte), rgba)

    # 16-bit RGBA whose samples have a low byte below one half, so that a
    # 16 to 8 bit step that drops the low byte and one that rounds both give
    # the high byte (as libpng's 16-bit strip does).
    rows, rgba = [], []
    for y in range(h):
        row = b""
        for x in range(w):
            px = [value(x, y, c) for c in range(4)]
            row += b"".join(struct.pack(">H", v * 256 + 0x3C) for v in px)
            rgba += px
        rows.append(row)
    write(folder, "rgba16", png(w, h, 16, 6, rows), rgba)

    # Grey with alpha.
    rows, rgba = [], []
    for y in range(h):
        row = b""
        for x in range(w):
            g, a = value(x, y, 0), value(x, y, 1)
            row += bytes([g, a])
            rgba += [g, g, g, a]
        rows.append(row)
    write(folder, "grey_alpha", png(w, h, 8, 4, rows), rgba)

    # The largest side allowed (every pixel grey 77), and one past it.
    side = 4096
    write(folder, "max", png(side, side, 8, 0, [bytes([77]) * side] * side))
    write(folder, "too_wide", png(side + 1, 1, 8, 0, [bytes([1]) * (side + 1)]))

    write(folder, "empty", b"")
    write(folder, "not_png", b"GIF89a this is no PNG at all" * 10)


if __name__ == "__main__":
    main()
