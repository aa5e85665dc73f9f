"""The Python entries' runner (tests/unittest_entry.py) over small planted test
files: what it prints for skips, the exit code CTest reads, and a process that
ends inside a case."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unittest_entry.py")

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

    def test_one_class_of_a_file(self):
        rc, skips, out = self.run_entry(SKIPPED_CLASS + PASSES, "Skipped")
        self.assertEqual(rc, 77, out)
        self.assertEqual(len(skips), 3, out)


if __name__ == "__main__":
    unittest.main()
