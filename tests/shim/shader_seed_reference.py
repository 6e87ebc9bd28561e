#!/usr/bin/python3
"""Reference shader seed of an ELF file with python3-xxhash: XXH3-64 of the
executable loadable segments (p_type 1, execute flag, non-empty), each
seeded with the previous hash, in program-header order; the whole file's
XXH3-64 when that gives 0. Prints the seed in hexadecimal; exit status 3
when the xxhash module is missing."""
import struct
import sys

try:
    import xxhash
except ImportError:
    sys.exit(3)


def seed(data):
    if len(data) < 64 or data[:4] != b"\x7fELF":
        return 0
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    value = 0
    for i in range(phnum):
        p_type, p_flags, p_offset = struct.unpack_from("<IIQ", data, phoff + i * phentsize)
        p_filesz, = struct.unpack_from("<Q", data, phoff + i * phentsize + 32)
        if p_type == 1 and p_flags & 1 and p_filesz:
            value = xxhash.xxh3_64_intdigest(data[p_offset:p_offset + p_filesz], seed=value)
    return value


data = open(sys.argv[1], "rb").read()
value = seed(data)
if value == 0 and data:
    value = xxhash.xxh3_64_intdigest(data, seed=0)
print(f"{value:016x}")
