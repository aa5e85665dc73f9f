"""Handler module of the fake kernel daemon (fakepuxkd.py) for the path-node,
record administration and other kernel requests: every request opcode of those
operations is answered from a script table.

A row answers with the opcode + 1 by default (192 with 192, as the kernel
does), the row's status word and the row's body, given as hexadecimal bytes
the test wrote by hand from the wire layout. A row may name another reply
opcode (110 for a server error, 193 for a message that is no reply of request
192). The table is the JSON file named by FAKEPUXKD_OPS_TABLE in the fake's
environment, read again for every request so that a test can change it
between calls on one connection, else the script's own "ops" member:

    {"53": {"status": 0, "body": ""}, "192": {"reply": 193, "body": "00000000"}}

An opcode without a row gets the fake's error reply (110, status 5). Every
request of these opcodes has its body logged in hexadecimal ("body") beside
the fake's own fields, so that a test can compare the bytes it sent.
"""

import json
import os

# The request opcodes of the path-node (53 to 57, 72, 104, 150, 152, 225),
# record administration (74 to 90, 117, 119, 130 to 148) and other requests.
OPCODES = (
    [53, 55, 57, 72, 104, 150, 152, 225]
    + [74, 76, 78, 80, 82, 84, 86, 88, 90, 117, 119]
    + list(range(130, 149, 2))
    + [37, 39, 41, 43, 59, 61, 63, 65, 67, 96, 98, 102, 111, 121, 123, 125, 127,
       192, 208, 211, 213, 215, 219, 221, 223, 227, 229]
)

# Requests whose reply carries their own opcode.
SAME_OPCODE_REPLIES = {192}

SERVER_ERROR = 110
NO_ROW_STATUS = 5


def load_table(fake):
    """The script table as {opcode: row}."""
    path = os.environ.get("FAKEPUXKD_OPS_TABLE")
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            raw = json.load(f)
    else:
        raw = fake.script.get("ops", {})
    return {int(op): row for op, row in raw.items()}


def answer(fake, conn, req):
    req.log["body"] = req.body.hex()
    row = load_table(fake).get(req.op)
    if row is None:
        return fake.reply(SERVER_ERROR, status=NO_ROW_STATUS)
    default = req.op if req.op in SAME_OPCODE_REPLIES else req.op + 1
    return fake.reply(int(row.get("reply", default)), bytes.fromhex(row.get("body", "")),
                      int(row.get("status", 0)))


def register(fake):
    for op in OPCODES:
        fake.handle(op, answer)
