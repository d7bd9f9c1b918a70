#!/usr/bin/python3
"""Sends control requests to a running soft card and prints the answers.

    softctl.py SOCKET '{"cmd": "remove"}' ['{"cmd": "status"}' ...]
    softctl.py SOCKET status            a bare word is {"cmd": WORD}
Exits 1 when an answer is not ok.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from control import request  # noqa: E402


def main(argv) -> int:
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    status = 0
    for arg in argv[1:]:
        req = json.loads(arg) if arg.lstrip().startswith("{") else {"cmd": arg}
        answer = request(argv[0], req)
        print(json.dumps(answer))
        if not answer.get("ok"):
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
