#!/usr/bin/python3
"""Loopback RFC 3161 time-stamping authority: `openssl ts -reply` behind HTTP.

    tsa.py --pki DIR --port-file FILE --log-dir DIR [--work-dir DIR] [--port N]
           [--mode MODE] [--delay S] [--http-status N]

Accepts POST application/timestamp-query on any path and answers
application/timestamp-reply.  The mode can be changed at run time with
GET /_mode?name=MODE[&delay=S][&status=N]; GET /_mode reports it.
"""

import hashlib
import os
import sys
import threading

import peercommon as pc

CONTENT_MODES = {
    "grant": "a token from openssl ts -reply (default)",
    "granted-with-mods": "the openssl token with the status changed to grantedWithMods (1)",
    "reject": "status rejection (2) with a status text and failInfo badRequest, no token",
    "reject-with-token": "status rejection (2) followed by a valid token",
    "wrong-imprint": "a valid token over a different digest (SHA-256 of the sent one)",
}
MODES = {**CONTENT_MODES, **pc.DELIVERY_MODES}

# PKIStatusInfo { rejection, { "..." }, failInfo badRequest (bit 2) }.
REJECTION_STATUS = pc.der_tlv(0x30,
                              bytes.fromhex("020102")
                              + pc.der_tlv(0x30, pc.der_tlv(0x0C, b"request rejected (test mode)"))
                              + bytes.fromhex("03020520"))


def replace_status(reply, status_info):
    """The reply with its PKIStatusInfo replaced and its token kept byte for byte."""
    _, start, end = pc.der_read(reply, 0)
    _, _, status_end = pc.der_read(reply, start)
    return pc.der_tlv(0x30, status_info + reply[status_end:end])


def with_other_imprint(query):
    """The query with the same-length hashedMessage replaced by its own SHA-256 prefix."""
    _, start, _ = pc.der_read(query, 0)
    _, _, version_end = pc.der_read(query, start)
    tag, imprint_start, _ = pc.der_read(query, version_end)
    if tag != 0x30:
        raise ValueError("no messageImprint")
    _, _, alg_end = pc.der_read(query, imprint_start)
    tag, digest_start, digest_end = pc.der_read(query, alg_end)
    if tag != 0x04:
        raise ValueError("no hashedMessage")
    digest = query[digest_start:digest_end]
    other = (hashlib.sha256(digest).digest() * 4)[:len(digest)]
    return query[:digest_start] + other + query[digest_end:]


class TSAHandler(pc.PeerHandler):
    service_content_type = "application/timestamp-query"
    answer_content_type = "application/timestamp-reply"

    def produce(self, body, mode_name):
        if mode_name == "reject":
            return pc.der_tlv(0x30, REJECTION_STATUS)
        query = body
        if mode_name == "wrong-imprint":
            try:
                query = with_other_imprint(body)
            except ValueError:
                pass
        reply = self.server.reply(query)
        if reply is None:
            self.send_plain(500, b"openssl ts -reply failed\n")
            return None
        try:
            if mode_name == "granted-with-mods":
                return replace_status(reply, bytes.fromhex("3003020101"))
            if mode_name == "reject-with-token":
                return replace_status(reply, REJECTION_STATUS)
        except ValueError:
            pass
        return reply


class Responder:
    def __init__(self, pki, work):
        self.pki = pki
        self.work = work
        # openssl keeps the token serial in a file of its working folder.
        self.lock = threading.Lock()
        self.counter = 0
        os.makedirs(work, exist_ok=True)

    def __call__(self, query):
        p = lambda name: os.path.join(self.pki, name)
        with self.lock:
            self.counter += 1
            qfile = os.path.join(self.work, f"query-{self.counter}.tsq")
            rfile = os.path.join(self.work, f"reply-{self.counter}.tsr")
            pc.write_atomically(qfile, query)
            ok, err = pc.run_openssl(
                ["openssl", "ts", "-reply", "-config", p("tsa.cnf"), "-queryfile", qfile,
                 "-inkey", p("tsa.key.pem"), "-signer", p("tsa.pem"),
                 "-chain", p("chain.pem"), "-out", rfile], cwd=self.work)
            try:
                with open(rfile, "rb") as f:
                    reply = f.read() if ok else None
            except FileNotFoundError:
                reply = None
            for f in (qfile, rfile):
                if os.path.exists(f):
                    os.unlink(f)
            if reply is None:
                sys.stderr.write(err)
            return reply


def main():
    parser = pc.make_parser("Loopback time-stamping authority.", MODES)
    parser.add_argument("--pki", required=True, help="folder written by make_pki.py")
    pc.common_arguments(parser, work=True)
    pc.mode_arguments(parser, MODES, "grant")
    args = parser.parse_args()
    mode = pc.ModeState(MODES, args.mode, args.delay, args.http_status)
    pc.serve(TSAHandler, args, mode,
             reply=Responder(os.path.abspath(args.pki), pc.work_dir(args)))


if __name__ == "__main__":
    sys.exit(main())
