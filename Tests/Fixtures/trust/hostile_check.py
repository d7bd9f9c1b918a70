#!/usr/bin/python3
"""Checks that a running hostile server sends what each behaviour promises.

    hostile_check.py --state DIR [--name NAME]

Uses raw sockets, so the verdict does not depend on any HTTP client's
leniency.  Exits 0 when every behaviour is as described, 1 otherwise.
"""

import argparse
import os
import socket
import sys

MIB = 1 << 20
OVER_LIMIT = 16 * MIB + 1


class Result:
    def __init__(self):
        self.data = b""
        self.error = None
        self.recv_calls = 0

    @property
    def head(self):
        end = self.data.find(b"\r\n\r\n")
        return self.data[:end] if end >= 0 else None

    @property
    def body(self):
        end = self.data.find(b"\r\n\r\n")
        return self.data[end + 4:] if end >= 0 else None


def fetch(port, target, body=None, timeout=10.0, max_bytes=64 * MIB, method=None):
    """Sends one request and reads until close, error, timeout or max_bytes."""
    r = Result()
    method = method or ("POST" if body is not None else "GET")
    head = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: check\r\n"
            f"Accept: */*\r\nConnection: close\r\n")
    if body is not None:
        head += f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n"
    request = (head + "\r\n").encode() + (body or b"")
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(request)
        while len(r.data) < max_bytes:
            data = s.recv(65536)
            r.recv_calls += 1
            if not data:
                break
            r.data += data
    except OSError as e:
        r.error = e
    finally:
        s.close()
    return r


def dechunk(body):
    out, pos = b"", 0
    while True:
        end = body.index(b"\r\n", pos)
        size = int(body[pos:end].split(b";")[0], 16)
        if size == 0:
            return out
        out += body[end + 2:end + 2 + size]
        pos = end + 2 + size + 2


CHUNKED_RAW = {
    "/chunked/valid": b"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
    "/chunked/extension": b"4;name=x\r\nWiki\r\n0\r\n\r\n",
    "/chunked/trailer": b"4\r\nWiki\r\n0\r\nX-Trailer: 1\r\n\r\n",
    "/chunked/upper-hex": b"A\r\n0123456789\r\n0\r\n\r\n",
    "/chunked/padded-size": b" 4 \r\nWiki\r\n0\r\n\r\n",
    "/chunked/with-length": b"4\r\nWiki\r\n0\r\n\r\n",
    "/chunked/mixed-case": b"4\r\nWiki\r\n0\r\n\r\n",
    "/chunked/bad-size/non-hex": b"zz\r\nWiki\r\n0\r\n\r\n",
    "/chunked/bad-size/negative": b"-1\r\nWiki\r\n0\r\n\r\n",
    "/chunked/bad-size/empty": b"\r\nWiki\r\n0\r\n\r\n",
    "/chunked/bad-size/prefix": b"0x4\r\nWiki\r\n0\r\n\r\n",
    "/chunked/bad-size/plus": b"+4\r\nWiki\r\n0\r\n\r\n",
    "/chunked/bad-size/overflow": b"10000000000000000\r\nWiki\r\n0\r\n\r\n",
    "/chunked/bad-size/overflow-wrap": b"10000000000000004\r\nWiki\r\n0\r\n\r\n",
    "/chunked/bad-size/max": b"ffffffffffffffff\r\nWiki\r\n0\r\n\r\n",
    "/chunked/truncated": b"a\r\n012",
    "/chunked/no-terminator": b"4\r\nWiki\r\n",
    "/chunked/no-crlf": b"4",
}

LENGTH_HEADERS = {
    "/length/short": [b"Content-Length: 30"],
    "/length/long": [b"Content-Length: 3"],
    "/length/invalid": [b"Content-Length: x"],
    "/length/negative": [b"Content-Length: -5"],
    "/length/overflow": [b"Content-Length: 18446744073709551616"],
    "/length/overflow-wrap": [b"Content-Length: 18446744073709551619"],
    "/length/duplicate": [b"Content-Length: 3", b"Content-Length: 10"],
    "/length/upper-case": [b"CONTENT-LENGTH: 3"],
    "/length/none": [],
}

STATUS_LINES = {
    "/status-line/no-code": b"HTTP/1.1 OK",
    "/status-line/garbage": b"\x16\x03\x01\x00\xffgarbage",
    "/status-line/non-numeric": b"HTTP/1.1 2OO OK",
    "/status-line/extra-spaces": b"HTTP/1.1   200   OK",
    "/status-line/http10": b"HTTP/1.0 200 OK",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--name", default="hostile")
    args = parser.parse_args()
    with open(os.path.join(args.state, args.name + ".port")) as f:
        port = int(f.read())
    with open(os.path.join(args.state, args.name + ".refused-port")) as f:
        refused_port = int(f.read())

    failures = []

    def check(label, condition):
        print(("ok    " if condition else "FAIL  ") + label)
        if not condition:
            failures.append(label)

    r = fetch(port, "/")
    check("/ lists the behaviours", b"/chunked/bad-size/max" in (r.body or b""))
    r = fetch(port, "/ok")
    check("/ok", r.head.startswith(b"HTTP/1.1 200 OK") and r.body == b"0123456789")
    r = fetch(port, "/echo/a?b=1", body=b"xyz")
    check("/echo returns the raw request",
          r.body.startswith(b"POST /echo/a?b=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n")
          and r.body.endswith(b"\r\n\r\nxyz"))
    for n in (0, 100, 101):
        check(f"/bytes/{n}", len(fetch(port, f"/bytes/{n}").body) == n)
    check("/status/404", fetch(port, "/status/404").head.startswith(b"HTTP/1.1 404 "))
    r = fetch(port, "/redirect/301")
    check("/redirect/301", r.head.startswith(b"HTTP/1.1 301 ") and b"\r\nLocation: /ok" in r.head)
    check("unknown path is 404", fetch(port, "/nope").head.startswith(b"HTTP/1.1 404 "))

    for path, line in STATUS_LINES.items():
        r = fetch(port, path)
        check(path, r.data.startswith(line + b"\r\n") and r.body == b"0123456789")
    r = fetch(port, "/status-line/bare-lf")
    check("/status-line/bare-lf", b"\r\n" not in r.data and r.data.endswith(b"\n\n0123456789"))
    r = fetch(port, "/empty")
    check("/empty", r.data == b"" and r.error is None)

    r = fetch(port, "/head/no-end")
    check("/head/no-end", r.data.startswith(b"HTTP/1.1 200") and r.head is None and r.error is None)
    r = fetch(port, "/head/endless", max_bytes=4 * MIB)
    check("/head/endless", len(r.data) >= 4 * MIB and r.head is None)
    r = fetch(port, "/head/huge?bytes=100000")
    check("/head/huge?bytes=100000", r.head is not None and len(r.head) > 100000
          and r.body == b"0123456789")
    r = fetch(port, "/interim/100")
    check("/interim/100", r.data.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"))
    r = fetch(port, "/interim/103")
    check("/interim/103", r.data.startswith(b"HTTP/1.1 103 Early Hints\r\n")
          and b"\r\n\r\nHTTP/1.1 200 OK\r\n" in r.data)
    check("/interim/only-100", fetch(port, "/interim/only-100").data
          == b"HTTP/1.1 100 Continue\r\n\r\n")

    for path, headers in LENGTH_HEADERS.items():
        r = fetch(port, path)
        lines = r.head.split(b"\r\n")[1:]
        lengths = [h for h in lines if h.lower().startswith(b"content-length")]
        check(path, lengths == headers and r.body == b"0123456789")

    for path, raw in CHUNKED_RAW.items():
        r = fetch(port, path)
        check(path, r.body == raw and b"chunked" in r.head.lower())
    r = fetch(port, "/chunked/large?bytes=200000")
    check("/chunked/large?bytes=200000", len(dechunk(r.body)) == 200000)
    r = fetch(port, "/chunked/large")
    check("/chunked/large (default over 16 MiB)", len(dechunk(r.body)) == OVER_LIMIT)
    r = fetch(port, "/chunked/endless", max_bytes=4 * MIB)
    check("/chunked/endless", len(r.data) >= 4 * MIB)

    r = fetch(port, "/large")
    check("/large (default 16 MiB + 1)", len(r.body) == OVER_LIMIT
          and b"Content-Length: %d" % OVER_LIMIT in r.head)
    r = fetch(port, "/large?bytes=5")
    check("/large?bytes=5", r.body == b"AAAAA")
    r = fetch(port, "/endless", max_bytes=20 * MIB)
    check("/endless", len(r.data) >= 20 * MIB)

    r = fetch(port, "/drip?interval=0.02")
    check("/drip arrives byte by byte", r.body == b"0123456789" and r.recv_calls > 40)
    r = fetch(port, "/delay?seconds=0.2")
    check("/delay", r.body == b"0123456789")
    r = fetch(port, "/hang?seconds=60", timeout=0.5)
    check("/hang times the client out", isinstance(r.error, socket.timeout) and r.data == b"")
    r = fetch(port, "/keep-open?seconds=60", timeout=0.5)
    check("/keep-open sends the answer and keeps the connection",
          r.body == b"0123456789" and isinstance(r.error, socket.timeout))

    r = fetch(port, "/reset/before-answer")
    check("/reset/before-answer", isinstance(r.error, ConnectionResetError) and r.data == b"")
    r = fetch(port, "/reset/mid-body")
    check("/reset/mid-body", isinstance(r.error, ConnectionResetError)
          and len(r.data) < 1000 + 60)
    big = b"B" * (16 * MIB)
    r = fetch(port, "/reset/on-request", body=big)
    check("/reset/on-request fails a large send", isinstance(r.error, (BrokenPipeError,
                                                                      ConnectionResetError)))
    r = fetch(port, "/stall-read?seconds=5", body=big, timeout=0.5)
    check("/stall-read blocks a large send", isinstance(r.error, socket.timeout)
          and r.data == b"")

    try:
        socket.create_connection(("127.0.0.1", refused_port), timeout=5).close()
        refused = False
    except ConnectionRefusedError:
        refused = True
    check("refused port refuses", refused)

    log = os.path.join(args.state, args.name + ".requests")
    echoed = [f for f in os.listdir(log) if f.endswith(".req")
              and open(os.path.join(log, f), "rb").read().startswith(b"POST /echo/a?b=1 ")]
    check("the request log holds the raw request", len(echoed) == 1)

    if failures:
        print(f"{len(failures)} hostile behaviour(s) wrong", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
