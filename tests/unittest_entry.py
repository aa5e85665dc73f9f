#!/usr/bin/env python3
"""Runs the Python test cases of one CTest entry and tells CTest what happened.

Python's unittest exits 0 when cases skip, so an entry whose cases all skipped
would read "Passed". This runner prints one line for every skipped case,

    skipped case: <test id>: <reason>

(scripts/ctest-run counts those lines of the whole run), and exits:
  0   the cases ran and passed (some may have skipped: their lines say which),
  77  every case of the entry skipped (the entry's SKIP_RETURN_CODE: CTest
      reports it Skipped),
  1   a case failed or raised, or the entry found no case at all.

Usage:
  unittest_entry.py <file.py> [<TestClass>]       the cases of one file (or class)
  unittest_entry.py discover <dir> <pattern>      the cases discovery finds
"""

import importlib.util
import os
import sys
import unittest

SKIP_EXIT = 77


def load(argv):
    loader = unittest.TestLoader()
    if argv[:1] == ["discover"] and len(argv) == 3:
        return loader.discover(argv[1], pattern=argv[2], top_level_dir=argv[1])
    if len(argv) not in (1, 2):
        sys.exit(__doc__)
    path = os.path.abspath(argv[0])
    # The file runs as its own program would: its folder first on the path, so
    # that its helper modules import, and its module named after it.
    sys.path.insert(0, os.path.dirname(path))
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    if len(argv) == 2:
        return loader.loadTestsFromName(argv[1], module)
    return loader.loadTestsFromModule(module)


def main(argv):
    suite = load(argv)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(suite)
    sys.stderr.flush()
    for case, reason in result.skipped:
        print("skipped case: %s: %s" % (case.id(), " ".join(str(reason).split())))
    if not result.wasSuccessful():
        return 1
    if not result.skipped and result.testsRun == 0:
        print("unittest_entry: no test case found in %s" % " ".join(argv))
        return 1
    # A class skipped in its set-up counts one skip and no case run.
    if result.skipped and len(result.skipped) >= result.testsRun:
        print("unittest_entry: every case skipped (%d)" % len(result.skipped))
        return SKIP_EXIT
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
