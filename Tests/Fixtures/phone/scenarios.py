"""The scripted phone's scenarios against the computer's test program `phone_peer`.

Each scenario starts `phone_peer` with one end of a socket pair as `--fd N`, plays the phone on
the other end (`phonesession.serve` with a scripted host and, where the scenario says so, a
departure from the protocol), reads `phone_peer`'s JSON lines and checks both sides: what
`phone_peer` printed and how it exited, and what the phone received from the computer. The
table `SCENARIOS` is the whole plan; README.md lists it with what each row expects.
"""

import json
import os
import shlex
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Callable, List, Optional, Sequence

import phonewire as W
from phonelink import NEVER, CancelToken, CardError, Cancelled, SignerError, SocketLink
from phonesession import Deviations, PhoneHost, Trace, certificate_digest_text, serve

PEER_TIMEOUT = 60.0   # phone_peer's whole run; only a hung peer waits this long
PHONE_TIMEOUT = 20.0  # the phone's end once phone_peer has exited


# the test PKI ------------------------------------------------------------------------------

class Pki:
    """The holders' certificates and keys; signatures are made and checked by openssl."""

    HOLDERS = ("holder", "holder2")

    def __init__(self, folder: str):
        self.folder = folder
        missing = [n for h in self.HOLDERS for n in (h + ".der", h + ".key.pem")
                   if not os.path.isfile(os.path.join(folder, n))]
        if missing:
            raise FileNotFoundError(f"the test PKI in {folder} lacks {', '.join(missing)}")
        self._certs = {}
        for h in self.HOLDERS:
            with open(self.path(h + ".der"), "rb") as f:
                self._certs[h] = f.read()

    def path(self, name: str) -> str:
        return os.path.join(self.folder, name)

    def certificate(self, holder: str) -> bytes:
        return self._certs[holder]

    def sign(self, holder: str, digest_info: bytes) -> bytes:
        """RSA PKCS#1 v1.5 over the DigestInfo as given (the card's operation)."""
        done = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey",
                               self.path(holder + ".key.pem")],
                              input=digest_info, capture_output=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError("openssl pkeyutl -sign: " + done.stderr.decode(errors="replace"))
        return done.stdout

    def verify(self, holder: str, digest_info: bytes, signature: bytes) -> Optional[str]:
        """None when `openssl pkeyutl -verify` accepts the signature, else its words."""
        with tempfile.TemporaryDirectory() as tmp:
            data, sig = os.path.join(tmp, "in"), os.path.join(tmp, "sig")
            with open(data, "wb") as f:
                f.write(digest_info)
            with open(sig, "wb") as f:
                f.write(signature)
            done = subprocess.run(["openssl", "pkeyutl", "-verify", "-certin", "-keyform", "DER",
                                   "-inkey", self.path(holder + ".der"), "-in", data,
                                   "-sigfile", sig], capture_output=True, timeout=30)
        if done.returncode == 0:
            return None
        return (done.stdout + done.stderr).decode(errors="replace").strip().splitlines()[0]


# the table ---------------------------------------------------------------------------------

SHA256_PREFIX = W.SHA256_DIGEST_INFO_PREFIX
SHA1_PREFIX = W.SHA1_DIGEST_INFO_PREFIX


def failure(code: str, attempts: Optional[int] = None) -> dict:
    return {"error": "PhoneSignerFailure." + code, "attemptsLeft": attempts}


def handshake(kind: str) -> dict:
    return {"error": "PhoneSignerHandshakeFailure." + kind}


def card_error(kind: str, remaining: Optional[int] = None) -> dict:
    line = {"error": "CardError." + kind}
    if remaining is not None:
        line["remaining"] = remaining
    return line


LINK_CLOSED = {"error": "PhoneSignerLinkFailure.closed"}
MESSAGE_MALFORMED = {"error": ("PhoneSignerMessage.CodingFailure.malformed",
                               "PhoneSignerMessage::CodingFailure.malformed",
                               "PhoneSignerCodingFailure.malformed", "CodingFailure.malformed")}
CANCELLED = {"error": "CancellationError"}


@dataclass
class Scenario:
    name: str
    mode: str                                  # "open" or "pair"
    shows: str                                 # what the row shows, one line
    error: Optional[dict] = None               # the error line phone_peer ends with; None: success
    session: bool = True                       # a session line comes (before any error)
    sign: Optional[str] = None                 # open: "sha256" or "sha1" passes --sign and --cert
    card: Optional[str] = "holder"             # the certificate the phone's card holds
    signer: object = "card"                    # the host's sign: "card", "otherDigest", or an error
    knows_computer: bool = True                # open: the computer is among the phone's computers
    phone_key: str = "own"                     # open: --phone-key is this phone's ("own") or not
    scanned: str = "url"                       # pair: the offer the phone scanned: "url",
                                               # "otherSecret" (the URL's, another secret), "none"
    codes: Sequence[Optional[str]] = ()        # pair: typed at each prompt: "right", "wrong",
                                               # "short" (five digits) or None (the user gives up)
    prompts: Sequence[Optional[int]] = ()      # pair: attemptsLeft of phone_peer's code lines
    wire_attempts: Sequence[int] = ()          # pair: attempts of the wrongCode replies received
    host_prompts: Optional[Sequence] = None    # pair: attemptsLeft of the phone's code prompts
                                               # (default: `prompts`)
    deviations: Callable[["Context"], Deviations] = field(default=lambda ctx: Deviations())
    phone_ends: Optional[str] = None           # how serve ends: None (returns) or the failure kind
    sign_reaches_phone: object = "auto"        # a `sign` arrives: True, False, None (either),
                                               # "auto" (when --sign is given and a session opens)
    check: Optional[Callable[["Run"], List[str]]] = None  # a row's own checks


@dataclass
class Context:
    scenario: Scenario
    pki: Pki
    rng: W.SeededRandom
    computer: W.IdentityKey
    phone: W.IdentityKey
    other: W.IdentityKey                       # a second key pair: another phone or computer
    computer_name: str
    phone_name: str
    digest_info: bytes
    other_digest_info: bytes


COMPUTER_NAME = "  Birou\u202e Ană — etaj 2 "
PHONE_NAME = "Telefonul\u200b Anei \U0001F4F1\t"


def _other_id(ctx_request: W.SignRequest) -> str:
    return "other-" + ctx_request.id


def _messages_for_other_id(kind: str):
    def build(ctx: "Context"):
        def before(request: W.SignRequest):
            other = _other_id(request)
            if kind == "progress":
                return [W.Progress(other, "signing")]
            if kind == "signature":
                return [W.Signature(other, ctx.pki.sign("holder", ctx.other_digest_info),
                                    ctx.pki.certificate("holder"))]
            return [W.Failure(other, W.SignerFailure("wrongPIN", 1))]
        return Deviations(before_answer=before)
    return build


def _holder2_signature(ctx: "Context") -> Deviations:
    return Deviations(signature_override=lambda request: (
        ctx.pki.sign("holder2", request.digest_info), ctx.pki.certificate("holder2")))


def _nothing_after_last_code(run: "Run") -> List[str]:
    out = []
    sent = run.trace.of("sent")
    if sent and not isinstance(sent[-1], W.PairingCode):
        out.append(f"the phone sent {type(sent[-1]).__name__} after its last code")
    received = run.trace.received()
    if received and received[-1] != W.Failure("pair", W.SignerFailure("wrongCode", 0)):
        out.append(f"the phone received {received[-1]!r} after the last wrongCode")
    return out


def _phone_gave_up(run: "Run") -> List[str]:
    want = W.Failure("pair", W.SignerFailure("cancelled"))
    return [] if want in run.trace.sent() else ["the phone did not send failure pair/cancelled"]


def _phone_refused_signature(run: "Run") -> List[str]:
    errors = [e for e in run.trace.of("signError") if isinstance(e, SignerError)]
    if not any(e.failure.code == "cardError" for e in errors):
        return ["the phone's own check did not refuse the signature"]
    return []


def _failure_rows():
    rows = [
        ("declined", SignerError("declined"), CANCELLED),
        ("cancelled", SignerError("cancelled"), CANCELLED),
        ("busy", SignerError("busy"), failure("busy")),
        ("noCard", SignerError("noCard"), failure("noCard")),
        ("cardChanged", SignerError("cardChanged"), card_error("cardChanged")),
        ("wrongPIN", SignerError("wrongPIN", 2), card_error("wrongPIN", 2)),
        ("wrongPIN-no-attempts", SignerError("wrongPIN"), card_error("wrongPIN", 0)),
        ("pinBlocked", SignerError("pinBlocked"), card_error("pinBlocked")),
        ("cardError", SignerError("cardError", 4), failure("cardError", 4)),
        ("connectionLost", SignerError("connectionLost"), failure("connectionLost")),
        ("invalidRequest", SignerError("invalidRequest"), failure("invalidRequest")),
        ("unsupported", SignerError("unsupported"), failure("unsupported")),
        ("wrongCode", SignerError("wrongCode", 1), failure("wrongCode", 1)),
        ("unknown-code", SignerError("notACode"), failure("cardError")),
        ("card-wrongPIN", CardError("wrongPIN", 1), card_error("wrongPIN", 1)),
        ("card-not-responding", CardError("cardNotResponding"), failure("connectionLost")),
        ("host-cancelled", Cancelled(), CANCELLED),
    ]
    out = []
    for name, error, expected in rows:
        if isinstance(error, SignerError):
            said = error.failure.code + ("" if error.failure.attempts_left is None
                                         else f" with attemptsLeft {error.failure.attempts_left}")
            shows = f"its host's sign throws; it answers failure {said}"
        elif isinstance(error, CardError):
            shows = (f"its card fails with CardError.{error.kind}; the phone maps it "
                     "(wrongPIN with its count, cardNotResponding to connectionLost)")
        else:
            shows = "its host's sign ends cancelled; it answers failure cancelled"
        out.append(Scenario("phone-failure-" + name, "open", shows, sign="sha256",
                            signer=error, error=expected))
    return out


def _record_fault_rows():
    rows = [
        ("tampered-record", "flip", "flips the last bit of its first progress record"),
        ("zero-length-frame", "zeroFrame",
         "writes the length prefix 00 00 in place of its first progress record"),
        ("long-frame", "longFrame",
         "writes the length prefix 40 01 in place of its first progress record"),
        ("undecodable-record", "undecodable",
         "sends an authentic record that does not decode in place of its first progress"),
    ]
    return [Scenario("sign-" + name, "open", shows, sign="sha256",
                     deviations=lambda ctx, fault=fault: Deviations(
                         record_faults={"progress": fault}),
                     error=failure("connectionLost")) for name, fault, shows in rows]


SCENARIOS: List[Scenario] = [
    # opening a session with a paired phone
    Scenario("open-identity", "open",
             "answers the offer, then hello with identity (holder certificate, its name cleaned)"),
    Scenario("open-no-certificate", "open",
             "the same with no card: identity without certificate, the session line's is null",
             card=None),
    Scenario("open-unknown-computer", "open",
             "knows another computer only: answers the offer with the one byte 0x0F",
             knows_computer=False, session=False, error=handshake("unknownPeer"),
             phone_ends="unknownPeer"),
    Scenario("open-other-phone-key", "open",
             "--phone-key is another phone's: the offer does not open, the phone answers 0x0F",
             phone_key="other", session=False, error=handshake("unknownPeer"),
             phone_ends="authenticationFailed"),
    Scenario("open-refusal-long", "open",
             "answers the offer with 50 bytes starting 0x0F",
             deviations=lambda ctx: Deviations(answer_record=b"\x0f" + ctx.rng.random_bytes(49)),
             session=False, error=handshake("unknownPeer")),
    Scenario("open-answer-49-bytes", "open",
             "answers the offer with 49 bytes starting 0x02",
             deviations=lambda ctx: Deviations(answer_record=b"\x02" + ctx.rng.random_bytes(48)),
             session=False, error=handshake("malformed")),
    Scenario("open-hello-unsupported", "open",
             "speaks version 2 only: answers hello with failure (id hello, unsupported)",
             deviations=lambda ctx: Deviations(protocol_version=2),
             session=False, error=failure("unsupported")),
    Scenario("open-hello-answered-with-hello", "open",
             "answers hello with a hello of its own",
             deviations=lambda ctx: Deviations(
                 hello_reply=lambda peer: W.Hello(ctx.phone_name, W.PROTOCOL_VERSION)),
             session=False, error=handshake("malformed")),
    Scenario("open-identity-undecodable", "open",
             "answers hello with an authentic record that does not decode (an identity "
             "without name)",
             deviations=lambda ctx: Deviations(record_faults={"identity": "undecodable"}),
             session=False, error=MESSAGE_MALFORMED),
    Scenario("open-zero-length-frame", "open",
             "writes the length prefix 00 00 in place of its answer",
             deviations=lambda ctx: Deviations(answer_raw=b"\x00\x00"),
             session=False, error=LINK_CLOSED),
    Scenario("open-long-frame", "open",
             "writes the length prefix 40 01 in place of its answer",
             deviations=lambda ctx: Deviations(answer_raw=b"\x40\x01"),
             session=False, error=LINK_CLOSED),
    Scenario("open-phone-closes", "open",
             "ends its stream (shutdown for writing) right after its answer",
             deviations=lambda ctx: Deviations(end_after_answer=True),
             session=False, error=LINK_CLOSED),

    # signing
    Scenario("sign-sha256", "open",
             "signs with holder.key.pem (openssl pkeyutl -sign); openssl pkeyutl -verify must "
             "accept the signature line",
             sign="sha256"),
    Scenario("sign-sha1", "open", "the same over a SHA-1 DigestInfo", sign="sha1"),
    Scenario("sign-progress-other-id", "open",
             "sends progress (signing) for another id before its answer",
             sign="sha256", deviations=_messages_for_other_id("progress")),
    Scenario("sign-signature-other-id", "open",
             "sends a signature for another id (a holder signature over another DigestInfo) "
             "before its answer",
             sign="sha256", deviations=_messages_for_other_id("signature")),
    Scenario("sign-failure-other-id", "open",
             "sends failure wrongPIN (1) for another id before its answer",
             sign="sha256", deviations=_messages_for_other_id("failure")),
    Scenario("sign-other-certificate", "open",
             "answers with a signature by holder2.key.pem and holder2.der as its certificate",
             sign="sha256", deviations=_holder2_signature, error=failure("cardChanged")),
    Scenario("sign-bad-signature", "open",
             "answers, unchecked, with a holder signature over another DigestInfo",
             sign="sha256", signer="otherDigest",
             deviations=lambda ctx: Deviations(skip_signature_check=True),
             error=failure("cardError")),
    Scenario("sign-phone-refuses-bad-signature", "open",
             "its card signs another DigestInfo; the phone's own check answers failure cardError",
             sign="sha256", signer="otherDigest", error=failure("cardError"),
             check=_phone_refused_signature),
    Scenario("sign-phone-no-card", "open",
             "has no card: answers failure noCard", sign="sha256", card=None,
             error=failure("noCard")),
    Scenario("sign-phone-card-changed", "open",
             "its card holds holder2: answers failure cardChanged (the digest check)",
             sign="sha256", card="holder2", error=card_error("cardChanged")),
] + _failure_rows() + [
    # broken records and links while a request is pending
    Scenario("sign-replayed-record", "open",
             "sends its first progress record twice",
             sign="sha256", deviations=lambda ctx: Deviations(record_faults={"progress": "replay"}),
             error=failure("connectionLost")),
    Scenario("sign-replayed-identity", "open",
             "sends its identity record twice (the session closes once open; the sign is refused "
             "or ended)",
             sign="sha256", deviations=lambda ctx: Deviations(record_faults={"identity": "replay"}),
             error=failure("connectionLost"), sign_reaches_phone=None),
    Scenario("sign-phone-closes", "open",
             "closes the link when the sign request arrives",
             sign="sha256", deviations=lambda ctx: Deviations(close_on_sign=True),
             error=failure("connectionLost")),
] + _record_fault_rows() + [

    # pairing a new phone
    Scenario("pair-right-code", "pair",
             "scans the url line, types the code of the code line",
             codes=["right"], prompts=[None]),
    Scenario("pair-two-wrong-then-right", "pair",
             "types two wrong codes (shown code + 1), then the right one; receives wrongCode 2, 1",
             codes=["wrong", "wrong", "right"], prompts=[None, 2, 1], wire_attempts=[2, 1]),
    Scenario("pair-three-wrong", "pair",
             "types three wrong codes; receives wrongCode 2, 1, 0 and then nothing",
             codes=["wrong", "wrong", "wrong"], prompts=[None, 2, 1], wire_attempts=[2, 1, 0],
             host_prompts=[None, 2, 1, 0], session=False, error=failure("wrongCode", 0),
             check=_nothing_after_last_code),
    Scenario("pair-user-gives-up", "pair",
             "its user gives up at the first prompt: sends failure (id pair, cancelled)",
             codes=[None], prompts=[None], session=False, error=failure("cancelled"),
             check=_phone_gave_up),
    Scenario("pair-five-digit-code", "pair",
             "types the first five digits of the code",
             codes=["short"], prompts=[None], session=False, error=MESSAGE_MALFORMED),
    Scenario("pair-ack-with-nonce", "pair",
             "acknowledges paired with a paired carrying a nonce",
             codes=["right"], prompts=[None], session=False, error=handshake("malformed"),
             deviations=lambda ctx: Deviations(pairing_ack=W.Paired(ctx.rng.random_bytes(16)))),
    Scenario("pair-identity-for-ack", "pair",
             "sends identity in place of the paired acknowledgement",
             codes=["right"], prompts=[None], session=False, error=handshake("malformed"),
             deviations=lambda ctx: Deviations(pairing_ack=W.Identity(None, ctx.phone_name))),
    Scenario("pair-hello-unsupported", "pair",
             "pairs, then answers hello with failure (id hello, unsupported)",
             codes=["right"], prompts=[None], session=False, error=failure("unsupported"),
             deviations=lambda ctx: Deviations(protocol_version=2)),
    Scenario("pair-no-certificate", "pair",
             "pairs with no card: the session line's certificate is null",
             codes=["right"], prompts=[None], card=None),
    Scenario("pair-not-scanned", "pair",
             "scanned no offer: answers the pairing offer with 0x0F",
             scanned="none", session=False, error=handshake("unknownPeer"),
             phone_ends="unknownPeer"),
    Scenario("pair-other-secret", "pair",
             "scanned the url but holds another secret (each byte inverted)",
             scanned="otherSecret", session=False, error=handshake("authenticationFailed")),
]

BY_NAME = {s.name: s for s in SCENARIOS}
assert len(BY_NAME) == len(SCENARIOS), "scenario names must be unique"


def describe_error(expected: Optional[dict]) -> str:
    if expected is None:
        return "exit 0"
    name = expected["error"]
    text = name if isinstance(name, str) else " or ".join(name)
    for key, value in expected.items():
        if key != "error":
            text += f", {key} {'absent or null' if value is None else value}"
    return text


# phone_peer's output -----------------------------------------------------------------------

class LineReader:
    """Reads phone_peer's standard output line by line; each line is kept with its JSON."""

    def __init__(self, stream):
        self._cond = threading.Condition()
        self.lines: List[tuple] = []   # (text, parsed object or None)
        self.ended = False
        self._thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._thread.start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            text = raw.decode("utf-8", errors="replace").rstrip("\n")
            try:
                obj = json.loads(text)
            except ValueError:
                obj = None
            with self._cond:
                self.lines.append((text, obj))
                self._cond.notify_all()
        with self._cond:
            self.ended = True
            self._cond.notify_all()

    def wait_event(self, event: str, index: int, timeout: float,
                   cancel: CancelToken = NEVER) -> Optional[dict]:
        """The index-th line (from 0) whose "event" is `event`; None at the end of the output,
        on cancellation or after `timeout` seconds."""
        remove = cancel.on_cancel(self._wake)
        deadline = time.monotonic() + timeout
        try:
            with self._cond:
                while True:
                    found = [o for _, o in self.lines if isinstance(o, dict)
                             and o.get("event") == event]
                    if len(found) > index:
                        return found[index]
                    left = deadline - time.monotonic()
                    if self.ended or cancel.cancelled or left <= 0:
                        return None
                    self._cond.wait(left)
        finally:
            remove()

    def _wake(self):
        with self._cond:
            self._cond.notify_all()

    def join(self, timeout: float):
        self._thread.join(timeout)


# the scripted phone's host -----------------------------------------------------------------

class ScriptedHost(PhoneHost):
    def __init__(self, ctx: Context, lines: LineReader, trace: Trace):
        self.ctx, self.lines, self.trace = ctx, lines, trace
        self.phone_name = ctx.phone_name
        self._prompt = 0

    def certificate(self) -> Optional[bytes]:
        card = self.ctx.scenario.card
        return None if card is None else self.ctx.pki.certificate(card)

    def sign(self, request, peer, progress, cancel):
        self.trace.add("host.sign", request)
        progress("waitingForCard")
        progress("signing")
        signer = self.ctx.scenario.signer
        if isinstance(signer, BaseException):
            raise _fresh(signer)
        card = self.ctx.scenario.card or "holder"
        if signer == "otherDigest":
            return self.ctx.pki.sign(card, self.ctx.other_digest_info)
        return self.ctx.pki.sign(card, request.digest_info)

    def pairing_code(self, peer, attempts_left, cancel):
        if attempts_left == 0:
            return None  # the computer allows no further attempt: this answer is ignored
        index, self._prompt = self._prompt, self._prompt + 1
        shown = self.lines.wait_event("code", index, PEER_TIMEOUT, cancel)
        codes = self.ctx.scenario.codes
        plan = codes[index] if index < len(codes) else None
        if shown is None or not isinstance(shown.get("code"), str):
            return None
        code = shown["code"]
        if plan == "right":
            return code
        if plan == "wrong":
            return "%06d" % ((int(code) + 1) % 1_000_000) if code.isdigit() else "000000"
        if plan == "short":
            return code[:5]
        return None

    def paired(self, peer):
        self.trace.add("paired", peer)

    def connected(self, peer):
        pass


def _fresh(error: BaseException) -> BaseException:
    """A new error of the same value, so that a row's error can be raised in several runs."""
    if isinstance(error, SignerError):
        return SignerError(error.failure.code, error.failure.attempts_left)
    if isinstance(error, CardError):
        return CardError(error.kind, error.remaining)
    return type(error)()


# one run -----------------------------------------------------------------------------------

@dataclass
class Run:
    ctx: Context
    command: List[str]
    lines: List[tuple]
    exit_code: Optional[int]
    stderr: str
    trace: Trace
    deviations: Deviations
    phone_outcome: Optional[BaseException]
    problems: List[str]


def make_context(scenario: Scenario, pki: Pki, seed: int) -> Context:
    rng = W.SeededRandom(seed, "scenario/" + scenario.name)
    computer = W.IdentityKey(rng.key_scalar())
    phone = W.IdentityKey(rng.key_scalar())
    other = W.IdentityKey(rng.key_scalar())
    if scenario.sign == "sha1":
        digest_info = SHA1_PREFIX + rng.random_bytes(20)
    else:
        digest_info = SHA256_PREFIX + rng.random_bytes(32)
    other_digest_info = SHA256_PREFIX + rng.random_bytes(32)
    return Context(scenario, pki, rng, computer, phone, other, COMPUTER_NAME, PHONE_NAME,
                   digest_info, other_digest_info)


def peer_command(peer: str) -> List[str]:
    return [sys.executable, peer] if peer.endswith(".py") else [peer]


def run_scenario(scenario: Scenario, peer: str, pki: Pki, seed: int = 1,
                 env: Optional[dict] = None) -> Run:
    ctx = make_context(scenario, pki, seed)
    problems: List[str] = []
    phone_end, peer_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    fd = peer_end.fileno()
    command = peer_command(peer) + [scenario.mode, "--fd", str(fd),
                                    "--identity", ctx.computer.raw.hex().upper()]
    if scenario.mode == "open":
        key = ctx.phone.public if scenario.phone_key == "own" else ctx.other.public
        command += ["--phone-key", key.hex().upper()]
    command += ["--name", ctx.computer_name]
    if scenario.sign:
        command += ["--sign", ctx.digest_info.hex().upper(), "--cert", pki.path("holder.der")]
    stderr = tempfile.TemporaryFile()
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=stderr, pass_fds=(fd,), env=env)
    peer_end.close()
    lines = LineReader(proc.stdout)
    trace = Trace()
    host = ScriptedHost(ctx, lines, trace)
    link = SocketLink(phone_end, "phone")
    outcome: dict = {}
    deviations = scenario.deviations(ctx)

    def phone():
        try:
            pairing = None
            if scenario.mode == "pair" and scenario.scanned != "none":
                url = lines.wait_event("url", 0, PEER_TIMEOUT)
                pairing = scanned_offer(ctx, url, problems)
            computers = [W.Peer(ctx.computer.public if scenario.knows_computer
                                else ctx.other.public, "Stored name",
                                datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc))]
            serve(link, ctx.phone, computers, pairing, host, ctx.rng, deviations, trace)
            outcome["value"] = None
        except BaseException as e:
            outcome["value"] = e

    thread = threading.Thread(target=phone, name="scripted-phone", daemon=True)
    thread.start()
    try:
        exit_code = proc.wait(PEER_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        exit_code = proc.wait()
        problems.append(f"phone_peer did not exit within {PEER_TIMEOUT:.0f} s (killed)")
    lines.join(PHONE_TIMEOUT)
    proc.stdout.close()
    thread.join(PHONE_TIMEOUT)
    if thread.is_alive():
        problems.append(f"the phone's session did not end within {PHONE_TIMEOUT:.0f} s of "
                        "phone_peer's exit")
        link.close()
        thread.join(PHONE_TIMEOUT)
    link.close()
    link.join(PHONE_TIMEOUT)
    phone_end.close()
    stderr.seek(0)
    err_text = stderr.read().decode("utf-8", errors="replace")
    stderr.close()
    run = Run(ctx, command, list(lines.lines), exit_code, err_text, trace, deviations,
              outcome.get("value"), problems)
    run.problems.extend(check_run(run))
    return run


def scanned_offer(ctx: Context, url_line: Optional[dict], problems: List[str]):
    """The offer the phone reads from phone_peer's URL line (checked against the computer)."""
    if url_line is None or not isinstance(url_line.get("url"), str):
        problems.append("phone_peer printed no url line")
        return None
    offer = W.PairingOffer.from_url(url_line["url"])
    if offer is None:
        problems.append(f"the URL {url_line['url']!r} carries no pairing offer")
        return None
    if offer.computer_key != ctx.computer.public:
        problems.append("the URL's k is not the computer's identity public key")
    if offer.computer_name != W.wire_name(ctx.computer_name):
        problems.append(f"the URL's n reads {offer.computer_name!r}, "
                        f"expected {W.wire_name(ctx.computer_name)!r}")
    if ctx.scenario.scanned == "otherSecret":
        secret = bytes(b ^ 0xFF for b in offer.secret)
        return W.PairingOffer(offer.computer_key, secret, offer.computer_name)
    return offer


# checks ------------------------------------------------------------------------------------

def _same(expected, actual) -> bool:
    return actual is None if expected is None else actual == expected


def check_run(run: Run) -> List[str]:
    return check_output(run) + check_phone(run) + (run.ctx.scenario.check(run)
                                                   if run.ctx.scenario.check else [])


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

    errors = [o for o in objects if "error" in o]
    if s.error is None:
        if errors:
            out.append(f"unexpected error line {errors[0]}")
    else:
        if not objects or "error" not in objects[-1]:
            out.append(f"no error line last; expected {describe_error(s.error)}")
        else:
            line = objects[-1]
            names = s.error["error"]
            names = (names,) if isinstance(names, str) else names
            if line["error"] not in names:
                out.append(f"error {line['error']!r}, expected {describe_error(s.error)}")
            for key, value in s.error.items():
                if key != "error" and not _same(value, line.get(key)):
                    out.append(f"error line {key} is {line.get(key)!r}, expected {value!r}")
        if len(errors) > 1:
            out.append("more than one error line")

    position = {}
    for i, o in enumerate(objects):
        kind = o.get("event") or ("signature" if "signature" in o else
                                  "error" if "error" in o else None)
        position.setdefault(kind, []).append(i)

    sessions = [objects[i] for i in position.get("session", [])]
    if len(sessions) != (1 if s.session else 0):
        out.append(f"{len(sessions)} session lines, expected {1 if s.session else 0}")
    for line in sessions:
        if line.get("phoneName") != W.wire_name(ctx.phone_name):
            out.append(f"session phoneName {line.get('phoneName')!r}, "
                       f"expected {W.wire_name(ctx.phone_name)!r}")
        if "certificate" not in line:
            out.append("the session line has no certificate member")
        want = None if s.card is None else ctx.pki.certificate(s.card)
        got = line.get("certificate")
        got_bytes = W.b64_strict(got) if isinstance(got, str) else None
        if want is None and got is not None:
            out.append("the session line's certificate is not null")
        elif want is not None and got_bytes != want:
            out.append(f"the session line's certificate is not the {s.card} certificate")
        if s.mode == "pair":
            key = line.get("phoneKey")
            if not isinstance(key, str) or key.lower() != ctx.phone.public.hex():
                out.append(f"session phoneKey {key!r}, expected {ctx.phone.public.hex()}")

    signatures = [objects[i] for i in position.get("signature", [])]
    want_signature = bool(s.sign) and s.error is None
    if len(signatures) != (1 if want_signature else 0):
        out.append(f"{len(signatures)} signature lines, expected {int(want_signature)}")
    for line in signatures:
        try:
            signature = bytes.fromhex(line["signature"])
        except (TypeError, ValueError):
            out.append(f"the signature is not hex: {line['signature']!r}")
            continue
        refused = ctx.pki.verify("holder", ctx.digest_info, signature)
        if refused is not None:
            out.append("openssl pkeyutl -verify refuses the signature: " + refused)
        sent = [m.signature for m in run.trace.sent(W.Signature)]
        if signature not in sent:
            out.append("the signature line is not the signature the phone sent")

    if s.mode == "pair":
        if s.scanned != "none" and position.get("url", [None])[0] != 0:
            out.append("the url line is not the first line")
        codes = [objects[i] for i in position.get("code", [])]
        shown = [c.get("attemptsLeft") for c in codes]
        if shown != list(s.prompts):
            out.append(f"code lines with attemptsLeft {shown}, expected {list(s.prompts)}")
        for c in codes:
            if c.get("phone") != W.wire_name(ctx.phone_name):
                out.append(f"code line phone {c.get('phone')!r}, "
                           f"expected {W.wire_name(ctx.phone_name)!r}")
            code = c.get("code")
            if not (isinstance(code, str) and len(code) == 6 and code.isascii()
                    and code.isdigit()):
                out.append(f"code line code {code!r} is not six digits")
        if len({c.get("code") for c in codes}) > 1:
            out.append("the code changed between showings")

    order = [k for k in ("url", "code", "session", "signature", "error") if k in position]
    flat = [k for i in range(len(objects)) for k in order if i in position[k]]
    if flat != sorted(flat, key=order.index):
        out.append(f"lines out of order: {flat}")
    return out


def check_phone(run: Run) -> List[str]:
    """What the phone saw of the computer, and how its session ended."""
    s, ctx, trace = run.ctx.scenario, run.ctx, run.trace
    out: List[str] = []
    got = run.phone_outcome
    if s.phone_ends is None:
        if got is not None:
            out.append(f"the phone's session ended with {got!r}, expected a normal end")
    else:
        kind = getattr(got, "kind", None)
        if kind != s.phone_ends:
            out.append(f"the phone's session ended with {got!r}, expected {s.phone_ends}")

    hellos = trace.received(W.Hello)
    answered = bool(trace.of("answer")) and ("answer", "streamEnded") not in trace.of("fault")
    # The computer says hello once the phone has answered (and, pairing, acknowledged).
    reached = answered and (s.mode == "open" or (bool(trace.of("paired"))
                                                  and run.deviations.pairing_ack is None))
    if reached and len(hellos) != 1:
        out.append(f"the phone received {len(hellos)} hello messages, expected 1")
    if not reached and hellos and ("answer", "streamEnded") not in trace.of("fault"):
        out.append("the phone received hello before the pairing was confirmed")
    for m in trace.received():
        if isinstance(m, W.Failure) and s.mode == "pair" and m.id == "pair":
            continue
        if not isinstance(m, (W.Hello, W.Sign, W.Pair, W.Paired)):
            out.append(f"the phone received an unexpected {m!r}"[:300])
    for hello in hellos:
        if hello.name != W.wire_name(ctx.computer_name):
            out.append(f"hello name {hello.name!r}, expected {W.wire_name(ctx.computer_name)!r}")
        if hello.version != W.PROTOCOL_VERSION:
            out.append(f"hello version {hello.version}, expected {W.PROTOCOL_VERSION}")

    signs = trace.received(W.Sign)
    reaches = s.sign_reaches_phone
    if reaches == "auto":
        reaches = bool(s.sign) and s.session
    if reaches is not None and len(signs) != (1 if reaches else 0):
        out.append(f"the phone received {len(signs)} sign requests, expected {int(reaches)}")
    for sign in signs:
        q = sign.request
        if not q.is_well_formed:
            out.append(f"the sign request is not well formed: {q}")
        if q.certificate_sha256 != certificate_digest_text(ctx.pki.certificate("holder")):
            out.append("the sign request's certificateSHA256 is not the holder certificate's")
        if q.digest_info != ctx.digest_info:
            out.append("the sign request's digestInfo is not the one given with --sign")

    if s.mode == "pair":
        for pair in trace.received(W.Pair):
            if pair.name != W.wire_name(ctx.computer_name):
                out.append(f"pair name {pair.name!r}, expected {W.wire_name(ctx.computer_name)!r}")
        wrong = [m.failure.attempts_left for m in trace.received(W.Failure)
                 if m.failure.code == "wrongCode"]
        if wrong != list(s.wire_attempts):
            out.append(f"wrongCode replies with attempts {wrong}, expected {list(s.wire_attempts)}")
        asked = trace.of("host.pairingCode")
        want = list(s.prompts if s.host_prompts is None else s.host_prompts)
        if asked != want:
            out.append(f"the phone asked for the code with attempts {asked}, expected {want}")
        for peer in trace.of("paired"):
            if peer.key != ctx.computer.public or peer.name != W.wire_name(ctx.computer_name):
                out.append(f"the phone paired with {peer}, not this computer")
        confirmed = bool(trace.of("paired"))
        want_confirmed = "right" in s.codes
        if confirmed != want_confirmed:
            out.append("the pairing was " + ("" if confirmed else "not ") + "confirmed on the "
                       "phone, expected " + ("confirmed" if want_confirmed else "not"))
    return out


# the command ---------------------------------------------------------------------------------

def run_parallel(run_one: Callable, chosen: Sequence, jobs: int = 1):
    """Runs each chosen row, `jobs` at a time (each has its own socket pair and programs), and
    yields the results in table order."""
    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        yield from pool.map(run_one, chosen)


def select_rows(rows: Sequence, names: Sequence[str], what: str = "scenario") -> list:
    """The rows with these names (all of them without names), in the order named."""
    if not names:
        return list(rows)
    by_name = {r.name: r for r in rows}
    unknown = [n for n in names if n not in by_name]
    if unknown:
        raise KeyError(f"no {what} named " + ", ".join(unknown))
    return [by_name[n] for n in names]


def run_all(chosen: Sequence[Scenario], peer: str, pki: Pki, seed: int = 1, jobs: int = 1,
            env: Optional[dict] = None):
    yield from run_parallel(lambda s: run_scenario(s, peer, pki, seed, env), chosen, jobs)


def select(names: Sequence[str]) -> List[Scenario]:
    return select_rows(SCENARIOS, names)


def expected_lines(s: Scenario) -> str:
    """The lines phone_peer prints before any error line, in order."""
    lines = []
    if s.mode == "pair":
        lines.append("url")
        lines += ["code(" + ("null" if a is None else str(a)) + ")" for a in s.prompts]
    if s.session:
        lines.append("session" + ("+phoneKey" if s.mode == "pair" else ""))
    if s.sign and s.error is None:
        lines.append("signature")
    return ", ".join(lines) or "nothing"


def markdown_table() -> str:
    rows = ["| scenario | mode | --sign | card | what the phone does | phone_peer prints | "
            "and ends with |", "|---|---|---|---|---|---|---|"]
    for s in SCENARIOS:
        rows.append(f"| `{s.name}` | {s.mode} | {s.sign or '-'} | {s.card or 'none'} | {s.shows} "
                    f"| {expected_lines(s)} | {describe_error(s.error)} |")
    return "\n".join(rows) + "\n"


def report_lines(name: str, problems: List[str], command: List[str], lines: List[tuple],
                 stderr: str) -> List[str]:
    """The head of a run's report: its verdict, problems, command line, output, standard error."""
    body = [f"{'FAIL' if problems else 'ok'} {name}"] + [f"  problem: {p}" for p in problems]
    body.append("  command: " + shlex.join(command))
    body += [f"  stdout: {text}" for text, _ in lines]
    body += [f"  stderr: {line}" for line in stderr.splitlines()[-20:]]
    return body


def report(run: Run, verbose: bool) -> str:
    name = run.ctx.scenario.name
    if not run.problems and not verbose:
        return f"ok {name}"
    head, *body = report_lines(name, run.problems, run.command, run.lines, run.stderr)
    body.append(f"  phone: {run.phone_outcome!r}")
    for kind, value in run.trace.items:
        if kind in ("received", "sent", "fault", "refused", "host.pairingCode", "typed",
                    "signError", "sendFailed"):
            body.append(f"  phone {kind}: {value!r}"[:400])
    return "\n".join([head] + body)
