"""Tests of scripts/layercheck: a planted include against the layer direction
fails the check; includes along it pass."""
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.environ.get('ZOR_SOURCE_DIR') or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(TOP, 'scripts', 'layercheck')


def run_check(tree):
    return subprocess.run([sys.executable, CHECK, tree], capture_output=True, text=True)


class LayerCheck(unittest.TestCase):
    def make_tree(self, files):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        for path, text in files.items():
            full = os.path.join(tmp.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as f:
                f.write(text)
        return tmp.name

    # Includes along the direction, one per layer.
    CLEAN = {
        'win/a.h': '#pragma once\n',
        'win/a.cpp': '#include "win/a.h"\n#include <cstdio>\n',
        'base/util/b.cpp': '#include "win/a.h"\n#include "naming/c.h"\n#include "nt/d.h"\n',
        'naming/c.h': '#include "base/util/b.h"\n',
        'nt/d.h': '#include "naming/c.h"\n',
        'comm/net/e.cpp': '#include "nt/d.h"\n#include "comm/wire/f.h"\n',
        'admin/g.cpp': '#include "comm/net/e.h"\n#include "base/util/b.h"\n',
        'grid/support/core/h.cpp': '#include "base/util/b.h"\n#include "win/a.h"\n',
        'grid/api/kernel/i.cpp': '#include "grid/support/core/h.h"\n',
    }

    def test_includes_along_the_direction_pass(self):
        r = run_check(self.make_tree(self.CLEAN))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.stdout, '')

    def test_each_planted_include_against_the_direction_fails(self):
        planted = [
            ('win/x.cpp', 'base/util/b.h'),
            ('base/util/x.cpp', 'comm/net/e.h'),
            ('naming/x.h', 'admin/g.h'),
            ('nt/x.cpp', 'grid/support/core/h.h'),
            ('comm/qev/x.cpp', 'admin/g.h'),
            ('comm/qev/x.cpp', 'grid/api/kernel/i.h'),
            ('grid/support/net/x.cpp', 'comm/net/e.h'),
            ('grid/support/net/x.cpp', 'grid/api/kernel/i.h'),
            ('grid/api/sc/x.cpp', 'comm/wire/f.h'),
            ('grid/api/sc/x.cpp', 'admin/g.h'),
            ('comm/net/x.cpp', 'grid/support/core/h.h'),
            ('grid/support/core/x.h', 'admin/g.h'),
            ('grid/support/core/x.cpp', 'comm/qev/x.h'),
            ('win/x.h', 'grid/support/core/h.h'),
            ('base/util/x.cpp', 'grid/api/kernel/i.h'),
            ('grid/api/kernel/x.cpp', 'grid/kernel/y.h'),
        ]
        for src, header in planted:
            with self.subTest(src=src, header=header):
                files = dict(self.CLEAN)
                files[src] = '// planted\n  #  include "%s"\n' % header
                r = run_check(self.make_tree(files))
                self.assertEqual(r.returncode, 1)
                self.assertIn('%s:2: includes "%s"' % (src, header), r.stdout)
                self.assertEqual(len(r.stdout.splitlines()), 1, r.stdout)

    def test_grid_support_reaches_every_lower_layer_and_the_api_reaches_the_support(self):
        files = dict(self.CLEAN)
        files['grid/support/net/x.cpp'] = ('#include "base/util/b.h"\n#include "naming/c.h"\n'
                                           '#include "nt/d.h"\n#include "win/a.h"\n'
                                           '#include "grid/support/core/h.h"\n')
        files['grid/api/sc/x.cpp'] = ('#include "grid/support/net/x.h"\n#include "grid/api/kernel/i.h"\n'
                                      '#include "nt/d.h"\n#include "win/a.h"\n')
        files['admin/x.cpp'] = '#include "grid/api/sc/x.h"\n#include "grid/support/core/h.h"\n'
        r = run_check(self.make_tree(files))
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_a_source_of_grid_outside_its_two_layers_fails(self):
        for src in ('grid/kernel/x.cpp', 'grid/x.h'):
            with self.subTest(src=src):
                files = dict(self.CLEAN)
                files[src] = '#include "base/util/b.h"\n'
                r = run_check(self.make_tree(files))
                self.assertEqual(r.returncode, 1)
                self.assertIn('%s: outside the layers' % src, r.stdout)

    def test_the_project_tree_passes(self):
        r = run_check(TOP)
        self.assertEqual(r.returncode, 0, r.stdout)


if __name__ == '__main__':
    unittest.main()
