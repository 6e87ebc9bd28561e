#!/usr/bin/env python3
"""Lists the include lines of the graphics library that point up its layer order.

    include_order.py [--order FILE] [--all] [--summary] [--overlay DIR] [TREE]

The order and its exceptions are read from the fenced blocks `include-order`
and `include-exceptions` of video_core/README.md (or of --order FILE).

include-order: one unit per line, bottom first, "name: prefix [prefix...]".
  A file belongs to the unit whose prefix is the longest one matching its
  path (a prefix ending in "/" names a folder, any other a single file). A
  unit may include its own files and those of the units listed before it.
  Files outside the units' top folders (tests, tools, the runner) are not
  checked; a source file inside them that no unit holds fails, as does a
  prefix that names no file, or one that two units name.
include-exceptions: "includer -> included: reason", one upward include line
  that stands for now, and why.

Every include line of a file in a unit is resolved as the compiler does, in
any spelling (`#include"x"`, `# include <x>`, `#include_next`, a line split
with a backslash, a macro the file defines): a quoted name from the file's
own folder first, then from the top of the tree, an angled one from the top.
The files read are the C and C++ sources and fragments (.h .hpp .inl .ipp
.inc .def ... .cpp) and any file an include line names. A line that names a
file of a unit listed later is printed as

    path:line: includer-unit -> included-unit (included path)

unless it is an exception; an include through a macro the file does not
define is printed as one that cannot be resolved. The status is 1 when such a
line is left, or when an exception no longer matches any include line
(remove it from the list).
--all prints every upward line, exceptions too; --summary prints the count
of upward lines per pair of units. --overlay DIR adds the files under DIR to
the tree (at the same relative paths, replacing the tree's own): a way to
check a change without writing it into the tree.
"""
import argparse
import collections
import os
import re
import subprocess
import sys

# An include line in any spelling the compiler reads: spaces or none after the
# "#" and the directive, a quoted, angled or macro operand.
INCLUDE = re.compile(r'^\s*#\s*(?:include_next|include|import)\b\s*(.*)$')
DEFINE = re.compile(r'^\s*#\s*define\s+([A-Za-z_]\w*)\s+(.*\S)')
QUOTED = re.compile(r'"([^"]+)"')
ANGLED = re.compile(r'<([^>]+)>')
MACRO = re.compile(r'([A-Za-z_]\w*)')
# The files read as includers; a file of another extension is read too once an
# include line names it.
SOURCE = re.compile(r'\.(h|hh|hpp|hxx|inl|ipp|tpp|tcc|c|cc|cpp|cxx|inc|def|in)$')


def blocks(text, name, where):
    """The lines of every fenced block of the given info string."""
    out, inside, count = [], False, 0
    for line in text.split('\n'):
        stripped = line.strip()
        if not inside and stripped == '```' + name:
            inside = True
            count += 1
        elif inside and stripped == '```':
            inside = False
        elif inside and stripped.startswith('```'):
            raise SystemExit(f'{where}: the {name} block is not closed before "{stripped}"')
        elif inside:
            out.append(line)
    if inside:
        raise SystemExit(f'{where}: the {name} block is not closed')
    if count > 1:
        raise SystemExit(f'{where}: more than one {name} block (the order is written once)')
    return out


def parse_order(text, where):
    units = []
    for n, line in enumerate(blocks(text, 'include-order', where), 1):
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        name, sep, prefixes = line.partition(':')
        if not sep or not prefixes.split():
            raise SystemExit(f'{where}: include-order line "{line}" is not "name: prefix..."')
        units.append((name.strip(), prefixes.split()))
    if not units:
        raise SystemExit(f'{where}: no include-order block')
    return units


def parse_exceptions(text, where):
    exceptions = {}
    for line in blocks(text, 'include-exceptions', where):
        if not line.strip() or line.lstrip().startswith('#'):
            continue
        m = re.match(r'\s*(\S+)\s*->\s*(\S+?):\s*(\S.*)$', line)
        if not m:
            raise SystemExit(f'{where}: exception "{line.strip()}" is not "includer -> included: reason"')
        exceptions[(m.group(1), m.group(2))] = m.group(3)
    return exceptions


class Layers:
    def __init__(self, units):
        self.rank = {}
        self.prefixes = []
        for rank, (name, prefixes) in enumerate(units):
            if name in self.rank:
                raise SystemExit(f'include-order: unit {name} listed twice')
            self.rank[name] = rank
            for p in prefixes:
                owner = next((n for q, n in self.prefixes if q == p), None)
                if owner is not None:
                    raise SystemExit(f'include-order: {p} is named by both {owner} and {name}')
                self.prefixes.append((p, name))
        self.prefixes.sort(key=lambda pn: -len(pn[0]))

    def roots(self):
        """The top folders the units lie in: every source file there belongs to a unit."""
        return {p.split('/')[0] for p, _ in self.prefixes if '/' in p}

    def empty_prefixes(self, files):
        """(unit, prefix) of each prefix that names no file of the tree."""
        folders = {os.path.dirname(f) + '/' for f in files}
        names = set(files)
        for f in files:
            parts = f.split('/')
            folders.update('/'.join(parts[:i]) + '/' for i in range(1, len(parts)))
        return [(n, p) for p, n in self.prefixes if p not in (folders if p.endswith('/') else names)]

    def unit(self, path):
        for prefix, name in self.prefixes:
            if path == prefix or (prefix.endswith('/') and path.startswith(prefix)):
                return name
        return None


def tracked_files(tree):
    try:
        out = subprocess.run(['git', '-C', tree, 'ls-files', '-z'], check=True,
                             capture_output=True, text=True).stdout
        files = [f for f in out.split('\0') if f]
        # Files added to the work tree but not yet to the index count too.
        out = subprocess.run(['git', '-C', tree, 'ls-files', '-z', '--others', '--exclude-standard'],
                             check=True, capture_output=True, text=True).stdout
        files += [f for f in out.split('\0') if f]
        return {f for f in files if os.path.isfile(os.path.join(tree, f))}
    except (subprocess.CalledProcessError, FileNotFoundError):
        files = set()
        for dirpath, dirnames, filenames in os.walk(tree):
            dirnames[:] = [d for d in dirnames if not d.startswith('.') and d != 'build']
            for f in filenames:
                files.add(os.path.relpath(os.path.join(dirpath, f), tree))
        return files


def overlay_files(overlay):
    files = {}
    for dirpath, _, filenames in os.walk(overlay):
        for f in filenames:
            full = os.path.join(dirpath, f)
            files[os.path.relpath(full, overlay)] = full
    return files


def resolve(files, includer, name, angled=False):
    """The tree's file a line names: a quoted name is looked up in the
    includer's folder first, both forms then from the top of the tree."""
    if not angled:
        here = os.path.normpath(os.path.join(os.path.dirname(includer), name))
        if here in files:
            return here
    top = os.path.normpath(name)
    return top if top in files else None


def logical_lines(text):
    """(first line number, text) of each line, a line ending in a backslash joined to the next."""
    out, start, joined = [], None, ''
    for n, line in enumerate(text.split('\n'), 1):
        if start is None:
            start = n
        if line.endswith('\\'):
            joined += line[:-1]
            continue
        out.append((start, joined + line))
        start, joined = None, ''
    if start is not None:
        out.append((start, joined))
    return out


def operand(text, macros, depth=0):
    """('"' or '<', name) of an include operand, the file's own macros expanded;
    (None, text) when it names no file this way."""
    text = re.sub(r'/\*.*?\*/', ' ', text).strip()
    for form, pattern in (('"', QUOTED), ('<', ANGLED)):
        m = pattern.match(text)
        if m:
            return form, m.group(1)
    m = MACRO.match(text)
    if m and m.group(1) in macros and depth < 8:
        return operand(macros[m.group(1)], macros, depth + 1)
    return None, text


def upward_lines(tree, layers, overlay=None, unresolved=None, strays=None, empty=None):
    """(path, line, includer unit, included unit, included path) of every upward include line.

    An include line whose operand names no file (a macro the file does not
    define) goes into unresolved as (path, line, unit, operand); a source file
    under the units' top folders that no unit holds goes into strays, and a
    prefix that names no file into empty as (unit, prefix)."""
    files = tracked_files(tree)
    extra = overlay_files(overlay) if overlay else {}
    files |= set(extra)
    roots = layers.roots()
    if strays is not None:
        strays.extend(sorted(f for f in files if SOURCE.search(f) and f.split('/')[0] in roots
                             and layers.unit(f) is None))
    if empty is not None:
        empty.extend(layers.empty_prefixes(files))
    found = []
    pending = sorted(f for f in files if SOURCE.search(f))
    seen = set(pending)
    while pending:
        path = pending.pop(0)
        unit = layers.unit(path)
        if unit is None:
            continue
        full = extra.get(path, os.path.join(tree, path))
        try:
            text = open(full, encoding='utf-8-sig', errors='replace').read()
        except OSError:
            continue
        lines = logical_lines(text)
        macros = {}
        for _, line in lines:
            m = DEFINE.match(line)
            if m:
                macros[m.group(1)] = m.group(2)
        for n, line in lines:
            m = INCLUDE.match(line)
            if not m:
                continue
            form, name = operand(m.group(1), macros)
            if form is None:
                if unresolved is not None:
                    unresolved.append((path, n, unit, name))
                continue
            target = resolve(files, path, name, angled=form == '<')
            if target is None:
                continue
            if target not in seen:
                seen.add(target)
                pending.append(target)
            other = layers.unit(target)
            if other is not None and layers.rank[other] > layers.rank[unit]:
                found.append((path, n, unit, other, target))
    found.sort()
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('tree', nargs='?', default=os.path.join(os.path.dirname(__file__), '..', '..'))
    ap.add_argument('--order', help='the file with the blocks (default: TREE/video_core/README.md)')
    ap.add_argument('--all', action='store_true', help='print the exceptions as well')
    ap.add_argument('--summary', action='store_true', help='count the upward lines per pair of units')
    ap.add_argument('--overlay', help='files that replace or join the tree\'s own')
    args = ap.parse_args()
    tree = os.path.abspath(args.tree)
    order = args.order or os.path.join(tree, 'video_core', 'README.md')
    if args.overlay and not args.order:
        overlaid = os.path.join(args.overlay, 'video_core', 'README.md')
        if os.path.exists(overlaid):
            order = overlaid
    try:
        text = open(order, encoding='utf-8').read()
    except OSError as e:
        raise SystemExit(f'{order}: cannot be read ({e.strerror})')
    except UnicodeDecodeError:
        raise SystemExit(f'{order}: not UTF-8')
    layers = Layers(parse_order(text, order))
    exceptions = parse_exceptions(text, order)
    unresolved, strays, empty = [], [], []
    found = upward_lines(tree, layers, args.overlay, unresolved, strays, empty)
    left, used = [], set()
    for path, n, unit, other, target in found:
        key = (path, target)
        if key in exceptions:
            used.add(key)
            if not args.all:
                continue
        left.append((path, n, unit, other, target, key in exceptions))
    for path, n, unit, other, target, excepted in left:
        note = ' [exception]' if excepted else ''
        print(f'{path}:{n}: {unit} -> {other} ({target}){note}')
    for unit, prefix in empty:
        print(f'{order}: unit {unit}: {prefix} names no file of the tree '
              '(a folder\'s prefix ends in "/" and starts at the top of the tree)')
    for path in strays:
        print(f'{path}: in no unit of the include order; add its folder to the include-order block')
    for path, n, unit, name in unresolved:
        print(f'{path}:{n}: {unit}: include of {name} cannot be resolved; name the header in the line')
    stale = [k for k in exceptions if k not in used]
    for includer, included in stale:
        print(f'{order}: exception {includer} -> {included} matches no include line; remove it')
    if args.summary:
        pairs = collections.Counter((unit, other) for _, _, unit, other, _ in found)
        for (unit, other), count in sorted(pairs.items(), key=lambda kv: (-kv[1], kv[0])):
            print(f'{count:4d}  {unit} -> {other}')
    bad = sum(1 for *_, excepted in left if not excepted) + len(unresolved) + len(strays) + len(empty)
    print(f'include order: {len(found)} upward include line(s), {len(exceptions) - len(stale)} '
          f'of them written exceptions, {bad} left', file=sys.stderr)
    return 1 if bad or stale else 0


if __name__ == '__main__':
    sys.exit(main())
