#!/usr/bin/env python3
"""CPU reference of the tiling address shader: the byte address of an
element of a level in the console GPU's tiled layouts, from the variant's
defines and the level's pitch and height. Written from the address
arithmetic of the shader's description, independently of the C++ code; the
oracle of the tiling tests.

  tiling_reference.py selftest        the pinned cases
  tiling_reference.py check <dir>...  compares a probe's detile, read-back
                                      and retile output with the reference
"""
import os
import sys

MICRO_TILED = {2, 3}
MODES_2D = {4, 7, 8}
MODES_3D = {12, 13, 14}
THIN_SPLIT_ROTATED = {4, 12, 6, 11}
PRT = {5, 9, 6, 10, 11, 15}
P2, P8_8x16, P8_16x16 = 0, 10, 12


def bit(v, n):
    return (v >> n) & 1


class Variant:
    """One compiled variant: the defines as integers."""

    def __init__(self, defines):
        d = dict(defines)
        self.bpp = d["BITS_PER_PIXEL"]
        self.samples = d["NUM_SAMPLES"]
        self.array_mode = d["ARRAY_MODE"]
        self.micro = d["MICRO_TILE_MODE"]
        self.thickness = d["MICRO_TILE_THICKNESS"]
        self.macro = self.array_mode not in MICRO_TILED
        if self.macro:
            self.pipe_config = d["PIPE_CONFIG"]
            self.bank_width = d["BANK_WIDTH"]
            self.bank_height = d["BANK_HEIGHT"]
            self.banks = d["NUM_BANKS"]
            self.bank_bits = d["NUM_BANK_BITS"]
            self.tile_split = d["TILE_SPLIT_BYTES"]
            self.aspect = d["MACRO_TILE_ASPECT"]
            self.pipes, self.pipe_bits = (2, 1) if self.pipe_config == P2 else (8, 3)
        self.micro_tile_bits = 64 * self.thickness * self.bpp * self.samples
        self.micro_tile_bytes = self.micro_tile_bits // 8

    def pixel_index(self, x, y, z):
        x0, x1, x2 = bit(x, 0), bit(x, 1), bit(x, 2)
        y0, y1, y2 = bit(y, 0), bit(y, 1), bit(y, 2)
        z0, z1, z2 = bit(z, 0), bit(z, 1), bit(z, 2)
        p = [0] * 9
        if self.micro == 0:  # display
            rows = {
                8: [x0, x1, x2, y1, y0, y2],
                16: [x0, x1, x2, y0, y1, y2],
                32: [x0, x1, y0, x2, y1, y2],
                64: [x0, y0, x1, x2, y1, y2],
                128: [y0, x0, x1, x2, y1, y2],
            }
            p[:6] = rows.get(self.bpp, [0] * 6)
        elif self.micro in (1, 2):  # thin, depth
            p[:6] = [x0, y0, x1, y1, x2, y2]
        else:  # rotated, thick
            if self.bpp in (8, 16):
                p[:6] = [x0, y0, x1, y1, z0, z1]
            elif self.bpp == 32:
                p[:6] = [x0, y0, x1, z0, y1, z1]
            elif self.bpp in (64, 128):
                p[:6] = [x0, y0, z0, x1, y1, z1]
            p[6], p[7] = x2, y2
            p[8] = z2 if self.thickness == 8 else 0
        return sum(b << i for i, b in enumerate(p))

    def element_offset(self, index, sample=0):
        if self.micro == 2:
            sample_offset = sample * self.bpp
            pixel_offset = index * self.bpp * self.samples
        else:
            sample_offset = sample * (self.micro_tile_bits // self.samples)
            pixel_offset = index * self.bpp
        return (sample_offset + pixel_offset) // 8

    def micro_tiled(self, x, y, z, pitch, height):
        slice_bytes = (pitch * height * self.thickness * self.bpp * self.samples + 7) // 8
        tiles_per_row = pitch // 8
        return ((z // self.thickness) * slice_bytes +
                ((y // 8) * tiles_per_row + x // 8) * self.micro_tile_bytes +
                self.element_offset(self.pixel_index(x, y, z)))

    def pipe(self, x, y, z):
        tx, ty = x // 8, y // 8
        x3, x4, x5 = bit(tx, 0), bit(tx, 1), bit(tx, 2)
        y3, y4, y5 = bit(ty, 0), bit(ty, 1), bit(ty, 2)
        if self.pipe_config == P2:
            p = x3 ^ y3
        elif self.pipe_config == P8_8x16:
            p = (x4 ^ y3 ^ x5) | (x3 ^ y4) << 1 | (x5 ^ y5) << 2
        elif self.pipe_config == P8_16x16:
            p = (x3 ^ y3 ^ x4) | (x4 ^ y4) << 1 | (x5 ^ y5) << 2
        else:
            p = 0
        swizzle = 0
        if self.array_mode in MODES_3D:
            swizzle = max(1, self.pipes // 2 - 1) * (z // self.thickness)
        return p ^ (swizzle % self.pipes)

    def bank(self, x, y, z, split_slice, bank_swizzle):
        bx = x // 8 // (self.bank_width * self.pipes)
        by = y // 8 // self.bank_height
        x3, x4, x5, x6 = (bit(bx, i) for i in range(4))
        y3, y4, y5, y6 = (bit(by, i) for i in range(4))
        b = {
            16: (x3 ^ y6) | (x4 ^ y5 ^ y6) << 1 | (x5 ^ y4) << 2 | (x6 ^ y3) << 3,
            8: (x3 ^ y5) | (x4 ^ y4 ^ y5) << 1 | (x5 ^ y3) << 2,
            4: (x3 ^ y4) | (x4 ^ y3) << 1,
            2: x3 ^ y3,
        }[self.banks]
        rotation = 0
        if self.array_mode in MODES_2D:
            rotation = (self.banks // 2 - 1) * (z // self.thickness)
        elif self.array_mode in MODES_3D:
            rotation = max(1, self.pipes // 2 - 1) * (z // self.thickness) // self.pipes
        split_rotation = 0
        if self.array_mode in THIN_SPLIT_ROTATED:
            split_rotation = (self.banks // 2 + 1) * split_slice
        b ^= (bank_swizzle + rotation) & 0xFFFFFFFF
        b ^= split_rotation
        return b % self.banks

    def macro_tiled(self, x, y, z, pitch, height, bank_swizzle):
        offset = self.element_offset(self.pixel_index(x, y, z))
        slices_per_tile, split_slice, tile_bytes = 1, 0, self.micro_tile_bytes
        if self.micro_tile_bytes > self.tile_split and self.thickness == 1:
            slices_per_tile = self.micro_tile_bytes // self.tile_split
            split_slice = offset // self.tile_split
            offset %= self.tile_split
            tile_bytes = self.tile_split
        mt_pitch = 8 * self.bank_width * self.pipes * self.aspect
        mt_height = 8 * self.bank_height * self.banks // self.aspect
        mt_bytes = tile_bytes * (mt_pitch // 8) * (mt_height // 8) // (self.pipes * self.banks)
        per_row = pitch // mt_pitch
        mt_offset = ((y // mt_height) * per_row + x // mt_pitch) * mt_bytes
        slice_bytes = per_row * (height // mt_height) * mt_bytes
        slice_offset = slice_bytes * (split_slice + slices_per_tile * (z // self.thickness))
        tile_offset = (((y // 8) % self.bank_height) * self.bank_width +
                       ((x // 8) // self.pipes) % self.bank_width) * tile_bytes
        total = (slice_offset + mt_offset + offset + tile_offset) & 0xFFFFFFFF
        if self.array_mode in PRT:
            x, y = x % mt_pitch, y % mt_height
        pipe = self.pipe(x, y, z)
        bank = self.bank(x, y, z, split_slice, bank_swizzle)
        return ((total % 256) | pipe << 8 | bank << (8 + self.pipe_bits) |
                (total // 256) << (8 + self.pipe_bits + self.bank_bits)) & 0xFFFFFFFF

    def address(self, x, y, z, pitch, height, bank_swizzle=0, level=0, tiled_1d=None):
        if self.macro:
            # Levels the image's layout made 1D-tiled are addressed so; by
            # default those after the first smaller than a macro tile (the
            # aligned extents of a level laid out 1D-tiled may reach the
            # macro tile's, so the parameters name such levels).
            if tiled_1d is None:
                mt_pitch = 8 * self.bank_width * self.pipes * self.aspect
                mt_height = 8 * self.bank_height * self.banks // self.aspect
                tiled_1d = level != 0 and (pitch < mt_pitch or height < mt_height)
            if not tiled_1d:
                return self.macro_tiled(x, y, z, pitch, height, bank_swizzle)
        return self.micro_tiled(x, y, z, pitch, height)


def element_addresses(variant, mips, bank_swizzle=0):
    """(linear element index, level, x, y, slice, tiled byte address) of
    every element of every level, in linear order."""
    bpp = variant.bpp // 8
    g = 0
    for level, mip in enumerate(mips):
        size, pitch, height, offset = mip[:4]
        tiled_1d = bool(mip[4]) if len(mip) > 4 else None
        for t in range(size // bpp):
            x = t % pitch
            y = (t // pitch) % height
            z = t // (pitch * height)
            yield g, level, x, y, z, offset + variant.address(x, y, z, pitch, height, bank_swizzle,
                                                              level, tiled_1d)
            g += 1


def selftest():
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: {got} != {want}")

    display8 = Variant({"BITS_PER_PIXEL": 8, "NUM_SAMPLES": 1, "ARRAY_MODE": 2,
                        "MICRO_TILE_MODE": 0, "MICRO_TILE_THICKNESS": 1}.items())
    expect("display 8-bit (0, 1)", display8.pixel_index(0, 1, 0), 16)
    expect("display 8-bit (0, 2)", display8.pixel_index(0, 2, 0), 8)

    thick = Variant({"BITS_PER_PIXEL": 32, "NUM_SAMPLES": 1, "ARRAY_MODE": 3,
                     "MICRO_TILE_MODE": 4, "MICRO_TILE_THICKNESS": 4}.items())
    indices = {thick.pixel_index(x, y, z) for x in range(8) for y in range(8) for z in range(4)}
    expect("thick micro tile elements", len(indices), 256)
    expect("thick micro tile range", max(indices), 255)
    # Slices 0-3 share a micro tile, slice 4 starts the next slice group.
    expect("slice 3 in the first group", thick.address(0, 0, 3, 8, 8) < 8 * 8 * 4 * 4, True)
    expect("slice 4 starts the next", thick.address(0, 0, 4, 8, 8), 8 * 8 * 4 * 4)

    macro = Variant({"BITS_PER_PIXEL": 32, "NUM_SAMPLES": 1, "ARRAY_MODE": 4,
                     "MICRO_TILE_MODE": 1, "MICRO_TILE_THICKNESS": 1, "PIPE_CONFIG": 12,
                     "BANK_WIDTH": 1, "BANK_HEIGHT": 1, "NUM_BANKS": 16, "NUM_BANK_BITS": 4,
                     "TILE_SPLIT_BYTES": 512, "MACRO_TILE_ASPECT": 2}.items())
    expect("macro tile width", 8 * macro.bank_width * macro.pipes * macro.aspect, 128)
    expect("macro tile height", 8 * macro.bank_height * macro.banks // macro.aspect, 64)
    expect("(0, 0)", macro.address(0, 0, 0, 128, 64), 0)
    expect("(8, 0) pipe", macro.pipe(8, 0, 0), 1)
    expect("(8, 0)", macro.address(8, 0, 0, 128, 64), 256)

    # A tile split: a 64-bit element micro tile (512 bytes) split at 256.
    split = Variant({"BITS_PER_PIXEL": 64, "NUM_SAMPLES": 1, "ARRAY_MODE": 4,
                     "MICRO_TILE_MODE": 1, "MICRO_TILE_THICKNESS": 1, "PIPE_CONFIG": 12,
                     "BANK_WIDTH": 1, "BANK_HEIGHT": 1, "NUM_BANKS": 16, "NUM_BANK_BITS": 4,
                     "TILE_SPLIT_BYTES": 256, "MACRO_TILE_ASPECT": 2}.items())
    # Pixel index 32 (x=4: x2 set) lies beyond the split: next split slice,
    # and its bank rotates by NUM_BANKS / 2 + 1.
    expect("split bank rotation", split.bank(4, 0, 0, 1, 0) ^ split.bank(4, 0, 0, 0, 0), 9)
    for name in failures:
        print("FAIL", name)
    print("selftest", "failed" if failures else "ok")
    return 1 if failures else 0


def read_params(directory):
    defines, mips, info = [], [], {}
    with open(os.path.join(directory, "params.txt")) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "define":
                name, value = words[1].split("=")
                defines.append((name, int(value)))
            elif words[0] == "mip":
                # size, pitch, height, offset and, when given, whether the
                # level is laid out 1D-tiled
                mips.append(tuple(int(w) for w in words[1:6]))
            else:
                info[words[0]] = [int(w) for w in words[1:]]
    return defines, mips, info


def check(directory):
    defines, mips, info = read_params(directory)
    variant = Variant(defines)
    bpp = variant.bpp // 8
    swizzle = info["bank_swizzle"][0]
    width, height, layers = info["extent"]

    def load(name):
        with open(os.path.join(directory, name), "rb") as f:
            return f.read()

    tiled, detiled = load("tiled.bin"), load("detiled.bin")
    readback, retiled = load("readback.bin"), load("retiled.bin")
    size = len(tiled)
    problems = []
    expected = bytearray(len(detiled))
    hits = {}
    real = {}
    # Every element of a level has an address of its own inside the level's
    # bytes (a level addressed otherwise than laid out folds elements onto
    # one address or reaches past the level).
    outside = 0
    for g, level, x, y, z, address in element_addresses(variant, mips, swizzle):
        if address + bpp <= size:
            expected[g * bpp:(g + 1) * bpp] = tiled[address:address + bpp]
        hits[address] = hits.get(address, 0) + 1
        level_size, _, _, level_offset = mips[level][:4]
        if address < level_offset or address + bpp > level_offset + level_size:
            outside += 1
        lw, lh = max(width >> level, 1), max(height >> level, 1)
        if x < lw and y < lh and z < layers:
            real[address] = g
    shared = sum(1 for n in hits.values() if n > 1)
    if shared or outside:
        problems.append(f"{shared} addresses shared by several elements, {outside} elements "
                        f"outside their level")
    if bytes(expected) != detiled:
        first = next(i for i in range(len(detiled)) if expected[i] != detiled[i])
        problems.append(f"detile differs from the reference at byte {first} (element {first // bpp})")

    # The read-back image, tightly packed level by level.
    packed = bytearray()
    for level, (size_m, pitch, lheight, offset, *_) in enumerate(mips):
        lw, lh = max(width >> level, 1), max(height >> level, 1)
        for z in range(layers):
            for y in range(lh):
                start = offset + ((z * lheight + y) * pitch) * bpp
                packed += expected[start:start + lw * bpp]
    if bytes(packed) != readback:
        problems.append(f"read-back differs from the reference ({len(packed)} vs {len(readback)} bytes)")

    # Tiling after detiling gives the tiled bytes back wherever exactly one
    # element of the image lands.
    compared = 0
    for address, g in real.items():
        if hits[address] != 1 or address + bpp > size:
            continue
        compared += 1
        if retiled[address:address + bpp] != tiled[address:address + bpp]:
            problems.append(f"retile differs at byte {address} (element {g})")
            break
    for p in problems:
        print("FAIL", p)
    print(f"check {'failed' if problems else 'ok'} elements={len(detiled) // bpp} "
          f"retiled={compared}")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "selftest":
        sys.exit(selftest())
    if len(sys.argv) >= 3 and sys.argv[1] == "check":
        status = 0
        for directory in sys.argv[2:]:
            print("case", os.path.basename(directory.rstrip("/")))
            status |= check(directory)
        sys.exit(status)
    print(__doc__)
    sys.exit(2)
