#!/usr/bin/env python3
"""Fake VAK service controller, for the service-controller client's tests.

It listens on one TCP port (127.0.0.1 by default), optionally under TLS with a
certificate of the test PKI, and serves every connection on its own thread:
a connection starts anonymous and is logged on once the test plug-in's logon
exchange (requests 12/13, tokens of tests/plugins/zrtestsec.h checked against
the configured users and passwords; a token made from a saved credential
counts when its proof is the credential's) has run all its rounds. It answers, each
with the reply code request + 1 and a status word:

- 8 -> 9: the services whose name matches the request's text (all for ""), in
  the form of the configured reply version (1, 2, 3 or 6), or the configured
  query status (6: no such service);
- 12 -> 13: a logon round, or the configured logon status (13, 17, 20, 21)
  without a body;
- 14 -> 15: the logoff;
- 16 -> 17: a subscription; then it pushes the configured notifications
  (operation 20, 21 or any other code) on that connection;
- 18 -> 19: the control record decoded by its kind; refused with status 15
  without a logon on that connection, else the configured control status;
- 0, 2, 4, 6, 22, 28, 30 (one text), 24 (target list), 32 (name list): logged-on
  requests, refused with 15 without a logon; 26 (query and an integer) -> 27
  with no details.

The records are written from the wire layouts with the peers' own XDR code
(tests/peers/xdr.py), never from the client's codecs. Every connection, request
and close goes to a JSON log, one line each, with the connection's number; a
token is logged by its length and digest, a password never.

Usage: fakevaksc.py --config FILE [--log FILE] [--ready-file FILE]
[--max-time S]. The configuration is JSON (all keys optional):
  {"host": "127.0.0.1", "port": 0, "users": {"admin": "secret"},
   "logon_status": 0, "reply_version": 6, "query_status": 0,
   "services": [{"name": "DOK", "state": 3, "start_type": 1,
                 "instances": [{"host": "hostA", "state": 2}]}],
   "control_status": 0, "control_status_by_host": {"hostB": 30},
   "request_status": {"22": 5},
   "notifications": [{"op": 20, "delay": 0.1}, {"op": 99}, {"op": 21}],
   "tls": {"cert": "vaksc.pem", "key": "vaksc.key"}, "mute": false,
   "rules": {"8": {"delay": 0.5, "length": 100, "send": 40, "op": 7}}}
A rule bends the reply of its request: sent late, with another body length or
operation code in its header, or cut after "send" bytes (then the connection
closes). Slow peers: "drip_ms": N sends the reply (cut after "send" bytes
when given) one byte every N ms, and "tls_partial": N (under TLS) writes only
the first N bytes of a TLS record that announces 64; either way the connection
then stays open. "pause_at": N sends the reply's first N bytes (28: its
header), waits "pause_ms" milliseconds and sends the rest. A notification
takes "drip_ms" (with "length" for its header), "pause_at" and "tls_partial"
the same way.
A rule with "host" bends only the replies to control records (18) of that
host.
With "stall": true in a rule the connection reads nothing more after that
reply (a client's large request fills the socket buffers) until the fake
stops.
With "mute": true it accepts every connection, logs the connect and then
neither reads nor sends on it until the fake stops (a client's TLS handshake
gets no answer).
Once listening it writes "ready <port>" to the ready file (or standard output)
and stops cleanly on SIGTERM or SIGINT or after --max-time seconds.
"""

import argparse
import hashlib
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xdr  # noqa: E402

HEADER = xdr.GRID_HEADER_SIZE
MAX_BODY = 1 << 20
STATUS_NOT_AUTHENTICATED = 15
STRING_REQUESTS = (0, 2, 4, 6, 22, 28, 30)
IO_TIMEOUT = 30.0


# ---------------------------------------------------------------- request bodies

def dec_control(r, version):
    """The target kind, then the fields it selects (flags of kind 3 from version 5)."""
    kind = r.int()
    rec = {"kind": kind}
    if kind == 0:
        rec["host"] = r.string(4096)
        rec["flags"] = r.int()
    elif kind in (1, 4):
        rec["host"] = r.string(4096)
        rec["service"] = r.string(4096)
        rec["flags"] = r.int()
    elif kind == 2:
        rec["service"] = r.string(4096)
    elif kind == 3:
        rec["service"] = r.string(4096)
        rec["instance"] = r.string(4096)
        if version >= 5:
            rec["flags"] = r.int()
    return rec


def dec_targets(r, version):
    rec = {"first": r.int()}
    n = r.count(item_size=0, limit=4096)
    rec["type"] = r.int()
    items = []
    for _ in range(n):
        if rec["type"] == 1:
            items.append({"p": r.string(4096), "q": r.string(4096), "n": r.int()})
        elif rec["type"] in (0, 2):
            items.append({"q": r.string(4096), "r": r.string(4096), "n": r.int()})
        else:
            items.append({})
    rec["items"] = items
    return rec


def dec_names(r, version):
    rec = {"name": r.string(4096), "value": r.int()}
    n = r.count()
    rec["names"] = r.array(n, lambda s: s.string(4096))
    return rec


def dec_query26(r, version):
    rec = {"a": r.int(), "b": r.string(4096), "c": r.string(4096), "d": r.int(),
           "e": r.string(4096), "f": r.string(4096)}
    rec["value"] = r.int()
    return rec


def token_digest(data):
    return {"token_len": len(data), "token_sha256": hashlib.sha256(data).hexdigest()}


def parse_token(text):
    """The fields of "ZRSEC1 round=<r> of=<n> user=<U> lifetime=<L> proof=<hex>"."""
    words = text.split(" ")
    if not words or words[0] != "ZRSEC1":
        return None
    fields = {}
    for w in words[1:]:
        key, sep, value = w.partition("=")
        if not sep:
            return None
        fields[key] = value
    try:
        fields["round"] = int(fields["round"])
        fields["of"] = int(fields["of"])
    except (KeyError, ValueError):
        return None
    return fields if "user" in fields and "proof" in fields else None


def credential_ok(user, password, proof, window=7200):
    """A token made from an imported credential carries the credential's proof,
    SHA-256 of "zrsec1cred|<user>|<password>|<expires>"; its expiry is not in
    the token, so every second within `window` of now is tried."""
    now = int(time.time())
    head = ("zrsec1cred|%s|%s|" % (user, password)).encode()
    for expires in range(now - window, now + window + 1):
        if hashlib.sha256(head + str(expires).encode()).hexdigest() == proof:
            return True
    return False


# ---------------------------------------------------------------- reply bodies

def put_alloc(w):
    """An allocSpec without items: four texts, four ints."""
    w.string("").string("").string("").string("")
    w.int(0).int(0).int(0).int(0)


def put_definition(w, svc):
    w.string(svc["name"]).string(svc.get("text", ""))
    for v in svc.get("values", [0, 0, 0, 0, 0, 0]):
        w.int(v)
    w.int(0)                      # no items
    w.prefixed(put_alloc)


def put_instance(w, inst):
    # a, d, b, c, e
    w.int(inst.get("state", 2)).int(inst.get("d", 0))
    w.string(inst.get("host", "")).string(inst.get("id", ""))
    w.int(inst.get("e", 0))


def put_start(w, svc):
    args = svc.get("args", [])
    w.int(svc.get("start_type", 0)).int(0).int(0).int(0).int(0)
    w.int(len(args))
    for a in args:
        w.string(a)


def put_ext(w, svc, version):
    pairs = svc.get("ext", [])
    w.string(svc.get("ext_text", ""))
    w.int(len(pairs))
    for p in pairs:
        w.prefixed(lambda f, p=p: f.string(p[0]).string(p[1]).int(p[2]))
    if version >= 3:
        names = svc.get("ext_names", [])
        w.int(len(names))
        for n in names:
            w.string(n)


def put_service(w, svc, version):
    w.prefixed(lambda f: put_definition(f, svc))
    w.int(svc.get("state", 0))
    insts = svc.get("instances", [])
    w.int(len(insts))
    for inst in insts:
        w.prefixed(lambda f, inst=inst: put_instance(f, inst))
    if version >= 2:
        w.prefixed(lambda f: put_start(f, svc))
        w.prefixed(lambda f: put_ext(f, svc, version))
        w.string(svc.get("note", ""))


def service_list(services, version):
    w = xdr.Writer()
    w.int(len(services))
    for svc in services:
        w.prefixed(lambda f, svc=svc: put_service(f, svc, version))
    return w.data()


def notification_body(note):
    w = xdr.Writer()
    if note["op"] == 20:
        w.string(note.get("service", "DOK")).int(note.get("b", 1)).int(note.get("c", 2))
        w.string(note.get("host", "hostA"))
    elif note["op"] == 21:
        w.string(note.get("service", "DOK")).int(note.get("b", 3)).string(note.get("id", "inst-1"))
        w.int(note.get("d", 4)).int(note.get("e", 5)).string(note.get("f", "f")).string(note.get("g", "g"))
    else:
        w.string("stray")
    return w.data()


# ---------------------------------------------------------------- the server

class Conn:
    def __init__(self, number, sock):
        self.number = number
        self.sock = sock
        self.user = None           # the logged-on user
        self.rounds = 0


class FakeVaksc:
    def __init__(self, config, log_path=None):
        self.config = config
        self.log_path = log_path
        self.lock = threading.Lock()
        self.count = 0
        self.stopping = threading.Event()
        self.signalled = False     # a stop signal came (set by the handler alone)
        self.listener = None
        self.tls = None
        tls = config.get("tls")
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(tls["cert"], tls["key"])
            self.tls = ctx

    def bind(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.config.get("host", "127.0.0.1"), self.config.get("port", 0)))
        s.listen(16)
        s.settimeout(0.2)
        self.listener = s
        return s.getsockname()[1]

    def write_log(self, entry):
        if not self.log_path:
            return
        line = json.dumps(entry, sort_keys=True)
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(line + "\n")

    def run(self, max_time=0):
        end = time.time() + max_time if max_time else None
        while not self.stopping.is_set() and not self.signalled and (end is None or time.time() < end):
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with self.lock:
                self.count += 1
                number = self.count
            threading.Thread(target=self.serve, args=(Conn(number, sock),), daemon=True).start()
        self.listener.close()
        self.stop()

    # -- one connection

    def serve(self, conn):
        self.write_log({"event": "connect", "conn": conn.number})
        if self.config.get("mute"):
            # Held open and never served until the fake stops.
            self.stopping.wait()
            conn.sock.close()
            return
        reason = "peer"
        try:
            conn.sock.settimeout(IO_TIMEOUT)
            if self.tls is not None:
                try:
                    conn.sock = self.tls.wrap_socket(conn.sock, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.write_log({"event": "tls-failed", "conn": conn.number, "error": str(e)})
                    return
            while True:
                head = self.recv(conn, HEADER)
                if head is None:
                    break
                hdr = xdr.get_grid_header(xdr.Reader(head))
                if hdr["length"] < 0 or hdr["length"] > MAX_BODY:
                    reason = "bad length"
                    break
                body = self.recv(conn, hdr["length"]) if hdr["length"] else b""
                if body is None:
                    break
                if not self.handle(conn, hdr, body):
                    reason = "fake"
                    break
        except (OSError, xdr.XdrError) as e:
            reason = "error: %s" % e
        finally:
            self.write_log({"event": "close", "conn": conn.number, "by": reason})
            try:
                conn.sock.close()
            except OSError:
                pass

    def recv(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def reply(self, conn, op, body=b"", status=0, version=xdr.GRID_VERSION):
        w = xdr.Writer()
        xdr.put_grid_header(w, op, len(body), status=status, version=version)
        conn.sock.sendall(w.data() + body)

    def status_for(self, op):
        return int(self.config.get("request_status", {}).get(str(op), 0))

    def handle(self, conn, hdr, body):
        """Serves one request; False ends the connection."""
        op = hdr["op"]
        r = xdr.Reader(body)
        entry = {"event": "request", "conn": conn.number, "op": op, "logged_on": conn.user is not None,
                 "version": hdr["version"]}
        status = 0
        reply_body = b""
        reply_version = xdr.GRID_VERSION
        try:
            if op == 12:
                status, reply_body = self.logon_round(conn, r, entry)
            elif op == 14:
                entry["user"] = conn.user
                conn.user = None
            elif op == 8:
                name = r.string(4096)
                entry["name"] = name
                reply_version = int(self.config.get("reply_version", xdr.GRID_VERSION))
                status = int(self.config.get("query_status", 0))
                if status == 0:
                    chosen = [s for s in self.config.get("services", []) if name in ("", s["name"])]
                    reply_body = service_list(chosen, reply_version)
            elif op == 16:
                self.write_log(entry)
                self.reply(conn, 17)
                self.push(conn)
                return True
            elif op == 26:
                entry["body"] = dec_query26(r, hdr["version"])
                status = self.status_for(26)
                reply_body = xdr.Writer().int(0).data() if status == 0 else b""
            elif op in STRING_REQUESTS or op in (18, 24, 32):
                decoders = {18: dec_control, 24: dec_targets, 32: dec_names}
                if op in decoders:
                    entry["body"] = decoders[op](r, hdr["version"])
                else:
                    entry["text"] = r.string(4096)
                entry["user"] = conn.user
                if conn.user is None:
                    status = STATUS_NOT_AUTHENTICATED
                elif op == 18:
                    by_host = self.config.get("control_status_by_host", {})
                    status = int(by_host.get(entry["body"].get("host"), self.config.get("control_status", 0)))
                else:
                    status = self.status_for(op)
            else:
                entry["unknown"] = True
                status = 18
            if r.remaining():
                entry["trailing"] = r.remaining()
        except xdr.XdrError as e:
            entry["decode_error"] = str(e)
            status = 18
        entry["status"] = status
        self.write_log(entry)
        rule = self.config.get("rules", {}).get(str(op))
        if rule and "host" in rule and rule["host"] != entry.get("body", {}).get("host"):
            rule = None
        if rule:
            return self.reply_by_rule(conn, op + 1, reply_body, status, reply_version, rule)
        self.reply(conn, op + 1, reply_body, status=status, version=reply_version)
        return True

    def reply_by_rule(self, conn, op, body, status, version, rule):
        """A reply bent by a rule: late, with another length or operation code,
        cut short (the connection then closes)."""
        time.sleep(float(rule.get("delay", 0)))
        op = int(rule.get("op", op))
        length = int(rule.get("length", len(body)))
        w = xdr.Writer()
        xdr.put_grid_header(w, op, length, status=status, version=version)
        data = w.data() + body
        if "tls_partial" in rule:
            self.send_tls_partial(conn, int(rule["tls_partial"]))
            return True
        if "drip_ms" in rule:
            self.drip(conn, data[:int(rule["send"])] if "send" in rule else data, int(rule["drip_ms"]))
            return True
        if "pause_at" in rule:
            self.send_paused(conn, data, int(rule["pause_at"]), int(rule.get("pause_ms", 0)))
            return True
        if "send" in rule:
            conn.sock.sendall(data[:int(rule["send"])])
            return False
        if rule.get("stall"):
            # A small receive buffer from now on, so that the request the
            # client sends next fills it and the client's send buffer.
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            conn.sock.sendall(data)
            self.stopping.wait()
            return False
        conn.sock.sendall(data)
        return True

    def drip(self, conn, data, ms):
        """A slow peer: `data` one byte every `ms` milliseconds (until the fake
        stops or the client has gone); the connection then stays open."""
        for i in range(len(data)):
            if self.stopping.wait(ms / 1000.0):
                return
            conn.sock.sendall(data[i:i + 1])

    def send_paused(self, conn, data, cut, ms):
        """A message that has begun to arrive and stops a while: the first
        `cut` bytes of `data`, then after `ms` milliseconds the rest (unless
        the fake stops meanwhile)."""
        conn.sock.sendall(data[:cut])
        if self.stopping.wait(ms / 1000.0):
            return
        conn.sock.sendall(data[cut:])

    def send_tls_partial(self, conn, n):
        """Under TLS, the first `n` bytes (at least the 5 of its header) of an
        application-data record that announces 64 bytes, written past the TLS
        layer; nothing follows, the connection stays open."""
        record = bytes([23, 3, 3, 0, 64]) + bytes(64)
        raw = socket.socket(fileno=os.dup(conn.sock.fileno()))
        try:
            raw.sendall(record[:max(5, min(n, len(record) - 1))])
        finally:
            raw.close()

    def logon_round(self, conn, r, entry):
        data = xdr.get_blob(r)
        entry.update(token_digest(data))
        forced = int(self.config.get("logon_status", 0))
        if forced:
            return forced, b""
        tok = parse_token(data.decode("utf-8", "replace"))
        users = self.config.get("users", {})
        ok = False
        if tok is not None and tok["user"] in users:
            material = "zrsec1|%s|%s|%d" % (tok["user"], users[tok["user"]], tok["round"])
            ok = hashlib.sha256(material.encode()).hexdigest() == tok["proof"]
            if not ok and credential_ok(tok["user"], users[tok["user"]], tok["proof"]):
                ok = True
                entry["credential"] = True
        entry["round"] = tok["round"] if tok else None
        entry["token_ok"] = ok
        if not ok:
            reply = b"ZRSEC1 fail"
        else:
            entry["token_user"] = tok["user"]
            reply = ("ZRSEC1 ok round=%d" % tok["round"]).encode()
            if tok["round"] >= tok["of"]:
                conn.user = tok["user"]
        w = xdr.Writer()
        xdr.put_blob(w, reply)
        return 0, w.data()

    def push(self, conn):
        """The configured notifications, then the connection stays until the client closes it."""
        for note in self.config.get("notifications", []):
            time.sleep(float(note.get("delay", 0.05)))
            body = notification_body(note)
            self.write_log({"event": "notify", "conn": conn.number, "op": note["op"]})
            if "tls_partial" in note:
                self.send_tls_partial(conn, int(note["tls_partial"]))
            elif "drip_ms" in note or "pause_at" in note:
                w = xdr.Writer()
                xdr.put_grid_header(w, note["op"], int(note.get("length", len(body))))
                if "drip_ms" in note:
                    self.drip(conn, w.data() + body, int(note["drip_ms"]))
                else:
                    self.send_paused(conn, w.data() + body, int(note["pause_at"]), int(note.get("pause_ms", 0)))
            else:
                self.reply(conn, note["op"], body)

    def stop(self):
        self.stopping.set()

    def on_signal(self, *_):
        # Only a plain flag, which the accept loop looks at every 0.2 s: the
        # handler runs on the main thread between any two steps, also inside
        # a lock (an Event's, or its own when a second signal comes), and
        # setting the Event there would wait on that lock for ever.
        self.signalled = True


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--config", required=True)
    ap.add_argument("--log")
    ap.add_argument("--ready-file")
    ap.add_argument("--max-time", type=float, default=0)
    args = ap.parse_args(argv)
    with open(args.config) as f:
        config = json.load(f)
    fake = FakeVaksc(config, args.log)
    port = fake.bind()
    signal.signal(signal.SIGTERM, fake.on_signal)
    signal.signal(signal.SIGINT, fake.on_signal)
    text = "ready %d\n" % port
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, args.ready_file)
    else:
        sys.stdout.write(text)
        sys.stdout.flush()
    fake.run(args.max_time)
    return 0


if __name__ == "__main__":
    sys.exit(main())
