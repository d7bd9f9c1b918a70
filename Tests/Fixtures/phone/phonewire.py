"""Wire core of the phone signer, both ends: keys, record channel, handshakes, pairing code,
messages and their JSON form, text rules, the pairing URL and the record framing.

Written from the protocol's description alone, as a counterpart for the library's own code: a
computer built on the library and this module must agree byte for byte. Every random draw
(ephemeral keys, secrets, nonces) goes through a `RandomSource`, so that a run can be replayed.
The computer's side (`ComputerHandshake`, `ComputerPairing`) and the phone's side
(`PhoneHandshake`) share nothing but the primitives below. See README.md.
"""

import base64
import ctypes
import ctypes.util
import hashlib
import hmac as _hmac
import json
import math
import os
import re
import threading
import unicodedata
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import List, Optional, Sequence, Tuple, Union

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# constants ---------------------------------------------------------------------------------

PROTOCOL_LABEL = b"orlenda-phone-signer/1"
LABEL_M1 = b"m1"
LABEL_SESSION = b"session"
LABEL_PAIR_M2 = b"pair-m2"
LABEL_PAIR_SESSION = b"pair-session"
LABEL_PAIR_CODE = b"pair-code"
COMMIT_TAG = b"pair-commit"
ZERO_NONCE = bytes(12)

PROTOCOL_VERSION = 1
MAX_MESSAGE_BYTES = 15360
MAX_DOCUMENTS = 50
MAX_DOCUMENT_NAME_LENGTH = 64
MAX_NAME_LENGTH = 200
PAIRING_CODE_LENGTH = 6
PAIRING_CODE_ATTEMPTS = 3
BATCH_IDLE_LIMIT = 300.0
MAX_RECORD_BYTES = 16384
SECRET_BYTES = 16
JSON_MAX_DEPTH = 32           # nested objects and arrays, the outer object counting as 1

OFFER_RECONNECT = 0x01
ANSWER_RECONNECT = 0x02
OFFER_PAIRING = 0x11
ANSWER_PAIRING = 0x12
REFUSAL = 0x0F
RECORD_TYPE = 0x20

OFFER_BYTES = 82
ANSWER_BYTES = 50
PAIRING_OFFER_BYTES = 66
PAIRING_ANSWER_MIN = 84
PAIRING_ANSWER_MAX = 883

P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

COMPUTER = "computer"
PHONE = "phone"

STAGES = ("waitingForApproval", "waitingForCard", "signing")
FAILURE_CODES = ("declined", "cancelled", "busy", "noCard", "cardChanged", "wrongPIN",
                 "pinBlocked", "cardError", "connectionLost", "invalidRequest", "unsupported",
                 "wrongCode")

SHA256_DIGEST_INFO_PREFIX = bytes.fromhex("3031300D060960864801650304020105000420")
SHA1_DIGEST_INFO_PREFIX = bytes.fromhex("3021300906052B0E03021A05000414")


# failures ----------------------------------------------------------------------------------

class HandshakeFailure(Exception):
    """`malformed`, `unknownPeer` or `authenticationFailed`; carries no text for the user."""

    KINDS = ("malformed", "unknownPeer", "authenticationFailed")

    def __init__(self, kind: str):
        assert kind in self.KINDS
        super().__init__(kind)
        self.kind = kind

    def __eq__(self, other):
        return isinstance(other, HandshakeFailure) and other.kind == self.kind

    def __hash__(self):
        return hash(("HandshakeFailure", self.kind))


class CodingFailure(Exception):
    """`malformed` or `tooLarge`, with no hint of which rule failed."""

    KINDS = ("malformed", "tooLarge")

    def __init__(self, kind: str):
        assert kind in self.KINDS
        super().__init__(kind)
        self.kind = kind


class JSONWriterError(Exception):
    """The JSON writer could not write a text (one that is not valid Unicode)."""


class FramingFailure(Exception):
    """The record stream's one failure, `oversized`."""

    def __init__(self):
        super().__init__("oversized")
        self.kind = "oversized"


def malformed() -> HandshakeFailure:
    return HandshakeFailure("malformed")


def unknown_peer() -> HandshakeFailure:
    return HandshakeFailure("unknownPeer")


def authentication_failed() -> HandshakeFailure:
    return HandshakeFailure("authenticationFailed")


# randomness --------------------------------------------------------------------------------

def valid_scalar(raw: bytes) -> bool:
    return len(raw) == 32 and 0 < int.from_bytes(raw, "big") < P256_ORDER


class RandomSource:
    """Where every random value of a handshake comes from. `key_scalar` gives the private
    scalar of a fresh key pair, `random_bytes` the secrets and nonces."""

    def key_scalar(self) -> bytes:
        raise NotImplementedError

    def random_bytes(self, count: int) -> bytes:
        raise NotImplementedError


class SystemRandom(RandomSource):
    def key_scalar(self) -> bytes:
        while True:
            raw = os.urandom(32)
            if valid_scalar(raw):
                return raw

    def random_bytes(self, count: int) -> bytes:
        return os.urandom(count)


class SeededRandom(RandomSource):
    """A reproducible stream: SHA-256 of a domain text, the seed and a block counter."""

    def __init__(self, seed: int, domain: str = "phoneref"):
        self._prefix = domain.encode() + b"\x00" + str(seed).encode() + b"\x00"
        self._counter = 0
        self._pool = b""

    def random_bytes(self, count: int) -> bytes:
        while len(self._pool) < count:
            self._pool += hashlib.sha256(self._prefix + self._counter.to_bytes(8, "big")).digest()
            self._counter += 1
        out, self._pool = self._pool[:count], self._pool[count:]
        return out

    def key_scalar(self) -> bytes:
        while True:
            raw = self.random_bytes(32)
            if valid_scalar(raw):
                return raw

    def below(self, bound: int) -> int:
        """A uniform integer in [0, bound)."""
        if bound <= 1:
            return 0
        size = (bound.bit_length() + 7) // 8 + 1
        limit = (256 ** size // bound) * bound
        while True:
            value = int.from_bytes(self.random_bytes(size), "big")
            if value < limit:
                return value % bound

    def between(self, low: int, high: int) -> int:
        return low + self.below(high - low + 1)

    def choice(self, items: Sequence):
        return items[self.below(len(items))]

    def chance(self, numerator: int, denominator: int) -> bool:
        return self.below(denominator) < numerator


class ScriptedRandom(RandomSource):
    """Hands out given draws in order: ("key", scalar) and ("bytes", value) entries."""

    def __init__(self, draws: Sequence[Tuple[str, bytes]]):
        self._draws = list(draws)

    def _next(self, kind: str, count: Optional[int] = None) -> bytes:
        if not self._draws:
            raise RuntimeError(f"no scripted draw left for {kind}")
        got_kind, value = self._draws.pop(0)
        if got_kind != kind or (count is not None and len(value) != count):
            raise RuntimeError(f"scripted draw is {got_kind} of {len(value)} bytes, "
                               f"wanted {kind}" + (f" of {count}" if count is not None else ""))
        return value

    def key_scalar(self) -> bytes:
        return self._next("key", 32)

    def random_bytes(self, count: int) -> bytes:
        return self._next("bytes", count)

    @property
    def left(self) -> int:
        return len(self._draws)


class RecordingRandom(RandomSource):
    """Passes draws through from another source and keeps them in order."""

    def __init__(self, inner: RandomSource):
        self.inner = inner
        self.draws: List[Tuple[str, bytes]] = []

    def key_scalar(self) -> bytes:
        raw = self.inner.key_scalar()
        self.draws.append(("key", raw))
        return raw

    def random_bytes(self, count: int) -> bytes:
        value = self.inner.random_bytes(count)
        self.draws.append(("bytes", value))
        return value


# key wrappers ------------------------------------------------------------------------------

def sha256(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def hmac_sha256(key: bytes, data: bytes) -> bytes:
    return _hmac.new(key, data, hashlib.sha256).digest()


def hkdf(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def aead_seal(plaintext: bytes, key: bytes, nonce: bytes, associated_data: bytes) -> bytes:
    if len(key) != 32 or len(nonce) != 12:
        raise malformed()
    try:
        return AESGCM(key).encrypt(nonce, plaintext, associated_data)
    except Exception:
        raise authentication_failed()


def aead_open(sealed: bytes, key: bytes, nonce: bytes, associated_data: bytes) -> bytes:
    # Every failure on opening is an authentication failure, lengths included.
    if len(key) != 32 or len(nonce) != 12 or len(sealed) < 16:
        raise authentication_failed()
    try:
        return AESGCM(key).decrypt(nonce, sealed, associated_data)
    except (InvalidTag, ValueError):
        raise authentication_failed()


def public_point(point: bytes) -> ec.EllipticCurvePublicKey:
    """A received compressed point, checked: 33 bytes, prefix 02 or 03, on the curve."""
    if len(point) != 33 or point[0] not in (2, 3):
        raise malformed()
    try:
        return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes(point))
    except ValueError:
        raise malformed()


def check_point(point: bytes) -> bytes:
    public_point(point)
    return bytes(point)


class ECKey:
    """A P-256 key pair: `raw` (32-byte scalar) and `public` (33-byte compressed point)."""

    def __init__(self, raw: bytes):
        if not valid_scalar(bytes(raw)):
            raise malformed()
        self.raw = bytes(raw)
        self._private = ec.derive_private_key(int.from_bytes(self.raw, "big"), ec.SECP256R1())
        self.public = self._private.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)

    @classmethod
    def generate(cls, rng: RandomSource) -> "ECKey":
        raw = rng.key_scalar()
        if not valid_scalar(raw):
            raise RuntimeError("the random source gave an invalid scalar")
        return cls(raw)

    def shared_secret(self, peer: bytes) -> bytes:
        key = public_point(peer)
        try:
            return self._private.exchange(ec.ECDH(), key)
        except Exception:
            raise authentication_failed()


class IdentityKey:
    """The long-term identity of a computer or a phone."""

    def __init__(self, raw: bytes):
        self.key = ECKey(raw)

    @classmethod
    def generate(cls, rng: RandomSource) -> "IdentityKey":
        return cls(rng.key_scalar())

    @property
    def raw(self) -> bytes:
        return self.key.raw

    @property
    def public(self) -> bytes:
        return self.key.public

    def shared_secret(self, peer: bytes) -> bytes:
        return self.key.shared_secret(peer)


# record channel ----------------------------------------------------------------------------

def record_nonce(counter: int) -> bytes:
    return bytes(4) + counter.to_bytes(8, "big")


class Channel:
    """The established channel of one session: each message one record, 0x20 || GCM output,
    nonce from the direction's counter, the handshake's transcript hash as additional data."""

    def __init__(self, material: bytes, role: str, transcript_hash: bytes):
        assert len(material) == 64 and role in (COMPUTER, PHONE)
        if role == COMPUTER:
            self.send_key, self.receive_key = material[:32], material[32:]
        else:
            self.send_key, self.receive_key = material[32:], material[:32]
        self.role = role
        self.associated_data = bytes(transcript_hash)
        self.sent = 0
        self.received = 0
        self._lock = threading.Lock()

    def seal_plaintext(self, plaintext: bytes) -> bytes:
        with self._lock:
            if self.sent >= 2 ** 64 - 1:
                raise SystemExit("phone signer: send counter exhausted")
            sealed = aead_seal(plaintext, self.send_key, record_nonce(self.sent),
                               self.associated_data)
            self.sent += 1
        return bytes([RECORD_TYPE]) + sealed

    def open_plaintext(self, record: bytes) -> bytes:
        if len(record) < 17 or record[0] != RECORD_TYPE:
            raise malformed()
        with self._lock:
            plaintext = aead_open(record[1:], self.receive_key, record_nonce(self.received),
                                  self.associated_data)
            self.received += 1
        return plaintext

    def seal(self, message: "Message") -> bytes:
        return self.seal_plaintext(encode(message))

    def open(self, record: bytes) -> "Message":
        return decode(self.open_plaintext(record))


# handshake with a paired phone -------------------------------------------------------------

class ComputerHandshake:
    """The computer's side of reconnecting to a paired phone. `trace` keeps the derived values
    (for transcripts and tests; a real computer would not keep them)."""

    def __init__(self, identity: IdentityKey, phone_key: bytes, rng: RandomSource):
        self.identity = identity
        self.ephemeral = ECKey.generate(rng)
        self.phone_key = check_point(phone_key)
        e_c = self.ephemeral.public
        self.es = self.ephemeral.shared_secret(self.phone_key)
        salt1 = sha256(PROTOCOL_LABEL + b"\x01" + e_c)
        k1 = hkdf(self.es, salt1, LABEL_M1, 32)
        computer_hash = sha256(identity.public)
        self.offer = bytes([OFFER_RECONNECT]) + e_c + aead_seal(computer_hash, k1, ZERO_NONCE, e_c)
        self.trace = {"E_c": e_c, "es": self.es, "salt1": salt1, "k1": k1,
                      "computerHash": computer_hash, "offer": self.offer}

    def finish(self, answer: bytes) -> Channel:
        if len(answer) > 0 and answer[0] == REFUSAL:
            raise unknown_peer()
        if len(answer) != ANSWER_BYTES or answer[0] != ANSWER_RECONNECT:
            raise malformed()
        e_p = check_point(answer[1:34])
        t = sha256(PROTOCOL_LABEL + self.offer + b"\x02" + e_p)
        ss = self.identity.shared_secret(self.phone_key)
        ee = self.ephemeral.shared_secret(e_p)
        se = self.identity.shared_secret(e_p)
        okm = hkdf(self.es + ss + ee + se, t, LABEL_SESSION, 96)
        aead_open(answer[34:50], okm[:32], ZERO_NONCE, t)
        self.trace.update({"E_p": e_p, "T": t, "ss": ss, "ee": ee, "se": se, "OKM": okm})
        return Channel(okm[32:], COMPUTER, t)


@dataclass
class PhoneAnswer:
    answer: bytes
    channel: Channel
    computer: bytes
    trace: dict


class PhoneHandshake:
    """The phone's side of both handshakes; keeps no state between offer and answer."""

    @staticmethod
    def is_pairing_offer(record: bytes) -> bool:
        return len(record) > 0 and record[0] == OFFER_PAIRING

    @staticmethod
    def answer(offer: bytes, identity: IdentityKey, computers: Sequence[bytes],
               rng: RandomSource) -> PhoneAnswer:
        # The fresh ephemeral key is drawn first, whatever the offer holds.
        ephemeral = ECKey.generate(rng)
        if len(offer) != OFFER_BYTES or offer[0] != OFFER_RECONNECT:
            raise malformed()
        e_c = check_point(offer[1:34])
        es = identity.shared_secret(e_c)
        salt1 = sha256(PROTOCOL_LABEL + b"\x01" + e_c)
        k1 = hkdf(es, salt1, LABEL_M1, 32)
        computer_hash = aead_open(offer[34:82], k1, ZERO_NONCE, e_c)
        matched = next((bytes(c) for c in computers if sha256(bytes(c)) == computer_hash), None)
        if matched is None:
            raise unknown_peer()
        check_point(matched)
        e_p = ephemeral.public
        t = sha256(PROTOCOL_LABEL + offer + b"\x02" + e_p)
        ss = identity.shared_secret(matched)
        ee = ephemeral.shared_secret(e_c)
        se = ephemeral.shared_secret(matched)
        okm = hkdf(es + ss + ee + se, t, LABEL_SESSION, 96)
        tag = aead_seal(b"", okm[:32], ZERO_NONCE, t)
        answer = bytes([ANSWER_RECONNECT]) + e_p + tag
        trace = {"E_c": e_c, "E_p": e_p, "es": es, "salt1": salt1, "k1": k1,
                 "computerHash": computer_hash, "T": t, "ss": ss, "ee": ee, "se": se,
                 "OKM": okm, "answer": answer}
        return PhoneAnswer(answer, Channel(okm[32:], PHONE, t), matched, trace)

    @staticmethod
    def answer_pairing(offer: bytes, identity: IdentityKey, pairing: "PairingOffer",
                       phone_name: str, rng: RandomSource) -> "PhonePairingAnswer":
        ephemeral = ECKey.generate(rng)
        if len(offer) != PAIRING_OFFER_BYTES or offer[0] != OFFER_PAIRING:
            raise malformed()
        e_c = check_point(offer[1:34])
        computer_key = check_point(pairing.computer_key)
        e_p = ephemeral.public
        t = sha256(PROTOCOL_LABEL + offer + b"\x12" + e_p)
        ee = ephemeral.shared_secret(e_c)
        es = ephemeral.shared_secret(computer_key)
        k2 = hkdf(pairing.secret + ee + es, t, LABEL_PAIR_M2, 32)
        sealed = aead_seal(identity.public + utf8(wire_name(phone_name)), k2, ZERO_NONCE, t)
        t2 = sha256(t + sealed)
        se = identity.shared_secret(e_c)
        ikm = pairing.secret + ee + es + se
        material = hkdf(ikm, t2, LABEL_PAIR_SESSION, 64)
        code_key = hkdf(ikm, t2, LABEL_PAIR_CODE, 32)
        answer = bytes([ANSWER_PAIRING]) + e_p + sealed
        check = PairingCheck(commitment=offer[34:66], point=e_c, key=code_key)
        trace = {"E_c": e_c, "E_p": e_p, "T": t, "ee": ee, "es": es, "se": se, "k2": k2,
                 "T2": t2, "material": material, "codeKey": code_key, "answer": answer}
        return PhonePairingAnswer(answer, Channel(material, PHONE, t2), check, trace)


# pairing -----------------------------------------------------------------------------------

def pairing_code(key: bytes, data: bytes) -> str:
    return code_from_mac(hmac_sha256(key, data))


def code_from_mac(mac: bytes) -> str:
    return "%06d" % (int.from_bytes(mac[:8], "big") % 1_000_000)


def commitment(point: bytes, nonce: bytes) -> bytes:
    return sha256(PROTOCOL_LABEL + COMMIT_TAG + point + nonce)


@dataclass
class PairingCheck:
    commitment: bytes
    point: bytes
    key: bytes

    def accepts(self, code: str, nonce: bytes) -> bool:
        if not _hmac.compare_digest(commitment(self.point, bytes(nonce)), self.commitment):
            return False
        return pairing_code(self.key, bytes(nonce)) == code


@dataclass
class PhonePairingAnswer:
    answer: bytes
    channel: Channel
    check: PairingCheck
    trace: dict


@dataclass
class PairingResult:
    channel: Channel
    phone_key: bytes
    phone_name: str
    code: str
    nonce: bytes


class ComputerPairing:
    """The computer's side of pairing a new phone; draws the ephemeral key, then the secret,
    then the nonce."""

    def __init__(self, identity: IdentityKey, computer_name: str, rng: RandomSource):
        self.identity = identity
        self.ephemeral = ECKey.generate(rng)
        secret = rng.random_bytes(SECRET_BYTES)
        self.nonce = rng.random_bytes(16)
        self.pairing = PairingOffer(identity.public, secret, computer_name)
        e_c = self.ephemeral.public
        self.commitment = commitment(e_c, self.nonce)
        self.offer = bytes([OFFER_PAIRING]) + e_c + self.commitment
        self.trace = {"E_c": e_c, "commitment": self.commitment, "offer": self.offer}

    def finish(self, answer: bytes) -> PairingResult:
        if len(answer) > 0 and answer[0] == REFUSAL:
            raise unknown_peer()
        if not PAIRING_ANSWER_MIN <= len(answer) <= PAIRING_ANSWER_MAX \
                or answer[0] != ANSWER_PAIRING:
            raise malformed()
        e_p = check_point(answer[1:34])
        sealed = answer[34:]
        t = sha256(PROTOCOL_LABEL + self.offer + b"\x12" + e_p)
        ee = self.ephemeral.shared_secret(e_p)
        es = self.identity.shared_secret(e_p)
        secret = self.pairing.secret
        k2 = hkdf(secret + ee + es, t, LABEL_PAIR_M2, 32)
        plaintext = aead_open(sealed, k2, ZERO_NONCE, t)
        if len(plaintext) < 34:
            raise malformed()
        try:
            name = plaintext[33:].decode("utf-8")
        except UnicodeDecodeError:
            raise malformed()
        if not name or scalar_count(name) > MAX_NAME_LENGTH:
            raise malformed()
        t2 = sha256(t + sealed)
        phone_key = check_point(plaintext[:33])
        se = self.ephemeral.shared_secret(phone_key)
        ikm = secret + ee + es + se
        material = hkdf(ikm, t2, LABEL_PAIR_SESSION, 64)
        code_key = hkdf(ikm, t2, LABEL_PAIR_CODE, 32)
        mac = hmac_sha256(code_key, self.nonce)
        code = code_from_mac(mac)
        self.trace.update({"E_p": e_p, "T": t, "ee": ee, "es": es, "se": se, "k2": k2,
                           "T2": t2, "material": material, "codeKey": code_key,
                           "codeMAC": mac})
        # The name is shown on this screen and stored: cleaned as every received name is.
        return PairingResult(Channel(material, COMPUTER, t2), phone_key, wire_name(name), code,
                             self.nonce)


# text rules --------------------------------------------------------------------------------

_WHITE_CATEGORIES = ("Zs", "Zl", "Zp")
_WHITE_EXTRA = frozenset("\t\n\x0b\x0c\r\x85")


def utf8(text: str) -> bytes:
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        raise JSONWriterError("text is not valid Unicode")


def text_from_bytes(data: bytes) -> str:
    """Bytes read as text the way the text rules read them: each bad sequence one U+FFFD."""
    return data.decode("utf-8", "replace")


def scalar_count(text: str) -> int:
    return len(text)


def is_control(ch: str) -> bool:
    return unicodedata.category(ch) in ("Cc", "Cf")


def is_white(ch: str) -> bool:
    return ch in _WHITE_EXTRA or unicodedata.category(ch) in _WHITE_CATEGORIES


def visible(text: str) -> str:
    return "".join(ch for ch in text if not is_control(ch))


def document_name(name: str) -> str:
    v = visible(name)
    if not v:
        return "-"
    if len(v) <= MAX_DOCUMENT_NAME_LENGTH:
        return v
    return v[:40] + "\u2026" + v[-23:]


def display_name(name: str) -> str:
    return visible(name)[:MAX_NAME_LENGTH]


def wire_name(name: str) -> str:
    v = display_name(name)
    start, end = 0, len(v)
    while start < end and is_white(v[start]):
        start += 1
    while end > start and is_white(v[end - 1]):
        end -= 1
    return v[start:end] or "-"


def clean_origin(origin: str) -> str:
    return visible(origin)[:MAX_NAME_LENGTH]


class _ICU:
    """Grapheme clusters as ICU counts them (the count the pairing URL's name is limited by)."""

    _lib = None
    _suffix = None

    @classmethod
    def _load(cls):
        if cls._lib is not None:
            return
        path = ctypes.util.find_library("icuuc") or "libicuuc.so"
        lib = ctypes.CDLL(path)
        for suffix in [""] + ["_%d" % v for v in range(90, 40, -1)]:
            if hasattr(lib, "ubrk_open" + suffix):
                cls._suffix = suffix
                break
        else:
            raise RuntimeError("ICU's break iterator is not available")
        cls._lib = lib
        f = cls._fn
        f("ubrk_open").restype = ctypes.c_void_p
        f("ubrk_open").argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p,
                                   ctypes.c_int32, ctypes.POINTER(ctypes.c_int)]
        f("ubrk_first").argtypes = [ctypes.c_void_p]
        f("ubrk_first").restype = ctypes.c_int32
        f("ubrk_next").argtypes = [ctypes.c_void_p]
        f("ubrk_next").restype = ctypes.c_int32
        f("ubrk_close").argtypes = [ctypes.c_void_p]

    @classmethod
    def _fn(cls, name):
        return getattr(cls._lib, name + cls._suffix)

    @classmethod
    def graphemes(cls, text: str) -> int:
        if not text:
            return 0
        cls._load()
        units = text.encode("utf-16-le", "surrogatepass")
        buffer = ctypes.create_string_buffer(units, len(units))
        status = ctypes.c_int(0)
        it = cls._fn("ubrk_open")(0, b"", buffer, len(units) // 2, ctypes.byref(status))
        if status.value > 0 or not it:
            raise RuntimeError("ICU could not open a break iterator")
        try:
            count = 0
            cls._fn("ubrk_first")(it)
            while cls._fn("ubrk_next")(it) != -1:
                count += 1
            return count
        finally:
            cls._fn("ubrk_close")(it)


def grapheme_count(text: str) -> int:
    return _ICU.graphemes(text)


# message set -------------------------------------------------------------------------------

@dataclass(frozen=True)
class SignerFailure:
    code: str
    attempts_left: Optional[int] = None


@dataclass(frozen=True)
class SignRequest:
    id: str
    batch: str
    index: int
    documents: Tuple[str, ...]
    origin: Optional[str]
    certificate_sha256: str
    digest_info: bytes

    @classmethod
    def make(cls, id: str, batch: str, index: int, documents: Sequence[str],
             origin: Optional[str], certificate_sha256: str, digest_info: bytes) -> "SignRequest":
        """The cleaning initialiser."""
        docs = tuple(document_name(d) for d in list(documents)[:MAX_DOCUMENTS])
        return cls(id, batch, index, docs, None if origin is None else clean_origin(origin),
                   certificate_sha256.lower(), bytes(digest_info))

    @property
    def is_well_formed(self) -> bool:
        if not 1 <= len(utf8(self.id)) <= 64 or not 1 <= len(utf8(self.batch)) <= 64:
            return False
        if not 1 <= len(self.documents) <= MAX_DOCUMENTS:
            return False
        if not 0 <= self.index < len(self.documents):
            return False
        if any(not d or len(d) > MAX_DOCUMENT_NAME_LENGTH for d in self.documents):
            return False
        if self.origin is not None and len(self.origin) > MAX_NAME_LENGTH:
            return False
        if len(self.certificate_sha256) != 64 or not all(map(is_hex_digit,
                                                              self.certificate_sha256)):
            return False
        return digest_algorithm(self.digest_info) is not None


def is_hex_digit(ch: str) -> bool:
    o = ord(ch)
    return (ch in "0123456789abcdefABCDEF" or 0xFF10 <= o <= 0xFF19 or 0xFF21 <= o <= 0xFF26
            or 0xFF41 <= o <= 0xFF46)


def digest_algorithm(digest_info: bytes) -> Optional[str]:
    if len(digest_info) == 51 and digest_info.startswith(SHA256_DIGEST_INFO_PREFIX):
        return "sha256"
    if len(digest_info) == 35 and digest_info.startswith(SHA1_DIGEST_INFO_PREFIX):
        return "sha1"
    return None


@dataclass(frozen=True)
class Hello:
    name: str
    version: int


@dataclass(frozen=True)
class Identity:
    certificate: Optional[bytes]
    name: str


@dataclass(frozen=True)
class Pair:
    name: str


@dataclass(frozen=True)
class PairingCode:
    code: str


@dataclass(frozen=True)
class Paired:
    nonce: Optional[bytes]


@dataclass(frozen=True)
class Sign:
    request: SignRequest


@dataclass(frozen=True)
class Progress:
    id: str
    stage: str


@dataclass(frozen=True)
class Signature:
    id: str
    signature: bytes
    certificate: bytes


@dataclass(frozen=True)
class Failure:
    id: str
    failure: SignerFailure


@dataclass(frozen=True)
class Cancel:
    id: str


Message = Union[Hello, Identity, Pair, PairingCode, Paired, Sign, Progress, Signature, Failure,
                Cancel]

WIRE_TYPES = {Hello: "hello", Identity: "identity", Pair: "pair", PairingCode: "pairCode",
              Paired: "paired", Sign: "sign", Progress: "progress", Signature: "signature",
              Failure: "failure", Cancel: "cancel"}


def b64(data: bytes) -> str:
    return base64.b64encode(bytes(data)).decode("ascii")


_B64_STRICT = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?\Z")


def b64_strict(text: str) -> Optional[bytes]:
    """Standard base64 with its padding; anything else (white space included) is no value.
    Bits after the last whole byte are not checked."""
    if not _B64_STRICT.match(text):
        return None
    return base64.b64decode(text)


def wire_record(message: Message) -> dict:
    r = {"type": WIRE_TYPES[type(message)]}
    m = message
    if isinstance(m, Hello):
        r["name"] = wire_name(m.name)
        r["version"] = m.version
    elif isinstance(m, Identity):
        if m.certificate is not None:
            r["certificate"] = b64(m.certificate)
        r["name"] = wire_name(m.name)
    elif isinstance(m, Pair):
        r["name"] = wire_name(m.name)
    elif isinstance(m, PairingCode):
        r["code"] = m.code
    elif isinstance(m, Paired):
        if m.nonce is not None:
            r["nonce"] = b64(m.nonce)
    elif isinstance(m, Sign):
        q = m.request
        r.update({"id": q.id, "batch": q.batch, "index": q.index, "documents": list(q.documents),
                  "certificateSHA256": q.certificate_sha256, "digestInfo": b64(q.digest_info)})
        if q.origin is not None:
            r["origin"] = q.origin
    elif isinstance(m, Progress):
        r["id"] = m.id
        r["stage"] = m.stage
    elif isinstance(m, Signature):
        r.update({"id": m.id, "signature": b64(m.signature), "certificate": b64(m.certificate)})
    elif isinstance(m, Failure):
        r["id"] = m.id
        r["code"] = m.failure.code
        if m.failure.attempts_left is not None:
            r["attemptsLeft"] = m.failure.attempts_left
    elif isinstance(m, Cancel):
        r["id"] = m.id
    else:
        raise TypeError("not a message")
    return r


def json_text(record: dict) -> bytes:
    """Sorted keys, no white space, other characters as UTF-8, and "/" written as "\\/" (a "/"
    can only stand inside a string here, so the plain replacement is exact)."""
    text = json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return utf8(text.replace("/", "\\/"))


def encode(message: Message) -> bytes:
    data = json_text(wire_record(message))
    if len(data) > MAX_MESSAGE_BYTES:
        raise CodingFailure("tooLarge")
    return data


# decoding

class _Big:
    """A number literal that is valid JSON but no integer of the wire's sizes."""


_INT_KEYS = {"version": 64, "index": 64, "attemptsLeft": 32}
_TEXT_KEYS = ("type", "name", "id", "batch", "origin", "certificateSHA256", "stage", "code")
_BYTES_KEYS = ("certificate", "digestInfo", "signature", "nonce")


def _bad():
    return CodingFailure("malformed")


def _parse_int(text: str):
    if len(text.lstrip("-")) > 20:
        if not math.isfinite(float(text)):
            raise ValueError("number out of range")
        return _Big()
    return int(text)


def _parse_float(text: str):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError("number out of range")
    return value


def _reject_constant(name: str):
    raise ValueError("not JSON: " + name)


def _nesting_depth(text: str) -> int:
    depth = deepest = 0
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif ch in "]}":
            depth -= 1
    return deepest


def _all_unicode(value) -> bool:
    if isinstance(value, str):
        try:
            value.encode("utf-8")
            return True
        except UnicodeEncodeError:
            return False
    if isinstance(value, list):
        return all(_all_unicode(v) for v in value)
    if isinstance(value, dict):
        return all(_all_unicode(k) and _all_unicode(v) for k, v in value.items())
    return True


def parse_json_object(data: bytes) -> dict:
    """Strict JSON: UTF-8 without a byte-order mark, one object, no NaN or Infinity, numbers a
    double can hold, no lone surrogates, at most JSON_MAX_DEPTH levels; last duplicate wins."""
    try:
        text = bytes(data).decode("utf-8")
    except UnicodeDecodeError:
        raise _bad()
    if _nesting_depth(text) > JSON_MAX_DEPTH:
        raise _bad()
    try:
        value = json.loads(text, parse_int=_parse_int, parse_float=_parse_float,
                           parse_constant=_reject_constant)
    except (ValueError, RecursionError):
        raise _bad()
    if not isinstance(value, dict) or not _all_unicode(value):
        raise _bad()
    return value


def _required_name(value) -> str:
    if value is None or not value or len(value) > MAX_NAME_LENGTH:
        raise _bad()
    return value


def decode(data: bytes) -> Message:
    if len(data) > MAX_MESSAGE_BYTES:
        raise CodingFailure("tooLarge")
    obj = parse_json_object(data)
    w = {}
    for key in _TEXT_KEYS:
        v = obj.get(key)
        if v is not None:
            if not isinstance(v, str):
                raise _bad()
            w[key] = v
    for key, bits in _INT_KEYS.items():
        v = obj.get(key)
        if v is not None:
            if isinstance(v, bool) or not isinstance(v, int) \
                    or not -2 ** (bits - 1) <= v < 2 ** (bits - 1):
                raise _bad()
            w[key] = v
    for key in _BYTES_KEYS:
        v = obj.get(key)
        if v is not None:
            if not isinstance(v, str):
                raise _bad()
            raw = b64_strict(v)
            if raw is None:
                raise _bad()
            w[key] = raw
    docs = obj.get("documents")
    if docs is not None:
        if not isinstance(docs, list) or not all(isinstance(d, str) for d in docs):
            raise _bad()
        w["documents"] = docs
    kind = w.get("type")
    if kind is None:
        raise _bad()
    if kind == "hello":
        if "version" not in w:
            raise _bad()
        return Hello(wire_name(_required_name(w.get("name"))), w["version"])
    if kind == "identity":
        return Identity(w.get("certificate"), wire_name(_required_name(w.get("name"))))
    if kind == "pair":
        return Pair(wire_name(_required_name(w.get("name"))))
    if kind == "pairCode":
        code = w.get("code")
        if code is None or len(code) != PAIRING_CODE_LENGTH \
                or not all("0" <= c <= "9" for c in code):
            raise _bad()
        return PairingCode(code)
    if kind == "paired":
        nonce = w.get("nonce")
        if nonce is not None and len(nonce) != 16:
            raise _bad()
        return Paired(nonce)
    if kind == "sign":
        if any(k not in w for k in ("index", "documents", "certificateSHA256", "digestInfo")):
            raise _bad()
        request = SignRequest.make(_required_name(w.get("id")), _required_name(w.get("batch")),
                                   w["index"], w["documents"], w.get("origin"),
                                   w["certificateSHA256"], w["digestInfo"])
        if list(request.documents) != w["documents"] or request.origin != w.get("origin"):
            raise _bad()
        return Sign(request)
    if kind == "progress":
        stage = w.get("stage")
        if stage not in STAGES:
            raise _bad()
        return Progress(_required_name(w.get("id")), stage)
    if kind == "signature":
        ident = _required_name(w.get("id"))
        if "signature" not in w or "certificate" not in w:
            raise _bad()
        return Signature(ident, w["signature"], w["certificate"])
    if kind == "failure":
        ident = _required_name(w.get("id"))
        code = w.get("code")
        return Failure(ident, SignerFailure(code if code in FAILURE_CODES else "cardError",
                                            w.get("attemptsLeft")))
    if kind == "cancel":
        return Cancel(_required_name(w.get("id")))
    raise _bad()


# pairing offer and URL ---------------------------------------------------------------------

URL_SCHEME = "orlenda"
URL_HOST = "pair"
OFFER_LIFETIME = 300.0
_UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def b64url(data: bytes) -> str:
    return b64(data).replace("+", "-").replace("/", "_").replace("=", "")


def b64url_read(text: str) -> Optional[bytes]:
    t = text.replace("-", "+").replace("_", "/")
    while len(t) % 4:
        t += "="
    return b64_strict(t)


def percent_encode(text: str) -> str:
    return "".join(chr(b) if b in _UNRESERVED else "%%%02X" % b for b in utf8(text))


@dataclass(frozen=True)
class PairingOffer:
    computer_key: bytes
    secret: bytes
    computer_name: str

    def __init__(self, computer_key: bytes, secret: bytes, computer_name: str):
        object.__setattr__(self, "computer_key", bytes(computer_key))
        object.__setattr__(self, "secret", bytes(secret))
        object.__setattr__(self, "computer_name", wire_name(computer_name))

    @property
    def url(self) -> str:
        return (f"{URL_SCHEME}://{URL_HOST}?v=1&k={b64url(self.computer_key)}"
                f"&s={b64url(self.secret)}&n={percent_encode(self.computer_name)}")

    @classmethod
    def from_url(cls, url: str) -> Optional["PairingOffer"]:
        parts = split_url(url)
        if parts is None:
            return None
        scheme, host, query = parts
        if scheme is None or scheme.lower() != URL_SCHEME:
            return None
        if host is None or host.lower() != URL_HOST:
            return None
        if query is None:
            return None
        items = query_items(query)
        if not items:
            return None

        def lookup(name):
            for item_name, value in items:
                if item_name == name:
                    return value
            return None

        if lookup("v") != "1":
            return None
        key = lookup("k")
        key = None if key is None else b64url_read(key)
        if key is None or len(key) != 33:
            return None
        secret = lookup("s")
        secret = None if secret is None else b64url_read(secret)
        if secret is None or len(secret) != SECRET_BYTES:
            return None
        name = lookup("n")
        if not name:
            return None
        if len(name) > MAX_NAME_LENGTH and grapheme_count(name) > MAX_NAME_LENGTH:
            return None
        return cls(key, secret, name)


_SUB_DELIMS = "!$&'()*+,;="
_UNRESERVED_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"
_PCHAR = _UNRESERVED_CHARS + _SUB_DELIMS + ":@"
_PCT = "%[0-9A-Fa-f]{2}"
_URL = re.compile(
    r"(?P<scheme>[A-Za-z][A-Za-z0-9+.\-]*):"
    r"(?://(?P<authority>(?:[" + re.escape(_UNRESERVED_CHARS + _SUB_DELIMS + ":@[]") + r"]|"
    + _PCT + r")*))?"
    r"(?P<path>(?:[" + re.escape(_PCHAR + "/") + r"]|" + _PCT + r")*)"
    r"(?:\?(?P<query>(?:[" + re.escape(_PCHAR + "/?") + r"]|" + _PCT + r")*))?"
    r"(?:#(?P<fragment>(?:[" + re.escape(_PCHAR + "/?") + r"]|" + _PCT + r")*))?\Z")
_HOST_PORT = re.compile(r"(?:.*@)?(?P<host>\[[^\]]*\]|[^:@\[\]]*)(?::(?P<port>[0-9]*))?\Z")


def split_url(url: str) -> Optional[Tuple[Optional[str], Optional[str], Optional[str]]]:
    """(scheme, host, raw query) of a URL written with URI characters only, or None when the
    text is no such URL (a raw space, a non-ASCII character, a broken percent escape...)."""
    m = _URL.match(url)
    if m is None:
        return None
    host = None
    if m.group("authority") is not None:
        hp = _HOST_PORT.match(m.group("authority"))
        if hp is None:
            return None
        host = hp.group("host")
    return m.group("scheme"), host, m.group("query")


def _percent_decode(text: str) -> Optional[str]:
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == "%":
            out.append(int(text[i + 1:i + 3], 16))
            i += 3
        else:
            out += text[i].encode("ascii")
            i += 1
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError:
        return None


def query_items(query: str) -> List[Tuple[Optional[str], Optional[str]]]:
    """(name, value) pairs in order; a value is None when the item has no "=" or decodes to
    bytes that are not UTF-8. "+" stays "+"."""
    if query == "":
        return []
    items = []
    for piece in query.split("&"):
        name, eq, value = piece.partition("=")
        items.append((_percent_decode(name), _percent_decode(value) if eq else None))
    return items


# peer record -------------------------------------------------------------------------------

@dataclass
class Peer:
    key: bytes
    name: str
    paired_at: datetime
    certificate: Optional[bytes] = None

    @property
    def id(self) -> str:
        return b64(self.key)

    def to_json(self) -> bytes:
        at = self.paired_at.astimezone(timezone.utc)
        stamp = at.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (at.microsecond // 1000)
        record = {"key": b64(self.key), "name": self.name, "pairedAt": stamp}
        if self.certificate is not None:
            record["certificate"] = b64(self.certificate)
        return json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode("utf-8")

    @classmethod
    def from_json(cls, data: bytes) -> "Peer":
        try:
            obj = json.loads(bytes(data).decode("utf-8"))
        except (ValueError, UnicodeDecodeError) as e:
            raise ValueError(f"peer record is not JSON: {e}")
        if not isinstance(obj, dict):
            raise ValueError("peer record is not a JSON object")
        for key in ("key", "name", "pairedAt"):
            if key not in obj or not isinstance(obj[key], str):
                raise ValueError(f'peer record: "{key}" missing or not a string')
        key = b64_strict(obj["key"])
        if key is None:
            raise ValueError('peer record: "key" is not base64')
        m = re.fullmatch(r"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d{1,9}))?Z", obj["pairedAt"])
        if m is None:
            raise ValueError('peer record: "pairedAt" is not an RFC 3339 UTC time')
        try:
            at = datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
        except ValueError:
            raise ValueError('peer record: "pairedAt" is not an RFC 3339 UTC time')
        at = at.replace(microsecond=int((m.group(2) or "0")[:3].ljust(3, "0")) * 1000)
        certificate = obj.get("certificate")
        if certificate is not None:
            if not isinstance(certificate, str) or b64_strict(certificate) is None:
                raise ValueError('peer record: "certificate" is not base64')
            certificate = b64_strict(certificate)
        return cls(key, obj["name"], at, certificate)


# record framing ----------------------------------------------------------------------------

class RecordStream:
    """Two-byte big-endian length, then the record; reassembles records from carrier pieces."""

    def __init__(self):
        self.buffer = b""

    @staticmethod
    def frame(record: bytes) -> bytes:
        if not 1 <= len(record) <= MAX_RECORD_BYTES:
            raise FramingFailure()
        return len(record).to_bytes(2, "big") + bytes(record)

    @staticmethod
    def chunks(record: bytes, size: int) -> List[bytes]:
        framed = RecordStream.frame(record)
        step = max(size, 1)
        return [framed[i:i + step] for i in range(0, len(framed), step)]

    def append(self, piece: bytes) -> List[bytes]:
        self.buffer += bytes(piece)
        records = []
        while len(self.buffer) >= 2:
            length = int.from_bytes(self.buffer[:2], "big")
            if not 1 <= length <= MAX_RECORD_BYTES:
                self.buffer = b""
                raise FramingFailure()
            if len(self.buffer) < length + 2:
                break
            records.append(self.buffer[2:length + 2])
            self.buffer = self.buffer[length + 2:]
        return records
