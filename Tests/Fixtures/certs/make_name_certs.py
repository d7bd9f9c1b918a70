#!/usr/bin/python3
"""Writes small certificates with unusual names for the DER and X.509 name tests.

For each certificate NAME.der it writes NAME.json: the issuer and subject attributes as
python3-asn1crypto reads them (dotted type, value), in encoding order. Usage: make_name_certs.py OUTDIR
"""
import datetime
import json
import os
import sys

from asn1crypto import core, parser, x509 as ax509, keys as akeys, algos
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
key = ec.generate_private_key(ec.SECP256R1())
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
start = datetime.datetime(2025, 1, 4, 17, 30, 39)
end = datetime.datetime(2045, 1, 4, 17, 30, 39)


def attr(oid, value, kind=None):
    return x509.NameAttribute(oid, value, _type=kind) if kind else x509.NameAttribute(oid, value)


def v3(name, subject, issuer, serial=12345):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(key.public_key()).serial_number(serial)
         .not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True))
    cert = b.sign(key, hashes.SHA256())
    write(name, cert.public_bytes(serialization.Encoding.DER))


def v1(name, subject_rdns, issuer_rdns):
    """A version-1 certificate (no [0] version field), built with asn1crypto and signed with RSA."""
    spki = akeys.PublicKeyInfo.load(rsa_key.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))
    tbs = ax509.TbsCertificate({
        'version': 'v1',
        'serial_number': 0x80F1,  # top bit set in the first content byte after the sign byte
        'signature': {'algorithm': 'sha256_rsa'},
        'issuer': ax509.Name.load(issuer_rdns),
        'validity': {'not_before': ax509.Time({'utc_time': start.replace(tzinfo=datetime.timezone.utc)}),
                     'not_after': ax509.Time({'general_time': end.replace(tzinfo=datetime.timezone.utc)})},
        'subject': ax509.Name.load(subject_rdns),
        'subject_public_key_info': spki,
    })
    signature = rsa_key.sign(tbs.dump(), padding.PKCS1v15(), hashes.SHA256())
    cert = ax509.Certificate({'tbs_certificate': tbs, 'signature_algorithm': {'algorithm': 'sha256_rsa'},
                              'signature_value': signature})
    der = cert.dump()
    write(name, der)


def children(data):
    """The encoded elements inside a constructed value, read with asn1crypto's parser."""
    items, pos = [], 0
    while pos < len(data):
        _, _, _, header, contents, trailer = parser.parse(data[pos:], strict=False)
        items.append(header + contents + trailer)
        pos += len(header) + len(contents) + len(trailer)
    return items


def name_json(name):
    """Generic reading: asn1crypto's typed Name refuses string types that a writer may still use."""
    rows = []
    for rdn in children(parser.parse(name.dump())[4]):
        for atv in children(parser.parse(rdn)[4]):
            oid, value = children(parser.parse(atv)[4])
            native = core.load(value).native
            if isinstance(native, bytes):
                native = native.decode('latin-1')
            rows.append([core.load(oid).dotted, native])
    return rows


def write(name, der):
    with open(os.path.join(out, name + '.der'), 'wb') as f:
        f.write(der)
    cert = ax509.Certificate.load(der)
    tbs = cert['tbs_certificate']
    with open(os.path.join(out, name + '.json'), 'w') as f:
        json.dump({'issuer': name_json(tbs['issuer']), 'subject': name_json(tbs['subject']),
                   'version': tbs['version'].native}, f, ensure_ascii=False)


ca = x509.Name([attr(NameOID.COUNTRY_NAME, 'MD'), attr(NameOID.ORGANIZATION_NAME, 'Test Authority'),
                attr(NameOID.COMMON_NAME, 'Test Root CA')])

# Every string type that names carry, one attribute each.
v3('strings', x509.Name([
    attr(NameOID.COUNTRY_NAME, 'MD'),
    attr(NameOID.ORGANIZATION_NAME, 'Întreprindere Ștefan', _ASN1Type.BMPString),
    attr(NameOID.ORGANIZATIONAL_UNIT_NAME, 'Unité 𝔘', _ASN1Type.UniversalString),
    attr(NameOID.LOCALITY_NAME, 'Chisinau', _ASN1Type.T61String),
    attr(NameOID.STATE_OR_PROVINCE_NAME, 'Ținut', _ASN1Type.UTF8String),
    attr(NameOID.EMAIL_ADDRESS, 'holder@example.test', _ASN1Type.IA5String),
    attr(NameOID.TITLE, 'Dr', _ASN1Type.VisibleString),
    attr(NameOID.PSEUDONYM, 'Alias'),
    attr(x509.ObjectIdentifier('2.5.4.97'), 'NTRMD-1003600000000'),
    attr(NameOID.SURNAME, 'Popescu'), attr(NameOID.GIVEN_NAME, 'Ion'),
    attr(NameOID.SERIAL_NUMBER, '2001234567890'),
    attr(NameOID.COMMON_NAME, 'Ion Popescu'),
]), ca)

# Multi-valued RDNs and two common names.
v3('multivalued', x509.Name([
    x509.RelativeDistinguishedName([attr(NameOID.COUNTRY_NAME, 'MD')]),
    x509.RelativeDistinguishedName([attr(NameOID.COMMON_NAME, 'First'),
                                    attr(NameOID.SERIAL_NUMBER, '123')]),
    x509.RelativeDistinguishedName([attr(NameOID.COMMON_NAME, 'Second')]),
]), ca, serial=0x00FFEEDDCCBBAA99)

v1('version1',
   x509.Name([attr(NameOID.COUNTRY_NAME, 'MD'), attr(NameOID.COMMON_NAME, 'Version One')]).public_bytes(),
   ca.public_bytes())
