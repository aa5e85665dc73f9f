"""The Python entries' runner (tests/unittest_entry.py) over small planted test
files: what it prints for skips, the exit code CTest reads, a process that
ends inside a case, an exception in a thread, a test method that never ran;
and the end-to-end scenarios' list (tests/e2e/scenarios.py) over a planted
package."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "unittest_entry.py")
SCENARIOS = os.path.join(HERE, "e2e", "scenarios.py")

SKIPPED_CLASS = '''
class Skipped(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise unittest.SkipTest("needs root")
    def test_a(self): pass
    def test_b(self): pass
    def test_c(self): pass
'''
PASSES = '''
class Passes(unittest.TestCase):
    def test_ok(self): self.assertEqual(1, 1)
'''
EXITS_INSIDE = '''
class Exits(unittest.TestCase):
    def test_exits(self):
        os._exit(%d)
        self.fail("not reached")
'''
FORKED_CHILD_EXITS = '''
class Forks(unittest.TestCase):
    def test_forks(self):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(status, 0)
'''
# A case that starts a peer, which keeps the entry's output open, and ends the
# process before its tear-down could stop the peer.
EXITS_BESIDE_A_PEER = '''
import subprocess
class ExitsBesideAPeer(unittest.TestCase):
    def test_exits(self):
        peer = subprocess.Popen(["sleep", "60"])
        with open(os.path.join(os.path.dirname(__file__), "peer.pid"), "w") as f:
            f.write(str(peer.pid))
        os._exit(0)
'''
EXITS_IN_TEAR_DOWN = '''
def tearDownModule():
    os._exit(0)
'''
SKIPPED_MODULE = '''
def setUpModule():
    raise unittest.SkipTest("no peer")
'''
SKIPPED_CASE = '''
class OneSkips(unittest.TestCase):
    def test_skips(self): self.skipTest("later")
'''

# A thread that raises, started by a case or by a module's set-up or
# tear-down; it may wait for an event first (one set at the interpreter's exit,
# after the entry's result).
THREADS = '''
import atexit
import threading
import time

def raise_in_thread(exc, name="planted", join=True, delay=0, daemon=False, after=None):
    def run():
        if after is not None:
            after.wait()
        time.sleep(delay)
        raise exc
    t = threading.Thread(target=run, name=name, daemon=daemon)
    t.start()
    if join:
        t.join()
    return t
'''
THREAD_CASE = '''
class Threads(unittest.TestCase):
    def test_thread(self):
        %s
'''


def running(pid):
    """Whether the process runs: gone, or ended and not yet reaped by whoever
    took it over, it does not."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Runner(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="unittest_entry_test.")
        self.addCleanup(shutil.rmtree, self.dir)

    def run_entry(self, source, *args):
        path = os.path.join(self.dir, "test_planted.py")
        with open(path, "w") as f:
            f.write("import os\nimport unittest\n" + textwrap.dedent(source))
        p = subprocess.run([sys.executable, RUNNER, path] + list(args), capture_output=True, text=True,
                           timeout=60, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        skips = [line for line in p.stdout.splitlines() if line.startswith("skipped case: ")]
        return p.returncode, skips, p.stdout + p.stderr

    def test_skips_count_as_the_cases_they_skip(self):
        class_skips = ["skipped case: test_planted.Skipped.test_%s: needs root" % c for c in "abc"]
        cases = [
            # A class skipped in its set-up beside a case that passed: the entry passed.
            ("skipped class and a pass", SKIPPED_CLASS + PASSES, 0, class_skips),
            ("skipped class alone", SKIPPED_CLASS, 77, class_skips),
            ("skipped module", SKIPPED_MODULE + SKIPPED_CLASS + PASSES, 77,
             ["skipped case: test_planted.%s: no peer" % c
              for c in ("Passes.test_ok", "Skipped.test_a", "Skipped.test_b", "Skipped.test_c")]),
            ("one case skipped, one passed", SKIPPED_CASE + PASSES, 0,
             ["skipped case: test_planted.OneSkips.test_skips: later"]),
            ("one case skipped alone", SKIPPED_CASE, 77, ["skipped case: test_planted.OneSkips.test_skips: later"]),
            ("a pass", PASSES, 0, []),
        ]
        for name, source, want_rc, want_skips in cases:
            with self.subTest(name):
                rc, skips, out = self.run_entry(source)
                self.assertEqual(rc, want_rc, out)
                self.assertEqual(sorted(skips), sorted(want_skips), out)

    def test_a_process_that_ends_before_every_result_fails(self):
        cases = [
            ("exit 0 inside a case", PASSES + EXITS_INSIDE % 0,
             "unittest_entry: FAIL: test_planted.Exits.test_exits: the process ended inside the case "
             "(exit status 0), before its result"),
            # 77 would read Skipped.
            ("exit 77 inside a case", EXITS_INSIDE % 77,
             "unittest_entry: FAIL: test_planted.Exits.test_exits: the process ended inside the case "
             "(exit status 77), before its result"),
            ("exit 0 in the module's tear-down", PASSES + EXITS_IN_TEAR_DOWN,
             "unittest_entry: FAIL: the process ended after the case test_planted.Passes.test_ok "
             "(exit status 0), before the result of every case"),
        ]
        for name, source, want in cases:
            with self.subTest(name):
                rc, _, out = self.run_entry(source)
                self.assertEqual(rc, 1, out)
                self.assertIn(want + "\n", out)

    def test_the_peers_of_a_case_that_exits_inside_it_end_with_it(self):
        t0 = time.monotonic()
        rc, _, out = self.run_entry(EXITS_BESIDE_A_PEER)
        took = time.monotonic() - t0
        self.assertEqual(rc, 1, out)
        self.assertIn("unittest_entry: FAIL: test_planted.ExitsBesideAPeer.test_exits: the process ended inside "
                      "the case (exit status 0), before its result\n", out)
        # The peer held the output open until killed: the entry waited for it.
        self.assertLess(took, 20, "the entry waited for the peer its case left running")
        with open(os.path.join(self.dir, "peer.pid")) as f:
            peer = int(f.read())
        self.assertFalse(running(peer), "the peer %d its case left running was not ended" % peer)

    def test_a_child_of_a_case_ends_as_it_chooses(self):
        rc, _, out = self.run_entry(FORKED_CHILD_EXITS + PASSES)
        self.assertEqual(rc, 0, out)
        self.assertNotIn("unittest_entry:", out)

    def test_a_failure_and_an_empty_entry_fail(self):
        for name, source in [("a failure", PASSES + "class Fails(unittest.TestCase):\n"
                                                    "    def test_no(self): self.fail('no')\n"),
                             ("no case", "")]:
            with self.subTest(name):
                rc, _, out = self.run_entry(source)
                self.assertEqual(rc, 1, out)

    def test_the_cases_end_with_a_killed_runner(self):
        # CTest ends an entry past its time-out by SIGKILL, which the runner
        # cannot pass on: its child must not go on running the cases.
        path = os.path.join(self.dir, "test_planted.py")
        mark = os.path.join(self.dir, "running")
        with open(path, "w") as f:
            f.write(textwrap.dedent('''
                import os, time, unittest
                class Long(unittest.TestCase):
                    def test_long(self):
                        with open(%r, "w") as f:
                            f.write(str(os.getpid()))
                        time.sleep(60)
                ''' % mark))
        # The killed runner cannot remove its report file: it goes into the
        # case's directory, which the case removes.
        runner = subprocess.Popen([sys.executable, RUNNER, path], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=self.dir))
        try:
            for _ in range(200):
                if os.path.exists(mark) and os.path.getsize(mark) > 0:
                    break
                time.sleep(0.05)
            with open(mark) as f:
                child = int(f.read())
        finally:
            runner.kill()
            runner.wait()
        for _ in range(100):
            try:
                os.kill(child, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            os.kill(child, 9)
            self.fail("the child %d ran on after its runner was killed" % child)

    def test_an_exception_in_a_thread_fails_its_case_or_the_entry(self):
        case = "unittest_entry: FAIL: test_planted.Threads.test_thread: an exception in thread "
        outside = "outside every case (after the case test_planted.Passes.test_ok)"
        cases = [
            ("a failed assertion", THREAD_CASE % "raise_in_thread(AssertionError('boom'))",
             [case + "'planted': AssertionError: boom",
              "unittest_entry.ThreadFailure: an exception in thread 'planted': AssertionError: boom, "
              "while the case ran"]),
            ("an error", THREAD_CASE % "raise_in_thread(OSError(9, 'Bad file descriptor'), name='reader')",
             [case + "'reader': OSError: [Errno 9] Bad file descriptor",
              "unittest_entry.ThreadError: an exception in thread 'reader': OSError: [Errno 9] "
              "Bad file descriptor, while the case ran"]),
            # Raised before the case's own failure, and beside it.
            ("beside a failure", THREAD_CASE % "raise_in_thread(KeyError('k')); self.fail('own')",
             [case + "'planted': KeyError: 'k'", "AssertionError: own"]),
            ("in a clean-up", THREAD_CASE % "self.addCleanup(raise_in_thread, ValueError('late'))",
             [case + "'planted': ValueError: late"]),
            ("in a skipped case", THREAD_CASE % "raise_in_thread(ValueError('v')); self.skipTest('no')",
             [case + "'planted': ValueError: v"]),
            ("in a module's set-up",
             "def setUpModule():\n    raise_in_thread(ValueError('up'))\n",
             ["unittest_entry: FAIL: an exception in thread 'planted': ValueError: up, outside every case "
              "(before the first case)"]),
            ("in a module's tear-down",
             "def tearDownModule():\n    raise_in_thread(ValueError('down'))\n",
             ["unittest_entry: FAIL: an exception in thread 'planted': ValueError: down, " + outside]),
            # Left running by its case, it raises when every case has ended,
            # while the runner waits for it.
            ("after its case ended",
             THREAD_CASE % "raise_in_thread(ValueError('after'), join=False, delay=0.3)",
             ["unittest_entry: FAIL: an exception in thread 'planted': ValueError: after, "
              "outside every case (after the case test_planted.Threads.test_thread)"]),
            ("after the entry's result",
             "exiting = threading.Event()\n"
             "late = raise_in_thread(ValueError('exit'), join=False, daemon=True, after=exiting)\n"
             "atexit.register(lambda: (exiting.set(), late.join()))\n",
             ["unittest_entry: FAIL: an exception in thread 'planted': ValueError: exit, after the entry's result",
              "unittest_entry: FAIL: the process ended with exit status 1 after its result 0"]),
        ]
        for name, source, wants in cases:
            with self.subTest(name):
                rc, _, out = self.run_entry(THREADS + PASSES + source)
                self.assertEqual(rc, 1, out)
                for want in wants:
                    self.assertIn(want + "\n", out)
                # The thread's own traceback comes with it.
                self.assertIn(", in run\n    raise exc\n", out)
                self.assertNotIn("test_ok (test_planted.Passes.test_ok) ... FAIL", out)

    def test_threads_that_end_cleanly_pass(self):
        cases = [
            ("a thread that returns", THREAD_CASE % "t = threading.Thread(target=lambda: None); t.start(); t.join()"),
            ("a thread that calls sys.exit()",
             THREAD_CASE % "import sys; t = threading.Thread(target=sys.exit); t.start(); t.join()"),
            ("a thread left running that ends",
             THREAD_CASE % "threading.Thread(target=time.sleep, args=(0.2,)).start()"),
            # A child the case forks keeps its threads' exceptions to itself.
            ("a forked child's thread",
             THREAD_CASE % "pid = os.fork()\n"
                           "        if pid == 0:\n"
                           "            raise_in_thread(ValueError('child'))\n"
                           "            os._exit(0)\n"
                           "        self.assertEqual(os.waitpid(pid, 0)[1], 0)"),
        ]
        for name, source in cases:
            with self.subTest(name):
                rc, _, out = self.run_entry(THREADS + source)
                self.assertEqual(rc, 0, out)
                self.assertNotIn("unittest_entry:", out)

    def test_a_generator_or_coroutine_method_fails_as_not_run(self):
        cases = [
            ("a generator", "def test_m(self):\n        yield\n        self.fail('reached')", "a generator"),
            ("a coroutine", "async def test_m(self):\n        self.fail('reached')", "a coroutine"),
            ("an asynchronous generator", "async def test_m(self):\n        yield", "an asynchronous generator"),
            # An expected failure does not hide it.
            ("an expected failure",
             "@unittest.expectedFailure\n    def test_m(self):\n        yield", "a generator"),
        ]
        for name, method, kind in cases:
            with self.subTest(name):
                rc, _, out = self.run_entry(PASSES + "class NotRun(unittest.TestCase):\n    %s\n" % method)
                self.assertEqual(rc, 1, out)
                self.assertIn("unittest_entry: FAIL: test_planted.NotRun.test_m: not run: the test method "
                              "returned %s\n" % kind, out)
                self.assertIn("AssertionError: not run: the test method returned %s, and none of its body ran\n"
                              % kind, out)
                self.assertNotIn("reached", out)
                self.assertNotIn("never awaited", out)

    def test_an_asyncio_case_runs_its_coroutines(self):
        rc, _, out = self.run_entry('''
            import asyncio
            class Async(unittest.IsolatedAsyncioTestCase):
                async def test_passes(self):
                    await asyncio.sleep(0)
                async def test_fails(self):
                    await asyncio.sleep(0)
                    self.fail("it ran")
            ''')
        self.assertEqual(rc, 1, out)
        self.assertIn("test_passes (test_planted.Async.test_passes) ... ok\n", out)
        self.assertIn("AssertionError: it ran\n", out)
        self.assertNotIn("not run", out)

    def test_one_class_of_a_file(self):
        rc, skips, out = self.run_entry(SKIPPED_CLASS + PASSES, "Skipped")
        self.assertEqual(rc, 77, out)
        self.assertEqual(len(skips), 3, out)


class Scenarios(unittest.TestCase):
    """The classes the build registers as entries are those in which the
    loader finds cases, wherever their base comes from."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="scenarios_test.")
        self.addCleanup(shutil.rmtree, self.dir)
        self.file = os.path.join(self.dir, "test_e2e.py")

    def plant(self, files):
        for name, source in files.items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(textwrap.dedent(source))

    def run_py(self, *args):
        # As CMake runs it: no build tree named, no bytecode setting.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZOR_", "PYTHON"))}
        return subprocess.run([sys.executable] + list(args), capture_output=True, text=True, timeout=60, env=env)

    def passed(self, *args):
        p = self.run_py(RUNNER, self.file, *args)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return sorted(re.findall(r"^\w+ \(([\w.]+)\) \.\.\. ok$", p.stderr, re.M))

    def test_the_list_is_the_loaders(self):
        self.plant({
            "driver.py": '''
                import unittest
                class Base(unittest.TestCase):
                    """Set-up only: no case of its own."""
                    def setUp(self): self.ready = True
                class WithCases(unittest.TestCase):
                    def test_base(self): pass
            ''',
            "test_e2e.py": '''
                import unittest
                from unittest import TestCase as Case
                import driver
                from driver import Base as Fixture, WithCases
                class Plain(unittest.TestCase):
                    def test_a(self): pass
                class FromAlias(Case):
                    def test_b(self): pass
                class FromImported(Fixture):
                    def test_c(self): self.assertTrue(self.ready)
                class FromModule(driver.Base):
                    def test_d(self): pass
                class Inherits(FromImported):
                    pass
                class NoCase(unittest.TestCase):
                    def helper(self): pass
                Alias = Plain
            ''',
        })
        p = self.run_py(SCENARIOS, self.file)
        self.assertEqual(p.returncode, 0, p.stderr)
        # An imported class with cases runs with the file's (the loader finds
        # it there); one that only gives a set-up does not, nor a class
        # without cases.
        names = p.stdout.split()
        self.assertEqual(names, ["WithCases", "Plain", "FromAlias", "FromImported", "FromModule", "Inherits",
                                 "Alias"])
        self.assertNotIn("__pycache__", os.listdir(self.dir))
        # The entries, one a name as CTest runs them, run the cases of the whole file.
        self.assertEqual(sorted(c for name in names for c in self.passed(name)), self.passed())

    def test_a_file_whose_cases_the_classes_miss_is_refused(self):
        self.plant({"test_e2e.py": '''
            import unittest
            class Plain(unittest.TestCase):
                def test_a(self): pass
            def load_tests(loader, tests, pattern):
                tests.addTest(unittest.FunctionTestCase(lambda: None))
                return tests
        '''})
        p = self.run_py(SCENARIOS, self.file)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("test_e2e.py: its classes' cases are not those the loader finds in the file", p.stderr)


if __name__ == "__main__":
    unittest.main()
