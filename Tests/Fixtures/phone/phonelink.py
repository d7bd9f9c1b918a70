"""The phone signer's record link in Python, for the scripted phone and its stand-in computer:
cancellation, the error values the sessions report, the incoming record queue, the record link
over a stream socket (two-byte length framing) and the link watchdog.

Threads stand in for asynchronous tasks: a blocking call takes a `CancelToken`, and a wait that
sees it cancelled raises `Cancelled`. Written from the protocol's description alone, like
phonewire.py (see README.md).
"""

import socket
import threading
from typing import Callable, List, Optional

import phonewire as W


# errors ------------------------------------------------------------------------------------

class Cancelled(Exception):
    """The error with which cancelled work ends without a result."""


class LinkFailure(Exception):
    """The link's own failure: `closed`, `busy` or `timedOut`."""

    KINDS = ("closed", "busy", "timedOut")

    def __init__(self, kind: str):
        assert kind in self.KINDS
        super().__init__(kind)
        self.kind = kind

    def __eq__(self, other):
        return isinstance(other, LinkFailure) and other.kind == self.kind

    def __hash__(self):
        return hash(("LinkFailure", self.kind))


class SignerError(Exception):
    """A phone-signer failure (code and optional attempts left) raised as an error."""

    def __init__(self, code: str, attempts_left: Optional[int] = None):
        super().__init__(code if attempts_left is None else f"{code} ({attempts_left})")
        self.failure = W.SignerFailure(code, attempts_left)


class CardError(Exception):
    """The card gateway's errors that cross the phone link; `remaining` for `wrongPIN`."""

    KINDS = ("apduError", "signFailed", "wrongPIN", "noReader", "noCard", "cardNotResponding",
             "macVerificationFailed", "pinBlocked", "cardChanged")

    def __init__(self, kind: str, remaining: int = 0):
        assert kind in self.KINDS
        super().__init__(kind)
        self.kind = kind
        self.remaining = remaining


def failure_from_error(error: BaseException) -> W.SignerFailure:
    """What a phone sends for an error of its signing work (the card error mapping)."""
    if isinstance(error, SignerError):
        return error.failure
    if isinstance(error, Cancelled):
        return W.SignerFailure("cancelled")
    if isinstance(error, CardError):
        if error.kind == "wrongPIN":
            return W.SignerFailure("wrongPIN", error.remaining)
        return W.SignerFailure({"noReader": "noCard", "noCard": "noCard",
                                "cardNotResponding": "connectionLost",
                                "pinBlocked": "pinBlocked",
                                "cardChanged": "cardChanged"}.get(error.kind, "cardError"))
    return W.SignerFailure("cardError")


def error_for_failure(failure: W.SignerFailure) -> Exception:
    """What a computer-side caller receives for a phone's failure."""
    code = failure.code
    if code in ("declined", "cancelled"):
        return Cancelled()
    if code == "cardChanged":
        return CardError("cardChanged")
    if code == "wrongPIN":
        return CardError("wrongPIN", 0 if failure.attempts_left is None else failure.attempts_left)
    if code == "pinBlocked":
        return CardError("pinBlocked")
    return SignerError(code, failure.attempts_left)


# cancellation ------------------------------------------------------------------------------

class CancelToken:
    """Cancellation of one piece of work; callbacks run once, outside the token's lock."""

    def __init__(self):
        self._lock = threading.Lock()
        self._cancelled = False
        self._callbacks: List[Callable[[], None]] = []

    @property
    def cancelled(self) -> bool:
        with self._lock:
            return self._cancelled

    def cancel(self):
        with self._lock:
            if self._cancelled:
                return
            self._cancelled = True
            callbacks, self._callbacks = self._callbacks, []
        for fn in callbacks:
            fn()

    def on_cancel(self, fn: Callable[[], None]) -> Callable[[], None]:
        """Runs `fn` at cancellation (at once when already cancelled); returns the remover."""
        with self._lock:
            if not self._cancelled:
                self._callbacks.append(fn)

                def remove():
                    with self._lock:
                        if fn in self._callbacks:
                            self._callbacks.remove(fn)
                return remove
        fn()
        return lambda: None


NEVER = CancelToken()  # a token nobody cancels


class OneShot:
    """A result handed over exactly once: a value or an error."""

    def __init__(self):
        self._event = threading.Event()
        self._value = None
        self._error: Optional[BaseException] = None

    def resume(self, value=None, error: Optional[BaseException] = None):
        self._value, self._error = value, error
        self._event.set()

    def wait(self):
        self._event.wait()
        if self._error is not None:
            raise self._error
        return self._value


# incoming record queue ---------------------------------------------------------------------

class RecordQueue:
    """Records pushed from the link's reader, read one at a time; one waiting reader at most."""

    def __init__(self):
        self._lock = threading.Lock()
        self._records: List[bytes] = []
        self._waiter: Optional[OneShot] = None
        self._failure: Optional[BaseException] = None

    def push(self, record: bytes):
        with self._lock:
            waiter, self._waiter = self._waiter, None
            if waiter is None and self._failure is None:
                self._records.append(record)
        if waiter is not None:
            waiter.resume(record)

    def finish(self, error: BaseException):
        with self._lock:
            if self._failure is None:
                self._failure = error
            waiter, self._waiter = self._waiter, None
        if waiter is not None:
            waiter.resume(error=error)

    def next(self, cancel: CancelToken = NEVER) -> bytes:
        with self._lock:
            if self._records:
                return self._records.pop(0)
            if self._failure is not None:
                raise self._failure
            if self._waiter is not None:
                raise LinkFailure("busy")
            if cancel.cancelled:
                raise Cancelled()
            waiter = self._waiter = OneShot()

        def on_cancel():
            with self._lock:
                mine = self._waiter is waiter
                if mine:
                    self._waiter = None
            if mine:
                waiter.resume(error=Cancelled())

        remove = cancel.on_cancel(on_cancel)
        try:
            return waiter.wait()
        finally:
            remove()


# record link over a stream socket ----------------------------------------------------------

class SocketLink:
    """One record link over a connected stream socket: each record one frame (two-byte length,
    then the record). A reader thread feeds the socket's bytes, cut wherever the kernel cuts
    them, to the reassembly; a bad length or the end of the stream closes the link. Closing
    shuts the socket down, so the other end sees the end of the stream after every byte
    written before it."""

    def __init__(self, sock: socket.socket, name: str = "link"):
        self.sock = sock
        self.incoming = RecordQueue()
        self._lock = threading.Lock()
        self._send_lock = threading.Lock()
        self._stream = W.RecordStream()
        self._closed = False
        self.bad_frame = False  # the link closed because of a length prefix out of range
        self._reader = threading.Thread(target=self._read, name=name + "-reader", daemon=True)
        self._reader.start()

    @property
    def is_open(self) -> bool:
        with self._lock:
            return not self._closed

    def _read(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.close()
                return
            self.received(data)
            if not self.is_open:
                return

    def received(self, data: bytes):
        with self._lock:
            if self._closed:
                return
            try:
                records = self._stream.append(data)
                failed = False
            except W.FramingFailure:
                records, failed = [], True
        if failed:
            self.bad_frame = True
            self.close()
            return
        for r in records:
            self.incoming.push(r)

    def send(self, record: bytes):
        if not self.is_open:
            raise LinkFailure("closed")
        frame = W.RecordStream.frame(record)
        self._write(frame)

    def send_raw(self, data: bytes):
        """Bytes as they are, without a frame: for a peer that breaks the framing on purpose."""
        if not self.is_open:
            raise LinkFailure("closed")
        self._write(data)

    def _write(self, data: bytes):
        with self._send_lock:
            self.sock.sendall(data)

    def receive(self, cancel: CancelToken = NEVER) -> bytes:
        return self.incoming.next(cancel)

    def close(self):
        with self._lock:
            was, self._closed = self._closed, True
        if was:
            return
        self.incoming.finish(LinkFailure("closed"))
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def join(self, timeout: Optional[float] = None):
        self._reader.join(timeout)


class Watchdog:
    """Closes the link when `seconds` pass before it is cancelled."""

    def __init__(self, seconds: float, link):
        self._timer = threading.Timer(seconds, link.close)
        self._timer.daemon = True
        self._timer.start()

    def cancel(self):
        self._timer.cancel()


class EventStream:
    """An unbounded stream of elements ended by `finish`; `next` returns False at its end."""

    def __init__(self):
        self._queue = RecordQueue()

    def put(self, item=b"."):
        self._queue.push(item)

    def finish(self):
        self._queue.finish(StopIteration())

    def next(self, cancel: CancelToken = NEVER) -> bool:
        try:
            self._queue.next(cancel)
            return True
        except StopIteration:
            return False
