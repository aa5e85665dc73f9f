"""scripts/ctest-run on small CTest projects made here: what its last lines name
and when it fails the run although CTest passed it (a retried case, a sanitizer
report in any entry's output, a Skipped one included, a run without tests),
scripts/testlog.awk on one output file a test (as scripts/tsan keeps them),
and the sanitizers' options the test command sets (scripts/sanitizer-options,
scripts/fuzz) over planted cases that leak, overflow and meet undefined
behaviour.
The unit cases of tests/scripts/unit_cases.cpp, built with the unit-test main
and registered as the project registers its own (tests/unit/cases.cmake), show
what CTest makes of each way a case ends, and scripts/tsan-run what it makes
of a suite with disabled cases.

The entries print planted output: GoogleTest's form of a skipped case, and the
first lines of sanitizer reports. This entry is therefore in testlog.awk's list
of entries that provoke reports on purpose (its output shows them when it fails)."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.environ.get("ZOR_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CTEST_RUN = os.path.join(TOP, "scripts", "ctest-run")
TESTLOG = os.path.join(TOP, "scripts", "testlog.awk")
RUNCASE = os.path.join(TOP, "tests", "unit", "runcase")
SANITIZER_OPTIONS = os.path.join(TOP, "scripts", "sanitizer-options")
# The variables a sanitizer reads its options from.
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")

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

    def __init__(self, test, entries, flaky=False, commands=()):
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
        # Entries that run a shell line over one argument ($0): (name, line, argument).
        for name, line, arg in commands:
            lines.append('add_test(NAME %s COMMAND sh -c [=[%s]=] %s)' % (name, line, arg))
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

    def run(self, *ctest_args, env=None, sanitized=False):
        """ctest-run over ctest in the build tree: (exit status, the lines from the summary on).
        `env` is added to this process's environment; `sanitized` runs it under
        the sanitizers' options from scripts/sanitizer-options, as scripts/test
        does, the sanitizer variables of `env` standing for the caller's."""
        # Not the label and summary file of the run this test runs in.
        dropped = ("ZOR_CTEST_LABEL", "ZOR_CTEST_SUMMARY") + (SANITIZER_VARIABLES if sanitized else ())
        run_env = {k: v for k, v in os.environ.items() if k not in dropped}
        run_env.update(env or {})
        command = [CTEST_RUN, "ctest", "--test-dir", self.build] + list(ctest_args)
        if sanitized:
            command = ["bash", "-c", '. "$0" && sanitizer_options && exec "$@"', SANITIZER_OPTIONS] + command
        p = subprocess.run(command,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120,
                           env=run_env)
        out = p.stdout.decode()
        lines = out.splitlines()
        heads = [i for i, line in enumerate(lines) if line.startswith("ctest-run")]
        return p.returncode, lines[heads[0]:] if heads else [], out


class UnitProject(Project):
    """A CTest project of the unit cases in tests/scripts/unit_cases.cpp, in three
    programs (the second with a global environment whose set-up fails, the third
    with no case the build lists), and of an entry that prints the Python
    runner's line for a case that ended its process; two more programs, which
    CTest does not run, are suites for scripts/tsan-run."""

    def __init__(self, cleanup):
        self.dir = tempfile.mkdtemp(prefix="zrunitcases.")
        cleanup(shutil.rmtree, self.dir, True)
        with open(os.path.join(self.dir, "CMakeLists.txt"), "w") as f:
            f.write("""cmake_minimum_required(VERSION 3.25)
project(planted CXX)
enable_testing()
find_package(GTest REQUIRED)
include({top}/tests/unit/cases.cmake)
add_library(testmain OBJECT {top}/tests/unit/testmain.cpp)
target_link_libraries(testmain PRIVATE GTest::gtest)
foreach(name unit_cases unit_environment unit_none unit_tsan unit_tsan_fails)
  add_executable(${{name}} {top}/tests/scripts/unit_cases.cpp)
  target_compile_features(${{name}} PRIVATE cxx_std_20)
  target_link_libraries(${{name}} PRIVATE testmain GTest::gtest)
endforeach()
target_compile_definitions(unit_environment PRIVATE ZOR_PLANTED_ENVIRONMENT)
target_compile_definitions(unit_none PRIVATE ZOR_PLANTED_NO_CASES)
target_compile_definitions(unit_tsan PRIVATE ZOR_PLANTED_TSAN)
target_compile_definitions(unit_tsan_fails PRIVATE ZOR_PLANTED_TSAN ZOR_PLANTED_TSAN_FAILS)
zor_unit_cases(unit_cases FILTER "-Children.*" ENVIRONMENT "ZOR_PLANTED_A=1;ZOR_PLANTED_B=2")
zor_unit_cases(unit_cases FILTER "Children.*" PROPERTIES RUN_SERIAL TRUE)
zor_unit_cases(unit_environment)
zor_unit_cases(unit_none)
add_test(NAME python_entry COMMAND sh -c [=[echo "unittest_entry: FAIL: t.T.test_x: the process ended inside the case (exit status 0), before its result"; exit 1]=])
set_tests_properties(python_entry PROPERTIES SKIP_RETURN_CODE 77)
""".format(top=TOP))
        self.build = os.path.join(self.dir, "build")
        subprocess.run(["cmake", "-S", self.dir, "-B", self.build], stdout=subprocess.DEVNULL, check=True,
                       timeout=120)
        subprocess.run(["cmake", "--build", self.build, "-j", "2"], stdout=subprocess.DEVNULL, check=True,
                       timeout=240)

    def registered(self, env=None):
        """The entries ctest registers, by name, listing each program afresh
        (its lists made older than the programs) under the environment `env`."""
        for name in os.listdir(self.build):
            if name.endswith(".list.cmake"):
                os.utime(os.path.join(self.build, name), (0, 0))
        p = subprocess.run(["ctest", "--test-dir", self.build, "--show-only=json-v1"], stdout=subprocess.PIPE,
                           check=True, timeout=120, env=dict(os.environ, **(env or {})))
        return {t["name"]: t for t in json.loads(p.stdout)["tests"]}


def runcase_line(case, how="exit status 0"):
    return ("runcase: the test program ended (%s) before GoogleTest had the result of the case %s: "
            "the case fails" % (how, case))


# The unit cases: (name, CTest's status, the harness's line on a failure).
UNIT_CASES = [
    # A failure outside the case: GoogleTest prints the case skipped.
    ("SharedPeer.UsesThePeer", "Failed",
     "testmain: the set-up or tear-down of the suite SharedPeer failed (SetUpTestSuite or TearDownTestSuite): "
     "its cases fail with it: SharedPeer.UsesThePeer"),
    ("Environment.NeedsThePeer", "Failed",
     "testmain: the set-up or tear-down of a global test environment failed: the cases fail with it"),
    ("Skips.Alone", "Skipped", None),
    ("Skips.ThenTheProcessEndsWith3", "Failed", None),
    ("Skips.MarkInTheOutputOfAFailure", "Failed", None),
    ("Ends.ByExit", "Failed",
     "testmain: the process exited inside the case Ends.ByExit, before the case ended: the case fails"),
    ("Ends.ByUnderscoreExit", "Failed", runcase_line("Ends.ByUnderscoreExit")),
    ("Ends.ByExec", "Failed", runcase_line("Ends.ByExec")),
    ("Ends.ByAbort", "Subprocess aborted", runcase_line("Ends.ByAbort", "signal SIGABRT")),
    ("Ends.AfterAChildRanTheSameCase", "Failed", runcase_line("Ends.AfterAChildRanTheSameCase")),
    ("Children.OfADeathTest", "Passed", None),
    ("Children.OfAThreadsafeDeathTest", "Passed", None),
    ("Children.ForkedEndingWithUnderscoreExit", "Passed", None),
    # Failed by runcase's file, which the child left; the first line of the
    # harness in its output names the child's failure.
    ("Children.ForkedThatFailsAnAssertionThenTheCaseEndsEarly", "Failed",
     "testmain: a process that the case Children.ForkedThatFailsAnAssertionThenTheCaseEndsEarly forked recorded "
     "a fatal failure: it ends with 24, and the case fails"),
    ("Passes.WithItsEnvironment", "Passed", None),
]
# The entry registered in place of the cases of the program that lists none.
NO_CASE = "unit_none_LISTS_NO_CASE"

# GoogleTest's variables as a caller (a CI system that shards) may have them;
# the cases are listed and run as without them.
GTEST_CALLER = {"GTEST_FILTER": "Skips.*", "GTEST_TOTAL_SHARDS": "2", "GTEST_SHARD_INDEX": "1",
                "GTEST_ALSO_RUN_DISABLED_TESTS": "0", "TESTBRIDGE_TEST_ONLY": "Skips.*"}


class UnitCases(unittest.TestCase):
    """What CTest and ctest-run make of the ways a unit case ends: a case counts
    as skipped only when it skipped and nothing failed, and a case whose process
    ended before its result fails, however it ended; both are named."""

    @classmethod
    def setUpClass(cls):
        cls.project = UnitProject(cls.addClassCleanup)

    def test_registration(self):
        # What CTest runs each case with: the status decides, never the output.
        p = subprocess.run(["ctest", "--test-dir", self.project.build, "--show-only=json-v1"],
                           stdout=subprocess.PIPE, check=True, timeout=120)
        tests = {t["name"]: t for t in json.loads(p.stdout)["tests"]}
        self.assertEqual(sorted(tests), sorted([c[0] for c in UNIT_CASES] + ["python_entry", NO_CASE]))
        for name, _, _ in UNIT_CASES:
            with self.subTest(name):
                t = tests[name]
                self.assertEqual(t["command"][0], RUNCASE)
                self.assertEqual(t["command"][2:], ["--gtest_filter=" + name, "--gtest_also_run_disabled_tests"])
                props = {p["name"]: p["value"] for p in t["properties"]}
                self.assertEqual(props.get("SKIP_RETURN_CODE"), 77)
                self.assertNotIn("SKIP_REGULAR_EXPRESSION", props)
                self.assertEqual(props.get("RUN_SERIAL"), True if name.startswith("Children.") else None)
                environment = props.get("ENVIRONMENT")
                if name.startswith(("Children.", "Environment.")):
                    self.assertIsNone(environment)
                else:
                    self.assertEqual(environment, ["ZOR_PLANTED_A=1", "ZOR_PLANTED_B=2"])

    def test_the_callers_gtest_variables_list_no_fewer_cases(self):
        self.addCleanup(self.project.registered)
        for env in ({}, GTEST_CALLER):
            with self.subTest(env=env):
                self.assertEqual(sorted(self.project.registered(env)),
                                 sorted([c[0] for c in UNIT_CASES] + ["python_entry", NO_CASE]))

    def test_each_way_a_case_ends(self):
        # The same whatever GoogleTest variables the caller has.
        for env in ({}, GTEST_CALLER):
            with self.subTest(env=env):
                rc, last, out = self.project.run("-j", "4", "--no-tests=error", env=env)
                self.assertNotEqual(rc, 0, out)
                # CTest's status of each entry.
                status = dict(re.findall(
                    r"Test +#\d+: (\S+) \.+ *(?:\*\*\*)?(Passed|Failed|Skipped|Subprocess aborted)", out))
                self.assertEqual(status, dict([(c[0], c[1]) for c in UNIT_CASES] +
                                              [("python_entry", "Failed"), (NO_CASE, "Failed")]), out)
                self.assertRegex(last[0], r"^ctest-run: \d+% tests passed, 12 tests failed out of 17; 1 entries "
                                          r"skipped whole \(0 of their cases named below\), 0 cases skipped inside "
                                          r"entries that ran$")
                self.assertEqual(last[1], "skipped entry: Skips.Alone (Skipped): binding a reserved port needs root",
                                 out)
                failed = ["failed: %s (%s)%s" % (name, st, ": " + line if line else "")
                          for name, st, line in UNIT_CASES if st not in ("Passed", "Skipped")]
                failed.append("failed: python_entry (Failed): unittest_entry: FAIL: t.T.test_x: the process ended "
                              "inside the case (exit status 0), before its result")
                failed.append("failed: %s (Failed): cases.cmake: %s lists no case: the run fails"
                              % (NO_CASE, os.path.join(self.project.build, "unit_none")))
                self.assertEqual(sorted(last[2:]), sorted(failed), out)

    def test_the_tsan_step_leaves_disabled_cases_out(self):
        # scripts/tsan-run over a suite with disabled cases: they are named and
        # not run (a process in which no case ran fails); a failing case in the
        # same suite still fails the step.
        disabled = ["disabled case: DISABLED_Slow.Runs", "disabled case: Threads.DISABLED_Waits"]
        rows = [
            # (the program, the status, the counts line, the failed tests)
            ("unit_tsan", 0, "scripts/tsan: 1 tests, 0 skipped, 2 disabled (not run)", []),
            ("unit_tsan_fails", 1, "scripts/tsan: 2 tests, 0 skipped, 2 disabled (not run)",
             ["FAILED unit_tsan_fails Threads.Fails (exit status 1), the end of its output:"]),
        ]
        for program, want, counts, failed in rows:
            with self.subTest(program):
                summary = os.path.join(self.project.dir, "summary." + program)
                env = dict(os.environ, ZOR_CTEST_SUMMARY=summary)
                p = subprocess.run([os.path.join(TOP, "scripts", "tsan-run"), self.project.build, program],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
                lines = p.stdout.splitlines()
                self.assertEqual(p.returncode, want, p.stdout)
                self.assertEqual([line for line in lines if line.startswith("FAILED ")], failed, p.stdout)
                self.assertIn(counts, lines, p.stdout)
                self.assertEqual([line for line in lines if line.startswith("disabled case: ")], disabled, p.stdout)
                with open(os.path.join(self.project.build, "tsan-logs", "plan")) as f:
                    self.assertNotIn("DISABLED_", f.read())
                with open(summary) as f:
                    self.assertEqual(f.read().splitlines(), [counts])


class RunCase(unittest.TestCase):
    """tests/unit/runcase by itself, over a program that is a shell line: the
    status it passes on, and where the premature-exit file lies."""

    def run_case(self, line, env):
        # A stop signal passed on as a signal would stop the runner itself:
        # the time-out shows it.
        return subprocess.run([RUNCASE, "sh", "-c", line], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=20)

    def test_statuses_and_the_files_place(self):
        root = tempfile.mkdtemp(prefix="zrruncase.")
        self.addCleanup(shutil.rmtree, root, True)
        tmp = os.path.join(root, "tmp")
        tree = os.path.join(root, "tree")
        os.mkdir(tmp)
        os.mkdir(tree)
        ended = "rm -f \"$TEST_PREMATURE_EXIT_FILE\"; "
        # (shell line, whether ZOR_BINARY_DIR is set, the status, the runner's line)
        cases = [
            (ended + "exit 0", True, 0, None),
            (ended + "exit 77", True, 77, None),
            # Above 128 but no signal that ends a process: SIGSTOP's and SIGWINCH's numbers.
            (ended + "exit 147", True, 147, None),
            (ended + "exit 156", False, 156, None),
            (ended + "kill -SEGV $$", True, -11, None),
            ("exit 0", True, 1, "runcase: the test program ended (exit status 0) before GoogleTest had the "
                                "result of its cases: the case fails"),
            ("exit 147", False, 1, "runcase: the test program ended (exit status 147) before GoogleTest had "
                                   "the result of its cases: the case fails"),
        ]
        for line, in_tree, want, says in cases:
            with self.subTest(line=line, in_tree=in_tree):
                env = dict(os.environ, TMPDIR=tmp)
                env.pop("ZOR_BINARY_DIR", None)
                if in_tree:
                    env["ZOR_BINARY_DIR"] = tree
                p = self.run_case("echo \"$TEST_PREMATURE_EXIT_FILE\"; " + line, env)
                self.assertEqual(p.returncode, want, p.stderr)
                self.assertEqual(p.stderr.strip() if says else "", says or "", p.stderr)
                where = os.path.join(tree, "Testing", "Temporary", "runcase") if in_tree else tmp
                self.assertEqual(os.path.dirname(p.stdout.strip()), where)
                self.assertFalse(os.path.exists(p.stdout.strip()))
        self.assertEqual(os.listdir(tmp), [])


# A program built with the sanitizer build's sanitizers that does what its
# argument names: a leak its own suppressions cover, a leak, an undefined
# behaviour, a heap overflow, a container overflow, a free that does not match
# its allocation; anything else ends with 0.
PLANTED = r"""#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>
void* volatile block;
extern "C" const char* __lsan_default_suppressions() { return "leak:plantedKnownLeak\n"; }
__attribute__((noinline)) void plantedKnownLeak() { block = std::malloc(24); block = nullptr; }
__attribute__((noinline)) void plantedLeak() { block = std::malloc(32); block = nullptr; }
int main(int argc, char** argv)
{
    const char* what = argc > 1 ? argv[1] : "";
    if (std::strcmp(what, "known_leak") == 0) {
        plantedKnownLeak();
    } else if (std::strcmp(what, "leak") == 0) {
        plantedLeak();
    } else if (std::strcmp(what, "ub") == 0) {
        volatile int big = INT_MAX;
        volatile int sum = big + argc;
        (void)sum;
    } else if (std::strcmp(what, "heap_overflow") == 0) {
        char* volatile p = static_cast<char*>(std::malloc(8));
        p[8] = 1;
        std::free(p);
    } else if (std::strcmp(what, "container_overflow") == 0) {
        std::vector<int> v;
        v.reserve(8);
        v.push_back(1);
        int* volatile data = v.data();
        data[4] = 2;
    } else if (std::strcmp(what, "alloc_dealloc_mismatch") == 0) {
        int* volatile p = static_cast<int*>(std::malloc(sizeof(int)));
        delete p;
    }
    return 0;
}
"""

class SanitizerOptions(unittest.TestCase):
    """scripts/sanitizer-options, the options the test command runs CTest
    with: they are the run's own, whatever the caller's sanitizer variables
    hold, so that none of them breaks the run or turns off or weakens a check
    it relies on. Over a small program built with the sanitizer build's
    sanitizers (PLANTED)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zrsanopts.")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        src = os.path.join(cls.dir, "planted.cpp")
        with open(src, "w") as f:
            f.write(PLANTED)
        cls.program = os.path.join(cls.dir, "planted")
        # The vector's container annotations are on (libstdc++ makes them
        # only on request), so that detect_container_overflow has one to check.
        subprocess.run(["c++", "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined", "-g",
                        "-D_GLIBCXX_SANITIZE_VECTOR", src, "-o", cls.program], check=True, timeout=120)
        # An options file that turns the leak check off and makes every error end with 0.
        cls.included = os.path.join(cls.dir, "off.options")
        with open(cls.included, "w") as f:
            f.write("detect_leaks=0\nexitcode=0\n")

    def run_leak(self, caller):
        """The leaking program under the run's options, from the caller's `caller`: (status, standard error)."""
        env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
        env.update(caller)
        p = subprocess.run(["bash", "-c", '. "$0" && sanitizer_options && sanitizer_options && exec "$1" leak',
                            SANITIZER_OPTIONS, self.program],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=60)
        return p.returncode, p.stderr

    def test_the_callers_options_turn_off_no_check(self):
        log = os.path.join(self.dir, "log")
        rows = [
            {},
            {"ASAN_OPTIONS": "detect_leaks=0"},
            {"ASAN_OPTIONS": "leak_check_at_exit=0"},
            {"ASAN_OPTIONS": "exitcode=0:log_path=" + log},
            {"LSAN_OPTIONS": "detect_leaks=0"},
            {"LSAN_OPTIONS": "exitcode=0,leak_check_at_exit=0 log_path=" + log},
            # Not even an option that turns off no check is kept.
            {"ASAN_OPTIONS": "detect_leaks=0:print_summary=0"},
        ]
        for caller in rows:
            with self.subTest(caller=caller):
                rc, err = self.run_leak(caller)
                self.assertEqual(rc, 1, err)
                self.assertIn("ERROR: LeakSanitizer: detected memory leaks", err)
                self.assertIn("SUMMARY: AddressSanitizer:", err)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("log")], [])

    def test_cases_run_by_the_test_command_keep_their_verdicts(self):
        # Each entry runs the program in one of its ways, as a case of the
        # suite would; the entry ub_by_status judges it by its exit status
        # alone, as a case judges a program it runs (its output goes nowhere
        # ctest-run reads). Run as scripts/test runs CTest.
        entries = ["known_leak", "leak", "heap_overflow", "container_overflow", "alloc_dealloc_mismatch"]
        commands = [(name, '"$0" %s' % name) for name in entries]
        commands.append(("ub_by_status", '"$0" ub >/dev/null 2>&1'))
        # A test's own options for a child it starts stay whole.
        commands.append(("child_without_leak_check", 'ASAN_OPTIONS=detect_leaks=0 "$0" leak'))
        project = Project(self, [], commands=[(name, line, self.program) for name, line in commands])
        passing = ("known_leak", "child_without_leak_check")
        want_status = dict((name, "Passed" if name in passing else "Failed") for name, _ in commands)
        want_reports = {
            "leak": "LeakSanitizer: detected memory leaks",
            "heap_overflow": "AddressSanitizer: heap-buffer-overflow",
            "container_overflow": "AddressSanitizer: container-overflow",
            "alloc_dealloc_mismatch": "AddressSanitizer: alloc-dealloc-mismatch",
        }
        rows = [
            {},
            # A value with a blank in it: the program's own suppressions cover
            # its leak, and LeakSanitizer reads the caller's file only once it
            # found one.
            {"LSAN_OPTIONS": "suppressions='/some dir/lsan.supp'"},
            {"ASAN_OPTIONS": "suppressions='/some dir/asan.supp'"},
            # An options file that turns the checks off.
            {"LSAN_OPTIONS": "include=" + self.included},
            {"LSAN_OPTIONS": "include_if_exists=" + self.included},
            {"ASAN_OPTIONS": "include=" + self.included, "UBSAN_OPTIONS": "include_if_exists=" + self.included},
            {"UBSAN_OPTIONS": "exitcode=0"},
            {"ASAN_OPTIONS": "poison_heap=0:detect_container_overflow=0:alloc_dealloc_mismatch=0"},
        ]
        for caller in rows:
            with self.subTest(caller=caller):
                rc, last, out = project.run("--no-tests=error", env=caller, sanitized=True)
                self.assertEqual(rc, 8, out)
                status = dict(re.findall(r"Test +#\d+: (\S+) \.+ *(?:\*\*\*)?(Passed|Failed)", out))
                self.assertEqual(status, want_status, out)
                reports = dict(re.findall(r"^sanitizer report: (\S+): ==\d+==ERROR: (.*?)(?: on .*| \(.*)?$",
                                          "\n".join(last), re.M))
                self.assertEqual(reports, want_reports, out)


class FuzzOptions(unittest.TestCase):
    """scripts/fuzz over a planted tree of one target that leaks on its seed:
    the caller's LeakSanitizer options turn its leak check off no more than
    those of the test command's CTest runs do."""

    def test_a_leak_fails_the_run_whatever_the_callers_options(self):
        # What scripts/setup installs for the fuzz targets.
        if not shutil.which("clang++-14") or not glob.glob(
                "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a"):
            self.skipTest("no clang++-14 with its libFuzzer runtime to build a fuzz target with")
        root = tempfile.mkdtemp(prefix="zrfuzzopts.")
        self.addCleanup(shutil.rmtree, root, True)
        with open(os.path.join(root, "planted.cpp"), "w") as f:
            f.write("#include <cstddef>\n#include <cstdint>\n#include <cstdlib>\nvoid* volatile block;\n"
                    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)\n'
                    "{\n    if (size > 0 && data[0] == 'x') {\n        block = std::malloc(16);\n"
                    "        block = nullptr;\n    }\n    return 0;\n}\n")
        with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(planted CXX)\n"
                    "add_executable(fuzz_planted planted.cpp)\n"
                    "target_compile_options(fuzz_planted PRIVATE -g -fsanitize=fuzzer,address,undefined)\n"
                    "target_link_options(fuzz_planted PRIVATE -fsanitize=fuzzer,address,undefined)\n")
        tree = os.path.join(root, "build")
        subprocess.run(["cmake", "-S", root, "-B", tree, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=clang++-14"],
                       stdout=subprocess.DEVNULL, check=True, timeout=120)
        with open(os.path.join(tree, "targets.txt"), "w") as f:
            f.write("planted\n")
        os.makedirs(os.path.join(tree, "corpus", "planted"))
        with open(os.path.join(tree, "corpus", "planted", "seed"), "w") as f:
            f.write("x")
        included = os.path.join(root, "off.options")
        with open(included, "w") as f:
            f.write("detect_leaks=0\n")
        for caller in ({}, {"LSAN_OPTIONS": "detect_leaks=0"}, {"LSAN_OPTIONS": "include=" + included}):
            with self.subTest(caller=caller):
                env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
                env.update(caller, ZOR_FUZZ_DIR=tree, ZOR_FUZZ_RUNS="20", ZOR_FUZZ_JOBS="1")
                env.pop("ZOR_FUZZ_REPORT", None)
                p = subprocess.run([os.path.join(TOP, "scripts", "fuzz"), "planted", "5"], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
                self.assertEqual(p.returncode, 1, p.stdout)
                self.assertRegex(p.stdout, r"(?m)^planted +FAILED ", p.stdout)
                self.assertIn("ERROR: LeakSanitizer: detected memory leaks", p.stdout)
                self.assertTrue(p.stdout.endswith("fuzz: 0 passed, 1 failed\n"), p.stdout)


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
