"""The scripted computer's scenarios against the phone end of `phone_peer` (`phone_peer phone`).

Each scenario starts `phone_peer phone` with one end of a socket pair as `--fd N` and the options
that make its scripted host (card, codes, paired computers, a scanned pairing URL), plays the
computer on the other end step by step, conforming or hostile, checks every record the phone
sends back, and then checks what `phone_peer` printed and how it exited. The table `SCENARIOS` is
the whole plan; README.md lists it with what each row expects.
"""

import json
import socket
import subprocess
import tempfile
import threading
import time
import traceback
from dataclasses import dataclass, field, replace
from typing import Callable, List, Optional, Sequence

import phonewire as W
from phonelink import Cancelled, CancelToken, LinkFailure, SocketLink
from phonesession import certificate_digest_text, digest_info_verifies
from scenarios import (LINK_CLOSED, MESSAGE_MALFORMED, LineReader, Pki, describe_error, handshake,
                       peer_command, report_lines, run_parallel, select_rows)

STEP = 15.0           # the phone's reply to one step of the computer
PEER_TIMEOUT = 60.0   # phone_peer's whole run; only a hung peer waits this long
EXIT_LIMIT = 15.0     # phone_peer's exit once the computer has ended its stream
WATCHDOG = 10.0       # the phone's handshake watchdog

HELLO_NAME = "  Birou\u202e Ană — etaj 2 "       # the computer's name in hello
OTHER_HELLO_NAME = "Birou nou"                     # the name of a second hello
PAIR_NAME = "Birou — asociere\u200b "              # the name in pair
URL_NAME = "Birou (cod QR)"                        # the name in the pairing URL
PHONE_NAME = "Telefonul\u200b Anei \U0001F4F1\t"   # --name
STAGES = ["waitingForApproval", "waitingForCard", "signing"]

MESSAGE_TOO_LARGE = {"error": tuple(e.replace("malformed", "tooLarge")
                                    for e in MESSAGE_MALFORMED["error"])}


def clean(name: str) -> str:
    return W.wire_name(name)


# events phone_peer prints --------------------------------------------------------------------

def connected(name: Optional[str]) -> tuple:
    return ("connected", None if name is None else clean(name))


def code_request(attempts: Optional[int]) -> tuple:
    return ("codeRequest", attempts)


def paired(name: str) -> tuple:
    return ("paired", clean(name))


EVENT_KINDS = ("connected", "codeRequest", "paired")


def event_text(event: tuple) -> str:
    kind, value = event
    if kind == "connected":
        return "connected(" + json.dumps(value, ensure_ascii=False) + ")"
    if kind == "codeRequest":
        return "codeRequest(" + json.dumps(value) + ")"
    return "paired(" + json.dumps(value, ensure_ascii=False) + ")"


# the table ---------------------------------------------------------------------------------

@dataclass
class Scenario:
    name: str
    does: str                                  # what the computer does, one line
    answers: str                               # what the phone must send back, one line
    script: Callable[["Computer"], None]
    events: Sequence[tuple] = ()               # phone_peer's event lines before the last line
    error: Optional[dict] = None               # the error line it ends with; None: "end", exit 0
    computers: str = "self"                    # --computer: "self", "other", "otherThenSelf",
                                               # "none"
    card: str = "holder"                       # --cert/--key: "holder", "none", "wrongKey"
                                               # (holder.der with holder2.key.pem)
    pairing: Optional[str] = None              # --pairing-url: None, "url" (the computer's),
                                               # "otherSecret" (its secret inverted)
    codes: Sequence[str] = ()                  # --code values
    code_stdin: bool = False                   # --code-stdin
    hold: bool = False                         # --hold
    digest: str = "sha256"                     # the DigestInfo of the requests


@dataclass
class Context:
    scenario: Scenario
    pki: Pki
    rng: W.SeededRandom
    computer: W.IdentityKey
    phone: W.IdentityKey
    other: W.IdentityKey                       # another computer or phone
    digest_info: bytes
    other_digest_info: bytes
    pairing: W.ComputerPairing                 # used when the row pairs
    serial: List[int] = field(default_factory=lambda: [0])

    def certificate(self) -> Optional[bytes]:
        return None if self.scenario.card == "none" else self.pki.certificate("holder")


class ScriptFailed(Exception):
    """A step that the rest of the script cannot follow; the problem is already noted."""


class Computer:
    """The computer's end, driven by a script: raw records and sealed messages over a record
    link on the socket, the phone_peer lines as they come, and the code typed on its input."""

    def __init__(self, ctx: Context, link: SocketLink, lines: LineReader, stdin):
        self.ctx, self.link, self.lines, self.stdin = ctx, link, lines, stdin
        self.channel: Optional[W.Channel] = None
        self.log: List[str] = []
        self.problems: List[str] = []
        self.ended_at: Optional[float] = None
        self.last_record: Optional[bytes] = None

    # notes

    def note(self, text: str):
        self.log.append(text[:400])

    def problem(self, text: str):
        self.problems.append(text)

    def fail(self, text: str):
        self.problem(text)
        raise ScriptFailed(text)

    # raw link

    def send_record(self, record: bytes, what: str):
        try:
            self.link.send(record)
        except (LinkFailure, OSError) as e:
            self.fail(f"the phone ended the link before the computer could send {what} ({e!r})"
                      [:300])
        self.last_record = record
        self.note(f"sent {what}: {record.hex().upper()[:120]}")

    def send_raw(self, data: bytes, what: str):
        try:
            self.link.send_raw(data)
        except (LinkFailure, OSError) as e:
            self.fail(f"the phone ended the link before the computer could send {what} ({e!r})")
        self.note(f"sent unframed {what}: {data.hex().upper()}")

    def end_stream(self):
        """Ends the computer's stream (the phone reads the end of it), and goes on reading."""
        if self.ended_at is None:
            self.ended_at = time.monotonic()
            try:
                self.link.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            self.note("ended its stream")

    def record(self, what: str, timeout: float = STEP) -> Optional[bytes]:
        """The next record from the phone; None when the phone ended the link."""
        token = CancelToken()
        timer = threading.Timer(timeout, token.cancel)
        timer.daemon = True
        timer.start()
        try:
            record = self.link.receive(token)
        except Cancelled:
            self.fail(f"nothing from the phone within {timeout:.0f} s {what}")
        except LinkFailure:
            self.note("the phone ended the link")
            return None
        finally:
            timer.cancel()
        self.note(f"received {record.hex().upper()[:120]}")
        return record

    def describe(self, record: bytes) -> str:
        if self.channel is not None and record[:1] == bytes([W.RECORD_TYPE]):
            try:
                return repr(self.channel.open(record))[:300]
            except Exception as e:
                return f"a record that does not open ({e!r})"
        return f"the record {record.hex().upper()[:120]}"

    def expect_end(self, what: str, timeout: float = STEP):
        """The phone sends nothing more and ends the link."""
        while True:
            record = self.record(what, timeout)
            if record is None:
                return
            self.problem(f"{what}, the phone sent {self.describe(record)}; expected nothing")

    def drain(self, timeout: float = STEP) -> List[W.Message]:
        """Whatever the phone still sends until the link ends."""
        got = []
        while True:
            record = self.record("until the link ends", timeout)
            if record is None:
                return got
            try:
                got.append(self.channel.open(record))
            except Exception as e:
                self.problem(f"after the end of the computer's stream, a record that does not "
                             f"open ({e!r})")

    def expect_refusal(self, what: str):
        record = self.record(what)
        if record is None:
            self.fail(f"{what}, the phone ended the link without the refusal 0F")
        if record != bytes([W.REFUSAL]):
            self.problem(f"{what}, the phone answered {record.hex().upper()[:120]}; expected the "
                         "one byte 0F")
        self.expect_end("after the refusal")

    # handshakes

    def offer(self, phone_key: Optional[bytes] = None) -> W.ComputerHandshake:
        handshake = W.ComputerHandshake(self.ctx.computer, phone_key or self.ctx.phone.public,
                                        self.ctx.rng)
        self.send_record(handshake.offer, "offer")
        return handshake

    def connect(self):
        handshake = self.offer()
        answer = self.record("in answer to the offer")
        if answer is None:
            self.fail("the phone ended the link instead of answering the offer")
        try:
            self.channel = handshake.finish(answer)
        except W.HandshakeFailure as e:
            self.fail(f"the phone's answer {answer.hex().upper()[:120]} does not finish the "
                      f"handshake: {e.kind}")

    def pairing_answer(self) -> W.PairingResult:
        pairing = self.ctx.pairing
        self.send_record(pairing.offer, "pairing offer")
        answer = self.record("in answer to the pairing offer")
        if answer is None:
            self.fail("the phone ended the link instead of answering the pairing offer")
        try:
            result = pairing.finish(answer)
        except W.HandshakeFailure as e:
            self.fail(f"the phone's pairing answer does not finish the pairing: {e.kind}")
        if result.phone_key != self.ctx.phone.public:
            self.problem("the pairing answer carries another phone key than --identity's")
        if result.phone_name != clean(PHONE_NAME):
            self.problem(f"the pairing answer names the phone {result.phone_name!r}, expected "
                         f"{clean(PHONE_NAME)!r}")
        self.channel = result.channel
        return result

    def start_pairing(self) -> W.PairingResult:
        result = self.pairing_answer()
        self.send(W.Pair(PAIR_NAME))
        return result

    # messages

    def send(self, message: W.Message):
        self.send_record(self.channel.seal(message), repr(message)[:200])

    def send_json(self, record: dict):
        """A message written as given (names not cleaned, members as they stand)."""
        plaintext = W.json_text(record)
        self.send_record(self.channel.seal_plaintext(plaintext), plaintext.decode()[:200])

    def message(self, what: str, timeout: float = STEP) -> W.Message:
        record = self.record(what, timeout)
        if record is None:
            self.fail(f"the phone ended the link {what}")
        try:
            message = self.channel.open(record)
        except (W.HandshakeFailure, W.CodingFailure) as e:
            self.fail(f"{what}, a record that does not open or decode ({e!r})")
        self.note(f"  that is {message!r}"[:400])
        return message

    def expect(self, want: W.Message, what: str, skip: Callable[[W.Message], bool] = None):
        while True:
            got = self.message(what)
            if skip is not None and skip(got):
                continue
            if got != want:
                self.fail(f"{what}, the phone sent {got!r}; expected {want!r}"[:600])
            return got

    def hello(self, name: str = HELLO_NAME) -> W.Identity:
        self.send(W.Hello(name, W.PROTOCOL_VERSION))
        return self.expect_identity("in answer to hello")

    def expect_identity(self, what: str) -> W.Identity:
        got = self.message(what)
        if not isinstance(got, W.Identity):
            self.fail(f"{what}, the phone sent {got!r}; expected identity"[:600])
        if got.name != clean(PHONE_NAME):
            self.problem(f"identity names the phone {got.name!r}, expected {clean(PHONE_NAME)!r}")
        if got.certificate != self.ctx.certificate():
            self.problem("identity carries " + ("no certificate" if got.certificate is None else
                                                "another certificate") + ", expected " +
                         ("none" if self.ctx.certificate() is None else "holder.der"))
        return got

    def open(self):
        self.connect()
        self.hello()

    # phone_peer's lines and input

    def wait_event(self, event: tuple, index: int):
        """The index-th (from 0) event line of that kind, which must carry the event's value."""
        kind, value = event
        line = self.lines.wait_event(kind, index, STEP)
        if line is None:
            self.fail(f"phone_peer printed no {event_text(event)} line (the {index + 1}. "
                      f"{kind} line)")
        key = "attemptsLeft" if kind == "codeRequest" else "name"
        if line.get(key) != value:
            self.problem(f"phone_peer printed {line}; expected {event_text(event)}")
        return line

    def type(self, code: str):
        self.stdin.write((code + "\n").encode())
        self.stdin.flush()
        self.note(f"typed {code}")

    def close_input(self):
        self.stdin.close()
        self.note("closed phone_peer's standard input")

    def receive_code(self, what: str) -> str:
        got = self.message(what)
        if not isinstance(got, W.PairingCode):
            self.fail(f"{what}, the phone sent {got!r}; expected pairCode"[:600])
        return got.code

    # sign requests

    def request(self, digest_info: Optional[bytes] = None, holder: str = "holder",
                **changes) -> W.SignRequest:
        self.ctx.serial[0] += 1
        request = W.SignRequest.make(
            f"R{self.ctx.serial[0]}-" + self.ctx.rng.random_bytes(8).hex().upper(),
            "BATCH-" + self.ctx.scenario.name, 0, ["contract.pdf"], "https://ghiseul.example",
            certificate_digest_text(self.ctx.pki.certificate(holder)),
            digest_info or self.ctx.digest_info)
        return replace(request, **changes)

    def answer_to(self, request: W.SignRequest) -> tuple:
        """The stages the phone reported for the request, then its answer."""
        stages = []
        while True:
            got = self.message(f"in answer to the request {request.id}")
            if isinstance(got, W.Progress) and got.id == request.id:
                stages.append(got.stage)
                continue
            return stages, got

    def expect_signature(self, request: W.SignRequest):
        stages, got = self.answer_to(request)
        if stages != STAGES:
            self.problem(f"progress {stages} before the signature, expected {STAGES}")
        if not isinstance(got, W.Signature) or got.id != request.id:
            self.fail(f"the phone answered {got!r}; expected the signature for {request.id}"[:600])
        holder = self.ctx.pki.certificate("holder")
        if got.certificate != holder:
            self.problem("the signature comes with another certificate than holder.der")
        refused = self.ctx.pki.verify("holder", request.digest_info, got.signature)
        if refused is not None:
            self.problem("openssl pkeyutl -verify refuses the signature: " + refused)
        elif not digest_info_verifies(got.signature, request.digest_info, holder):
            self.problem("openssl accepts the signature but the computer's check does not")
        return got.signature

    def sign(self, request: W.SignRequest):
        self.send(W.Sign(request))
        return self.expect_signature(request)

    def expect_refused(self, request: W.SignRequest, code: str, stages=()):
        """The request is answered `failure` with the code (no attempts), after those stages."""
        got_stages, got = self.answer_to(request)
        if got_stages != list(stages):
            self.problem(f"progress {got_stages} for {request.id}, expected {list(stages)}")
        want = W.Failure(request.id, W.SignerFailure(code))
        if got != want:
            self.fail(f"the phone answered {got!r}; expected {want!r}"[:600])

    def held(self, request: W.SignRequest):
        """Sends the request to a phone whose user does not decide (--hold)."""
        self.send(W.Sign(request))
        self.expect(W.Progress(request.id, "waitingForApproval"),
                    f"in answer to the request {request.id}")

    def expect_cancelled(self, request: W.SignRequest):
        # A held request may still report its stages before its end.
        self.expect(W.Failure(request.id, W.SignerFailure("cancelled")),
                    f"after cancel {request.id}",
                    skip=lambda m: isinstance(m, W.Progress) and m.id == request.id)


def wrong(code: str) -> str:
    return "%06d" % ((int(code) + 1) % 1_000_000)


# scripts -----------------------------------------------------------------------------------

def s_sign_twice(c: Computer):
    c.open()
    c.sign(c.request())
    c.sign(c.request(c.ctx.other_digest_info))


def s_open(c: Computer):
    c.open()


def s_refused_offer(build: Callable[[Computer], bytes]):
    def script(c: Computer):
        c.send_record(build(c), "offer")
        c.expect_refusal("in answer to the offer")
    return script


def _offer(c: Computer) -> bytes:
    return W.ComputerHandshake(c.ctx.computer, c.ctx.phone.public, c.ctx.rng).offer


def _flip_last_bit(data: bytes) -> bytes:
    return data[:-1] + bytes([data[-1] ^ 0x01])


OFFER_REFUSALS = [
    # name, what the computer sends, --computer, --pairing-url, the phone's failure
    ("offer-unknown-computer", "a valid offer from a computer the phone does not list",
     _offer, "other", None, "unknownPeer"),
    ("offer-no-computers", "a valid offer to a phone that lists no computer",
     _offer, "none", None, "unknownPeer"),
    ("offer-second-of-two-unknown", "a valid offer; the phone lists two other computers",
     _offer, "otherTwice", None, "unknownPeer"),
    ("offer-for-another-phone", "an offer made for another phone's key",
     lambda c: W.ComputerHandshake(c.ctx.computer, c.ctx.other.public, c.ctx.rng).offer,
     "self", None, "authenticationFailed"),
    ("offer-tag-flipped", "a valid offer with the last bit of its tag flipped",
     lambda c: _flip_last_bit(_offer(c)), "self", None, "authenticationFailed"),
    ("offer-81-bytes", "a valid offer cut to 81 bytes",
     lambda c: _offer(c)[:81], "self", None, "malformed"),
    ("offer-83-bytes", "a valid offer and one byte more",
     lambda c: _offer(c) + b"\x00", "self", None, "malformed"),
    ("offer-type-02", "a valid offer whose first byte is 0x02",
     lambda c: b"\x02" + _offer(c)[1:], "self", None, "malformed"),
    ("offer-point-off-curve", "an offer whose point is 02 FF..FF (no curve point)",
     lambda c: _offer(c)[:1] + b"\x02" + b"\xff" * 32 + _offer(c)[34:], "self", None,
     "malformed"),
    ("offer-pairing-not-scanned", "a valid pairing offer (0x11) to a phone that scanned none",
     lambda c: c.ctx.pairing.offer, "self", None, "unknownPeer"),
    ("offer-0x11-alone", "the one byte 0x11 to a phone that scanned no offer",
     lambda c: b"\x11", "self", None, "unknownPeer"),
    ("offer-pairing-65-bytes", "a pairing offer cut to 65 bytes to a phone that scanned the URL",
     lambda c: c.ctx.pairing.offer[:65], "self", "url", "malformed"),
]


def s_frame(prefix: bytes):
    def script(c: Computer):
        c.send_raw(prefix, "length prefix")
        c.expect_end("after the broken frame")
    return script


def s_nothing(c: Computer):
    c.end_stream()
    c.expect_end("after the computer ended its stream")


def s_watchdog(c: Computer):
    started = time.monotonic()
    c.expect_end("while the computer says nothing", timeout=WATCHDOG + STEP)
    took = time.monotonic() - started
    c.note(f"the link ended after {took:.1f} s")
    if took < WATCHDOG - 0.5:
        c.problem(f"the phone closed the link after {took:.1f} s, before its 10 s watchdog")


def s_hello_version(version: int):
    def script(c: Computer):
        c.connect()
        c.send(W.Hello(HELLO_NAME, version))
        c.expect(W.Failure("hello", W.SignerFailure("unsupported")), f"in answer to hello "
                 f"version {version}")
        c.expect_end("after the unsupported failure")
    return script


def s_hello_twice(c: Computer):
    c.open()
    c.hello(OTHER_HELLO_NAME)


def s_hello_raw_name(c: Computer):
    c.connect()
    c.send_json({"type": "hello", "name": "\u202e  x\u200b ", "version": 1})
    c.expect_identity("in answer to hello")


def s_sign_before_hello(c: Computer):
    c.connect()
    c.send(W.Sign(c.request()))
    c.expect_end("after a sign before hello")


def s_ignored_before_hello(c: Computer):
    c.connect()
    holder = c.ctx.pki.certificate("holder")
    for message in (W.Cancel("R0"), W.Progress("R0", "signing"),
                    W.Signature("R0", b"\x01" * 256, holder),
                    W.Failure("R0", W.SignerFailure("wrongPIN", 2)), W.Identity(holder, "Eu"),
                    W.Pair("Birou"), W.PairingCode("123456"), W.Paired(None),
                    W.Paired(bytes(16))):
        c.send(message)
    c.hello()


def s_busy(c: Computer):
    c.open()
    first, second = c.request(), c.request()
    c.held(first)
    c.send(W.Sign(second))
    c.expect(W.Failure(second.id, W.SignerFailure("busy")), f"in answer to {second.id}",
             skip=lambda m: isinstance(m, W.Progress) and m.id == first.id)
    c.send(W.Cancel(first.id))
    c.expect_cancelled(first)


def s_cancel(c: Computer):
    c.open()
    c.send(W.Cancel("R-none"))       # nothing runs: nothing happens
    first, second = c.request(), c.request()
    c.held(first)
    c.send(W.Cancel("other-" + first.id))
    c.send(W.Cancel(first.id))
    c.expect_cancelled(first)
    c.held(second)
    c.send(W.Cancel(second.id))
    c.expect_cancelled(second)


def s_close_mid_request(c: Computer):
    c.open()
    c.held(c.request())
    c.end_stream()
    for m in c.drain():
        if isinstance(m, W.Signature):
            c.problem("a signature arrived for a request that nobody approved")


INVALID_REQUESTS = [
    ("index equal to the count", dict(index=1)),
    ("index -1", dict(index=-1)),
    ("an id of 65 bytes", dict(id="I" * 65)),
    ("an id of 22 three-byte characters", dict(id="\u20ac" * 22)),
    ("a batch of 65 bytes", dict(batch="B" * 65)),
    ("no documents", dict(documents=())),
    ("a certificateSHA256 of 63 digits", "short digest"),
    ("a certificateSHA256 that is not hex", dict(certificate_sha256="g" * 64)),
    ("a DigestInfo of 50 bytes", "short DigestInfo"),
    ("a DigestInfo of 51 bytes without a known prefix", dict(digest_info=bytes(51))),
]


def s_invalid_requests(c: Computer):
    c.open()
    for what, change in INVALID_REQUESTS:
        request = c.request()
        if change == "short digest":
            change = dict(certificate_sha256=request.certificate_sha256[:63])
        elif change == "short DigestInfo":
            change = dict(digest_info=request.digest_info[:50])
        request = replace(request, **change)
        c.send(W.Sign(request))
        got_stages, got = c.answer_to(request)
        want = W.Failure(request.id, W.SignerFailure("invalidRequest"))
        if got_stages or got != want:
            c.problem(f"{what}: the phone answered {got_stages} {got!r}; expected {want!r}"[:600])
    c.sign(c.request())   # the phone stayed free


def s_card_changed(c: Computer):
    c.open()
    request = c.request(holder="holder2")
    c.send(W.Sign(request))
    c.expect_refused(request, "cardChanged")
    c.sign(c.request())


def s_no_card(c: Computer):
    c.open()
    request = c.request()
    c.send(W.Sign(request))
    c.expect_refused(request, "noCard")


def s_bad_signature(c: Computer):
    c.open()
    request = c.request()
    c.send(W.Sign(request))
    c.expect_refused(request, "cardError", STAGES)


def s_upper_case_digest(c: Computer):
    c.open()
    request = c.request()
    record = W.wire_record(W.Sign(request))
    record["certificateSHA256"] = record["certificateSHA256"].upper()
    c.send_json(record)
    c.expect_signature(request)


def s_bad_record(build: Callable[[Computer], bytes], greet: bool):
    def script(c: Computer):
        c.open() if greet else c.connect()
        c.send_record(build(c), "a broken record")
        c.expect_end("after the broken record")
    return script


def s_frame_while_serving(prefix: bytes):
    def script(c: Computer):
        c.open()
        c.send_raw(prefix, "length prefix")
        c.expect_end("after the broken frame")
    return script


def _too_large(c: Computer) -> bytes:
    head = b'{"id":"'
    tail = b'","type":"cancel"}'
    return c.channel.seal_plaintext(head + b"x" * (W.MAX_MESSAGE_BYTES + 1 - len(head) - len(tail))
                                    + tail)


def s_pair_right(c: Computer):
    result = c.start_pairing()
    c.wait_event(code_request(None), 0)
    c.type(result.code)
    if c.receive_code("after the code was typed") != result.code:
        c.problem("the phone sent another code than the one typed")
    c.send(W.Paired(result.nonce))
    c.expect(W.Paired(None), "in answer to paired")
    c.hello()
    c.sign(c.request())


def s_pair_wrong_wrong_right(c: Computer):
    result = c.start_pairing()
    for index, (attempts, typed) in enumerate([(None, wrong(result.code)),
                                               (2, wrong(wrong(result.code))),
                                               (1, result.code)]):
        c.wait_event(code_request(attempts), index)
        c.type(typed)
        if c.receive_code(f"after the code of attempt {index + 1}") != typed:
            c.problem(f"attempt {index + 1}: the phone sent another code than the one typed")
        if typed != result.code:
            c.send(W.Failure("pair", W.SignerFailure("wrongCode", 2 - index)))
    c.send(W.Paired(result.nonce))
    c.expect(W.Paired(None), "in answer to paired")
    c.hello()


def s_pair_codes_run_out(c: Computer):
    c.start_pairing()
    for attempts, code in ((2, "000000"), (1, "999999")):
        got = c.receive_code("for a --code value")
        if got != code:
            c.problem(f"the phone sent the code {got!r}; expected the --code value {code!r}")
        c.send(W.Failure("pair", W.SignerFailure("wrongCode", attempts)))
    c.expect(W.Failure("pair", W.SignerFailure("cancelled")), "once the codes ran out")
    c.expect_end("after the user gave up")


def s_pair_no_attempts(attempts: Optional[int], first_id: Optional[str] = None):
    def script(c: Computer):
        c.start_pairing()
        c.receive_code("for the --code value")
        if first_id is not None:
            c.send(W.Failure(first_id, W.SignerFailure("wrongCode", 2)))
            c.receive_code("for the second --code value")
        c.send(W.Failure("pair", W.SignerFailure("wrongCode", attempts)))
        c.expect_end("after wrongCode without attempts")
    return script


def s_pair_gives_up(end_input: bool):
    def script(c: Computer):
        c.start_pairing()
        if end_input:
            c.wait_event(code_request(None), 0)
            c.close_input()
        c.expect(W.Failure("pair", W.SignerFailure("cancelled")), "when the user gives up")
        c.expect_end("after the user gave up")
    return script


def s_pair_close_while_typing(c: Computer):
    c.start_pairing()
    c.wait_event(code_request(None), 0)
    c.end_stream()
    c.expect_end("after the computer ended its stream while the user typed")


def s_pair_verdict(build: Callable[[Computer, W.PairingResult], W.Message], typed: str):
    def script(c: Computer):
        result = c.start_pairing()
        c.wait_event(code_request(None), 0)
        code = result.code if typed == "right" else wrong(result.code)
        c.type(code)
        c.receive_code("after the code was typed")
        c.send(build(c, result))
        c.expect_end("after the verdict")
    return script


def s_pair_first_not_pair(c: Computer):
    c.pairing_answer()
    c.send(W.Hello(HELLO_NAME, W.PROTOCOL_VERSION))
    c.expect_end("after hello in place of pair")


def s_pair_other_secret(c: Computer):
    pairing = c.ctx.pairing
    c.send_record(pairing.offer, "pairing offer")
    answer = c.record("in answer to the pairing offer")
    if answer is None:
        c.fail("the phone ended the link instead of answering the pairing offer")
    try:
        pairing.finish(answer)
        c.problem("an answer made with another secret finishes the pairing")
    except W.HandshakeFailure as e:
        if e.kind != "authenticationFailed":
            c.problem(f"the answer made with another secret fails {e.kind}, expected "
                      "authenticationFailed")
    c.end_stream()
    c.expect_end("after the computer gave up the pairing")


GREETED = [connected(HELLO_NAME), connected(None)]


def _offer_rows():
    return [Scenario(name, does, "the one byte 0x0F, then the end of the link",
                     s_refused_offer(build), computers=computers, pairing=pairing,
                     error=handshake(kind))
            for name, does, build, computers, pairing, kind in OFFER_REFUSALS]


SCENARIOS: List[Scenario] = [
    # a known computer
    Scenario("sign-sha256", "opens, says hello, signs two SHA-256 DigestInfos one after the other",
             "identity (holder.der, the name cleaned); each: progress waitingForApproval, "
             "waitingForCard, signing, then a signature openssl pkeyutl -verify accepts",
             s_sign_twice, GREETED),
    Scenario("sign-sha1", "the same over SHA-1 DigestInfos", "the same", s_sign_twice, GREETED,
             digest="sha1"),
    Scenario("open-second-of-two", "opens; the phone lists another computer first",
             "identity", s_open, GREETED, computers="otherThenSelf"),
    Scenario("open-while-pairing", "opens as a known computer; the phone also scanned a URL",
             "identity", s_open, GREETED, pairing="url"),
] + _offer_rows() + [
    Scenario("offer-zero-length-frame", "writes the length prefix 00 00 as its first frame",
             "nothing: the link ends without 0x0F", s_frame(b"\x00\x00"), error=LINK_CLOSED),
    Scenario("offer-long-frame", "writes the length prefix 40 01 as its first frame",
             "nothing: the link ends without 0x0F", s_frame(b"\x40\x01"), error=LINK_CLOSED),
    Scenario("offer-stream-ends", "ends its stream without a record",
             "nothing: the link ends without 0x0F", s_nothing, error=LINK_CLOSED),
    Scenario("offer-watchdog", "sends nothing and waits (about 10 s of real time)",
             "nothing; the phone closes the link after 10 s, without 0x0F", s_watchdog,
             error=LINK_CLOSED),

    # hello
    Scenario("hello-version-2", "opens, says hello with version 2",
             "failure (hello, unsupported, no attempts), then the end of the link",
             s_hello_version(2)),
    Scenario("hello-version-0", "opens, says hello with version 0", "the same",
             s_hello_version(0)),
    Scenario("hello-twice", "opens, says hello, then hello again with another name",
             "identity twice", s_hello_twice,
             [connected(HELLO_NAME), connected(OTHER_HELLO_NAME), connected(None)]),
    Scenario("hello-name-uncleaned", "opens, says hello named \"\\u202e  x\\u200b \" "
             "(written raw, not cleaned)", "identity; phone_peer shows the name \"x\"",
             s_hello_raw_name, [connected("x"), connected(None)]),
    Scenario("sign-before-hello", "opens and sends a valid sign before any hello",
             "nothing: the link ends", s_sign_before_hello, error=handshake("malformed")),
    Scenario("ignored-before-hello", "opens, sends cancel, progress, signature, failure, "
             "identity, pair, pairCode, paired (with and without nonce), then hello",
             "nothing to the first nine; identity to hello", s_ignored_before_hello, GREETED),

    # signing
    Scenario("sign-busy", "signs with --hold, sends a second sign, then cancels the first",
             "progress waitingForApproval; failure (second, busy) at once; failure (first, "
             "cancelled)", s_busy, GREETED, hold=True),
    Scenario("sign-cancel", "cancel with nothing running; with --hold: sign, cancel another "
             "id, cancel it; sign again, cancel it",
             "progress waitingForApproval, then failure cancelled (no attempts), twice",
             s_cancel, GREETED, hold=True),
    Scenario("sign-computer-closes", "with --hold: sign, then ends its stream",
             "progress waitingForApproval; the link ends; phone_peer ends normally",
             s_close_mid_request, GREETED, hold=True),
    Scenario("sign-invalid-requests", "sends, one after another, requests with: " +
             "; ".join(w for w, _ in INVALID_REQUESTS) + "; then a valid one",
             "failure (its id, invalidRequest, no attempts) to each, no progress; a signature "
             "to the valid one", s_invalid_requests, GREETED),
    Scenario("sign-card-changed", "sends a request naming holder2.der, then a valid one",
             "failure cardChanged without progress; then a signature", s_card_changed, GREETED),
    Scenario("sign-no-card", "phone without --cert/--key: opens and sends a request",
             "identity without certificate; failure noCard without progress", s_no_card,
             GREETED, card="none"),
    Scenario("sign-bad-signature", "--key is holder2.key.pem for holder.der: sends a request",
             "progress waitingForApproval, waitingForCard, signing; failure cardError",
             s_bad_signature, GREETED, card="wrongKey"),
    Scenario("sign-upper-case-digest", "sends a request whose certificateSHA256 is upper case",
             "a signature (the decoder lower-cases the digest)", s_upper_case_digest, GREETED),

    # broken records once the channel stands
    Scenario("record-tampered", "opens, sends hello with the last bit of its record flipped",
             "nothing: the link ends", s_bad_record(lambda c: _flip_last_bit(
                 c.channel.seal(W.Hello(HELLO_NAME, 1))), False),
             error=handshake("authenticationFailed")),
    Scenario("record-replayed", "opens, says hello, sends its hello record again",
             "identity; then nothing: the link ends", s_bad_record(lambda c: c.last_record, True),
             GREETED, error=handshake("authenticationFailed")),
    Scenario("record-undecodable", "opens, sends an authentic record holding {\"type\":\"hello\"}",
             "nothing: the link ends", s_bad_record(
                 lambda c: c.channel.seal_plaintext(b'{"type":"hello"}'), False),
             error=MESSAGE_MALFORMED),
    Scenario("record-too-large", "opens, says hello, sends an authentic record of 15,361 bytes "
             "of JSON", "identity; then nothing: the link ends", s_bad_record(_too_large, True),
             GREETED, error=MESSAGE_TOO_LARGE),
    Scenario("record-16-bytes", "opens, sends a 16-byte record 20 00..00",
             "nothing: the link ends", s_bad_record(lambda c: b"\x20" + bytes(15), False),
             error=handshake("malformed")),
    Scenario("record-type-21", "opens, sends a hello record whose first byte is 0x21",
             "nothing: the link ends", s_bad_record(
                 lambda c: b"\x21" + c.channel.seal(W.Hello(HELLO_NAME, 1))[1:], False),
             error=handshake("malformed")),
    Scenario("record-zero-length-frame", "opens, says hello, writes the length prefix 00 00",
             "identity; the link ends; phone_peer ends normally", s_frame_while_serving(b"\0\0"),
             GREETED),
    Scenario("record-long-frame", "opens, says hello, writes the length prefix 40 01",
             "identity; the link ends; phone_peer ends normally",
             s_frame_while_serving(b"\x40\x01"), GREETED),

    # pairing a new computer
    Scenario("pair-right-code", "pairs (the URL's name, then pair with another), types the "
             "shown code on the phone's input, says hello, signs",
             "pairCode with the typed code; paired without nonce; identity; a signature",
             s_pair_right, [code_request(None), paired(PAIR_NAME), connected(HELLO_NAME),
                            connected(None)], pairing="url", code_stdin=True),
    Scenario("pair-two-wrong-then-right", "pairs; answers two typed wrong codes with wrongCode "
             "2 and 1; the third typed code is right",
             "three pairCode with the typed codes; paired without nonce; identity",
             s_pair_wrong_wrong_right,
             [code_request(None), code_request(2), code_request(1), paired(PAIR_NAME),
              connected(HELLO_NAME), connected(None)], pairing="url", code_stdin=True),
    Scenario("pair-codes-run-out", "pairs with --code 000000 --code 999999; answers both "
             "wrongCode (2, 1)", "pairCode 000000, pairCode 999999, then failure (pair, "
             "cancelled)", s_pair_codes_run_out,
             [code_request(None), code_request(2), code_request(1)], pairing="url",
             codes=("000000", "999999")),
    Scenario("pair-wrong-code-no-attempts", "pairs with --code 123456; answers wrongCode "
             "without attemptsLeft", "pairCode; then nothing: the link ends",
             s_pair_no_attempts(None), [code_request(None), code_request(0)], pairing="url",
             codes=("123456",)),
    Scenario("pair-wrong-code-0", "the same, with attemptsLeft 0", "the same",
             s_pair_no_attempts(0), [code_request(None), code_request(0)], pairing="url",
             codes=("123456",)),
    Scenario("pair-wrong-code-negative", "the same, with attemptsLeft -1", "the same",
             s_pair_no_attempts(-1), [code_request(None), code_request(0)], pairing="url",
             codes=("123456",)),
    Scenario("pair-wrong-code-any-id", "pairs with two --code; answers wrongCode 2 with the id "
             "\"elsewhere\", then wrongCode without attempts",
             "two pairCode; then nothing: the link ends", s_pair_no_attempts(None, "elsewhere"),
             [code_request(None), code_request(2), code_request(0)], pairing="url",
             codes=("123456", "654321")),
    Scenario("pair-user-gives-up", "pairs; the phone has no --code",
             "failure (pair, cancelled, no attempts); the link ends", s_pair_gives_up(False),
             [code_request(None)], pairing="url"),
    Scenario("pair-input-ends", "pairs with --code-stdin, then closes phone_peer's input",
             "failure (pair, cancelled, no attempts); the link ends", s_pair_gives_up(True),
             [code_request(None)], pairing="url", code_stdin=True),
    Scenario("pair-computer-closes-while-typing", "pairs with --code-stdin, ends its stream "
             "while the input stays open", "nothing; phone_peer ends normally at once",
             s_pair_close_while_typing, [code_request(None)], pairing="url", code_stdin=True),
    Scenario("pair-wrong-nonce", "pairs; the right code typed; answers paired with another "
             "16-byte nonce", "pairCode; then nothing: the link ends",
             s_pair_verdict(lambda c, r: W.Paired(bytes(b ^ 0x5A for b in r.nonce)), "right"),
             [code_request(None)], error=handshake("authenticationFailed"), pairing="url",
             code_stdin=True),
    Scenario("pair-nonce-for-another-code", "pairs; a wrong code typed; answers paired with the "
             "right nonce", "pairCode; then nothing: the link ends",
             s_pair_verdict(lambda c, r: W.Paired(r.nonce), "wrong"),
             [code_request(None)], error=handshake("authenticationFailed"), pairing="url",
             code_stdin=True),
    Scenario("pair-verdict-without-nonce", "pairs; answers the code with paired without nonce",
             "pairCode; then nothing: the link ends",
             s_pair_verdict(lambda c, r: W.Paired(None), "right"), [code_request(None)],
             error=handshake("malformed"), pairing="url", code_stdin=True),
    Scenario("pair-verdict-hello", "pairs; answers the code with hello",
             "pairCode; then nothing: the link ends",
             s_pair_verdict(lambda c, r: W.Hello(HELLO_NAME, 1), "right"), [code_request(None)],
             error=handshake("malformed"), pairing="url", code_stdin=True),
    Scenario("pair-verdict-failure-cancelled", "pairs; answers the code with failure (pair, "
             "cancelled)", "pairCode; then nothing: the link ends",
             s_pair_verdict(lambda c, r: W.Failure("pair", W.SignerFailure("cancelled")),
                            "right"), [code_request(None)], error=handshake("malformed"),
             pairing="url", code_stdin=True),
    Scenario("pair-first-not-pair", "answers the pairing, then sends hello in place of pair",
             "nothing: the link ends", s_pair_first_not_pair, error=handshake("malformed"),
             pairing="url"),
    Scenario("pair-other-secret", "the phone's URL holds another secret: the computer's check "
             "of the answer fails, it ends its stream", "an answer that does not authenticate; "
             "nothing more; phone_peer ends normally", s_pair_other_secret,
             pairing="otherSecret"),
]

BY_NAME = {s.name: s for s in SCENARIOS}
assert len(BY_NAME) == len(SCENARIOS), "scenario names must be unique"


# one run -----------------------------------------------------------------------------------

@dataclass
class Run:
    ctx: Context
    command: List[str]
    lines: List[tuple]
    exit_code: Optional[int]
    stderr: str
    log: List[str]
    problems: List[str]


def make_context(scenario: Scenario, pki: Pki, seed: int) -> Context:
    rng = W.SeededRandom(seed, "computer/" + scenario.name)
    computer = W.IdentityKey(rng.key_scalar())
    phone = W.IdentityKey(rng.key_scalar())
    other = W.IdentityKey(rng.key_scalar())
    if scenario.digest == "sha1":
        digest_info = W.SHA1_DIGEST_INFO_PREFIX + rng.random_bytes(20)
        other_digest_info = W.SHA1_DIGEST_INFO_PREFIX + rng.random_bytes(20)
    else:
        digest_info = W.SHA256_DIGEST_INFO_PREFIX + rng.random_bytes(32)
        other_digest_info = W.SHA256_DIGEST_INFO_PREFIX + rng.random_bytes(32)
    pairing = W.ComputerPairing(computer, URL_NAME, rng)
    return Context(scenario, pki, rng, computer, phone, other, digest_info, other_digest_info,
                   pairing)


def phone_options(ctx: Context) -> List[str]:
    s = ctx.scenario
    hexa = lambda key: key.public.hex().upper()  # noqa: E731
    options = ["--identity", ctx.phone.raw.hex().upper()]
    computers = {"self": [ctx.computer], "other": [ctx.other], "none": [],
                 "otherThenSelf": [ctx.other, ctx.computer],
                 "otherTwice": [ctx.other, W.IdentityKey(ctx.rng.key_scalar())]}[s.computers]
    for key in computers:
        options += ["--computer", hexa(key)]
    if s.pairing is not None:
        offer = ctx.pairing.pairing
        if s.pairing == "otherSecret":
            offer = W.PairingOffer(offer.computer_key, bytes(b ^ 0xFF for b in offer.secret),
                                   offer.computer_name)
        options += ["--pairing-url", offer.url]
    options += ["--name", PHONE_NAME]
    if s.card != "none":
        key = "holder2.key.pem" if s.card == "wrongKey" else "holder.key.pem"
        options += ["--cert", ctx.pki.path("holder.der"), "--key", ctx.pki.path(key)]
    for code in s.codes:
        options += ["--code", code]
    if s.code_stdin:
        options.append("--code-stdin")
    if s.hold:
        options.append("--hold")
    return options


def run_scenario(scenario: Scenario, peer: str, pki: Pki, seed: int = 1,
                 env: Optional[dict] = None) -> Run:
    ctx = make_context(scenario, pki, seed)
    computer_end, peer_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    fd = peer_end.fileno()
    command = peer_command(peer) + ["phone", "--fd", str(fd)] + phone_options(ctx)
    stderr = tempfile.TemporaryFile()
    proc = subprocess.Popen(command, stdin=subprocess.PIPE if scenario.code_stdin
                            else subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                            pass_fds=(fd,), env=env)
    peer_end.close()
    lines = LineReader(proc.stdout)
    computer = Computer(ctx, SocketLink(computer_end, "computer"), lines, proc.stdin)
    try:
        scenario.script(computer)
    except ScriptFailed:
        pass
    except Exception as e:
        computer.problem(f"the script broke: {e!r}\n" + traceback.format_exc())
    computer.end_stream()
    problems = computer.problems
    try:
        exit_code = proc.wait(PEER_TIMEOUT)
        late = time.monotonic() - computer.ended_at
        if late > EXIT_LIMIT:
            problems.append(f"phone_peer exited {late:.0f} s after the computer ended its "
                            f"stream; expected within {EXIT_LIMIT:.0f} s")
    except subprocess.TimeoutExpired:
        proc.kill()
        exit_code = proc.wait()
        problems.append(f"phone_peer did not exit within {PEER_TIMEOUT:.0f} s (killed)")
    if proc.stdin is not None and not proc.stdin.closed:
        try:
            proc.stdin.close()
        except OSError:
            pass
    lines.join(STEP)
    proc.stdout.close()
    computer.link.close()
    computer.link.join(STEP)
    computer_end.close()
    stderr.seek(0)
    err_text = stderr.read().decode("utf-8", errors="replace")
    stderr.close()
    run = Run(ctx, command, list(lines.lines), exit_code, err_text, computer.log, problems)
    run.problems.extend(check_output(run))
    return run


# checks ------------------------------------------------------------------------------------

def check_output(run: Run) -> List[str]:
    """What phone_peer printed and how it exited."""
    s, ctx = run.ctx.scenario, run.ctx
    out: List[str] = []
    objects = []
    for text, obj in run.lines:
        if not isinstance(obj, dict):
            out.append(f"a line of standard output is no JSON object: {text!r}")
        else:
            objects.append(obj)
    want_exit = 0 if s.error is None else 1
    if run.exit_code != want_exit:
        out.append(f"phone_peer exited with {run.exit_code}, expected {want_exit}")

    last = objects[-1] if objects else None
    errors = [o for o in objects if "error" in o]
    ends = [o for o in objects if o.get("event") == "end"]
    if s.error is None:
        if errors:
            out.append(f"unexpected error line {errors[0]}")
        if last is None or last.get("event") != "end" or len(ends) != 1:
            out.append(f"expected one end line, last; got {len(ends)}, last {last}")
    else:
        if last is None or "error" not in last:
            out.append(f"no error line last; expected {describe_error(s.error)}")
        else:
            names = s.error["error"]
            names = (names,) if isinstance(names, str) else names
            if last["error"] not in names:
                out.append(f"error {last['error']!r}, expected {describe_error(s.error)}")
        if len(errors) > 1:
            out.append("more than one error line")
        if ends:
            out.append("an end line although the session failed")

    events = []
    for o in objects:
        kind = o.get("event")
        if kind == "connected":
            events.append((kind, o.get("name")))
        elif kind == "codeRequest":
            events.append((kind, o.get("attemptsLeft")))
        elif kind == "paired":
            events.append((kind, o.get("name")))
            key = o.get("computerKey")
            if not isinstance(key, str) or key.lower() != ctx.computer.public.hex():
                out.append(f"paired computerKey {key!r}, expected {ctx.computer.public.hex()}")
    for o in objects:
        if o.get("event") == "connected" and "name" not in o:
            out.append(f"a connected line without its name member: {o}")
        if o.get("event") == "codeRequest" and "attemptsLeft" not in o:
            out.append(f"a codeRequest line without its attemptsLeft member: {o}")
    if events != list(s.events):
        out.append("events " + ", ".join(map(event_text, events)) + "; expected " +
                   (", ".join(map(event_text, s.events)) or "none"))
    return out


# the command ---------------------------------------------------------------------------------

def run_all(chosen: Sequence[Scenario], peer: str, pki: Pki, seed: int = 1, jobs: int = 1,
            env: Optional[dict] = None):
    yield from run_parallel(lambda s: run_scenario(s, peer, pki, seed, env), chosen, jobs)


def select(names: Sequence[str]) -> List[Scenario]:
    return select_rows(SCENARIOS, names)


def options_text(s: Scenario) -> str:
    words = []
    if s.computers != "self":
        words.append({"other": "--computer other", "none": "no --computer",
                      "otherThenSelf": "--computer other --computer it",
                      "otherTwice": "--computer other --computer other2"}[s.computers])
    if s.pairing:
        words.append("--pairing-url" + (" (other secret)" if s.pairing == "otherSecret" else ""))
    if s.card == "none":
        words.append("no --cert/--key")
    elif s.card == "wrongKey":
        words.append("--key holder2")
    words += ["--code " + c for c in s.codes]
    if s.code_stdin:
        words.append("--code-stdin")
    if s.hold:
        words.append("--hold")
    if s.digest != "sha256":
        words.append(s.digest)
    return ", ".join(words) or "-"


def markdown_table() -> str:
    rows = ["| scenario | options | the computer | the phone sends | phone_peer prints | "
            "and ends with |", "|---|---|---|---|---|---|"]
    for s in SCENARIOS:
        events = ", ".join(map(event_text, s.events)) or "nothing"
        ending = "end, exit 0" if s.error is None else describe_error(s.error)
        rows.append(f"| `{s.name}` | {options_text(s)} | {s.does} | {s.answers} | {events} | "
                    f"{ending} |")
    return "\n".join(rows) + "\n"


def report(run: Run, verbose: bool) -> str:
    name = run.ctx.scenario.name
    if not run.problems and not verbose:
        return f"ok {name}"
    body = report_lines(name, run.problems, run.command, run.lines, run.stderr)
    return "\n".join(body + [f"  computer: {line}" for line in run.log])
