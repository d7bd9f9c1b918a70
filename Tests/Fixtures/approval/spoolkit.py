"""The agent server's side of the approval spool, as its file formats define it, for the stand-in
application's own tests: private folders, request files published under a temporary name and
linked into place, and readers for what the application writes back."""

import base64
import json
import os
import stat
import tempfile
import uuid


def new_job_id():
    return str(uuid.uuid4()).upper()


def prepare_request(job_id, name, pdf):
    return {"schemaVersion": 1, "operation": "prepare", "jobId": job_id, "name": name,
            "pdf": base64.b64encode(pdf).decode("ascii")}


def cancel_request(job_id):
    return {"schemaVersion": 1, "operation": "cancel", "jobId": job_id}


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


class Spool:
    def __init__(self, parent=None):
        self.path = tempfile.mkdtemp(prefix="spool-", dir=parent)
        os.chmod(self.path, 0o700)
        for sub in ("requests", "responses", "outputs"):
            os.mkdir(self.dir(sub), 0o700)
            os.chmod(self.dir(sub), 0o700)

    def dir(self, sub):
        return os.path.join(self.path, sub)

    def publish(self, filename, data, mode=0o600):
        """Writes a request file the way the server does: temporary name, flushed, linked."""
        folder = self.dir("requests")
        temp = os.path.join(folder, "." + new_job_id())
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.fchmod(fd, mode)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        os.link(temp, os.path.join(folder, filename))
        os.unlink(temp)

    def stage(self, pdf, name="document.pdf", job_id=None):
        job_id = job_id or new_job_id()
        self.publish(job_id + ".json", compact(prepare_request(job_id, name, pdf)))
        return job_id

    def cancel(self, job_id):
        self.publish(job_id + "-cancel.json", compact(cancel_request(job_id)))

    def response_file(self, job_id):
        return os.path.join(self.dir("responses"), job_id + ".json")

    def output_file(self, job_id):
        return os.path.join(self.dir("outputs"), job_id + ".pdf")

    def raw_response(self, job_id):
        """(permission bits, bytes) of the response, or None when there is none."""
        path = self.response_file(job_id)
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return None
        with open(path, "rb") as f:
            return stat.S_IMODE(st.st_mode), f.read()

    def response(self, job_id):
        raw = self.raw_response(job_id)
        return None if raw is None else json.loads(raw[1])

    def mode(self, path):
        return stat.S_IMODE(os.lstat(path).st_mode)

    def temporaries(self):
        return [sub + "/" + n for sub in ("responses", "outputs") for n in os.listdir(self.dir(sub))
                if n.startswith(".")]
