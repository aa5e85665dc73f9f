"""Stopping the fakes: SIGTERM ends every fake also when it comes many times
in a row while the fake accepts connections, and the tests' stop of a child
(fakecommon.stop_process) kills one that SIGTERM does not end and fails by
its name within seconds.

Run: python3 -m unittest discover -s tests/peers -p 'test_*.py'
"""

import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fakecommon  # noqa: E402

# Each fake with its input option and a small input of its own.
FAKES = [
    ("fakepuxkd.py", "--script", {"port": 0, "masters": [{"name": "kda", "addr": "127.0.0.2"}]}, "127.0.0.2"),
    ("fakevaksc.py", "--config", {}, "127.0.0.1"),
    ("fakeqev.py", "--scenario", {"hosts": [{"name": "hostA", "addr": "127.0.0.2", "role": "master"}]},
     "127.0.0.2"),
    ("fakedok.py", "--scenario", {"hosts": [{"name": "hostA", "addr": "127.0.0.2"}], "dok_rules": []},
     "127.0.0.2"),
]

ROUNDS = 8          # starts of each fake
SIGNALS = 2000      # SIGTERMs sent in a row at most, as fast as they go
EXIT_WITHIN = 10.0  # seconds a fake has to end after the last one


class RepeatedSigtermTest(unittest.TestCase):
    """A handler that took a lock (setting an Event) hung in about half of
    these rounds: a signal that came while the main thread held the Event's
    lock, in its wait or in the handler of the signal before, waited on that
    lock for ever."""

    def start(self, tmp, script, option, data):
        inp = os.path.join(tmp, "input.json")
        ready = os.path.join(tmp, "ready")
        with open(inp, "w") as f:
            json.dump(data, f)
        if os.path.exists(ready):
            os.remove(ready)
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, script), option, inp,
                                 "--log", os.path.join(tmp, "log"), "--ready-file", ready, "--max-time", "60"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while time.monotonic() < end and proc.poll() is None:
            try:
                with open(ready) as f:
                    text = f.read()
                if text.startswith("ready "):
                    return proc, int(text.split()[1])
            except OSError:
                pass
            time.sleep(0.02)
        proc.kill()
        proc.wait()
        self.fail("%s did not start" % script)

    def test_every_fake_ends_on_sigterm_sent_many_times_while_it_accepts(self):
        for script, option, data, addr in FAKES:
            with self.subTest(fake=script), tempfile.TemporaryDirectory() as tmp:
                for rnd in range(ROUNDS):
                    proc, port = self.start(tmp, script, option, data)
                    busy = threading.Event()
                    # Connections come and go while the signals arrive.
                    def connect(port=port):
                        while not busy.is_set():
                            try:
                                socket.create_connection((addr, port), timeout=0.1).close()
                            except OSError:
                                time.sleep(0.01)
                    t = threading.Thread(target=connect, daemon=True)
                    t.start()
                    time.sleep(0.05)
                    for _ in range(SIGNALS):
                        if proc.poll() is not None:
                            break
                        try:
                            os.kill(proc.pid, signal.SIGTERM)
                        except ProcessLookupError:
                            break
                    try:
                        proc.wait(EXIT_WITHIN)
                        ended = True
                    except subprocess.TimeoutExpired:
                        ended = False
                        proc.kill()
                        proc.wait()
                    busy.set()
                    t.join()
                    self.assertTrue(ended, "%s did not end on repeated SIGTERM (round %d)" % (script, rnd + 1))


class StopProcessTest(unittest.TestCase):
    def stand_in(self, ignore):
        code = ("import signal, sys, time\n"
                "if %r: signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                "print('ready', flush=True)\n"
                "time.sleep(60)\n" % ignore)
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        ready, _, _ = select.select([proc.stdout], [], [], 20)
        self.assertTrue(ready and proc.stdout.readline() == "ready\n", "the stand-in did not start")
        return proc

    def test_a_child_that_ignores_sigterm_is_killed_and_fails_by_name_within_seconds(self):
        proc = self.stand_in(True)
        t0 = time.monotonic()
        with self.assertRaises(AssertionError) as cm:
            fakecommon.stop_process(proc, "stand-in that ignores SIGTERM")
        took = time.monotonic() - t0
        self.assertEqual(str(cm.exception), "stand-in that ignores SIGTERM (pid %d) did not stop on SIGTERM "
                         "within %g s; killed" % (proc.pid, fakecommon.STOP_GRACE))
        self.assertGreaterEqual(took, fakecommon.STOP_GRACE - 0.1)
        self.assertLess(took, fakecommon.STOP_GRACE + 5)
        # Ended and reaped: by the signal that asks a fake for its stacks (which
        # this stand-in does not take) or by SIGKILL.
        self.assertIn(proc.returncode, (-fakecommon.STACK_SIGNAL, -signal.SIGKILL))

    def test_a_child_that_ends_on_sigterm_stops_quietly(self):
        proc = self.stand_in(False)
        t0 = time.monotonic()
        fakecommon.stop_process(proc, "stand-in")
        self.assertLess(time.monotonic() - t0, fakecommon.STOP_GRACE)
        self.assertEqual(proc.returncode, -signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
