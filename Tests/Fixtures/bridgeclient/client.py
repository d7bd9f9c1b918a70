#!/usr/bin/env python3
"""Native client of the bridge: the desktop client's side of the wire, for tests.

It sends the client marker instead of an Origin, posts the JSON or XML request forms, follows the
Location of every 201 answer with a GET (held by the bridge until the job ends) and prints one
JSON object describing what it sent and what came back. It connects to 127.0.0.1 only: a name in
--host or in a Location is sent as the Host header (and the TLS name), never resolved.

The PIN comes from the environment (BRIDGE_PIN, or the variable named by --pin-env) or from one
line of standard input (--pin-stdin), never from the command line; it is never printed.

Exit status: 0 when the last answer was 200, 1 when the bridge answered anything else, 2 for a
usage error or a connection that failed.
"""

import argparse
import base64
import json
import os
import socket
import ssl
import sys
import urllib.parse
import xml.etree.ElementTree as ET

MARKER = "velmora"
MARKER_VALUE = "KplbocrIjkqbByonxj"


class ClientError(Exception):
    pass


# ---- one exchange ----------------------------------------------------------------------------

class Bridge:
    def __init__(self, args):
        self.scheme = "https" if args.tls else "http"
        self.port = args.https_port if args.tls else args.port
        self.host = args.host or "127.0.0.1"
        self.marker = None if args.no_marker else args.marker
        self.origin = args.origin
        self.timeout = args.timeout
        self.extra_headers = list(args.header)
        self.host_header = args.host_header
        self.tls = None
        if args.tls or args.cafile:
            if args.cafile:
                self.tls = ssl.create_default_context(cafile=args.cafile)
            elif args.insecure:
                self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                self.tls.check_hostname = False
                self.tls.verify_mode = ssl.CERT_NONE
            else:
                raise ClientError("HTTPS needs --cafile PEM (the bridge's certificate) or --insecure")

    def base(self):
        return "%s://%s:%d" % (self.scheme, self.host, self.port)

    def exchange(self, method, url, body=None, content_type=None):
        """Sends one request to 127.0.0.1 at the URL's port and reads the whole answer."""
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname or parts.port is None:
            raise ClientError("not an absolute bridge URL with a port: %r" % url)
        target = parts.path + ("?" + parts.query if parts.query else "")
        lines = ["%s %s HTTP/1.1" % (method, target or "/"), "Host: " + (self.host_header or parts.netloc)]
        if self.origin is not None:
            lines.append("Origin: " + self.origin)
        if self.marker is not None:
            lines.append("%s: %s" % (MARKER, self.marker))
        lines += self.extra_headers
        data = body or b""
        if body is not None:
            lines.append("Content-Type: " + content_type)
        if body is not None or method == "POST":
            lines.append("Content-Length: %d" % len(data))
        lines.append("Connection: close")
        raw = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + data

        try:
            sock = socket.create_connection(("127.0.0.1", parts.port), timeout=self.timeout)
        except OSError as e:
            raise ClientError("cannot connect to 127.0.0.1:%d: %s" % (parts.port, e))
        try:
            if parts.scheme == "https":
                if self.tls is None:
                    raise ClientError("a https URL needs --cafile or --insecure: %s" % url)
                sock = self.tls.wrap_socket(sock, server_hostname=parts.hostname)
            sock.sendall(raw)
            received = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received += chunk
        except (OSError, ssl.SSLError) as e:
            raise ClientError("%s %s: %s" % (method, url, e))
        finally:
            sock.close()
        return parse_answer(received, url)


def parse_answer(raw, url):
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        raise ClientError("no HTTP answer from %s (%d bytes)" % (url, len(raw)))
    head = raw[:end].decode("utf-8", "replace").split("\r\n")
    status_line = head[0].split(" ", 2)
    if len(status_line) < 2 or not status_line[1].isdigit():
        raise ClientError("bad status line from %s: %r" % (url, head[0]))
    headers = []
    for line in head[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return {"status": int(status_line[1]), "headers": headers, "body": raw[end + 4:]}


def header(answer, name):
    for n, v in answer["headers"]:
        if n.lower() == name.lower():
            return v
    return None


def decoded_body(answer):
    """The body as JSON, as a flat map of an XML root's children, or as text."""
    text = answer["body"].decode("utf-8", "replace")
    ctype = (header(answer, "Content-Type") or "").lower()
    if "json" in ctype and text:
        try:
            return json.loads(text)
        except ValueError:
            return text
    if "xml" in ctype and text:
        try:
            root = ET.fromstring(text)
        except ET.ParseError:
            return text
        return {root.tag: {child.tag: (child.text or "") for child in root} if len(root) else (root.text or "")}
    return text


def summary(answer):
    return {"status": answer["status"], "contentType": header(answer, "Content-Type"),
            "error": header(answer, "error"), "headers": [n for n, _ in answer["headers"]],
            "body": decoded_body(answer)}


# ---- request forms ---------------------------------------------------------------------------

def xml_form(root, fields):
    """The XML request form. The bridge reads element texts verbatim (no entity decoding), so
    values go in as they are; a "<" cannot be carried and is refused."""
    out = []
    for name, value in fields:
        if value is None:
            continue
        if "<" in value:
            raise ClientError("a value with '<' cannot be sent in the XML form: %r" % value)
        out.append("<%s>%s</%s>" % (name, value, name))
    return ('<?xml version="1.0" encoding="UTF-8"?><%s>%s</%s>' % (root, "".join(out), root)).encode("utf-8")


def certificate_base64(path):
    if not path:
        return None
    with open(path, "rb") as f:
        raw = f.read()
    if raw.startswith(b"-----BEGIN"):
        return "".join(line.strip() for line in raw.decode().splitlines() if line and not line.startswith("-----"))
    return base64.b64encode(raw).decode()


def read_pin(args):
    if args.pin_stdin:
        line = sys.stdin.readline()
        return line.rstrip("\r\n")
    return os.environ.get(args.pin_env) or None


# ---- commands --------------------------------------------------------------------------------

def session_call(bridge, args, path, body, content_type, out):
    """POST, expect 201 with Location and sessionId, then GET the Location."""
    target = path + ("?use_pin_session=" + urllib.parse.quote(args.use_pin_session) if args.use_pin_session else "")
    posted = bridge.exchange("POST", bridge.base() + target, body, content_type)
    location, sid = header(posted, "Location"), header(posted, "sessionId")
    out["answer"] = summary(posted)
    out["answer"].update(location=location, sessionId=sid)
    if posted["status"] != 201:
        return posted
    if not location:
        raise ClientError("201 without a Location header")
    pieces = [p for p in urllib.parse.urlsplit(location).path.split("/") if p]
    out["locationMatchesSession"] = len(pieces) > 3 and pieces[3] == sid
    out["locationOrigin"] = "%s://%s" % urllib.parse.urlsplit(location)[:2]
    url = location + ("?keep_pin_session=1" if args.keep_pin_session else "")
    result = bridge.exchange("GET", url)
    out["result"] = summary(result)
    return result


def cmd_hello(bridge, args, out):
    answer = bridge.exchange("GET", bridge.base() + "/hello")
    out["result"] = summary(answer)
    out["result"]["allowOrigin"] = header(answer, "Access-Control-Allow-Origin")
    return answer


def cmd_certificates(bridge, args, out):
    answer = bridge.exchange("GET", bridge.base() + "/certificates")
    out["result"] = summary(answer)
    body = out["result"]["body"]
    model = body.get("certificateModel") if isinstance(body, dict) else None
    if args.out and isinstance(model, list):
        os.makedirs(args.out, exist_ok=True)
        files = []
        for i, entry in enumerate(model):
            name = os.path.join(args.out, "cert-%d.der" % i)
            with open(name, "wb") as f:
                f.write(base64.b64decode(entry.get("certificateBase64", ""), validate=True))
            files.append(name)
        out["files"] = files
    return answer


def cmd_sign_data(bridge, args, out):
    with open(args.data, "rb") as f:
        data = f.read()
    obj = {"data": base64.b64encode(data).decode()}
    for key, value in (("contentType", args.content_type), ("signFormat", args.sign_format),
                       ("algorithm", args.algorithm), ("signatureType", args.signature_type)):
        if value is not None:
            obj[key] = value
    pin = read_pin(args)
    if pin is not None:
        obj["pin"] = pin
    cert = certificate_base64(args.certificate)
    if cert:
        obj["certificate"] = {"certificateBase64": cert}
    result = session_call(bridge, args, "/sign/data", json.dumps(obj).encode(), "application/json", out)
    body = out.get("result", {}).get("body")
    if result["status"] == 200 and isinstance(body, dict) and "base64File" in body:
        signed = base64.b64decode(body["base64File"], validate=True)
        out["result"]["body"] = {"base64File": "(%d bytes)" % len(signed)}
        out["signedBytes"] = len(signed)
        out["beginsWithInput"] = signed.startswith(data)
        if args.out:
            with open(args.out, "wb") as f:
                f.write(signed)
            out["file"] = args.out
    return result


def request_body(form, root, fields, cert):
    """The JSON or XML form of the same fields, in order; absent values are left out, a list is a
    JSON array or a repeated element. The page certificate nests under "certificate" in JSON and is
    the certificateBase64 element in XML."""
    if form == "json":
        obj = {name: value for name, value in fields if value is not None}
        if cert:
            obj["certificate"] = {"certificateBase64": cert}
        return json.dumps(obj).encode(), "application/json"
    flat = []
    for name, value in fields:
        flat += [(name, v) for v in value] if isinstance(value, list) else [(name, value)]
    return xml_form(root, flat + [("certificateBase64", cert)]), "application/xml"


def cmd_sign_pdf(bridge, args, out):
    body, ctype = request_body(args.form, "signPdfRequest", [("originalFile", args.original), ("signedFile", args.signed),
                                                               ("pin", read_pin(args))], certificate_base64(args.certificate))
    out["request"] = {"path": "/sign/pdf", "form": args.form}
    result = session_call(bridge, args, "/sign/pdf", body, ctype, out)
    body = out.get("result", {}).get("body")
    if isinstance(body, dict) and "path" in body:
        out["path"] = body["path"]
    return result


def cmd_sign_file(bridge, args, out):
    fields = [("filesToSign", args.files), ("signFormat", args.format), ("type", args.type),
              ("destinationFile", args.destination), ("signAlgorithm", args.algorithm), ("pin", read_pin(args))]
    body, ctype = request_body(args.form, "signFileRequest", fields, certificate_base64(args.certificate))
    out["request"] = {"path": "/sign/file", "form": args.form}
    result = session_call(bridge, args, "/sign/file", body, ctype, out)
    body = out.get("result", {}).get("body")
    if isinstance(body, dict):
        location = body.get("fileLocation")
        if location is None and isinstance(body.get("XadesSignatureModelContainer"), dict):
            location = body["XadesSignatureModelContainer"].get("fileLocation")
        if location is not None:
            out["fileLocation"] = location
    return result


def verdict(out, root):
    body = out.get("result", {}).get("body")
    if isinstance(body, dict) and isinstance(body.get(root), dict) and body[root].get("valid") in ("true", "false"):
        out["valid"] = body[root]["valid"] == "true"


def cmd_verify_pdf(bridge, args, out):
    body = xml_form("verifyPdfRequestModel", [(args.element, args.file)])
    out["request"] = {"path": args.route}
    result = session_call(bridge, args, args.route, body, "application/xml", out)
    verdict(out, "verifyPdfResponseModel")
    return result


def cmd_verify_file(bridge, args, out):
    fields = [("signedFiles", f) for f in args.signed] + [("signature", args.signature)]
    body = xml_form("verifySignedFileRequestModel", fields)
    out["request"] = {"path": "/sign/file/verify"}
    result = session_call(bridge, args, "/sign/file/verify", body, "application/xml", out)
    verdict(out, "verifySignedFileResponseModel")
    return result


def cmd_get(bridge, args, out):
    url = args.url if "://" in args.url else bridge.base() + args.url
    answer = bridge.exchange("GET", url)
    out["result"] = summary(answer)
    return answer


def parser():
    env = os.environ
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=int(env.get("BRIDGE_HTTP_PORT", "18480")),
                    help="the bridge's HTTP port (BRIDGE_HTTP_PORT, default 18480)")
    ap.add_argument("--https-port", type=int, default=int(env.get("BRIDGE_HTTPS_PORT", "18443")),
                    help="the bridge's HTTPS port (BRIDGE_HTTPS_PORT, default 18443)")
    ap.add_argument("--tls", action="store_true", help="use the HTTPS listener")
    ap.add_argument("--host", default=env.get("BRIDGE_PORTAL_HOST", ""),
                    help="portal loopback host name, sent as Host and TLS name (BRIDGE_PORTAL_HOST; empty: 127.0.0.1)")
    ap.add_argument("--cafile", help="PEM that verifies the bridge's TLS identity")
    ap.add_argument("--insecure", action="store_true", help="HTTPS without checking the identity")
    ap.add_argument("--marker", default=MARKER_VALUE, help="value of the client marker header")
    ap.add_argument("--no-marker", action="store_true", help="send no client marker")
    ap.add_argument("--origin", help="send this Origin header (to see a refusal)")
    ap.add_argument("--header", action="append", default=[], help="an extra header line, 'Name: value'")
    ap.add_argument("--host-header", help="send this Host value instead of the URL's (a rebound name)")
    ap.add_argument("--timeout", type=float, default=300.0, help="socket time-out in seconds (a poll waits for the job)")
    ap.add_argument("--pin-env", default="BRIDGE_PIN", help="environment variable holding the PIN (default BRIDGE_PIN)")
    ap.add_argument("--pin-stdin", action="store_true", help="read the PIN as one line of standard input")
    ap.add_argument("--use-pin-session", help="name an earlier session in use_pin_session")
    ap.add_argument("--keep-pin-session", action="store_true", help="fetch the result with keep_pin_session=1")
    sub = ap.add_subparsers(dest="command", required=True)

    sub.add_parser("hello").set_defaults(run=cmd_hello)
    p = sub.add_parser("certificates")
    p.add_argument("--out", help="folder for cert-N.der")
    p.set_defaults(run=cmd_certificates)
    p = sub.add_parser("sign-data")
    p.add_argument("--data", required=True, help="file whose bytes are sent")
    p.add_argument("--content-type", help='"pdf" for PAdES; anything else XAdES')
    p.add_argument("--sign-format")
    p.add_argument("--algorithm")
    p.add_argument("--signature-type")
    p.add_argument("--certificate", help="page certificate (DER or PEM)")
    p.add_argument("--out", help="where to write the signed bytes")
    p.set_defaults(run=cmd_sign_data)
    p = sub.add_parser("sign-pdf")
    p.add_argument("--original", required=True)
    p.add_argument("--signed")
    p.add_argument("--certificate", help="page certificate (DER or PEM)")
    p.add_argument("--form", choices=("json", "xml"), default="json")
    p.set_defaults(run=cmd_sign_pdf)
    p = sub.add_parser("sign-file")
    p.add_argument("files", nargs="+")
    p.add_argument("--destination")
    p.add_argument("--format", help="XAdES-BES, XAdES-T or XAdES-C")
    p.add_argument("--type", help='"Detached" or "embedded"')
    p.add_argument("--algorithm", help="SHA1 or SHA256")
    p.add_argument("--certificate", help="page certificate (DER or PEM)")
    p.add_argument("--form", choices=("json", "xml"), default="json")
    p.set_defaults(run=cmd_sign_file)
    p = sub.add_parser("verify-pdf")
    p.add_argument("file")
    p.add_argument("--route", choices=("/verify/pdf", "/sign/pdf/verify"), default="/sign/pdf/verify")
    p.add_argument("--element", choices=("signedFile", "originalFile"), default="signedFile")
    p.set_defaults(run=cmd_verify_pdf)
    p = sub.add_parser("verify-file")
    p.add_argument("--signature", required=True)
    p.add_argument("signed", nargs="*")
    p.set_defaults(run=cmd_verify_file)
    p = sub.add_parser("get", help="GET a path or URL (for example a Location)")
    p.add_argument("url")
    p.set_defaults(run=cmd_get)
    return ap


def main(argv=None):
    args = parser().parse_args(argv)
    out = {"command": args.command}
    try:
        bridge = Bridge(args)
        out["bridge"] = bridge.base()
        last = args.run(bridge, args, out)
        out["ok"] = last["status"] == 200
        status = 0 if out["ok"] else 1
    except (ClientError, OSError) as e:
        out["ok"] = False
        out["failure"] = str(e)
        status = 2
    print(json.dumps(out, indent=None, sort_keys=True))
    return status


if __name__ == "__main__":
    sys.exit(main())
