#!/usr/bin/python3
"""Stand-in desktop approval application for the agent server's approval spool.

Polls SPOOL/requests, answers each prepare request in SPOOL/responses after the decision its
policy gives, puts the signed PDF into SPOOL/outputs, honours cancel requests and logs every
action as one JSON line on standard output. README.md beside this file is the manual.
"""

import argparse
import base64
import binascii
import errno
import fnmatch
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import uuid

STATES = ("awaiting_user", "signing", "completed", "failed", "cancelled", "expired")
ERROR_CODES = ("BUSY", "NO_CARD", "CARD_CHANGED", "USER_CANCELLED", "EXPIRED", "PIN_INCORRECT",
               "PIN_BLOCKED", "NETWORK_FAILED", "OUTCOME_UNKNOWN", "SIGNING_FAILED")
ERROR_KEY = "errorCode"
RESPONSE_LIMIT = 8192
JOB_ID = re.compile(r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")
BASE64 = re.compile(rb"[A-Za-z0-9+/]*={0,2}")
HEX64 = re.compile(r"[0-9a-fA-F]{64}")

# Exit statuses of `orlenda sign` that name a cause the person would be shown; any other failure
# of the signing command is SIGNING_FAILED.
EXIT_CODES = {3: "PIN_INCORRECT", 4: "PIN_BLOCKED", 5: "NO_CARD", 6: "NETWORK_FAILED"}
# Final state of a decline when the decision names none.
DECLINE_STATES = {"USER_CANCELLED": "cancelled", "EXPIRED": "expired"}
BAD_SWITCHES = ("mode0644", "wrong-job-id", "upper-hash", "unknown-code", "not-json", "oversize")
NOT_JSON = b"this response is not JSON {\n"
OUTPUT_TAIL = 2048


class ConfigError(Exception):
    pass


class Decision:
    """What the person does with one document, and how the answer is spoiled on purpose."""

    def __init__(self, text):
        self.text = text
        self.action = None
        self.code = None
        self.state = None
        self.delay = 0.0
        self.announce = False
        self.bad = set()
        self.unknown_code = "NOT_A_CODE"
        self.pad = None
        for item in (p.strip() for p in text.split(",")):
            word, has_value, value = item.partition("=")
            if word == "approve" and not has_value:
                self._set_action("approve")
            elif word in ("decline", "refuse"):
                self._set_action("decline")
                self.code = value if has_value else "USER_CANCELLED"
                if self.code not in ERROR_CODES:
                    raise ConfigError(f"unknown error code {self.code!r} in {text!r}")
            elif word == "ignore" and not has_value:
                self._set_action("ignore")
            elif word == "state" and has_value:
                if value not in ("failed", "cancelled", "expired"):
                    raise ConfigError(f"a decline ends failed, cancelled or expired, not {value!r}")
                self.state = value
            elif word == "delay" and has_value:
                self.delay = _seconds(value, text)
            elif word == "announce" and not has_value:
                self.announce = True
            elif word == "unknown-code":
                self.bad.add(word)
                if has_value:
                    if value in ERROR_CODES:
                        raise ConfigError(f"{value!r} is an accepted code, not an unknown one")
                    self.unknown_code = value
            elif word == "pad" and has_value:
                try:
                    self.pad = int(value)
                except ValueError:
                    raise ConfigError(f"pad takes a byte count, not {value!r}") from None
            elif word in BAD_SWITCHES and not has_value:
                self.bad.add(word)
            else:
                raise ConfigError(f"unknown decision item {item!r} in {text!r}")
        if self.action is None:
            raise ConfigError(f"decision {text!r} names no action (approve, decline, ignore)")
        if self.state and self.action != "decline":
            raise ConfigError(f"state= goes with decline only, in {text!r}")
        if self.action == "decline" and not self.state:
            self.state = DECLINE_STATES.get(self.code, "failed")
        if "oversize" in self.bad:
            self.pad = RESPONSE_LIMIT + 1

    def _set_action(self, action):
        if self.action is not None:
            raise ConfigError(f"decision {self.text!r} names two actions")
        self.action = action


def _seconds(value, text):
    try:
        seconds = float(value)
    except ValueError:
        raise ConfigError(f"not a number of seconds: {value!r} in {text!r}") from None
    if not seconds >= 0 or seconds == float("inf"):
        raise ConfigError(f"not a number of seconds: {value!r} in {text!r}")
    return seconds


class Policy:
    """A default decision and name rules (shell patterns; the first that matches wins)."""

    def __init__(self, default="approve", rules=()):
        self.default = Decision(default)
        self.rules = []
        for rule in rules:
            pattern, has_value, decision = rule.partition("=")
            if not has_value or not pattern:
                raise ConfigError(f"a rule is PATTERN=DECISION, not {rule!r}")
            self.rules.append((pattern, Decision(decision)))

    def decide(self, name):
        if isinstance(name, str):
            for pattern, decision in self.rules:
                if fnmatch.fnmatchcase(name, pattern):
                    return decision
        return self.default

    def approves(self):
        return any(d.action == "approve" for d in [self.default] + [d for _, d in self.rules])


class Clock:
    def monotonic(self):
        return time.monotonic()

    def sleep(self, seconds):
        time.sleep(seconds)


class InvalidRequest(Exception):
    def __init__(self, reason, detail=None):
        super().__init__(reason)
        self.reason = reason
        self.detail = detail


def _strict_json(data):
    """Parses a request as a reader would refuse a sloppy writer: UTF-8, no duplicate keys, no NaN."""

    def pairs(items):
        keys = [k for k, _ in items]
        if len(keys) != len(set(keys)):
            raise InvalidRequest("duplicate_key")
        return dict(items)

    def constant(word):
        raise InvalidRequest("not_json", word)

    try:
        text = data.decode("utf-8")
        return json.loads(text, object_pairs_hook=pairs, parse_constant=constant)
    except UnicodeDecodeError:
        raise InvalidRequest("not_utf8") from None
    except json.JSONDecodeError as e:
        raise InvalidRequest("not_json", str(e)) from None


def _schema_version_one(value):
    return type(value) is int and value == 1


class Job:
    def __init__(self, job_id, name, pdf, decision, seen):
        self.id = job_id
        self.name = name
        self.pdf = pdf
        self.input_sha = hashlib.sha256(pdf).hexdigest() if pdf is not None else None
        self.output_sha = None
        self.decision = decision
        self.phase = "waiting"  # waiting, queued, signing, finished, ignored
        self.due = seen + (decision.delay if decision else 0.0)
        self.proc = None
        self.work = None
        self.started = None
        self.cancel_seen = False


class App:
    def __init__(self, spool, policy, *, sign_command=None, output_pdf=None, expect_sha256=(),
                 interval=0.1, once=False, max_seconds=None, sign_timeout=150.0,
                 max_request_bytes=16 * 1024 * 1024, clock=None, log=None):
        self.policy = policy
        self.sign_command = sign_command
        self.output_pdf = output_pdf
        self.expect = {h.lower() for h in expect_sha256}
        self.interval = interval
        self.once = once
        self.max_seconds = max_seconds
        self.sign_timeout = sign_timeout
        self.max_request_bytes = max_request_bytes
        self.clock = clock or Clock()
        self.log_stream = log or sys.stdout
        self.stop_reason = None
        self.jobs = {}
        self.seen = set()
        self.queue = []
        self.uid = os.getuid()
        self.start = self.clock.monotonic()
        self.spool = spool
        self.fds = {}
        try:
            self.fds["spool"] = self._open_private_dir(None, spool)
            for sub in ("requests", "responses", "outputs"):
                self.fds[sub] = self._open_private_dir(self.fds["spool"], sub)
        except ConfigError:
            self.close()
            raise

    # -- set-up ----------------------------------------------------------------------------------

    def _open_private_dir(self, parent, path):
        flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
        try:
            fd = os.open(path, flags, dir_fd=parent)
        except OSError as e:
            raise ConfigError(f"cannot open the spool folder {path!r}: {e.strerror}") from None
        st = os.fstat(fd)
        if st.st_uid != self.uid or stat.S_IMODE(st.st_mode) != 0o700:
            os.close(fd)
            raise ConfigError(f"the spool folder {path!r} is not private (owner and mode 0700)")
        return fd

    def close(self):
        for fd in self.fds.values():
            os.close(fd)
        self.fds = {}

    # -- log -------------------------------------------------------------------------------------

    def log(self, event, **fields):
        fields["event"] = event
        fields["t"] = round(self.clock.monotonic() - self.start, 3)
        # ASCII-only JSON: a name's control, bidi and other non-ASCII characters arrive as \u escapes.
        self.log_stream.write(json.dumps(fields, ensure_ascii=True, sort_keys=True) + "\n")
        self.log_stream.flush()

    # -- main loop -------------------------------------------------------------------------------

    def request_stop(self, reason):
        if self.stop_reason is None:
            self.stop_reason = reason

    def run(self):
        self.log("start", spool=self.spool, pid=os.getpid(), policy=self.policy.default.text,
                 rules=[[p, d.text] for p, d in self.policy.rules],
                 signer="command" if self.sign_command else ("copy" if self.output_pdf else None))
        try:
            while self.stop_reason is None:
                self.step()
                if self.stop_reason is None:
                    if self.once and not self._pending():
                        self.request_stop("once")
                        break
                    self.clock.sleep(self.interval)
                if self.max_seconds is not None and self.clock.monotonic() - self.start >= self.max_seconds:
                    self.request_stop("max_seconds")
        finally:
            self._shut_down()
        return 0

    def step(self):
        self.scan()
        now = self.clock.monotonic()
        for job in list(self.jobs.values()):
            if job.phase == "waiting" and now >= job.due:
                self._decide(job)
        self._advance_signing()

    def _pending(self):
        return any(j.phase in ("waiting", "queued", "signing") for j in self.jobs.values())

    def _shut_down(self):
        for job in self.jobs.values():
            if job.phase == "signing":
                self._kill(job)
                self.log("sign_interrupted", jobId=job.id, reason=self.stop_reason)
                self._finish(job, "failed", "OUTCOME_UNKNOWN")
        pending = sorted(j.id for j in self.jobs.values() if j.phase in ("waiting", "queued"))
        self.log("stop", reason=self.stop_reason, unanswered=pending)
        self.close()

    # -- requests --------------------------------------------------------------------------------

    def scan(self):
        names = sorted(os.listdir(self.fds["requests"]))
        # Prepares before cancels: a cancel found in the same listing as its prepare still applies.
        prepares = [n for n in names if not n.startswith(".") and not n.endswith("-cancel.json")]
        cancels = [n for n in names if not n.startswith(".") and n.endswith("-cancel.json")]
        for name in names:
            if name.startswith(".") and name not in self.seen:
                # Cut-off temporary file of the writer: never read.
                self.seen.add(name)
                self.log("temporary_ignored", file=name)
        for name in prepares + cancels:
            if name not in self.seen:
                self._take(name)

    def _take(self, filename):
        match = re.fullmatch(r"(.*?)(-cancel)?\.json", filename)
        stem = match.group(1) if match else None
        if not match or not JOB_ID.fullmatch(stem):
            self.seen.add(filename)
            self.log("unexpected_file", file=filename)
            return
        cancel = match.group(2) is not None
        try:
            data = self._read_request(filename)
        except FileNotFoundError:
            return  # gone between the listing and the open; nothing to answer
        except InvalidRequest as e:
            self.seen.add(filename)
            self._invalid(filename, stem, cancel, e)
            return
        self.seen.add(filename)
        try:
            request = self._parse(data, stem, cancel)
        except InvalidRequest as e:
            self._invalid(filename, stem, cancel, e)
            return
        if cancel:
            self._cancel(stem)
        else:
            self._prepare(filename, request)

    def _read_request(self, filename):
        flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
        try:
            fd = os.open(filename, flags, dir_fd=self.fds["requests"])
        except FileNotFoundError:
            raise
        except OSError as e:
            reason = "link" if e.errno == errno.ELOOP else "unreadable"
            raise InvalidRequest(reason, e.strerror) from None
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                raise InvalidRequest("not_regular")
            if st.st_uid != self.uid or stat.S_IMODE(st.st_mode) != 0o600:
                raise InvalidRequest("not_private", format(stat.S_IMODE(st.st_mode), "04o"))
            if st.st_size > self.max_request_bytes:
                raise InvalidRequest("too_large", st.st_size)
            chunks = []
            total = 0
            while True:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    break
                total += len(chunk)
                if total > self.max_request_bytes:
                    raise InvalidRequest("too_large", total)
                chunks.append(chunk)
            return b"".join(chunks)
        finally:
            os.close(fd)

    def _parse(self, data, stem, cancel):
        request = _strict_json(data)
        if not isinstance(request, dict):
            raise InvalidRequest("not_object")
        if not _schema_version_one(request.get("schemaVersion")):
            raise InvalidRequest("schemaVersion")
        operation = "cancel" if cancel else "prepare"
        if request.get("operation") != operation:
            raise InvalidRequest("operation")
        if request.get("jobId") != stem:
            raise InvalidRequest("jobId")
        known = {"schemaVersion", "operation", "jobId"} | (set() if cancel else {"name", "pdf"})
        request["_extra"] = sorted(k for k in request if k not in known)
        if cancel:
            return request
        if not isinstance(request.get("name"), str):
            raise InvalidRequest("name")
        text = request.get("pdf")
        if not isinstance(text, str):
            raise InvalidRequest("pdf")
        raw = text.encode("ascii", "replace")
        if len(raw) % 4 or not BASE64.fullmatch(raw):
            raise InvalidRequest("base64")
        try:
            pdf = base64.b64decode(raw, validate=True)
        except binascii.Error:
            raise InvalidRequest("base64") from None
        if base64.b64encode(pdf) != raw:
            raise InvalidRequest("base64", "not canonical")
        if not pdf.startswith(b"%PDF-"):
            raise InvalidRequest("not_pdf")
        request["_pdf"] = pdf
        return request

    def _invalid(self, filename, stem, cancel, error):
        self.log("invalid_request", file=filename, reason=error.reason, detail=error.detail)
        if cancel or stem in self.jobs:
            return
        # A broken prepare request is still the person's job: the agent learns it failed.
        job = Job(stem, None, None, None, self.clock.monotonic())
        self.jobs[stem] = job
        self._finish(job, "failed", "SIGNING_FAILED")

    def _prepare(self, filename, request):
        job_id = request["jobId"]
        if job_id in self.jobs:
            return
        name = request["name"]
        decision = self.policy.decide(name)
        job = Job(job_id, name, request["_pdf"], decision, self.clock.monotonic())
        self.jobs[job_id] = job
        self.log("request", file=filename, jobId=job_id, name=name, bytes=len(job.pdf),
                 inputSHA256=job.input_sha, extraKeys=request["_extra"], decision=decision.text)
        if self._answered_before(job_id):
            job.phase = "finished"
            self.log("request_skipped", jobId=job_id, reason="answered")
            return
        if self.expect and job.input_sha not in self.expect:
            self.log("input_mismatch", jobId=job_id, inputSHA256=job.input_sha)
            self._finish(job, "failed", "SIGNING_FAILED")
            return
        if decision.action == "ignore":
            job.phase = "ignored"
            self.log("ignored", jobId=job_id)
            return
        if decision.announce:
            self._respond(job, "awaiting_user")

    def _answered_before(self, job_id):
        try:
            os.stat(job_id + ".json", dir_fd=self.fds["responses"], follow_symlinks=False)
            return True
        except FileNotFoundError:
            return False

    # -- decisions -------------------------------------------------------------------------------

    def _decide(self, job):
        d = job.decision
        if d.action == "decline":
            self.log("declined", jobId=job.id, state=d.state, errorCode=d.code)
            self._finish(job, d.state, d.code)
        else:
            job.phase = "queued"
            self.queue.append(job)

    def _cancel(self, job_id):
        job = self.jobs.get(job_id)
        if job is None:
            self.log("cancel", jobId=job_id, action="ignored", reason="unknown_job")
            return
        job.cancel_seen = True
        if job.phase in ("waiting", "queued"):
            if job in self.queue:
                self.queue.remove(job)
            self.log("cancel", jobId=job_id, action="cancelled")
            self._finish(job, "cancelled", None)
        elif job.phase == "signing":
            # The card operation under way cannot be undone; its outcome stands.
            self.log("cancel", jobId=job_id, action="ignored", reason="signing")
        elif job.phase == "ignored":
            self.log("cancel", jobId=job_id, action="ignored", reason="policy_ignore")
        else:
            self.log("cancel", jobId=job_id, action="ignored", reason="finished")

    # -- signing ---------------------------------------------------------------------------------

    def _advance_signing(self):
        running = [j for j in self.jobs.values() if j.phase == "signing"]
        for job in running:
            self._poll_signing(job)
        if any(j.phase == "signing" for j in self.jobs.values()) or not self.queue:
            return
        # One card: one signing at a time, in the order the person approved.
        job = self.queue.pop(0)
        self._start_signing(job)
        if job.phase == "signing":
            self._poll_signing(job)

    def _start_signing(self, job):
        job.phase = "signing"
        self._respond(job, "signing")
        if not self.sign_command:
            self.log("sign_copy", jobId=job.id, source=self.output_pdf)
            try:
                with open(self.output_pdf, "rb") as f:
                    signed = f.read()
            except OSError as e:
                self.log("sign_failed", jobId=job.id, reason="copy", detail=e.strerror)
                self._finish(job, "failed", "SIGNING_FAILED")
                return
            self._publish(job, signed)
            return
        job.work = tempfile.mkdtemp(prefix="approval-app-")
        source = os.path.join(job.work, "input.pdf")
        target = os.path.join(job.work, "signed.pdf")
        fd = os.open(source, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(job.pdf)
        argv = list(self.sign_command) + [source, target]
        out = open(os.path.join(job.work, "command.out"), "wb")
        try:
            job.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        except OSError as e:
            self.log("sign_failed", jobId=job.id, reason="spawn", argv=argv, detail=e.strerror)
            self._cleanup(job)
            self._finish(job, "failed", "SIGNING_FAILED")
            return
        finally:
            out.close()
        job.started = self.clock.monotonic()
        self.log("sign_started", jobId=job.id, argv=argv, pid=job.proc.pid)

    def _poll_signing(self, job):
        if job.proc is None:
            return
        status = job.proc.poll()
        if status is None:
            if self.clock.monotonic() - job.started < self.sign_timeout:
                return
            self._kill(job)
            self.log("sign_failed", jobId=job.id, reason="timeout", output=self._tail(job))
            self._cleanup(job)
            self._finish(job, "failed", "OUTCOME_UNKNOWN")
            return
        job.proc = None
        output = self._tail(job)
        if status != 0:
            code = EXIT_CODES.get(status, "SIGNING_FAILED")
            self.log("sign_failed", jobId=job.id, reason="exit", exitStatus=status, errorCode=code,
                     output=output)
            self._cleanup(job)
            self._finish(job, "failed", code)
            return
        signed = self._read_signed(job)
        self._cleanup(job)
        if signed is None:
            self.log("sign_failed", jobId=job.id, reason="no_pdf", exitStatus=0, output=output)
            self._finish(job, "failed", "SIGNING_FAILED")
            return
        self.log("sign_done", jobId=job.id, exitStatus=0, output=output)
        self._publish(job, signed)

    def _read_signed(self, job):
        try:
            fd = os.open(os.path.join(job.work, "signed.pdf"), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            return None
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return None
            data = f.read()
        return data if data.startswith(b"%PDF-") else None

    def _tail(self, job):
        try:
            with open(os.path.join(job.work, "command.out"), "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - OUTPUT_TAIL))
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def _kill(self, job):
        if job.proc is None:
            return
        try:
            os.killpg(job.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            job.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(job.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            job.proc.wait()
        job.proc = None

    def _cleanup(self, job):
        if job.work:
            shutil.rmtree(job.work, ignore_errors=True)
            job.work = None

    def _publish(self, job, signed):
        name = job.id + ".pdf"
        try:
            self._write_exclusive(self.fds["outputs"], name, signed)
        except FileExistsError:
            # Never replace a signed document that is already there.
            self.log("sign_failed", jobId=job.id, reason="output_exists", file=name)
            self._finish(job, "failed", "SIGNING_FAILED")
            return
        except OSError as e:
            self.log("sign_failed", jobId=job.id, reason="output_write", file=name, detail=e.strerror)
            self._finish(job, "failed", "SIGNING_FAILED")
            return
        job.output_sha = hashlib.sha256(signed).hexdigest()
        self.log("output", jobId=job.id, file="outputs/" + name, bytes=len(signed),
                 outputSHA256=job.output_sha)
        self._finish(job, "completed", None)

    # -- files -----------------------------------------------------------------------------------

    def _temporary(self, final):
        return "." + final + "." + uuid.uuid4().hex + ".tmp"

    def _write_file(self, dir_fd, name, data, mode):
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                     dir_fd=dir_fd)
        try:
            os.fchmod(fd, mode)  # exact, whatever the umask
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        except BaseException:
            os.close(fd)
            os.unlink(name, dir_fd=dir_fd)
            raise
        os.close(fd)

    def _write_exclusive(self, dir_fd, final, data):
        """Temporary name, then a link that refuses an existing final name."""
        temp = self._temporary(final)
        self._write_file(dir_fd, temp, data, 0o600)
        try:
            os.link(temp, final, src_dir_fd=dir_fd, dst_dir_fd=dir_fd, follow_symlinks=False)
        finally:
            os.unlink(temp, dir_fd=dir_fd)
        os.fsync(dir_fd)

    def _write_replacing(self, dir_fd, final, data, mode):
        temp = self._temporary(final)
        self._write_file(dir_fd, temp, data, mode)
        try:
            os.rename(temp, final, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
        except BaseException:
            os.unlink(temp, dir_fd=dir_fd)
            raise
        os.fsync(dir_fd)

    def _respond(self, job, state, code=None):
        d = job.decision
        bad = d.bad if d else set()
        body = {"jobId": job.id, "state": state}
        if job.input_sha:
            body["inputSHA256"] = job.input_sha
        if job.output_sha and state == "completed":
            body["outputSHA256"] = job.output_sha
        if code:
            body[ERROR_KEY] = code
        if "wrong-job-id" in bad:
            body["jobId"] = str(uuid.uuid4()).upper()
        if "upper-hash" in bad:
            for key in ("inputSHA256", "outputSHA256"):
                if key in body:
                    body[key] = body[key].upper()
        if "unknown-code" in bad:
            body[ERROR_KEY] = d.unknown_code
        if "not-json" in bad:
            data = NOT_JSON
        else:
            data = json.dumps(body, separators=(",", ":"), sort_keys=True).encode()
            pad = d.pad if d else None
            if pad is not None:
                body["padding"] = ""
                base = len(json.dumps(body, separators=(",", ":"), sort_keys=True).encode())
                if pad >= base:
                    body["padding"] = "x" * (pad - base)
                    data = json.dumps(body, separators=(",", ":"), sort_keys=True).encode()
                else:
                    self.log("pad_too_small", jobId=job.id, pad=pad, bytes=len(data))
        mode = 0o644 if "mode0644" in bad else 0o600
        self._write_replacing(self.fds["responses"], job.id + ".json", data, mode)
        self.log("response", jobId=job.id, state=state, errorCode=code, file="responses/" + job.id + ".json",
                 bytes=len(data), mode=format(mode, "04o"), bad=sorted(bad), written=data.decode("utf-8", "replace")
                 if len(data) <= 1024 else None)

    def _finish(self, job, state, code):
        job.phase = "finished"
        self._respond(job, state, code)


def parse_arguments(argv):
    p = argparse.ArgumentParser(
        prog="approval_app.py",
        description="Stand-in desktop approval application serving an approval spool directory.")
    p.add_argument("spool", help="the spool directory (holding requests/, responses/, outputs/)")
    p.add_argument("--policy", default="approve", metavar="DECISION",
                   help="decision for every request no rule matches (default: approve)")
    p.add_argument("--rule", action="append", default=[], metavar="PATTERN=DECISION",
                   help="decision for requests whose name matches the shell pattern; first match wins")
    p.add_argument("--sign-command", metavar="COMMAND",
                   help="signing command (split like a shell would, never run by one); the input and "
                        "output PDF paths are appended")
    p.add_argument("--output-pdf", metavar="FILE",
                   help="without --sign-command: the PDF copied to outputs/ as the signed document")
    p.add_argument("--expect-sha256", action="append", default=[], metavar="HEX",
                   help="SHA-256 of a document the agent may stage; any other fails (repeatable)")
    p.add_argument("--interval", type=float, default=0.1, metavar="SECONDS", help="poll interval")
    p.add_argument("--once", action="store_true", help="exit as soon as nothing is left to do")
    p.add_argument("--max-seconds", type=float, metavar="SECONDS", help="exit after this long")
    p.add_argument("--sign-timeout", type=float, default=150.0, metavar="SECONDS",
                   help="kill the signing command after this long (default 150)")
    p.add_argument("--max-request-bytes", type=int, default=16 * 1024 * 1024, metavar="BYTES",
                   help="largest request file read (default 16 MiB)")
    args = p.parse_args(argv)
    if args.sign_command is not None and args.output_pdf is not None:
        raise ConfigError("--sign-command and --output-pdf exclude each other")
    if args.sign_command is not None:
        args.sign_command = shlex.split(args.sign_command)
        if not args.sign_command:
            raise ConfigError("--sign-command is empty")
    for h in args.expect_sha256:
        if not HEX64.fullmatch(h):
            raise ConfigError(f"--expect-sha256 takes 64 hex digits, not {h!r}")
    if not args.interval > 0:
        raise ConfigError("--interval must be positive")
    return args


def main(argv):
    try:
        args = parse_arguments(argv)
        policy = Policy(args.policy, args.rule)
        if policy.approves() and not (args.sign_command or args.output_pdf):
            raise ConfigError("an approving policy needs --sign-command or --output-pdf")
        if args.output_pdf is not None:
            with open(args.output_pdf, "rb") as f:
                if not f.read(5) == b"%PDF-":
                    raise ConfigError(f"--output-pdf {args.output_pdf!r} is not a PDF")
        app = App(os.path.abspath(args.spool), policy, sign_command=args.sign_command,
                  output_pdf=args.output_pdf and os.path.abspath(args.output_pdf),
                  expect_sha256=args.expect_sha256, interval=args.interval, once=args.once,
                  max_seconds=args.max_seconds, sign_timeout=args.sign_timeout,
                  max_request_bytes=args.max_request_bytes)
    except (ConfigError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2

    def on_signal(signum, _frame):
        app.request_stop(signal.Signals(signum).name.lower())

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    return app.run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
