"""Self-tests of the scripted computer: its scenarios run against the Python phone (the phone
mode of computerpeer.py), which must pass them all, and with faults built into that phone on
purpose, which the scenarios must catch; the Python computer and phone wired to each other; and
the first-record cases that only a scripted link can deliver, against the Python phone's session
in process."""

import os
import sys
import tempfile
import unittest
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import computerscenarios  # noqa: E402
import meet  # noqa: E402
import phonewire as W  # noqa: E402
from phonelink import LinkFailure  # noqa: E402
from phonesession import PhoneHost, Trace, serve  # noqa: E402
from test_phonepeer import COMPUTER, assert_readme_lists, test_pki  # noqa: E402


class ComputerScenarioTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = test_pki(cls)

    def run_scenarios(self, names=(), env=None):
        chosen = computerscenarios.select(names)
        return list(computerscenarios.run_all(chosen, COMPUTER, self.pki, seed=5, jobs=8,
                                              env=env))

    def test_every_scenario_passes_against_the_python_phone(self):
        for run in self.run_scenarios():
            with self.subTest(scenario=run.ctx.scenario.name):
                self.assertEqual(run.problems, [], computerscenarios.report(run, True))

    def test_faults_built_into_the_phone_are_caught(self):
        refusals = [name for name, *_ in computerscenarios.OFFER_REFUSALS]
        table = {
            "acceptAnyRequest": ["sign-invalid-requests"],
            "acceptConcurrent": ["sign-busy"],
            "acceptBeforeHello": ["sign-before-hello"],
            "silentRefusal": refusals,
            "acceptAnyNonce": ["pair-wrong-nonce", "pair-nonce-for-another-code"],
        }
        for fault, caught in table.items():
            env = dict(os.environ, PHONE_PEER_FAULT=fault)
            for run in self.run_scenarios(caught + ["sign-sha256", "pair-right-code"], env):
                name = run.ctx.scenario.name
                with self.subTest(fault=fault, scenario=name):
                    if name in caught:
                        self.assertNotEqual(run.problems, [])
                    else:
                        self.assertEqual(run.problems, [], computerscenarios.report(run, True))

    def test_a_peer_that_says_nothing_useful_fails_every_check_it_meets(self):
        with tempfile.TemporaryDirectory() as tmp:
            peer = os.path.join(tmp, "silent_peer")
            with open(peer, "w") as f:
                f.write("#!/bin/sh\necho 'not json'\nexit 0\n")
            os.chmod(peer, 0o755)
            run = computerscenarios.run_scenario(computerscenarios.BY_NAME["sign-sha256"], peer,
                                                 self.pki)
        text = "\n".join(run.problems)
        self.assertIn("no JSON object", text)
        self.assertIn("the phone ended the link", text)
        self.assertNotIn("the script broke", text)
        self.assertIn("expected one end line", text)
        self.assertIn("expected connected(", text)

    def test_the_readme_lists_every_scenario(self):
        assert_readme_lists(self, computerscenarios.markdown_table())


class MeetTests(unittest.TestCase):
    """The Python computer and the Python phone wired to each other."""

    @classmethod
    def setUpClass(cls):
        cls.pki = test_pki(cls)

    def plays(self, env=None):
        return list(meet.run_all(meet.PLAYS, COMPUTER, COMPUTER, self.pki, seed=3, jobs=8,
                                 env=env))

    def test_every_play_passes(self):
        for m in self.plays():
            with self.subTest(play=m.play.name):
                self.assertEqual(m.problems, [], meet.report(m, True))

    def test_a_computer_that_miscounts_attempts_is_caught(self):
        env = dict(os.environ, COMPUTER_PEER_FAULT="attemptsPlusOne")
        failed = {m.play.name for m in self.plays(env) if m.problems}
        self.assertEqual(failed, {"meet-pair-two-wrong-then-right", "meet-pair-three-wrong"})

    def test_the_readme_lists_every_play(self):
        assert_readme_lists(self, meet.markdown_table())


class ScriptedLink:
    """A link that hands out the given records, then reports itself closed."""

    def __init__(self, records):
        self.records = list(records)
        self.sent = []
        self.closed = False

    def receive(self, cancel=None):
        if self.records and not self.closed:
            return self.records.pop(0)
        raise LinkFailure("closed")

    def send(self, record):
        if self.closed:
            raise LinkFailure("closed")
        self.sent.append(record)

    def close(self):
        self.closed = True


class FirstRecordTests(unittest.TestCase):
    """First records the framing cannot carry, or that only a phone without an offer meets:
    the computer receives the one byte 0x0F and the session fails with the matching case."""

    def serve(self, first: bytes, pairing=None):
        rng = W.SeededRandom(11, "first-record")
        phone, computer = W.IdentityKey(rng.key_scalar()), W.IdentityKey(rng.key_scalar())
        link = ScriptedLink([first])
        stored = W.Peer(computer.public, "-", datetime(2026, 1, 1, tzinfo=timezone.utc))
        trace = Trace()
        with self.assertRaises(W.HandshakeFailure) as failed:
            serve(link, phone, [stored], pairing, PhoneHost(), rng, trace=trace)
        self.assertEqual(link.sent, [b"\x0f"])
        self.assertTrue(link.closed)
        return failed.exception.kind

    def test_refused_first_records(self):
        rng = W.SeededRandom(12, "first-record-offer")
        computer = W.IdentityKey(rng.key_scalar())
        pairing = W.ComputerPairing(computer, "Birou", rng)
        cases = [("an empty record", b"", None, "malformed"),
                 ("a pairing offer, none scanned", pairing.offer, None, "unknownPeer"),
                 ("0x11 alone, none scanned", b"\x11", None, "unknownPeer"),
                 ("an empty record while an offer is scanned", b"", pairing.pairing,
                  "malformed")]
        for what, first, scanned, kind in cases:
            with self.subTest(what):
                self.assertEqual(self.serve(first, scanned), kind)


if __name__ == "__main__":
    unittest.main()
