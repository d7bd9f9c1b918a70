"""The phone signer's cross-check vectors: their fixed inputs replayed through phonewire, every
listed value compared.

`TABLES` is a copy of the vector tables (section -> label -> value, as written there: hex, or a
text in backticks). `parse_tables` reads the same structure from the vector file itself, so the
copy can be checked against the file wherever it is at hand.
"""

from typing import Dict, List, Tuple

import phonewire as W

COMPUTER_NAME = "  Birou\u202e PC \n"
PHONE_NAME = "Telefonul Anei \u0103"
SIGN_ARGUMENTS = dict(
    id="6F9619FF-8B86-D011-B42D-00C04FC964FF",
    batch="2D1C5F2A-0F7E-4C1E-9E59-2B1A3C4D5E6F-0",
    index=0,
    documents=["contract/2026.pdf", "anexa \u0103.pdf"],
    origin="https://exemplu.ro",
    certificate_sha256="9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
    digest_info=W.SHA256_DIGEST_INFO_PREFIX + bytes(range(32)))

CHOICES = "Choices the design leaves open (the values this system uses)"
KEYS = "Keys"
KNOWN = "Handshake with a paired phone"
KNOWN_RECORDS = "First records of that channel"
PAIRING = "Pairing handshake, code and first records"
JSON_FORMS = "Message JSON forms"

# The rows that are inputs; every other row is a value to reproduce.
INPUT_ROWS = {
    KEYS: ("computer identity scalar", "phone identity scalar", "other computer identity scalar"),
    KNOWN: ("computer ephemeral scalar", "phone ephemeral scalar"),
    PAIRING: ("computer ephemeral scalar", "secret", "nonce", "phone ephemeral scalar"),
}

TABLES: Dict[str, Dict[str, str]] = {
    CHOICES: {
        "protocol label": "`orlenda-phone-signer/1` (22 bytes)",
        "first-message label (2 bytes)": "`m1`",
        "session label (7 bytes)": "`session`",
        "pairing-answer label (7 bytes)": "`pair-m2`",
        "pairing-session label (12 bytes)": "`pair-session`",
        "pairing-code label (9 bytes)": "`pair-code`",
        "commitment tag (11 bytes)": "`pair-commit`",
        "pairing URL name": "percent-encoded as UTF-8 except A-Z a-z 0-9 `-` `.` `_` `~`",
    },
    KEYS: {
        "computer identity scalar":
            "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20",
        "computer identity public key":
            "02515C3D6EB9E396B904D3FECA7F54FDCD0CC1E997BF375DCA515AD0A6C3B4035F",
        "phone identity scalar":
            "2122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F40",
        "phone identity public key":
            "031F140146BFB1B251F84F4DDBE0D4CDCFD77AFD984A9520E35794021F8312BB9E",
        "other computer identity scalar":
            "1112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F30",
        "other computer identity public key (listed first on the phone)":
            "024C6336E3B8B3DE771B613A1C7A1734834CD69C1A4F5FFECB240C63BC0DDB1574",
    },
    KNOWN: {
        "computer ephemeral scalar":
            "4142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F60",
        "E_c": "03261EFBD3550CF068EF013ED7366BA32F5D6FE557B4B2ABCE8ADE58CBA168A55E",
        "es": "A0BBCCF82F642C46C4B1BDDF265772F3CCA2743908CC4B2C586B13F84ABCE0A7",
        "salt1 = SHA-256(label \u2016 01 \u2016 E_c)":
            "74FB52627C40D186473D7F24B48B0675E254651A4DDF632A14D4ED58E11565B0",
        "k1": "4504117E530A2062038D4C6591BD09818E0682708B3849E0E1C646D4561D389A",
        "SHA-256(computer identity public key)":
            "D284F0626FD0836CE4B1731793FA69059E02668600519365B33C55BD94512735",
        "offer (82 bytes)":
            "0103261EFBD3550CF068EF013ED7366BA32F5D6FE557B4B2ABCE8ADE58CBA168A55E47DBFA31280189"
            "F6E79B7F0A0D1680B7806D6BB279F0B025EE022661A7E04B328D27FDD49683EC672585C821923C9ACC",
        "phone ephemeral scalar":
            "6162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F80",
        "E_p": "03BD5714B9C20400411F1E51DBFF63647F05D1D70B55FC200C6CAD10C2F4614DC1",
        "ss": "4FE243908F378AA1C2A69538822E6ED908C3225D8692575507C649901245150A",
        "ee": "4A418B195EE7FED6E737803AB53CB8750B71C09335A70B030C70921B221664B7",
        "se": "7D0783DBC3F04B176B0EE327E5ADAB9C792DCC78F5AF1D248F6BF0D1AE550C8C",
        "T": "510C1E8701EECF90BCF94CDA724D7D4C404B83C7E1543245EDC60D7B26BE323D",
        "OKM (96 bytes)":
            "16137754CDC014EBFB9F6B45C44BE29796F64BEA66E6C63B8C5CDFD12B05031F08A51AE25C8444FD"
            "5DEA5FDE4C56144687556AA1F1B956BFB66CEB656FF8D0001D9919B541592DB3E5C924355CE11021"
            "B1151590CCC2A247619F73127668A479",
        "answer (50 bytes)":
            "0203BD5714B9C20400411F1E51DBFF63647F05D1D70B55FC200C6CAD10C2F4614DC138A9C67E7D7C"
            "22A7C77CC2DD880BA9E3",
        "computer send key = phone receive key":
            "08A51AE25C8444FD5DEA5FDE4C56144687556AA1F1B956BFB66CEB656FF8D000",
        "phone send key = computer receive key":
            "1D9919B541592DB3E5C924355CE11021B1151590CCC2A247619F73127668A479",
    },
    KNOWN_RECORDS: {
        "hello JSON (name given as '  Birou U+202E PC LF')":
            '`{"name":"Birou PC","type":"hello","version":1}`',
        "computer record 0: hello, nonce 000000000000000000000000":
            "20EC379703E9898B433E886FD531AEE6896C0476DA58BACF4AE7244058686F6B75E6385B9BD614CD"
            "37B1A1DF4E9656CC711F3872467A7C9478C80B3C36F2CA",
        'computer record 1: cancel "AB" (27-byte JSON), nonce 000000000000000000000001':
            "20390D357912E4CB231A9DCC11F93EBA9E2ED6DEC7D550CBD997D7E45356C6BBFFC3B91C1F024D27"
            "6A2E02C7",
        "identity JSON": '`{"name":"Telefonul Anei \u0103","type":"identity"}`',
        "phone record 0: identity without certificate, nonce 0":
            "202D67225FD365B62084C035DE5949123F267C9FC016407F1CBD18570055C4399FACF54E79F93B52"
            "2A76868FAD8CAE231AC99321048EDF986E532D76585641",
    },
    PAIRING: {
        "computer ephemeral scalar":
            "8182838485868788898A8B8C8D8E8F909192939495969798999A9B9C9D9E9FA0",
        "E_c": "03ECB6A2F86C7825EE71D022C29B9F8AA35971520EC3F9739855635765EAD1BD14",
        "secret": "C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0",
        "nonce": "D1D2D3D4D5D6D7D8D9DADBDCDDDEDFE0",
        "commitment = SHA-256(label \u2016 commit-tag \u2016 E_c \u2016 nonce)":
            "CDFADC4135BFB44CDA3AD8D891E357F8B300BEE026D9A48EDD1E8F8748CCC053",
        "offer (66 bytes)":
            "1103ECB6A2F86C7825EE71D022C29B9F8AA35971520EC3F9739855635765EAD1BD14CDFADC4135BF"
            "B44CDA3AD8D891E357F8B300BEE026D9A48EDD1E8F8748CCC053",
        "pairing URL": "`orlenda://pair?v=1&k=AlFcPW6545a5BNP-yn9U_c0MwemXvzddylFa0KbDtANf"
                       "&s=wcLDxMXGx8jJysvMzc7P0A&n=Birou%20PC`",
        "phone ephemeral scalar":
            "A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0",
        "E_p": "03AD137F7EF829EEF8A8571BF4D307664EA8E024E05BDA4E26DA8F7AE884456058",
        "T": "9E67F290440B74F70B5FECB6ED3C7F40FAD4A585A3AAD954044EC41A089EDEAB",
        "k2": "AD4CC289E8CB3824BE10227A2BC844F54C87409AC0D9B4E0D95D5B7BF1637F85",
        "answer (100 bytes)":
            "1203AD137F7EF829EEF8A8571BF4D307664EA8E024E05BDA4E26DA8F7AE884456058E80C5326CADA"
            "6A6FBBCD40576B6948B90B8DF24E25CC0140E955567969BAA8B668D9402DCC0D2DF2BBEDA494D471"
            "418A1988569E18D0B6B716D146642ABE45C25CEF",
        "T2": "80E35D7E31A7F33521A05065BF90AAAF7E470248C6C82B7A1473555C273DEDE3",
        "channel material (64 bytes)":
            "66042ABAD67A6349600F8474BC1F6841773DCA20E57FDF81AE9E0512DE65C03EAF876BE7F3DCCEAE"
            "2639B6F0DD5EB047067C420A3B5C376BD30AA08602BF51BB",
        "code key": "6E4B6A1D399D0A250DA2D70993D3C95F9CCB634FA072578998E4C0AA2EB256B8",
        "HMAC-SHA256(code key, nonce)":
            "DDB5AA0E06E6741B8C4AC8C0EAA183EF54016F6D32090B90F938B7711C407DAA",
        "code": "732955",
        'computer record 0: pair "Birou PC"':
            "207CF9AAA30ADF85D7EA1058EBF008C6711704DB2552A0BBA24B5A8E6622DB5109A88C6AB3657C9F"
            "0295B634609FDB9F2BA6",
        "phone record 0: pairCode":
            "204C9583029B3994A2F2A85817FFE1EC88957F6E7C8A8FCE8A4BC2B230E5BDE8290041893DFEE38E"
            "B80D1D03C51EA925AD646608",
        "computer record 1: paired with nonce":
            "204418FDCE1F7113C16DB64315C5837D3957AD8FB9D57C259D052E800155ECC81EDA0E0AC8B7B880"
            "EC025656A8EA3325C6A9E0E4A9F795F06700DEE3F7493DE88A003FDC48",
        "paired JSON": '`{"nonce":"0dLT1NXW19jZ2tvc3d7f4A==","type":"paired"}`',
    },
    JSON_FORMS: {
        "sign JSON":
            '`{"batch":"2D1C5F2A-0F7E-4C1E-9E59-2B1A3C4D5E6F-0","certificateSHA256":'
            '"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","digestInfo":'
            '"MDEwDQYJYIZIAWUDBAIBBQAEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f","documents":'
            '["contract\\/2026.pdf","anexa \u0103.pdf"],'
            '"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF",'
            '"index":0,"origin":"https:\\/\\/exemplu.ro","type":"sign"}`',
        "failure JSON": '`{"attemptsLeft":2,"code":"wrongCode","id":"pair","type":"failure"}`',
        "progress JSON": '`{"id":"AB","stage":"waitingForApproval","type":"progress"}`',
    },
}


def parse_tables(text: str) -> Dict[str, Dict[str, str]]:
    """Section -> label -> value of every two-column table row under a "## " heading."""
    tables: Dict[str, Dict[str, str]] = {}
    section = None
    for line in text.splitlines():
        if line.startswith("## "):
            section = line[3:].strip()
            continue
        if section is None or not line.startswith("|") or line.startswith("|---"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 2 or cells[0] in ("value", "item"):
            continue
        tables.setdefault(section, {})[cells[0]] = cells[1]
    return tables


def _unquote(value: str) -> str:
    return value[1:-1] if value.startswith("`") and value.endswith("`") else value


def _normal(value: str) -> str:
    """Texts (in backticks) exactly, hex in either case."""
    return value if value.startswith("`") else value.upper()


def _hex(value: str) -> bytes:
    return bytes.fromhex(value)


class Replay:
    """The vectors' runs, computed from the input rows of `tables`."""

    def __init__(self, tables: Dict[str, Dict[str, str]]):
        keys, known, pairing = tables[KEYS], tables[KNOWN], tables[PAIRING]
        self.computer = W.IdentityKey(_hex(keys["computer identity scalar"]))
        self.phone = W.IdentityKey(_hex(keys["phone identity scalar"]))
        self.other = W.IdentityKey(_hex(keys["other computer identity scalar"]))

        # Handshake with a paired phone, then the first records each way.
        c_rng = W.ScriptedRandom([("key", _hex(known["computer ephemeral scalar"]))])
        p_rng = W.ScriptedRandom([("key", _hex(known["phone ephemeral scalar"]))])
        self.handshake = W.ComputerHandshake(self.computer, self.phone.public, c_rng)
        self.phone_answer = W.PhoneHandshake.answer(
            self.handshake.offer, self.phone, [self.other.public, self.computer.public], p_rng)
        self.computer_channel = self.handshake.finish(self.phone_answer.answer)
        self.hello = W.Hello(COMPUTER_NAME, W.PROTOCOL_VERSION)
        self.identity = W.Identity(None, PHONE_NAME)
        self.c_records = [self.computer_channel.seal(self.hello),
                          self.computer_channel.seal(W.Cancel("AB"))]
        self.p_records = [self.phone_answer.channel.seal(self.identity)]
        self.opened_by_phone = [self.phone_answer.channel.open(r) for r in self.c_records]
        self.opened_by_computer = [self.computer_channel.open(r) for r in self.p_records]

        # Pairing, the code, and the first records of the pairing channel.
        c_rng = W.ScriptedRandom([("key", _hex(pairing["computer ephemeral scalar"])),
                                  ("bytes", _hex(pairing["secret"])),
                                  ("bytes", _hex(pairing["nonce"]))])
        p_rng = W.ScriptedRandom([("key", _hex(pairing["phone ephemeral scalar"]))])
        self.pairing = W.ComputerPairing(self.computer, COMPUTER_NAME, c_rng)
        scanned = W.PairingOffer.from_url(self.pairing.pairing.url)
        self.scanned = scanned
        self.phone_pairing = W.PhoneHandshake.answer_pairing(
            self.pairing.offer, self.phone, scanned, PHONE_NAME, p_rng)
        self.pairing_result = self.pairing.finish(self.phone_pairing.answer)
        cc, pc = self.pairing_result.channel, self.phone_pairing.channel
        self.pair_records = [cc.seal(W.Pair(COMPUTER_NAME)),
                             pc.seal(W.PairingCode(self.pairing_result.code)),
                             cc.seal(W.Paired(self.pairing_result.nonce))]
        self.pair_opened = [pc.open(self.pair_records[0]), cc.open(self.pair_records[1]),
                            pc.open(self.pair_records[2])]
        self.sign = W.Sign(W.SignRequest.make(**SIGN_ARGUMENTS))

    def values(self) -> Dict[str, Dict[str, str]]:
        """Every reproduced row, formatted as the tables write it."""
        h, a = self.handshake.trace, self.phone_answer.trace
        p, q = self.pairing.trace, self.phone_pairing.trace
        hx = lambda b: b.hex().upper()
        text = lambda b: "`" + b.decode("utf-8") + "`"
        return {
            KEYS: {
                "computer identity public key": hx(self.computer.public),
                "phone identity public key": hx(self.phone.public),
                "other computer identity public key (listed first on the phone)":
                    hx(self.other.public),
            },
            KNOWN: {
                "E_c": hx(h["E_c"]), "es": hx(h["es"]),
                "salt1 = SHA-256(label \u2016 01 \u2016 E_c)": hx(h["salt1"]),
                "k1": hx(h["k1"]),
                "SHA-256(computer identity public key)": hx(h["computerHash"]),
                "offer (82 bytes)": hx(self.handshake.offer),
                "E_p": hx(a["E_p"]), "ss": hx(h["ss"]), "ee": hx(h["ee"]), "se": hx(h["se"]),
                "T": hx(h["T"]), "OKM (96 bytes)": hx(h["OKM"]),
                "answer (50 bytes)": hx(self.phone_answer.answer),
                "computer send key = phone receive key": hx(self.computer_channel.send_key),
                "phone send key = computer receive key": hx(self.computer_channel.receive_key),
            },
            KNOWN_RECORDS: {
                "hello JSON (name given as '  Birou U+202E PC LF')": text(W.encode(self.hello)),
                "computer record 0: hello, nonce 000000000000000000000000": hx(self.c_records[0]),
                'computer record 1: cancel "AB" (27-byte JSON), nonce 000000000000000000000001':
                    hx(self.c_records[1]),
                "identity JSON": text(W.encode(self.identity)),
                "phone record 0: identity without certificate, nonce 0": hx(self.p_records[0]),
            },
            PAIRING: {
                "E_c": hx(p["E_c"]),
                "commitment = SHA-256(label \u2016 commit-tag \u2016 E_c \u2016 nonce)":
                    hx(p["commitment"]),
                "offer (66 bytes)": hx(self.pairing.offer),
                "pairing URL": "`" + self.pairing.pairing.url + "`",
                "E_p": hx(q["E_p"]), "T": hx(p["T"]), "k2": hx(p["k2"]),
                "answer (100 bytes)": hx(self.phone_pairing.answer),
                "T2": hx(p["T2"]), "channel material (64 bytes)": hx(p["material"]),
                "code key": hx(p["codeKey"]),
                "HMAC-SHA256(code key, nonce)": hx(p["codeMAC"]),
                "code": self.pairing_result.code,
                'computer record 0: pair "Birou PC"': hx(self.pair_records[0]),
                "phone record 0: pairCode": hx(self.pair_records[1]),
                "computer record 1: paired with nonce": hx(self.pair_records[2]),
                "paired JSON": text(W.encode(W.Paired(self.pairing_result.nonce))),
            },
            JSON_FORMS: {
                "sign JSON": text(W.encode(self.sign)),
                "failure JSON": text(W.encode(W.Failure("pair", W.SignerFailure("wrongCode", 2)))),
                "progress JSON": text(W.encode(W.Progress("AB", "waitingForApproval"))),
            },
        }

    def cross_checks(self) -> List[str]:
        """What must hold beyond the listed values: both ends agree, records open."""
        problems = []
        agree = [
            ("phone's computer entry", self.phone_answer.computer, self.computer.public),
            ("phone's T", self.phone_answer.trace["T"], self.handshake.trace["T"]),
            ("phone's OKM", self.phone_answer.trace["OKM"], self.handshake.trace["OKM"]),
            ("phone's pairing T2", self.phone_pairing.trace["T2"], self.pairing.trace["T2"]),
            ("phone's code key", self.phone_pairing.check.key, self.pairing.trace["codeKey"]),
            ("phone key learnt by the computer", self.pairing_result.phone_key,
             self.phone.public),
        ]
        for what, got, want in agree:
            if got != want:
                problems.append(f"{what}: {got.hex().upper()} != {want.hex().upper()}")
        if self.pairing_result.phone_name != PHONE_NAME:
            problems.append(f"phone name learnt: {self.pairing_result.phone_name!r}")
        if self.scanned != self.pairing.pairing:
            problems.append("the pairing URL does not parse back to its offer")
        result = self.pairing_result
        if not self.phone_pairing.check.accepts(result.code, result.nonce):
            problems.append("the phone's check refuses the computer's code and nonce")
        want = [W.Hello("Birou PC", 1), W.Cancel("AB")]
        if self.opened_by_phone != want:
            problems.append(f"phone opened {self.opened_by_phone}")
        if self.opened_by_computer != [W.Identity(None, PHONE_NAME)]:
            problems.append(f"computer opened {self.opened_by_computer}")
        if self.pair_opened != [W.Pair("Birou PC"), W.PairingCode(self.pairing_result.code),
                                W.Paired(self.pairing_result.nonce)]:
            problems.append(f"pairing records opened as {self.pair_opened}")
        return problems


def choice_checks(rows: Dict[str, str]) -> List[str]:
    problems = []
    labels = {
        "protocol label": W.PROTOCOL_LABEL, "first-message label (2 bytes)": W.LABEL_M1,
        "session label (7 bytes)": W.LABEL_SESSION,
        "pairing-answer label (7 bytes)": W.LABEL_PAIR_M2,
        "pairing-session label (12 bytes)": W.LABEL_PAIR_SESSION,
        "pairing-code label (9 bytes)": W.LABEL_PAIR_CODE,
        "commitment tag (11 bytes)": W.COMMIT_TAG,
    }
    for label, value in rows.items():
        if label in labels:
            written = value.split("`")[1].encode("ascii")
            if written != labels[label]:
                problems.append(f"{CHOICES} / {label}: ours {labels[label]!r}")
        elif label == "pairing URL name":
            kept = "".join(chr(c) for c in range(0x20, 0x7F) if W.percent_encode(chr(c)) == chr(c))
            want = "".join(sorted("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789-._~"))
            if "".join(sorted(kept)) != want or W.percent_encode("\u0103") != "%C4%83":
                problems.append(f"{CHOICES} / {label}: ours keeps {kept!r}")
        else:
            problems.append(f"{CHOICES} / {label}: a choice this replay does not know")
    return problems


def check(tables: Dict[str, Dict[str, str]]) -> Tuple[int, List[str]]:
    """(number of values compared, problems) for the given tables."""
    problems: List[str] = []
    try:
        replay = Replay(tables)
    except Exception as e:
        return 0, [f"the replay failed: {type(e).__name__} {e}"]
    ours = replay.values()
    compared = 0
    problems += choice_checks(tables.get(CHOICES, {}))
    compared += len(tables.get(CHOICES, {}))
    for section, rows in tables.items():
        if section == CHOICES:
            continue
        for label, value in rows.items():
            if label in INPUT_ROWS.get(section, ()):
                continue
            mine = ours.get(section, {}).get(label)
            compared += 1
            if mine is None:
                problems.append(f"{section} / {label}: a row this replay does not reproduce")
            elif _normal(mine) != _normal(value):
                problems.append(f"{section} / {label}:\n    listed {_unquote(value)}\n"
                                f"    ours   {_unquote(mine)}")
    for section, rows in ours.items():
        for label in rows:
            if label not in tables.get(section, {}):
                problems.append(f"{section} / {label}: missing from the tables")
    problems += replay.cross_checks()
    return compared, problems
