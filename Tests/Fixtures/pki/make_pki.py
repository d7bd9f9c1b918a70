#!/usr/bin/python3
"""Writes the test PKI into OUTDIR.

    make_pki.py OUTDIR [--crl-url URL] [--ocsp-url URL]

Keys are generated once and kept in OUTDIR (RSA 4096 for the two CAs takes a
few seconds); every later run reuses them.  Everything else (certificates, CRL,
index, configuration, manifest) is rebuilt from the keys on every run, with
fixed names, serials and dates, and PKCS#1 v1.5 signatures, which are
deterministic: the same keys and options give byte-identical files, and files
whose bytes did not change are not rewritten (their modification time stays).

The keys are fresh random keys rather than keys derived from a seed: the test
build trusts these CAs, and a seeded key could be rebuilt by anyone from this
source.

Only the holders' certificates (signing and encryption) depend on --crl-url
and --ocsp-url; the CA, TSA and OCSP signer certificates never name an address.
See README.md.
"""

import argparse
import datetime
import fcntl
import hashlib
import json
import os
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

DEFAULT_CRL_URL = "http://127.0.0.1:18581/signing-ca.crl"
DEFAULT_OCSP_URL = "http://127.0.0.1:18582/"

# Policy identifier of the test TSA, under the UUID arc (2.25), so it can
# never clash with a registered policy.
TSA_POLICY_OID = "2.25.190537294035738541064851223410955209433"


def utc(*fields):
    return datetime.datetime(*fields, tzinfo=datetime.timezone.utc)


def name(*pairs):
    return x509.Name([x509.NameAttribute(oid, value) for oid, value in pairs])


AUTHORITY = [
    (NameOID.COUNTRY_NAME, "XT"),
    (NameOID.ORGANIZATION_NAME, "TEST National e-ID Authority"),
    (NameOID.ORGANIZATIONAL_UNIT_NAME, "TEST PKI - not for production use"),
]


def holder_name(given, surname, personal_id):
    return name(
        (NameOID.COUNTRY_NAME, "XT"),
        (NameOID.SURNAME, surname),
        (NameOID.GIVEN_NAME, given),
        (NameOID.SERIAL_NUMBER, personal_id),
        (NameOID.COMMON_NAME, f"{given} {surname}"),
    )


ROOT = dict(
    file="root-ca", bits=4096, serial=0x3A5F0C1E9B7D42A6811C0E5D7F204B91,
    subject=name(*AUTHORITY, (NameOID.COMMON_NAME, "TEST e-ID Root CA")),
    not_before=utc(2025, 1, 4, 17, 30, 39), not_after=utc(2045, 1, 4, 17, 30, 39))

SIGNING_CA = dict(
    file="signing-ca", bits=4096, serial=0x1F6B2E84C03D5A97E1207B4C9D3E6F02,
    subject=name(*AUTHORITY, (NameOID.COMMON_NAME, "TEST e-ID Qualified Signing CA")),
    not_before=utc(2025, 1, 4, 18, 8, 23), not_after=utc(2035, 1, 4, 18, 8, 23))

SERVICE_VALIDITY = dict(not_before=utc(2025, 1, 5, 0, 0, 0),
                        not_after=utc(2035, 1, 3, 23, 59, 59))

TSA = dict(
    file="tsa", bits=2048, serial=0x4C7A19E05B2D83F6A91C3E7D5B0F2A64,
    subject=name(*AUTHORITY, (NameOID.COMMON_NAME, "TEST e-ID Time-Stamping Authority")),
    **SERVICE_VALIDITY)

OCSP_SIGNER = dict(
    file="ocsp-signer", bits=2048, serial=0x2B8D4F61A07C3E95D2164B8E0F7A3C59,
    subject=name(*AUTHORITY, (NameOID.COMMON_NAME, "TEST e-ID OCSP Responder")),
    **SERVICE_VALIDITY)

HOLDER_VALIDITY = dict(not_before=utc(2025, 1, 5, 0, 0, 0),
                       not_after=utc(2030, 1, 4, 23, 59, 59))

# The main holder's serial has its top bit set, so its DER INTEGER carries a
# leading zero byte.
HOLDERS = [
    dict(file="holder", bits=2048, serial=0x9E3C5A7B1D2F4068B5A1C3E7092D4F6B,
         personal_id="2000101000017", given="ANA", surname="TESTOVA",
         **HOLDER_VALIDITY),
    dict(file="holder2", bits=2048, serial=0x5D1E8A3C7F2B4960A3D5E1C7B9F0264A,
         personal_id="2000202000025", given="ION", surname="TESTOV",
         **HOLDER_VALIDITY),
    dict(file="holder-expired", bits=2048, serial=0x6A2C4E8B0D1F3A57C9E2B4D6F8A01C3E,
         personal_id="2000303000033", given="ELENA", surname="EXPIRATA",
         not_before=utc(2025, 1, 5, 0, 0, 0), not_after=utc(2026, 1, 4, 23, 59, 59)),
    dict(file="holder-revoked", bits=2048, serial=0x71B3D5F7092A4C6E8B0D2F4A6C8E0B1D,
         personal_id="2000404000041", given="PAVEL", surname="REVOCAT",
         revoked_at=utc(2026, 6, 1, 12, 0, 0), reason=x509.ReasonFlags.key_compromise,
         **HOLDER_VALIDITY),
]

# Encryption certificates: one per holder, each with its own RSA key, the holder's name and
# dates, and key usage keyEncipherment (what a recipient certificate must carry). The last one is
# the main holder's certificate that lacks keyEncipherment (dataEncipherment instead), for
# recipient policies that refuse it. None of them is in the CRL or the OCSP index.
ENCRYPTION = [
    dict(file="holder-enc", holder="holder", bits=2048,
         serial=0x8B2D4F6A1C3E5079D2A4C6E8F0B1D3A5, key_encipherment=True),
    dict(file="holder2-enc", holder="holder2", bits=2048,
         serial=0x4E6A8C0B2D4F61A3C5E7092B4D6F8A1C, key_encipherment=True),
    dict(file="holder-expired-enc", holder="holder-expired", bits=2048,
         serial=0x5F7B9D1E3A5C7E90B2D4F6A8C0E1B3D5, key_encipherment=True),
    dict(file="holder-revoked-enc", holder="holder-revoked", bits=2048,
         serial=0x6A8C0E2F4B6D8F01C3E5A7B9D1F2C4E6, key_encipherment=True),
    dict(file="holder-enc-nokeyenc", holder="holder", bits=2048,
         serial=0x7B9D1F3A5C7E9012D4F6B8CAE2A3D5F7, key_encipherment=False),
]

CRL_NUMBER = 7
CRL_THIS_UPDATE = utc(2026, 7, 1, 0, 0, 0)
CRL_NEXT_UPDATE = utc(2035, 1, 4, 0, 0, 0)


class Output:
    """Writes files into one folder atomically, leaving unchanged ones alone."""

    def __init__(self, folder):
        self.folder = folder

    def path(self, rel):
        return os.path.join(self.folder, rel)

    def write(self, rel, data, mode=0o644):
        if isinstance(data, str):
            data = data.encode()
        target = self.path(rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        try:
            with open(target, "rb") as f:
                if f.read() == data:
                    os.chmod(target, mode)
                    return
        except FileNotFoundError:
            pass
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(target), prefix=".tmp-")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.chmod(tmp, mode)
            os.replace(tmp, target)
        except BaseException:
            os.unlink(tmp)
            raise


def load_or_create_key(out, entry):
    rel = entry["file"] + ".key.pem"
    try:
        with open(out.path(rel), "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        if isinstance(key, rsa.RSAPrivateKey) and key.key_size == entry["bits"]:
            return key
    except FileNotFoundError:
        pass
    key = rsa.generate_private_key(public_exponent=65537, key_size=entry["bits"])
    out.write(rel, key.private_bytes(serialization.Encoding.PEM,
                                     serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()), mode=0o600)
    return key


def key_usage(**on):
    flags = dict(digital_signature=False, content_commitment=False,
                 key_encipherment=False, data_encipherment=False,
                 key_agreement=False, key_cert_sign=False, crl_sign=False,
                 encipher_only=False, decipher_only=False)
    flags.update(on)
    return x509.KeyUsage(**flags)


def issue(entry, key, issuer_name, issuer_key, extensions):
    builder = (x509.CertificateBuilder()
               .subject_name(entry["subject"])
               .issuer_name(issuer_name)
               .public_key(key.public_key())
               .serial_number(entry["serial"])
               .not_valid_before(entry["not_before"])
               .not_valid_after(entry["not_after"]))
    builder = builder.add_extension(
        x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    if issuer_key is not key:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
            critical=False)
    for ext, critical in extensions:
        builder = builder.add_extension(ext, critical=critical)
    return builder.sign(issuer_key, hashes.SHA256())


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def asn1_utc(when):
    # The index of `openssl ocsp` holds UTCTime text.
    return when.strftime("%y%m%d%H%M%SZ")


def serial_hex(serial):
    # As openssl writes serials in its index: upper-case, whole bytes.
    text = format(serial, "X")
    return ("0" + text) if len(text) % 2 else text


OPENSSL_SHORT_NAMES = {NameOID.SURNAME: "SN", NameOID.GIVEN_NAME: "GN",
                       NameOID.SERIAL_NUMBER: "serialNumber"}


def openssl_dn(subject):
    return "".join("/" + OPENSSL_SHORT_NAMES.get(a.oid, a.rfc4514_attribute_name)
                   + "=" + a.value for a in subject)


def main():
    parser = argparse.ArgumentParser(description="Write the test PKI into a folder.")
    parser.add_argument("outdir")
    parser.add_argument("--crl-url", default=DEFAULT_CRL_URL,
                        help="CRL distribution point of the holder certificates "
                             f"(default {DEFAULT_CRL_URL})")
    parser.add_argument("--ocsp-url", default=DEFAULT_OCSP_URL,
                        help="OCSP address (AIA) of the holder certificates "
                             f"(default {DEFAULT_OCSP_URL})")
    args = parser.parse_args()

    for url in (args.crl_url, args.ocsp_url):
        if not url.startswith("http://") or any(c.isspace() or ord(c) < 0x21 or ord(c) > 0x7E
                                                 for c in url):
            parser.error(f"not a plain http:// URL: {url!r}")

    os.makedirs(args.outdir, exist_ok=True)
    out = Output(os.path.abspath(args.outdir))
    with open(out.path(".lock"), "w") as lock:
        # Two fixtures may set up the same folder at once.
        fcntl.flock(lock, fcntl.LOCK_EX)
        build(out, args)


def build(out, args):
    manifest = {"crlUrl": args.crl_url, "ocspUrl": args.ocsp_url,
                "tsaPolicy": TSA_POLICY_OID, "certificates": {}}

    def record(entry, cert, key, role, **extra):
        base = entry["file"]
        out.write(base + ".der", der(cert))
        out.write(base + ".pem", pem(cert))
        info = {
            "role": role,
            "pem": base + ".pem", "der": base + ".der", "keyPem": base + ".key.pem",
            "subject": cert.subject.rfc4514_string(),
            "issuer": cert.issuer.rfc4514_string(),
            "serialHex": serial_hex(cert.serial_number),
            "notBefore": entry["not_before"].strftime("%Y-%m-%dT%H:%M:%SZ"),
            "notAfter": entry["not_after"].strftime("%Y-%m-%dT%H:%M:%SZ"),
            "sha256": hashlib.sha256(der(cert)).hexdigest(),
            "keyBits": key.key_size,
        }
        info.update(extra)
        manifest["certificates"][base] = info

    root_key = load_or_create_key(out, ROOT)
    ca_key = load_or_create_key(out, SIGNING_CA)
    ca_usage = key_usage(key_cert_sign=True, crl_sign=True)

    root = issue(ROOT, root_key, ROOT["subject"], root_key, [
        (x509.BasicConstraints(ca=True, path_length=None), True),
        (ca_usage, True),
    ])
    ca = issue(SIGNING_CA, ca_key, root.subject, root_key, [
        (x509.BasicConstraints(ca=True, path_length=None), True),
        (ca_usage, True),
    ])
    record(ROOT, root, root_key, "root CA")
    record(SIGNING_CA, ca, ca_key, "qualified signing CA")
    out.write("chain.pem", pem(ca) + pem(root))

    tsa_key = load_or_create_key(out, TSA)
    tsa = issue(TSA, tsa_key, ca.subject, ca_key, [
        (x509.BasicConstraints(ca=False, path_length=None), True),
        (key_usage(digital_signature=True, content_commitment=True), True),
        # openssl ts insists on a critical EKU holding timeStamping only.
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.TIME_STAMPING]), True),
    ])
    record(TSA, tsa, tsa_key, "time-stamping authority")
    # Token certificates: the TSA's own and its issuer chain.
    out.write("tsa-chain.pem", pem(tsa) + pem(ca) + pem(root))

    ocsp_key = load_or_create_key(out, OCSP_SIGNER)
    ocsp = issue(OCSP_SIGNER, ocsp_key, ca.subject, ca_key, [
        (x509.BasicConstraints(ca=False, path_length=None), True),
        (key_usage(digital_signature=True), True),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.OCSP_SIGNING]), False),
        (x509.OCSPNoCheck(), False),
    ])
    record(OCSP_SIGNER, ocsp, ocsp_key, "OCSP responder")

    def holder_extensions(usage):
        return [
            (x509.BasicConstraints(ca=False, path_length=None), True),
            (usage, True),
            (x509.CRLDistributionPoints([x509.DistributionPoint(
                full_name=[x509.UniformResourceIdentifier(args.crl_url)],
                relative_name=None, reasons=None, crl_issuer=None)]), False),
            (x509.AuthorityInformationAccess([x509.AccessDescription(
                x509.AuthorityInformationAccessOID.OCSP,
                x509.UniformResourceIdentifier(args.ocsp_url))]), False),
        ]

    def write_key_der(entry, key):
        out.write(entry["file"] + ".key.der",
                  key.private_bytes(serialization.Encoding.DER,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()), mode=0o600)

    index_lines = []
    revoked = []
    holders = {}
    for h in HOLDERS:
        h = dict(h, subject=holder_name(h["given"], h["surname"], h["personal_id"]))
        holders[h["file"]] = h
        key = load_or_create_key(out, h)
        cert = issue(h, key, ca.subject, ca_key, holder_extensions(
            key_usage(digital_signature=True, content_commitment=True)))
        write_key_der(h, key)
        extra = {"personalId": h["personal_id"], "keyPkcs8Der": h["file"] + ".key.der"}
        expiry = asn1_utc(h["not_after"])
        dn = openssl_dn(cert.subject)
        if "revoked_at" in h:
            extra["revokedAt"] = h["revoked_at"].strftime("%Y-%m-%dT%H:%M:%SZ")
            extra["revocationReason"] = h["reason"].name
            reason = "keyCompromise"
            index_lines.append("\t".join(["R", expiry, asn1_utc(h["revoked_at"]) + "," + reason,
                                          serial_hex(h["serial"]), "unknown", dn]))
            revoked.append(x509.RevokedCertificateBuilder()
                           .serial_number(h["serial"])
                           .revocation_date(h["revoked_at"])
                           .add_extension(x509.CRLReason(h["reason"]), critical=False)
                           .build())
        else:
            index_lines.append("\t".join(["V", expiry, "", serial_hex(h["serial"]),
                                          "unknown", dn]))
        record(h, cert, key, "card holder", **extra)

    for e in ENCRYPTION:
        h = holders[e["holder"]]
        e = dict(e, subject=h["subject"], not_before=h["not_before"], not_after=h["not_after"])
        key = load_or_create_key(out, e)
        usage = (key_usage(key_encipherment=True) if e["key_encipherment"]
                 else key_usage(data_encipherment=True))
        cert = issue(e, key, ca.subject, ca_key, holder_extensions(usage))
        write_key_der(e, key)
        record(e, cert, key, "card holder encryption", holder=e["holder"],
               personalId=h["personal_id"], keyPkcs8Der=e["file"] + ".key.der",
               keyEncipherment=e["key_encipherment"])

    crl_builder = (x509.CertificateRevocationListBuilder()
                   .issuer_name(ca.subject)
                   .last_update(CRL_THIS_UPDATE)
                   .next_update(CRL_NEXT_UPDATE)
                   .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                       ca_key.public_key()), critical=False)
                   .add_extension(x509.CRLNumber(CRL_NUMBER), critical=False))
    for r in revoked:
        crl_builder = crl_builder.add_revoked_certificate(r)
    crl = crl_builder.sign(ca_key, hashes.SHA256())
    # crl/ holds only public files: it is what the CRL server publishes.
    out.write("crl/signing-ca.crl", crl.public_bytes(serialization.Encoding.DER))
    out.write("crl/signing-ca.crl.pem", crl.public_bytes(serialization.Encoding.PEM))
    manifest["crl"] = {"der": "crl/signing-ca.crl", "pem": "crl/signing-ca.crl.pem",
                       "number": CRL_NUMBER,
                       "thisUpdate": CRL_THIS_UPDATE.strftime("%Y-%m-%dT%H:%M:%SZ"),
                       "nextUpdate": CRL_NEXT_UPDATE.strftime("%Y-%m-%dT%H:%M:%SZ")}

    out.write("ocsp-index.txt", "\n".join(index_lines) + "\n")
    out.write("ocsp-index.txt.attr", "unique_subject = no\n")
    out.write("tsa.cnf", TSA_CONFIG)
    manifest["files"] = {"chain": "chain.pem", "tsaChain": "tsa-chain.pem",
                         "tsaConfig": "tsa.cnf", "ocspIndex": "ocsp-index.txt"}
    out.write("pki.json", json.dumps(manifest, indent=2, sort_keys=True) + "\n")


TSA_CONFIG = f"""\
# openssl ts -reply configuration of the test time-stamping authority.
# Key and certificates come from the command line (-inkey, -signer, -chain).
# The serial file is relative to the working directory of openssl.
[ tsa ]
default_tsa = tsa_config

[ tsa_config ]
serial = tsa-serial
signer_digest = sha256
default_policy = {TSA_POLICY_OID}
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ordering = no
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


if __name__ == "__main__":
    sys.exit(main())
