"""Driver protocol and control channel against a stand-in reader socket (no pcscd)."""

import os
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import atrs  # noqa: E402
from control import ControlServer, Controller, request  # noqa: E402
from driver import DriverLink  # noqa: E402
from test_card import GENERIC_AID, make_card  # noqa: E402

DEADLINE = 10.0


class StandInReader:
    """Listens like the driver does and speaks its framing."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.server.settimeout(DEADLINE)
        self.port = self.server.getsockname()[1]
        self.conn = None

    def accept(self):
        if self.conn:
            self.conn.close()
        self.conn, _ = self.server.accept()
        self.conn.settimeout(DEADLINE)

    def send(self, payload: bytes):
        self.conn.sendall(struct.pack(">H", len(payload)) + payload)

    def receive(self) -> bytes:
        (n,) = struct.unpack(">H", self._exactly(2))
        return self._exactly(n)

    def exchange(self, payload: bytes) -> bytes:
        self.send(payload)
        return self.receive()

    def at_eof(self) -> bool:
        return self.conn.recv(1) == b""

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def close(self):
        if self.conn:
            self.conn.close()
        self.server.close()


class Link(unittest.TestCase):
    def setUp(self):
        self.reader = StandInReader()
        self.card = make_card(chunk=32)
        self.link = DriverLink(self.card, self.reader.port)
        self.status = []
        self.thread = threading.Thread(target=lambda: self.status.append(self.link.run()))
        self.thread.start()
        self.reader.accept()

    def tearDown(self):
        self.link.stop()
        self.thread.join(DEADLINE)
        self.reader.close()
        self.assertFalse(self.thread.is_alive())

    def test_protocol(self):
        self.assertEqual(self.reader.exchange(b"\x04"), atrs.resolve("eid").atr)
        self.reader.send(b"\x01")                      # power on: no answer
        answer = self.reader.exchange(bytes.fromhex("00A404040E" + GENERIC_AID + "00"))
        self.assertEqual(answer[-2:], b"\x90\x00")
        self.reader.send(b"\x02")
        answer = self.reader.exchange(bytes.fromhex("00A4020402000100"))
        self.assertEqual(answer, b"\x6A\x82")          # reset: the application is gone
        events = [e.get("event") for e in self.card.log_entries()]
        self.assertEqual(events, ["connected", "power-on", None, "reset", None])

    def test_remove_insert(self):
        self.link.set_inserted(False)
        self.assertTrue(self.reader.at_eof())
        self.link.set_inserted(True)
        self.reader.accept()
        self.assertEqual(self.reader.exchange(b"\x04"), atrs.resolve("eid").atr)

    def test_reconnects_when_reader_goes(self):
        self.reader.conn.close()
        self.reader.accept()
        self.assertEqual(self.reader.exchange(b"\x04"), atrs.resolve("eid").atr)
        self.assertEqual(self.link.connections, 2)

    def test_disconnect_fault_keeps_card_out(self):
        from faults import parse_rule
        self.card.faults.add(parse_rule("disconnect@0022"))
        self.reader.send(bytes.fromhex("0022C1A4098004FF40108C830104"))
        self.assertTrue(self.reader.at_eof())
        self.assertFalse(self.link.inserted)

    def test_removal_cuts_a_delayed_answer_short(self):
        from faults import parse_rule
        self.card.faults.add(parse_rule("delay:600@00A4"))
        self.reader.send(bytes.fromhex("00A4000C023F0000"))
        # Pulled before it read the command, the card would reset the connection instead.
        deadline = time.monotonic() + DEADLINE
        while not self.card.log_entries(apdus_only=True) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.link.set_inserted(False)
        self.assertTrue(self.reader.at_eof())         # well before the delay would end


class ExitOnClose(unittest.TestCase):
    def test_ends_when_reader_closes(self):
        reader = StandInReader()
        link = DriverLink(make_card(), reader.port, exit_on_close=True)
        status = []
        thread = threading.Thread(target=lambda: status.append(link.run()))
        thread.start()
        reader.accept()
        reader.close()
        thread.join(DEADLINE)
        self.assertFalse(thread.is_alive())
        self.assertEqual(status, [0])


class ControlChannel(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "card.sock")
        self.card = make_card()
        self.link = DriverLink(self.card, 1, inserted=False)
        self.server = ControlServer(self.path, Controller(self.card, self.link))
        self.server.start()

    def tearDown(self):
        self.server.close()
        self.dir.cleanup()

    def test_requests(self):
        self.assertEqual(os.stat(self.path).st_mode & 0o077, 0)
        status = request(self.path, {"cmd": "status"})
        self.assertEqual((status["ok"], status["inserted"], status["card"]["profile"]),
                         (True, False, "eid"))
        answer = request(self.path, {"cmd": "atr", "atr": "epass2003"})
        self.assertEqual(self.card.profile.name, "epass2003")
        self.assertEqual(answer["atr"], self.card.profile.atr.hex().upper())
        fault = request(self.path, {"cmd": "fault", "compact": "sw:6A82@00A4020402 0001"})
        self.assertEqual(fault["rule"]["match"], "00A40204020001")
        self.assertEqual(len(request(self.path, {"cmd": "faults"})["faults"]), 1)
        self.assertEqual(request(self.path, {"cmd": "clear_faults"})["removed"], 1)
        self.assertEqual(request(self.path, {"cmd": "file", "path": "GENERIC/0001",
                                             "hex": "3000"})["size"], 2)
        self.card.transmit(bytes.fromhex("00A4000C023F0000"))
        log = request(self.path, {"cmd": "log", "apdus_only": True})
        self.assertEqual([e["cmd"] for e in log["entries"]], ["00A4000C023F0000"])
        request(self.path, {"cmd": "insert"})
        self.assertTrue(self.link.inserted)

    def test_bad_requests(self):
        for req in ({"cmd": "explode"}, {"nocmd": 1}, {"cmd": "atr", "atr": "zz"},
                    {"cmd": "fault", "compact": "sw:1"}, {"cmd": "file", "path": "NOPE/0001",
                                                       "hex": "00"}):
            with self.subTest(req):
                answer = request(self.path, req)
                self.assertFalse(answer["ok"])
                self.assertIn("error", answer)


if __name__ == "__main__":
    unittest.main()
