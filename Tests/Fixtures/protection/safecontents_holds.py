#!/usr/bin/python3
"""safecontents_holds.py PLAIN CERT: exit 0 when PLAIN is a SafeContents whose certificate bag holds CERT."""
import sys

from asn1crypto import pkcs12

plain, cert = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
bags = pkcs12.SafeContents.load(plain)
found = [b for b in bags if b["bag_id"].native == "cert_bag" and b["bag_value"]["cert_value"].parsed.dump() == cert]
if len(found) != 1 or bags.dump() != plain:
    sys.exit("no single certificate bag with that certificate")
print("ok")
