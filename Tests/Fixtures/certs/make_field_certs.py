#!/usr/bin/python3
"""Writes certificates for the certificate-field tests, with the fields as python3-cryptography reads them.

    make_field_certs.py OUTDIR

For each certificate NAME.der, fields.json holds under NAME: the serial element (hex of the DER
INTEGER, built here from cryptography's serial_number), the issuer and subject Name DER
(Name.public_bytes) and the public-key bits (RSAPublicKey DER for RSA, the X9.62 point for EC),
all as upper-case hex.  issuer.der / leaf.der are a CA and a certificate it issued, for the OCSP
request comparison with openssl.
"""
import datetime
import json
import os
import sys

from asn1crypto import keys as akeys, x509 as ax509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import NameOID

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
ec_key = ec.generate_private_key(ec.SECP256R1())
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
start = datetime.datetime(2025, 1, 4, 17, 30, 39, tzinfo=datetime.timezone.utc)
end = datetime.datetime(2045, 1, 4, 17, 30, 39, tzinfo=datetime.timezone.utc)


def name(cn, extra=()):
    return x509.Name([x509.NameAttribute(NameOID.COUNTRY_NAME, 'XT'),
                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, 'TEST Field Authority'),
                      *extra, x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def der_integer(n):
    """DER INTEGER of n: minimal two's complement."""
    length = max(1, (n.bit_length() + 8) // 8) if n >= 0 else max(1, ((-n - 1).bit_length() + 8) // 8)
    content = n.to_bytes(length, 'big', signed=True)
    header = bytes([0x02]) + (bytes([len(content)]) if len(content) < 0x80 else bytes([0x81, len(content)]))
    return header + content


def key_bits(public_key):
    if isinstance(public_key, rsa.RSAPublicKey):
        return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    return public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


fields = {}


def write(file, der):
    with open(os.path.join(out, file + '.der'), 'wb') as f:
        f.write(der)
    cert = x509.load_der_x509_certificate(der)
    fields[file] = {
        'version': cert.version.name,
        'serial': der_integer(cert.serial_number).hex().upper(),
        'issuer': cert.issuer.public_bytes().hex().upper(),
        'subject': cert.subject.public_bytes().hex().upper(),
        'publicKeyBits': key_bits(cert.public_key()).hex().upper(),
    }


def v3(file, subject, issuer, serial, public_key, signer, extensions=()):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
         .serial_number(serial).not_valid_before(start).not_valid_after(end))
    for ext, critical in extensions:
        b = b.add_extension(ext, critical=critical)
    write(file, b.sign(signer, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def v1(file, subject, issuer, serial):
    """Version 1: no [0] version element, built with asn1crypto (cryptography only writes v3)."""
    spki = akeys.PublicKeyInfo.load(rsa_key.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))
    tbs = ax509.TbsCertificate({
        'version': 'v1', 'serial_number': serial, 'signature': {'algorithm': 'sha256_rsa'},
        'issuer': ax509.Name.load(issuer.public_bytes()),
        'validity': {'not_before': ax509.Time({'utc_time': start}), 'not_after': ax509.Time({'general_time': end})},
        'subject': ax509.Name.load(subject.public_bytes()), 'subject_public_key_info': spki})
    signature = rsa_key.sign(tbs.dump(), padding.PKCS1v15(), hashes.SHA256())
    write(file, ax509.Certificate({'tbs_certificate': tbs, 'signature_algorithm': {'algorithm': 'sha256_rsa'},
                                   'signature_value': signature}).dump())


ca_name = name('TEST Field CA')
basic_ca = (x509.BasicConstraints(ca=True, path_length=None), True)
v3('issuer', ca_name, ca_name, 0x1F6B2E84C03D5A97E1207B4C9D3E6F02, rsa_key.public_key(), rsa_key, [basic_ca])
# Top bit of the first serial byte set: DER keeps a leading 00 byte.
v3('leaf', name('Ion Popescu', [x509.NameAttribute(NameOID.SERIAL_NUMBER, '2001234567890')]), ca_name,
   0x80F1C2D3E4F5061728394A5B6C7D8E9F, ec_key.public_key(), rsa_key,
   [(x509.BasicConstraints(ca=False, path_length=None), True),
    (x509.SubjectAlternativeName([x509.DNSName('holder.example.test')]), False)])
v3('small-serial', name('Small'), ca_name, 1, ec_key.public_key(), ec_key)
# A name longer than 255 bytes: two-byte DER lengths inside the TBSCertificate.
v3('long-name', name('L' * 300, [x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, 'Unit ' * 20)]), ca_name,
   (1 << 158) + 12345, rsa_key.public_key(), ec_key)
v1('version1', name('Version One'), ca_name, 0x80F1)
v1('version1-small', name('Version One Small'), ca_name, 7)

with open(os.path.join(out, 'fields.json'), 'w') as f:
    json.dump(fields, f, indent=1)
