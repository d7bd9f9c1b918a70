"""Fault rules: chosen misbehaviour for chosen commands.

A rule matches a command APDU whose bytes start with its hex prefix ("" or "*": every command)
and applies to at most `count` matching commands (unlimited when absent).

    action      effect
    sw          answer `data` + `sw` instead of running the command (selection untouched)
    short       answer the single raw byte `bytes` (default 90): shorter than a status word.
                An empty answer is refused: the driver then waits for another message and
                the reader hangs until the card goes away.
    endless61   answer `data_len` filler bytes + 61 `sw2`, and keep answering so to every
                GET RESPONSE that follows, until a command other than GET RESPONSE arrives
    short-read  run the command, then drop `drop` bytes (default 1) of its response data
    delay       run the command normally after `delay` seconds
    disconnect  close the link to the reader without answering (card pulled mid-command)

Any rule may also carry `delay` (seconds before its answer).
Compact form for the command line: ACTION[:ARG][@PREFIX][*COUNT], for example
    sw:6A82@00A40204020001      short@00B0      endless61:10@00A40404
    short-read:1@00B0*1         delay:0.5        disconnect@0022
ARG is sw for "sw", the byte for "short", sw2 for "endless61", drop for "short-read" and
seconds for "delay".
"""

import itertools
import json
from dataclasses import dataclass, field
from typing import List, Optional

from apdu import hexs, unhex

# action -> the field its compact argument sets (None: takes no argument)
ARGUMENTS = {"sw": "sw", "short": "bytes", "endless61": "sw2", "short-read": "drop",
             "delay": "delay", "disconnect": None}
ACTIONS = tuple(ARGUMENTS)


@dataclass
class Rule:
    action: str
    match: bytes = b""
    sw: int = 0x6F00
    data: bytes = b""
    raw: bytes = b""
    sw2: int = 0x10
    data_len: int = 0
    drop: int = 1
    delay: float = 0.0
    count: Optional[int] = None
    id: int = 0
    hits: int = field(default=0)

    def matches(self, command: bytes) -> bool:
        return command.startswith(self.match)

    def to_dict(self) -> dict:
        d = {"id": self.id, "action": self.action, "match": hexs(self.match), "hits": self.hits}
        if self.action == "sw":
            d["sw"] = f"{self.sw:04X}"
            if self.data:
                d["data"] = hexs(self.data)
        elif self.action == "short":
            d["bytes"] = hexs(self.raw)
        elif self.action == "endless61":
            d["sw2"] = f"{self.sw2:02X}"
            d["data_len"] = self.data_len
        elif self.action == "short-read":
            d["drop"] = self.drop
        if self.delay:
            d["delay"] = self.delay
        if self.count is not None:
            d["count"] = self.count
        return d


def _hex_field(value, default=b"") -> bytes:
    if value is None:
        return default
    return unhex(str(value))


def rule_from_dict(fields: dict, actions=ACTIONS) -> Rule:
    """A rule from its fields; other modules pass their own action names."""
    action = fields.get("action")
    if action not in actions:
        raise ValueError(f"fault action must be one of {', '.join(actions)}")
    match = str(fields.get("match", "") or "")
    rule = Rule(action=action, match=b"" if match.strip() == "*" else _hex_field(match))
    if "sw" in fields:
        sw = _hex_field(fields["sw"])
        if len(sw) != 2:
            raise ValueError("sw takes two bytes, e.g. \"6A82\"")
        rule.sw = int.from_bytes(sw, "big")
    rule.data = _hex_field(fields.get("data"))
    rule.raw = _hex_field(fields.get("bytes"), b"\x90")
    if action == "short" and len(rule.raw) != 1:
        raise ValueError("a short answer holds exactly 1 byte (an empty one hangs the reader)")
    if "sw2" in fields:
        rule.sw2 = _hex_field(fields["sw2"])[0] if isinstance(fields["sw2"], str) else int(fields["sw2"])
    rule.data_len = int(fields.get("data_len", 0))
    rule.drop = int(fields.get("drop", 1))
    rule.delay = float(fields.get("delay", 0.0))
    if rule.delay < 0 or rule.drop < 0 or rule.data_len < 0 or not 0 <= rule.sw2 <= 0xFF:
        raise ValueError("negative or out-of-range fault parameter")
    if fields.get("count") is not None:
        rule.count = int(fields["count"])
    return rule


def parse_rule(text: str) -> Rule:
    """JSON object, or the compact form described above."""
    return rule_from_dict(rule_fields(text))


def rule_fields(text: str, arguments=None) -> dict:
    """The fields of a rule given as JSON or in the compact form; `arguments` maps each action
    to the field its compact argument sets (default: the actions of this module)."""
    arguments = ARGUMENTS if arguments is None else arguments
    text = text.strip()
    if text.startswith("{"):
        fields = json.loads(text)
        if not isinstance(fields, dict):
            raise ValueError("a fault rule in JSON is an object")
        return fields
    fields = {}
    if "*" in text and not text.endswith("@*"):
        text, count = text.rsplit("*", 1)
        fields["count"] = int(count)
    if "@" in text:
        text, fields["match"] = text.split("@", 1)
    action, _, arg = text.partition(":")
    fields["action"] = action
    if arg:
        key = arguments.get(action)
        if key is None:
            raise ValueError(f"fault action {action!r} takes no argument")
        fields[key] = arg
    return fields


class FaultSet:
    def __init__(self):
        self.rules: List[Rule] = []
        self._ids = itertools.count(1)

    def add(self, rule: Rule) -> Rule:
        rule.id = next(self._ids)
        self.rules.append(rule)
        return rule

    def remove(self, rule_id: Optional[int] = None) -> int:
        before = len(self.rules)
        self.rules = [] if rule_id is None else [r for r in self.rules if r.id != rule_id]
        return before - len(self.rules)

    def take(self, command: bytes, applies=None) -> Optional[Rule]:
        """The first live rule for the command (and, with `applies`, for which applies(rule)
        holds); uses up one of its count."""
        for rule in self.rules:
            if rule.count is not None and rule.hits >= rule.count:
                continue
            if rule.matches(command) and (applies is None or applies(rule)):
                rule.hits += 1
                return rule
        return None

    def describe(self):
        return [r.to_dict() for r in self.rules]
