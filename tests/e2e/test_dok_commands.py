"""End-to-end scenarios of the DOK commands of zradmin (dokrestart, dokshutdown,
doklogon, doklogoff) against the fake QEV and the fake DOK: named hosts with one
that cannot be connected, the CPU-time threshold of doklogon and the usage
errors, 45 hosts in batches of 20, 20 and 5, a DOK that is not ready twice (the
one scenario that waits the 10-second retry), every server host with the
questions, the slave-only refusal, and an unprivileged user without reserved
ports.

As root the connections come from reserved ports; otherwise the scenarios set
ZOR_AUTH so that none are needed (the port checks and the unprivileged-user
scenario then skip).

Run: ZOR_BINARY_DIR=<build dir> python3 tests/e2e/test_dok_commands.py
"""

import os
import shutil
import subprocess
import unittest

from e2eutil import ZRADMIN, FakeDok, FakeQev, Scenario

IS_ROOT = os.geteuid() == 0
NOBODY = 65534

HOSTS = [("hostA", "127.0.0.2"), ("hostB", "127.0.0.3"), ("hostC", "127.0.0.4"),
         ("hostD", "127.0.0.5"), ("hostE", "127.0.0.6")]

# hostA is the master; hostD a vnode host; hostE unavailable (DOK makes no
# second pass for such hosts: it keeps its place).
CLUSTER = [
    {"name": "hostA", "addr": "127.0.0.2", "role": "master"},
    {"name": "hostB", "addr": "127.0.0.3", "role": "slave", "master": "hostA"},
    {"name": "hostE", "addr": "127.0.0.6", "role": "slave", "master": "hostA", "fields": {"valueA": 0}},
    {"name": "hostD", "addr": "127.0.0.5", "role": "slave", "master": "hostA", "resources": ["vnode"]},
    {"name": "hostC", "addr": "127.0.0.4", "role": "slave", "master": "hostA"},
]
# The DOKs: hostC has none (a connect is refused) unless a scenario says otherwise.
DOKS = [
    {"name": "hostA", "addr": "127.0.0.2", "role": "master"},
    {"name": "hostB", "addr": "127.0.0.3", "role": "slave"},
    {"name": "hostC", "addr": "127.0.0.4", "role": "absent"},
    {"name": "hostD", "addr": "127.0.0.5", "role": "slave"},
    {"name": "hostE", "addr": "127.0.0.6", "role": "slave"},
]

REQ_CONNECT, REQ_CONTROL = 1, 7
CPU_MSG = "CPU time <%s> should be a non-negative integer\n"
USAGE = {
    "dokrestart": "Usage:    dokrestart  [-f] [ host_name ... | all ]\n",
    "doklogon": "Usage:    doklogon    [-c cpu_time] [ host_name ... | all ]\n",
    "doklogoff": "Usage:    doklogoff   [ host_name ... | all ]\n",
}
REFUSED = "Connection refused"


class DokCase(unittest.TestCase):
    """The fake cluster and its DOKs running, the local host `local`."""

    local = "hostA"
    master_list = "hostA"
    cluster = CLUSTER
    doks = DOKS
    dok_rules = ()
    hosts = HOSTS
    qev_extra = None

    def setUp(self):
        self.assertTrue(os.access(ZRADMIN, os.X_OK), "no zradmin binary at %s" % ZRADMIN)
        self.sc = Scenario(with_conf=False, prefix="zradmin-dok-")
        self.addCleanup(self.sc.close)
        self.qev = FakeQev(self.sc, self.cluster, extra=self.qev_extra)
        self.addCleanup(self.qev.stop)
        self.dok = FakeDok(self.sc, self.doks, rules=self.dok_rules)
        self.addCleanup(self.dok.stop)
        lines = ["ZOR_QEV_PORT=%d" % self.qev.port, "ZOR_DOK_PORT=%d" % self.dok.port,
                 'ZOR_MASTER_LIST="%s"' % self.master_list]
        if not IS_ROOT:
            # Without root no reserved port can be bound.
            lines.append("ZOR_AUTH=ident")
        self.sc.write_conf(lines, self.hosts)
        self.sc.extra_env.update({"VIRTUAL_HOSTNAME": self.local, "ZOR_DOK_TIMEOUT": "1"})

    def events(self, host=None, kinds=("connect", "request")):
        return [e for e in self.dok.log() if e["event"] in kinds and (host is None or e["host"] == host)]

    def requests(self, host=None, opcode=None):
        return [e for e in self.events(host, ("request",)) if opcode is None or e["opcode"] == opcode]

    def controls(self, host=None):
        return [(e["host"], e["body"]["op"], e["body"]["value"]) for e in self.requests(host, REQ_CONTROL)]

    def assert_failed_line(self, line, action, host):
        prefix = "%s <%s> ...... failed: " % (action, host)
        self.assertTrue(line.startswith(prefix) and REFUSED in line, line)


class NamedHosts(DokCase):
    def test_absent_host_fails_before_the_others_are_controlled(self):
        rc, out, err = self.sc.run(["dokrestart", "hostB", "hostC"])
        self.assertEqual((rc, out), (255, ""))
        lines = err.splitlines(True)
        self.assertEqual(len(lines), 2, err)
        self.assert_failed_line(lines[0], "Restart DOK on", "hostC")
        self.assertEqual(lines[1], "Restart DOK on <hostB> ...... done\n")
        self.assertEqual([e["opcode"] for e in self.requests("hostB")], [REQ_CONNECT, REQ_CONTROL])
        self.assertEqual(self.controls(), [("hostB", 1, 0)])

    def test_logon_with_a_cpu_threshold(self):
        cases = [
            (["doklogon", "-c", "100", "hostB"], 100,
             "Turn on DOK log on <hostB> ...... done\nLogging tasks used more than 100 msec of cpu time.\n"),
            (["doklogon", "-c", "0", "hostB"], 0, "Turn on DOK log on <hostB> ...... done\n"),
            (["doklogoff", "hostB"], 0, "Turn off DOK log on <hostB> ...... done\n"),
            # No host: the local one.
            (["dokshutdown"], 0, "Shut down DOK on <hostA> ...... done\n"),
        ]
        for args, value, err in cases:
            with self.subTest(args=args):
                before = len(self.controls())
                self.assertEqual(self.sc.run(args), (0, "", err))
                op = {"doklogon": 3, "doklogoff": 4, "dokshutdown": 2}[args[0]]
                host = args[-1] if args[-1].startswith("host") else "hostA"
                self.assertEqual(self.controls()[before:], [(host, op, value)])

    def test_usage_errors_send_nothing(self):
        cases = [
            (["doklogon", "-c", "-1", "hostB"], CPU_MSG % "-1" + USAGE["doklogon"]),
            (["doklogon", "-c", "x", "hostB"], CPU_MSG % "x" + USAGE["doklogon"]),
            (["doklogon", "-c", "99999999999", "hostB"], CPU_MSG % "99999999999" + USAGE["doklogon"]),
            (["dokrestart", "-c", "5", "hostB"], USAGE["dokrestart"]),
            (["doklogoff", "-f", "hostB"], USAGE["doklogoff"]),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.sc.run(args), (254, "", err))
        self.assertEqual(self.events(), [])

    def test_at_the_prompt_alike(self):
        stdin = "doklogon -c 7 hostB\ndoklogon -c x\nquit\n"
        rc, out, err = self.sc.run([], stdin=stdin)
        self.assertEqual((rc, out), (0, "zradmin>" * 3))
        self.assertEqual(err, "Turn on DOK log on <hostB> ...... done\n"
                         "Logging tasks used more than 7 msec of cpu time.\n" + CPU_MSG % "x" + USAGE["doklogon"])
        self.assertEqual(self.controls(), [("hostB", 3, 7)])


MANY = [("node%02d" % i, "127.0.1.%d" % i) for i in range(1, 46)]


class Batches(DokCase):
    hosts = HOSTS + MANY
    doks = DOKS + [{"name": n, "addr": a, "role": "slave"} for n, a in MANY]

    def test_45_hosts_in_batches_of_20(self):
        names = [n for n, _ in MANY]
        rc, out, err = self.sc.run(["doklogoff"] + names)
        self.assertEqual((rc, out), (0, ""))
        self.assertEqual(err, "".join("Turn off DOK log on <%s> ...... done\n" % n for n in names))
        self.assertEqual(self.controls(), [(n, 4, 0) for n in names])

        log = [e for e in self.dok.log() if e["event"] in ("connect", "close", "request")]
        for first in range(0, 45, 20):
            batch = names[first:first + 20]
            with self.subTest(batch=first):
                # Every host of the batch is connected before the first control.
                connects = [i for i, e in enumerate(log) if e["event"] == "connect" and e["host"] in batch]
                controls = [i for i, e in enumerate(log) if e["event"] == "request" and
                            e["opcode"] == REQ_CONTROL and e["host"] in batch]
                self.assertEqual(len(connects), len(batch))
                self.assertLess(max(connects), min(controls))
                # ... and after the last control of the batch before.
                if first:
                    before = [i for i, e in enumerate(log) if e["event"] == "request" and
                              e["opcode"] == REQ_CONTROL and e["host"] in names[:first]]
                    self.assertGreater(min(connects), max(before))

        # The batch before is closed when the next one is prepared.
        open_now, most = set(), 0
        for e in log:
            if e["event"] == "connect":
                open_now.add((e["host"], e["sport"]))
                most = max(most, len(open_now))
            elif e["event"] == "close":
                open_now.discard((e["host"], e["sport"]))
        self.assertLessEqual(most, 20)
        self.assertGreaterEqual(most, 5)
        if IS_ROOT:
            ports = {e["sport"] for e in log if e["event"] == "connect"}
            self.assertTrue(all(512 <= p <= 1023 for p in ports), sorted(ports))


class NotReady(DokCase):
    # hostB's DOK refuses the first two control requests as from a non-ZOR host.
    dok_rules = [{"host": "hostB", "request": REQ_CONTROL, "reply": 21, "count": 2}]

    def test_second_try_after_ten_seconds(self):
        rc, out, err = self.sc.run(["dokrestart", "hostB"])
        self.assertEqual((rc, out), (255, ""))
        self.assertEqual(err, "Restart DOK on <hostB> ...... DOK is not ready, still trying\n ...\n"
                         "zr_dokcontrol: Request from a non-ZOR host rejected\n")
        reqs = self.requests("hostB")
        self.assertEqual([e["opcode"] for e in reqs], [REQ_CONNECT, REQ_CONTROL, REQ_CONNECT, REQ_CONTROL])
        tries = [e["time"] for e in reqs if e["opcode"] == REQ_CONTROL]
        self.assertGreaterEqual(tries[1] - tries[0], 10 - 0.1)


class AllHosts(DokCase):
    def test_no_to_the_question_asks_each_host(self):
        rc, out, err = self.sc.run(["dokshutdown", "all"], stdin="n\ny\nn\ny\nn\n")
        self.assertEqual(rc, 0)
        self.assertEqual(out, "Do you really want to shut down DOK on all hosts? [y/n] "
                         "Shut down DOK on <hostA> ? [y/n] Shut down DOK on <hostB> ? [y/n] "
                         "Shut down DOK on <hostE> ? [y/n] Shut down DOK on <hostC> ? [y/n] ")
        self.assertEqual(err, "Shut down DOK on <hostA> ...... done\nShut down DOK on <hostE> ...... done\n")
        # A host is connected only when it is controlled; hostB, declined, never.
        self.assertEqual([(e["host"], e["event"], e.get("opcode")) for e in self.events()],
                         [("hostA", "connect", None), ("hostA", "request", REQ_CONNECT),
                          ("hostA", "request", REQ_CONTROL),
                          ("hostE", "connect", None), ("hostE", "request", REQ_CONNECT),
                          ("hostE", "request", REQ_CONTROL)])
        # The server-host walk's query: the option word 0x30020.
        walk = self.qev.requests(6)[-1]["body"]
        self.assertEqual((walk["requirement"], walk["options"]), ("-:server", 0x30020))

    def test_forced_and_logging_ask_nothing(self):
        for args, action, op in ((["dokshutdown", "-f", "all"], "Shut down DOK on", 2),
                                 (["doklogon", "all"], "Turn on DOK log on", 3)):
            with self.subTest(args=args):
                before = len(self.controls())
                rc, out, err = self.sc.run(args)
                self.assertEqual((rc, out), (255, ""))
                lines = err.splitlines(True)
                # hostC's connect fails first; the vnode host hostD is left out.
                self.assert_failed_line(lines[0], action, "hostC")
                self.assertEqual(lines[1:], ["%s <%s> ...... done\n" % (action, h) for h in ("hostA", "hostB", "hostE")])
                self.assertEqual(self.controls()[before:], [(h, op, 0) for h in ("hostA", "hostB", "hostE")])
        self.assertEqual(self.events("hostD"), [])


class SlaveOnlyHost(DokCase):
    # hostC is no master candidate and does not take its configuration from QEV.
    local = "hostC"
    doks = [dict(d, role="slave") for d in DOKS]

    def test_restart_and_shutdown_only_of_the_local_host(self):
        refusal = (255, "", "Should not operate remote dok from slave only or client host\n")
        self.assertEqual(self.sc.run(["dokrestart", "hostB"]), refusal)
        self.assertEqual(self.sc.run(["dokshutdown", "hostC", "hostB"]), refusal)
        self.assertEqual(self.events(), [])

        # The local host by its official name goes on; logging may name any host.
        self.assertEqual(self.sc.run(["dokrestart", "hostc"]), (0, "", "Restart DOK on <hostc> ...... done\n"))
        self.assertEqual(self.sc.run(["doklogon", "hostB"]), (0, "", "Turn on DOK log on <hostB> ...... done\n"))
        self.assertEqual(self.controls(), [("hostC", 1, 0), ("hostB", 3, 0)])


@unittest.skipUnless(IS_ROOT, "needs root to run zradmin as another user")
class UnprivilegedUser(DokCase):
    qev_extra = {"admins": [[".\\nobody", NOBODY]]}

    def setUp(self):
        super().setUp()
        # zradmin runs as nobody, which may read the configuration and write its log.
        for d, _, files in os.walk(self.sc.dir):
            os.chmod(d, 0o777)
            for f in files:
                os.chmod(os.path.join(d, f), 0o644)
        # A checkout under a directory closed to others (mktemp -d makes 0700)
        # keeps nobody from the built zradmin: it then runs a copy.
        self.zradmin = ZRADMIN
        if not self.nobody_can_run(ZRADMIN):
            self.zradmin = os.path.join(self.sc.dir, "zradmin")
            shutil.copy(ZRADMIN, self.zradmin)
            os.chmod(self.zradmin, 0o755)
            if not self.nobody_can_run(self.zradmin):
                self.skipTest("nobody cannot run zradmin, built or copied to " + self.sc.dir)

    @staticmethod
    def nobody_can_run(path):
        return subprocess.run(["test", "-x", path], user=NOBODY, group=NOBODY, extra_groups=[],
                              timeout=30).returncode == 0

    def run_as_nobody(self, args, stdin=""):
        proc = subprocess.run([self.zradmin] + args, input=stdin.encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=self.sc.env(), cwd=self.sc.dir, timeout=60,
                              user=NOBODY, group=NOBODY, extra_groups=[])
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def test_no_reserved_ports_without_authentication(self):
        # The bind of a reserved port is refused, and that is the reason shown.
        text = "A socket operation has failed: winsock error 10013\n"   # WSAEACCES
        cases = [
            (["dokrestart", "hostB"], "", "", "zr_initrex: " + text),
            ([], "doklogon hostB\nquit\n", "zradmin>", "zr_initrex: " + text),
            (["dokdebug", "hostB"], "", "", "zr_initrex:: " + text),
        ]
        for args, stdin, out, err in cases:
            with self.subTest(args=args, stdin=stdin):
                self.assertEqual(self.run_as_nobody(args, stdin), (255, out, err))
        self.assertEqual(self.events(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
