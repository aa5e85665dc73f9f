"""Tests of the fake DOK: hand-built request bytes, its replies, its rules and its log.

Run: python3 -m unittest discover -s tests/peers -p 'test_*.py'
"""

import hashlib
import json
import os
import socket
import struct
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fakecommon  # noqa: E402

FAKE = os.path.join(HERE, "fakedok.py")


def W(*words):
    return b"".join(struct.pack(">I", w & 0xFFFFFFFF) for w in words)


def S(text):
    data = text.encode()
    return W(len(data)) + data + b"\0" * ((4 - len(data) % 4) % 4)


def header(opcode, refcode, length, version=27, flags=0):
    return W((opcode << 16) | refcode, version << 24, length, flags)


def strict_header(opcode, refcode, length, pid, version=27, flags=0):
    w1, w2 = (opcode << 16) | refcode, version << 24
    return W(w1, w2, length, flags, pid, (w1 ^ length ^ pid) | (w2 ^ flags))


def auth(kind=0, cred=b""):
    body = W(1000, 0) + S("alice") + W(kind)
    if kind in (2, 3, 4):
        body += W(len(cred), len(cred)) + cred + b"\0" * ((4 - len(cred) % 4) % 4)
    else:
        body += W(8, len(cred))
    return body + W(1)


def conn_body(kind=0, cred=b"", data=b"", tokens=b"", ntokens=0, option=0):
    pad = b"\0" * ((4 - len(data) % 4) % 4)
    return auth(kind, cred) + W(ntokens) + tokens + W(len(data), len(data)) + data + pad + W(option)


def token():
    t = W(53, 4, 24, 7, 8) + b"12345678" + W(1000, 100, 200, 1) + S("cell.example") + W(3, 3) + b"xyz\0"
    return W(4 + len(t)) + t


class Fake(fakecommon.FakeProcess):
    """A fake DOK process over one scenario, with its log."""

    def __init__(self, scenario, extra_args=()):
        super().__init__("dok.log")
        self.start(FAKE, "fake DOK", scenario, ["--max-time", "60", *extra_args], ready_timeout=20)

    def log(self, event=None):
        return [e for e in self.entries() if event is None or e["event"] == event]

    def connect(self, addr="127.0.0.2"):
        s = socket.create_connection((addr, self.port), timeout=5)
        return s

    def wait_log(self, event, n, timeout=5):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = self.log(event)
            if len(got) >= n:
                return got
            time.sleep(0.02)
        return self.log(event)


def recv_exact(s, n, timeout=5):
    s.settimeout(timeout)
    data = b""
    pieces = 0
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
        pieces += 1
    return data, pieces


HOSTS = [{"name": "hostA", "addr": "127.0.0.2"}, {"name": "hostB", "addr": "127.0.0.3"},
         {"name": "hostC", "addr": "127.0.0.4", "role": "silent"},
         {"name": "hostD", "addr": "127.0.0.5", "role": "absent"}]


class FakeDokTest(unittest.TestCase):
    def start(self, rules=(), extra_args=(), **scen):
        scenario = {"hosts": HOSTS, "dok_rules": list(rules)}
        scenario.update(scen)
        self.fake = Fake(scenario, extra_args)
        self.addCleanup(self.fake.close)
        return self.fake

    def test_connect_request_is_decoded_and_acknowledged_at_once(self):
        fake = self.start()
        s = fake.connect()
        self.addCleanup(s.close)
        body = conn_body(kind=3, cred=b"secret-cred", data=b"dqipa out\n", tokens=token(), ntokens=1)
        s.sendall(header(1, 0, len(body)) + body)
        reply, _ = recv_exact(s, 16)
        self.assertEqual(reply, header(0, 0, 0))
        req = fake.wait_log("request", 1)[0]
        self.assertEqual(req["opcode"], 1)
        self.assertEqual(req["refcode"], 0)
        self.assertEqual(req["version"], 27)
        b = req["body"]
        self.assertEqual(b["auth"]["user"], "alice")
        self.assertEqual(b["auth"]["kind"], 3)
        self.assertEqual(b["auth"]["cred_len"], 11)
        self.assertEqual(b["auth"]["cred_sha256"], hashlib.sha256(b"secret-cred").hexdigest())
        self.assertEqual(b["data"], "dqipa out\n")
        self.assertEqual(b["data_len"], 10)
        self.assertEqual(b["option"], 0)
        self.assertEqual(b["nTokens"], 1)
        self.assertEqual(b["tokens"][0]["cell"], "cell.example")
        self.assertEqual(b["tokens"][0]["extraLen"], 3)
        with open(fake.log_path) as f:
            self.assertNotIn("secret-cred", f.read())
        conn = fake.log("connect")[0]
        self.assertEqual(conn["host"], "hostA")
        self.assertEqual(conn["sport"], s.getsockname()[1])

    def test_control_and_debug_requests(self):
        fake = self.start()
        s = fake.connect("127.0.0.3")
        self.addCleanup(s.close)
        s.sendall(header(7, 5, 8) + W(3, 100))
        self.assertEqual(recv_exact(s, 16)[0], header(0, 5, 0))
        debug = W(1, 2, 0x10, 0) + S(" ") + S("/tmp/dok.log") + S("LC_COMM ")
        s.sendall(header(12, 6, len(debug)) + debug)
        self.assertEqual(recv_exact(s, 16)[0], header(0, 6, 0))
        reqs = fake.wait_log("request", 2)
        self.assertEqual(reqs[0]["body"], {"op": 3, "value": 100})
        self.assertEqual(reqs[1]["body"]["logFileName"], "/tmp/dok.log")
        self.assertEqual(reqs[1]["body"]["spare"], " ")
        self.assertEqual(reqs[1]["body"]["classNames"], "LC_COMM ")
        self.assertEqual(reqs[1]["host"], "hostB")
        s.close()
        closes = fake.wait_log("close", 1)
        self.assertEqual(closes[0]["by"], "peer")

    def test_rules(self):
        # Each rule counts the requests that reach it: with windows of one request
        # each, consecutive requests take the rules in order.
        rules = [
            {"host": "hostA", "request": 7, "count": 1, "reply": 38},
            {"host": "hostA", "request": 7, "count": 1, "stray": 4242},
            {"host": "hostA", "request": 7, "count": 1, "task_msg": True},
            {"host": "hostA", "request": 7, "count": 1, "bytewise": True},
            {"host": "hostA", "request": 7, "count": 1, "delay": 0.3},
            {"host": "hostA", "request": 12, "skip": 1, "count": 1, "reply": 21},
            {"host": "hostA", "request": 7, "count": 1, "noreply": True},
            {"host": "hostA", "request": 7, "count": 1, "drip": 30, "drip_from": 4},
            {"host": "hostB", "request": "*", "close": True},
        ]
        fake = self.start(rules)
        s = fake.connect()
        self.addCleanup(s.close)
        debug = W(1, 2, 0x10, 0) + S(" ") + S("f") + S("")
        cases = [
            ("reply 38", 7, header(38, 1, 0)),
            ("stray first", 7, header(0, 4242, 0) + header(0, 2, 0)),
            ("task message first", 7, header(11, 999, 0, flags=0xFFFFFFFF) + header(0, 3, 0)),
            ("byte by byte", 7, header(0, 4, 0)),
            ("delayed", 7, header(0, 5, 0)),
            ("before the skip window", 12, header(0, 6, 0)),
            ("in the skip window", 12, header(21, 7, 0)),
            ("after the skip window", 12, header(0, 8, 0)),
        ]
        for i, (what, opcode, want) in enumerate(cases):
            with self.subTest(what):
                start = time.monotonic()
                body = W(1, 0) if opcode == 7 else debug
                s.sendall(header(opcode, i + 1, len(body)) + body)
                got, pieces = recv_exact(s, len(want))
                self.assertEqual(got, want)
                if what == "byte by byte":
                    self.assertGreater(pieces, 4)
                if what == "delayed":
                    self.assertGreaterEqual(time.monotonic() - start, 0.25)
        s.sendall(header(7, 9, 8) + W(1, 0))
        s.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            s.recv(1)
        self.assertEqual(fake.wait_log("request", 9)[-1]["action"], "noreply")
        # A slow peer: the first 4 bytes at once, then one byte every 30 ms.
        start = time.monotonic()
        s.sendall(header(7, 10, 8) + W(1, 0))
        got, pieces = recv_exact(s, 16)
        self.assertEqual(got, header(0, 10, 0))
        self.assertGreater(pieces, 8)
        self.assertGreaterEqual(time.monotonic() - start, 11 * 0.03 * 0.9)
        self.assertEqual(fake.wait_log("request", 10)[-1]["drip"], 30)
        s.sendall(header(7, 11, 8) + W(1, 0))
        self.assertEqual(recv_exact(s, 16)[0], header(0, 11, 0))
        # A close rule: the connection ends without a reply and the log says so.
        b = fake.connect("127.0.0.3")
        self.addCleanup(b.close)
        b.sendall(header(7, 1, 8) + W(1, 0))
        self.assertEqual(recv_exact(b, 16)[0], b"")
        close = [c for c in fake.wait_log("close", 1) if c["host"] == "hostB"]
        self.assertEqual(close[0]["by"], "fake")

    def test_roles_and_bad_bodies(self):
        fake = self.start()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.5", fake.port), timeout=2)
        silent = fake.connect("127.0.0.4")
        self.addCleanup(silent.close)
        silent.sendall(header(7, 1, 8) + W(1, 0))
        silent.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            silent.recv(1)
        s = fake.connect()
        self.addCleanup(s.close)
        s.sendall(header(7, 2, 4) + W(1))
        self.assertEqual(recv_exact(s, 16)[0], header(6, 2, 0))
        bad = [e for e in fake.wait_log("request", 2) if e.get("body_error")]
        self.assertEqual(len(bad), 1)

    def test_strict_headers(self):
        fake = self.start(extra_args=("--strict",))
        s = fake.connect()
        self.addCleanup(s.close)
        s.sendall(strict_header(7, 9, 8, 4321) + W(2, 0))
        reply, _ = recv_exact(s, 24)
        w = struct.unpack(">6I", reply)
        self.assertEqual(w[0], 9)
        self.assertEqual(w[1], 27 << 24)
        self.assertEqual(w[5], (w[0] ^ w[2] ^ w[4]) | (w[1] ^ w[3]))
        req = fake.wait_log("request", 1)[0]
        self.assertEqual(req["pid"], 4321)
        # A wrong checksum is logged and the connection closed.
        t = fake.connect()
        self.addCleanup(t.close)
        t.sendall(W(7 << 16 | 1, 27 << 24, 8, 0, 1, 0) + W(2, 0))
        self.assertEqual(recv_exact(t, 16)[0], b"")


class OneRoundTest(unittest.TestCase):
    """The fake's log follows the order of the peer's acts within one select round."""

    def round(self, act, worst_first):
        """The fake with hostA's connection accepted, `act` done by the peer, then one
        round of the fake with the ready sockets in the order `worst_first` gives."""
        sys.path.insert(0, HERE)
        import fakedok
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        log_path = os.path.join(tmp.name, "dok.log")
        hosts = [dict(h, role="slave") for h in HOSTS[:2]]
        dok = fakedok.FakeDok(hosts, [], 0, False, log_path)
        self.addCleanup(dok.wake_w.close)
        self.addCleanup(dok.wake_r.close)
        dok.bind()
        a = socket.create_connection(("127.0.0.2", dok.port), timeout=5)
        self.addCleanup(a.close)
        dok.on_accept(dok.hosts[0])
        want = act(a, dok.port)
        end = time.monotonic() + 10
        while len(dok.sel.select(0)) < 2 and time.monotonic() < end:
            time.sleep(0.01)
        self.assertEqual(len(dok.sel.select(0)), 2)
        select_ready = dok.sel.select
        dok.sel.select = lambda timeout=None: sorted(select_ready(timeout), key=worst_first)
        dok.later(0, dok.stop)
        dok.run(10)
        with open(log_path) as f:
            log = [json.loads(line) for line in f if line.strip()]
        self.assertEqual([(e["event"], e["host"]) for e in log], want)

    def test_every_ready_listener_is_accepted_before_a_request_is_served(self):
        def act(a, port):
            # Two connections to hostB, then a request on hostA's.
            for _ in range(2):
                self.addCleanup(socket.create_connection(("127.0.0.3", port), timeout=5).close)
            body = conn_body()
            a.sendall(header(1, 0, len(body)) + body)
            return [("connect", "hostA"), ("connect", "hostB"), ("connect", "hostB"), ("request", "hostA")]
        self.round(act, lambda r: r[0].data[0] == "listen")

    def test_a_close_is_logged_before_a_later_connect(self):
        def act(a, port):
            a.close()
            self.addCleanup(socket.create_connection(("127.0.0.3", port), timeout=5).close)
            return [("connect", "hostA"), ("close", "hostA"), ("connect", "hostB")]
        self.round(act, lambda r: r[0].data[0] != "listen")

if __name__ == "__main__":
    unittest.main()
