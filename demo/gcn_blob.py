#!/usr/bin/env python3
"""Assembles the demo's GCN programs and writes them as a C header.

Each program is GCN text assembled by llvm-mc (amdgcn, bonaire) into an
object whose .text section llvm-objcopy extracts. A program named with
":record" is laid out as a compiled console program: a leading
S_MOV_B32 VCC_HI whose literal gives the distance to the binary-info
record, the code padded to an even number of words, then the record
("OrbShdr", version 7, the length in words << 10, a zero word, the 64-bit
hash of the code (FNV-1a) and a zero checksum word); ":record=HASH" puts
the given hash in the record instead (a program the host recognises by its
hash). A program without it (the fetch subroutine) is its code alone.

  gcn_blob.py --llvm-mc MC --objcopy OBJCOPY -o OUT.h NAME=FILE.s[:record[=HASH]]...

The header declares `static const uint32_t NAME[]`, 256-byte aligned, and
`NAME_words`.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

MOV_VCC_HI_LITERAL = 0xBEEB03FF
S_NOP = 0xBF800000


def assemble(mc, objcopy, source, scratch):
    obj = os.path.join(scratch, "program.o")
    text = os.path.join(scratch, "program.bin")
    subprocess.run([mc, "-arch=amdgcn", "-mcpu=bonaire", "-filetype=obj", source, "-o", obj],
                   check=True)
    subprocess.run([objcopy, "-O", "binary", "--only-section=.text", obj, text], check=True)
    with open(text, "rb") as f:
        data = f.read()
    if not data or len(data) % 4:
        sys.exit(f"gcn_blob: {source}: no code or a partial word ({len(data)} bytes)")
    return list(struct.unpack(f"<{len(data) // 4}I", data))


def fnv1a64(words):
    h = 0xCBF29CE484222325
    for byte in struct.pack(f"<{len(words)}I", *words):
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def with_record(code, forced_hash=None):
    words = [MOV_VCC_HI_LITERAL, 0] + code
    if len(words) % 2:
        words.append(S_NOP)
    words[1] = (len(words) - 2) // 2
    h = fnv1a64(words) if forced_hash is None else forced_hash
    record = [0x5362724F, 0x07726468, len(words) << 10, 0, h & 0xFFFFFFFF, h >> 32, 0]
    return words + record, h


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--llvm-mc", required=True)
    parser.add_argument("--objcopy", required=True)
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    lines = ["/* GCN programs made by demo/gcn_blob.py: do not edit. */",
             "#pragma once", "#include <stdint.h>", ""]
    with tempfile.TemporaryDirectory() as scratch:
        for program in args.programs:
            name, _, spec = program.partition("=")
            source, _, kind = spec.partition(":")
            words = assemble(args.llvm_mc, args.objcopy, source, scratch)
            kind, _, forced = kind.partition("=")
            if kind == "record":
                words, h = with_record(words, int(forced, 0) if forced else None)
                lines.append(f"/* {os.path.basename(source)}, hash {h:#018x} */")
            else:
                lines.append(f"/* {os.path.basename(source)} */")
            lines.append(f"static const uint32_t {name}[] __attribute__((aligned(256))) = {{")
            for i in range(0, len(words), 6):
                lines.append("    " + ", ".join(f"{w:#010x}" for w in words[i:i + 6]) + ",")
            lines.append("};")
            lines.append(f"enum {{ {name}_words = {len(words)} }};")
            lines.append("")
    with open(args.output, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
