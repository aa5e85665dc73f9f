"""Fake kernel handlers of the container, host, client and allocation requests
and of the request chunks (loaded by fakepuxkd.py).

Requests and what the handler logs of each (beside the fake's own fields):
    14 -> 15  container start: "texts" (the three), "first", "fourth",
              "fourth_int", "second_int", "softs" (the eight soft limits),
              "number", "late_int", "token_len"; the reply carries the next
              container id ("next_container_id" of the script, default 100,
              counting up per start) and three ints 0.
    16 -> 17  container signal: "id", "signal" (the wire's table index),
              "extra"; the reply carries one text ("").
    18 -> 19  container query: the script's "containers": [{"id": .., "state":
              .., "text4": ..}, ...] as whole container records.
    35 -> 36  host information: logs "selection" and "names"; answers the
              script's "host_attrs" (names) and "host_rows": [{"name", "number",
              "values": [[tag, value], ...]}].
    49 -> 50  clients: logs "name"; answers the script's "clients": [[t1, t2,
              t3], ...].
    100 -> 101, 217 -> 218  allocations: logs "name"; answers the script's
              "allocs": [{"text1", "text8", "text9", "hosts": [[name, n], ...],
              "strings": [...]}, ...].
    206 -> 207  a chunk: the concatenated sub-requests are split and answered
              one by one through the handlers above; logs "subs": the sub-
              requests' opcodes and "sub_logs": what each handler logged. The
              script's "chunk" shapes the reply:
                  "status"     the whole chunk reply's status word
                  "events"     [{"before": i, "op": N, "body": BODY,
                               "length": n}, ...]: messages put before
                               sub-reply i (i may be the number of
                               sub-replies: after the last); "length" is the
                               length word sent in place of the body's
                  "drop_last"  leave out the last sub-reply
                  "truncate"   cut this many bytes off the reply body's end
                  "lengths"    {"<i>": n}: the length word of sub-reply i
Every body is written here from the wire layouts, with tests/peers/xdr.py.
"""

import fakepuxkd
import xdr

START, START_REPLY = 14, 15
SIGNAL, SIGNAL_REPLY = 16, 17
QUERY, QUERY_REPLY = 18, 19
HOSTS, HOSTS_REPLY = 35, 36
CLIENTS, CLIENTS_REPLY = 49, 50
ALLOCS, ALLOCS_REPLY = 100, 101
ALLOCS2, ALLOCS2_REPLY = 217, 218
CHUNK, CHUNK_REPLY = 206, 207


# ---------------------------------------------------------------- records

def get_rlimit(r):
    return xdr.get_i64(r), xdr.get_i64(r)


def get_container_spec(r):
    spec = {"first": r.string(), "fourth": r.string(), "fourth_int": r.int(),
            "second": r.string(), "second_int": r.int(), "third": r.string()}
    n = r.count()
    spec["strings"] = r.array(n, lambda r2: r2.string())
    n = r.count(limit=8)
    spec["limits"] = [r.prefixed(get_rlimit) for _ in range(n)]
    return spec


def put_container_spec(w, c):
    w.string(c.get("first", "cmd")).string("").int(0).string("").int(0).string("")
    w.int(0)  # no strings
    w.int(8)
    for _ in range(8):
        w.prefixed(lambda w2: xdr.put_u64(xdr.put_u64(w2, -1), -1))


def put_proc_info(w):
    for _ in range(4):
        w.int(-1)
    w.int(0)          # the fifth int
    w.int(0)          # no entries
    w.int(0)          # no ints


def put_container_info(w, c):
    w.string(c.get("id", "")).int(c.get("state", 0))
    w.string("").string(c.get("text4", "")).string("")
    xdr.put_u64(w, 0)
    xdr.put_u64(w, 0)
    w.string("")
    w.prefixed(lambda w2: put_container_spec(w2, c))
    w.int(0).int(0).string("")
    for _ in range(6):
        w.int(0)
    w.prefixed(put_proc_info)
    w.prefixed(lambda w2: w2.raw(b"".join(xdr.struct.pack(">d", -1.0) for _ in range(19))))
    w.string("").int(0)


def put_alloc_info(w, a):
    w.string(a.get("text1", "")).string(a.get("text8", "")).string(a.get("text9", ""))
    # The allocation record (allocSpec): four strings, four ints (flags 0: no items).
    w.prefixed(lambda w2: w2.string("").string("").string("").string("").int(0).int(0).int(0).int(0))
    hosts = a.get("hosts", [])
    w.int(len(hosts))
    for name, n in hosts:
        w.prefixed(lambda w2, name=name, n=n: w2.string(name).int(n))
    for _ in hosts:
        w.prefixed(lambda w2: w2.int(0))  # an empty attribute list
    strings = a.get("strings", [])
    w.int(len(strings))
    for s in strings:
        w.string(s)


# ---------------------------------------------------------------- handlers

def start_container(fake, conn, req):
    r = req.reader()
    texts = [r.string(), r.string(), r.string()]
    spec = r.prefixed(get_container_spec)
    number = r.int()
    r.string()
    n = r.int()
    if n > 0:
        r.fixed(n + (4 - n % 4) % 4)
    v5 = r.int()
    late = r.int()
    req.log.update({"texts": texts, "first": spec["first"], "fourth": spec["fourth"],
                    "fourth_int": spec["fourth_int"], "second_int": spec["second_int"],
                    "softs": [lim[0] for lim in spec["limits"]], "number": number,
                    "late_int": late, "token_len": n, "v5_int": v5})
    with fake.lock:
        started = getattr(fake, "containers_started", 0)
        fake.containers_started = started + 1
    ident = fake.script.get("next_container_id", 100) + started
    body = xdr.Writer().string(str(ident)).int(0).int(0).int(0).data()
    return fake.reply(START_REPLY, body)


def signal_container(fake, conn, req):
    r = req.reader()
    req.log.update({"id": r.string(), "signal": r.int(), "extra": r.int()})
    return fake.reply(SIGNAL_REPLY, xdr.Writer().string("").data())


def query_containers(fake, conn, req):
    items = fake.script.get("containers", [])
    w = xdr.Writer().int(len(items))
    for c in items:
        w.prefixed(lambda w2, c=c: put_container_info(w2, c))
    return fake.reply(QUERY_REPLY, w.data())


def host_info(fake, conn, req):
    r = req.reader()
    selection = r.string()
    n = r.count()
    req.log.update({"selection": selection, "names": r.array(n, lambda r2: r2.string())})
    attrs = fake.script.get("host_attrs", [])
    rows = fake.script.get("host_rows", [])
    w = xdr.Writer().int(len(attrs))
    for a in attrs:
        w.string(a)
    w.int(len(rows))
    for row in rows:
        def put_row(w2, row=row):
            w2.string(row["name"]).int(row.get("number", 0))
            for tag, value in row.get("values", []):
                xdr.put_typed(w2, tag, value)
        w.prefixed(put_row)
    return fake.reply(HOSTS_REPLY, w.data())


def clients(fake, conn, req):
    req.log["name"] = req.reader().string()
    items = fake.script.get("clients", [])
    w = xdr.Writer().int(len(items))
    for t1, t2, t3 in items:
        w.prefixed(lambda w2, t=(t1, t2, t3): w2.string(t[0]).string(t[1]).string(t[2]))
    return fake.reply(CLIENTS_REPLY, w.data())


def allocs_handler(reply_op):
    def handler(fake, conn, req):
        req.log["name"] = req.reader().string()
        items = fake.script.get("allocs", [])
        w = xdr.Writer().int(len(items))
        for a in items:
            w.prefixed(lambda w2, a=a: put_alloc_info(w2, a))
        return fake.reply(reply_op, w.data())
    return handler


def chunk(fake, conn, req):
    shape = fake.script.get("chunk", {})
    r = req.reader()
    subs, sub_logs, replies = [], [], []
    while r.remaining() > 0:
        hdr = xdr.get_grid_header(r)
        body = r.fixed(hdr["length"])
        sub = fakepuxkd.Request(hdr, body)
        subs.append(sub.op)
        fn = fake.handlers.get(sub.op)
        out = fn(fake, conn, sub) if fn is not None and sub.op != CHUNK else \
            fake.reply(fakepuxkd.ERROR_REPLY, status=fakepuxkd.NOT_IMPLEMENTED)
        replies.extend(out if isinstance(out, list) else [out])
        sub_logs.append(sub.log)
    req.log.update({"subs": subs, "sub_logs": sub_logs})
    if shape.get("drop_last") and replies:
        replies.pop()
    for i, n in shape.get("lengths", {}).items():
        if int(i) < len(replies):
            replies[int(i)].length = n
    events = shape.get("events", [])
    data = b""
    for i in range(len(replies) + 1):
        for ev in events:
            if ev.get("before") == i:
                data += fakepuxkd.Reply(ev["op"], fakepuxkd.build_body(ev.get("body")), length=ev.get("length")).data()
        if i < len(replies):
            data += replies[i].data()
    if shape.get("truncate"):
        data = data[:max(0, len(data) - shape["truncate"])]
    return fake.reply(CHUNK_REPLY, data, status=shape.get("status", 0))


def register(fake):
    fake.handle(START, start_container)
    fake.handle(SIGNAL, signal_container)
    fake.handle(QUERY, query_containers)
    fake.handle(HOSTS, host_info)
    fake.handle(CLIENTS, clients)
    fake.handle(ALLOCS, allocs_handler(ALLOCS_REPLY))
    fake.handle(ALLOCS2, allocs_handler(ALLOCS2_REPLY))
    fake.handle(CHUNK, chunk)
