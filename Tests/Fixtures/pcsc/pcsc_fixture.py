#!/usr/bin/python3
"""Starts and stops a private pcscd with the virtual reader driver, and soft cards for it.

    pcsc_fixture.py start      --state DIR [--port 40001] [--timeout S]
    pcsc_fixture.py stop       --state DIR [--timeout S]
    pcsc_fixture.py card-start --state DIR [--port 40001] [--no-wait] [--timeout S] [-- CARD OPTIONS]
    pcsc_fixture.py card-stop  --state DIR [--port P] [--timeout S]
    pcsc_fixture.py wait-card  --state DIR [--port P | --reader NAME] [--absent] [--atr HEX]
                               [--timeout S]
    pcsc_fixture.py card-atr   --state DIR [--port P] PROFILE     swap the ATR (out, in)
    pcsc_fixture.py status     --state DIR

Every process is started by this script, recorded in DIR with its PID and start time, and
stopped by exactly that PID. Waits poll with a deadline. Exit status: 0 done, 1 failed or timed
out, 2 usage, 3 another PC/SC service already runs on this machine.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOFTCARD = os.path.join(os.path.dirname(HERE), "softcard", "softcard.py")
SOFTCTL_DIR = os.path.join(os.path.dirname(HERE), "softcard")

PCSCD = "/usr/sbin/pcscd"
VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
SERVICE_SOCKET = "/run/pcscd/pcscd.comm"
SERVICE_PID_FILE = "/run/pcscd/pcscd.pid"
READER_BASE_NAME = "Virtual PCD"
READERS_PER_DRIVER = 2           # the driver opens two slots, on PORT and PORT + 1
POLL_SECONDS = 0.05

EXIT_FAILED = 1
EXIT_OTHER_SERVICE = 3


class Failure(Exception):
    def __init__(self, message, status=EXIT_FAILED):
        super().__init__(message)
        self.status = status


# processes -------------------------------------------------------------------------------

def _stat_fields(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    # the command name is in parentheses and may itself hold spaces or parentheses
    return text[text.rindex(")") + 2:].split()


def start_time(pid):
    fields = _stat_fields(pid)
    return None if fields is None else int(fields[19])


def alive(pid, started=None):
    """Running (not a zombie) and, when given, the same process that was recorded."""
    fields = _stat_fields(pid)
    if fields is None or fields[0] in ("Z", "X"):
        return False
    return started is None or int(fields[19]) == started


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def spawn(argv, log_path):
    """Starts a process that outlives this script, detached from our terminal and pipes."""
    with open(log_path, "ab") as log, open(os.devnull, "rb") as null:
        proc = subprocess.Popen(argv, stdin=null, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True, close_fds=True)
    return proc


def terminate(pid, started, timeout):
    """SIGTERM to exactly that process, then SIGKILL after the deadline; waits for its end."""
    if not alive(pid, started):
        return "not running"
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return "not running"
    if wait_until(lambda: not alive(pid, started), timeout):
        return "stopped"
    if alive(pid, started):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if not wait_until(lambda: not alive(pid, started), 5):
        raise Failure(f"process {pid} did not end after SIGKILL")
    return "killed"


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(POLL_SECONDS)


# state folder ----------------------------------------------------------------------------

def state_file(state, name):
    return os.path.join(state, name)


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def write_json(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def log_tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


# the PC/SC service -----------------------------------------------------------------------

def service_answers():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(SERVICE_SOCKET)
        return True
    except OSError:
        return False
    finally:
        s.close()


def other_pcscd_processes(exclude=()):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in exclude and comm(int(entry)) == "pcscd" \
                and alive(int(entry)):
            pids.append(int(entry))
    return pids


def systemd_units():
    """Active pcscd units, when systemd runs this machine (CI containers often have none)."""
    if not os.path.isdir("/run/systemd/system") or shutil.which("systemctl") is None:
        return []
    active = []
    for unit in ("pcscd.socket", "pcscd.service"):
        r = subprocess.run(["systemctl", "is-active", unit], capture_output=True, text=True)
        if r.stdout.strip() == "active":
            active.append(unit)
    return active


def refuse_if_other_service():
    reasons = []
    units = systemd_units()
    if units:
        reasons.append("systemd units active: " + ", ".join(units))
    pids = other_pcscd_processes()
    if pids:
        reasons.append("pcscd processes running: " + ", ".join(map(str, pids)))
    if service_answers():
        reasons.append(f"{SERVICE_SOCKET} accepts connections")
    if reasons:
        hint = " (stop it first, e.g. 'systemctl stop pcscd.socket pcscd.service')" if units else ""
        raise Failure("another PC/SC service is running: " + "; ".join(reasons) + hint,
                      EXIT_OTHER_SERVICE)
    clear_stale_service_files()


def clear_stale_service_files():
    """A pcscd that died without cleaning up leaves its socket and PID file, and a new pcscd
    refuses to start while that PID still exists, even as a zombie. Nothing answers here."""
    try:
        with open(SERVICE_PID_FILE) as f:
            old = int(f.read().strip() or 0)
    except (OSError, ValueError):
        old = 0
    if old and alive(old):
        raise Failure(f"{SERVICE_PID_FILE} names running process {old}", EXIT_OTHER_SERVICE)
    for path in (SERVICE_SOCKET, SERVICE_PID_FILE):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def port_free(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))   # the driver listens on every interface
        return True
    except OSError:
        return False
    finally:
        s.close()


def reader_names(base):
    return [f"{base} 00 {i:02X}" for i in range(READERS_PER_DRIVER)]


def pcsc_scan(*flags):
    r = subprocess.run(["pcsc_scan", *flags], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=10)
    return r.returncode, r.stdout


def listed_readers():
    rc, out = pcsc_scan("-r")
    if rc != 0:
        return []
    names = []
    for line in out.splitlines():
        number, sep, name = line.partition(": ")
        if sep and number.strip().isdigit():
            names.append(name.strip())
    return names


def card_states():
    """{reader: (state, ATR hex or None)}, state "present", "absent" or "mute", as pcsc_scan
    reports them."""
    rc, out = pcsc_scan("-c", "-n")
    states, reader = {}, None
    if rc != 0:
        return states
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Reader ") and ": " in line:
            reader = line.split(": ", 1)[1]
        elif line.startswith("Card state:") and reader is not None:
            text = line[len("Card state:"):]
            if "Unresponsive" in text or "mute" in text.lower():
                states[reader] = ("mute", None)
            elif "Card inserted" in text:
                states[reader] = ("present", None)
            else:
                states[reader] = ("absent", None)
        elif line.startswith("ATR:") and reader in states:
            states[reader] = (states[reader][0], line[4:].replace(" ", "").upper())
    return states


def cmd_start(args):
    state = os.path.abspath(args.state)
    os.makedirs(state, exist_ok=True)
    info = read_json(state_file(state, "pcscd.json"))
    if info and alive(info["pid"], info["start_time"]):
        raise Failure(f"pcscd {info['pid']} already runs for {state}; stop it first")
    for tool in (PCSCD, "pcsc_scan"):
        if shutil.which(tool) is None:
            raise Failure(f"{tool} is not installed (packages pcscd, pcsc-tools)")
    if not os.path.exists(VPCD_DRIVER):
        raise Failure(f"{VPCD_DRIVER} is missing (package vsmartcard-vpcd)")
    refuse_if_other_service()
    busy = [p for p in range(args.port, args.port + READERS_PER_DRIVER) if not port_free(p)]
    if busy:
        raise Failure("driver ports already in use: " + ", ".join(map(str, busy)))

    conf_dir = state_file(state, "reader.conf.d")
    os.makedirs(conf_dir, exist_ok=True)
    for old in os.listdir(conf_dir):
        os.unlink(os.path.join(conf_dir, old))
    with open(os.path.join(conf_dir, "vpcd"), "w") as f:
        f.write(f'FRIENDLYNAME "{READER_BASE_NAME}"\n'
                f"DEVICENAME   /dev/null:0x{args.port:04X}\n"
                f"LIBPATH      {VPCD_DRIVER}\n"
                f"CHANNELID    0x{args.port:04X}\n")

    log = state_file(state, "pcscd.log")
    proc = spawn([PCSCD, "--foreground", "-c", conf_dir] + (["--apdu", "--debug"] if args.debug else []),
                 log)
    info = {"pid": proc.pid, "start_time": start_time(proc.pid), "port": args.port,
            "readers": reader_names(READER_BASE_NAME), "config": conf_dir, "log": log}
    write_json(state_file(state, "pcscd.json"), info)
    with open(state_file(state, "pcscd.pid"), "w") as f:
        f.write(f"{proc.pid}\n")

    def ready():
        if proc.poll() is not None:
            raise Failure(f"pcscd ended with status {proc.returncode}:\n{log_tail(log)}")
        return service_answers() and set(info["readers"]) <= set(listed_readers())

    if not wait_until(ready, args.timeout):
        terminate(proc.pid, info["start_time"], 5)
        raise Failure(f"pcscd did not offer {', '.join(info['readers'])} within "
                      f"{args.timeout} s:\n{log_tail(log)}")
    print(f"pcscd {proc.pid} serves {', '.join(info['readers'])} (driver ports {args.port}, "
          f"{args.port + 1})")
    return 0


def cmd_stop(args):
    state = os.path.abspath(args.state)
    # cards first: they would otherwise keep retrying the driver port
    status = cmd_card_stop(argparse.Namespace(state=state, port=None, timeout=args.timeout))
    info = read_json(state_file(state, "pcscd.json"))
    if not info:
        print(f"no pcscd recorded in {state}")
        return status
    outcome = terminate(info["pid"], info["start_time"], args.timeout)
    for name in ("pcscd.json", "pcscd.pid"):
        try:
            os.unlink(state_file(state, name))
        except FileNotFoundError:
            pass
    print(f"pcscd {info['pid']}: {outcome}")
    return status


# soft cards ------------------------------------------------------------------------------

def card_record(state, port):
    return state_file(state, f"card-{port}.json")


def reader_for_port(state, port):
    info = read_json(state_file(state, "pcscd.json"))
    if not info:
        return None
    index = port - info["port"]
    return info["readers"][index] if 0 <= index < len(info["readers"]) else None


def control_request(path, req, timeout=5.0):
    sys.path.insert(0, SOFTCTL_DIR)
    from control import request  # the soft card's own client
    return request(path, req, timeout)


def cmd_card_start(args, card_args):
    state = os.path.abspath(args.state)
    os.makedirs(state, exist_ok=True)
    record = card_record(state, args.port)
    old = read_json(record)
    if old and alive(old["pid"], old["start_time"]):
        raise Failure(f"soft card {old['pid']} already runs on port {args.port}")
    control = state_file(state, f"card-{args.port}.sock")
    log = state_file(state, f"card-{args.port}.log")
    proc = spawn(["/usr/bin/python3", SOFTCARD, "--port", str(args.port), "--control", control]
                 + card_args, log)
    info = {"pid": proc.pid, "start_time": start_time(proc.pid), "port": args.port,
            "control": control, "log": log, "reader": reader_for_port(state, args.port)}
    write_json(record, info)

    def control_up():
        if proc.poll() is not None:
            raise Failure(f"soft card ended with status {proc.returncode}:\n{log_tail(log)}")
        try:
            return control_request(control, {"cmd": "status"}, 1.0).get("ok", False)
        except OSError:
            return False

    if not wait_until(control_up, args.timeout):
        terminate(proc.pid, info["start_time"], 5)
        raise Failure(f"soft card did not open {control} within {args.timeout} s")
    if not args.no_wait and "--removed" not in card_args and info["reader"]:
        if not wait_for_state(info["reader"], "present", args.timeout):
            raise Failure(f"pcscd did not report a card in {info['reader']} within "
                          f"{args.timeout} s (states: {card_states()})")
    print(f"soft card {proc.pid} on port {args.port}"
          + (f" ({info['reader']})" if info["reader"] else "") + f", control {control}")
    return 0


def cmd_card_stop(args):
    state = os.path.abspath(args.state)
    if args.port is not None:
        records = [card_record(state, args.port)]
    else:
        records = sorted(os.path.join(state, n) for n in os.listdir(state)
                         if n.startswith("card-") and n.endswith(".json")) \
            if os.path.isdir(state) else []
    for record in records:
        info = read_json(record)
        if not info:
            continue
        outcome = terminate(info["pid"], info["start_time"], args.timeout)
        os.unlink(record)
        print(f"soft card {info['pid']} (port {info['port']}): {outcome}")
    return 0


def wait_for_state(reader, wanted, timeout, atr=None):
    def reached():
        state, shown = card_states().get(reader, ("absent", None))
        return state == wanted and (atr is None or shown == atr)
    return wait_until(reached, timeout)


def reader_of(args, state):
    reader = args.reader or reader_for_port(state, args.port)
    if reader is None:
        raise Failure("no reader: give --reader, or --port of a pcscd started with this state")
    return reader


def cmd_wait_card(args):
    state = os.path.abspath(args.state)
    reader = reader_of(args, state)
    wanted = "absent" if args.absent else "present"
    atr = args.atr.replace(" ", "").upper() if args.atr else None
    if not wait_for_state(reader, wanted, args.timeout, atr):
        raise Failure(f"{reader} is not {wanted}{' with ATR ' + atr if atr else ''} after "
                      f"{args.timeout} s (states: {card_states()})")
    print(f"{reader}: {wanted}" + (f", ATR {atr}" if atr else ""))
    return 0


def cmd_card_atr(args):
    """Swaps the card's ATR the way a person swaps cards: out, seen out, new ATR, in, seen in.
    pcscd reads an ATR when it powers a card up, and may miss a removal that is shorter than
    its polling, so each step waits for pcscd to report it."""
    state = os.path.abspath(args.state)
    reader = reader_of(args, state)
    info = read_json(card_record(state, args.port))
    if not info or not alive(info["pid"], info["start_time"]):
        raise Failure(f"no soft card runs on port {args.port}")

    def ask(req):
        answer = control_request(info["control"], req)
        if not answer.get("ok"):
            raise Failure(f"soft card refused {req}: {answer.get('error')}")
        return answer

    ask({"cmd": "remove"})
    if not wait_for_state(reader, "absent", args.timeout):
        raise Failure(f"{reader} still shows a card after {args.timeout} s")
    atr = ask({"cmd": "atr", "atr": args.profile})["atr"]
    ask({"cmd": "insert"})
    if not wait_for_state(reader, "present", args.timeout, atr):
        raise Failure(f"{reader} does not show ATR {atr} after {args.timeout} s "
                      f"(states: {card_states()})")
    print(f"{reader}: present, ATR {atr}")
    return 0


def cmd_status(args):
    state = os.path.abspath(args.state)
    out = {"pcscd": None, "cards": []}
    info = read_json(state_file(state, "pcscd.json"))
    if info:
        info["running"] = alive(info["pid"], info["start_time"])
        out["pcscd"] = info
    if os.path.isdir(state):
        for n in sorted(os.listdir(state)):
            if n.startswith("card-") and n.endswith(".json"):
                card = read_json(os.path.join(state, n))
                if card:
                    card["running"] = alive(card["pid"], card["start_time"])
                    out["cards"].append(card)
    out["card_states"] = {r: {"state": st, "atr": atr}
                          for r, (st, atr) in card_states().items()} if service_answers() else {}
    print(json.dumps(out, indent=2))
    return 0


def main(argv):
    # everything after "--" belongs to the soft card
    card_args = []
    if "--" in argv:
        i = argv.index("--")
        argv, card_args = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    sub = p.add_subparsers(dest="command", required=True)

    def add(name, timeout, port_default=40001):
        s = sub.add_parser(name)
        s.add_argument("--state", required=True, help="folder for configuration, PIDs and logs")
        s.add_argument("--timeout", type=float, default=timeout, help="deadline in seconds")
        if port_default is not False:
            s.add_argument("--port", type=int, default=port_default)
        return s

    s = add("start", 20)
    s.add_argument("--debug", action="store_true", help="pcscd logs APDUs and debug lines")
    add("stop", 10, port_default=False)
    s = add("card-start", 20)
    s.add_argument("--no-wait", action="store_true",
                   help="do not wait for pcscd to report the card present")
    add("card-stop", 10, port_default=None)
    s = add("wait-card", 20, port_default=40001)
    s.add_argument("--reader", help="reader name (default: the reader of --port)")
    s.add_argument("--absent", action="store_true", help="wait until no card is present")
    s.add_argument("--atr", help="also wait for this ATR (hex)")
    s = add("card-atr", 20, port_default=40001)
    s.add_argument("--reader", help="reader name (default: the reader of --port)")
    s.add_argument("profile", help="ATR profile name or hex, as the soft card's --atr")
    add("status", 10, port_default=False)
    args = p.parse_args(argv)
    if card_args and args.command != "card-start":
        p.error("options after -- are for card-start only")
    try:
        if args.command == "start":
            return cmd_start(args)
        if args.command == "stop":
            return cmd_stop(args)
        if args.command == "card-start":
            return cmd_card_start(args, card_args)
        if args.command == "card-stop":
            return cmd_card_stop(args)
        if args.command == "wait-card":
            return cmd_wait_card(args)
        if args.command == "card-atr":
            return cmd_card_atr(args)
        return cmd_status(args)
    except Failure as e:
        print(f"pcsc_fixture {args.command}: {e}", file=sys.stderr)
        return e.status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
