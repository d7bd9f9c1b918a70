"""Secure half without pcscd: /usr/bin/python3 -m unittest discover -s Tests/Fixtures/softcard

The card's reading of the protocol against the cross-check values (golden transcript), and a
session driven by the separate host of hostside.py, with openssl as the judge of signatures.
"""

import copy
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import atrs  # noqa: E402
import filesystem  # noqa: E402
import secure  # noqa: E402
import softcard  # noqa: E402
from apdu import CommandAPDU, unhex  # noqa: E402
from card import Card  # noqa: E402
from control import Controller  # noqa: E402
from hostside import Host, HostError, _cmac, _do, _pad  # noqa: E402
from plain import PlainHandler  # noqa: E402
from test_card import fake_certificate  # noqa: E402

EID_AID = "A000000077030C60000000FE00000500"

# The cross-check values (fixed inputs and what they give).
V = {k: unhex(v) for k, v in {
    "master": "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
    "sn_ifd": "0102030405060708",
    "d003": "AABB101112131415161718191A1B1C1D1E1F",
    "seed": "202122232425262728292A2B2C2D2E2F",
    "rnd_icc": "303132333435363738393A3B3C3D3E3F",
    "k_icc": "707172737475767778797A7B7C7D7E7F808182838485868788898A8B8C8D8E8F",
    "k_enc": "1721BE7421BFD8AC2EA5F9A4B2D1C4EA373E0DA01B81B83A0A2D23F574BD98C9",
    "k_mac": "F3CF4CD0B3792F682B051CC4B1635C4876EE5DDB662A0B20C4292A55071F52C2",
    "e": "22B0AABCDA06110F1880017E7345F50785924595AB030E5A0DDD9A04FDD48403FC4D55AC67B90443C5"
         "91810CC0D20718219D916628F80F0B1FDD03DCE064F6CDC5C5A264B25934EBDC4C1AB834C1A622",
    "m": "B5521E3A980AF5D5B422A34610714779",
    "e_card": "3CE369B628A817CAF0060D5C7790BD26EEE00D1EE85C780B6A02532792A315805CDC9A0D47FBB3"
              "B1CB6E7132385054F42A624383D5ACB20D190CD6CC0D2CE86F93D2B5236121E34BB5D569FD440A435B",
    "m_card": "0F3166878D8F114B10041A1E7DAB3B27",
    "sess_enc": "9C2D504DF8E5FAD626DC6765793B040E1DAD1C505B6E2B3FAA84D1B2A4A8AB72",
    "sess_mac": "30B13FB4C41BD88052BDFC0081D66407F5192B08D6E997BA7CAE9AAFB48048FB",
    "ssc0": "38393A3B3C3D3E3F48494A4B4C4D4E4F",
    "select_iv": "8D27B3AEC1C654CCBC69321B5A749098",
    "select_do87": "871101CE073B990EFC4F6DA70209ED248AAB3D",
    "select_apdu": "0CA4000C20871101CE073B990EFC4F6DA70209ED248AAB3D9701008E0847C770B909FE59EB00",
    "select_answer": "990290008E08FA4C619678AEABDF9000",
    "verify_iv": "6A437D7BB0E7EC835CF7407D2257ECC3",
    "verify_do87": "87110101781655049DD98FB3EC9BA9569E97FB",
    "verify_apdu": "0C2000031D87110101781655049DD98FB3EC9BA9569E97FB8E086BB57D27ABE6022700",
    "verify_answer": "990263C28E0882E7A31B0EE900789000",
}.items()}
UNPADDED_MAC = unhex("0F2F3BEBFC0281FB")    # the SELECT MF MAC without the explicit padding

OTHER_PIN = "24681357"        # the vectors' VERIFY sends 123456: a wrong PIN for this card
TEST_PIN = "4711"


def send(card, command: bytes):
    answer = card.transmit(command).payload
    return answer[:-2], answer[-2:].hex().upper()


def make_secure_card(handler, cert=None, chunk=0, serial_file=None, seed=None):
    fs = filesystem.build(cert or fake_certificate(0x0300), os.urandom(16), seed or os.urandom(16))
    if serial_file is not None:
        fs.set_file("MF/D003", serial_file)
    return Card(fs, atrs.resolve("eid"), [handler, PlainHandler()], chunk=chunk)


def plain_log(card):
    return [e.get("plain") for e in card.log_entries(apdus_only=True)]


class GoldenTranscript(unittest.TestCase):
    """The card with the vectors' fixed inputs answers exactly the vectors' values."""

    def setUp(self):
        self.handler = secure.SecureHandler(V["master"], V["sn_ifd"], OTHER_PIN.encode(),
                                            rnd_icc=V["rnd_icc"], k_icc=V["k_icc"])
        self.card = make_secure_card(self.handler, serial_file=V["d003"], seed=V["seed"])

    def authenticate(self):
        prefix = ["00A4040010" + EID_AID + "00", "00A4000C023F0000", "00A4020402D00300"]
        for apdu in prefix:
            self.assertEqual(send(self.card, unhex(apdu))[1], "9000", apdu)
        self.assertEqual(send(self.card, unhex("00B0000012")), (V["d003"], "9000"))
        self.assertEqual(send(self.card, unhex("00A4020402D00400"))[1], "9000")
        self.assertEqual(send(self.card, unhex("00B0000010")), (V["seed"], "9000"))
        self.assertEqual(send(self.card, unhex("0022C1A4098004FF40108C830104")), (b"", "9000"))
        self.assertEqual(send(self.card, unhex("0084000010")), (V["rnd_icc"], "9000"))
        return send(self.card, unhex("0082000060") + V["e"] + V["m"])

    def test_static_keys(self):
        self.assertEqual(secure.static_keys(V["seed"], V["d003"][2:], V["master"]),
                         (V["k_enc"], V["k_mac"]))

    def test_transcript(self):
        self.assertEqual(self.authenticate(), (V["e_card"] + V["m_card"], "9000"))
        session = self.handler.session
        self.assertEqual((session.enc, session.mac, session.counter()),
                         (V["sess_enc"], V["sess_mac"], V["ssc0"]))

        # SELECT MF at SSC0 + 1: the card reads the vectors' APDU back to the plain command
        ssc1 = (int.from_bytes(V["ssc0"], "big") + 1).to_bytes(16, "big")
        self.assertEqual(secure.aes_block(session.enc, ssc1), V["select_iv"])
        cryptogram = secure.cbc_encrypt(session.enc, V["select_iv"], secure.pad(b"\x3f\x00"))
        self.assertEqual(b"\x87\x11\x01" + cryptogram, V["select_do87"])
        reading = copy.deepcopy(session).unwrap(CommandAPDU.parse(V["select_apdu"]))
        self.assertEqual(reading.raw, unhex("00A4000C023F0000"))
        data, sw = send(self.card, V["select_apdu"])
        self.assertEqual((data + unhex(sw), sw), (V["select_answer"], "9000"))

        # VERIFY "123456" at SSC0 + 3, answered 63 C2 inside DO'99 at SSC0 + 4
        ssc3 = (int.from_bytes(V["ssc0"], "big") + 3).to_bytes(16, "big")
        self.assertEqual(secure.aes_block(session.enc, ssc3), V["verify_iv"])
        reading = copy.deepcopy(session).unwrap(CommandAPDU.parse(V["verify_apdu"]))
        self.assertEqual(reading.raw, unhex("0020000306") + b"123456")
        data, sw = send(self.card, V["verify_apdu"])
        self.assertEqual(data + unhex(sw), V["verify_answer"])
        self.assertEqual((self.handler.pin_remaining, session.steps), (2, 4))
        self.assertEqual(plain_log(self.card)[-2:], ["00A4000C023F0000", "0020000306" + "**" * 6])

    def test_unpadded_mac_is_refused(self):
        self.authenticate()
        forged = V["select_apdu"][:-9] + UNPADDED_MAC + b"\x00"
        self.assertEqual(send(self.card, forged), (b"", "6988"))
        self.assertIsNone(self.handler.session)

    def test_host_transcript_with_fixed_randoms(self):
        """The separate host, fed the vectors' RND.IFD and K.IFD, sends the vectors' APDUs."""
        sent = []

        def transmit(command):
            sent.append(command)
            return self.card.transmit(command).payload

        randoms = iter([unhex("404142434445464748494A4B4C4D4E4F"),
                        unhex("505152535455565758595A5B5C5D5E5F606162636465666768696A6B6C6D6E6F")])
        host = Host(transmit, random=lambda n: next(randoms))
        host.authenticate(V["master"], V["sn_ifd"])
        self.assertEqual(sent[-1], unhex("0082000060") + V["e"] + V["m"])
        host.select_mf()
        self.assertEqual(sent[-1], V["select_apdu"])
        with self.assertRaises(HostError) as caught:
            host.verify_pin("123456")
        self.assertEqual((caught.exception.kind, caught.exception.detail), ("wrong-pin", 2))
        self.assertEqual(sent[-1], V["verify_apdu"])


class GoldenTranscriptFromOptions(GoldenTranscript):
    """The same, with the card set up from its command-line options."""

    def setUp(self):
        self.handler = handler_from_command_line([
            "--sm-master", V["master"].hex(), "--sm-host-serial", V["sn_ifd"].hex(),
            "--sm-rnd-icc", V["rnd_icc"].hex(), "--sm-k-icc", V["k_icc"].hex(),
            "--pin", OTHER_PIN], env={})
        self.card = make_secure_card(self.handler, serial_file=V["d003"], seed=V["seed"])


class PKI:
    """The test PKI of the build (VELMORA_TEST_PKI_DIR) or one made here."""
    folder = None
    _tmp = None

    @classmethod
    def get(cls):
        if cls.folder is None:
            given = os.environ.get("VELMORA_TEST_PKI_DIR")
            if given and os.path.exists(os.path.join(given, "holder-enc.key.pem")):
                cls.folder = given
            else:
                cls._tmp = tempfile.TemporaryDirectory(prefix="softcard-pki-")
                subprocess.run(["/usr/bin/python3",
                                os.path.join(HERE, "..", "pki", "make_pki.py"), cls._tmp.name],
                               check=True, capture_output=True)
                cls.folder = cls._tmp.name
        return cls.folder


def sha256_digest_info(message: bytes) -> bytes:
    return unhex("3031300D060960864801650304020105000420") + hashlib.sha256(message).digest()


class HostSession(unittest.TestCase):
    """A whole session driven by the host of hostside.py through the card logic."""

    @classmethod
    def setUpClass(cls):
        pki = PKI.get()
        cls.cert_path = os.path.join(pki, "holder.der")
        with open(cls.cert_path, "rb") as f:
            cls.cert = f.read()
        cls.key = secure.load_private_key(os.path.join(pki, "holder.key.pem"))

    def setUp(self):
        self.master, self.host_serial = os.urandom(32), os.urandom(8)
        self.handler = secure.SecureHandler(self.master, self.host_serial, TEST_PIN.encode(),
                                            holder_key=self.key)
        self.card = make_secure_card(self.handler, cert=self.cert)
        self.sent = []
        self.host = Host(self.transmit)

    def transmit(self, command):
        self.sent.append(command)
        return self.card.transmit(command).payload

    def authenticate(self):
        self.host.authenticate(self.master, self.host_serial)

    def assertHostError(self, kind, call, *args, detail=None):
        with self.assertRaises(HostError) as caught:
            call(*args)
        self.assertEqual(caught.exception.kind, kind, str(caught.exception))
        if detail is not None:
            self.assertEqual(caught.exception.detail, detail)

    def test_sign_and_verify_with_openssl(self):
        self.authenticate()
        self.assertEqual(self.host.read_certificate(), self.cert)
        self.host.select_generic()
        self.assertHostError("wrong-pin", self.host.verify_pin, "0000", detail=2)
        self.host.verify_pin(TEST_PIN)
        self.assertEqual(self.handler.pin_remaining, 3)
        mark = self.card.status()["last_seq"]
        digest_info = sha256_digest_info(b"the document")
        signature = self.host.sign(digest_info)
        self.assertEqual(len(signature), 256)

        with tempfile.TemporaryDirectory() as folder:
            paths = {n: os.path.join(folder, n) for n in ("in", "sig")}
            for name, content in (("in", digest_info), ("sig", signature)):
                with open(paths[name], "wb") as f:
                    f.write(content)
            r = subprocess.run(["openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                                os.path.join(PKI.get(), "holder.pem"), "-in", paths["in"],
                                "-sigfile", paths["sig"]], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Signature Verified Successfully", r.stdout)

        entries = self.card.log_entries(since=mark, apdus_only=True)
        self.assertEqual([e.get("plain", e["cmd"])[:8] for e in entries],
                         ["002241A4", "00880000", "00C00000"])
        self.assertEqual(entries[1]["rsp"][-4:], "6123")     # 291 protected bytes after Le 00
        self.assertEqual(self.handler.signatures, 1)

    def test_pin_blocks_after_the_limit(self):
        self.authenticate()
        self.host.select_mf()
        self.host.select_generic()
        for left in (2, 1, 0):
            self.assertHostError("wrong-pin", self.host.verify_pin, "99999999", detail=left)
        self.assertHostError("pin-blocked", self.host.verify_pin, TEST_PIN)
        self.assertHostError("apdu", self.host.sign, sha256_digest_info(b"x"), detail="6982")
        self.authenticate()
        self.assertHostError("pin-blocked", self.host.verify_pin, TEST_PIN)

    def test_new_authentication_resets_the_pin_state_not_the_counter(self):
        self.authenticate()
        self.assertHostError("wrong-pin", self.host.verify_pin, "1234", detail=2)
        self.host.verify_pin(TEST_PIN)
        self.assertHostError("wrong-pin", self.host.verify_pin, "1234", detail=2)
        self.host.verify_pin(TEST_PIN)
        self.authenticate()
        self.assertFalse(self.handler.pin_verified)
        self.assertHostError("apdu", self.host.sign, sha256_digest_info(b"x"), detail="6982")
        self.assertHostError("wrong-pin", self.host.verify_pin, "1234", detail=2)
        self.assertHostError("wrong-pin", self.host.verify_pin, "4321", detail=1)
        self.authenticate()
        self.assertHostError("wrong-pin", self.host.verify_pin, "1234", detail=0)

    def test_reset_and_power_cycle_drop_the_session(self):
        for code in (0, 1, 2):
            with self.subTest(code=code):
                self.authenticate()
                self.host.verify_pin(TEST_PIN)
                self.card.control_code(code)
                self.assertIsNone(self.handler.session)
                self.assertFalse(self.handler.pin_verified)
                self.assertHostError("apdu", self.host.select_mf, detail="6988")

    def test_chunked_and_extended_answers(self):
        self.card.chunk = 50
        self.authenticate()
        self.assertEqual(self.host.read_certificate(), self.cert)
        self.card.chunk = 0
        self.host.secure(unhex("00A4020402000100"))
        data, sw = self.host.secure(unhex("00B00000000100"))              # extended Le 256
        self.assertEqual((self.sent[-1][4], self.sent[-1][-2:]), (0x00, b"\x00\x00"))
        self.assertEqual((data, sw), (self.cert[:256], b"\x90\x00"))
        self.assertEqual(self.card.log_entries(apdus_only=True)[-1]["plain"], "00B00000000100")

    def test_authentication_refused(self):
        cases = [
            ("wrong master value",
             lambda: self.host.authenticate(os.urandom(32), self.host_serial)),
            ("wrong host serial", lambda: self.host.authenticate(self.master, os.urandom(8))),
        ]
        for what, call in cases:
            with self.subTest(what):
                self.assertHostError("apdu", call, detail="6300")
                self.assertIsNone(self.handler.session)
        # no challenge, or the challenge already used
        self.assertEqual(send(self.card, unhex("0082000060") + bytes(96))[1], "6985")

    def test_no_signing_key(self):
        handler = secure.SecureHandler(self.master, self.host_serial, TEST_PIN.encode())
        card = make_secure_card(handler)
        host = Host(lambda c: card.transmit(c).payload)
        host.authenticate(self.master, self.host_serial)
        host.verify_pin(TEST_PIN)
        self.assertHostError("apdu", host.sign, sha256_digest_info(b"x"), detail="6A88")

    def test_digest_info_as_given(self):
        """The card pads and signs the bytes it gets; it neither parses nor hashes them."""
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding, utils
        self.authenticate()
        self.host.verify_pin(TEST_PIN)
        digest = hashlib.sha256(b"abc").digest()
        expected = self.key.sign(digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
        self.assertEqual(self.host.sign(sha256_digest_info(b"abc")), expected)
        odd = b"not a DigestInfo"
        recovered = pow(int.from_bytes(self.host.sign(odd), "big"),
                        self.key.public_key().public_numbers().e,
                        self.key.public_key().public_numbers().n).to_bytes(256, "big")
        self.assertEqual(recovered, b"\x00\x01" + b"\xff" * (256 - 3 - len(odd)) + b"\x00" + odd)
        self.assertHostError("apdu", self.host.sign, bytes(246), detail="6A80")


class SecureMessagingRules(unittest.TestCase):
    """What the card does with protected commands it cannot accept."""

    def setUp(self):
        self.master, self.host_serial = os.urandom(32), os.urandom(8)
        self.handler = secure.SecureHandler(self.master, self.host_serial, TEST_PIN.encode())
        self.card = make_secure_card(self.handler)
        self.host = Host(lambda c: self.card.transmit(c).payload)
        self.host.authenticate(self.master, self.host_serial)

    def forge(self, header: bytes, objects: bytes, le: bytes = b"\x00") -> bytes:
        """A protected command with the given objects and a correct MAC over them."""
        ssc = self.host.channel.increment()
        mac = _cmac(self.host.channel.mac, _pad(ssc + _pad(header) + objects))[:8]
        body = objects + _do(0x8E, mac)
        return header + bytes([len(body)]) + body + le

    def encrypted(self, plain: bytes) -> bytes:
        from hostside import _cbc, _ecb
        ssc = bytes((int.from_bytes(self.host.channel.ssc, "big") + 1).to_bytes(16, "big"))
        return _cbc(self.host.channel.enc, _ecb(self.host.channel.enc, ssc), plain, True)

    def test_refusals_end_the_session(self):
        select = unhex("00A4000C023F0000")
        cases = [
            ("MAC changed", lambda: (lambda c: c[:-2] + bytes([c[-2] ^ 1]) + c[-1:])(
                self.host.channel.protect(select)), "6988"),
            ("no DO'8E", lambda: (lambda c: c[:4] + bytes([c[4] - 10]) + c[5:-11] + c[-1:])(
                self.host.channel.protect(select)), "6987"),
            ("no outer Le", lambda: self.host.channel.protect(select)[:-1], "6700"),
            ("indicator 02", lambda: self.forge(
                unhex("0CA4000C"), _do(0x87, b"\x02" + self.encrypted(_pad(b"\x3f\x00")))
                + unhex("970100")), "6988"),
            ("DO'85 with an even INS", lambda: self.forge(
                unhex("0CA4000C"), _do(0x85, self.encrypted(_pad(b"\x3f\x00")))), "6988"),
            ("data without padding", lambda: self.forge(
                unhex("0CA4000C"), _do(0x87, b"\x01" + self.encrypted(b"\x3f\x00" + bytes(14))))
                , "6988"),
            ("DO'97 of 3 bytes",
             lambda: self.forge(unhex("0CB00000"), unhex("9703000100")), "6988"),
            ("unknown object", lambda: self.forge(unhex("0CB00000"), unhex("9A0100")), "6988"),
            ("class 08", lambda: unhex("08B000000A") + unhex("8E080102030405060708") + b"\x00",
             "6882"),
        ]
        for what, command, sw in cases:
            with self.subTest(what):
                self.host.authenticate(self.master, self.host_serial)
                self.assertEqual(send(self.card, command()), (b"", sw))
                self.assertIsNone(self.handler.session)
                self.assertEqual(send(self.card, self.host.channel.protect(select)), (b"", "6988"))

    def test_unprotected_commands_in_a_session(self):
        self.host.verify_pin(TEST_PIN)
        self.assertEqual(send(self.card, unhex("00200003") + bytes([len(TEST_PIN)])
                              + TEST_PIN.encode()), (b"", "6987"))
        self.assertIsNone(self.handler.session)
        self.assertFalse(self.handler.pin_verified)
        entry = self.card.log_entries(apdus_only=True)[-1]
        self.assertEqual(entry["cmd"], "0020000304********")
        # plain SELECT and READ BINARY still work outside the session (the contactless read)
        self.assertEqual(send(self.card, unhex("00A4000C023F0000")), (b"", "9000"))
        for command in ("002241A406800102840181", "0088000004" + "00" * 4):
            self.assertEqual(send(self.card, unhex(command))[1], "6987")

    def test_counters_stay_in_step_after_error_answers(self):
        self.host.select_mf()
        data, sw = self.host.secure(unhex("00A4020402777700"))    # no such file: protected 6A82
        self.assertEqual((data, sw), (b"", b"\x6A\x82"))
        self.host.select_mf()
        self.assertEqual(self.handler.session.steps, 6)

    def test_no_secret_in_the_log(self):
        self.host.verify_pin(TEST_PIN)
        text = json.dumps(self.card.log_entries())
        self.assertNotIn(TEST_PIN.encode().hex().upper(), text)
        for secret in (self.master, self.handler.session.enc, self.handler.session.mac):
            self.assertNotIn(secret.hex().upper(), text)
        self.assertNotIn(self.master.hex(), json.dumps(self.handler.status()))


class FaultSwitches(unittest.TestCase):
    def setUp(self):
        self.master, self.host_serial = os.urandom(32), os.urandom(8)
        self.handler = secure.SecureHandler(self.master, self.host_serial, TEST_PIN.encode())
        self.card = make_secure_card(self.handler)
        self.host = Host(lambda c: self.card.transmit(c).payload)
        self.controller = Controller(self.card, link=None)

    def control(self, **request):
        return self.controller.execute(dict({"cmd": "handler", "name": "secure"}, **request))

    def test_each_switch_gives_the_host_its_error(self):
        read_cert = self.host.read_certificate
        cases = [
            # rule, host call, error kind, detail, channel kept
            ("wrong-mac@00A4000C", self.host.select_mf, "mac", "MAC mismatch", False),
            ("bare@00A4000C", self.host.select_mf, "mac", "bare 9000", False),
            ("bare:6982@00A4000C", self.host.select_mf, "apdu", "6982", True),
            ("sw-mismatch@00A4000C", self.host.select_mf, "mac", "DO'99 contradicts the status",
             False),
            ("bad-indicator@00B0", read_cert, "mac", "padding indicator", False),
        ]
        for rule, call, kind, detail, kept in cases:
            with self.subTest(rule):
                self.control(op="clear_faults")
                self.host.authenticate(self.master, self.host_serial)
                self.assertTrue(self.control(op="fault", compact=rule)["ok"])
                with self.assertRaises(HostError) as caught:
                    call()
                self.assertEqual((caught.exception.kind, caught.exception.detail), (kind, detail))
                self.assertEqual(self.host.channel is not None, kept)
                if kept:
                    self.control(op="clear_faults")
                    self.host.select_mf()                    # counters still in step

    def test_fault_count_and_the_faults_list(self):
        self.handler.add_fault("wrong-mac@00A4000C*1")
        self.host.authenticate(self.master, self.host_serial)
        with self.assertRaises(HostError):
            self.host.select_mf()
        self.host.authenticate(self.master, self.host_serial)
        self.host.select_mf()
        listed = self.control(op="faults")["faults"]
        self.assertEqual([(r["action"], r["match"], r["hits"], r["count"]) for r in listed],
                         [("wrong-mac", "00A4000C", 1, 1)])
        entry = [e for e in self.card.log_entries(apdus_only=True) if "sm_fault" in e]
        self.assertEqual(len(entry), 1)

    def test_short_serial_file(self):
        self.control(op="fault", rule={"action": "d003-17"})
        with self.assertRaises(HostError) as caught:
            self.host.authenticate(self.master, self.host_serial)
        self.assertEqual(caught.exception.kind, "not-responding")
        self.assertIsNone(self.host.channel)
        # only EF D003 is cut
        self.assertEqual(send(self.card, unhex("00A4020402D00400"))[1], "9000")
        self.assertEqual(len(send(self.card, unhex("00B0000010"))[0]), 16)

    def test_blocked_pin_over_control_and_command_line(self):
        self.assertEqual(self.control(op="pin", remaining=0)["pin"]["remaining"], 0)
        self.host.authenticate(self.master, self.host_serial)
        with self.assertRaises(HostError) as caught:
            self.host.verify_pin(TEST_PIN)
        self.assertEqual(caught.exception.kind, "pin-blocked")
        self.control(op="pin", remaining=3)
        self.host.verify_pin(TEST_PIN)

        handler = handler_from_command_line(["--pin-blocked", "--sm-fault", "bare:6A82@00B0*2",
                                             "--pin-tries", "5"])
        self.assertEqual(handler.status()["pin"], {"tries": 5, "remaining": 0, "verified": False})
        self.assertEqual(handler.status()["faults"][0]["sw"], "6A82")

    def test_bad_fault_rules(self):
        for rule in ("explode", "wrong-mac:9000", "bare:12"):
            with self.subTest(rule):
                answer = self.controller_request({"cmd": "handler", "name": "secure",
                                                  "op": "fault", "compact": rule})
                self.assertFalse(answer["ok"])

    def controller_request(self, request):
        try:
            return self.controller.execute(request)
        except ValueError as e:
            return {"ok": False, "error": str(e)}


def handler_from_command_line(argv, env=None):
    parser = softcard.build_parser()
    secure.add_arguments(parser)
    options = parser.parse_args(argv)
    with mock.patch.dict(os.environ, env or {"KAVRO_SM_MASTER": "11" * 32,
                                             "KAVRO_SM_HOST_SERIAL": "22" * 8,
                                             "SOFTCARD_PIN": "1234"}, clear=False):
        return secure.create_handler(options)


class Settings(unittest.TestCase):
    def test_required_and_malformed(self):
        clean = {k: v for k, v in os.environ.items()
                 if k not in ("KAVRO_SM_MASTER", "KAVRO_SM_HOST_SERIAL", "SOFTCARD_PIN")}
        cases = [
            ([], {"KAVRO_SM_HOST_SERIAL": "22" * 8, "SOFTCARD_PIN": "1234"}, "KAVRO_SM_MASTER"),
            ([], {"KAVRO_SM_MASTER": "11" * 32, "SOFTCARD_PIN": "1234"}, "KAVRO_SM_HOST_SERIAL"),
            ([], {"KAVRO_SM_MASTER": "11" * 32, "KAVRO_SM_HOST_SERIAL": "22" * 8}, "SOFTCARD_PIN"),
            (["--sm-master", "11" * 31], {"KAVRO_SM_HOST_SERIAL": "22" * 8, "SOFTCARD_PIN": "1"},
             "32 bytes"),
            (["--sm-host-serial", "zz" * 8], {"KAVRO_SM_MASTER": "11" * 32, "SOFTCARD_PIN": "1"},
             "hexadecimal"),
        ]
        for argv, env, message in cases:
            with self.subTest(message), mock.patch.dict(os.environ, clean, clear=True):
                with self.assertRaises(ValueError) as caught:
                    handler_from_command_line(argv, env)
                self.assertIn(message, str(caught.exception))

    def test_options_win_over_the_environment(self):
        handler = handler_from_command_line(["--sm-master", "33" * 32, "--pin", "98765"])
        self.assertEqual((handler._master, handler._pin), (unhex("33" * 32), b"98765"))

    def test_serial_and_seed_are_random_unless_given(self):
        parser = softcard.build_parser()
        secure.add_arguments(parser)
        seen = set()
        for _ in range(2):
            options = parser.parse_args([])
            with mock.patch.dict(os.environ, {"KAVRO_SM_MASTER": "11" * 32,
                                              "KAVRO_SM_HOST_SERIAL": "22" * 8,
                                              "SOFTCARD_PIN": "1234"}):
                secure.create_handler(options)
            seen.add((options.serial, options.seed))
        self.assertEqual(len(seen), 2)
        options = parser.parse_args(["--serial", "AB" * 16])
        with mock.patch.dict(os.environ, {"KAVRO_SM_MASTER": "11" * 32,
                                          "KAVRO_SM_HOST_SERIAL": "22" * 8, "SOFTCARD_PIN": "1"}):
            secure.create_handler(options)
        self.assertEqual(options.serial, "AB" * 16)


class CardProgram(unittest.TestCase):
    """softcard.py accepts the secure half's options (the process is not connected)."""

    def test_help_lists_the_options(self):
        r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "softcard.py"), "--handler",
                            "secure", "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        for option in ("--sm-master", "--sm-host-serial", "--pin", "--holder-key", "--sm-fault"):
            self.assertIn(option, r.stdout)

    def test_refuses_to_start_without_the_master_value(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KAVRO_SM_")}
        r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "softcard.py"), "--handler",
                            "secure", "--pin", "1234"], capture_output=True, text=True,
                           timeout=60, env=env)
        self.assertEqual(r.returncode, 2)
        self.assertIn("KAVRO_SM_MASTER", r.stderr)


if __name__ == "__main__":
    unittest.main()
