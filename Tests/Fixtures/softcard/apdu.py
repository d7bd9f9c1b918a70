"""Command and response APDUs (ISO/IEC 7816-4 cases 1 to 4, short and extended)."""

from dataclasses import dataclass
from typing import Optional


class MalformedAPDU(ValueError):
    """The bytes do not form any of the four APDU cases."""


def unhex(text: str) -> bytes:
    """Hex text with optional spaces, colons or a 0x prefix."""
    cleaned = text.strip()
    if cleaned.lower().startswith("0x"):
        cleaned = cleaned[2:]
    for sep in (" ", ":", "\t", "\n"):
        cleaned = cleaned.replace(sep, "")
    return bytes.fromhex(cleaned)


def hexs(data: bytes) -> str:
    return data.hex().upper()


@dataclass(frozen=True)
class CommandAPDU:
    cla: int
    ins: int
    p1: int
    p2: int
    data: bytes = b""
    # Ne as requested: None when the command carries no Le field. A short Le of 00 means 256,
    # an extended Le of 0000 means 65536.
    le: Optional[int] = None
    extended: bool = False
    raw: bytes = b""

    @property
    def header(self) -> bytes:
        return bytes([self.cla, self.ins, self.p1, self.p2])

    @property
    def p1p2(self) -> int:
        return (self.p1 << 8) | self.p2

    @property
    def secure_messaging(self) -> bool:
        # Interindustry class: bits 4 and 3 flag secure messaging (0x0C for the proprietary
        # form with header authentication, 0x08 without).
        return (self.cla & 0x80) == 0 and (self.cla & 0x0C) != 0

    @staticmethod
    def parse(raw: bytes) -> "CommandAPDU":
        raw = bytes(raw)
        if len(raw) < 4:
            raise MalformedAPDU("shorter than a header")
        cla, ins, p1, p2 = raw[0], raw[1], raw[2], raw[3]
        body = raw[4:]
        n = len(body)
        if n == 0:  # case 1
            return CommandAPDU(cla, ins, p1, p2, raw=raw)
        if n == 1:  # case 2 short
            return CommandAPDU(cla, ins, p1, p2, le=body[0] or 256, raw=raw)
        if body[0] != 0 or n < 3:
            lc = body[0]
            if lc == 0:
                raise MalformedAPDU("short Lc of zero")
            if n == 1 + lc:  # case 3 short
                return CommandAPDU(cla, ins, p1, p2, data=body[1:], raw=raw)
            if n == 2 + lc:  # case 4 short
                return CommandAPDU(cla, ins, p1, p2, data=body[1:1 + lc], le=body[-1] or 256, raw=raw)
            raise MalformedAPDU("Lc does not match the body length")
        # body[0] == 0 and at least 3 bytes: extended length
        if n == 3:  # case 2 extended
            le = (body[1] << 8) | body[2]
            return CommandAPDU(cla, ins, p1, p2, le=le or 65536, extended=True, raw=raw)
        lc = (body[1] << 8) | body[2]
        if lc == 0:
            raise MalformedAPDU("extended Lc of zero")
        if n == 3 + lc:  # case 3 extended
            return CommandAPDU(cla, ins, p1, p2, data=body[3:], extended=True, raw=raw)
        if n == 5 + lc:  # case 4 extended
            le = (body[-2] << 8) | body[-1]
            return CommandAPDU(cla, ins, p1, p2, data=body[3:3 + lc], le=le or 65536,
                               extended=True, raw=raw)
        raise MalformedAPDU("extended Lc does not match the body length")


@dataclass(frozen=True)
class Response:
    data: bytes = b""
    sw: int = 0x9000

    @property
    def sw1(self) -> int:
        return self.sw >> 8

    @property
    def sw2(self) -> int:
        return self.sw & 0xFF

    def to_bytes(self) -> bytes:
        return bytes(self.data) + bytes([self.sw1, self.sw2])


# Status words the plain half answers with.
SW_OK = 0x9000
SW_END_OF_FILE = 0x6282          # fewer bytes than requested: end of file reached
SW_WRONG_LENGTH = 0x6700
SW_SECURITY_NOT_SATISFIED = 0x6982
SW_CONDITIONS_NOT_SATISFIED = 0x6985
SW_NO_CURRENT_EF = 0x6986
SW_WRONG_DATA = 0x6A80
SW_FUNC_NOT_SUPPORTED = 0x6A81
SW_FILE_NOT_FOUND = 0x6A82
SW_WRONG_P1P2 = 0x6A86
SW_OFFSET_OUTSIDE = 0x6B00
SW_INS_NOT_SUPPORTED = 0x6D00
SW_CLA_NOT_SUPPORTED = 0x6E00
SW_UNKNOWN = 0x6F00
