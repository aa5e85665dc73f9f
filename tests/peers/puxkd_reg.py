"""Fake kernel handlers of registration, events, unregistering, the client
status queries and the allocation requests (loaded by fakepuxkd.py).

Written from the wire layouts of the grid records, never from the client's
codecs. What a registration returns is the script's "reg" (a restarted fake
reads its new script, so a test changes the state by restarting):

    "reg": {
        "name": "kernel-chosen",          # echoed when the client sent no name
        "allocs": [{"id": "a1", "text2": "s1", "hosts": [["h1", 2]]}],
        "containers": [{"id": "c1", "state": 2, "text4": "t1", "i17": 0, "i18": 0}],
        "version": 6,                     # reply header version (4+ carries the host table)
        "push": [EVENT, ...],             # sent right after the first reply 5 of a connection
        "later": [{"after": S, ...}, ...] # after that reply, each S seconds from it, by a
                                          # thread of the connection's own: an EVENT, or
                                          # "urgent": true for one byte of TCP urgent data
                                          # (out of band; plain connections only)
    }

An EVENT is {"kind": K, ...fields}: "grant" (27: id, text2, hosts, text5),
"alloc" (26: items [{id, text2, number, hosts}], text, number), "alloc2" (26
in the extended form, items also carry "strings"), "container" (51: id,
state, text1, text2, int1, int2), "host" (52: host, state, text1, text2,
text3, number), "int" (210: value), "keepalive" (107), or a number (that
opcode with the body {"hex": ...}); "header_only": true sends the kind's
opcode without a body.

Requests and what the handler logs of each (beside the fake's own fields):
    4, 129 -> 5   registration: "name", "text2", "flags", "fifth"
    106 -> 107    keep-alive (script "106": [{"no_reply": true}] for silence)
    6 -> 7        unregister: "name"
    8 -> 9        allocation: "text1", "text2", "max" (the second int),
                  "flags", "slots" (each item's slot count); the grant's id is
                  the script's "alloc_id" (default "alloc-1")
    10 -> 11      release: "id"
    45 -> 46      "text", "max", "flags"
    47 -> 48      "text", "flags", "names": [[name, count], ...]
    0, 2, 12, 22, 24, 113, 115 -> the next opcode, header only (script bodies)
"""

import threading
import time

import xdr

OP_REGISTER = 4
OP_REGISTER_EXT = 129
OP_REGISTER_REPLY = 5
OP_UNREGISTER = 6
OP_KEEPALIVE = 106
OP_KEEPALIVE_REPLY = 107


# ---- record writers ------------------------------------------------------------

def put_name_count(w, name, number):
    w.string(name).int(number)


def put_string_list(w, items):
    w.int(len(items))
    for s in items:
        w.string(s)


def put_register_req(w, req):
    w.string(req.get("name") or "").string(req.get("text2") or "")
    w.int(req.get("flags", 0)).int(req.get("fifth", 0))


def put_alloc_spec(w, text2):
    # four texts, four ints (flags 0: no items)
    w.string("").string(text2).string("").string("")
    w.int(0).int(0).int(0).int(0)


def put_alloc_info(w, alloc):
    hosts = alloc.get("hosts", [])
    w.string(alloc["id"]).string(alloc.get("text8", "")).string(alloc.get("text9", ""))
    w.prefixed(lambda s: put_alloc_spec(s, alloc.get("text2", "")))
    w.int(len(hosts))
    for name, slots in hosts:
        w.prefixed(lambda s, n=name, c=slots: put_name_count(s, n, c))
    for _ in hosts:
        w.prefixed(lambda s: s.int(0))  # an empty attribute list
    put_string_list(w, [])


def put_alloc_list(w, allocs):
    w.int(len(allocs))
    for a in allocs:
        w.prefixed(lambda s, a=a: put_alloc_info(s, a))


def put_container_spec(w):
    w.string("cmd").string("").int(0).string("").int(0).string("")
    put_string_list(w, [])
    w.int(8)
    for _ in range(8):
        w.prefixed(lambda s: xdr.put_u64(xdr.put_u64(s, -1), -1))


def put_container_info(w, c):
    w.string(c["id"]).int(c.get("state", 0)).string("").string(c.get("text4", "")).string("")
    xdr.put_u64(w, 0)
    xdr.put_u64(w, 0)
    w.string("")
    w.prefixed(put_container_spec)
    w.int(0).int(0).string("")
    ints = [0, 0, 0, 0, c.get("i17", 0), c.get("i18", 0)]
    for v in ints:
        w.int(v)
    # procInfo: four ints, the fifth, no entries, no ints
    w.prefixed(lambda s: s.int(-1).int(-1).int(-1).int(-1).int(0).int(0).int(0))
    w.prefixed(lambda s: [s.raw(b"\0" * 8) for _ in range(19)])
    w.string("").int(0)


def put_container_list(w, containers):
    w.int(len(containers))
    for c in containers:
        w.prefixed(lambda s, c=c: put_container_info(s, c))


def put_alloc_hosts(w, alloc, number=0, extended=False):
    hosts = alloc.get("hosts", [])
    w.string(alloc["id"]).string(alloc.get("text2", "")).int(number).int(len(hosts))
    for name, slots in hosts:
        put_name_count(w, name, slots)
    if extended:
        put_string_list(w, alloc.get("strings", []))


def put_hosts_table(w, allocs, extended):
    w.int(len(allocs))
    for a in allocs:
        put_alloc_hosts(w, a, 0, extended)
        w.int(0)


def register_reply_body(req, reg, extended):
    """The four parts of reply 5: the echoed record, allocations, containers,
    and from reply version 4 the per-allocation host table."""
    echoed = dict(req)
    if not echoed.get("name"):
        echoed["name"] = reg.get("name", "kernel-chosen")
    w = xdr.Writer()
    w.prefixed(lambda s: put_register_req(s, echoed))
    w.prefixed(lambda s: put_alloc_list(s, reg.get("allocs", [])))
    w.prefixed(lambda s: put_container_list(s, reg.get("containers", [])))
    if reg.get("version", 6) >= 4:
        w.prefixed(lambda s: put_hosts_table(s, reg.get("allocs", []), extended))
    return w.data()


def read_register_req(body):
    r = xdr.Reader(body)
    return {"name": r.string(), "text2": r.string(), "flags": r.int(), "fifth": r.int()}


# ---- events ----------------------------------------------------------------------

def grant_body(spec):
    hosts = spec.get("hosts", [])
    w = xdr.Writer()
    w.string(spec["id"]).string(spec.get("text2", "")).int(len(hosts))
    for name, slots in hosts:
        w.prefixed(lambda s, n=name, c=slots: put_name_count(s, n, c))
        w.prefixed(lambda s: s.int(0))
    w.string(spec.get("text5", ""))
    w.int(0)  # the placement list of an older peer: one int
    return w.data()


def alloc_event_body(spec, extended):
    items = spec.get("items", [])
    w = xdr.Writer()
    w.int(len(items))
    for it in items:
        put_alloc_hosts(w, it, it.get("number", 0), extended)
    w.string(spec.get("text", "")).int(spec.get("number", 0))
    return w.data()


def container_event_body(spec):
    w = xdr.Writer()
    w.string(spec["id"]).int(spec.get("state", 0)).string(spec.get("text1", ""))
    w.string(spec.get("text2", "")).int(spec.get("int1", 0)).int(spec.get("int2", 0))
    return w.data()


def host_event_body(spec):
    w = xdr.Writer()
    w.string(spec["host"]).int(spec.get("state", 0)).string(spec.get("text1", ""))
    w.string(spec.get("text2", "")).string(spec.get("text3", "")).int(spec.get("number", 0))
    return w.data()


EVENT_OPS = {"grant": 27, "alloc": 26, "alloc2": 26, "container": 51, "host": 52,
             "int": 210, "keepalive": OP_KEEPALIVE_REPLY}


def event_message(kind, spec=None):
    """One whole event message of `kind` (see the module text)."""
    spec = spec or {}
    if spec.get("header_only"):
        op = EVENT_OPS.get(kind, kind)
        return xdr.grid_message(int(op))
    if kind == "grant":
        body = grant_body(spec)
    elif kind in ("alloc", "alloc2"):
        body = alloc_event_body(spec, kind == "alloc2")
    elif kind == "container":
        body = container_event_body(spec)
    elif kind == "host":
        body = host_event_body(spec)
    elif kind == "int":
        body = xdr.Writer().int(spec.get("value", 0)).data()
    elif kind == "keepalive":
        body = b""
    else:
        return xdr.grid_message(int(kind), bytes.fromhex(spec.get("hex", "")))
    return xdr.grid_message(EVENT_OPS[kind], body)


def event_from(spec):
    spec = dict(spec)
    return event_message(spec.pop("kind"), spec)


# ---- handlers --------------------------------------------------------------------

def registration(fake, conn, req):
    sent = read_register_req(req.body)
    req.log.update(sent)
    reg = fake.script.get("reg", {})
    extended = req.op == OP_REGISTER_EXT
    body = register_reply_body(sent, reg, extended)
    reply = fake.reply(OP_REGISTER_REPLY, body)
    reply.version = reg.get("version", 6)
    out = [reply]
    if not conn.state.get("pushed"):
        conn.state["pushed"] = True
        out += [RawMessage(event_from(ev)) for ev in reg.get("push", [])]
        if reg.get("later"):
            threading.Thread(target=send_later, args=(fake, conn, reg["later"]), daemon=True).start()
    return out


def send_later(fake, conn, items):
    """Sends the script's timed messages, each its "after" seconds from now,
    until the fake stops or the connection fails."""
    start = time.monotonic()
    for item in items:
        spec = dict(item)
        wait = start + spec.pop("after", 0) - time.monotonic()
        if wait > 0 and fake.stopping.wait(wait):
            return
        try:
            if spec.get("urgent"):
                conn.send_urgent()
            else:
                conn.send(event_from(spec))
        except OSError:
            return


class RawMessage:
    """A whole message sent as it is (the fake sends what data() gives)."""

    def __init__(self, data):
        self._data = data
        self.op, self.body, self.status, self.version, self.length = 0, b"", 0, 6, None

    def data(self):
        return self._data


def keepalive(fake, conn, req):
    return fake.reply(OP_KEEPALIVE_REPLY)


def unregister(fake, conn, req):
    req.log["name"] = req.reader().string()
    return fake.reply(OP_UNREGISTER + 1)


def get_item_first(r):
    return r.int()


def alloc(fake, conn, req):
    r = req.reader()
    texts = [r.string() for _ in range(4)]
    ints = [r.int() for _ in range(4)]
    slots = []
    if ints[2] & 0x8:
        n = r.count()
        slots = [r.prefixed(get_item_first) for _ in range(n)]
    req.log.update({"text1": texts[0], "text2": texts[1], "max": ints[1], "flags": ints[2], "slots": slots})
    ident = fake.script.get("alloc_id", "alloc-1")
    body = grant_body({"id": ident, "text2": texts[1], "hosts": [["h1", sum(slots)]]})
    return fake.reply(9, body)


def release(fake, conn, req):
    req.log["id"] = req.reader().string()
    return fake.reply(11)


def request45(fake, conn, req):
    r = req.reader()
    req.log.update({"text": r.string(), "int1": r.int(), "max": r.int(), "flags": r.int()})
    return fake.reply(46)


def request47(fake, conn, req):
    r = req.reader()
    text = r.string()
    n = r.count()
    flags = r.int()
    names = [r.prefixed(lambda s: [s.string(), s.int()]) for _ in range(n)]
    req.log.update({"text": text, "flags": flags, "names": names})
    return fake.reply(48)


def header_only(reply_op):
    def handler(fake, conn, req):
        return fake.reply(reply_op)
    return handler


def register(fake):
    fake.handle(OP_REGISTER, registration)
    fake.handle(OP_REGISTER_EXT, registration)
    fake.handle(OP_KEEPALIVE, keepalive)
    fake.handle(OP_UNREGISTER, unregister)
    fake.handle(8, alloc)
    fake.handle(10, release)
    fake.handle(45, request45)
    fake.handle(47, request47)
    for op in (0, 2, 12, 22, 24, 113, 115):
        fake.handle(op, header_only(op + 1))
