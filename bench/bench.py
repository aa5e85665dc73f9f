#!/usr/bin/env python3
"""Runs every benchmark figure against its baseline and prints one table.

Each row: figure, our median, the baseline's median measured in the same run,
the ratio, the goal and PASS or MISS. Whole-process figures run our command and
its baseline interleaved (bench_proc), at least 10 runs each; the in-process
figures come from the Google Benchmark programs. The script measures and never
gates: it exits 0 whatever the figures say (1 only when something could not run).

  python3 bench/bench.py --build-dir build/bench [--runs N] [--json FILE]
  python3 bench/bench.py --smoke --build-dir build/test   # each figure once, tiny sizes

The scenario is made afresh in a temporary directory: a zor.conf of every key,
cluster hosts files of names and ranges, a registry hive under the stand-in
root, the stand-in configuration checker, and the fast responder on loopback.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import gbench

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1024.0


# ---------------------------------------------------------------- scenario

def conf_keys():
    """The keys of the configuration table, in table order."""
    with open(os.path.join(TOP, "base", "conf", "confenv.h")) as f:
        text = f.read()
    rows = text[text.index("#define ZR_CONF_ENV_ROWS"):text.index("#define ZR_SUDOERS_ROWS")]
    return re.findall(r"X\(([A-Z0-9_]+)\)", rows)


def conf_value(key, sc):
    """A value for every key that keeps the command on its ordinary path."""
    fixed = {
        "ZOR_ENABLE_VAK": "N", "ZOR_QEV_PORT": str(sc.port), "VAK_QEV_PORT": str(sc.port),
        "ZOR_DOK_PORT": str(sc.port + 1), "ZOR_ID_PORT": str(sc.port + 2),
        "ZOR_MASTER_LIST": '"h1"', "VAK_MASTER_LIST": '"h1"',
        "ZOR_API_CONNTIMEOUT": "1", "ZOR_API_RECVTIMEOUT": "1", "VAK_QEV_CONNTIMEOUT": "1",
        "VAK_QEV_RECVTIMEOUT": "1", "ZOR_DOK_TIMEOUT": "1", "ZOR_IO_TIMEOUT": "1", "ZOR_DC_TIMEOUT": "1",
        "ZOR_QEV_API_NTRIES": "1", "ZRQ_FANOUT_TIMEOUT_PER_LAYER": "1",
        "ZOR_HOST_CACHE_PTTL": "86400", "ZOR_HOST_CACHE_NTTL": "20",
        "VAK_HOST_CACHE_PTTL": "86400", "VAK_HOST_CACHE_NTTL": "20",
        "ZOR_LOG_MASK": "LOG_WARNING", "VAK_LOG_MASK": "LOG_WARNING", "ZOR_LOG_MASK_WIN": "LOG_WARNING",
        "ZOR_CLUSTER_ID": "benchcl", "VAK_CLUSTER_ID": "benchcl",
        "ZOR_UNIT_FOR_LIMITS": "KB", "ZOR_FEZU_PORT_RANGE": "40000-40100",
        "DAEMON_SHUTDOWN_DELAY": "180", "ZOR_JOB_PROC_CHKINTERVAL": "60",
        "ZOR_DT_CLUSTER_WINDOW": '""', "ZOR_DT_CLUSTER_EVALUATE_INTERVAL": "60",
        "ZOR_GETPASSWD_RETRY_COUNT": "1", "ZOR_GETPWNAM_RETRY": "1",
        "SIMU_LARGE_KUGINFO_MULTIPLIED_BY": "1",
    }
    if key in fixed:
        return fixed[key]
    if key.endswith("DIR") or key.endswith("_PATH") or key.endswith("_PATHS"):
        return sc.conf if "CONF" in key or "ENV" in key or "SHARE" in key else sc.server
    # Everything else that names a program, a user, a list or a switch: empty or off,
    # so that no external program, plug-in or configuration fetch comes into play.
    empty = ("PROGRAM", "RECEIVER", "USER", "USERS", "PLUGINS", "CMD", "RSH", "KEY", "PASSWD",
             "CIPHER", "HOSTS", "DOMAIN", "CELLNAME", "SERVICE", "FILE", "PRINCIPAL", "AUTH",
             "OPTIONS", "FILTER", "TYPES", "LABEL", "OWNER", "RESOURCES", "SERVERS", "_MA",
             "GET_CONF")
    if any(key.endswith(e) for e in empty):
        return '""'
    return "N"


class Scenario:
    """A temporary directory with a full configuration, the checker and the responder."""

    def __init__(self, build, host_count, runs, smoke):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="zor-bench-")
        self.conf = os.path.join(self.dir, "conf")
        self.server = os.path.join(self.dir, "server")
        self.logdir = os.path.join(self.dir, "log")
        self.root = os.path.join(self.dir, "zorwin")
        for d in (self.conf, self.server, self.logdir, os.path.join(self.root, "registry")):
            os.makedirs(d)
        shutil.copy(os.path.join(build, "bench_checker"), os.path.join(self.server, "qev"))
        self.host_count = host_count
        self.runs = runs
        self.smoke = smoke
        self.responder = None
        self.port = 0
        self.hosts_files = {}
        try:
            self.start_responder()
            self.write_conf("zor.conf", extra_line=None)
            self.write_registry()
        except BaseException:
            self.close()
            raise

    # --- files

    def write_conf(self, name, extra_line):
        lines = ["# every key of the configuration table"]
        for key in conf_keys():
            lines.append("%s=%s" % (key, conf_value(key, self)))
        # Read by the configuration check, outside the table.
        lines.append("ZRQ_CONFDIR=%s" % self.conf)
        if extra_line is not None:
            lines.append(extra_line)
        with open(os.path.join(self.conf, name), "w") as f:
            f.write("\n".join(lines) + "\n")

    def hosts_text(self, lines, control_hosts):
        """`control_hosts` names h1.. on 127.0.0.2.. first; then names and ranges
        (one line in ten a range of four names) on 10/8 addresses up to `lines`."""
        out = []
        for i in range(control_hosts):
            a = 2 + i
            out.append("127.%d.%d.%d h%d h%d-ib" % (a >> 16 & 255, a >> 8 & 255, a & 255, i + 1, i + 1))
        i = 0
        while len(out) < lines:
            a = i + 1
            addr = "10.%d.%d.%d" % (a >> 16 & 255, a >> 8 & 255, a & 255)
            if i % 10 == 9:
                out.append("%s r%dn[1-4]" % (addr, i))
            else:
                out.append("%s n%d n%d.bench.example" % (addr, i, i))
            i += 1
        return "127.0.0.1 localhost\n" + "\n".join(out) + "\n"

    def hosts_dir(self, lines):
        """A configuration directory whose hosts file has `lines` lines."""
        if lines in self.hosts_files:
            return self.hosts_files[lines]
        if not self.hosts_files:
            d = self.conf
        else:
            d = os.path.join(self.dir, "conf-%d" % lines)
            os.makedirs(d)
            with open(os.path.join(self.conf, "zor.conf")) as f:
                text = f.read()
            with open(os.path.join(d, "zor.conf"), "w") as f:
                f.write(text.replace("=" + self.conf + "\n", "=" + d + "\n"))
        with open(os.path.join(d, "hosts"), "w") as f:
            f.write(self.hosts_text(lines, min(self.host_count, lines)))
        self.hosts_files[lines] = d
        return d

    def write_registry(self):
        with open(os.path.join(self.root, "registry", "hklm"), "w") as f:
            f.write("# HKEY_LOCAL_MACHINE of the benchmarks\n")
            f.write("[SOFTWARE\\Quillon Corvane\\ZOR]\n")
            f.write('"ZOR_ENVDIR"=sz:"%s"\n' % self.conf)
            f.write('"ZOR_SERVERDIR"=sz:"%s"\n' % self.server)
            f.write('"ZOR_LOGDIR"=sz:"%s"\n' % self.logdir)
            f.write("\n[SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZOR Corvane QEV]\n")
            f.write('"EventMessageFile"=expand_sz:"%SystemRoot%\\\\zormsg"\n')
            f.write('"TypesSupported"=dword:7\n')

    def env(self, conf_dir=None):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ZOR_", "VAK_", "ZRQ_", "ZRSTUB_", "VIRTUAL_HOSTNAME", "RECONFIG_CHECK"))}
        env.update({
            "ZOR_ENVDIR": conf_dir or self.conf,
            "ZORWIN_ROOT": self.root,
            "ZOR_CMD_LOGDIR": self.logdir,
            "ZOR_RESTART_DELAY": "0",
            "ZOR_API_RECVTIMEOUT": "1",
            "ZOR_API_CONNTIMEOUT": "1",
            "VIRTUAL_HOSTNAME": "h1",
            "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "detect_leaks=0"),
        })
        return env

    def files(self, conf_dir=None):
        """The files the command reads, for the baseline to read the same."""
        d = conf_dir or self.conf
        return [os.path.join(d, "zor.conf"), os.path.join(d, "hosts"),
                os.path.join(self.root, "registry", "hklm")]

    # --- responder

    def start_responder(self):
        self.responder = subprocess.Popen(
            [os.path.join(self.build, "bench_responder"), "127.0.0.2", str(max(self.host_count, 1)),
             "--max-time", "3000"], stdout=subprocess.PIPE)
        line = self.responder.stdout.readline().decode()
        if not line.startswith("ready "):
            raise RuntimeError("responder did not start")
        self.port = int(line.split()[1])

    def close(self):
        if self.responder is not None and self.responder.poll() is None:
            self.responder.send_signal(signal.SIGTERM)
            try:
                self.responder.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.responder.kill()
                self.responder.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------- measuring

def proc_bench(sc, runs, commands, conf_dir=None, extra_env=None):
    """Runs `commands` ([(label, argv)]) interleaved; {label: result}."""
    argv = [os.path.join(sc.build, "bench_proc"), str(runs)]
    for label, cmd in commands:
        argv += ["--cmd", label] + cmd
    out = subprocess.run(argv, env=dict(sc.env(conf_dir), **(extra_env or {})), stdout=subprocess.PIPE, check=True,
                         timeout=3600).stdout.decode()
    results = {}
    for line in out.splitlines():
        r = json.loads(line)
        results[r["label"]] = r
    return results


def check_exit(result, want, what):
    if result["exit"] != want or result["other_exits"]:
        raise RuntimeError("%s exited %d (%d other exits), expected %d" %
                           (what, result["exit"], result["other_exits"], want))


def google_bench(sc, program, env=None):
    args = [os.path.join(sc.build, program), "--benchmark_format=json"]
    if sc.smoke:
        args.append("--benchmark_min_time=0")
    else:
        args.append("--benchmark_repetitions=5")
        args.append("--benchmark_report_aggregates_only=true")
    out = subprocess.run(args, stdout=subprocess.PIPE, check=True, timeout=1800,
                         env=dict(os.environ, **(env or {}))).stdout.decode()
    # An errored row (the benchmark's own check failed; its times are 0) fails
    # the figure's step, naming the benchmark and its message.
    return gbench.results(json.loads(out), program, not sc.smoke)


def ns_of(b):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, ours, base, unit, goal_ratio=None, goal_abs=None, note=""):
        """A row; the goal is a ratio to the baseline or an absolute bound on ours."""
        ratio = ours / base if base else float("inf")
        if goal_abs is not None:
            ok = ours <= goal_abs
            goal = "<= %s %s" % (fmt(goal_abs), unit)
        else:
            ok = ratio <= goal_ratio
            goal = "<= %.1fx" % goal_ratio
        self.rows.append({"figure": figure, "ours": ours, "base": base, "unit": unit, "ratio": ratio,
                          "goal": goal, "result": "PASS" if ok else "MISS", "note": note})

    def skip(self, figure, reason):
        """A row that could not be had, with the reason in place of the figures."""
        print("skipped case: bench %s: %s" % (figure, reason), flush=True)
        self.rows.append({"figure": figure, "ours": None, "base": None, "unit": "", "ratio": None,
                          "goal": "", "result": "SKIP (%s)" % reason, "note": reason})

    def print(self, out=sys.stdout):
        head = ("figure", "ours", "baseline", "ratio", "goal", "result")
        lines = [head]
        for r in self.rows:
            if r["ours"] is None:
                lines.append((r["figure"], "-", "-", "-", "-", r["result"]))
                continue
            lines.append((r["figure"], "%s %s" % (fmt(r["ours"]), r["unit"]),
                          "%s %s" % (fmt(r["base"]), r["unit"]), "%.2f" % r["ratio"], r["goal"], r["result"]))
        widths = [max(len(l[i]) for l in lines) for i in range(len(head))]
        for n, l in enumerate(lines):
            out.write("| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(l)) + " |\n")
            if n == 0:
                out.write("|" + "|".join("-" * (w + 2) for w in widths) + "|\n")


def fmt(v):
    if v >= 100:
        return "%.0f" % v
    if v >= 10:
        return "%.1f" % v
    return "%.2f" % v


# ---------------------------------------------------------------- figures

def b1_startup(sc, table, zradmin):
    base = [os.path.join(sc.build, "bench_bare")]
    for f in sc.files():
        base += ["--read", f]
    r = proc_bench(sc, sc.runs, [("help", [zradmin, "help"]), ("bare", base)])
    check_exit(r["help"], 0, "zradmin help")
    table.add("B1 start-up: zradmin help, full configuration (median)", r["help"]["median_us"] / 1e3,
              r["bare"]["median_us"] / 1e3, "ms", goal_ratio=1.5)
    # Peak resident memory of three one-shot commands beside the bare program's.
    r2 = proc_bench(sc, max(3, sc.runs // 3), [
        ("V", [zradmin, "-V"]), ("help", [zradmin, "help"]), ("lock", [zradmin, "qevlock"]),
        ("bare", base)])
    bare_rss = r2["bare"]["max_rss_kib"] / MIB
    for label, what in (("V", "zradmin -V"), ("help", "zradmin help"), ("lock", "zradmin qevlock")):
        table.add("B1 peak memory: %s" % what, r2[label]["max_rss_kib"] / MIB, bare_rss, "MiB", goal_abs=4.0)
    big = 1000 if sc.smoke else 100000
    d = sc.hosts_dir(big)
    base_big = [os.path.join(sc.build, "bench_bare")]
    for f in sc.files(d):
        base_big += ["--read", f]
    r3 = proc_bench(sc, 3, [("help", [zradmin, "help"]), ("bare", base_big)], conf_dir=d)
    table.add("B1 peak memory: zradmin help, %d-line hosts file" % big, r3["help"]["max_rss_kib"] / MIB,
              r3["bare"]["max_rss_kib"] / MIB, "MiB", goal_abs=16.0)


def b1_peer(sc, table, zradmin):
    """zradmin -V and help beside the comparison peer's own one-shot commands,
    scontrol --version and --help, interleaved in one run; zradmin should be the
    faster. scontrol reads only the small configuration file it is given."""
    figures = (("V", "zradmin -V", "scontrol --version"), ("help", "zradmin help", "scontrol --help"))
    scontrol = shutil.which("scontrol")
    if scontrol is None:
        for _, ours, theirs in figures:
            table.skip("B1 beside the peer: %s vs %s (median)" % (ours, theirs),
                       "scontrol is not installed (Debian package slurm-client; scripts/bench installs it)")
        return
    slurm_conf = os.path.join(sc.dir, "slurm.conf")
    with open(slurm_conf, "w") as f:
        f.write("ClusterName=bench\nSlurmctldHost=localhost\n")
    r = proc_bench(sc, sc.runs, [("V", [zradmin, "-V"]), ("help", [zradmin, "help"]),
                                 ("peer_V", [scontrol, "--version"]), ("peer_help", [scontrol, "--help"])],
                   extra_env={"SLURM_CONF": slurm_conf})
    for label, ours, theirs in figures:
        check_exit(r[label], 0, ours)
        check_exit(r["peer_" + label], 0, theirs)
        table.add("B1 beside the peer: %s vs %s (median)" % (ours, theirs), r[label]["median_us"] / 1e3,
                  r["peer_" + label]["median_us"] / 1e3, "ms", goal_ratio=1.0)


def b2_control(sc, table, zradmin):
    sizes = [1, 2] if sc.smoke else [1, 10, 100, 1000]
    sizes = [n for n in sizes if n <= sc.host_count]
    medians = {}
    for n in sizes:
        hosts = ["h%d" % (i + 1) for i in range(n)]
        base = [os.path.join(sc.build, "bench_bare")]
        for f in sc.files():
            base += ["--read", f]
        base += ["--spawn", os.path.join(sc.server, "qev"), "-C", "--send", "127.0.0.2", str(n), str(sc.port)]
        runs = sc.runs if n >= 100 or sc.smoke else sc.runs * 3
        r = proc_bench(sc, runs, [("ours", [zradmin, "qevrestart", "-f"] + hosts), ("bare", base)])
        check_exit(r["ours"], 0, "zradmin qevrestart -f (%d hosts)" % n)
        check_exit(r["bare"], 0, "bench_bare --send (%d hosts)" % n)
        medians[n] = (r["ours"]["median_us"], r["bare"]["median_us"])
        if n > 1:
            table.add("B2 qevrestart -f, %d hosts (median)" % n, r["ours"]["median_us"] / 1e3,
                      r["bare"]["median_us"] / 1e3, "ms", goal_ratio=1.5)
    # Time per host as T(N) / N (start-up shared out), at every N; linear in N
    # when the figure at the largest N is within 1.2 times that at the smallest.
    multi = [n for n in sizes if n > 1]
    for n in multi:
        table.add("B2 qevrestart -f, time per host at %d hosts (T/N)" % n, medians[n][0] / n,
                  medians[n][1] / n, "us", goal_ratio=1.5)
    # Linear in N when one more host costs the same from the middle size to the
    # largest as from one host to the middle: (T(hi) - T(mid)) / (hi - mid) within
    # 1.2 times (T(mid) - T(1)) / (mid - 1). (T(N) / N would share the start-up
    # out over the hosts and fall with N whatever the per-host cost.)
    if len(multi) >= 2 and 1 in medians:
        mid, hi = multi[-2], multi[-1]
        upper = max(medians[hi][0] - medians[mid][0], 0.0) / (hi - mid)
        lower = max(medians[mid][0] - medians[1][0], 0.0) / (mid - 1)
        table.add("B2 linearity: one more host at %d-%d over at 1-%d hosts" % (mid, hi, mid), upper,
                  lower, "us", goal_ratio=1.2)
    # The cost of one more host: (T(N) - T(1)) / (N - 1), where the difference is
    # well above the noise of a shared machine (from 100 hosts on).
    for n in [n for n in sizes if n >= 100 or (sc.smoke and n > 1)]:
        ours = max(medians[n][0] - medians[1][0], 0.0) / (n - 1)
        bare = max(medians[n][1] - medians[1][1], 0.0) / (n - 1)
        table.add("B2 qevrestart -f, cost of one more host at %d hosts" % n, ours, bare, "us", goal_ratio=1.5)


def b3_scale(sc, table, zradmin):
    sizes = [10, 50, 100] if sc.smoke else [1000, 10000, 100000]
    medians = {}
    for lines in sizes:
        d = sc.hosts_dir(lines)
        base = [os.path.join(sc.build, "bench_bare")]
        for f in sc.files(d):
            base += ["--read", f]
        # The same files with the hosts file read into a std::unordered_map of its
        # names (bench_bare --cache): the preload's work done with the standard
        # library's map, beside the raw read that builds nothing.
        conf_file, hosts_file, hive = sc.files(d)
        cached = [os.path.join(sc.build, "bench_bare"), "--read", conf_file, "--cache", hosts_file, "--read", hive]
        runs = sc.runs if lines < 100000 else max(5, sc.runs // 2)
        r = proc_bench(sc, runs, [("help", [zradmin, "help"]), ("bare", base), ("cache", cached)], conf_dir=d)
        check_exit(r["help"], 0, "zradmin help (%d lines)" % lines)
        check_exit(r["cache"], 0, "bench_bare --cache (%d lines)" % lines)
        medians[lines] = (r["help"]["median_us"], r["bare"]["median_us"])
        table.add("B3 start-up, %d-line hosts file (median)" % lines, r["help"]["median_us"] / 1e3,
                  r["bare"]["median_us"] / 1e3, "ms", goal_ratio=3.0)
        table.add("B3 start-up, %d-line hosts file, beside its names in a std::unordered_map" % lines,
                  r["help"]["median_us"] / 1e3, r["cache"]["median_us"] / 1e3, "ms", goal_ratio=3.0)
    lo, mid, hi = sizes
    per_mid = (medians[mid][0] - medians[lo][0]) / (mid - lo)
    per_hi = (medians[hi][0] - medians[lo][0]) / (hi - lo)
    table.add("B3 linearity: per-line cost at %d over %d lines" % (hi, mid), per_hi * 1e3,
              per_mid * 1e3, "ns", goal_ratio=1.2)

    # initenv_ in a fresh process, timed inside it, beside the raw split of the same files.
    conf_cases = [("zor.conf of every key", None)]
    long_dir = os.path.join(sc.dir, "conf-longline")
    os.makedirs(long_dir)
    with open(os.path.join(sc.conf, "zor.conf")) as f:
        text = f.read().replace("=" + sc.conf + "\n", "=" + long_dir + "\n")
    with open(os.path.join(long_dir, "zor.conf"), "w") as f:
        f.write(text + "ZOR_BENCH_LONG_LINE=" + "v" * (1 << 20) + "\n")
    with open(os.path.join(long_dir, "hosts"), "w") as f:
        f.write(sc.hosts_text(10, 0))
    small_dir = os.path.join(sc.dir, "conf-small")
    os.makedirs(small_dir)
    with open(os.path.join(small_dir, "zor.conf"), "w") as f:
        f.write(text.replace("=" + long_dir + "\n", "=" + small_dir + "\n"))
    with open(os.path.join(small_dir, "hosts"), "w") as f:
        f.write(sc.hosts_text(10, 0))
    conf_cases = [("zor.conf of every key", small_dir), ("zor.conf with a 1 MB line", long_dir)]
    probe = os.path.join(sc.build, "bench_initenv")
    for what, d in conf_cases:
        ours, base = [], []
        for _ in range(sc.runs):
            for mode, sink in ((None, ours), ("--split", base)):
                args = [probe] if mode is None else [probe, mode] + sc.files(d)
                out = subprocess.run(args, env=sc.env(d), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     timeout=600).stdout.decode()
                m = re.match(r"ns (\d+)", out)
                if not m:
                    raise RuntimeError("bench_initenv gave %r" % out)
                sink.append(int(m.group(1)))
        table.add("B3 initenv_, %s (median)" % what, median(ours) / 1e3, median(base) / 1e3, "us",
                  goal_ratio=3.0)


def median(v):
    s = sorted(v)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2.0


def b4_names(sc, table):
    r = google_bench(sc, "bench_ns")
    fwd, fwd0 = r["BM_CachedForwardLookup"], r["BM_CachedForwardLookupBaseline"]
    table.add("B4 cached ns_getAddrinfoByName_ (hosts-file name)", ns_of(fwd), ns_of(fwd0), "ns", goal_abs=30.0)
    rev, rev0 = r["BM_CachedReverseLookup"], r["BM_CachedReverseLookupBaseline"]
    table.add("B4 cached reverse look-up (ns_getHostNameBySockaddr_)", ns_of(rev), ns_of(rev0), "ns", goal_abs=30.0)
    d = r["BM_DistinctNamesTwice"]
    first, second = d.get("first_pass_calls", -1), d.get("second_pass_calls", -1)
    # Resolver calls of the second pass, beside the first pass's: none may be made.
    table.add("B4 10 000 names twice: resolver calls, 2nd pass (1st: %d)" % first, second, first, "calls",
              goal_abs=0.0)


def b5_codecs(sc, table):
    r = google_bench(sc, "bench_codecs")
    for what, prefix, records in (("host-info reply, 1000 hosts", "BM_HostInfoReply", 1000),
                                  ("cluster-info reply, 64 clusters", "BM_ClusterInfoReply", 64)):
        base = r[prefix + "Baseline"]
        for op in ("Encode", "Decode"):
            b = r[prefix + op]
            mbs = b.get("bytes_per_second", 0) / 1e6
            table.add("B5 %s %s (%.0f MB/s)" % (op.lower(), what, mbs), ns_of(b) / records,
                      ns_of(base) / records, "ns/rec", goal_ratio=20.0)
    for op in ("Add", "Get"):
        b, base = r["BM_Hash" + op], r["BM_Hash%sBaseline" % op]
        table.add("B5 h_%sEnt_, 100 000 keys (per key)" % op.lower(), ns_of(b) / 100000,
                  ns_of(base) / 100000, "ns", goal_ratio=3.0)


def b6_grid(sc, table):
    keys = 10000 if sc.smoke else 1000000
    r = google_bench(sc, "bench_grid", {"ZOR_BENCH_GRID_KEYS": str(keys)})
    for op, what in (("Add", "h_addEnt"), ("Get", "h_getEnt")):
        b, base = r["BM_GridHostHash" + op], r["BM_GridHostHash%sBaseline" % op]
        table.add("B6 grid %s, %d host-name keys (per key)" % (what, keys), ns_of(b) / keys,
                  ns_of(base) / keys, "ns", goal_ratio=3.0)


def b7_dok(sc, table):
    r = google_bench(sc, "bench_dok")
    for n in (10, 100, 200):
        b, base = r["BM_DokControl/%d/iterations:1/real_time" % n], r["BM_DokControlBaseline/%d/iterations:1/real_time" % n]
        table.add("B7 DOK control, %d hosts: time per host (connect, acknowledgement, request 7)" % n,
                  ns_of(b) / n / 1e3, ns_of(base) / n / 1e3, "us", goal_ratio=1.5)


def b8_hostent(sc, table):
    r = google_bench(sc, "bench_hostent")
    b, base = r["BM_HashCacheBuild"], r["BM_HashCacheBuildBaseline"]
    table.add("B8 older layer: hash cache of a 50 000-line hosts file, one pass", ns_of(b) / 1e6,
              ns_of(base) / 1e6, "ms", goal_abs=1000.0)
    b, base = r["BM_HashCacheLookups"], r["BM_HashCacheLookupsBaseline"]
    table.add("B8 older layer: 100 000 hash-cache key look-ups", ns_of(b) / 1e6, ns_of(base) / 1e6, "ms",
              goal_abs=100.0)
    b, base = r["BM_FullCacheMiss"], r["BM_FullCacheMissBaseline"]
    table.add("B8 older layer: one miss in a full 6000-slot cache", ns_of(b) / 1e3, ns_of(base) / 1e3, "us",
              goal_abs=1000.0)


def b9_clusterfile(sc, table):
    sizes = (500,) if sc.smoke else (5000, 10000)
    env = {"ZOR_BENCH_CLUSTER_HOSTS": "500"} if sc.smoke else None
    r = google_bench(sc, "bench_clusterfile", env)
    for n in sizes:
        b, base = r["BM_ReadClusterFile/%d" % n], r["BM_ReadClusterFileBaseline/%d" % n]
        table.add("B9 zr_readcluster, %d Host rows and ten map lines" % n, ns_of(b) / 1e6, ns_of(base) / 1e6,
                  "ms", goal_abs=1000.0 * n / 5000)


def cpu_ns_of(b):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["cpu_time"] * scale


def g_grid(sc, table):
    """The grid figures: message codecs (CPU time: the machine is shared), the
    channel engine's enqueue-to-peer latency beside plain loopback sockets, and
    kernel container starts queued in one chunk beside one request each."""
    items = 1000 if sc.smoke else 10000
    r = google_bench(sc, "bench_gridxdr", {"ZOR_BENCH_GRIDXDR_ITEMS": str(items)})
    for op in ("Encode", "Decode"):
        b, base = r["BM_AttributeList" + op], r["BM_AttributeList%sBaseline" % op]
        table.add("G grid codec: %s a %d-entry attributeList" % (op.lower(), items), cpu_ns_of(b) / 1e3,
                  cpu_ns_of(base) / 1e3, "us", goal_ratio=3.0)
    r = google_bench(sc, "bench_gridrecords", {"ZOR_BENCH_GRIDRECORDS_COUNT": "1000"} if sc.smoke else None)
    b, base = r["BM_RegistrationReplyDecodeFree"], r["BM_RegistrationReplyBaseline"]
    table.add("G grid codec: registration reply decoded and freed", cpu_ns_of(b) / 1e6, cpu_ns_of(base) / 1e6,
              "ms", goal_ratio=3.0)
    r = google_bench(sc, "bench_chanengine")
    for n in (1, 100, 1000):
        b = r["BM_EnqueueToPeerLatency/%d/real_time" % n]
        base = r["BM_EnqueueToPeerLatencyBaseline/%d/real_time" % n]
        # One channel: tens of microseconds (the worker must be woken by the
        # enqueue). Many: the replies go out one after another, so the mean grows
        # with the channels on plain sockets too; the goal is then a ratio to them
        # (a fixed bound would lie below what the sockets themselves take).
        if n == 1:
            goal = {"goal_abs": 100.0}
        else:
            goal = {"goal_ratio": 3.0}
        table.add("G channel engine: enqueue to peer, %d channels (mean)" % n, b.get("mean_us", -1),
                  base.get("mean_us", -1), "us", **goal)
    if os.path.exists(os.path.join(sc.build, "bench_gridchunk")):
        r = google_bench(sc, "bench_gridchunk", {"ZOR_BENCH_GRIDCHUNK_STARTS": "50"} if sc.smoke else None)
        b, base = r["BM_ContainerStartsInOneChunk/real_time"], r["BM_ContainerStartsOneRequestEach/real_time"]
        # The chunk's client CPU beside the same starts sent one request each:
        # the round trips it saves must show.
        table.add("G kernel client: container starts in one chunk (client CPU)", cpu_ns_of(b) / 1e6,
                  cpu_ns_of(base) / 1e6, "ms", goal_ratio=0.25)


def load_text():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(TOP, "build", "bench"))
    ap.add_argument("--runs", type=int, default=15, help="runs of each whole-process command (at least 10)")
    ap.add_argument("--smoke", action="store_true", help="each figure once with the smallest sizes")
    ap.add_argument("--json", help="also write the rows to this file")
    ap.add_argument("--only", help="comma-separated figure groups (B1,B2,B3,B4,B5,B6,B7,B8,B9,G)")
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    zradmin = os.path.join(build, "zradmin")
    runs = 1 if args.smoke else max(args.runs, 10)
    groups = set((args.only or "B1,B2,B3,B4,B5,B6,B7,B8,B9,G").split(","))

    print("bench: %s, %d cores, load %s at start" % (build, os.cpu_count() or 0, load_text()), flush=True)
    table = Table()
    sc = Scenario(build, 2 if args.smoke else 1000, runs, args.smoke)
    failed = False
    try:
        sc.hosts_dir(10 if args.smoke else 1000)
        steps = [("B1", lambda: b1_startup(sc, table, zradmin)), ("B1", lambda: b1_peer(sc, table, zradmin)),
                 ("B2", lambda: b2_control(sc, table, zradmin)),
                 ("B3", lambda: b3_scale(sc, table, zradmin)), ("B4", lambda: b4_names(sc, table)),
                 ("B5", lambda: b5_codecs(sc, table)), ("B6", lambda: b6_grid(sc, table)),
                 ("B7", lambda: b7_dok(sc, table)), ("B8", lambda: b8_hostent(sc, table)),
                 ("B9", lambda: b9_clusterfile(sc, table)), ("G", lambda: g_grid(sc, table))]
        for name, step in steps:
            if name not in groups:
                continue
            if name == "B2" and os.geteuid() != 0:
                # qevrestart reaches QEV from a reserved source port.
                # The line's form is the one the test run counts skipped cases by.
                print("skipped case: bench B2: qevrestart binds reserved ports, which needs root", flush=True)
                continue
            t0 = time.time()
            try:
                step()
            except (RuntimeError, subprocess.SubprocessError, OSError, KeyError, ValueError) as e:
                print("bench: %s could not run: %s" % (name, e), file=sys.stderr)
                failed = True
            print("bench: %s done in %.0f s" % (name, time.time() - t0), file=sys.stderr, flush=True)
    finally:
        sc.close()
    print("load at end: %s" % load_text())
    table.print()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(table.rows, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
