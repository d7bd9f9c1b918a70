#!/usr/bin/python3
"""End-to-end check of the card bench through the real PC/SC service.

Starts a private pcscd and two soft cards, talks to them with pcsc-tools (pcsc_scan, scriptor)
and checks the certificate with openssl, then stops everything it started. Exit status 0 on
success, 1 on a failure, 77 when the machine cannot host the bench (another PC/SC service runs,
a tool is missing).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "pcsc_fixture.py")
SOFTCARD_DIR = os.path.join(os.path.dirname(HERE), "softcard")
sys.path.insert(0, SOFTCARD_DIR)

from control import request  # noqa: E402

PORT = 40001
READER0, READER1 = "Virtual PCD 00 00", "Virtual PCD 00 01"
GENERIC_AID = "E8 28 BD 08 0F D2 50 47 65 6E 65 72 69 63"
SKIP = 77
failures = []
passed = 0


def fixture(*args, check=True):
    r = subprocess.run(["/usr/bin/python3", FIXTURE, *args], capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"pcsc_fixture {' '.join(args)}: {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def scriptor(reader, apdus):
    """[(command, response bytes)] and the protocol scriptor chose."""
    r = subprocess.run(["scriptor", "-r", reader], input="\n".join(apdus) + "\n",
                       capture_output=True, text=True, timeout=60)
    protocol = re.search(r"Using T=(\d) protocol", r.stdout + r.stderr)
    exchanges, current = [], None
    for line in r.stdout.splitlines():
        if line.startswith("> "):
            current = [line[2:].strip(), ""]
            exchanges.append(current)
        elif line.startswith("< ") and current is not None:
            current[1] += line[2:]
        elif current is not None and current[1] and ":" not in current[1]:
            current[1] += " " + line          # answers wrap over several lines
    result = []
    for command, answer in exchanges:
        result.append((command, bytes.fromhex(answer.split(":")[0].replace(" ", ""))))
    return (protocol.group(1) if protocol else None), result


def t1_framed_transmit(reader):
    """Status of one SCardTransmit sent with the T=1 protocol structure, whatever the card
    negotiated (what a host that always frames for T=1 meets on a T=0 card)."""
    import ctypes

    class IoRequest(ctypes.Structure):
        _fields_ = [("protocol", ctypes.c_ulong), ("length", ctypes.c_ulong)]

    lib = ctypes.CDLL("libpcsclite.so.1")
    ctx, card, proto = ctypes.c_long(0), ctypes.c_long(0), ctypes.c_ulong(0)
    if lib.SCardEstablishContext(0, None, None, ctypes.byref(ctx)):
        return None
    try:
        if lib.SCardConnect(ctx, reader.encode(), 2, 3, ctypes.byref(card), ctypes.byref(proto)):
            return None
        command = bytes.fromhex("00A4000C023F0000")
        out, out_len = (ctypes.c_ubyte * 258)(), ctypes.c_ulong(258)
        rv = lib.SCardTransmit(card, ctypes.byref(IoRequest(2, 16)), command, len(command),
                               ctypes.byref(IoRequest(0, 16)), out, ctypes.byref(out_len))
        lib.SCardDisconnect(card, 0)
        return rv & 0xFFFFFFFF
    finally:
        lib.SCardReleaseContext(ctx)


def check(condition, what):
    global passed
    print(("ok   " if condition else "FAIL ") + what)
    if condition:
        passed += 1
    else:
        failures.append(what)


def make_certificate(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.der")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-subj", "/CN=Soft card holder/serialNumber=PNOMD-2000000000001",
                    "-days", "30", "-outform", "DER", "-out", cert],
                   check=True, capture_output=True)
    with open(cert, "rb") as f:
        return cert, f.read()


def contactless_script(cert_len, chunk):
    """The APDUs of the plain certificate read, with the GET RESPONSE each 61xx calls for."""
    apdus = [f"00 A4 04 04 0E {GENERIC_AID} 00", "00 A4 02 04 02 00 01 00"]
    offset, reads = 0, [2, 2]
    while offset + sum(reads) < cert_len:
        reads.append(min(cert_len - offset - sum(reads), 128))
    for n in reads:
        apdus.append(f"00 B0 {offset >> 8:02X} {offset & 0xFF:02X} {n:02X}")
        if chunk and n > chunk:
            apdus.append(f"00 C0 00 00 {n - chunk:02X}")
        offset += n
    return apdus


def run(state, folder):
    cert_path, cert = make_certificate(folder)
    chunk = 100
    fixture("card-start", "--state", state, "--port", str(PORT), "--",
            "--cert", cert_path, "--chunk", str(chunk))
    fixture("card-start", "--state", state, "--port", str(PORT + 1), "--", "--atr", "t0")
    control = os.path.join(state, f"card-{PORT}.sock")

    scan = subprocess.run(["pcsc_scan", "-c", "-n"], capture_output=True, text=True).stdout
    check("3B 8A 81 31 FE 45 80 58 56 45 4C 4D 4F 52 41 31 26" in scan, "pcsc_scan shows the T=1 ATR")
    check("3B 0A 80 58 56 45 4C 4D 4F 52 41 30" in scan, "pcsc_scan shows the T=0 ATR")

    # certificate read with 61xx chaining, checked by openssl
    protocol, exchanges = scriptor(READER0, contactless_script(len(cert), chunk))
    check(protocol == "1", "scriptor talks T=1 to the e-ID profile")
    sws = [a[-2:].hex().upper() for _, a in exchanges]
    check(sws[:2] == ["9000", "9000"], "SELECT generic application and SELECT 0001 answer 9000")
    check("611C" in sws, "a 128-byte READ BINARY with chunk 100 answers 61 1C")
    read = b"".join(a[:-2] for c, a in exchanges[2:] if a[-2:] in (b"\x90\x00",) or a[-2] == 0x61)
    check(read == cert, f"certificate read through pcscd equals the file ({len(read)} bytes)")
    with open(os.path.join(folder, "read.der"), "wb") as f:
        f.write(read)
    x509 = subprocess.run(["openssl", "x509", "-inform", "DER", "-in",
                           os.path.join(folder, "read.der"), "-noout", "-subject"],
                          capture_output=True, text=True)
    check(x509.returncode == 0 and "Soft card holder" in x509.stdout,
          "openssl parses the certificate read from the card")

    # plain files of the authentication prefix
    _, exchanges = scriptor(READER0, ["00 A4 04 00 10 A0 00 00 00 77 03 0C 60 00 00 00 FE 00 00 05 00 00",
                                      "00 A4 00 0C 02 3F 00 00", "00 A4 02 04 02 D0 03 00",
                                      "00 B0 00 00 12", "00 A4 02 04 02 D0 04 00", "00 B0 00 00 10"])
    check([a[-2:] for _, a in exchanges] == [b"\x90\x00"] * 6, "e-ID application, MF, D003, D004")
    check(len(exchanges[3][1]) == 20 and exchanges[3][1][2:18] == b"VELMORASERIAL001",
          "EF D003 holds 2 header bytes and the 16-byte serial")

    # faults set over the control channel while pcscd runs
    request(control, {"cmd": "clear_log"})
    request(control, {"cmd": "fault", "compact": "sw:6A82@00A40204020001"})
    _, exchanges = scriptor(READER0, [f"00 A4 04 04 0E {GENERIC_AID} 00", "00 A4 02 04 02 00 01 00"])
    check(exchanges[1][1] == b"\x6A\x82", "chosen status word 6A82 on SELECT of file 0001")
    log = request(control, {"cmd": "log", "apdus_only": True})["entries"]
    check([e["cmd"] for e in log] == ["00A404040E" + GENERIC_AID.replace(" ", "") + "00",
                                      "00A4020402000100"], "the log holds exactly what was sent")
    request(control, {"cmd": "clear_faults"})
    request(control, {"cmd": "fault", "compact": "endless61:10@00A40404"})
    _, exchanges = scriptor(READER0, [f"00 A4 04 04 0E {GENERIC_AID} 00"] + ["00 C0 00 00 10"] * 8)
    check(all(a == b"\x61\x10" for _, a in exchanges) and len(exchanges) == 9,
          "endless 61xx: nine answers of 61 10")
    request(control, {"cmd": "clear_faults"})
    request(control, {"cmd": "fault", "compact": "short-read:1@00B0"})
    _, exchanges = scriptor(READER0, [f"00 A4 04 04 0E {GENERIC_AID} 00", "00 A4 02 04 02 00 01 00",
                                      "00 B0 00 00 40"])
    check(len(exchanges[2][1]) == 63 + 2, "short read: 63 of 64 bytes")
    request(control, {"cmd": "clear_faults"})

    # the T=0-only card in the second reader
    protocol, exchanges = scriptor(READER1, ["00 A4 00 0C 02 3F 00 00"])
    check(protocol == "0" and exchanges[0][1] == b"\x90\x00", "T=0 card: scriptor uses T=0, 9000")

    check(t1_framed_transmit(READER1) == 0x8010000F,
          "T=0 card: a T=1-framed transmit is refused by pcscd (SCARD_E_PROTO_MISMATCH)")

    # swap to a USB-token ATR, then pull the card
    fixture("card-atr", "--state", state, "--port", str(PORT), "epass2003")
    scan = subprocess.run(["pcsc_scan", "-c", "-n"], capture_output=True, text=True).stdout
    check("3B 9F 95 81 31 FE 9F 00 66 46 53 05 00 00 00 71 DF 00 00 00 00 00 00" in scan,
          "pcsc_scan shows the ePass2003 ATR after the swap")
    request(control, {"cmd": "remove"})
    check(fixture("wait-card", "--state", state, "--port", str(PORT), "--absent",
                  check=False).returncode == 0, "pcscd reports the reader empty after remove")


def main():
    for tool in ("pcscd", "pcsc_scan", "scriptor", "openssl"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            print(f"skip: {tool} is not installed")
            return SKIP
    with tempfile.TemporaryDirectory(prefix="card-bench-") as folder:
        state = os.path.join(folder, "state")
        start = fixture("start", "--state", state, check=False)
        if start.returncode == 3:
            print("skip: " + start.stderr.strip())
            return SKIP
        try:
            if start.returncode != 0:
                raise RuntimeError(f"pcsc_fixture start: {start.returncode}\n{start.stderr}")
            run(state, folder)
        except RuntimeError as e:
            failures.append(str(e))
            print(e)
        finally:
            stop = fixture("stop", "--state", state, check=False)
            print(stop.stdout.strip())
            check(stop.returncode == 0, "stop ends pcscd and the cards")
            check(not os.path.exists("/run/pcscd/pcscd.comm"), "the service socket is gone")
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
