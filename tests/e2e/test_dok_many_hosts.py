"""End-to-end scenario of `dokrestart -f all` over 600 hosts, twice in a row,
against the fake QEV and the fake DOK.

As root every DOK connection comes from a reserved port (512-1023), and the
client closes first, so each port it used stays in TIME_WAIT for about a
minute: 600 hosts are more than the 512 reserved ports, and the second run
comes seconds after the first. Both runs must report every host done, each from
a reserved port. Without root no reserved port can be bound: the scenario
skips.

Run: ZOR_BINARY_DIR=<build dir> python3 tests/e2e/test_dok_many_hosts.py
"""

import os
import time
import unittest

from e2eutil import ZRADMIN, FakeDok, FakeQev, Scenario

N_HOSTS = 600
REQ_CONNECT = 1


def addr_of(i):
    # 127.0.0.2 on, through 127.0.2.89: all of 127/8 is local.
    n = i + 2
    return "127.0.%d.%d" % (n // 256, n % 256)


NAMES = ["h%03d" % i for i in range(N_HOSTS)]
HOSTS = [(name, addr_of(i)) for i, name in enumerate(NAMES)]


@unittest.skipUnless(os.geteuid() == 0, "reserved ports need root")
class SixHundredHostsTwice(unittest.TestCase):
    def test_two_runs_in_a_row_report_every_host(self):
        self.assertTrue(os.access(ZRADMIN, os.X_OK), "no zradmin binary at %s" % ZRADMIN)
        sc = Scenario(with_conf=False, prefix="zradmin-dok600-")
        self.addCleanup(sc.close)
        cluster = [{"name": NAMES[0], "addr": HOSTS[0][1], "role": "master"}] + \
            [{"name": n, "addr": a, "role": "slave", "master": NAMES[0]} for n, a in HOSTS[1:]]
        qev = FakeQev(sc, cluster)
        self.addCleanup(qev.stop)
        dok = FakeDok(sc, [{"name": n, "addr": a, "role": "slave"} for n, a in HOSTS])
        self.addCleanup(dok.stop)
        sc.write_conf(["ZOR_QEV_PORT=%d" % qev.port, "ZOR_DOK_PORT=%d" % dok.port,
                       'ZOR_MASTER_LIST="%s"' % NAMES[0]], HOSTS)
        sc.extra_env.update({"VIRTUAL_HOSTNAME": NAMES[0], "ZOR_DOK_TIMEOUT": "5"})
        want = "".join("Restart DOK on <%s> ...... done\n" % n for n in NAMES)
        seen = 0
        for run in (1, 2):
            with self.subTest(run=run):
                start = time.monotonic()
                rc, out, err = sc.run(["dokrestart", "-f", "all"])
                took = time.monotonic() - start
                self.assertEqual((rc, out), (0, ""), err[-2000:])
                got = err.splitlines(True)
                missing = [line for line in got if not line.endswith("done\n")]
                self.assertEqual(missing, [], "run %d: %d of %d not done" % (run, len(missing), N_HOSTS))
                self.assertEqual(sorted(got), sorted(want.splitlines(True)))
                connects = [e for e in dok.log() if e["event"] == "connect"][seen:]
                seen += len(connects)
                self.assertEqual(len(connects), N_HOSTS)
                ports = {e["sport"] for e in connects}
                self.assertTrue(all(512 <= p <= 1023 for p in ports), sorted(ports)[:10])
                if os.environ.get("ZOR_E2E_SHOW"):
                    print("\nrun %d: %.1f s, %d distinct source ports" % (run, took, len(ports)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
