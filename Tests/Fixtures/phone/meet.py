"""The two ends of phone_peer (or of its Python stand-in) wired to each other: a computer program
(`open` or `pair` mode) and a phone program (`phone` mode) on the two ends of one socket pair, with
this module as the user in between (it reads the pairing URL and the shown code from the
computer's lines and types the code on the phone's input). Every play names what both programs
must print, so that any computer gives the same results against a phone, and any phone against
a computer.
"""

import shlex
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from typing import List, Optional, Sequence

import phonewire as W
from scenarios import LineReader, Pki, describe_error, peer_command, run_parallel, select_rows

PEER_TIMEOUT = 60.0
COMPUTER_NAME = "  Birou\u202e Ană — etaj 2 "
PHONE_NAME = "Telefonul\u200b Anei \U0001F4F1\t"


@dataclass
class Play:
    name: str
    mode: str                           # the computer's mode: "open" or "pair"
    shows: str
    computer_lines: Sequence[str]       # the computer's lines before its last
    computer_error: Optional[dict]      # its error line; None: exit 0
    phone_lines: Sequence[str]          # the phone's event lines, "end" or the error last
    phone_error: Optional[dict] = None
    card: str = "holder"                # the phone's --cert/--key: "holder", "none", "holder2",
                                        # "wrongKey"
    knows_computer: bool = True
    sign: bool = True                   # open: --sign with holder.der
    typed: Sequence[str] = ()           # pair: "right", "wrong" at each code line; the input
                                        # ends when they run out
    wait_computer_first: bool = False   # end the phone's input only once the computer exited


def failure(code: str, attempts: Optional[int] = None) -> dict:
    return {"error": "PhoneSignerFailure." + code, "attemptsLeft": attempts}


GREETED = ["connected", "connected(null)", "end"]

PLAYS: List[Play] = [
    Play("meet-sign", "open", "opens and signs; the phone's card is holder",
         ["session", "signature"], None, GREETED),
    Play("meet-unknown-computer", "open", "the phone lists another computer",
         [], {"error": "PhoneSignerHandshakeFailure.unknownPeer"}, [],
         {"error": "PhoneSignerHandshakeFailure.unknownPeer"}, knows_computer=False),
    Play("meet-no-card", "open", "the phone has no card",
         ["session(null)"], failure("noCard"), GREETED, card="none"),
    Play("meet-card-changed", "open", "the phone's card is holder2",
         ["session(holder2)"], {"error": "CardError.cardChanged"}, GREETED, card="holder2"),
    Play("meet-bad-signature", "open", "the phone's key does not match its certificate",
         ["session"], failure("cardError"), GREETED, card="wrongKey"),
    Play("meet-pair-right-code", "pair", "the user types the shown code",
         ["url", "code(null)", "session+phoneKey"], None,
         ["codeRequest(null)", "paired", "connected", "connected(null)", "end"],
         typed=["right"]),
    Play("meet-pair-two-wrong-then-right", "pair", "the user types two wrong codes, then the "
         "right one", ["url", "code(null)", "code(2)", "code(1)", "session+phoneKey"], None,
         ["codeRequest(null)", "codeRequest(2)", "codeRequest(1)", "paired", "connected",
          "connected(null)", "end"], typed=["wrong", "wrong", "right"]),
    Play("meet-pair-three-wrong", "pair", "the user types three wrong codes",
         ["url", "code(null)", "code(2)", "code(1)"], failure("wrongCode", 0),
         ["codeRequest(null)", "codeRequest(2)", "codeRequest(1)", "codeRequest(0)", "end"],
         typed=["wrong", "wrong", "wrong"], wait_computer_first=True),
    Play("meet-pair-user-gives-up", "pair", "the user gives up at the first prompt",
         ["url", "code(null)"], failure("cancelled"), ["codeRequest(null)", "end"]),
]

@dataclass
class Meeting:
    play: Play
    computer_command: List[str]
    phone_command: List[str]
    computer_lines: List[tuple]
    phone_lines: List[tuple]
    computer_exit: Optional[int]
    phone_exit: Optional[int]
    stderr: str
    problems: List[str]


def meet(play: Play, computer: str, phone: str, pki: Pki, seed: int = 1,
         env: Optional[dict] = None) -> Meeting:
    rng = W.SeededRandom(seed, "meet/" + play.name)
    c_key, p_key, other = (W.IdentityKey(rng.key_scalar()) for _ in range(3))
    digest_info = W.SHA256_DIGEST_INFO_PREFIX + rng.random_bytes(32)
    problems: List[str] = []
    c_end, p_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    stderr = tempfile.TemporaryFile()

    c_cmd = peer_command(computer) + [play.mode, "--fd", str(c_end.fileno()),
                                      "--identity", c_key.raw.hex().upper()]
    if play.mode == "open":
        c_cmd += ["--phone-key", p_key.public.hex().upper()]
    c_cmd += ["--name", COMPUTER_NAME]
    if play.mode == "open" and play.sign:
        c_cmd += ["--sign", digest_info.hex().upper(), "--cert", pki.path("holder.der")]
    c_proc = subprocess.Popen(c_cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=stderr, pass_fds=(c_end.fileno(),), env=env)
    c_end.close()
    c_out = LineReader(c_proc.stdout)

    p_cmd = peer_command(phone) + ["phone", "--fd", str(p_end.fileno()),
                                   "--identity", p_key.raw.hex().upper(),
                                   "--computer", (c_key if play.knows_computer
                                                  else other).public.hex().upper()]
    if play.mode == "pair":
        url = c_out.wait_event("url", 0, PEER_TIMEOUT)
        if url is None or not isinstance(url.get("url"), str):
            problems.append("the computer printed no url line")
        else:
            p_cmd += ["--pairing-url", url["url"]]
    p_cmd += ["--name", PHONE_NAME]
    if play.card != "none":
        cert = "holder2" if play.card == "holder2" else "holder"
        key = "holder" if play.card == "holder" else "holder2"
        p_cmd += ["--cert", pki.path(cert + ".der"), "--key", pki.path(key + ".key.pem")]
    if play.mode == "pair" and play.typed:
        p_cmd.append("--code-stdin")
    p_proc = subprocess.Popen(p_cmd, stdin=subprocess.PIPE if "--code-stdin" in p_cmd
                              else subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                              pass_fds=(p_end.fileno(),), env=env)
    p_end.close()
    p_out = LineReader(p_proc.stdout)

    # The user: reads each shown code on the computer, types on the phone when it asks.
    for index, plan in enumerate(play.typed):
        shown = c_out.wait_event("code", index, PEER_TIMEOUT)
        asked = p_out.wait_event("codeRequest", index, PEER_TIMEOUT)
        if shown is None or asked is None or not isinstance(shown.get("code"), str):
            problems.append(f"no code line or no codeRequest line for attempt {index + 1}")
            break
        code = shown["code"]
        typed = code if plan == "right" else "%06d" % ((int(code) + 1) % 1_000_000)
        try:
            p_proc.stdin.write((typed + "\n").encode())
            p_proc.stdin.flush()
        except OSError as e:
            problems.append(f"the phone's input is gone: {e!r}")
            break

    # The phone's input ends once the user is done; after a refused last code the phone asks a
    # last time and waits for the input, so then it ends only once the computer has given up.
    deadline = time.monotonic() + PEER_TIMEOUT
    c_exit = wait(c_proc, deadline, "computer", problems) if play.wait_computer_first else None
    if p_proc.stdin is not None:
        p_proc.stdin.close()
    if not play.wait_computer_first:
        c_exit = wait(c_proc, deadline, "computer", problems)
    p_exit = wait(p_proc, deadline, "phone", problems)
    for reader, proc in ((c_out, c_proc), (p_out, p_proc)):
        reader.join(10)
        proc.stdout.close()
    stderr.seek(0)
    err = stderr.read().decode("utf-8", errors="replace")
    stderr.close()
    m = Meeting(play, c_cmd, p_cmd, list(c_out.lines), list(p_out.lines), c_exit, p_exit, err,
                problems)
    m.problems.extend(check(m, pki, digest_info, c_key, p_key))
    return m


def wait(proc, deadline: float, who: str, problems: List[str]) -> Optional[int]:
    try:
        return proc.wait(max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        problems.append(f"the {who} did not exit within {PEER_TIMEOUT:.0f} s (killed)")
        return proc.wait()


def _objects(lines, who: str, out: List[str]) -> List[dict]:
    objects = []
    for text, obj in lines:
        if isinstance(obj, dict):
            objects.append(obj)
        else:
            out.append(f"a line of the {who}'s output is no JSON object: {text!r}")
    return objects


def _ending(objects: List[dict], exit_code, want: Optional[dict], who: str,
            out: List[str]) -> List[dict]:
    """Checks the last line and the exit status; returns the lines before an error line."""
    if exit_code != (0 if want is None else 1):
        out.append(f"the {who} exited with {exit_code}, expected {0 if want is None else 1}")
    if want is None:
        if any("error" in o for o in objects):
            out.append(f"the {who} printed an error line: {[o for o in objects if 'error' in o]}")
        return objects
    if not objects or "error" not in objects[-1]:
        out.append(f"the {who} printed no error line last; expected {describe_error(want)}")
        return objects
    last = objects[-1]
    if last["error"] != want["error"]:
        out.append(f"the {who} ended with {last}; expected {describe_error(want)}")
    for key, value in want.items():
        if key != "error" and last.get(key) != value:
            out.append(f"the {who}'s error line has {key} {last.get(key)!r}, expected {value!r}")
    return objects[:-1]


def check(m: Meeting, pki: Pki, digest_info: bytes, c_key, p_key) -> List[str]:
    play, out = m.play, []
    computer = _ending(_objects(m.computer_lines, "computer", out), m.computer_exit,
                       play.computer_error, "computer", out)
    shown = []
    for o in computer:
        event = o.get("event")
        if event == "url":
            shown.append("url")
            offer = W.PairingOffer.from_url(o.get("url", ""))
            if offer is None or offer.computer_key != c_key.public:
                out.append("the url line carries no offer of this computer")
        elif event == "code":
            a = o.get("attemptsLeft")
            shown.append("code(" + ("null" if a is None else str(a)) + ")")
        elif event == "session":
            cert = o.get("certificate")
            holder = {None: "(null)", W.b64(pki.certificate("holder")): "",
                      W.b64(pki.certificate("holder2")): "(holder2)"}.get(cert, "(other)")
            shown.append("session" + holder + ("+phoneKey" if "phoneKey" in o else ""))
            if o.get("phoneName") != W.wire_name(PHONE_NAME):
                out.append(f"the session names the phone {o.get('phoneName')!r}")
            if "phoneKey" in o and str(o["phoneKey"]).lower() != p_key.public.hex():
                out.append("the session's phoneKey is not the phone's")
        elif "signature" in o:
            shown.append("signature")
            try:
                refused = pki.verify("holder", digest_info, bytes.fromhex(o["signature"]))
            except (TypeError, ValueError):
                refused = "not hex"
            if refused is not None:
                out.append("openssl pkeyutl -verify refuses the signature: " + refused)
    if shown != list(play.computer_lines):
        out.append(f"the computer printed {shown}, expected {list(play.computer_lines)}")

    phone = _ending(_objects(m.phone_lines, "phone", out), m.phone_exit, play.phone_error,
                    "phone", out)
    events = []
    for o in phone:
        event = o.get("event")
        if event == "connected":
            if o.get("name") is None:
                events.append("connected(null)")
            else:
                events.append("connected")
                if o["name"] != W.wire_name(COMPUTER_NAME):
                    out.append(f"the phone shows the computer as {o['name']!r}")
        elif event == "codeRequest":
            a = o.get("attemptsLeft")
            events.append("codeRequest(" + ("null" if a is None else str(a)) + ")")
        elif event == "paired":
            events.append("paired")
            if str(o.get("computerKey")).lower() != c_key.public.hex() or \
                    o.get("name") != W.wire_name(COMPUTER_NAME):
                out.append(f"the phone paired with {o}, not this computer")
        elif event == "end":
            events.append("end")
    if events != list(play.phone_lines):
        out.append(f"the phone printed {events}, expected {list(play.phone_lines)}")
    return out


def select(names: Sequence[str]) -> List[Play]:
    return select_rows(PLAYS, names, "play")


def run_all(chosen: Sequence[Play], computer: str, phone: str, pki: Pki, seed: int = 1,
            jobs: int = 1, env: Optional[dict] = None):
    yield from run_parallel(lambda p: meet(p, computer, phone, pki, seed, env), chosen, jobs)


def report(m: Meeting, verbose: bool) -> str:
    if not m.problems and not verbose:
        return f"ok {m.play.name}"
    body = [f"{'FAIL' if m.problems else 'ok'} {m.play.name}"]
    body += [f"  problem: {p}" for p in m.problems]
    body.append("  computer: " + shlex.join(m.computer_command))
    body += [f"  computer stdout: {t}" for t, _ in m.computer_lines]
    body.append("  phone: " + shlex.join(m.phone_command))
    body += [f"  phone stdout: {t}" for t, _ in m.phone_lines]
    body += [f"  stderr: {line}" for line in m.stderr.splitlines()[-20:]]
    return "\n".join(body)


def markdown_table() -> str:
    rows = ["| play | computer | the phone | the computer prints | and ends with | the phone "
            "prints |", "|---|---|---|---|---|---|"]
    for p in PLAYS:
        phone = ", ".join(p.phone_lines) if p.phone_error is None else \
            ", ".join(list(p.phone_lines) + [describe_error(p.phone_error)])
        rows.append(f"| `{p.name}` | {p.mode} | {p.shows} | "
                    f"{', '.join(p.computer_lines) or 'nothing'} | "
                    f"{describe_error(p.computer_error)} | {phone or 'nothing'} |")
    return "\n".join(rows) + "\n"
