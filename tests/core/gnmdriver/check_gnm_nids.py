#!/usr/bin/env python3
"""Checks the GnmDriver record list against the console's NID rule: each
NID is the hash of its entry point's name (tools/nid), and each library
holds the number of records the console gives it."""
import collections
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "nid"))
import gen_nid_tables  # noqa: E402

rows = []
with open(os.path.join(HERE, "gnmdriver_entry_points.txt")) as f:
    for line in f:
        line = line.split("//")[0].strip()
        if line:
            rows.append(line.split())
bad = [r for r in rows if gen_nid_tables.nid(r[2]) != r[1]]
for library, nid, name, _ in bad:
    print(f"{library} {name}: listed {nid}, hash {gen_nid_tables.nid(name)}")
counts = collections.Counter(r[0] for r in rows)
expected = {"libSceGnmDriver": 238, "libSceGnmDebugModuleReset": 1, "libSceGnmDebugReset": 2,
            "libSceGnmDriverCompat": 2, "libSceGnmDriverResourceRegistration": 8,
            "libSceGnmGetGpuCoreClockFrequency": 1, "libSceGnmWaitFreeSubmit": 2}
if dict(counts) != expected or len(rows) != 254:
    print(f"per-library counts {dict(counts)}")
    bad.append(None)
sys.exit(1 if bad else 0)
