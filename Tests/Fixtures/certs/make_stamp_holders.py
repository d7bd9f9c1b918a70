#!/usr/bin/python3
"""Issues holder certificates with the names a signature stamp must show (or refuse).

    make_stamp_holders.py PKI_DIR OUTDIR

Each NAME.der is a copy of the test holder's signing certificate (same key, so
holder.key.pem signs for it; same extensions and validity) issued by the test
signing CA, with another subject. names.json maps NAME to the common name
written (null for the certificate without one).
"""
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

HOLDERS = {
    "ascii": "Ana Maria Testova",
    "romanian": "Ștefan Bălănescu-Țîrdea Îonuț Âș",
    "cyrillic": "Анна Сергеевна Тестова",
    "long": ("Ana " * 50).strip()[:199] + "Z",
    "emoji": "Ana Testova \U0001F600",
    "nocn": None,
}


def main():
    pki, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(pki, "holder.der"), "rb") as f:
        holder = x509.load_der_x509_certificate(f.read())
    with open(os.path.join(pki, "signing-ca.pem"), "rb") as f:
        ca = x509.load_pem_x509_certificate(f.read())
    with open(os.path.join(pki, "signing-ca.key.pem"), "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), password=None)

    names = {}
    for serial, (name, cn) in enumerate(HOLDERS.items(), start=0x51A0):
        attributes = [
            x509.NameAttribute(NameOID.COUNTRY_NAME, "XT"),
            x509.NameAttribute(NameOID.SURNAME, "TESTOVA"),
            x509.NameAttribute(NameOID.GIVEN_NAME, "ANA"),
            x509.NameAttribute(NameOID.SERIAL_NUMBER, "2000101000017"),
        ]
        if cn is not None:
            # Past the 64 characters of the X.509 upper bound too: cards carry what they carry.
            attributes.append(x509.NameAttribute(NameOID.COMMON_NAME, cn, _validate=False))
        builder = (x509.CertificateBuilder()
                   .subject_name(x509.Name(attributes))
                   .issuer_name(ca.subject)
                   .public_key(holder.public_key())
                   .serial_number(serial)
                   .not_valid_before(holder.not_valid_before)
                   .not_valid_after(holder.not_valid_after))
        for extension in holder.extensions:
            builder = builder.add_extension(extension.value, critical=extension.critical)
        cert = builder.sign(ca_key, hashes.SHA256())
        with open(os.path.join(out, name + ".der"), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.DER))
        names[name] = cn
    with open(os.path.join(out, "names.json"), "w", encoding="utf-8") as f:
        json.dump(names, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
