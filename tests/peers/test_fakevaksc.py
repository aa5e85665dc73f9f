"""Tests of the fake service controller: its replies against golden bytes
written out from the wire layout, its logon check and its refusals.

Run: python3 -m unittest discover -s tests/peers -p 'test_*.py'
"""

import hashlib
import json
import os
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fakevaksc  # noqa: E402
import xdr  # noqa: E402


def words(*values):
    return b"".join((v & 0xFFFFFFFF).to_bytes(4, "big") for v in values)


def text(s):
    data = s.encode()
    return words(len(data)) + data + b"\0" * ((4 - len(data) % 4) % 4)


def frame(body):
    return words(len(body) + 4) + body


def token(user, password, rnd, of=2):
    proof = hashlib.sha256(("zrsec1|%s|%s|%d" % (user, password, rnd)).encode()).hexdigest()
    return ("ZRSEC1 round=%d of=%d user=%s lifetime=480 proof=%s" % (rnd, of, user, proof)).encode()


class FakeVakscTest(unittest.TestCase):
    def start(self, config):
        config.setdefault("users", {"admin": "pw"})
        fake = fakevaksc.FakeVaksc(config)
        port = fake.bind()
        t = threading.Thread(target=fake.run, daemon=True)
        t.start()
        self.addCleanup(t.join)
        self.addCleanup(fake.stop)
        return port

    def exchange(self, sock, op, body=b""):
        sock.sendall(xdr.grid_message(op, body))
        return self.read_message(sock)

    def read_message(self, sock):
        head = b""
        while len(head) < 28:
            head += sock.recv(28 - len(head))
        hdr = xdr.get_grid_header(xdr.Reader(head))
        data = b""
        while len(data) < hdr["length"]:
            data += sock.recv(hdr["length"] - len(data))
        return hdr, data

    def test_service_list_by_reply_version(self):
        svc = {"name": "DOK", "state": 3, "start_type": 1, "args": ["-d"], "note": "n",
               "instances": [{"host": "hA", "state": 2, "id": "i"}], "ext_names": ["x"]}
        alloc = text("") * 4 + words(0, 0, 0, 0)
        definition = frame(text("DOK") + text("") + words(0, 0, 0, 0, 0, 0) + words(0) + frame(alloc))
        v1 = definition + words(3, 1) + frame(words(2, 0) + text("hA") + text("i") + words(0))
        start = frame(words(1, 0, 0, 0, 0, 1) + text("-d"))
        want = {
            1: v1,
            2: v1 + start + frame(text("") + words(0)) + text("n"),
            3: v1 + start + frame(text("") + words(0) + words(1) + text("x")) + text("n"),
        }
        for version, body in want.items():
            with self.subTest(version=version):
                port = self.start({"services": [svc], "reply_version": version})
                with socket.create_connection(("127.0.0.1", port)) as s:
                    hdr, data = self.exchange(s, 8, text(""))
                self.assertEqual((hdr["op"], hdr["version"], hdr["status"]), (9, version, 0))
                self.assertEqual(data, words(1) + frame(body))

    def test_logon_then_control(self):
        port = self.start({"control_status": 30})
        with socket.create_connection(("127.0.0.1", port)) as s:
            control = words(4) + text("hA") + text("DOK") + words(2)
            hdr, _ = self.exchange(s, 18, control)
            self.assertEqual(hdr["status"], 15)           # not logged on
            hdr, data = self.exchange(s, 12, xdr.put_blob(xdr.Writer(), token("admin", "bad", 1)).data())
            self.assertEqual(xdr.get_blob(xdr.Reader(data)), b"ZRSEC1 fail")
            for rnd in (1, 2):
                hdr, data = self.exchange(s, 12, xdr.put_blob(xdr.Writer(), token("admin", "pw", rnd)).data())
                self.assertEqual(xdr.get_blob(xdr.Reader(data)), b"ZRSEC1 ok round=%d" % rnd)
            hdr, _ = self.exchange(s, 18, control)
            self.assertEqual((hdr["op"], hdr["status"]), (19, 30))

    def test_pause_at_sends_a_reply_or_a_notification_in_two_parts(self):
        svc = {"name": "DOK", "state": 3}
        cases = [
            ("reply", {"services": [svc], "rules": {"8": {"pause_at": 28, "pause_ms": 300}}}, 8, text(""), 9),
            ("notification", {"notifications": [{"op": 20, "delay": 0, "pause_at": 28, "pause_ms": 300}]},
             16, b"", 20),
        ]
        for what, config, op, body, want_op in cases:
            with self.subTest(what):
                port = self.start(config)
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    t0 = time.monotonic()
                    s.sendall(xdr.grid_message(op, body))
                    hdr, data = self.read_message(s)
                    if op == 16:
                        self.assertEqual((hdr["op"], data), (17, b""))
                        hdr, data = self.read_message(s)
                    self.assertEqual(hdr["op"], want_op)
                    self.assertGreater(hdr["length"], 0)
                    self.assertEqual(len(data), hdr["length"])
                    # The body cannot have left before the pause was over.
                    self.assertGreaterEqual(time.monotonic() - t0, 0.3)

    def test_mute_accepts_and_answers_nothing_until_it_stops(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "sc.log")
            fake = fakevaksc.FakeVaksc({"users": {}, "mute": True}, log)
            port = fake.bind()
            t = threading.Thread(target=fake.run, daemon=True)
            t.start()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.sendall(xdr.grid_message(8, text("")))
                    for _ in range(250):
                        if os.path.exists(log) and os.path.getsize(log) > 0:
                            break
                        time.sleep(0.02)
                    s.settimeout(0.5)
                    with self.assertRaises(socket.timeout):
                        s.recv(1)
                    # Stopping closes what it held (a reset: the request was never read).
                    fake.stop()
                    s.settimeout(5)
                    try:
                        self.assertEqual(s.recv(1), b"")
                    except ConnectionResetError:
                        pass
            finally:
                fake.stop()
                t.join()
            with open(log) as f:
                events = [json.loads(line)["event"] for line in f]
            self.assertEqual(events, ["connect"])

    def test_control_kinds(self):
        cases = [
            (words(3) + text("s") + text("i") + words(4), 6, {"kind": 3, "service": "s", "instance": "i", "flags": 4}),
            (words(3) + text("s") + text("i"), 4, {"kind": 3, "service": "s", "instance": "i"}),
            (words(0) + text("h") + words(1), 6, {"kind": 0, "host": "h", "flags": 1}),
            (words(2) + text("s"), 6, {"kind": 2, "service": "s"}),
        ]
        for body, version, want in cases:
            with self.subTest(want=want):
                self.assertEqual(fakevaksc.dec_control(xdr.Reader(body), version), want)


if __name__ == "__main__":
    unittest.main()
