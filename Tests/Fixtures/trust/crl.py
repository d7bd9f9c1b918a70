#!/usr/bin/python3
"""Loopback CRL distribution point: serves one folder over plain HTTP.

    crl.py (--pki DIR | --dir DIR) --port-file FILE --log-dir DIR [--port N]

GET and HEAD only (a missing file is 404).  Each request's head is logged as
NNNN.head in the log folder, so a test can tell whether a CRL was fetched.
--pki DIR publishes DIR/crl, the public part of a make_pki.py folder; never
point --dir at the PKI folder itself (it holds the keys).
"""

import argparse
import functools
import http.server
import os
import sys

import peercommon as pc


class CRLHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelmoraTestPeer/1"
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".crl": "application/pkix-crl", ".crt": "application/pkix-cert",
                      ".cer": "application/pkix-cert"}

    def parse_request(self):
        if not super().parse_request():
            return False
        stem = self.server.log.next()
        pc.RequestLog.write(stem, ".head", self.raw_requestline + self.headers.as_bytes())
        # One request per connection, like the other peers.
        self.close_connection = True
        return True

    def end_headers(self):
        self.send_header("Connection", "close")
        super().end_headers()


def main():
    parser = argparse.ArgumentParser(description="Loopback CRL server over a folder.")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--pki", help="folder written by make_pki.py: publishes its crl/")
    where.add_argument("--dir", help="folder to publish")
    pc.common_arguments(parser)
    args = parser.parse_args()
    folder = os.path.join(args.pki, "crl") if args.pki else args.dir
    handler = functools.partial(CRLHandler, directory=os.path.abspath(folder))
    pc.serve(handler, args)


if __name__ == "__main__":
    sys.exit(main())
