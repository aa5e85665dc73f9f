#!/usr/bin/env python3
"""Runs the Python test cases of one CTest entry and tells CTest what happened.

Python's unittest exits 0 when cases skip, so an entry whose cases all skipped
would read "Passed". This runner prints one line for every skipped case,

    skipped case: <test id>: <reason>

(scripts/ctest-run counts those lines of the whole run; a class or module
skipped in its set-up gives one line for each of its cases), and exits:
  0   the cases ran and passed (some may have skipped: their lines say which),
  77  no case of the entry passed or failed: every one skipped (the entry's
      SKIP_RETURN_CODE: CTest reports it Skipped),
  1   a case failed or raised, the entry found no case at all, or its process
      ended before it had the result of every case (os._exit() inside a case:
      the line "unittest_entry: ..." names the case).

The cases run in a child process, which reports each case's start and end and
its own end in a file; the runner reads it when the child has ended.

Usage:
  unittest_entry.py <file.py> [<TestClass>]       the cases of one file (or class)
  unittest_entry.py discover <dir> <pattern>      the cases discovery finds
"""

import ctypes
import importlib.util
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

SKIP_EXIT = 77
# The child's first two arguments: this option and the report file.
REPORT_OPTION = "--report-to"
# prctl(2): the signal a process gets when its parent ends.
PR_SET_PDEATHSIG = 1


def load(argv):
    loader = unittest.TestLoader()
    if argv[0] == "discover":
        return loader.discover(argv[1], pattern=argv[2], top_level_dir=argv[1])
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


class Report:
    """The child's lines to the runner: "begin ID", "end ID", "done RC". Only
    the process that runs the cases writes: a child a case forks does not."""

    def __init__(self, path):
        self.pid = os.getpid()
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)

    def write(self, kind, text):
        if os.getpid() == self.pid:
            os.write(self.fd, ("%s %s\n" % (kind, text)).encode("utf-8", "backslashreplace"))


def reporting_result(report):
    class Result(unittest.TextTestResult):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.started = set()  # the ids of the cases begun

        def startTest(self, test):
            report.write("begin", test.id())
            self.started.add(test.id())
            super().startTest(test)

        def stopTest(self, test):
            super().stopTest(test)
            report.write("end", test.id())
    return Result


def cases_of(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases_of(test)
        else:
            yield test


def run_cases(report_path, argv):
    """The child: runs the cases, prints the skip lines; the exit code."""
    report = Report(report_path)
    suite = load(argv)
    # The run empties the suite as it goes: its case names first.
    ids = [case.id() for case in cases_of(suite)]
    runner = unittest.TextTestRunner(verbosity=2, stream=sys.stderr,
                                     resultclass=reporting_result(report))
    result = runner.run(suite)
    sys.stderr.flush()
    skipped = set()
    for case, reason in result.skipped:
        reason = " ".join(str(reason).split())
        names = [case.id()]
        if isinstance(case, unittest.TestCase):
            # A sub-test's skip is named; its case counts by its own result.
            if case.id() in result.started:
                skipped.add(case.id())
        else:
            # A class or module skipped in its set-up ("setUpClass (mod.Class)"):
            # each of its cases skipped without starting.
            scope = re.search(r"\(([^()]*)\)$", case.id())
            covered = [i for i in ids if scope and i.startswith(scope.group(1) + ".")
                       and i not in result.started]
            if covered:
                names = covered
                skipped.update(covered)
        for name in names:
            print("skipped case: %s: %s" % (name, reason))
    rc = 0
    ran = len(result.started - skipped)
    if not result.wasSuccessful():
        rc = 1
    elif ran == 0 and not skipped:
        print("unittest_entry: no test case found in %s" % " ".join(argv))
        rc = 1
    elif ran == 0:
        print("unittest_entry: every case skipped (%d)" % len(skipped))
        rc = SKIP_EXIT
    sys.stdout.flush()
    report.write("done", rc)
    return rc


def status_text(rc):
    return "killed by signal %d" % -rc if rc < 0 else "exit status %d" % rc


def die_with_parent():
    """In the child before it starts: it is killed when the runner ends, even
    by a signal the runner cannot pass on (SIGKILL), so that no case goes on
    running, with its peers, beside the entries that come after."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def end_leftovers(group):
    """Kills what is left of the child's process group: the peers of a case
    that ended the process inside it (their tear-down never ran) would
    otherwise hold the entry's output open until their own time limit, and the
    entry with it."""
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def main(argv):
    """The runner: the cases in a child, and the child's result checked."""
    if not (argv[:1] == ["discover"] and len(argv) == 3 or len(argv) in (1, 2)):
        sys.exit(__doc__)
    fd, report_path = tempfile.mkstemp(prefix="unittest_entry.")
    os.close(fd)
    try:
        # The child leads a process group of its own, so that what its cases
        # started and left behind can be ended with it.
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), REPORT_OPTION, report_path] + argv,
                                 preexec_fn=die_with_parent, process_group=0)
        # CTest's time-out or an interrupt ends the child too.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, lambda signum, frame: child.send_signal(signum))
        rc = child.wait()
        end_leftovers(child.pid)
        with open(report_path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    finally:
        os.unlink(report_path)
    inside = last = done = None
    for line in lines:
        kind, _, text = line.partition(" ")
        if kind == "begin":
            inside = text
        elif kind == "end":
            inside, last = None, text
        elif kind == "done":
            done = text
    if done is not None and done == str(rc):
        return rc
    sys.stdout.flush()
    if inside is not None:
        print("unittest_entry: FAIL: %s: the process ended inside the case (%s), before its result" %
              (inside, status_text(rc)))
    elif done is not None:
        print("unittest_entry: FAIL: the process ended with %s after its result %s" % (status_text(rc), done))
    else:
        print("unittest_entry: FAIL: the process ended %s (%s), before the result of every case" %
              ("after the case " + last if last else "before its first case", status_text(rc)))
    return 1


if __name__ == "__main__":
    if sys.argv[1:2] == [REPORT_OPTION] and len(sys.argv) >= 3:
        sys.exit(run_cases(sys.argv[2], sys.argv[3:]))
    sys.exit(main(sys.argv[1:]))
