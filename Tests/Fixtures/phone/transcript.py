"""Transcripts of whole runs in both roles, written for another implementation to replay, and
the check of a transcript that another implementation wrote. Format: README.md, "Transcripts"."""

import json
from typing import Any, Dict, List, Optional, Tuple

import cases
import phonewire as W

FORMAT = "orlenda-phone-transcript/1"
KINDS = ("known", "pairing")
BYTES_FIELDS = ("certificate", "nonce", "digestInfo", "signature")


# values in the transcript --------------------------------------------------------------------

def hx(data: bytes) -> str:
    return bytes(data).hex().upper()


def unhex(text: str) -> bytes:
    return bytes.fromhex(text)


def to_desc(m: W.Message) -> Dict[str, Any]:
    """A message as the transcript describes it: "case" and the case's values."""
    if isinstance(m, W.Hello):
        return {"case": "hello", "name": m.name, "version": m.version}
    if isinstance(m, W.Identity):
        d = {"case": "identity", "name": m.name}
        if m.certificate is not None:
            d["certificate"] = hx(m.certificate)
        return d
    if isinstance(m, W.Pair):
        return {"case": "pair", "name": m.name}
    if isinstance(m, W.PairingCode):
        return {"case": "pairingCode", "code": m.code}
    if isinstance(m, W.Paired):
        return {"case": "paired"} if m.nonce is None else {"case": "paired", "nonce": hx(m.nonce)}
    if isinstance(m, W.Sign):
        q = m.request
        d = {"case": "sign", "id": q.id, "batch": q.batch, "index": q.index,
             "documents": list(q.documents), "certificateSHA256": q.certificate_sha256,
             "digestInfo": hx(q.digest_info)}
        if q.origin is not None:
            d["origin"] = q.origin
        return d
    if isinstance(m, W.Progress):
        return {"case": "progress", "id": m.id, "stage": m.stage}
    if isinstance(m, W.Signature):
        return {"case": "signature", "id": m.id, "signature": hx(m.signature),
                "certificate": hx(m.certificate)}
    if isinstance(m, W.Failure):
        d = {"case": "failure", "id": m.id, "code": m.failure.code}
        if m.failure.attempts_left is not None:
            d["attemptsLeft"] = m.failure.attempts_left
        return d
    if isinstance(m, W.Cancel):
        return {"case": "cancel", "id": m.id}
    raise TypeError("not a message")


def from_desc(d: Dict[str, Any]) -> W.Message:
    """The message a description names; a sign description goes through the cleaning
    initialiser, as a caller's request does."""
    g = lambda k: d.get(k)
    b = lambda k: None if d.get(k) is None else unhex(d[k])
    case = d["case"]
    if case == "hello":
        return W.Hello(d["name"], d["version"])
    if case == "identity":
        return W.Identity(b("certificate"), d["name"])
    if case == "pair":
        return W.Pair(d["name"])
    if case == "pairingCode":
        return W.PairingCode(d["code"])
    if case == "paired":
        return W.Paired(b("nonce"))
    if case == "sign":
        return W.Sign(W.SignRequest.make(d["id"], d["batch"], d["index"], d["documents"],
                                         g("origin"), d["certificateSHA256"], b("digestInfo")))
    if case == "progress":
        return W.Progress(d["id"], d["stage"])
    if case == "signature":
        return W.Signature(d["id"], b("signature"), b("certificate"))
    if case == "failure":
        return W.Failure(d["id"], W.SignerFailure(d["code"], g("attemptsLeft")))
    if case == "cancel":
        return W.Cancel(d["id"])
    raise ValueError(f"unknown message case {case!r}")


HEX_KEYS = BYTES_FIELDS + ("encoded", "record", "chunks", "computerKey", "secret")


def normal(value: Any, key: Optional[str] = None) -> Any:
    """A value of theirs as compared: null members dropped, hex members in upper case."""
    if isinstance(value, dict):
        return {k: normal(v, k) for k, v in value.items() if v is not None}
    if isinstance(value, list):
        return [normal(v, key) for v in value]
    if isinstance(value, str) and key in HEX_KEYS:
        return value.upper()
    return value


def draws_to_json(draws: List[Tuple[str, bytes]]) -> List[Dict[str, str]]:
    return [{"kind": kind, "value": hx(value)} for kind, value in draws]


def draws_from_json(items: List[Dict[str, str]]) -> List[Tuple[str, bytes]]:
    return [(item["kind"], unhex(item["value"])) for item in items]


def decode_result(data: bytes) -> Dict[str, Any]:
    try:
        return {"message": to_desc(W.decode(data))}
    except W.CodingFailure as e:
        return {"error": e.kind}


def encode_result(message: W.Message) -> Dict[str, Any]:
    try:
        return {"encoded": hx(W.encode(message))}
    except W.CodingFailure as e:
        return {"error": e.kind}


def offer_desc(offer: Optional[W.PairingOffer]) -> Optional[Dict[str, str]]:
    if offer is None:
        return None
    return {"computerKey": hx(offer.computer_key), "secret": hx(offer.secret),
            "computerName": offer.computer_name}


# random contents -----------------------------------------------------------------------------

_POOLS = [
    (50, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
    (12, " /\\\"&+#%=?.-_~:@'"),
    (5, "\x00\x07\t\n\r\x1f\x7f\x85"),
    (5, "\u200b\u200d\u202e\ufeff\u00ad\u2066\U000E0001"),
    (5, "\u00a0\u2028\u2029\u3000\u2003\u180e"),
    (10, "\u0103\u00ee\u0219\u021b\u00e9\u00df\u03a9\u4e2d\u30a2"),
    (4, "\u0301\u0308"),
    (6, "\U0001F600\U0001F44D\U0001F3FD\U0001F1F7\U0001F1F4\u2764\ufe0f\U0001D11E"),
]


class Content:
    """Random names, identifiers and messages for a run, from their own seeded stream."""

    def __init__(self, seed: int):
        self.r = W.SeededRandom(seed, "phoneref-content")

    def char(self) -> str:
        total = sum(w for w, _ in _POOLS)
        pick = self.r.below(total)
        for weight, pool in _POOLS:
            if pick < weight:
                return self.r.choice(pool)
            pick -= weight
        raise AssertionError

    def text(self, low: int, high: int) -> str:
        return "".join(self.char() for _ in range(self.r.between(low, high)))

    def name(self) -> str:
        roll = self.r.below(20)
        if roll < 12:
            return self.text(1, 14)
        if roll < 17:
            return self.text(15, 80)
        return self.text(190, 260)

    def ident(self) -> str:
        raw = self.r.random_bytes(16).hex().upper()
        uuid = "-".join((raw[:8], raw[8:12], raw[12:16], raw[16:20], raw[20:]))
        return uuid if self.r.chance(4, 5) else self.text(1, 30)

    def blob(self, low: int, high: int) -> bytes:
        return self.r.random_bytes(self.r.between(low, high))

    def sign(self) -> W.Sign:
        count = self.r.choice([1, 1, 2, 3, 7, 50, 60])
        documents = [self.text(1, 90) if self.r.chance(1, 3) else self.text(1, 20) + ".pdf"
                     for _ in range(count)]
        if self.r.chance(1, 3):
            origin = None
        elif self.r.chance(1, 2):
            origin = self.r.choice(["https://exemplu.ro", "\u0007", ""])
        else:
            origin = self.text(1, 230)
        digest = (W.SHA256_DIGEST_INFO_PREFIX + self.r.random_bytes(32) if self.r.chance(3, 4)
                  else W.SHA1_DIGEST_INFO_PREFIX + self.r.random_bytes(20))
        sha = self.r.random_bytes(32).hex()
        sha = "".join(c.upper() if self.r.chance(1, 2) else c for c in sha)
        # The index may equal the count: such a request encodes, but is not well formed.
        return W.Sign(W.SignRequest.make(self.ident(), self.ident(), self.r.below(count + 1),
                                         documents, origin, sha, digest))

    def computer_message(self) -> W.Message:
        kind = self.r.choice(["sign", "sign", "cancel", "failure", "pair", "paired", "hello"])
        if kind == "sign":
            return self.sign()
        if kind == "cancel":
            return W.Cancel(self.ident())
        if kind == "failure":
            return W.Failure(self.r.choice(["hello", "pair", self.ident()]),
                             W.SignerFailure(self.r.choice(W.FAILURE_CODES)))
        if kind == "pair":
            return W.Pair(self.name())
        if kind == "paired":
            return W.Paired(self.r.random_bytes(16))
        return W.Hello(self.name(), self.r.choice([1, 1, 2, 0, -1, 2 ** 63 - 1]))

    def phone_message(self) -> W.Message:
        kind = self.r.choice(["progress", "signature", "failure", "identity", "paired", "code"])
        if kind == "progress":
            return W.Progress(self.ident(), self.r.choice(W.STAGES))
        if kind == "signature":
            return W.Signature(self.ident(), self.blob(128, 512), self.blob(300, 2000))
        if kind == "failure":
            code = self.r.choice(W.FAILURE_CODES)
            attempts = self.r.choice([None, 0, 1, 2, 2 ** 31 - 1]) if code in (
                "wrongPIN", "wrongCode") else None
            return W.Failure(self.ident(), W.SignerFailure(code, attempts))
        if kind == "identity":
            return W.Identity(None if self.r.chance(1, 4) else self.blob(0, 1500), self.name())
        if kind == "paired":
            return W.Paired(None)
        return W.PairingCode("%06d" % self.r.below(1_000_000))

    def undecodable(self) -> W.Message:
        """A message that encodes but that the other side must refuse on receipt."""
        return self.r.choice([W.PairingCode("12345"), W.PairingCode("12345a"),
                              W.Paired(bytes(15)), W.Cancel(""), W.Progress("x", "done")])

    def sealable(self, make) -> W.Message:
        while True:
            m = make()
            try:
                W.encode(m)
                return m
            except W.CodingFailure:
                continue

    def boundary_signatures(self) -> Tuple[W.Message, W.Message]:
        """A signature message of exactly the largest size, and one a byte longer."""
        while True:
            sig = self.r.random_bytes(11250)
            base = len(W.encode(W.Signature("", sig, b"")))
            room = W.MAX_MESSAGE_BYTES - base
            if 1 <= room < W.MAX_NAME_LENGTH:
                return (W.Signature("i" * room, sig, b""), W.Signature("i" * (room + 1), sig, b""))


# generating ----------------------------------------------------------------------------------

def _channel_entries(messages: List[W.Message], sender: W.Channel,
                     receiver: W.Channel) -> List[Dict[str, Any]]:
    entries = []
    for i, message in enumerate(messages):
        encoded = W.encode(message)
        record = sender.seal(message)
        entry = {"counter": i, "nonce": hx(W.record_nonce(i)), "encoded": hx(encoded),
                 "record": hx(record)}
        try:
            entry["opened"] = to_desc(receiver.open(record))
        except W.CodingFailure as e:
            entry["opened"] = {"error": e.kind}
        entries.append(entry)
    return entries


def _samples(content: Content) -> Dict[str, Any]:
    c = content
    messages = [c.sign(), W.Hello(c.name(), 1), W.Identity(c.blob(0, 40), c.name()),
                W.Identity(None, c.name()), W.Pair(c.name()),
                W.PairingCode(c.r.choice(["012345", "999999", "12345", "\uff11" * 6])),
                W.Paired(None), W.Paired(c.r.random_bytes(16)),
                W.Progress(c.ident(), c.r.choice(W.STAGES)),
                W.Signature(c.ident(), c.blob(1, 300), c.blob(1, 300)),
                W.Failure(c.ident(), W.SignerFailure(c.r.choice(W.FAILURE_CODES),
                                                     c.r.choice([None, 2]))),
                W.Cancel(c.ident()), W.Cancel(c.text(1, 40))]
    messages += list(c.boundary_signatures())
    messages += [W.Sign(W.SignRequest.make("R", "B", 0, [c.text(60, 70) for _ in range(60)],
                                           c.text(195, 210), "AB" * 32, cases.SHA256_DI))]
    samples_messages = [dict({"message": to_desc(m)}, **encode_result(m)) for m in messages]

    decodings = [bytes(data) for _, data, _ in cases.DECODER_CASES]
    encoded = [W.encode(m) for m in messages[:13]]
    for _ in range(24):
        data = bytearray(c.r.choice(encoded))
        at = c.r.below(len(data))
        data[at] ^= 1 << c.r.below(8)
        decodings.append(bytes(data))
    samples_decodings = [dict({"input": hx(d)}, **decode_result(d)) for d in decodings]

    texts = [t for t, _, _, _ in cases.TEXT_CASES] + [c.name() for _ in range(12)]
    samples_texts = [{"text": t, "documentName": W.document_name(t),
                      "displayName": W.display_name(t), "wireName": W.wire_name(t)}
                     for t in texts]

    urls = [u for u, _ in cases.URL_CASES]
    for name in cases.URL_NAMES + [c.name() for _ in range(8)]:
        urls.append(W.PairingOffer(cases.KEY, c.r.random_bytes(16), name).url)
    samples_urls = [{"url": u, "offer": offer_desc(W.PairingOffer.from_url(u))} for u in urls]

    frames = []
    for _ in range(6):
        record = c.blob(1, 40)
        size = c.r.choice([-1, 0, 1, 2, 3, 7, 20, 64])
        frames.append({"record": hx(record), "size": size,
                       "chunks": [hx(p) for p in W.RecordStream.chunks(record, size)]})
    frames.append({"record": "", "size": 20, "error": "oversized"})
    return {"messages": samples_messages, "decodings": samples_decodings,
            "texts": samples_texts, "urls": samples_urls, "frames": frames}


def generate(seed: int, kind: str) -> Dict[str, Any]:
    assert kind in KINDS
    keys = W.SeededRandom(seed, "phoneref-keys")
    content = Content(seed)
    computer = W.IdentityKey(keys.key_scalar())
    phone = W.IdentityKey(keys.key_scalar())
    c_rng = W.RecordingRandom(W.SeededRandom(seed, "phoneref-computer"))
    p_rng = W.RecordingRandom(W.SeededRandom(seed, "phoneref-phone"))
    computer_name, phone_name = content.name(), content.name()
    inputs: Dict[str, Any] = {"computerIdentity": hx(computer.raw),
                              "phoneIdentity": hx(phone.raw),
                              "computerName": computer_name, "phoneName": phone_name}
    outputs: Dict[str, Any] = {"computerIdentityPublic": hx(computer.public),
                               "phoneIdentityPublic": hx(phone.public)}

    if kind == "known":
        others = [W.IdentityKey(keys.key_scalar()).public for _ in range(content.r.below(3))]
        computers = list(others)
        computers.insert(content.r.below(len(others) + 1), computer.public)
        handshake = W.ComputerHandshake(computer, phone.public, c_rng)
        answer = W.PhoneHandshake.answer(handshake.offer, phone, computers, p_rng)
        c_channel = handshake.finish(answer.answer)
        p_channel = answer.channel
        h = handshake.trace
        inputs["phoneComputers"] = [hx(k) for k in computers]
        outputs["handshake"] = {
            "E_c": hx(h["E_c"]), "es": hx(h["es"]), "salt1": hx(h["salt1"]), "k1": hx(h["k1"]),
            "computerHash": hx(h["computerHash"]), "offer": hx(handshake.offer),
            "E_p": hx(h["E_p"]), "T": hx(h["T"]), "ss": hx(h["ss"]), "ee": hx(h["ee"]),
            "se": hx(h["se"]), "OKM": hx(h["OKM"]), "answer": hx(answer.answer),
            "matchedComputer": computers.index(answer.computer)}
        to_phone = [W.Hello(computer_name, W.PROTOCOL_VERSION)]
        to_computer = [W.Identity(None if content.r.chance(1, 3) else content.blob(200, 1500),
                                  phone_name)]
    else:
        pairing = W.ComputerPairing(computer, computer_name, c_rng)
        scanned = W.PairingOffer.from_url(pairing.pairing.url)
        answer = W.PhoneHandshake.answer_pairing(pairing.offer, phone, scanned, phone_name, p_rng)
        result = pairing.finish(answer.answer)
        c_channel, p_channel = result.channel, answer.channel
        p = pairing.trace
        outputs["pairing"] = {
            "E_c": hx(p["E_c"]), "secret": hx(pairing.pairing.secret), "nonce": hx(pairing.nonce),
            "commitment": hx(p["commitment"]), "offer": hx(pairing.offer),
            "computerKey": hx(pairing.pairing.computer_key),
            "computerName": pairing.pairing.computer_name, "url": pairing.pairing.url,
            "scannedOffer": offer_desc(scanned),
            "E_p": hx(p["E_p"]), "T": hx(p["T"]), "ee": hx(p["ee"]), "es": hx(p["es"]),
            "se": hx(p["se"]), "k2": hx(p["k2"]), "answer": hx(answer.answer), "T2": hx(p["T2"]),
            "material": hx(p["material"]), "codeKey": hx(p["codeKey"]),
            "codeMAC": hx(p["codeMAC"]), "code": result.code, "phoneKey": hx(result.phone_key),
            "phoneName": result.phone_name,
            "accepts": answer.check.accepts(result.code, result.nonce)}
        to_phone = [W.Pair(computer_name), W.Paired(result.nonce),
                    W.Hello(computer_name, W.PROTOCOL_VERSION)]
        to_computer = [W.PairingCode(result.code), W.Paired(None),
                       W.Identity(content.blob(200, 1500), phone_name)]

    to_phone += [content.sealable(content.computer_message) for _ in range(content.r.between(2, 4))]
    to_computer += [content.sealable(content.phone_message)
                    for _ in range(content.r.between(2, 4))]
    if content.r.chance(1, 2):
        to_phone.append(content.undecodable())
        to_phone.append(content.sealable(content.computer_message))
    if content.r.chance(1, 2):
        to_computer.append(content.undecodable())
        to_computer.append(content.sealable(content.phone_message))

    inputs["computerDraws"] = draws_to_json(c_rng.draws)
    inputs["phoneDraws"] = draws_to_json(p_rng.draws)
    # A sign request's stored values are valid initialiser arguments: cleaning them again
    # changes nothing, so the description of the built message serves as the input.
    inputs["computerToPhone"] = [to_desc(m) for m in to_phone]
    inputs["phoneToComputer"] = [to_desc(m) for m in to_computer]
    outputs["channel"] = {"computerSendKey": hx(c_channel.send_key),
                          "computerReceiveKey": hx(c_channel.receive_key),
                          "associatedData": hx(c_channel.associated_data)}
    outputs["computerToPhone"] = _channel_entries(to_phone, c_channel, p_channel)
    outputs["phoneToComputer"] = _channel_entries(to_computer, p_channel, c_channel)
    return {"format": FORMAT, "kind": kind, "producer": "phoneref.py", "seed": seed,
            "inputs": inputs, "outputs": outputs, "samples": _samples(content)}


def dump(transcript: Dict[str, Any]) -> str:
    return json.dumps(transcript, indent=1, ensure_ascii=True) + "\n"


# checking ------------------------------------------------------------------------------------

# Output members that hold texts (compared exactly); every other text member is hex.
TEXT_LEAVES = ("code", "computerName", "phoneName", "url", "documentName", "displayName",
               "wireName")


class Diffs:
    def __init__(self):
        self.items: List[str] = []
        self.compared = 0

    def add(self, path: str, theirs: Any, ours: Any, note: str = ""):
        self.items.append(f"{path}:{' ' + note if note else ''}\n    theirs {_show(theirs)}\n"
                          f"    ours   {_show(ours)}")

    def fail(self, path: str, text: str):
        self.items.append(f"{path}: {text}")

    def same(self, path: str, theirs: Any, ours: Any, note: str = "") -> bool:
        self.compared += 1
        leaf = path.rsplit(".", 1)[-1].split(" ")[0]
        if isinstance(theirs, str) and isinstance(ours, str) and leaf not in TEXT_LEAVES:
            equal = theirs.upper() == ours.upper()      # hex, in either case
        else:
            equal = normal(theirs) == ours
        if not equal:
            self.add(path, theirs, ours, note)
        return equal


def _is_hex(text: str) -> bool:
    return len(text) % 2 == 0 and all(c in "0123456789abcdefABCDEF" for c in text)


def _show(value: Any) -> str:
    if value is _MISSING:
        return "(missing)"
    text = json.dumps(value, ensure_ascii=True)
    if isinstance(value, str) and _is_hex(value) and len(value) >= 4:
        try:
            plain = unhex(value).decode("utf-8")
            if plain.isprintable():
                text += "  = " + json.dumps(plain, ensure_ascii=False)
        except UnicodeDecodeError:
            pass
    return text


_MISSING = object()


def _get(obj: Any, key: str) -> Any:
    if isinstance(obj, dict) and key in obj and obj[key] is not None:
        return obj[key]
    return _MISSING


def _bytes_or(theirs: Any, key: str, fallback: bytes) -> bytes:
    """Their bytes for `key`, or ours when they wrote none (reported missing elsewhere)."""
    value = _get(theirs, key)
    return fallback if value is _MISSING else unhex(value)


def _compare_fields(d: Diffs, path: str, theirs: Dict[str, Any], ours: Dict[str, Any]):
    for key, value in ours.items():
        d.same(f"{path}.{key}", _get(theirs, key), value)


def _check_channel(d: Diffs, path: str, entries: Any, messages: List[Dict[str, Any]],
                   sender: Optional[W.Channel], receiver: Optional[W.Channel]):
    """Their records of one direction: our encoding and sealing of the same messages must give
    the same bytes, and our receiving end must open theirs."""
    if not isinstance(entries, list):
        d.fail(path, "missing or not a list")
        return
    if len(entries) != len(messages):
        d.fail(path, f"{len(entries)} records for {len(messages)} messages")
    for i, (entry, desc) in enumerate(zip(entries, messages)):
        p = f"{path}[{i}]"
        message = from_desc(desc)
        d.same(p + ".counter", _get(entry, "counter"), i)
        d.same(p + ".nonce", _get(entry, "nonce"), hx(W.record_nonce(i)))
        try:
            encoded = W.encode(message)
        except W.CodingFailure as e:
            d.add(p + ".encoded", _get(entry, "encoded"), {"error": e.kind})
            continue
        d.same(p + ".encoded", _get(entry, "encoded"), hx(encoded))
        if sender is not None:
            d.same(p + ".record", _get(entry, "record"), hx(sender.seal(message)))
        their_record = _get(entry, "record")
        if receiver is None or their_record is _MISSING:
            continue
        try:
            plain = receiver.open_plaintext(unhex(their_record))
        except W.HandshakeFailure as e:
            d.fail(p + ".record", f"our end cannot open their record: {e.kind}")
            receiver.received = i + 1
            continue
        d.same(p + ".record (opened)", hx(plain), hx(encoded), "plaintext of their record")
        ours_opened = decode_result(plain)
        ours_opened = ours_opened.get("message", ours_opened)
        d.same(p + ".opened", normal(_get(entry, "opened")), ours_opened)


def _their_result(sample: Dict[str, Any], keys: Tuple[str, str]) -> Dict[str, Any]:
    return {k: sample[k] for k in keys if sample.get(k) is not None}


def _check_samples(d: Diffs, samples: Dict[str, Any]):
    for i, s in enumerate(samples.get("messages") or []):
        try:
            ours = encode_result(from_desc(s["message"]))
        except W.JSONWriterError:
            ours = {"error": "writer"}
        d.same(f"samples.messages[{i}]", _their_result(s, ("encoded", "error")), ours,
               "message " + _show(s["message"]))
    for i, s in enumerate(samples.get("decodings") or []):
        d.same(f"samples.decodings[{i}]", _their_result(s, ("message", "error")),
               decode_result(unhex(s["input"])), "input " + _show(s["input"]))
    for i, s in enumerate(samples.get("texts") or []):
        p = f"samples.texts[{i}]"
        t = s["text"]
        d.same(p + ".documentName", _get(s, "documentName"), W.document_name(t))
        d.same(p + ".displayName", _get(s, "displayName"), W.display_name(t))
        d.same(p + ".wireName", _get(s, "wireName"), W.wire_name(t))
    for i, s in enumerate(samples.get("urls") or []):
        d.same(f"samples.urls[{i}].offer", s.get("offer", _MISSING),
               offer_desc(W.PairingOffer.from_url(s["url"])), "url " + json.dumps(s["url"]))
    for i, s in enumerate(samples.get("frames") or []):
        try:
            ours = {"chunks": [hx(c) for c in W.RecordStream.chunks(unhex(s["record"]),
                                                                    s["size"])]}
        except W.FramingFailure as e:
            ours = {"error": e.kind}
        d.same(f"samples.frames[{i}]", _their_result(s, ("chunks", "error")), ours)


def check(t: Dict[str, Any]) -> Diffs:
    """Every value of a transcript recomputed from its inputs, and the other side's handshake
    records and channel records taken through our ends."""
    d = Diffs()
    if t.get("format") != FORMAT:
        d.fail("format", f"not {FORMAT!r}")
        return d
    kind = t.get("kind")
    if kind not in KINDS:
        d.fail("kind", f"{kind!r} is neither of {KINDS}")
        return d
    inp, out = t["inputs"], t["outputs"]
    computer = W.IdentityKey(unhex(inp["computerIdentity"]))
    phone = W.IdentityKey(unhex(inp["phoneIdentity"]))
    c_draws = draws_from_json(inp["computerDraws"])
    p_draws = draws_from_json(inp["phoneDraws"])
    d.same("outputs.computerIdentityPublic", _get(out, "computerIdentityPublic"),
           hx(computer.public))
    d.same("outputs.phoneIdentityPublic", _get(out, "phoneIdentityPublic"), hx(phone.public))
    c_channel = p_channel = None          # our ends, run on their handshake records

    if kind == "known":
        computers = [unhex(k) for k in inp["phoneComputers"]]
        theirs = out.get("handshake", {})
        # Our computer from the same draws: its offer and finish must equal theirs.
        handshake = W.ComputerHandshake(computer, phone.public, W.ScriptedRandom(c_draws))
        h = handshake.trace
        for key in ("E_c", "es", "salt1", "k1", "computerHash", "offer"):
            d.same("outputs.handshake." + key, _get(theirs, key), hx(h[key]))
        # Our phone answers their offer.
        try:
            answer = W.PhoneHandshake.answer(_bytes_or(theirs, "offer", handshake.offer), phone,
                                             computers, W.ScriptedRandom(p_draws))
        except W.HandshakeFailure as e:
            d.fail("outputs.handshake.offer", f"our phone refuses their offer: {e.kind}")
            return d
        a = answer.trace
        for key in ("E_p", "T", "ss", "ee", "se", "OKM"):
            d.same("outputs.handshake." + key, _get(theirs, key), hx(a[key]))
        d.same("outputs.handshake.answer", _get(theirs, "answer"), hx(answer.answer))
        d.same("outputs.handshake.matchedComputer", _get(theirs, "matchedComputer"),
               computers.index(answer.computer))
        p_channel = answer.channel
        # Our computer finishes with their answer.
        try:
            c_channel = handshake.finish(_bytes_or(theirs, "answer", answer.answer))
        except W.HandshakeFailure as e:
            d.fail("outputs.handshake.answer", f"our computer refuses their answer: {e.kind}")
    else:
        theirs = out.get("pairing", {})
        pairing = W.ComputerPairing(computer, inp["computerName"], W.ScriptedRandom(c_draws))
        p = pairing.trace
        ours = {"E_c": hx(p["E_c"]), "secret": hx(pairing.pairing.secret),
                "nonce": hx(pairing.nonce), "commitment": hx(p["commitment"]),
                "offer": hx(pairing.offer), "computerKey": hx(pairing.pairing.computer_key),
                "computerName": pairing.pairing.computer_name, "url": pairing.pairing.url}
        _compare_fields(d, "outputs.pairing", theirs, ours)
        # Our phone scans their URL and answers their offer.
        their_url = _get(theirs, "url")
        scanned = W.PairingOffer.from_url(their_url if their_url is not _MISSING
                                          else pairing.pairing.url)
        d.same("outputs.pairing.scannedOffer", _get(theirs, "scannedOffer"), offer_desc(scanned),
               "their URL as our phone reads it")
        if scanned is None:
            d.fail("outputs.pairing.url", "our phone finds no offer in their URL")
            return d
        try:
            answer = W.PhoneHandshake.answer_pairing(
                _bytes_or(theirs, "offer", pairing.offer), phone, scanned, inp["phoneName"],
                W.ScriptedRandom(p_draws))
        except W.HandshakeFailure as e:
            d.fail("outputs.pairing.offer", f"our phone refuses their offer: {e.kind}")
            return d
        q = answer.trace
        for key in ("E_p", "T", "ee", "es", "se", "k2", "T2", "material", "codeKey"):
            d.same("outputs.pairing." + key, _get(theirs, key), hx(q[key]))
        d.same("outputs.pairing.answer", _get(theirs, "answer"), hx(answer.answer))
        p_channel = answer.channel
        # Our computer finishes with their answer, and our phone's check takes their code.
        try:
            result = pairing.finish(_bytes_or(theirs, "answer", answer.answer))
        except W.HandshakeFailure as e:
            d.fail("outputs.pairing.answer", f"our computer refuses their answer: {e.kind}")
            result = None
        if result is not None:
            c_channel = result.channel
            d.same("outputs.pairing.codeMAC", _get(theirs, "codeMAC"), hx(p["codeMAC"]))
            d.same("outputs.pairing.code", _get(theirs, "code"), result.code)
            d.same("outputs.pairing.phoneKey", _get(theirs, "phoneKey"), hx(result.phone_key))
            d.same("outputs.pairing.phoneName", _get(theirs, "phoneName"), result.phone_name)
        their_code = _get(theirs, "code")
        accepts = answer.check.accepts(their_code if isinstance(their_code, str) else "",
                                       pairing.nonce)
        d.same("outputs.pairing.accepts", _get(theirs, "accepts"), True)
        if not accepts:
            d.fail("outputs.pairing.code", "our phone's check refuses their code and nonce")

    if c_channel is not None:
        ours = {"computerSendKey": hx(c_channel.send_key),
                "computerReceiveKey": hx(c_channel.receive_key),
                "associatedData": hx(c_channel.associated_data)}
        _compare_fields(d, "outputs.channel", out.get("channel", {}), ours)
    # Our computer seals what theirs sealed, our phone opens it; and the other way round.
    # A second pair of our ends seals, so that opening their records keeps its own counters.
    c_seal, p_seal = _copy_channel(c_channel), _copy_channel(p_channel)
    _check_channel(d, "outputs.computerToPhone", out.get("computerToPhone"),
                   inp["computerToPhone"], c_seal, p_channel)
    _check_channel(d, "outputs.phoneToComputer", out.get("phoneToComputer"),
                   inp["phoneToComputer"], p_seal, c_channel)
    _check_samples(d, t.get("samples") or {})
    return d


def _copy_channel(ch: Optional[W.Channel]) -> Optional[W.Channel]:
    """The same end with fresh counters."""
    if ch is None:
        return None
    material = ch.send_key + ch.receive_key if ch.role == W.COMPUTER \
        else ch.receive_key + ch.send_key
    return W.Channel(material, ch.role, ch.associated_data)
