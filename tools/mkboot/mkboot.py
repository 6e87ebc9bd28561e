#!/usr/bin/env python3
"""Builds the runner's input files from host-built programs.

  mkboot.py image -o OUT [options] MAIN.so
      Boot image ("KXPROBE1".."KXPROBE5") of a shared object built with
      -shared -fPIC -nostdlib, plus OUT.layout (offsets for tests).
  mkboot.py breaks --out-dir DIR [options] MAIN.so
      One image per validation rule, DIR/<rule>.bin, each breaking that rule.
      (image --repeat-relocation SYMBOL:N repeats the slot's relocation.)
  mkboot.py list-breaks
      The names of those rules.
  mkboot.py patch -o OUT --base ADDR [--signature S] [--count N] [--tail HEX]
                  OFFSET:HEX[:LENGTH]...
      Patch file "KXPATCH2".
  mkboot.py sfo -o OUT KEY=text KEY=int:N ...
      "param.sfo" in the PSF format.
  mkboot.py isa -o OUT --image BOOT.bin [--breakpoints] [--mode INDEX=MODE]... MAIN.so
      Instruction-rewrite table "KXISA1" of a boot image made from MAIN.so:
      one record per MOVBE, LZCNT, TZCNT, ANDN, BEXTR, BLSI, BLSMSK, BLSR,
      EXTRQ, VCVTPH2PS and VCVTPS2PH instruction that objdump finds in it.
      4-byte sites take the next instruction into their stub when it can
      move, else become breakpoints (all but EXTRQ with --breakpoints);
      --mode sets the mode of the site with that index.

Image options: --version 1..5 (default 5), --caps 0|1 (default 1),
--entry SYMBOL (default _start), --procparam SYMBOL (default sceProcessParam
when defined), --module SO[:INIT] (linked module, init default module_start),
--lib NAME=LIBRARY (library of an import), --names DIR (name lists, default
tools/nid/names and tools/nid/imports beside this tool).
"""

import argparse
import glob
import hashlib
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nid"))
from gen_nid_tables import nid  # noqa: E402  the console's identifier of a name

PAGE = 0x1000
MODULE_ALIGN = 0x4000

PT_LOAD, PT_TLS = 1, 7
SHT_SYMTAB, SHT_RELA, SHT_DYNSYM = 2, 4, 11
R_64, R_GLOB_DAT, R_JUMP_SLOT, R_RELATIVE = 1, 6, 7, 8
STT_FUNC = 2


def die(message):
    sys.exit("mkboot: " + message)


def read_name_lists(dirs):
    """Lines "library function" of every *.txt in the given folders."""
    libraries = {}
    for d in dirs:
        for path in sorted(glob.glob(os.path.join(d, "*.txt"))):
            with open(path) as f:
                for line in f:
                    line = line.split("//")[0].strip()
                    if not line:
                        continue
                    library, name = line.split()
                    libraries.setdefault(name, library)
    return libraries


class Elf:
    """The parts of an x86-64 ELF shared object that a boot image needs."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 2 or d[5] != 1:
            die(f"{path}: not a 64-bit little-endian ELF file")
        (self.type, machine, _, self.entry, phoff, shoff, _, _, phentsize, phnum,
         shentsize, shnum, _) = struct.unpack_from("<HHIQQQIHHHHHH", d, 16)
        if machine != 62:
            die(f"{path}: not x86-64")
        self.phdrs = [struct.unpack_from("<IIQQQQQQ", d, phoff + i * phentsize)
                      for i in range(phnum)]
        self.shdrs = [struct.unpack_from("<IIQQQQIIQQ", d, shoff + i * shentsize)
                      for i in range(shnum)]
        self.loads = [p for p in self.phdrs if p[0] == PT_LOAD]
        tls = [p for p in self.phdrs if p[0] == PT_TLS]
        self.tls = tls[0] if tls else None
        if not self.loads:
            die(f"{path}: no loadable segment")
        self.extent = max(p[3] + p[6] for p in self.loads)

    def symbols(self, kind):
        out = []
        for sh in self.shdrs:
            if sh[1] != kind:
                continue
            strtab = self.shdrs[sh[6]]
            for i in range(sh[5] // 24):
                name_off, info, _, shndx, value, size = struct.unpack_from(
                    "<IBBHQQ", self.data, sh[4] + i * 24)
                start = strtab[4] + name_off
                name = self.data[start:self.data.index(b"\0", start)].decode()
                out.append((name, info & 0xF, shndx, value, size))
        return out

    def symbol(self, name):
        for table in (SHT_SYMTAB, SHT_DYNSYM):
            for sym in self.symbols(table):
                if sym[0] == name and sym[2] != 0:
                    return sym[3]
        return None

    def exports(self):
        return {s[0]: s for s in self.symbols(SHT_DYNSYM) if s[2] != 0 and s[0]}

    def relocations(self):
        dynsym = None
        for sh in self.shdrs:
            if sh[1] == SHT_DYNSYM:
                dynsym = self.symbols(SHT_DYNSYM)
        out = []
        for sh in self.shdrs:
            if sh[1] != SHT_RELA:
                continue
            for i in range(sh[5] // 24):
                offset, info, addend = struct.unpack_from("<QQq", self.data, sh[4] + i * 24)
                sym = dynsym[info >> 32] if (info >> 32) and dynsym else None
                out.append((offset, info & 0xFFFFFFFF, sym, addend))
        return out


def build_model(args):
    """Lays the main object and its modules out in one image."""
    names = read_name_lists(args.names)
    for spec in args.lib:
        name, library = spec.split("=", 1)
        names[name] = library

    main = Elf(args.main)
    objects = [(main, 0, None)]
    base = (main.extent + MODULE_ALIGN - 1) & ~(MODULE_ALIGN - 1)
    for spec in args.module:
        path, _, init = spec.partition(":")
        elf = Elf(path)
        objects.append((elf, base, init or "module_start"))
        base = (base + elf.extent + MODULE_ALIGN - 1) & ~(MODULE_ALIGN - 1)
    image_size = (max(b + e.extent for e, b, _ in objects) + PAGE - 1) & ~(PAGE - 1)

    image = bytearray(image_size)
    segments = []
    for elf, b, _ in objects:
        for p in elf.loads:
            _, flags, offset, vaddr, _, filesz, memsz, _ = p
            image[b + vaddr:b + vaddr + filesz] = elf.data[offset:offset + filesz]
            start = vaddr & ~(PAGE - 1)
            segments.append([b + start, vaddr + memsz - start, flags & 7])

    imports, import_index, relocs = [], {}, []
    for elf, b, _ in objects:
        for offset, rtype, sym, addend in elf.relocations():
            slot = b + offset
            if rtype == R_RELATIVE:
                relocs.append([slot, 0, b + addend, 0])
                continue
            if rtype not in (R_64, R_GLOB_DAT, R_JUMP_SLOT) or sym is None:
                die(f"{elf.path}: unsupported relocation type {rtype}")
            name, _, shndx, value, _ = sym
            if shndx != 0:  # the object's own symbol
                relocs.append([slot, 0, b + value + addend, 0])
                continue
            if name not in import_index:
                library = names.get(name)
                if library is None:
                    die(f"no library known for import '{name}' (add it to a name list "
                        f"or pass --lib {name}=libName)")
                import_index[name] = len(imports)
                imports.append((name, f"{nid(name)}#{library}"))
            kind = 1 if rtype == R_JUMP_SLOT else 2
            relocs.append([slot, kind, import_index[name], addend if kind == 2 else 0])

    entry = main.symbol(args.entry)
    if entry is None:
        die(f"{args.main}: no entry symbol '{args.entry}'")
    procparam = main.symbol(args.procparam) or 0

    modules, bindings, next_tls_id = [], [], 2
    for elf, b, init in objects[1:]:
        init_offset = elf.symbol(init)
        if init_offset is None:
            die(f"{elf.path}: no initializer symbol '{init}'")
        module = {"start": b, "size": (elf.extent + PAGE - 1) & ~(PAGE - 1),
                  "init": b + init_offset, "tls_offset": b, "tls_mem": 0, "tls_file": 0,
                  "tls_id": 0}
        if elf.tls:
            module.update(tls_offset=b + elf.tls[3], tls_mem=elf.tls[6],
                          tls_file=elf.tls[5], tls_id=next_tls_id)
            next_tls_id += 1
        modules.append(module)
        for name, (symname, stype, _, value, _) in elf.exports().items():
            if name in import_index and all(x[0] != import_index[name] for x in bindings):
                bindings.append([import_index[name], b + value, 1 if stype == STT_FUNC else 2])
    bindings.sort()

    main_tls = [0, 0, 0, 0]
    if main.tls:
        main_tls = [main.tls[3], main.tls[5], main.tls[6], main.tls[7]]

    version = args.version
    if version in (3, 4):
        if len(modules) != 1:
            die("versions 3 and 4 carry exactly one linked module (--module)")
        modules[0]["tls_id"] = 2
    if version < 3 and modules:
        die("versions 1 and 2 carry no linked modules")
    if version == 5 and not modules:
        die("version 5 carries at least one linked module (--module)")

    return {
        "version": version, "signature": b"KXPROBE%d" % version,
        "image_size": image_size, "entry": entry, "caps": args.caps if version >= 2 else 0,
        "segments": segments, "relocs": relocs,
        "imports": [full.encode() for _, full in imports], "import_symbols": imports,
        "modules": modules, "bindings": bindings if version >= 3 else [],
        "procparam": procparam, "main_tls": main_tls, "image": bytes(image),
        "counts": {}, "cut": None, "tail": b"", "symbols": symbol_table(objects),
    }


def symbol_table(objects):
    out = []
    for elf, b, _ in objects:
        for name, stype, shndx, value, _ in elf.symbols(SHT_SYMTAB):
            if shndx != 0 and name and stype in (1, 2):
                out.append((name, b + value))
    return out


def serialize(m):
    """The boot image bytes of a model, in file order."""
    numbers = []
    q = numbers.append
    count = m["counts"].get
    version = m["version"]
    out = bytearray(m["signature"])

    def flush():
        out.extend(struct.pack("<%dQ" % len(numbers), *[n & (2**64 - 1) for n in numbers]))
        numbers.clear()

    q(m["image_size"]); q(m["entry"]); q(count("segments", len(m["segments"])))
    q(count("relocs", len(m["relocs"]))); q(count("imports", len(m["imports"])))
    if version >= 2:
        q(m["caps"])
    module_fields = ("start", "size", "init", "tls_offset", "tls_mem", "tls_file")
    if version in (3, 4):
        mod = m["modules"][0]
        for f in module_fields:
            q(mod[f])
        q(count("bindings", len(m["bindings"])))
        q(m["procparam"])
        if version == 4:
            for n in m["main_tls"]:
                q(n)
    elif version == 5:
        q(m["procparam"])
        for n in m["main_tls"]:
            q(n)
        q(count("modules", len(m["modules"])))
        for mod in m["modules"]:
            for f in module_fields + ("tls_id",):
                q(mod[f])
        q(count("bindings", len(m["bindings"])))
    if version >= 3:
        for b in m["bindings"]:
            numbers.extend(b)
    for s in m["segments"]:
        numbers.extend(s)
    flush()
    names_at = len(out)
    for name in m["imports"]:
        out.extend(name[:128].ljust(128, b"\0"))
    relocs_at = len(out)
    for r in m["relocs"]:
        numbers.extend(r)
    flush()
    image_at = len(out)
    out.extend(m["image"])
    out.extend(m["tail"])
    cut = m["cut"]
    if cut is not None:
        out = out[:{"names": names_at + 64, "relocs": relocs_at + 12,
                    "image": len(out) - 1}.get(cut, cut)]
    return bytes(out)


# ---- images that break one validation rule each ---------------------------

def segment_of(m, offset):
    for s in m["segments"]:
        if s[0] <= offset < s[0] + s[1]:
            return s
    return None


def gap_in(m, start, end):
    """An offset in [start, end) that no segment covers."""
    for s in sorted(m["segments"]):
        gap = s[0] + s[1]
        if start <= gap < end and segment_of(m, gap) is None:
            return gap
    die("no uncovered offset inside the module")


def module_segment(m, exec_flag):
    mod = m["modules"][0]
    for s in m["segments"]:
        if mod["start"] <= s[0] < mod["start"] + mod["size"] and bool(s[2] & 1) == exec_flag:
            return s
    die("the module lacks a segment of that kind")


def function_binding(m):
    for b in m["bindings"]:
        if b[2] == 1:
            return b
    die("the image has no function binding")


def set_count(key, value):
    return lambda m: m["counts"].__setitem__(key, value(m))


def module_set(field, value):
    return lambda m: m["modules"][0].__setitem__(field, value(m, m["modules"][0]))


def tls_set(index, value):
    return lambda m: m["main_tls"].__setitem__(index, value(m))


def reloc_of_kind(m, kind):
    for r in m["relocs"]:
        if r[1] == kind:
            return r
    die(f"the image has no relocation of kind {kind}")


def reloc_set(kind, field, value):
    return lambda m: reloc_of_kind(m, kind).__setitem__(field, value(m))


BREAKS = {
    "signature": lambda m: m.__setitem__("signature", b"KXPROBE6"),
    "truncated-header": lambda m: m.__setitem__("cut", 8 + 3 * 8),
    "truncated-relocations": lambda m: m.__setitem__("cut", "relocs"),
    "capabilities": lambda m: m.__setitem__("caps", 2),
    "image-size-zero": lambda m: m.__setitem__("image_size", 0),
    "image-size-large": lambda m: m.__setitem__("image_size", 0x20000001),
    "segment-count-zero": set_count("segments", lambda m: 0),
    "segment-count-large": set_count("segments", lambda m: 65),
    "entry-outside": lambda m: m.__setitem__("entry", m["image_size"]),
    "relocation-count": set_count("relocs", lambda m: 1000001),
    "import-count": set_count("imports", lambda m: 100001),
    "module-count-zero": set_count("modules", lambda m: 0),
    "module-count-large": set_count("modules", lambda m: 17),
    "main-tls-memory-below-file": tls_set(1, lambda m: m["main_tls"][2] + 1),
    "main-tls-memory-large": tls_set(2, lambda m: 0x100001),
    "main-tls-offset": tls_set(0, lambda m: m["image_size"] + 1),
    "main-tls-file-size": lambda m: m.__setitem__(
        "main_tls", [m["image_size"] - 8, 16, 16, 8]),
    "main-tls-alignment": tls_set(3, lambda m: 24),
    "main-tls-alignment-large": tls_set(3, lambda m: 8192),
    "module-start": module_set("start", lambda m, mod: m["image_size"]),
    "module-size-zero": module_set("size", lambda m, mod: 0),
    "module-size": module_set("size", lambda m, mod: m["image_size"] - mod["start"] + 1),
    "module-init-before": module_set("init", lambda m, mod: mod["start"] - 1),
    "module-init-after": module_set("init", lambda m, mod: mod["start"] + mod["size"]),
    "module-tls-offset": lambda m: m["modules"][0].update(
        tls_id=2, tls_offset=m["image_size"]),
    "module-tls-memory-large": lambda m: m["modules"][0].update(
        tls_id=2, tls_offset=0, tls_mem=0x100001, tls_file=0),
    "module-tls-memory-past-image": lambda m: m["modules"][0].update(
        tls_id=2, tls_offset=m["image_size"] - 8, tls_mem=16, tls_file=0),
    "module-tls-memory-below-file": lambda m: m["modules"][0].update(
        tls_id=2, tls_mem=0, tls_file=8),
    "module-tls-id-1": module_set("tls_id", lambda m, mod: 1),
    "module-tls-id-8": module_set("tls_id", lambda m, mod: 8),
    "binding-count": set_count("bindings", lambda m: len(m["imports"]) + 1),
    "binding-outside-modules": lambda m: function_binding(m).__setitem__(1, 0x10),
    "binding-import-index": lambda m: function_binding(m).__setitem__(0, len(m["imports"])),
    "binding-kind": lambda m: function_binding(m).__setitem__(2, 3),
    "binding-duplicate": lambda m: m["bindings"].append(list(function_binding(m))),
    "segment-offset": lambda m: m["segments"][-1].__setitem__(0, m["image_size"] + PAGE),
    "segment-size": lambda m: m["segments"][-1].__setitem__(
        1, m["image_size"] - m["segments"][-1][0] + 1),
    "segment-unaligned": lambda m: m["segments"][0].__setitem__(0, 8),
    "segment-flags": lambda m: m["segments"][0].__setitem__(2, 8),
    "import-names-truncated": lambda m: m.__setitem__("cut", "names"),
    "import-name-unterminated": lambda m: m["imports"].__setitem__(0, b"x" * 128),
    "relocation-outside-segments": lambda m: m["relocs"][0].__setitem__(0, m["image_size"]),
    "relocation-slot-past-segment": lambda m: m["relocs"][0].__setitem__(
        0, m["segments"][0][0] + m["segments"][0][1] - 4),
    "relocation-kind": lambda m: m["relocs"][0].__setitem__(1, 3),
    "relocation-base-addend": reloc_set(0, 3, lambda m: 8),
    "relocation-function-index": reloc_set(1, 2, lambda m: len(m["imports"])),
    "relocation-function-addend": reloc_set(1, 3, lambda m: 8),
    "relocation-data-index": reloc_set(2, 2, lambda m: len(m["imports"])),
    "relocation-data-addend": reloc_set(2, 3, lambda m: PAGE),
    "module-init-unmapped": module_set("init", lambda m, mod: gap_in(
        m, mod["start"], mod["start"] + mod["size"])),
    "module-tls-unmapped": lambda m: m["modules"][0].update(
        tls_id=2, tls_offset=gap_in(m, m["modules"][0]["start"],
                                    m["modules"][0]["start"] + m["modules"][0]["size"]),
        tls_mem=8, tls_file=0),
    "procparam-unmapped": lambda m: m.__setitem__(
        "procparam", m["segments"][0][0] + m["segments"][0][1] - 32),
    "binding-unmapped": lambda m: function_binding(m).__setitem__(1, gap_in(
        m, m["modules"][0]["start"], m["modules"][0]["start"] + m["modules"][0]["size"])),
    "binding-not-executable": lambda m: function_binding(m).__setitem__(
        1, module_segment(m, False)[0]),
    "image-short": lambda m: m.__setitem__("cut", "image"),
    "image-extra-byte": lambda m: m.__setitem__("tail", b"\0"),
    # Rules checked after loading, while placing the image.
    "binding-kind-mismatch": lambda m: function_binding(m).__setitem__(2, 2),
    "entry-not-executable": lambda m: m.__setitem__("entry", module_segment(m, False)[0]),
    "module-init-not-executable": module_set("init", lambda m, mod: module_segment(m, False)[0]),
}


def write_layout(path, m):
    with open(path, "w") as f:
        f.write(f"version {m['version']}\nimage_size {m['image_size']}\nentry {m['entry']}\n")
        for s in m["segments"]:
            f.write("segment %d %d %d\n" % tuple(s))
        for r in m["relocs"]:
            f.write("reloc %d %d %d %d\n" % tuple(r))
        for i, (name, full) in enumerate(m["import_symbols"]):
            f.write(f"import {i} {full} {name}\n")
        for b in m["bindings"]:
            f.write("binding %d %d %d\n" % tuple(b))
        for name, offset in m["symbols"]:
            f.write(f"symbol {name} {offset}\n")


def write(path, data):
    """Writes the file with holes where whole 64 KiB blocks are zero, so
    that an image laid out far into its address range (a large zero-filled
    segment) takes little room on disk."""
    block = 65536
    view = memoryview(data)
    zero = bytes(block)
    with open(path, "wb") as f:
        for at in range(0, len(data), block):
            piece = view[at:at + block]
            if len(piece) == block and piece == zero:
                f.seek(block, os.SEEK_CUR)
            else:
                f.write(piece)
        f.truncate(len(data))


def repeat_relocation(m, spec):
    """SYMBOL:N: N more copies of the relocation of the slot at SYMBOL."""
    symbol, count = spec.split(":")
    offset = dict(m["symbols"])[symbol]
    reloc = next(r for r in m["relocs"] if r[0] == offset)
    m["relocs"].extend(list(reloc) for _ in range(int(count)))


def cmd_image(args):
    m = build_model(args)
    if args.repeat_relocation:
        repeat_relocation(m, args.repeat_relocation)
    if args.breaks:
        BREAKS[args.breaks](m)
    write(args.output, serialize(m))
    write_layout(args.output + ".layout", m)


def cmd_breaks(args):
    os.makedirs(args.out_dir, exist_ok=True)
    for rule, mutate in BREAKS.items():
        m = build_model(args)
        mutate(m)
        write(os.path.join(args.out_dir, rule + ".bin"), serialize(m))
    write_layout(os.path.join(args.out_dir, "base.layout"), build_model(args))


def parse_int(text):
    return int(text, 0)


def cmd_patch(args):
    entries = []
    for spec in args.entries:
        parts = spec.split(":")
        data = bytes.fromhex(parts[1])
        length = parse_int(parts[2]) if len(parts) > 2 else len(data)
        entries.append(struct.pack("<QQ", parse_int(parts[0]), length) + data)
    count = args.count if args.count is not None else len(entries)
    out = args.signature.encode() + struct.pack("<QQ", args.base, count)
    write(args.output, out + b"".join(entries) + bytes.fromhex(args.tail))


def cmd_sfo(args):
    """PSF: header, index entries, key table, data table."""
    items = []
    for spec in args.items:
        key, value = spec.split("=", 1)
        if value.startswith("int:"):
            items.append((key, 0x0404, struct.pack("<I", parse_int(value[4:]) & 0xFFFFFFFF)))
        else:
            items.append((key, 0x0204, value.encode() + b"\0"))
    keys = bytearray()
    data = bytearray()
    index = bytearray()
    for key, fmt, value in items:
        index += struct.pack("<HHIII", len(keys), fmt, len(value), len(value), len(data))
        keys += key.encode() + b"\0"
        data += value
    while len(keys) % 4:
        keys += b"\0"
    key_table = 20 + len(index)
    data_table = key_table + len(keys)
    header = b"\0PSF" + struct.pack("<IIII", 0x101, key_table, data_table, len(items))
    write(args.output, header + index + keys + data)


# ---- instruction-rewrite table ----------------------------------------------

# Kind of each mnemonic (movbe: 1 load, 2 store), in the runner's numbering.
ISA_KINDS = {"movbe": None, "lzcnt": 3, "tzcnt": 4, "andn": 5, "bextr": 6, "blsi": 7,
             "blsmsk": 8, "blsr": 9, "vcvtph2ps": 10, "vcvtps2ph": 11, "extrq": 12}
MODE_JUMP, MODE_RELOCATE, MODE_TRAP, MODE_NONE = 0, 1, 2, 3
NO_REGISTER = 255
GPR_NAMES = ["ax", "cx", "dx", "bx", "sp", "bp", "si", "di"]
# Prefix words objdump prints before a mnemonic.
PREFIX_WORDS = {"bnd", "notrack", "lock", "rep", "repz", "repnz", "repe", "repne", "data16",
                "addr32", "cs", "ds", "es", "ss", "fs", "gs"}
BRANCHES = ("j", "call", "loop", "ret", "xbegin", "syscall", "int")


def gpr(name):
    """(register number, size in bits) of a 16/32/64-bit general register name, or None."""
    for n, base in enumerate(GPR_NAMES):
        if name == "r" + base:
            return n, 64
        if name == "e" + base:
            return n, 32
        if name == base:
            return n, 16
    m = re.fullmatch(r"r(\d+)([dw]?)", name)
    if m and 8 <= int(m.group(1)) <= 15:
        return int(m.group(1)), {"": 64, "d": 32, "w": 16}[m.group(2)]
    return None


def vector(name):
    m = re.fullmatch(r"[xy]mm(\d+)", name)
    return int(m.group(1)) if m else None


def split_operands(text):
    """Operands of an Intel-syntax instruction, without objdump's comment."""
    text = text.split("#")[0].strip()
    out, depth, current = [], 0, ""
    for ch in text:
        depth += {"[": 1, "]": -1}.get(ch, 0)
        if ch == "," and depth == 0:
            out.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        out.append(current.strip())
    return out


def memory_operand(text, next_address):
    """{base, index, scale, flags, displacement} of an Intel-syntax memory operand."""
    inside = text[text.index("[") + 1:text.index("]")]
    fields = {"base": NO_REGISTER, "index": NO_REGISTER, "scale": 0, "flags": 0,
              "displacement": 0}
    rip = False
    for sign, token in re.findall(r"([+-]?)([^+-]+)", inside):
        if token == "rip":
            rip = True
        elif "*" in token:
            reg, scale = token.split("*")
            fields["index"], fields["scale"] = gpr(reg)[0], int(scale)
        elif gpr(token):
            fields["base"] = gpr(token)[0]
        else:
            fields["displacement"] += (-1 if sign == "-" else 1) * int(token, 0)
    if rip:  # the main object lies at image offset 0
        fields.update(flags=1, displacement=next_address + fields["displacement"])
    return fields


def isa_record(insn):
    """The table record of one instruction; mode 0, or 3 when it has no emulation."""
    address, raw, mnemonic, operands = insn
    ops = split_operands(operands)
    rec = {"offset": address, "length": len(raw), "bytes": raw, "size": 0, "mode": MODE_JUMP,
           "destination": NO_REGISTER, "source1": NO_REGISTER, "source2": NO_REGISTER,
           "base": NO_REGISTER, "index": NO_REGISTER, "scale": 0, "flags": 0,
           "displacement": 0, "next": b""}
    memory = next((o for o in ops if "[" in o), None)
    if memory:
        rec.update(memory_operand(memory, address + len(raw)))

    def reg_or_memory(o):
        return NO_REGISTER if "[" in o else gpr(o)[0]

    kind = ISA_KINDS[mnemonic]
    if mnemonic == "movbe":
        if gpr(ops[0]):  # load: register <- memory
            kind = 1
            rec.update(size=gpr(ops[0])[1], destination=gpr(ops[0])[0])
        else:  # store: memory <- register
            kind = 2
            rec.update(size=gpr(ops[1])[1], source1=gpr(ops[1])[0])
    elif kind in (3, 4, 7, 8, 9):
        rec.update(size=gpr(ops[0])[1], destination=gpr(ops[0])[0], source1=reg_or_memory(ops[1]))
    elif kind == 5:  # andn dest, first (inverted), second
        rec.update(size=gpr(ops[0])[1], destination=gpr(ops[0])[0], source1=gpr(ops[1])[0],
                   source2=reg_or_memory(ops[2]))
    elif kind == 6:  # bextr dest, source, control
        rec.update(size=gpr(ops[0])[1], destination=gpr(ops[0])[0],
                   source1=reg_or_memory(ops[1]), source2=gpr(ops[2])[0])
    elif kind == 12:
        if len(ops) == 2 and vector(ops[1]) is not None:
            rec.update(destination=vector(ops[0]), source1=vector(ops[1]))
        else:  # the immediate form has no emulation
            rec.update(destination=vector(ops[0]), source1=vector(ops[0]), mode=MODE_NONE)
    else:  # half-precision conversions have no emulation
        rec["mode"] = MODE_NONE
    rec["kind"] = kind
    return rec


def disassemble(objdump, path):
    """[(address, bytes, mnemonic, operands)] of the executable sections, and the
    addresses of the symbols objdump labels."""
    out = subprocess.run([objdump, "-d", "-w", "-M", "intel", path], check=True,
                         capture_output=True, text=True).stdout
    insns, labels = [], set()
    line_re = re.compile(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t(.*)$")
    label_re = re.compile(r"^([0-9a-f]+) <.*>:$")
    for line in out.splitlines():
        m = label_re.match(line)
        if m:
            labels.add(int(m.group(1), 16))
            continue
        m = line_re.match(line)
        if not m:
            continue
        words = m.group(3).split(None, 1)
        while len(words) == 2 and words[0] in PREFIX_WORDS:
            words = words[1].split(None, 1)
        mnemonic = words[0] if words else ""
        insns.append((int(m.group(1), 16), bytes.fromhex(m.group(2).replace(" ", "")),
                      mnemonic, words[1] if len(words) == 2 else ""))
    return insns, labels


def relocatable(insn, targets):
    """Whether the instruction may run from a stub in place of its own address:
    no branch, nothing relative to its own address, nothing jumping to it."""
    address, _, mnemonic, operands = insn
    return not (mnemonic.startswith(BRANCHES) or "rip" in operands or address in targets
                or mnemonic in ISA_KINDS)


def isa_pack(rec):
    return struct.pack("<QBBBBBBBBBBBB4xq15sB16s", rec["offset"], rec["length"], rec["kind"],
                       rec["size"], rec["mode"], rec["destination"], rec["source1"],
                       rec["source2"], 0, rec["base"], rec["index"], rec["scale"], rec["flags"],
                       rec["displacement"], rec["bytes"], len(rec["next"]), rec["next"])


def cmd_isa(args):
    with open(args.image, "rb") as f:
        boot = f.read()
    if not boot.startswith(b"KXPROBE"):
        die(f"{args.image}: not a boot image")
    image_size = struct.unpack_from("<Q", boot, 8)[0]
    image = boot[len(boot) - image_size:]  # the image bytes end the file
    insns, targets = disassemble(args.objdump, args.main)
    for _, _, mnemonic, operands in insns:
        m = re.match(r"([0-9a-f]+) <", operands)
        if m and mnemonic.startswith(BRANCHES):
            targets.add(int(m.group(1), 16))
    records = []
    for i, insn in enumerate(insns):
        if insn[2] not in ISA_KINDS:
            continue
        if image[insn[0]:insn[0] + len(insn[1])] != insn[1]:
            die(f"{args.main}: bytes at 0x{insn[0]:x} differ from the image {args.image}")
        rec = isa_record(insn)
        following = insns[i + 1] if i + 1 < len(insns) else None
        if rec["mode"] != MODE_NONE and rec["length"] == 4:
            # No room for a jump: take the next instruction along, or trap.
            # EXTRQ works on vector registers, which a trap does not reach.
            movable = (following is not None and following[0] == insn[0] + 4
                       and relocatable(following, targets))
            if movable and not (args.breakpoints and rec["kind"] != 12):
                rec.update(mode=MODE_RELOCATE, next=following[1])
            else:
                rec["mode"] = MODE_NONE if rec["kind"] == 12 else MODE_TRAP
        records.append(rec)
    records.sort(key=lambda r: r["offset"])
    for spec in args.mode:
        index, mode = (int(x, 0) for x in spec.split("="))
        if not 0 <= index < len(records):
            die(f"--mode {spec}: the table has {len(records)} sites")
        records[index]["mode"] = mode
    header = b"KXISA1\0\0" + struct.pack("<Q", image_size) + hashlib.sha256(image).digest()
    header += struct.pack("<II8x", len(records), 0)
    write(args.output, header + b"".join(isa_pack(r) for r in records))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_names = [os.path.join(here, "..", "nid", "names"),
                     os.path.join(here, "..", "nid", "imports")]
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)

    def image_options(p):
        p.add_argument("--version", type=int, default=5, choices=range(1, 6))
        p.add_argument("--caps", type=int, default=1)
        p.add_argument("--entry", default="_start")
        p.add_argument("--procparam", default="sceProcessParam")
        p.add_argument("--module", action="append", default=[])
        p.add_argument("--lib", action="append", default=[])
        p.add_argument("--names", action="append", default=None)
        p.add_argument("main")

    p = sub.add_parser("image")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--break", dest="breaks", choices=sorted(BREAKS))
    p.add_argument("--repeat-relocation", metavar="SYMBOL:N")
    image_options(p)
    p = sub.add_parser("breaks")
    p.add_argument("--out-dir", required=True)
    image_options(p)
    sub.add_parser("list-breaks")
    p = sub.add_parser("patch")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--base", type=parse_int, required=True)
    p.add_argument("--signature", default="KXPATCH2")
    p.add_argument("--count", type=parse_int)
    p.add_argument("--tail", default="")
    p.add_argument("entries", nargs="*")
    p = sub.add_parser("sfo")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("items", nargs="*")
    p = sub.add_parser("isa")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--objdump", default="objdump")
    p.add_argument("--mode", action="append", default=[], metavar="INDEX=MODE")
    p.add_argument("--breakpoints", action="store_true")
    p.add_argument("main")

    args = parser.parse_args()
    if getattr(args, "names", 0) is None:
        args.names = default_names
    if args.command == "image":
        cmd_image(args)
    elif args.command == "breaks":
        cmd_breaks(args)
    elif args.command == "list-breaks":
        print("\n".join(BREAKS))
    elif args.command == "patch":
        cmd_patch(args)
    elif args.command == "isa":
        cmd_isa(args)
    else:
        cmd_sfo(args)


if __name__ == "__main__":
    main()
