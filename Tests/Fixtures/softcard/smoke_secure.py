#!/usr/bin/python3
"""The secure half through a real pcscd: authenticate, read the certificate, PIN, signature,
the key directory and a decipherment.

    smoke_secure.py [--pki DIR]

Runs its own pcscd (Tests/Fixtures/pcsc/pcsc_fixture.py) and one secure soft card in a private
mount, network and process namespace, so it never meets another bench's pcscd, socket or driver
ports, and everything it started ends with it. The host is hostside.Host over libpcsclite
(ctypes); openssl judges the signature and encrypts the key the card deciphers. Exit status 0 passed, 1 failed, 77 skipped (not root,
no unshare, a tool missing).
"""

import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from control import request  # noqa: E402
from hostside import Host, HostError  # noqa: E402

FIXTURE = os.path.join(HERE, "..", "pcsc", "pcsc_fixture.py")
MAKE_PKI = os.path.join(HERE, "..", "pki", "make_pki.py")
PORT = 40001
READER = "Virtual PCD 00 00"
INSIDE = "SOFTCARD_SMOKE_NAMESPACE"
SKIP = 77
PIN = "5823"
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def fixture(*args):
    r = subprocess.run(["/usr/bin/python3", FIXTURE, *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"pcsc_fixture {args[0]}: {r.returncode}\n{r.stdout}{r.stderr}")
    return r


class PCSC:
    """SCardTransmit with the T=1 protocol structure on one reader."""

    class IoRequest(ctypes.Structure):
        _fields_ = [("protocol", ctypes.c_ulong), ("length", ctypes.c_ulong)]

    def __init__(self, reader):
        self.lib = ctypes.CDLL("libpcsclite.so.1")
        self.ctx, self.card, proto = ctypes.c_long(0), ctypes.c_long(0), ctypes.c_ulong(0)
        self._ok(self.lib.SCardEstablishContext(2, None, None, ctypes.byref(self.ctx)), "context")
        self._ok(self.lib.SCardConnect(self.ctx, reader.encode(), 2, 2, ctypes.byref(self.card),
                                       ctypes.byref(proto)), "connect")

    @staticmethod
    def _ok(rv, what):
        if rv:
            raise RuntimeError(f"SCard {what}: 0x{rv & 0xFFFFFFFF:08X}")

    def transmit(self, command: bytes) -> bytes:
        out, out_len = (ctypes.c_ubyte * 65548)(), ctypes.c_ulong(65548)
        self._ok(self.lib.SCardTransmit(self.card, ctypes.byref(self.IoRequest(2, 16)), command,
                                        len(command), None, out, ctypes.byref(out_len)),
                 "transmit")
        return bytes(out[:out_len.value])

    def close(self):
        self.lib.SCardDisconnect(self.card, 0)
        self.lib.SCardReleaseContext(self.ctx)


def openssl_verifies(folder, cert_pem, digest_info, signature):
    paths = [os.path.join(folder, n) for n in ("tbs.bin", "sig.bin")]
    for path, content in zip(paths, (digest_info, signature)):
        with open(path, "wb") as f:
            f.write(content)
    r = subprocess.run(["openssl", "pkeyutl", "-verify", "-certin", "-inkey", cert_pem,
                        "-in", paths[0], "-sigfile", paths[1]], capture_output=True, text=True)
    return r.returncode == 0


def openssl_encrypts(folder, cert_pem, message):
    """RSA PKCS#1 v1.5 encryption of the message to the certificate's key, by openssl."""
    paths = [os.path.join(folder, n) for n in ("key.bin", "key.enc")]
    with open(paths[0], "wb") as f:
        f.write(message)
    subprocess.run(["openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", cert_pem,
                    "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", paths[0], "-out", paths[1]],
                   check=True, capture_output=True)
    with open(paths[1], "rb") as f:
        return f.read()


def run(folder, pki):
    state = os.path.join(folder, "state")
    master, host_serial = os.urandom(32), os.urandom(8)
    os.environ["KAVRO_SM_MASTER"] = master.hex()
    os.environ["KAVRO_SM_HOST_SERIAL"] = host_serial.hex()
    os.environ["SOFTCARD_PIN"] = PIN
    with open(os.path.join(pki, "holder.der"), "rb") as f:
        cert = f.read()
    with open(os.path.join(pki, "holder-enc.der"), "rb") as f:
        enc_cert = f.read()
    fixture("start", "--state", state, "--port", str(PORT))
    try:
        fixture("card-start", "--state", state, "--port", str(PORT), "--", "--handler", "secure",
                "--cert", os.path.join(pki, "holder.der"),
                "--holder-key", os.path.join(pki, "holder.key.pem"),
                "--enc-cert", os.path.join(pki, "holder-enc.der"),
                "--enc-key", os.path.join(pki, "holder-enc.key.pem"))
        control = os.path.join(state, f"card-{PORT}.sock")
        card = PCSC(READER)
        try:
            host = Host(card.transmit)
            host.authenticate(master, host_serial)
            check(host.channel is not None, "mutual authentication through pcscd")
            check(host.read_certificate() == cert, "certificate read under secure messaging")
            host.select_generic()
            try:
                host.verify_pin("0000")
                check(False, "a wrong PIN is refused")
            except HostError as e:
                check((e.kind, e.detail) == ("wrong-pin", 2), "a wrong PIN: 2 tries left")
            host.verify_pin(PIN)
            mark = request(control, {"cmd": "status"})["card"]["last_seq"]
            digest_info = bytes.fromhex("3031300D060960864801650304020105000420") + os.urandom(32)
            signature = host.sign(digest_info)
            check(openssl_verifies(folder, os.path.join(pki, "holder.pem"), digest_info, signature),
                  "openssl pkeyutl -verify accepts the signature against the holder certificate")
            log = request(control, {"cmd": "log", "since": mark, "apdus_only": True})["entries"]
            plain = [e.get("plain", "") for e in log]
            check(sum(p.startswith("00880000") for p in plain) == 1,
                  "the card received INTERNAL AUTHENTICATE once")
            check(any(e["cmd"].startswith("00C0") for e in log), "the signature came in 61xx parts")

            directory = host.read_file(0x7002)
            check(b"Encryption key" in directory, "the private-key directory EF 7002 is read")
            check(host.read_file(0x0002) == enc_cert, "the encryption certificate EF 0002 is read")
            message = os.urandom(16)
            encrypted = openssl_encrypts(folder, os.path.join(pki, "holder-enc.pem"), message)
            mark = request(control, {"cmd": "status"})["card"]["last_seq"]
            check(host.decipher(2, encrypted) == message,
                  "PSO DECIPHER returns the key openssl encrypted to the encryption certificate")
            log = request(control, {"cmd": "log", "since": mark, "apdus_only": True})["entries"]
            check([e.get("plain", "")[:14] for e in log] == ["002241B8068001", "002A8086000101"],
                  "MSE SET for decipherment, then an extended PSO DECIPHER")

            request(control, {"cmd": "handler", "name": "secure", "op": "fault",
                              "compact": "wrong-mac@00A4000C*1"})
            try:
                host.select_mf()
                check(False, "a wrong answer MAC is noticed")
            except HostError as e:
                check(e.kind == "mac" and host.channel is None, "wrong answer MAC: channel dropped")
            request(control, {"cmd": "handler", "name": "secure", "op": "pin", "remaining": 0})
            host.authenticate(master, host_serial)
            try:
                host.verify_pin(PIN)
                check(False, "a blocked PIN is refused")
            except HostError as e:
                check(e.kind == "pin-blocked", "blocked PIN: 69 83")
        finally:
            card.close()
    finally:
        fixture("stop", "--state", state)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pki",
                        help="test PKI folder (default: $VELMORA_TEST_PKI_DIR, else made here)")
    args = parser.parse_args()
    for tool in ("/usr/sbin/pcscd", "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"):
        if not os.path.exists(tool):
            print(f"skip: {tool} is missing")
            return SKIP
    if shutil.which("pcsc_scan") is None or shutil.which("openssl") is None:
        print("skip: pcsc_scan or openssl is missing")
        return SKIP

    if os.environ.get(INSIDE) != "1":
        if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
            print("skip: a private namespace for pcscd needs root, unshare and ip")
            return SKIP
        probe = subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "true"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            print("skip: this machine refuses a private namespace: " + probe.stderr.strip())
            return SKIP
        env = dict(os.environ, **{INSIDE: "1"})
        argv = ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "--kill-child",
                "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:]
        return subprocess.run(argv, env=env).returncode

    # inside: our own loopback and our own /run/pcscd
    for step in (["ip", "link", "set", "lo", "up"],
                 ["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run/pcscd"]):
        os.makedirs("/run/pcscd", exist_ok=True)
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            print(f"skip: the namespace refuses {' '.join(step[:2])}: {done.stderr.strip()}")
            return SKIP
    with tempfile.TemporaryDirectory(prefix="softcard-secure-") as folder:
        pki = args.pki or os.environ.get("VELMORA_TEST_PKI_DIR")
        if not pki or not os.path.exists(os.path.join(pki, "holder.key.pem")):
            pki = os.path.join(folder, "pki")
            subprocess.run(["/usr/bin/python3", MAKE_PKI, pki], check=True, capture_output=True)
        try:
            run(folder, pki)
        except (RuntimeError, HostError, OSError) as e:
            failures.append(str(e))
            print(f"FAIL {e}")
    print("failed: " + "; ".join(failures) if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
