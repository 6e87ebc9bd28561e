#!/usr/bin/env python3
"""The switch-list check on small trees of its own.

Each case writes a tree (a program folder, the switch list, a README and, where
it matters, a script) into a temporary folder, runs the check on it and says
whether it passes and what it prints. The switch names are put together here
so that this file names no switch itself.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
CHECK = os.path.join(ROOT, 'tools', 'switch_doc', 'switch_doc.py')

ALPHA, BETA, GAMMA, CORE = ('TOVI' + '_ALPHA', 'TOVI' + '_BETA', 'TOVI' + '_GAMMA',
                            'ORVANE' + '_CORE')


def reader(*names):
    return ''.join(f'const char* v{i} = std::getenv("{n}");\n' for i, n in enumerate(names))


def rows(*names):
    return '| Switch | Effect |\n|---|---|\n' + ''.join(f'| `{n}` | something |\n' for n in names)


# (name, files of the tree, passes, lines the output must hold)
CASES = [
    ('every switch listed',
     {'shim/a.cpp': reader(ALPHA, BETA, CORE), 'docs/switches.md': rows(ALPHA, BETA)},
     True, [r'2 user switches, all listed']),
    ('a switch the code reads and the list leaves out',
     {'shim/a.cpp': reader(ALPHA, BETA), 'docs/switches.md': rows(ALPHA)},
     False, [re.escape(f'docs/switches.md: {BETA} is read by shim/a.cpp but has no row')]),
    ('a switch named only in the text of the list is not listed',
     {'runner/a.cpp': reader(ALPHA), 'docs/switches.md': f'Set `{ALPHA}`.\n' + rows()},
     False, [re.escape(f'{ALPHA} is read by runner/a.cpp but has no row')]),
    ('a listed switch that nothing reads',
     {'shim/a.cpp': reader(ALPHA), 'docs/switches.md': rows(ALPHA, GAMMA)},
     False, [re.escape(f'docs/switches.md:4: {GAMMA} is not a switch of this tree')]),
    ('a README naming a switch that does not exist',
     {'shim/a.cpp': reader(ALPHA), 'docs/switches.md': rows(ALPHA),
      'README.md': f'Intro.\n\nRun with `{GAMMA}=1`.\n'},
     False, [re.escape(f'README.md:3: {GAMMA} is not a switch of this tree')]),
    ('another page of docs naming a switch that does not exist',
     {'shim/a.cpp': reader(ALPHA), 'docs/switches.md': rows(ALPHA),
      'docs/builds.md': f'# Builds\n\n`{GAMMA}` builds more.\n'},
     False, [re.escape(f'docs/builds.md:3: {GAMMA} is not a switch of this tree')]),
    ('a developer switch need not be listed, and may be when it exists',
     {'core/a.inc': reader(CORE), 'shim/a.cpp': reader(ALPHA),
      'docs/switches.md': rows(ALPHA, CORE)},
     True, [r'1 user switches, all listed']),
    ('a script variable may be listed',
     {'shim/a.cpp': reader(ALPHA), 'scripts/run.sh': f': "${{{GAMMA}:=1}}"\n',
      'docs/switches.md': rows(ALPHA, GAMMA)},
     True, [r'1 user switches, all listed']),
    ('a test file names a switch only the tests read',
     {'shim/a.cpp': reader(ALPHA), 'tests/support/a.cpp': reader(GAMMA),
      'docs/switches.md': rows(ALPHA, GAMMA)},
     True, [r'all listed']),
    ('names in the tests do not count as the programs\' switches',
     {'shim/a.cpp': reader(ALPHA), 'tests/support/a.cpp': reader(BETA),
      'docs/switches.md': rows(ALPHA)},
     True, [r'1 user switches, all listed']),
    ('an array of whole names counts each of them',
     {'shim/a.cpp': f'const char* names[] = {{"{ALPHA}", "{BETA}"}};\n',
      'docs/switches.md': rows(ALPHA)},
     False, [re.escape(f'{BETA} is read by shim/a.cpp but has no row')]),
    # A name the code builds from parts cannot be listed: the check names
    # the line so that the name is written whole.
    ('a name built by concatenation, a format or a macro',
     {'shim/a.cpp': 'std::string n = std::string("TOVI' + '_") + part;\n'
                    'auto m = fmt::format("TOVI' + '_{}", part);\n'
                    '#define SWITCH(x) "TOVI' + '_MOUSE_" #x\n'
                    'const char* p = "ORVANE" "_CORE";\n',
      'docs/switches.md': rows()},
     False,
     [re.escape('shim/a.cpp:1: a switch name built from parts ("TOVI' + '_")'),
      re.escape('shim/a.cpp:2: a switch name built from parts ("TOVI' + '_{")'),
      re.escape('shim/a.cpp:3: a switch name built from parts ("TOVI' + '_MOUSE_")'),
      re.escape('shim/a.cpp:4: a switch name built from parts ("ORVANE")')]),
    ('a switch read in a fragment of another extension (.inl, .ipp, .hxx)',
     {'shim/a.inl': reader(ALPHA), 'core/b.ipp': reader(BETA), 'video_core/c.hxx': reader(GAMMA),
      'docs/switches.md': rows()},
     False, [re.escape(f'{ALPHA} is read by shim/a.inl'), re.escape(f'{BETA} is read by core/b.ipp'),
             re.escape(f'{GAMMA} is read by video_core/c.hxx')]),
    ('a switch with two rows',
     {'shim/a.cpp': reader(ALPHA), 'docs/switches.md': rows(ALPHA, ALPHA)},
     False, [re.escape(f'docs/switches.md:4: {ALPHA} has a second row (the first is line 3)')]),
    ('a row written in another case does not list the switch',
     {'shim/a.cpp': reader(ALPHA), 'docs/switches.md': rows(ALPHA.lower())},
     False, [re.escape(f'{ALPHA} is read by shim/a.cpp but has no row')]),
]


class SwitchDocTest(unittest.TestCase):
    def run_case(self, files):
        with tempfile.TemporaryDirectory() as tree:
            files = dict(files)
            files.setdefault('README.md', 'A tree.\n')
            for path, text in files.items():
                full = os.path.join(tree, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, 'w', encoding='utf-8') as f:
                    f.write(text)
            return subprocess.run([sys.executable, CHECK, tree], capture_output=True, text=True)

    def test_cases(self):
        for name, files, passes, expected in CASES:
            with self.subTest(name):
                result = self.run_case(files)
                self.assertEqual(result.returncode == 0, passes, result.stdout + result.stderr)
                for pattern in expected:
                    self.assertRegex(result.stdout, pattern)


if __name__ == '__main__':
    unittest.main()
