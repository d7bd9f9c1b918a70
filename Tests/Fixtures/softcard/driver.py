"""The link to the virtual reader driver: a TCP client on 127.0.0.1.

Every message, both ways, is a 2-byte big-endian length and a payload. A 1-byte payload from
the reader is a control code (0 power off, 1 power on, 2 reset, 4 send the ATR: answered with
the ATR); any longer one is a command APDU, answered with the response APDU.

The card is "inserted" while the link is up. Inserted and the reader goes away (the driver
closed the connection or refuses it, e.g. pcscd stopped or restarting): the card keeps trying
to connect until it is removed or stopped, or, with exit_on_close, the program ends.
"""

import errno
import os
import select
import socket
import struct
import threading
import time
from typing import Optional

from card import Card

RETRY_SECONDS = 0.1


class LinkClosed(Exception):
    pass


class DriverLink:
    def __init__(self, card: Card, port: int, host: str = "127.0.0.1",
                 inserted: bool = True, exit_on_close: bool = False):
        self.card = card
        self.host = host
        self.port = port
        self.exit_on_close = exit_on_close
        self.lock = threading.Lock()
        self._inserted = inserted
        self._stop = False
        self.connected = False
        self.connections = 0
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)

    # requests from other threads and signal handlers ---------------------------------------

    def wake(self) -> None:
        try:
            os.write(self._wake_w, b"x")
        except BlockingIOError:
            pass  # a wake-up is already pending

    def stop(self) -> None:
        self._stop = True
        self.wake()

    def set_inserted(self, inserted: bool) -> None:
        with self.lock:
            self._inserted = inserted
        self.wake()

    @property
    def inserted(self) -> bool:
        with self.lock:
            return self._inserted

    # the loop ---------------------------------------------------------------------------

    def _drain(self) -> None:
        try:
            while os.read(self._wake_r, 64):
                pass
        except BlockingIOError:
            pass

    def _wait(self, timeout: Optional[float]) -> bool:
        """Sleeps up to timeout; True when woken by a request."""
        ready, _, _ = select.select([self._wake_r], [], [], timeout)
        if ready:
            self._drain()
            return True
        return False

    def _delay(self, seconds: float) -> bool:
        """Waits before an answer; False when the card is pulled or stopped meanwhile."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            if self._wait(left) and self._should_drop():
                return False

    def _should_drop(self) -> bool:
        with self.lock:
            return self._stop or not self._inserted

    def run(self) -> int:
        """Runs until stop(); returns the exit status."""
        while not self._stop:
            if not self.inserted:
                self._wait(None)
                continue
            sock = self._connect()
            if sock is None:
                continue
            try:
                self._serve(sock)
                closed_by_reader = False
            except LinkClosed:
                closed_by_reader = True
            finally:
                sock.close()
                self.connected = False
                self.card.record(event="disconnected")
                with self.card.lock:
                    self.card.powered = False
                    self.card.reset()
            if closed_by_reader and self.exit_on_close:
                return 0
        return 0

    def _connect(self) -> Optional[socket.socket]:
        try:
            sock = socket.create_connection((self.host, self.port), timeout=2)
        except OSError as e:
            if e.errno not in (errno.ECONNREFUSED, errno.ECONNRESET, errno.ETIMEDOUT, None):
                raise
            self._wait(RETRY_SECONDS)
            return None
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connected = True
        self.connections += 1
        self.card.record(event="connected")
        return sock

    def _serve(self, sock: socket.socket) -> None:
        buffer = b""
        while True:
            ready, _, _ = select.select([sock, self._wake_r], [], [])
            if self._wake_r in ready:
                self._drain()
                if self._should_drop():
                    return
            if sock not in ready:
                continue
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                raise LinkClosed() from None
            if not chunk:
                raise LinkClosed()
            buffer += chunk
            while len(buffer) >= 2:
                (length,) = struct.unpack(">H", buffer[:2])
                if len(buffer) < 2 + length:
                    break
                payload, buffer = buffer[2:2 + length], buffer[2 + length:]
                if not self._answer(sock, payload):
                    return

    def _answer(self, sock: socket.socket, payload: bytes) -> bool:
        """False when the link is to be dropped."""
        if len(payload) == 1:
            reply = self.card.control_code(payload[0])
        else:
            answer = self.card.transmit(payload)
            if answer.delay and not self._delay(answer.delay):
                return False
            if answer.payload is None:
                # the card was pulled in the middle of the command: it stays out until inserted
                self.set_inserted(False)
                return False
            reply = answer.payload
        if reply is not None:
            try:
                sock.sendall(struct.pack(">H", len(reply)) + reply)
            except (BrokenPipeError, ConnectionResetError):
                raise LinkClosed() from None
        return True
