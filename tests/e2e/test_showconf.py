"""End-to-end scenarios of zradmin showconf against the fake QEV: the listing of
one named host (one TCP connection, a version-27 header without body, the list
sorted in byte order with the hidden, never-shown, valueless and repeated names
left out), the hidden names shown only while the daemon reports ZOR_ENABLE_VAK
as "n" or "N", the usage errors, the refusals (client host, remote cluster
name, bad host name), the local cluster's name, client and vnode hosts, a
refusing and a silent daemon, and "all".

Run: ZOR_BINARY_DIR=<build dir> python3 tests/e2e/test_showconf.py
"""

import os
import unittest

from e2eutil import ZRADMIN, FakeQev, Scenario

REQ_HOST_INFO, REQ_PARAM_LIST = 6, 32

HOSTS = [("hostA", "127.0.0.2"), ("hostB", "127.0.0.3"), ("hostC", "127.0.0.4"),
         ("hostD", "127.0.0.5"), ("hostE", "127.0.0.6")]

# hostA is the master, hostB a slave, hostD a vnode host, hostE a client host.
CLUSTER = [
    {"name": "hostA", "addr": "127.0.0.2", "role": "master"},
    {"name": "hostB", "addr": "127.0.0.3", "role": "slave", "master": "hostA"},
    {"name": "hostD", "addr": "127.0.0.5", "role": "slave", "master": "hostA", "resources": ["vnode"]},
    {"name": "hostE", "addr": "127.0.0.6", "role": "slave", "master": "hostA", "server": False},
]
SILENT_C = {"name": "hostC", "addr": "127.0.0.4", "role": "silent"}

# The names a daemon's list shows only while it reports ZOR_ENABLE_VAK as "N".
HIDDEN = """ZOR_CONF_RETRY_INT ZOR_CONF_RETRY_MAX ZOR_DEBUG_QEV ZOR_DYNAMIC_HOST_TIMEOUT
ZOR_DYNAMIC_HOST_UPDATE_CLUSTER_FILE ZOR_DYNAMIC_HOST_WAIT_TIME ZOR_ZQEV_BLOCKTIME
ZOR_ZQEV_BLOCKTIME_LP ZOR_ZQEV_DEBUG_LP ZOR_ZQEV_DIR ZOR_ZQEV_RESTARTS_LP ZOR_QEV_CONNTIMEOUT
ZOR_QEV_IGNORE_CHECKSUM ZOR_QEV_RECVTIMEOUT ZOR_LOCAL_RESOURCES ZOR_KUG_CPUTIMECHECK
ZOR_KUG_CRAY_SHMEM ZOR_KUG_INFODIR ZOR_KUG_NICEOFF ZOR_KUG_NPROC ZOR_KUG_SGI_NOSHMEM
ZOR_KUG_SLEEPTIME ZOR_KUG_SLEEPTIME_UPDATE ZOR_KUG_TRACE ZOR_TIME_QEV ZOR_TIME_KUG ZOR_CLUSTER_ID
ZOR_ENABLE_DUALCORE ZOR_GET_CONF ZOR_GETCONF_MAX ZOR_HOST_ADDR_RANGE ZOR_HOST_CACHE_DISABLE
ZOR_QEV_DEBUG ZOR_QEV_PORT ZOR_MASTER_LIST ZOR_KX_ALLOW_ADDRESS_MAPPING ZOR_RSH ZOR_RSH_ONLY
ZOR_STRIP_DOMAIN""".split()

STAMP = "Wed Dec 16 04:00:00 2026\n"

# Shown: the first of two ZOR_LOGDIR rows; an entry with an extra text shows its value.
SHOWN = [["zor_lower", "l"], ["ZOR_SERVERDIR", "/srv"], ["ZOR_LOGDIR", "/log"], ["ZOR_LOGDIR", "/second"],
         ["ZOR_A_EXTRA", "a", "x"]]
LEFT_OUT = [["ZOR_NO_VALUE"], ["ZOR_PROCESS_TRACKING", "Y"], ["ZOR_LINUX_CGROUP_ACCT", "y"]]

USAGE = "Usage:    showconf    qev [ host_name ... | all ]\n"
PREFIX = "zradmin showconf qev: "


def params(enable_vak):
    rows = SHOWN + LEFT_OUT + [[n, "h-" + n] for n in HIDDEN]
    if enable_vak is not None:
        rows.append(["ZOR_ENABLE_VAK", enable_vak])
    return rows


def listing(host, enable_vak):
    shown = {"zor_lower": "l", "ZOR_SERVERDIR": "/srv", "ZOR_LOGDIR": "/log", "ZOR_A_EXTRA": "a"}
    if enable_vak is not None:
        shown["ZOR_ENABLE_VAK"] = enable_vak
    if enable_vak in ("n", "N"):
        shown.update({n: "h-" + n for n in HIDDEN})
    # Byte order: upper case before lower case.
    lines = "".join("\t%s = %s\n" % (n, shown[n]) for n in sorted(shown, key=lambda n: n.encode()))
    return "QEV configuration for host <%s> at %s%s\n" % (host, STAMP, lines)


def cannot(host, client=False):
    return "Cannot get parameter information from zor.conf or vak.conf for QEV from %shost<%s>\n" % (
        "client " if client else "", host)


class ShowconfCase(unittest.TestCase):
    local = "hostA"
    cluster = CLUSTER
    rules = ()
    enable_vak = "Y"

    def setUp(self):
        self.assertTrue(os.access(ZRADMIN, os.X_OK), "no zradmin binary at %s" % ZRADMIN)
        self.start(self.enable_vak)

    def start(self, enable_vak):
        self.sc = Scenario(with_conf=False, prefix="zradmin-showconf-")
        self.addCleanup(self.sc.close)
        extra = {"params": params(enable_vak), "param_time": STAMP, "clusters": [{"name": "other"}]}
        self.qev = FakeQev(self.sc, self.cluster, rules=self.rules, cluster="democl", extra=extra)
        self.addCleanup(self.qev.stop)
        self.sc.write_conf(["ZOR_QEV_PORT=%d" % self.qev.port, 'ZOR_MASTER_LIST="hostA hostB"'], HOSTS)
        self.sc.extra_env["VIRTUAL_HOSTNAME"] = self.local

    def asked(self):
        return [e["host"] for e in self.qev.requests(REQ_PARAM_LIST)]


class OneHost(ShowconfCase):
    def test_one_connection_with_a_bodiless_header(self):
        self.assertEqual(self.sc.run(["showconf", "qev", "hostB"]), (0, listing("hostB", "Y"), ""))
        reqs = self.qev.requests(REQ_PARAM_LIST)
        self.assertEqual(len(reqs), 1)
        self.assertEqual((reqs[0]["host"], reqs[0]["transport"], reqs[0]["version"], reqs[0]["length"]),
                         ("hostB", "tcp", 27, 0))
        # The host look-ups go to the master; hostB sees the one connection.
        connects = [e for e in self.qev.log() if e.get("event") == "connect" and e["host"] == "hostB"]
        self.assertEqual(len(connects), 1)
        self.assertEqual(connects[0]["port"], self.qev.port)

    def test_hidden_names_follow_the_daemons_switch(self):
        for enable_vak in ("n", "N", "Y", None):
            with self.subTest(enable_vak=enable_vak):
                self.doCleanups()
                self.start(enable_vak)
                self.assertEqual(self.sc.run(["showconf", "qev", "hostB"]), (0, listing("hostB", enable_vak), ""))

    def test_no_host_named_lists_the_local_host(self):
        self.assertEqual(self.sc.run(["showconf", "qev"]), (0, listing("hostA", "Y"), ""))
        self.assertEqual(self.asked(), ["hostA"])

    def test_usage_errors(self):
        for args in (["showconf"], ["showconf", "dok"], ["showconf", "foo"], ["showconf", "dok", "hostB"]):
            with self.subTest(args=args):
                self.assertEqual(self.sc.run(args), (254, "", USAGE))
        self.assertEqual(self.asked(), [])


class Refusals(ShowconfCase):
    def test_remote_cluster_and_bad_host_names(self):
        cases = [
            (["other"], PREFIX + "<other> is a remote cluster name.\n"),
            (["hostB", "other"], PREFIX + "<other> is a remote cluster name.\n"),
            (["nosuchhost"], PREFIX + "Bad host name.\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.sc.run(["showconf", "qev"] + args), (255, "", err))
        self.assertEqual(self.asked(), [])


class ClientLocalHost(ShowconfCase):
    local = "hostE"

    def test_refused_on_a_client_host(self):
        self.assertEqual(self.sc.run(["showconf", "qev", "hostB"]),
                         (255, "", PREFIX + "You cannot run zradmin on client host <hostE>\n"))
        self.assertEqual(self.asked(), [])


class LocalHostWithoutRecord(ShowconfCase):
    # The first host look-up (the local host's) is answered with no record at all.
    rules = [{"host": "hostA", "request": REQ_HOST_INFO, "count": 1, "body_hex": "00" * 20}]

    def test_no_record_is_no_result(self):
        self.assertEqual(self.sc.run(["showconf", "qev", "hostB"]),
                         (255, "", "zr_gethostinfo(): Host name not recognizable by QEV\n"))
        self.assertEqual(self.asked(), [])


class HostWalks(ShowconfCase):
    rules = [{"host": "hostB", "request": REQ_PARAM_LIST, "reply": 13}]

    def test_local_cluster_name_lists_its_hosts(self):
        self.rules_off()
        rc, out, err = self.sc.run(["showconf", "qev", "democl"])
        self.assertEqual((rc, out, err), (0, listing("hostA", "Y") + listing("hostB", "Y"), cannot("hostE", True)))
        # The vnode host is skipped, the client host never asked.
        self.assertEqual(self.asked(), ["hostA", "hostB"])

    def test_named_client_host_keeps_status_zero(self):
        self.rules_off()
        self.assertEqual(self.sc.run(["showconf", "qev", "hostE", "hostA", "hostD"]),
                         (0, listing("hostA", "Y"), cannot("hostE", True)))
        self.assertEqual(self.asked(), ["hostA"])

    def test_reply_code_other_than_success_fails_that_host(self):
        self.assertEqual(self.sc.run(["showconf", "qev", "hostB", "hostA"]),
                         (255, listing("hostA", "Y"), cannot("hostB")))
        self.assertEqual(self.asked(), ["hostB", "hostA"])

    def rules_off(self):
        self.doCleanups()
        self.rules = ()
        self.start("Y")


class AllHosts(ShowconfCase):
    cluster = CLUSTER[:2] + [SILENT_C] + CLUSTER[2:]

    def test_all_with_a_silent_host(self):
        self.assertEqual(self.sc.run(["showconf", "qev", "all"]),
                         (255, listing("hostA", "Y") + listing("hostB", "Y"), cannot("hostC")))
        self.assertEqual(self.asked(), ["hostA", "hostB", "hostC"])
        # The host list asks for the server hosts only.
        requirements = [e["body"]["requirement"] for e in self.qev.requests(REQ_HOST_INFO)]
        self.assertIn("-:server", requirements)


if __name__ == "__main__":
    unittest.main()
