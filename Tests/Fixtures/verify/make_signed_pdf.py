#!/usr/bin/python3
"""An independent signed-PDF producer for the verification tests.

Writes a one-page classic PDF (cross-reference table) and one incremental update holding a
signature dictionary (/ByteRange before /Contents unless --contents-first), its widget field, the
catalog with an AcroForm and the page with /Annots. The CMS comes from
`openssl cms -sign -binary -md sha256 -nosmimecap -outform DER` over the byte ranges; options change
it (a time-stamp token from a loopback TSA, the certificate set in another order) or the ranges (a gap
one byte inside the /Contents delimiters, a second range running past the end of the file).

    make_signed_pdf.py --out OUT.pdf --cert C.pem --key K.pem [--certfile CHAIN.pem]
        [--text TEXT] [--tsa-url URL] [--certificate-order A.der B.der ...]
        [--gap-inside] [--past-end N] [--contents-first]

Prints the four ByteRange numbers. Needs python3-asn1crypto for --tsa-url and --certificate-order.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import urllib.request

PLACEHOLDER = 2 * 16384  # hex digits


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + content


def stream(content):
    return b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"


def classic(objects):
    out = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"
    offsets = {}
    for n in sorted(objects):
        offsets[n] = len(out)
        out += b"%d 0 obj\n" % n + objects[n] + b"\nendobj\n"
    xref = len(out)
    size = max(objects) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for n in range(1, size):
        out += b"%010d 00000 n \n" % offsets[n]
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)
    return out, xref


def page(annots):
    return (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
            b" /Resources << /Font << /F1 5 0 R >> >>" + annots + b" >>")


def rebuild(der, certificates=None, unsigned=None):
    """The ContentInfo with another certificate set or unsigned attributes, written by hand so
    that nothing else is re-encoded (a library dump would sort a SET OF)."""
    from asn1crypto import cms
    info = cms.ContentInfo.load(der)
    sd = info["content"]
    si = sd["signer_infos"][0]
    si_body = b"".join(si[k].dump() for k in
                       ("version", "sid", "digest_algorithm", "signed_attrs", "signature_algorithm", "signature"))
    if unsigned is not None:
        si_body += tlv(0xA1, unsigned)
    elif si["unsigned_attrs"].native is not None:
        si_body += si["unsigned_attrs"].dump()
    certs = tlv(0xA0, b"".join(certificates)) if certificates is not None else sd["certificates"].dump()
    body = sd["version"].dump() + sd["digest_algorithms"].dump() + sd["encap_content_info"].dump() + certs
    body += tlv(0x31, tlv(0x30, si_body))
    return tlv(0x30, info["content_type"].dump() + tlv(0xA0, tlv(0x30, body)))


def time_stamp_attribute(der, url):
    from asn1crypto import cms, tsp
    signature = cms.ContentInfo.load(der)["content"]["signer_infos"][0]["signature"].native
    request = tsp.TimeStampReq({
        "version": 1,
        "message_imprint": {"hash_algorithm": {"algorithm": "sha256"},
                            "hashed_message": hashlib.sha256(signature).digest()},
        "cert_req": True,
    })
    http = urllib.request.Request(url, data=request.dump(),
                                  headers={"Content-Type": "application/timestamp-query"})
    with urllib.request.urlopen(http, timeout=30) as answer:
        reply = tsp.TimeStampResp.load(answer.read())
    if reply["status"]["status"].native not in ("granted", "granted_with_mods"):
        sys.exit("the TSA refused: %r" % reply["status"].native)
    token = reply["time_stamp_token"].dump()
    oid = bytes.fromhex("060B2A864886F70D010910020E")  # id-aa-timeStampToken
    return tlv(0x30, oid + tlv(0x31, token))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--certfile")
    p.add_argument("--text", default="Signed by the independent producer")
    p.add_argument("--tsa-url")
    p.add_argument("--certificate-order", nargs="+")
    p.add_argument("--gap-inside", action="store_true")
    p.add_argument("--past-end", type=int, default=0)
    p.add_argument("--contents-first", action="store_true")
    a = p.parse_args()

    content = b"BT /F1 24 Tf 72 700 Td (" + a.text.encode("latin-1") + b") Tj ET"
    base, base_xref = classic({
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: page(b""),
        4: stream(content),
        5: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    })

    byte_range = b"/ByteRange [" + b" " * 48 + b"]"
    contents = b"/Contents <" + b"0" * PLACEHOLDER + b">"
    entries = contents + b" " + byte_range if a.contents_first else byte_range + b" " + contents
    update = b"\n"
    offsets = {}

    def add(n, body):
        nonlocal update
        offsets[n] = len(base) + len(update)
        update += b"%d 0 obj\n" % n + body + b"\nendobj\n"

    add(6, b"<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached"
           b" /M (D:20260101120000Z) " + entries + b" >>")
    add(7, b"<< /Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /V 6 0 R /Rect [0 0 0 0]"
           b" /F 132 /P 3 0 R >>")
    add(1, b"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [7 0 R] /SigFlags 3 >> >>")
    add(3, page(b" /Annots [7 0 R]"))
    xref = len(base) + len(update)
    update += b"xref\n0 2\n0000000000 65535 f \n%010d 00000 n \n" % offsets[1]
    update += b"3 1\n%010d 00000 n \n" % offsets[3]
    update += b"6 2\n%010d 00000 n \n%010d 00000 n \n" % (offsets[6], offsets[7])
    update += b"trailer\n<< /Size 8 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n" % (base_xref, xref)
    pdf = bytearray(base + update)

    start = pdf.index(b"/Contents <") + len(b"/Contents ")
    end = start + PLACEHOLDER + 2
    ranges = [0, start, end, len(pdf) - end]
    if a.gap_inside:
        ranges = [0, start + 1, end - 1, len(pdf) - end + 1]
    ranges[3] += a.past_end
    numbers = b"%d %d %d %d" % tuple(ranges)
    at = pdf.index(b"/ByteRange [") + len(b"/ByteRange [")
    pdf[at:at + 48] = numbers.ljust(48)

    signed = bytes(pdf[ranges[0]:ranges[0] + ranges[1]]) + bytes(pdf[ranges[2]:ranges[2] + ranges[3]])
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "ranges.bin")
        out = os.path.join(work, "signature.cms")
        with open(data, "wb") as f:
            f.write(signed)
        command = ["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-nosmimecap", "-outform", "DER",
                   "-in", data, "-signer", a.cert, "-inkey", a.key, "-out", out]
        if a.certfile:
            command += ["-certfile", a.certfile]
        subprocess.run(command, check=True)
        with open(out, "rb") as f:
            der = f.read()

    if a.certificate_order:
        order = [open(path, "rb").read() for path in a.certificate_order]
        der = rebuild(der, certificates=order)
    if a.tsa_url:
        der = rebuild(der, unsigned=time_stamp_attribute(der, a.tsa_url))
    hex_text = der.hex().upper().encode()
    if len(hex_text) > PLACEHOLDER:
        sys.exit("the CMS does not fit the placeholder")
    pdf[start + 1:start + 1 + len(hex_text)] = hex_text
    with open(a.out, "wb") as f:
        f.write(pdf)
    print(" ".join(str(n) for n in ranges))


if __name__ == "__main__":
    main()
