"""Tests of the fake QEV: hand-built request and reply bytes, roles, scripts and the log.

Run: python3 -m unittest discover -s tests/peers -p 'test_*.py'
"""

import hashlib
import json
import os
import signal
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fakecommon  # noqa: E402
import xdr  # noqa: E402

FAKE = os.path.join(HERE, "fakeqev.py")


def h(text):
    """Bytes from hex text with blanks between groups."""
    return bytes.fromhex(text.replace(" ", ""))


def port_bytes(port):
    return struct.pack(">H", port)


class Fake(fakecommon.FakeProcess):
    """A fake QEV process over one scenario, with its log."""

    def __init__(self, scenario, extra_args=()):
        super().__init__("qev.log")
        ports_path = self.path("ports.json")
        self.start(FAKE, "fake QEV", scenario, ["--ports-file", ports_path, "--max-time", "120", *extra_args],
                   ready_timeout=10)
        with open(ports_path) as f:
            self.ports = json.load(f)

    def log(self):
        return self.entries()

    def requests(self, **match):
        return [e for e in self.log() if e.get("event") == "request" and
                all(e.get(k) == v for k, v in match.items())]

    def wait_requests(self, n, timeout=3.0, **match):
        end = time.monotonic() + timeout
        while True:
            got = self.requests(**match)
            if len(got) >= n or time.monotonic() > end:
                return got
            time.sleep(0.02)

    def udp(self, addr, data, timeout=2.0, count=1):
        """Sends one datagram and returns up to count replies (fewer on time-out)."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.sendto(data, (addr, self.port))
            replies = []
            try:
                while len(replies) < count:
                    replies.append(s.recv(65536))
            except socket.timeout:
                pass
            return replies

    def tcp(self, addr, data, timeout=2.0, port=None):
        """Sends one message over TCP and reads one reply (16-byte header, then body)."""
        with socket.create_connection((addr, port or self.port), timeout) as s:
            s.sendall(data)
            head = recv_exact(s, 16)
            length = struct.unpack(">I", head[8:12])[0]
            return head + recv_exact(s, length)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("peer closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


SCENARIO = {
    "cluster": "democl",
    "types": ["LINUX"],
    "models": [["PC", 2.0]],
    "resources": ["cs", "fs"],
    "params": [["ZOR_A", "1"], {"name": "ZOR_B", "extra": "x"}],
    "param_time": "T",
    "config_text": {"zor.conf": "ZOR_X=1\n"},
    "hosts": [
        {"name": "hostA", "addr": "127.0.0.2", "role": "master",
         "type": "LINUX", "model": "PC", "server": True, "resources": ["fs"]},
        {"name": "hostB", "addr": "127.0.0.3", "role": "slave"},
        {"name": "hostC", "addr": "127.0.0.4", "role": "silent"},
        {"name": "hostD", "addr": "127.0.0.5", "role": "absent"},
        {"name": "hostR", "addr": "127.0.0.6", "role": "master"},
        {"name": "hostV", "addr": "127.0.0.7", "role": "master", "version": 3},
        {"name": "hostW", "addr": "127.0.0.8", "role": "master", "version": 15},
    ],
    "rules": [
        {"host": "hostR", "request": 4, "drop": 2},
        {"host": "hostR", "request": 51, "reply": 13},
        {"host": "hostR", "request": 12, "delay": 0.4},
        {"host": "hostR", "request": 5, "stray": 9},
        {"host": "hostR", "request": 13, "reply": 2, "master": "hostB", "master_port": 4321},
    ],
}

# Request 4 (cluster name), reference 7, version 26, no body.
REQ4 = h("0004 0007 1a000000 00000000 00000000")
# Its reply: code 1, reference 7, a 12-byte body holding the string "democl".
REP4 = h("0001 0007 1a000000 0000000c 00000000 00000006 64656d6f636c 0000")


def lock_req(ref, op, duration, uid, user):
    name = user.encode()
    body = struct.pack(">iIii", op, duration, uid, len(name)) + name + b"\0" * (-len(name) % 4)
    return struct.pack(">HHIII", 51, ref, 0x1A000000, len(body), 0) + body


class FakeQevTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake(SCENARIO)

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def test_cluster_name_over_udp(self):
        self.assertEqual(self.fake.udp("127.0.0.2", REQ4), [REP4])
        # A slave knows the cluster name too: request 4 goes to the local daemon.
        self.assertEqual(self.fake.udp("127.0.0.3", REQ4), [REP4])
        entry = self.fake.requests(host="hostA", opcode=4)[-1]
        for key, want in (("transport", "udp"), ("refcode", 7), ("version", 26),
                          ("length", 0), ("flags", 0), ("action", "reply"), ("reply", 1),
                          ("addr", "127.0.0.2"), ("port", self.fake.port)):
            with self.subTest(key=key):
                self.assertEqual(entry[key], want)
        self.assertEqual(entry["src"], "127.0.0.1")
        self.assertIsInstance(entry["sport"], int)

    def test_slave_answers_master_only_request_with_wrong_master(self):
        # Request 12 (cluster names) is served by the master alone.
        req = h("000c 0102 1a000000 00000000 00000000")
        body = (h("00000005 686f737441 000000")              # "hostA" as string(64)
                + h("00000004 7f000002")                        # 127.0.0.2, counted 4 bytes
                + h("00000002") + port_bytes(self.fake.port) + h("0000"))
        want = h("0002 0102 1a000000 0000001c 00000000") + body
        self.assertEqual(self.fake.udp("127.0.0.3", req), [want])
        # The master itself answers with the cluster-name list.
        self.assertEqual(self.fake.udp("127.0.0.2", req),
                         [h("0001 0102 1a000000 00000010 00000000 00000001 00000006 "
                            "64656d6f636c 0000")])
        # Over TCP every request but the parameter list is for the master.
        req6 = h("0006 0103 1a000000 00000000 00000000")
        self.assertEqual(self.fake.tcp("127.0.0.3", req6)[:4], h("0002 0103"))

    def test_master_names_itself_for_request_5(self):
        req = h("0005 0031 1a000000 00000000 00000000")
        body = (h("00000005 686f737441 000000 00000004 7f000002 00000002")
                + port_bytes(self.fake.port) + h("0000"))
        want = h("0001 0031 1a000000 0000001c 00000000") + body
        for addr in ("127.0.0.2", "127.0.0.3"):
            with self.subTest(addr=addr):
                self.assertEqual(self.fake.udp(addr, req), [want])

    def test_silent_host_never_answers_but_logs(self):
        req = h("0004 0201 1a000000 00000000 00000000")
        self.assertEqual(self.fake.udp("127.0.0.4", req, timeout=0.5), [])
        got = self.fake.wait_requests(1, host="hostC", refcode=0x201)
        self.assertEqual([e["action"] for e in got], ["silent"])
        with self.assertRaises(socket.timeout):
            self.fake.tcp("127.0.0.4", req, timeout=0.5)

    def test_absent_host_has_no_sockets(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(1)
            s.connect(("127.0.0.5", self.fake.port))
            s.send(REQ4)
            with self.assertRaises(ConnectionRefusedError):
                s.recv(100)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.5", self.fake.port), 1).close()

    def test_lock_and_unlock_are_logged_and_kept(self):
        cases = [  # (ref, op, duration, reply code)
            (0x301, 1, 3600, 1),
            (0x302, 1, 3600, 13),       # already locked
            (0x303, 0, 77760000, 1),
            (0x304, 0, 77760000, 14),   # not locked
        ]
        for ref, op, duration, code in cases:
            with self.subTest(ref=ref):
                reply = self.fake.udp("127.0.0.2", lock_req(ref, op, duration, 1000, "alice"))
                self.assertEqual(reply, [struct.pack(">HHIII", code, ref, 0x1A000000, 0, 0)])
        entry = self.fake.requests(host="hostA", refcode=0x301)[0]
        self.assertEqual(entry["opcode"], 51)
        self.assertEqual(entry["length"], 24)
        self.assertEqual(entry["body"], {"op": 1, "duration": 3600, "uid": 1000, "user": "alice"})
        self.assertEqual(self.fake.requests(refcode=0x303)[0]["body"]["duration"], 77760000)

    def test_restart_logs_auth_record_fields(self):
        kind0 = h("00000000 00000000 00000004 726f6f74 00000000 00000008 00000000 00000001")
        kind3 = h("000003e8 00000064 00000003 626f6200 00000003 00000005 "
                  "00000005 6162636465 000000 00000001")
        cases = [
            ("kind 0", 0x401, kind0, {"uid": 0, "gid": 0, "user": "root", "kind": 0,
                                      "cred_len": 0, "options": 1}),
            ("kind 3", 0x402, kind3, {"uid": 1000, "gid": 100, "user": "bob", "kind": 3,
                                      "cred_len": 5, "cred_bytes": 5, "options": 1,
                                      "cred_sha256": hashlib.sha256(b"abcde").hexdigest()}),
        ]
        for name, ref, body, want in cases:
            with self.subTest(name):
                req = struct.pack(">HHIII", 50, ref, 0x1A000000, len(body), 0) + body
                self.assertEqual(self.fake.udp("127.0.0.2", req),
                                 [struct.pack(">HHIII", 1, ref, 0x1A000000, 0, 0)])
                entry = self.fake.requests(refcode=ref)[0]
                self.assertEqual(entry["body"], want)
                self.assertNotIn("abcde", json.dumps(entry))

    def test_unknown_and_malformed_requests(self):
        # An unknown request code gets the bad-operation reply 7.
        self.assertEqual(self.fake.udp("127.0.0.2", h("0063 0501 1a000000 00000000 00000000")),
                         [h("0007 0501 1a000000 00000000 00000000")])
        # A lock body cut short does not decode: reply 6, the error in the log.
        req = struct.pack(">HHIII", 51, 0x502, 0x1A000000, 8, 0) + h("00000001 00000e10")
        self.assertEqual(self.fake.udp("127.0.0.2", req),
                         [h("0006 0502 1a000000 00000000 00000000")])
        self.assertIn("body_error", self.fake.requests(refcode=0x502)[0])
        # A datagram shorter than its header's length is ignored.
        req = struct.pack(">HHIII", 51, 0x503, 0x1A000000, 24, 0) + h("00000001 00000e10")
        self.assertEqual(self.fake.udp("127.0.0.2", req, timeout=0.5), [])
        self.assertEqual(self.fake.wait_requests(1, refcode=0x503)[0]["action"], "ignore")

    def test_scripted_drops_replies_delays_and_strays(self):
        # The first two datagrams of request 4 are dropped, the third answered.
        req = h("0004 0601 1a000000 00000000 00000000")
        self.assertEqual(self.fake.udp("127.0.0.6", req, timeout=0.3), [])
        self.assertEqual(self.fake.udp("127.0.0.6", req, timeout=0.3), [])
        self.assertEqual(self.fake.udp("127.0.0.6", req)[0][:4], h("0001 0601"))
        self.assertEqual([e["action"] for e in self.fake.requests(refcode=0x601)],
                         ["drop", "drop", "reply"])
        # Lock is scripted to reply 13 without touching the lock state.
        self.assertEqual(self.fake.udp("127.0.0.6", lock_req(0x602, 1, 60, 0, "root")),
                         [h("000d 0602 1a000000 00000000 00000000")])
        # Request 12 waits 0.4 s before the reply.
        start = time.monotonic()
        reply = self.fake.udp("127.0.0.6", h("000c 0603 1a000000 00000000 00000000"))
        self.assertGreaterEqual(time.monotonic() - start, 0.35)
        self.assertEqual(reply[0][:4], h("0001 0603"))
        # Request 5 is preceded by a datagram with another reference number.
        replies = self.fake.udp("127.0.0.6", h("0005 0604 1a000000 00000000 00000000"), count=2)
        self.assertEqual([r[:4] for r in replies], [h("0009 0605"), h("0001 0604")])
        # A wrong-master reply can name any host and port.
        want = (h("0002 0606 1a000000 0000001c 00000000 00000005 686f737442 000000 "
                  "00000004 7f000003 00000002 10e1 0000"))
        body = h("00000001 00000002 00000003 00000000 00000001 20000000 00000000 00000000")
        req = struct.pack(">HHIII", 13, 0x606, 0x1A000000, len(body), 0) + body
        self.assertEqual(self.fake.udp("127.0.0.6", req), [want])

    def test_host_info_reply_by_version(self):
        name_tables = h("00000002 00000001 00000001 00000002 63730000 00000002 66730000 "
                        "00000005 4c494e5558 000000 00000002 50430000 40000000")
        host_fixed = h("00000005 686f737441 000000 00000000 00010001 00000002 "
                       "00000001 00000000 00000000 00000000 00000000")
        v26_elem = host_fixed + h("00000000 00000000 00000000")
        v26 = (h("00000001 00000000") + name_tables
               + struct.pack(">I", 4 + len(v26_elem)) + v26_elem
               + h("00000001")                                   # version 7: valueB
               + h("00000002 00000001")                          # version 15: valueG, valueH
               + h("00000009 3132372e302e302e32 000000")         # version 16: address text
               + h("ffffffff 00000001 ffffffff"))                # version 18: valueI to K
        v15_elem = host_fixed + h("00000000 00000000")        # version 4: no bitmap, valueF
        v15 = (h("00000001 00000000") + name_tables
               + struct.pack(">I", 4 + len(v15_elem)) + v15_elem
               + h("00000001 00000002 00000001"))                # valueB; valueG, valueH
        v3 = h("00000001 00000000") + name_tables + struct.pack(">I", 4 + len(host_fixed)) \
            + host_fixed
        # hostListReq: ofWhat 1, options 0, hostType " ", count 0, requirement " ",
        # two names: the sender's and hostA.
        body = h("00000001 00000000 00000001 20000000 00000000 00000001 20000000 00000002 "
                 "00000005 686f737442 000000 00000005 686f737441 000000")
        for addr, version, want in (("127.0.0.2", 26, v26), ("127.0.0.8", 15, v15),
                                  ("127.0.0.7", 3, v3)):
            with self.subTest(version=version):
                req = struct.pack(">HHIII", 6, 0x700 + version, 0x1A000000, len(body), 0) + body
                reply = self.fake.tcp(addr, req)
                self.assertEqual(reply, struct.pack(">HHIII", 1, 0x700 + version,
                                                    version << 24, len(want), 0) + want)
        entry = self.fake.requests(refcode=0x71a)[0]
        self.assertEqual(entry["transport"], "tcp")
        self.assertEqual(entry["body"]["names"], ["hostB", "hostA"])
        # An unknown host name is refused with reply 11.
        body = h("00000001 00000000 00000001 20000000 00000000 00000001 20000000 00000002 "
                 "00000005 686f737442 000000 00000005 686f73745a 000000")
        req = struct.pack(">HHIII", 6, 0x720, 0x1A000000, len(body), 0) + body
        self.assertEqual(self.fake.tcp("127.0.0.2", req)[:4], h("000b 0720"))

    def test_cluster_info_over_tcp(self):
        name_tables = h("00000002 00000001 00000001 00000002 63730000 00000002 66730000 "
                        "00000005 4c494e5558 000000 00000002 50430000 40000000")
        record = (h("00000006 64656d6f636c 0000 00000005 686f737441 000000 "
                    "00000008 7a6f7261646d696e")                  # cluster, master, manager
                  + h("00000001 00000007 00000000 00000000")      # words 1 to 4
                  + h("00000003 00000001 00000001")               # resource, type, model masks
                  + h("00000000 00000000 00000000")               # words 8 to 10
                  + h("00000001 00000008 7a6f7261646d696e 00000000")  # version 3: admins
                  + h("00000002 00000003")                        # version 4: resource bitmap
                  + h("00000000")                                 # version 6: word 11
                  + h("00000001 00000001 00000001 00000001")      # version 8: type, model bitmaps
                  + h("00000000")                                 # version 9: text
                  + h("00000000 00000000"))                       # version 11: extra names
        want = (h("00000001") + struct.pack(">I", 4 + len(name_tables)) + name_tables
                + struct.pack(">I", 4 + len(record)) + record)
        body = h("00000000 00000000 00000000")   # no requirement, no names, options 0
        req = struct.pack(">HHIII", 9, 0x901, 0x1A000000, len(body), 0) + body
        self.assertEqual(self.fake.tcp("127.0.0.2", req),
                         struct.pack(">HHIII", 1, 0x901, 0x1A000000, len(want), 0) + want)
        self.assertEqual(self.fake.requests(refcode=0x901)[0]["body"],
                         {"requirement": "", "nClusters": 0, "options": 0, "clusterNames": []})

    def test_parameter_list_over_tcp_with_version_27(self):
        req = h("0020 0011 1b000000 00000000 00000000")
        body = (h("00000002 00000001 54000000")
                + h("0000001c 00000001 00000005 5a4f525f41 000000 00000001 31000000")
                + h("0000001c 00000002 00000005 5a4f525f42 000000 00000001 78000000"))
        want = h("0001 0011 1a000000") + struct.pack(">I", len(body)) + h("00000000") + body
        for addr in ("127.0.0.2", "127.0.0.3"):   # every host answers it
            with self.subTest(addr=addr):
                self.assertEqual(self.fake.tcp(addr, req), want)
        self.assertEqual(self.fake.requests(refcode=0x11)[0]["version"], 27)

    def test_configuration_text_for_request_19(self):
        def req(ref, name):
            n = name.encode()
            body = struct.pack(">I", len(n)) + n + b"\0" * (-len(n) % 4) + h("00000000 00000000")
            return struct.pack(">HHIII", 19, ref, 0x1A000000, len(body), 0) + body
        want = (h("00000008 7a6f722e636f6e66 00000008 00000008 5a4f525f583d310a 00000000"))
        self.assertEqual(self.fake.udp("127.0.0.2", req(0x801, "zor.conf")),
                         [struct.pack(">HHIII", 1, 0x801, 0x1A000000, len(want), 0) + want])
        self.assertEqual(self.fake.udp("127.0.0.2", req(0x802, "vak.conf"))[0][:4],
                         h("0022 0802"))
        self.assertEqual(self.fake.requests(refcode=0x801)[0]["body"],
                         {"fileName": "zor.conf", "textLength": 0, "nStrings": 0, "strings": []})


LYING = {
    "cluster": "democl",
    "hosts": [
        {"name": "hostL", "addr": "127.0.0.2", "role": "master"},
        {"name": "hostM", "addr": "127.0.0.3", "role": "master"},
    ],
    "rules": [
        # Over TCP a slow peer: the header at once, then one byte every 40 ms, the
        # 12-byte body padded with zeros to the 16 bytes the header announces.
        {"host": "hostL", "request": 4, "transport": "tcp", "drip": 40, "drip_from": 16,
         "header_length": 16},
        # Cut after the header word and a half: a datagram shorter than its header.
        {"host": "hostL", "request": 4, "truncate": 6},
        # The header says 16 body bytes, the datagram holds 4 of them.
        {"host": "hostL", "request": 12, "truncate": 20},
        # The string length of the cluster name near 2^31.
        {"host": "hostL", "request": 18, "patch": [[0, 0x7FFFFFFE], [8, 0x80000000]]},
        # Five copies under other reference numbers (0x4000 on), then the reply.
        {"host": "hostL", "request": 5, "flood": 5},
        # Copies 0.1 s apart and no reply at all.
        {"host": "hostM", "request": 5, "flood": 3, "flood_interval": 0.1, "withhold": True},
        # A wrong-master reply that names the host itself.
        {"host": "hostM", "request": 12, "reply": 2, "master": "hostM"},
        # Over TCP: a header announcing a 2 GiB body, and nothing more.
        {"host": "hostM", "request": 32, "transport": "tcp", "header_length": 1 << 31},
    ],
}


class LyingModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake(LYING)

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def test_truncated_datagrams(self):
        self.assertEqual(self.fake.udp("127.0.0.2", REQ4), [REP4[:6]])
        req = h("000c 0701 1a000000 00000000 00000000")
        self.assertEqual(self.fake.udp("127.0.0.2", req),
                         [h("0001 0701 1a000000 00000010 00000000 00000001")])

    def test_patched_words_reach_near_two_to_the_31(self):
        # Request 18 answers the empty edition text: one length word, patched, and
        # the body padded with zeros up to the second patch.
        reply = self.fake.udp("127.0.0.2", h("0012 0702 1a000000 00000000 00000000"))
        self.assertEqual(reply, [h("0001 0702 1a000000 0000000c 00000000 7ffffffe 00000000 80000000")])

    def test_flood_of_other_reference_numbers(self):
        replies = self.fake.udp("127.0.0.2", h("0005 0703 1a000000 00000000 00000000"), count=6)
        self.assertEqual([r[:4] for r in replies],
                         [h("0001 4703"), h("0001 4704"), h("0001 4705"), h("0001 4706"),
                          h("0001 4707"), h("0001 0703")])
        # Every copy is the whole reply under its own number.
        self.assertEqual({r[4:] for r in replies}, {replies[-1][4:]})
        self.assertEqual(self.fake.requests(refcode=0x703)[0]["flood"], 5)

    def test_spread_flood_without_a_reply(self):
        start = time.monotonic()
        replies = self.fake.udp("127.0.0.3", h("0005 fffe 1a000000 00000000 00000000"), timeout=0.6, count=4)
        # The numbers start 0x4000 away and wrap around at 65535.
        self.assertEqual([r[:4] for r in replies], [h("0001 3ffe"), h("0001 3fff"), h("0001 4000")])
        self.assertGreaterEqual(time.monotonic() - start, 0.6)
        self.assertEqual(self.fake.requests(refcode=0xfffe)[0]["action"], "withhold")

    def test_wrong_master_naming_itself(self):
        reply = self.fake.udp("127.0.0.3", h("000c 0705 1a000000 00000000 00000000"))
        self.assertEqual(len(reply), 1)
        self.assertEqual(reply[0][:4], h("0002 0705"))
        self.assertEqual(reply[0][16:28], h("00000005") + b"hostM" + b"\0\0\0")
        self.assertEqual(reply[0][28:36], h("00000004") + socket.inet_aton("127.0.0.3"))

    def test_tcp_announces_two_gib_and_stalls(self):
        req = h("0020 0706 1a000000 00000000 00000000")
        with socket.create_connection(("127.0.0.3", self.fake.port), 2) as s:
            s.sendall(req)
            head = recv_exact(s, 16)
            self.assertEqual(head[:4], h("0001 0706"))
            self.assertEqual(struct.unpack(">I", head[8:12])[0], 1 << 31)
            s.settimeout(0.5)
            got = b""
            try:
                while len(got) < 4096:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            except socket.timeout:
                pass
            # What follows is the real body (parameter list), not 2 GiB; then silence.
            self.assertLess(len(got), 4096)


    def test_tcp_drips_the_announced_length_a_byte_at_a_time(self):
        with socket.create_connection(("127.0.0.2", self.fake.port), 2) as s:
            s.sendall(REQ4)
            head = recv_exact(s, 16)
            self.assertEqual(head, REP4[:8] + h("00000010 00000000"))
            start = time.monotonic()
            pieces = []
            while sum(map(len, pieces)) < 16:
                chunk = s.recv(64)
                if not chunk:
                    break
                pieces.append(chunk)
            took = time.monotonic() - start
        # Nothing comes in bursts: each read finds the one byte that has arrived.
        self.assertEqual(b"".join(pieces), REP4[16:] + b"\0" * 4)
        self.assertGreater(len(pieces), 8)
        self.assertGreaterEqual(took, 15 * 0.04 * 0.9)
        self.assertEqual(self.fake.requests(refcode=7, transport="tcp")[0]["drip"], 40)


class StrictModeTest(unittest.TestCase):
    def test_checksum_written_and_checked(self):
        fake = Fake({"cluster": "c", "strict": True,
                     "hosts": [{"name": "hostA", "addr": "127.0.0.2"}]})
        try:
            w1, w2, pid = 0x00040007, 0x1A000000, 5
            good = struct.pack(">IIIIII", w1, w2, 0, 0, pid, (w1 ^ 0 ^ pid) | (w2 ^ 0))
            reply = fake.udp("127.0.0.2", good)
            self.assertEqual(len(reply), 1)
            r1, r2, r3, r4, rpid, rsum = struct.unpack(">IIIIII", reply[0][:24])
            self.assertEqual((r1, r2, r3, r4, rpid), (0x00010007, 0x1A000000, 8, 0, fake.proc.pid))
            self.assertEqual(rsum, (r1 ^ r3 ^ rpid) | (r2 ^ r4))
            self.assertEqual(reply[0][24:], h("00000001 63000000"))
            bad = good[:20] + struct.pack(">I", 0x12345678)
            self.assertEqual(fake.udp("127.0.0.2", bad, timeout=0.5), [])
            logged = fake.wait_requests(2)
            self.assertEqual(logged[0]["pid"], 5)
            self.assertIn("checksum", logged[1]["error"])
        finally:
            fake.close()


class LifecycleTest(unittest.TestCase):
    def test_command_line_hosts_and_clean_stop(self):
        fake = Fake({"hosts": []}, ["--host", "hostA=127.0.0.2:slave", "--host",
                                    "hostB=127.0.0.3:master", "--cluster", "cl9",
                                    "--rule", "hostB:4:reply=26"])
        try:
            self.assertEqual(fake.udp("127.0.0.2", REQ4),
                             [h("0001 0007 1a000000 00000008 00000000 00000003 636c3900")])
            self.assertEqual(fake.udp("127.0.0.3", REQ4),
                             [h("001a 0007 1a000000 00000000 00000000")])
            fake.proc.send_signal(signal.SIGTERM)
            self.assertEqual(fake.proc.wait(5), 0)
        finally:
            fake.close()


class TcpPortTest(unittest.TestCase):
    def test_master_on_its_own_tcp_port_is_named_in_replies(self):
        fake = Fake({"cluster": "c", "hosts": [
            {"name": "hostA", "addr": "127.0.0.2", "role": "master", "tcp_port": 0},
            {"name": "hostB", "addr": "127.0.0.3", "role": "slave", "tcp": False}]})
        try:
            ports = fake.ports
            tcp_port = ports["hosts"]["hostA"]["tcp"]
            self.assertNotEqual(tcp_port, fake.port)
            self.assertIsNone(ports["hosts"]["hostB"]["tcp"])
            named = h("00000005 686f737441 000000 00000004 7f000002 00000002") \
                + port_bytes(tcp_port) + h("0000")
            req5 = h("0005 0001 1a000000 00000000 00000000")
            self.assertEqual(fake.udp("127.0.0.3", req5)[0][16:], named)
            req12 = h("000c 0002 1a000000 00000000 00000000")
            self.assertEqual(fake.udp("127.0.0.3", req12)[0], h("0002 0002 1a000000 0000001c "
                                                                "00000000") + named)
            self.assertEqual(fake.tcp("127.0.0.2", req12, port=tcp_port)[:4], h("0001 0002"))
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.2", fake.port), 1).close()
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.3", fake.port), 1).close()
            connects = [e for e in fake.log() if e.get("event") == "connect"]
            self.assertEqual([(c["host"], c["port"]) for c in connects], [("hostA", tcp_port)])
        finally:
            fake.close()


class XdrTest(unittest.TestCase):
    def test_reader_refuses_lengths_beyond_the_data(self):
        cases = [
            ("string longer than data", h("00000008 6162"), lambda r: r.string()),
            ("string over its bound", h("00000005 6162636465 000000"), lambda r: r.string(4)),
            ("opaque over its bound", h("00000003 616263 00"), lambda r: r.opaque(2)),
            ("negative count", h("ffffffff"), lambda r: r.count()),
            ("count beyond data", h("00000010 00000000"), lambda r: r.count()),
            ("element longer than data", h("00000010 00000001"), lambda r: r.prefixed(
                lambda s: s.int())),
            ("element shorter than its word", h("00000002"), lambda r: r.prefixed(
                lambda s: s.int())),
            ("read inside element past its end", h("00000008 00000001 00000002"),
             lambda r: r.prefixed(lambda s: (s.int(), s.int()))),
            ("short int", h("0000"), lambda r: r.int()),
        ]
        for name, data, read in cases:
            with self.subTest(name):
                with self.assertRaises(xdr.XdrError):
                    read(xdr.Reader(data))

    def test_round_trip_and_element_skip(self):
        w = xdr.Writer().int(-2).uint(0xFFFFFFFF).string("abcde").opaque(b"\1\2")
        w.prefixed(lambda s: s.int(7).int(8))
        w.int(9)
        self.assertEqual(w.data(), h("fffffffe ffffffff 00000005 6162636465 000000 "
                                     "00000002 0102 0000 0000000c 00000007 00000008 00000009"))
        r = xdr.Reader(w.data())
        self.assertEqual((r.int(), r.uint(), r.string(5), r.opaque(2)),
                         (-2, 0xFFFFFFFF, "abcde", b"\1\2"))
        # An element read for fewer fields than it holds is skipped whole.
        self.assertEqual(r.prefixed(lambda s: s.int()), 7)
        self.assertEqual(r.int(), 9)
        self.assertEqual(r.remaining(), 0)
        with self.assertRaises(xdr.XdrError):
            xdr.Writer().int(1 << 31)


TASKS = {
    "cluster": "democl",
    "hosts": [
        {"name": "hostT", "addr": "127.0.0.2", "role": "master"},
        {"name": "hostS", "addr": "127.0.0.3", "role": "slave"},
        {"name": "hostU", "addr": "127.0.0.4", "role": "master"},
    ],
    "rules": [{"host": "hostU", "request": 11, "reply": 3}],
}


def task_req(ref, text):
    """Request 11 with a task text, built by hand: length word, bytes, padding."""
    t = text.encode()
    body = struct.pack(">I", len(t)) + t + b"\0" * (-len(t) % 4)
    return struct.pack(">HHIII", 11, ref, 0x1A000000, len(body), 0) + body


class FakeQevTaskTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake(TASKS)

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def test_task_text_is_logged_and_answered(self):
        cases = [
            # (address, reference, text, reply code)
            ("127.0.0.2", 0xB01, "select[mem>100]", 1),
            ("127.0.0.2", 0xB02, "x" * 512, 1),
            ("127.0.0.2", 0xB03, "x" * 513, 6),    # longer than the field: bad arguments
            ("127.0.0.3", 0xB04, "order[r1m]", 2),  # a slave names the master
            ("127.0.0.4", 0xB05, "order[r1m]", 3),  # the scripted refusal
        ]
        for addr, ref, text, code in cases:
            with self.subTest(ref=ref):
                reply = self.fake.udp(addr, task_req(ref, text))
                self.assertEqual(len(reply), 1)
                self.assertEqual(reply[0][:4], struct.pack(">HH", code, ref))
                if code != 2:
                    self.assertEqual(len(reply[0]), 16)
                entry = self.fake.requests(refcode=ref)[0]
                self.assertEqual(entry["opcode"], 11)
                if len(text) <= 512:
                    self.assertEqual(entry["body"], {"text": text})
                else:
                    self.assertIn("exceeds 512", entry["body_error"])


def xstr(text):
    """An XDR string by hand: length word, bytes, padding."""
    data = text.encode()
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def req(code, ref, body=b""):
    return struct.pack(">HHIII", code, ref, 0x1A000000, len(body), 0) + body


def passwd_body(user, text1, text2):
    field = lambda t: struct.pack(">I", 64) + t.encode().ljust(64, b"\0")
    return xstr(user) + field(text1) + field(text2)


PASSWD_SCENARIO = {
    "types": ["LINUX", "NTX64"],
    "passwords": {"CORP\\alice": "!\"#$%&'()*+,-./0"},
    "get_string": "from-the-daemon",
    "hosts": [
        {"name": "hostA", "addr": "127.0.0.2", "role": "master", "type": "NTX64"},
        {"name": "hostB", "addr": "127.0.0.3", "role": "slave", "type": "LINUX"},
    ],
    "rules": [{"host": "hostA", "request": 28, "reply": 29, "count": 1},
              {"host": "hostA", "request": 31, "drop": 1}],
}


class WindowsAndPasswordRequestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake(PASSWD_SCENARIO)

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def test_lists_are_logged_as_carried(self):
        pairs = struct.pack(">I", 2) + xstr("n1") + xstr("v1") + xstr("n2") + xstr("")
        cases = [
            (20, pairs, {"count": 2, "pairs": [["n1", "v1"], ["n2", ""]]}),
            (21, struct.pack(">I", 1) + xstr("only"), {"count": 1, "strings": ["only"]}),
            (22, xstr("group") + pairs, {"name": "group", "count": 2,
                                         "pairs": [["n1", "v1"], ["n2", ""]]}),
            (23, xstr("one string"), {"text": "one string"}),
        ]
        for code, body, want in cases:
            with self.subTest(code=code):
                self.assertEqual(self.fake.udp("127.0.0.2", req(code, 0x200 + code, body)),
                                 [h("0001") + struct.pack(">H", 0x200 + code) + h("1a000000 00000000 00000000")])
                self.assertEqual(self.fake.requests(opcode=code)[-1]["body"], want)

    def test_master_address_string_and_host_types(self):
        port = self.fake.port
        want26 = (h("0001 0300 1a000000 0000001c 00000000 00000005 686f737441 000000 "
                    "00000004 7f000002 00000002") + port_bytes(port) + h("0000"))
        self.assertEqual(self.fake.udp("127.0.0.3", req(26, 0x300)), [want26])
        self.assertEqual(self.fake.udp("127.0.0.3", req(25, 0x301)),
                         [h("0001 0301 1a000000 00000014 00000000") + xstr("from-the-daemon")])
        # Request 24 is the master's, over TCP: the host records with type indexes.
        reply = self.fake.tcp("127.0.0.2", req(24, 0x302))
        self.assertEqual(reply[:4], h("0001 0302"))
        r = xdr.Reader(reply[16:])
        self.assertEqual((r.int(), r.int()), (2, 0))                # hosts, indices
        self.assertEqual((r.int(), r.int(), r.int()), (0, 2, 1))    # resources, types, models
        self.assertEqual([r.string(), r.string()], ["LINUX", "NTX64"])
        self.assertEqual(self.fake.tcp("127.0.0.3", req(24, 0x303))[:4], h("0002 0303"))

    def test_password_requests_log_digests_only(self):
        text = "!\"#$%&'()*+,-./0"
        # 27: the stored text of a known user, 30 for another.
        reply = self.fake.udp("127.0.0.2", req(27, 0x400, passwd_body("CORP\\alice", "", "")))
        self.assertEqual(reply, [h("0001 0400 1a000000 00000014 00000000 00000010") + text.encode()])
        self.assertEqual(self.fake.udp("127.0.0.2", req(27, 0x401, passwd_body("bob", "", "")))[0][:4],
                         h("001e 0401"))
        # 28: scripted 29 once, then 1.
        for ref, code in ((0x402, 29), (0x403, 1)):
            got = self.fake.udp("127.0.0.2", req(28, ref, passwd_body("bob", "AAAA", "AAAA")))
            self.assertEqual(got[0][:4], struct.pack(">HH", code, ref))
        entry = self.fake.requests(opcode=28)[-1]
        self.assertEqual(entry["body"]["user"], "bob")
        self.assertEqual(entry["body"]["field1_len"], 64)
        self.assertEqual(entry["body"]["field1_text_len"], 4)
        self.assertEqual(entry["body"]["field1_sha256"], hashlib.sha256(b"AAAA").hexdigest())
        with open(self.fake.log_path) as f:
            self.assertNotIn("AAAA", f.read())
        # 31: the first is dropped (a time-out at the client).
        self.assertEqual(self.fake.udp("127.0.0.2", req(31, 0x404, passwd_body("bob", "B", "B")), timeout=0.5), [])
        self.assertEqual(self.fake.udp("127.0.0.2", req(31, 0x405, passwd_body("bob", "B", "B")))[0][:4],
                         h("0001 0405"))
        # 29 carries an authentication record after the request.
        # uid, gid, user, kind 0, a block of one int framed by a length counting itself, options
        auth = struct.pack(">ii", 0, 0) + xstr("bob") + struct.pack(">iiii", 0, 8, 0, 0)
        got = self.fake.udp("127.0.0.2", req(29, 0x406, passwd_body("bob", "", "") + auth))
        self.assertEqual(got[0][:4], h("0001 0406"))
        self.assertEqual(self.fake.requests(opcode=29)[-1]["body"]["auth"]["user"], "bob")


if __name__ == "__main__":
    unittest.main()
