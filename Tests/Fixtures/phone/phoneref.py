#!/usr/bin/python3
"""Reference of the phone signer's wire core on the command line.

  phoneref.py vectors [--file PATH]       replay the cross-check vectors, compare every value
  phoneref.py transcript --seed N [--kind known|pairing] [--out FILE]
                                          write the transcript of one random run, both roles
  phoneref.py check FILE                  verify a transcript another implementation wrote
  phoneref.py phone [--peer PATH] [--pki DIR] [--seed N] [-v] [SCENARIO...]
                                          play the scripted phone against phone_peer
  phoneref.py phone --list                the scenarios, as a table
  phoneref.py computer [--peer PATH] [--pki DIR] [--seed N] [-v] [SCENARIO...]
                                          play the scripted computer against phone_peer phone
  phoneref.py computer --list             its scenarios, as a table
  phoneref.py meet --computer PATH --phone PATH [--pki DIR] [-v] [PLAY...]
                                          a computer program and a phone program wired together

Exit status 0 when everything agrees, 1 on any disagreement (each one printed), 2 on bad use.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import transcript  # noqa: E402
import vectors  # noqa: E402

PEER_ENV = "PHONE_PEER"
PKI_ENV = "VELMORA_TEST_PKI_DIR"


def cmd_vectors(args) -> int:
    if args.file:
        with open(args.file, encoding="utf-8") as f:
            tables = vectors.parse_tables(f.read())
        source = args.file
        # The copy the self-tests use must be the file's values.
        for section, rows in vectors.TABLES.items():
            if tables.get(section) != rows:
                print(f"note: the built-in copy of section {section!r} differs from the file")
    else:
        tables, source = vectors.TABLES, "the built-in copy of the vectors"
    compared, problems = vectors.check(tables)
    for p in problems:
        print("MISMATCH " + p)
    print(f"{source}: {compared} values compared, {len(problems)} disagreements")
    return 1 if problems else 0


def cmd_transcript(args) -> int:
    text = transcript.dump(transcript.generate(args.seed, args.kind))
    if args.out:
        tmp = args.out + ".tmp"
        with open(tmp, "w", encoding="ascii") as f:
            f.write(text)
        os.replace(tmp, args.out)
    else:
        sys.stdout.write(text)
    return 0


def cmd_check(args) -> int:
    try:
        with open(args.file, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        print(f"error: cannot read the transcript: {e}", file=sys.stderr)
        return 2
    try:
        diffs = transcript.check(data)
    except (KeyError, TypeError, ValueError) as e:
        print(f"error: the transcript is not in the expected form: {type(e).__name__}: {e}",
              file=sys.stderr)
        return 1
    for item in diffs.items:
        print("DIFF " + item)
    print(f"{args.file}: {data.get('kind')} run by {data.get('producer', '?')}, "
          f"{diffs.compared} values compared, {len(diffs.items)} disagreements")
    return 1 if diffs.items else 0


def cmd_phone(args) -> int:
    import scenarios
    return play(scenarios, args)


def cmd_computer(args) -> int:
    import computerscenarios
    return play(computerscenarios, args)


def cmd_meet(args) -> int:
    import meet
    import scenarios
    if args.list:
        sys.stdout.write(meet.markdown_table())
        return 0
    pki_dir = args.pki or os.environ.get(PKI_ENV)
    if not args.computer or not args.phone or not pki_dir:
        print(f"error: name the computer (--computer), the phone (--phone) and the test PKI "
              f"(--pki or {PKI_ENV})", file=sys.stderr)
        return 2
    try:
        chosen = meet.select(args.play)
        pki = scenarios.Pki(pki_dir)
    except (KeyError, OSError) as e:
        print(f"error: {e.args[0] if e.args else e}", file=sys.stderr)
        return 2
    return report_all(meet, meet.run_all(chosen, args.computer, args.phone, pki, args.seed,
                                         args.jobs), args.verbose)


def report_all(module, runs, verbose: bool) -> int:
    """Prints one report per run, then the count; exit status 1 when one failed."""
    passed = failed = 0
    for run in runs:
        failed += bool(run.problems)
        passed += not run.problems
        print(module.report(run, verbose), flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def play(scenarios, args) -> int:
    """Runs a scripted peer's scenarios (the scripted phone's or the scripted computer's)."""
    if args.list:
        sys.stdout.write(scenarios.markdown_table())
        return 0
    peer = args.peer or os.environ.get(PEER_ENV)
    pki_dir = args.pki or os.environ.get(PKI_ENV)
    if not peer or not pki_dir:
        print(f"error: name phone_peer (--peer or {PEER_ENV}) and the test PKI "
              f"(--pki or {PKI_ENV})", file=sys.stderr)
        return 2
    try:
        chosen = scenarios.select(args.scenario)
        pki = scenarios.Pki(pki_dir)
    except (KeyError, OSError) as e:
        print(f"error: {e.args[0] if e.args else e}", file=sys.stderr)
        return 2
    return report_all(scenarios, scenarios.run_all(chosen, peer, pki, args.seed, args.jobs),
                      args.verbose)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="phoneref.py", description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("vectors", help="replay the cross-check vectors")
    p.add_argument("--file", help="the vector file (markdown tables) instead of the built-in copy")
    p.set_defaults(run=cmd_vectors)
    p = sub.add_parser("transcript", help="write the transcript of one random run")
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--kind", choices=transcript.KINDS, default="known")
    p.add_argument("--out", help="output file (default: standard output)")
    p.set_defaults(run=cmd_transcript)
    p = sub.add_parser("check", help="verify a transcript written by another implementation")
    p.add_argument("file")
    p.set_defaults(run=cmd_check)
    for name, against, run in (("phone", "phone_peer", cmd_phone),
                               ("computer", "phone_peer phone", cmd_computer)):
        p = sub.add_parser(name, help=f"play the scripted {name} against {against}")
        p.add_argument("--peer", help=f"the phone_peer program (default: ${PEER_ENV}); "
                                      "a .py file runs under this Python")
        p.add_argument("--pki", help=f"the test PKI folder (default: ${PKI_ENV})")
        p.add_argument("--seed", type=int, default=1, help="seed of the keys, names and digests")
        p.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1),
                       help="scenarios run at the same time (default: up to 8)")
        p.add_argument("--list", action="store_true", help="print the scenario table and stop")
        p.add_argument("-v", "--verbose", action="store_true", help="show every run in full")
        p.add_argument("scenario", nargs="*", help="scenarios to run (default: all)")
        p.set_defaults(run=run)
    p = sub.add_parser("meet", help="wire a computer program and a phone program together")
    p.add_argument("--computer", help="the program playing the computer (open and pair modes); "
                                      "a .py file runs under this Python")
    p.add_argument("--phone", help="the program playing the phone (phone mode)")
    p.add_argument("--pki", help=f"the test PKI folder (default: ${PKI_ENV})")
    p.add_argument("--seed", type=int, default=1, help="seed of the keys and digests")
    p.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1),
                   help="plays run at the same time (default: up to 8)")
    p.add_argument("--list", action="store_true", help="print the plays as a table and stop")
    p.add_argument("-v", "--verbose", action="store_true", help="show every play in full")
    p.add_argument("play", nargs="*", help="plays to run (default: all)")
    p.set_defaults(run=cmd_meet)
    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
