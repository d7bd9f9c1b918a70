#!/usr/bin/env python3
"""A stand-in bridge on 127.0.0.1, for the kit's own tests only.

It answers the bridge's wire (admission by Origin or the client marker, the Host check, CORS
answers, 201 + Location + sessionId, the held poll, error headers, the JSON and XML forms) so
that the pages, the browser driver and the native client can be checked without the real
server. It signs nothing: a "signature" is a marker appended to the bytes. Every answered
request is logged as one JSON line, so a test can see what reached it.

    stub.py --state DIR --allow ORIGIN [--allow ORIGIN]... [--portal-host NAME] [--pin PIN]
            [--certificate FILE]... [--hold SECONDS] [--no-host-check]

Prints {"http": PORT, "https": PORT} once both listeners run, then serves until killed.
"""

import argparse
import base64
import binascii
import hashlib
import json
import os
import re
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testcert  # noqa: E402

MARKER = "velmora"
MARKER_VALUE = "KplbocrIjkqbByonxj"
GREETING = "Velmora bridge"
CORS_HEADERS = "Origin, x-requested-with, content-type, accept, error, Location"
REASONS = {200: "OK", 201: "Created", 303: "See Other", 400: "Bad Request", 401: "Unauthorized",
           403: "Forbidden", 404: "Not Found", 500: "Internal Server Error"}
MAX_REQUEST = 64 * 1024 * 1024
FILE_SYSTEM_PATHS = ("/sign/pdf", "/sign/file", "/verify/pdf")
STUB_SIGNATURE = b"\n%stub signature\n"


# ---- answers ---------------------------------------------------------------------------------

def answer(status, body, ctype, allowed=None, extra=()):
    data = body.encode("utf-8")
    lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "OK")), "Content-Type: " + ctype,
             "Content-Length: %d" % len(data)]
    if allowed is not None:
        lines += ["Access-Control-Allow-Origin: " + allowed, "Access-Control-Allow-Headers: " + CORS_HEADERS,
                  "Access-Control-Expose-Headers: " + CORS_HEADERS]
    lines.append("Connection: close")
    lines += list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + data


def json_answer(status, obj, allowed=None, extra=()):
    return answer(status, json.dumps(obj, separators=(",", ":")), "application/json", allowed, extra)


def json_escaped(text):
    return json.dumps(text)[1:-1].replace("/", "\\/")


def xml_escaped(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def header_safe(text):
    return "".join(c if 0x20 <= ord(c) <= 0x7F else " " for c in text)


def verdict(session, root, valid):
    session["ctype"] = "application/xml"
    session["payload"] = "<%s><valid>%s</valid></%s>" % (root, "true" if valid else "false", root)


# ---- request pieces --------------------------------------------------------------------------

def header_values(lines, name):
    prefix = name.lower() + ":"
    return [line[len(prefix):].strip() for line in lines if line.lower().startswith(prefix)]


def query_parameters(target):
    pieces = [p for p in target.split("?", 1) if p]
    if len(pieces) < 2:
        return {}
    out = {}
    for piece in [p for p in pieces[1].split("&") if p]:
        key, eq, value = piece.partition("=")
        if not key:
            continue
        if eq:
            try:
                value = urllib.parse.unquote(value, errors="strict")
            except UnicodeDecodeError:
                pass
        out[key] = value
    return out


def xml_text(body, element):
    text = body.decode("utf-8", "replace")
    start = text.find("<%s>" % element)
    if start < 0:
        return None
    start += len(element) + 2
    end = text.find("</%s>" % element, start)
    return None if end < 0 else text[start:end]


def xml_texts(body, element):
    return re.findall("<%s>([^<]*)</%s>" % (element, element), body.decode("utf-8", "replace"))


def json_object(body):
    try:
        obj = json.loads(body.decode("utf-8", "replace"))
    except ValueError:
        return {}
    return obj if isinstance(obj, dict) else {}


def strict_base64(text):
    if not isinstance(text, str):
        return None
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None


def page_certificate(obj):
    cert = obj.get("certificate")
    if isinstance(cert, dict) and isinstance(cert.get("certificateBase64"), str) and cert["certificateBase64"]:
        return strict_base64(cert["certificateBase64"])
    return None


def derived_pdf_output(original):
    folder, sep, last = original.rpartition("/")
    last = last.replace(".pdf", "-signed.pdf") if ".pdf" in last else last + "-signed.pdf"
    return folder + sep + last


# ---- certificates ----------------------------------------------------------------------------

def read_certificate(path):
    with open(path, "rb") as f:
        raw = f.read()
    if raw.startswith(b"-----BEGIN"):
        body = b"".join(line for line in raw.splitlines() if line and not line.startswith(b"-----"))
        raw = base64.b64decode(body)
    names = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-issuer", "-nameopt", "RFC2253"],
                           input=raw, check=True, capture_output=True).stdout.decode()
    subject = re.search(r"^subject=(.*)$", names, re.M).group(1).strip()
    issuer = re.search(r"^issuer=(.*)$", names, re.M).group(1).strip()
    cn = re.search(r"(?:^|,)CN=([^,]*)", subject)
    return {"der": raw, "subject": subject, "issuer": issuer, "holder": cn.group(1) if cn else subject}


def certificate_model(certs):
    entries = []
    for i, c in enumerate(certs):
        entries.append({
            "certificateId": hashlib.sha1(c["der"]).hexdigest(),
            "label": c["holder"] + uuid.uuid4().hex[:4],
            "providerId": "libbit4xpki.dylib-%d" % i,
            "policy": "1.2.498.3.32.1.1",
            "certificateName": c["holder"] + " (null) (1.2.498.3.32.1.1)",
            "subjectDN": c["subject"],
            "issuerDN": c["issuer"],
            "certificateAuthority": False,
            "trusted": True,
            "verified": 0,
            "privateKeyPresent": True,
            "certificateBase64": base64.b64encode(c["der"]).decode(),
        })
    return json.dumps({"certificateModel": entries}, separators=(",", ":"))


# ---- the stub --------------------------------------------------------------------------------

class JobFailed(Exception):
    pass


class Stub:
    def __init__(self, args):
        self.allow = set(args.allow)
        self.portal = args.portal_host
        self.pin = args.pin
        self.hold = args.hold
        self.host_check = not args.no_host_check
        self.certs = [read_certificate(p) for p in args.certificate]
        self.ports = {}
        self.cond = threading.Condition()
        self.sessions = {}  # id -> session dict
        self.waiters = {}  # id -> list of slots
        self.pin_sessions = {}  # id -> (pin, origin header)
        self.log_lock = threading.Lock()
        self.log_path = os.path.join(args.state, "stub-log.jsonl")
        open(self.log_path, "w").close()

    def log(self, record):
        with self.log_lock, open(self.log_path, "a") as f:
            f.write(json.dumps(record) + "\n")

    def own_origin(self, secure):
        host = self.portal or "127.0.0.1"
        return ("https://" if secure else "http://") + host + ":%d" % self.ports["https" if secure else "http"]

    # One request, already framed: returns the answer bytes.
    def route(self, raw, secure, record):
        end = raw.find(b"\r\n\r\n")
        head, body = raw[:end].decode("utf-8", "replace"), raw[end + 4:]
        lines = [line for line in head.split("\r\n") if line]
        request_line = lines[0].split() if lines else []
        if len(request_line) < 2 or not request_line[1].startswith("/"):
            return answer(400, "", "text/plain")
        lengths = header_values(lines[1:], "content-length")
        if (header_values(lines[1:], "transfer-encoding") or len(lengths) > 1
                or (lengths and not re.fullmatch(r"[0-9]+", lengths[0]))
                or (int(lengths[0]) if lengths else 0) != len(body)):
            return answer(400, "", "text/plain")
        method, target = request_line[0], request_line[1]
        path = target.split("?", 1)[0]
        query = query_parameters(target)
        origins = header_values(lines[1:], "origin")
        origin = origins[0] if origins else None
        markers = header_values(lines[1:], MARKER)
        marker = markers[0] if markers else None
        fetch_site = bool(header_values(lines[1:], "sec-fetch-site"))
        hosts = header_values(lines[1:], "host")
        record.update(method=method, path=path, origin=origin, marker=marker, secFetchSite=fetch_site,
                      host=hosts[0] if len(hosts) == 1 else hosts, secure=secure)

        # A rebound name reaches this port with the attacker's Host: only our own names pass.
        port = self.ports["https" if secure else "http"]
        names = {"127.0.0.1", "localhost"} | ({self.portal.lower()} if self.portal else set())
        if self.host_check and (len(hosts) != 1 or hosts[0].lower() not in {"%s:%d" % (n, port) for n in names}):
            return json_answer(403, {"error": "host not allowed"})

        if origin:
            admitted, allowed, native = origin in self.allow, origin, False
        elif origin == "":
            admitted, allowed, native = marker == MARKER_VALUE, "", False
        else:
            admitted, allowed, native = marker == MARKER_VALUE, "*", True
        if not admitted:
            return json_answer(403, {"error": "origin not allowed"})

        if method == "OPTIONS":
            return answer(200, "", "text/plain", allowed,
                          ["Access-Control-Allow-Methods: GET, POST, OPTIONS", "Access-Control-Allow-Private-Network: true"])
        if any(path == p or path.startswith(p + "/") for p in FILE_SYSTEM_PATHS) and (not native or fetch_site):
            return json_answer(403, {"error": "filesystem routes require a native client"}, allowed)

        own = self.own_origin(secure)
        use = query.get("use_pin_session")
        keep = query.get("keep_pin_session") == "1"
        if method == "GET" and path == "/hello":
            return answer(200, GREETING, "text/plain", allowed)
        if method == "POST" and path == "/certificates/refresh":
            return answer(200, "", "application/json", allowed)
        if method == "GET" and path in ("/certificates", "/certificates/"):
            return answer(200, certificate_model(self.certs), "application/json", allowed)
        if method == "POST" and path == "/sign/data":
            return self.data_route(body, origin, allowed, own, use, record)
        if method == "POST" and path == "/sign/pdf":
            return self.pdf_route(body, origin, allowed, own, use, record)
        if method == "POST" and path == "/sign/file":
            return self.file_route(body, origin, allowed, own, use, record)
        if method == "POST" and path == "/sign/file/verify":
            return self.file_verify_route(body, allowed, own, record)
        if method == "POST" and path in ("/verify/pdf", "/sign/pdf/verify"):
            return self.pdf_verify_route(body, allowed, own, record)
        if method == "GET" and path.startswith(("/sign/data/PKCS11/", "/sign/pdf/PKCS11/", "/sign/file/PKCS11/",
                                                "/sign/file/verify/", "/sign/pdf/verify/")):
            return self.poll(path, allowed, keep, record)
        return json_answer(404, {"error": "not found"}, allowed)

    # ---- sessions --------------------------------------------------------------------------

    def open_session(self, allowed, own, prefix, suffix, job):
        sid = uuid.uuid4().hex.upper()[:24]
        with self.cond:
            self.sessions[sid] = {"origin": allowed, "ready": False}
        threading.Thread(target=self.run_job, args=(sid, allowed, job), daemon=True).start()
        return sid, answer(201, "", "text/plain", allowed,
                           ["Location: " + own + prefix + sid + suffix, "sessionId: " + sid])

    def run_job(self, sid, allowed, job):
        session = {"origin": allowed, "ready": True, "ctype": "application/json", "error": None, "payload": ""}
        job(sid, session)
        # Held open a little, or until a second poller joins, so that pages really wait on a pending session.
        deadline = time.monotonic() + self.hold
        with self.cond:
            self.cond.wait_for(lambda: len(self.waiters.get(sid, [])) >= 2 or time.monotonic() >= deadline,
                               timeout=self.hold)
            waiting = self.waiters.pop(sid, [])
            if waiting:
                del self.sessions[sid]
                for slot in waiting:
                    slot["session"] = session
                self.cond.notify_all()
            else:
                self.sessions[sid] = session

    def poll(self, path, allowed, keep, record):
        pieces = [p for p in path.split("/") if p]
        sid = pieces[3] if len(pieces) > 3 else ""
        with self.cond:
            session = self.sessions.get(sid)
            if session is None or session["origin"] != allowed:
                return json_answer(404, {"error": "unknown session"}, allowed, ["error: unknown session"])
            if session["ready"]:
                del self.sessions[sid]
                record["held"] = False
            else:
                slot = {}
                self.waiters.setdefault(sid, []).append(slot)
                self.cond.notify_all()
                record["held"] = True
                self.cond.wait_for(lambda: "session" in slot)
                session = slot["session"]
            if not keep:
                self.pin_sessions.pop(sid, None)
        extra = ["error: " + header_safe(session["error"])] if session["error"] is not None else []
        return answer(400 if extra else 200, session["payload"], session["ctype"], allowed, extra)

    def fail(self, session, message, xml=False):
        session["error"] = message
        session["payload"] = "<error>%s</error>" % xml_escaped(message) if xml else '{"error":"%s"}' % json_escaped(message)

    def check_pin(self, pin, use, origin):
        stored = self.pin_sessions.get(use) if use else None
        if stored and stored[1] == origin:
            return stored[0]
        if not 4 <= len(pin) <= 8:
            raise JobFailed("PIN must be 4-8 characters")
        if pin != self.pin:
            raise JobFailed("Wrong PIN (stub)")
        return pin

    # ---- routes ----------------------------------------------------------------------------

    def data_route(self, body, origin, allowed, own, use, record):
        obj = json_object(body)
        data = strict_base64(obj.get("data")) if obj else None
        if data is None:
            return json_answer(400, {"error": "missing data"}, allowed)
        pin = obj.get("pin") if isinstance(obj.get("pin"), str) else ""
        ctype = obj.get("contentType") if isinstance(obj.get("contentType"), str) else ""
        record["request"] = {k: v for k, v in obj.items() if k not in ("data", "pin")}
        record["request"].update(dataBytes=len(data), pinIncluded=bool(pin), certificate=page_certificate(obj) is not None,
                                 usePinSession=use)

        def job(sid, session):
            try:
                used = self.check_pin(pin, use, origin)
                if ctype.lower() == "pdf":
                    out = data + STUB_SIGNATURE
                else:
                    out = b"<stub-xades>" + base64.b64encode(data) + b"</stub-xades>"
                session["payload"] = '{"base64File":"%s"}' % base64.b64encode(out).decode()
                with self.cond:
                    self.pin_sessions[sid] = (used, origin)
            except JobFailed as e:
                self.fail(session, str(e))

        return self.open_session(allowed, own, "/sign/data/PKCS11/", "/Any", job)[1]

    def pdf_route(self, body, origin, allowed, own, use, record):
        obj = json_object(body)
        form = "json"
        if not obj and b"originalFile" in body:
            form = "xml"
            obj = {k: xml_text(body, k) or "" for k in ("originalFile", "signedFile", "pin")}
            cert = xml_text(body, "certificateBase64")
            if cert:
                obj["certificate"] = {"certificateBase64": cert}
        original = obj.get("originalFile")
        if not isinstance(original, str) or not original:
            return json_answer(400, {"error": "missing originalFile"}, allowed)
        signed = obj.get("signedFile") if isinstance(obj.get("signedFile"), str) and obj.get("signedFile") else None
        pin = obj.get("pin") if isinstance(obj.get("pin"), str) else ""
        output = signed or derived_pdf_output(original)
        record["request"] = {"form": form, "originalFile": original, "signedFile": signed, "pinIncluded": bool(pin),
                             "certificate": page_certificate(obj) is not None}

        def job(sid, session):
            try:
                self.check_pin(pin, use, origin)
                if not os.path.isfile(original):
                    raise JobFailed("No such file (stub): " + original)
                session["payload"] = '{"path":"%s"}' % json_escaped(output)
            except JobFailed as e:
                self.fail(session, str(e))

        return self.open_session(allowed, own, "/sign/pdf/PKCS11/", "", job)[1]

    def file_route(self, body, origin, allowed, own, use, record):
        obj = json_object(body)
        form = "json" if obj else "xml"

        def field(name):
            value = obj.get(name)
            return value if isinstance(value, str) else xml_text(body, name)

        files = obj.get("filesToSign")
        if not (isinstance(files, list) and all(isinstance(f, str) for f in files)):
            files = xml_texts(body, "filesToSign")
        if not files:
            return json_answer(400, {"error": "missing filesToSign"}, allowed)
        cert = obj.get("certificate")
        cert_b64 = cert.get("certificateBase64") if isinstance(cert, dict) else xml_text(body, "certificateBase64")
        request = {"form": form, "filesToSign": files, "signFormat": field("signFormat"), "type": field("type"),
                   "destinationFile": field("destinationFile"), "signAlgorithm": field("signAlgorithm"),
                   "pinIncluded": bool(field("pin")), "certificate": bool(cert_b64)}
        record["request"] = request
        pin = field("pin") or ""
        output = request["destinationFile"] or files[0] + ".xades"

        def job(sid, session):
            session["ctype"] = "application/json" if form == "json" else "application/xml"
            try:
                self.check_pin(pin, use, origin)
                for f in files:
                    if not os.path.isfile(f):
                        raise JobFailed("No such file (stub): " + f)
                if form == "json":
                    session["payload"] = '{"fileLocation":"%s","signatures":[]}' % json_escaped(output)
                else:
                    session["payload"] = ("<XadesSignatureModelContainer><fileLocation>%s</fileLocation><signatures/>"
                                          "</XadesSignatureModelContainer>" % xml_escaped(output))
            except JobFailed as e:
                self.fail(session, str(e), xml=form == "xml")

        return self.open_session(allowed, own, "/sign/file/PKCS11/", "", job)[1]

    def file_verify_route(self, body, allowed, own, record):
        signed = xml_texts(body, "signedFiles")
        signature = xml_text(body, "signature") or ""
        record["request"] = {"signedFiles": signed, "signature": signature}

        def job(sid, session):
            # Stand-in verdict: the signature file names every signed file by its last component.
            try:
                with open(signature, "rb") as f:
                    text = f.read()
                valid = bool(signed) and all(os.path.isfile(p) and os.path.basename(p).encode() in text for p in signed)
            except OSError:
                valid = False
            verdict(session, "verifySignedFileResponseModel", valid)

        return self.open_session(allowed, own, "/sign/file/verify/", "", job)[1]

    def pdf_verify_route(self, body, allowed, own, record):
        path = xml_text(body, "signedFile")
        if path is None:
            path = xml_text(body, "originalFile") or ""
        record["request"] = {"path": path}

        def job(sid, session):
            try:
                with open(path, "rb") as f:
                    valid = f.read().endswith(STUB_SIGNATURE)
            except OSError:
                valid = False
            verdict(session, "verifyPdfResponseModel", valid)

        return self.open_session(allowed, own, "/sign/pdf/verify/", "", job)[1]


# ---- sockets ---------------------------------------------------------------------------------

def read_request(conn):
    """Reads one request as the listener frames it; None when it cannot be framed or is too large."""
    buf = b""
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            head = buf[:end].decode("utf-8", "replace")
            lengths = header_values([line for line in head.split("\r\n")[1:] if line], "content-length")
            if header_values(head.split("\r\n")[1:], "transfer-encoding") or len(lengths) > 1:
                return buf
            length = int(lengths[0]) if lengths and lengths[0].isdigit() else 0
            if len(buf) - end - 4 >= length:
                return buf
        chunk = conn.recv(65536)
        if not chunk or len(buf) + len(chunk) > MAX_REQUEST:
            return None
        buf += chunk


def make_handler(stub, secure, tls):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            conn = self.request
            conn.settimeout(30)
            try:
                if tls:
                    conn = tls.wrap_socket(conn, server_side=True)
                raw = read_request(conn)
                if raw is None:
                    return
                record = {}
                reply = stub.route(raw, secure, record)
                record["status"] = int(reply[9:12])
                stub.log(record)
                conn.sendall(reply)
            except (OSError, ssl.SSLError):
                pass
            finally:
                try:
                    conn.close()
                except OSError:
                    pass

    return Handler


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--state", required=True)
    ap.add_argument("--allow", action="append", default=[], help="an admitted page origin (exact)")
    ap.add_argument("--portal-host", default="", help="portal loopback host name (empty: 127.0.0.1 stands in)")
    ap.add_argument("--pin", default="123456")
    ap.add_argument("--certificate", action="append", default=[], help="certificate to list (DER or PEM)")
    ap.add_argument("--hold", type=float, default=0.3, help="seconds a finished job stays pending")
    ap.add_argument("--no-host-check", action="store_true", help="admit any Host (to see the driver catch it)")
    args = ap.parse_args()
    os.makedirs(args.state, exist_ok=True)

    stub = Stub(args)
    cert, key = testcert.make(args.state, [args.portal_host, "localhost"], "stub")
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(cert, key)
    servers = {"http": Server(("127.0.0.1", 0), make_handler(stub, False, None)),
               "https": Server(("127.0.0.1", 0), make_handler(stub, True, tls))}
    for name, server in servers.items():
        stub.ports[name] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ready = dict(stub.ports, certificate=cert, log=stub.log_path)
    with open(os.path.join(args.state, "stub.json"), "w") as f:
        json.dump(ready, f)
    print(json.dumps(ready), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    for server in servers.values():
        server.shutdown()
        server.socket.close()


if __name__ == "__main__":
    socket.setdefaulttimeout(None)
    main()
