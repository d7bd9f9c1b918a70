"""The stand-in approval application against spool directories these tests fill themselves."""

import hashlib
import io
import json
import os
import queue
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import approval_app  # noqa: E402
from spoolkit import Spool, compact, new_job_id, prepare_request  # noqa: E402

APP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "approval_app.py")
PDF = b"%PDF-1.7\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n"
SIGNED = b"%PDF-1.7\n% the signed stand-in\n%%EOF\n"
UPPER_UUID = re.compile(r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")


def sha(data):
    return hashlib.sha256(data).hexdigest()


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


class SpoolTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="approval-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.spool = Spool(self.tmp)
        self.clock = FakeClock()
        self.signed_pdf = os.path.join(self.tmp, "signed.pdf")
        with open(self.signed_pdf, "wb") as f:
            f.write(SIGNED)

    def make_app(self, policy="approve", rules=(), **kw):
        log = io.StringIO()
        if "sign_command" not in kw:
            kw.setdefault("output_pdf", self.signed_pdf)
        kw.setdefault("clock", self.clock)
        app = approval_app.App(self.spool.path, approval_app.Policy(policy, rules), log=log, **kw)
        self.addCleanup(app.close)
        app.events = lambda: [json.loads(line) for line in log.getvalue().splitlines()]
        return app

    def run_until_idle(self, app):
        app.once = True
        app.run()
        return app.events()

    def of(self, events, kind, job_id=None):
        return [e for e in events if e["event"] == kind and (job_id is None or e.get("jobId") == job_id)]


class AnswerTests(SpoolTest):
    def test_approved_job_gets_output_then_completed_response(self):
        job = self.spool.stage(PDF, "contract.pdf")
        events = self.run_until_idle(self.make_app())

        mode, raw = self.spool.raw_response(job)
        self.assertEqual(mode, 0o600)
        self.assertEqual(json.loads(raw), {"jobId": job, "state": "completed", "inputSHA256": sha(PDF),
                                           "outputSHA256": sha(SIGNED)})
        self.assertEqual(self.spool.mode(self.spool.output_file(job)), 0o600)
        with open(self.spool.output_file(job), "rb") as f:
            self.assertEqual(f.read(), SIGNED)
        self.assertEqual(self.spool.temporaries(), [])
        # The output is in place before the response that announces it.
        kinds = [(e["event"], e.get("state")) for e in events if e.get("jobId") == job]
        self.assertEqual(kinds, [("request", None), ("response", "signing"), ("sign_copy", None),
                                 ("output", None), ("response", "completed")])
        request = self.of(events, "request", job)[0]
        self.assertEqual((request["name"], request["inputSHA256"], request["bytes"]),
                         ("contract.pdf", sha(PDF), len(PDF)))
        self.assertEqual(events[-1], {"event": "stop", "reason": "once", "t": 0.0, "unanswered": []})

    def test_declines_answer_their_state_and_code_without_output(self):
        cases = [("decline", "cancelled", "USER_CANCELLED"),
                 ("refuse", "cancelled", "USER_CANCELLED"),
                 ("decline=PIN_BLOCKED", "failed", "PIN_BLOCKED"),
                 ("decline=EXPIRED", "expired", "EXPIRED"),
                 ("decline=NO_CARD,state=cancelled", "cancelled", "NO_CARD"),
                 ("refuse=USER_CANCELLED,state=failed", "failed", "USER_CANCELLED")]
        for decision, state, code in cases:
            with self.subTest(decision):
                self.spool = Spool(self.tmp)
                job = self.spool.stage(PDF, "declined.pdf")
                self.run_until_idle(self.make_app(rules=["declined.pdf=" + decision]))
                self.assertEqual(self.spool.response(job),
                                 {"jobId": job, "state": state, "errorCode": code, "inputSHA256": sha(PDF)})
                self.assertFalse(os.path.exists(self.spool.output_file(job)))

    def test_bad_response_switches(self):
        def body(raw):
            return json.loads(raw)

        cases = {
            "mode0644": lambda job, mode, raw: (
                self.assertEqual(mode, 0o644),
                self.assertEqual(body(raw)["state"], "completed")),
            "wrong-job-id": lambda job, mode, raw: (
                self.assertNotEqual(body(raw)["jobId"], job),
                self.assertRegex(body(raw)["jobId"], UPPER_UUID)),
            "upper-hash": lambda job, mode, raw: (
                self.assertEqual(body(raw)["inputSHA256"], sha(PDF).upper()),
                self.assertEqual(body(raw)["outputSHA256"], sha(SIGNED).upper())),
            "unknown-code": lambda job, mode, raw: (
                self.assertNotIn(body(raw)["errorCode"], approval_app.ERROR_CODES),
                self.assertEqual(body(raw)["state"], "completed")),
            "decline=PIN_INCORRECT,unknown-code=pin_incorrect": lambda job, mode, raw: (
                self.assertEqual(body(raw)["errorCode"], "pin_incorrect"),
                self.assertEqual(body(raw)["state"], "failed")),
            "not-json": lambda job, mode, raw: self.assertRaises(ValueError, json.loads, raw),
            "oversize": lambda job, mode, raw: (
                self.assertEqual(len(raw), 8193),
                self.assertEqual(body(raw)["jobId"], job)),
            "pad=8192": lambda job, mode, raw: (
                self.assertEqual(len(raw), 8192),
                self.assertEqual((body(raw)["jobId"], body(raw)["state"]), (job, "completed"))),
        }
        for switch, check in cases.items():
            with self.subTest(switch):
                self.spool = Spool(self.tmp)
                decision = switch if switch.startswith("decline") else "approve," + switch
                job = self.spool.stage(PDF, "bad.pdf")
                self.run_until_idle(self.make_app(decision))
                mode, raw = self.spool.raw_response(job)
                if switch != "mode0644":
                    self.assertEqual(mode, 0o600)
                check(job, mode, raw)

    def test_rules_match_names_first_match_wins(self):
        jobs = {name: self.spool.stage(PDF, name) for name in ("a-keep.pdf", "a-drop.pdf", "b.pdf")}
        app = self.make_app("decline=BUSY", ["*-drop.pdf=decline=NO_CARD", "a-*=approve"])
        self.run_until_idle(app)
        states = {n: (self.spool.response(j)["state"], self.spool.response(j).get("errorCode"))
                  for n, j in jobs.items()}
        self.assertEqual(states, {"a-keep.pdf": ("completed", None), "a-drop.pdf": ("failed", "NO_CARD"),
                                  "b.pdf": ("failed", "BUSY")})

    def test_names_are_logged_escaped(self):
        name = "inv\u202eoice\x1b[2J\n\u0000\u2066.pdf"
        job = self.spool.stage(PDF, name)
        app = self.make_app()
        self.run_until_idle(app)
        text = app.log_stream.getvalue()
        self.assertTrue(all(0x20 <= ord(c) < 0x7F for c in text.replace("\n", "")), text)
        self.assertEqual(self.of(app.events(), "request", job)[0]["name"], name)

    def test_umask_does_not_change_file_modes(self):
        job = self.spool.stage(PDF)
        old = os.umask(0o277)
        try:
            self.run_until_idle(self.make_app())
        finally:
            os.umask(old)
        self.assertEqual(self.spool.mode(self.spool.response_file(job)), 0o600)
        self.assertEqual(self.spool.mode(self.spool.output_file(job)), 0o600)


class TimingTests(SpoolTest):
    def test_delay_holds_the_answer(self):
        job = self.spool.stage(PDF)
        app = self.make_app("approve,delay=5")
        app.step()
        self.assertIsNone(self.spool.raw_response(job))
        self.clock.now += 4.9
        app.step()
        self.assertIsNone(self.spool.raw_response(job))
        self.clock.now += 0.1
        app.step()
        self.assertEqual(self.spool.response(job)["state"], "completed")

    def test_announce_answers_awaiting_user_at_once(self):
        job = self.spool.stage(PDF)
        app = self.make_app("approve,delay=60,announce")
        app.step()
        self.assertEqual(self.spool.response(job), {"jobId": job, "state": "awaiting_user",
                                                    "inputSHA256": sha(PDF)})

    def test_cancel_before_the_decision_cancels(self):
        job = self.spool.stage(PDF)
        app = self.make_app("approve,delay=30")
        app.step()
        self.spool.cancel(job)
        self.clock.now += 1
        app.step()
        self.assertEqual(self.spool.response(job), {"jobId": job, "state": "cancelled",
                                                    "inputSHA256": sha(PDF)})
        self.clock.now += 60
        app.step()
        self.assertEqual(self.spool.response(job)["state"], "cancelled")
        self.assertFalse(os.path.exists(self.spool.output_file(job)))
        self.assertEqual(self.of(app.events(), "cancel", job)[0]["action"], "cancelled")

    def test_cancel_found_with_its_prepare_cancels(self):
        job = self.spool.stage(PDF)
        self.spool.cancel(job)
        self.run_until_idle(self.make_app())
        self.assertEqual(self.spool.response(job)["state"], "cancelled")

    def test_cancel_of_finished_job_changes_nothing(self):
        for decision in ("approve", "decline=PIN_BLOCKED"):
            with self.subTest(decision):
                self.spool = Spool(self.tmp)
                job = self.spool.stage(PDF)
                app = self.make_app(decision)
                app.step()
                before = self.spool.raw_response(job)
                output = os.path.exists(self.spool.output_file(job))
                self.spool.cancel(job)
                app.step()
                self.assertEqual(self.spool.raw_response(job), before)
                self.assertEqual(os.path.exists(self.spool.output_file(job)), output)
                cancel = self.of(app.events(), "cancel", job)[0]
                self.assertEqual((cancel["action"], cancel["reason"]), ("ignored", "finished"))
                # The cancel request stays where the server put it.
                self.assertTrue(os.path.exists(os.path.join(self.spool.dir("requests"), job + "-cancel.json")))

    def test_ignore_never_answers_even_a_cancel(self):
        job = self.spool.stage(PDF)
        app = self.make_app("ignore")
        app.step()
        self.spool.cancel(job)
        self.clock.now += 3600
        app.step()
        self.assertIsNone(self.spool.raw_response(job))
        self.assertEqual(self.of(app.events(), "cancel", job)[0]["reason"], "policy_ignore")

    def test_cancel_of_unknown_job_is_logged(self):
        stranger = new_job_id()
        self.spool.cancel(stranger)
        events = self.run_until_idle(self.make_app())
        self.assertEqual(self.of(events, "cancel", stranger)[0]["reason"], "unknown_job")
        self.assertIsNone(self.spool.raw_response(stranger))

    def test_max_seconds_stops_with_jobs_unanswered(self):
        job = self.spool.stage(PDF)
        app = self.make_app("approve,delay=100", max_seconds=10)
        self.assertEqual(app.run(), 0)
        stop = app.events()[-1]
        self.assertEqual((stop["event"], stop["reason"], stop["unanswered"]), ("stop", "max_seconds", [job]))
        self.assertIsNone(self.spool.raw_response(job))

    def test_once_waits_for_delays(self):
        job = self.spool.stage(PDF)
        events = self.run_until_idle(self.make_app("decline=BUSY,delay=7"))
        self.assertEqual(self.spool.response(job)["errorCode"], "BUSY")
        self.assertGreaterEqual(self.of(events, "declined", job)[0]["t"], 7)


class RequestTests(SpoolTest):
    def test_temporary_names_are_never_read(self):
        job = new_job_id()
        hidden = os.path.join(self.spool.dir("requests"), "." + job + ".json")
        with open(os.open(hidden, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(compact(prepare_request(job, "cut.pdf", PDF)))
        with open(os.open(os.path.join(self.spool.dir("requests"), "." + new_job_id()),
                          os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(b'{"schemaVersion":1,"operation":"prep')
        events = self.run_until_idle(self.make_app())
        self.assertEqual(os.listdir(self.spool.dir("responses")), [])
        self.assertEqual(len(self.of(events, "temporary_ignored")), 2)
        self.assertEqual(self.of(events, "request") + self.of(events, "invalid_request"), [])

    def test_malformed_prepare_requests_fail_their_job(self):
        good = prepare_request("X", "doc.pdf", PDF + b"\n" * (1 - len(PDF) % 3))
        b64 = good["pdf"]
        self.assertTrue(b64.endswith("=="))

        def with_(**changes):
            def make(job):
                r = dict(good, jobId=job)
                r.update(changes)
                return compact({k: v for k, v in r.items() if v is not None})
            return make

        cases = [
            ("line break in base64", with_(pdf=b64[:8] + "\n" + b64[8:]), "base64"),
            ("base64 without fill", with_(pdf=b64.rstrip("=")), "base64"),
            ("url-safe base64", with_(pdf=b64.replace("/", "_").replace("+", "-") + "_"), "base64"),
            ("not canonical base64", with_(pdf="JVBERi1="), "base64"),
            ("not a PDF", with_(pdf="aGVsbG8="), "not_pdf"),
            ("other jobId", with_(jobId=new_job_id()), "jobId"),
            ("lower-case jobId", lambda job: compact(dict(good, jobId=job.lower())), "jobId"),
            ("schemaVersion text", with_(schemaVersion="1"), "schemaVersion"),
            ("schemaVersion true", with_(schemaVersion=True), "schemaVersion"),
            ("schemaVersion 2", with_(schemaVersion=2), "schemaVersion"),
            ("schemaVersion 1.0", lambda job: compact(dict(good, jobId=job)).replace(
                b'"schemaVersion":1', b'"schemaVersion":1.0'), "schemaVersion"),
            ("operation cancel", with_(operation="cancel"), "operation"),
            ("no name", with_(name=None), "name"),
            ("name not text", with_(name=7), "name"),
            ("no pdf", with_(pdf=None), "pdf"),
            ("not JSON", lambda job: b"schemaVersion=1", "not_json"),
            ("NaN", lambda job: compact(dict(good, jobId=job))[:-1] + b',"x":NaN}', "not_json"),
            ("not UTF-8", lambda job: b'{"name":"\xff"}', "not_utf8"),
            ("array", lambda job: b"[]", "not_object"),
            ("duplicate key", lambda job: compact(dict(good, jobId=job))[:-1] + b',"name":"x.pdf"}',
             "duplicate_key"),
        ]
        for description, make, reason in cases:
            with self.subTest(description):
                self.spool = Spool(self.tmp)
                job = new_job_id()
                self.spool.publish(job + ".json", make(job))
                events = self.run_until_idle(self.make_app())
                invalid = self.of(events, "invalid_request")
                self.assertEqual([e["reason"] for e in invalid], [reason])
                self.assertEqual(self.spool.response(job), {"jobId": job, "state": "failed",
                                                            "errorCode": "SIGNING_FAILED"})
                self.assertFalse(os.path.exists(self.spool.output_file(job)))

    def test_request_files_that_are_not_private_or_regular(self):
        target = os.path.join(self.tmp, "elsewhere.json")

        def public(job):
            self.spool.publish(job + ".json", compact(prepare_request(job, "p.pdf", PDF)), mode=0o644)

        def link(job):
            with open(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
                f.write(compact(prepare_request(job, "l.pdf", PDF)))
            os.symlink(target, os.path.join(self.spool.dir("requests"), job + ".json"))

        def folder(job):
            os.mkdir(os.path.join(self.spool.dir("requests"), job + ".json"), 0o700)

        def fifo(job):
            os.mkfifo(os.path.join(self.spool.dir("requests"), job + ".json"), 0o600)

        for make, reason in ((public, "not_private"), (link, "link"), (folder, "not_regular"),
                             (fifo, "not_regular")):
            with self.subTest(reason=reason, kind=make.__name__):
                self.spool = Spool(self.tmp)
                job = new_job_id()
                make(job)
                events = self.run_until_idle(self.make_app())
                self.assertEqual([e["reason"] for e in self.of(events, "invalid_request")], [reason])
                self.assertEqual(self.spool.response(job)["state"], "failed")
                self.assertEqual(self.of(events, "request"), [])

    def test_request_over_the_limit_is_refused(self):
        job = self.spool.stage(PDF * 100)
        events = self.run_until_idle(self.make_app(max_request_bytes=1024))
        self.assertEqual(self.of(events, "invalid_request")[0]["reason"], "too_large")
        self.assertEqual(self.spool.response(job)["state"], "failed")

    def test_unexpected_names_are_not_answered(self):
        job = new_job_id()
        names = [job.lower() + ".json", job + ".JSON", job + "-Cancel.json", "notes.txt", job]
        for name in names:
            self.spool.publish(name, compact(prepare_request(job, "x.pdf", PDF)))
        events = self.run_until_idle(self.make_app())
        self.assertEqual(sorted(e["file"] for e in self.of(events, "unexpected_file")), sorted(names))
        self.assertEqual(os.listdir(self.spool.dir("responses")), [])

    def test_malformed_cancel_cancels_nothing(self):
        job = self.spool.stage(PDF)
        app = self.make_app("approve,delay=10")
        app.step()
        self.spool.publish(job + "-cancel.json", compact({"schemaVersion": 1, "operation": "prepare",
                                                          "jobId": job}))
        app.step()
        self.assertEqual(self.of(app.events(), "invalid_request")[0]["reason"], "operation")
        self.clock.now += 10
        app.step()
        self.assertEqual(self.spool.response(job)["state"], "completed")

    def test_unknown_keys_are_tolerated_and_logged(self):
        job = new_job_id()
        self.spool.publish(job + ".json", compact(dict(prepare_request(job, "x.pdf", PDF), zeta=1, alpha=None)))
        events = self.run_until_idle(self.make_app())
        self.assertEqual(self.of(events, "request", job)[0]["extraKeys"], ["alpha", "zeta"])
        self.assertEqual(self.spool.response(job)["state"], "completed")

    def test_expected_hashes(self):
        wanted = self.spool.stage(PDF, "wanted.pdf")
        other = self.spool.stage(PDF + b"\n% changed", "other.pdf")
        events = self.run_until_idle(self.make_app(expect_sha256=[sha(PDF).upper()]))
        self.assertEqual(self.spool.response(wanted)["state"], "completed")
        self.assertEqual(self.spool.response(other)["errorCode"], "SIGNING_FAILED")
        self.assertFalse(os.path.exists(self.spool.output_file(other)))
        self.assertEqual([e["jobId"] for e in self.of(events, "input_mismatch")], [other])

    def test_answered_request_is_not_answered_again_after_a_restart(self):
        job = self.spool.stage(PDF)
        self.run_until_idle(self.make_app("decline=BUSY"))
        before = self.spool.raw_response(job)
        events = self.run_until_idle(self.make_app())
        self.assertEqual(self.spool.raw_response(job), before)
        self.assertEqual(self.of(events, "request_skipped", job)[0]["reason"], "answered")

    def test_existing_output_is_never_replaced(self):
        job = self.spool.stage(PDF)
        with open(os.open(self.spool.output_file(job), os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(b"%PDF-earlier")
        events = self.run_until_idle(self.make_app())
        with open(self.spool.output_file(job), "rb") as f:
            self.assertEqual(f.read(), b"%PDF-earlier")
        self.assertEqual(self.spool.response(job)["errorCode"], "SIGNING_FAILED")
        self.assertEqual(self.of(events, "sign_failed", job)[0]["reason"], "output_exists")
        self.assertEqual(self.spool.temporaries(), [])


SIGNER = textwrap.dedent("""\
    import os, sys, time
    source, target = sys.argv[-2], sys.argv[-1]
    mode = sys.argv[1]
    gate = os.environ.get("SIGNER_GATE")
    while gate and not os.path.exists(gate):
        time.sleep(0.01)
    data = open(source, "rb").read()
    if mode == "sleep":
        time.sleep(600)
    if mode == "garbage":
        open(target, "wb").write(b"not a pdf")
    elif mode != "nothing":
        open(target, "wb").write(data + b"% signed by the test signer\\n")
    sys.exit(int(mode) if mode.isdigit() else 0)
""")


class CommandTests(SpoolTest):
    def setUp(self):
        super().setUp()
        folder = os.path.join(self.tmp, "signer with space")
        os.mkdir(folder)
        self.signer = os.path.join(folder, "signer.py")
        with open(self.signer, "w") as f:
            f.write(SIGNER)
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work, 0o700)
        os.environ["TMPDIR"] = self.work
        tempfile.tempdir = None
        self.addCleanup(os.environ.pop, "TMPDIR")
        self.addCleanup(setattr, tempfile, "tempdir", None)

    def command(self, mode):
        return [sys.executable, self.signer, mode]

    def test_exit_statuses_and_outputs(self):
        cases = [("0", "completed", None), ("3", "failed", "PIN_INCORRECT"), ("4", "failed", "PIN_BLOCKED"),
                 ("5", "failed", "NO_CARD"), ("6", "failed", "NETWORK_FAILED"), ("1", "failed", "SIGNING_FAILED"),
                 ("2", "failed", "SIGNING_FAILED"), ("nothing", "failed", "SIGNING_FAILED"),
                 ("garbage", "failed", "SIGNING_FAILED")]
        for mode, state, code in cases:
            with self.subTest(mode):
                self.spool = Spool(self.tmp)
                job = self.spool.stage(PDF)
                self.run_until_idle_real(self.make_app(sign_command=self.command(mode)))
                response = self.spool.response(job)
                self.assertEqual((response["state"], response.get("errorCode")), (state, code))
                if state == "completed":
                    with open(self.spool.output_file(job), "rb") as f:
                        signed = f.read()
                    self.assertEqual(signed, PDF + b"% signed by the test signer\n")
                    self.assertEqual(response["outputSHA256"], sha(signed))
                else:
                    self.assertFalse(os.path.exists(self.spool.output_file(job)))
                self.assertEqual(os.listdir(self.work), [], "the work folder is removed")

    def test_command_line_is_split_without_a_shell(self):
        job = self.spool.stage(PDF, "$(touch pwned).pdf")
        command = shlex.join(self.command("0"))
        args = approval_app.parse_arguments([self.spool.path, "--sign-command", command])
        self.assertEqual(args.sign_command, self.command("0"))
        app = self.make_app(sign_command=args.sign_command)
        self.run_until_idle_real(app)
        self.assertEqual(self.spool.response(job)["state"], "completed")
        argv = self.of(app.events(), "sign_started", job)[0]["argv"]
        self.assertEqual(argv[:3], self.command("0"))
        self.assertEqual([os.path.basename(a) for a in argv[3:]], ["input.pdf", "signed.pdf"])
        self.assertFalse(os.path.exists("pwned"))

    def test_missing_command_fails_the_job(self):
        job = self.spool.stage(PDF)
        events = self.run_until_idle_real(self.make_app(sign_command=[os.path.join(self.tmp, "absent")]))
        self.assertEqual(self.spool.response(job)["errorCode"], "SIGNING_FAILED")
        self.assertEqual(self.of(events, "sign_failed", job)[0]["reason"], "spawn")

    def test_command_past_its_time_is_killed(self):
        job = self.spool.stage(PDF)
        app = self.make_app(sign_command=self.command("sleep"), sign_timeout=30, interval=0.5)
        self.run_until_idle(app)  # the fake clock runs the 30 s out
        self.assertEqual(self.spool.response(job)["errorCode"], "OUTCOME_UNKNOWN")
        pid = self.of(app.events(), "sign_started", job)[0]["pid"]
        self.assertFalse(os.path.exists(f"/proc/{pid}"))
        self.assertEqual(self.of(app.events(), "sign_failed", job)[0]["reason"], "timeout")

    def test_cancel_while_signing_lets_the_signature_stand(self):
        gate = os.path.join(self.tmp, "gate")
        os.environ["SIGNER_GATE"] = gate
        self.addCleanup(os.environ.pop, "SIGNER_GATE")
        jobs = {self.spool.stage(PDF, "one.pdf"), self.spool.stage(PDF, "two.pdf")}
        app = self.make_app(sign_command=self.command("0"), clock=approval_app.Clock(), interval=0.01)
        app.step()
        first = self.of(app.events(), "sign_started")[0]["jobId"]
        (second,) = jobs - {first}
        self.assertEqual(self.spool.response(first)["state"], "signing")
        self.assertIsNone(self.spool.raw_response(second), "one signing at a time")
        self.spool.cancel(first)
        self.spool.cancel(second)
        app.step()
        with open(gate, "w"):
            pass
        self.run_until_idle(app)
        self.assertEqual(self.spool.response(first)["state"], "completed")
        self.assertEqual(self.spool.response(second)["state"], "cancelled")
        reasons = {e["jobId"]: e.get("reason", e["action"]) for e in self.of(app.events(), "cancel")}
        self.assertEqual(reasons, {first: "signing", second: "cancelled"})

    def run_until_idle_real(self, app):
        app.clock = approval_app.Clock()
        app.interval = 0.01
        return self.run_until_idle(app)


class Process:
    """The application as its own process, its log lines read as they come."""

    def __init__(self, args, **kw):
        self.proc = subprocess.Popen([sys.executable, APP] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, **kw)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def wait_for(self, event, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            item = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if item is None:
                raise AssertionError(f"exited before {event}")
            if item["event"] == event:
                return item

    def finish(self, timeout=30):
        rc = self.proc.wait(timeout)
        rest = []
        while (item := self.lines.get(timeout=timeout)) is not None:
            rest.append(item)
        return rc, rest, self.proc.stderr.read()


class ProcessTests(SpoolTest):
    def start(self, *args, **kw):
        p = Process([self.spool.path, "--interval", "0.02"] + list(args), **kw)
        self.addCleanup(lambda: p.proc.poll() is None and p.proc.kill())
        self.addCleanup(p.proc.stderr.close)
        self.addCleanup(p.proc.stdout.close)
        return p

    def test_sigterm_stops_cleanly(self):
        job = self.spool.stage(PDF)
        p = self.start("--policy", "approve,delay=3600", "--output-pdf", self.signed_pdf)
        p.wait_for("request")
        p.proc.send_signal(signal.SIGTERM)
        rc, rest, err = p.finish()
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual((rest[-1]["event"], rest[-1]["reason"], rest[-1]["unanswered"]),
                         ("stop", "sigterm", [job]))

    def test_sigterm_while_signing_reports_an_unknown_outcome(self):
        signer = os.path.join(self.tmp, "signer.py")
        with open(signer, "w") as f:
            f.write(SIGNER)
        job = self.spool.stage(PDF)
        p = self.start("--sign-command", shlex.join([sys.executable, signer, "sleep"]))
        child = p.wait_for("sign_started")["pid"]
        p.proc.send_signal(signal.SIGTERM)
        rc, rest, err = p.finish()
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.spool.response(job)["errorCode"], "OUTCOME_UNKNOWN")
        self.assertFalse(os.path.exists(f"/proc/{child}"))

    def test_once_and_max_seconds(self):
        job = self.spool.stage(PDF)
        rc, rest, err = self.start("--once", "--output-pdf", self.signed_pdf).finish()
        self.assertEqual((rc, err, rest[-1]["reason"]), (0, "", "once"))
        self.assertEqual(self.spool.response(job)["state"], "completed")
        rc, rest, err = self.start("--max-seconds", "0.2", "--policy", "ignore").finish()
        self.assertEqual((rc, err, rest[-1]["reason"]), (0, "", "max_seconds"))

    def test_umask_0277(self):
        job = self.spool.stage(PDF)
        rc, _, err = self.start("--once", "--output-pdf", self.signed_pdf,
                                preexec_fn=lambda: os.umask(0o277)).finish()
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.spool.mode(self.spool.response_file(job)), 0o600)
        self.assertEqual(self.spool.mode(self.spool.output_file(job)), 0o600)

    def test_configuration_errors(self):
        def chmod(sub, mode):
            return lambda: os.chmod(self.spool.dir(sub) if sub else self.spool.path, mode)

        def replace_by_link(sub):
            def make():
                real = os.path.join(self.tmp, "real-" + sub)
                os.rename(self.spool.dir(sub), real)
                os.symlink(real, self.spool.dir(sub))
            return make

        good = ["--output-pdf", self.signed_pdf]
        cases = [
            ("spool 0755", chmod(None, 0o755), good),
            ("requests 0750", chmod("requests", 0o750), good),
            ("outputs 0711", chmod("outputs", 0o711), good),
            ("responses a link", replace_by_link("responses"), good),
            ("two actions", None, good + ["--policy", "approve,decline"]),
            ("unknown code", None, good + ["--policy", "decline=NOPE"]),
            ("unknown item", None, good + ["--policy", "approve,sometimes"]),
            ("state with approve", None, good + ["--policy", "approve,state=failed"]),
            ("rule without pattern", None, good + ["--rule", "=approve"]),
            ("negative delay", None, good + ["--policy", "approve,delay=-1"]),
            ("approve without a signer", None, []),
            ("two signers", None, good + ["--sign-command", "true"]),
            ("output not a PDF", None, ["--output-pdf", APP]),
            ("bad expected hash", None, good + ["--expect-sha256", "ab" * 31]),
        ]
        for description, prepare, args in cases:
            with self.subTest(description):
                self.spool = Spool(self.tmp)
                if prepare:
                    prepare()
                rc, rest, err = self.start("--once", *args).finish()
                self.assertEqual(rc, 2)
                self.assertEqual(rest, [])
                self.assertTrue(err.startswith("error: "), err)
        # Without approving, no signer is needed.
        self.spool = Spool(self.tmp)
        rc, _, err = self.start("--once", "--policy", "decline=BUSY").finish()
        self.assertEqual((rc, err), (0, ""))


if __name__ == "__main__":
    unittest.main()
