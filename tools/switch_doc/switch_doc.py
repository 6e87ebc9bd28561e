#!/usr/bin/env python3
"""Checks the list of switches in docs/switches.md against the code.

    switch_doc.py [--doc FILE] [--readme FILE]... [--list] [TREE]

The user's switches are the environment variables beginning with TOVI_ that
the programs read: every "TOVI_..." string in the sources of the runner, the
graphics library, gpuprobe and the demo (the folders in PROGRAM_DIRS). Those
beginning with ORVANE_ tune or diagnose the emulation core and are for
developers (core/startup_switches.inc and the readers in each folder list
them); the doc may name some of them, but need not.

Two checks, each failure naming the switch (and a name the code builds
from parts, "TOVI_" + x, "TOVI_{}", a macro, fails too: it is listed nowhere,
as does a switch with two rows in the list):
- every user switch has a row of its own in a table of the doc (a row whose
  first cell names it in backticks);
- every TOVI_ or ORVANE_ name that the doc, the top-level README or another
  page of docs/ mentions (or each file given with --readme instead) is known
  to the tree: read by a program, or named by a script, the CI, a CMake file,
  a tool or a test (build options such as TOVI_DEBUG_INFO and the test
  harness's variables are documented too).

The status is 0 when both hold, 1 otherwise. --list prints the user switches
with the files that read them.
"""
import argparse
import os
import re
import sys

PROGRAM_DIRS = ('runner', 'shim', 'core', 'common', 'video_core', 'shader_recompiler',
                'gpuprobe', 'demo', 'interface')
SOURCE = re.compile(r'\.(h|hh|hpp|hxx|inl|ipp|tpp|tcc|c|cc|cpp|cxx|inc|def|in)$')
QUOTED = re.compile(r'"((?:TOVI|ORVANE)_[A-Z0-9_]*[A-Z0-9])')
NAME = re.compile(r'\b((?:TOVI|ORVANE)_[A-Z0-9_]*[A-Z0-9])\b')
# A literal that is only the start of a switch name: "TOVI_", "TOVI_MOUSE_",
# "TOVI_{}", "TOVI_%s", "ORVANE" "_X". A name built so is listed nowhere.
PART = re.compile(r'"((?:TOVI|ORVANE)(?:_[A-Z0-9_]*)?)(["{%])')
BACKTICKED = re.compile(r'`((?:TOVI|ORVANE)_[A-Z0-9_]*[A-Z0-9])')
# Where a name counts as known besides the programs' sources.
OTHER_PLACES = ('scripts', '.ci', 'cmake', 'tests', 'tools', 'CMakeLists.txt')
OTHER_FILE = re.compile(r'(\.(sh|py|cmake|txt|h|hpp|c|cc|cpp|inc|in)$)|(^run$)')


def walk(root, top):
    start = os.path.join(root, top)
    if os.path.isfile(start):
        yield start
        return
    for folder, dirs, files in os.walk(start):
        dirs.sort()
        for name in sorted(files):
            yield os.path.join(folder, name)


def read(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        return f.read()


def program_switches(root, built=None):
    """Every switch name quoted in the programs' sources -> the files.

    A literal that holds only part of a name goes into built as (path, line, literal)."""
    found = {}
    for top in PROGRAM_DIRS:
        for path in walk(root, top):
            if not SOURCE.search(path):
                continue
            text = read(path)
            shown = os.path.relpath(path, root)
            for name in QUOTED.findall(text):
                found.setdefault(name, set()).add(shown)
            if built is None:
                continue
            for number, line in enumerate(text.split('\n'), 1):
                for part, after in PART.findall(line):
                    if after != '"' or part.endswith('_') or '_' not in part:
                        built.append((shown, number, part + (after if after != '"' else '')))
    return found


def known_elsewhere(root, skip):
    # The check itself and its self-test name no switch of the tree.
    own = os.path.join(root, 'tools', 'switch_doc')
    names = set()
    for top in OTHER_PLACES:
        for path in walk(root, top):
            if (os.path.abspath(path) in skip or path.startswith(own)
                    or not OTHER_FILE.search(os.path.basename(path))):
                continue
            names.update(NAME.findall(read(path)))
    return names


def listed_rows(text, twice=None):
    """Names in the first cell of each table row of the doc; a name with a
    second row goes into twice as (line, name, first line)."""
    listed = {}
    for number, line in enumerate(text.split('\n'), 1):
        if not line.startswith('|'):
            continue
        cells = line.split('|')
        if len(cells) > 2:
            for name in BACKTICKED.findall(cells[1]):
                if name in listed and twice is not None:
                    twice.append((number, name, listed[name]))
                listed.setdefault(name, number)
    return set(listed)


def mentions(text):
    for number, line in enumerate(text.split('\n'), 1):
        for name in NAME.findall(line):
            yield number, name


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('tree', nargs='?',
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
    parser.add_argument('--doc', help='the switch list (default TREE/docs/switches.md)')
    parser.add_argument('--readme', action='append', default=None,
                        help='a file whose switch names must exist '
                             '(default TREE/README.md and the other pages of TREE/docs)')
    parser.add_argument('--list', action='store_true')
    args = parser.parse_args()
    root = os.path.abspath(args.tree)
    doc = os.path.abspath(args.doc or os.path.join(root, 'docs', 'switches.md'))
    if args.readme:
        readmes = [os.path.abspath(p) for p in args.readme]
    else:
        docs = os.path.join(root, 'docs')
        pages = sorted(os.path.join(docs, n) for n in os.listdir(docs)
                       if n.endswith('.md')) if os.path.isdir(docs) else []
        readmes = [os.path.join(root, 'README.md')] + [p for p in pages if p != doc]

    built = []
    programs = program_switches(root, built)
    user = {name: files for name, files in programs.items() if name.startswith('TOVI_')}
    if args.list:
        for name in sorted(user):
            print(f'{name}\t{" ".join(sorted(user[name]))}')
        return 0

    skip = {doc, *readmes}
    known = set(programs) | known_elsewhere(root, skip)
    problems = []
    doc_text = read(doc)
    twice = []
    listed = listed_rows(doc_text, twice)
    shown_doc = os.path.relpath(doc, root)
    for path, number, part in built:
        problems.append(f'{path}:{number}: a switch name built from parts ("{part}"); '
                        f'write each name whole so that the list can be checked')
    for number, name, first in twice:
        problems.append(f'{shown_doc}:{number}: {name} has a second row (the first is line {first})')
    for name in sorted(set(user) - listed):
        problems.append(f'{shown_doc}: {name} is read by {", ".join(sorted(user[name]))} '
                        f'but has no row in the switch list')
    for path, text in [(doc, doc_text)] + [(p, read(p)) for p in readmes]:
        shown = os.path.relpath(path, root)
        reported = set()
        for number, name in mentions(text):
            if name not in known and name not in reported:
                reported.add(name)
                problems.append(f'{shown}:{number}: {name} is not a switch of this tree '
                                f'(no program reads it, no script, CMake file or test names it)')
    for line in problems:
        print(line)
    if problems:
        print(f'{len(problems)} problem(s); {len(user)} user switches, {len(listed)} listed')
        return 1
    print(f'{len(user)} user switches, all listed; every switch the docs name exists')
    return 0


if __name__ == '__main__':
    sys.exit(main())
