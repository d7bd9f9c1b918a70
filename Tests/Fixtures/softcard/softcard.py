#!/usr/bin/python3
"""Software e-ID card for the virtual reader driver. See README.md."""

import argparse
import datetime
import importlib
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import atrs  # noqa: E402
import filesystem  # noqa: E402
from apdu import unhex  # noqa: E402
from card import Card  # noqa: E402
from filesystem import load_certificate  # noqa: E402
from control import ControlServer, Controller  # noqa: E402
from driver import DriverLink  # noqa: E402
from faults import parse_rule  # noqa: E402
from plain import PlainHandler  # noqa: E402

DEFAULT_SERIAL = "56454C4D4F524153455249414C303031"   # "VELMORASERIAL001"
DEFAULT_SEED = "000102030405060708090A0B0C0D0E0F"


def default_certificate() -> bytes:
    """A throw-away self-signed certificate, for runs that bring none."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Velmora soft card"),
                      x509.NameAttribute(NameOID.SERIAL_NUMBER, "0000000000000")])
    start = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(1)
            .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=3650))
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.DER)


def file_source(text: str) -> bytes:
    if text.startswith("@"):
        with open(text[1:], "rb") as f:
            return f.read()
    return unhex(text)


def build_parser(add_help: bool = True) -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        description="Software e-ID card speaking the virtual reader driver's protocol.",
        add_help=add_help)
    p.add_argument("--port", type=int, default=40001,
                   help="driver port on 127.0.0.1 (40001: first reader, 40002: second)")
    p.add_argument("--atr", default=atrs.DEFAULT_PROFILE,
                   help="ATR profile name or hex; one of: " + ", ".join(atrs.names()))
    p.add_argument("--cert", help="certificate file 0001 contents (DER as is; PEM is converted)")
    p.add_argument("--cert-file-size", type=int, default=0,
                   help="pad the certificate file with zero bytes to this size")
    p.add_argument("--serial", help="card serial (16 bytes hex) in EF D003 (default "
                   f"{DEFAULT_SERIAL}; random with the secure handler)")
    p.add_argument("--seed", help=f"EF D004 contents (16 bytes hex) (default {DEFAULT_SEED}; "
                   "random with the secure handler)")
    p.add_argument("--file", action="append", default=[], metavar="DF/FID=HEX|@PATH",
                   help="set or add a transparent file, e.g. GENERIC/0002=@enc.der")
    p.add_argument("--chunk", type=int, default=0,
                   help="most data bytes per answer; the rest comes with 61xx / GET RESPONSE")
    p.add_argument("--fault", action="append", default=[], metavar="RULE",
                   help="fault rule, JSON or compact (see faults.py)")
    p.add_argument("--control", help="Unix socket path of the control channel")
    p.add_argument("--removed", action="store_true", help="start with the card out of the reader")
    p.add_argument("--exit-on-close", action="store_true",
                   help="end when the reader closes the link instead of reconnecting")
    p.add_argument("--handler", action="append", default=[], metavar="MODULE",
                   help="extra command handler module, placed in front of the plain one")
    p.add_argument("--trace", action="store_true", help="print every exchange on stderr")
    return p


def build_card(args, modules) -> Card:
    """The card the options describe, with the handlers of the given modules; ValueError or
    OSError for options that do not fit."""
    # Handlers first: they may fill in defaults of their own (the secure half draws the serial
    # and seed at random).
    handlers = [m.create_handler(args) for m in modules] + [PlainHandler()]
    profile = atrs.resolve(args.atr)
    cert = load_certificate(args.cert) if args.cert else default_certificate()
    if len(cert) < args.cert_file_size:
        cert += bytes(args.cert_file_size - len(cert))
    extra = {}
    for item in args.file:
        path, sep, source = item.partition("=")
        if not sep:
            raise ValueError(f"--file {item!r}: expected DF/FID=HEX|@PATH")
        extra[path] = file_source(source)
    fs = filesystem.build(cert, unhex(args.serial or DEFAULT_SERIAL),
                          unhex(args.seed or DEFAULT_SEED), extra)
    rules = [parse_rule(r) for r in args.fault]
    card = Card(fs, profile, handlers, chunk=args.chunk)
    for r in rules:
        card.faults.add(r)
    return card


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    # Handler modules may bring options of their own: find them first.
    first, _ = build_parser(add_help=False).parse_known_args(argv)
    modules = [importlib.import_module(name) for name in first.handler]
    parser = build_parser()
    for m in modules:
        if hasattr(m, "add_arguments"):
            m.add_arguments(parser)
    args = parser.parse_args(argv)

    try:
        card = build_card(args, modules)
    except (ValueError, OSError) as e:
        parser.error(str(e))
    if args.trace:
        _trace(card)

    link = DriverLink(card, args.port, inserted=not args.removed,
                      exit_on_close=args.exit_on_close)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: link.stop())
    server = None
    if args.control:
        server = ControlServer(args.control, Controller(card, link))
        server.start()
    try:
        return link.run()
    finally:
        if server:
            server.close()


def _trace(card: Card) -> None:
    record = card.record

    def traced(*a, **kw):
        record(*a, **kw)
        e = card.log[-1]
        line = e.get("event") or f"> {e['cmd']}\n< {e['rsp']}"
        print(line, file=sys.stderr, flush=True)
    card.record = traced


if __name__ == "__main__":
    sys.exit(main())
