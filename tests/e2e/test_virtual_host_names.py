"""End-to-end scenario of long host names under a virtual host name: with
VIRTUAL_HOSTNAME set, a host named in the cluster hosts file whose name is 64
characters long gets its control request, and a longer name is cut to its first
64 characters and sent the same way.

Run: ZOR_BINARY_DIR=<build dir> python3 tests/e2e/test_virtual_host_names.py
"""

import os
import unittest

from e2eutil import ZRADMIN, FakeQev, Scenario

LONG = "node-with-a-long-name.rack-0007.row-0012.hall-east.example.org"
LONG += "x" * (64 - len(LONG))
assert len(LONG) == 64

HOSTS = [("hostA", "127.0.0.2"), (LONG, "127.0.0.3")]
CLUSTER = [
    {"name": "hostA", "addr": "127.0.0.2", "role": "master"},
    {"name": "longhost", "addr": "127.0.0.3", "role": "slave", "master": "hostA"},
]
REQ_SHUTDOWN = 53


class LongNames(unittest.TestCase):
    def test_64_character_names_are_sent(self):
        self.assertTrue(os.access(ZRADMIN, os.X_OK), "no zradmin binary at %s" % ZRADMIN)
        sc = Scenario(with_conf=False, prefix="zradmin-vhost-")
        self.addCleanup(sc.close)
        qev = FakeQev(sc, CLUSTER)
        self.addCleanup(qev.stop)
        sc.write_conf(["ZOR_QEV_PORT=%d" % qev.port, 'ZOR_MASTER_LIST="hostA"'], HOSTS)
        sc.extra_env["VIRTUAL_HOSTNAME"] = "hostA"

        for name in (LONG, LONG + "abcdef"):
            with self.subTest(length=len(name)):
                before = len(qev.requests(REQ_SHUTDOWN))
                self.assertEqual(sc.run(["qevshutdown", name]), (0, "", "Shut down QEV on <%s> ...... done\n" % LONG))
                self.assertEqual([e["host"] for e in qev.requests(REQ_SHUTDOWN)[before:]], ["longhost"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
