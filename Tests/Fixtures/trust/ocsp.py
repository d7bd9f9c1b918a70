#!/usr/bin/python3
"""Loopback OCSP responder: `openssl ocsp -index ... -reqin ... -respout ...` behind HTTP.

    ocsp.py --pki DIR --port-file FILE --log-dir DIR [--work-dir DIR] [--port N]
            [--mode MODE] [--delay S] [--http-status N]

Accepts POST application/ocsp-request on any path and answers
application/ocsp-response.  Good and revoked come from the PKI's index; a
request openssl cannot read gets malformedRequest, as from a real responder.
The mode can be changed at run time with GET /_mode?name=MODE[&delay=S][&status=N].
"""

import os
import sys
import threading

import peercommon as pc

# OCSPResponse { responseStatus } without responseBytes.
ERROR_STATUS = {
    "malformed-request": 1,
    "internal-error": 2,
    "try-later": 3,
    "sig-required": 5,
    "unauthorized": 6,
}

CONTENT_MODES = {
    "respond": "the answer of openssl ocsp from the index, responder by name (default)",
    "respond-by-key": "as respond, with the responder identified by key hash",
    **{name: f"OCSPResponse with status {name} ({code}) only"
       for name, code in ERROR_STATUS.items()},
}
MODES = {**CONTENT_MODES, **pc.DELIVERY_MODES}


def status_only(code):
    return bytes([0x30, 0x03, 0x0A, 0x01, code])


class OCSPHandler(pc.PeerHandler):
    service_content_type = "application/ocsp-request"
    answer_content_type = "application/ocsp-response"

    def produce(self, body, mode_name):
        if mode_name in ERROR_STATUS:
            return status_only(ERROR_STATUS[mode_name])
        reply = self.server.reply(body, by_key=(mode_name == "respond-by-key"))
        return reply if reply is not None else status_only(ERROR_STATUS["malformed-request"])


class Responder:
    def __init__(self, pki, work):
        self.pki = pki
        self.work = work
        self.lock = threading.Lock()
        self.counter = 0

    def __call__(self, request, by_key):
        p = lambda name: os.path.join(self.pki, name)
        with self.lock:
            self.counter += 1
            counter = self.counter
        qfile = os.path.join(self.work, f"request-{counter}.der")
        rfile = os.path.join(self.work, f"response-{counter}.der")
        pc.write_atomically(qfile, request)
        argv = ["openssl", "ocsp", "-index", p("ocsp-index.txt"), "-CA", p("signing-ca.pem"),
                "-rsigner", p("ocsp-signer.pem"), "-rkey", p("ocsp-signer.key.pem"),
                "-reqin", qfile, "-respout", rfile]
        if by_key:
            argv.append("-resp_key_id")
        ok, err = pc.run_openssl(argv, cwd=self.work)
        reply = None
        if ok and os.path.exists(rfile):
            with open(rfile, "rb") as f:
                reply = f.read()
        else:
            sys.stderr.write(err)
        for f in (qfile, rfile):
            if os.path.exists(f):
                os.unlink(f)
        return reply


def main():
    parser = pc.make_parser("Loopback OCSP responder.", MODES)
    parser.add_argument("--pki", required=True, help="folder written by make_pki.py")
    pc.common_arguments(parser, work=True)
    pc.mode_arguments(parser, MODES, "respond")
    args = parser.parse_args()
    mode = pc.ModeState(MODES, args.mode, args.delay, args.http_status)
    pc.serve(OCSPHandler, args, mode,
             reply=Responder(os.path.abspath(args.pki), pc.work_dir(args)))


if __name__ == "__main__":
    sys.exit(main())
