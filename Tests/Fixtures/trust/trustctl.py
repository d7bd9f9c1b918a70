#!/usr/bin/python3
"""Starts and stops the loopback trust-service peers, each by its own PID.

    trustctl.py start --state DIR [--name NAME] [--wait S] PEER [PEER OPTIONS...]
    trustctl.py stop  --state DIR NAME [NAME...]
    trustctl.py url   --state DIR NAME
    trustctl.py port  --state DIR NAME [--refused]
    trustctl.py mode  --state DIR NAME MODE [--delay S] [--http-status N]

PEER is tsa, ocsp, crl or hostile; NAME defaults to PEER (use --name to run
two of a kind).  start returns once the peer's port file exists and a connect
succeeds, and prints the peer's base URL.  Per NAME the state folder holds:

    NAME.pid  NAME.port  NAME.url     written by start, removed by stop
    NAME.out                          the peer's standard output and error
    NAME.requests/                    numbered request log (emptied by start)
    NAME.work/                        openssl's files (tsa, ocsp)
    NAME.refused-port                 hostile: a port that refuses connects
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = {"tsa": "tsa.py", "ocsp": "ocsp.py", "crl": "crl.py", "hostile": "hostile.py"}
NAME_PATTERN = re.compile(r"^[A-Za-z0-9_-]{1,64}$")


class Failure(Exception):
    pass


def state_file(state, name, suffix):
    return os.path.join(state, name + suffix)


def check_name(name):
    if not NAME_PATTERN.match(name):
        raise Failure(f"bad peer name {name!r} (letters, digits, - and _ only)")
    return name


def read_int(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (FileNotFoundError, ValueError):
        return None


def process_state(pid):
    """'alive', 'gone' or 'zombie'."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except FileNotFoundError:
        return "gone"
    # The state letter follows the parenthesised command name.
    return "zombie" if stat[stat.rindex(")") + 2] in "ZX" else "alive"


def is_our_peer(pid, state, name):
    """True when pid runs the peer started for this state folder and name."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
    except FileNotFoundError:
        return False
    port_file = os.fsencode(state_file(state, name, ".port"))
    return port_file in argv and process_state(pid) == "alive"


def wait_gone(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process_state(pid) != "alive":
            return True
        time.sleep(0.05)
    return process_state(pid) != "alive"


def can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0):
            return True
    except OSError:
        return False


def remove_run_files(state, name):
    for suffix in (".pid", ".port", ".url", ".refused-port"):
        try:
            os.unlink(state_file(state, name, suffix))
        except FileNotFoundError:
            pass


def start(args):
    state = os.path.abspath(args.state)
    name = check_name(args.name or args.peer)
    os.makedirs(state, exist_ok=True)
    pid_file = state_file(state, name, ".pid")
    old = read_int(pid_file)
    if old is not None and is_our_peer(old, state, name):
        raise Failure(f"{name} already runs as pid {old}; "
                      f"stop it first: trustctl.py stop --state {state} {name}")
    remove_run_files(state, name)
    log_dir = state_file(state, name, ".requests")
    shutil.rmtree(log_dir, ignore_errors=True)
    os.makedirs(log_dir)

    options = list(args.options)
    if options[:1] == ["--"]:
        options = options[1:]
    argv = [sys.executable, os.path.join(HERE, PEERS[args.peer]), *options,
            "--port-file", state_file(state, name, ".port"), "--log-dir", log_dir]
    if args.peer in ("tsa", "ocsp"):
        argv += ["--work-dir", state_file(state, name, ".work")]
    if args.peer == "hostile":
        argv += ["--refused-port-file", state_file(state, name, ".refused-port")]

    with open(state_file(state, name, ".out"), "wb") as out:
        # Own session and no inherited pipes: the caller (CTest) must not wait
        # for the peer's output to end.
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT, cwd=state,
                                 start_new_session=True, close_fds=True)
    with open(pid_file, "w") as f:
        f.write(f"{child.pid}\n")

    deadline = time.monotonic() + args.wait
    port = None
    while time.monotonic() < deadline:
        if child.poll() is not None:
            remove_run_files(state, name)
            raise Failure(f"{name} exited with status {child.returncode}:\n"
                          + tail(state_file(state, name, ".out")))
        port = read_int(state_file(state, name, ".port"))
        if port is not None and can_connect(port):
            break
        time.sleep(0.05)
    else:
        child.kill()
        child.wait()
        remove_run_files(state, name)
        raise Failure(f"{name} did not listen within {args.wait} s:\n"
                      + tail(state_file(state, name, ".out")))
    url = f"http://127.0.0.1:{port}/"
    with open(state_file(state, name, ".url"), "w") as f:
        f.write(url + "\n")
    print(url)


def tail(path, lines=30):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except FileNotFoundError:
        return ""


def stop(args):
    state = os.path.abspath(args.state)
    failed = False
    for name in args.names:
        check_name(name)
        pid = read_int(state_file(state, name, ".pid"))
        if pid is None:
            print(f"{name}: not running")
            continue
        if not is_our_peer(pid, state, name):
            print(f"{name}: pid {pid} is gone (or no longer ours)")
            remove_run_files(state, name)
            continue
        os.kill(pid, signal.SIGTERM)
        if not wait_gone(pid, 10.0):
            os.kill(pid, signal.SIGKILL)
            if not wait_gone(pid, 5.0):
                print(f"{name}: pid {pid} does not end", file=sys.stderr)
                failed = True
                continue
        remove_run_files(state, name)
        print(f"{name}: stopped pid {pid}")
    if failed:
        raise Failure("some peers did not stop")


def port_of(state, name, refused=False):
    path = state_file(os.path.abspath(state), check_name(name),
                      ".refused-port" if refused else ".port")
    port = read_int(path)
    if port is None:
        raise Failure(f"no port recorded in {path}")
    return port


def show_url(args):
    print(f"http://127.0.0.1:{port_of(args.state, args.name)}/")


def show_port(args):
    print(port_of(args.state, args.name, args.refused))


def set_mode(args):
    query = {"name": args.mode}
    if args.delay is not None:
        query["delay"] = repr(args.delay)
    if args.http_status is not None:
        query["status"] = str(args.http_status)
    url = (f"http://127.0.0.1:{port_of(args.state, args.name)}/_mode?"
           + urllib.parse.urlencode(query))
    # Loopback only: never through a proxy from the environment.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(url, timeout=10) as reply:
            print(json.dumps(json.loads(reply.read())))
    except urllib.error.HTTPError as e:
        raise Failure(f"mode refused: {e.read().decode(errors='replace').strip()}")


def main():
    parser = argparse.ArgumentParser(
        description="Start and stop the loopback trust-service peers.",
        epilog=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("start", help="start a peer in the background")
    p.add_argument("--state", required=True)
    p.add_argument("--name")
    p.add_argument("--wait", type=float, default=30.0,
                   help="seconds to wait for the peer to listen (default 30)")
    p.add_argument("peer", choices=sorted(PEERS))
    p.add_argument("options", nargs=argparse.REMAINDER,
                   help="options for the peer, e.g. --pki DIR --mode reject")
    p.set_defaults(run=start)

    p = sub.add_parser("stop", help="stop peers by their recorded PIDs")
    p.add_argument("--state", required=True)
    p.add_argument("names", nargs="+")
    p.set_defaults(run=stop)

    p = sub.add_parser("url", help="print a running peer's base URL")
    p.add_argument("--state", required=True)
    p.add_argument("name")
    p.set_defaults(run=show_url)

    p = sub.add_parser("port", help="print a running peer's port")
    p.add_argument("--state", required=True)
    p.add_argument("--refused", action="store_true",
                   help="hostile: the port that refuses connections")
    p.add_argument("name")
    p.set_defaults(run=show_port)

    p = sub.add_parser("mode", help="switch a tsa or ocsp peer's mode")
    p.add_argument("--state", required=True)
    p.add_argument("--delay", type=float)
    p.add_argument("--http-status", type=int)
    p.add_argument("name")
    p.add_argument("mode")
    p.set_defaults(run=set_mode)

    args = parser.parse_args()
    try:
        args.run(args)
    except Failure as e:
        print(f"trustctl: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
