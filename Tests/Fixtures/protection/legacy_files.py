#!/usr/bin/python3
"""Older-format password files, made by `openssl pkcs12 -export` and cut out with asn1crypto.

    legacy_files.py OUTDIR PASSWORD

A certificate-only PKCS#12 file is exported once per certificate PBE (legacy provider); its
encryptedData ContentInfo is the older format. For each PBE (name in lower case) OUTDIR gets:

    <pbe>.wrapped.der   the ContentInfo as openssl wrote it
    <pbe>.bare.der      the EncryptedData alone
    <pbe>.chunked.der   ContentInfo whose encryptedContent is a constructed [0] of OCTET STRING segments
    <pbe>.octets.der    EncryptedData whose encryptedContent is a universal OCTET STRING
    <pbe>.ber.der       ContentInfo in indefinite-length form with a chunked [0]

and OUTDIR/cert.der is the certificate the SafeContents must hold.
"""
import os
import subprocess
import sys

from asn1crypto import parser, pkcs12

PBES = ["PBE-SHA1-3DES", "PBE-SHA1-RC2-40", "PBE-MD5-DES"]


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def segments(data, size):
    return b"".join(tlv(0x04, data[i:i + size]) for i in range(0, len(data), size))


def main():
    out, password = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    key, cert_pem = os.path.join(out, "key.pem"), os.path.join(out, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert_pem,
                    "-subj", "/CN=Older format test", "-days", "30"], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-in", cert_pem, "-outform", "DER", "-out", os.path.join(out, "cert.der")],
                   check=True)
    for pbe in PBES:
        p12 = os.path.join(out, pbe + ".p12")
        subprocess.run(["openssl", "pkcs12", "-export", "-legacy", "-in", cert_pem, "-nokeys", "-certpbe", pbe,
                        "-passout", "pass:" + password, "-out", p12], check=True)
        pfx = pkcs12.Pfx.load(open(p12, "rb").read())
        infos = [ci for ci in pfx.authenticated_safe if ci["content_type"].native == "encrypted_data"]
        assert len(infos) == 1, pbe
        wrapped = infos[0]
        encrypted = wrapped["content"]
        # The EncryptedData bytes exactly as openssl wrote them: the content of the [0] after the OID.
        body = parser.parse(wrapped.dump())[4]
        oid_length = parser.peek(body)
        bare = parser.parse(body[oid_length:])[4]
        eci = encrypted["encrypted_content_info"]
        content = eci["encrypted_content"].native
        head = eci["content_type"].dump() + eci["content_encryption_algorithm"].dump()
        version = encrypted["version"].dump()

        def enveloped(encrypted_content):
            return tlv(0x30, version + tlv(0x30, head + encrypted_content))

        name = pbe.lower()
        oid = wrapped["content_type"].dump()
        files = {
            "wrapped": wrapped.dump(),
            "bare": bare,
            "chunked": tlv(0x30, oid + tlv(0xA0, enveloped(tlv(0xA0, segments(content, 24))))),
            "octets": enveloped(tlv(0x04, content)),
            "ber": (b"\x30\x80" + oid + b"\xA0\x80" + b"\x30\x80" + version + b"\x30\x80" + head + b"\xA0\x80"
                    + segments(content, 40) + b"\x00\x00" * 5),
        }
        for form, data in files.items():
            with open(os.path.join(out, "%s.%s.der" % (name, form)), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
