"""The stand-in application signing with `orlenda sign` on the software card of the pcscd bench,
started exactly as README.md tells the end-to-end tests to start it.

Environment (CTest sets it): ORLENDA, APPROVAL_TSA_URL_FILE, APPROVAL_CARD_CONTROL, SOFTCARD_PIN,
KAVRO_SM_MASTER, KAVRO_SM_HOST_SERIAL."""

import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "softcard"))

from spoolkit import Spool  # noqa: E402
from control import request as card_request  # noqa: E402

APP = os.path.join(HERE, "approval_app.py")


def ghostscript_pdf(path):
    subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o", path, "-c",
                    "/Helvetica findfont 14 scalefont setfont 72 720 moveto (Contract for approval) show "
                    "showpage"], check=True)
    with open(path, "rb") as f:
        return f.read()


class OrlendaSignTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="approval-card-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.spool = Spool(self.tmp)
        self.pdf = ghostscript_pdf(os.path.join(self.tmp, "contract.pdf"))
        with open(os.environ["APPROVAL_TSA_URL_FILE"]) as f:
            self.env = dict(os.environ, KAVRO_TSA_URL=f.read().strip(), KAVRO_PIN=os.environ["SOFTCARD_PIN"])
        self.addCleanup(self.restore_pin_tries)

    def restore_pin_tries(self):
        card_request(os.environ["APPROVAL_CARD_CONTROL"],
                     {"cmd": "handler", "name": "secure", "op": "pin", "tries": 3, "remaining": 3})

    def run_app(self, env):
        r = subprocess.run([sys.executable, APP, self.spool.path, "--once",
                            "--sign-command", shlex.join([os.environ["ORLENDA"], "sign"])],
                           env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line) for line in r.stdout.splitlines()]

    def test_signed_output_is_a_valid_pades_document(self):
        job = self.spool.stage(self.pdf, "contract.pdf")
        events = self.run_app(self.env)
        response = self.spool.response(job)
        self.assertEqual(response["state"], "completed", events)
        output = self.spool.output_file(job)
        with open(output, "rb") as f:
            signed = f.read()
        self.assertEqual(response["outputSHA256"], hashlib.sha256(signed).hexdigest())
        self.assertEqual(response["inputSHA256"], hashlib.sha256(self.pdf).hexdigest())
        self.assertTrue(signed.startswith(self.pdf), "an incremental update of the staged document")
        sig = subprocess.run(["pdfsig", "-nocert", output], capture_output=True, text=True)
        self.assertEqual(sig.returncode, 0, sig.stdout + sig.stderr)
        self.assertIn("Signature is Valid.", sig.stdout)
        self.assertIn("Total document signed", sig.stdout)
        check = subprocess.run(["qpdf", "--check", output], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_wrong_pin_fails_the_job_with_pin_incorrect(self):
        job = self.spool.stage(self.pdf, "contract.pdf")
        events = self.run_app(dict(self.env, KAVRO_PIN="000000"))
        self.assertEqual(self.spool.response(job)["errorCode"], "PIN_INCORRECT", events)
        self.assertFalse(os.path.exists(self.spool.output_file(job)))


if __name__ == "__main__":
    unittest.main()
