#!/usr/bin/env python3
"""Fake QEV: load-information daemons of a small cluster, for tests and the demo.

One process plays several hosts. Each host binds its own loopback address
(127.0.0.2, 127.0.0.3, ...) with a UDP socket and a TCP listener on the QEV
port, which all hosts share. A host is a master, a slave (master-only requests
get a wrong-master reply naming the master), silent (reads and logs, never
answers) or absent (no sockets). Replies can be scripted per host and request
code: reply codes, delays, dropped datagrams, stray datagrams, raw bodies.
Every request is written to the log as one JSON line with its header and its
decoded body.

Usage: fakeqev.py [--scenario FILE] [--port N] [--log FILE] [options]
Once every socket is bound it prints "ready <port>" on standard output; it
stops cleanly on SIGTERM or SIGINT. See docs/fakeqev.md for the scenario format.
"""

import argparse
import hashlib
import json
import os
import selectors
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakecommon  # noqa: E402
import xdr  # noqa: E402
from fakecommon import drip_send, header_size, pack_header, unpack_header, write_atomic  # noqa: E402,F401

HEADER_VERSION = 26
REPLY_OK = 1
REPLY_WRONG_MASTER = 2
REPLY_BAD_ARGS = 6
REPLY_BAD_OPERATION = 7       # unknown request code: "QEV protocol error" at the client
REPLY_HOST_UNKNOWN = 11
REPLY_UNKNOWN_MODEL = 12
REPLY_ALREADY_LOCKED = 13
REPLY_NOT_LOCKED = 14
REPLY_CANNOT_OPEN = 34
REPLY_BAD_PASSWD = 29          # "User password incorrect." at the client
REPLY_NO_PASSWD_ENT = 30       # "User name is not in password database."

DEFAULT_LOCK_SECONDS = 77760000
MAX_DGRAM = 65536

# Requests that only the master serves over UDP; a slave answers them with a
# wrong-master reply. Every TCP request but the one-shot parameter list (32)
# goes to the master too.
DEFAULT_MASTER_ONLY = [1, 7, 8, 9, 11, 12, 14, 18, 19, 24, 54, 58]
ONE_SHOT_TCP = {32}

ROLES = ("master", "slave", "silent", "absent")


# ---------------------------------------------------------------- request bodies

def dec_auth(r, version):
    rec = {"uid": r.int(), "gid": r.int(), "user": r.string(39), "kind": r.int()}
    if rec["kind"] in (2, 3, 4):
        length = r.int()
        if length < 0:
            raise xdr.XdrError("negative credential length %d" % length)
        cred = r.opaque(length)
        rec["cred_len"] = length
        rec["cred_bytes"] = len(cred)
        # A digest lets a test compare the credential without it being stored in clear.
        rec["cred_sha256"] = hashlib.sha256(cred).hexdigest()
    else:
        def one_int(sub):
            return sub.int()
        rec["cred_len"] = r.prefixed(one_int)
    if version >= 6:
        rec["options"] = r.int()
    return rec


def dec_host_list_req(r, version):
    rec = {"ofWhat": r.int(), "options": r.int(), "hostType": r.string(40),
           "count": r.int(), "requirement": r.string(512)}
    n = r.count()
    rec["nNames"] = n
    rec["names"] = r.array(n, lambda s: s.string(64))
    return rec


def dec_cluster_info_req(r, version):
    rec = {"requirement": r.string(512)}
    n = r.count()
    rec["nClusters"] = n
    rec["options"] = r.int()
    rec["clusterNames"] = r.array(n, lambda s: s.string(40))
    return rec


def dec_debug_req(r, version):
    rec = {"op": r.int(), "level": r.int(), "logClass": r.int(), "options": r.int(),
           "spare": r.string(63), "logFileName": r.string(1023)}
    if version >= 24:
        rec["classNames"] = r.string()
    return rec


def dec_conf_file_text(r, version):
    rec = {"fileName": r.string(256), "textLength": r.int()}
    if rec["textLength"] > 0:
        rec["text"] = r.string()
    if version >= 18:
        n = r.count()
        rec["nStrings"] = n
        rec["strings"] = r.array(n, lambda s: s.string())
    return rec


def dec_lock_req(r, version):
    rec = {"op": r.int(), "duration": r.uint(), "uid": r.int()}
    if version >= 9:
        rec["user"] = r.string(40)
    return rec


def dec_master_host_req(r, version):
    rec = dec_auth(r, version)
    rec["host"] = r.string()
    return rec


def dec_model_name(r, version):
    return {"model": r.string(39)}


def dec_none(r, version):
    return {}


def dec_shared_resource_req(r, version):
    n = r.count()
    rec = {"nNames": n, "options": r.int()}
    rec["resourceNames"] = r.array(n, lambda s: s.string())
    rec["hostName"] = r.string()
    return rec


REQUEST_DECODERS = {
    1: dec_host_list_req, 8: dec_none, 14: dec_shared_resource_req,
    4: dec_none, 5: dec_none, 6: dec_host_list_req, 7: dec_model_name,
    9: dec_cluster_info_req, 12: dec_none, 13: dec_debug_req, 18: dec_none,
    19: dec_conf_file_text, 32: dec_none, 50: dec_auth, 51: dec_lock_req,
    53: dec_auth, 54: dec_master_host_req, 56: dec_auth,
}


def dec_task_text(r, version):
    """Request 11: a task's resource requirement, at most 512 characters."""
    return {"text": r.string(512)}


REQUEST_DECODERS[11] = dec_task_text


# Requests 20 to 29 and 31: the lists that Windows hosts deliver, and the
# password requests. Password fields and credentials are logged as lengths and
# SHA-256 digests only, never in clear.
def dec_pairs(r):
    n = r.count()
    pairs = []
    for _ in range(n):
        name = r.string()
        pairs.append([name, r.string()])
    return pairs


def dec_name_values(r, version):
    pairs = dec_pairs(r)
    return {"count": len(pairs), "pairs": pairs}


def dec_string_list(r, version):
    n = r.count()
    return {"count": n, "strings": r.array(n, lambda s: s.string())}


def dec_named_values(r, version):
    name = r.string()
    pairs = dec_pairs(r)
    return {"name": name, "count": len(pairs), "pairs": pairs}


def dec_string_arg(r, version):
    return {"text": r.string()}


def passwd_field(r, rec, key):
    data = r.opaque(64)
    text = data.split(b"\0", 1)[0]
    rec[key + "_len"] = len(data)
    rec[key + "_text_len"] = len(text)
    rec[key + "_sha256"] = hashlib.sha256(text).hexdigest()


def dec_passwd_req(r, version):
    rec = {"user": r.string()}
    passwd_field(r, rec, "field1")
    passwd_field(r, rec, "field2")
    return rec


def dec_passwd_auth_req(r, version):
    rec = dec_passwd_req(r, version)
    rec["auth"] = dec_auth(r, version)
    return rec


REQUEST_DECODERS.update({
    20: dec_name_values, 21: dec_string_list, 22: dec_named_values, 23: dec_string_arg,
    24: dec_none, 25: dec_none, 26: dec_none, 27: dec_passwd_req, 28: dec_passwd_req,
    29: dec_passwd_auth_req, 31: dec_passwd_req,
})


# ---------------------------------------------------------------- reply bodies

def type_limit(version):
    return 25 if version < 6 else 128


def model_limit(version):
    if version < 6:
        return 30
    return 128 if version < 18 else 1026


def clamp_index(index, limit):
    return limit if index < 0 or index >= limit else index


def bits_of(names, table):
    bits = set()
    for name in names:
        if name in table:
            bits.add(table.index(name))
    return bits


def bitmap_words(bits, nbits):
    words = [0] * (nbits // 32 + 1)
    for b in bits:
        if b < nbits:
            words[b // 32] |= 1 << (b % 32)
    return [w - (1 << 32) if w >= 1 << 31 else w for w in words]


def mask_of(bits):
    mask = 0
    for b in bits:
        if b < 32:
            mask |= 1 << b
    return mask - (1 << 32) if mask >= 1 << 31 else mask


def put_bitmap(w, bits, nbits):
    w.int(nbits)
    if nbits > 0:
        for word in bitmap_words(bits, nbits)[:min(nbits, nbits // 32 + 1)]:
            w.int(word)


def put_name_tables(w, cfg):
    w.int(len(cfg.resources)).int(len(cfg.types)).int(len(cfg.models))
    for name in cfg.resources:
        w.string(name, 40)
    for name in cfg.types:
        w.string(name, 40)
    for name, _ in cfg.models:
        w.string(name, 40)
    for _, factor in cfg.models:
        w.float(factor)


def put_host_name_addr(w, name, addr, port):
    w.string(name, 64)
    w.opaque(socket.inet_aton(addr))
    w.opaque(port.to_bytes(2, "big"))


class HostRecord:
    """One host as the host-information reply describes it."""

    def __init__(self, cfg, spec):
        self.name = spec["name"]
        self.addr = spec.get("addr", "")
        f = spec.get("fields", {})
        self.type_index = f.get("typeIndex", cfg.type_index(spec.get("type")))
        self.model_index = f.get("modelIndex", cfg.model_index(spec.get("model")))
        server = spec.get("server", True)
        flags = 8 if server == 2 else (1 if server else 0)
        self.flags = f.get("flags", flags)
        self.run_windows = f.get("runWindows", "-")
        self.values = {k: f.get(k, d) for k, d in (
            ("valueA", 1), ("valueB", 1), ("valueC", 0), ("valueD", 0), ("valueE", 0),
            ("rexPri", 0), ("valueF", 0), ("valueG", 2), ("valueH", 1),
            ("valueI", -1), ("valueK", -1))}
        self.values["valueJ"] = f.get("valueJ", self.values["valueH"])
        self.res_bits = bits_of(spec.get("resources", []), cfg.resources)
        self.res2_bits = bits_of(spec.get("resources2", []), cfg.resources)
        self.thresholds = list(spec.get("thresholds", []))[:cfg.n_indices]
        self.thresholds += [1e30] * (cfg.n_indices - len(self.thresholds))
        self.n_words = len(cfg.resources) // 32 + 1 if cfg.host_bitmaps else 0

    def put(self, w, version):
        v = self.values
        t = clamp_index(self.type_index, type_limit(version))
        m = clamp_index(self.model_index, model_limit(version))
        has_windows = not self.run_windows.startswith("-")
        tm = (t << 16) | (m & 0xFFFF) | (0x80000000 if has_windows else 0)
        w.string(self.name, 64)
        w.uint(tm & 0xFFFFFFFF)
        w.uint(((v["valueB"] & 0xFFFF) << 16) | (v["valueA"] & 0xFFFF))
        w.int(mask_of(self.res_bits))
        if has_windows:
            w.string(self.run_windows, 512)
        for value in self.thresholds:
            w.float(value)
        w.int(self.flags).int(v["rexPri"]).int(v["valueE"]).int(v["valueC"]).int(v["valueD"])
        if version >= 4:
            w.int(self.n_words)
            for word in bitmap_words(self.res_bits, self.n_words * 32)[:self.n_words]:
                w.int(word)
            w.int(v["valueF"])
        if version >= 24:
            self.put_bitmap2(w)
        if version >= 26:
            w.int(0)   # no topology tree

    def put_bitmap2(self, w):
        for word in bitmap_words(self.res2_bits, self.n_words * 32)[:self.n_words]:
            w.int(word)


def put_host_info_reply(w, cfg, records, version):
    w.int(len(records)).int(cfg.n_indices)
    put_name_tables(w, cfg)
    for rec in records:
        w.prefixed(lambda sub, rec=rec: rec.put(sub, version))
    if version >= 7:
        for rec in records:
            w.int(rec.values["valueB"])
    if version >= 14:
        for rec in records:
            rec.put_bitmap2(w)
    if version >= 15:
        for rec in records:
            w.int(rec.values["valueG"]).int(rec.values["valueH"])
    if version >= 16:
        for rec in records:
            w.string(rec.addr, 46)
    if version >= 18:
        for rec in records:
            w.int(rec.values["valueI"]).int(rec.values["valueJ"]).int(rec.values["valueK"])


def put_cluster_record(w, cfg, cl, version):
    all_res = set(range(len(cfg.resources)))
    all_types = set(range(len(cfg.types)))
    all_models = set(range(len(cfg.models)))
    words = cl.get("words", {})
    w.string(cl["name"], 40).string(cl["master"], 64).string(cl["manager"], 40)
    for key, default in (("word1", 1), ("word2", cfg.server_count()),
                         ("word3", len(cfg.hosts) - cfg.server_count()), ("word4", 0)):
        w.int(words.get(key, default))
    w.int(mask_of(all_res)).int(mask_of(all_types)).int(mask_of(all_models))
    for key in ("word8", "word9", "word10"):
        w.int(words.get(key, 0))
    if version >= 3:
        admins = cl["admins"]
        w.int(len(admins))
        for name, uid in admins:
            w.string(name).int(uid)
    if version >= 4:
        put_bitmap(w, all_res, len(cfg.resources))
    if version >= 6:
        w.int(words.get("word11", 0))
    if version >= 8:
        put_bitmap(w, all_types, len(cfg.types))
        put_bitmap(w, all_models, len(cfg.models))
    if version >= 9:
        w.string(cl.get("text", ""), 512)
    if version >= 11:
        w.string(cl.get("extra1", ""), 40).string(cl.get("extra2", ""), 40)


def patch_words(body, patches):
    """The body with 32-bit words overwritten: each patch is [offset, value]
    (value as unsigned, big-endian), the body padded with zeros to reach it."""
    if not patches:
        return body
    out = bytearray(body)
    for offset, value in patches:
        offset = int(offset)
        if offset < 0:
            raise ValueError("patch offset %d" % offset)
        if len(out) < offset + 4:
            out += b"\0" * (offset + 4 - len(out))
        out[offset:offset + 4] = (int(value) & 0xFFFFFFFF).to_bytes(4, "big")
    return bytes(out)


# ---------------------------------------------------------------- configuration

class Config:
    """The cluster a scenario describes, with defaults for everything left out."""

    def __init__(self, scen):
        self.port = int(scen.get("port", 0))
        self.strict = bool(scen.get("strict", False))
        self.version = int(scen.get("version", HEADER_VERSION))
        self.cluster = scen.get("cluster", "fakecluster")
        self.manager = scen.get("manager", "zoradmin")
        self.admins = [tuple(a) for a in scen.get("admins", [[self.manager, 0]])]
        self.extra_clusters = list(scen.get("clusters", []))
        self.types = list(scen.get("types", ["LINUX"]))
        self.models = [(m[0], float(m[1])) for m in scen.get("models", [["GENERIC", 1.0]])]
        self.resources = list(scen.get("resources", []))
        self.n_indices = int(scen.get("n_indices", 0))
        self.host_bitmaps = bool(scen.get("host_bitmaps", len(self.resources) > 32))
        self.master_only = set(scen.get("master_only", DEFAULT_MASTER_ONLY))
        self.edition = scen.get("edition_mode", "")
        self.config_text = scen.get("config_text", "")
        if "config_file" in scen:
            with open(scen["config_file"], encoding="utf-8", errors="surrogateescape") as f:
                self.config_text = f.read()
        self.config_strings = list(scen.get("config_strings", []))
        self.param_time = scen.get("param_time", "Thu Jan  1 00:00:00 1970")
        self.params = scen.get("params")
        self.rules = list(scen.get("rules", []))
        self.passwords = dict(scen.get("passwords", {}))   # request 27: user -> stored text
        self.get_string = scen.get("get_string", "")          # request 25
        self.log_disconnects = bool(scen.get("log_disconnects", False))
        # Requests 1, 8 and 14: placement, the shared definitions, the shared resources.
        self.placement = scen.get("placement")
        self.resource_defs = list(scen.get("resource_defs", []))
        self.shared_resources = list(scen.get("shared_resources", []))
        self.hosts = []
        for i, spec in enumerate(scen.get("hosts", [])):
            spec = dict(spec)
            spec.setdefault("addr", "127.0.0.%d" % (2 + i))
            spec.setdefault("role", "master" if i == 0 else "slave")
            if spec["role"] not in ROLES:
                raise ValueError("host %s: unknown role %r" % (spec.get("name"), spec["role"]))
            self.hosts.append(spec)
        if not self.hosts:
            raise ValueError("the scenario names no host")
        names = [h["name"] for h in self.hosts]
        if len(set(names)) != len(names):
            raise ValueError("host names repeat")
        masters = [h["name"] for h in self.hosts if h["role"] == "master"]
        self.master = scen.get("master", masters[0] if masters else names[0])

    def type_index(self, name):
        if name is None:
            return 0
        return self.types.index(name) if name in self.types else type_limit(self.version)

    def model_index(self, name):
        if name is None:
            return 0
        names = [m[0] for m in self.models]
        return names.index(name) if name in names else model_limit(self.version)

    def server_count(self):
        return sum(1 for h in self.hosts if h.get("server", True))

    def cluster_names(self):
        return [self.cluster] + [c["name"] for c in self.extra_clusters]


def parse_value(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def load_scenario(args):
    scen = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scen = json.load(f)
    if args.port is not None:
        scen["port"] = args.port
    if args.cluster:
        scen["cluster"] = args.cluster
    if args.master:
        scen["master"] = args.master
    if args.strict:
        scen["strict"] = True
    if args.version is not None:
        scen["version"] = args.version
    if args.config_file:
        scen["config_file"] = args.config_file
    hosts = list(scen.get("hosts", []))
    for text in args.host or []:
        name, _, rest = text.partition("=")
        addr, _, role = rest.partition(":")
        spec = {"name": name}
        if addr:
            spec["addr"] = addr
        if role:
            spec["role"] = role
        hosts = [h for h in hosts if h["name"] != name] + [spec]
    scen["hosts"] = hosts
    rules = list(scen.get("rules", []))
    for text in args.rule or []:
        rules.append(parse_rule_arg(text))
    scen["rules"] = rules
    return scen


def parse_rule_arg(text):
    """A rule from HOST:CODE:key=val[,key=val] (HOST and CODE may be '*')."""
    host, code, actions = (text.split(":", 2) + ["", ""])[:3]
    rule = {"host": host, "request": "*" if code == "*" else int(code)}
    for item in filter(None, actions.split(",")):
        key, _, value = item.partition("=")
        rule[key] = parse_value(value) if value else True
    return rule


# ---------------------------------------------------------------- the daemons

class Rule:
    def __init__(self, spec):
        self.spec = spec
        self.host = spec.get("host", "*")
        req = spec.get("request", "*")
        self.requests = None if req == "*" else set(req if isinstance(req, list) else [req])
        self.transport = spec.get("transport")
        drop = spec.get("drop", False)
        self.skip = int(spec.get("skip", 0))
        self.count = spec.get("count")
        if isinstance(drop, int) and not isinstance(drop, bool):
            self.count = drop if self.count is None else self.count
            drop = drop > 0
        self.drop = bool(drop)
        self.seen = 0

    def matches(self, host, opcode, transport):
        if self.host not in ("*", host):
            return False
        if self.requests is not None and opcode not in self.requests:
            return False
        return self.transport in (None, transport)

    def take(self):
        """Counts one matching request; true when the rule applies to it."""
        n = self.seen
        self.seen += 1
        if n < self.skip:
            return False
        return self.count is None or n < self.skip + int(self.count)


class Host:
    def __init__(self, fake, spec):
        self.fake = fake
        self.spec = spec
        self.name = spec["name"]
        self.addr = spec["addr"]
        self.role = spec["role"]
        self.version = int(spec.get("version", fake.cfg.version))
        self.master = spec.get("master", fake.cfg.master)
        self.udp = None
        self.tcp = None
        self.tcp_port = None
        self.locked_until = None

    def is_locked(self):
        return self.locked_until is not None and time.monotonic() < self.locked_until


class FakeQev(fakecommon.Server):
    def __init__(self, cfg, log_path=None):
        super().__init__(log_path)
        self.cfg = cfg
        self.strict = cfg.strict
        self.hosts = [Host(self, spec) for spec in cfg.hosts]
        self.by_name = {h.name: h for h in self.hosts}
        self.rules = [Rule(r) for r in cfg.rules]
        self.port = None

    # ---- set-up

    def bind(self):
        self.bind_live(self.hosts, self.cfg.port, "QEV sockets", lambda live: self._bind_all(live, self.cfg.port))

    def _bind_all(self, live, port):
        for h in live:
            if h.spec.get("udp", True):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                h.udp = s
                s.bind((h.addr, port))
                port = port or s.getsockname()[1]
        for h in live:
            if h.spec.get("tcp", True):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                h.tcp = s
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                want = h.spec.get("tcp_port")
                s.bind((h.addr, port if want is None else int(want)))
                s.listen(16)
                h.tcp_port = s.getsockname()[1]
                if want is None:
                    port = port or h.tcp_port
        self.port = port
        for h in live:
            if h.udp:
                h.udp.setblocking(False)
                self.sel.register(h.udp, selectors.EVENT_READ, ("udp", h))
            if h.tcp:
                h.tcp.setblocking(False)
                self.sel.register(h.tcp, selectors.EVENT_READ, ("listen", h))
        self.sel.register(self.wake_r, selectors.EVENT_READ, ("wake", None))

    def _close_all(self):
        self.unregister_all()
        for h in self.hosts:
            for s in (h.udp, h.tcp):
                if s is not None:
                    s.close()
            h.udp = h.tcp = None
            h.tcp_port = None

    def ports(self):
        return {h.name: {"addr": h.addr, "role": h.role,
                         "udp": self.port if h.udp else None, "tcp": h.tcp_port}
                for h in self.hosts}

    # ---- loop

    def dispatch(self, kind, obj, events):
        if kind == "udp":
            self.on_udp(obj)
        elif kind == "listen":
            self.on_accept(obj)
        elif kind == "conn":
            self.on_conn(obj, events)

    # ---- transports

    def on_udp(self, host):
        try:
            data, src = host.udp.recvfrom(MAX_DGRAM)
        except OSError:
            return
        port = self.port

        def send(msg, host=host, src=src):
            try:
                host.udp.sendto(msg, src)
            except OSError as e:
                print("fakeqev: %s: sendto %s failed: %s" % (host.name, src, e), file=sys.stderr)
        self.handle(host, "udp", src, port, data, send)

    def on_accept(self, host):
        try:
            sock, peer = host.tcp.accept()
        except OSError:
            return
        sock.setblocking(False)
        conn = fakecommon.Conn(host, sock, peer, host.tcp_port)
        self.sel.register(sock, selectors.EVENT_READ, ("conn", conn))
        self.write_log({"event": "connect", "host": host.name, "addr": host.addr,
                        "port": host.tcp_port, "src": peer[0], "sport": peer[1]})

    def peer_closed(self, conn):
        # The client closed its end: logged on request, so that tests see
        # stale channels go.
        if self.cfg.log_disconnects:
            self.write_log({"event": "disconnect", "host": conn.host.name, "addr": conn.host.addr,
                            "port": conn.port, "src": conn.peer[0], "sport": conn.peer[1]})
        self.close_conn(conn)

    def refuse(self, conn, data, error):
        self.log_bad(conn.host, "tcp", conn.peer, conn.port, data, error)
        self.close_conn(conn)

    def on_message(self, conn, hdr, msg, hs):
        self.handle(conn.host, "tcp", conn.peer, conn.port, msg, lambda reply, conn=conn: self.send(conn, reply))

    # ---- requests

    def log_bad(self, host, transport, src, port, data, error):
        self.write_log({"event": "request", "host": host.name, "addr": host.addr,
                        "transport": transport, "port": port, "src": src[0], "sport": src[1],
                        "error": error, "raw_hex": data[:256].hex(), "action": "ignore"})

    def handle(self, host, transport, src, port, data, send):
        strict = self.cfg.strict
        try:
            hdr = unpack_header(data, strict)
        except xdr.XdrError as e:
            self.log_bad(host, transport, src, port, data, "header: %s" % e)
            return
        hs = header_size(strict)
        entry = {"event": "request", "host": host.name, "addr": host.addr,
                 "transport": transport, "port": port, "src": src[0], "sport": src[1]}
        entry.update(hdr)
        if len(data) - hs < hdr["length"]:
            entry.update(error="datagram holds %d body bytes, header says %d" %
                         (len(data) - hs, hdr["length"]), action="ignore")
            self.write_log(entry)
            return
        body = data[hs:hs + hdr["length"]]
        decoder = REQUEST_DECODERS.get(hdr["opcode"])
        decoded = None
        if decoder is None:
            entry["body_hex"] = body[:256].hex()
        else:
            try:
                r = xdr.Reader(body)
                decoded = decoder(r, hdr["version"])
                if r.remaining():
                    entry["trailing"] = r.remaining()
                entry["body"] = decoded
            except xdr.XdrError as e:
                entry["body_error"] = str(e)

        if host.role == "silent":
            entry["action"] = "silent"
            self.write_log(entry)
            return
        rule = self.find_rule(host, hdr["opcode"], transport)
        spec = rule.spec if rule else {}
        if rule is not None and rule.drop:
            entry["action"] = "drop"
            entry["rule"] = self.rules.index(rule)
            self.write_log(entry)
            return
        version = int(spec.get("version", host.version))
        code, reply_body = self.answer(host, hdr, transport, decoder, decoded, entry,
                                       spec, version)
        reply_body = patch_words(reply_body, spec.get("patch", ()))

        def make_reply(refcode):
            msg = pack_header(code, refcode, version,
                              int(spec.get("header_length", len(reply_body))),
                              0, strict, os.getpid()) + reply_body
            if "truncate" in spec:
                msg = msg[:max(0, int(spec["truncate"]))]
            return msg
        reply = make_reply(hdr["refcode"])
        delay = float(spec.get("delay", 0))
        entry.update(action="reply", reply=code, reply_length=len(reply_body))
        if rule is not None:
            entry["rule"] = self.rules.index(rule)
        if delay > 0:
            entry["delay"] = delay
        stray = spec.get("stray")
        flood = int(spec.get("flood", 0))
        withhold = bool(spec.get("withhold", False))
        if flood:
            entry["flood"] = flood
        if withhold:
            entry["action"] = "withhold"
        if "drip" in spec and transport == "tcp":
            entry["drip"] = spec["drip"]
        self.write_log(entry)
        if stray:
            stray_code = REPLY_BAD_OPERATION if stray is True else int(stray)
            send(pack_header(stray_code, hdr["refcode"] % 32759 + 1, version, 0, 0,
                             strict, os.getpid()))
        if flood:
            # Copies of the reply under other reference numbers, all at once or one
            # each `flood_interval` seconds. The numbers start 0x4000 away from the
            # request's, so that none is one the client may still use for a later
            # request of the same command (that would be a genuine reply to it).
            interval = float(spec.get("flood_interval", 0))
            for i in range(flood):
                other = (hdr["refcode"] + 0x4000 + i) & 0xFFFF
                if other == hdr["refcode"]:
                    other = (other + 1) & 0xFFFF
                msg = make_reply(other)
                if interval > 0:
                    self.later(interval * i, lambda msg=msg: send(msg))
                else:
                    send(msg)
        if withhold:
            return
        deliver = lambda: send(reply)  # noqa: E731
        drip = spec.get("drip") if transport == "tcp" else None
        if drip is not None:
            # A slow peer: the reply one byte every `drip` ms after the first
            # `drip_from` bytes, padded with zeros to the length its header states.
            hs = header_size(strict)
            announced = 0 if "truncate" in spec else hs + int(spec.get("header_length", len(reply_body)))
            deliver = lambda: drip_send(self.later, send, reply, drip,  # noqa: E731
                                        spec.get("drip_from", 0), announced)
        if delay > 0:
            self.later(delay, deliver)
        else:
            deliver()

    def find_rule(self, host, opcode, transport):
        for rule in self.rules:
            if rule.matches(host.name, opcode, transport) and rule.take():
                return rule
        return None

    def answer(self, host, hdr, transport, decoder, decoded, entry, spec, version):
        """Reply code and body for one request."""
        scripted = spec.get("reply")
        if "body_hex" in spec:
            code = REPLY_OK if scripted in (None, "normal") else int(scripted)
            return code, bytes.fromhex(spec["body_hex"])
        if scripted is not None and scripted != "normal":
            code = int(scripted)
            if code == REPLY_WRONG_MASTER:
                return code, self.master_body(spec.get("master", host.master),
                                              spec.get("master_port"))
            return code, b""
        opcode = hdr["opcode"]
        if scripted is None and host.role == "slave" and (
                opcode in self.cfg.master_only or
                (transport == "tcp" and opcode not in ONE_SHOT_TCP)):
            return REPLY_WRONG_MASTER, self.master_body(host.master, None)
        if decoder is None:
            return REPLY_BAD_OPERATION, b""
        if decoded is None:
            return REPLY_BAD_ARGS, b""
        handler = getattr(self, "req_%d" % opcode, None)
        if handler is None:
            return REPLY_OK, b""
        w = xdr.Writer()
        code = handler(host, decoded, w, version, entry)
        return code, (w.data() if code == REPLY_OK else b"")

    def master_body(self, name, port_override):
        w = xdr.Writer()
        target = self.by_name.get(name)
        addr = target.addr if target else "0.0.0.0"
        port = target.tcp_port if target and target.tcp_port else self.port
        if port_override is not None:
            port = int(port_override)
        put_host_name_addr(w, name, addr, port)
        return w.data()

    # ---- request handlers: fill w, return the reply code

    def req_1(self, host, body, w, version, entry):
        # The scenario's placement, or one slot on each host asked for (after the
        # sender's own name), or on the master.
        places = self.cfg.placement
        if places is None:
            names = body["names"][1:] or [self.cfg.master]
            places = [[n, 1] for n in names]
        w.int(len(places))
        for name, count in places:
            w.prefixed(lambda sub, name=name, count=count: sub.string(name, 64).int(int(count)))
        return REPLY_OK

    def req_8(self, host, body, w, version, entry):
        defs = self.cfg.resource_defs or [{"name": r} for r in self.cfg.resources]
        w.int(len(defs))
        for d in defs:
            if not isinstance(d, dict):
                d = {"name": d[0], "flags": d[1] if len(d) > 1 else 4}

            def put(sub, d=d):
                sub.string(d["name"], 40).string(d.get("des", ""), 256)
                sub.int(int(d.get("type", 0))).int(int(d.get("order", 2)))
                sub.int(int(d.get("flags", 4))).int(int(d.get("interval", 0)))
            w.prefixed(put)
        w.int(len(self.cfg.types))
        for name in self.cfg.types:
            w.string(name, 40)
        w.int(len(self.cfg.models))
        for name, _ in self.cfg.models:
            w.string(name, 40)
        w.int(0).int(self.cfg.n_indices)
        for _, factor in self.cfg.models:
            w.float(factor)
        if version >= 8:
            for _ in self.cfg.models:
                w.string("", 128)
            for _ in self.cfg.models:
                w.int(1)
        return REPLY_OK

    def req_14(self, host, body, w, version, entry):
        wanted = [n for n in body["resourceNames"] if n]
        res = [r for r in self.cfg.shared_resources if not wanted or r["name"] in wanted]
        w.int(len(res)).int(0)
        for r in res:
            def put(sub, r=r):
                inst = r.get("instances", [])
                sub.string(r["name"]).int(len(inst))
                for i in inst:
                    def put_inst(s2, i=i):
                        s2.string(i.get("value", "")).int(len(i.get("hosts", [])))
                        for h in i.get("hosts", []):
                            s2.string(h, 64)
                    sub.prefixed(put_inst)
            w.prefixed(put)
        return REPLY_OK

    def req_4(self, host, body, w, version, entry):
        w.string(self.cfg.cluster)
        return REPLY_OK

    def req_5(self, host, body, w, version, entry):
        w.raw(self.master_body(host.master, None))
        return REPLY_OK

    def req_6(self, host, body, w, version, entry):
        wanted = body["names"][1:] if body["ofWhat"] == 1 else []
        records = []
        if not wanted or any(n in self.cfg.cluster_names() for n in wanted):
            chosen = self.hosts
        else:
            chosen = []
            for name in wanted:
                name = name.split("@", 1)[0]
                # Host names compare without regard to case, as the resolver's do.
                h = self.by_name.get(name) or next((x for x in self.hosts if x.name.lower() == name.lower()), None)
                if h is None:
                    entry["unknown_host"] = name
                    return REPLY_HOST_UNKNOWN
                chosen.append(h)
        if body.get("requirement", "").endswith(":server"):
            chosen = [h for h in chosen if h.spec.get("server", True)]
        for h in chosen:
            records.append(HostRecord(self.cfg, h.spec))
        put_host_info_reply(w, self.cfg, records, version)
        return REPLY_OK

    def req_7(self, host, body, w, version, entry):
        for name, factor in self.cfg.models:
            if name == body["model"]:
                w.float(factor)
                return REPLY_OK
        return REPLY_UNKNOWN_MODEL

    def req_9(self, host, body, w, version, entry):
        clusters = [{"name": self.cfg.cluster, "master": self.cfg.master,
                     "manager": self.cfg.manager, "admins": self.cfg.admins}]
        for extra in self.cfg.extra_clusters:
            cl = {"master": self.cfg.master, "manager": self.cfg.manager,
                  "admins": self.cfg.admins}
            cl.update(extra)
            cl["admins"] = [tuple(a) for a in cl["admins"]]
            clusters.append(cl)
        wanted = body["clusterNames"]
        if wanted:
            unknown = [n for n in wanted if n not in self.cfg.cluster_names()]
            if unknown:
                return REPLY_BAD_ARGS
            clusters = [c for c in clusters if c["name"] in wanted]
        w.int(len(clusters))
        w.prefixed(lambda sub: put_name_tables(sub, self.cfg))
        for cl in clusters:
            w.prefixed(lambda sub, cl=cl: put_cluster_record(sub, self.cfg, cl, version))
        return REPLY_OK

    def req_11(self, host, body, w, version, entry):
        # The requirement is in the log; a rule scripts a refusal. No reply body.
        return REPLY_OK

    def req_12(self, host, body, w, version, entry):
        names = self.cfg.cluster_names()
        w.int(len(names))
        for name in names:
            w.string(name, 40)
        return REPLY_OK

    def req_13(self, host, body, w, version, entry):
        return REPLY_OK

    def req_18(self, host, body, w, version, entry):
        w.string(self.cfg.edition)
        return REPLY_OK

    def req_19(self, host, body, w, version, entry):
        text = self.cfg.config_text
        if isinstance(text, dict):
            if body["fileName"] not in text:
                return REPLY_CANNOT_OPEN
            text = text[body["fileName"]]
        data = xdr.text_bytes(text)
        w.string(body["fileName"], 256)
        w.int(len(data))
        if data:
            w.string(data)
        if version >= 18:
            w.int(len(self.cfg.config_strings))
            for s in self.cfg.config_strings:
                w.string(s)
        return REPLY_OK

    def req_20(self, host, body, w, version, entry):
        return REPLY_OK

    req_21 = req_22 = req_23 = req_20

    def req_24(self, host, body, w, version, entry):
        put_host_info_reply(w, self.cfg, [HostRecord(self.cfg, h.spec) for h in self.hosts], version)
        return REPLY_OK

    def req_25(self, host, body, w, version, entry):
        w.string(self.cfg.get_string)
        return REPLY_OK

    def req_26(self, host, body, w, version, entry):
        w.raw(self.master_body(host.master, None))
        return REPLY_OK

    def req_27(self, host, body, w, version, entry):
        text = self.cfg.passwords.get(body["user"])
        if text is None:
            return REPLY_NO_PASSWD_ENT
        w.opaque(xdr.text_bytes(text)[:65])
        entry["reply_text_len"] = len(xdr.text_bytes(text)[:65])
        return REPLY_OK

    def req_28(self, host, body, w, version, entry):
        return REPLY_OK

    req_29 = req_31 = req_28

    def req_32(self, host, body, w, version, entry):
        params = self.cfg.params
        if params is None:
            params = [["ZOR_QEV_PORT", str(self.port)], ["ZOR_CLUSTER", self.cfg.cluster]]
        w.int(len(params))
        w.string(self.cfg.param_time)
        for p in params:
            if isinstance(p, dict):
                name, value, extra = p["name"], p.get("value"), p.get("extra")
            else:
                name = p[0]
                value = p[1] if len(p) > 1 else None
                extra = p[2] if len(p) > 2 else None

            def put(sub, name=name, value=value, extra=extra):
                sub.int((1 if value is not None else 0) | (2 if extra is not None else 0))
                sub.string(name)
                if value is not None:
                    sub.string(value)
                if extra is not None:
                    sub.string(extra)
            w.prefixed(put)
        return REPLY_OK

    def req_50(self, host, body, w, version, entry):
        return REPLY_OK

    def req_51(self, host, body, w, version, entry):
        if body["op"] == 1:
            if host.is_locked():
                return REPLY_ALREADY_LOCKED
            duration = body["duration"] or DEFAULT_LOCK_SECONDS
            host.locked_until = time.monotonic() + duration
            return REPLY_OK
        if body["op"] == 0:
            if not host.is_locked():
                return REPLY_NOT_LOCKED
            host.locked_until = None
            return REPLY_OK
        return REPLY_BAD_ARGS

    def req_53(self, host, body, w, version, entry):
        return REPLY_OK

    def req_54(self, host, body, w, version, entry):
        return REPLY_OK if body["host"] in self.by_name else REPLY_HOST_UNKNOWN

    def req_56(self, host, body, w, version, entry):
        return REPLY_OK


# ---------------------------------------------------------------- main

def main(argv=None):
    p = argparse.ArgumentParser(description="Fake QEV daemons on loopback addresses.")
    p.add_argument("--scenario", help="JSON scenario file")
    p.add_argument("--port", type=int, help="QEV port shared by all hosts (0: choose a free one)")
    p.add_argument("--log", help="append one JSON line per request to this file")
    p.add_argument("--ready-file", help="also write 'ready <port>' to this file")
    p.add_argument("--ports-file", help="write each host's address and ports as JSON here")
    p.add_argument("--cluster", help="cluster name")
    p.add_argument("--master", help="name of the master host")
    p.add_argument("--host", action="append",
                   help="NAME=ADDR[:ROLE] (role master, slave, silent or absent)")
    p.add_argument("--rule", action="append",
                   help="HOST:CODE:key=value[,key=value] (HOST and CODE may be '*')")
    p.add_argument("--strict", action="store_true", help="24-byte headers with checksum")
    p.add_argument("--version", type=int, help="version byte of the replies")
    p.add_argument("--config-file", help="configuration text served for request 19")
    p.add_argument("--max-time", type=float, default=0,
                   help="stop by itself after this many seconds (0: never)")
    args = p.parse_args(argv)

    def announce(fake):
        if args.ports_file:
            write_atomic(args.ports_file, json.dumps({"port": fake.port, "hosts": fake.ports()}))
    return fakecommon.serve("fakeqev", lambda: FakeQev(Config(load_scenario(args)), args.log), args, announce)


if __name__ == "__main__":
    sys.exit(main())
