"""The pages and the browser driver against the stand-in bridge, in Debian's headless Chromium.

Needs chromium (PATH or CHROMIUM) and playwright-core (BRIDGEKIT_NODE_MODULES, filled by
install.sh); without them it exits 77, which CTest reports as skipped.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from stubproc import HERE, StubProcess, make_holder

PIN = "1357-24"
PORTAL = "bridge.test"
ALLOWED = "https://portal.example"
SKIP = 77


def missing_tools():
    modules = os.environ.get("BRIDGEKIT_NODE_MODULES") or os.path.join(HERE, "node_modules")
    if not os.path.isfile(os.path.join(modules, "playwright-core", "package.json")):
        return "playwright-core is not installed in %s (run install.sh)" % modules
    if not (os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")):
        return "no chromium on PATH"
    if not shutil.which("node"):
        return "no node on PATH"
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_taken(port):
    # Bound as the page server binds (address reuse), so connections in TIME_WAIT do not count.
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


class BrowserPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="bridge-browser-test-")
        cls.dir = cls.tmp.name
        cls.holder = make_holder(cls.dir, "/CN=Test Holder")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def drive(self, stub, *args, portal=PORTAL, origin=ALLOWED, out=None, setup_fails=False):
        env = dict(os.environ, BRIDGE_PIN=PIN, PYTHON=sys.executable)
        cmd = ["node", os.path.join(HERE, "driver.js"), "--http-port", str(stub.http), "--https-port", str(stub.https),
               "--portal-host", portal, "--page-origin", origin]
        if out:
            cmd += ["--out", out]
        run = subprocess.run(cmd + list(args), env=env, capture_output=True, text=True, timeout=240)
        results = {}
        for line in run.stdout.splitlines():
            r = json.loads(line)
            results[r["scenario"]] = r
        if setup_fails:
            self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
            return run.returncode, results
        self.assertNotIn("setup", results, run.stdout + run.stderr)
        self.assertIn(run.returncode, (0, 1), run.stdout + run.stderr)
        return run.returncode, results

    def assertPassed(self, code, results):
        failed = {k: v for k, v in results.items() if not v["pass"]}
        self.assertEqual(failed, {})
        self.assertEqual(code, 0)

    def test_every_scenario_over_https_by_portal_name(self):
        out = os.path.join(self.dir, "https-out")
        with StubProcess(os.path.join(self.dir, "stub-https"), "--allow", ALLOWED, "--portal-host", PORTAL, "--pin", PIN,
                         "--certificate", self.holder) as stub:
            code, results = self.drive(stub, "hello", "certificates", "sign-data", "headers", "marker", "two-pages",
                                       "refused", "lna-denied", "rebind", "pin-session", out=out)
            log = stub.log()
        self.assertPassed(code, results)
        self.assertEqual(len(results), 10)
        # Without --page-port the pages come from one free port the resolver rule maps the origins onto.
        served = {r["scenario"]: r["servedFrom"] for r in results.values()}
        self.assertEqual(len(served["hello"]), 1)
        self.assertTrue(served["hello"][0].startswith("127.0.0.1:") and served["hello"][0] != "127.0.0.1:443")
        self.assertEqual(served["refused"], served["hello"])

        # What reached the bridge, seen from its side.
        rebound = [r for r in log if r["host"] == "rebind.test:%d" % stub.http]
        self.assertEqual([(r["path"], r["marker"], r["origin"], r["status"]) for r in rebound],
                         [("/certificates", "KplbocrIjkqbByonxj", None, 403), ("/hello", "KplbocrIjkqbByonxj", None, 403)])
        log = [r for r in log if r not in rebound]
        self.assertTrue([r for r in log if r.get("origin")])
        self.assertTrue(all(r["host"] == "%s:%d" % (PORTAL, stub.https) and r["secure"] for r in log))
        self.assertFalse([r for r in log if r.get("marker")], "a page got the client marker through")
        self.assertFalse([r for r in log if r.get("origin") == "https://ungranted.invalid"],
                         "a page without the Local Network Access grant reached the bridge")
        self.assertEqual([r["status"] for r in log if r.get("origin") == "https://stranger.invalid"], [403])
        polls = [r for r in log if r["path"].startswith("/sign/data/PKCS11/") and r["status"] == 200]
        self.assertTrue(polls and all(r["held"] for r in polls), "every page poll waited on a pending session")
        two = results["two-pages"]["location"].split("/")[-2]
        self.assertEqual([r["held"] for r in log if r["path"].split("/")[-2:-1] == [two] and r["status"] == 200],
                         [True, True])

        # The outputs the driver leaves for independent checkers.
        subject = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", os.path.join(out, "cert-0.der"), "-noout",
                                  "-subject"], check=True, capture_output=True, text=True).stdout
        self.assertIn("Test Holder", subject)
        self.assertEqual(subprocess.run(["qpdf", "--check", os.path.join(out, "sign-data.pdf")],
                                        capture_output=True).returncode, 0)
        with open(os.path.join(out, "results.json")) as f:
            self.assertEqual(len(json.load(f)), 10)

    def pages_on_port(self, port):
        """The pages served on the given port: the browser fetched every page from there."""
        with StubProcess(os.path.join(self.dir, "stub-port-%d" % port), "--allow", ALLOWED, "--portal-host", PORTAL,
                         "--pin", PIN, "--certificate", self.holder) as stub:
            code, results = self.drive(stub, "hello", "sign-data", "refused", "lna-denied", "--page-port", str(port))
            log = stub.log()
        self.assertPassed(code, results)
        for name, result in results.items():
            self.assertEqual(result["servedFrom"], ["127.0.0.1:%d" % port], name)
        self.assertEqual([r["status"] for r in log if r.get("origin") == "https://stranger.invalid"], [403])
        self.assertTrue([r for r in log if r.get("origin") == ALLOWED and r["path"] == "/sign/data"])

    def test_pages_on_a_given_port(self):
        self.pages_on_port(free_port())

    def test_pages_on_port_443(self):
        # The origins' own port: only root may bind it, and only when nothing else holds it.
        if os.geteuid() != 0:
            self.skipTest("port 443 needs root")
        if port_taken(443):
            self.skipTest("port 443 is in use on 127.0.0.1")
        self.pages_on_port(443)

    def test_a_page_port_in_use_fails_the_set_up_with_the_reason(self):
        with socket.socket() as held, StubProcess(os.path.join(self.dir, "stub-held"), "--allow", ALLOWED,
                                                  "--pin", PIN) as stub:
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            port = held.getsockname()[1]
            code, results = self.drive(stub, "hello", "--page-port", str(port), portal="", setup_fails=True)
        self.assertEqual(list(results), ["setup"])
        self.assertIn("could not listen on 127.0.0.1:%d: Address already in use" % port, results["setup"]["error"])

    def test_plain_http_listener_on_loopback(self):
        with StubProcess(os.path.join(self.dir, "stub-http"), "--allow", ALLOWED, "--pin", PIN) as stub:
            code, results = self.drive(stub, "hello", "sign-data", "two-pages", "--min-certificates", "0", portal="")
            log = stub.log()
        self.assertPassed(code, results)
        self.assertTrue(results["sign-data"]["location"].startswith("http://127.0.0.1:%d/" % stub.http))
        self.assertTrue(all(not r["secure"] for r in log))

    def test_driver_catches_a_bridge_without_the_host_check(self):
        with StubProcess(os.path.join(self.dir, "stub-nohost"), "--allow", ALLOWED, "--portal-host", PORTAL,
                         "--pin", PIN, "--certificate", self.holder, "--no-host-check") as stub:
            code, results = self.drive(stub, "rebind")
        self.assertEqual(code, 1)
        self.assertEqual(results["rebind"]["checks"], {"markerSent": True, "noOriginNoFetchSite": True,
                                                       "hostRefused": False})
        self.assertEqual(results["rebind"]["page"]["certificates"]["status"], 200)

    def test_driver_reports_what_fails(self):
        with StubProcess(os.path.join(self.dir, "stub-fail"), "--allow", ALLOWED, "--portal-host", PORTAL,
                         "--pin", PIN, "--hold", "0.05") as stub:
            # An origin the bridge does not admit, an expected error that does not come, and a
            # listing that is shorter than asked.
            code, results = self.drive(stub, "hello", "certificates", origin="https://other.example")
            self.assertEqual(code, 1)
            self.assertFalse(results["hello"]["checks"]["status200"])
            self.assertFalse(results["certificates"]["checks"]["status200"])
            code, results = self.drive(stub, "sign-data", "certificates", "--expect-sign-error", "PIN must be 4-8 characters")
            self.assertEqual(code, 1)
            self.assertFalse(results["sign-data"]["pass"])
            self.assertFalse(results["certificates"]["checks"]["enough"])
            # An expected refusal of the job: the page sends no PIN and the stub says so.
            env_pin = os.environ.pop("BRIDGE_PIN", None)
            try:
                cmd = ["node", os.path.join(HERE, "driver.js"), "--http-port", str(stub.http), "--https-port",
                       str(stub.https), "--portal-host", PORTAL, "--page-origin", ALLOWED, "--expect-sign-error",
                       "PIN must be 4-8 characters", "sign-data"]
                run = subprocess.run(cmd, env=dict(os.environ, PYTHON=sys.executable), capture_output=True, text=True,
                                     timeout=120)
            finally:
                if env_pin is not None:
                    os.environ["BRIDGE_PIN"] = env_pin
            result = json.loads(run.stdout.splitlines()[0])
            self.assertTrue(result["pass"], run.stdout)
            self.assertEqual(run.returncode, 0)


if __name__ == "__main__":
    reason = missing_tools()
    if reason:
        print("skipped: " + reason)
        sys.exit(SKIP)
    unittest.main()
