"""A throw-away TLS identity for the loopback test servers, made with the openssl command line."""

import os
import subprocess


def make(folder, names, stem="tls"):
    """Writes folder/stem-cert.pem and folder/stem-key.pem for the given DNS names and 127.0.0.1.

    Returns (cert path, key path). The key is an unencrypted P-256 key, readable by the owner only.
    """
    os.makedirs(folder, exist_ok=True)
    cert = os.path.join(folder, stem + "-cert.pem")
    key = os.path.join(folder, stem + "-key.pem")
    alt = ",".join(["DNS:" + n for n in names if n] + ["IP:127.0.0.1"])
    old = os.umask(0o077)
    try:
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=bridge test server",
             "-addext", "subjectAltName=" + alt],
            check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    finally:
        os.umask(old)
    return cert, key
