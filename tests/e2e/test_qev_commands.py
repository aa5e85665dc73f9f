"""End-to-end scenarios of the QEV commands of zradmin against the fake QEV:
qevlock and qevunlock with their aliases, qevrestart and qevshutdown over named
hosts and over all hosts, the refusal on a host that may name only itself, and the
configuration check of ckconfig, reconfig and qevrestart with the stand-in
checker (tests/peers/bin-demo/qev) exiting with each code it can give.

Each scenario runs the real binary in a temporary directory of its own; the
local host is chosen with VIRTUAL_HOSTNAME and the cluster's host names map to
loopback addresses through the scenario's hosts file.

Run: ZOR_BINARY_DIR=<build dir> python3 tests/e2e/test_qev_commands.py
"""

import errno
import os
import shutil
import struct
import tempfile
import time
import unittest

from e2eutil import ZRADMIN, FakeQev, Scenario

HOSTS = [("hostA", "127.0.0.2"), ("hostB", "127.0.0.3"), ("hostC", "127.0.0.4"),
         ("hostD", "127.0.0.5"), ("hostE", "127.0.0.6")]

# hostA is the master, hostB a slave, hostC never answers, hostD is a vnode host,
# hostE is unavailable (its first record value is 0).
CLUSTER = [
    {"name": "hostA", "addr": "127.0.0.2", "role": "master"},
    {"name": "hostB", "addr": "127.0.0.3", "role": "slave", "master": "hostA"},
    {"name": "hostC", "addr": "127.0.0.4", "role": "silent"},
    {"name": "hostD", "addr": "127.0.0.5", "role": "slave", "master": "hostA", "resources": ["vnode"]},
    {"name": "hostE", "addr": "127.0.0.6", "role": "slave", "master": "hostA", "fields": {"valueA": 0}},
]

REQ_RESTART, REQ_LOCK, REQ_SHUTDOWN = 50, 51, 53
DEFAULT_LOCK = 77760000

CHECKING = "\nChecking configuration files ...\n"
SEPARATOR = "---------------------------------------------------------\n"
NO_ERRORS = "No errors found.\n\n"
WARNINGS = ("No fatal errors found.\n\n"
            "Warning: Some configuration parameters may be incorrect.\n"
            "         They are either ignored or replaced by default values.\n\n")
RESULT_TEXT = {
    0: NO_ERRORS,
    254: WARNINGS,
    255: "There are fatal errors.\n\n",
    248: "Fail to run checking program \n\n",
    1: "Errors found.\n\n",
}
DETAILS_Q = "Do you want to see detailed messages? [y/n] "
DETAILS_Q_CTRL = "Do you want to see the detailed messages? [y/n] "
TIMEOUT = "zr_qevcontrol: Communication time out\n"
DURATION_MSG = "The host locking duration <%s> should be a positive integer\n"

# POSIX ACLs as the kernel keeps them in the system.posix_acl_access (and
# _default) attribute: a little-endian 32-bit version 2, then per entry a 16-bit
# tag, 16-bit rights and a 32-bit id.
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
OTHER_UID = 1234  # an ordinary user's id (and group id)


def acl_755(*named):
    """The ACL attribute of a 0755 file with the (tag, rights, id) entries `named`
    added and a mask of rwx, its entries in the kernel's order."""
    entries = sorted([(ACL_USER_OBJ, 7, 0xFFFFFFFF), (ACL_GROUP_OBJ, 5, 0xFFFFFFFF), (ACL_MASK, 7, 0xFFFFFFFF),
                      (ACL_OTHER, 5, 0xFFFFFFFF)] + list(named))
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


def file_systems_keep_acls():
    """True when a file in the temporary directories takes an access ACL."""
    with tempfile.TemporaryDirectory(prefix="zradmin-qev-acl-") as d:
        probe = os.path.join(d, "probe")
        open(probe, "w").close()
        blob = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", t, p, 0xFFFFFFFF)
                                               for t, p in ((ACL_USER_OBJ, 6), (ACL_GROUP_OBJ, 4), (ACL_OTHER, 4)))
        try:
            os.setxattr(probe, "system.posix_acl_access", blob)
        except OSError as e:
            if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
                return False
            raise
        return True


class QevCase(unittest.TestCase):
    """A scenario with the fake cluster running and the local host `local`."""

    local = "hostA"
    master_list = "hostA hostB"
    cluster = CLUSTER
    rules = ()

    def setUp(self):
        self.assertTrue(os.access(ZRADMIN, os.X_OK), "no zradmin binary at %s" % ZRADMIN)
        self.sc = Scenario(with_conf=False, checker=True, prefix="zradmin-qev-")
        self.addCleanup(self.sc.close)
        self.qev = FakeQev(self.sc, self.cluster, rules=self.rules)
        self.addCleanup(self.qev.stop)
        lines = ["ZOR_QEV_PORT=%d" % self.qev.port, "ZRQ_CONFDIR=%s" % self.sc.conf,
                 "ZRQ_SHAREDIR=%s" % self.sc.conf]
        if self.master_list:
            lines.append('ZOR_MASTER_LIST="%s"' % self.master_list)
        self.conf_lines = lines
        self.sc.write_conf(lines, HOSTS)
        self.sc.extra_env["VIRTUAL_HOSTNAME"] = self.local

    def hosts_asked(self, opcode):
        return [e["host"] for e in self.qev.requests(opcode)]

    def checker_exits(self, code):
        self.sc.extra_env["ZRSTUB_QEV_EXIT"] = str(code)

    def serve_from(self, directory):
        """ZOR_SERVERDIR (the checker's directory) set to `directory`."""
        self.sc.server = directory
        self.sc.write_conf(self.conf_lines, HOSTS)


class Locking(QevCase):
    def test_lock_and_unlock_round(self):
        steps = [
            (["qevlock", "-l", "60"], (0, "Host is locked for 60 seconds\n", ""), (1, 60)),
            (["qevlock"], (255, "", "failed: Host already locked\n"), (1, DEFAULT_LOCK)),
            (["qevunlock"], (0, "Host is unlocked\n", ""), (0, DEFAULT_LOCK)),
            (["qevlock"], (0, "Host is locked\n", ""), (1, DEFAULT_LOCK)),
        ]
        for i, (args, want, fields) in enumerate(steps):
            with self.subTest(step=i, args=args):
                self.assertEqual(self.sc.run(args), want)
                reqs = self.qev.requests(REQ_LOCK)
                self.assertEqual(len(reqs), i + 1)
                body = reqs[-1]["body"]
                self.assertEqual(reqs[-1]["host"], "hostA")
                self.assertEqual((body["op"], body["duration"]), fields)
                self.assertEqual(body["uid"], os.getuid())

    def test_usage_errors_send_nothing(self):
        lock_usage = "Usage:    qevlock     [-l time_seconds] \n"
        cases = [
            (["qevlock", "-l", "0"], DURATION_MSG % "0" + lock_usage),
            (["qevlock", "-l", "-5"], DURATION_MSG % "-5" + lock_usage),
            (["qevlock", "-l", "abc"], DURATION_MSG % "abc" + lock_usage),
            # Beyond what the number reader holds: the same message as a bad text.
            (["qevlock", "-l", "99999999999999999999"], DURATION_MSG % "99999999999999999999" + lock_usage),
            (["qevlock", "60"], lock_usage),
            (["qevunlock", "x"], "Syntax error: too many arguments.\nUsage:    qevunlock   \n"),
            (["qevshutdown", "-v"], "Usage:    qevshutdown [-f] [ host_name ... | all ]\n"),
            (["reconfig", "hostA"], "Usage:    reconfig    [-v] [-f]\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.sc.run(args), (254, "", err))
        self.assertEqual(self.qev.requests(REQ_LOCK), [])
        self.assertEqual(self.qev.requests(REQ_RESTART) + self.qev.requests(REQ_SHUTDOWN), [])
        self.assertEqual(self.sc.checker_runs(), [])

    def test_aliases(self):
        steps = [
            ("zrlockhost", ["60"], (0, "Host is locked for 60 seconds\n", "")),
            ("zrlockhost", ["abc"], (254, "", DURATION_MSG % "abc" + "Usage: zrlockhost [-V] [-h] [duration]\n")),
            ("zrunlockhost", ["x"], (255, "", "Usage: zrunlockhost\n")),
            ("zrunlockhost", [], (0, "Host is unlocked\n", "")),
        ]
        for name, args, want in steps:
            with self.subTest(name=name, args=args):
                self.assertEqual(self.sc.run(args, program=self.sc.alias(name)), want)
        self.assertEqual([(e["body"]["op"], e["body"]["duration"]) for e in self.qev.requests(REQ_LOCK)],
                         [(1, 60), (0, DEFAULT_LOCK)])

        rc, out, err = self.sc.run(["x"], program=self.sc.alias("zrreconfig"))
        self.assertEqual((rc, out), (255, ""))
        self.assertTrue(err.startswith("ZOR 9.1.1, build ") and err.endswith("\nUsage: zrreconfig\n\n"), err)
        self.assertEqual(self.sc.checker_runs(), [])


class HostWalks(QevCase):
    def test_named_hosts_with_a_silent_one(self):
        rc, out, err = self.sc.run(["qevrestart", "hostA", "hostC"])
        self.assertEqual((rc, out), (255, ""))
        self.assertEqual(err, CHECKING + NO_ERRORS + "Restart QEV on <hostA> ...... done\n"
                         "Restart QEV on <hostC> ...... " + TIMEOUT)
        self.assertEqual(self.hosts_asked(REQ_RESTART), ["hostA", "hostC"])

    def test_long_host_name_is_cut(self):
        name = "h" * 70
        rc, _, err = self.sc.run(["qevshutdown", name])
        self.assertEqual(rc, 255)
        self.assertTrue(err.startswith("Shut down QEV on <%s> ...... " % ("h" * 64)), err)

    def test_shutdown_all_asking_each_host(self):
        # No to the question for all hosts: each host is asked; the vnode host is
        # skipped and the unavailable one comes after the header.
        answers = "n\n" + "y\n" + "n\n" + "n\n" + "y\n"
        rc, out, err = self.sc.run(["qevshutdown", "all"], stdin=answers)
        self.assertEqual(rc, 0)
        self.assertEqual(out, "Do you really want to shut down QEVs on all hosts? [y/n] "
                         "Shut down QEV on <hostA> ? [y/n] Shut down QEV on <hostB> ? [y/n] "
                         "Shut down QEV on <hostC> ? [y/n] Shut down QEV on <hostE> ? [y/n] ")
        self.assertEqual(err, "Shut down QEV on <hostA> ...... done\n"
                         "\nTrying unavailable hosts :\n\nShut down QEV on <hostE> ...... done\n")
        self.assertEqual(self.hosts_asked(REQ_SHUTDOWN), ["hostA", "hostE"])
        self.assertEqual(self.sc.checker_runs(), [])

    def test_restart_all_forced(self):
        rc, out, err = self.sc.run(["qevrestart", "-f", "all"])
        self.assertEqual((rc, out), (255, ""))
        self.assertEqual(err, CHECKING + NO_ERRORS + "Restart QEV on <hostA> ...... done\n"
                         "Restart QEV on <hostB> ...... done\nRestart QEV on <hostC> ...... " + TIMEOUT +
                         "\nTrying unavailable hosts :\n\nRestart QEV on <hostE> ...... done\n")
        self.assertEqual(self.hosts_asked(REQ_RESTART), ["hostA", "hostB", "hostC", "hostE"])


class StalledMaster(QevCase):
    # The master answers the host-list request over TCP with a header announcing
    # a 511 MiB body, sends none of it and keeps the connection open.
    rules = [{"host": "hostA", "request": 6, "transport": "tcp", "header_length": 511 << 20}]

    def test_restart_all_gives_up_after_the_receive_time_out(self):
        start = time.monotonic()
        rc, out, err = self.sc.run(["qevrestart", "-f", "all"])
        self.assertLess(time.monotonic() - start, 15)
        self.assertEqual((rc, out), (255, ""))
        self.assertEqual(err, CHECKING + NO_ERRORS + "zr_gethostinfo: Communication time out\nOperation aborted\n")
        self.assertEqual(len(self.qev.requests(6)), 1)
        self.assertEqual(self.hosts_asked(REQ_RESTART), [])


class SlaveOnlyHost(QevCase):
    # hostB is no master candidate and does not take its configuration from QEV.
    local = "hostB"
    master_list = "hostA"

    def test_only_the_local_host_may_be_named(self):
        refusal = (255, "", "Should not operate remote qev from slave only or client host\n")
        self.assertEqual(self.sc.run(["qevrestart", "hostA"]), refusal)
        self.assertEqual(self.sc.run(["qevshutdown", "hostB", "hostA"]), refusal)
        self.assertEqual(self.hosts_asked(REQ_RESTART) + self.hosts_asked(REQ_SHUTDOWN), [])

        # Naming itself works, and the check is skipped off the candidates.
        self.assertEqual(self.sc.run(["qevrestart", "-v", "hostB"]),
                         (0, "", "This host is not a master candidate. Qev configuration check not required.\n"
                                 "Restart QEV on <hostB> ...... done\n"))
        self.assertEqual(self.hosts_asked(REQ_RESTART), ["hostB"])
        self.assertEqual(self.sc.checker_runs(), [])

    def test_ckconfig_is_not_required(self):
        self.assertEqual(self.sc.run(["ckconfig"]),
                         (0, "", "This host is not a master candidate. Qev configuration check not required.\n"))
        self.assertEqual(self.sc.checker_runs(), [])


class ConfigurationCheck(QevCase):
    def assert_checker_runs(self, n):
        runs = self.sc.checker_runs()
        self.assertEqual(len(runs), n)
        for run in runs:
            self.assertEqual(run["argv"], [os.path.join(self.sc.server, "qev"), "-C"])
            self.assertEqual(run["RECONFIG_CHECK"], "TRUE")

    def test_ckconfig_by_exit_code(self):
        for code, text in RESULT_TEXT.items():
            with self.subTest(code=code):
                self.checker_exits(code)
                before = len(self.sc.checker_runs())
                rc, out, err = self.sc.run(["ckconfig"], stdin="n\n")
                self.assertEqual(err, CHECKING + text)
                self.assertEqual((rc, out), (0, "") if code == 0 else (255, DETAILS_Q))
                self.assertEqual(len(self.sc.checker_runs()), before + 1)
        self.assert_checker_runs(len(RESULT_TEXT))
        self.assertEqual(self.qev.requests(REQ_RESTART), [])

    def test_verbose_check_shows_the_checker(self):
        shown_out = "qev -C: reading %s/zor.conf\n" % self.sc.conf
        for code, separator in ((0, SEPARATOR), (254, SEPARATOR), (248, "")):
            with self.subTest(code=code):
                self.checker_exits(code)
                rc, out, err = self.sc.run(["ckconfig", "-v"])
                self.assertEqual(rc, 0 if code == 0 else 255)
                self.assertEqual(out, shown_out)
                self.assertEqual(err, CHECKING + "qev -C: check finished with code %d\n" % code + separator +
                                 RESULT_TEXT[code])

    def test_details_on_request(self):
        self.checker_exits(254)
        rc, out, err = self.sc.run(["ckconfig"], stdin="y\n")
        self.assertEqual(rc, 255)
        self.assertEqual(out, DETAILS_Q + "qev -C: reading %s/zor.conf\n" % self.sc.conf)
        self.assertEqual(err, CHECKING + WARNINGS + CHECKING + "qev -C: check finished with code 254\n" +
                         SEPARATOR + WARNINGS)
        self.assert_checker_runs(2)

    def test_reconfig_of_the_master_candidates(self):
        rc, out, err = self.sc.run(["reconfig"], stdin="y\n")
        self.assertEqual(rc, 0)
        self.assertEqual(out, "Restart only the master candidate hosts? [y/n] ")
        # The candidates by their official names, in the list's order.
        self.assertEqual(err, CHECKING + NO_ERRORS + "Restart QEV on <hosta> ...... done\n"
                         "Restart QEV on <hostb> ...... done\n")
        self.assertEqual(self.hosts_asked(REQ_RESTART), ["hostA", "hostB"])
        self.assert_checker_runs(1)

    def test_reconfig_of_all_hosts(self):
        # Forced (here despite warnings) nobody is asked; a no to the candidates
        # question walks every server host after the all-hosts question.
        all_hosts = ("Restart QEV on <hostA> ...... done\nRestart QEV on <hostB> ...... done\n"
                     "Restart QEV on <hostC> ...... " + TIMEOUT +
                     "\nTrying unavailable hosts :\n\nRestart QEV on <hostE> ...... done\n")
        cases = [
            (254, ["reconfig", "-f"], "", "", WARNINGS),
            (0, ["reconfig"], "n\ny\n",
             "Restart only the master candidate hosts? [y/n] Do you really want to restart QEVs on all hosts? [y/n] ",
             NO_ERRORS),
        ]
        for code, args, stdin, out, check in cases:
            with self.subTest(args=args):
                self.checker_exits(code)
                before = len(self.qev.requests(REQ_RESTART))
                self.assertEqual(self.sc.run(args, stdin=stdin), (255, out, CHECKING + check + all_hosts))
                self.assertEqual(self.hosts_asked(REQ_RESTART)[before:], ["hostA", "hostB", "hostC", "hostE"])

    def test_warnings_ask_before_reconfiguring(self):
        self.checker_exits(254)
        rc, out, err = self.sc.run(["reconfig"], stdin="n\nn\n")
        self.assertEqual((rc, err), (255, CHECKING + WARNINGS + "Reconfiguration aborted.\n"))
        self.assertEqual(out, DETAILS_Q_CTRL + "Do you want to reconfigure? [y/n] ")
        self.assertEqual(self.qev.requests(REQ_RESTART), [])

        # Forced: nobody is asked and the restart goes out despite the warnings.
        rc, out, err = self.sc.run(["qevrestart", "-f", "hostA"])
        self.assertEqual((rc, out, err), (0, "", CHECKING + WARNINGS + "Restart QEV on <hostA> ...... done\n"))
        self.assertEqual(self.hosts_asked(REQ_RESTART), ["hostA"])

    def test_errors_stop_before_any_request(self):
        for code in (255, 248, 1):
            for args in (["reconfig"], ["qevrestart", "hostA"]):
                with self.subTest(code=code, args=args):
                    self.checker_exits(code)
                    rc, out, err = self.sc.run(args, stdin="n\n")
                    self.assertEqual((rc, out, err), (255, DETAILS_Q_CTRL, CHECKING + RESULT_TEXT[code]))
        self.assertEqual(self.qev.requests(REQ_RESTART), [])

    def test_missing_checker(self):
        path = os.path.join(self.sc.server, "qev")
        os.remove(path)
        rc, out, err = self.sc.run(["qevrestart", "-f"])
        self.assertEqual((rc, out, err), (255, "", "%s: No such file or directory\n" % path))
        self.assertEqual(self.qev.requests(REQ_RESTART), [])


class UnsafeChecker(QevCase):
    """A checker that others than its owner and root may change, or replace in its
    directory, is not run: zradmin would run it with its own (root's) rights."""

    def refusal(self, path, directory=None):
        if directory is None:
            return "%s: not run: writable by others than its owner and root\n" % path
        return "%s: not run: its directory %s is writable by others than its owner and root\n" % (path, directory)

    def test_checker_others_may_change_is_not_run(self):
        path = os.path.join(self.sc.server, "qev")
        elsewhere = os.path.join(self.sc.dir, "open")
        os.mkdir(elsewhere)
        os.chmod(elsewhere, 0o777)
        linked = os.path.join(elsewhere, "qev-real")
        with open(path, "rb") as src, open(linked, "wb") as dst:
            dst.write(src.read())
        os.chmod(linked, 0o755)
        cases = [
            # (name, file mode, directory mode, group of the file or None, through a link, message)
            ("world-writable file", 0o757, 0o755, None, False, self.refusal(path)),
            ("world-writable directory", 0o755, 0o777, None, False, self.refusal(path, self.sc.server)),
            ("link into a world-writable directory", 0o755, 0o755, None, True, self.refusal(path, elsewhere)),
        ]
        if os.geteuid() == 0:
            # Root's group may write; another group may not.
            cases.append(("directory writable by root's group", 0o755, 0o775, None, False, None))
            cases.append(("file writable by another group", 0o775, 0o755, 1, False, self.refusal(path)))
        self.checker_exits(0)
        for name, fmode, dmode, group, link, message in cases:
            with self.subTest(name):
                if link:
                    os.remove(path)
                    os.symlink(linked, path)
                if group is not None:
                    os.chown(path, -1, group)
                if not link:
                    os.chmod(path, fmode)
                os.chmod(self.sc.server, dmode)
                before = len(self.sc.checker_runs())
                for args in (["ckconfig", "-v"], ["qevrestart", "-f", "hostA"]):
                    rc, out, err = self.sc.run(args)
                    if message is not None:
                        self.assertEqual((rc, out, err), (255, "", message), args)
                if message is not None:
                    self.assertEqual(len(self.sc.checker_runs()), before)
                else:
                    self.assertEqual(len(self.sc.checker_runs()), before + 2)
                os.chmod(self.sc.server, 0o755)
                if link:
                    os.remove(path)
                    shutil.copy(linked, path)
                if group is not None:
                    os.chown(path, -1, 0)
        self.assertEqual(self.hosts_asked(REQ_RESTART), ["hostA"] if os.geteuid() == 0 else [])

    def test_every_directory_on_the_way_is_checked(self):
        # Each layout in a directory of its own: ("dir", path, mode), ("file", path,
        # mode) (a copy of the stand-in checker) or ("link", path, target), below it.
        def on_way(path, directory):
            return "%s: not run: the directory %s on its way is writable by others than its owner and root\n" % (
                path, directory)

        safe = [("dir", "safe", 0o755), ("file", "safe/qev", 0o755)]
        cases = [
            # (name, layout, server directory, message or None: the checker runs)
            ("a link in a directory open to all, to a safe checker",
             safe + [("dir", "srv", 0o777), ("link", "srv/qev", "../safe/qev")], "srv",
             lambda d: self.refusal(d + "/srv/qev", d + "/srv")),
            ("its directory safe, the parent open to all",
             [("dir", "open", 0o777), ("dir", "open/srv", 0o755), ("file", "open/srv/qev", 0o755)], "open/srv",
             lambda d: on_way(d + "/open/srv/qev", d + "/open")),
            ("the grandparent open to all",
             [("dir", "open", 0o777), ("dir", "open/mid", 0o755), ("dir", "open/mid/srv", 0o755),
              ("file", "open/mid/srv/qev", 0o755)], "open/mid/srv",
             lambda d: on_way(d + "/open/mid/srv/qev", d + "/open")),
            ("a link chain whose middle link lies in a directory open to all",
             safe + [("dir", "open", 0o777), ("link", "open/hop", "../safe/qev"), ("dir", "srv", 0o755),
                     ("link", "srv/qev", "../open/hop")], "srv",
             lambda d: on_way(d + "/srv/qev", d + "/open")),
            # Others cannot replace there what they do not own (as in /tmp). Run as
            # root, the layout is root's.
            ("a sticky directory open to all above the checker",
             [("dir", "sticky", 0o1777), ("dir", "sticky/srv", 0o755), ("file", "sticky/srv/qev", 0o755)],
             "sticky/srv", None),
            ("a link chain whose middle link lies in a sticky directory open to all",
             safe + [("dir", "sticky", 0o1777), ("link", "sticky/hop", "../safe/qev"), ("dir", "srv", 0o755),
                     ("link", "srv/qev", "../sticky/hop")], "srv", None),
        ]
        self.run_layouts(cases)

    def test_sticky_directories_and_access_acls(self):
        # In a sticky directory that others may write, an entry's owner can remove
        # and replace it; write that an access ACL grants counts as the mode's.
        def sticky(path, entry):
            return ("%s: not run: %s belongs to another user in a sticky directory writable by others than its "
                    "owner and root\n" % (path, entry))

        root = {"owner": 0, "group": 0}
        safe = [("dir", "safe", 0o755), ("file", "safe/qev", 0o755)]
        user_write = acl_755((ACL_USER, 7, OTHER_UID))
        cases = [
            ("another user's link in a sticky directory its group may write",
             safe + [("dir", "srv", 0o1770, {"owner": 0, "group": OTHER_UID}),
                     ("link", "srv/qev", "../safe/qev", {"owner": OTHER_UID})], "srv",
             lambda d: sticky(d + "/srv/qev", d + "/srv/qev")),
            ("another user's checker in a sticky directory open to all",
             [("dir", "tmp", 0o1777, root), ("file", "tmp/qev", 0o755, {"owner": OTHER_UID})], "tmp",
             lambda d: sticky(d + "/tmp/qev", d + "/tmp/qev")),
            ("root's link in a sticky directory open to all",
             safe + [("dir", "tmp", 0o1777, root), ("link", "tmp/qev", "../safe/qev", {"owner": 0})], "tmp", None),
            ("a tree owned by another user",
             [("dir", "srv", 0o755, {"owner": OTHER_UID}), ("file", "srv/qev", 0o755, {"owner": OTHER_UID})], "srv",
             None),
            ("its directory root's, with write for a named user",
             [("dir", "srv", 0o755, dict(root, acl=user_write)), ("file", "srv/qev", 0o755)], "srv",
             lambda d: self.refusal(d + "/srv/qev", d + "/srv")),
            ("the checker root's, with write for a named group",
             [("dir", "srv", 0o755), ("file", "srv/qev", 0o755, dict(root, acl=acl_755((ACL_GROUP, 2, OTHER_UID))))],
             "srv", lambda d: self.refusal(d + "/srv/qev")),
            ("ACL entries for root only",
             [("dir", "srv", 0o755, dict(root, acl=acl_755((ACL_USER, 7, 0), (ACL_GROUP, 7, 0)))),
              ("file", "srv/qev", 0o755, dict(root, acl=acl_755((ACL_USER, 7, 0))))], "srv", None),
            ("a default ACL only",
             [("dir", "srv", 0o755, dict(root, default_acl=user_write)), ("file", "srv/qev", 0o755)], "srv", None),
        ]
        self.run_layouts(cases)

    def run_layouts(self, cases):
        """Runs ckconfig and qevrestart with the checker served from each case's
        layout: (name, layout, server directory below the layout, message of the
        refusal from the layout's directory or None: the checker runs). A layout
        is a list of ("dir", path, mode), ("file", path, mode) (a copy of the
        stand-in checker) or ("link", path, target), each with an optional dict
        of "owner", "group" (root's run only), "acl" and "default_acl" (the
        attributes' bytes, written after the mode). Cases that cannot be laid out
        here are left out, and the test then skips, naming them, after the others
        ran."""
        acls = None
        left_out = []
        self.checker_exits(0)
        for i, (name, layout, server, message) in enumerate(cases):
            extras = [item[3] for item in layout if len(item) > 3]
            if any("owner" in x or "group" in x for x in extras) and os.geteuid() != 0:
                left_out.append("%s (its owners need root)" % name)
                continue
            if any("acl" in x or "default_acl" in x for x in extras):
                if acls is None:
                    acls = file_systems_keep_acls()
                if not acls:
                    left_out.append("%s (the file system of %s keeps no POSIX ACLs)" % (name, tempfile.gettempdir()))
                    continue
            with self.subTest(name):
                top = os.path.join(self.sc.dir, "layout%d" % i)
                os.mkdir(top)
                os.chmod(top, 0o755)
                for item in layout:
                    kind, rel, arg = item[:3]
                    extra = item[3] if len(item) > 3 else {}
                    path = os.path.join(top, rel)
                    if kind == "link":
                        os.symlink(arg, path)
                    elif kind == "dir":
                        os.mkdir(path)
                    else:
                        shutil.copy(os.path.join(self.sc.dir, "server", "qev"), path)
                    if "owner" in extra or "group" in extra:
                        os.chown(path, extra.get("owner", -1), extra.get("group", -1), follow_symlinks=False)
                    if kind != "link":
                        os.chmod(path, arg)
                    if "acl" in extra:
                        os.setxattr(path, "system.posix_acl_access", extra["acl"])
                    if "default_acl" in extra:
                        os.setxattr(path, "system.posix_acl_default", extra["default_acl"])
                self.serve_from(os.path.join(top, server))
                runs = len(self.sc.checker_runs())
                restarts = len(self.hosts_asked(REQ_RESTART))
                ckconfig = self.sc.run(["ckconfig", "-v"])
                restart = self.sc.run(["qevrestart", "-f", "hostB"])
                if message is not None:
                    want = (255, "", message(top))
                    self.assertEqual(ckconfig, want)
                    self.assertEqual(restart, want)
                    self.assertEqual(len(self.sc.checker_runs()), runs)
                    self.assertEqual(self.hosts_asked(REQ_RESTART)[restarts:], [])
                else:
                    self.assertEqual(ckconfig[0], 0, ckconfig)
                    self.assertEqual(restart, (0, "", CHECKING + NO_ERRORS + "Restart QEV on <hostB> ...... done\n"))
                    self.assertEqual(len(self.sc.checker_runs()), runs + 2)
                    self.assertEqual(self.hosts_asked(REQ_RESTART)[restarts:], ["hostB"])
        if left_out:
            self.skipTest("%d of %d layouts left out: %s" % (len(left_out), len(cases), "; ".join(left_out)))

    def test_checker_name_with_a_quote_is_refused(self):
        # The server directory 'a"b c' (the environment's ZOR_SERVERDIR reaches the
        # path unchanged) passes the walk, but a command line ends the program name
        # at the quote: "a" beside it, which another user may have put in a
        # directory like /tmp, would run instead with zradmin's rights.
        named = os.path.join(self.sc.dir, 'a"b c')
        os.mkdir(named)
        for path in (os.path.join(self.sc.dir, "a"), os.path.join(named, "qev")):
            shutil.copy(os.path.join(self.sc.server, "qev"), path)
            os.chmod(path, 0o755)
        self.sc.extra_env["ZOR_SERVERDIR"] = named
        self.checker_exits(0)
        refused = CHECKING + "spwanlp: Invalid argument\n"
        self.assertEqual(self.sc.run(["ckconfig", "-v"]), (255, "", refused + SEPARATOR + RESULT_TEXT[255]))
        self.assertEqual(self.sc.run(["qevrestart", "-f", "hostA"]), (255, "", refused + RESULT_TEXT[255]))
        self.assertEqual(self.sc.checker_runs(), [])
        self.assertEqual(self.hosts_asked(REQ_RESTART), [])
        with open(os.path.join(self.sc.logdir, "zradmin.log.hostA.txt")) as f:
            log = f.read()
        self.assertIn("procStart_: the command line cannot carry the program name %s/qev (a double quote in it)"
                      % named, log)
        self.assertIn("checkConfFiles: procStart_(%s/qev) failed cc=83" % named, log)

    def test_sticky_world_writable_directory_runs_the_checker(self):
        # Others cannot replace a file they do not own there (as in /tmp).
        os.chmod(self.sc.server, 0o1777)
        self.checker_exits(0)
        self.assertEqual(self.sc.run(["ckconfig", "-v"])[0], 0)
        self.assertEqual(len(self.sc.checker_runs()), 1)


class MissingDirectories(unittest.TestCase):
    def test_missing_keys_are_named(self):
        sc = Scenario(conf_lines=["ZRQ_CONFDIR=/tmp"], checker=True, prefix="zradmin-qev-")
        self.addCleanup(sc.close)
        self.assertEqual(sc.run(["ckconfig", "-v"]),
                         (255, "", "ZRQ_SHAREDIR is missing or has a syntax error in zor.conf file\n"))
        self.assertEqual(sc.checker_runs(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
