"""The card: power state, handler chain, response chaining (61xx / GET RESPONSE), faults, log."""

import collections
import threading
import time
from dataclasses import dataclass
from typing import List, Optional

import apdu as A
import atrs
from apdu import CommandAPDU, MalformedAPDU, Response, hexs
from faults import FaultSet, Rule
from filesystem import FileSystem
from handler import Handler

INS_GET_RESPONSE = 0xC0
LOG_LIMIT = 100_000


@dataclass
class Answer:
    """What goes back to the reader for one command."""
    payload: Optional[bytes]     # None: close the link instead of answering
    delay: float = 0.0


class Card:
    def __init__(self, fs: FileSystem, profile: atrs.Profile, handlers: List[Handler],
                 chunk: int = 0):
        self.lock = threading.RLock()
        self.fs = fs
        self.profile = profile
        self.handlers = list(handlers)
        for h in self.handlers:
            h.attach(self)
        self.chunk = chunk                      # most data bytes per answer; 0: no limit
        self.faults = FaultSet()
        self.log = collections.deque(maxlen=LOG_LIMIT)
        self._seq = 0
        self.atr_requests = 0
        self.powered = False
        self.current_df = None
        self.current_ef = None
        self._pending = b""                     # data still to fetch with GET RESPONSE
        self._pending_sw = A.SW_OK
        self._endless: Optional[Rule] = None
        self._notes: dict = {}                  # handlers' additions to the current log entry
        self.reset()

    # power -------------------------------------------------------------------------------

    def reset(self) -> None:
        """Back to the state after an answer-to-reset: nothing selected, no session."""
        with self.lock:
            self.current_df = None
            self.current_ef = None
            self._pending = b""
            self._pending_sw = A.SW_OK
            self._endless = None
            for h in self.handlers:
                h.reset()

    def control_code(self, code: int) -> Optional[bytes]:
        """Driver control byte: 0 power off, 1 power on, 2 reset, 4 ATR (answered)."""
        with self.lock:
            if code == 4:
                self.atr_requests += 1
                return self.profile.atr
            if code in (0, 1, 2):
                self.powered = code != 0
                self.reset()
                self.record(event={0: "power-off", 1: "power-on", 2: "reset"}[code])
            else:
                self.record(event=f"unknown-control-{code}")
            return None

    # commands ----------------------------------------------------------------------------

    def transmit(self, raw: bytes) -> Answer:
        with self.lock:
            rule = self.faults.take(raw)
            self._notes = {}
            answer = self._transmit(raw, rule)
            notes, self._notes = self._notes, {}
            self.record(cmd=raw, rsp=answer.payload, fault=rule.id if rule else None, notes=notes)
            return answer

    def annotate(self, **fields) -> None:
        """Lets a handler add fields to the log entry of the command in progress (a wrapping
        handler records the plain command there; "cmd" replaces the wire bytes shown)."""
        self._notes.update(fields)

    def _transmit(self, raw: bytes, rule: Optional[Rule]) -> Answer:
        delay = rule.delay if rule else 0.0
        if rule is not None:
            if rule.action == "disconnect":
                return Answer(None, delay)
            if rule.action == "short":
                return Answer(rule.raw, delay)
            if rule.action == "sw":
                return Answer(Response(rule.data, rule.sw).to_bytes(), delay)
            if rule.action == "endless61":
                self._endless = rule
                self._pending = b""
                return Answer(self._endless_answer(), delay)
        try:
            cmd = CommandAPDU.parse(raw)
        except MalformedAPDU:
            self._pending = b""
            return Answer(Response(sw=A.SW_WRONG_LENGTH).to_bytes(), delay)
        is_get_response = cmd.ins == INS_GET_RESPONSE and not cmd.secure_messaging
        if self._endless is not None:
            if is_get_response:
                return Answer(self._endless_answer(), delay)
            self._endless = None
        if is_get_response:
            response = self._get_response(cmd)
        else:
            self._pending = b""
            response = self._chain(self.dispatch(cmd), cmd.le)
        if rule is not None and rule.action == "short-read" and response.data:
            response = Response(response.data[:max(0, len(response.data) - rule.drop)], response.sw)
        return Answer(response.to_bytes(), delay)

    def dispatch(self, cmd: CommandAPDU, after: Optional[Handler] = None) -> Response:
        """Runs the handler chain; a wrapping handler passes `after=self` to reach the rest."""
        start = 0 if after is None else self.handlers.index(after) + 1
        for h in self.handlers[start:]:
            response = h.handle(cmd)
            if response is not None:
                return response
        if cmd.secure_messaging:
            return Response(sw=0x6882)          # secure messaging not supported
        return Response(sw=A.SW_INS_NOT_SUPPORTED)

    # response chaining -------------------------------------------------------------------

    @staticmethod
    def _more(count: int) -> int:
        return 0x6100 | (count if count < 256 else 0)

    def _chain(self, response: Response, ne: Optional[int] = None) -> Response:
        """Cuts an answer to the chunk size and to the command's Ne (an answer longer than
        the Le allows, e.g. a wrapped signature after a short Le 00, goes out in parts)."""
        limits = [n for n in (self.chunk, ne) if n]
        limit = min(limits) if limits else 0
        if limit and len(response.data) > limit:
            self._pending = response.data[limit:]
            self._pending_sw = response.sw
            return Response(response.data[:limit], self._more(len(self._pending)))
        return response

    def _get_response(self, cmd: CommandAPDU) -> Response:
        if cmd.p1 or cmd.p2:
            return Response(sw=A.SW_WRONG_P1P2)
        if not self._pending:
            return Response(sw=A.SW_CONDITIONS_NOT_SATISFIED)
        n = len(self._pending) if cmd.le is None else min(cmd.le, len(self._pending))
        if self.chunk:
            n = min(n, self.chunk)
        part, self._pending = self._pending[:n], self._pending[n:]
        if self._pending:
            return Response(part, self._more(len(self._pending)))
        return Response(part, self._pending_sw)

    def _endless_answer(self) -> bytes:
        rule = self._endless
        return Response(bytes(rule.data_len), 0x6100 | rule.sw2).to_bytes()

    # log ---------------------------------------------------------------------------------

    def record(self, cmd: Optional[bytes] = None, rsp: Optional[bytes] = None,
               fault: Optional[int] = None, event: Optional[str] = None,
               notes: Optional[dict] = None) -> None:
        with self.lock:
            self._seq += 1
            entry = {"seq": self._seq, "time": time.time()}
            if event is not None:
                entry["event"] = event
            else:
                entry["cmd"] = hexs(cmd)
                entry["rsp"] = None if rsp is None else hexs(rsp)
                if fault is not None:
                    entry["fault"] = fault
                entry.update(notes or {})
            self.log.append(entry)

    def log_entries(self, since: int = 0, apdus_only: bool = False):
        with self.lock:
            return [e for e in self.log
                    if e["seq"] > since and not (apdus_only and "event" in e)]

    def clear_log(self) -> None:
        with self.lock:
            self.log.clear()

    def status(self) -> dict:
        with self.lock:
            return {
                "profile": self.profile.name,
                "atr": hexs(self.profile.atr),
                "powered": self.powered,
                "chunk": self.chunk,
                "selected_df": self.current_df.label if self.current_df else None,
                "selected_ef": f"{self.current_ef.fid:04X}" if self.current_ef else None,
                "atr_requests": self.atr_requests,
                "last_seq": self._seq,
                "faults": self.faults.describe(),
                "handlers": {h.name: h.status() for h in self.handlers},
            }
