#!/usr/bin/env python3
"""Reads the results of a Google Benchmark program and runs one as a smoke entry.

A benchmark whose own check fails calls state.SkipWithError(); the library then
prints "ERROR OCCURRED", marks the row error_occurred (its times 0) and still
exits 0. Such a row is a failure here: bench/bench.py reads the rows through
results(), and the smoke entries of the test build run each program through
this file, which exits 1 when any row errored.

  gbench.py <program> [arguments...]    run it once (its console output passes
                                        through), fail on an errored row
"""

import json
import os
import subprocess
import sys
import tempfile


class BenchError(RuntimeError):
    """A row of the results reported an error, or the results could not be read."""


def errored(data):
    """The rows of the parsed JSON results that reported an error: [(name, message)]."""
    rows = [(b.get("name", "?"), b.get("error_message", ""))
            for b in data.get("benchmarks", []) if b.get("error_occurred")]
    # A repeated benchmark reports its error once a repetition.
    return list(dict.fromkeys(rows))


def results(data, program, medians_only):
    """The rows of the parsed JSON results by run name: every row, or with
    `medians_only` the median row of each repeated benchmark. Raises BenchError
    naming the program, the benchmark and its message when a row errored."""
    bad = errored(data)
    if bad:
        raise BenchError("%s: %s" % (program, "; ".join("benchmark %s reported an error: %s" % b for b in bad)))
    rows = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if not medians_only or b.get("aggregate_name") == "median":
            rows[name] = b
    return rows


def smoke(argv):
    """Runs `argv` with its JSON results written to a temporary file beside the
    console output; 1 when the program failed, wrote no results, or a row errored."""
    fd, out = tempfile.mkstemp(prefix="zrgbench.", suffix=".json")
    os.close(fd)
    try:
        rc = subprocess.run(argv + ["--benchmark_out=" + out, "--benchmark_out_format=json"]).returncode
        sys.stdout.flush()
        if rc != 0:
            print("gbench: %s exited %d" % (argv[0], rc))
            return 1
        try:
            with open(out) as f:
                data = json.load(f)
            results(data, os.path.basename(argv[0]), False)
        except (OSError, ValueError, KeyError, BenchError) as e:
            print("gbench: %s" % e)
            return 1
        if not data.get("benchmarks"):
            print("gbench: %s ran no benchmark" % argv[0])
            return 1
        return 0
    finally:
        os.unlink(out)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(smoke(sys.argv[1:]))
