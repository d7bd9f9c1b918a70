"""Plain (unprotected) commands: SELECT and READ BINARY over the card's file tree."""

from typing import Optional

import apdu as A
from apdu import CommandAPDU, Response
from filesystem import DF, EF, MF_FID
from handler import Handler

INS_SELECT = 0xA4
INS_READ_BINARY = 0xB0


def _tlv(tag: int, value: bytes) -> bytes:
    if len(value) < 0x80:
        return bytes([tag, len(value)]) + value
    if len(value) < 0x100:
        return bytes([tag, 0x81, len(value)]) + value
    return bytes([tag, 0x82, len(value) >> 8, len(value) & 0xFF]) + value


def control_parameters(node) -> bytes:
    """FCP template (tag 62) of a DF or a transparent EF."""
    if isinstance(node, EF):
        inner = (_tlv(0x80, node.size.to_bytes(2, "big"))
                 + _tlv(0x82, b"\x01")                      # working EF, transparent
                 + _tlv(0x83, node.fid.to_bytes(2, "big")))
    else:
        inner = _tlv(0x82, b"\x38")                          # DF
        if node.fid is not None:
            inner += _tlv(0x83, node.fid.to_bytes(2, "big"))
        if node.name:
            inner += _tlv(0x84, node.name)
    return _tlv(0x62, inner)


class PlainHandler(Handler):
    name = "plain"

    def handle(self, cmd: CommandAPDU) -> Optional[Response]:
        if cmd.secure_messaging or cmd.cla & 0x80:
            return None
        if cmd.ins == INS_SELECT:
            return self.select(cmd)
        if cmd.ins == INS_READ_BINARY:
            return self.read_binary(cmd)
        return None

    # SELECT ------------------------------------------------------------------------------

    def select(self, cmd: CommandAPDU) -> Response:
        card = self.card
        if cmd.p2 & 0xF3:
            return Response(sw=A.SW_WRONG_P1P2)
        if cmd.p2 & 0x03:
            # "next occurrence" and friends: every name here is unique
            return Response(sw=A.SW_FUNC_NOT_SUPPORTED)
        target = self._select_target(cmd)
        if isinstance(target, Response):
            return target
        if target is None:
            return Response(sw=A.SW_FILE_NOT_FOUND)
        if isinstance(target, EF):
            card.current_df, card.current_ef = target.parent, target
        else:
            card.current_df, card.current_ef = target, None
        return Response(self._select_answer(target, cmd.p2 & 0x0C, cmd.le))

    def _select_target(self, cmd: CommandAPDU):
        fs, cur = self.card.fs, self.card.current_df
        p1, data = cmd.p1, cmd.data
        if p1 == 0x00:
            if not data or data == MF_FID.to_bytes(2, "big"):
                return fs.mf
            if len(data) != 2:
                return Response(sw=A.SW_WRONG_LENGTH)
            if cur is None:
                return None
            fid = int.from_bytes(data, "big")
            if cur.fid == fid:
                return cur
            return cur.child_df(fid) or cur.child_ef(fid)
        if p1 in (0x01, 0x02):
            if len(data) != 2:
                return Response(sw=A.SW_WRONG_LENGTH)
            if cur is None:
                return None
            fid = int.from_bytes(data, "big")
            return cur.child_df(fid) if p1 == 0x01 else cur.child_ef(fid)
        if p1 == 0x03:
            if data:
                return Response(sw=A.SW_WRONG_LENGTH)
            return cur.parent if cur is not None else None
        if p1 == 0x04:
            if not 1 <= len(data) <= 16:
                return Response(sw=A.SW_WRONG_LENGTH)
            return fs.find_by_name(data)
        if p1 in (0x08, 0x09):
            if not data or len(data) % 2:
                return Response(sw=A.SW_WRONG_LENGTH)
            node = fs.mf if p1 == 0x08 else cur
            fids = [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]
            if p1 == 0x08 and fids[0] == MF_FID:
                fids = fids[1:]
            for i, fid in enumerate(fids):
                if not isinstance(node, DF):
                    return None
                last = i == len(fids) - 1
                node = (node.child_df(fid) or node.child_ef(fid)) if last else node.child_df(fid)
            return node
        return Response(sw=A.SW_WRONG_P1P2)

    @staticmethod
    def _select_answer(node, kind: int, le: Optional[int]) -> bytes:
        if kind == 0x0C or le is None:
            return b""
        fcp = control_parameters(node)
        if kind == 0x04:
            body = fcp
        elif kind == 0x00:                                     # FCI: 6F wrapping the same items
            body = _tlv(0x6F, fcp[2:] if fcp[1] < 0x80 else fcp[3:])
        else:                                                  # FMD
            body = _tlv(0x64, _tlv(0x84, node.name) if isinstance(node, DF) and node.name else b"")
        return body[:le]

    # READ BINARY -------------------------------------------------------------------------

    def read_binary(self, cmd: CommandAPDU) -> Response:
        if cmd.p1 & 0x80:
            return Response(sw=A.SW_FUNC_NOT_SUPPORTED)        # no short EF identifiers here
        if cmd.data:
            return Response(sw=A.SW_WRONG_LENGTH)
        ef = self.card.current_ef
        if ef is None:
            return Response(sw=A.SW_NO_CURRENT_EF)
        if cmd.le is None:
            return Response(sw=A.SW_WRONG_LENGTH)
        offset = cmd.p1p2
        if offset > ef.size:
            return Response(sw=A.SW_OFFSET_OUTSIDE)
        # Le 00 (or 0000) asks for "up to the maximum": what is left is a complete answer.
        wildcard = cmd.le == (65536 if cmd.extended else 256)
        chunk = bytes(ef.content[offset:offset + cmd.le])
        if len(chunk) < cmd.le and not wildcard:
            return Response(chunk, A.SW_END_OF_FILE)
        return Response(chunk)
