"""The phone's end of a phone-signer session: handshake, pairing-code entry, the message loop and
sign-request handling, over a record link, with the phone application's callbacks in a
`PhoneHost`. `serve` is called once per link and closes the link before it ends.

A scripted phone may depart from the protocol on purpose: every departure is a field of
`Deviations` (default: none), applied at one named point, so a conforming run is the code
without them. Everything the session receives, sends and asks its host is kept in a `Trace`.
Written from the protocol's description alone (see README.md).
"""

import hashlib
import socket
import threading
from dataclasses import dataclass, field, replace
from datetime import datetime, timezone
from typing import Callable, Dict, List, Optional, Sequence

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import phonewire as W
from phonelink import (Cancelled, CancelToken, EventStream, LinkFailure, SignerError,
                       Watchdog, failure_from_error)

HANDSHAKE_TIMEOUT = 10.0


# what the session tells and asks the phone application -------------------------------------

class PhoneHost:
    """The phone application's name and callbacks. Every callback may be called from several
    threads at once. The defaults: no certificate, no signature, the user gives up pairing."""

    phone_name = "-"

    def certificate(self) -> Optional[bytes]:
        return None

    def sign(self, request: W.SignRequest, peer: W.Peer, progress: Callable[[str], None],
             cancel: CancelToken) -> bytes:
        raise SignerError("noCard")

    def pairing_code(self, peer: W.Peer, attempts_left: Optional[int],
                     cancel: CancelToken) -> Optional[str]:
        return None

    def paired(self, peer: W.Peer):
        pass

    def connected(self, peer: Optional[W.Peer]):
        pass

    def identity_changes(self) -> EventStream:
        stream = EventStream()
        stream.finish()
        return stream


# departures from the protocol, for scripted phones ------------------------------------------

@dataclass
class Deviations:
    # The raw record sent in place of the handshake answer (then the phone only waits for the
    # link to end).
    answer_record: Optional[bytes] = None
    # Bytes written unframed in place of the handshake answer (then the phone waits likewise).
    answer_raw: Optional[bytes] = None
    # End the phone's stream (shut the socket down for writing) right after the answer, then
    # wait for the computer to close.
    end_after_answer: bool = False
    # The only protocol version this phone speaks.
    protocol_version: int = W.PROTOCOL_VERSION
    # Builds the message sent in place of `identity` after a `hello` (from the peer).
    hello_reply: Optional[Callable[[W.Peer], W.Message]] = None
    # Record faults by message type, applied to the first message of that type that leaves the
    # outbox: "replay" (the record twice), "flip" (one bit of the ciphertext), "zeroFrame" (the
    # unframed bytes 00 00 instead), "longFrame" (40 01 instead), "undecodable" (an authentic
    # record whose plaintext is no message).
    record_faults: Dict[str, str] = field(default_factory=dict)
    # Messages queued after `progress` waitingForApproval (from the request).
    before_answer: Optional[Callable[[W.SignRequest], List[W.Message]]] = None
    # (signature, certificate) sent in place of the host's answer, unchecked (from the request).
    signature_override: Optional[Callable[[W.SignRequest], tuple]] = None
    # Send the host's signature without checking it.
    skip_signature_check: bool = False
    # Close the link when a `sign` arrives, instead of taking the request.
    close_on_sign: bool = False
    # The message sent in place of the `paired` acknowledgement.
    pairing_ack: Optional[W.Message] = None
    # Rules a faulty phone breaks, so that a scripted computer can be shown to notice: take a
    # request without checking it, take a second one while one runs, take one before the
    # computer's hello, refuse an offer without the byte 0x0F, confirm a pairing whatever the
    # computer's nonce.
    accept_any_request: bool = False
    accept_concurrent: bool = False
    accept_before_hello: bool = False
    silent_refusal: bool = False
    accept_any_nonce: bool = False


UNDECODABLE_PLAINTEXT = b'{"type":"identity"}'  # authentic, but an identity without a name


class Trace:
    """What one session did, in order: (kind, value) pairs."""

    def __init__(self):
        self._lock = threading.Lock()
        self.items: List[tuple] = []

    def add(self, kind: str, value=None):
        with self._lock:
            self.items.append((kind, value))

    def of(self, kind: str) -> list:
        with self._lock:
            return [v for k, v in self.items if k == kind]

    def received(self, message_type=None) -> list:
        return [m for m in self.of("received") if message_type is None
                or isinstance(m, message_type)]

    def sent(self, message_type=None) -> list:
        return [m for m in self.of("sent") if message_type is None or isinstance(m, message_type)]


# the signing policy ------------------------------------------------------------------------

def digest_info_verifies(signature: bytes, digest_info: bytes, certificate_der: bytes) -> bool:
    """An RSA PKCS#1 v1.5 signature over exactly this SHA-1 or SHA-256 DigestInfo, by the
    certificate's key."""
    if W.digest_algorithm(digest_info) is None:
        return False
    try:
        key = x509.load_der_x509_certificate(certificate_der).public_key()
        if not isinstance(key, rsa.RSAPublicKey):
            return False
        recovered = key.recover_data_from_signature(signature, padding.PKCS1v15(), None)
    except Exception:
        return False
    return recovered == digest_info


def certificate_digest_text(certificate: bytes) -> str:
    return hashlib.sha256(certificate).hexdigest().lower()


# outbox ------------------------------------------------------------------------------------

_END = object()


class Outbox:
    """Everything the phone sends once the channel stands, in queuing order, one pump thread;
    the first failure closes the link and stops the pump."""

    def __init__(self, link, channel: W.Channel, deviations: Optional[Deviations] = None,
                 trace: Optional[Trace] = None, name: str = "phone-outbox"):
        self._link, self._channel = link, channel
        self._trace = trace if trace is not None else Trace()
        self._faults_left = dict(deviations.record_faults) if deviations else {}
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._queue: list = []
        self._finished = False
        self._pump = threading.Thread(target=self._run, name=name, daemon=True)
        self._pump.start()

    def queue(self, message: W.Message):
        with self._lock:
            if self._finished:
                return
            self._queue.append(message)
            self._cond.notify()

    def finish(self):
        with self._lock:
            if not self._finished:
                self._finished = True
                self._queue.append(_END)
                self._cond.notify()

    def wait(self, timeout: Optional[float] = None):
        self._pump.join(timeout)

    def _run(self):
        while True:
            with self._lock:
                while not self._queue:
                    self._cond.wait()
                message = self._queue.pop(0)
            if message is _END:
                return
            try:
                self._send(message)
            except Exception as e:
                self._trace.add("sendFailed", (message, repr(e)))
                self._link.close()
                return

    def _send(self, message: W.Message):
        kind = W.WIRE_TYPES[type(message)]
        fault = self._faults_left.pop(kind, None)
        if fault == "undecodable":
            record = self._channel.seal_plaintext(UNDECODABLE_PLAINTEXT)
        else:
            record = self._channel.seal(message)
        if fault == "zeroFrame":
            self._link.send_raw(b"\x00\x00")
        elif fault == "longFrame":
            self._link.send_raw(b"\x40\x01")
        elif fault == "flip":
            self._link.send(record[:-1] + bytes([record[-1] ^ 0x01]))
        else:
            self._link.send(record)
            if fault == "replay":
                self._link.send(record)
        self._trace.add("sent", message)
        if fault:
            self._trace.add("fault", (kind, fault))


# sign-request handling ---------------------------------------------------------------------

class Active:
    """The one request the phone works on."""

    def __init__(self):
        self._lock = threading.Lock()
        self._id: Optional[str] = None
        self._task: Optional[CancelToken] = None

    def claim(self, ident: str) -> bool:
        with self._lock:
            if self._id is not None:
                return False
            self._id = ident
            return True

    def attach(self, ident: str, task: CancelToken):
        with self._lock:
            if self._id == ident:
                self._task = task

    def release(self, ident: str):
        with self._lock:
            if self._id == ident:
                self._id = self._task = None

    def cancel(self, ident: str):
        with self._lock:
            task = self._task if self._id == ident else None
        if task is not None:
            task.cancel()

    def cancel_all(self):
        with self._lock:
            task = self._task
        if task is not None:
            task.cancel()


def take_sign_request(request: W.SignRequest, active: Active, host: PhoneHost, outbox: Outbox,
                      peer: W.Peer, deviations: Deviations, trace: Trace):
    if not request.is_well_formed and not deviations.accept_any_request:
        outbox.queue(W.Failure(request.id, W.SignerFailure("invalidRequest")))
        return
    if not active.claim(request.id) and not deviations.accept_concurrent:
        outbox.queue(W.Failure(request.id, W.SignerFailure("busy")))
        return
    task = CancelToken()
    thread = threading.Thread(target=_sign_request, name="phone-sign", daemon=True,
                              args=(request, active, host, outbox, replace(peer), deviations,
                                    trace, task))
    thread.start()
    active.attach(request.id, task)
    trace.add("signTask", thread)


def _sign_request(request: W.SignRequest, active: Active, host: PhoneHost, outbox: Outbox,
                  peer: W.Peer, deviations: Deviations, trace: Trace, task: CancelToken):
    try:
        certificate = host.certificate()
        if certificate is None:
            raise SignerError("noCard")
        if certificate_digest_text(certificate) != request.certificate_sha256:
            raise SignerError("cardChanged")
        outbox.queue(W.Progress(request.id, "waitingForApproval"))
        if deviations.before_answer is not None:
            for m in deviations.before_answer(request):
                outbox.queue(m)
        signature = host.sign(request, peer,
                              lambda stage: outbox.queue(W.Progress(request.id, stage)), task)
        if deviations.signature_override is not None:
            signature, certificate = deviations.signature_override(request)
        elif not deviations.skip_signature_check and \
                not digest_info_verifies(signature, request.digest_info, certificate):
            raise SignerError("cardError")
        outbox.queue(W.Signature(request.id, signature, certificate))
    except BaseException as e:
        trace.add("signError", e)
        outbox.queue(W.Failure(request.id, failure_from_error(e)))
    finally:
        active.release(request.id)


# pairing-code entry ------------------------------------------------------------------------

_LINK_ENDED = object()


def _ask_code(link, host: PhoneHost, peer: W.Peer, attempts_left: Optional[int], trace: Trace):
    """The user types while the link is watched: the first of the two to finish wins, the
    other is cancelled, and both have ended on return."""
    results: list = []
    done = threading.Event()
    lock = threading.Lock()
    stop = CancelToken()

    def deliver(value):
        with lock:
            results.append(value)
        done.set()

    def code_child():
        try:
            deliver(("typed", host.pairing_code(replace(peer), attempts_left, stop)))
        except Cancelled:
            deliver(("typed", None))

    def link_child():
        try:
            link.receive(stop)
            deliver(_LINK_ENDED)
        except Cancelled:
            deliver(("typed", None))
        except Exception:
            deliver(_LINK_ENDED)

    trace.add("host.pairingCode", attempts_left)
    children = [threading.Thread(target=code_child, daemon=True),
                threading.Thread(target=link_child, daemon=True)]
    for c in children:
        c.start()
    done.wait()
    stop.cancel()
    for c in children:
        c.join()
    with lock:
        return results[0]


def _receive_within(link, channel: W.Channel, seconds: float, trace: Trace) -> W.Message:
    watchdog = Watchdog(seconds, link)
    try:
        message = channel.open(link.receive())
    finally:
        watchdog.cancel()
    trace.add("received", message)
    return message


def confirm_pairing(link, channel: W.Channel, outbox: Outbox, check: W.PairingCheck,
                    peer: W.Peer, host: PhoneHost, deviations: Deviations, trace: Trace) -> bool:
    message = _receive_within(link, channel, HANDSHAKE_TIMEOUT, trace)
    if not isinstance(message, W.Pair):
        raise W.malformed()
    peer.name = message.name
    attempts_left = None
    while True:
        entry = _ask_code(link, host, peer, attempts_left, trace)
        if entry is _LINK_ENDED:
            link.close()
            raise LinkFailure("closed")
        code = entry[1]
        trace.add("typed", code)
        if code is None:
            outbox.queue(W.Failure("pair", W.SignerFailure("cancelled")))
            outbox.finish()
            outbox.wait()
            return False
        outbox.queue(W.PairingCode(code))
        reply = _receive_within(link, channel, HANDSHAKE_TIMEOUT, trace)
        if isinstance(reply, W.Paired):
            if reply.nonce is None:
                raise W.malformed()
            if not check.accepts(code, reply.nonce) and not deviations.accept_any_nonce:
                raise W.authentication_failed()
            host.paired(replace(peer))
            trace.add("host.paired", replace(peer))
            outbox.queue(deviations.pairing_ack or W.Paired(None))
            return True
        if isinstance(reply, W.Failure) and reply.failure.code == "wrongCode":
            left = reply.failure.attempts_left
            if left is None or left <= 0:
                trace.add("host.pairingCode", 0)
                host.pairing_code(replace(peer), 0, CancelToken())
                return False
            attempts_left = left
            continue
        raise W.malformed()


# the session -------------------------------------------------------------------------------

def _now():
    return datetime.now(timezone.utc)


def serve(link, identity: W.IdentityKey, computers: Sequence[W.Peer],
          pairing: Optional[W.PairingOffer], host: PhoneHost, rng: W.RandomSource,
          deviations: Optional[Deviations] = None, trace: Optional[Trace] = None):
    """One session with the computer at the other end of `link`. Returns when it ended in an
    orderly way, raises otherwise; the link is closed in both cases."""
    dev = deviations or Deviations()
    trace = trace if trace is not None else Trace()

    # handshake
    watchdog = Watchdog(HANDSHAKE_TIMEOUT, link)
    try:
        offer = link.receive()
        trace.add("offer", offer)
        computer_key = check = None
        if W.PhoneHandshake.is_pairing_offer(offer):
            if pairing is None:
                raise W.unknown_peer()
            answered = W.PhoneHandshake.answer_pairing(offer, identity, pairing, host.phone_name,
                                                       rng)
            check = answered.check
        else:
            answered = W.PhoneHandshake.answer(offer, identity, [c.key for c in computers], rng)
            computer_key = answered.computer
        channel = answered.channel
        if dev.answer_record is not None or dev.answer_raw is not None:
            if dev.answer_record is not None:
                link.send(dev.answer_record)
            else:
                link.send_raw(dev.answer_raw)
            watchdog.cancel()
            trace.add("fault", ("answer", "replaced"))
            _drain(link)
            link.close()
            return
        link.send(answered.answer)
        trace.add("answer", answered.answer)
        watchdog.cancel()
    except W.HandshakeFailure as e:
        watchdog.cancel()
        trace.add("refused", e.kind)
        try:
            if not dev.silent_refusal:
                link.send(bytes([W.REFUSAL]))
        except Exception:
            pass
        link.close()
        raise W.HandshakeFailure(e.kind)
    except BaseException:
        watchdog.cancel()
        link.close()
        raise

    if check is not None:
        peer = W.Peer(pairing.computer_key, pairing.computer_name, _now())
    else:
        peer = next((replace(c) for c in computers if c.key == computer_key),
                    W.Peer(computer_key, "-", _now()))

    outbox = Outbox(link, channel, dev, trace)
    active = Active()
    state = {"greeted": False, "forwarder": None}

    def end():
        active.cancel_all()
        if state["forwarder"] is not None:
            state["forwarder"].cancel()
        if state["greeted"]:
            host.connected(None)
            trace.add("host.connected", None)
        link.close()
        # Nothing can leave over a closed link: let the pump end rather than wait forever.
        outbox.finish()

    if dev.end_after_answer:
        trace.add("fault", ("answer", "streamEnded"))
        link.sock.shutdown(socket.SHUT_WR)
        _drain(link)
        end()
        return

    def message_loop():
        while True:
            message = channel.open(link.receive())
            trace.add("received", message)
            if isinstance(message, W.Hello):
                if message.version != dev.protocol_version:
                    outbox.queue(W.Failure("hello", W.SignerFailure("unsupported")))
                    outbox.finish()
                    outbox.wait()
                    return
                peer.name = message.name
                host.connected(replace(peer))
                trace.add("host.connected", replace(peer))
                state["greeted"] = True
                if dev.hello_reply is not None:
                    outbox.queue(dev.hello_reply(replace(peer)))
                else:
                    outbox.queue(W.Identity(host.certificate(), host.phone_name))
                if state["forwarder"] is None:
                    state["forwarder"] = _forward_identity(host, outbox)
            elif isinstance(message, W.Sign):
                if not state["greeted"] and not dev.accept_before_hello:
                    raise W.malformed()
                if dev.close_on_sign:
                    trace.add("fault", ("sign", "closed"))
                    link.close()
                    continue
                take_sign_request(message.request, active, host, outbox, peer, dev, trace)
            elif isinstance(message, W.Cancel):
                active.cancel(message.id)

    # A pairing abandoned, a hello of another version and a closed link end the session
    # normally; every other failure ends it and is raised.
    try:
        if check is None or confirm_pairing(link, channel, outbox, check, peer, host, dev,
                                            trace):
            message_loop()
    except LinkFailure as e:
        if e.kind != "closed":
            raise
    finally:
        end()


def _forward_identity(host: PhoneHost, outbox: Outbox) -> CancelToken:
    stop = CancelToken()

    def run():
        stream = host.identity_changes()
        try:
            while stream.next(stop):
                outbox.queue(W.Identity(host.certificate(), host.phone_name))
        except Cancelled:
            pass

    threading.Thread(target=run, name="phone-identity", daemon=True).start()
    return stop


def _drain(link):
    """Reads and drops records until the link ends."""
    try:
        while True:
            link.receive()
    except Exception:
        pass
