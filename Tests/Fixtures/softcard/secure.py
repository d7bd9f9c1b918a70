"""Secure half of the card: mutual authentication, AES-256 secure messaging, PIN, signature and
decipherment.

Loaded with --handler secure; stands in front of the plain handler. A protected command (class
0C) is checked and decrypted here, the plain command runs (here or in the plain handler behind)
and its answer goes back protected. See README.md, "Secure half", for the card's rules.
"""

import argparse
import hashlib
import hmac
import os
from typing import Optional, Tuple

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.cmac import CMAC

import apdu as A
import faults
import pkcs15
from apdu import CommandAPDU, Response, hexs, unhex
from filesystem import CERT_FID, SEED_FID, SERIAL_FID, load_certificate
from handler import Handler

INS_VERIFY = 0x20
INS_MSE = 0x22
INS_PSO = 0x2A
INS_MUTUAL_AUTHENTICATE = 0x82
INS_GET_CHALLENGE = 0x84
INS_INTERNAL_AUTHENTICATE = 0x88
INS_READ_BINARY = 0xB0

SW_AUTHENTICATION_FAILED = 0x6300
SW_SM_NOT_SUPPORTED = 0x6882
SW_PIN_BLOCKED = 0x6983
SW_SM_MISSING = 0x6987            # expected secure-messaging data objects missing
SW_SM_INCORRECT = 0x6988          # incorrect secure-messaging data objects
SW_REFERENCE_NOT_FOUND = 0x6A88

MSE_MUTUAL = 0xC1A4               # set, for mutual authentication, authentication template
MSE_SIGNATURE = 0x41A4            # set, for computation, authentication template
MSE_DECIPHER = 0x41B8             # set, for computation, confidentiality template
ALGORITHM_MUTUAL = unhex("FF40108C")
KEY_MUTUAL = b"\x04"
ALGORITHM_SIGNATURE = b"\x02"
KEY_SIGNATURE = b"\x81"
ALGORITHM_DECIPHER = b"\x1A"      # RSA, PKCS#1 v1.5 block type 2
KEY_DECIPHER = bytes([0x80 | pkcs15.DECIPHER_KEY_REFERENCE])
PIN_REFERENCE = 0x03
PSO_DECIPHER = 0x8086             # plain value out, padding indicator and cryptogram in
PADDING_INDICATOR_PKCS1 = 0x81

ENV_MASTER = "KAVRO_SM_MASTER"
ENV_HOST_SERIAL = "KAVRO_SM_HOST_SERIAL"
ENV_PIN = "SOFTCARD_PIN"

# Faults of this half. They match the PLAIN command (the unwrapped one for a protected command)
# by hex prefix, like the plain half's rules match the wire bytes.
FAULT_ARGUMENTS = {
    "wrong-mac": None,          # the answer's DO'8E is wrong
    "bare": "sw",               # a bare status (default 90 00) instead of a protected answer
    "sw-mismatch": "sw",        # outer status (default 6A 80) differs from DO'99
    "bad-indicator": None,      # DO'87 of the answer starts with 02 instead of 01
    "d003-17": None,            # READ BINARY of EF D003 answers 17 bytes and 90 00
    "decipher-raw": None,       # PSO DECIPHER answers the whole RSA block, padding included
    "decipher-length": "data_len",  # PSO DECIPHER answers N bytes (the key cut or zero-filled)
}
FAULT_ACTIONS = tuple(FAULT_ARGUMENTS)
FAULT_DEFAULT_SW = {"bare": A.SW_OK, "sw-mismatch": A.SW_WRONG_DATA}
SERIAL_FILE_FAULT_LENGTH = 17


class SMError(Exception):
    """A protected command the card refuses; `sw` is the plain status it answers with."""

    def __init__(self, sw: int, reason: str):
        super().__init__(reason)
        self.sw = sw


# primitives -------------------------------------------------------------------------------

def aes_block(key: bytes, block: bytes) -> bytes:
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def cbc_encrypt(key: bytes, iv: bytes, data: bytes) -> bytes:
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def cbc_decrypt(key: bytes, iv: bytes, data: bytes) -> bytes:
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    return dec.update(data) + dec.finalize()


def cmac(key: bytes, message: bytes) -> bytes:
    c = CMAC(algorithms.AES(key))
    c.update(message)
    return c.finalize()


def pad(data: bytes) -> bytes:
    """80 then zeros up to a multiple of 16; an aligned buffer gets a whole block."""
    data = data + b"\x80"
    return data + bytes(-len(data) % 16)


def unpad(data: bytes) -> Optional[bytes]:
    """Strict inverse of pad(): the padding is 1 to 16 bytes, 80 then zeros; else None."""
    stripped = data.rstrip(b"\x00")
    if not stripped or stripped[-1] != 0x80 or len(data) - len(stripped) + 1 > 16:
        return None
    return stripped[:-1]


def tlv(tag: int, value: bytes) -> bytes:
    n = len(value)
    if n < 0x80:
        return bytes([tag, n]) + value
    if n <= 0xFF:
        return bytes([tag, 0x81, n]) + value
    return bytes([tag, 0x82, n >> 8, n & 0xFF]) + value


def parse_objects(body: bytes):
    """[(tag, value, start offset)] of single-byte-tag data objects; ValueError if malformed."""
    objects, i = [], 0
    while i < len(body):
        start, tag = i, body[i]
        if i + 1 >= len(body):
            raise ValueError("data object without length")
        first = body[i + 1]
        i += 2
        if first < 0x80:
            n = first
        elif first in (0x81, 0x82):
            width = first - 0x80
            if i + width > len(body):
                raise ValueError("truncated length")
            n = int.from_bytes(body[i:i + width], "big")
            i += width
        else:
            raise ValueError("unsupported length form")
        if i + n > len(body):
            raise ValueError("value runs past the end")
        objects.append((tag, body[i:i + n], start))
        i += n
    return objects


def parse_template(data: bytes) -> dict:
    """Control reference template of MANAGE SECURITY ENVIRONMENT: {tag: value}."""
    try:
        objects = parse_objects(data)
    except ValueError:
        return {}
    return {tag: value for tag, value, _ in objects}


def build_command(cla: int, ins: int, p1: int, p2: int, data: bytes, le_field: bytes) -> bytes:
    """Command bytes in the short form when they fit, else the extended form."""
    header = bytes([cla, ins, p1, p2])
    if len(le_field) < 2 and len(data) <= 0xFF:
        return header + (bytes([len(data)]) + data if data else b"") + le_field
    le = b""
    if len(le_field) == 1:
        le = (le_field[0] or 256).to_bytes(2, "big")
    elif le_field:
        le = le_field
    if data:
        return header + b"\x00" + len(data).to_bytes(2, "big") + data + le
    return header + b"\x00" + le


# keys -------------------------------------------------------------------------------------

def static_keys(seed: bytes, serial: bytes, master: bytes) -> Tuple[bytes, bytes]:
    """K_ENC and K_MAC of the card, from EF D004, the serial in EF D003 and the master value."""
    base = seed + serial + master
    return (hashlib.sha256(base + b"\x00\x00\x00\x02").digest(),
            hashlib.sha256(base + b"\x00\x00\x00\x03").digest())


def session_keys(k_icc: bytes, k_ifd: bytes) -> Tuple[bytes, bytes]:
    k = bytes(a ^ b for a, b in zip(k_icc, k_ifd))
    return (hashlib.sha256(k + b"\x00\x00\x00\x01").digest(),
            hashlib.sha256(k + b"\x00\x00\x00\x02").digest())


def sign_digest_info(key: rsa.RSAPrivateKey, digest_info: bytes) -> Optional[bytes]:
    """RSA PKCS#1 v1.5 signature of the bytes exactly as given (type-1 padding, no hashing,
    no DigestInfo built here); None when they do not fit the modulus."""
    numbers = key.private_numbers()
    n = numbers.public_numbers.n
    k = (n.bit_length() + 7) // 8
    if len(digest_info) > k - 11:
        return None
    encoded = b"\x00\x01" + b"\xFF" * (k - 3 - len(digest_info)) + b"\x00" + digest_info
    return rsa_private(numbers, int.from_bytes(encoded, "big")).to_bytes(k, "big")


def rsa_private(numbers: rsa.RSAPrivateNumbers, value: int) -> int:
    """The raw private-key operation (CRT), with no padding of any kind."""
    r1 = pow(value, numbers.dmp1, numbers.p)
    r2 = pow(value, numbers.dmq1, numbers.q)
    return r2 + ((numbers.iqmp * (r1 - r2)) % numbers.p) * numbers.q


def rsa_decrypt_block(key: rsa.RSAPrivateKey, cryptogram: bytes) -> Optional[bytes]:
    """The raw RSA block of a cryptogram of the modulus length; None when its value is not
    below the modulus."""
    numbers = key.private_numbers()
    n = numbers.public_numbers.n
    k = (n.bit_length() + 7) // 8
    c = int.from_bytes(cryptogram, "big")
    if len(cryptogram) != k or c >= n:
        return None
    return rsa_private(numbers, c).to_bytes(k, "big")


def pkcs1_type2_message(block: bytes) -> Optional[bytes]:
    """The message of an encryption block 00 02 PS 00 M (PS at least 8 non-zero bytes)."""
    if len(block) < 11 or block[0] != 0x00 or block[1] != 0x02:
        return None
    end = block.find(b"\x00", 2)
    if end < 10:
        return None
    return block[end + 1:]


def modulus_bytes(key: rsa.RSAPrivateKey) -> int:
    return (key.key_size + 7) // 8


def load_private_key(path: str) -> rsa.RSAPrivateKey:
    with open(path, "rb") as f:
        data = f.read()
    try:
        if data.lstrip().startswith(b"-----BEGIN"):
            key = serialization.load_pem_private_key(data, password=None)
        else:
            key = serialization.load_der_private_key(data, password=None)
    except TypeError:
        raise ValueError(f"{path}: an encrypted key; the card takes an unencrypted one") from None
    if not isinstance(key, rsa.RSAPrivateKey):
        raise ValueError(f"{path}: not an RSA private key")
    return key


# the session ------------------------------------------------------------------------------

class Session:
    """Session keys and send sequence counter of one authenticated session."""

    def __init__(self, enc: bytes, mac: bytes, ssc: bytes):
        self.enc = enc
        self.mac = mac
        self.ssc = int.from_bytes(ssc, "big")
        self.steps = 0                  # counter steps since authentication

    def counter(self) -> bytes:
        return self.ssc.to_bytes(16, "big")

    def advance(self) -> bytes:
        self.ssc = (self.ssc + 1) % (1 << 128)
        self.steps += 1
        return self.counter()

    def _mac(self, message: bytes) -> bytes:
        return cmac(self.mac, pad(message))[:8]

    def unwrap(self, cmd: CommandAPDU) -> CommandAPDU:
        """The plain command inside a protected one; SMError when it is not acceptable.
        The counter advances first, whatever follows."""
        ssc = self.advance()
        if cmd.cla & 0x0C != 0x0C:
            raise SMError(SW_SM_NOT_SUPPORTED, "only secure messaging with header authentication")
        body = cmd.data
        try:
            objects = parse_objects(body)
        except ValueError as e:
            raise SMError(SW_SM_INCORRECT, f"malformed data objects: {e}") from None
        tags = [t for t, _, _ in objects]
        if 0x8E not in tags:
            raise SMError(SW_SM_MISSING, "no DO'8E")
        if tags not in ([0x8E], [0x97, 0x8E], [0x87, 0x8E], [0x85, 0x8E],
                        [0x87, 0x97, 0x8E], [0x85, 0x97, 0x8E]):
            raise SMError(SW_SM_INCORRECT,
                          "unexpected data objects " + " ".join(f"{t:02X}" for t in tags))
        found = {t: v for t, v, _ in objects}
        mac_start = objects[-1][2]
        if len(found[0x8E]) != 8:
            raise SMError(SW_SM_INCORRECT, "DO'8E is not 8 bytes")
        if cmd.le is None:
            raise SMError(A.SW_WRONG_LENGTH, "protected command without Le")
        expected = self._mac(ssc + pad(cmd.header) + body[:mac_start])
        if not hmac.compare_digest(expected, found[0x8E]):
            raise SMError(SW_SM_INCORRECT, "MAC mismatch")

        data = b""
        if 0x87 in found or 0x85 in found:
            odd = cmd.ins & 1
            if (0x85 in found) != bool(odd):
                raise SMError(SW_SM_INCORRECT, "DO'85 goes with an odd INS, DO'87 with an even one")
            if 0x87 in found:
                value = found[0x87]
                if not value or value[0] != 0x01:
                    raise SMError(SW_SM_INCORRECT, "padding-content indicator is not 01")
                cryptogram = value[1:]
            else:
                cryptogram = found[0x85]
            if not cryptogram or len(cryptogram) % 16:
                raise SMError(SW_SM_INCORRECT, "cryptogram length")
            plain = unpad(cbc_decrypt(self.enc, aes_block(self.enc, ssc), cryptogram))
            if not plain:
                raise SMError(SW_SM_INCORRECT, "padding of the command data")
            data = plain
        le_field = found.get(0x97, b"")
        if 0x97 in found and len(le_field) not in (1, 2):
            raise SMError(SW_SM_INCORRECT, "DO'97 holds 1 or 2 bytes")
        raw = build_command(cmd.cla & ~0x0C & 0xFF, cmd.ins, cmd.p1, cmd.p2, data, le_field)
        return CommandAPDU.parse(raw)

    def wrap(self, ins: int, response: Response, fault: Optional[faults.Rule] = None) -> Response:
        """The protected answer: DO'87 (or DO'85 after an odd INS) with the data, DO'99 with
        the status, DO'8E over both; the outer status is 90 00."""
        ssc = self.advance()
        objects = b""
        if response.data:
            cryptogram = cbc_encrypt(self.enc, aes_block(self.enc, ssc), pad(response.data))
            if ins & 1:
                objects = tlv(0x85, cryptogram)
            else:
                indicator = b"\x02" if fault and fault.action == "bad-indicator" else b"\x01"
                objects = tlv(0x87, indicator + cryptogram)
        objects += tlv(0x99, response.sw.to_bytes(2, "big"))
        mac = self._mac(ssc + objects)
        if fault and fault.action == "wrong-mac":
            mac = bytes([mac[0] ^ 0xFF]) + mac[1:]
        outer = A.SW_OK
        if fault and fault.action == "sw-mismatch":
            outer = fault.sw if fault.sw != response.sw else A.SW_UNKNOWN
        return Response(objects + tlv(0x8E, mac), outer)


def redacted(cmd: CommandAPDU) -> str:
    """Hex of a command for the log, with the PIN of a VERIFY shown as ** per byte."""
    if cmd.ins != INS_VERIFY or not cmd.data:
        return hexs(cmd.raw)
    start = 4 + (3 if cmd.extended else 1)
    end = start + len(cmd.data)
    return hexs(cmd.raw[:start]) + "**" * len(cmd.data) + hexs(cmd.raw[end:])


def redacted_answer(cmd: CommandAPDU, response: Response) -> str:
    """Hex of a plain answer for the log, with a deciphered key shown as ** per byte."""
    if cmd.ins == INS_PSO and cmd.p1p2 == PSO_DECIPHER and response.data:
        return "**" * len(response.data) + f"{response.sw:04X}"
    return hexs(response.to_bytes())


# the encryption side ----------------------------------------------------------------------

class Encryption:
    """The holder's decipherment key and encryption certificate, and the directory set that
    describes them in the generic application (EF 7001, 7002, 7005 and the certificate EF)."""

    def __init__(self, certificate: Optional[bytes] = None,
                 key: Optional[rsa.RSAPrivateKey] = None, directory: str = pkcs15.DEFAULT_SET):
        pkcs15.directory_set(directory)                  # refuses an unknown name
        if certificate is not None and pkcs15.certificate_facts(certificate) is None:
            raise ValueError("the encryption certificate is no certificate with an RSA key")
        self.certificate = certificate
        self.key = key
        self.directory = directory

    def copy(self) -> "Encryption":
        return Encryption(self.certificate, self.key, self.directory)

    def files(self, signing_certificate: bytes):
        """{path: contents} of the files this side puts in the generic application."""
        if self.certificate is None:
            return {}
        contents = pkcs15.files(self.directory, self.certificate, signing_certificate)
        return {f"GENERIC/{fid:04X}": data for fid, data in contents.items()}

    def status(self) -> dict:
        return {"key": self.key is not None, "certificate": self.certificate is not None,
                "directory": self.directory if self.certificate is not None else None,
                "key_bits": self.key.key_size if self.key is not None else None}


# the handler ------------------------------------------------------------------------------

class SecureHandler(Handler):
    name = "secure"

    def __init__(self, master: bytes, host_serial: bytes, pin: bytes, pin_tries: int = 3,
                 pin_remaining: Optional[int] = None,
                 holder_key: Optional[rsa.RSAPrivateKey] = None, rnd_icc: Optional[bytes] = None,
                 k_icc: Optional[bytes] = None, encryption: Optional[Encryption] = None,
                 own_files=()):
        super().__init__()
        if len(master) != 32:
            raise ValueError("the secure-messaging master value holds 32 bytes")
        if len(host_serial) != 8:
            raise ValueError("the host serial number holds 8 bytes")
        if not pin:
            raise ValueError("the PIN must not be empty")
        if not 1 <= pin_tries <= 15:
            raise ValueError("the PIN try limit is 1 to 15")
        if rnd_icc is not None and len(rnd_icc) != 16:
            raise ValueError("RND.ICC holds 16 bytes")
        if k_icc is not None and len(k_icc) != 32:
            raise ValueError("K.ICC holds 32 bytes")
        self._master = master
        self._host_serial = host_serial
        self._pin = pin
        self.pin_tries = pin_tries
        self.pin_remaining = pin_tries if pin_remaining is None \
            else max(0, min(pin_remaining, pin_tries))
        self._holder_key = holder_key
        self._fixed_rnd_icc = rnd_icc
        self._fixed_k_icc = k_icc
        self.faults = faults.FaultSet()
        self.authentications = 0
        self.signatures = 0
        self.decipherments = 0
        self.session: Optional[Session] = None
        # The encryption side as started (restored by the control request "encryption" with
        # "reset") and as it is now; files given explicitly (--file) are never replaced.
        self._initial_encryption = encryption or Encryption()
        self.encryption = self._initial_encryption.copy()
        self._own_files = {normal_path(p) for p in own_files}
        self.reset()

    def attach(self, card) -> None:
        super().attach(card)
        self.install_encryption_files()

    def install_encryption_files(self) -> None:
        cert_file = self.card.fs.df_by_label("GENERIC").child_ef(CERT_FID)
        signing_certificate = bytes(cert_file.content) if cert_file else b""
        for path, content in self.encryption.files(signing_certificate).items():
            if normal_path(path) not in self._own_files:
                self.card.fs.set_file(path, content)

    # state -------------------------------------------------------------------------------

    def reset(self) -> None:
        self.session = None
        self.challenge: Optional[bytes] = None
        self.mutual_environment = False
        self.signature_environment = False
        self.decipher_environment = False
        self.pin_verified = False

    def end_session(self) -> None:
        """The keys go and with them what the session allowed; the try counter stays."""
        self.session = None
        self.signature_environment = False
        self.decipher_environment = False
        self.pin_verified = False

    def status(self) -> dict:
        return {
            "session": self.session is not None,
            "ssc_steps": self.session.steps if self.session else None,
            "authentications": self.authentications,
            "pin": {"tries": self.pin_tries, "remaining": self.pin_remaining,
                    "verified": self.pin_verified},
            "signatures": self.signatures,
            "holder_key": self._holder_key is not None,
            "decipherments": self.decipherments,
            "encryption": self.encryption.status(),
            "faults": [describe_rule(r) for r in self.faults.rules],
        }

    # faults ------------------------------------------------------------------------------

    def add_fault(self, text_or_fields) -> faults.Rule:
        if isinstance(text_or_fields, dict):
            fields = dict(text_or_fields)
        else:
            fields = faults.rule_fields(text_or_fields, FAULT_ARGUMENTS)
        rule = faults.rule_from_dict(fields, FAULT_ACTIONS)
        if "sw" not in fields:
            rule.sw = FAULT_DEFAULT_SW.get(rule.action, rule.sw)
        return self.faults.add(rule)

    def _take(self, plain: bytes, *actions) -> Optional[faults.Rule]:
        rule = self.faults.take(plain, lambda r: r.action in actions)
        if rule is not None:
            self.card.annotate(sm_fault=rule.id)
        return rule

    # commands ----------------------------------------------------------------------------

    def handle(self, cmd: CommandAPDU) -> Optional[Response]:
        if cmd.cla & 0x80:
            return None
        if cmd.secure_messaging:
            return self._protected(cmd)
        return self._plain(cmd)

    def _plain(self, cmd: CommandAPDU) -> Optional[Response]:
        # An unprotected command ends a session, as on cards that allow plain commands only
        # outside secure messaging.
        if self.session is not None:
            self.end_session()
            self.card.annotate(sm="session ended by an unprotected command")
        ins = cmd.ins
        if ins == INS_GET_CHALLENGE:
            return self._get_challenge(cmd)
        if ins == INS_MUTUAL_AUTHENTICATE:
            return self._mutual_authenticate(cmd)
        if ins == INS_MSE and cmd.p1p2 == MSE_MUTUAL:
            return self._mse(cmd)
        if ins in (INS_VERIFY, INS_MSE, INS_INTERNAL_AUTHENTICATE, INS_PSO):
            if ins == INS_VERIFY:
                self.card.annotate(cmd=redacted(cmd))
            return Response(sw=SW_SM_MISSING)
        if ins == INS_READ_BINARY and self._reading_serial():
            rule = self._take(cmd.raw, "d003-17")
            if rule is not None:
                answer = self.card.dispatch(cmd, after=self)
                return Response(answer.data[:SERIAL_FILE_FAULT_LENGTH], A.SW_OK)
        return None

    def _reading_serial(self) -> bool:
        ef = self.card.current_ef
        return ef is not None and ef.fid == SERIAL_FID and ef.parent is self.card.fs.mf

    def _protected(self, cmd: CommandAPDU) -> Response:
        if self.session is None:
            self.card.annotate(sm="no session")
            return Response(sw=SW_SM_INCORRECT)
        try:
            inner = self.session.unwrap(cmd)
        except SMError as e:
            self.end_session()
            self.card.annotate(sm=f"refused: {e}; session ended")
            return Response(sw=e.sw)
        self.card.annotate(plain=redacted(inner))
        rule = self._take(inner.raw, "bare")
        if rule is not None:
            self.session.advance()           # the host counts the bare answer as well
            self.card.annotate(plain_rsp=f"{rule.sw:04X}")
            return Response(sw=rule.sw)
        answer = self._run(inner)
        self.card.annotate(plain_rsp=redacted_answer(inner, answer))
        wanted = ["wrong-mac", "sw-mismatch"]
        if answer.data and not inner.ins & 1:
            wanted.append("bad-indicator")              # only a DO'87 has an indicator
        return self.session.wrap(inner.ins, answer, self._take(inner.raw, *wanted))

    def _run(self, cmd: CommandAPDU) -> Response:
        if cmd.ins == INS_VERIFY:
            return self._verify(cmd)
        if cmd.ins == INS_MSE:
            return self._mse(cmd)
        if cmd.ins == INS_INTERNAL_AUTHENTICATE:
            return self._internal_authenticate(cmd)
        if cmd.ins == INS_PSO:
            return self._perform_security_operation(cmd)
        if cmd.ins in (INS_GET_CHALLENGE, INS_MUTUAL_AUTHENTICATE):
            return Response(sw=A.SW_CONDITIONS_NOT_SATISFIED)    # authentication runs in plain
        return self.card.dispatch(cmd, after=self)

    # authentication ----------------------------------------------------------------------

    def _get_challenge(self, cmd: CommandAPDU) -> Response:
        if cmd.p1p2:
            return Response(sw=A.SW_WRONG_P1P2)
        if cmd.data or cmd.le != 16:
            return Response(sw=A.SW_WRONG_LENGTH)
        self.challenge = self._fixed_rnd_icc or os.urandom(16)
        return Response(self.challenge)

    def _card_files(self) -> Optional[Tuple[bytes, bytes]]:
        """(serial, seed) as EF D003 and EF D004 hold them now."""
        mf = self.card.fs.mf
        serial_ef, seed_ef = mf.child_ef(SERIAL_FID), mf.child_ef(SEED_FID)
        if serial_ef is None or seed_ef is None or serial_ef.size != 18 or seed_ef.size != 16:
            return None
        return bytes(serial_ef.content[2:18]), bytes(seed_ef.content)

    def _mutual_authenticate(self, cmd: CommandAPDU) -> Response:
        challenge, self.challenge = self.challenge, None      # one attempt per challenge
        if cmd.p1p2:
            return Response(sw=A.SW_WRONG_P1P2)
        if len(cmd.data) != 96:
            return Response(sw=A.SW_WRONG_LENGTH)
        files = self._card_files()
        if challenge is None or not self.mutual_environment or files is None:
            return Response(sw=A.SW_CONDITIONS_NOT_SATISFIED)
        serial, seed = files
        sn_icc = serial[8:]
        k_enc, k_mac = static_keys(seed, serial, self._master)
        cryptogram, mac = cmd.data[:80], cmd.data[80:]
        if not hmac.compare_digest(cmac(k_mac, cryptogram), mac):
            self.card.annotate(sm="authentication refused: MAC")
            return Response(sw=SW_AUTHENTICATION_FAILED)
        s = cbc_decrypt(k_enc, bytes(16), cryptogram)
        rnd_ifd, sn_ifd, rnd_icc, sn_icc_seen, k_ifd = s[:16], s[16:24], s[24:40], s[40:48], s[48:]
        expected = challenge + sn_icc + self._host_serial
        if not hmac.compare_digest(rnd_icc + sn_icc_seen + sn_ifd, expected):
            self.card.annotate(sm="authentication refused: contents")
            return Response(sw=SW_AUTHENTICATION_FAILED)
        k_icc = self._fixed_k_icc or os.urandom(32)
        answer = cbc_encrypt(k_enc, bytes(16), challenge + sn_icc + rnd_ifd + sn_ifd + k_icc)
        enc, mac_key = session_keys(k_icc, k_ifd)
        self.end_session()
        self.session = Session(enc, mac_key, challenge[8:] + rnd_ifd[8:])
        self.authentications += 1
        self.card.annotate(sm="session opened")
        return Response(answer + cmac(k_mac, answer))

    def _mse(self, cmd: CommandAPDU) -> Response:
        template = parse_template(cmd.data)
        if cmd.p1p2 == MSE_MUTUAL:
            if template.get(0x80) != ALGORITHM_MUTUAL:
                return Response(sw=A.SW_WRONG_DATA)
            if template.get(0x83) != KEY_MUTUAL:
                return Response(sw=SW_REFERENCE_NOT_FOUND)
            self.mutual_environment = True
            return Response()
        if cmd.p1p2 == MSE_SIGNATURE:
            self.signature_environment = False
            if template.get(0x80) != ALGORITHM_SIGNATURE:
                return Response(sw=A.SW_WRONG_DATA)
            if template.get(0x84) != KEY_SIGNATURE or self._holder_key is None:
                return Response(sw=SW_REFERENCE_NOT_FOUND)
            self.signature_environment = True
            return Response()
        if cmd.p1p2 == MSE_DECIPHER:
            self.decipher_environment = False
            if template.get(0x80) != ALGORITHM_DECIPHER:
                return Response(sw=A.SW_WRONG_DATA)
            if template.get(0x84) != KEY_DECIPHER or self.encryption.key is None:
                return Response(sw=SW_REFERENCE_NOT_FOUND)
            self.decipher_environment = True
            return Response()
        return Response(sw=A.SW_WRONG_P1P2)

    # PIN and signature -------------------------------------------------------------------

    def _verify(self, cmd: CommandAPDU) -> Response:
        if cmd.p1 != 0x00:
            return Response(sw=A.SW_WRONG_P1P2)
        if cmd.p2 != PIN_REFERENCE:
            return Response(sw=SW_REFERENCE_NOT_FOUND)
        if self.pin_remaining == 0:
            return Response(sw=SW_PIN_BLOCKED)
        if not cmd.data:                        # no PIN: asks for the state
            return Response() if self.pin_verified else Response(sw=0x63C0 | self.pin_remaining)
        if hmac.compare_digest(cmd.data, self._pin):
            self.pin_remaining = self.pin_tries
            self.pin_verified = True
            return Response()
        self.pin_remaining -= 1
        self.pin_verified = False
        return Response(sw=0x63C0 | self.pin_remaining)

    def _internal_authenticate(self, cmd: CommandAPDU) -> Response:
        if cmd.p1p2:
            return Response(sw=A.SW_WRONG_P1P2)
        if not cmd.data:
            return Response(sw=A.SW_WRONG_LENGTH)
        if not self.signature_environment:
            return Response(sw=A.SW_CONDITIONS_NOT_SATISFIED)
        if not self.pin_verified:
            return Response(sw=A.SW_SECURITY_NOT_SATISFIED)
        signature = sign_digest_info(self._holder_key, cmd.data)
        if signature is None:
            return Response(sw=A.SW_WRONG_DATA)
        self.signatures += 1
        return Response(signature)

    def _perform_security_operation(self, cmd: CommandAPDU) -> Response:
        if cmd.p1p2 != PSO_DECIPHER:
            return Response(sw=A.SW_WRONG_P1P2)
        if not cmd.data or cmd.le is None:
            return Response(sw=A.SW_WRONG_LENGTH)
        if not self.decipher_environment:
            return Response(sw=A.SW_CONDITIONS_NOT_SATISFIED)
        if not self.pin_verified:
            return Response(sw=A.SW_SECURITY_NOT_SATISFIED)
        if cmd.data[0] != PADDING_INDICATOR_PKCS1:
            return Response(sw=A.SW_WRONG_DATA)
        key = self.encryption.key
        cryptogram = cmd.data[1:]
        if len(cryptogram) != modulus_bytes(key):
            return Response(sw=A.SW_WRONG_LENGTH)
        block = rsa_decrypt_block(key, cryptogram)
        message = pkcs1_type2_message(block) if block is not None else None
        if message is None:
            return Response(sw=A.SW_WRONG_DATA)
        self.decipherments += 1
        rule = self._take(cmd.raw, "decipher-raw", "decipher-length")
        if rule is not None and rule.action == "decipher-raw":
            return Response(block)
        if rule is not None:
            n = rule.data_len
            return Response(message[:n] + bytes(max(0, n - len(message))))
        return Response(message)

    # encryption side ---------------------------------------------------------------------

    def set_encryption(self, encryption: Encryption) -> None:
        """Another key, certificate or directory set (a card of another holder or issue): the
        files follow, the decipherment environment goes."""
        self.encryption = encryption
        self.decipher_environment = False
        self.install_encryption_files()

    def _encryption_request(self, request: dict) -> dict:
        if request.get("reset"):
            self.set_encryption(self._initial_encryption.copy())
        elif any(k in request for k in ("directory", "cert", "key")):
            now = self.encryption
            certificate = (load_certificate(str(request["cert"])) if "cert" in request
                           else now.certificate)
            if certificate is None and "directory" in request:
                raise ValueError("a directory set needs an encryption certificate")
            self.set_encryption(Encryption(
                certificate,
                load_private_key(str(request["key"])) if "key" in request else now.key,
                str(request.get("directory", now.directory))))
        return {"encryption": self.encryption.status()}

    # control channel ---------------------------------------------------------------------

    def control(self, request: dict) -> Optional[dict]:
        op = request.get("op", "status")
        if op == "status":
            return self.status()
        if op == "fault":
            try:
                if isinstance(request.get("rule"), dict):
                    rule = self.add_fault(request["rule"])
                elif isinstance(request.get("compact"), str):
                    rule = self.add_fault(request["compact"])
                else:
                    raise ValueError('fault takes "rule" (object) or "compact" (text)')
            except (ValueError, KeyError, IndexError) as e:
                raise ValueError(f"bad fault rule: {e}") from None
            return {"id": rule.id, "rule": describe_rule(rule)}
        if op == "faults":
            return {"faults": [describe_rule(r) for r in self.faults.rules]}
        if op == "clear_faults":
            return {"removed": self.faults.remove(request.get("id"))}
        if op == "pin":
            if "tries" in request:
                tries = int(request["tries"])
                if not 1 <= tries <= 15:
                    raise ValueError("the PIN try limit is 1 to 15")
                self.pin_tries = tries
                self.pin_remaining = min(self.pin_remaining, tries)
            if "remaining" in request:
                self.pin_remaining = max(0, min(int(request["remaining"]), self.pin_tries))
                if self.pin_remaining == 0:
                    self.pin_verified = False
            return {"pin": self.status()["pin"]}
        if op == "encryption":
            return self._encryption_request(request)
        return None


def describe_rule(rule: faults.Rule) -> dict:
    d = rule.to_dict()
    if FAULT_ARGUMENTS.get(rule.action) == "sw":
        d["sw"] = f"{rule.sw:04X}"
    elif FAULT_ARGUMENTS.get(rule.action) == "data_len":
        d["length"] = rule.data_len
    return d


def normal_path(path: str) -> str:
    """'generic/2' and 'GENERIC/0002' name the same file."""
    df, _, fid = path.replace("\\", "/").strip("/").rpartition("/")
    return f"{(df or 'MF').upper()}/{int(fid, 16):04X}"


# loading ----------------------------------------------------------------------------------

def add_arguments(parser: argparse.ArgumentParser) -> None:
    g = parser.add_argument_group("secure half (--handler secure)")
    g.add_argument("--sm-master", metavar="HEX",
                   help=f"secure-messaging master value, 32 bytes (else ${ENV_MASTER}; the "
                        "environment keeps it out of the process list)")
    g.add_argument("--sm-host-serial", metavar="HEX",
                   help="host serial number SN.IFD the card accepts, 8 bytes "
                        f"(else ${ENV_HOST_SERIAL})")
    g.add_argument("--pin", help=f"the card holder's PIN (else ${ENV_PIN})")
    g.add_argument("--pin-tries", type=int, default=3, help="PIN try limit (default 3)")
    g.add_argument("--pin-blocked", action="store_true",
                   help="start with the PIN blocked (0 tries left)")
    g.add_argument("--holder-key", metavar="PATH",
                   help="card holder's RSA private key (PEM or DER) for INTERNAL AUTHENTICATE; "
                        "without it the signing key reference is absent")
    g.add_argument("--sm-rnd-icc", metavar="HEX",
                   help="tests only: the 16-byte GET CHALLENGE answer instead of a random one")
    g.add_argument("--sm-k-icc", metavar="HEX",
                   help="tests only: the card's 32-byte key half K.ICC instead of a random one")
    g.add_argument("--sm-fault", action="append", default=[], metavar="RULE",
                   help="secure-messaging fault: " + ", ".join(FAULT_ACTIONS)
                        + " (compact ACTION[:ARG][@PLAIN-PREFIX][*COUNT] or JSON)")
    g.add_argument("--enc-cert", metavar="PATH",
                   help="the holder's encryption certificate (DER or PEM): EF 0002 and the key "
                        "directory EF 7001, 7002, 7005 of the generic application")
    g.add_argument("--enc-key", metavar="PATH",
                   help="the holder's RSA decipherment key (PEM or DER) for PSO DECIPHER; "
                        "without it the decipherment key reference is absent")
    g.add_argument("--pkcs15", metavar="SET", default=pkcs15.DEFAULT_SET,
                   choices=pkcs15.SET_NAMES,
                   help="directory set describing the encryption key (default "
                        f"{pkcs15.DEFAULT_SET}): " + ", ".join(pkcs15.SET_NAMES))


def _hex_setting(value: Optional[str], env: str, length: int, what: str) -> bytes:
    text = value if value is not None else os.environ.get(env)
    if not text:
        raise ValueError(f"{what} is required (option or ${env})")
    try:
        data = unhex(text)
    except ValueError:
        raise ValueError(f"{what} is not hexadecimal") from None
    if len(data) != length:
        raise ValueError(f"{what} holds {length} bytes ({2 * length} hex digits)")
    return data


def create_handler(options) -> SecureHandler:
    master = _hex_setting(options.sm_master, ENV_MASTER, 32, "the secure-messaging master value")
    host_serial = _hex_setting(options.sm_host_serial, ENV_HOST_SERIAL, 8, "the host serial number")
    pin = options.pin if options.pin is not None else os.environ.get(ENV_PIN)
    if not pin:
        raise ValueError(f"the PIN is required (--pin or ${ENV_PIN})")
    # Every card of this kind has its own serial and seed unless a test fixes them.
    if getattr(options, "serial", None) is None:
        options.serial = os.urandom(16).hex()
    if getattr(options, "seed", None) is None:
        options.seed = os.urandom(16).hex()
    handler = SecureHandler(
        master, host_serial, pin.encode("utf-8"), pin_tries=options.pin_tries,
        pin_remaining=0 if options.pin_blocked else None,
        holder_key=load_private_key(options.holder_key) if options.holder_key else None,
        rnd_icc=unhex(options.sm_rnd_icc) if options.sm_rnd_icc else None,
        k_icc=unhex(options.sm_k_icc) if options.sm_k_icc else None,
        encryption=Encryption(
            load_certificate(options.enc_cert) if options.enc_cert else None,
            load_private_key(options.enc_key) if options.enc_key else None,
            options.pkcs15),
        own_files=[item.partition("=")[0] for item in getattr(options, "file", [])])
    for text in options.sm_fault:
        handler.add_fault(text)
    return handler
