"""Tables of edge cases with their expected results: the self-tests assert them, and every
transcript carries them as samples, so that the other implementation meets the same inputs."""

import json

import phonewire as W

SHA256_DI = W.SHA256_DIGEST_INFO_PREFIX + bytes(range(32))
HASH = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
KEY = bytes.fromhex("02515C3D6EB9E396B904D3FECA7F54FDCD0CC1E997BF375DCA515AD0A6C3B4035F")
SECRET = bytes.fromhex("C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0")
MALFORMED = "malformed"
TOO_LARGE = "tooLarge"


def j(obj) -> bytes:
    return json.dumps(obj, ensure_ascii=False).encode("utf-8")


def sign_json(**changes) -> bytes:
    record = {"type": "sign", "id": "R1", "batch": "B1", "index": 0, "documents": ["a.pdf"],
              "certificateSHA256": HASH, "digestInfo": W.b64(SHA256_DI)}
    record.update(changes)
    return j({k: v for k, v in record.items() if v is not ...})


def sign_message(**changes) -> W.Sign:
    fields = dict(id="R1", batch="B1", index=0, documents=("a.pdf",), origin=None,
                  certificate_sha256=HASH, digest_info=SHA256_DI)
    fields.update(changes)
    return W.Sign(W.SignRequest(**fields))


def _padded_to(size: int) -> bytes:
    """A valid "cancel" of exactly `size` bytes: white space before the closing brace."""
    core = b'{"type":"cancel","id":"AB"'
    return core + b" " * (size - len(core) - 1) + b"}"


def _nested(depth: int) -> bytes:
    """A "cancel" whose unknown key holds arrays so that the deepest level is `depth`."""
    inner = "[" * (depth - 1) + "]" * (depth - 1)
    return ('{"type":"cancel","id":"AB","x":' + inner + "}").encode()


EMOJI = "\U0001F600"

# (name, input bytes, expected message or failure kind)
DECODER_CASES = [
    ("hello one-letter name", b'{"type":"hello","name":"x","version":1}', W.Hello("x", 1)),
    ("hello without version", b'{"type":"hello","name":"x"}', MALFORMED),
    ("hello version as string", b'{"type":"hello","name":"x","version":"1"}', MALFORMED),
    ("hello with unknown key", b'{"type":"hello","name":"x","version":1,"extra":[1,{}]}',
     W.Hello("x", 1)),
    ("keys in any order", b'{"version":7,"name":"x","type":"hello"}', W.Hello("x", 7)),
    ("type with capital", b'{"type":"Hello","name":"x","version":1}', MALFORMED),
    ("type missing", b'{"name":"x","version":1}', MALFORMED),
    ("type null", b'{"type":null,"name":"x","version":1}', MALFORMED),
    ("type a number", b'{"type":5}', MALFORMED),
    ("unknown type", b'{"type":"ping","id":"x"}', MALFORMED),
    ("hello name cleaned on receipt", j({"type": "hello", "name": "\u202e  x ", "version": 1}),
     W.Hello("x", 1)),
    ("hello name of spaces arrives as -", j({"type": "hello", "name": "   ", "version": 1}),
     W.Hello("-", 1)),
    ("hello name empty", b'{"type":"hello","name":"","version":1}', MALFORMED),
    ("hello name null", b'{"type":"hello","name":null,"version":1}', MALFORMED),
    ("hello name 200 emoji", j({"type": "hello", "name": EMOJI * 200, "version": 1}),
     W.Hello(EMOJI * 200, 1)),
    ("hello name 201 scalars", j({"type": "hello", "name": "a" * 201, "version": 1}), MALFORMED),
    ("hello version -0", b'{"type":"hello","name":"x","version":-0}', W.Hello("x", 0)),
    ("hello version 1.0", b'{"type":"hello","name":"x","version":1.0}', MALFORMED),
    ("hello version 1e0", b'{"type":"hello","name":"x","version":1e0}', MALFORMED),
    ("hello version true", b'{"type":"hello","name":"x","version":true}', MALFORMED),
    ("hello version int64 max", b'{"type":"hello","name":"x","version":9223372036854775807}',
     W.Hello("x", 2 ** 63 - 1)),
    ("hello version int64 min", b'{"type":"hello","name":"x","version":-9223372036854775808}',
     W.Hello("x", -2 ** 63)),
    ("hello version past int64", b'{"type":"hello","name":"x","version":9223372036854775808}',
     MALFORMED),
    ("wrong type of a key the message does not use",
     b'{"type":"hello","name":"x","version":1,"index":"0"}', MALFORMED),
    ("bad base64 in a key the message does not use",
     b'{"type":"hello","name":"x","version":1,"nonce":"!!"}', MALFORMED),
    ("identity without certificate", j({"type": "identity", "name": "Tel"}),
     W.Identity(None, "Tel")),
    ("identity certificate null", b'{"type":"identity","name":"Tel","certificate":null}',
     W.Identity(None, "Tel")),
    ("identity certificate empty", b'{"type":"identity","name":"Tel","certificate":""}',
     W.Identity(b"", "Tel")),
    ("identity certificate", b'{"type":"identity","name":"Tel","certificate":"MAMCAQE="}',
     W.Identity(bytes.fromhex("3003020101"), "Tel")),
    ("base64 without padding", b'{"type":"identity","name":"Tel","certificate":"MAMCAQE"}',
     MALFORMED),
    ("base64 with white space", b'{"type":"identity","name":"Tel","certificate":"MAMC AQE="}',
     MALFORMED),
    ("base64 url alphabet", b'{"type":"identity","name":"Tel","certificate":"-_8="}', MALFORMED),
    ("base64 escaped solidus", b'{"type":"identity","name":"Tel","certificate":"\\/\\/8="}',
     W.Identity(bytes.fromhex("FFFF"), "Tel")),
    ("base64 trailing bits set", b'{"type":"identity","name":"Tel","certificate":"QR=="}',
     W.Identity(b"A", "Tel")),
    ("pair", j({"type": "pair", "name": "Birou PC"}), W.Pair("Birou PC")),
    ("pair name control only", j({"type": "pair", "name": "\u0007"}), W.Pair("-")),
    ("pairCode leading zero", b'{"type":"pairCode","code":"012345"}', W.PairingCode("012345")),
    ("pairCode five digits", b'{"type":"pairCode","code":"12345"}', MALFORMED),
    ("pairCode seven digits", b'{"type":"pairCode","code":"1234567"}', MALFORMED),
    ("pairCode with a letter", b'{"type":"pairCode","code":"12a456"}', MALFORMED),
    ("pairCode fullwidth digits",
     j({"type": "pairCode", "code": "\uff10\uff11\uff12\uff13\uff14\uff15"}), MALFORMED),
    ("pairCode missing", b'{"type":"pairCode"}', MALFORMED),
    ("paired acknowledgement", b'{"type":"paired"}', W.Paired(None)),
    ("paired nonce null", b'{"type":"paired","nonce":null}', W.Paired(None)),
    ("paired 16-byte nonce", j({"type": "paired", "nonce": W.b64(bytes(range(16)))}),
     W.Paired(bytes(range(16)))),
    ("paired 15-byte nonce", j({"type": "paired", "nonce": W.b64(bytes(15))}), MALFORMED),
    ("sign", sign_json(), sign_message()),
    ("sign upper-case hash", sign_json(certificateSHA256=HASH.upper()), sign_message()),
    ("sign empty hash", sign_json(certificateSHA256=""), sign_message(certificate_sha256="")),
    ("sign negative index", sign_json(index=-1), sign_message(index=-1)),
    ("sign not a DigestInfo", sign_json(digestInfo="AA=="), sign_message(digest_info=b"\x00")),
    ("sign origin", sign_json(origin="https://exemplu.ro"),
     sign_message(origin="https://exemplu.ro")),
    ("sign empty origin", sign_json(origin=""), sign_message(origin="")),
    ("sign origin null", sign_json(origin=None), sign_message()),
    ("sign origin with control", sign_json(origin="https://a\u0007"), MALFORMED),
    ("sign origin 201 scalars", sign_json(origin="o" * 201), MALFORMED),
    ("sign 50 documents", sign_json(documents=["d"] * 50), sign_message(documents=("d",) * 50)),
    ("sign 51 documents", sign_json(documents=["d"] * 51), MALFORMED),
    ("sign no documents", sign_json(documents=[]), sign_message(documents=())),
    ("sign document of 64 scalars", sign_json(documents=["d" * 64]),
     sign_message(documents=("d" * 64,))),
    ("sign document of 65 scalars", sign_json(documents=["d" * 65]), MALFORMED),
    ("sign empty document", sign_json(documents=[""]), MALFORMED),
    ("sign document with format character", sign_json(documents=["a\u200bb"]), MALFORMED),
    ("sign document not a string", sign_json(documents=["a", 1]), MALFORMED),
    ("sign documents null", sign_json(documents=None), MALFORMED),
    ("sign without digestInfo", sign_json(digestInfo=...), MALFORMED),
    ("sign without index", sign_json(index=...), MALFORMED),
    ("sign without hash", sign_json(certificateSHA256=...), MALFORMED),
    ("sign empty batch", sign_json(batch=""), MALFORMED),
    ("sign id 201 scalars", sign_json(id="i" * 201), MALFORMED),
    ("sign id 200 scalars", sign_json(id="i" * 200), sign_message(id="i" * 200)),
    ("progress", b'{"type":"progress","id":"AB","stage":"signing"}', W.Progress("AB", "signing")),
    ("progress stage with capital", b'{"type":"progress","id":"AB","stage":"Signing"}', MALFORMED),
    ("progress without stage", b'{"type":"progress","id":"AB"}', MALFORMED),
    ("progress empty id", b'{"type":"progress","id":"","stage":"signing"}', MALFORMED),
    ("progress id 201 scalars", j({"type": "progress", "id": "i" * 201, "stage": "signing"}),
     MALFORMED),
    ("signature", b'{"type":"signature","id":"AB","signature":"AQI=","certificate":"AwQ="}',
     W.Signature("AB", b"\x01\x02", b"\x03\x04")),
    ("signature without certificate", b'{"type":"signature","id":"AB","signature":"AQI="}',
     MALFORMED),
    ("signature id 201 scalars",
     j({"type": "signature", "id": "i" * 201, "signature": "AQI=", "certificate": "AwQ="}),
     MALFORMED),
    ("failure wrongPIN 2", b'{"type":"failure","id":"AB","code":"wrongPIN","attemptsLeft":2}',
     W.Failure("AB", W.SignerFailure("wrongPIN", 2))),
    ("failure unknown code", b'{"type":"failure","id":"AB","code":"melted"}',
     W.Failure("AB", W.SignerFailure("cardError"))),
    ("failure without code", b'{"type":"failure","id":"pair"}',
     W.Failure("pair", W.SignerFailure("cardError"))),
    ("failure code as number", b'{"type":"failure","id":"AB","code":3}', MALFORMED),
    ("failure negative attempts", b'{"type":"failure","id":"AB","code":"busy","attemptsLeft":-1}',
     W.Failure("AB", W.SignerFailure("busy", -1))),
    ("failure attempts past int32",
     b'{"type":"failure","id":"AB","code":"busy","attemptsLeft":2147483648}', MALFORMED),
    ("failure attempts int32 max",
     b'{"type":"failure","id":"AB","code":"busy","attemptsLeft":2147483647}',
     W.Failure("AB", W.SignerFailure("busy", 2 ** 31 - 1))),
    ("failure id 201 scalars", j({"type": "failure", "id": "i" * 201}), MALFORMED),
    ("cancel", b'{"type":"cancel","id":"AB"}', W.Cancel("AB")),
    ("cancel empty id", b'{"type":"cancel","id":""}', MALFORMED),
    ("cancel id 201 scalars", j({"type": "cancel", "id": "i" * 201}), MALFORMED),
    ("cancel escaped NUL id", b'{"type":"cancel","id":"\\u0000"}', W.Cancel("\x00")),
    ("surrogate pair escape", b'{"type":"cancel","id":"\\ud83d\\ude00"}', W.Cancel(EMOJI)),
    ("lone surrogate escape", b'{"type":"cancel","id":"\\ud800"}', MALFORMED),
    ("lone surrogate in an unknown key", b'{"type":"cancel","id":"AB","x":"\\udc00"}', MALFORMED),
    ("raw control character in a string", b'{"type":"cancel","id":"A\x01B"}', MALFORMED),
    ("invalid UTF-8", b'{"type":"cancel","id":"A\xffB"}', MALFORMED),
    ("encoded surrogate", b'{"type":"cancel","id":"A\xed\xa0\x80B"}', MALFORMED),
    ("byte-order mark", b'\xef\xbb\xbf{"type":"cancel","id":"AB"}', MALFORMED),
    ("white space around", b' \n{"type":"cancel","id":"AB"}\r\n\t', W.Cancel("AB")),
    ("trailing data", b'{"type":"cancel","id":"AB"}x', MALFORMED),
    ("two objects", b'{"type":"cancel","id":"AB"}{}', MALFORMED),
    ("an array", b'[{"type":"cancel","id":"AB"}]', MALFORMED),
    ("empty input", b"", MALFORMED),
    ("NaN in an unknown key", b'{"type":"cancel","id":"AB","x":NaN}', MALFORMED),
    ("Infinity in an unknown key", b'{"type":"cancel","id":"AB","x":-Infinity}', MALFORMED),
    ("number past double in an unknown key", b'{"type":"cancel","id":"AB","x":1e400}', MALFORMED),
    ("long integer in an unknown key",
     b'{"type":"cancel","id":"AB","x":123456789012345678901234567890}', W.Cancel("AB")),
    ("leading zero", b'{"type":"cancel","id":"AB","x":01}', MALFORMED),
    ("single quotes", b"{'type':'cancel','id':'AB'}", MALFORMED),
    ("trailing comma", b'{"type":"cancel","id":"AB",}', MALFORMED),
    ("duplicate key, last wins", b'{"type":"hello","type":"cancel","id":"AB"}', W.Cancel("AB")),
    ("nesting 32 deep", _nested(32), W.Cancel("AB")),
    ("nesting 33 deep", _nested(33), MALFORMED),
    ("exactly 15360 bytes", _padded_to(15360), W.Cancel("AB")),
    ("15361 bytes", _padded_to(15361), TOO_LARGE),
    ("15361 bytes of no JSON", b"x" * 15361, TOO_LARGE),
]

# (text, documentName, displayName, wireName)
_65 = "".join(chr(0x41 + i % 26) for i in range(65))
_250 = "a" * 198 + "  " + "b" * 50
TEXT_CASES = [
    ("", "-", "", "-"),
    ("\x00\u200b", "-", "", "-"),
    ("  \n", "  ", "  ", "-"),
    ("  word  ", "  word  ", "  word  ", "word"),
    ("d" * 64, "d" * 64, "d" * 64, "d" * 64),
    (_65, _65[:40] + "\u2026" + _65[-23:], _65, _65),
    (EMOJI * 70, EMOJI * 40 + "\u2026" + EMOJI * 23, EMOJI * 70, EMOJI * 70),
    (_250, _250[:40] + "\u2026" + _250[-23:], _250[:200], "a" * 198),
    ("\u202e  x ", "  x ", "  x ", "x"),
    ("  Birou\u202e PC \n", "  Birou PC ", "  Birou PC ", "Birou PC"),
    ("\u00a0x\u3000", "\u00a0x\u3000", "\u00a0x\u3000", "x"),
    ("\u2028x\u2029", "\u2028x\u2029", "\u2028x\u2029", "x"),
    ("\u2003\u202f\u205f", "\u2003\u202f\u205f", "\u2003\u202f\u205f", "-"),
    ("x\u0085\t\r", "x", "x", "x"),
    ("a\u00adb\ufeffc\u2066d", "abcd", "abcd", "abcd"),
    ("\U000E0001tag\U000E007F", "tag", "tag", "tag"),
    ("e\u0301 \u0103", "e\u0301 \u0103", "e\u0301 \u0103", "e\u0301 \u0103"),
    ("\u180e x", " x", " x", "x"),
    ("a/b\\c\"d", "a/b\\c\"d", "a/b\\c\"d", "a/b\\c\"d"),
    ("\U0010FFFF\uFFFE", "\U0010FFFF\uFFFE", "\U0010FFFF\uFFFE", "\U0010FFFF\uFFFE"),
]


def offer_url(query: str, head: str = "orlenda://pair") -> str:
    return head + "?" + query


K = W.b64url(KEY)
S = W.b64url(SECRET)
GOOD = f"v=1&k={K}&s={S}&n=Birou%20PC"

# (url, expected computer name or None when the URL carries no offer)
URL_CASES = [
    (offer_url(GOOD), "Birou PC"),
    (offer_url(GOOD, "ORLENDA://PAIR"), "Birou PC"),
    (offer_url(GOOD, "OrLenda://Pair"), "Birou PC"),
    (offer_url(GOOD, "https://pair"), None),
    (offer_url(GOOD, "orlenda://pairs"), None),
    (offer_url(GOOD, "orlenda:pair"), None),
    (offer_url(GOOD, "orlenda://pair/some/path") + "#fragment", "Birou PC"),
    (offer_url(GOOD, "orlenda://user@pair:80"), "Birou PC"),
    ("orlenda://pair", None),
    ("orlenda://pair?", None),
    (offer_url(f"k={K}&s={S}&n=x"), None),
    (offer_url(f"v=01&k={K}&s={S}&n=x"), None),
    (offer_url(f"v=2&k={K}&s={S}&n=x"), None),
    (offer_url(f"v&v=1&k={K}&s={S}&n=x"), None),
    (offer_url(f"v=&v=1&k={K}&s={S}&n=x"), None),
    (offer_url(f"v=1&v=2&k={K}&s={S}&n=x"), "x"),
    (offer_url(f"v=1&k={W.b64url(KEY[:32])}&s={S}&n=x"), None),
    (offer_url(f"v=1&k={W.b64url(KEY + KEY[1:])}&s={S}&n=x"), None),
    (offer_url(f"v=1&k={W.b64(KEY)}&s={W.b64(SECRET).replace('=', '%3D')}&n=x"), "x"),
    (offer_url(f"v=1&k={K}&s={S}==&n=x"), "x"),
    (offer_url(f"v=1&k={K}&s={S[:-1]}&n=x"), None),
    (offer_url(f"v=1&k={K}&s={S}AAAA&n=x"), None),
    (offer_url(f"v=1&k={K}&s={S}&n="), None),
    (offer_url(f"v=1&k={K}&s={S}&n"), None),
    (offer_url(f"v=1&k={K}&s={S}"), None),
    (offer_url(f"v=1&k={K}&s={S}&n=%20%20"), "-"),
    (offer_url(f"v=1&k={K}&s={S}&n=%07x"), "x"),
    (offer_url(f"v=1&k={K}&s={S}&n=a+b"), "a+b"),
    (offer_url(f"v=1&k={K}&s={S}&n=a%2Bb"), "a+b"),
    (offer_url(f"v=1&k={K}&s={S}&n=a%26b%23c%25"), "a&b#c%"),
    (offer_url(f"v=1&k={K}&s={S}&n=a#b"), "a"),
    (offer_url(f"v=1&k={K}&s={S}&n=%C4%83%F0%9F%98%80"), "\u0103" + EMOJI),
    (offer_url(f"v=1&k={K}&s={S}&n=%FF"), None),
    (offer_url(f"v=1&k={K}&s={S}&n=%C4"), None),
    (offer_url(f"v=1&k={K}&s={S}&n=%G1"), None),
    (offer_url(f"v=1&k={K}&s={S}&n=a b"), None),
    (offer_url(f"v=1&k={K}&s={S}&n=\u0103"), None),
    (offer_url(f"v=1&k={K}&s={S}&n=" + "x" * 200), "x" * 200),
    (offer_url(f"v=1&k={K}&s={S}&n=" + "x" * 201), None),
    # 200 user-perceived characters of two scalars each: within the limit, then cut to 200 scalars
    (offer_url(f"v=1&k={K}&s={S}&n=" + "e%CC%81" * 200), "e\u0301" * 100),
    (offer_url(f"v=1&k={K}&s={S}&n=" + "e%CC%81" * 201), None),
    (offer_url(f"x=1&v=1&k={K}&s={S}&n=x&k=AA"), "x"),
]

# Names with the characters a query value has to carry; built URLs must come back equal.
URL_NAMES = ["a b", "a&b", "a+b", "a#b", "100%", "\u0103", EMOJI, "=?/:@!$'()*,;",
             "Birou PC", "~-._", "\u202e evil", "x" * 200]
