#!/usr/bin/env python3
"""Fake kernel daemon: the masters of a small grid cluster, for tests.

One process plays several masters. Each listens on its own loopback address
(127.0.0.2, 127.0.0.3, ...) on one port that all share; the tests name the
masters through a `hosts` file in VAK_CONFDIR. A master's role is "listen"
(accepts and answers), "refuse" (no listener: a connect is refused),
"silent" (a listener whose backlog is full: a connect times out) or "mute"
(accepts, logs the connect and then neither reads nor sends until the fake
stops: a client's TLS handshake gets no answer). With "tls" a master speaks
TLS (Python's ssl module) with the certificate and key given.

Messages are the kernel protocol's: a 28-byte header of seven XDR ints
(version, opcode, body length, 0, status, options, 0) and the body, read and
written with tests/peers/xdr.py, built from the wire layouts alone. Every request
is checked (version 6, words 3, 5 and 6 zero, a length that the body fills) and
logged as one JSON line:
    {"event": "request", "master": "kda", "op": 92, "length": 96, "bad": [...],
     ...fields the handler adds}
besides {"event": "connect"|"close", "master": ...}. A request that breaks a
rule lists what it broke under "bad". Credentials and tokens are logged by
length and digest only ("token_len", "token_digest"), never as text.

Usage: fakepuxkd.py --script FILE --log FILE [--ready-file FILE] [--max-time S]
Once every listener is bound it prints "ready <port>" (and writes it to the
ready file); it stops on SIGTERM or SIGINT or after --max-time seconds.

The script (JSON):
    {"port": 0,                          # 0: a free port
     "masters": [{"name": "kda", "addr": "127.0.0.2", "role": "listen",
                  "tls": {"cert": "kda.pem", "key": "kda.key"}}],
     "users": {"alice": "secret"},       # logon checks (tokens of zrtestsec.so)
     "replies": {"<opcode>": [STEP, ...]},
     "handlers": ["puxkd_mine"]}         # extra modules; default: every puxkd_*.py
The replies of an opcode are taken in order, the last one again for every
later request of that opcode; an opcode without a script goes to its handler,
and one without a handler is answered with error reply 110, status 5. A STEP:
    "op"            reply opcode (default: the handler's, else request + 1)
    "status"        reply status word
    "version"       reply header version (default 6)
    "body"          BODY of the reply (default: the handler's, else none)
    "length"        header length word sent in place of the body's length
    "events"        [{"op": N, "body": BODY, "delay": S}, ...] sent before the
                    reply, each after its delay (no "body": a header-only message)
    "strays"        [{"op": N, "body": BODY}, ...] sent before the reply as a
                    stream that never pauses between messages: the first whole
                    with the first half of the next, then every "strays_ms"
                    milliseconds the rest of one with the first half of the next
    "flood"         {"op": N, "seconds": S}: header-only messages of opcode N
                    sent back to back, many to a send, for S seconds before
                    the reply (the client always finds whole ones waiting);
                    it ends early when the client's side has gone
    "delay"         seconds to wait before the reply
    "close_after"   send only this many bytes of the reply, then close
    "drip_ms"       a slow peer: send the reply (cut by "close_after" when
                    given) one byte every this many milliseconds
    "pause_at"      send the reply's first this many bytes (28: its header),
                    then wait "pause_ms" milliseconds before the rest
    "close"         close the connection without a reply
    "no_reply"      send nothing (the client's wait times out)
    "stall"         after the reply, read nothing more on the connection (a
                    client's large request fills the socket buffers) until
                    the fake stops
    "handler"       true: the handler answers (its op, status and body), the
                    step's other fields apply around it
BODY is {"hex": "..."}, {"blob": "text"} (an opaqueBlob), {"string": "text"},
{"ints": [..]}, {"grant": {"id", "text2", "hosts": [[name, n], ...], "text5"}}
(event 27), {"container": {"id", "state", "text1", "text2", "int1", "int2"}}
(event 51) or {"host": {"name", "state", "text1", "text2", "text3", "number"}} (event 52:
host name, state, three texts, a number).

Adding handlers without editing this file: put tests/peers/puxkd_<what>.py next
to it with a function register(fake) that calls
    fake.handle(OPCODE, fn)
where fn(fake, conn, req) gets the request (req.op, req.header, req.body bytes,
req.reader() an xdr.Reader over the body, req.log a dict of fields to log) and
returns a reply: fake.reply(op, body=b"", status=0), a list of replies, or None
for no reply. conn.state is a dict kept for the connection's life; conn.master
its master's name; fake.users the script's users; fake.script the whole
script, so a module may read its own keys. Every such module is loaded at the
start (or only those the script's "handlers" names).
"""

import argparse
import hashlib
import importlib
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xdr  # noqa: E402

HEADER = xdr.GRID_HEADER_SIZE
VERSION = xdr.GRID_VERSION
MAX_BODY = 64 << 20
ERROR_REPLY = 110
NOT_IMPLEMENTED = 5

# Opcodes of the logon exchange.
LOGON, LOGON_REPLY = 92, 93
LOGOFF, LOGOFF_REPLY = 94, 95
RENEW, RENEW_REPLY = 108, 109

# Lifetimes (seconds) a credential proof is searched around: the exporter adds
# the lifetime to the time of the export, which lies within this window before now.
CRED_WINDOW = 600


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


# ---------------------------------------------------------------- bodies

def put_grant(w, g):
    w.string(g.get("id", "")).string(g.get("text2", ""))
    hosts = g.get("hosts", [])
    w.int(len(hosts))
    for name, n in hosts:
        w.prefixed(lambda w2, name=name, n=n: w2.string(name).int(n))
        w.prefixed(lambda w2: w2.int(0))  # an empty attribute list
    w.string(g.get("text5", ""))
    w.int(0)  # no placement list for a peer at or below the gate


def put_container(w, c):
    w.string(c.get("id", "")).int(c.get("state", 0)).string(c.get("text1", "")).string(c.get("text2", ""))
    w.int(c.get("int1", 0)).int(c.get("int2", 0))


def put_host(w, h):
    w.string(h.get("name", "")).int(h.get("state", 0))
    for key in ("text1", "text2", "text3"):
        w.string(h.get(key, ""))
    w.int(h.get("number", 0))


def build_body(spec):
    """The bytes of a BODY description (see the module's docstring)."""
    if spec is None:
        return b""
    if isinstance(spec, (bytes, bytearray)):
        return bytes(spec)
    w = xdr.Writer()
    if "hex" in spec:
        return bytes.fromhex(spec["hex"])
    if "blob" in spec:
        xdr.put_blob(w, spec["blob"].encode())
    elif "string" in spec:
        w.string(spec["string"])
    elif "ints" in spec:
        for v in spec["ints"]:
            w.int(v)
    elif "grant" in spec:
        put_grant(w, spec["grant"])
    elif "container" in spec:
        put_container(w, spec["container"])
    elif "host" in spec:
        put_host(w, spec["host"])
    else:
        raise ValueError("unknown body %r" % (spec,))
    return w.data()


class Reply:
    """One message to send: header fields and body."""

    def __init__(self, op, body=b"", status=0, version=VERSION, length=None):
        self.op, self.body, self.status, self.version, self.length = op, body, status, version, length

    def data(self):
        n = len(self.body) if self.length is None else self.length
        w = xdr.put_grid_header(xdr.Writer(), self.op, n, self.status, self.version)
        return w.data() + self.body


class Request:
    def __init__(self, header, body):
        self.header = header
        self.op = header["op"]
        self.body = body
        self.log = {}

    def reader(self):
        return xdr.Reader(self.body)


class Conn:
    """One accepted client connection."""

    def __init__(self, fake, master, sock):
        self.fake, self.master, self.sock = fake, master, sock
        self.state = {}
        # Whole messages only: a handler's thread of timed messages sends
        # beside the connection's own thread.
        self.send_lock = threading.Lock()

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def send(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def send_urgent(self, byte=b"!"):
        """One byte of TCP urgent data (out of band; plain connections only)."""
        with self.send_lock:
            self.sock.send(byte, socket.MSG_OOB)


# ---------------------------------------------------------------- the logon

def parse_token(text):
    """The fields of "ZRSEC1 round=<r> of=<n> user=<U> lifetime=<L> proof=<hex>"."""
    if not text.startswith("ZRSEC1 "):
        return None
    fields = {}
    for word in text[7:].split(" "):
        key, sep, value = word.partition("=")
        if sep:
            fields[key] = value
    return fields if {"round", "of", "user", "proof"} <= fields.keys() else None


def proof_kind(fake, tok):
    """"password" when the proof is the user's round proof, "credential" when it is
    the proof of a credential the user's password made, else "bad"."""
    user = tok["user"]
    password = fake.users.get(user)
    if password is None:
        return "bad"
    if tok["proof"] == hashlib.sha256(("zrsec1|%s|%s|%s" % (user, password, tok["round"])).encode()).hexdigest():
        return "password"
    try:
        life = int(tok.get("lifetime") or 3600)
    except ValueError:
        return "bad"
    now = int(time.time())
    for expires in range(now + life - CRED_WINDOW, now + life + 2):
        material = "zrsec1cred|%s|%s|%d" % (user, password, expires)
        if tok["proof"] == hashlib.sha256(material.encode()).hexdigest():
            return "credential"
    return "bad"


def token_handler(reply_op):
    def handler(fake, conn, req):
        r = req.reader()
        data = xdr.get_blob(r)
        req.log.update({"token_len": len(data), "token_digest": digest(data)})
        tok = parse_token(data.decode("utf-8", "replace"))
        if tok is None:
            req.log["proof"] = "bad"
            return fake.reply(reply_op, xdr.put_blob(xdr.Writer(), b"ZRSEC1 fail").data())
        kind = proof_kind(fake, tok)
        req.log.update({"user": tok["user"], "round": int(tok["round"]), "of": int(tok["of"]),
                        "lifetime": tok.get("lifetime", ""), "proof": kind})
        answer = b"ZRSEC1 fail" if kind == "bad" else ("ZRSEC1 ok round=%s" % tok["round"]).encode()
        if kind != "bad" and int(tok["round"]) >= int(tok["of"]):
            conn.state["user"] = tok["user"]
        return fake.reply(reply_op, xdr.put_blob(xdr.Writer(), answer).data())
    return handler


def logoff_handler(fake, conn, req):
    req.log["user"] = conn.state.pop("user", None)
    return fake.reply(LOGOFF_REPLY)


# ---------------------------------------------------------------- the daemon

class FakeKernel:
    def __init__(self, script, log_path):
        self.script = script
        self.users = script.get("users", {})
        self.handlers = {}
        self.counts = {}
        self.lock = threading.Lock()
        self.log_file = open(log_path, "a", buffering=1)
        self.listeners = []
        self.stopping = threading.Event()
        self.port = 0
        self.handle(LOGON, token_handler(LOGON_REPLY))
        self.handle(RENEW, token_handler(RENEW_REPLY))
        self.handle(LOGOFF, logoff_handler)

    # -- the extension interface
    def handle(self, op, fn):
        self.handlers[op] = fn

    def reply(self, op, body=b"", status=0):
        return Reply(op, body, status)

    def log(self, record):
        with self.lock:
            self.log_file.write(json.dumps(record, sort_keys=True) + "\n")

    def load_extensions(self):
        here = os.path.dirname(os.path.abspath(__file__))
        names = self.script.get("handlers")
        if names is None:
            names = sorted(f[:-3] for f in os.listdir(here) if f.startswith("puxkd_") and f.endswith(".py"))
        for name in names:
            importlib.import_module(name).register(self)

    # -- listeners
    def bind(self):
        want = self.script.get("port", 0)
        for _ in range(50):
            socks = []
            port = want
            try:
                for m in self.script["masters"]:
                    role = m.get("role", "listen")
                    if role == "refuse":
                        continue
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.bind((m["addr"], port))
                    port = s.getsockname()[1]
                    s.listen(0 if role == "silent" else 16)
                    socks.append((m, s))
            except OSError:
                for _, s in socks:
                    s.close()
                if want:
                    raise
                continue
            if port == 0:
                port = free_port(self.script["masters"])
            self.port = port
            self.listeners = socks
            return
        raise OSError("no port free on every master address")

    def start(self):
        for m, s in self.listeners:
            if m.get("role") == "silent":
                self.fill_backlog(m, s)
                continue
            if m.get("role") == "mute":
                threading.Thread(target=self.accept_mute, args=(m, s), daemon=True).start()
                continue
            threading.Thread(target=self.accept_loop, args=(m, s), daemon=True).start()

    def fill_backlog(self, m, s):
        # Connections nobody accepts fill the queue; later connects get no answer.
        self.fillers = getattr(self, "fillers", [])
        for _ in range(3):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect((m["addr"], self.port))
            except (BlockingIOError, OSError):
                pass
            self.fillers.append(c)
        time.sleep(0.2)

    def accept_mute(self, m, s):
        # Connections held open and never served, closed when the fake stops.
        held = []
        s.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                c, _ = s.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            self.log({"event": "connect", "master": m["name"]})
            held.append(c)
        for c in held:
            c.close()

    def accept_loop(self, m, s):
        ctx = None
        if m.get("tls"):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(m["tls"]["cert"], m["tls"]["key"])
        while not self.stopping.is_set():
            try:
                c, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(m, c, ctx), daemon=True).start()

    # -- one connection
    def serve(self, m, sock, ctx):
        name = m["name"]
        self.log({"event": "connect", "master": name})
        try:
            if ctx is not None:
                sock.settimeout(10)
                try:
                    sock = ctx.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.log({"event": "tls_failed", "master": name, "error": str(e)[:120]})
                    return
                sock.settimeout(None)
            conn = Conn(self, name, sock)
            while self.serve_one(conn):
                pass
        except OSError:
            pass
        finally:
            self.log({"event": "close", "master": name})
            try:
                sock.close()
            except OSError:
                pass

    def serve_one(self, conn):
        raw = conn.read_exact(HEADER)
        if raw is None:
            return False
        words = struct.unpack(">7i", raw)
        bad = []
        if words[0] != VERSION:
            bad.append("version %d" % words[0])
        for i in (3, 5, 6):
            if words[i] != 0:
                bad.append("word %d is %d" % (i, words[i]))
        length = words[2]
        if length < 0 or length > MAX_BODY:
            bad.append("length %d" % length)
            self.log({"event": "request", "master": conn.master, "op": words[1], "length": length, "bad": bad})
            return False
        body = conn.read_exact(length) if length else b""
        if body is None:
            bad.append("body shorter than %d" % length)
            self.log({"event": "request", "master": conn.master, "op": words[1], "length": length, "bad": bad})
            return False
        req = Request(xdr.get_grid_header(xdr.Reader(raw)), body)
        plan = self.plan(conn, req)
        # Logged before the answer goes out, so a client that has its reply finds
        # its request in the log.
        record = {"event": "request", "master": conn.master, "op": req.op, "length": length, "bad": bad}
        record.update(req.log)
        self.log(record)
        return self.run(conn, plan)

    def step_for(self, op):
        steps = self.script.get("replies", {}).get(str(op))
        if not steps:
            return None
        with self.lock:
            n = self.counts.get(op, 0)
            self.counts[op] = n + 1
        return steps[min(n, len(steps) - 1)]

    def handler_replies(self, conn, req):
        fn = self.handlers.get(req.op)
        if fn is None:
            return [Reply(ERROR_REPLY, status=NOT_IMPLEMENTED)]
        out = fn(self, conn, req)
        if out is None:
            return []
        return out if isinstance(out, list) else [out]

    def plan(self, conn, req):
        """What the script or handler says to do for `req`: (step, replies)."""
        step = self.step_for(req.op)
        if step is None:
            return {}, self.handler_replies(conn, req)
        if step.get("handler"):
            replies = self.handler_replies(conn, req)
        else:
            replies = [Reply(req.op + 1)]
        if replies:
            r = replies[0]
            r.op = step.get("op", r.op)
            r.status = step.get("status", r.status)
            r.version = step.get("version", r.version)
            if "body" in step:
                r.body = build_body(step["body"])
            r.length = step.get("length", r.length)
        return step, replies

    def run(self, conn, plan):
        """Sends the plan's messages; False when the connection ends."""
        step, replies = plan
        for ev in step.get("events", []):
            if ev.get("delay"):
                time.sleep(ev["delay"])
            conn.send(Reply(ev["op"], build_body(ev.get("body"))).data())
        if step.get("strays"):
            msgs = [Reply(ev["op"], build_body(ev.get("body"))).data() for ev in step["strays"]]
            out = msgs[0]
            for m in msgs[1:]:
                half = len(m) // 2
                conn.send(out + m[:half])
                out = m[half:]
                if self.stopping.wait(step.get("strays_ms", 0) / 1000.0):
                    return False
            conn.send(out)
        if step.get("flood"):
            batch = Reply(step["flood"]["op"]).data() * 64
            ends = time.monotonic() + step["flood"]["seconds"]
            while time.monotonic() < ends:
                if self.stopping.is_set():
                    return False
                try:
                    conn.send(batch)
                except OSError:
                    return False
        if step.get("delay"):
            time.sleep(step["delay"])
        if step.get("close"):
            return False
        if step.get("no_reply"):
            return True
        data = b"".join(r.data() for r in replies)
        if "close_after" in step:
            data = data[:step["close_after"]]
        if "pause_at" in step:
            # A message that has begun to arrive and stops for a while.
            cut = step["pause_at"]
            conn.send(data[:cut])
            if self.stopping.wait(step.get("pause_ms", 0) / 1000.0):
                return False
            data = data[cut:]
        if "drip_ms" in step:
            # A slow peer: one byte every drip_ms milliseconds, until the
            # fake stops or the client has gone.
            for i in range(len(data)):
                if self.stopping.wait(step["drip_ms"] / 1000.0):
                    return False
                conn.send(data[i:i + 1])
            return "close_after" not in step
        if "close_after" in step:
            conn.send(data)
            return False
        if step.get("stall"):
            # A small receive buffer from now on, so that the request the
            # client sends next fills it and the client's send buffer.
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            conn.send(data)
            self.stopping.wait()
            return False
        conn.send(data)
        return True

    def stop(self):
        self.stopping.set()
        for _, s in self.listeners:
            s.close()


def free_port(masters):
    """A port free on every listening address (used when all masters refuse)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((masters[0]["addr"], 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main(argv=None):
    p = argparse.ArgumentParser(description="Fake kernel daemons on loopback addresses.")
    p.add_argument("--script", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--ready-file")
    p.add_argument("--max-time", type=float, default=300)
    args = p.parse_args(argv)
    with open(args.script) as f:
        script = json.load(f)
    # The stop signals are blocked in every thread (the connection threads
    # inherit the mask) and taken by the main thread's sigtimedwait below: no
    # handler runs, so no signal can land inside a lock the handler would
    # need again (a handler that set an Event while the main thread waited on
    # it, or while another signal's handler was setting it, waited on the
    # Event's own lock for ever).
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    fake = FakeKernel(script, args.log)
    fake.load_extensions()
    fake.bind()
    fake.start()
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("ready %d\n" % fake.port)
        os.replace(tmp, args.ready_file)
    sys.stdout.write("ready %d\n" % fake.port)
    sys.stdout.flush()
    deadline = time.monotonic() + args.max_time
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or signal.sigtimedwait(stop_signals, left) is not None:
            break
    fake.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
