#!/usr/bin/env python3
"""Documents for the agent server's verdict table, signed by `openssl cms -sign` (not by this system's
signer): a PDF signed by the test holder with its chain, one signed under a self-signed certificate,
the first with a byte flipped inside a signed range, the first with an update appended after signing,
an unsigned PDF, and PDFs with 64 and 65 signature dictionaries. XAdES documents signed by xmlsec1
(Tests/Fixtures/xades/xmlsec_sign.py, not by this system's signer): enveloping by the test holder,
by the self-signed signer and with a changed enveloped object; detached with the signed file present,
changed after signing, absent (its original kept in absent/, outside the names the document uses),
absent with the signing time changed, one of two absent (the other intact or changed after signing),
and 33 absent; detached files named through ".." or a symbolic link, which a
trusted root never opens; an XML file without a signature.

    make_documents.py PKI_DIR OUT_DIR
"""
import os
import subprocess
import sys
import tempfile

CONTENTS_BYTES = 8192  # room for the CMS, hex-encoded in /Contents


def pdf_with_signatures(count):
    """A one-page PDF with `count` signature fields whose /ByteRange and /Contents are placeholders."""
    objects = {}
    fields = " ".join(f"{4 + 2 * i} 0 R" for i in range(count))
    objects[1] = f"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [{fields}] /SigFlags 3 >> >>"
    objects[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
    objects[3] = f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [{fields}] >>"
    for i in range(count):
        field, sig = 4 + 2 * i, 5 + 2 * i
        objects[field] = (f"<< /FT /Sig /T (Signature{i + 1}) /V {sig} 0 R /Type /Annot /Subtype /Widget "
                          f"/Rect [0 0 0 0] /F 132 /P 3 0 R >>")
        objects[sig] = ("<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
                        "/ByteRange [0 0000000000 0000000000 0000000000] "
                        f"/Contents <{'0' * (2 * CONTENTS_BYTES)}> /M (D:20250101120000Z) >>")
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        out += f"{number} 0 obj\n{objects[number]}\nendobj\n".encode()
    xref = len(out)
    size = max(objects) + 1
    out += f"xref\n0 {size}\n0000000000 65535 f \n".encode()
    for number in range(1, size):
        out += f"{offsets[number]:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {size} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return out


def placeholders(pdf):
    """(ByteRange value start, Contents '<' position) of each signature dictionary, in file order."""
    found, at = [], 0
    while True:
        br = pdf.find(b"/ByteRange [", at)
        if br < 0:
            return found
        contents = pdf.find(b"/Contents <", br) + len(b"/Contents ")
        found.append((br + len(b"/ByteRange ["), contents))
        at = contents


def fill_ranges(pdf):
    """Sets each /ByteRange to cover the whole file but its own /Contents hex string."""
    for value, lt in placeholders(pdf):
        gt = lt + 2 + 2 * CONTENTS_BYTES
        text = f"0 {lt:010d} {gt:010d} {len(pdf) - gt:010d}".encode()
        pdf[value:value + len(text)] = text
    return pdf


def sign(pdf, index, signer, key, chain, work):
    value, lt = placeholders(pdf)[index]
    gt = lt + 2 + 2 * CONTENTS_BYTES
    content = os.path.join(work, "content")
    with open(content, "wb") as f:
        f.write(pdf[:lt] + pdf[gt:])
    command = ["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER", "-nosmimecap",
               "-in", content, "-signer", signer, "-inkey", key]
    if chain:
        command += ["-certfile", chain]
    cms = subprocess.run(command, check=True, capture_output=True).stdout
    assert len(cms) <= CONTENTS_BYTES, "CMS larger than its placeholder"
    hexed = cms.hex().upper().encode().ljust(2 * CONTENTS_BYTES, b"0")
    pdf[lt + 1:gt - 1] = hexed
    return pdf


def self_signed(work):
    key, cert = os.path.join(work, "self.key"), os.path.join(work, "self.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "3650", "-subj", "/CN=Unknown Signer"], check=True, capture_output=True)
    return cert, key


def appended_update(pdf):
    """An incremental update after the signature: a new Info dictionary and its cross-reference."""
    start = pdf.rfind(b"startxref\n") + len(b"startxref\n")
    previous = int(pdf[start:pdf.find(b"\n", start)])
    size = int(pdf[pdf.find(b"/Size ") + 6:].split(b" ")[0])
    out = bytearray(pdf)
    offset = len(out)
    out += f"{size} 0 obj\n<< /Producer (changed after signing) >>\nendobj\n".encode()
    xref = len(out)
    out += (f"xref\n{size} 1\n{offset:010d} 00000 n \ntrailer\n<< /Size {size + 1} /Root 1 0 R /Info {size} 0 R "
            f"/Prev {previous} >>\nstartxref\n{xref}\n%%EOF\n").encode()
    return out


XMLSEC_SIGN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "xades", "xmlsec_sign.py")


def xmlsec_signed(out, cert, key, options):
    subprocess.run([sys.executable, XMLSEC_SIGN, "--out", out, "--key", key, "--cert", cert, *options],
                   check=True, capture_output=True)


def xades_documents(out, holder, holder_key, unknown_cert, unknown_key, work):
    absent = os.path.join(out, "absent")
    os.makedirs(absent, exist_ok=True)
    files = {"act.txt": out, "altered-act.txt": out, "changed-act.txt": out, "missing-act.txt": absent}
    for name, folder in files.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(f"the signed act: {name}\n")
    payload = os.path.join(work, "payload.txt")
    with open(payload, "w") as f:
        f.write("an enveloped act\n")

    def at(name):
        return os.path.join(out, name)

    def signed_file(name):
        return f"{name}={os.path.join(files[name], name)}"

    xmlsec_signed(at("xades-enveloping.xml"), holder, holder_key, ["--enveloped", payload])
    xmlsec_signed(at("xades-enveloping-unknown.xml"), unknown_cert, unknown_key, ["--enveloped", payload])
    xmlsec_signed(at("xades-detached.xml"), holder, holder_key, ["--file", signed_file("act.txt")])
    xmlsec_signed(at("xades-detached-altered.xml"), holder, holder_key, ["--file", signed_file("altered-act.txt")])
    xmlsec_signed(at("xades-detached-missing.xml"), holder, holder_key, ["--file", signed_file("missing-act.txt")])
    xmlsec_signed(at("xades-detached-one-missing.xml"), holder, holder_key,
                  ["--file", signed_file("act.txt"), "--file", signed_file("missing-act.txt")])
    xmlsec_signed(at("xades-detached-missing-changed.xml"), holder, holder_key,
                  ["--file", signed_file("changed-act.txt"), "--file", signed_file("missing-act.txt")])
    xmlsec_signed(at("xades-detached-dotdot.xml"), holder, holder_key,
                  ["--file", f"absent/../act.txt={at('act.txt')}"])
    link = at("linked-act.txt")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink("act.txt", link)
    xmlsec_signed(at("xades-detached-link.xml"), holder, holder_key, ["--file", f"linked-act.txt={link}"])
    many = []
    for i in range(33):
        many += ["--file", f"missing-{i:02d}.txt={payload}"]
    xmlsec_signed(at("xades-33-missing.xml"), holder, holder_key, many)

    for name in ("altered-act.txt", "changed-act.txt"):
        with open(at(name), "a") as f:
            f.write("changed after signing\n")
    # A signing time moved after signing, in a document whose file is absent.
    with open(at("xades-detached-missing.xml"), "rb") as f:
        document = f.read()
    signed_time = b"<xades:SigningTime>2025-03-01T14:05:09+02:00</xades:SigningTime>"
    assert signed_time in document
    with open(at("xades-detached-missing-time.xml"), "wb") as f:
        f.write(document.replace(signed_time, b"<xades:SigningTime>2024-03-01T14:05:09+02:00</xades:SigningTime>"))
    with open(at("xades-enveloping.xml"), "rb") as f:
        document = f.read()
    # The enveloped object's base64 text: one letter changed is still well-formed, but not what was signed.
    start = document.index(b'Id="FileObject-')
    start = document.index(b">", start) + 1
    tampered = document[:start] + (b"B" if document[start:start + 1] != b"B" else b"C") + document[start + 1:]
    with open(at("xades-enveloping-tampered.xml"), "wb") as f:
        f.write(tampered)
    with open(at("no-signature.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?><note>nothing signed here</note>\n')


def main():
    pki, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    holder, holder_key = os.path.join(pki, "holder.pem"), os.path.join(pki, "holder.key.pem")
    chain = os.path.join(pki, "signing-ca.pem")
    documents = {}
    with tempfile.TemporaryDirectory() as work:
        signed = sign(fill_ranges(pdf_with_signatures(1)), 0, holder, holder_key, chain, work)
        documents["signed.pdf"] = signed
        unknown_cert, unknown_key = self_signed(work)
        documents["unknown-signer.pdf"] = sign(fill_ranges(pdf_with_signatures(1)), 0, unknown_cert, unknown_key,
                                               None, work)
        flipped = bytearray(signed)
        at = flipped.find(b"/MediaBox [0 0 200 200]") + len(b"/MediaBox [0 0 ")
        flipped[at:at + 1] = b"3"  # still a valid PDF, but not the signed bytes
        documents["flipped.pdf"] = flipped
        documents["appended.pdf"] = appended_update(signed)
        documents["unsigned.pdf"] = pdf_with_signatures(0)
        for count in (64, 65):
            many = fill_ranges(pdf_with_signatures(count))
            documents[f"signatures-{count}.pdf"] = sign(many, count - 1, holder, holder_key, chain, work)
        xades_documents(out, holder, holder_key, unknown_cert, unknown_key, work)
    for name, data in documents.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes(data))


if __name__ == "__main__":
    main()
