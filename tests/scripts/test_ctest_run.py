"""scripts/ctest-run on small CTest projects made here: what its last lines name
and when it fails the run although CTest passed it (a retried case, a sanitizer
report in any entry's output, a Skipped one included, a run without tests), and
scripts/testlog.awk on one output file a test (as scripts/tsan keeps them).

The entries print planted output: GoogleTest's form of a skipped case, and the
first lines of sanitizer reports. This entry is therefore in testlog.awk's list
of entries that provoke reports on purpose (its output shows them when it fails)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.environ.get("ZOR_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CTEST_RUN = os.path.join(TOP, "scripts", "ctest-run")
TESTLOG = os.path.join(TOP, "scripts", "testlog.awk")

# A GoogleTest case's output when it called GTEST_SKIP() << reason.
def gtest_skip(case, *reason):
    return ("[ RUN      ] %s\n/src/tests/unit/x_test.cpp:12: Skipped\n%s\n\n[  SKIPPED ] %s (0 ms)\n"
            "[==========] 1 test from 1 test suite ran. (0 ms total)\n" % (case, "\n".join(reason), case))


LEAK = "==4242==ERROR: LeakSanitizer: detected memory leaks"
UBSAN = "base/util/x.cpp:31:9: runtime error: signed integer overflow: 2147483647 + 1"
ASAN = "==77==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010"
TSAN = "WARNING: ThreadSanitizer: data race (pid=9)"

# Entries: (name, output, exit status, skipped by GoogleTest's pattern).
FAULTS = [
    ("passes", "[       OK ] Suite.Passes (0 ms)\n", 0, False),
    # Leaks, then skips: under a skip pattern CTest reports it Skipped though
    # the sanitizer exited 1 (the unit cases have none: they fail then).
    ("leak_then_skip", gtest_skip("Logon.AsOther", "needs root to act as another user") +
     "\n=================================================================\n" + LEAK +
     "\n\nDirect leak of 24 byte(s) in 1 object(s) allocated from:\n", 1, True),
    ("ubsan_in_child", "child says:\n" + UBSAN + "\n[       OK ] Suite.Child (3 ms)\n", 0, False),
    # Texts that name a sanitizer without being a report.
    ("mentions", "RuntimeError: no such host\nbuilt with AddressSanitizer: yes\n", 0, False),
    # Provokes a report on purpose (testlog.awk's list).
    ("scripts_unittest", ASAN + "\n", 0, False),
    ("reserved_port", gtest_skip("Ports.Reserved", "binding a reserved port needs root", "(uid 65534)"), 0, True),
]


class Project:
    """A CTest project in a temporary directory whose entries print what they are given."""

    def __init__(self, test, entries, flaky=False):
        self.dir = tempfile.mkdtemp(prefix="zrctestrun.")
        test.addCleanup(shutil.rmtree, self.dir, True)
        lines = ["cmake_minimum_required(VERSION 3.25)", "project(planted NONE)", "enable_testing()"]
        for name, output, status, skip in entries:
            path = os.path.join(self.dir, name + ".out")
            with open(path, "w") as f:
                f.write(output)
            lines.append('add_test(NAME %s COMMAND sh -c [=[cat "$0"; exit %d]=] %s)' % (name, status, path))
            if skip:
                lines.append(r'set_tests_properties(%s PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")'
                             % name)
        if flaky:
            # Fails its first run and passes its second.
            marker = os.path.join(self.dir, "flaky.ran")
            lines.append('add_test(NAME flaky COMMAND sh -c [=[[ -e "$0" ] && exit 0; : >"$0"; '
                         'echo first run fails; exit 1]=] %s)' % marker)
        with open(os.path.join(self.dir, "CMakeLists.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.build = os.path.join(self.dir, "build")
        subprocess.run(["cmake", "-S", self.dir, "-B", self.build], stdout=subprocess.DEVNULL, check=True,
                       timeout=120)

    def run(self, *ctest_args, env=None):
        """ctest-run over ctest in the build tree: (exit status, the lines from the summary on)."""
        # Not the label and summary file of the run this test runs in.
        run_env = {k: v for k, v in os.environ.items() if k not in ("ZOR_CTEST_LABEL", "ZOR_CTEST_SUMMARY")}
        p = subprocess.run([CTEST_RUN, "ctest", "--test-dir", self.build] + list(ctest_args),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120,
                           env=dict(run_env, **(env or {})))
        out = p.stdout.decode()
        lines = out.splitlines()
        heads = [i for i, line in enumerate(lines) if line.startswith("ctest-run")]
        return p.returncode, lines[heads[0]:] if heads else [], out


class CtestRun(unittest.TestCase):
    def test_faults_fail_a_run_ctest_passed(self):
        project = Project(self, FAULTS, flaky=True)
        summary = os.path.join(project.dir, "summary")
        rc, last, out = project.run("--repeat", "until-pass:2", "--no-tests=error",
                                    env={"ZOR_CTEST_LABEL": "planted", "ZOR_CTEST_SUMMARY": summary})
        self.assertIn("100% tests passed", out)
        self.assertEqual(rc, 1, out)
        self.assertRegex(last[0], r"^ctest-run \(planted\): 100% tests passed, 0 tests failed out of 7; "
                                  r"2 entries skipped whole \(0 of their cases named below\), "
                                  r"0 cases skipped inside entries that ran$")
        faults = [
            "retried: flaky",
            "ctest-run (planted): flaky (failed, then passed on a second try): 1; a flaky case is a fault, "
            "so the run fails",
            "sanitizer report: leak_then_skip: " + LEAK,
            "sanitizer report: ubsan_in_child: " + UBSAN,
            "ctest-run (planted): sanitizer reports in the output of 2 entries, whatever CTest made of them; "
            "the run fails",
        ]
        self.assertEqual(last[1:], [
            "skipped entry: leak_then_skip (Skipped): needs root to act as another user",
            "skipped entry: reserved_port (Skipped): binding a reserved port needs root (uid 65534)",
        ] + faults, out)
        # The caller's summary gets the counts and every fault again.
        with open(summary) as f:
            self.assertEqual(f.read().splitlines(), [last[0]] + faults)

    def test_a_case_that_fails_both_tries_is_no_flaky_case(self):
        project = Project(self, [("passes", "[       OK ] Suite.Passes (0 ms)\n", 0, False),
                                 ("fails", "[  FAILED  ] Suite.Fails (0 ms)\n", 1, False)], flaky=True)
        summary = os.path.join(project.dir, "summary")
        rc, last, out = project.run("--repeat", "until-pass:2", "--no-tests=error", env={"ZOR_CTEST_SUMMARY": summary})
        self.assertNotEqual(rc, 0, out)
        self.assertRegex(out, r"The following tests FAILED:\n\t +2 - fails \(Failed\)\n")
        self.assertEqual(last[1:], [
            "failed: fails (Failed)",
            "retried: flaky",
            "ctest-run: flaky (failed, then passed on a second try): 1; a flaky case is a fault, so the run fails",
        ], out)
        with open(summary) as f:
            self.assertEqual(f.read().splitlines(), last, out)

    def test_the_summary_names_20_failures(self):
        # The caller's summary names the first 20 and counts the others; the
        # lines of the run name them all.
        project = Project(self, [("fails%02d" % i, "", 1, False) for i in range(23)])
        summary = os.path.join(project.dir, "summary")
        rc, last, out = project.run("--no-tests=error", env={"ZOR_CTEST_SUMMARY": summary})
        self.assertNotEqual(rc, 0, out)
        self.assertEqual(last[1:], ["failed: fails%02d (Failed)" % i for i in range(23)], out)
        with open(summary) as f:
            self.assertEqual(f.read().splitlines(), last[:21] + ["failed: ... and 3 more, named in the run's output"])

    def test_clean_run_passes(self):
        entries = [e for e in FAULTS if e[0] in ("passes", "mentions", "scripts_unittest", "reserved_port")]
        rc, last, out = Project(self, entries).run("--no-tests=error")
        self.assertEqual(rc, 0, out)
        self.assertEqual(last[1:], [
            "skipped entry: reserved_port (Skipped): binding a reserved port needs root (uid 65534)"], out)

    def test_no_test_found_fails(self):
        project = Project(self, [])
        for args in ([], ["--no-tests=error"]):
            with self.subTest(args=args):
                rc, last, out = project.run(*args)
                self.assertNotEqual(rc, 0, out)
                self.assertEqual(last[-1], "ctest-run: CTest ran no test (no \"% tests passed\" line); "
                                           "the run fails", out)
                if args:
                    self.assertIn("No tests were found", out)


class OutputFiles(unittest.TestCase):
    """testlog.awk with one file a case, named after the file (scripts/tsan)."""

    def test_reports_and_skips(self):
        d = tempfile.mkdtemp(prefix="zrtestlog.")
        self.addCleanup(shutil.rmtree, d, True)
        files = {
            "out.Jqm.CountsThreads": gtest_skip("Jqm.CountsThreads", "counts the child's threads"),
            "out.Engine.Race": "[ RUN      ] Engine.Race\n" + TSAN + "\n[       OK ] Engine.Race (5 ms)\n",
            "out.Engine.Clean": "[ RUN      ] Engine.Clean\n[       OK ] Engine.Clean (1 ms)\n",
            "out.Pipe.Bare": gtest_skip("Pipe.Bare", ""),
        }
        for name, text in files.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        paths = sorted(os.path.join(d, n) for n in files)
        cases = [("skips", ["Jqm.CountsThreads: counts the child's threads", "Pipe.Bare: "]),
                 ("reports", ["Engine.Race: " + TSAN])]
        for mode, want in cases:
            with self.subTest(mode):
                out = subprocess.run(["awk", "-v", "mode=" + mode, "-v", "perfile=1", "-f", TESTLOG] + paths,
                                     stdout=subprocess.PIPE, check=True, timeout=60).stdout.decode()
                self.assertEqual(sorted(out.splitlines()), sorted(want))


if __name__ == "__main__":
    unittest.main()
