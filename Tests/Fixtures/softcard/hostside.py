"""A minimal host for tests of the secure half: mutual authentication, secure messaging and the
card commands as the host side does them. Written separately from the card's code (nothing is
imported from secure.py) so that the two meet as peers.

    host = Host(transmit)        transmit(command bytes) -> response bytes (data + status)
    host.authenticate(master, host_serial)
    host.select_mf(); host.select_generic(); cert = host.read_certificate()
    host.verify_pin("1234"); signature = host.sign(digest_info)
    directory = host.read_file(0x7002); content_key = host.decipher(2, encrypted_key)
"""

import hashlib
import hmac
import os
from typing import Callable, Optional, Tuple

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.cmac import CMAC

EID_AID = bytes.fromhex("A000000077030C60000000FE00000500")
GENERIC_AID = bytes.fromhex("E828BD080FD25047656E65726963")


class HostError(Exception):
    """kind: no-channel, not-responding, mac, apdu, wrong-pin, pin-blocked, sign-failed,
    too-large."""

    def __init__(self, kind: str, detail=None):
        super().__init__(f"{kind}: {detail}" if detail is not None else kind)
        self.kind = kind
        self.detail = detail


def _ecb(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def _cbc(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    x = c.encryptor() if encrypt else c.decryptor()
    return x.update(data) + x.finalize()


def _cmac(key, message):
    c = CMAC(algorithms.AES(key))
    c.update(message)
    return c.finalize()


def _pad(data):
    data += b"\x80"
    return data + b"\x00" * (-len(data) % 16)


def _do(tag, value):
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    elif n <= 0xFF:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82]) + n.to_bytes(2, "big")
    return bytes([tag]) + length + value


class Channel:
    def __init__(self, enc, mac, ssc):
        self.enc, self.mac, self.ssc = enc, mac, bytearray(ssc)

    def increment(self) -> bytes:
        for i in range(15, -1, -1):
            self.ssc[i] = (self.ssc[i] + 1) & 0xFF
            if self.ssc[i]:
                break
        return bytes(self.ssc)

    def protect(self, apdu: bytes) -> bytes:
        cla, ins, p1, p2, body = apdu[0], apdu[1], apdu[2], apdu[3], apdu[4:]
        data, le, extended = b"", None, False
        if len(body) == 1:
            le = body
        elif len(body) > 1 and body[0] == 0:
            extended = True
            if len(body) == 3:
                le = body[1:]
            else:
                lc = int.from_bytes(body[1:3], "big")
                data = body[3:3 + lc]
                if len(body) == 5 + lc:
                    le = body[-2:]
                elif len(body) != 3 + lc:
                    raise ValueError("bad extended body")
        elif body:
            lc = body[0]
            data = body[1:1 + lc]
            if len(body) == 2 + lc:
                le = body[-1:]
            elif len(body) != 1 + lc:
                raise ValueError("bad short body")
        ssc = self.increment()
        header = bytes([cla | 0x0C, ins, p1, p2])
        objects = b""
        if data:
            cryptogram = _cbc(self.enc, _ecb(self.enc, ssc), _pad(data), True)
            objects = _do(0x85, cryptogram) if ins & 1 else _do(0x87, b"\x01" + cryptogram)
        if le is not None:
            objects += _do(0x97, le)
        mac = _cmac(self.mac, _pad(ssc + _pad(header) + objects))[:8]
        new_body = objects + _do(0x8E, mac)
        if extended or len(new_body) >= 256:
            return header + b"\x00" + len(new_body).to_bytes(2, "big") + new_body + b"\x00\x00"
        return header + bytes([len(new_body)]) + new_body + b"\x00"

    def unprotect(self, response: bytes) -> Tuple[bytes, bytes]:
        if len(response) < 2:
            raise HostError("not-responding")
        ssc = self.increment()
        sw, body = response[-2:], response[:-2]
        if not body:
            if sw == b"\x90\x00":
                raise HostError("mac", "bare 9000")
            return b"", sw
        objects, i = [], 0
        while i < len(body):
            tag, first = body[i], body[i + 1] if i + 1 < len(body) else None
            if first is None:
                raise HostError("mac", "truncated object")
            if first < 0x80:
                n, head = first, 2
            elif first in (0x81, 0x82):
                n = int.from_bytes(body[i + 2:i + 2 + first - 0x80], "big")
                head = 2 + first - 0x80
            else:
                raise HostError("mac", "length form")
            if i + head + n > len(body):
                raise HostError("mac", "object runs past the end")
            objects.append((tag, body[i + head:i + head + n], i))
            i += head + n
        tags = [t for t, _, _ in objects]
        if tags not in ([0x99, 0x8E], [0x87, 0x99, 0x8E], [0x85, 0x99, 0x8E]):
            raise HostError("mac", "object sequence")
        values = {t: v for t, v, _ in objects}
        if len(values[0x99]) != 2 or len(values[0x8E]) != 8:
            raise HostError("mac", "object lengths")
        expected = _cmac(self.mac, _pad(ssc + body[:objects[-1][2]]))[:8]
        if not hmac.compare_digest(expected, values[0x8E]):
            raise HostError("mac", "MAC mismatch")
        if sw != b"\x90\x00" and values[0x99] != sw:
            raise HostError("mac", "DO'99 contradicts the status")
        data = b""
        if 0x87 in values or 0x85 in values:
            if 0x87 in values:
                if not values[0x87] or values[0x87][0] != 0x01:
                    raise HostError("mac", "padding indicator")
                cryptogram = values[0x87][1:]
            else:
                cryptogram = values[0x85]
            if not cryptogram or len(cryptogram) % 16:
                raise HostError("mac", "cryptogram length")
            plain = _cbc(self.enc, _ecb(self.enc, ssc), cryptogram, False).rstrip(b"\x00")
            if not plain.endswith(b"\x80"):
                raise HostError("mac", "padding")
            data = plain[:-1]
        return data, values[0x99]


class Host:
    def __init__(self, transmit: Callable[[bytes], bytes],
                 random: Callable[[int], bytes] = os.urandom):
        self.transmit_raw = transmit
        self.random = random
        self.channel: Optional[Channel] = None
        self.exchanges = 0

    def raw(self, apdu: bytes) -> Tuple[bytes, bytes]:
        self.exchanges += 1
        response = self.transmit_raw(apdu)
        if len(response) < 2:
            raise HostError("not-responding")
        return response[:-2], response[-2:]

    def plain(self, apdu: bytes) -> Tuple[bytes, bytes]:
        collected = b""
        for _ in range(64):
            data, sw = self.raw(apdu)
            collected += data
            if sw[0] != 0x61:
                return collected, sw
            apdu = bytes([0x00, 0xC0, 0x00, 0x00, sw[1]])
        raise HostError("not-responding", "endless 61xx")

    def secure(self, apdu: bytes) -> Tuple[bytes, bytes]:
        if self.channel is None:
            raise HostError("no-channel")
        protected = self.channel.protect(apdu)
        data, sw = self.plain(protected)
        if not data:
            self.channel.increment()
            if sw == b"\x90\x00":
                self.channel = None
                raise HostError("mac", "bare 9000")
            return b"", sw
        try:
            return self.channel.unprotect(data + sw)
        except HostError:
            self.channel = None
            raise

    @staticmethod
    def check(sw: bytes) -> None:
        if sw != b"\x90\x00":
            raise HostError("apdu", sw.hex().upper())

    def authenticate(self, master: bytes, host_serial: bytes) -> None:
        self.channel = None
        _, sw = self.plain(b"\x00\xA4\x04\x00\x10" + EID_AID + b"\x00")
        self.check(sw)
        self.check(self.plain(bytes.fromhex("00A4000C023F0000"))[1])
        self.check(self.plain(bytes.fromhex("00A4020402D00300"))[1])
        d003, sw = self.plain(bytes.fromhex("00B0000012"))
        self.check(sw)
        if len(d003) != 18:
            raise HostError("not-responding", f"EF D003 of {len(d003)} bytes")
        self.serial = d003[2:18]
        self.check(self.plain(bytes.fromhex("00A4020402D00400"))[1])
        seed, sw = self.plain(bytes.fromhex("00B0000010"))
        self.check(sw)
        if len(seed) != 16:
            raise HostError("not-responding", "EF D004")
        base = seed + self.serial + master
        k_enc = hashlib.sha256(base + bytes.fromhex("00000002")).digest()
        k_mac = hashlib.sha256(base + bytes.fromhex("00000003")).digest()
        self.check(self.plain(bytes.fromhex("0022C1A4098004FF40108C830104"))[1])
        rnd_icc, sw = self.plain(bytes.fromhex("0084000010"))
        self.check(sw)
        if len(rnd_icc) != 16:
            raise HostError("not-responding", "challenge")
        rnd_ifd, k_ifd = self.random(16), self.random(32)
        sn_icc = self.serial[8:]
        e = _cbc(k_enc, bytes(16), rnd_ifd + host_serial + rnd_icc + sn_icc + k_ifd, True)
        m = _cmac(k_mac, e)
        answer, sw = self.plain(b"\x00\x82\x00\x00\x60" + e + m)
        self.check(sw)
        if len(answer) != 96:
            raise HostError("not-responding", "authentication answer")
        if _cmac(k_mac, answer[:80]) != answer[80:]:
            raise HostError("mac", "card MAC")
        d = _cbc(k_enc, bytes(16), answer[:80], False)
        if d[:48] != rnd_icc + sn_icc + rnd_ifd + host_serial:
            raise HostError("mac", "card cryptogram")
        k = bytes(a ^ b for a, b in zip(d[48:], k_ifd))
        self.channel = Channel(hashlib.sha256(k + bytes.fromhex("00000001")).digest(),
                               hashlib.sha256(k + bytes.fromhex("00000002")).digest(),
                               rnd_icc[8:] + rnd_ifd[8:])

    # card commands -----------------------------------------------------------------------

    def select_mf(self):
        self.check(self.secure(bytes.fromhex("00A4000C023F0000"))[1])

    def select_generic(self):
        self.check(self.secure(b"\x00\xA4\x04\x04\x0E" + GENERIC_AID + b"\x00")[1])

    def read_binary(self, offset: int, length: int) -> bytes:
        result = b""
        while length > 0:
            n = min(length, 128)
            data, sw = self.secure(bytes([0x00, 0xB0, (offset >> 8) & 0x7F, offset & 0xFF, n]))
            self.check(sw)
            if not data:
                break
            result += data
            offset += n
            length -= n
        return result

    def read_certificate(self) -> bytes:
        self.select_mf()
        self.select_generic()
        self.secure(bytes.fromhex("00A4020402000100"))
        header = self.read_binary(0, 16)
        if len(header) < 4 or header[:2] != b"\x30\x82":
            raise HostError("sign-failed", "no SEQUENCE")
        length = int.from_bytes(header[2:4], "big")
        cert = header[:4] + self.read_binary(4, length)
        return cert[:4 + length]

    def verify_pin(self, pin: str) -> None:
        pin_bytes = pin.encode("utf-8")
        if not 4 <= len(pin_bytes) <= 8:
            raise HostError("sign-failed", "PIN must be 4-8 characters")
        _, sw = self.secure(bytes([0x00, 0x20, 0x00, 0x03, len(pin_bytes)]) + pin_bytes)
        if sw[0] == 0x63:
            raise HostError("wrong-pin", sw[1] & 0x0F)
        if sw == b"\x69\x83":
            raise HostError("pin-blocked")
        self.check(sw)

    def sign(self, digest_info: bytes) -> bytes:
        self.check(self.secure(bytes.fromhex("002241A406800102840181"))[1])
        data, sw = self.secure(bytes([0x00, 0x88, 0x00, 0x00, len(digest_info)]) + digest_info)
        self.check(sw)
        return data

    def read_file(self, fid: int) -> bytes:
        """A whole file of the generic application, read in 128-byte steps until the card says
        the end is reached (62 82, 6B 00 after data, or a short answer)."""
        self.select_mf()
        self.select_generic()
        self.check(self.secure(bytes([0x00, 0xA4, 0x02, 0x04, 0x02, fid >> 8, fid & 0xFF,
                                      0x00]))[1])
        content = b""
        while True:
            if len(content) > 0x7FFF:
                raise HostError("too-large", len(content))
            offset = len(content)
            data, sw = self.secure(bytes([0x00, 0xB0, offset >> 8, offset & 0xFF, 0x80]))
            if sw == b"\x6B\x00" and content:
                return content
            if sw not in (b"\x90\x00", b"\x62\x82"):
                raise HostError("apdu", sw.hex().upper())
            content += data
            if len(data) < 128 or sw == b"\x62\x82":
                return content

    def decipher(self, key_reference: int, encrypted_key: bytes) -> bytes:
        """MSE SET for decipherment with the key, then PSO DECIPHER (padding indicator 81,
        extended lengths)."""
        self.check(self.secure(bytes.fromhex("002241B80680011A8401")
                               + bytes([0x80 | key_reference]))[1])
        body = b"\x81" + encrypted_key
        data, sw = self.secure(b"\x00\x2A\x80\x86\x00" + len(body).to_bytes(2, "big") + body
                               + b"\x00\x00")
        self.check(sw)
        return data
