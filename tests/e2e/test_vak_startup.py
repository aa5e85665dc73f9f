"""End-to-end scenarios of dokstartup under the grid system's service controller:
the real zradmin against the fake service controller (tests/peers/fakevaksc.py),
found through VAK_SC_HOST/VAK_SC_PORT or named by the fake kernel
(tests/peers/fakepuxkd.py, reply 50), with the test security plug-in
(zrtestsec.so) in the scenario's VAK_LIBDIR and the stand-in grid shell
(tests/peers/bin/vaksh) in its VAK_BINDIR.

Each scenario has its own directory with zor.conf (ZOR_VAK_DAEMON_CONTROL=Y,
ZOR_ENABLE_VAK unset), zor.sudoers, vak.conf (where VAK_BINDIR is read in this
mode) and ZORWIN_ROOT; the local host is
hosta, the cluster is tests/fixtures/startup/zor.cluster.c1.

Run: ZOR_BINARY_DIR=<build dir> python3 tests/e2e/test_vak_startup.py
"""

import itertools
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

from e2eutil import BINARY_DIR, PEERS, TOP, ZRADMIN, Scenario, stop_process

FIXTURES = os.path.join(TOP, "tests", "fixtures", "startup")
FAKEVAKSC = os.path.join(PEERS, "fakevaksc.py")
FAKEPUXKD = os.path.join(PEERS, "fakepuxkd.py")
VAKSH = os.path.join(PEERS, "bin", "vaksh")
PLUGIN = os.path.join(BINARY_DIR, "plugins", "zrtestsec.so")

HOSTS = ["hosta", "hostb", "hostc", "hostd", "hjob", "hac", "hVn", "hnosrv", "hnotype", "hntx", "hlinux",
         "hbangnt", "hbangos", "hbangnone"]
ADMIN = ("vadmin", "vsecret")
USER = ("alice", "apw")

ENABLED = "ZOR_VAK_DAEMON_CONTROL is enabled in zor.conf"
WRONG_ADMIN = ("The cluster is using VAK Service Controller to manage DOK.\n"
               "The configured  ZOR_VAK_ADMIN_USER/ZOR_VAK_ADMIN_PASSWD in zor.sudoers is not correct.\n")
MUST_LOG_ON = ("The cluster is using VAK Service Controller to manage  DOK.\n"
               "You must log on to the VAK cluster.\n")
NO_VAKSH = 'Cannot run vaksh. Run "vaksh user logon" to log on manually.\n'


def starting(host, result="done", what="DOK"):
    return "VAK Service Controller is now starting %s on <%s> ...... %s\n" % (what, host, result)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# zor.sudoers counts only when the administrators (root) own it, and only root can
# give it to them: the cases that read the administrator's credentials from it
# need root.
IS_ROOT = os.geteuid() == 0
NEEDS_ROOT = "needs root: zor.sudoers is read only when root owns it"


class Peer:
    """A fake started as a process, its port from its ready file, its JSON log."""

    def __init__(self, argv, ready, log):
        self.argv = argv
        self.log_path = log
        for stale in (ready, log):
            if os.path.exists(stale):
                os.remove(stale)
        self.proc = subprocess.Popen(argv + ["--log", log, "--ready-file", ready, "--max-time", "120"],
                                     stdout=subprocess.DEVNULL)
        self.port = 0
        deadline = time.time() + 30
        while time.time() < deadline and self.proc.poll() is None:
            try:
                with open(ready) as f:
                    text = f.read()
                if text.startswith("ready "):
                    self.port = int(text.split()[1])
                    return
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("%s did not start" % argv[1])

    def log(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        """Ends the fake; AssertionError (it was killed) when SIGTERM did not."""
        stop_process(self.proc, os.path.basename(self.argv[1]))


class VakStartupCase(unittest.TestCase):
    """The scenario's directories; the fake controller is started by each test
    with the services and statuses it needs."""

    def setUp(self):
        self.assertTrue(os.access(ZRADMIN, os.X_OK), "no zradmin binary at %s" % ZRADMIN)
        self.assertTrue(os.path.exists(PLUGIN), "no test plug-in at %s" % PLUGIN)
        self.sc = Scenario(with_conf=False, prefix="zradmin-vakstartup-")
        self.addCleanup(self.sc.close)
        d = self.sc.dir
        self.vakconf, self.vakbin, self.libdir, self.secure = (
            os.path.join(d, n) for n in ("vconf", "vakbin", "vaklib", "secure"))
        for p in (self.vakconf, self.vakbin, self.libdir, self.secure):
            os.makedirs(p)
        os.symlink(VAKSH, os.path.join(self.vakbin, "vaksh"))
        os.symlink(PLUGIN, os.path.join(self.libdir, "zrtestsec.so"))
        self.cred_file = os.path.join(d, "credential")
        self.vaksh_log = os.path.join(d, "vaksh.log")
        for name in ("zor.shared", "zor.cluster.c1"):
            shutil.copy(os.path.join(FIXTURES, name), self.sc.conf)
        for where in (self.sc.conf, self.vakconf):
            with open(os.path.join(where, "hosts"), "w") as f:
                f.write("127.0.0.1 localhost\n")
                for i, name in enumerate(HOSTS):
                    f.write("127.0.0.%d %s\n" % (i + 2, name))
                f.write("127.0.0.60 kda\n")
        self.sc.extra_env.update({
            "VIRTUAL_HOSTNAME": "hosta",
            "ZRSTUB_VAKSH_LOG": self.vaksh_log,
            "ZRSTUB_VAKSH_CRED_FILE": self.cred_file,
            "ZRSTUB_VAKSH_CRED_USER": USER[0],
            "ZRSTUB_VAKSH_CRED_PASSWORD": USER[1],
        })
        self.write_conf()
        self.write_vak()
        self.write_sudoers(ADMIN)

    def write_conf(self, enable_vak=None, control="Y"):
        lines = ["ZOR_CONFDIR=%s" % self.sc.conf, "ZOR_SERVERDIR=%s" % self.sc.server,
                 "ZOR_LOGDIR=%s" % self.sc.logdir, "ZOR_VAK_ENVDIR=%s" % self.vakconf,
                 "ZOR_SECUREDIR=%s" % self.secure, "ZOR_VAK_DAEMON_CONTROL=%s" % control]
        if enable_vak is not None:
            lines.insert(0, "ZOR_ENABLE_VAK=%s" % enable_vak)
        with open(os.path.join(self.sc.conf, "zor.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def write_vak(self, lines=()):
        with open(os.path.join(self.vakconf, "vak.conf"), "w") as f:
            f.write("VAK_CONFDIR=%s\nVAK_BINDIR=%s\nVAK_LIBDIR=%s\nVAK_SEC_PLUGIN=zrtestsec\nVAK_SEC_CONF=\"credfile=%s\"\n"
                    "VAK_CONNECT_TIMEOUT=2\nVAK_READ_TIMEOUT=5\n" % (self.vakconf, self.vakbin, self.libdir, self.cred_file))
            for line in lines:
                f.write(line + "\n")

    def write_sudoers(self, admin):
        with open(os.path.join(self.secure, "zor.sudoers"), "w") as f:
            if admin is not None:
                f.write("ZOR_VAK_ADMIN_USER=%s\nZOR_VAK_ADMIN_PASSWD=%s\n" % admin)

    def start_sc(self, services=None, **config):
        if services is None:
            services = [{"name": "dok", "state": 3, "start_type": 0}]
        config.setdefault("users", dict([ADMIN, USER]))
        config["services"] = services
        path = os.path.join(self.sc.dir, "vaksc.json")
        with open(path, "w") as f:
            json.dump(config, f)
        fake = Peer([sys.executable, FAKEVAKSC, "--config", path], os.path.join(self.sc.dir, "vaksc.ready"),
                    os.path.join(self.sc.dir, "vaksc.log"))
        self.addCleanup(fake.stop)
        self.sc.extra_env.update({"VAK_SC_HOST": "127.0.0.1", "VAK_SC_PORT": str(fake.port)})
        return fake

    def requests(self, fake, op=None):
        return [e for e in fake.log() if e.get("event") == "request" and (op is None or e["op"] == op)]

    def ops_by_connection(self, fake):
        conns = {}
        for e in self.requests(fake):
            conns.setdefault(e["conn"], []).append(e["op"])
        return [conns[k] for k in sorted(conns)]

    def started_hosts(self, fake):
        return [e["body"]["host"] for e in self.requests(fake, 18)]

    def vaksh_runs(self):
        if not os.path.exists(self.vaksh_log):
            return []
        with open(self.vaksh_log) as f:
            return [json.loads(line)["argv"] for line in f if line.strip()]

    def run_cmd(self, args, stdin=""):
        return self.sc.run(args, stdin=stdin)


@unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
class Roads(VakStartupCase):
    def test_which_road(self):
        fake = self.start_sc()
        # ZOR_ENABLE_VAK "n" (any case): the Windows-service road, which finds no
        # DOK service in this machine's database.
        self.write_conf(enable_vak="n", control="y")
        self.assertEqual(self.run_cmd(["dokstartup"]), (0, "", "Starting up DOK on <hosta> ...... [DOK] failed\n"))
        # qevstartup never asks the controller.
        self.write_conf(control="y")
        self.assertEqual(self.run_cmd(["qevstartup"]), (0, "", "Starting up QEV on <hosta> ...... [QEV] failed\n"))
        self.assertEqual(self.requests(fake), [])
        # "y" with ZOR_ENABLE_VAK unset: the controller's road.
        self.assertEqual(self.run_cmd(["dokstartup"]), (0, "", starting("hosta")))
        self.assertEqual(self.started_hosts(fake), ["hosta"])


class Refusals(VakStartupCase):
    def test_query_failures(self):
        self.sc.extra_env.update({"VAK_SC_HOST": "127.0.0.1", "VAK_SC_PORT": str(free_port())})
        self.assertEqual(self.run_cmd(["dokstartup"]), (
            255, "", ENABLED + ".\nQuery VAK Service Controller failed, <VAKSC does not respond>. "
                               "Refer to vaksc log files for troubleshooting information.\n"))
        # No VAK_SC_HOST and no kernel to ask.
        del self.sc.extra_env["VAK_SC_HOST"], self.sc.extra_env["VAK_SC_PORT"]
        self.write_vak(["VAK_MASTER_LIST=\"kda\"", "VAK_KD_PORT=%d" % free_port()])
        self.assertEqual(self.run_cmd(["dokstartup"]), (
            255, "", ENABLED + ".\nCannot contact the master host. "
                               "Refer to qev or puxkd log files for troubleshooting information\n"))

    def test_dripping_controller_times_out(self):
        # A reply of 40 announced bytes at 0.5 s a byte, against a read time-out
        # of 1 s: the query ends with the time-out, not 34 s later (a time-out
        # per byte); the bound leaves a loaded machine room to start zradmin.
        self.start_sc(rules={"8": {"drip_ms": 500, "length": 40}})
        self.write_vak(["VAK_READ_TIMEOUT=1"])
        t0 = time.monotonic()
        self.assertEqual(self.run_cmd(["dokstartup"]), (
            255, "", ENABLED + ".\nQuery VAK Service Controller failed, <Operation timed out>. "
                               "Refer to vaksc log files for troubleshooting information.\n"))
        self.assertLess(time.monotonic() - t0, 10.0)

    def test_service_checks(self):
        cases = [
            ([], ENABLED + ", but <DOK> is not configured as VAK Service.\n"),
            ([{"name": "dok", "state": 3, "start_type": 1}],
             ENABLED + ", but <DOK> is not configured for AUTOMATIC startup in dok.xml\n"),
            ([{"name": "dok", "state": 6, "start_type": 0}],
             ENABLED + ", but <dok> service is not running. Current state: <HANG>\n"
                       "Refer to vaksc and dok log files for troubleshooting information.\n"),
        ]
        for services, err in cases:
            with self.subTest(services=services):
                fake = self.start_sc(services)
                self.assertEqual(self.run_cmd(["dokstartup"]), (255, "", err))
                self.assertEqual([(e["op"], e["name"]) for e in self.requests(fake)], [(8, "dok")])
                fake.stop()


class Credentials(VakStartupCase):
    @unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
    def test_administrator_credentials(self):
        fake = self.start_sc()
        self.assertEqual(self.run_cmd(["dokstartup", "-f", "hostb", "hostc"]),
                         (0, "", starting("hostb") + starting("hostc")))
        # The query, the test logon (two rounds) and its logoff, then per host a
        # logon, the start request and the logoff.
        self.assertEqual(self.ops_by_connection(fake),
                         [[8], [12, 12, 14], [12, 12, 18, 14], [12, 12, 18, 14]])
        self.assertEqual({e.get("token_user") for e in self.requests(fake, 12)}, {ADMIN[0]})
        # The test logon is made with the password itself.
        test_conn = self.requests(fake, 14)[0]["conn"]
        self.assertFalse(any(e.get("credential") for e in self.requests(fake, 12) if e["conn"] == test_conn))
        self.assertEqual([e["body"]["service"] for e in self.requests(fake, 18)], ["dok", "dok"])
        self.assertEqual(self.vaksh_runs(), [])

    @unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
    def test_wrong_administrator_password_falls_back_to_the_plugin_credential(self):
        fake = self.start_sc()
        self.write_sudoers((ADMIN[0], "wrong"))
        # A credential saved by an earlier logon of the shell.
        subprocess.run([VAKSH, "user", "logon"], env=self.sc.env(), check=True)
        os.remove(self.vaksh_log)
        self.assertEqual(self.run_cmd(["dokstartup"]), (0, "", WRONG_ADMIN + starting("hosta")))
        control_conn = self.requests(fake, 18)[0]["conn"]
        logons = [e for e in self.requests(fake, 12) if e["conn"] == control_conn]
        self.assertTrue(logons and all(e.get("credential") and e["token_user"] == USER[0] for e in logons))
        self.assertEqual(self.vaksh_runs(), [])

    def test_no_credential_runs_the_shell(self):
        fake = self.start_sc()
        self.write_sudoers(None)
        self.assertEqual(self.run_cmd(["dokstartup"]), (0, "", MUST_LOG_ON + starting("hosta")))
        self.assertEqual(self.vaksh_runs(), [["user", "logon"]])
        control_conn = self.requests(fake, 18)[0]["conn"]
        self.assertTrue(all(e.get("credential") for e in self.requests(fake, 12) if e["conn"] == control_conn))

        # The shell ran but left no credential: refused after it.
        os.remove(self.cred_file)
        del self.sc.extra_env["ZRSTUB_VAKSH_CRED_FILE"]
        self.assertEqual(self.run_cmd(["dokstartup"]), (255, "", MUST_LOG_ON))
        self.assertEqual(len(self.vaksh_runs()), 2)

    @unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
    def test_missing_shell(self):
        self.start_sc()
        self.write_sudoers((ADMIN[0], "wrong"))
        os.remove(os.path.join(self.vakbin, "vaksh"))
        self.assertEqual(self.run_cmd(["dokstartup"]), (255, "", WRONG_ADMIN + MUST_LOG_ON + NO_VAKSH))

    def test_shell_path_too_long_counts_as_missing(self):
        # "<dir>/vaksh" of 257 characters whose first 256 name "<dir>/vaks",
        # which is there: a cut path would run that one.
        self.start_sc()
        self.write_sudoers(None)
        need = 257 - len("/vaksh") - len(self.sc.dir) - 1
        deep = os.path.join(self.sc.dir, "b" * need)
        os.makedirs(deep)
        os.symlink(VAKSH, os.path.join(deep, "vaks"))
        self.vakbin = deep
        self.write_vak()
        self.assertEqual(self.run_cmd(["dokstartup"]), (255, "", MUST_LOG_ON + NO_VAKSH))
        self.assertEqual(self.vaksh_runs(), [])


    def test_shell_name_with_a_quote_is_refused(self):
        # VAK_BINDIR 'a"b c' from the environment: a command line ends the program
        # name at the quote, and "a" beside it would run in the shell's place.
        self.start_sc()
        self.write_sudoers(None)
        named = os.path.join(self.sc.dir, 'a"b c')
        os.mkdir(named)
        os.symlink(VAKSH, os.path.join(named, "vaksh"))
        os.symlink(VAKSH, os.path.join(self.sc.dir, "a"))
        self.sc.extra_env["VAK_BINDIR"] = named
        self.assertEqual(self.run_cmd(["dokstartup"]), (255, "", MUST_LOG_ON + NO_VAKSH))
        self.assertEqual(self.vaksh_runs(), [])
        with open(os.path.join(self.sc.logdir, "zradmin.log.hosta.txt")) as f:
            log = f.read()
        self.assertIn("procStart_: the command line cannot carry the program name %s/vaksh (a double quote in it)"
                      % named, log)
        self.assertIn("runVakshLogon: procStart_(%s/vaksh) failed cc=83" % named, log)

# Places of the shell or the plug-in: (name, directories below the case's
# directory with their modes, the file writable by all, the file another user's,
# the reason logged with '@' the case's directory and '#' the file). The last
# is safe.
OTHER_UID = 1234
PLACES = [
    ("its directory writable by all", [("open", 0o777)], False, False,
     "its directory @/open is writable by others than its owner and root"),
    ("the file writable by all", [("lib", 0o755)], True, False, "writable by others than its owner and root"),
    ("its parent writable by all", [("open", 0o777), ("open/lib", 0o755)], False, False,
     "the directory @/open on its way is writable by others than its owner and root"),
    ("another user's file in a sticky directory writable by all", [("tmp", 0o1777)], False, True,
     "# belongs to another user in a sticky directory writable by others than its owner and root"),
    ("safe", [("lib", 0o755)], False, False, ""),
]


class UnsafePlaces(VakStartupCase):
    """The shell and the plug-in run as root: in a place that others could change
    neither is run or loaded, the command says what it says when they are missing,
    and the reason is in zradmin's log."""

    def lay_out(self, row, place, name, content, mode):
        """The file `name` laid out in `place` below a directory of its own; its
        path and the case's directory."""
        _, dirs, open_file, other, _ = place
        base = os.path.join(self.sc.dir, "place%d" % row)
        os.mkdir(base)
        where = base
        for rel, dir_mode in dirs:
            where = os.path.join(base, rel)
            os.mkdir(where)
            os.chmod(where, dir_mode)
        path = os.path.join(where, name)
        with open(path, "wb") as f:
            f.write(content)
        if other:
            os.chown(path, OTHER_UID, OTHER_UID)
        os.chmod(path, (0o777 if mode & 0o111 else 0o666) if open_file else mode)
        return path, base

    def log_text(self):
        path = os.path.join(self.sc.logdir, "zradmin.log.hosta.txt")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def each_place(self, check):
        left_out = []
        for row, place in enumerate(PLACES):
            if place[3] and not IS_ROOT:
                left_out.append(place[0] + " (needs root: a file of another user)")
                continue
            with self.subTest(place=place[0]):
                check(row, place)
        if left_out:
            self.skipTest("%d of %d places left out: %s" % (len(left_out), len(PLACES), "; ".join(left_out)))

    def test_shell_that_others_could_change_is_not_run(self):
        fake = self.start_sc()
        self.write_sudoers(None)
        wrapper = ("#!/bin/sh\nexec %s %s \"$@\"\n" % (sys.executable, VAKSH)).encode()

        def check(row, place):
            if os.path.exists(self.cred_file):
                os.remove(self.cred_file)
            shell, base = self.lay_out(row, place, "vaksh", wrapper, 0o755)
            self.vakbin = os.path.dirname(shell)
            self.write_vak()
            runs = len(self.vaksh_runs())
            got = self.run_cmd(["dokstartup"])
            reason = place[4].replace("@", base).replace("#", shell)
            if reason:
                self.assertEqual(got, (255, "", MUST_LOG_ON + NO_VAKSH))
                self.assertEqual(len(self.vaksh_runs()), runs)
                self.assertIn("runVakshLogon: %s: not run: %s\n" % (shell, reason), self.log_text())
            else:
                self.assertEqual(got, (0, "", MUST_LOG_ON + starting("hosta")))
                self.assertEqual(self.vaksh_runs()[runs:], [["user", "logon"]])
                self.assertEqual(self.started_hosts(fake), ["hosta"])

        self.each_place(check)

    def test_plugin_that_others_could_change_is_not_loaded(self):
        fake = self.start_sc()
        with open(PLUGIN, "rb") as f:
            plugin_bytes = f.read()
        # As root the administrator's credentials of zor.sudoers are tried first
        # through the controller's logon, which loads the plug-in too.
        admin = ADMIN if IS_ROOT else None
        first = WRONG_ADMIN if IS_ROOT else ""

        def check(row, place):
            self.write_sudoers((admin[0], admin[1]) if admin else None)
            if os.path.exists(self.cred_file):
                os.remove(self.cred_file)
            plugin, base = self.lay_out(row, place, "zrtestsec.so", plugin_bytes, 0o644)
            self.libdir = os.path.dirname(plugin)
            self.write_vak()
            logons = len(self.requests(fake, 12))
            got = self.run_cmd(["dokstartup"])
            reason = place[4].replace("@", base).replace("#", plugin)
            if reason:
                # The shell ran and left a credential, but no plug-in reads it.
                self.assertEqual(got, (255, "", first + MUST_LOG_ON))
                self.assertEqual(len(self.requests(fake, 12)), logons)
                self.assertIn("loadSecPlugin: %s: not loaded: %s\n" % (plugin, reason), self.log_text())
            else:
                self.assertEqual(got, (0, "", (starting("hosta") if IS_ROOT else MUST_LOG_ON + starting("hosta"))))
                self.assertGreater(len(self.requests(fake, 12)), logons)

        self.each_place(check)

    def test_plugin_path_the_loader_would_rewrite_is_not_loaded(self):
        # The dynamic loader expands $PLATFORM and $ORIGIN in a path: the walk of
        # the name as written would pass another file than the one loaded as
        # root. "<dir>/$PLATFORM" as written is safe, its expansion open to all
        # and holding a plug-in anyone may replace; "$ORIGIN/plugins" names
        # zradmin's own safe test plug-in. Neither loads; the log says why.
        fake = self.start_sc()
        with open(PLUGIN, "rb") as f:
            plugin_bytes = f.read()
        platform = loader_platform()
        base = os.path.join(self.sc.dir, "tokens")
        os.mkdir(base)
        written = os.path.join(base, "$PLATFORM")
        os.mkdir(written)
        with open(os.path.join(written, "zrtestsec.so"), "wb") as f:
            f.write(plugin_bytes)
        if platform:
            expanded = os.path.join(base, platform)
            os.mkdir(expanded)
            os.chmod(expanded, 0o777)
            path = os.path.join(expanded, "zrtestsec.so")
            with open(path, "wb") as f:
                f.write(plugin_bytes)
            if IS_ROOT:
                os.chown(path, OTHER_UID, OTHER_UID)
            os.chmod(path, 0o666)
        # As root the administrator's road (zor.sudoers) comes first, then the
        # saved credential's; without it, the saved credential's alone.
        roads = [ADMIN, None] if IS_ROOT else [None]
        for admin, (libdir, token) in itertools.product(roads, ((written, "$PLATFORM"), ("$ORIGIN/plugins", "$ORIGIN"))):
            with self.subTest(libdir=libdir, administrator=admin is not None):
                self.write_sudoers(admin)
                if os.path.exists(self.cred_file):
                    os.remove(self.cred_file)
                self.libdir = libdir
                self.write_vak()
                logons = len(self.requests(fake, 12))
                first = WRONG_ADMIN if admin else ""
                self.assertEqual(self.run_cmd(["dokstartup"]), (255, "", first + MUST_LOG_ON))
                self.assertEqual(len(self.requests(fake, 12)), logons)
                self.assertIn("loadSecPlugin: %s/zrtestsec.so: not loaded: it holds %s, which the dynamic loader "
                              "may expand to another path than the one checked\n" % (libdir, token), self.log_text())


def loader_platform():
    """What the dynamic loader puts for $PLATFORM: its own word (ld.so
    --list-diagnostics), which may replace the kernel's ("haswell" on some
    x86-64), else the kernel's AT_PLATFORM; "" when neither is known."""
    loader = ""
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1]
            if os.path.basename(path).startswith("ld-linux") or os.path.basename(path).startswith("ld64"):
                loader = path
                break
    for argv, key in (([loader, "--list-diagnostics"], "dl_platform="), (["/bin/true"], "AT_PLATFORM:")):
        if not argv[0]:
            continue
        env = dict(os.environ, LD_SHOW_AUXV="1")
        try:
            out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=10).stdout
        except (OSError, subprocess.SubprocessError):
            continue
        for line in out.splitlines():
            if line.startswith(key):
                return line[len(key):].strip().strip('"')
    return ""


@unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
class Hosts(VakStartupCase):
    def test_controller_statuses(self):
        # 30 (not in the block list) counts as done; another status is its text,
        # in angle brackets for the local host.
        fake = self.start_sc(control_status_by_host={"hosta": 30, "hostb": 30, "hostc": 25})
        self.assertEqual(self.run_cmd(["dokstartup"]), (0, "", starting("hosta")))
        self.assertEqual(self.run_cmd(["dokstartup", "-f", "hostb", "hostc", "hostd"]), (
            0, "", starting("hostb") + starting("hostc", "No such allocated resource of specified service")))
        fake.stop()
        fake = self.start_sc(control_status=5)
        self.assertEqual(self.run_cmd(["dokstartup"]),
                         (0, "", starting("hosta", "<Service already exists>")))

    def test_a_late_start_reply_still_logs_off(self):
        # hostb's start reply comes 3 s late, past the read time-out of 2 s but
        # within that of the log-off after it: the start fails with the
        # time-out (which ends the walk of the named hosts), and hostb's
        # connection still carries the log-off that ends its session (the late
        # reply is read and dropped first). A log-off on the connection out of
        # step failed at once and sent nothing, and its 8 ("VAKSC does not
        # respond") replaced the time-out.
        fake = self.start_sc(rules={"18": {"delay": 3.0, "host": "hostb"}})
        self.write_vak(["VAK_READ_TIMEOUT=2"])
        result = self.run_cmd(["dokstartup", "-f", "hostb", "hostc"])
        self.assertEqual(self.ops_by_connection(fake), [[8], [12, 12, 14], [12, 12, 18, 14]])
        self.assertEqual(result, (0, "", starting("hostb", "Operation timed out")))
        self.assertEqual(self.started_hosts(fake), ["hostb"])

    def test_named_hosts_and_refusals(self):
        fake = self.start_sc()
        ask = "Start DOK on <%s> ? [y/n] "
        rc, out, err = self.run_cmd(["dokstartup", "hostb", "hostc", "hostd"], stdin="y\nn\ny\n")
        self.assertEqual((rc, out, err), (0, ask % "hostb" + ask % "hostc", starting("hostb")))
        cases = [
            (["a@b", "hostb"], "<a@b> is a remote host: You do not have permission to do this operation\n"),
            (["nosuchhost", "hostb"], starting("nosuchhost", "failed: Bad host name")),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_cmd(["dokstartup", "-f"] + args), (0, "", err))
        self.assertEqual(self.started_hosts(fake), ["hostb"])

    def test_all_walks_the_windows_server_hosts(self):
        fake = self.start_sc()
        walked = ["hjob", "hac", "hVn", "hnotype", "hntx", "hbangnt"]
        rc, out, err = self.run_cmd(["dokstartup", "all"], stdin="y\n")
        self.assertEqual(out, "VAK Service Controller will now start DOK(s). Do you want to start the daemon "
                              "on all hosts? [y/n]")
        self.assertEqual((rc, err), (0, "".join(starting(h) for h in walked)))
        self.assertEqual(self.started_hosts(fake), [h.lower() for h in walked])

        # A no asks for each host; the first no ends the walk.
        rc, out, err = self.run_cmd(["dokstartup", "all"], stdin="n\ny\nn\ny\n")
        self.assertEqual((rc, err), (0, starting("hjob")))
        self.assertTrue(out.endswith("Start DOK on <hjob> ? [y/n] Start DOK on <hac> ? [y/n] "))


@unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
class KernelNamesTheController(VakStartupCase):
    def test_reply_50_names_the_fake(self):
        fake = self.start_sc()
        del self.sc.extra_env["VAK_SC_HOST"], self.sc.extra_env["VAK_SC_PORT"]
        script = os.path.join(self.sc.dir, "puxkd.json")
        with open(script, "w") as f:
            json.dump({"masters": [{"name": "kda", "addr": "127.0.0.60", "role": "listen"}],
                       "users": dict([ADMIN, USER]),
                       "clients": [["VAK_SERVICE_CONTROLLER", "svc", "x=127.0.0.1:%d" % fake.port]]}, f)
        kd = Peer([sys.executable, FAKEPUXKD, "--script", script], os.path.join(self.sc.dir, "puxkd.ready"),
                  os.path.join(self.sc.dir, "puxkd.log"))
        self.addCleanup(kd.stop)
        self.write_vak(["VAK_MASTER_LIST=\"kda\"", "VAK_KD_PORT=%d" % kd.port])
        self.assertEqual(self.run_cmd(["dokstartup"]), (0, "", starting("hosta")))
        self.assertIn(49, [e.get("op") for e in kd.log() if e.get("event") == "request"])
        self.assertEqual(self.started_hosts(fake), ["hosta"])


if __name__ == "__main__":
    unittest.main()
