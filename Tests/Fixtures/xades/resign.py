#!/usr/bin/python3
"""Signs a changed ds:SignedInfo again, so a test can make documents whose signature is valid while
something else was altered (an added reference, a removed digest).

    resign.py DOCUMENT.xml KEY.pem [sha256|sha1]

The SignedInfo is canonicalised by python3-lxml (Canonical XML 1.0 with its inherited namespaces),
signed with python3-cryptography (RSA PKCS#1 v1.5), and the base64 value replaces the text of the
first ds:SignatureValue; every other byte of the document stays as it was.
"""

import base64
import re
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from lxml import etree

DS = "http://www.w3.org/2000/09/xmldsig#"


def main():
    path, key_path = sys.argv[1], sys.argv[2]
    algorithm = hashes.SHA1() if len(sys.argv) > 3 and sys.argv[3] == "sha1" else hashes.SHA256()
    data = open(path, "rb").read()
    parser = etree.XMLParser(resolve_entities=False, no_network=True)
    root = etree.fromstring(data, parser)
    signed_info = root.find(".//{%s}SignedInfo" % DS)
    canonical = etree.tostring(signed_info, method="c14n")
    key = serialization.load_pem_private_key(open(key_path, "rb").read(), password=None)
    value = base64.b64encode(key.sign(canonical, padding.PKCS1v15(), algorithm))
    updated, count = re.subn(rb"(<ds:SignatureValue[^>]*>)[^<]*(</ds:SignatureValue>)",
                             lambda m: m.group(1) + value + m.group(2), data, count=1)
    if count != 1:
        sys.stderr.write("no ds:SignatureValue\n")
        return 1
    open(path, "wb").write(updated)
    return 0


if __name__ == "__main__":
    sys.exit(main())
