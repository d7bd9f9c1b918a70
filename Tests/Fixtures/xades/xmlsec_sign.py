#!/usr/bin/python3
"""An XAdES-BES document signed by xmlsec1, not by the system: a compact template in the XAdES
shape (no white space between tags) whose digest and signature values are empty, written with
empty-element tags, then `xmlsec1 --sign`, which fills in the digests, the signature (base64 in
wrapped lines) and the certificate.

    xmlsec_sign.py --out OUT.xml --key KEY.pem --cert CERT.pem [--digest sha256|sha1]
                   [--file NAME=PATH ...] [--enveloped PATH ...] [--timestamp HEX]

--file adds a detached reference "file:/NAME" (NAME as given, XML-escaped in the template);
--enveloped adds the file base64-encoded as a ds:Object; --timestamp adds an unsigned
xades:SignatureTimeStamp holding the bytes (never examined offline).
"""

import argparse
import base64
import os
import subprocess
import sys
import uuid
from xml.sax.saxutils import escape, quoteattr

DS = "http://www.w3.org/2000/09/xmldsig#"
XA = "http://uri.etsi.org/01903/v1.3.2#"
ALGORITHMS = {
    "sha256": ("http://www.w3.org/2001/04/xmlenc#sha256", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"),
    "sha1": ("http://www.w3.org/2000/09/xmldsig#sha1", "http://www.w3.org/2000/09/xmldsig#rsa-sha1"),
}


def attr(value):
    return quoteattr(value, {'"': "&quot;", "\t": "&#x9;", "\n": "&#xA;", "\r": "&#xD;"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--digest", default="sha256", choices=sorted(ALGORITHMS))
    parser.add_argument("--file", action="append", default=[])
    parser.add_argument("--enveloped", action="append", default=[])
    parser.add_argument("--timestamp")
    args = parser.parse_args()

    digest_uri, signature_uri = ALGORITHMS[args.digest]
    u = str(uuid.uuid4()).upper()
    method = f'<ds:DigestMethod Algorithm="{digest_uri}"/>'
    references, objects, url_maps = [], [], []
    for entry in args.file:
        name, path = entry.split("=", 1)
        references.append(f'<ds:Reference URI={attr("file:/" + name)}>{method}<ds:DigestValue/></ds:Reference>')
        url_maps += ["--url-map:file:/" + name, path]
    for i, path in enumerate(args.enveloped, 1):
        object_id = f"FileObject-{u}-{i}"
        content = base64.b64encode(open(path, "rb").read()).decode()
        objects.append(f'<ds:Object Encoding="UTF-8" Id="{object_id}">{content}</ds:Object>')
        references.append(f'<ds:Reference URI="#{object_id}">{method}<ds:DigestValue/></ds:Reference>')

    unsigned = ""
    if args.timestamp:
        token = base64.b64encode(bytes.fromhex(args.timestamp)).decode()
        unsigned = ('<xades:UnsignedProperties><xades:UnsignedSignatureProperties>'
                    f'<xades:SignatureTimeStamp Id="SignatureTimeStamp-{u}">'
                    '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
                    f'<xades:EncapsulatedTimeStamp>{token}</xades:EncapsulatedTimeStamp>'
                    '</xades:SignatureTimeStamp></xades:UnsignedSignatureProperties></xades:UnsignedProperties>')

    template = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        f'<ds:Signature xmlns:ds="{DS}" Id="Signature-{u}">'
        f'<ds:SignedInfo>'
        '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
        f'<ds:SignatureMethod Algorithm="{signature_uri}"/>'
        f'<ds:Reference Type="http://uri.etsi.org/01903#SignedProperties" URI="#SignedProperties-{u}">'
        f'{method}<ds:DigestValue/></ds:Reference>'
        + "".join(references) +
        '</ds:SignedInfo>'
        '<ds:SignatureValue/>'
        '<ds:KeyInfo><ds:X509Data/></ds:KeyInfo>'
        f'<ds:Object><xades:QualifyingProperties xmlns:xades="{XA}" Target="#Signature-{u}">'
        f'<xades:SignedProperties Id="SignedProperties-{u}"><xades:SignedSignatureProperties>'
        '<xades:SigningTime>2025-03-01T14:05:09+02:00</xades:SigningTime>'
        '</xades:SignedSignatureProperties></xades:SignedProperties>'
        + unsigned +
        '</xades:QualifyingProperties></ds:Object>'
        + "".join(objects) +
        '</ds:Signature>')
    template_path = args.out + ".template"
    with open(template_path, "w", encoding="utf-8") as f:
        f.write(template)
    command = ["xmlsec1", "--sign", "--privkey-pem", f"{args.key},{args.cert}",
               "--id-attr:Id", f"{XA}:SignedProperties", *url_maps, "--output", args.out, template_path]
    result = subprocess.run(command, capture_output=True, text=True)
    os.unlink(template_path)
    if result.returncode != 0:
        sys.stderr.write(result.stdout + result.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
