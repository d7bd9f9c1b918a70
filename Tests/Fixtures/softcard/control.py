"""Control channel: a Unix stream socket, one JSON object per line each way.

Every request is {"cmd": NAME, ...}; every answer carries "ok" (and "error" when false).
See README.md for the commands.
"""

import json
import os
import socket
import socketserver
import stat
import threading

import atrs
from apdu import unhex
from faults import parse_rule, rule_from_dict


class ControlError(Exception):
    pass


class Controller:
    def __init__(self, card, link):
        self.card = card
        self.link = link

    def execute(self, request: dict) -> dict:
        if not isinstance(request, dict) or not isinstance(request.get("cmd"), str):
            raise ControlError('a request is a JSON object with a "cmd" text')
        method = getattr(self, "cmd_" + request["cmd"].replace("-", "_"), None)
        if method is None:
            raise ControlError(f"unknown cmd {request['cmd']!r}")
        answer = method(request) or {}
        answer["ok"] = True
        return answer

    def cmd_status(self, _req):
        return {"inserted": self.link.inserted, "connected": self.link.connected,
                "connections": self.link.connections, "port": self.link.port,
                "pid": os.getpid(), "card": self.card.status()}

    def cmd_remove(self, _req):
        self.link.set_inserted(False)

    def cmd_insert(self, _req):
        self.link.set_inserted(True)

    def cmd_atr(self, req):
        try:
            profile = atrs.resolve(str(req.get("atr", req.get("profile", ""))))
        except ValueError as e:
            raise ControlError(str(e)) from None
        with self.card.lock:
            self.card.profile = profile
        return {"profile": profile.name, "atr": profile.atr.hex().upper()}

    cmd_profile = cmd_atr

    def cmd_fault(self, req):
        try:
            if isinstance(req.get("rule"), dict):
                rule = rule_from_dict(req["rule"])
            elif isinstance(req.get("compact"), str):
                rule = parse_rule(req["compact"])
            else:
                raise ControlError('fault takes "rule" (object) or "compact" (compact text)')
        except (ValueError, KeyError, IndexError) as e:
            raise ControlError(f"bad fault rule: {e}") from None
        with self.card.lock:
            self.card.faults.add(rule)
        return {"id": rule.id, "rule": rule.to_dict()}

    def cmd_clear_faults(self, req):
        with self.card.lock:
            removed = self.card.faults.remove(req.get("id"))
        return {"removed": removed}

    def cmd_faults(self, _req):
        with self.card.lock:
            return {"faults": self.card.faults.describe()}

    def cmd_log(self, req):
        entries = self.card.log_entries(int(req.get("since", 0)), bool(req.get("apdus_only")))
        return {"entries": entries, "last_seq": self.card.status()["last_seq"]}

    def cmd_clear_log(self, _req):
        self.card.clear_log()

    def cmd_chunk(self, req):
        size = int(req.get("size", 0))
        if size < 0:
            raise ControlError("chunk size must not be negative")
        with self.card.lock:
            self.card.chunk = size
        return {"chunk": size}

    def cmd_file(self, req):
        path = req.get("path")
        if not isinstance(path, str):
            raise ControlError('file takes "path", e.g. "GENERIC/0001"')
        if "hex" in req:
            content = unhex(str(req["hex"]))
        elif "from" in req:
            with open(str(req["from"]), "rb") as f:
                content = f.read()
        else:
            raise ControlError('file takes "hex" or "from"')
        try:
            with self.card.lock:
                ef = self.card.fs.set_file(path, content)
        except ValueError as e:
            raise ControlError(str(e)) from None
        return {"size": ef.size}

    def cmd_files(self, _req):
        with self.card.lock:
            return {"files": self.card.fs.describe()}

    def cmd_handler(self, req):
        for h in self.card.handlers:
            if h.name == req.get("name"):
                with self.card.lock:
                    answer = h.control(req)
                if answer is None:
                    raise ControlError(f"handler {h.name!r} does not understand this request")
                return answer
        raise ControlError(f"no handler named {req.get('name')!r}")

    def cmd_shutdown(self, _req):
        self.link.stop()


class _Session(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            if not line.strip():
                continue
            try:
                answer = self.server.controller.execute(json.loads(line))
            except (ControlError, ValueError, TypeError, OSError) as e:
                answer = {"ok": False, "error": str(e)}
            self.wfile.write((json.dumps(answer) + "\n").encode())
            self.wfile.flush()


class _Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def _remove_stale(path: str) -> None:
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISSOCK(st.st_mode):
        raise SystemExit(f"control path {path} exists and is not a socket")
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
    except (ConnectionRefusedError, FileNotFoundError):
        os.unlink(path)
        return
    finally:
        probe.close()
    raise SystemExit(f"control path {path} is served by another process")


class ControlServer:
    def __init__(self, path: str, controller: Controller):
        self.path = path
        _remove_stale(path)
        old = os.umask(0o077)
        try:
            self.server = _Server(path, _Session)
        finally:
            os.umask(old)
        self.server.controller = controller
        self.thread = threading.Thread(target=self.server.serve_forever, name="control",
                                       daemon=True)

    def start(self):
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


def request(path: str, req: dict, timeout: float = 10.0) -> dict:
    """One request over a fresh connection (used by softctl and the tests)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall((json.dumps(req) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)
