#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The binary seeds are the golden layouts of the codec unit tests, written
word by word here, and the reply bodies of the fake QEV (tests/peers), which
has its own XDR writer; the text seeds are the test fixtures. Each seed starts
with the control bytes its target reads (see the target's header comment).
Run it again after a layout changes; the files are checked in.
"""

import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "peers"))

import fakeqev  # noqa: E402
import xdr  # noqa: E402


def W(*words):
    return b"".join(struct.pack(">I", w & 0xFFFFFFFF) for w in words)


def S(text, maxlen=None):
    return xdr.Writer().string(text, maxlen).data()


def frame(body):
    return W(4 + len(body)) + body


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def copy_text(target, name, path, prefix=b""):
    with open(os.path.join(TOP, path), "rb") as f:
        put(target, name, prefix + f.read())


SCENARIO = {
    "cluster": "democl", "master": "hostA",
    "types": ["LINUX", "NTX64"], "models": [["PC", 2.0], ["BIG", 8.0]],
    "resources": ["cs", "fs"], "n_indices": 2, "manager": "zoradmin",
    "admins": [["zoradmin", 0], ["ops", 7]], "clusters": [{"name": "other", "text": "second"}],
    "params": [["ZOR_A", "1"], {"name": "ZOR_B", "extra": "x"}, ["ZOR_C"]],
    "hosts": [
        {"name": "hostA", "addr": "127.0.0.2", "role": "master", "type": "LINUX", "model": "PC",
         "resources": ["fs"], "thresholds": [1.5]},
        {"name": "hostB", "addr": "127.0.0.3", "type": "NTX64", "model": "BIG", "server": 2,
         "resources": ["cs", "fs"], "fields": {"runWindows": "8:00-17:00"}},
    ],
}

VERSIONS = [2, 3, 4, 6, 7, 8, 9, 11, 14, 15, 16, 17, 18, 24, 26, 255]


def qev_replies():
    fake = fakeqev.FakeQev(fakeqev.Config(SCENARIO))
    fake.port = 7869
    host = fake.hosts[1]
    for scen_bitmaps in (False, True):
        fake.cfg.host_bitmaps = scen_bitmaps
        for v in VERSIONS:
            ver = 26 if v == 255 else v
            w = xdr.Writer()
            fake.req_6(host, {"ofWhat": 0, "names": []}, w, ver, {})
            put("host_info", "v%d%s" % (v, "-bitmaps" if scen_bitmaps else ""), bytes([v]) + w.data())
    fake.cfg.host_bitmaps = False
    for v in VERSIONS:
        ver = 26 if v == 255 else v
        w = xdr.Writer()
        fake.req_9(host, {"clusterNames": []}, w, ver, {})
        put("cluster_info", "reply-v%d" % v, bytes([v, 0]) + w.data())
        w = xdr.Writer()
        fake.req_32(host, {}, w, ver, {})
        put("conf_params", "v%d" % v, bytes([v]) + w.data())
    w = xdr.Writer()
    fake.req_12(host, {}, w, 26, {})
    put("lists", "cluster-names", bytes([26, 4, 0]) + w.data())
    req = S(" ", 512) + W(1) + W(0) + S("democl", 40)
    put("cluster_info", "request", bytes([26, 2]) + req)
    master = fake.master_body("hostA", None)
    put("master", "v26", bytes([26]) + master)
    put("master", "newest", bytes([255]) + master)
    for v in (17, 18, 26):
        w = xdr.Writer()
        fake.req_19(host, {"fileName": "zor.conf"}, w, v, {})
        put("qev_other", "conffile-v%d" % v, bytes([v, 1]) + w.data())
    return master


def header_and_body(master):
    for strict in (False, True):
        for opcode, length in ((1, 0), (6, 120), (-2, 0), (32, 4096)):
            hdr = fakeqev.pack_header(opcode, 9, 26, length, 0, strict, 4321)
            put("header", "op%d-len%d%s" % (opcode, length, "-strict" if strict else ""),
                bytes([1 if strict else 0]) + hdr)
            zhdr = fakeqev.pack_header(opcode, 9, 27, length, 1, strict, 4321)
            put("header", "zor-op%d%s" % (opcode, "-strict" if strict else ""),
                bytes([(1 if strict else 0) | 4]) + zhdr)
    put("header", "pieces-of-one", bytes([0x00]) + fakeqev.pack_header(5, 1, 26, 64))
    # A whole reply: flags (strict, auth, piece size, buffer), routine, header, body.
    auth = W(1000, 0) + S("alice") + W(0, 8, 0, 1)
    bodies = [(0, master), (2, W(2) + S("a") + S("b")), (3, W(2) + S("democl", 40) + S("other", 40)),
              (7, b"")]
    for which, body in bodies:
        for withAuth in (False, True):
            payload = (auth if withAuth else b"") + body
            flags = (2 if withAuth else 0) | (7 << 2) | (7 << 5)
            put("body", "body%d%s" % (which, "-auth" if withAuth else ""),
                bytes([flags, which]) + fakeqev.pack_header(1, 3, 26, len(payload)) + payload)
    put("body", "too-long-for-buffer", bytes([0, 0]) + fakeqev.pack_header(1, 3, 26, 4096) + master)


def small_records():
    # The authentication record: kind 0 (frame of the length word), kind 3
    # with its credential, and an old peer without the options word.
    put("auth_record", "kind0", bytes([26]) + W(1000, 0) + S("alice") + W(0, 8, 0, 1))
    put("auth_record", "kind3", bytes([26]) + W(0, 0) + S("bob") + W(3, 5) + b"cred\x01\0\0\0" + W(1))
    put("auth_record", "old-peer", bytes([5]) + W(1000, 0) + S("alice") + W(0, 8, 0))
    debug = W(2, 3, 0x18, 0) + S(" ") + S("/tmp/x.log")
    put("debug_req", "v23", bytes([23]) + debug)
    put("debug_req", "v24", bytes([24]) + debug + S("LC_COMM LC_XDR "))
    # Topology: the unit tests' golden host tree and a chain of groups.
    tree = (W(2, 0, 3, 0x00500001) + S("hostA") + W(0x00300004, 0x46800000, 0x00400002, 1, 5, 1)
            + W(3, 0, 2, 0x00300004, 0x46800000, 0x00300005, 0x45800000, 2)
            + W(6, 0, 0, 2, 7, 0, 0, 0, 7, 1, 1, 0x00100008, 1, 0)
            + W(6, 1, 0, 2, 7, 2, 0, 0, 7, 3, 0, 0))
    put("topology", "golden-host", tree)
    put("topology", "group-chain", b"".join(W(8, i, 0, 1 if i < 5 else 0) for i in range(6)))
    put("topology", "float-attr", W(2, 0, 1, (3 << 20) | 4, 0x3F800000, 0))
    # Lists: golden layouts of the list bodies, the extension list, strings.
    nv = W(2) + S("k1") + S("v1") + S("k2") + S("v2")
    put("lists", "string-list", bytes([26, 0, 0]) + W(2) + S("a") + S("b"))
    put("lists", "name-value", bytes([26, 1, 0]) + nv)
    put("lists", "named-value", bytes([26, 2, 0]) + S("grp") + nv)
    put("lists", "string-arg", bytes([26, 3, 0]) + S("hello"))
    put("lists", "ext-list", bytes([26, 5, 0]) + W(1, 20) + S("x" * 300))
    put("lists", "long-name-v17", bytes([17, 6, 63]) + S("") + W(1, 20) + S("n" * 280))
    put("lists", "long-name-v16", bytes([16, 6, 63]) + S("short"))
    put("lists", "str-array", bytes([26, 7, 3]) + S("one") + S("two") + S("three"))
    put("lists", "var-string", bytes([26, 8, 0]) + S("text"))
    put("lists", "string-buf", bytes([26, 9, 15]) + S("0123456789"))
    # Shared resources: request and reply of the unit tests.
    put("shared_resource", "request", bytes([26, 1]) + W(2, 7) + S("lic1") + S("lic2") + S("hostX"))
    inst = S("10") + W(2) + S("h1") + S("h2")
    info = S("lic1") + W(1) + frame(inst)
    put("shared_resource", "reply", bytes([26, 0]) + W(1, 99) + frame(info))
    # Passwords.
    field = b"secret".ljust(64, b"\0")
    pw = S("bob") + W(64) + field + W(64) + field
    put("passwd", "request", bytes([26, 0]) + pw)
    put("passwd", "with-auth", bytes([26, 1]) + pw + W(1000, 0) + S("bob") + W(0, 8, 0, 1))
    put("passwd", "text", bytes([26, 2]) + W(6) + b"secret\0\0")
    # Other bodies.
    put("qev_other", "counted", bytes([26, 7]) + W(5) + b"bytes\0\0\0")
    put("qev_other", "ktext", bytes([26, 8]) + W(4) + b"tick" + W(0))
    put("qev_other", "int-grid", bytes([26, 9]) + W(1, 2, 3, 4, 1, 5, 6, 7, 8, 2, 9, 10, 11))
    put("qev_other", "host-list-req", bytes([26, 6]) + W(1, 0) + S(" ") + W(0) + S(" ") + W(2)
        + S("hostA") + S("hostB"))
    put("qev_other", "place-reply", bytes([26, 2]) + W(2) + S("hostA") + W(1) + S("hostB") + W(3))
    put("qev_other", "union-text", bytes([26, 5]) + W(1) + S("text"))
    put("qev_other", "stat", bytes([26, 10]) + W(*range(11)))
    # base64: the output size, then the text.
    for i, (text, out) in enumerate(((b"aGVsbG8=", 5), (b"aGVsbG8gd29ybGQ=", 64), (b"YQ==\n", 1),
                                     (b" Zm9v YmFy ", 6))):
        put("base64", "text%d" % i, bytes([out]) + text)
    # split_arg_line: bit 0 of the first byte gives a first entry, then the line.
    for name, first, line in (("quotes_escape_trailing", 0, b'"a b" c\\ d '),
                              ("single_double_final_backslash", 1, b"'a\\b' \"c'd\" e\\"),
                              ("many_words", 0, b"w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 a*c abbc"),
                              ("wildcard_words", 1, b"host*[1-3] hostA[2]")):
        put("split_arg_line", name, bytes([first]) + line)


def text_formats():
    for name in ("hosts-with-ranges", "hosts-overlapping-ranges", "hosts-with-huge-range",
                 "hosts-master-candidates"):
        # Flags, the name, an IPv4 address (10.0.0.5), then the file.
        copy_text("hostsfile", name, "tests/fixtures/%s/hosts" % name,
                  b"\x00node2\x00\x00" + bytes([10, 0, 0, 5]) + b"\0" * 12)
        copy_text("hostsfile", name + "-scan", "tests/fixtures/%s/hosts" % name,
                  b"\x01rackb\x00\x00" + bytes([10, 0, 1, 0]) + b"\0" * 12)
    # The older host-entry layer: flags, the name, four address bytes, the file.
    for name in ("hosts-older-layer", "hosts-with-ranges"):
        copy_text("hostentfile", name, "tests/fixtures/%s/hosts" % name, b"\x00rack2\x00" + bytes([10, 0, 0, 5]))
        copy_text("hostentfile", name + "-ranked", "tests/fixtures/%s/hosts" % name,
                  b"\x03NODE1.x\x00" + bytes([10, 0, 0, 6]))
    copy_text("registry", "fixture", "tests/fixtures/registry-hklm",
              b"\x00SOFTWARE\\Quillon Corvane\\ZOR\x00ZOR_ENVDIR\x00")
    copy_text("registry", "fixture-write", "tests/fixtures/registry-hklm",
              b"\x0bSOFTWARE\\Quillon Corvane\\ZOR\\cluster1\x00Quoted\x00")
    copy_text("registry", "layers", "tests/fixtures/confenv-layers/hklm", b"\x00\x00\x00")
    confs = ["confenv-bad-line", "confenv-from-master", "confenv-layers", "confenv-no-confdir",
             "confenv-no-vak"]
    for name in confs:
        copy_text("initenv", name, "tests/fixtures/%s/zor.conf" % name, b"\x00")
        copy_text("lexer", name, "tests/fixtures/%s/zor.conf" % name, b"\x01\x00")
    with open(os.path.join(TOP, "tests/fixtures/confenv-layers/zor.conf"), "rb") as f:
        zor = f.read()
    with open(os.path.join(TOP, "tests/fixtures/confenv-layers/vak.conf"), "rb") as f:
        vak = f.read()
    put("initenv", "layers-with-vak", b"\x00" + zor + b"\n%%\n" + vak)
    put("initenv", "from-master", b"\x01ZOR_SERVER_HOSTS=hostA\n%%\n\n%%\nZOR_LOGDIR=/tmp\nVAK_GET_CONF=N\n")
    copy_text("lexer", "include-in-section", "tests/fixtures/conf-include-in-section", b"\x0c\x00")
    lexer_lines = [
        (b"\x01\x04", b'ZOR_A = (a b c) # note\nZOR_B="x \\"y\\""\\\n  more\n'),
        (b"\x03\x02", b"host[1-3] b[ 1 2 ] c\n"),
        (b"\x09\x05", b"(a (b c) d) [x [y] z]\n"),
        (b"\x05\x08", b"'quoted token' \"other\" plain\n"),
        (b"\x0b\x30", b"line one\nline two\\\ncontinued\n"),
        (b"\x0e\x0f", b'#include "/etc/zor/extra.conf"\nBegin Host\nhostA 1 # x\nEnd Host\n'),
        (b"\x00\x0d", b'"a ""quoted"" text" rest\n'),
    ]
    for i, (ctl, text) in enumerate(lexer_lines):
        put("lexer", "lines%d" % i, ctl + text)


def naming_files():
    """Seeds of the registered-hosts file, the address ranges and proxy.conf."""
    v4 = b"\x00" + bytes([10, 1, 1, 7]) + bytes(12)
    v6 = b"\x01" + bytes([0xFE, 0x80] + [0] * 13 + [5])
    put("reghosts", "entries", b"\x07" + v4 + b"hostA 10.1.1.7 extra\nhostB\n# note\nhostV6\tfe80::5\n")
    put("reghosts", "ipv6", b"\x02" + v6 + b"  hostV6 fe80::5 # registered\r\nhostA 10.1.1.7")
    put("addrrange", "ipv4", b"10.1.*.1-100 ::ffff:10.1.*.* 10-20\x0010.1.7.50")
    put("addrrange", "ipv6", b"fe80::1-ff 2001:db8::* *\x00fe80::10")
    put("addrrange", "invalid", b"300.1.1.1 1::2::3 10-5.1.1.1 *x.1.1.1\x00::ffff:10.1.2.3")
    put("proxy", "range", b"\x01realB\x00" + W(703) + b"proxyA:900-909 realB:700-709\n")
    put("proxy", "comments", b"\x01realB.domain.com\x00" + W(80) +
        b"# proxies\nproxyA:900 realB:80 # note\nproxyA:901 \\\nrealC:81   \n")
    put("proxy", "bad-line", b"\x00realB\x00" + W(80) + b"proxyA:900 realB:80\nproxyA:080 realB:70000\n")


def conditional_and_task_files():
    # condconf: control byte (condition values, comments, double-byte mode), then
    # the file; each fixture with A and B true and comments on, and once more with
    # the other values and comments off.
    d = os.path.join(TOP, "tests/fixtures/condconf")
    for name in sorted(os.listdir(d)):
        copy_text("condconf", name, "tests/fixtures/condconf/" + name, b"\x13")
        copy_text("condconf", name + "-b", "tests/fixtures/condconf/" + name, b"\x0c")
    # taskfile: control byte (keep removals, ':' as separator), then the file.
    copy_text("taskfile", "written-tables", "tests/fixtures/tasks/written-tables", b"\x01")
    put("taskfile", "both-sections", b'\x00Begin RemoteTasks\n"cmd/order[r1m]"\n-cmd\n'
        b'+ "cc/select[a b]"\nEnd RemoteTasks\nBegin LocalTasks\n+ls\n- rm\nEnd LocalTasks\n')
    put("taskfile", "colon", b"\x03Begin RemoteTasks\na/b:req\nEnd RemoteTasks\n")


def control_bodies():
    """Seeds of the QEV control-request bodies: selector, version, body."""
    auth = W(1000, 0) + S("alice") + W(0, 8, 0, 1)
    conf = W(1, 2) + S("text") + W(2) + S("n1") + S("v1") + S("n2") + S("v2")
    put("qev_control", "lock", bytes([0, 26]) + W(1000, 1, 60) + S("alice"))
    put("qev_control", "master-host", bytes([1, 26]) + auth + S("hostB"))
    put("qev_control", "string-pair", bytes([2, 26]) + S("first") + S("second"))
    put("qev_control", "auth-int", bytes([3, 26]) + auth + W(5))
    put("qev_control", "auth-pair", bytes([4, 26]) + auth + S("x") + S("y"))
    put("qev_control", "live-list", bytes([5, 26]) + W(2, 0) + S("ZOR_A=1") + S("ZOR_B=2"))
    put("qev_control", "live-reconfig", bytes([6, 26]) + auth + W(1, 0) + S("ZOR_A=1"))
    put("qev_control", "live-conf", bytes([7, 26]) + conf)
    put("qev_control", "auth-live-conf", bytes([8, 255]) + auth + conf)


def dok_records():
    """The DOK connect request and the terminal-mode record."""
    cell = S("cell.example")
    token = (W(53, 4, 24, 7, 8) + b"12345678" + W(1000, 100, 200, 1) + cell + W(3, 3) + b"xyz\0")
    put("dok_conn", "empty", bytes([27]) + W(0, 0, 0, 0))
    put("dok_conn", "data-v18", bytes([18]) + W(0, 2, 2) + b"ab\0\0")
    put("dok_conn", "old-peer", bytes([2]) + W(0))
    put("dok_conn", "one-token", bytes([255]) + W(1) + frame(token) + W(0, 0, 9))
    put("dok_conn", "two-tokens", bytes([27]) + W(2) + frame(token) + frame(token) + W(2, 2) + b"ab\0\0" + W(1))
    put("tty_mode", "hand-built", W(0x1201, 0x89, 0x45, 0x280, 38400) + W(*range(97, 115)))


def shared_files():
    # shared: control byte (bit 0 predefined resources, bit 1 read twice), the
    # main file, then after a line %% the file that @INC@ names.
    d = os.path.join(TOP, "tests/fixtures/shared")
    for name in sorted(os.listdir(d)):
        copy_text("shared", name, "tests/fixtures/shared/" + name, b"\x00")
        copy_text("shared", name + "-predefined", "tests/fixtures/shared/" + name, b"\x03")
    put("shared", "include", b'\x01#include "@INC@"\nBegin Resource\nRESOURCENAME TYPE INCREASING\n'
        b'setnprocs Numeric Y\nEnd Resource\n%%\nBegin HostType\nTYPENAME\nA\nEnd HostType\n'
        b'Begin newindex\nNAME = x\nINTERVAL = 5\nINCREASING = y\nDESCRIPTION = d\nEnd newindex\n')
    put("shared", "include-unbalanced", b'\x00#include "@INC@"\n%%\nBegin Resource\nRESOURCENAME\nr\n')


def grid_records():
    """Seeds of grid_records: header version, routine, then the body."""
    def seed(name, which, body, version=6):
        put("grid_records", name, bytes([version, which]) + body)

    attr = W(2) + frame(S("count") + W(5, 7)) + frame(W(0, 13) + S("blue"))
    seed("header", 0, xdr.grid_message(86, W(1)))
    seed("string", 1, S("hostA"))
    seed("u64", 2, W(2, 1))
    seed("long", 3, W(0xFFFFFFFF, 0xFFFFFFFF))
    seed("blob", 4, W(5, 5) + b"hello\0\0\0")
    seed("typed-string", 5, W(13) + S("on"))
    seed("typed-double", 5, W(10) + struct.pack(">d", -2.25))
    seed("named", 6, S("n") + W(7, 2, 1))
    seed("attributes", 7, attr)
    seed("rlimit", 8, W(0xFFFFFFFF, 0xFFFFFFFF, 2, 1))
    seed("name-count", 9, S("cpu") + W(4))
    seed("name-count2", 10, S("cpu") + W(4))
    seed("name-counts", 11, S("mem") + W(2, 0xFFFFFFFF))
    for which, name in ((12, "pair"), (13, "pair2"), (14, "pair-inline"), (15, "pair-104"), (16, "pair-ptr")):
        seed(name, which, S("queue") + S("value"))
    seed("int-string", 17, W(86) + S("hostA"))
    seed("four-ints", 18, W(1, 2, 3, 4))
    seed("int-67", 19, W(9))
    seed("string-111", 20, S("/queue/a"))
    seed("string-list", 21, W(3) + S("a") + W(0) + S("hello"))
    seed("string-list2", 21 | 0x80, W(1) + S("x"))
    seed("pair-arrays", 22, W(2) + S("n1") + S("v1") + S("n2") + S("v2"))
    seed("framed", 23, W(20) + S("abc") + W(1, 2) + W(7))
    seed("pair-args", 23 | 0x80, S("one") + S("two"))


def grid_queryrecs():
    """Seeds of grid_queryrecs: header version, routine, then the body."""
    def seed(name, which, body, version=6):
        put("grid_queryrecs", name, bytes([version, which]) + body)

    row = frame(S("hostA") + W(1, 5, 4, 13) + S("LINUX"))
    seed("host-info-req", 0, S("select[ok]") + W(2) + S("ncpus") + S("maxmem"))
    seed("host-info-reply", 1, W(2) + S("ncpus") + S("type") + W(1) + row)
    seed("host-state", 2, S("hostA") + W(2) + S("a") + W(0) + S("c") + W(42))
    seed("int-event", 3, W(5))
    seed("msg38", 4, S("head") + W(2) + S("q1") + S("q2"))
    seed("msg42", 5, W(7, 1) + S("a") + W(1, 1) + S("b") + W(2))
    seed("event-52", 6, S("hostA") + W(1) + S("a") + S("b") + S("c") + W(3))
    seed("reply-1", 6 + 64, S("hostA") + S("x86") + W(0x3FC00000, 7), version=4)
    seed("reply-3", 6 + 96, W(1) + S("g") + S("t") + W(9, 2) + S("e1") + S("t1") + W(1)
         + W(1, 0x40040000, 0, 3, 4, 5, 0x40040000, 0, 7, 8, 9, 10, 11) + W(4) + S("e2") + W(0, 0, 12))
    seed("reply-13", 6 + 128, W(1) + S("a") + S("b") + W(1, 2, 3) + S("c") + W(4))
    seed("service-loc", 7, W(2) + frame(S("vaksc") + S("svc") + S("sc=hostA:7100")) + frame(S("c2") + W(0) + S("x")))
    seed("msg43", 8, S("abc") + W(2) + S("d"))
    seed("reply-73", 9, W(1) + S("/a") + W(1) + S("cpu") + W(3))
    detail = S("d1") + S("d2") + W(3, 2) + S("d5") + W(1) + frame(S("n") + W(1)) + S("more")
    seed("reply-75", 10, W(1) + frame(S("i1") + S("i2") + W(7, 8) + detail))
    seed("msg75-detail", 11, detail)
    seed("msg96", 12, W(4, 5, 6) + S("fifth") + S("second") + S("sixth") + W(1) + frame(S("k") + S("v")))
    seed("msg127", 13, S("p") + W(1, 2) + S("q"))
    seed("blob", 14, S("tok") + W(5) + b"hello\0\0\0")
    node = S("node") + W(1) + S("a") + W(2) + S("bb") + S("ccc") + W(0) + S("t") + W(5, 6)
    seed("msg72", 15, node)
    seed("msg72-2", 16, node + W(1, 2, 3, 4))
    seed("msg226", 17, W(77, 1) + node + W(1, 2, 3, 4))
    five = S("a") + S("b") + W(0) + S("dddd") + S("e")
    seed("five-v5", 18, five, version=5)
    seed("five-v6", 18, five + W(9))
    seed("five-list", 19, W(1) + frame(five + W(9)))
    item = W(3) + S("Y") + S("X") + S("Z")
    seed("msg131", 20, item)
    seed("msg131-list", 21, W(1) + frame(item))
    seed("msg135", 22, S("r1") + S("r2") + W(1) + frame(item))
    seed("msg135-list", 23, W(1) + frame(S("r1") + S("r2") + W(1) + frame(item)))
    pairs = W(2) + frame(S("k1") + S("v1")) + frame(S("k2") + W(0))
    seed("pair-group", 24, W(12) + pairs)
    seed("pair-list", 25, pairs)
    seed("msg215", 26, W(4, 2) + S("x") + S("yyyy"))
    seed("msg229", 27, S("path") + pairs)
    seed("msg227", 28, S("p") + W(1) + S("x") + W(1))
    seed("msg228", 29, W(9, 1) + S("e") + W(1, 2))
    seed("client-info", 30, S("a") + S("b") + S("c"))
    seed("msg73-item", 31, S("/a") + W(1) + S("cpu") + W(3))


def grid_screcords():
    """Seeds of grid_screcords: header version, routine, then the body."""
    def seed(name, which, body, version=6):
        put("grid_screcords", name, bytes([version, which]) + body)

    alloc = S("queue") + S("") + S("") + S("") + W(7, 0, 0, 0)
    definition = S("DOK") + S("text") + W(10, 20, 30, 40, 50, 60) + W(0) + frame(alloc)
    instance = frame(W(1, 4) + S("hostA") + S("inst-1") + W(5))
    start = frame(W(1, 2, 3, 4, 5) + W(1) + S("-a"))
    ext2 = frame(S("ext") + W(1) + frame(S("k") + S("v") + W(9)))
    ext3 = frame(S("ext") + W(1) + frame(S("k") + S("v") + W(9)) + W(1) + S("second"))
    v1 = frame(definition) + W(3, 1) + instance
    seed("service-v1", 2, v1, version=1)
    seed("service-v2", 2, v1 + start + ext2 + S("note"), version=2)
    seed("service-v3", 2, v1 + start + ext3 + S("note"), version=3)
    seed("service-list", 0, W(1) + frame(v1 + start + ext3 + S("note")))
    detail = (frame(definition) + start + W(42) + ext3 + S("t") + W(1)
              + frame(W(1, 2) + S("hostB") + S("id") + S("e") + W(3)) + W(43, 2, 7, 8))
    seed("detail", 3, detail)
    seed("detail-list", 1, W(1) + frame(detail))
    seed("control-kind3-v4", 4, W(3) + S("svc") + S("id"), version=4)
    seed("control-kind3-v6", 4, W(3) + S("svc") + S("id") + W(4))
    seed("control-kind4", 4, W(4) + S("hostA") + S("DOK") + W(2))
    seed("targets-type1", 5, W(11, 2, 1) + S("p1") + S("q1") + W(5) + S("p2") + S("q2") + W(6))
    seed("targets-type0", 5, W(11, 1, 0) + S("q1") + S("r1") + W(5))
    seed("name-list", 6, S("grp") + W(3, 2) + S("a") + S("bcd"))
    seed("query26", 7, W(1) + S("b") + S("") + W(4) + S("e") + S("f"))
    seed("event20", 8, S("svc") + W(1, 2) + S("host"))
    seed("event21", 9, S("svc") + W(1) + S("id") + W(2, 3) + S("f") + S("g"))


def grid_allocrecords():
    """Seeds of grid_allocrecords: header version, routine, control byte, then the body."""
    def seed(name, which, body, version=6, control=1):
        put("grid_allocrecords", name, bytes([version, which, control]) + body)

    unset = W(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    spec = S("cmd") + S("") + W(120) + S("two") + W(2) + S("") + W(1) + S("A=1") + W(8) + frame(unset) * 8
    spec3 = S("") * 2 + W(0) + S("") + W(0) + S("") + W(0) + W(3) + frame(W(1, 0, 2, 0)) * 3
    proc = W(1, 2, 3, 4, 5) + W(1) + frame(W(1, 2, 3, 4)) + W(2) + frame(W(7)) + frame(W(8))
    usage = struct.pack(">19d", *[i + 0.5 for i in range(19)])
    info = (S("c-1") + W(2) + S("a") + S("b") + S("c") + W(0xFFFFFFFB, 0xFFFFFFFF) + W(7, 0) + S("d") +
            frame(spec) + W(10, 11) + S("e") + W(13, 14, 15, 16, 17, 18) + frame(proc) + frame(usage) +
            S("f") + W(22))
    item = W(3) + S("grp") + S("res") + W(9)
    counts = W(1) + frame(S("slots") + W(4, 1))
    pairs = W(1) + frame(S("zone") + S("a"))
    item7 = item + counts + pairs + S("third")
    head = S("q") + S("p") + S("") + S("app") + W(1, 2)
    placement = W(5) + S("t1") + S("t2") + W(6) + pairs + frame(spec) + W(1) + S("x") + S("t3")
    hosts = S("alloc-1") + S("x") + W(77, 2) + S("n1") + W(4) + S("n2") + W(5)
    hosts2 = hosts + W(1) + S("s1")
    attr = W(1) + frame(S("slots") + W(5, 8))
    grant = (S("alloc-7") + S("q") + W(2) + frame(S("hA") + W(1)) + frame(attr) + frame(S("hB") + W(2)) +
             frame(attr) + S("tail") + W(1) + frame(placement))
    spec_plain = S("a") + S("b") + S("c") + S("d") + W(1, 2, 0, 4)
    ainfo = S("one") + S("eight") + S("nine") + frame(spec_plain) + W(1) + frame(S("hA") + W(1)) + frame(attr) + W(1) + S("L")
    reg = S("me") + S("") + W(2, 600)
    seed("spec", 0, spec)
    seed("spec-three-limits", 0, spec3)
    seed("proc", 1, proc)
    seed("usage", 2, usage)
    seed("container-info", 3, info)
    seed("container-list", 4, W(2) + frame(info) + frame(info))
    seed("start-req-v6", 5, S("img") + S("") + S("q") + frame(spec) + W(7) + S("t4") + W(5) + b"abcde\0\0\0" + W(55, 66))
    seed("start-req-v4", 5, S("img") + S("") + S("q") + frame(spec) + W(7) + S("t4") + W(0), version=4)
    seed("start-reply", 6, S("c-9") + W(1, 2, 3))
    seed("signal-req", 7, S("c-9") + W(15, 0))
    seed("signal-reply", 8, S("done"))
    seed("state-event", 9, S("c-3") + W(4) + S("exited") + S("") + W(0, 137))
    seed("state-event-decoder", 10, S("c-3") + W(4) + S("exited") + S("") + W(0, 137))
    seed("item-all", 11, item7, control=1 | (7 << 2))
    seed("item-placeholders", 11, item + W(0) + S(""), control=6 << 2)
    seed("spec-items", 12, head + W(8, 4) + W(1) + frame(item + pairs + S("third")))
    seed("spec2-counts", 13, head + W(0x28, 4) + W(1) + frame(item7))
    seed("msg45-framed", 14, S("who") + W(7, 8, 0x18, 1) + frame(item7))
    seed("msg45-plain", 14, S("who") + W(7, 8, 0x08, 1) + item + pairs + S("third"))
    seed("msg47", 15, S("alloc-1") + W(1, 8) + frame(S("hA") + W(1)) + W(1) + item + pairs + S("third") + W(1) + frame(placement))
    seed("placement", 16, placement)
    seed("msg221", 17, W(1, 2, 3) + S("txt") + W(1) + S("h1") + frame(placement))
    seed("msg223", 18, W(9, 2, 1) + S("a") + S("bb") + S("ccc"))
    seed("grant", 19, grant)
    seed("hosts", 20, hosts)
    seed("hosts2", 21, hosts2)
    seed("hosts-table", 22, W(1) + hosts + W(10))
    seed("hosts-table2", 23, W(1) + hosts2 + W(30))
    seed("register-req", 24, reg)
    seed("alloc-info", 25, ainfo)
    seed("alloc-info2", 26, ainfo)
    seed("alloc-list", 27, W(1) + frame(ainfo))
    seed("alloc-list2", 28, W(1) + frame(ainfo))
    reply = frame(reg) + frame(W(1) + frame(ainfo)) + frame(W(1) + frame(info))
    seed("register-reply-v3", 29, reply, version=3)
    seed("register-reply-v4", 29, reply + frame(W(1) + hosts + W(1)), version=4)
    seed("register-reply-ext", 29, reply + frame(W(1) + hosts2 + W(1)), version=4, control=3)
    seed("grant-decoder", 30, grant)
    seed("alloc-event", 31, W(1) + hosts + S("why") + W(3))
    seed("alloc-event2", 32, W(1) + hosts2 + S("") + W(4))


def vak_conf_files():
    # vakconf: control byte (bit 0 section reader, bit 1 all columns required), then the file.
    put("vakconf", "settings", b"\x00# settings\nVAK_TOP=/opt/vak # top\nVAK_LOGDIR=\"/var/log/vak dir\"\n"
        b"VAK_KD_PORT = 1\nVAK_CLUSTER_ID=c1\nA=x\\\ny\nVAK_LOGDIR_USE_WIN_REG=n\nA=\"open")
    put("vakconf", "sections", b"\x03Begin Hosts\nNAME MODEL\nh1 (a b)\nh2 -\nh3 ( x ) extra\nEnd hosts\n")


def blockchan_streams():
    # blockchan: mode byte (bit 0: SSL handshake), the exact-read size (2 bytes), the peer's stream.
    put("blockchan", "whole", b"\x00\x00\x1c" + bytes(range(28)))
    put("blockchan", "short", b"\x00\x00\x1c" + bytes(range(10)))
    put("blockchan", "ssl-alert", b"\x01\x00\x00" + bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28]))
    put("blockchan", "ssl-hello", b"\x01\x00\x00" + bytes([0x16, 0x03, 0x03, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00]))


def chanframe_streams():
    # chanframe: the read size, then the peer's stream of 28-byte-header messages.
    def msg(op, body):
        return struct.pack(">7i", 6, op, len(body), 0, 0, 0, 0) + body
    put("chanframe", "two-messages", b"\x0a" + msg(1, b"hello") + msg(2, b""))
    put("chanframe", "negative-length", b"\x00" + struct.pack(">7i", 6, 1, -27, 0, 0, 0, 0) + b"x" * 8)
    put("chanframe", "one-byte-reads", b"\x01" + msg(3, b"abc" * 20))


def cluster_files():
    # clusterfile: control byte (bit 0 checkAdmins, bit 1 read twice, bit 2
    # predefined resources), then the cluster file.
    d = os.path.join(TOP, "tests/fixtures/clusterfile")
    for name in sorted(os.listdir(d)):
        if name in ("hosts", "zor.shared"):
            continue
        copy_text("clusterfile", name, "tests/fixtures/clusterfile/" + name, b"\x02")
        copy_text("clusterfile", name + "-checked", "tests/fixtures/clusterfile/" + name, b"\x07")
    put("clusterfile", "windows-and-words", b"\x00Begin Host\nHOSTNAME MODEL TYPE RESOURCES RUNWINDOW R SERVER\n"
        b"h1 PC NT (cs cs vnode scratch=1 x=@ !cs) (8-12 6:8:00-1:18:00 bad) 1 2\nEnd Host\n"
        b"Begin Parameters\nEXINTERVAL = 1\nNOSUCH = 2\nEnd Parameters\n")
    put("clusterfile", "negations", b"\x04Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nh1 PC NT (vnode)\n"
        b"h2.x PC NT (vnode)\nEnd Host\nBegin ResourceMap\nRESOURCENAME LOCATION\n"
        b"scratch (5@[h0 all ~h2] 6 @[h1] [h1] 7@x[h2])\nsetncores (300@[h1] 2@[h1])\n"
        b"dynload (!)\ntlu ([all ~h1])\nEnd ResourceMap\n")


def grid_chunkreply():
    """Seeds of grid_chunkreply: queued-request count, registration flags, then
    the chunk reply body (sub-replies 15 and 17 with their headers)."""
    def msg(op, body, length=None):
        n = len(body) if length is None else length
        return W(6, op, n, 0, 0, 0, 0) + body

    start = msg(15, S("100") + W(0, 0, 0))
    signal = msg(17, S(""))
    event = msg(51, S("100") + W(2) + S("") + S("") + W(0, 0))
    put("grid_chunkreply", "start-signal", bytes([1, 0]) + start + signal)
    put("grid_chunkreply", "event-between", bytes([1, 0]) + start + event + signal)
    put("grid_chunkreply", "missing-last", bytes([1, 0]) + start + event)
    put("grid_chunkreply", "negative-length", bytes([0, 0]) + msg(15, S("100") + W(0, 0, 0), -8))


def grid_kernelreplies():
    """Seeds of grid_kernelreplies: decoder, count byte, then the reply body."""
    def seed(name, which, n, body):
        put("grid_kernelreplies", name, bytes([which, n]) + body)

    seed("reply-85", 0, 0, W(2) + frame(W(7) + S("seven")) + frame(W(1) + S("")))
    seed("reply-87", 1, 0, W(2) + S("ab") + S("cdefg"))
    seed("reply-192", 2, 0, W(2) + S("k1") + S("v1") + S("k2") + S(""))
    seed("reply-222-empty", 3, 0, W(0))
    seed("reply-230", 4, 2, frame(struct.pack(">d", 1.5)) + frame(struct.pack(">d", -2.0)))
    seed("reply-73", 5, 0, W(3) + S("/a/x") + W(1) + S("p") + W(2) + S("/a/x/y") + W(2) + S("p") + W(3)
         + S("q") + W(1) + S("/a/z") + W(1) + S("q") + W(4))
    seed("reply-73-null-root", 5, 1, W(1) + S("/b/c") + W(1) + S("n") + W(1))


def checker_acl():
    """Seeds of checker_acl: access ACL attributes as the kernel keeps them (a
    little-endian version 2, then tag, rights and id per entry)."""
    none = 0xFFFFFFFF

    def acl(*entries):
        return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)

    put("checker_acl", "mode-only", acl((0x01, 7, none), (0x04, 5, none), (0x20, 5, none)))
    put("checker_acl", "named-user-write", acl((0x01, 7, none), (0x02, 7, 1234), (0x04, 5, none), (0x10, 7, none),
                                               (0x20, 5, none)))
    put("checker_acl", "named-group-masked", acl((0x01, 7, none), (0x04, 5, none), (0x08, 7, 1234), (0x10, 5, none),
                                                 (0x20, 5, none)))
    put("checker_acl", "root-only", acl((0x01, 7, none), (0x02, 7, 0), (0x04, 5, none), (0x08, 7, 0), (0x10, 7, none),
                                        (0x20, 5, none)))


def main():
    dok_records()
    master = qev_replies()
    header_and_body(master)
    small_records()
    text_formats()
    naming_files()
    conditional_and_task_files()
    control_bodies()
    shared_files()
    grid_records()
    grid_queryrecs()
    grid_allocrecords()
    grid_chunkreply()
    grid_screcords()
    vak_conf_files()
    blockchan_streams()
    chanframe_streams()
    cluster_files()
    grid_kernelreplies()
    checker_acl()


if __name__ == "__main__":
    main()
