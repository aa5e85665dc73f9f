"""Common parts of the fake QEV and the fake DOK (fakeqev.py, fakedok.py).

The message header both read; the serving loop of one process (one selector,
its timers, a wake-up pair for a stop from a signal, the JSON log); the framed
TCP connection with its buffers; the slow peer's drip; the atomic write of the
ready and ports files. Each fake keeps what it does with a message, how it
accepts and what it logs. Also the start-up of a fake as a child process,
which the fakes' own tests share. Standard library only.
"""

import faulthandler
import heapq
import json
import os
import select
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xdr  # noqa: E402

MAX_STREAM_BODY = 1 << 20     # a longer body closes the connection
BIND_TRIES = 50               # tries of a free port when none is given


# ---------------------------------------------------------------- header

def header_size(strict):
    return 24 if strict else 16


def checksum(w1, w2, w3, w4, pid):
    return ((w1 ^ w3 ^ pid) | (w2 ^ w4)) & 0xFFFFFFFF


def pack_header(opcode, refcode, version, length, flags=0, strict=False, pid=0):
    w1 = ((opcode & 0xFFFF) << 16) | (refcode & 0xFFFF)
    w2 = (version & 0xFF) << 24
    w = xdr.Writer().uint(w1).uint(w2).uint(length & 0xFFFFFFFF).uint(flags)
    if strict:
        w.uint(pid & 0xFFFFFFFF).uint(checksum(w1, w2, length, flags, pid))
    return w.data()


def unpack_header(data, strict):
    """Header fields of a message; raises XdrError on short input or a bad checksum."""
    r = xdr.Reader(data, 0, min(len(data), header_size(strict)))
    w1, w2, w3, w4 = r.uint(), r.uint(), r.uint(), r.uint()
    opcode = w1 >> 16
    if opcode >= 0x8000:
        opcode -= 0x10000
    hdr = {
        "opcode": opcode,
        "refcode": w1 & 0xFFFF,
        "version": w2 >> 24,
        "reserved0": (w2 >> 16) & 0xFF,
        "reserved1": w2 & 0xFFFF,
        "length": w3,
        "flags": w4,
    }
    if strict:
        pid, sum_ = r.uint(), r.uint()
        hdr["pid"] = pid
        hdr["checksum"] = sum_
        if checksum(w1, w2, w3, w4, pid) != sum_:
            raise xdr.XdrError("checksum mismatch")
    return hdr


# ---------------------------------------------------------------- sending and files

def drip_send(later, send, data, gap_ms, at_once=0, pad_to=0):
    """A slow peer: sends data[:at_once] at once, then the rest one byte every
    gap_ms milliseconds, the first of them at once. Past the end of data, zero
    bytes until pad_to bytes have gone (so that a header announcing more than
    the body keeps the peer sending). Each byte is scheduled when the one before
    has gone; the drip stops once send returns False (the connection closed)."""
    total = max(len(data), int(pad_to))
    gap = max(0.0, float(gap_ms) / 1000.0)
    at_once = max(0, min(int(at_once), total))

    def piece(start, end):
        chunk = data[start:end]
        return chunk + b"\0" * (end - start - len(chunk))

    def step(i):
        if i < total and send(piece(i, i + 1)) is not False:
            later(gap, lambda: step(i + 1))
    if at_once and send(piece(0, at_once)) is False:
        return
    step(at_once)


def write_atomic(path, text):
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


# ---------------------------------------------------------------- the loop

class Conn:
    """One accepted TCP connection of a host, with its read and write buffers."""

    def __init__(self, host, sock, peer, port=None):
        self.host = host
        self.sock = sock
        self.peer = peer
        self.port = port
        self.inbuf = bytearray()
        self.outbuf = bytearray()
        self.closed = False


class Server:
    """The loop of a fake. A subclass binds its sockets (`_bind_all`, `_close_all`),
    registers them with data (kind, object), serves each kind but "wake" in
    `dispatch`, and for framed TCP connections (kind "conn", served by
    `on_conn`) says what a message, a refused message and the peer's close
    do (`on_message`, `refuse`, `peer_closed`)."""

    strict = False
    header_error_prefix = ""   # before the header error in what `refuse` is given

    def __init__(self, log_path=None):
        self.sel = selectors.DefaultSelector()
        self.timers = []
        self.timer_seq = 0
        self.seq = 0
        self.stopping = False
        self.log = open(log_path, "a", encoding="utf-8") if log_path else None
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.wake_w.setblocking(False)

    # ---- set-up

    def bind_live(self, hosts, port, what, bind_all):
        """Binds the hosts that are not absent with bind_all(live): once on a
        given port, else up to BIND_TRIES times on a free one."""
        live = [h for h in hosts if h.role != "absent"]
        if not live:
            raise RuntimeError("every host is absent")
        last = None
        for _ in range(1 if port else BIND_TRIES):
            try:
                bind_all(live)
                return
            except OSError as e:
                last = e
                self._close_all()
        raise RuntimeError("cannot bind the %s: %s" % (what, last))

    def unregister_all(self):
        """Unregisters every socket and closes all but the wake-up pair."""
        for key in list(self.sel.get_map().values()):
            self.sel.unregister(key.fileobj)
            if key.fileobj is not self.wake_r:
                key.fileobj.close()

    # ---- loop

    def stop(self):
        # Also the stop signals' handler: a plain flag and a send that does not
        # block take no lock, so a signal that lands anywhere (inside another
        # signal's handler too) cannot wait on one held below it.
        self.stopping = True
        try:
            self.wake_w.send(b"x")
        except OSError:
            pass

    def ready_order(self, ready):
        """The order in which one round's ready sockets are served."""
        return ready

    def run(self, max_time=0):
        deadline = time.monotonic() + max_time if max_time > 0 else None
        while not self.stopping:
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                break
            timeout = max(0.0, self.timers[0][0] - now) if self.timers else None
            if deadline is not None:
                timeout = deadline - now if timeout is None else min(timeout, deadline - now)
            for key, events in self.ready_order(self.sel.select(timeout)):
                kind, obj = key.data
                if kind != "wake":
                    self.dispatch(kind, obj, events)
                else:
                    try:
                        self.wake_r.recv(64)
                    except OSError:
                        pass
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, fn = heapq.heappop(self.timers)
                fn()
        self._close_all()
        if self.log:
            self.log.close()

    def later(self, delay, fn):
        self.timer_seq += 1
        heapq.heappush(self.timers, (time.monotonic() + delay, self.timer_seq, fn))

    def write_log(self, entry):
        self.seq += 1
        entry = dict(entry, seq=self.seq, time=round(time.time(), 6))
        if self.log:
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()

    # ---- framed TCP connections

    def close_conn(self, conn, by=None):
        """Closes the connection (`by`: "peer" or "fake"); False when it was closed already."""
        if conn.closed:
            return False
        conn.closed = True
        self.sel.unregister(conn.sock)
        conn.sock.close()
        return True

    def on_conn(self, conn, events):
        if events & selectors.EVENT_WRITE:
            self.flush(conn)
        if conn.closed or not events & selectors.EVENT_READ:
            return
        try:
            chunk = conn.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.peer_closed(conn)
            return
        conn.inbuf += chunk
        hs = header_size(self.strict)
        while len(conn.inbuf) >= hs and not conn.closed:
            try:
                hdr = unpack_header(bytes(conn.inbuf[:hs]), self.strict)
            except xdr.XdrError as e:
                self.refuse(conn, bytes(conn.inbuf), "%s%s" % (self.header_error_prefix, e))
                return
            if hdr["length"] > MAX_STREAM_BODY:
                self.refuse(conn, bytes(conn.inbuf[:hs]), "body length %d refused" % hdr["length"])
                return
            total = hs + hdr["length"]
            if len(conn.inbuf) < total:
                break
            msg = bytes(conn.inbuf[:total])
            del conn.inbuf[:total]
            self.on_message(conn, hdr, msg, hs)

    def send(self, conn, data):
        """Queues data and writes what the socket takes; False once the connection is closed."""
        if conn.closed:
            return False
        conn.outbuf += data
        self.flush(conn)
        return not conn.closed

    def flush(self, conn):
        if conn.closed:
            return
        try:
            while conn.outbuf:
                n = conn.sock.send(conn.outbuf)
                del conn.outbuf[:n]
        except BlockingIOError:
            pass
        except OSError:
            self.close_conn(conn, "peer")
            return
        mask = selectors.EVENT_READ | (selectors.EVENT_WRITE if conn.outbuf else 0)
        self.sel.modify(conn.sock, mask, ("conn", conn))


def serve(name, make, args, announce=None):
    """A fake's main: make() the server and bind it (exit 2 after
    "<name>: <error>" on standard error when that fails), stop on SIGTERM or
    SIGINT, announce(fake) (further files), then the ready file and the ready
    line, and serve until stopped or args.max_time has passed. The exit code."""
    try:
        fake = make()
        fake.bind()
    except (OSError, ValueError, KeyError, RuntimeError) as e:
        print("%s: %s" % (name, e), file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: fake.stop())
    signal.signal(signal.SIGINT, lambda *_: fake.stop())
    # Python runs a handler between bytecodes only: a signal that lands after
    # the loop's last look at `stopping` and before its select() begins to wait
    # would be handled only when that wait ends (up to the fake's time limit).
    # The interpreter's own handler writes to the wake-up pair at once, so the
    # wait ends and the handler runs.
    signal.set_wakeup_fd(fake.wake_w.fileno(), warn_on_full_buffer=False)
    # A fake that does not end on SIGTERM shows where it is (stop_process).
    faulthandler.register(STACK_SIGNAL, all_threads=True)
    if announce is not None:
        announce(fake)
    if args.ready_file:
        write_atomic(args.ready_file, "ready %d\n" % fake.port)
    sys.stdout.write("ready %d\n" % fake.port)
    sys.stdout.flush()
    fake.run(args.max_time)
    return 0


# ---------------------------------------------------------------- a fake as a child process

STOP_GRACE = 5.0   # seconds a fake has to end after SIGTERM before it is killed
STACK_SIGNAL = signal.SIGUSR2   # makes a fake print its threads' stacks on standard error


def stop_process(proc, what, grace=STOP_GRACE):
    """Ends the child `proc` (a subprocess.Popen) that runs `what`: SIGTERM,
    then up to `grace` seconds for it to end; one that is still there is
    killed and reaped, and AssertionError names it, so that a stuck peer fails
    its case at once by name instead of holding it until the test's time-out."""
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(grace)
        return
    except subprocess.TimeoutExpired:
        pass
    # Where it is stuck, on its standard error (the fakes of serve()), then the end.
    proc.send_signal(STACK_SIGNAL)
    try:
        proc.wait(1)
    except subprocess.TimeoutExpired:
        pass
    proc.kill()
    proc.wait()
    raise AssertionError("%s (pid %d) did not stop on SIGTERM within %g s; killed" % (what, proc.pid, grace))


class FakeProcess:
    """A fake started as a child process over one scenario (in a temporary
    folder of its own), with its log; for the fakes' tests."""

    def __init__(self, log_name):
        self.dir = tempfile.TemporaryDirectory()
        self.log_path = self.path(log_name)
        self.proc = None
        self.what = "fake"
        self.port = None

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def start(self, script, what, scenario, args, ready_timeout):
        """Runs script with the scenario, the log and args; waits up to
        ready_timeout seconds for its "ready <port>" line."""
        self.what = what
        scen = self.path("scenario.json")
        with open(scen, "w") as f:
            json.dump(scenario, f)
        self.proc = subprocess.Popen(
            [sys.executable, script, "--scenario", scen, "--log", self.log_path, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], ready_timeout)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("ready "):
            self.proc.kill()
            raise RuntimeError("%s did not start: %r %s" % (what, line, self.proc.stderr.read()))
        self.port = int(line.split()[1])

    def close(self):
        """Stops the fake (stop_process: AssertionError when SIGTERM did not
        end it) and removes its folder."""
        try:
            stop_process(self.proc, self.what)
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()
            self.dir.cleanup()

    def entries(self):
        """Every line of the log so far, decoded."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]
