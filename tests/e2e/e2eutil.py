"""Shared pieces of the end-to-end scenarios: a temporary directory with its own
configuration (zor.conf found through ZOR_ENVDIR, a cluster hosts file, the
stand-in state root ZORWIN_ROOT, the command log directory ZOR_CMD_LOGDIR), the
real zradmin binary run in it, and the fake QEV (tests/peers/fakeqev.py) started
on loopback addresses with its JSON request log read back.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

BINARY_DIR = os.environ.get("ZOR_BINARY_DIR", "")
ZRADMIN = os.path.join(BINARY_DIR, "zradmin")

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PEERS = os.path.join(TOP, "tests", "peers")
FAKEQEV = os.path.join(PEERS, "fakeqev.py")
FAKEDOK = os.path.join(PEERS, "fakedok.py")
CHECKER = os.path.join(PEERS, "bin-demo", "qev")

sys.path.insert(0, PEERS)
from fakecommon import stop_process  # noqa: E402


class Scenario:
    """A temporary directory with a configuration of its own.

    `conf_lines` are further zor.conf lines; `hosts` maps host names to loopback
    addresses in the cluster hosts file; `checker` copies the stand-in
    configuration checker into the server directory as `qev`.
    """

    def __init__(self, with_conf=True, conf_lines=(), hosts=(), checker=False, prefix="zradmin-e2e-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.conf = os.path.join(self.dir, "conf")
        self.server = os.path.join(self.dir, "server")
        self.logdir = os.path.join(self.dir, "log")
        self.checker_log = os.path.join(self.dir, "checker.log")
        self.extra_env = {}
        for d in (self.conf, self.server, self.logdir, os.path.join(self.dir, "zorwin")):
            os.makedirs(d)
        if with_conf:
            self.write_conf(conf_lines, hosts)
        if checker:
            shutil.copy(CHECKER, os.path.join(self.server, "qev"))

    def write_conf(self, conf_lines=(), hosts=()):
        with open(os.path.join(self.conf, "zor.conf"), "w") as f:
            # Outside grid-orchestration mode: no vak.conf is read.
            f.write("ZOR_ENABLE_VAK=N\n")
            f.write("ZOR_CONFDIR=%s\n" % self.conf)
            f.write("ZOR_SERVERDIR=%s\n" % self.server)
            f.write("ZOR_LOGDIR=%s\n" % self.logdir)
            for line in conf_lines:
                f.write(line + "\n")
        with open(os.path.join(self.conf, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
            for name, addr in hosts:
                f.write("%s %s\n" % (addr, name))

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ZOR_", "VAK_", "ZRQ_", "ZRSTUB_", "VIRTUAL_HOSTNAME", "RECONFIG_CHECK"))}
        env.update({
            "ZOR_ENVDIR": self.conf,
            "ZORWIN_ROOT": os.path.join(self.dir, "zorwin"),
            "ZOR_CMD_LOGDIR": self.logdir,
            "ZOR_API_RECVTIMEOUT": "1",
            "ZOR_API_CONNTIMEOUT": "1",
            "ZOR_RESTART_DELAY": "0",
            "ZRSTUB_QEV_LOG": self.checker_log,
        })
        env.update(self.extra_env)
        return env

    def run(self, args, stdin="", program=ZRADMIN, argv0=None):
        proc = subprocess.run(
            [argv0 or program] + list(args), executable=program, input=stdin.encode(),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env(), cwd=self.dir, timeout=60)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def alias(self, name):
        """The alias `name` beside the binary (installed there by the build)."""
        return os.path.join(BINARY_DIR, name)

    def checker_runs(self):
        if not os.path.exists(self.checker_log):
            return []
        with open(self.checker_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class FakeQev:
    """The fake QEV on the scenario's loopback hosts.

    `hosts` are the scenario's host objects (docs/fakeqev.md); the first master is
    the cluster's master. The port chosen is in `port`.
    """

    def __init__(self, sc, hosts, rules=(), resources=("vnode",), cluster="testcl", extra=None):
        self.log_path = os.path.join(sc.dir, "qev.log")
        scen = os.path.join(sc.dir, "scenario.json")
        ready = os.path.join(sc.dir, "qev.ready")
        with open(scen, "w") as f:
            scenario = {"cluster": cluster, "resources": list(resources), "hosts": list(hosts),
                        "rules": list(rules)}
            scenario.update(extra or {})  # further scenario keys (docs/fakeqev.md)
            json.dump(scenario, f)
        self._start(FAKEQEV, scen, ready, "fake QEV")

    def _start(self, script, scen, ready, what):
        self.what = what
        self.proc = subprocess.Popen(
            [sys.executable, script, "--scenario", scen, "--log", self.log_path, "--ready-file", ready,
             "--max-time", "120"], stdout=subprocess.DEVNULL)
        self.port = 0
        # A loaded machine can take several seconds to start Python.
        deadline = time.time() + 30
        while time.time() < deadline and self.port == 0:
            if self.proc.poll() is not None:
                break
            try:
                with open(ready) as f:
                    text = f.read()
                if text.startswith("ready "):
                    self.port = int(text.split()[1])
                    break
            except OSError:
                pass
            time.sleep(0.05)
        if self.port == 0:
            self.stop()
            raise RuntimeError("%s did not start" % what)

    def log(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def requests(self, opcode):
        return [e for e in self.log() if e.get("event") == "request" and e.get("opcode") == opcode]

    def stop(self):
        """Ends the fake; AssertionError (it was killed) when SIGTERM did not."""
        stop_process(self.proc, self.what)


class FakeDok(FakeQev):
    """The fake DOK (tests/peers/fakedok.py) on the scenario's loopback hosts.

    `hosts` are host objects as for the fake QEV (role `absent`: no listener);
    `rules` are its rules (docs/fakedok.md). The shared DOK port is in `port`.
    """

    def __init__(self, sc, hosts, rules=()):
        self.log_path = os.path.join(sc.dir, "dok.log")
        scen = os.path.join(sc.dir, "dok-scenario.json")
        ready = os.path.join(sc.dir, "dok.ready")
        with open(scen, "w") as f:
            json.dump({"hosts": list(hosts), "dok_rules": list(rules)}, f)
        self._start(FAKEDOK, scen, ready, "fake DOK")
