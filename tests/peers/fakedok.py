#!/usr/bin/env python3
"""Fake DOK: the remote-execution daemons of a small cluster, for tests and the demo.

One process plays several hosts. Each host listens on its own loopback address
(127.0.0.2, 127.0.0.3, ...) on the DOK port, which all hosts share. It reads
version-27 messages (normal or strict headers), decodes the connect request
(1: authentication record and connect body), the control request (7) and the
debug request (12), and answers each with a header-only reply that carries the
request's reference code and reply code 0, unless a rule says otherwise: another
reply code, no reply, a delay, a close, a stray reference code or an
asynchronous task message (operation code 11) first, or a reply written one
byte at a time, quickly or as a slow peer would (one byte every N ms). Connects, requests and closes go to a JSON log, one line each.

It reads the fake QEV's scenario file (hosts with addresses and roles; its own
rules under "dok_rules", its port under "dok_port") and takes the fake QEV's
options. Usage: fakedok.py [--scenario FILE] [--port N] [--log FILE] [options].
Once every listener is bound it prints "ready <port>" on standard output; it
stops cleanly on SIGTERM or SIGINT. See docs/fakedok.md.
"""

import argparse
import hashlib
import os
import selectors
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakecommon  # noqa: E402
import fakeqev  # noqa: E402
import xdr  # noqa: E402

HEADER_VERSION = 27
REPLY_OK = 0
REPLY_PROTOCOL = 6            # a body that does not decode
TASK_MSG = 11                 # operation code of an asynchronous task message
STRAY_TASK_ID = 999
BYTE_GAP = 0.005              # seconds between the bytes of a byte-by-byte reply


# ---------------------------------------------------------------- request bodies

def dec_token(r):
    tok = {"blobLen": r.int(), "n": r.int(), "clearSize": r.int(), "handle": r.int()}
    tok["key_len"] = len(r.opaque(8))
    tok["uid"], tok["begin"], tok["end"], tok["primary"] = r.int(), r.int(), r.int(), r.int()
    tok["cell"] = r.string(512)
    extra = r.int()
    if extra < 0:
        raise xdr.XdrError("negative extra length %d" % extra)
    tok["extraLen"] = extra
    if extra:
        tok["extra_bytes"] = len(r.opaque(extra))
    return tok


def dec_conn_req(r, version):
    rec = {"auth": fakeqev.dec_auth(r, version)}
    n = r.count(item_size=8)
    rec["nTokens"] = n
    rec["tokens"] = r.array(n, lambda s: s.prefixed(dec_token))
    if version >= 3:
        length = r.int()
        if length < 0:
            raise xdr.XdrError("negative data length %d" % length)
        data = r.opaque(length)
        rec["data_len"] = length
        rec["data"] = data.decode("utf-8", "replace")
        rec["data_sha256"] = hashlib.sha256(data).hexdigest()
    if version >= 19:
        rec["option"] = r.int()
    return rec


def dec_ctrl_req(r, version):
    return {"op": r.int(), "value": r.int()}


REQUEST_DECODERS = {1: dec_conn_req, 7: dec_ctrl_req, 12: fakeqev.dec_debug_req}


# ---------------------------------------------------------------- the daemons

class Host:
    def __init__(self, spec):
        self.spec = spec
        self.name = spec["name"]
        self.addr = spec["addr"]
        self.role = spec["role"]
        self.listener = None


class FakeDok(fakecommon.Server):
    header_error_prefix = "header: "

    def __init__(self, hosts, rules, port, strict, log_path=None):
        super().__init__(log_path)
        self.hosts = [Host(spec) for spec in hosts]
        self.rules = [fakeqev.Rule(r) for r in rules]
        self.want_port = port
        self.port = None
        self.strict = strict

    # ---- set-up

    def bind(self):
        self.bind_live(self.hosts, self.want_port, "DOK listeners", self._bind_all)

    def _bind_all(self, live):
        port = self.want_port
        for h in live:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            h.listener = s
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((h.addr, port))
            s.listen(64)
            port = port or s.getsockname()[1]
        self.port = port
        for h in live:
            h.listener.setblocking(False)
            self.sel.register(h.listener, selectors.EVENT_READ, ("listen", h))
        self.sel.register(self.wake_r, selectors.EVENT_READ, ("wake", None))

    def _close_all(self):
        self.unregister_all()
        for h in self.hosts:
            if h.listener is not None:
                h.listener.close()
            h.listener = None

    # ---- loop

    def ready_order(self, ready):
        # The log follows the order of the peer's acts, which one round does
        # not give: a command closes a batch, connects the next one, then sends
        # its requests. So closes come first, then every ready listener is
        # accepted, then requests are served (a request served first would be
        # logged ahead of connects made before it).
        return sorted(ready, key=self.round_order)

    def dispatch(self, kind, obj, events):
        if kind == "listen":
            self.on_accept(obj)
        elif kind == "conn":
            self.on_conn(obj, events)

    @staticmethod
    def round_order(ready):
        kind, obj = ready[0].data
        if kind == "listen":
            return 1
        if kind == "conn":
            try:
                return 0 if obj.sock.recv(1, socket.MSG_PEEK) == b"" else 2
            except BlockingIOError:
                return 2
            except OSError:
                return 0
        return 2

    # ---- connections

    def on_accept(self, host):
        # Every connection waiting on the listener (at most its backlog), for the
        # same reason.
        for _ in range(64):
            try:
                sock, peer = host.listener.accept()
            except OSError:
                return
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = fakecommon.Conn(host, sock, peer)
            self.sel.register(sock, selectors.EVENT_READ, ("conn", conn))
            self.write_log({"event": "connect", "host": host.name, "addr": host.addr,
                            "port": self.port, "src": peer[0], "sport": peer[1]})

    def close_conn(self, conn, by=None):
        if super().close_conn(conn, by):
            self.write_log({"event": "close", "host": conn.host.name, "src": conn.peer[0],
                            "sport": conn.peer[1], "by": by})

    def peer_closed(self, conn):
        self.close_conn(conn, "peer")

    def refuse(self, conn, data, error):
        self.log_bad(conn, data, error)
        self.close_conn(conn, "fake")

    def on_message(self, conn, hdr, msg, hs):
        self.handle(conn, hdr, msg[hs:])

    # ---- requests

    def log_bad(self, conn, data, error):
        self.write_log({"event": "request", "host": conn.host.name, "src": conn.peer[0],
                        "sport": conn.peer[1], "error": error, "raw_hex": data[:256].hex(),
                        "action": "ignore"})

    def find_rule(self, host, opcode):
        for rule in self.rules:
            if rule.matches(host.name, opcode, None) and rule.take():
                return rule
        return None

    def header(self, code, refcode, length=0, flags=0):
        return fakecommon.pack_header(code, refcode, HEADER_VERSION, length, flags, self.strict, os.getpid())

    def handle(self, conn, hdr, body):
        host = conn.host
        entry = {"event": "request", "host": host.name, "addr": host.addr, "port": self.port,
                 "src": conn.peer[0], "sport": conn.peer[1]}
        entry.update(hdr)
        decoder = REQUEST_DECODERS.get(hdr["opcode"])
        code = REPLY_OK
        if decoder is None:
            entry["body_hex"] = body[:256].hex()
        else:
            try:
                r = xdr.Reader(body)
                entry["body"] = decoder(r, hdr["version"])
                if r.remaining():
                    entry["trailing"] = r.remaining()
            except xdr.XdrError as e:
                entry["body_error"] = str(e)
                code = REPLY_PROTOCOL
        if host.role == "silent":
            entry["action"] = "silent"
            self.write_log(entry)
            return
        rule = self.find_rule(host, hdr["opcode"])
        spec = rule.spec if rule else {}
        if rule is not None:
            entry["rule"] = self.rules.index(rule)
        if spec.get("close"):
            entry["action"] = "close"
            self.write_log(entry)
            self.close_conn(conn, "fake")
            return
        if spec.get("noreply") or rule is not None and rule.drop:
            entry["action"] = "noreply"
            self.write_log(entry)
            return
        if "reply" in spec:
            code = int(spec["reply"])
        out = b""
        stray = spec.get("stray")
        if stray:
            other = (hdr["refcode"] + 1) & 0xFFFF if stray is True else int(stray)
            entry["stray"] = other
            out += self.header(code, other)
        if spec.get("task_msg"):
            # A task's end-of-stream mark: flags 0xFFFFFFFF, no body, the task id
            # in the reference-code field.
            entry["task_msg"] = STRAY_TASK_ID
            out += self.header(TASK_MSG, STRAY_TASK_ID, 0, 0xFFFFFFFF)
        out += self.header(code, hdr["refcode"])
        delay = float(spec.get("delay", 0))
        entry.update(action="reply", reply=code)
        if delay > 0:
            entry["delay"] = delay
        bytewise = bool(spec.get("bytewise"))
        if bytewise:
            entry["bytewise"] = True
        drip = spec.get("drip")
        if drip is not None:
            entry["drip"] = drip
        self.write_log(entry)

        def send_now(data):
            self.send(conn, data)
            return not conn.closed

        def deliver():
            if drip is not None:
                # A slow peer: one byte every `drip` ms after the first `drip_from`.
                fakecommon.drip_send(self.later, send_now, out, drip, spec.get("drip_from", 0))
            elif not bytewise:
                self.send(conn, out)
            else:
                for i in range(len(out)):
                    self.later(BYTE_GAP * i, lambda b=out[i:i + 1]: self.send(conn, b))
        if delay > 0:
            self.later(delay, deliver)
        else:
            deliver()


# ---------------------------------------------------------------- main

def load(args):
    """Hosts, rules, port and strict mode from the scenario and the options."""
    ns = argparse.Namespace(scenario=args.scenario, port=None, cluster=None, master=None,
                            strict=args.strict, version=None, config_file=None, host=args.host,
                            rule=None)
    scen = fakeqev.load_scenario(ns)
    cfg = fakeqev.Config(scen)
    rules = list(scen.get("dok_rules", []))
    rules += [fakeqev.parse_rule_arg(text) for text in args.rule or []]
    port = args.port if args.port is not None else int(scen.get("dok_port", 0))
    return cfg.hosts, rules, port, cfg.strict


def main(argv=None):
    p = argparse.ArgumentParser(description="Fake DOK daemons on loopback addresses.")
    p.add_argument("--scenario", help="JSON scenario file (the fake QEV's format)")
    p.add_argument("--port", type=int, help="DOK port shared by all hosts (0: choose a free one)")
    p.add_argument("--log", help="append one JSON line per connect, request and close")
    p.add_argument("--ready-file", help="also write 'ready <port>' to this file")
    p.add_argument("--host", action="append",
                   help="NAME=ADDR[:ROLE] (role master, slave, silent or absent)")
    p.add_argument("--rule", action="append",
                   help="HOST:CODE:key=value[,key=value] (HOST and CODE may be '*')")
    p.add_argument("--strict", action="store_true", help="24-byte headers with checksum")
    p.add_argument("--max-time", type=float, default=0,
                   help="stop by itself after this many seconds (0: never)")
    args = p.parse_args(argv)

    def make():
        hosts, rules, port, strict = load(args)
        return FakeDok(hosts, rules, port, strict, args.log)
    return fakecommon.serve("fakedok", make, args)


if __name__ == "__main__":
    sys.exit(main())
