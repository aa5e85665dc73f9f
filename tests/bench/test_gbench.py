"""The benchmark results' reader: a row that reported an error (the benchmark's
own check failed, Google Benchmark still exits 0) fails bench.py's figure and
the smoke entry, naming the benchmark and its message.

The fixtures are results recorded from a Google Benchmark 1.7 program whose
BM_Find/1000 called SkipWithError("a key was not found"): once as the smoke run
records them (each row once), once repeated with aggregates only (as bench.py's
figures run; the errored row has no median, only its iteration rows)."""

import contextlib
import importlib.util
import io
import json
import os
import shutil
import stat
import sys
import tempfile
import types
import unittest

TOP = os.environ.get("ZOR_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "bench"))
import gbench  # noqa: E402

FIXTURES = os.path.join(TOP, "tests", "fixtures")
RECORDED = (("smoke", "bench-errored-row-smoke.json", True),
            ("repeated", "bench-errored-row-repeated.json", False))


def load_bench():
    spec = importlib.util.spec_from_file_location("zor_bench", os.path.join(TOP, "bench", "bench.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def recorded(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return json.load(f)


def without_errors(data):
    data = dict(data)
    data["benchmarks"] = [b for b in data["benchmarks"] if not b.get("error_occurred")]
    return data


class Programs(unittest.TestCase):
    """Stand-in benchmark programs in a temporary directory that give a set of
    results, on stdout (bench.py's --benchmark_format=json) and in the file of
    --benchmark_out= (the smoke entry's)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zrgbench-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def program(self, name, data, exit_code=0):
        results = os.path.join(self.dir, name + ".json")
        with open(results, "w") as f:
            json.dump(data, f)
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("#!%s\n" % sys.executable)
            f.write("import shutil, sys\n"
                    "text = open(%r).read()\n"
                    "outs = [a[len('--benchmark_out='):] for a in sys.argv if a.startswith('--benchmark_out=')]\n"
                    "if outs:\n"
                    "    open(outs[0], 'w').write(text)\n"
                    "    print('console output')\n"
                    "else:\n"
                    "    sys.stdout.write(text)\n"
                    "sys.exit(%d)\n" % (results, exit_code))
        os.chmod(path, stat.S_IRWXU)
        return path


class BenchReader(Programs):
    def test_errored_row_fails_the_figure(self):
        bench = load_bench()
        for label, name, smoke in RECORDED:
            with self.subTest(label):
                data = recorded(name)
                self.program("bench_grid", data)
                sc = types.SimpleNamespace(build=self.dir, smoke=smoke)
                with self.assertRaises(RuntimeError) as cm:
                    bench.google_bench(sc, "bench_grid")
                self.assertEqual(str(cm.exception),
                                 "bench_grid: benchmark BM_Find/1000 reported an error: a key was not found")
                # The same results without the errored row are read.
                self.program("bench_grid", without_errors(data))
                rows = bench.google_bench(sc, "bench_grid")
                want = ["BM_Find/10", "BM_FindBaseline/10", "BM_FindBaseline/1000"]
                self.assertEqual(sorted(rows), want)
                if not smoke:
                    self.assertTrue(all(r["aggregate_name"] == "median" for r in rows.values()))


class SmokeEntry(Programs):
    def run_smoke(self, argv):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = gbench.smoke(argv)
        return rc, out.getvalue()

    def test_exit_status(self):
        data = recorded("bench-errored-row-smoke.json")
        empty = dict(data, benchmarks=[])
        cases = [
            ("errored row", data, 0, 1, "gbench: bench_grid: benchmark BM_Find/1000 reported an error: "
                                        "a key was not found\n"),
            ("clean rows", without_errors(data), 0, 0, ""),
            ("no rows", empty, 0, 1, "ran no benchmark\n"),
            ("program failed", without_errors(data), 3, 1, "exited 3\n"),
        ]
        for label, results, exit_code, want_rc, want_end in cases:
            with self.subTest(label):
                rc, out = self.run_smoke([self.program("bench_grid", results, exit_code), "--benchmark_min_time=0"])
                self.assertEqual(rc, want_rc, out)
                self.assertTrue(out.endswith(want_end), out)

    def test_no_results_file(self):
        # A program that ignores --benchmark_out= (not a benchmark program).
        rc, out = self.run_smoke([sys.executable, "-c", "pass"])
        self.assertEqual(rc, 1)
        self.assertIn("gbench: ", out)


if __name__ == "__main__":
    unittest.main()
