#!/usr/bin/python3
"""Scripted hostile HTTP server for the failure paths of an HTTP/1.1 client.

    hostile.py --port-file FILE --log-dir DIR [--port N] [--refused-port-file FILE]

One process serves every behaviour, chosen by the request path (GET / lists
them).  It works on raw sockets so it can send exactly the bytes a broken or
malicious server would.  Every connection's received bytes are logged as
NNNN.req in the log folder.

--refused-port-file: the server also holds a bound socket that never listens
and writes its port there; a connect to it is refused, and no other process
can take the port while the server runs.

Numbers in the query (bytes, seconds, interval) are clamped to sane ranges.
"""

import argparse
import select
import socket
import socketserver
import struct
import sys
import time
import urllib.parse

import peercommon as pc

MIB = 1 << 20
OVER_LIMIT = 16 * MIB + 1
MAX_HEAD = 64 * 1024
MAX_BODY = 64 * MIB
MAX_SECONDS = 600.0
IO_TIMEOUT = 30.0
BODY = b"0123456789"
BLOCK = b"A" * 65536

ROUTES = {}
PREFIX_ROUTES = {}


def route(path, doc, reads_body=True, prefix=False):
    def register(fn):
        (PREFIX_ROUTES if prefix else ROUTES)[path] = (fn, doc, reads_body)
        return fn
    return register


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.raw = b""
        self.method = self.target = self.path = ""
        self.query = {}
        self.headers = {}

    # Parameters -------------------------------------------------------------

    def number(self, name, default, low, high, kind=float):
        try:
            value = kind(self.query.get(name, [default])[0])
        except ValueError:
            value = default
        return min(max(value, low), high)

    def seconds(self, default):
        return self.number("seconds", default, 0.0, MAX_SECONDS)

    def size(self, default):
        return self.number("bytes", default, 0, 1 << 30, int)

    # Sending ----------------------------------------------------------------

    def send(self, data):
        self.sock.sendall(data)

    def answer(self, status_line, headers, body=b""):
        head = status_line + b"\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n"
        self.send(head + body)

    def ok(self, body=BODY, headers=()):
        self.answer(b"HTTP/1.1 200 OK",
                    [b"Content-Type: application/octet-stream",
                     b"Content-Length: %d" % len(body), b"Connection: close", *headers], body)

    def stream(self, block_source, limit=None):
        """Sends blocks until the client goes away, the limit or the time cap."""
        sent = 0
        deadline = time.monotonic() + MAX_SECONDS
        while time.monotonic() < deadline and (limit is None or sent < limit):
            block = block_source()
            if limit is not None:
                block = block[:limit - sent]
            self.send(block)
            sent += len(block)

    def wait_for_close(self, seconds):
        """Holds the connection until the client closes it or the time is up."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([self.sock], [], [], left)
            if readable:
                try:
                    if not self.sock.recv(65536):
                        return
                except OSError:
                    return

    def reset(self):
        """Closes with RST instead of FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


# Baseline -------------------------------------------------------------------

@route("/", "this list")
def index(c):
    lines = [f"{p}  {doc}" for p, (_, doc, _) in sorted(ROUTES.items())]
    lines += [f"{p}...  {doc}" for p, (_, doc, _) in sorted(PREFIX_ROUTES.items())]
    c.ok(("\n".join(lines) + "\n").encode(), [b"Content-Type: text/plain"])


@route("/ok", "200, Content-Length 10, body 0123456789")
def ok(c):
    c.ok()


@route("/echo", "200 whose body is the raw request as received (any path below /echo)",
       prefix=True)
def echo(c):
    c.ok(c.raw)


@route("/bytes/", "/bytes/N: 200 with a body of exactly N bytes", prefix=True)
def fixed_bytes(c):
    try:
        n = min(max(int(c.path[len("/bytes/"):]), 0), 1 << 30)
    except ValueError:
        n = 0
    c.ok((BODY * (n // len(BODY) + 1))[:n])


@route("/status/", "/status/N: status N (100-999) with a short body", prefix=True)
def status(c):
    try:
        code = min(max(int(c.path[len("/status/"):]), 100), 999)
    except ValueError:
        code = 500
    body = b"status %d\n" % code
    c.answer(b"HTTP/1.1 %d Test Status" % code,
             [b"Content-Length: %d" % len(body), b"Connection: close"], body)


@route("/redirect/", "/redirect/N: status N with Location: /ok and an empty body", prefix=True)
def redirect(c):
    try:
        code = min(max(int(c.path[len("/redirect/"):]), 300), 399)
    except ValueError:
        code = 302
    c.answer(b"HTTP/1.1 %d Redirect" % code,
             [b"Location: /ok", b"Content-Length: 0", b"Connection: close"])


# Status line ----------------------------------------------------------------

@route("/status-line/no-code", "status line HTTP/1.1 OK (no code)")
def no_code(c):
    c.answer(b"HTTP/1.1 OK", [b"Content-Length: 10", b"Connection: close"], BODY)


@route("/status-line/garbage", "binary garbage as status line, then headers and a body")
def garbage_status(c):
    c.answer(b"\x16\x03\x01\x00\xffgarbage", [b"Content-Length: 10"], BODY)


@route("/status-line/non-numeric", "status line HTTP/1.1 2OO OK (letter O)")
def non_numeric(c):
    c.answer(b"HTTP/1.1 2OO OK", [b"Content-Length: 10", b"Connection: close"], BODY)


@route("/status-line/extra-spaces", "status line HTTP/1.1   200   OK (valid)")
def extra_spaces(c):
    c.answer(b"HTTP/1.1   200   OK", [b"Content-Length: 10", b"Connection: close"], BODY)


@route("/status-line/http10", "HTTP/1.0 200 without Content-Length, body ends at close (valid)")
def http10(c):
    c.send(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + BODY)


@route("/status-line/bare-lf", "a valid answer with bare LF line ends (no CR LF CR LF)")
def bare_lf(c):
    c.send(b"HTTP/1.1 200 OK\nContent-Length: 10\nConnection: close\n\n" + BODY)


@route("/empty", "reads the request, closes without sending a byte")
def empty(c):
    pass


# Header section -------------------------------------------------------------

@route("/head/no-end", "status line and headers, never the empty line, then close")
def head_no_end(c):
    c.send(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n")


@route("/head/endless", "header lines forever (until the client closes)")
def head_endless(c):
    c.send(b"HTTP/1.1 200 OK\r\n")
    line = b"X-Filler: " + b"f" * 1000 + b"\r\n"
    c.stream(lambda: line * 64)


@route("/head/huge", "one header line of ?bytes=N (default 16 MiB + 1), then a valid body")
def head_huge(c):
    n = c.size(OVER_LIMIT)
    c.send(b"HTTP/1.1 200 OK\r\nX-Huge: ")
    c.stream(lambda: BLOCK, n)
    c.send(b"\r\nContent-Length: 10\r\nConnection: close\r\n\r\n" + BODY)


@route("/interim/100", "100 Continue, then a 200 answer")
def interim_100(c):
    c.send(b"HTTP/1.1 100 Continue\r\n\r\n")
    c.ok()


@route("/interim/103", "103 Early Hints with a Link header, then a 200 answer")
def interim_103(c):
    c.send(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
    c.ok()


@route("/interim/only-100", "100 Continue, then close")
def interim_only(c):
    c.send(b"HTTP/1.1 100 Continue\r\n\r\n")


# Content-Length -------------------------------------------------------------

def with_length(value, body=BODY):
    def send(c):
        c.answer(b"HTTP/1.1 200 OK", [b"Content-Length: " + value, b"Connection: close"], body)
    return send


route("/length/short", "Content-Length 30, 10 body bytes, then close")(with_length(b"30"))
route("/length/long", "Content-Length 3 before a 10-byte body")(with_length(b"3"))
route("/length/invalid", "Content-Length x, 10-byte body")(with_length(b"x"))
route("/length/negative", "Content-Length -5, 10-byte body")(with_length(b"-5"))
route("/length/overflow", "Content-Length 2^64 (18446744073709551616), 10-byte body")(
    with_length(b"18446744073709551616"))
route("/length/overflow-wrap", "Content-Length 2^64 + 3, 10-byte body (3 if it wraps)")(
    with_length(b"18446744073709551619"))


@route("/length/duplicate", "two Content-Length lines, 3 and 10, 10-byte body")
def length_duplicate(c):
    c.answer(b"HTTP/1.1 200 OK", [b"Content-Length: 3", b"Content-Length: 10",
                                  b"Connection: close"], BODY)


@route("/length/upper-case", "CONTENT-LENGTH: 3 before a 10-byte body")
def length_upper(c):
    c.answer(b"HTTP/1.1 200 OK", [b"CONTENT-LENGTH: 3", b"Connection: close"], BODY)


@route("/length/none", "no Content-Length, 10-byte body ended by close (valid)")
def length_none(c):
    c.answer(b"HTTP/1.1 200 OK", [b"Connection: close"], BODY)


# Chunked transfer coding ----------------------------------------------------

def chunked(raw, headers=(b"Transfer-Encoding: chunked",)):
    def send(c):
        c.answer(b"HTTP/1.1 200 OK", [*headers, b"Connection: close"], raw)
    return send


WIKI = b"4\r\nWiki\r\n0\r\n\r\n"

route("/chunked/valid", "chunks 4 Wiki, 5 pedia, 0: Wikipedia")(
    chunked(b"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"))
route("/chunked/extension", "size line 4;name=x: Wiki")(chunked(b"4;name=x\r\nWiki\r\n0\r\n\r\n"))
route("/chunked/trailer", "Wiki, then a trailer line after the 0 chunk")(
    chunked(b"4\r\nWiki\r\n0\r\nX-Trailer: 1\r\n\r\n"))
route("/chunked/upper-hex", "size line A: 0123456789")(chunked(b"A\r\n0123456789\r\n0\r\n\r\n"))
route("/chunked/padded-size", "size line ' 4 ' (white space around): Wiki")(
    chunked(b" 4 \r\nWiki\r\n0\r\n\r\n"))
route("/chunked/with-length", "chunked Wiki and also Content-Length 3")(
    chunked(WIKI, (b"Transfer-Encoding: chunked", b"Content-Length: 3")))
route("/chunked/mixed-case", "Transfer-Encoding: CHUNKED: Wiki")(
    chunked(WIKI, (b"TRANSFER-ENCODING: CHUNKED",)))
route("/chunked/bad-size/non-hex", "size line zz")(chunked(b"zz\r\nWiki\r\n0\r\n\r\n"))
route("/chunked/bad-size/negative", "size line -1")(chunked(b"-1\r\nWiki\r\n0\r\n\r\n"))
route("/chunked/bad-size/empty", "empty size line")(chunked(b"\r\nWiki\r\n0\r\n\r\n"))
route("/chunked/bad-size/prefix", "size line 0x4")(chunked(b"0x4\r\nWiki\r\n0\r\n\r\n"))
route("/chunked/bad-size/plus", "size line +4")(chunked(b"+4\r\nWiki\r\n0\r\n\r\n"))
route("/chunked/bad-size/overflow", "size line 10000000000000000 (2^64)")(
    chunked(b"10000000000000000\r\nWiki\r\n0\r\n\r\n"))
route("/chunked/bad-size/overflow-wrap", "size line 2^64 + 4 before Wiki (Wiki if it wraps)")(
    chunked(b"10000000000000004\r\nWiki\r\n0\r\n\r\n"))
route("/chunked/bad-size/max", "size line ffffffffffffffff (2^64 - 1; size + 2 wraps)")(
    chunked(b"ffffffffffffffff\r\nWiki\r\n0\r\n\r\n"))
route("/chunked/truncated", "size line a, then only 3 data bytes, then close")(
    chunked(b"a\r\n012"))
route("/chunked/no-terminator", "Wiki without the 0 chunk, then close")(chunked(b"4\r\nWiki\r\n"))
route("/chunked/no-crlf", "a size line without CR LF, then close")(chunked(b"4"))


@route("/chunked/endless", "64 KiB chunks forever (until the client closes)")
def chunked_endless(c):
    c.answer(b"HTTP/1.1 200 OK", [b"Transfer-Encoding: chunked", b"Connection: close"])
    chunk = b"%x\r\n" % len(BLOCK) + BLOCK + b"\r\n"
    c.stream(lambda: chunk)


@route("/chunked/large", "a valid chunked body of ?bytes=N (default 16 MiB + 1)")
def chunked_large(c):
    n = c.size(OVER_LIMIT)
    c.answer(b"HTTP/1.1 200 OK", [b"Transfer-Encoding: chunked", b"Connection: close"])
    left = n
    while left:
        piece = BLOCK[:min(left, len(BLOCK))]
        c.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
        left -= len(piece)
    c.send(b"0\r\n\r\n")


# Size -----------------------------------------------------------------------

@route("/large", "200 with Content-Length and a body of ?bytes=N (default 16 MiB + 1)")
def large(c):
    n = c.size(OVER_LIMIT)
    c.answer(b"HTTP/1.1 200 OK", [b"Content-Length: %d" % n, b"Connection: close"])
    c.stream(lambda: BLOCK, n)


@route("/endless", "200 without Content-Length, a body that never ends")
def endless(c):
    c.answer(b"HTTP/1.1 200 OK", [b"Connection: close"])
    c.stream(lambda: BLOCK)


# Time -----------------------------------------------------------------------

@route("/drip", "the /ok answer one byte per ?interval=S (default 1)")
def drip(c):
    interval = c.number("interval", 1.0, 0.001, 60.0)
    data = b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n" + BODY
    for i in range(len(data)):
        c.send(data[i:i + 1])
        if i + 1 < len(data):
            c.wait_for_close(interval)


@route("/delay", "the /ok answer after ?seconds=S (default 5)")
def delay(c):
    c.wait_for_close(c.seconds(5.0))
    c.ok()


@route("/hang", "reads the request, never answers; holds ?seconds=S (default 600) or until the client closes")
def hang(c):
    c.wait_for_close(c.seconds(MAX_SECONDS))
    return "closed"


@route("/keep-open", "the /ok answer, then keeps the connection open ?seconds=S (default 600)")
def keep_open(c):
    c.ok()
    c.wait_for_close(c.seconds(MAX_SECONDS))


# Resets ---------------------------------------------------------------------

@route("/reset/before-answer", "reads the request, then RST without a byte")
def reset_before(c):
    c.reset()
    return "closed"


@route("/reset/mid-body", "headers with Content-Length 1000 and 100 body bytes, then RST")
def reset_mid_body(c):
    c.answer(b"HTTP/1.1 200 OK", [b"Content-Length: 1000", b"Connection: close"], BODY * 10)
    time.sleep(0.2)  # lets the bytes leave before the RST overtakes them
    c.reset()
    return "closed"


@route("/reset/on-request", "RST right after the request head, the body unread (send failures)",
       reads_body=False)
def reset_on_request(c):
    c.reset()
    return "closed"


@route("/stall-read", "reads the request head, never the body; holds ?seconds=S (default 120)",
       reads_body=False)
def stall_read(c):
    time.sleep(c.seconds(120.0))
    c.reset()
    return "closed"


# Server ---------------------------------------------------------------------

class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(IO_TIMEOUT)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c = Connection(sock)
        logged = False
        outcome = None
        try:
            head_end = self.read_head(c)
            if head_end is None:
                return
            fn, reads_body = self.lookup(c)
            if reads_body:
                self.read_body(c, head_end)
            pc.RequestLog.write(self.server.log.next(), ".req", c.raw)
            logged = True
            outcome = fn(c)
        except OSError:
            outcome = "closed"
        finally:
            # Connections that sent nothing (port probes) leave no entry.
            if c.raw and not logged:
                pc.RequestLog.write(self.server.log.next(), ".req", c.raw)
            if outcome != "closed":
                self.close_gracefully(sock)

    @staticmethod
    def read_head(c):
        while b"\r\n\r\n" not in c.raw:
            if len(c.raw) > MAX_HEAD:
                return None
            data = c.sock.recv(65536)
            if not data:
                return None
            c.raw += data
        head_end = c.raw.index(b"\r\n\r\n") + 4
        lines = c.raw[:head_end].decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) >= 2:
            c.method, c.target = parts[0], parts[1]
        url = urllib.parse.urlsplit(c.target)
        c.path = url.path
        c.query = urllib.parse.parse_qs(url.query)
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                c.headers[k.strip().lower()] = v.strip()
        return head_end

    @staticmethod
    def read_body(c, head_end):
        try:
            length = min(int(c.headers.get("content-length", "0")), MAX_BODY)
        except ValueError:
            length = 0
        while len(c.raw) - head_end < length:
            data = c.sock.recv(65536)
            if not data:
                break
            c.raw += data

    @staticmethod
    def lookup(c):
        if c.path in ROUTES:
            fn, _, reads_body = ROUTES[c.path]
            return fn, reads_body
        for prefix, (fn, _, reads_body) in PREFIX_ROUTES.items():
            if c.path.startswith(prefix):
                return fn, reads_body
        return not_found, True

    @staticmethod
    def close_gracefully(sock):
        # FIN, then wait for the client's close so no RST replaces the FIN.
        try:
            sock.shutdown(socket.SHUT_WR)
            sock.settimeout(2.0)
            while sock.recv(65536):
                pass
        except OSError:
            pass
        sock.close()


def not_found(c):
    body = b"no such behaviour; GET / lists them\n"
    c.answer(b"HTTP/1.1 404 Not Found",
             [b"Content-Length: %d" % len(body), b"Connection: close"], body)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    parser = argparse.ArgumentParser(
        description="Hostile HTTP server (GET / lists the behaviours).",
        epilog="\n".join(f"  {p}  {d}" for p, (_, d, _) in sorted(ROUTES.items()))
        + "\n" + "\n".join(f"  {p}...  {d}" for p, (_, d, _) in sorted(PREFIX_ROUTES.items())),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    pc.common_arguments(parser)
    parser.add_argument("--refused-port-file",
                        help="written with a port on 127.0.0.1 that refuses connections")
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.log = pc.RequestLog(args.log_dir)
    if args.refused_port_file:
        # Bound but never listening: connects are refused and the port stays ours.
        refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        refused.bind(("127.0.0.1", 0))
        server.refused = refused
        pc.write_atomically(args.refused_port_file, b"%d\n" % refused.getsockname()[1])
    pc.write_atomically(args.port_file, b"%d\n" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
