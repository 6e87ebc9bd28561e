#!/usr/bin/env python3
"""The include-order check on the tree with a few files added on top of it.

Each case lays files over the tree (tools/include_order --overlay, nothing is
written into the tree) and says whether the check passes and what it prints.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
CHECK = os.path.join(ROOT, 'tools', 'include_order', 'include_order.py')
README = 'video_core/README.md'


def read_readme():
    return open(os.path.join(ROOT, README), encoding='utf-8').read()


def with_exceptions(*lines):
    """The tree's README with lines added to its exceptions block."""
    text = open(os.path.join(ROOT, README), encoding='utf-8').read()
    start = text.index('```include-exceptions')
    end = text.index('```', start + 3)
    return text[:end] + ''.join(line + '\n' for line in lines) + text[end:]


PROBE = 'video_core/renderer_vulkan/device/vk_order_probe.h'

# (name, files laid over the tree, passes, lines the output must hold)
CASES = [
    ('the tree as it is', {}, True, [r'0 left']),
    ('a header that includes the presenter from the device layer',
     {PROBE: '#pragma once\n\n#include "video_core/renderer_vulkan/present/vk_presenter.h"\n'},
     False,
     [re.escape(f'{PROBE}:3: renderer_vulkan/device -> renderer_vulkan/present '
                '(video_core/renderer_vulkan/present/vk_presenter.h)'), r'1 left']),
    ('an upward line between two folders',
     {'video_core/buffer_cache/readback/order_probe.h':
      '#pragma once\n#include "common/types.h"\n#include "video_core/texture_cache/image.h"\n'},
     False,
     [re.escape('video_core/buffer_cache/readback/order_probe.h:3: buffer_cache/readback -> '
                'texture_cache (video_core/texture_cache/image.h)')]),
    ('a name relative to the includer\'s folder is found from there',
     {PROBE: '#pragma once\n#include "../present/vk_presenter.h"\n'},
     False,
     [re.escape(f'{PROBE}:2: renderer_vulkan/device -> renderer_vulkan/present '
                '(video_core/renderer_vulkan/present/vk_presenter.h)')]),
    ('includes of its own unit and of lower units pass',
     {PROBE: '#pragma once\n#include "vk_common.h"\n#include "common/types.h"\n'
             '#include "video_core/amdgpu/defs/registers.h"\n'},
     True, [r'0 left']),
    ('files outside the library are not checked',
     {'tests/video_core/renderer_vulkan/device/order_probe.h':
      '#include "video_core/renderer_vulkan/present/vk_presenter.h"\n'},
     True, [r'0 left']),
    ('an upward line written as an exception passes',
     {PROBE: '#include "video_core/renderer_vulkan/present/vk_presenter.h"\n',
      README: with_exceptions(f'{PROBE} -> video_core/renderer_vulkan/present/vk_presenter.h: '
                              'a probe of the check')},
     True, [r'1 upward include line\(s\), 1 of them written exceptions, 0 left']),
    ('an exception stands for its own line only: another upward line of the header fails',
     {PROBE: '#pragma once\n#include "video_core/renderer_vulkan/present/vk_presenter.h"\n'
             '#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"\n',
      README: with_exceptions(f'{PROBE} -> video_core/renderer_vulkan/present/vk_presenter.h: '
                              'a probe of the check')},
     False,
     [re.escape(f'{PROBE}:3: renderer_vulkan/device -> renderer_vulkan/rasterizer '
                '(video_core/renderer_vulkan/rasterizer/vk_rasterizer.h)'),
      r'2 upward include line\(s\), 1 of them written exceptions, 1 left']),
    ('an exception that matches no line fails',
     {README: with_exceptions(f'{PROBE} -> video_core/renderer_vulkan/present/vk_presenter.h: '
                              'a probe of the check')},
     False, [re.escape(f'exception {PROBE} -> video_core/renderer_vulkan/present/vk_presenter.h '
                       'matches no include line')]),
    # Every spelling of an include line the compiler reads.
    ('an include line written without a space, with spaces, with a byte-order mark or split '
     'over two lines',
     {PROBE: '#pragma once\n#include"video_core/renderer_vulkan/present/vk_presenter.h"\n',
      'video_core/renderer_vulkan/device/vk_order_probe2.h':
      '\ufeff#include "video_core/renderer_vulkan/present/vk_presenter.h"\n',
      'video_core/renderer_vulkan/device/vk_order_probe3.h':
      '#pragma once\n  #  include \\\n  "video_core/renderer_vulkan/present/vk_presenter.h"\n',
      'video_core/renderer_vulkan/device/vk_order_probe4.h':
      '#pragma once\n#include_next "video_core/renderer_vulkan/present/vk_presenter.h"\n'},
     False,
     [re.escape(f'{PROBE}:2: renderer_vulkan/device -> renderer_vulkan/present'),
      re.escape('vk_order_probe2.h:1: renderer_vulkan/device -> renderer_vulkan/present'),
      re.escape('vk_order_probe3.h:2: renderer_vulkan/device -> renderer_vulkan/present'),
      re.escape('vk_order_probe4.h:2: renderer_vulkan/device -> renderer_vulkan/present'),
      r'4 left']),
    ('a comment before the name is read past, and a comment after it',
     {PROBE: '#pragma once\n#include /* the common types */ "common/types.h"\n'
             '#include /* x */ "video_core/renderer_vulkan/present/vk_presenter.h" // y\n'},
     False,
     [re.escape(f'{PROBE}:3: renderer_vulkan/device -> renderer_vulkan/present'), r'1 left']),
    ('a project header named in angle brackets is found from the top of the tree',
     {PROBE: '#pragma once\n#include <vector>\n'
             '#include <video_core/renderer_vulkan/present/vk_presenter.h>\n'},
     False,
     [re.escape(f'{PROBE}:3: renderer_vulkan/device -> renderer_vulkan/present '
                '(video_core/renderer_vulkan/present/vk_presenter.h)'), r'1 left']),
    ('an include through a macro of the file is resolved; one that cannot be is reported',
     {PROBE: '#pragma once\n#define PRESENTER_H "video_core/renderer_vulkan/present/vk_presenter.h"\n'
             '#include PRESENTER_H\n',
      'video_core/renderer_vulkan/device/vk_order_probe2.h':
      '#pragma once\n#include SOME_HEADER\n'},
     False,
     [re.escape(f'{PROBE}:3: renderer_vulkan/device -> renderer_vulkan/present '
                '(video_core/renderer_vulkan/present/vk_presenter.h)'),
      re.escape('vk_order_probe2.h:2: renderer_vulkan/device: include of SOME_HEADER cannot be '
                'resolved')]),
    ('a fragment of any extension is read: .inl, .ipp and a file an included line names',
     {'video_core/renderer_vulkan/device/order_probe.inl':
      '#include "video_core/renderer_vulkan/present/vk_presenter.h"\n',
      'video_core/renderer_vulkan/device/order_probe.ipp':
      '#include "video_core/renderer_vulkan/present/vk_presenter.h"\n',
      'video_core/renderer_vulkan/device/order_probe.def':
      '#include "video_core/renderer_vulkan/present/vk_presenter.h"\n',
      PROBE: '#pragma once\n#include "order_probe.def"\n'},
     False,
     [re.escape('device/order_probe.inl:1: renderer_vulkan/device -> renderer_vulkan/present'),
      re.escape('device/order_probe.ipp:1: renderer_vulkan/device -> renderer_vulkan/present'),
      re.escape('device/order_probe.def:1: renderer_vulkan/device -> renderer_vulkan/present')]),
    ('CRLF and CR line endings',
     {PROBE: '#pragma once\r\n#include "video_core/renderer_vulkan/present/vk_presenter.h"\r\n',
      'video_core/renderer_vulkan/device/vk_order_probe2.h':
      '#pragma once\r#include "video_core/renderer_vulkan/present/vk_presenter.h"\r'},
     False, [re.escape(f'{PROBE}:2: renderer_vulkan/device -> renderer_vulkan/present'),
             re.escape('vk_order_probe2.h:2: renderer_vulkan/device'), r'2 left']),
    ('a subfolder named like another\'s: native/ and rasterizer/native/ keep their own ranks',
     {'video_core/renderer_vulkan/native/order_probe.h':
      '#include "video_core/renderer_vulkan/rasterizer/native/vk_order_probe_in.h"\n',
      'video_core/renderer_vulkan/rasterizer/native/vk_order_probe_in.h':
      '#include "video_core/renderer_vulkan/a2/vk_order_probe_a2.h"\n',
      'video_core/renderer_vulkan/a2/vk_order_probe_a2.h': '#pragma once\n'},
     False,
     [re.escape('native/order_probe.h:1: renderer_vulkan/native -> renderer_vulkan/rasterizer/native'),
      re.escape('rasterizer/native/vk_order_probe_in.h:1: renderer_vulkan/rasterizer/native -> '
                'renderer_vulkan/a2'), r'2 left']),
    # A file the order does not place would never be checked: every source
    # file under the library's folders belongs to a unit.
    ('a file in a folder the order does not name, at the top of a cut folder, or of video_core',
     {'video_core/renderer_vulkan/new_concern/order_probe.h':
      '#include "video_core/renderer_vulkan/present/vk_presenter.h"\n',
      'video_core/renderer_vulkan/vk_order_probe.h': '#pragma once\n',
      'video_core/order_probe.cpp': '#include "common/types.h"\n'},
     False,
     [re.escape('video_core/renderer_vulkan/new_concern/order_probe.h: in no unit'),
      re.escape('video_core/renderer_vulkan/vk_order_probe.h: in no unit'),
      re.escape('video_core/order_probe.cpp: in no unit')]),
    ('a layer left out of the order leaves its files in no unit',
     {README: read_readme().replace('renderer_vulkan/keys: video_core/renderer_vulkan/keys/\n', '')},
     False, [r'video_core/renderer_vulkan/keys/\S+: in no unit']),
    ('a prefix that names nothing: a typo, a folder without its "/", a leading "./"',
     {README: read_readme()
      .replace('video_core/renderer_vulkan/device/', 'video_core/renderer_vulkan/devcie/')
      .replace('video_core/amdgpu/defs/', 'video_core/amdgpu/defs')
      .replace('video_core/amdgpu/cp/', './video_core/amdgpu/cp/')},
     False,
     [re.escape('unit renderer_vulkan/device: video_core/renderer_vulkan/devcie/ names no file'),
      re.escape('unit amdgpu/defs: video_core/amdgpu/defs names no file'),
      re.escape('unit amdgpu/cp: ./video_core/amdgpu/cp/ names no file')]),
    ('a prefix that two units name',
     {README: read_readme().replace('common: common/\n',
                                    'common: common/ video_core/renderer_vulkan/present/\n')},
     False, [re.escape('video_core/renderer_vulkan/present/ is named by both common and '
                       'renderer_vulkan/present')]),
    ('a second order block',
     {README: read_readme() + '\n```include-order\ncommon: common/\n```\n'},
     False, [r'more than one include-order block']),
    ('an order block left open',
     {README: read_readme().replace('shim/game_patches.cpp\n```', 'shim/game_patches.cpp\n')},
     False, [r'include-order block is not closed']),
    ('a README that is not UTF-8 gets a message, not a traceback',
     {README: read_readme().replace('# unit:', '# \udcff unit:')},
     False, [r'video_core/README\.md: not UTF-8']),
    ('a line no exception names is reported with its line, in the port as anywhere',
     {'shim/order_probe.h': '#pragma once\n#include "core/startup_switches.h"\n'},
     False, [r'shim/order_probe\.h:2: shim/port -> core \(core/startup_switches\.h\)']),
]


class IncludeOrder(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as overlay:
            for path, text in files.items():
                full = os.path.join(overlay, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, 'w', encoding='utf-8', errors='surrogateescape', newline='') as f:
                    f.write(text)
            args = [sys.executable, CHECK, ROOT]
            if files:
                args += ['--overlay', overlay]
            return subprocess.run(args, capture_output=True, text=True, timeout=600)

    def test_cases(self):
        for name, files, passes, expected in CASES:
            with self.subTest(name):
                result = self.run_check(files)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode == 0, passes, output)
                for pattern in expected:
                    self.assertRegex(output, pattern)


if __name__ == '__main__':
    unittest.main()
