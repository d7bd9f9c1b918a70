#!/usr/bin/python3
"""The XAdES bench: loopback TSA, OCSP responder and CRL server, and holder certificates whose CRL
addresses point at that server.

    bench.py start --state STATE --pki PKI
    bench.py stop  --state STATE

start launches the three peers with ../trust/trustctl.py (names xades-tsa, xades-ocsp, xades-crl,
each on a free port, stopped by its PID), then writes into STATE:

    pki-a/      make_pki.py over the keys of PKI, --crl-url <crl>signing-ca.crl, --ocsp-url <ocsp>:
                the same CAs and keys, holders whose CRL is served here
    pki-b/      the same with --crl-url <crl>absent.crl, which the server answers with 404
    chain/sub-ca.der, sub-ca.pem, sub-ca.key.pem
                a CA certificate issued by the signing CA (so it chains to the built-in CAs) with
                the CRL address <crl>sub-ca.crl
    crl-files/  what the CRL server publishes: signing-ca.crl (from pki-a) and sub-ca.crl
    bench.json  the peers' URLs and these paths

Keys are copied, never made, so every certificate here verifies under the build's embedded CAs.
"""

import argparse
import datetime
import glob
import json
import os
import shutil
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
TRUSTCTL = os.path.join(HERE, "..", "trust", "trustctl.py")
MAKE_PKI = os.path.join(HERE, "..", "pki", "make_pki.py")
PEERS = ("xades-tsa", "xades-ocsp", "xades-crl")


def trustctl(*args):
    result = subprocess.run([sys.executable, TRUSTCTL, *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"trustctl {' '.join(args)} failed:\n{result.stdout}{result.stderr}")
    return result.stdout.strip()


def variant(state, pki, name, crl_url, ocsp_url):
    folder = os.path.join(state, name)
    os.makedirs(folder, exist_ok=True)
    for key in glob.glob(os.path.join(pki, "*.key.pem")):
        shutil.copy2(key, folder)
    subprocess.run([sys.executable, MAKE_PKI, folder, "--crl-url", crl_url, "--ocsp-url", ocsp_url], check=True,
                   stdout=subprocess.DEVNULL)
    return folder


def sub_ca(state, pki, crl_url):
    folder = os.path.join(state, "chain")
    os.makedirs(folder, exist_ok=True)
    ca = x509.load_pem_x509_certificate(open(os.path.join(pki, "signing-ca.pem"), "rb").read())
    ca_key = serialization.load_pem_private_key(open(os.path.join(pki, "signing-ca.key.pem"), "rb").read(), None)
    key_path = os.path.join(folder, "sub-ca.key.pem")
    if os.path.exists(key_path):
        key = serialization.load_pem_private_key(open(key_path, "rb").read(), None)
    else:
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        with open(key_path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        os.chmod(key_path, 0o600)
    start = datetime.datetime(2025, 1, 5, tzinfo=datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COUNTRY_NAME, "XT"),
                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, "TEST National e-ID Authority"),
                      x509.NameAttribute(NameOID.COMMON_NAME, "TEST e-ID Bench Sub CA")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(ca.subject).public_key(key.public_key())
            .serial_number(0x5B1CA0DE).not_valid_before(start).not_valid_after(start + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), True)
            .add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
                full_name=[x509.UniformResourceIdentifier(crl_url)], relative_name=None, reasons=None,
                crl_issuer=None)]), False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(folder, "sub-ca.der"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.DER))
    with open(os.path.join(folder, "sub-ca.pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    this = datetime.datetime(2026, 7, 2, 8, 0, 0, tzinfo=datetime.timezone.utc)
    crl = (x509.CertificateRevocationListBuilder().issuer_name(name).last_update(this)
           .next_update(this + datetime.timedelta(days=365)).add_extension(x509.CRLNumber(42), False)
           .sign(key, hashes.SHA256()))
    return crl.public_bytes(serialization.Encoding.DER)


def start(args):
    state = os.path.abspath(args.state)
    pki = os.path.abspath(args.pki)
    os.makedirs(state, exist_ok=True)
    trustctl("stop", "--state", state, *PEERS)
    published = os.path.join(state, "crl-files")
    shutil.rmtree(published, ignore_errors=True)
    os.makedirs(published)
    crl = trustctl("start", "--state", state, "--name", "xades-crl", "crl", "--dir", published)
    try:
        ocsp = trustctl("start", "--state", state, "--name", "xades-ocsp", "ocsp", "--pki", pki)
        tsa = trustctl("start", "--state", state, "--name", "xades-tsa", "tsa", "--pki", pki)
        a = variant(state, pki, "pki-a", crl + "signing-ca.crl", ocsp)
        b = variant(state, pki, "pki-b", crl + "absent.crl", ocsp)
        shutil.copy2(os.path.join(a, "crl", "signing-ca.crl"), published)
        with open(os.path.join(published, "sub-ca.crl"), "wb") as f:
            f.write(sub_ca(state, pki, crl + "sub-ca.crl"))
    except BaseException:
        trustctl("stop", "--state", state, *PEERS)
        raise
    with open(os.path.join(state, "bench.json"), "w") as f:
        json.dump({"tsa": tsa, "ocsp": ocsp, "crl": crl, "pkiA": a, "pkiB": b,
                   "subCA": os.path.join(state, "chain", "sub-ca.der"), "crlFiles": published}, f, indent=1)
    print(f"tsa {tsa}\nocsp {ocsp}\ncrl {crl}")


def stop(args):
    print(trustctl("stop", "--state", os.path.abspath(args.state), *PEERS))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("start")
    p.add_argument("--state", required=True)
    p.add_argument("--pki", required=True)
    p.set_defaults(run=start)
    p = sub.add_parser("stop")
    p.add_argument("--state", required=True)
    p.set_defaults(run=stop)
    args = parser.parse_args()
    args.run(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
