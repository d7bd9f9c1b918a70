"""Self-tests of the scripted phone: its record queue, socket link and outbox, and its scenarios
run against the Python stand-in computer, which must pass them all, and with faults built into
that computer on purpose, which the scenarios must catch."""

import hashlib
import os
import socket
import stat
import sys
import tempfile
import threading
import time
import unittest
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import phonewire as W  # noqa: E402
import scenarios  # noqa: E402
from phonelink import (Cancelled, CancelToken, LinkFailure, RecordQueue,  # noqa: E402
                       SignerError, SocketLink)
from phonesession import Outbox, PhoneHost, serve  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
COMPUTER = os.path.join(HERE, "computerpeer.py")
WAIT = 10.0  # seconds a step may take before the test calls it hung


def make_holders(folder: str):
    """Two RSA holders with self-signed certificates: what the scenarios need of the test PKI."""
    for holder in scenarios.Pki.HOLDERS:
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "TEST " + holder)])
        now = datetime.now(timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - timedelta(days=1)).not_valid_after(now + timedelta(days=30))
                .sign(key, hashes.SHA256()))
        with open(os.path.join(folder, holder + ".der"), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.DER))
        path = os.path.join(folder, holder + ".key.pem")
        with open(path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        os.chmod(path, stat.S_IRUSR | stat.S_IWUSR)


def test_pki(case: unittest.TestCase) -> scenarios.Pki:
    folder = os.environ.get("VELMORA_TEST_PKI_DIR", "")
    try:
        return scenarios.Pki(folder)
    except OSError:
        tmp = tempfile.TemporaryDirectory()
        case.addClassCleanup(tmp.cleanup)
        make_holders(tmp.name)
        return scenarios.Pki(tmp.name)


def assert_readme_lists(case: unittest.TestCase, table: str):
    """Every row of the table stands in README.md as printed."""
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    for row in table.splitlines():
        case.assertIn(row + "\n", readme)


def wait_until(condition, what: str):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting until " + what)
        time.sleep(0.001)


def in_thread(fn, *args):
    box = {}

    def run():
        try:
            box["value"] = fn(*args)
        except BaseException as e:
            box["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


class RecordQueueTests(unittest.TestCase):
    def test_order_waiters_and_finish(self):
        q = RecordQueue()
        q.push(b"A")
        q.push(b"B")
        self.assertEqual([q.next(), q.next()], [b"A", b"B"])

        t, box = in_thread(q.next)
        wait_until(lambda: q._waiter is not None, "the reader waits")
        second = CancelToken()
        with self.assertRaises(LinkFailure) as busy:
            q.next(second)
        self.assertEqual(busy.exception.kind, "busy")
        q.push(b"C")
        t.join(WAIT)
        self.assertEqual(box, {"value": b"C"})

        q.push(b"D")
        q.finish(LinkFailure("closed"))
        q.finish(LinkFailure("timedOut"))
        q.push(b"E")
        self.assertEqual(q.next(), b"D")
        for _ in range(2):
            with self.assertRaises(LinkFailure) as ended:
                q.next()
            self.assertEqual(ended.exception.kind, "closed")

    def test_a_cancelled_reader_leaves_the_queue_usable(self):
        q = RecordQueue()
        token = CancelToken()
        t, box = in_thread(q.next, token)
        wait_until(lambda: q._waiter is not None, "the reader waits")
        token.cancel()
        t.join(WAIT)
        self.assertIsInstance(box.get("error"), Cancelled)
        q.push(b"A")
        self.assertEqual(q.next(), b"A")
        done = CancelToken()
        done.cancel()
        with self.assertRaises(Cancelled):
            q.next(done)


class SocketLinkTests(unittest.TestCase):
    def setUp(self):
        self.ours, self.theirs = socket.socketpair()
        self.link = SocketLink(self.ours)
        self.addCleanup(self.theirs.close)
        self.addCleanup(self.ours.close)
        self.addCleanup(self.link.close)

    def test_frames_cut_anywhere_are_joined(self):
        frames = W.RecordStream.frame(b"abc") + W.RecordStream.frame(b"de") + b"\x00"
        self.theirs.sendall(frames[:1])
        wait_until(lambda: self.link._stream.buffer == frames[:1], "half a length arrived")
        self.theirs.sendall(frames[1:])
        self.assertEqual([self.link.receive(), self.link.receive()], [b"abc", b"de"])
        self.theirs.sendall(b"\x01Z")
        self.assertEqual(self.link.receive(), b"Z")

    def test_a_bad_length_closes_the_link_after_the_queued_records(self):
        for prefix in (b"\x00\x00", b"\x40\x01"):
            with self.subTest(prefix=prefix.hex()):
                ours, theirs = socket.socketpair()
                link = SocketLink(ours)
                theirs.sendall(W.RecordStream.frame(b"first"))
                self.assertEqual(link.receive(), b"first")
                theirs.sendall(W.RecordStream.frame(b"queued") + prefix + b"rest")
                link.join(WAIT)
                self.assertFalse(link.is_open)
                self.assertTrue(link.bad_frame)
                self.assertEqual(theirs.recv(10), b"")  # the other end sees the close
                with self.assertRaises(LinkFailure):
                    link.receive()
                ours.close()
                theirs.close()

    def test_send_sizes_and_after_close(self):
        self.link.send(b"\x55" * 16384)
        got = b""
        while len(got) < 16386:
            got += self.theirs.recv(65536)
        self.assertEqual(got[:2], b"\x40\x00")
        for size in (0, 16385):
            with self.assertRaises(W.FramingFailure):
                self.link.send(b"\x55" * size)
        self.link.close()
        with self.assertRaises(LinkFailure):
            self.link.send(b"x")
        self.assertEqual(self.theirs.recv(10), b"")


class OutboxTests(unittest.TestCase):
    def links(self):
        ours, theirs = socket.socketpair()
        for sock in (ours, theirs):
            self.addCleanup(sock.close)
        return SocketLink(ours), SocketLink(theirs)

    def channels(self):
        material = bytes(range(64))
        return (W.Channel(material, W.PHONE, b"\x07" * 32),
                W.Channel(material, W.COMPUTER, b"\x07" * 32))

    def test_producers_leave_in_order_and_finish_drains(self):
        link, far = self.links()
        phone, computer = self.channels()
        outbox = Outbox(link, phone)
        start = threading.Barrier(3)

        def produce(n):
            start.wait()
            for i in range(20):
                outbox.queue(W.Progress(f"{n}-{i}", "signing"))

        producers = [threading.Thread(target=produce, args=(n,)) for n in range(3)]
        for p in producers:
            p.start()
        for p in producers:
            p.join()
        outbox.finish()
        outbox.wait(WAIT)
        received = [computer.open(far.receive()).id for _ in range(60)]
        for n in range(3):
            mine = [r for r in received if r.startswith(f"{n}-")]
            self.assertEqual(mine, [f"{n}-{i}" for i in range(20)])
        self.assertEqual(phone.sent, 60)
        self.assertTrue(link.is_open)
        link.close()
        far.close()

    def test_an_unencodable_message_closes_the_link(self):
        link, far = self.links()
        phone, computer = self.channels()
        outbox = Outbox(link, phone)
        outbox.queue(W.Progress("a", "signing"))
        outbox.queue(W.Failure("x" * W.MAX_MESSAGE_BYTES, W.SignerFailure("busy")))
        outbox.queue(W.Progress("b", "signing"))
        outbox.wait(WAIT)
        self.assertEqual(computer.open(far.receive()).id, "a")
        with self.assertRaises(LinkFailure):
            far.receive()
        self.assertFalse(link.is_open)
        far.close()


class GatedHost(PhoneHost):
    """A phone application whose user approves only when the test says so."""

    phone_name = "Gated"
    certificate_der = b"\x30\x03\x02\x01\x07"

    def __init__(self):
        self.waiting = []
        self.connections = []
        self.identity_streams = 0

    def certificate(self):
        return self.certificate_der

    def sign(self, request, peer, progress, cancel):
        decided = threading.Event()
        cancel.on_cancel(decided.set)
        self.waiting.append(decided)
        decided.wait(WAIT)
        if cancel.cancelled:
            raise Cancelled()
        raise SignerError("declined")

    def decide(self):
        wait_until(lambda: self.waiting, "the user is asked")
        self.waiting.pop(0).set()

    def connected(self, peer):
        self.connections.append(None if peer is None else peer.name)

    def identity_changes(self):
        self.identity_streams += 1
        return super().identity_changes()


class PhoneSessionTests(unittest.TestCase):
    """The phone's session driven by hand from the computer's side."""

    def start(self, host):
        ours, theirs = socket.socketpair()
        for sock in (ours, theirs):
            self.addCleanup(sock.close)
        rng = W.SeededRandom(3, "hand")
        computer, phone = W.IdentityKey(rng.key_scalar()), W.IdentityKey(rng.key_scalar())
        self.link = SocketLink(theirs)
        self.addCleanup(self.link.close)
        stored = W.Peer(computer.public, "stored", datetime(2026, 1, 1, tzinfo=timezone.utc))
        self.serving, self.outcome = in_thread(serve, SocketLink(ours), phone, [stored], None, host,
                                               rng)
        handshake = W.ComputerHandshake(computer, phone.public, rng)
        self.link.send(handshake.offer)
        self.channel = handshake.finish(self.link.receive())

    def send(self, message):
        self.link.send(self.channel.seal(message))

    def receive(self):
        return self.channel.open(self.link.receive())

    def request(self, ident):
        return W.SignRequest.make(ident, "batch", 0, ["a.pdf"], None,
                                  hashlib.sha256(GatedHost.certificate_der).hexdigest(),
                                  W.SHA256_DIGEST_INFO_PREFIX + bytes(32))

    def end(self):
        self.link.close()
        self.serving.join(WAIT)
        self.assertFalse(self.serving.is_alive())

    def test_a_second_request_is_busy_and_a_cancelled_one_frees_the_phone(self):
        host = GatedHost()
        self.start(host)
        self.send(W.Hello("Desk", 1))
        self.assertEqual(self.receive(), W.Identity(GatedHost.certificate_der, "Gated"))
        self.send(W.Sign(self.request("one")))
        self.assertEqual(self.receive(), W.Progress("one", "waitingForApproval"))
        self.send(W.Sign(self.request("two")))
        self.assertEqual(self.receive(), W.Failure("two", W.SignerFailure("busy")))
        self.send(W.Cancel("two"))
        self.send(W.Cancel("one"))
        wait_until(lambda: host.waiting, "the user is asked")
        host.waiting.pop(0)
        self.assertEqual(self.receive(), W.Failure("one", W.SignerFailure("cancelled")))
        self.send(W.Sign(self.request("three")))
        self.assertEqual(self.receive(), W.Progress("three", "waitingForApproval"))
        host.decide()
        self.assertEqual(self.receive(), W.Failure("three", W.SignerFailure("declined")))
        self.send(W.Sign(W.SignRequest.make("four", "batch", 1, ["a.pdf"], None, "00" * 32,
                                            bytes(51))))
        self.assertEqual(self.receive(), W.Failure("four", W.SignerFailure("invalidRequest")))
        self.end()
        self.assertEqual(self.outcome, {"value": None})
        self.assertEqual(host.connections, ["Desk", None])

    def test_hellos(self):
        host = GatedHost()
        self.start(host)
        for name in ("Desk", "Desk 2"):
            self.send(W.Hello(name, 1))
            self.assertIsInstance(self.receive(), W.Identity)
        self.send(W.Hello("Desk", 2))
        self.assertEqual(self.receive(), W.Failure("hello", W.SignerFailure("unsupported")))
        self.serving.join(WAIT)
        self.assertEqual(self.outcome, {"value": None})
        self.assertEqual(host.connections, ["Desk", "Desk 2", None])
        self.assertEqual(host.identity_streams, 1)

    def test_a_request_before_hello_ends_the_session_unanswered(self):
        host = GatedHost()
        self.start(host)
        self.send(W.Sign(self.request("early")))
        self.serving.join(WAIT)
        self.assertEqual(getattr(self.outcome.get("error"), "kind", None), "malformed")
        with self.assertRaises(LinkFailure):
            self.receive()
        self.assertEqual(host.connections, [])


class ScenarioTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = test_pki(cls)

    def run_scenarios(self, names=(), env=None):
        chosen = scenarios.select(names)
        return list(scenarios.run_all(chosen, COMPUTER, self.pki, seed=7, jobs=8, env=env))

    def test_every_scenario_passes_against_the_python_computer(self):
        for run in self.run_scenarios():
            with self.subTest(scenario=run.ctx.scenario.name):
                self.assertEqual(run.problems, [], scenarios.report(run, True))

    def test_faults_built_into_the_computer_are_caught(self):
        table = {
            "anyId": ["sign-signature-other-id", "sign-failure-other-id"],
            "noVerify": ["sign-bad-signature"],
            "noCertificateCompare": ["sign-other-certificate", "sign-bad-signature"],
            "attemptsPlusOne": ["pair-two-wrong-then-right", "pair-three-wrong"],
        }
        for fault, caught in table.items():
            env = dict(os.environ, COMPUTER_PEER_FAULT=fault)
            for run in self.run_scenarios(caught + ["sign-sha256"], env):
                with self.subTest(fault=fault, scenario=run.ctx.scenario.name):
                    if run.ctx.scenario.name == "sign-sha256":
                        self.assertEqual(run.problems, [])
                    else:
                        self.assertNotEqual(run.problems, [])

    def test_a_peer_that_says_nothing_useful_fails_every_check_it_meets(self):
        with tempfile.TemporaryDirectory() as tmp:
            peer = os.path.join(tmp, "silent_peer")
            with open(peer, "w") as f:
                f.write("#!/bin/sh\necho 'not json'\nexit 0\n")
            os.chmod(peer, 0o755)
            run = scenarios.run_scenario(scenarios.BY_NAME["sign-sha256"], peer, self.pki)
        text = "\n".join(run.problems)
        self.assertIn("no JSON object", text)
        self.assertIn("0 session lines, expected 1", text)
        self.assertIn("0 signature lines, expected 1", text)

    def test_the_readme_lists_every_scenario(self):
        assert_readme_lists(self, scenarios.markdown_table())


if __name__ == "__main__":
    unittest.main()
