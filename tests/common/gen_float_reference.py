#!/usr/bin/env python3
"""Writes reference conversions for the number-conversion tests, computed
independently of the code under test:

- all 65,536 binary16 codes converted to binary32 bit patterns through
  Python's struct 'e' and 'f' formats (NaN payloads are not kept by Python,
  so the test checks NaNs separately);
- unorm and snorm codes of every width as value x float32(1 / (2^n - 1)),
  rounded once to binary32 (the product of two binary32 values is exact in
  a double).

Output: a binary file of little-endian u32 words, tables in the order the
test reads them.
"""
import struct
import sys


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def f32_bits(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def main():
    out = bytearray()
    for code in range(65536):
        value = struct.unpack('<e', struct.pack('<H', code))[0]
        out += struct.pack('<I', f32_bits(value))
    for bits in (2, 4, 5, 6, 8, 10, 16):
        scale = f32(1.0 / (2 ** bits - 1))
        for code in range(2 ** bits):
            out += struct.pack('<I', f32_bits(code * scale))
    for bits in (2, 4, 5, 6, 8, 10, 16):
        scale = f32(1.0 / (2 ** (bits - 1) - 1))
        for code in range(-(2 ** (bits - 1)), 2 ** (bits - 1)):
            out += struct.pack('<I', f32_bits(code * scale))
    with open(sys.argv[1], 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
