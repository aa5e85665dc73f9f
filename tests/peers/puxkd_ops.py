"""Scripted replies of the fake kernel daemon for the path-node, record
administration and other kernel requests.

Any request opcode found in the script table is answered from it: by default
with the opcode + 1 (192 with 192, as the kernel does), the row's status word
and the row's body, given as hexadecimal bytes the test wrote by hand from the
wire layout. A row may name another reply opcode (110 for a server error, 193
for a message that is no reply of request 192). The table is the JSON file
named by FAKEPUXKD_OPS_TABLE, read again for every request, so that a test
can change it between calls on one connection:

    {"53": {"status": 0, "body": ""}, "192": {"reply": 193, "body": "00000000"}}

Every request it answers is appended to the file named by FAKEPUXKD_OPS_LOG
as one JSON line {"op", "length", "body"} (the body in hexadecimal), so that a
test can compare the bytes it sent.
"""

import json
import os
import socket
import struct
import sys
import threading

# Requests whose reply carries their own opcode.
SAME_OPCODE_REPLIES = {192}


def load_table():
    """The script table as {opcode: row}; empty when none is named."""
    path = os.environ.get("FAKEPUXKD_OPS_TABLE")
    if not path or not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        raw = json.load(f)
    return {int(op): row for op, row in raw.items()}


def log_request(op, body):
    path = os.environ.get("FAKEPUXKD_OPS_LOG")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"op": op, "length": len(body), "body": body.hex()}) + "\n")


def answer(op, body):
    """(reply opcode, status, reply body bytes) for a scripted request, or
    None when the table has no row for `op`."""
    row = load_table().get(op)
    if row is None:
        return None
    log_request(op, body)
    default = op if op in SAME_OPCODE_REPLIES else op + 1
    reply = int(row.get("reply", default))
    return reply, int(row.get("status", 0)), bytes.fromhex(row.get("body", ""))


# ---- standing alone ------------------------------------------------------------
#
# Run as a program, the module is a kernel daemon of its own that knows only the
# script table: `puxkd_ops.py [--max-time S]` listens on a free port of
# 127.0.0.1, prints "ready <port>", and answers every request of every
# connection from the table; a request without a row gets a server error reply
# (opcode 110, status 1). A test that needs nothing else of the kernel (no
# logon, no events) uses it so.

HEADER = struct.Struct(">7i")
GRID_VERSION = 6
SERVER_ERROR = 110


def _read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def _serve_connection(conn):
    with conn:
        while True:
            head = _read_exact(conn, HEADER.size)
            if head is None:
                return
            version, op, length, w3, status, w5, w6 = HEADER.unpack(head)
            if version != GRID_VERSION or w3 or status or w5 or w6 or not 0 <= length <= 1 << 20:
                return
            body = _read_exact(conn, length) if length else b""
            if body is None:
                return
            reply = answer(op, body)
            if reply is None:
                reply = (SERVER_ERROR, 1, b"")
            rop, rstatus, rbody = reply
            conn.sendall(HEADER.pack(GRID_VERSION, rop, len(rbody), 0, rstatus, 0, 0) + rbody)


def main(argv):
    max_time = 120.0
    if len(argv) >= 2 and argv[0] == "--max-time":
        max_time = float(argv[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("ready %d" % listener.getsockname()[1], flush=True)
    threading.Timer(max_time, lambda: os._exit(0)).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=_serve_connection, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main(sys.argv[1:])
