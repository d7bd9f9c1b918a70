"""Self-tests of the phone signer's reference: the vectors, the handshakes' failure tables, the
pairing code and check, the message form, the text rules, the pairing URL, the framing and the
transcripts. Independent peers where there are some: openssl, Node, urllib."""

import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
import phonewire as W  # noqa: E402
import transcript as T  # noqa: E402
import vectors  # noqa: E402

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402

# The separate reading of the protocol whose values the built-in tables copy; compared when named.
VECTOR_FILE = os.environ.get("VELMORA_PHONE_VECTORS", "")


def seeded(seed):
    return W.SeededRandom(seed, "test")


def identity(seed):
    return W.IdentityKey(seeded(seed).key_scalar())


def failure_kind(fn, *args):
    try:
        fn(*args)
    except (W.HandshakeFailure, W.CodingFailure) as e:
        return e.kind
    return None


class VectorTests(unittest.TestCase):
    def test_every_listed_value_is_reproduced(self):
        compared, problems = vectors.check(vectors.TABLES)
        self.assertEqual(problems, [])
        self.assertGreaterEqual(compared, 51)

    @unittest.skipUnless(VECTOR_FILE and os.path.exists(VECTOR_FILE), "VELMORA_PHONE_VECTORS names no vector file")
    def test_built_in_copy_is_the_vector_file(self):
        with open(VECTOR_FILE, encoding="utf-8") as f:
            self.assertEqual(vectors.parse_tables(f.read()), vectors.TABLES)

    def test_a_changed_value_is_reported(self):
        tables = copy.deepcopy(vectors.TABLES)
        tables[vectors.PAIRING]["code"] = "732956"
        tables[vectors.KNOWN]["T"] = "00" * 32
        _, problems = vectors.check(tables)
        self.assertEqual(len(problems), 2, problems)


class KeyTests(unittest.TestCase):
    def test_identity_from_stored_scalar(self):
        for raw in (bytes(31), bytes(33), bytes(32), W.P256_ORDER.to_bytes(32, "big"),
                    b"\xff" * 32):
            self.assertEqual(failure_kind(W.IdentityKey, raw), "malformed", raw.hex())
        key = W.IdentityKey((W.P256_ORDER - 1).to_bytes(32, "big"))
        self.assertEqual(len(key.public), 33)
        self.assertIn(key.public[0], (2, 3))

    def test_received_points_are_checked(self):
        key = identity(1)
        other = identity(2)
        uncompressed = ec.EllipticCurvePublicKey.from_encoded_point(
            ec.SECP256R1(), other.public).public_bytes(serialization.Encoding.X962,
                                                       serialization.PublicFormat.UncompressedPoint)
        off_curve = b"\x02" + bytes(31) + b"\x01"   # x = 1: x^3 - 3x + b is no square
        for point in (uncompressed, b"\x04" + other.public[1:], off_curve, other.public[:32],
                      b"\x02" + b"\xff" * 32):
            self.assertEqual(failure_kind(key.shared_secret, point), "malformed", point.hex())
        self.assertEqual(key.shared_secret(other.public), other.shared_secret(key.public))

    def test_aead_wrappers(self):
        key, nonce = bytes(range(32)), bytes(12)
        tag = W.aead_seal(b"", key, nonce, b"ad")
        self.assertEqual(len(tag), 16)
        self.assertEqual(W.aead_open(tag, key, nonce, b"ad"), b"")
        sealed = W.aead_seal(b"text", key, nonce, b"ad")
        for bad in (bytes([sealed[0] ^ 1]) + sealed[1:], sealed[:-1] + bytes([sealed[-1] ^ 0x80])):
            self.assertEqual(failure_kind(W.aead_open, bad, key, nonce, b"ad"),
                             "authenticationFailed")
        self.assertEqual(failure_kind(W.aead_open, sealed, key, nonce, b"ae"),
                         "authenticationFailed")
        self.assertEqual(failure_kind(W.aead_open, sealed[:15], key, nonce, b"ad"),
                         "authenticationFailed")
        self.assertEqual(failure_kind(W.aead_seal, b"x", key, bytes(11), b""), "malformed")
        self.assertEqual(failure_kind(W.aead_seal, b"x", key[:31], nonce, b""), "malformed")
        self.assertEqual(failure_kind(W.aead_open, sealed, key, bytes(11), b"ad"),
                         "authenticationFailed")


def channel_pair(seed=5):
    material = seeded(seed).random_bytes(64)
    th = seeded(seed + 1).random_bytes(32)
    return W.Channel(material, W.COMPUTER, th), W.Channel(material, W.PHONE, th)


class ChannelTests(unittest.TestCase):
    def test_roles_interoperate_and_count(self):
        c, p = channel_pair()
        r0, r1 = c.seal(W.Cancel("AB")), c.seal(W.Cancel("CD"))
        # The nonce of the first record is twelve zero bytes, of the second ...01.
        self.assertEqual(r0[1:], W.aead_seal(W.encode(W.Cancel("AB")), c.send_key, bytes(12),
                                             c.associated_data))
        self.assertEqual(r1[1:], W.aead_seal(W.encode(W.Cancel("CD")), c.send_key,
                                             bytes(11) + b"\x01", c.associated_data))
        self.assertEqual(len(r0), 1 + 27 + 16)
        self.assertEqual([p.open(r0), p.open(r1)], [W.Cancel("AB"), W.Cancel("CD")])
        self.assertEqual(c.open(p.seal(W.Paired(None))), W.Paired(None))
        self.assertEqual((c.sent, c.received, p.sent, p.received), (2, 1, 1, 2))

    def test_replayed_reordered_and_malformed_records(self):
        c, p = channel_pair()
        r0, r1 = c.seal(W.Cancel("AB")), c.seal(W.Cancel("CD"))
        self.assertEqual(failure_kind(p.open, r1), "authenticationFailed")
        self.assertEqual(p.received, 0)
        p.open(r0)
        self.assertEqual(failure_kind(p.open, r0), "authenticationFailed")
        self.assertEqual(p.received, 1)
        self.assertEqual(failure_kind(p.open, r0[:16]), "malformed")
        self.assertEqual(failure_kind(p.open, b"\x21" + r1[1:]), "malformed")
        self.assertEqual(failure_kind(p.open, b""), "malformed")
        self.assertEqual(p.received, 1)
        self.assertEqual(p.open(r1), W.Cancel("CD"))

    def test_empty_plaintext_counts_as_received(self):
        c, p = channel_pair()
        empty = c.seal_plaintext(b"")
        self.assertEqual(len(empty), 17)
        self.assertEqual(failure_kind(p.open, empty), "malformed")
        self.assertEqual(p.received, 1)
        self.assertEqual(p.open(c.seal(W.Cancel("AB"))), W.Cancel("AB"))

    def test_refused_encoding_seals_nothing(self):
        c, p = channel_pair()
        self.assertEqual(failure_kind(c.seal, W.Signature("x", bytes(12000), b"")), "tooLarge")
        self.assertEqual(c.sent, 0)
        self.assertEqual(p.open(c.seal(W.Cancel("AB"))), W.Cancel("AB"))


class KnownHandshakeTests(unittest.TestCase):
    def setUp(self):
        self.computer, self.phone, self.other = identity(10), identity(11), identity(12)

    def run_handshake(self, computers, phone=None):
        hs = W.ComputerHandshake(self.computer, self.phone.public, seeded(20))
        answer = W.PhoneHandshake.answer(hs.offer, phone or self.phone, computers, seeded(21))
        return hs, answer

    def test_second_of_two_computers(self):
        hs, answer = self.run_handshake([self.other.public, self.computer.public])
        self.assertEqual(answer.computer, self.computer.public)
        channel = hs.finish(answer.answer)
        self.assertEqual(answer.channel.open(channel.seal(W.Cancel("AB"))), W.Cancel("AB"))
        self.assertEqual(channel.open(answer.channel.seal(W.Paired(None))), W.Paired(None))
        self.assertEqual((len(hs.offer), len(answer.answer)), (82, 50))
        self.assertFalse(W.PhoneHandshake.is_pairing_offer(hs.offer))

    def test_phone_refusals(self):
        hs = W.ComputerHandshake(self.computer, self.phone.public, seeded(20))
        answer = lambda offer, computers, phone=self.phone: W.PhoneHandshake.answer(
            offer, phone, computers, seeded(21))
        self.assertEqual(failure_kind(answer, hs.offer, []), "unknownPeer")
        self.assertEqual(failure_kind(answer, hs.offer, [self.other.public]), "unknownPeer")
        # An offer built for this phone, answered by another one.
        self.assertEqual(failure_kind(answer, hs.offer, [self.computer.public], self.other),
                         "authenticationFailed")
        flipped = hs.offer[:81] + bytes([hs.offer[81] ^ 1])
        self.assertEqual(failure_kind(answer, flipped, [self.computer.public]),
                         "authenticationFailed")
        for bad in (hs.offer[:81], hs.offer + b"\x00", b"\x11" + hs.offer[1:],
                    b"\x01\x04" + hs.offer[2:], b""):
            self.assertEqual(failure_kind(answer, bad, [self.computer.public]), "malformed")

    def test_computer_refusals(self):
        hs, answer = self.run_handshake([self.computer.public])
        a = answer.answer
        table = [
            (a[:49] + bytes([a[49] ^ 1]), "authenticationFailed"),
            (a[:34] + bytes([a[34] ^ 0x80]) + a[35:], "authenticationFailed"),
            (b"\x0f", "unknownPeer"),
            (b"\x0f" + a[1:], "unknownPeer"),
            (b"\x0f" + bytes(100), "unknownPeer"),
            (a[:49], "malformed"),
            (a + b"\x00", "malformed"),
            (b"", "malformed"),
            (b"\x12" + a[1:], "malformed"),
            (a[:1] + b"\x04" + a[2:], "malformed"),
        ]
        for bad, kind in table:
            self.assertEqual(failure_kind(hs.finish, bad), kind, bad.hex())
        self.assertEqual(failure_kind(W.ComputerHandshake, self.computer,
                                      b"\x02" + bytes(31) + b"\x01", seeded(1)), "malformed")
        # A failed finish leaves the handshake usable for the real answer.
        self.assertIsInstance(hs.finish(a), W.Channel)


def craft_pairing_answer(pairing, offer, plaintext, ephemeral_seed=40):
    """A phone's pairing answer around any plaintext, built from the primitives."""
    eph = W.ECKey(seeded(ephemeral_seed).key_scalar())
    t = W.sha256(W.PROTOCOL_LABEL + offer + b"\x12" + eph.public)
    ee = eph.shared_secret(offer[1:34])
    es = eph.shared_secret(pairing.computer_key)
    k2 = W.hkdf(pairing.secret + ee + es, t, W.LABEL_PAIR_M2, 32)
    return b"\x12" + eph.public + W.aead_seal(plaintext, k2, W.ZERO_NONCE, t)


class PairingTests(unittest.TestCase):
    def setUp(self):
        self.computer, self.phone = identity(30), identity(31)
        self.pairing = W.ComputerPairing(self.computer, " Birou ", seeded(32))

    def answer(self, name="Tel", pairing=None, offer=None):
        scanned = W.PairingOffer.from_url(self.pairing.pairing.url)
        return W.PhoneHandshake.answer_pairing(offer or self.pairing.offer, self.phone,
                                               pairing or scanned, name, seeded(33))

    def test_both_ends_agree(self):
        ans = self.answer()
        result = self.pairing.finish(ans.answer)
        self.assertEqual(result.phone_key, self.phone.public)
        self.assertEqual(result.phone_name, "Tel")
        self.assertEqual(len(result.code), 6)
        self.assertTrue(ans.check.accepts(result.code, result.nonce))
        self.assertEqual(ans.channel.open(result.channel.seal(W.Pair("x"))), W.Pair("x"))
        self.assertEqual(self.pairing.pairing.computer_name, "Birou")
        self.assertTrue(W.PhoneHandshake.is_pairing_offer(self.pairing.offer))
        self.assertFalse(W.PhoneHandshake.is_pairing_offer(b""))

    def test_names(self):
        self.assertEqual(self.pairing.finish(self.answer(" \n\u2003").answer).phone_name, "-")
        self.assertEqual(self.pairing.finish(self.answer("x" * 250).answer).phone_name, "x" * 200)
        key = self.phone.public
        table = [
            (key + "é".encode() * 200, "é" * 200),
            (key + "\u202e x ".encode(), "x"),     # cleaned on receipt
            (key + "a".encode() * 201, "malformed"),
            (key, "malformed"),
            (key + b"\xff", "malformed"),
            (key + b"a\xed\xa0\x80", "malformed"),
            (key[:32], "malformed"),
            (b"\x04" + key[1:] + b"a", "malformed"),
        ]
        for plaintext, want in table:
            answer = craft_pairing_answer(self.pairing.pairing, self.pairing.offer, plaintext)
            try:
                got = self.pairing.finish(answer).phone_name
            except W.HandshakeFailure as e:
                got = e.kind
            self.assertEqual(got, want, plaintext[33:][:20])

    def test_refusals(self):
        other_secret = W.PairingOffer(self.pairing.pairing.computer_key, bytes(16), "x")
        wrong = self.answer(pairing=other_secret).answer
        self.assertEqual(failure_kind(self.pairing.finish, wrong), "authenticationFailed")
        a = self.answer().answer
        longest = craft_pairing_answer(self.pairing.pairing, self.pairing.offer,
                                       self.phone.public + "\U0001F600".encode() * 200)
        self.assertEqual(len(longest), 883)
        self.assertEqual(self.pairing.finish(longest).phone_name, "\U0001F600" * 200)
        table = [(b"\x0f", "unknownPeer"), (b"\x0f" + a[1:], "unknownPeer"),
                 (a[:83], "malformed"), (longest + b"\x00", "malformed"), (b"", "malformed"),
                 (b"\x02" + a[1:], "malformed"), (a[:1] + b"\x05" + a[2:], "malformed"),
                 (a[:-1] + bytes([a[-1] ^ 1]), "authenticationFailed")]
        for bad, kind in table:
            self.assertEqual(failure_kind(self.pairing.finish, bad), kind, bad[:4].hex())
        bad_key = W.PairingOffer(b"\x02" + bytes(31) + b"\x01", bytes(16), "x")
        offer = self.pairing.offer
        for offer, pairing in ((offer[:65], None), (b"\x01" + offer[1:], None), (offer, bad_key)):
            self.assertEqual(failure_kind(self.answer, "Tel", pairing, offer), "malformed")

    def test_code_arithmetic(self):
        for head, code in (("00000000000F4240", "000000"), ("00000000000F423F", "999999"),
                           ("0000000000000007", "000007"), ("FFFFFFFFFFFFFFFF", "551615")):
            self.assertEqual(W.code_from_mac(bytes.fromhex(head) + bytes(24)), code)

    def test_check_refuses_near_misses(self):
        nonce = bytes(range(16))
        point = identity(34).public
        # A code key whose code has a leading zero, so that the five-digit form can be tried.
        key = next(k for k in (W.sha256(bytes([i])) for i in range(256))
                   if W.pairing_code(k, nonce).startswith("0"))
        check = W.PairingCheck(W.commitment(point, nonce), point, key)
        code = W.pairing_code(key, nonce)
        self.assertTrue(check.accepts(code, nonce))
        other_digit = code[:5] + str((int(code[5]) + 1) % 10)
        for typed, sent in ((code, nonce[:15] + bytes([nonce[15] ^ 1])), (other_digit, nonce),
                            (code[1:], nonce), (code, nonce[:15]), (" " + code, nonce)):
            self.assertFalse(check.accepts(typed, sent), (typed, sent.hex()))


class EncoderTests(unittest.TestCase):
    def test_forms(self):
        table = [
            (W.Cancel("AB"), b'{"id":"AB","type":"cancel"}'),
            (W.Hello("   ", 1), b'{"name":"-","type":"hello","version":1}'),
            (W.Hello("a/b \u202e\u0103\U0001F600", -3),
             '{"name":"a\\/b \u0103\U0001F600","type":"hello","version":-3}'.encode()),
            (W.Identity(None, "T"), b'{"name":"T","type":"identity"}'),
            (W.Identity(b"\xff\xff\xff", "T"),
             b'{"certificate":"\\/\\/\\/\\/","name":"T","type":"identity"}'),
            (W.Pair("\x00x\t"), b'{"name":"x","type":"pair"}'),
            (W.PairingCode("12a"), b'{"code":"12a","type":"pairCode"}'),
            (W.Paired(None), b'{"type":"paired"}'),
            (W.Paired(b"\x00"), b'{"nonce":"AA==","type":"paired"}'),
            (W.Failure("A\u0007\n\"\\", W.SignerFailure("busy")),
             b'{"code":"busy","id":"A\\u0007\\n\\"\\\\","type":"failure"}'),
            (W.Failure("pair", W.SignerFailure("wrongCode", 0)),
             b'{"attemptsLeft":0,"code":"wrongCode","id":"pair","type":"failure"}'),
            (W.Progress("\u2028\x7f", "signing"),
             '{"id":"\u2028\x7f","stage":"signing","type":"progress"}'.encode()),
            (W.Sign(W.SignRequest.make("i", "b", 0, ["\u0007"], "\u0007", "AB", b"\x01")),
             b'{"batch":"b","certificateSHA256":"ab","digestInfo":"AQ==","documents":["-"],'
             b'"id":"i","index":0,"origin":"","type":"sign"}'),
        ]
        for message, want in table:
            self.assertEqual(W.encode(message), want)
            self.assertEqual(W.encode(message).decode(), T.json.dumps(
                W.wire_record(message), sort_keys=True, separators=(",", ":"),
                ensure_ascii=False).replace("/", "\\/"))

    def test_size_limit(self):
        exact, over = T.Content(1).boundary_signatures()
        self.assertEqual(len(W.encode(exact)), 15360)
        self.assertEqual(W.decode(W.encode(exact)), exact)
        self.assertEqual(failure_kind(W.encode, over), "tooLarge")

    def test_text_that_is_no_unicode(self):
        with self.assertRaises(W.JSONWriterError):
            W.encode(W.Cancel("a\ud800"))


class DecoderTests(unittest.TestCase):
    def test_table(self):
        for name, data, want in cases.DECODER_CASES:
            with self.subTest(name):
                try:
                    got = W.decode(data)
                except W.CodingFailure as e:
                    got = e.kind
                self.assertEqual(got, want)

    def test_encoded_messages_come_back(self):
        content = T.Content(7)
        for _ in range(200):
            m = content.sealable(content.r.choice([content.computer_message,
                                                   content.phone_message]))
            try:
                back = W.decode(W.encode(m))
            except W.CodingFailure:
                continue      # an id, code or index the receiver refuses
            self.assertEqual(W.encode(back), W.encode(m))


class TextTests(unittest.TestCase):
    def test_table(self):
        for text, document, display, wire in cases.TEXT_CASES:
            with self.subTest(text=text[:20]):
                self.assertEqual(W.document_name(text), document)
                self.assertEqual(W.display_name(text), display)
                self.assertEqual(W.wire_name(text), wire)
                self.assertEqual(W.wire_name(wire), wire)

    def test_bad_bytes_read_as_replacement_characters(self):
        self.assertEqual(W.document_name(W.text_from_bytes(b"a\xffb.pdf")), "a\ufffdb.pdf")
        self.assertEqual(W.text_from_bytes(b"\xed\xa0\x80"), "\ufffd" * 3)
        self.assertEqual(W.text_from_bytes(b"\xe2\x82x"), "\ufffdx")

    def test_sign_request(self):
        digest = cases.SHA256_DI
        r = W.SignRequest.make("i", "b", 0, ["d%d" % i for i in range(60)], "\u0007",
                               "ABCDEF" + "0" * 58, digest)
        self.assertEqual(len(r.documents), 50)
        self.assertEqual(r.origin, "")
        self.assertEqual(r.certificate_sha256, "abcdef" + "0" * 58)
        self.assertTrue(r.is_well_formed)
        base = dict(id="i", batch="b", index=0, documents=("d",), origin=None,
                    certificate_sha256="a" * 64, digest_info=digest)
        good = [{}, {"certificate_sha256": "\uff10" * 32 + "\uff21\uff41" * 16},
                {"digest_info": W.SHA1_DIGEST_INFO_PREFIX + bytes(20)}, {"origin": ""},
                {"id": "i" * 64}]
        bad = [{"id": "i" * 65}, {"id": "\u4e2d" * 22},
               {"id": ""}, {"batch": "\u4e2d" * 22}, {"index": 1}, {"index": -1},
               {"documents": ()}, {"documents": ("",)}, {"documents": ("d" * 65,)},
               {"origin": "o" * 201}, {"certificate_sha256": "a" * 63},
               {"certificate_sha256": "g" * 64}, {"digest_info": digest[:50]},
               {"digest_info": W.SHA1_DIGEST_INFO_PREFIX + bytes(32)}]
        for change in good:
            self.assertTrue(W.SignRequest(**dict(base, **change)).is_well_formed, change)
        for change in bad:
            self.assertFalse(W.SignRequest(**dict(base, **change)).is_well_formed, change)


class URLTests(unittest.TestCase):
    def test_table(self):
        for url, name in cases.URL_CASES:
            with self.subTest(url=url[:100]):
                offer = W.PairingOffer.from_url(url)
                self.assertEqual(None if offer is None else offer.computer_name, name)
                if offer is not None:
                    self.assertEqual((offer.computer_key, offer.secret), (cases.KEY, cases.SECRET))

    def test_built_urls_round_trip(self):
        for name in cases.URL_NAMES:
            offer = W.PairingOffer(cases.KEY, cases.SECRET, name)
            url = offer.url
            self.assertEqual(W.PairingOffer.from_url(url), offer)
            query = urllib.parse.urlsplit(url).query
            items = urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=True)
            self.assertEqual([k for k, _ in items], ["v", "k", "s", "n"])
            self.assertEqual(dict(items)["n"], W.wire_name(name))
        self.assertEqual(len(W.b64url(cases.KEY)), 44)
        self.assertEqual(len(W.b64url(cases.SECRET)), 22)

    @unittest.skipUnless(shutil.which("node"), "node not installed")
    def test_node_reads_built_urls_and_we_read_nodes(self):
        names = cases.URL_NAMES
        urls = [W.PairingOffer(cases.KEY, cases.SECRET, n).url for n in names]
        script = ("const urls=JSON.parse(require('fs').readFileSync(0,'utf8'));"
                  "const out=urls.map(u=>{const p=new URL(u);return [p.protocol,p.host,"
                  "[...p.searchParams]]});"
                  "const built=urls.map((_,i)=>{const u=new URL('orlenda://pair');"
                  "const n=JSON.parse(process.argv[1])[i];"
                  "u.search='v=1&k=" + W.b64url(cases.KEY) + "&s=" + W.b64url(cases.SECRET) +
                  "&n='+encodeURIComponent(n);return u.href});"
                  "process.stdout.write(JSON.stringify([out,built]))")
        run = subprocess.run(["node", "-e", script, json.dumps([W.wire_name(n) for n in names])],
                             input=json.dumps(urls), capture_output=True, text=True, check=True)
        parsed, built = json.loads(run.stdout)
        for name, (protocol, host, items), theirs in zip(names, parsed, built):
            self.assertEqual((protocol, host), ("orlenda:", "pair"))
            self.assertEqual([k for k, _ in items], ["v", "k", "s", "n"])
            self.assertEqual(items[3][1], W.wire_name(name))
            offer = W.PairingOffer.from_url(theirs)
            self.assertIsNotNone(offer, theirs)
            self.assertEqual(offer.computer_name, W.wire_name(name))


class FramingTests(unittest.TestCase):
    def test_frames(self):
        self.assertEqual(W.RecordStream.frame(b"abc"), b"\x00\x03abc")
        self.assertEqual(W.RecordStream.frame(bytes(16384))[:2], b"\x40\x00")
        for bad in (b"", bytes(16385)):
            with self.assertRaises(W.FramingFailure):
                W.RecordStream.frame(bad)
            with self.assertRaises(W.FramingFailure):
                W.RecordStream.chunks(bad, 10)
        self.assertEqual([len(c) for c in W.RecordStream.chunks(b"abc", 2)], [2, 2, 1])
        for size in (0, -5):
            self.assertEqual(W.RecordStream.chunks(b"abc", size), [b"\x00", b"\x03", b"a", b"b",
                                                                   b"c"])

    def test_append(self):
        s = W.RecordStream()
        frame = W.RecordStream.frame(b"hello")
        got = [s.append(frame[i:i + 1]) for i in range(len(frame))]
        self.assertEqual(got, [[]] * (len(frame) - 1) + [[b"hello"]])
        self.assertEqual(s.append(frame + W.RecordStream.frame(b"x") + b"\x00"), [b"hello", b"x"])
        self.assertEqual(s.buffer, b"\x00")
        self.assertEqual(s.append(b""), [])
        self.assertEqual(s.append(b"\x01z"), [b"z"])
        for head in (b"\x00\x00", b"\x40\x01"):
            s = W.RecordStream()
            with self.assertRaises(W.FramingFailure):
                s.append(frame + head + b"rest")
            self.assertEqual(s.buffer, b"")
            self.assertEqual(s.append(frame), [b"hello"])

    def test_chunks_into_append_for_every_size(self):
        for length in (1, 2, 3, 300, 16384):
            record = bytes(i % 251 for i in range(length))
            sizes = range(-1, len(record) + 4) if length < 400 else (1, 2, 3, 182, 512, 16386)
            for size in sizes:
                s = W.RecordStream()
                out = []
                for piece in W.RecordStream.chunks(record, size):
                    out += s.append(piece)
                self.assertEqual(out, [record], (length, size))
                self.assertEqual(s.buffer, b"")


class PeerTests(unittest.TestCase):
    def test_stored_form(self):
        at = datetime(2026, 3, 4, 5, 6, 7, 891234, tzinfo=timezone.utc)
        peer = W.Peer(cases.KEY, "Tel", at)
        data = peer.to_json()
        self.assertEqual(list(json.loads(data)), ["key", "name", "pairedAt"])
        self.assertEqual(json.loads(data)["pairedAt"], "2026-03-04T05:06:07.891Z")
        back = W.Peer.from_json(data)
        self.assertEqual((back.key, back.name, back.certificate), (cases.KEY, "Tel", None))
        self.assertEqual(back.paired_at, at.replace(microsecond=891000))
        self.assertEqual(len(peer.id), 44)
        with_cert = W.Peer(cases.KEY, "Tel", at, b"\x30\x00")
        self.assertEqual(W.Peer.from_json(with_cert.to_json()).certificate, b"\x30\x00")
        null_cert = json.dumps({"key": W.b64(cases.KEY), "name": "T",
                                "pairedAt": "2026-03-04T05:06:07.891Z", "certificate": None})
        self.assertIsNone(W.Peer.from_json(null_cert.encode()).certificate)
        for broken in ({"name": "T", "pairedAt": "2026-03-04T05:06:07.891Z"},
                       {"key": "!!", "name": "T", "pairedAt": "2026-03-04T05:06:07.891Z"},
                       {"key": "AA==", "pairedAt": "2026-03-04T05:06:07.891Z"},
                       {"key": "AA==", "name": "T", "pairedAt": "yesterday"},
                       {"key": "AA==", "name": "T", "pairedAt": "2026-13-04T05:06:07.891Z"},
                       {"key": "AA==", "name": "T", "pairedAt": "2026-03-04T05:06:07.891Z",
                        "certificate": 5}):
            with self.assertRaises(ValueError):
                W.Peer.from_json(json.dumps(broken).encode())


class TranscriptTests(unittest.TestCase):
    def test_runs_check_and_replay_identically(self):
        for seed in range(4):
            for kind in T.KINDS:
                t = T.generate(seed, kind)
                self.assertEqual(T.check(json.loads(T.dump(t))).items, [], (seed, kind))
                self.assertEqual(T.dump(T.generate(seed, kind)), T.dump(t))

    def test_disagreements_are_reported(self):
        base = json.loads(T.dump(T.generate(3, "pairing")))

        def flip(hex_text):
            data = bytearray(bytes.fromhex(hex_text))
            data[-1] ^= 1
            return data.hex().upper()

        changes = {
            "record": lambda t: t["outputs"]["phoneToComputer"][1].update(
                record=flip(t["outputs"]["phoneToComputer"][1]["record"])),
            "answer": lambda t: t["outputs"]["pairing"].update(
                answer=flip(t["outputs"]["pairing"]["answer"])),
            "code": lambda t: t["outputs"]["pairing"].update(code="000000"),
            "encoded": lambda t: t["outputs"]["computerToPhone"][0].update(
                encoded=t["outputs"]["computerToPhone"][0]["encoded"] + "20"),
            "url": lambda t: t["outputs"]["pairing"].update(
                url=t["outputs"]["pairing"]["url"].replace("n=", "n=x")),
            "decoding": lambda t: t["samples"]["decodings"][0].update(error="malformed"),
            "text": lambda t: t["samples"]["texts"][2].update(wireName="  "),
            "missing": lambda t: t["outputs"]["pairing"].pop("T2"),
            "text case": lambda t: t["samples"]["texts"][3].update(wireName="WORD"),
        }
        for what, change in changes.items():
            t = copy.deepcopy(base)
            change(t)
            self.assertNotEqual(T.check(t).items, [], what)

    def test_cli_round_trip(self):
        here = os.path.dirname(os.path.abspath(__file__))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "t.json")
            tool = os.path.join(here, "phoneref.py")
            subprocess.run([sys.executable, tool, "transcript", "--seed", "9", "--kind",
                            "known", "--out", path], check=True)
            run = subprocess.run([sys.executable, tool, "check", path], capture_output=True,
                                 text=True)
            self.assertEqual(run.returncode, 0, run.stdout)
            with open(path) as f:
                t = json.load(f)
            t["outputs"]["handshake"]["T"] = "00" * 32
            with open(path, "w") as f:
                json.dump(t, f)
            run = subprocess.run([sys.executable, tool, "check", path], capture_output=True,
                                 text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn("outputs.handshake.T", run.stdout)
            run = subprocess.run([sys.executable, tool, "vectors"], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stdout)


@unittest.skipUnless(shutil.which("openssl"), "openssl not installed")
class IndependentPrimitiveTests(unittest.TestCase):
    """A transcript's key agreements, HKDF outputs and code MAC, recomputed by openssl, and a
    record by Node's AES-GCM: values the other implementation will be held to."""

    def openssl(self, *args, data=b""):
        return subprocess.run(["openssl", *args], input=data, capture_output=True,
                              check=True).stdout

    def pem(self, tmp, name, raw=None, point=None):
        path = os.path.join(tmp, name)
        if raw is not None:
            key = ec.derive_private_key(int.from_bytes(raw, "big"), ec.SECP256R1())
            data = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption())
        else:
            key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
            data = key.public_bytes(serialization.Encoding.PEM,
                                    serialization.PublicFormat.SubjectPublicKeyInfo)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def hkdf(self, ikm, salt, info, length):
        return self.openssl("kdf", "-keylen", str(length), "-kdfopt", "digest:SHA256",
                            "-kdfopt", "hexkey:" + ikm.hex(), "-kdfopt", "hexsalt:" + salt.hex(),
                            "-kdfopt", "hexinfo:" + info.hex(), "-binary", "HKDF")

    def test_known_run(self):
        t = T.generate(11, "known")
        h = {k: bytes.fromhex(v) for k, v in t["outputs"]["handshake"].items()
             if isinstance(v, str)}
        eph = bytes.fromhex(t["inputs"]["computerDraws"][0]["value"])
        phone_pub = bytes.fromhex(t["outputs"]["phoneIdentityPublic"])
        with tempfile.TemporaryDirectory() as tmp:
            es = self.openssl("pkeyutl", "-derive", "-inkey", self.pem(tmp, "e.pem", raw=eph),
                              "-peerkey", self.pem(tmp, "p.pem", point=phone_pub))
        self.assertEqual(es, h["es"])
        self.assertEqual(self.hkdf(h["es"], h["salt1"], b"m1", 32), h["k1"])
        self.assertEqual(self.hkdf(h["es"] + h["ss"] + h["ee"] + h["se"], h["T"], b"session", 96),
                         h["OKM"])

    def test_pairing_run(self):
        t = T.generate(12, "pairing")
        p = {k: v for k, v in t["outputs"]["pairing"].items() if isinstance(v, str)}
        b = lambda k: bytes.fromhex(p[k])
        ikm = b("secret") + b("ee") + b("es") + b("se")
        self.assertEqual(self.hkdf(ikm, b("T2"), b"pair-session", 64), b("material"))
        self.assertEqual(self.hkdf(ikm, b("T2"), b"pair-code", 32), b("codeKey"))
        mac = self.openssl("mac", "-digest", "SHA256", "-macopt", "hexkey:" + p["codeKey"],
                           "HMAC", data=b("nonce"))
        self.assertEqual(mac.strip().decode().upper(), p["codeMAC"])
        self.assertEqual(W.code_from_mac(bytes.fromhex(mac.strip().decode())), p["code"])

    @unittest.skipUnless(shutil.which("node"), "node not installed")
    def test_record_under_node(self):
        t = T.generate(13, "known")
        ch = t["outputs"]["channel"]
        entry = t["outputs"]["computerToPhone"][1]
        script = ("const c=require('crypto');const [k,n,a,r]=process.argv.slice(1)"
                  ".map(x=>Buffer.from(x,'hex'));const body=r.subarray(1);"
                  "const d=c.createDecipheriv('aes-256-gcm',k,n);d.setAAD(a);"
                  "d.setAuthTag(body.subarray(body.length-16));"
                  "process.stdout.write(Buffer.concat([d.update(body.subarray(0,body.length-16)),"
                  "d.final()]).toString('hex'))")
        run = subprocess.run(["node", "-e", script, ch["computerSendKey"], entry["nonce"],
                              ch["associatedData"], entry["record"]], capture_output=True,
                             text=True, check=True)
        self.assertEqual(run.stdout.upper(), entry["encoded"])


if __name__ == "__main__":
    unittest.main()
