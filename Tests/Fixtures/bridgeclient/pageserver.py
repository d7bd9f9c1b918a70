#!/usr/bin/env python3
"""Static HTTPS server for the bridge test pages, bound to 127.0.0.1.

The browser reaches it under made-up page host names (the driver maps them here with
--host-resolver-rules), so one server stands for every page origin. It serves the files of
pages/ by exact name and nothing else; its TLS identity is made with openssl at start.

    pageserver.py --state DIR [--port N] [--name HOST]...

Prints one JSON line {"port": N} on standard output once it listens, then serves until killed.
"""

import argparse
import http.server
import json
import os
import ssl
import sys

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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--state", required=True, help="folder for the TLS identity")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    ap.add_argument("--name", action="append", default=[], help="host name for the certificate")
    args = ap.parse_args()

    cert, key = testcert.make(args.state, args.name, "pages")
    Handler.table = page_table()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    # The handshake runs on the connection's own thread, so a silent client stalls nobody.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
