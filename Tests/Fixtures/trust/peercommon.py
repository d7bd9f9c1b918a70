"""Shared parts of the loopback trust-service peers (TSA, OCSP, CRL).

Each peer is an http.server bound to 127.0.0.1 that writes its port to a file
once it listens, logs every request it serves into a folder, and can switch
between answer modes at run time through GET /_mode?name=... .
"""

import argparse
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

MAX_REQUEST_BODY = 1 << 20
MAX_DELAY_SECONDS = 600.0

# How an answer is delivered; the same for every peer that produces DER.
DELIVERY_MODES = {
    "garbage": "200 with a body that is not DER",
    "truncated": "the normal answer cut to half its length (Content-Length matches the cut body)",
    "chunked": "the normal answer with Transfer-Encoding: chunked",
    "slow": "the normal answer after waiting --delay seconds",
    "stall": "status, headers and half the body, then --delay seconds, then the rest",
    "http-error": "HTTP status --http-status with a short text body",
}

GARBAGE = b"<html><body>this is not a DER answer</body></html>\n"


def write_atomically(path, data):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tmp-")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der_tlv(tag, content):
    return bytes([tag]) + der_length(len(content)) + content


def der_read(buf, offset):
    """(tag, content start, end) of the DER element at offset; ValueError if broken."""
    if offset + 2 > len(buf):
        raise ValueError("truncated")
    tag = buf[offset]
    first = buf[offset + 1]
    pos = offset + 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or pos + count > len(buf):
            raise ValueError("bad length")
        length = int.from_bytes(buf[pos:pos + count], "big")
        pos += count
    if pos + length > len(buf):
        raise ValueError("truncated")
    return tag, pos, pos + length


class ModeState:
    """The current answer mode, shared by the handler threads."""

    def __init__(self, modes, name, delay, http_status):
        self.modes = modes
        self.lock = threading.Lock()
        self.current = {}
        self.set(name, delay, http_status)

    def set(self, name, delay=None, http_status=None):
        if name not in self.modes:
            raise ValueError(f"unknown mode {name!r}; modes: {', '.join(sorted(self.modes))}")
        with self.lock:
            current = dict(self.current)
            current["name"] = name
            if delay is not None:
                delay = float(delay)
                if not 0 <= delay <= MAX_DELAY_SECONDS:
                    raise ValueError("delay out of range")
                current["delay"] = delay
            if http_status is not None:
                http_status = int(http_status)
                if not 100 <= http_status <= 599:
                    raise ValueError("http status out of range")
                current["httpStatus"] = http_status
            current.setdefault("delay", 5.0)
            current.setdefault("httpStatus", 500)
            self.current = current

    def get(self):
        with self.lock:
            return dict(self.current)


class RequestLog:
    """Numbered copies of what the peer received and answered."""

    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.count = 0
        os.makedirs(folder, exist_ok=True)

    def next(self):
        with self.lock:
            self.count += 1
            return os.path.join(self.folder, f"{self.count:04d}")

    @staticmethod
    def write(stem, suffix, data):
        write_atomically(stem + suffix, data)


class PeerHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelmoraTestPeer/1"

    # Set by subclasses.
    service_content_type = None
    answer_content_type = None

    # Control endpoint -------------------------------------------------------

    def handle_control(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/_mode":
            return False
        query = urllib.parse.parse_qs(url.query)
        try:
            if "name" in query:
                self.server.mode.set(query["name"][0],
                                     query.get("delay", [None])[0],
                                     query.get("status", [None])[0])
            status, body = 200, self.server.mode.get()
        except ValueError as e:
            status, body = 400, {"error": str(e)}
        self.send_plain(status, json.dumps(body).encode() + b"\n", "application/json")
        return True

    # Requests ---------------------------------------------------------------

    def do_GET(self):
        if self.handle_control():
            return
        self.log_request_head(self.server.log.next())
        self.send_plain(405, b"POST only\n", extra=[("Allow", "POST")])

    def do_POST(self):
        stem = self.server.log.next()
        self.log_request_head(stem)
        media = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if media != self.service_content_type:
            self.drain_body()
            self.send_plain(415, f"expected {self.service_content_type}\n".encode())
            return
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            self.send_plain(411, b"Content-Length required\n")
            return
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            self.send_plain(411, b"Content-Length required\n")
            return
        if not 0 <= length <= MAX_REQUEST_BODY:
            self.send_plain(413, b"request too large\n")
            return
        body = self.rfile.read(length)
        RequestLog.write(stem, ".req", body)
        mode = self.server.mode.get()
        name = mode["name"]
        if name == "http-error":
            self.send_plain(mode["httpStatus"], b"test mode http-error\n")
            return
        if name == "garbage":
            answer = GARBAGE
        else:
            answer = self.produce(body, name)
            if answer is None:
                return
        if name == "truncated":
            answer = answer[:len(answer) // 2]
        RequestLog.write(stem, ".resp", answer)
        self.deliver(answer, name, mode["delay"])

    def produce(self, body, mode_name):
        """The DER answer for this request in this mode, or None after answering."""
        raise NotImplementedError

    # Helpers ----------------------------------------------------------------

    def log_request_head(self, stem):
        head = self.raw_requestline + self.headers.as_bytes()
        RequestLog.write(stem, ".head", head)

    def drain_body(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            return
        if 0 < length <= MAX_REQUEST_BODY:
            self.rfile.read(length)

    def send_plain(self, status, body, content_type="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def deliver(self, answer, mode_name, delay):
        self.close_connection = True
        if mode_name == "slow":
            time.sleep(delay)
        self.send_response(200)
        self.send_header("Content-Type", self.answer_content_type)
        if mode_name == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(answer)))
        self.send_header("Connection", "close")
        self.end_headers()
        if mode_name == "chunked":
            for i in range(0, len(answer), 256):
                piece = answer[i:i + 256]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif mode_name == "stall":
            half = len(answer) // 2
            self.wfile.write(answer[:half])
            self.wfile.flush()
            time.sleep(delay)
            self.wfile.write(answer[half:])
        else:
            self.wfile.write(answer)


class PeerServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gave up (deadline tests) is normal here, not worth a traceback.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def common_arguments(parser, work=False):
    parser.add_argument("--port", type=int, default=0,
                        help="port on 127.0.0.1 (default 0: a free port)")
    parser.add_argument("--port-file", required=True,
                        help="written with the port once the server listens")
    parser.add_argument("--log-dir", required=True,
                        help="folder for the numbered request log")
    if work:
        parser.add_argument("--work-dir",
                            help="folder for openssl's files (default: LOG_DIR.work)")


def work_dir(args):
    folder = os.path.abspath(args.work_dir or args.log_dir.rstrip("/") + ".work")
    os.makedirs(folder, exist_ok=True)
    return folder


def mode_arguments(parser, modes, default):
    parser.add_argument("--mode", default=default, choices=sorted(modes))
    parser.add_argument("--delay", type=float, default=5.0,
                        help="seconds for the slow and stall modes (default 5)")
    parser.add_argument("--http-status", type=int, default=500,
                        help="status of the http-error mode (default 500)")


def serve(handler_class, args, mode_state=None, **attributes):
    server = PeerServer(("127.0.0.1", args.port), handler_class)
    server.log = RequestLog(args.log_dir)
    server.mode = mode_state
    for k, v in attributes.items():
        setattr(server, k, v)
    write_atomically(args.port_file, b"%d\n" % server.server_address[1])
    server.serve_forever()


def run_openssl(argv, cwd=None):
    """Runs openssl; returns (ok, stderr text)."""
    proc = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return proc.returncode == 0, proc.stderr.decode(errors="replace")


def describe_modes(own):
    lines = [f"  {k}: {v}" for k, v in list(own.items()) + list(DELIVERY_MODES.items())]
    return "modes:\n" + "\n".join(lines)


def make_parser(description, modes):
    return argparse.ArgumentParser(description=description, epilog=describe_modes(modes),
                                   formatter_class=argparse.RawDescriptionHelpFormatter)
