"""Starts stub.py for a test and stops it by its own process id."""

import json
import os
import selectors
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def make_holder(folder, subject):
    """A self-signed stand-in for the card holder's certificate; returns the PEM's path."""
    pem = os.path.join(folder, "holder.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    os.path.join(folder, "holder-key.pem"), "-out", pem, "-days", "2", "-subj", subject],
                   check=True, capture_output=True)
    return pem


class StubProcess:
    def __init__(self, state, *args):
        self.state = state
        self.args = list(args)

    def __enter__(self):
        os.makedirs(self.state, exist_ok=True)
        self.err = open(os.path.join(self.state, "stub.err"), "w")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "stub.py"), "--state", self.state] + self.args,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.err)
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.proc.poll() is None:
            if sel.select(timeout=0.5):
                line = self.proc.stdout.readline()
                if line:
                    self.ready = json.loads(line)
                    return self
        self.__exit__(None, None, None)
        raise RuntimeError("stub did not start: " + open(os.path.join(self.state, "stub.err")).read())

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.err.close()

    @property
    def http(self):
        return self.ready["http"]

    @property
    def https(self):
        return self.ready["https"]

    def log(self):
        with open(self.ready["log"]) as f:
            return [json.loads(line) for line in f if line.strip()]
