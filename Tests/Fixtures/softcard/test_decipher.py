"""Encryption side without pcscd: /usr/bin/python3 -m unittest discover -s Tests/Fixtures/softcard

The key directory read back by an ASN.1 schema of ISO/IEC 7816-15 (python3-asn1crypto) and by a
reading of the host's rules; MSE SET for decipherment and PSO DECIPHER driven by the separate
host of hostside.py, with openssl as the encrypting side.
"""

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

import pkcs15  # noqa: E402
import secure  # noqa: E402
from apdu import unhex  # noqa: E402
from control import Controller  # noqa: E402
from hostside import Host, HostError  # noqa: E402
from test_secure import PKI, TEST_PIN, make_secure_card, send  # noqa: E402

try:
    from asn1crypto import cms as acms
    from asn1crypto import core
    from asn1crypto import x509 as ax509
except ImportError:                                  # python3-asn1crypto is a test package
    core = None


def pki_file(name):
    return os.path.join(PKI.get(), name)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ISO/IEC 7816-15 as an asn1crypto schema ---------------------------------------------------

if core is not None:
    class Path(core.Sequence):
        _fields = [("efid_or_path", core.OctetString),
                   ("index", core.Integer, {"optional": True}),
                   ("length", core.Integer, {"implicit": 0, "optional": True})]

    class CommonObjectFlags(core.BitString):
        _map = {0: "private", 1: "modifiable"}

    class CommonObjectAttributes(core.Sequence):
        _fields = [("label", core.UTF8String, {"optional": True}),
                   ("flags", CommonObjectFlags, {"optional": True}),
                   ("auth_id", core.OctetString, {"optional": True}),
                   ("user_consent", core.Integer, {"optional": True})]

    class KeyUsageFlags(core.BitString):
        _map = {0: "encrypt", 1: "decrypt", 2: "sign", 3: "signRecover", 4: "wrap",
                5: "unwrap", 6: "verify", 7: "verifyRecover", 8: "derive", 9: "nonRepudiation"}

    class KeyAccessFlags(core.BitString):
        _map = {0: "sensitive", 1: "extractable", 2: "alwaysSensitive", 3: "neverExtractable",
                4: "local"}

    class CommonKeyAttributes(core.Sequence):
        _fields = [("id", core.OctetString), ("usage", KeyUsageFlags),
                   ("native", core.Boolean, {"default": True}),
                   ("access_flags", KeyAccessFlags, {"optional": True}),
                   ("key_reference", core.Integer, {"optional": True})]

    class CommonPrivateKeyAttributes(core.Sequence):
        _fields = [("subject_name", ax509.Name, {"optional": True})]

    class PrivateRSAKeyAttributes(core.Sequence):
        _fields = [("value", Path), ("modulus_length", core.Integer)]

    class PrivateRSAKeyObject(core.Sequence):
        _fields = [("common_object_attributes", CommonObjectAttributes),
                   ("class_attributes", CommonKeyAttributes),
                   ("sub_class_attributes", CommonPrivateKeyAttributes,
                    {"explicit": 0, "optional": True}),
                   ("type_attributes", PrivateRSAKeyAttributes, {"explicit": 1})]

    class CommonCertificateAttributes(core.Sequence):
        _fields = [("id", core.OctetString), ("authority", core.Boolean, {"default": False})]

    class X509CertificateAttributes(core.Sequence):
        _fields = [("value", Path), ("subject", ax509.Name, {"optional": True})]

    class X509CertificateObject(core.Sequence):
        _fields = [("common_object_attributes", CommonObjectAttributes),
                   ("class_attributes", CommonCertificateAttributes),
                   ("type_attributes", X509CertificateAttributes, {"explicit": 1})]

    class PinFlags(core.BitString):
        _map = {0: "case-sensitive", 1: "local", 2: "change-disabled", 3: "unblock-disabled",
                4: "initialized", 5: "needs-padding", 6: "unblockingPin", 7: "soPin"}

    class PinType(core.Enumerated):
        _map = {0: "bcd", 1: "ascii-numeric", 2: "utf8"}

    class PinAttributes(core.Sequence):
        _fields = [("pin_flags", PinFlags), ("pin_type", PinType),
                   ("min_length", core.Integer), ("stored_length", core.Integer),
                   ("max_length", core.Integer, {"optional": True}),
                   ("pin_reference", core.Integer, {"implicit": 0, "default": 0})]

    class CommonAuthenticationObjectAttributes(core.Sequence):
        _fields = [("auth_id", core.OctetString)]

    class PinObject(core.Sequence):
        _fields = [("common_object_attributes", CommonObjectAttributes),
                   ("class_attributes", CommonAuthenticationObjectAttributes),
                   ("type_attributes", PinAttributes, {"explicit": 1})]


def records(schema, data):
    """The file's records decoded strictly, one DER element after the other."""
    out, pos = [], 0
    while pos < len(data):
        element = core.load(data[pos:], strict=False)
        size = len(element.dump())
        value = schema.load(data[pos:pos + size], strict=True)
        value.native                                   # decodes every field
        out.append(value)
        pos += size
    return out


# a reading of the host's rules, to tell which rule a directory set breaks ---------------------

class Node:
    def __init__(self, tag, content, children, encoded):
        self.tag, self.content, self.children, self.encoded = tag, content, children, encoded


def elements(data):
    nodes, pos = [], 0
    while pos < len(data):
        tag, first = data[pos], data[pos + 1]
        head = 2
        length = first
        if first & 0x80:
            width = first & 0x7F
            length = int.from_bytes(data[pos + 2:pos + 2 + width], "big")
            head += width
        content = data[pos + head:pos + head + length]
        children = elements(content) if tag & 0x20 else []
        nodes.append(Node(tag, content, children, data[pos:pos + head + length]))
        pos += head + length
    return nodes


def first(children, tag):
    return next((c for c in children if c.tag == tag), None)


def host_reading(directory):
    """(keys, reasons): the keys the host's rules build from the three files, and why each other
    private-key record is skipped."""
    aodf, prkdf, cdf = (elements(directory[f]) for f in (0x7001, 0x7002, 0x7005))
    keys, reasons = [], []
    for record in prkdf:
        c, k = record.children[0], record.children[1]
        if any(n.tag == 0x02 and any(n.content) for n in c.children):
            reasons.append("user consent")
            continue
        auth_id = first(c.children, 0x04).content
        usage = k.children[1].content
        if len(usage) < 2 or not usage[1] & 0x40:
            reasons.append("no decrypt usage")
            continue
        reference = int.from_bytes(first(k.children[2:], 0x02).content, "big")
        if not 1 <= reference <= 255:
            reasons.append("key reference")
            continue
        attributes = first(record.children, 0xA1).children[0]
        bits = int.from_bytes(attributes.children[1].content, "big")
        if bits not in (2048, 3072, 4096, 8192):
            reasons.append("modulus")
            continue
        key_id = k.children[0].content
        certs = [r for r in cdf if r.children[1].children[0].content == key_id]
        if len(certs) != 1:
            reasons.append("certificate records")
            continue
        path = first(certs[0].children, 0xA1).children[0].children[0].children[0].content
        pins = [r for r in aodf if r.children[1].children[0].content == auth_id]
        if len(pins) != 1:
            reasons.append("PIN records")
            continue
        pin = first(pins[0].children, 0xA1).children[0].children
        flags = pin[0].content
        if len(flags) < 2 or flags[1] & 0x07:
            reasons.append("PIN flags")
            continue
        if int.from_bytes(first(pin, 0x80).content, "big") != 3:
            reasons.append("PIN reference")
            continue
        minimum, stored = (int.from_bytes(n.content, "big") for n in pin[2:4])
        later = first(pin[4:], 0x02)
        maximum = int.from_bytes(later.content, "big") if later else stored
        if not 4 <= minimum <= maximum <= 8:
            reasons.append("PIN lengths")
            continue
        keys.append({"id": key_id.hex().upper(),
                     "label": first(c.children, 0x0C).content.decode(), "reference": reference,
                     "modulusBytes": bits // 8, "pinReference": 3, "minimumPINLength": minimum,
                     "maximumPINLength": maximum, "certificatePath": path.hex().upper()})
    ids = [k["id"] for k in keys]
    for key in [k for k in keys if ids.count(k["id"]) > 1]:
        keys.remove(key)
        reasons.append("duplicate iD")
    return keys, reasons


# what each set is built to break (the signature key always lacks the decrypt usage)
BROKEN_RULE = {
    "good": None, "user-consent-1": "user consent", "no-decrypt-bit": "no decrypt usage",
    "key-reference-0": "key reference", "key-reference-256": "key reference",
    "modulus-1024": "modulus", "modulus-3072": None, "duplicate-id": "duplicate iD",
    "certificate-id-twice": "certificate records", "pin-reference-1": "PIN reference",
    "pin-maximum-12": "PIN lengths", "pin-so-flag": "PIN flags", "pin-minimum-3": "PIN lengths",
    "pin-no-maximum": None, "certificate-padded": None,
}


class Directory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.enc = read(pki_file("holder-enc.der"))
        cls.sign = read(pki_file("holder.der"))

    def test_every_set_breaks_its_one_rule(self):
        self.assertEqual(sorted(BROKEN_RULE), sorted(pkcs15.SET_NAMES))
        for name in pkcs15.SET_NAMES:
            with self.subTest(name):
                keys, reasons = host_reading(pkcs15.files(name, self.enc, self.sign))
                expected = ["no decrypt usage"]               # the signature key
                rule = BROKEN_RULE[name]
                if rule == "duplicate iD":
                    expected += [rule, rule]
                elif rule:
                    expected.append(rule)
                self.assertEqual(reasons, expected)
                self.assertEqual(keys, pkcs15.expectation(name, self.enc)["keys"])

    def test_identities(self):
        """A yielded key is an identity when its certificate file holds exactly its certificate
        with the same modulus."""
        from cryptography import x509
        for name in pkcs15.SET_NAMES:
            with self.subTest(name):
                directory = pkcs15.files(name, self.enc, self.sign)
                keys, _ = host_reading(directory)
                found = []
                for key in keys:
                    cert_file = directory[int(key["certificatePath"], 16)]
                    cert = elements(cert_file.rstrip(b"\x00"))
                    if len(cert) != 1 or cert[0].encoded != self.enc:
                        continue
                    size = x509.load_der_x509_certificate(cert[0].encoded).public_key().key_size
                    if size // 8 == key["modulusBytes"]:
                        found.append({"label": key["label"],
                                      "fingerprint": hashlib.sha256(self.enc).hexdigest().upper()})
                self.assertEqual(found, pkcs15.expectation(name, self.enc)["identities"])

    @unittest.skipIf(core is None, "python3-asn1crypto is missing")
    def test_good_set_read_by_the_iso_schema(self):
        directory = pkcs15.files("good", self.enc, self.sign)
        sign_key, dec_key = records(PrivateRSAKeyObject, directory[0x7002])
        self.assertEqual(set(sign_key["class_attributes"]["usage"].native),
                         {"sign", "nonRepudiation"})
        self.assertEqual(set(dec_key["class_attributes"]["usage"].native), {"decrypt", "unwrap"})
        ski = x509_ski(self.enc)
        self.assertEqual(dec_key["class_attributes"]["id"].native, ski)
        self.assertEqual(dec_key["class_attributes"]["key_reference"].native, 2)
        self.assertEqual(dec_key["common_object_attributes"]["auth_id"].native, b"\x01")
        self.assertEqual(dec_key["type_attributes"]["modulus_length"].native, 2048)
        self.assertEqual(dec_key["sub_class_attributes"]["subject_name"].dump(),
                         ax509.Certificate.load(self.enc).subject.dump())
        self.assertEqual(sign_key["class_attributes"]["key_reference"].native, 1)

        sign_cert, enc_cert = records(X509CertificateObject, directory[0x7005])
        self.assertEqual(enc_cert["class_attributes"]["id"].native, ski)
        self.assertEqual(enc_cert["type_attributes"]["value"]["efid_or_path"].native, b"\x00\x02")
        self.assertEqual(sign_cert["type_attributes"]["value"]["efid_or_path"].native,
                         b"\x00\x01")
        self.assertEqual(sign_cert["class_attributes"]["id"].native, x509_ski(self.sign))

        pin, puk = records(PinObject, directory[0x7001])
        self.assertEqual(pin["class_attributes"]["auth_id"].native, b"\x01")
        attributes = pin["type_attributes"]
        self.assertEqual(set(attributes["pin_flags"].native), {"local", "initialized"})
        self.assertEqual((attributes["pin_type"].native, attributes["min_length"].native,
                          attributes["stored_length"].native, attributes["max_length"].native,
                          attributes["pin_reference"].native), ("ascii-numeric", 4, 8, 8, 3))
        self.assertIn("unblockingPin", puk["type_attributes"]["pin_flags"].native)
        self.assertEqual(directory[0x0002], self.enc)

    @unittest.skipIf(core is None, "python3-asn1crypto is missing")
    def test_every_set_is_strict_der_of_the_schema(self):
        for name in pkcs15.SET_NAMES:
            with self.subTest(name):
                directory = pkcs15.files(name, self.enc, self.sign)
                records(PinObject, directory[0x7001])
                records(PrivateRSAKeyObject, directory[0x7002])
                records(X509CertificateObject, directory[0x7005])
                with tempfile.NamedTemporaryFile() as f:
                    f.write(directory[0x7002])
                    f.flush()
                    r = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", f.name],
                                       capture_output=True, text=True)
                    self.assertEqual(r.returncode, 0, r.stderr)

    @unittest.skipIf(core is None, "python3-asn1crypto is missing")
    def test_the_changed_fields(self):
        def dec_key(name):
            return records(PrivateRSAKeyObject, pkcs15.files(name, self.enc, self.sign)[0x7002])

        def pin(name):
            return records(PinObject,
                           pkcs15.files(name, self.enc, self.sign)[0x7001])[0]["type_attributes"]
        self.assertEqual(dec_key("user-consent-1")[1]["common_object_attributes"]
                         ["user_consent"].native, 1)
        self.assertEqual(set(dec_key("no-decrypt-bit")[1]["class_attributes"]["usage"].native),
                         {"unwrap"})
        self.assertEqual(dec_key("key-reference-256")[1]["class_attributes"]
                         ["key_reference"].native, 256)
        self.assertEqual(dec_key("modulus-1024")[1]["type_attributes"]["modulus_length"].native,
                         1024)
        copies = dec_key("duplicate-id")
        self.assertEqual(len(copies), 3)
        self.assertEqual(copies[1]["class_attributes"]["id"].native,
                         copies[2]["class_attributes"]["id"].native)
        self.assertEqual(pin("pin-reference-1")["pin_reference"].native, 1)
        self.assertEqual(pin("pin-maximum-12")["max_length"].native, 12)
        self.assertIn("soPin", pin("pin-so-flag")["pin_flags"].native)
        self.assertIsNone(pin("pin-no-maximum")["max_length"].native)
        self.assertEqual(pin("pin-no-maximum")["stored_length"].native, 6)
        padded = pkcs15.files("certificate-padded", self.enc, self.sign)[0x0002]
        self.assertEqual((padded[:len(self.enc)], set(padded[len(self.enc):])), (self.enc, {0}))
        self.assertEqual(len(padded) % 1024, 0)
        self.assertGreaterEqual(len(padded) - len(self.enc), 256)

    def test_named_bit_lists_in_der(self):
        """Trailing zero bits are cut and counted in the unused-bits byte (X.690 11.2.2)."""
        cases = [((pkcs15.USAGE["decrypt"], pkcs15.USAGE["unwrap"]), "03020244"),
                 ((pkcs15.USAGE["decrypt"],), "03020640"),
                 ((pkcs15.USAGE["sign"], pkcs15.USAGE["nonRepudiation"]), "0303062040"),
                 ((1, 4), "03020348"), ((1, 4, 7), "03020049"), ((0,), "03020780"), ((), "030100")]
        for bits, expected in cases:
            with self.subTest(bits=bits):
                self.assertEqual(pkcs15.named_bits(*bits).hex().upper(), expected)

    def test_a_signing_file_that_is_no_certificate(self):
        directory = pkcs15.files("good", self.enc, b"\x30\x82\x01\x00" + bytes(256))
        keys, reasons = host_reading(directory)
        self.assertEqual((len(keys), reasons), (1, ["no decrypt usage"]))

    def test_generator_writes_every_set(self):
        with tempfile.TemporaryDirectory() as out:
            r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_pkcs15.py"), out,
                                "--pki", PKI.get()], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "sets.json")) as f:
                manifest = json.load(f)
            self.assertEqual(sorted(manifest["sets"]), sorted(pkcs15.SET_NAMES))
            for name in pkcs15.SET_NAMES:
                expected = pkcs15.files(name, self.enc, self.sign)
                for fid, data in expected.items():
                    self.assertEqual(read(os.path.join(out, name, f"{fid:04X}.der")), data)
            good = os.path.join(out, "good", "7002.der")
            before = os.stat(good).st_mtime_ns
            subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_pkcs15.py"), out,
                            "--pki", PKI.get()], check=True, capture_output=True)
            self.assertEqual(os.stat(good).st_mtime_ns, before)


def x509_ski(der):
    from cryptography import x509
    cert = x509.load_der_x509_certificate(der)
    return cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest


# the card's commands --------------------------------------------------------------------------

def openssl_envelope(folder, recipient_pem, plaintext):
    """An openssl cms EnvelopedData for the recipient: (encrypted key, IV, ciphertext)."""
    paths = {n: os.path.join(folder, n) for n in ("in", "out")}
    with open(paths["in"], "wb") as f:
        f.write(plaintext)
    subprocess.run(["openssl", "cms", "-encrypt", "-aes128", "-binary", "-outform", "DER",
                    "-in", paths["in"], "-out", paths["out"], recipient_pem],
                   check=True, capture_output=True)
    envelope = acms.ContentInfo.load(read(paths["out"]))["content"]
    recipient = envelope["recipient_infos"][0].chosen
    content = envelope["encrypted_content_info"]
    return (recipient["encrypted_key"].native,
            content["content_encryption_algorithm"]["parameters"].native,
            content["encrypted_content"].native)


def aes_cbc_decrypt(key, iv, data):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    u = padding.PKCS7(128).unpadder()
    return u.update(d.update(data) + d.finalize()) + u.finalize()


def pkcs1_encrypt(cert_der, message):
    from cryptography import x509
    from cryptography.hazmat.primitives.asymmetric import padding
    return x509.load_der_x509_certificate(cert_der).public_key().encrypt(message,
                                                                        padding.PKCS1v15())


class CardSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sign = read(pki_file("holder.der"))
        cls.enc = read(pki_file("holder-enc.der"))
        cls.enc_key = secure.load_private_key(pki_file("holder-enc.key.pem"))
        cls.holder_key = secure.load_private_key(pki_file("holder.key.pem"))

    def setUp(self):
        self.master, self.host_serial = os.urandom(32), os.urandom(8)
        self.handler = secure.SecureHandler(
            self.master, self.host_serial, TEST_PIN.encode(), holder_key=self.holder_key,
            encryption=secure.Encryption(self.enc, self.enc_key))
        self.card = make_secure_card(self.handler, cert=self.sign)
        self.host = Host(lambda c: self.card.transmit(c).payload)
        self.controller = Controller(self.card, link=None)
        self.host.authenticate(self.master, self.host_serial)

    def control(self, **request):
        return self.controller.execute(dict({"cmd": "handler", "name": "secure"}, **request))

    def assertHostError(self, kind, detail, call, *args):
        with self.assertRaises(HostError) as caught:
            call(*args)
        self.assertEqual((caught.exception.kind, caught.exception.detail), (kind, detail))

    def test_directory_and_certificate_through_secure_messaging(self):
        files = {fid: self.host.read_file(fid) for fid in (0x7001, 0x7002, 0x7005)}
        self.assertEqual(files, {fid: data for fid, data in
                                 pkcs15.files("good", self.enc, self.sign).items()
                                 if fid != 0x0002})
        keys, _ = host_reading(files)
        self.assertEqual(self.host.read_file(int(keys[0]["certificatePath"], 16)), self.enc)

    @unittest.skipIf(core is None, "python3-asn1crypto is missing")
    def test_openssl_envelope_opens_with_the_card(self):
        with tempfile.TemporaryDirectory() as folder:
            plaintext = os.urandom(1000)
            encrypted_key, iv, ciphertext = openssl_envelope(folder, pki_file("holder-enc.pem"),
                                                             plaintext)
        # as a host does it: the key and its certificate from the directory on the card
        keys, _ = host_reading({f: self.host.read_file(f) for f in (0x7001, 0x7002, 0x7005)})
        self.assertEqual(self.host.read_file(int(keys[0]["certificatePath"], 16)), self.enc)
        self.host.verify_pin(TEST_PIN)
        mark = self.card.status()["last_seq"]
        content_key = self.host.decipher(keys[0]["reference"], encrypted_key)
        self.assertEqual(len(content_key), 16)
        self.assertEqual(aes_cbc_decrypt(content_key, iv, ciphertext), plaintext)
        entries = self.card.log_entries(since=mark, apdus_only=True)
        self.assertEqual([e["plain"][:8] for e in entries], ["002241B8", "002A8086"])
        self.assertEqual(entries[0]["plain"], "002241B80680011A840182")
        # extended lengths inside: Lc 01 01, padding indicator 81, Le 00 00
        self.assertTrue(entries[1]["plain"].startswith("002A8086000101" + "81"))
        self.assertTrue(entries[1]["plain"].endswith("0000"))
        self.assertEqual(entries[1]["plain_rsp"], "**" * 16 + "9000")
        self.assertNotIn(content_key.hex().upper(), json.dumps(self.card.log_entries()))
        self.assertEqual(self.handler.status()["decipherments"], 1)

    def protected(self, plain_hex):
        return self.host.secure(unhex(plain_hex))

    def pso(self, body, le=b"\x00\x00"):
        return b"\x00\x2A\x80\x86\x00" + len(body).to_bytes(2, "big") + body + le

    def test_status_words(self):
        good = b"\x81" + pkcs1_encrypt(self.enc, os.urandom(16))
        n = self.enc_key.private_numbers().public_numbers.n
        type1_block = b"\x00\x01" + b"\xFF" * 237 + b"\x00" + bytes(16)
        cases = [
            # what, PIN first, MSE first, plain command, status
            ("no MSE", True, False, self.pso(good), "6985"),
            ("PIN not verified", False, True, self.pso(good), "6982"),
            ("padding indicator 02", True, True, self.pso(b"\x02" + good[1:]), "6A80"),
            ("padding indicator 00", True, True, self.pso(b"\x00" + good[1:]), "6A80"),
            ("cryptogram one byte short", True, True, self.pso(good[:-1]), "6700"),
            ("cryptogram one byte long", True, True, self.pso(good + b"\x00"), "6700"),
            ("no Le", True, True, self.pso(good, le=b""), "6700"),
            ("only the indicator", True, True, b"\x00\x2A\x80\x86\x01\x81\x00", "6700"),
            ("not PKCS#1 block type 2", True, True,
             self.pso(b"\x81" + pow(int.from_bytes(type1_block, "big"), 65537, n)
                      .to_bytes(256, "big")),
             "6A80"),
            ("cryptogram not below the modulus", True, True,
             self.pso(b"\x81" + n.to_bytes(256, "big")), "6A80"),
            ("other P1 P2", True, True, b"\x00\x2A\x9E\x9A\x00\x00\x20" + bytes(32) + b"\x00\x00",
             "6A86"),
        ]
        for what, pin, mse, command, sw in cases:
            with self.subTest(what):
                self.host.authenticate(self.master, self.host_serial)
                if pin:
                    self.host.verify_pin(TEST_PIN)
                if mse:
                    self.protected("002241B80680011A840182")
                self.assertEqual(self.host.secure(command), (b"", unhex(sw)))
                self.assertIsNotNone(self.host.channel)
        self.assertEqual(self.handler.status()["decipherments"], 0)

    def test_security_environment(self):
        cases = [("algorithm 0A", "002241B80680010A840182", "6A80"),
                 ("no algorithm", "002241B803840182", "6A80"),
                 ("the signing key", "002241B80680011A840181", "6A88"),
                 ("key reference without the local bit", "002241B80680011A840102", "6A88"),
                 ("the right key", "002241B80680011A840182", "9000")]
        for what, command, sw in cases:
            with self.subTest(what):
                self.assertEqual(self.protected(command), (b"", unhex(sw)))
                self.assertEqual(self.handler.decipher_environment, sw == "9000")
        # the signing environment stands beside it
        self.protected("002241A406800102840181")
        self.assertTrue(self.handler.decipher_environment and self.handler.signature_environment)
        self.host.verify_pin(TEST_PIN)
        self.assertEqual(len(self.host.sign(b"\x00" * 51)), 256)
        self.assertEqual(len(self.host.decipher(2, pkcs1_encrypt(self.enc, bytes(16)))), 16)

    def test_without_a_decipherment_key(self):
        handler = secure.SecureHandler(self.master, self.host_serial, TEST_PIN.encode(),
                                       encryption=secure.Encryption(self.enc))
        card = make_secure_card(handler, cert=self.sign)
        host = Host(lambda c: card.transmit(c).payload)
        host.authenticate(self.master, self.host_serial)
        self.assertEqual(host.read_file(0x0002), self.enc)
        host.verify_pin(TEST_PIN)
        self.assertHostError("apdu", "6A88", host.decipher, 2, bytes(256))

    def test_environment_ends_with_the_session(self):
        self.host.verify_pin(TEST_PIN)
        self.protected("002241B80680011A840182")
        self.host.authenticate(self.master, self.host_serial)
        self.host.verify_pin(TEST_PIN)
        command = self.pso(b"\x81" + pkcs1_encrypt(self.enc, bytes(16)))
        self.assertEqual(self.host.secure(command), (b"", b"\x69\x85"))
        # unprotected, the command ends the session and is refused
        self.assertEqual(send(self.card, command), (b"", "6987"))
        self.assertIsNone(self.handler.session)

    def test_wrong_and_blocked_pin(self):
        encrypted = pkcs1_encrypt(self.enc, bytes(16))
        self.assertHostError("wrong-pin", 2, self.host.verify_pin, "0000")
        self.assertHostError("apdu", "6982", self.host.decipher, 2, encrypted)
        self.control(op="pin", remaining=0)
        self.assertHostError("pin-blocked", None, self.host.verify_pin, TEST_PIN)
        self.assertHostError("apdu", "6982", self.host.decipher, 2, encrypted)

    def test_fault_switches(self):
        message = os.urandom(16)
        encrypted = pkcs1_encrypt(self.enc, message)
        self.host.verify_pin(TEST_PIN)
        self.control(op="fault", compact="decipher-raw@002A8086*1")
        block = self.host.decipher(2, encrypted)
        self.assertEqual((len(block), block[:2], block[-17:]),
                         (256, b"\x00\x02", b"\x00" + message))
        for length, expected in ((15, message[:15]), (32, message + bytes(16)), (0, b"")):
            with self.subTest(length=length):
                self.control(op="fault", compact=f"decipher-length:{length}@002A*1")
                self.assertEqual(self.host.decipher(2, encrypted), expected)
        self.control(op="fault", compact="bare:6A80@002A8086*1")
        self.assertHostError("apdu", "6A80", self.host.decipher, 2, encrypted)
        self.control(op="fault", compact="wrong-mac@002A8086*1")
        self.assertHostError("mac", "MAC mismatch", self.host.decipher, 2, encrypted)
        listed = self.control(op="faults")["faults"]
        self.assertEqual([r.get("length") for r in listed if r["action"] == "decipher-length"],
                         [15, 32, 0])
        self.host.authenticate(self.master, self.host_serial)
        self.host.verify_pin(TEST_PIN)
        self.assertEqual(self.host.decipher(2, encrypted), message)

    def test_switching_directory_sets_and_holders(self):
        answer = self.control(op="encryption", directory="pin-no-maximum")
        self.assertEqual(answer["encryption"]["directory"], "pin-no-maximum")
        expected = pkcs15.files("pin-no-maximum", self.enc, self.sign)
        self.assertEqual(self.host.read_file(0x7001), expected[0x7001])

        self.control(op="encryption", directory="certificate-padded")
        padded = self.host.read_file(0x0002)
        self.assertEqual(padded, pkcs15.files("certificate-padded", self.enc, self.sign)[0x0002])

        # another holder's card: certificate, key and directory follow
        other = read(pki_file("holder2-enc.der"))
        self.host.verify_pin(TEST_PIN)
        self.protected("002241B80680011A840182")
        self.control(op="encryption", cert=pki_file("holder2-enc.pem"),
                     key=pki_file("holder2-enc.key.pem"), directory="good")
        self.assertFalse(self.handler.decipher_environment)
        self.assertEqual(self.host.read_file(0x0002), other)
        message = os.urandom(16)
        self.assertEqual(self.host.decipher(2, pkcs1_encrypt(other, message)), message)
        self.assertEqual(host_reading({f: self.host.read_file(f) for f in (0x7001, 0x7002,
                                                                           0x7005)})[0][0]["id"],
                         x509_ski(other).hex().upper())

        self.control(op="encryption", reset=True)
        self.assertEqual(self.host.read_file(0x0002), self.enc)
        self.assertEqual(self.handler.status()["encryption"],
                         {"key": True, "certificate": True, "directory": "good", "key_bits": 2048})
        with self.assertRaises(ValueError):
            self.control(op="encryption", directory="no-such-set")

    def test_directory_follows_a_new_signing_certificate(self):
        other = read(pki_file("holder2.der"))
        self.card.fs.set_file("GENERIC/0001", other)
        self.control(op="encryption", directory="good")
        signing_record = elements(self.host.read_file(0x7005))[0]
        self.assertEqual(signing_record.children[1].children[0].content, x509_ski(other))


class CommandLine(unittest.TestCase):
    def card_from(self, argv):
        """The card softcard.py starts with these options (and the secure half)."""
        import softcard
        parser = softcard.build_parser()
        secure.add_arguments(parser)
        options = parser.parse_args(["--handler", "secure", "--cert", pki_file("holder.der")]
                                    + argv)
        with mock.patch.dict(os.environ, {"KAVRO_SM_MASTER": "11" * 32,
                                          "KAVRO_SM_HOST_SERIAL": "22" * 8,
                                          "SOFTCARD_PIN": "1234"}):
            card = softcard.build_card(options, [secure])
        return card, card.handlers[0]

    def files_of(self, card):
        generic = card.fs.df_by_label("GENERIC")
        return {f"{c.fid:04X}": bytes(c.content) for c in generic.children}

    def test_options(self):
        enc = read(pki_file("holder-enc.der"))
        card, handler = self.card_from(["--enc-cert", pki_file("holder-enc.pem"),
                                        "--enc-key", pki_file("holder-enc.key.der"),
                                        "--pkcs15", "pin-so-flag"])
        files = self.files_of(card)
        self.assertEqual(sorted(files), ["0001", "0002", "7001", "7002", "7005"])
        self.assertEqual(files["0002"], enc)
        self.assertEqual(files["7001"], pkcs15.files("pin-so-flag", enc,
                                                     read(pki_file("holder.der")))[0x7001])
        self.assertEqual(handler.status()["encryption"]["directory"], "pin-so-flag")

    def test_a_file_option_wins_over_the_directory(self):
        card, handler = self.card_from(["--enc-cert", pki_file("holder-enc.der"),
                                        "--file", "generic/7002=3000"])
        self.assertEqual(self.files_of(card)["7002"], b"\x30\x00")
        handler.control({"op": "encryption", "directory": "duplicate-id"})
        self.assertEqual(self.files_of(card)["7002"], b"\x30\x00")

    def test_without_encryption_options_the_card_is_as_before(self):
        card, handler = self.card_from([])
        self.assertEqual(sorted(self.files_of(card)), ["0001"])
        self.assertEqual(handler.status()["encryption"],
                         {"key": False, "certificate": False, "directory": None,
                          "key_bits": None})
        with self.assertRaises(ValueError):
            handler.control({"op": "encryption", "directory": "good"})

    def test_refusals(self):
        for argv, message in ((["--enc-cert", pki_file("holder.key.der")], "RSA key"),
                              (["--enc-key", pki_file("holder-enc.der")], "")):
            with self.subTest(argv), self.assertRaises(ValueError) as caught:
                self.card_from(argv)
            self.assertIn(message, str(caught.exception))
        r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "softcard.py"), "--handler",
                            "secure", "--pkcs15", "nonsense"], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--pkcs15", r.stderr)


class EncryptionCertificates(unittest.TestCase):
    """The test PKI's encryption certificates, as openssl reads them."""

    def key_usage(self, name):
        r = subprocess.run(["openssl", "x509", "-in", pki_file(name + ".pem"), "-noout", "-ext",
                            "keyUsage"], capture_output=True, text=True, check=True)
        return r.stdout

    def test_key_usage_and_own_keys(self):
        with open(pki_file("pki.json")) as f:
            manifest = json.load(f)["certificates"]
        moduli = set()
        for name in ("holder-enc", "holder2-enc", "holder-expired-enc", "holder-revoked-enc",
                     "holder-enc-nokeyenc"):
            with self.subTest(name):
                usage = self.key_usage(name)
                self.assertIn("critical", usage)
                self.assertEqual("Key Encipherment" in usage, name != "holder-enc-nokeyenc")
                self.assertEqual(manifest[name]["keyEncipherment"], name != "holder-enc-nokeyenc")
                key = secure.load_private_key(pki_file(name + ".key.pem"))
                cert_key = secure.load_private_key(pki_file(name + ".key.der"))
                self.assertEqual(key.private_numbers(), cert_key.private_numbers())
                moduli.add(key.public_key().public_numbers().n)
        for holder in ("holder", "holder2"):
            moduli.add(secure.load_private_key(pki_file(holder + ".key.pem"))
                       .public_key().public_numbers().n)
        self.assertEqual(len(moduli), 7)
        r = subprocess.run(["openssl", "verify", "-CAfile", pki_file("chain.pem"),
                            pki_file("holder-enc.pem"), pki_file("holder-enc-nokeyenc.pem")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
