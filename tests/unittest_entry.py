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

What unittest itself lets pass fails here too, each named by a last line
"unittest_entry: FAIL: ...":
  - an exception in a thread (threading.excepthook): raised while a case ran
    (from its set-up to its clean-ups), it fails that case, with the thread's
    name and its traceback; raised outside every case (a class's or module's
    set-up or tear-down, between cases, while the threads left at the end are
    waited for), it fails the entry; raised after the entry's result, it ends
    the process with status 1, which fails the entry too;
  - a test method that is a generator or a coroutine function: calling it ran
    none of its body, so the case fails as not run (unittest only warns).

The cases run in a child process, which reports each case's start and end and
its own end in a file; the runner reads it when the child has ended.

Usage:
  unittest_entry.py <file.py> [<TestClass>]       the cases of one file (or class)
  unittest_entry.py discover <dir> <pattern>      the cases discovery finds
"""

import ctypes
import importlib.util
import inspect
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import traceback
import unittest

# The runner's frames are none of a case's: unittest leaves them out of the
# tracebacks it reports (its wrapper of the test method's call is on the way).
__unittest = True

SKIP_EXIT = 77
# The child's first two arguments: this option and the report file.
REPORT_OPTION = "--report-to"
# prctl(2): the signal a process gets when its parent ends.
PR_SET_PDEATHSIG = 1


def load_file(path):
    """The module of a test file, imported as its own program would run: its
    folder first on the path, so that its helper modules import, and its
    module named after it."""
    path = os.path.abspath(path)
    sys.path.insert(0, os.path.dirname(path))
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def load(argv):
    loader = unittest.TestLoader()
    if argv[0] == "discover":
        return loader.discover(argv[1], pattern=argv[2], top_level_dir=argv[1])
    module = load_file(argv[0])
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


class ThreadError(Exception):
    """An exception in a thread while a case ran: its cause is the thread's."""


class ThreadFailure(AssertionError):
    """A failed assertion in a thread while a case ran: its cause is the thread's."""


ThreadError.__module__ = ThreadFailure.__module__ = "unittest_entry"


def one_line(exc):
    return "".join(traceback.format_exception_only(exc)).strip().replace("\n", " ")


class Faults:
    """What fails a case beside its own outcome: an exception in a thread while
    it ran, a test method that did not run. Charged when the case gives its
    result; an exception in a thread outside every case fails the entry."""

    def __init__(self):
        self.pid = os.getpid()
        self.lock = threading.Lock()
        self.running = None   # the id of the case that runs
        self.last = None      # the id of the case that ended last
        self.pending = []     # (err, line) for the running case: err an exc_info
        self.outside = []     # the lines of the exceptions outside every case
        self.closed = False   # the entry's result is out
        self.charged = []     # the "ID: WHAT" of every case charged

    def begin(self, test_id):
        with self.lock:
            self.running, self.pending = test_id, []

    def take(self, end=False):
        with self.lock:
            pending, self.pending = self.pending, []
            if end:
                self.running, self.last = None, self.running
        return pending

    def charge(self, err, line):
        with self.lock:
            self.pending.append((err, line))

    def thread_hook(self, args):
        """threading.excepthook: the traceback as Python prints it, and the
        exception kept for the case that runs (or for the entry)."""
        if args.exc_type is SystemExit:
            return  # sys.exit() in a thread ends it quietly, as by default
        threading.__excepthook__(args)
        if os.getpid() != self.pid:
            return  # a child a case forked: its threads are its own
        name = args.thread.name if args.thread is not None else "ident %d" % threading.get_ident()
        exc = args.exc_value if args.exc_value is not None else args.exc_type()
        line = "an exception in thread %r: %s" % (name, one_line(exc))
        fault = (ThreadFailure if isinstance(exc, AssertionError) else ThreadError)("%s, while the case ran" % line)
        fault.__cause__ = exc
        with self.lock:
            if self.closed:
                sys.stderr.flush()
                os.write(2, ("unittest_entry: FAIL: %s, after the entry's result\n" % line).encode(
                    "utf-8", "backslashreplace"))
                os._exit(1)
            if self.running is not None:
                self.pending.append(((type(fault), fault, None), line))
            else:
                where = "after the case %s" % self.last if self.last else "before the first case"
                # Its traceback is the one printed above.
                self.outside.append("%s, outside every case (%s)" % (line, where))

    def close(self):
        """The entry's result is going out: what came outside every case."""
        with self.lock:
            self.closed = True
            return self.outside


def not_run_check(faults, call_test_method):
    """Wraps unittest's call of a test method: a method that returned a
    generator or a coroutine ran none of its body, and its case fails as not
    run whatever else it gives (an expected failure included). A case class
    that runs coroutines itself (IsolatedAsyncioTestCase) has its own call."""
    def checked(self, method):
        def call():
            value = method()
            kind = ("a coroutine" if inspect.iscoroutine(value) else
                    "an asynchronous generator" if inspect.isasyncgen(value) else
                    "a generator" if inspect.isgenerator(value) else None)
            if kind is None:
                return value
            if hasattr(value, "close"):
                value.close()  # no "never awaited" warning: it is failed here
            err = self.failureException("not run: the test method returned %s, and none of its body ran" % kind)
            faults.charge((type(err), err, None), "not run: the test method returned %s" % kind)
            return None
        call.__qualname__ = getattr(method, "__qualname__", call.__qualname__)
        return call_test_method(self, call)
    return checked


def reporting_result(report, faults):
    class Result(unittest.TextTestResult):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.started = set()  # the ids of the cases begun

        def startTest(self, test):
            report.write("begin", test.id())
            self.started.add(test.id())
            faults.begin(test.id())
            super().startTest(test)

        def add_faults(self, test, pending):
            for err, line in pending:
                faults.charged.append("%s: %s" % (test.id(), line))
                if issubclass(err[0], test.failureException):
                    self.addFailure(test, err)
                else:
                    self.addError(test, err)

        def addSuccess(self, test):
            # The case's faults in place of its success.
            pending = faults.take()
            if pending:
                self.add_faults(test, pending)
            else:
                super().addSuccess(test)

        def stopTest(self, test):
            # Those beside another outcome, and those of its last moments.
            self.add_faults(test, faults.take(end=True))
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
    faults = Faults()
    threading.excepthook = faults.thread_hook
    unittest.TestCase._callTestMethod = not_run_check(faults, unittest.TestCase._callTestMethod)
    suite = load(argv)
    # The run empties the suite as it goes: its case names first.
    ids = [case.id() for case in cases_of(suite)]
    runner = unittest.TextTestRunner(verbosity=2, stream=sys.stderr,
                                     resultclass=reporting_result(report, faults))
    result = runner.run(suite)
    # The threads the cases left: the interpreter would wait for them at its
    # end, after the result; their exceptions count.
    while True:
        left = [t for t in threading.enumerate() if not t.daemon and t is not threading.current_thread()]
        if not left:
            break
        for t in left:
            t.join()
    outside = faults.close()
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
    for line in faults.charged:
        print("unittest_entry: FAIL: %s" % line)
    for line in outside:
        print("unittest_entry: FAIL: %s" % line)
    if not result.wasSuccessful() or outside:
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
