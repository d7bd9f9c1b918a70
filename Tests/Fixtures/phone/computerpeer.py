#!/usr/bin/python3
"""A stand-in for the test program `phone_peer` in Python, with the same command line and the same
output, so that the scripted phone's and the scripted computer's scenarios can run before (and
beside) the library's own sessions. `open` and `pair` play the computer's end of a session;
`phone` plays the phone's end (phonesession.serve) with a host made of its options.

  computerpeer.py open --fd N --identity HEX --phone-key HEX --name TEXT
                       [--sign DIGESTINFO_HEX --cert FILE]
  computerpeer.py pair --fd N --identity HEX --name TEXT
  computerpeer.py phone --fd N --identity HEX [--computer HEX]... [--pairing-url URL]
                        --name TEXT [--cert FILE --key FILE] [--code DIGITS]... [--code-stdin]
                        [--hold]

One JSON object per line on standard output, each flushed at once; exit status 0 on success,
else 1 with an error line last (see README.md, "phone_peer").

COMPUTER_PEER_FAULT names a fault to build into the computer on purpose, so that the scripted
phone's scenarios can be shown to catch it: "anyId" (a phone answer for another request is
taken), "noVerify" (the returned signature is not checked), "noCertificateCompare" (nor is its
certificate compared), "attemptsPlusOne" (wrong-code replies count one attempt too many).
PHONE_PEER_FAULT does the same for the phone and the scripted computer's scenarios:
"acceptAnyRequest", "acceptConcurrent", "acceptBeforeHello", "silentRefusal", "acceptAnyNonce"
(see phonesession.Deviations).
"""

import argparse
import hashlib
import json
import os
import socket
import subprocess
import sys
import threading
import uuid
from datetime import datetime, timezone
from typing import List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import phonewire as W  # noqa: E402
from phonelink import (Cancelled, CardError, LinkFailure, SignerError, SocketLink,  # noqa: E402
                       Watchdog, OneShot, EventStream, error_for_failure)
from phonesession import (Deviations, Outbox, PhoneHost, digest_info_verifies,  # noqa: E402
                          serve)

HANDSHAKE_TIMEOUT = 10.0
PAIRING_CONFIRMATION_TIMEOUT = 120.0
REQUEST_TIMEOUT = 180.0

FAULT = os.environ.get("COMPUTER_PEER_FAULT", "")
PHONE_FAULTS = {"acceptAnyRequest": "accept_any_request", "acceptConcurrent": "accept_concurrent",
                "acceptBeforeHello": "accept_before_hello", "silentRefusal": "silent_refusal",
                "acceptAnyNonce": "accept_any_nonce"}

_emit_lock = threading.Lock()


def emit(obj: dict):
    # The phone's host writes from several threads: one whole line at a time.
    with _emit_lock:
        sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
        sys.stdout.flush()


def error_line(e: BaseException) -> dict:
    if isinstance(e, W.HandshakeFailure):
        return {"error": "PhoneSignerHandshakeFailure." + e.kind}
    if isinstance(e, W.CodingFailure):
        return {"error": "PhoneSignerMessage.CodingFailure." + e.kind}
    if isinstance(e, LinkFailure):
        return {"error": "PhoneSignerLinkFailure." + e.kind}
    if isinstance(e, SignerError):
        return {"error": "PhoneSignerFailure." + e.failure.code,
                "attemptsLeft": e.failure.attempts_left}
    if isinstance(e, CardError):
        line = {"error": "CardError." + e.kind}
        if e.kind == "wrongPIN":
            line["remaining"] = e.remaining
        return line
    if isinstance(e, Cancelled):
        return {"error": "CancellationError"}
    if isinstance(e, W.FramingFailure):
        return {"error": "PhoneSignerRecordStream.Failure.oversized"}
    return {"error": type(e).__name__, "message": str(e)}


def send_direct(link, channel: W.Channel, message: W.Message):
    link.send(channel.seal(message))


def receive_direct(link, channel: W.Channel) -> W.Message:
    return channel.open(link.receive())


def hello_exchange(link, channel: W.Channel, name: str):
    send_direct(link, channel, W.Hello(name, W.PROTOCOL_VERSION))
    reply = receive_direct(link, channel)
    if isinstance(reply, W.Identity):
        return reply.name, reply.certificate
    if isinstance(reply, W.Failure):
        raise SignerError(reply.failure.code, reply.failure.attempts_left)
    raise W.malformed()


class Session:
    """One live session: the receive loop, the outbox and at most one pending request."""

    def __init__(self, link, channel: W.Channel, phone_key: bytes, name: str,
                 certificate: Optional[bytes]):
        self.phone_key, self.link, self.channel = phone_key, link, channel
        self.outbox = Outbox(link, channel, name="computer-outbox")
        self.lock = threading.Lock()
        self.name, self.announced = name, certificate
        self.pending = None  # (id, one-shot, progress)
        self.withdrawn = set()
        self.closed = False
        threading.Thread(target=self._receive_loop, name="computer-receive", daemon=True).start()

    def _take_pending(self, ident: str):
        with self.lock:
            if self.pending is not None and (self.pending[0] == ident or FAULT == "anyId"):
                taken, self.pending = self.pending, None
                return taken
        return None

    def _receive_loop(self):
        while True:
            try:
                message = receive_direct(self.link, self.channel)
            except BaseException:
                self.close()
                return
            if isinstance(message, W.Identity):
                with self.lock:
                    self.name, self.announced = message.name, message.certificate
            elif isinstance(message, W.Progress):
                with self.lock:
                    pending = self.pending
                    progress = pending[2] if pending and pending[0] == message.id else None
                if progress is not None:
                    progress(message.stage)
            elif isinstance(message, W.Signature):
                taken = self._take_pending(message.id)
                if taken is not None:
                    taken[1].resume((message.signature, message.certificate))
            elif isinstance(message, W.Failure):
                taken = self._take_pending(message.id)
                if taken is not None:
                    taken[1].resume(error=error_for_failure(message.failure))

    def close(self):
        with self.lock:
            taken = None
            if not self.closed:
                self.closed = True
                taken, self.pending = self.pending, None
        self.link.close()
        self.outbox.finish()
        if taken is not None:
            taken[1].resume(error=SignerError("connectionLost"))

    def _fail_pending(self, ident: str, error: BaseException):
        taken = self._take_pending(ident)
        if taken is None:
            return
        self.outbox.queue(W.Cancel(ident))
        taken[1].resume(error=error)

    def sign(self, request: W.SignRequest, certificate_der: bytes, progress) -> bytes:
        if not request.is_well_formed:
            raise SignerError("invalidRequest")
        if hashlib.sha256(certificate_der).hexdigest().lower() != request.certificate_sha256:
            raise SignerError("invalidRequest")
        try:
            W.encode(W.Sign(request))
        except W.CodingFailure:
            raise SignerError("invalidRequest")
        timer = threading.Timer(REQUEST_TIMEOUT, self._fail_pending,
                                args=(request.id, SignerError("cancelled")))
        timer.daemon = True
        timer.start()
        try:
            waiter = OneShot()
            with self.lock:
                if request.id in self.withdrawn:
                    self.withdrawn.discard(request.id)
                    raise Cancelled()
                if self.closed:
                    raise SignerError("connectionLost")
                if self.pending is not None:
                    raise SignerError("busy")
                self.pending = (request.id, waiter, progress)
            self.outbox.queue(W.Sign(request))
            signature, certificate = waiter.wait()
            if certificate != certificate_der and FAULT != "noCertificateCompare":
                raise SignerError("cardChanged")
            if FAULT not in ("noVerify", "noCertificateCompare") and \
                    not digest_info_verifies(signature, request.digest_info, certificate_der):
                raise SignerError("cardError")
            return signature
        finally:
            timer.cancel()


def open_session(link, identity: W.IdentityKey, phone_key: bytes, name: str) -> Session:
    watchdog = Watchdog(HANDSHAKE_TIMEOUT, link)
    try:
        handshake = W.ComputerHandshake(identity, phone_key, W.SystemRandom())
        link.send(handshake.offer)
        channel = handshake.finish(link.receive())
        phone_name, certificate = hello_exchange(link, channel, name)
        return Session(link, channel, phone_key, phone_name, certificate)
    finally:
        watchdog.cancel()


def pair_session(link, identity: W.IdentityKey, name: str) -> Session:
    pairing = W.ComputerPairing(identity, name, W.SystemRandom())
    emit({"event": "url", "url": pairing.pairing.url})

    def show(answer, attempts_left):
        emit({"event": "code", "phone": answer.phone_name, "code": answer.code,
              "attemptsLeft": attempts_left})

    watchdog = Watchdog(HANDSHAKE_TIMEOUT, link)
    try:
        link.send(pairing.offer)
        answer = pairing.finish(link.receive())
    finally:
        watchdog.cancel()
    show(answer, None)
    channel = answer.channel
    send_direct(link, channel, W.Pair(name))
    counter = W.PAIRING_CODE_ATTEMPTS
    while True:
        watchdog = Watchdog(PAIRING_CONFIRMATION_TIMEOUT, link)
        try:
            message = receive_direct(link, channel)
        finally:
            watchdog.cancel()
        if isinstance(message, W.PairingCode):
            if message.code == answer.code:
                break
            left = counter - 1 + (1 if FAULT == "attemptsPlusOne" else 0)
            send_direct(link, channel, W.Failure("pair", W.SignerFailure("wrongCode", left)))
            if counter < 2:
                link.close()
                raise SignerError("wrongCode", 0)
            show(answer, counter - 1)
            counter -= 1
        elif isinstance(message, W.Failure):
            raise SignerError(message.failure.code, message.failure.attempts_left)
        else:
            raise W.malformed()
    watchdog = Watchdog(HANDSHAKE_TIMEOUT, link)
    try:
        send_direct(link, channel, W.Paired(answer.nonce))
        ack = receive_direct(link, channel)
        if not isinstance(ack, W.Paired) or ack.nonce is not None:
            raise W.malformed()
        phone_name, certificate = hello_exchange(link, channel, name)
        return Session(link, channel, answer.phone_key, phone_name, certificate)
    finally:
        watchdog.cancel()


def session_line(session: Session, with_key: bool) -> dict:
    with session.lock:
        line = {"event": "session", "phoneName": session.name,
                "certificate": None if session.announced is None else W.b64(session.announced)}
    if with_key:
        line["phoneKey"] = session.phone_key.hex().upper()
    return line


# the phone's end -----------------------------------------------------------------------------

class StdinLines:
    """Lines of standard input, read by a thread of their own so that a wait for one can be
    cancelled; the end of the input ends the stream."""

    def __init__(self):
        self._lines = EventStream()
        self._texts: List[str] = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, name="stdin", daemon=True).start()

    def _read(self):
        for raw in sys.stdin.buffer:
            text = raw.decode("utf-8", errors="replace").rstrip("\r\n")
            with self._lock:
                self._texts.append(text)
            self._lines.put()
        self._lines.finish()

    def next(self, cancel) -> Optional[str]:
        if not self._lines.next(cancel):
            return None
        with self._lock:
            return self._texts.pop(0)


class OptionsHost(PhoneHost):
    """The phone application of `phone`: its card is --cert and --key, its user types the
    --code values in turn (or lines of standard input) and approves every request at once, or,
    with --hold, never."""

    def __init__(self, args):
        self.phone_name = args.name
        self._certificate = None
        if args.cert:
            with open(args.cert, "rb") as f:
                self._certificate = f.read()
        self._key = args.key
        self._codes = list(args.code or [])
        self._hold = args.hold
        self._stdin = StdinLines() if args.code_stdin else None
        self._lock = threading.Lock()

    def certificate(self) -> Optional[bytes]:
        return self._certificate

    def sign(self, request, peer, progress, cancel) -> bytes:
        if self._hold:
            released = threading.Event()
            cancel.on_cancel(released.set)
            released.wait()
            raise Cancelled()
        progress("waitingForCard")
        progress("signing")
        if self._key is None:
            raise CardError("signFailed")
        done = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", self._key],
                              input=request.digest_info, capture_output=True, timeout=60)
        if done.returncode != 0:
            raise CardError("signFailed")
        return done.stdout

    def pairing_code(self, peer, attempts_left, cancel) -> Optional[str]:
        emit({"event": "codeRequest", "attemptsLeft": attempts_left})
        if self._stdin is not None:
            return self._stdin.next(cancel)
        with self._lock:
            return self._codes.pop(0) if self._codes else None

    def paired(self, peer):
        emit({"event": "paired", "computerKey": peer.key.hex().upper(), "name": peer.name})

    def connected(self, peer):
        emit({"event": "connected", "name": None if peer is None else peer.name})


def run_phone(args, link) -> int:
    identity = W.IdentityKey(bytes.fromhex(args.identity))
    stored = datetime(2026, 1, 1, tzinfo=timezone.utc)
    computers = [W.Peer(bytes.fromhex(k), "-", stored) for k in args.computer or []]
    pairing = None
    if args.pairing_url is not None:
        pairing = W.PairingOffer.from_url(args.pairing_url)
        if pairing is None:
            emit({"error": "usage", "message": "--pairing-url carries no pairing offer"})
            return 1
    deviations = Deviations()
    for name in filter(None, os.environ.get("PHONE_PEER_FAULT", "").split(",")):
        setattr(deviations, PHONE_FAULTS[name], True)
    host = OptionsHost(args)
    serve(link, identity, computers, pairing, host, W.SystemRandom(), deviations)
    emit({"event": "end"})
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="computerpeer.py")
    parser.add_argument("mode", choices=("open", "pair", "phone"))
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("--phone-key")
    parser.add_argument("--name", required=True)
    parser.add_argument("--sign")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--computer", action="append")
    parser.add_argument("--pairing-url")
    parser.add_argument("--code", action="append")
    parser.add_argument("--code-stdin", action="store_true")
    parser.add_argument("--hold", action="store_true")
    args = parser.parse_args(argv)
    sock = socket.socket(fileno=args.fd)
    link = SocketLink(sock, args.mode)
    session = None
    try:
        if args.mode == "phone":
            return run_phone(args, link)
        identity = W.IdentityKey(bytes.fromhex(args.identity))
        if args.mode == "open":
            session = open_session(link, identity, bytes.fromhex(args.phone_key), args.name)
            emit(session_line(session, False))
            if args.sign is not None:
                with open(args.cert, "rb") as f:
                    certificate = f.read()
                request = W.SignRequest.make(str(uuid.uuid4()).upper(), str(uuid.uuid4()).upper(),
                                             0, ["document.pdf"], None,
                                             hashlib.sha256(certificate).hexdigest(),
                                             bytes.fromhex(args.sign))
                signature = session.sign(request, certificate, lambda stage: None)
                emit({"signature": signature.hex().upper()})
        else:
            session = pair_session(link, identity, args.name)
            emit(session_line(session, True))
        return 0
    except BaseException as e:
        emit(error_line(e))
        return 1
    finally:
        if session is not None:
            session.close()
        link.close()


if __name__ == "__main__":
    status = main()
    sys.stdout.flush()
    sys.stderr.flush()
    # Daemon threads may still wait on standard input or a held request: end without them.
    os._exit(status)
