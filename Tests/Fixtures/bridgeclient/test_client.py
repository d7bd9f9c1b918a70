"""The native client against the stand-in bridge: request forms, Location following, refusals."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from stubproc import HERE, StubProcess, make_holder

# A dash never occurs in base64, so the PIN cannot turn up by chance in a printed certificate.
PIN = "1357-24"
PORTAL = "bridge.test"
ALLOWED = "https://portal.example"


class NativeClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="bridge-client-test-")
        cls.dir = cls.tmp.name
        cls.holder = make_holder(cls.dir, "/CN=Test Holder/serialNumber=PNOMD-2001234567890")
        cls.stub = StubProcess(os.path.join(cls.dir, "stub"), "--allow", ALLOWED, "--portal-host", PORTAL,
                               "--pin", PIN, "--certificate", cls.holder, "--hold", "0.05").__enter__()
        cls.pdf = cls.file("in.pdf", b"%PDF-1.4\n%test\n")
        cls.txt = cls.file("a.txt", b"first file\n")
        os.makedirs(os.path.join(cls.dir, "b"))
        cls.txt2 = cls.file("b/b.txt", b"second file\n")

    @classmethod
    def tearDownClass(cls):
        cls.stub.__exit__(None, None, None)
        cls.tmp.cleanup()

    @classmethod
    def file(cls, name, data):
        path = os.path.join(cls.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def client(self, *args, pin=None, stdin=None, status=None):
        env = dict(os.environ, BRIDGE_HTTP_PORT=str(self.stub.http), BRIDGE_HTTPS_PORT=str(self.stub.https),
                   BRIDGE_PORTAL_HOST=PORTAL)
        env.pop("BRIDGE_PIN", None)
        if pin is not None:
            env["BRIDGE_PIN"] = pin
        run = subprocess.run([sys.executable, os.path.join(HERE, "client.py")] + list(args), env=env, input=stdin,
                             capture_output=True, text=True, timeout=60)
        out = json.loads(run.stdout)
        self.assertNotIn(PIN, run.stdout, "the PIN must never be printed")
        if status is not None:
            self.assertEqual(run.returncode, status, run.stdout + run.stderr)
        return out

    def last_request(self, path):
        return [r for r in self.stub.log() if r.get("path") == path and r.get("method") == "POST"][-1]

    def test_admission(self):
        cases = [
            ([], 200, "*", None),
            (["--no-marker"], 403, None, {"error": "origin not allowed"}),
            (["--marker", "kplbocrijkqbbyonxj"], 403, None, {"error": "origin not allowed"}),
            (["--no-marker", "--origin", ALLOWED], 200, ALLOWED, None),
            (["--origin", "https://stranger.invalid"], 403, None, {"error": "origin not allowed"}),
            (["--host-header", "evil.test:%d" % self.stub.http], 403, None, {"error": "host not allowed"}),
            (["--host-header", "127.0.0.1:%d" % self.stub.http], 200, "*", None),
        ]
        for args, status, allow, body in cases:
            with self.subTest(args=args):
                out = self.client(*args, "hello", status=0 if status == 200 else 1)
                self.assertEqual(out["result"]["status"], status)
                self.assertEqual(out["result"]["allowOrigin"], allow)
                if body is not None:
                    self.assertEqual(out["result"]["body"], body)
                else:
                    self.assertEqual(out["result"]["body"], "Velmora bridge")

    def test_certificates_over_https_by_portal_name(self):
        folder = os.path.join(self.dir, "certs")
        out = self.client("--tls", "--cafile", self.stub.ready["certificate"], "certificates", "--out", folder, status=0)
        self.assertEqual(out["bridge"], "https://%s:%d" % (PORTAL, self.stub.https))
        model = out["result"]["body"]["certificateModel"]
        self.assertEqual(len(model), 1)
        subject = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", out["files"][0], "-noout", "-subject"],
                                 check=True, capture_output=True, text=True).stdout
        self.assertIn("Test Holder", subject)
        # HTTPS with nothing to check the identity against is a usage error, not a silent skip.
        self.assertIn("--cafile", self.client("--tls", "hello", status=2)["failure"])

    def test_sign_data_follows_location(self):
        signed = os.path.join(self.dir, "data-signed.pdf")
        out = self.client("sign-data", "--data", self.pdf, "--content-type", "pdf", "--out", signed, pin=PIN, status=0)
        self.assertEqual(out["answer"]["status"], 201)
        self.assertRegex(out["answer"]["location"], r"^http://bridge\.test:%d/sign/data/PKCS11/[0-9A-F]{24}/Any$"
                         % self.stub.http)
        self.assertTrue(out["locationMatchesSession"])
        self.assertTrue(out["beginsWithInput"])
        with open(signed, "rb") as f:
            self.assertTrue(f.read().startswith(b"%PDF-1.4\n%test\n"))
        sent = self.last_request("/sign/data")["request"]
        self.assertEqual((sent["contentType"], sent["pinIncluded"]), ("pdf", True))

    def test_pin_from_stdin_and_missing_pin(self):
        out = self.client("--pin-stdin", "sign-data", "--data", self.txt, stdin=PIN + "\n", status=0)
        self.assertEqual(out["result"]["status"], 200)
        out = self.client("sign-data", "--data", self.txt, status=1)
        self.assertEqual(out["result"]["status"], 400)
        self.assertEqual(out["result"]["error"], "PIN must be 4-8 characters")
        self.assertEqual(out["result"]["body"], {"error": "PIN must be 4-8 characters"})
        self.assertFalse(self.last_request("/sign/data")["request"]["pinIncluded"])

    def test_pin_session_named_by_location(self):
        first = self.client("--keep-pin-session", "sign-data", "--data", self.txt, pin=PIN, status=0)
        sid = first["answer"]["sessionId"]
        second = self.client("--use-pin-session", sid, "sign-data", "--data", self.txt, status=0)
        self.assertEqual(second["result"]["status"], 200)
        self.assertEqual(self.last_request("/sign/data")["request"]["usePinSession"], sid)

    def test_sign_pdf_forms(self):
        cert = self.holder
        for form in ("json", "xml"):
            with self.subTest(form=form):
                out = self.client("sign-pdf", "--original", self.pdf, "--form", form, "--certificate", cert, pin=PIN,
                                  status=0)
                self.assertRegex(out["answer"]["location"], r"/sign/pdf/PKCS11/[0-9A-F]{24}$")
                self.assertEqual(out["path"], os.path.join(self.dir, "in-signed.pdf"))
                sent = self.last_request("/sign/pdf")["request"]
                self.assertEqual(sent, {"form": form, "originalFile": self.pdf, "signedFile": None, "pinIncluded": True,
                                        "certificate": True})
        out = self.client("sign-pdf", "--original", self.pdf, "--signed", os.path.join(self.dir, "named.pdf"),
                          "--form", "xml", pin=PIN, status=0)
        self.assertEqual(out["path"], os.path.join(self.dir, "named.pdf"))
        out = self.client("sign-pdf", "--original", os.path.join(self.dir, "missing.pdf"), pin=PIN, status=1)
        self.assertEqual(out["result"]["status"], 400)
        self.assertTrue(out["result"]["error"])

    def test_sign_file_options(self):
        files = [self.txt, self.txt2]
        cases = [
            ("json", ["--type", "Detached", "--format", "XAdES-BES", "--algorithm", "SHA1"]),
            ("xml", ["--type", "Detached", "--format", "XAdES-T", "--algorithm", "SHA256"]),
            ("xml", ["--type", "embedded", "--format", "XAdES-C", "--destination", os.path.join(self.dir, "env.xml")]),
        ]
        for form, options in cases:
            with self.subTest(form=form, options=options):
                out = self.client("sign-file", *files, "--form", form, *options, pin=PIN, status=0)
                sent = self.last_request("/sign/file")["request"]
                self.assertEqual(sent["form"], form)
                self.assertEqual(sent["filesToSign"], files)
                given = dict(zip(options[::2], options[1::2]))
                self.assertEqual(sent["type"], given.get("--type"))
                self.assertEqual(sent["signFormat"], given.get("--format"))
                self.assertEqual(sent["signAlgorithm"], given.get("--algorithm"))
                self.assertEqual(out["fileLocation"], given.get("--destination", self.txt + ".xades"))
                self.assertEqual(out["result"]["contentType"], "application/" + form)
        out = self.client("sign-file", os.path.join(self.dir, "none.txt"), "--form", "xml", pin=PIN, status=1)
        self.assertEqual(out["result"]["contentType"], "application/xml")
        self.assertIn("error", out["result"]["body"])

    def test_xml_form_refuses_what_it_cannot_carry(self):
        out = self.client("sign-pdf", "--original", "/tmp/a<b.pdf", "--form", "xml", status=2)
        self.assertIn("'<'", out["failure"])

    def test_verification_routes(self):
        signed = self.file("stub-signed.pdf", b"%PDF-1.4\n" + b"\n%stub signature\n")
        for route in ("/sign/pdf/verify", "/verify/pdf"):
            for path, valid in ((signed, True), (self.pdf, False), (os.path.join(self.dir, "none.pdf"), False)):
                with self.subTest(route=route, path=path):
                    out = self.client("verify-pdf", path, "--route", route, status=0)
                    self.assertRegex(out["answer"]["location"], r"/sign/pdf/verify/[0-9A-F]{24}$")
                    self.assertIs(out["valid"], valid)
        self.client("verify-pdf", signed, "--element", "originalFile", status=0)
        self.assertEqual(self.last_request("/sign/pdf/verify")["request"], {"path": signed})
        sig = self.file("sig.xml", b"<Signature>a.txt b.txt</Signature>")
        out = self.client("verify-file", "--signature", sig, self.txt, self.txt2, status=0)
        self.assertRegex(out["answer"]["location"], r"/sign/file/verify/[0-9A-F]{24}$")
        self.assertIs(out["valid"], True)
        self.assertEqual(self.last_request("/sign/file/verify")["request"], {"signedFiles": [self.txt, self.txt2],
                                                                             "signature": sig})
        self.assertIs(self.client("verify-file", "--signature", sig, status=0)["valid"], False)

    def test_unknown_session_and_refused_connection(self):
        out = self.client("get", "/sign/pdf/PKCS11/" + "0" * 24, status=1)
        self.assertEqual((out["result"]["status"], out["result"]["error"]), (404, "unknown session"))
        with socket_closed_port() as port:
            out = self.client("--port", str(port), "hello", status=2)
            self.assertIn("cannot connect", out["failure"])


class socket_closed_port:
    """A loopback port that nothing listens on."""

    def __enter__(self):
        import socket
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        return self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


if __name__ == "__main__":
    unittest.main()
