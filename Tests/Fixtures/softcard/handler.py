"""Base of the command handlers the card chains together.

A handler module that is loaded with --handler NAME provides:
    add_arguments(parser)            optional: its own command-line options
    create_handler(options) -> Handler
Handlers loaded that way stand in front of the plain one and see each command first.
"""

from typing import Optional

from apdu import CommandAPDU, Response


class Handler:
    name = "handler"

    def __init__(self):
        self.card = None

    def attach(self, card) -> None:
        self.card = card

    def reset(self) -> None:
        """Power off, power on and warm reset: drop every session state held here."""

    def handle(self, cmd: CommandAPDU) -> Optional[Response]:
        """The response, or None to pass the command to the next handler."""
        return None

    def control(self, request: dict) -> Optional[dict]:
        """A control-channel request addressed to this handler ({"cmd": "handler", "name": ...})."""
        return None

    def status(self) -> dict:
        return {}
