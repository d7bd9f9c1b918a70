#!/usr/bin/env python3
"""Static HTTPS server for the bridge test pages, bound to 127.0.0.1.

The browser reaches it under made-up page host names (the driver maps them here with
--host-resolver-rules), so one server stands for every page origin. It serves the files of
pages/ by exact name and nothing else; its TLS identity is made with openssl at start.

With --relay-to PORT it also plays a rebound name: a plain HTTP listener that serves the pages
itself and hands every other request, byte for byte, to 127.0.0.1:PORT (the bridge). A page
loaded from it then reaches the bridge same-origin, as after DNS rebinding.

    pageserver.py --state DIR [--port N] [--name HOST]... [--relay-to PORT]

Prints one JSON line {"port": N[, "relay": M]} once it listens, then serves until killed.
"""

import argparse
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testcert  # noqa: E402

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8"}


def page_table():
    table = {}
    for name in sorted(os.listdir(PAGES)):
        ext = os.path.splitext(name)[1]
        if ext in TYPES:
            with open(os.path.join(PAGES, name), "rb") as f:
                table["/" + name] = (f.read(), TYPES[ext])
    return table


class Handler(http.server.BaseHTTPRequestHandler):
    table = {}

    def log_message(self, fmt, *args):
        sys.stderr.write("pageserver: %s %s\n" % (self.headers.get("Host", "-"), fmt % args))

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/":
            path = "/index.html"
        found = self.table.get(path)
        if found is None:
            body, ctype, status = b"not found\n", "text/plain", 404
        else:
            (body, ctype), status = found, 200
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


class Relay(socketserver.BaseRequestHandler):
    table = {}
    target = 0

    def handle(self):
        conn = self.request
        conn.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(65536)
            if not chunk:
                return
            head += chunk
        line = head.split(b"\r\n", 1)[0].split()
        path = line[1].decode("latin-1").split("?", 1)[0] if len(line) > 1 else ""
        found = self.table.get(path)
        if found is not None:
            body, ctype = found
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\nCache-Control: no-store\r\n"
                         b"Connection: close\r\n\r\n" % (ctype.encode(), len(body)) + body)
            return
        with socket.create_connection(("127.0.0.1", self.target), timeout=30) as bridge:
            bridge.sendall(head)
            done = threading.Event()

            def upstream():
                try:
                    while not done.is_set():
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        bridge.sendall(chunk)
                except OSError:
                    pass

            threading.Thread(target=upstream, daemon=True).start()
            try:
                while True:
                    chunk = bridge.recv(65536)
                    if not chunk:
                        break
                    conn.sendall(chunk)
            except OSError:
                pass
            done.set()


class RelayServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--state", required=True, help="folder for the TLS identity")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    ap.add_argument("--name", action="append", default=[], help="host name for the certificate")
    ap.add_argument("--relay-to", type=int, default=0, help="bridge HTTP port behind the rebound-name listener")
    args = ap.parse_args()

    cert, key = testcert.make(args.state, args.name, "pages")
    Handler.table = page_table()
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    except OSError as e:
        # The driver passes this line on as the reason it could not start.
        sys.stderr.write("could not listen on 127.0.0.1:%d: %s\n" % (args.port, e.strerror or e))
        sys.exit(3)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    # The handshake runs on the connection's own thread, so a silent client stalls nobody.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    ready = {"port": server.server_address[1]}
    if args.relay_to:
        Relay.table, Relay.target = Handler.table, args.relay_to
        relay = RelayServer(("127.0.0.1", 0), Relay)
        threading.Thread(target=relay.serve_forever, daemon=True).start()
        ready["relay"] = relay.server_address[1]
    print(json.dumps(ready), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
