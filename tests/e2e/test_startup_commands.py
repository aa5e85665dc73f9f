"""End-to-end scenarios of qevstartup and dokstartup: the real zradmin starts the
daemons' services through the stand-in's service database in a fresh state root
(ZORWIN_ROOT). A service of this machine runs for real (the test service
tests/tools/zrtestservice, which records its start); a start on another host is
recorded in that host's directory <root>/hosts/<HOST>/services/. The shared and
cluster files are the fixtures of tests/fixtures/startup/.

The local host is hosta (VIRTUAL_HOSTNAME); the other names map to loopback
addresses through the scenario's hosts file.

Run: ZOR_BINARY_DIR=<build dir> python3 tests/e2e/test_startup_commands.py
"""

import os
import shutil
import signal
import time
import unittest

from e2eutil import BINARY_DIR, TOP, ZRADMIN, FakeQev, Scenario

FIXTURES = os.path.join(TOP, "tests", "fixtures", "startup")
TESTSERVICE = os.path.join(BINARY_DIR, "zrtestservice")

NAMES = ["hosta", "hostb", "hostc", "hostd.dom", "hoste", "hostf", "hostg", "hjob", "hac", "hnosrv",
         "hnotype", "hntx", "hlinux", "hbangnt", "hbangos", "hbangnone"]
HOSTS = [(name, "127.0.0.%d" % (i + 2)) for i, name in enumerate(NAMES)]
# The hosts file gives hostd.dom its short name as an alias.
HOSTS_FILE = [(name + " hostd" if name == "hostd.dom" else name, addr) for name, addr in HOSTS]

SLAVE_REFUSAL = "Should not start remote deamons from a slave only or client host\n"
ALL_Q = "Do you really want to start up QEV on all hosts ? [y/n]"


def remote_done(host, service="QEV", machine=None, text="Start up QEV on"):
    return "%s <%s> ...... [%s@%s] done\n" % (text, host, service, machine or host)


class StartupCase(unittest.TestCase):
    """A scenario whose state root knows the machines of HOSTS: each has a host
    directory with the QEV and DOK services (and their cluster-id forms)
    defined; this machine's QEV runs the test service."""

    conf_lines = ()
    master_list = None

    def setUp(self):
        self.assertTrue(os.access(ZRADMIN, os.X_OK), "no zradmin binary at %s" % ZRADMIN)
        self.assertTrue(os.access(TESTSERVICE, os.X_OK), "no test service at %s" % TESTSERVICE)
        self.sc = Scenario(with_conf=False, prefix="zradmin-startup-")
        self.addCleanup(self.sc.close)
        self.addCleanup(self.stop_local_services)
        self.root = os.path.join(self.sc.dir, "zorwin")
        self.svc_out = os.path.join(self.sc.dir, "service.out")
        self.sc.extra_env.update({"VIRTUAL_HOSTNAME": "hosta", "ZRSERVICE_OUT": self.svc_out})
        for name in ("zor.shared", "zor.cluster.c1"):
            shutil.copy(os.path.join(FIXTURES, name), self.sc.conf)
        self.write_conf()
        for machine in [n.split(".")[0] for n in NAMES]:
            for service in ("QEV", "DOK", "QEV-c1", "DOK-c1"):
                self.define(service, "", machine)
        self.define("QEV", "image=%s\n" % TESTSERVICE)

    def write_conf(self, lines=(), enable_vak="N", confdir=True):
        with open(os.path.join(self.sc.conf, "zor.conf"), "w") as f:
            if enable_vak is not None:
                f.write("ZOR_ENABLE_VAK=%s\n" % enable_vak)
            if confdir:
                f.write("ZOR_CONFDIR=%s\n" % self.sc.conf)
            f.write("ZOR_SERVERDIR=%s\n" % self.sc.server)
            f.write("ZOR_LOGDIR=%s\n" % self.sc.logdir)
            if self.master_list:
                f.write('ZOR_MASTER_LIST="%s"\n' % self.master_list)
            for line in tuple(self.conf_lines) + tuple(lines):
                f.write(line + "\n")
        with open(os.path.join(self.sc.conf, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
            for name, addr in HOSTS_FILE:
                f.write("%s %s\n" % (addr, name))

    def db(self, machine=None):
        return os.path.join(self.root, "services") if machine is None else \
            os.path.join(self.root, "hosts", machine, "services")

    def define(self, service, text, machine=None):
        os.makedirs(self.db(machine), exist_ok=True)
        with open(os.path.join(self.db(machine), service + ".service"), "w") as f:
            f.write(text)

    def state(self, service, machine=None):
        """The state file's keys, or None when the service never started."""
        path = os.path.join(self.db(machine), service + ".state")
        if not os.path.exists(path):
            return None
        keys = {}
        with open(path) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                keys.setdefault(k, []).append(v)
        return keys

    def started_machines(self, service="QEV"):
        return sorted(m for m in os.listdir(os.path.join(self.root, "hosts")) if self.state(service, m))

    def service_lines(self, want, timeout=20):
        """The test service's record once it holds `want` (it starts detached)."""
        deadline = time.time() + timeout
        lines = []
        while time.time() < deadline:
            if os.path.exists(self.svc_out):
                with open(self.svc_out) as f:
                    lines = f.read().splitlines()
                if want in lines:
                    break
            time.sleep(0.05)
        return lines

    def stop_local_services(self):
        db = self.db()
        if not os.path.isdir(db):
            return
        for name in os.listdir(db):
            if not name.endswith(".state"):
                continue
            st = self.state(name[:-len(".state")])
            pid = int(st.get("pid", ["0"])[0] or 0)
            if pid > 0:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def run_cmd(self, args, stdin=""):
        return self.sc.run(args, stdin=stdin)


class LocalStart(StartupCase):
    def test_local_service_starts_its_image(self):
        self.assertEqual(self.run_cmd(["qevstartup"]), (0, "", "Starting up QEV on <hosta> ...... [QEV] done\n"))
        self.assertIn("main QEV", self.service_lines("init 1"))
        self.assertEqual(self.state("QEV")["arg"], ['"QEV"'])
        self.assertNotEqual(self.state("QEV")["pid"], ["0"])

        # Already running counts as started; the progress text is left out when
        # the command runs remotely.
        for var in ("VAK_CMD_EXEC_REMOTE", "ZOR_CMD_EXEC_REMOTE"):
            with self.subTest(var=var):
                self.sc.extra_env[var] = "1"
                self.assertEqual(self.run_cmd(["qevstartup"]), (0, "", "[QEV] done\n"))
                del self.sc.extra_env[var]

        # A local name in other case is still the cluster's host.
        self.sc.extra_env["VIRTUAL_HOSTNAME"] = "HostA"
        self.assertEqual(self.run_cmd(["qevstartup"]), (0, "", "Starting up QEV on <HostA> ...... [QEV] done\n"))
        self.sc.extra_env["VIRTUAL_HOSTNAME"] = "hosta"

        # DOK is not in this machine's database: reported, not a failure.
        self.assertEqual(self.run_cmd(["dokstartup"]), (0, "", "Starting up DOK on <hosta> ...... [DOK] failed\n"))

    def test_cluster_id_names_the_services(self):
        self.write_conf(["ZOR_CLUSTER_ID=c1"])
        self.define("QEV-c1", "image=%s\n" % TESTSERVICE)
        self.assertEqual(self.run_cmd(["qevstartup"]), (0, "", "Starting up QEV on <hosta> ...... [QEV-c1] done\n"))
        self.assertIn("main QEV-c1", self.service_lines("main QEV-c1"))
        self.assertEqual(self.run_cmd(["dokstartup", "-f", "hostb"]),
                         (0, "", remote_done("hostb", "DOK-c1", text="Start up DOK on")))
        self.assertEqual(self.state("DOK-c1", "hostb")["state"], ["4"])
        self.assertIsNone(self.state("QEV"))


class NamedHosts(StartupCase):
    def test_named_hosts_answered_yes(self):
        rc, out, err = self.run_cmd(["qevstartup", "hostb", "u@hostc", "hostd.dom", "nosuchhost"], stdin="y\ny\ny\n")
        self.assertEqual(rc, 0)
        self.assertEqual(out, "Start up QEV on <hostb> ? [y/n] Start up QEV on <hostd.dom> ? [y/n] "
                              "Start up QEV on <nosuchhost> ? [y/n] ")
        self.assertEqual(err, remote_done("hostb")
                         + "<u@hostc> is a remote host: You do not have permission to do this operation\n"
                         + remote_done("hostd.dom", machine="hostd")
                         + "Start up QEV on <nosuchhost> ...... failed: Bad host name\n")
        self.assertEqual(self.started_machines(), ["hostb", "hostd"])
        self.assertEqual(self.state("QEV", "hostb")["arg"], ['"QEV"'])

    def test_force_asks_nothing_and_no_skips_a_host(self):
        rc, out, err = self.run_cmd(["qevstartup", "-f", "hostb", "hostc"])
        self.assertEqual((rc, out, err), (0, "", remote_done("hostb") + remote_done("hostc")))
        for machine in ("hostb", "hostc"):
            os.remove(os.path.join(self.db(machine), "QEV.state"))
        rc, out, err = self.run_cmd(["qevstartup", "hostb", "hostc"], stdin="n\ny\n")
        self.assertEqual((rc, err), (0, remote_done("hostc")))
        self.assertEqual(self.started_machines(), ["hostc"])

    def test_unknown_option_and_vak_daemon_control(self):
        # The parser's line only: no usage line follows.
        self.assertEqual(self.run_cmd(["dokstartup", "-x"]), (255, "", "%s: illegal option -- x\n" % ZRADMIN))

        # Under the service controller's control DOK takes its road, QEV never.
        self.write_conf(["ZOR_VAK_DAEMON_CONTROL=Y"], enable_vak="N")
        self.assertEqual(self.run_cmd(["dokstartup", "-f", "hostb"]),
                         (0, "", remote_done("hostb", "DOK", text="Start up DOK on")))


class AllHosts(StartupCase):
    WINDOWS_HOSTS = ["hnotype", "hntx", "hbangnt", "hbangos"]

    def setUp(self):
        super().setUp()
        # hbangos is a computer of the directory whose operating system is
        # Windows NT; hbangnone is one without an operating-system file.
        with open(os.path.join(self.root, "accounts"), "w") as f:
            f.write("computer hbangos\ncomputer hbangnone\n")
        with open(os.path.join(self.root, "hosts", "hbangos", "operatingsystem"), "w") as f:
            f.write("Windows NT 5.2\n")

    def test_all_starts_the_windows_server_hosts_in_file_order(self):
        rc, out, err = self.run_cmd(["qevstartup", "all"], stdin="y\n")
        self.assertEqual((rc, out), (0, ALL_Q))
        self.assertEqual(err, "".join(remote_done(h) for h in self.WINDOWS_HOSTS))
        self.assertEqual(self.started_machines(), sorted(self.WINDOWS_HOSTS))

    def test_no_asks_for_each_host(self):
        rc, out, err = self.run_cmd(["qevstartup", "all"], stdin="n\ny\nn\ny\nn\n")
        self.assertEqual(rc, 0)
        self.assertEqual(out, ALL_Q + "".join("Start up QEV on <%s> ? [y/n] " % h for h in self.WINDOWS_HOSTS))
        self.assertEqual(err, remote_done("hnotype") + remote_done("hbangnt"))
        self.assertEqual(self.started_machines(), ["hbangnt", "hnotype"])

    def test_an_os_text_of_another_system_is_no_windows_host(self):
        with open(os.path.join(self.root, "hosts", "hbangos", "operatingsystem"), "w") as f:
            f.write("Linux 6.1\n")
        rc, _, err = self.run_cmd(["qevstartup", "-f", "all"])
        self.assertEqual((rc, err), (0, "".join(remote_done(h) for h in ["hnotype", "hntx", "hbangnt"])))


class FileChoices(StartupCase):
    """Which shared file and which cluster file are read, shown by the one Windows
    host of the cluster file chosen (tests/fixtures/startup/choice)."""

    def test_table_of_file_choices(self):
        choice = os.path.join(FIXTURES, "choice")
        conf, vak, live = (os.path.join(self.sc.dir, d) for d in ("zconf", "vconf", "live"))
        cases = [
            # ZOR_ENABLE_VAK, vak.shared there, ZOR_LIVE_CONFDIR (None unset, else
            # whether its file is there), the host started
            ("N", True, None, "hostb"),
            ("n", True, True, "hostd"),
            ("N", False, False, "hostb"),
            ("y", True, None, "hostf"),
            ("Y", True, True, "hostg"),
            ("y", False, None, "hostc"),
            ("y", False, True, "hostd"),
            ("y", True, False, "hostf"),
            # Unset: vak.shared when there, but only zor.cluster.<name> files.
            (None, True, None, "hoste"),
            (None, True, True, "hostg"),
            (None, False, None, "hostb"),
            (None, False, False, "hostb"),
        ]
        for enable, vak_shared, live_file, host in cases:
            with self.subTest(enable=enable, vak_shared=vak_shared, live=live_file):
                for d in (conf, vak, live):
                    shutil.rmtree(d, ignore_errors=True)
                shutil.copytree(os.path.join(choice, "conf"), conf)
                shutil.copytree(os.path.join(choice, "vak"), vak)
                shutil.copytree(os.path.join(choice, "live"), live)
                if not vak_shared:
                    os.remove(os.path.join(vak, "vak.shared"))
                if live_file is False:
                    for name in os.listdir(live):
                        os.remove(os.path.join(live, name))
                with open(os.path.join(vak, "vak.conf"), "w") as f:
                    f.write("VAK_CONFDIR=%s\n" % vak)
                lines = ["ZOR_CONFDIR=%s" % conf, "ZOR_VAK_ENVDIR=%s" % vak]
                if live_file is not None:
                    lines.append("ZOR_LIVE_CONFDIR=%s" % live)
                self.write_conf(lines, enable_vak=enable, confdir=False)
                shutil.copy(os.path.join(self.sc.conf, "hosts"), conf)
                shutil.rmtree(os.path.join(self.root, "hosts", host, "services"))
                self.define("QEV", "", host)
                rc, out, err = self.run_cmd(["qevstartup", "-f", "all"])
                # The cluster file's hostd is the official hostd.dom.
                shown = "hostd.dom" if host == "hostd" else host
                self.assertEqual((rc, out, err), (0, "", remote_done(shown, machine=host)))


class Messages(StartupCase):
    def test_set_up_failures(self):
        # The first configuration read of the command already needs ZOR_CONFDIR
        # and ZOR_SERVERDIR; ZOR_BINDIR is the start-up's own.
        self.write_conf(["ZOR_LINK_PATH=/link"])
        self.assertEqual(self.run_cmd(["qevstartup"]),
                         (255, "", "ZOR_BINDIR not defined in %s/zor.conf  or environment\n" % self.sc.conf))
        self.write_conf()

        # On a master candidate the shared file and a cluster that lists this
        # host are needed.
        os.rename(os.path.join(self.sc.conf, "zor.shared"), os.path.join(self.sc.conf, "zor.shared.away"))
        self.assertEqual(self.run_cmd(["qevstartup"]), (255, "", "zr_readshared: Cannot open file\n"))
        os.rename(os.path.join(self.sc.conf, "zor.shared.away"), os.path.join(self.sc.conf, "zor.shared"))
        os.remove(os.path.join(self.sc.conf, "zor.cluster.c1"))
        self.assertEqual(self.run_cmd(["qevstartup"]), (255, "", ""))
        self.assertIsNone(self.state("QEV"))

    def test_path_too_long_reads_as_a_missing_file(self):
        # "<dir>/zor.shared" is 514 bytes, its first 511 name the file "zor.sha"
        # that is there: a path cut to its 512-byte buffer would read that one.
        need = 503 - len(self.sc.dir) - 1
        parts = []
        while need > 0:
            n = min(need, 200)
            if need - n == 1:
                n -= 2  # no part of one character after a separator
            parts.append("d" * n)
            need -= n + 1
        deep = os.path.join(self.sc.dir, *parts)
        self.assertEqual(len(deep), 503)
        os.makedirs(deep)
        shutil.copy(os.path.join(FIXTURES, "zor.shared"), os.path.join(deep, "zor.sha"))
        shutil.copy(os.path.join(FIXTURES, "zor.cluster.c1"), deep)
        shutil.copy(os.path.join(self.sc.conf, "hosts"), deep)
        self.write_conf(["ZOR_CONFDIR=%s" % deep], confdir=False)
        self.assertEqual(self.run_cmd(["qevstartup"]), (255, "", "zr_readshared: Cannot open file\n"))
        self.assertIsNone(self.state("QEV"))


class SlaveOnlyHost(StartupCase):
    master_list = "hostb"

    def test_only_the_local_name_and_no_word(self):
        rc, out, err = self.run_cmd(["qevstartup", "hosta"], stdin="y\n")
        self.assertEqual((rc, out, err), (0, "Start up QEV on <hosta> ? [y/n] ", remote_done("hosta")))
        for args in (["hostb"], ["hosta", "hostb"], ["all"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_cmd(["qevstartup"] + args), (255, "", SLAVE_REFUSAL))
        self.assertEqual(self.started_machines(), ["hosta"])

    def test_missing_files_do_not_matter_without_a_host_word(self):
        os.remove(os.path.join(self.sc.conf, "zor.shared"))
        os.remove(os.path.join(self.sc.conf, "zor.cluster.c1"))
        self.assertEqual(self.run_cmd(["qevstartup"]), (0, "", "Starting up QEV on <hosta> ...... [QEV] done\n"))
        # "all" never reaches the walk here: the missing shared file is not
        # reported, the request is refused.
        self.assertEqual(self.run_cmd(["qevstartup", "-f", "all"]), (255, "", SLAVE_REFUSAL))


class VakMode(StartupCase):
    """ZOR_ENABLE_VAK unset: the grid system's mode, with its vak.conf."""

    def write_vak(self, lines=()):
        vak = os.path.join(self.sc.dir, "vconf")
        os.makedirs(vak, exist_ok=True)
        with open(os.path.join(vak, "vak.conf"), "w") as f:
            f.write("VAK_CONFDIR=%s\n" % vak)
        self.write_conf(["ZOR_VAK_ENVDIR=%s" % vak] + list(lines), enable_vak=None)

    def test_daemon_control_leaves_qev_to_its_service(self):
        # DOK's road under the service controller: tests/e2e/test_vak_startup.py.
        self.write_vak(["ZOR_VAK_DAEMON_CONTROL=Y"])
        self.assertEqual(self.run_cmd(["qevstartup", "-f", "hostb"]), (0, "", remote_done("hostb")))


class ConfFromQev(StartupCase):
    """ZOR_GET_CONF=QEV: the cluster and its hosts come from the master QEV."""

    def test_all_from_the_host_records_of_qev(self):
        cluster = [
            {"name": "hosta", "addr": "127.0.0.2", "role": "master", "type": "LINUX", "server": True},
            {"name": "hostb", "addr": "127.0.0.3", "role": "slave", "type": "NTX86", "server": True},
            {"name": "hostc", "addr": "127.0.0.4", "role": "slave", "type": "NTX86", "server": False},
            {"name": "hoste", "addr": "127.0.0.6", "role": "slave", "type": "NTX86", "server": True,
             "resources": ["vnode"]},
            {"name": "hostf", "addr": "127.0.0.7", "role": "slave", "type": "NTX86", "server": True},
        ]
        qev = FakeQev(self.sc, cluster, cluster="c1", extra={"types": ["LINUX", "NTX86"]})
        self.addCleanup(qev.stop)
        # No shared or cluster file is read.
        os.remove(os.path.join(self.sc.conf, "zor.shared"))
        self.write_conf(["ZOR_GET_CONF=QEV", "ZOR_QEV_PORT=%d" % qev.port, 'ZOR_MASTER_LIST="hosta"'])
        rc, out, err = self.run_cmd(["qevstartup", "-f", "all"])
        self.assertEqual((rc, out, err), (0, "", remote_done("hostb") + remote_done("hostf")))
        # The cluster's name, its record, then every host (the client may ask
        # for the cluster names and the master on its way).
        asked = [e["opcode"] for e in qev.log() if e.get("event") == "request"]
        self.assertEqual([c for c in asked if c in (4, 9, 6)], [4, 9, 6])
        self.assertEqual(qev.requests(9)[0]["body"]["clusterNames"], ["c1"])


if __name__ == "__main__":
    unittest.main()
