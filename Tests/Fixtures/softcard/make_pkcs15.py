#!/usr/bin/python3
"""Writes the card's key directory sets as files, for host tests that parse them without a card.

    make_pkcs15.py OUTDIR [--pki DIR] [--signing-cert DER] [--encryption-cert DER]

The certificates default to holder.der and holder-enc.der of the test PKI folder (--pki).
OUTDIR/SET/ gets 7001.der, 7002.der, 7005.der (EF 7001, 7002, 7005) and 0002.der (EF 0002, the
encryption certificate file as the card holds it) for every directory set; OUTDIR/sets.json
lists the sets with what a host should find in each. Files whose bytes did not change are not
rewritten. See README.md, "Encryption side".
"""

import argparse
import hashlib
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "pki"))

import pkcs15  # noqa: E402
from make_pki import Output  # noqa: E402  (writes atomically, leaves unchanged files alone)


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("outdir")
    p.add_argument("--pki", help="test PKI folder (for the default certificates)")
    p.add_argument("--signing-cert", help="DER of the signing certificate (EF 0001)")
    p.add_argument("--encryption-cert", help="DER of the encryption certificate (EF 0002)")
    args = p.parse_args(argv)
    if not (args.pki or (args.signing_cert and args.encryption_cert)):
        p.error("name --pki or both certificates")
    signing = read(args.signing_cert or os.path.join(args.pki, "holder.der"))
    encryption = read(args.encryption_cert or os.path.join(args.pki, "holder-enc.der"))

    manifest = {"files": {"7001": "authentication objects (EF 7001)",
                          "7002": "private keys (EF 7002)", "7005": "certificates (EF 7005)",
                          "0002": "encryption certificate file (EF 0002)"},
                "encryptionCertificateSha256": hashlib.sha256(encryption).hexdigest().upper(),
                "sets": {}}
    out = Output(os.path.abspath(args.outdir))
    for name in pkcs15.SET_NAMES:
        for fid, data in pkcs15.files(name, encryption, signing).items():
            out.write(os.path.join(name, f"{fid:04X}.der"), data)
        manifest["sets"][name] = pkcs15.expectation(name, encryption)
    out.write("sets.json", json.dumps(manifest, indent=2, sort_keys=True) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
