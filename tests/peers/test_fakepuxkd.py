"""The fake kernel daemon's own tests: handler modules, scripted steps, the request checks."""

import json
import os
import select
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakepuxkd  # noqa: E402
import xdr  # noqa: E402


def header(op, length, version=6, word3=0, word5=0):
    return struct.pack(">7i", version, op, length, word3, 0, word5, 0)


class FakeKernelTest(unittest.TestCase):
    def start(self, script):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        mod = os.path.join(self.tmp.name, "puxkd_testext.py")
        with open(mod, "w") as f:
            f.write("def register(fake):\n"
                    "    fake.handle(300, lambda fake, conn, req: fake.reply(301, req.body[::-1]))\n")
        sys.path.insert(0, self.tmp.name)
        self.addCleanup(sys.path.remove, self.tmp.name)
        script.setdefault("masters", [{"name": "kda", "addr": "127.0.0.2"}])
        script.setdefault("handlers", ["puxkd_testext"])
        self.log = os.path.join(self.tmp.name, "log")
        self.fake = fakepuxkd.FakeKernel(script, self.log)
        self.addCleanup(self.fake.stop)
        self.fake.load_extensions()
        self.fake.bind()
        self.fake.start()
        self.sock = socket.create_connection(("127.0.0.2", self.fake.port), timeout=5)
        self.addCleanup(self.sock.close)

    def read_message(self):
        raw = self.recv_exact(28)
        hdr = xdr.get_grid_header(xdr.Reader(raw))
        return hdr, self.recv_exact(hdr["length"])

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def logged(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if '"request"' in line]

    def test_a_module_handler_answers_and_an_unknown_opcode_gets_110(self):
        self.start({})
        self.sock.sendall(header(300, 4) + b"abcd")
        hdr, body = self.read_message()
        self.assertEqual((hdr["op"], body), (301, b"dcba"))
        self.sock.sendall(header(77, 0))
        hdr, _ = self.read_message()
        self.assertEqual((hdr["op"], hdr["status"]), (110, 5))
        self.assertEqual([(r["op"], r["bad"]) for r in self.logged()], [(300, []), (77, [])])

    def test_steps_push_events_then_the_scripted_reply_then_repeat_the_last(self):
        self.start({"replies": {"60": [
            {"events": [{"op": 27, "body": {"grant": {"id": "A1", "hosts": [["kda", 2]]}}}, {"op": 210}],
             "status": 19},
            {"op": 205, "body": {"ints": [7]}}]}})
        self.sock.sendall(header(60, 0))
        grant_hdr, grant = self.read_message()
        r = xdr.Reader(grant)
        self.assertEqual((grant_hdr["op"], r.string(), r.string(), r.int()), (27, "A1", "", 1))
        self.assertEqual(self.read_message()[0]["op"], 210)
        self.assertEqual((lambda h: (h["op"], h["status"]))(self.read_message()[0]), (61, 19))
        for _ in range(2):
            self.sock.sendall(header(60, 0))
            hdr, body = self.read_message()
            self.assertEqual((hdr["op"], body), (205, struct.pack(">i", 7)))

    def test_close_after_sends_part_of_the_reply(self):
        self.start({"replies": {"60": [{"close_after": 10}]}})
        self.sock.sendall(header(60, 0))
        self.assertEqual(len(self.recv_exact(28)), 10)

    def test_pause_at_sends_the_reply_in_two_parts(self):
        self.start({"replies": {"60": [{"pause_at": 28, "pause_ms": 300, "body": {"ints": [7]}}]}})
        t0 = time.monotonic()
        self.sock.sendall(header(60, 0))
        hdr = xdr.get_grid_header(xdr.Reader(self.recv_exact(28)))
        self.assertEqual((hdr["op"], hdr["length"]), (61, 4))
        self.assertEqual(self.recv_exact(4), struct.pack(">i", 7))
        # The body cannot have left before the pause was over.
        self.assertGreaterEqual(time.monotonic() - t0, 0.3)

    def test_later_messages_of_a_registration_come_at_their_times_beside_the_replies(self):
        self.start({"handlers": ["puxkd_reg"], "reg": {"name": "k", "later": [
            {"after": 0.3, "urgent": True}, {"after": 0.6, "kind": "int", "value": 7}]}})
        req = xdr.Writer().string("").string("t").int(0).int(0).data()
        t0 = time.monotonic()
        self.sock.sendall(header(4, len(req)) + req)
        self.assertEqual(self.read_message()[0]["op"], 5)
        # A keep-alive is answered while the timed messages wait.
        self.sock.sendall(header(106, 0))
        self.assertEqual(self.read_message()[0]["op"], 107)
        self.assertLess(time.monotonic() - t0, 0.3)
        # The urgent byte is out of band: no read of the stream sees it.
        p = select.poll()
        p.register(self.sock, select.POLLPRI)
        self.assertTrue(p.poll(3000))
        self.assertGreaterEqual(time.monotonic() - t0, 0.3)
        self.assertEqual(self.sock.recv(1, socket.MSG_OOB), b"!")
        hdr, body = self.read_message()
        self.assertEqual((hdr["op"], body), (210, struct.pack(">i", 7)))
        self.assertGreaterEqual(time.monotonic() - t0, 0.6)

    def test_a_mute_master_accepts_and_answers_nothing_until_it_stops(self):
        self.start({"masters": [{"name": "kda", "addr": "127.0.0.2", "role": "mute"}]})
        self.sock.sendall(header(60, 0))
        events = []
        for _ in range(250):
            with open(self.log) as f:
                events = [json.loads(line)["event"] for line in f]
            if events:
                break
            time.sleep(0.02)
        self.assertEqual(events, ["connect"])
        self.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            self.sock.recv(1)
        # Stopping closes what it held (a reset: the request was never read).
        self.fake.stop()
        self.sock.settimeout(5)
        try:
            self.assertEqual(self.sock.recv(1), b"")
        except ConnectionResetError:
            pass
        with open(self.log) as f:
            self.assertNotIn('"request"', f.read())

    def test_header_rules_are_logged_as_broken(self):
        self.start({})
        self.sock.sendall(header(300, 0, version=5, word3=1, word5=2))
        self.read_message()
        self.assertEqual(self.logged()[0]["bad"], ["version 5", "word 3 is 1", "word 5 is 2"])

    def test_logon_tokens_are_checked_and_logged_by_digest_only(self):
        self.start({"users": {"alice": "secret"}})
        import hashlib
        proof = hashlib.sha256(b"zrsec1|alice|secret|1").hexdigest()
        for token, answer, kind in [
                ("ZRSEC1 round=1 of=2 user=alice lifetime=480 proof=" + proof, b"ZRSEC1 ok round=1", "password"),
                ("ZRSEC1 round=1 of=2 user=alice lifetime=480 proof=00", b"ZRSEC1 fail", "bad")]:
            body = xdr.put_blob(xdr.Writer(), token.encode()).data()
            self.sock.sendall(header(92, len(body)) + body)
            hdr, reply = self.read_message()
            self.assertEqual((hdr["op"], xdr.get_blob(xdr.Reader(reply))), (93, answer))
            entry = self.logged()[-1]
            self.assertEqual((entry["proof"], entry["token_len"]), (kind, len(token)))
        with open(self.log) as f:
            self.assertNotIn(proof, f.read())


if __name__ == "__main__":
    unittest.main()
