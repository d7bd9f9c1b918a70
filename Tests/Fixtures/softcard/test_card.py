"""Card logic without pcscd: /usr/bin/python3 -m unittest discover -s Tests/Fixtures/softcard"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import atrs  # noqa: E402
import filesystem  # noqa: E402
from apdu import CommandAPDU, MalformedAPDU, Response, unhex  # noqa: E402
from card import Card  # noqa: E402
from faults import parse_rule  # noqa: E402
from handler import Handler  # noqa: E402
from plain import PlainHandler  # noqa: E402

GENERIC_AID = "E828BD080FD25047656E65726963"
EID_AID = "A000000077030C60000000FE00000500"
SERIAL = bytes(range(0x40, 0x50))
SEED = bytes(range(0x10))


def fake_certificate(body_len: int) -> bytes:
    return bytes([0x30, 0x82, body_len >> 8, body_len & 0xFF]) + bytes((i * 7) & 0xFF
                                                                   for i in range(body_len))


def make_card(cert=None, chunk=0, handlers=()):
    cert = fake_certificate(0x0410) if cert is None else cert
    fs = filesystem.build(cert, SERIAL, SEED)
    return Card(fs, atrs.resolve("eid"), list(handlers) + [PlainHandler()], chunk=chunk)


def send(card, hex_apdu):
    """(data, sw) of one exchange."""
    answer = card.transmit(unhex(hex_apdu)).payload
    return answer[:-2], int.from_bytes(answer[-2:], "big")


class HostLikeReader:
    """Reads the certificate the way the contactless path does: every exchange follows 61xx
    with GET RESPONSE, at most 8 transmissions per command."""

    def __init__(self, card):
        self.card = card
        self.transmissions = 0

    def exchange(self, command: bytes):
        result = b""
        for _ in range(8):
            self.transmissions += 1
            answer = self.card.transmit(command).payload
            result += answer[:-2]
            sw = answer[-2:]
            if sw[0] == 0x61:
                command = bytes([0x00, 0xC0, 0x00, 0x00, sw[1]])
                continue
            return result, int.from_bytes(sw, "big")
        raise RuntimeError("endless 61xx")

    def read_certificate(self) -> bytes:
        for apdu in ("00A404040E" + GENERIC_AID + "00", "00A4020402000100"):
            _, sw = self.exchange(unhex(apdu))
            assert sw == 0x9000, hex(sw)
        cert = bytearray()

        def read(n):
            data, sw = self.exchange(bytes([0x00, 0xB0, len(cert) >> 8, len(cert) & 0xFF, n]))
            assert sw == 0x9000 and len(data) == n, (hex(sw), len(data), n)
            cert.extend(data)
        read(2)
        if cert[1] < 0x80:
            total = 2 + cert[1]
        else:
            n = cert[1] & 0x7F
            read(n)
            total = 2 + n + int.from_bytes(cert[2:2 + n], "big")
        while len(cert) < total:
            read(min(total - len(cert), 128))
        return bytes(cert)


class APDUParsing(unittest.TestCase):
    def test_cases(self):
        table = [
            ("00A40000", b"", None, False),
            ("00B0000010", b"", 0x10, False),
            ("00B0000000", b"", 256, False),
            ("00A4000C023F00", b"\x3f\x00", None, False),
            ("00A4000C023F0000", b"\x3f\x00", 256, False),
            ("00B00000000100", b"", 0x100, True),
            ("00B00000000000", b"", 65536, True),
            ("0022C1A40000038001020000", b"\x80\x01\x02", 65536, True),
        ]
        for hex_apdu, data, le, extended in table:
            with self.subTest(hex_apdu):
                cmd = CommandAPDU.parse(unhex(hex_apdu))
                self.assertEqual((cmd.data, cmd.le, cmd.extended), (data, le, extended))

    def test_malformed(self):
        for hex_apdu in ("00A400", "00A4000C05AABB", "00A4000C0000"):
            with self.subTest(hex_apdu), self.assertRaises(MalformedAPDU):
                CommandAPDU.parse(unhex(hex_apdu))

    def test_malformed_command_gets_wrong_length(self):
        self.assertEqual(send(make_card(), "00A4000C05AABB"), (b"", 0x6700))


class ATRs(unittest.TestCase):
    def test_token_table_lengths(self):
        lengths = {name: len(p.atr) for name, p in atrs.PROFILES.items()}
        self.assertEqual(lengths["epass2003"], 23)
        for i in range(1, 9):
            self.assertEqual(lengths[f"safenet-etoken-java-{i}"], 14)
        self.assertEqual((lengths["idprime-1"], lengths["idprime-2"]), (25, 25))
        self.assertEqual(atrs.resolve("safenet-etoken-java").atr,
                         unhex("3BD518008131FE7D8073C82110F4"))

    def test_own_atrs(self):
        t1 = atrs.resolve("eid").atr
        xor = 0
        for b in t1[1:]:
            xor ^= b
        self.assertEqual(xor, 0, "TCK makes the XOR of T0..TCK zero")
        self.assertEqual(t1[2] & 0x0F, 1, "TD1 announces T=1")
        self.assertEqual(t1[1] & 0xF0, 0x80, "only TD1 in the first interface group")
        t0 = atrs.resolve("t0").atr
        self.assertEqual(t0[1] & 0xF0, 0, "no interface bytes: T=0 only, no TCK")
        self.assertEqual(len(t0), 2 + (t0[1] & 0x0F))

    def test_hex_and_unknown(self):
        self.assertEqual(atrs.resolve("hex:3B 02 14 50").atr, unhex("3B021450"))
        with self.assertRaises(ValueError):
            atrs.resolve("no-such-card")
        with self.assertRaises(ValueError):
            atrs.resolve("3B")


class PlainCommands(unittest.TestCase):
    def test_contactless_certificate_read(self):
        cert = fake_certificate(0x0410)
        for chunk in (0, 64, 100):
            with self.subTest(chunk=chunk):
                card = make_card(cert, chunk=chunk)
                reader = HostLikeReader(card)
                self.assertEqual(reader.read_certificate(), cert)

    def test_contactless_read_lengths(self):
        card = make_card(fake_certificate(0x0410))
        HostLikeReader(card).read_certificate()
        reads = [e["cmd"] for e in card.log_entries(apdus_only=True) if e["cmd"].startswith("00B0")]
        self.assertEqual([int(r[8:10], 16) for r in reads], [2, 2] + [128] * 8 + [16])
        self.assertEqual(reads[2][4:8], "0004")

    def test_chaining_status_words(self):
        card = make_card(chunk=100)
        send(card, "00A404040E" + GENERIC_AID + "00")
        send(card, "00A4020402000100")
        data, sw = send(card, "00B0000080")
        self.assertEqual((len(data), sw), (100, 0x611C))
        data, sw = send(card, "00C000001C")
        self.assertEqual((len(data), sw), (28, 0x9000))
        self.assertEqual(send(card, "00C0000010"), (b"", 0x6985))

    def test_authentication_prefix(self):
        card = make_card()
        self.assertEqual(send(card, "00A4040010" + EID_AID + "00")[1], 0x9000)
        self.assertEqual(send(card, "00A4000C023F0000"), (b"", 0x9000))
        self.assertEqual(send(card, "00A4020402D00300")[1], 0x9000)
        data, sw = send(card, "00B0000012")
        self.assertEqual((len(data), data[2:], sw), (18, SERIAL, 0x9000))
        self.assertEqual(send(card, "00A4020402D00400")[1], 0x9000)
        self.assertEqual(send(card, "00B0000010"), (SEED, 0x9000))

    def test_certificate_through_master_file(self):
        cert = fake_certificate(0x0300)
        card = make_card(cert)
        for apdu in ("00A4000C023F0000", "00A404040E" + GENERIC_AID + "00", "00A4020402000100"):
            self.assertEqual(send(card, apdu)[1], 0x9000)
        self.assertEqual(send(card, "00B0000010"), (cert[:16], 0x9000))
        self.assertEqual(send(card, "00B0000480"), (cert[4:4 + 128], 0x9000))

    def test_select_answers(self):
        card = make_card()
        data, _ = send(card, "00A404040E" + GENERIC_AID + "00")
        self.assertEqual(data[:2], b"\x62\x13")
        self.assertIn(unhex(GENERIC_AID), data)
        data, _ = send(card, "00A4020402000100")
        self.assertEqual(data, unhex("620B 8002 0414 820101 83020001"))
        self.assertEqual(send(card, "00A4020C020001"), (b"", 0x9000))
        self.assertEqual(send(card, "00A4000002000100")[0][:1], b"\x6F")

    def test_status_words(self):
        table = [
            # (commands before, command, expected sw)
            ([], "00A4020402000100", 0x6A82),                  # nothing selected after reset
            ([], "00B0000010", 0x6986),                        # no current EF
            (["00A4000C023F0000"], "00A4020402000100", 0x6A82),  # the certificate is not in MF
            (["00A4000C023F0000"], "00A40404045A5A5A5A00", 0x6A82),
            (["00A4000C023F0000"], "00A40F0402D00300", 0x6A86),
            (["00A4000C023F0000", "00A4020C02D003"], "00B0001310", 0x6B00),
            (["00A4000C023F0000", "00A4020C02D003"], "00B0000810", 0x6282),
            (["00A4000C023F0000", "00A4020C02D003"], "00B0800010", 0x6A81),
            ([], "0020000304313233 34".replace(" ", ""), 0x6D00),
            ([], "0CB000000D970110 8E08 0102030405060708 00".replace(" ", ""), 0x6882),
        ]
        for before, command, sw in table:
            with self.subTest(command):
                card = make_card()
                for b in before:
                    send(card, b)
                self.assertEqual(send(card, command)[1], sw)

    def test_read_to_end_with_le_zero(self):
        card = make_card()
        send(card, "00A4000C023F0000")
        send(card, "00A4020C02D004")
        self.assertEqual(send(card, "00B0000800"), (SEED[8:], 0x9000))
        self.assertEqual(send(card, "00B0000808"), (SEED[8:], 0x9000))
        self.assertEqual(send(card, "00B0000809"), (SEED[8:], 0x6282))

    def test_truncated_aid_selects(self):
        card = make_card()
        self.assertEqual(send(card, "00A4040C08" + GENERIC_AID[:16])[1], 0x9000)
        self.assertEqual(card.current_df.label, "GENERIC")


class Power(unittest.TestCase):
    def test_reset_clears_selection_and_chaining(self):
        for code in (0, 1, 2):
            with self.subTest(code=code):
                card = make_card(chunk=16)
                send(card, "00A404040E" + GENERIC_AID + "00")
                send(card, "00A4020402000100")
                self.assertEqual(send(card, "00B0000020")[1], 0x6110)
                self.assertIsNone(card.control_code(code))
                self.assertEqual(send(card, "00C0000010")[1], 0x6985)
                self.assertEqual(send(card, "00B0000010")[1], 0x6986)
                self.assertEqual(card.powered, code != 0)

    def test_atr_request(self):
        card = make_card()
        self.assertEqual(card.control_code(4), atrs.resolve("eid").atr)
        self.assertEqual(card.atr_requests, 1)
        self.assertEqual(card.log_entries(), [])     # polls are counted, not logged


class Pluggable(unittest.TestCase):
    class Wrapper(Handler):
        """Stands in front: answers its own instruction, unwraps class 0C into plain commands."""
        name = "wrapper"

        def __init__(self):
            super().__init__()
            self.resets = 0

        def reset(self):
            self.resets += 1

        def handle(self, cmd):
            if cmd.ins == 0x84:
                return Response(bytes(8))
            if cmd.cla == 0x0C:
                inner = CommandAPDU.parse(bytes([0x00]) + cmd.raw[1:])
                plain = self.card.dispatch(inner, after=self)
                return Response(plain.data[::-1], plain.sw)
            return None

    def test_handler_in_front(self):
        wrapper = self.Wrapper()
        card = make_card(handlers=[wrapper])
        resets = wrapper.resets
        self.assertEqual(send(card, "0084000008"), (bytes(8), 0x9000))
        send(card, "00A4000C023F0000")
        send(card, "00A4020C02D004")
        self.assertEqual(send(card, "0CB0000004"), (SEED[:4][::-1], 0x9000))
        card.control_code(2)
        self.assertEqual(wrapper.resets, resets + 1)


class Faults(unittest.TestCase):
    def selected(self, *rules, chunk=0):
        card = make_card(chunk=chunk)
        for r in rules:
            card.faults.add(parse_rule(r))
        send(card, "00A404040E" + GENERIC_AID + "00")
        return card

    def test_status_word_for_one_command(self):
        card = self.selected("sw:6A82@00A40204020001")
        self.assertEqual(send(card, "00A4020402000100"), (b"", 0x6A82))
        self.assertIsNone(card.current_ef)                 # the command did not run
        self.assertEqual(send(card, "00A4020402D00300")[1], 0x6A82)  # real answer: not here
        self.assertEqual(card.log_entries()[-2]["fault"], 1)

    def test_endless_61(self):
        card = self.selected("endless61:10@00A40204020001")
        reader = HostLikeReader(card)
        with self.assertRaises(RuntimeError):
            reader.exchange(unhex("00A4020402000100"))
        self.assertEqual(reader.transmissions, 8)
        self.assertEqual(send(card, "00A4020C020001"), (b"", 0x9000))   # over with GET RESPONSE

    def test_endless_61_with_data(self):
        card = self.selected('{"action": "endless61", "match": "00B0", "sw2": "80", "data_len": 128}')
        send(card, "00A4020402000100")
        for apdu in ("00B0000080", "00C0000080", "00C0000080"):
            data, sw = send(card, apdu)
            self.assertEqual((len(data), sw), (128, 0x6180))

    def test_short_read_and_count(self):
        card = self.selected("short-read:1@00B0*1")
        send(card, "00A4020402000100")
        self.assertEqual(len(send(card, "00B0000080")[0]), 127)
        self.assertEqual(len(send(card, "00B0000080")[0]), 128)

    def test_short_answer(self):
        card = self.selected("short@00A4020402")
        self.assertEqual(card.transmit(unhex("00A4020402000100")).payload, b"\x90")
        with self.assertRaises(ValueError):
            parse_rule('{"action": "short", "bytes": ""}')

    def test_delay_and_disconnect(self):
        card = self.selected("delay:0.25@00A4", "disconnect@0022")
        self.assertEqual(card.transmit(unhex("00A4000C023F0000")).delay, 0.25)
        self.assertIsNone(card.transmit(unhex("0022C1A4098004FF40108C830104")).payload)

    def test_rule_parsing(self):
        table = [
            ("sw:6A82@00A4 0204 02 0001", {"action": "sw", "sw": "6A82", "match": "00A40204020001"}),
            ("delay:0.5", {"action": "delay", "delay": 0.5, "match": ""}),
            ("endless61@*", {"action": "endless61", "sw2": "10", "match": ""}),
            ("short-read:3@00B0*2", {"action": "short-read", "drop": 3, "count": 2}),
        ]
        for text, expected in table:
            with self.subTest(text):
                d = parse_rule(text).to_dict()
                self.assertEqual({k: d.get(k) for k in expected}, expected)
        for bad in ("explode", "sw:6A@00", "sw:zz", "disconnect:1"):
            with self.subTest(bad), self.assertRaises(ValueError):
                parse_rule(bad)


if __name__ == "__main__":
    unittest.main()
