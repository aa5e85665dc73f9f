"""End-to-end scenarios of zradmin against a fake QEV that lies: truncated
datagrams, a header length above what the datagram holds, counts and string
lengths near 2^31, a wrong-master reply that names the host itself, two masters
that name each other, a TCP master that announces a 2 GiB body and stalls, and
floods of replies carrying other reference numbers (docs/fakeqev.md, rule keys
truncate, header_length, patch, reply/master, flood, withhold); and slow peers,
a QEV and a DOK that drip their replies (rule key drip, class DrippingPeers).

Each mode runs `qevrestart hostB`, `qevrestart -f all`, `qevlock` and
`reconfig -f` and checks the exit code and the exact error text, that the
command ends within its time-outs (ZOR_API_RECVTIMEOUT=1), and that it never
asks for a large block: the sanitizer build's allocator refuses any single
allocation above 64 MiB (the run then fails with a report) and the peak
resident size stays below 400 MiB.

Run: ZOR_BINARY_DIR=<build dir> python3 tests/e2e/test_lying_peers.py
"""

import os
import resource
import subprocess
import time
import unittest

from e2eutil import ZRADMIN, FakeDok, FakeQev, Scenario

HOSTS = [("hostA", "127.0.0.2"), ("hostB", "127.0.0.3")]
CLUSTER = [
    {"name": "hostA", "addr": "127.0.0.2", "role": "master"},
    {"name": "hostB", "addr": "127.0.0.3", "role": "slave", "master": "hostA"},
]
REQ_HOST_INFO, REQ_RESTART, REQ_LOCK = 6, 50, 51
ALL = [REQ_HOST_INFO, REQ_RESTART, REQ_LOCK]

# The lying modes: rules of the fake for every request the four commands send.
MODES = {
    # Every reply cut after 10 bytes: shorter than its header.
    "truncated": [{"host": "*", "request": ALL, "truncate": 10}],
    # UDP replies whose header announces 4096 body bytes the datagram lacks.
    "short_datagram": [{"host": "*", "request": [REQ_RESTART, REQ_LOCK], "header_length": 4096},
                       {"host": "*", "request": REQ_HOST_INFO, "truncate": 40}],
    # The host count, then the first name's length, near 2^31.
    "huge_count": [{"host": "*", "request": REQ_HOST_INFO, "patch": [[0, 0x7FFFFFFF]]},
                   {"host": "*", "request": [REQ_RESTART, REQ_LOCK], "patch": [[0, 0x7FFFFFFE]]}],
    "huge_string": [{"host": "*", "request": REQ_HOST_INFO, "patch": [[20, 0x7FFFFFF0]]}],
    # Wrong-master replies naming the host that sent them.
    "self_master": [{"host": "hostA", "request": ALL, "reply": 2, "master": "hostA"},
                    {"host": "hostB", "request": ALL, "reply": 2, "master": "hostB"}],
    # Two masters naming each other.
    "ping_pong": [{"host": "hostA", "request": ALL, "reply": 2, "master": "hostB"},
                  {"host": "hostB", "request": ALL, "reply": 2, "master": "hostA"}],
    # Over TCP a header announcing 2 GiB, then nothing; the connection stays open.
    "stall_2gib": [{"host": "*", "request": REQ_HOST_INFO, "transport": "tcp", "header_length": 1 << 31}],
    # Datagrams: 200 copies under other reference numbers spread over 4 s, and
    # no reply.
    "flood": [{"host": "*", "request": ALL, "transport": "udp", "flood": 200, "flood_interval": 0.02,
               "withhold": True}],
    # 50 copies at once, then the real reply: the command works.
    "flood_then_reply": [{"host": "*", "request": ALL, "transport": "udp", "flood": 50}],
    # The same over TCP (the host-information request): copies alone, then
    # copies before the real reply.
    "flood_tcp": [{"host": "*", "request": ALL, "transport": "tcp", "flood": 50, "withhold": True}],
    "flood_then_reply_tcp": [{"host": "*", "request": ALL, "transport": "tcp", "flood": 50}],
}

COMMANDS = {
    "restart_hostB": ["qevrestart", "hostB"],
    "restart_all": ["qevrestart", "-f", "all"],
    "lock": ["qevlock"],
    "reconfig": ["reconfig", "-f"],
}

CHECKING = "\nChecking configuration files ...\n"
NO_ERRORS = "No errors found.\n\n"
CHECKED = CHECKING + NO_ERRORS
TIMEOUT = "Communication time out"

# What each command prints and exits with in each mode (stderr; stdout is empty).
OK_RESULTS = {
    "restart_hostB": (0, CHECKED + "Restart QEV on <hostB> ...... done\n"),
    "restart_all": (0, CHECKED + "Restart QEV on <hostA> ...... done\nRestart QEV on <hostB> ...... done\n"),
    "lock": (0, None),
    "reconfig": (0, CHECKED + "Restart QEV on <hostA> ...... done\nRestart QEV on <hostB> ...... done\n"),
}

# Upper bound of one command's run, whatever the mode: a few receive time-outs.
TIME_BOUND = 20
RSS_BOUND_KB = 400 * 1024


class LyingPeers(unittest.TestCase):
    def run_mode(self, mode):
        sc = Scenario(with_conf=False, checker=True, prefix="zradmin-lying-")
        self.addCleanup(sc.close)
        qev = FakeQev(sc, CLUSTER, rules=MODES[mode])
        self.addCleanup(qev.stop)
        sc.write_conf(["ZOR_QEV_PORT=%d" % qev.port, "ZRQ_CONFDIR=%s" % sc.conf,
                       "ZRQ_SHAREDIR=%s" % sc.conf, 'ZOR_MASTER_LIST="hostA hostB"'], HOSTS)
        sc.extra_env["VIRTUAL_HOSTNAME"] = "hostA"
        asan = os.environ.get("ASAN_OPTIONS", "")
        sc.extra_env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + \
            "max_allocation_size_mb=64:allocator_may_return_null=0"
        results = {}
        for name, args in COMMANDS.items():
            before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
            start = time.monotonic()
            try:
                rc, out, err = sc.run(args, stdin="y\n")
            except subprocess.TimeoutExpired:
                self.fail("%s %s: no end within 60 s" % (mode, args))
            took = time.monotonic() - start
            rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
            results[name] = (rc, out, err, took, max(rss, before))
            if os.environ.get("ZOR_E2E_SHOW"):
                print("\n[%s %s] rc=%d %.1fs rss=%dKB\nout=%r\nerr=%r" % (mode, name, rc, took, rss, out, err))
        return results

    def check_bounds(self, mode, results):
        for name, (rc, out, err, took, rss) in results.items():
            with self.subTest(mode=mode, command=name):
                self.assertNotIn("Sanitizer", err)
                self.assertNotIn("runtime error", err)
                self.assertLess(took, TIME_BOUND)
                self.assertLess(rss, RSS_BOUND_KB)


def make_test(mode):
    def test(self):
        results = self.run_mode(mode)
        self.check_bounds(mode, results)
        for name, want in EXPECTED[mode].items():
            rc, out, err, _, _ = results[name]
            with self.subTest(mode=mode, command=name):
                self.assertEqual(rc, want[0], err)
                if name == "lock":
                    self.assertEqual((out, err), ("Host is locked\n", "") if rc == 0 else ("", want[1]))
                else:
                    self.assertEqual((out, err), ("", want[1]))
    return test



def restart_b(text):
    return (255, CHECKED + "Restart QEV on <hostB> ...... zr_qevcontrol: %s\n" % text)


def host_info_fails(text):
    return (255, CHECKED + "zr_gethostinfo: %s\nOperation aborted\n" % text)


def lock_fails(text):
    return (255, "failed: %s\n" % text)


CONTROL_TIMEOUT = "Restart QEV on <%s> ...... zr_qevcontrol: " + TIMEOUT + "\n"

EXPECTED = {
    # A reply shorter than its header fails its decode (UDP); over TCP the rest
    # never comes and the read gives up after the receive time-out.
    "truncated": {
        "restart_hostB": restart_b("XDR operation error"),
        "restart_all": host_info_fails(TIMEOUT),
        "lock": lock_fails("XDR operation error"),
        "reconfig": host_info_fails(TIMEOUT),
    },
    "short_datagram": {
        "restart_hostB": restart_b("XDR operation error"),
        "restart_all": host_info_fails(TIMEOUT),
        "lock": lock_fails("XDR operation error"),
        "reconfig": host_info_fails(TIMEOUT),
    },
    # The host list fails to decode before anything is sized from the count;
    # the bodies the header-only replies did not expect are not read.
    "huge_count": dict(OK_RESULTS, restart_all=host_info_fails("XDR operation error"),
                       reconfig=host_info_fails("XDR operation error")),
    "huge_string": dict(OK_RESULTS, restart_all=host_info_fails("XDR operation error"),
                        reconfig=host_info_fails("XDR operation error")),
    # Redirects to the host itself lead nowhere: each call ends after its time-out.
    "self_master": {
        "restart_hostB": restart_b(TIMEOUT),
        "restart_all": host_info_fails(TIMEOUT),
        "lock": lock_fails(TIMEOUT),
        "reconfig": host_info_fails(TIMEOUT),
    },
    # Redirects between two masters are bounded within one call.
    "ping_pong": {
        "restart_hostB": restart_b(TIMEOUT),
        "restart_all": host_info_fails("QEV is down; try later"),
        "lock": lock_fails(TIMEOUT),
        "reconfig": host_info_fails("QEV is down; try later"),
    },
    # The announced length is refused before any of it is read or allocated.
    "stall_2gib": dict(OK_RESULTS, restart_all=host_info_fails("Protocol error with server"),
                       reconfig=host_info_fails("Protocol error with server")),
    # Replies with other numbers do not extend the wait for the real one.
    "flood": {
        "restart_hostB": restart_b(TIMEOUT),
        "restart_all": (255, CHECKED + CONTROL_TIMEOUT % "hostA" + CONTROL_TIMEOUT % "hostB"),
        "lock": lock_fails(TIMEOUT),
        "reconfig": (255, CHECKED + CONTROL_TIMEOUT % "hostA" + CONTROL_TIMEOUT % "hostB"),
    },
    "flood_then_reply": dict(OK_RESULTS),
    # Over TCP a copy under another number is no reply either.
    "flood_tcp": dict(OK_RESULTS, restart_all=host_info_fails(TIMEOUT), reconfig=host_info_fails(TIMEOUT)),
    "flood_then_reply_tcp": dict(OK_RESULTS),
}

for _mode in MODES:
    setattr(LyingPeers, "test_" + _mode, make_test(_mode))


# ---- Slow peers: a reply one byte every 0.6 s

DRIP_MS = 600
RECV_TIMEOUT = 1  # ZOR_API_RECVTIMEOUT and ZOR_DOK_TIMEOUT of these runs
REQ_DOK_CONNECT, REQ_DOK_CONTROL = 1, 7
DOKS = [{"name": "hostA", "addr": "127.0.0.2", "role": "master"},
        {"name": "hostB", "addr": "127.0.0.3", "role": "slave"}]


class DrippingPeers(unittest.TestCase):
    """A peer that sends its reply one byte every 0.6 s, each byte inside the
    1 s time-out: the command ends with the time-out's error within five of
    those time-outs beyond what the same command takes against an honest peer
    (about one beyond it on a quiet machine; a time-out per byte took 9 s or
    more), whether the header drips or the body, whatever length the header
    announces."""

    def scenario(self, qev_rules=(), dok_rules=None):
        sc = Scenario(with_conf=False, checker=True, prefix="zradmin-drip-")
        self.addCleanup(sc.close)
        qev = FakeQev(sc, CLUSTER, rules=qev_rules)
        self.addCleanup(qev.stop)
        lines = ["ZOR_QEV_PORT=%d" % qev.port, "ZRQ_CONFDIR=%s" % sc.conf, "ZRQ_SHAREDIR=%s" % sc.conf,
                 'ZOR_MASTER_LIST="hostA hostB"']
        if dok_rules is not None:
            dok = FakeDok(sc, DOKS, rules=dok_rules)
            self.addCleanup(dok.stop)
            lines.append("ZOR_DOK_PORT=%d" % dok.port)
            if os.geteuid() != 0:
                lines.append("ZOR_AUTH=ident")  # no reserved ports without root
        sc.write_conf(lines, HOSTS)
        sc.extra_env.update({"VIRTUAL_HOSTNAME": "hostA", "ZOR_DOK_TIMEOUT": str(RECV_TIMEOUT)})
        return sc

    def timed(self, sc, args):
        start = time.monotonic()
        try:
            rc, out, err = sc.run(args, stdin="y\n")
        except subprocess.TimeoutExpired:
            self.fail("%s: no end within 60 s" % args)
        return rc, out, err, time.monotonic() - start

    def check_drip(self, args, honest, dripping, want):
        """Runs args against an honest peer, then against a dripping one."""
        _, _, _, base = self.timed(honest, args)
        rc, out, err, took = self.timed(dripping, args)
        if os.environ.get("ZOR_E2E_SHOW"):
            print("\n[drip %s] rc=%d %.1fs (honest %.1fs)\nerr=%r" % (args, rc, took, base, err))
        self.assertNotIn("Sanitizer", err)
        self.assertEqual((rc, out, err), want)
        self.assertLess(took, base + 5 * RECV_TIMEOUT, "took %.1f s (honest peer %.1f s)" % (took, base))

    def test_qev_tcp_reply(self):
        # The host-information reply (request 6 over TCP): its header drips, or
        # the header comes whole and announces 40 or 100 000 bytes that drip.
        cases = [
            ("header", {}),
            ("body of 40 bytes", {"drip_from": 16, "header_length": 40}),
            ("body of 100000 bytes", {"drip_from": 16, "header_length": 100000}),
        ]
        honest = self.scenario()
        for what, keys in cases:
            rule = dict({"host": "*", "request": REQ_HOST_INFO, "transport": "tcp", "drip": DRIP_MS}, **keys)
            dripping = self.scenario([rule])
            for name in ("restart_all", "reconfig"):
                with self.subTest(what, command=name):
                    self.check_drip(COMMANDS[name], honest, dripping, (255, "", host_info_fails(TIMEOUT)[1]))

    def test_dok_reply(self):
        # The connect acknowledgement, or the control request's reply, drips.
        honest = self.scenario(dok_rules=[])
        for what, code in (("acknowledgement", REQ_DOK_CONNECT), ("control reply", REQ_DOK_CONTROL)):
            dripping = self.scenario(dok_rules=[{"host": "hostB", "request": code, "drip": DRIP_MS}])
            with self.subTest(what):
                self.check_drip(["dokrestart", "hostB"], honest, dripping,
                                (255, "", "Restart DOK on <hostB> ...... zr_dokcontrol: " + TIMEOUT + "\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
