"""The card's key directory in the generic application, in the ISO/IEC 7816-15 (PKCS#15) object
layout: EF 7001 authentication objects (AODF), EF 7002 private keys (PrKDF), EF 7005 certificates
(CDF), and EF 0002 holding the encryption certificate.

Each directory file is a plain concatenation of DER records (the CHOICE alternatives pin,
privateRSAKey and x509Certificate are untagged, so every record is a SEQUENCE):

    PKCS15Object ::= SEQUENCE {
        commonObjectAttributes  CommonObjectAttributes,
        classAttributes         (CommonKeyAttributes | CommonCertificateAttributes |
                                 CommonAuthenticationObjectAttributes),
        subClassAttributes      [0] ... OPTIONAL,
        typeAttributes          [1] ... }

[0] and [1] wrap type parameters, so they are explicit tags (A0 / A1 around a SEQUENCE) even in
the module's IMPLICIT TAGS environment; pinReference [0] is implicit (80).

A directory set is a named variation of the one card layout that a host must either accept or
skip (see SETS); the README lists them. The iD of a key and its certificate is the SHA-1 of the
certificate's subjectPublicKey (the X.509 subject key identifier), as PKCS#15 recommends.
"""

import hashlib
from dataclasses import dataclass, field
from typing import Dict, List, Optional

# File identifiers inside the generic application.
AODF_FID = 0x7001
PRKDF_FID = 0x7002
CDF_FID = 0x7005
SIGNING_CERT_FID = 0x0001
ENCRYPTION_CERT_FID = 0x0002

# Key references as the directory names them; MANAGE SECURITY ENVIRONMENT sends 0x80 OR this.
SIGNING_KEY_REFERENCE = 1
DECIPHER_KEY_REFERENCE = 2
PIN_REFERENCE = 3
PUK_REFERENCE = 4
PIN_AUTH_ID = b"\x01"
PUK_AUTH_ID = b"\x02"

# Paths of the key objects. The keys are not readable files; the paths only fill the field.
SIGNING_KEY_PATH = b"\x0F\x01"
DECIPHER_KEY_PATH = b"\x0F\x02"

DEFAULT_SET = "good"

# KeyUsageFlags, CommonObjectFlags, KeyAccessFlags and PinFlags bit numbers.
USAGE = {"encrypt": 0, "decrypt": 1, "sign": 2, "signRecover": 3, "wrap": 4, "unwrap": 5,
         "verify": 6, "verifyRecover": 7, "derive": 8, "nonRepudiation": 9}
OBJECT_PRIVATE, OBJECT_MODIFIABLE = 0, 1
ACCESS = {"sensitive": 0, "extractable": 1, "alwaysSensitive": 2, "neverExtractable": 3,
          "local": 4}
PIN_FLAGS = {"case-sensitive": 0, "local": 1, "change-disabled": 2, "unblock-disabled": 3,
             "initialized": 4, "needs-padding": 5, "unblockingPin": 6, "soPin": 7}
PIN_TYPE_ASCII_NUMERIC = 1
KEY_ACCESS = ("sensitive", "alwaysSensitive", "neverExtractable", "local")


# DER --------------------------------------------------------------------------------------

def tlv(tag: int, content: bytes) -> bytes:
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        width = (n.bit_length() + 7) // 8
        length = bytes([0x80 | width]) + n.to_bytes(width, "big")
    return bytes([tag]) + length + content


def seq(*items: bytes) -> bytes:
    return tlv(0x30, b"".join(items))


def octets(value: bytes) -> bytes:
    return tlv(0x04, value)


def integer(value: int, tag: int = 0x02) -> bytes:
    width = value.bit_length() // 8 + 1          # room for the sign bit
    return tlv(tag, value.to_bytes(width, "big", signed=True))


def utf8(text: str) -> bytes:
    return tlv(0x0C, text.encode("utf-8"))


def named_bits(*numbers: int) -> bytes:
    """BIT STRING of a named-bit list in DER: bit 0 is the top bit of the first byte, trailing
    zero bits are dropped (no bits: 03 01 00)."""
    if not numbers:
        return tlv(0x03, b"\x00")
    count = max(numbers) + 1
    value = bytearray((count + 7) // 8)
    for n in numbers:
        value[n // 8] |= 0x80 >> (n % 8)
    return tlv(0x03, bytes([len(value) * 8 - count]) + bytes(value))


def explicit(number: int, inner: bytes) -> bytes:
    return tlv(0xA0 | number, inner)


# the certificates -------------------------------------------------------------------------

@dataclass
class CertificateFacts:
    """What the directory says about a certificate; None when the bytes are no certificate."""
    key_id: bytes
    modulus_bits: int
    subject: bytes               # DER Name


def first_element(data: bytes) -> bytes:
    """The first DER element of a file (a certificate file may be padded with zero bytes)."""
    if len(data) < 2:
        return b""
    first = data[1]
    if first < 0x80:
        return data[:2 + first]
    width = first & 0x7F
    if not 1 <= width <= 4 or len(data) < 2 + width:
        return b""
    return data[:2 + width + int.from_bytes(data[2:2 + width], "big")]


def certificate_facts(der: bytes) -> Optional[CertificateFacts]:
    """None for bytes that hold no certificate with an RSA key."""
    from cryptography import x509
    from cryptography.hazmat.primitives.asymmetric import rsa
    try:
        cert = x509.load_der_x509_certificate(first_element(bytes(der)))
    except ValueError:
        return None
    key = cert.public_key()
    if not isinstance(key, rsa.RSAPublicKey):
        return None
    return CertificateFacts(key_id=x509.SubjectKeyIdentifier.from_public_key(key).digest,
                            modulus_bits=key.key_size, subject=cert.subject.public_bytes())


# the directory sets -----------------------------------------------------------------------

@dataclass(frozen=True)
class DirectorySet:
    name: str
    description: str
    changes: dict = field(default_factory=dict)
    parses: bool = False         # the decryption key is among the keys the directory yields
    identity: bool = False       # ... and it pairs with its certificate as an encryption identity


SETS: List[DirectorySet] = [
    DirectorySet("good", "the card as issued: a signature key (no decrypt usage) and the "
                 "decryption key, their certificates, the PIN and its PUK", parses=True,
                 identity=True),
    DirectorySet("user-consent-1", "the decryption key asks for user consent 1",
                 {"user_consent": 1}),
    DirectorySet("no-decrypt-bit", "the decryption key's usage is unwrap only",
                 {"usage": ("unwrap",)}),
    DirectorySet("key-reference-0", "the decryption key's reference is 0", {"key_reference": 0}),
    DirectorySet("key-reference-256", "the decryption key's reference is 256",
                 {"key_reference": 256}),
    DirectorySet("modulus-1024", "the decryption key is listed with 1,024 bits",
                 {"modulus_bits": 1024}),
    DirectorySet("modulus-3072", "the decryption key is listed with 3,072 bits; its certificate "
                 "holds 2,048", {"modulus_bits": 3072}, parses=True),
    DirectorySet("duplicate-id", "a second decryption key record (reference 3) with the same iD",
                 {"duplicate_key": True}),
    DirectorySet("certificate-id-twice", "two certificate records carry the decryption key's iD",
                 {"certificate_twice": True}),
    DirectorySet("pin-reference-1", "the PIN's reference is 1", {"pin_reference": 1}),
    DirectorySet("pin-maximum-12", "the PIN's maximum and stored length are 12",
                 {"pin_stored": 12, "pin_max": 12}),
    DirectorySet("pin-so-flag", "the PIN is flagged as a security-officer PIN", {"pin_so": True}),
    DirectorySet("pin-minimum-3", "the PIN's minimum length is 3", {"pin_min": 3}),
    DirectorySet("pin-no-maximum", "the PIN has no maximum length; its stored length is 6",
                 {"pin_max": None, "pin_stored": 6}, parses=True, identity=True),
    DirectorySet("certificate-padded", "EF 0002 holds the certificate followed by zero bytes "
                 "up to a whole KiB (and at least 256 of them)", {"certificate_padding": True},
                 parses=True, identity=True),
]
SET_NAMES = [s.name for s in SETS]

DEFAULTS = dict(usage=("decrypt", "unwrap"), key_reference=DECIPHER_KEY_REFERENCE,
                modulus_bits=None, user_consent=None, duplicate_key=False,
                certificate_twice=False, pin_reference=PIN_REFERENCE, pin_min=4, pin_stored=8,
                pin_max=8, pin_so=False, certificate_padding=False)


def directory_set(name: str) -> DirectorySet:
    for s in SETS:
        if s.name == name:
            return s
    raise ValueError(f"no directory set {name!r}; one of: {', '.join(SET_NAMES)}")


def parameters(name: str, encryption: CertificateFacts) -> dict:
    p = dict(DEFAULTS)
    p.update(directory_set(name).changes)
    if p["modulus_bits"] is None:
        p["modulus_bits"] = encryption.modulus_bits
    return p


# records ----------------------------------------------------------------------------------

def private_key_record(label: str, key_id: bytes, usage, reference: int, path: bytes,
                       modulus_bits: int, subject: Optional[bytes] = None,
                       user_consent: Optional[int] = None) -> bytes:
    common = utf8(label) + named_bits(OBJECT_PRIVATE) + octets(PIN_AUTH_ID)
    if user_consent is not None:
        common += integer(user_consent)
    access = named_bits(*(ACCESS[a] for a in KEY_ACCESS))
    key = octets(key_id) + named_bits(*(USAGE[u] for u in usage)) + access + integer(reference)
    record = seq(common) + seq(key)
    if subject is not None:                      # CommonPrivateKeyAttributes: subjectName
        record += explicit(0, seq(subject))
    record += explicit(1, seq(seq(octets(path)), integer(modulus_bits)))
    return seq(record)


def certificate_record(label: str, key_id: bytes, fid: int, subject: Optional[bytes]) -> bytes:
    attributes = seq(octets(fid.to_bytes(2, "big")))
    if subject is not None:
        attributes += subject
    return seq(seq(utf8(label)), seq(octets(key_id)), explicit(1, seq(attributes)))


def pin_record(label: str, auth_id: bytes, flags, reference: int, minimum: int, stored: int,
               maximum: Optional[int], unblocked_by: Optional[bytes] = None) -> bytes:
    common = utf8(label) + named_bits(OBJECT_MODIFIABLE)
    if unblocked_by is not None:
        common += octets(unblocked_by)
    attributes = (named_bits(*(PIN_FLAGS[f] for f in flags))
                  + integer(PIN_TYPE_ASCII_NUMERIC, tag=0x0A) + integer(minimum) + integer(stored))
    if maximum is not None:
        attributes += integer(maximum)
    attributes += integer(reference, tag=0x80)
    return seq(seq(common), seq(octets(auth_id)), explicit(1, seq(attributes)))


def padded_size(length: int) -> int:
    return (length + 256 + 1023) // 1024 * 1024


def files(name: str, encryption_certificate: bytes,
          signing_certificate: bytes) -> Dict[int, bytes]:
    """{file identifier: contents} of the directory set for these two certificates."""
    enc = certificate_facts(encryption_certificate)
    if enc is None:
        raise ValueError("the encryption certificate is no certificate with an RSA key")
    p = parameters(name, enc)
    # The signing certificate file may hold anything a test put there; the directory then
    # describes a signing key of the usual shape.
    sign = certificate_facts(signing_certificate) or CertificateFacts(b"\x01", 2048, b"")

    keys = [private_key_record("Signature key", sign.key_id, ("sign", "nonRepudiation"),
                               SIGNING_KEY_REFERENCE, SIGNING_KEY_PATH, sign.modulus_bits),
            private_key_record("Encryption key", enc.key_id, p["usage"], p["key_reference"],
                               DECIPHER_KEY_PATH, p["modulus_bits"], subject=enc.subject,
                               user_consent=p["user_consent"])]
    if p["duplicate_key"]:
        keys.append(private_key_record("Encryption key (copy)", enc.key_id, p["usage"], 3,
                                       b"\x0F\x03", p["modulus_bits"]))
    certificates = [certificate_record("Signature certificate", sign.key_id, SIGNING_CERT_FID,
                                       sign.subject or None),
                    certificate_record("Encryption certificate", enc.key_id, ENCRYPTION_CERT_FID,
                                       enc.subject)]
    if p["certificate_twice"]:
        certificates.append(certificate_record("Encryption certificate (copy)", enc.key_id,
                                               0x0003, None))
    pin_flags = ["local", "initialized"] + (["soPin"] if p["pin_so"] else [])
    pins = [pin_record("PIN", PIN_AUTH_ID, pin_flags, p["pin_reference"], p["pin_min"],
                       p["pin_stored"], p["pin_max"], unblocked_by=PUK_AUTH_ID),
            pin_record("PUK", PUK_AUTH_ID, ["local", "initialized", "unblockingPin"],
                       PUK_REFERENCE, 8, 8, 8)]

    certificate_file = bytes(encryption_certificate)
    if p["certificate_padding"]:
        certificate_file += bytes(padded_size(len(certificate_file)) - len(certificate_file))
    return {AODF_FID: b"".join(pins), PRKDF_FID: b"".join(keys),
            CDF_FID: b"".join(certificates), ENCRYPTION_CERT_FID: certificate_file}


def expectation(name: str, encryption_certificate: bytes) -> dict:
    """What a host reading the set should find: the keys the directory yields (the signature
    key never: it lacks the decrypt usage) and the encryption identities they give with their
    certificates (under a policy that wants keyEncipherment, for a certificate that has it)."""
    s = directory_set(name)
    enc = certificate_facts(encryption_certificate)
    p = parameters(name, enc)
    keys, identities = [], []
    if s.parses:
        keys.append({"id": enc.key_id.hex().upper(), "label": "Encryption key",
                     "reference": p["key_reference"], "modulusBytes": p["modulus_bits"] // 8,
                     "pinReference": p["pin_reference"], "minimumPINLength": p["pin_min"],
                     "maximumPINLength": p["pin_stored"] if p["pin_max"] is None
                     else p["pin_max"],
                     "certificatePath": f"{ENCRYPTION_CERT_FID:04X}"})
    if s.identity:
        identities.append({"label": "Encryption key", "fingerprint": hashlib.sha256(
            first_element(bytes(encryption_certificate))).hexdigest().upper()})
    return {"description": s.description, "keys": keys, "identities": identities}
