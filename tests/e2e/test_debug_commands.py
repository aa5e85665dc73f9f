"""End-to-end scenarios of the debug and timing commands of zradmin (qevdebug,
qevtime, dokdebug, doktime) against the fake QEV and the fake DOK: the request
each option gives, the refusals of bad option values before anything is sent,
the class text kept within its buffer, the administrator check, a DOK that
cannot be connected, and the options read alike in one-shot mode and at the
prompt.

Run: ZOR_BINARY_DIR=<build dir> python3 tests/e2e/test_debug_commands.py
"""

import os
import pwd
import unittest

from e2eutil import ZRADMIN, FakeDok, FakeQev, Scenario

IS_ROOT = os.geteuid() == 0
# The caller's cluster user name: a local account's carries the domain ".".
ME = ".\\" + pwd.getpwuid(os.geteuid()).pw_name

HOSTS = [("hostA", "127.0.0.2"), ("hostB", "127.0.0.3"), ("hostC", "127.0.0.4")]
CLUSTER = [
    {"name": "hostA", "addr": "127.0.0.2", "role": "master"},
    {"name": "hostB", "addr": "127.0.0.3", "role": "slave", "master": "hostA"},
    {"name": "hostC", "addr": "127.0.0.4", "role": "slave", "master": "hostA"},
]
DOKS = [
    {"name": "hostA", "addr": "127.0.0.2", "role": "master"},
    {"name": "hostB", "addr": "127.0.0.3", "role": "slave"},
    {"name": "hostC", "addr": "127.0.0.4", "role": "absent"},
]

REQ_QEV_DEBUG, REQ_DOK_DEBUG = 13, 12
CLASS_TEXT_SIZE = 10752
USAGE_QEVTIME = "Usage:    qevtime     [-l timing_level] [-f logfile_name] [-o] [host_name ...]\n"
USAGE_QEVDEBUG = ("Usage:    qevdebug    [-c class_name] [-l debug_level] [-f logfile_name] [-o] "
                  "[host_name ...]\n")


def request(op, level=0, logClass=0, options=0, logFileName="qev", classNames=""):
    return {"op": op, "level": level, "logClass": logClass, "options": options, "spare": " ",
            "logFileName": logFileName, "classNames": classNames}


class DebugCase(unittest.TestCase):
    admins = [[ME, 0]]
    manager = "zoradmin"
    cluster = CLUSTER
    rules = ()

    def setUp(self):
        self.assertTrue(os.access(ZRADMIN, os.X_OK), "no zradmin binary at %s" % ZRADMIN)
        self.sc = Scenario(with_conf=False, prefix="zradmin-debug-")
        self.addCleanup(self.sc.close)
        self.qev = FakeQev(self.sc, self.cluster, rules=self.rules, extra={"admins": self.admins, "manager": self.manager})
        self.addCleanup(self.qev.stop)
        self.dok = FakeDok(self.sc, DOKS)
        self.addCleanup(self.dok.stop)
        lines = ["ZOR_QEV_PORT=%d" % self.qev.port, "ZOR_DOK_PORT=%d" % self.dok.port, 'ZOR_MASTER_LIST="hostA"']
        if not IS_ROOT:
            lines.append("ZOR_AUTH=ident")
        self.sc.write_conf(lines, HOSTS)
        self.sc.extra_env.update({"VIRTUAL_HOSTNAME": "hostA", "ZOR_DOK_TIMEOUT": "1"})

    def qev_debug(self):
        return [(e["host"], e["body"]) for e in self.qev.requests(REQ_QEV_DEBUG)]

    def dok_debug(self):
        return [(e["host"], e["body"]) for e in self.dok.log()
                if e["event"] == "request" and e["opcode"] == REQ_DOK_DEBUG]

    def sent_nothing(self):
        self.assertEqual(self.qev_debug(), [])
        self.assertEqual([e for e in self.dok.log() if e["event"] != "close"], [])


class Requests(DebugCase):
    def test_the_request_of_each_option(self):
        cases = [
            (["qevdebug", "-l", "2", "-c", "LC_COMM FOO", "-f", "logs/qev.log", "hostB"],
             request(5, level=2, logClass=0x8, logFileName="logs/qev.log.qev", classNames="LC_COMM ")),
            (["qevdebug", "-c", "LC_SIGNAL LC_PERFM", "hostB"],
             request(5, logClass=0x8001000, classNames="LC_SIGNAL LC_PERFM ")),
            (["qevdebug", "-c", "LC2_SCHED", "hostB"], request(5, classNames="LC2_SCHED ")),
            # A repeated -c adds to both; the timing class goes under its old name.
            (["qevdebug", "-c", "LC_EXEC", "-c", "LC2_PERFTIME LC_EXEC", "hostB"],
             request(5, logClass=0x2, classNames="LC_EXEC LC_PERFTIME LC_EXEC ")),
            (["qevdebug", "-o", "-l", "", "hostB"], request(5, options=1)),
            (["qevtime", "-l", "5", "-f", "t", "hostB"], request(6, level=5, logFileName="t.qev")),
            (["qevdebug", "-f", "L" * 1019, "hostB"], request(5, logFileName="L" * 1019 + ".qev")),
        ]
        for args, want in cases:
            with self.subTest(args=args[:6]):
                before = len(self.qev_debug())
                self.assertEqual(self.sc.run(args), (0, "", "Host hostB set QEV debug done\n"))
                self.assertEqual(self.qev_debug()[before:], [("hostB", want)])

    def test_local_host_and_all(self):
        self.assertEqual(self.sc.run(["qevtime", "-l", "1"]), (0, "", "Host hostA set QEV debug done\n"))
        self.assertEqual(self.sc.run(["qevdebug", "all"]),
                         (0, "", "".join("Host %s set QEV debug done\n" % h for h in ("hostA", "hostB", "hostC"))))
        self.assertEqual([h for h, _ in self.qev_debug()], ["hostA", "hostA", "hostB", "hostC"])
        walk = self.qev.requests(6)[-1]["body"]
        self.assertEqual((walk["requirement"], walk["options"]), ("-:server", 32))

    def test_class_text_stays_within_its_buffer(self):
        # Far more names than the text holds: whole names up to its end, then the
        # one that no longer fits leaves the text alone but still sets its bit.
        words = " ".join(["LC2_SCHED"] * 1400 + ["LC_COMM"])
        self.assertEqual(self.sc.run(["qevdebug", "-c", words, "hostB"]), (0, "", "Host hostB set QEV debug done\n"))
        body = self.qev_debug()[0][1]
        kept = (CLASS_TEXT_SIZE - 1) // len("LC2_SCHED ")
        self.assertEqual(body["classNames"], "LC2_SCHED " * kept)
        self.assertEqual(body["logClass"], 0x8)

    def test_dok_requests(self):
        rc, out, err = self.sc.run(["dokdebug", "-l", "3", "-c", "LC2_CGROUP LC_AUTH", "hostB", "hostC"])
        self.assertEqual((rc, out), (255, ""))
        lines = err.splitlines(True)
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(lines[0].startswith("Host hostC set DOK debug failed: ") and "refused" in lines[0], lines[0])
        self.assertEqual(lines[1], "Host hostB set DOK debug done\n")
        self.assertEqual(self.dok_debug(),
                         [("hostB", request(7, level=3, logClass=0x200, logFileName="dok",
                                            classNames="LC2_CGROUP LC_AUTH "))])
        self.assertEqual(self.sc.run(["doktime", "-o", "-l", "2", "-f", "d/x", "hostB"]),
                         (0, "", "Host hostB set DOK debug done\n"))
        self.assertEqual(self.dok_debug()[-1], ("hostB", request(8, level=2, options=1, logFileName="d/x.dok")))
        self.assertEqual(self.qev_debug(), [])


class Refusals(DebugCase):
    def test_bad_values_are_refused_before_anything_is_sent(self):
        invalid_class = "Command denied. Invalid class name\n"
        invalid_file = "Command denied. Invalid file name\n"
        debug_range = "Command denied. Valid debug level value is [0-3]\n"
        timing_range = "Command denied. Valid timing level value is [1-5]\n"
        cases = [
            (["qevdebug", "-c", "FOO"], invalid_class),
            (["qevdebug", "-c", ""], invalid_class),
            (["qevdebug", "-c", "LC2_CGROUP"], invalid_class),
            (["qevdebug", "-l", "4"], debug_range),
            (["qevdebug", "-l", "99999999999"], debug_range),
            (["qevdebug", "-l", "3x"], "Command denied. Invalid level value\n"),
            (["qevdebug", "-l", "-1"], "Command denied. Invalid level value\n"),
            (["qevtime", "-l", "0"], timing_range),
            (["qevtime", "-l", ""], timing_range),
            (["doktime", "-l", "6"], timing_range),
            (["qevdebug", "-f", "logs/"], "Command denied. File name is needed after the path\n"),
            (["dokdebug", "-f", "logs\\"], "Command denied. File name is needed after the path\n"),
            (["qevdebug", "-f", "logs/a\\b"], invalid_file),
            # With ".qev" a 1020-character name would not fit the request's 1023.
            (["qevdebug", "-f", "L" * 1020], invalid_file),
        ]
        for args, err in cases:
            with self.subTest(args=[a[:20] for a in args]):
                self.assertEqual(self.sc.run(args + ["hostB"]), (255, "", err))
        self.assertEqual(self.sc.run(["qevtime", "-c", "x", "hostB"]),
                         (254, "", "zradmin: illegal option -- c\n" + USAGE_QEVTIME))
        self.sent_nothing()
        # The permission check comes after the options: nothing asked the QEV.
        self.assertEqual(self.qev.requests(9), [])


class NotAnAdministrator(DebugCase):
    admins = [["zoradmin", 0], ["someone", 1234]]

    def test_permission_denied(self):
        self.assertEqual(self.sc.run(["qevdebug", "hostB"]), (255, "", "Operation permission denied by QEV\n"))
        self.assertEqual(self.sc.run(["doktime", "-l", "1", "hostB"]), (255, "", "Operation permission denied by DOK\n"))
        self.assertEqual(len(self.qev.requests(9)), 2)
        self.sent_nothing()


class OnlyTheManager(DebugCase):
    admins = []
    manager = ME

    def test_no_administrators_lets_the_manager_pass(self):
        self.assertEqual(self.sc.run(["qevdebug", "hostB"]), (0, "", "Host hostB set QEV debug done\n"))


class SomeoneElseManages(DebugCase):
    admins = []

    def test_no_administrators_and_another_manager(self):
        self.assertEqual(self.sc.run(["qevdebug", "hostB"]), (255, "", "Operation permission denied by QEV\n"))
        self.sent_nothing()


class QevUnreachable(DebugCase):
    cluster = [dict(h, role="silent") for h in CLUSTER]

    def test_no_answer_is_no_permission(self):
        self.assertEqual(self.sc.run(["dokdebug", "hostB"]), (255, "", "Operation permission denied by DOK\n"))
        self.sent_nothing()


class NoClusterRecord(DebugCase):
    # The master answers the cluster request with a reply that holds no record:
    # a count of 0 and empty name tables in a frame of 16 bytes, its length word
    # included.
    rules = [{"host": "hostA", "request": 9, "body_hex": "00000000" + "00000010" + "00" * 12}]

    def test_a_reply_without_a_record_is_no_permission(self):
        self.assertEqual(self.sc.run(["qevdebug", "hostB"]), (255, "", "Operation permission denied by QEV\n"))
        self.assertEqual(len(self.qev.requests(9)), 1)
        self.sent_nothing()
        with open(os.path.join(self.sc.logdir, "zradmin.log.hostA.txt")) as f:
            self.assertIn("checkPerm: zr_clusterinfo() failed. Invalid cluster name.", f.read())


class Prompt(DebugCase):
    def test_options_parse_alike_at_the_prompt(self):
        args = ["qevdebug", "-l", "1", "-c", "LC_EXEC", "-o", "hostB"]
        self.assertEqual(self.sc.run(args), (0, "", "Host hostB set QEV debug done\n"))
        stdin = "qevtime -zo\n" + " ".join(args) + "\nqevdebug -l 1\nquit\n"
        rc, out, err = self.sc.run([], stdin=stdin)
        self.assertEqual((rc, out), (0, "zradmin>" * 4))
        # The word left half-read by the bad option is forgotten by the next command.
        self.assertEqual(err, "qevtime: illegal option -- z\n" + USAGE_QEVTIME +
                         "Host hostB set QEV debug done\nHost hostA set QEV debug done\n")
        want = request(5, level=1, logClass=0x2, options=1, classNames="LC_EXEC ")
        self.assertEqual(self.qev_debug(), [("hostB", want), ("hostB", want), ("hostA", request(5, level=1))])


if __name__ == "__main__":
    unittest.main(verbosity=2)
