#!/usr/bin/env python3
"""Lists the scenarios of one end-to-end file, one a line: every name of a test
class in the file's module in which unittest's loader finds cases, in the order
the module defines them (a class imported or bound under another name counts
as the loader sees it). The build registers each as its own CTest entry
(python3 tests/unittest_entry.py <file> <class>), so CTest runs what the loader
would run of the file; a file whose cases the classes do not cover (a
load_tests() of its own) is refused.

The file is imported as the entry runner imports it (nothing of the build is
needed: CMake lists the scenarios when it configures), without writing
bytecode into the source tree.

Run: python3 tests/e2e/scenarios.py tests/e2e/test_qev_commands.py
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import unittest  # noqa: E402

import unittest_entry  # noqa: E402


def ids(suite):
    return [case.id() for case in unittest_entry.cases_of(suite)]


def scenarios(path):
    loader = unittest.TestLoader()
    module = unittest_entry.load_file(path)
    out, covered = [], []
    for name, obj in list(vars(module).items()):
        # unittest's own classes, imported, hold no case (the loader of a
        # later Python skips them; an earlier one finds none in them).
        if (isinstance(obj, type) and issubclass(obj, unittest.TestCase)
                and obj not in (unittest.TestCase, unittest.FunctionTestCase)):
            cases = ids(loader.loadTestsFromName(name, module))
            if cases:
                out.append(name)
                covered += cases
    if sorted(covered) != sorted(ids(loader.loadTestsFromModule(module))):
        sys.exit("scenarios.py: %s: its classes' cases are not those the loader finds in the file "
                 "(a load_tests() of its own?)" % path)
    return out


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: scenarios.py <end-to-end file>")
    for name in scenarios(sys.argv[1]):
        print(name)
