#!/usr/bin/python3
"""Runs a program on a new pseudo-terminal (its controlling terminal) and answers its prompts.

    pty_run.py PROMPT=ANSWER [PROMPT=ANSWER ...] -- PROGRAM ARG...

Each time the terminal output since the last answer contains PROMPT, ANSWER and a carriage return
are typed. Prints one JSON object: {"status": exit status (or 128 + signal), "transcript": all
terminal output}. Gives up after 60 seconds of silence.
"""
import json
import os
import pty
import select
import sys


def main():
    split = sys.argv.index("--")
    answers = [a.split("=", 1) for a in sys.argv[1:split]]
    argv = sys.argv[split + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    transcript, pending = b"", b""
    while True:
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            os.kill(pid, 9)
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        transcript += chunk
        pending += chunk
        if answers and answers[0][0].encode() in pending:
            os.write(fd, answers.pop(0)[1].encode() + b"\r")
            pending = b""
    _, status = os.waitpid(pid, 0)
    code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)
    print(json.dumps({"status": code, "transcript": transcript.decode("utf-8", "replace")}))


if __name__ == "__main__":
    main()
