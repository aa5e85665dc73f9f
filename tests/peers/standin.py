"""Stand-in external programs: the authentication program vuzok and the site
programs qipa, dqipa, yexo and nalvo, for the library's tests.

Each program is a small script in tests/peers/bin named as the program; all of
them run main() here with their own name. Behaviour comes from environment
variables, looked up as ZRSTUB_<PROG>_<KEY> first (PROG in upper case, e.g.
ZRSTUB_VUZOK_OUTPUT), then ZRSTUB_<KEY>:

  LOG           file that gets one JSON line per event (appended)
  OUTPUT        text written to standard output
  OUTPUT_BYTES  N: write N bytes of the pattern "abc...z" repeated instead
  DELAY         seconds to wait before writing
  EXIT          exit code (default 0)

vuzok -s (server mode) reads requests from standard input: one line
"uid gid user addr port len client server auxdata auxstatus\\n", then len bytes
of credential, and answers one byte:

  ANSWER        the answer byte (default "1")
  ACCEPT        when set, "1" only for a credential equal to it, else "0"
  SERVER_MAX    N: end after answering N requests

Logged events: "start" (argv, the relevant environment, working directory,
standard input for programs that are not servers), and for the server
"request" (the line, its fields, the credential's length and SHA-256; the
credential itself is never written) and "end".
"""

import hashlib
import json
import os
import sys
import time

ENV_PREFIXES = ("ZOR_VUZOK_", "ZRQ_")
ENV_NAMES = ("ZOR_SERVERDIR", "ZOR_AUTH", "RUN_FOR_CON_DOK")


def setting(prog, key, default=None):
    v = os.environ.get("ZRSTUB_%s_%s" % (prog.upper(), key))
    if v is None:
        v = os.environ.get("ZRSTUB_" + key)
    return default if v is None else v


def log(prog, event):
    path = setting(prog, "LOG")
    if not path:
        return
    event = dict(event)
    event["prog"] = prog
    event["pid"] = os.getpid()
    event["time"] = time.time()
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(event, sort_keys=True) + "\n")


def relevant_env():
    return {k: v for k, v in os.environ.items() if k.startswith(ENV_PREFIXES) or k in ENV_NAMES}


def output_bytes(prog):
    n = setting(prog, "OUTPUT_BYTES")
    if n is not None:
        n = int(n)
        pattern = b"abcdefghijklmnopqrstuvwxyz"
        return (pattern * (n // len(pattern) + 1))[:n]
    text = setting(prog, "OUTPUT", "")
    return text.encode("utf-8")


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def serve(prog):
    stdin = sys.stdin.buffer
    stdout = sys.stdout.buffer
    answered = 0
    limit = setting(prog, "SERVER_MAX")
    limit = int(limit) if limit is not None else None
    while limit is None or answered < limit:
        line = stdin.readline()
        if not line:
            break
        text = line.decode("utf-8", "replace")
        fields = text.rstrip("\n").split(" ")
        try:
            length = int(fields[5])
        except (IndexError, ValueError):
            log(prog, {"event": "bad_line", "line": text})
            break
        cred = read_exact(stdin, length)
        accept = setting(prog, "ACCEPT")
        if accept is not None:
            answer = b"1" if cred == accept.encode("utf-8") else b"0"
        else:
            answer = setting(prog, "ANSWER", "1").encode("utf-8")[:1]
        log(prog, {"event": "request", "line": text, "fields": fields, "cred_len": len(cred),
                   "cred_sha256": hashlib.sha256(cred).hexdigest(), "answer": answer.decode()})
        stdout.write(answer)
        stdout.flush()
        answered += 1
    log(prog, {"event": "end", "answered": answered})
    return int(setting(prog, "EXIT", "0"))


def main(prog):
    argv = sys.argv[1:]
    server = prog == "vuzok" and "-s" in argv
    event = {"event": "start", "argv": argv, "argv0": sys.argv[0], "env": relevant_env(), "cwd": os.getcwd()}
    if server:
        log(prog, event)
        return serve(prog)
    stdin = b"" if sys.stdin is None or sys.stdin.isatty() else sys.stdin.buffer.read()
    event["stdin_len"] = len(stdin)
    event["stdin_sha256"] = hashlib.sha256(stdin).hexdigest()
    if prog != "vuzok":
        event["stdin"] = stdin.decode("utf-8", "replace")
    log(prog, event)
    delay = float(setting(prog, "DELAY", "0"))
    if delay > 0:
        time.sleep(delay)
    sys.stdout.buffer.write(output_bytes(prog))
    sys.stdout.buffer.flush()
    return int(setting(prog, "EXIT", "0"))
