#!/usr/bin/env python3
"""Checks the AvPlayer records against the console's NID rule: each NID is
the hash of its console name (tools/nid), and there are 26 of them."""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "nid"))
import gen_nid_tables  # noqa: E402

with open(os.path.join(ROOT, "core", "libraries", "avplayer", "entry_points.inc")) as f:
    rows = re.findall(r'^ROW\("([^"]+)", "([^"]+)", (\w+)\)', f.read(), re.M)
bad = [(nid, name) for nid, name, _ in rows if gen_nid_tables.nid(name) != nid]
for nid, name in bad:
    print(f"{name}: listed {nid}, hash {gen_nid_tables.nid(name)}")
if len(rows) != 26 or len({r[0] for r in rows}) != 26:
    print(f"{len(rows)} records")
    bad.append(None)
sys.exit(1 if bad else 0)
