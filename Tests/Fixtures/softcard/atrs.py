"""Answers-to-reset the card can present, by profile name."""

from dataclasses import dataclass

from apdu import unhex


def with_tck(atr_without_tck: bytes) -> bytes:
    """Appends the check byte: XOR of every byte after TS."""
    tck = 0
    for b in atr_without_tck[1:]:
        tck ^= b
    return atr_without_tck + bytes([tck])


# Historical bytes of the bench's own cards: category 80, then the compact TLV 0x58 (issuer
# data, 8 bytes) "VELMORA" and a digit that tells the two apart.
_HIST_T1 = bytes([0x80, 0x58]) + b"VELMORA1"
_HIST_T0 = bytes([0x80, 0x58]) + b"VELMORA0"


@dataclass(frozen=True)
class Profile:
    name: str
    atr: bytes
    description: str


def _profiles():
    rows = [
        # T=1 only: TD1 81 (T=1, TD2 follows), TD2 31 (TA3 TB3, T=1), IFSC 254, BWI 4 / CWI 5.
        Profile("eid", with_tck(bytes([0x3B, 0x8A, 0x81, 0x31, 0xFE, 0x45]) + _HIST_T1),
                "e-ID card, T=1 only"),
        # No interface bytes at all: T=0 is the only protocol, and there is no TCK.
        Profile("t0", bytes([0x3B, 0x0A]) + _HIST_T0, "card offering only T=0"),
    ]
    tokens = [
        ("epass2003", "3B9F958131FE9F006646530500000071DF000000000000", "Feitian ePass2003"),
        ("safenet-etoken-java-1", "3BD518008131FE7D8073C82110F4", "SafeNet eToken"),
        ("safenet-etoken-java-2", "3BD5180081313A7D8073C8211030", "SafeNet eToken"),
        ("safenet-etoken-java-3", "3BD518008131FE7D68BF81AA4547", "SafeNet eToken"),
        ("safenet-etoken-java-4", "3BD5180081313A7D68BF81AA4583", "SafeNet eToken"),
        ("safenet-etoken-java-5", "3BD518008131FE7DDE2D8E7400F7", "SafeNet eToken"),
        ("safenet-etoken-java-6", "3BD5180081313A7DDE2D8E740033", "SafeNet eToken"),
        ("safenet-etoken-java-7", "3BD518008131FE7D9DAB4639D661", "SafeNet eToken"),
        ("safenet-etoken-java-8", "3BD5180081313A7D9DAB4639D6A5", "SafeNet eToken"),
        ("idprime-1", "3BFF9600008131FE4380318065B00000000012917882900069", "SafeNet IDPrime"),
        ("idprime-2", "3BFF0000008131004380318065B00000000012021082900000", "SafeNet IDPrime"),
    ]
    for name, atr, vendor in tokens:
        rows.append(Profile(name, unhex(atr), "USB token ATR: " + vendor))
    return {p.name: p for p in rows}


PROFILES = _profiles()

# The token families' own names pick the first ATR of the family.
ALIASES = {
    "t1": "eid",
    "safenet-etoken-java": "safenet-etoken-java-1",
    "idprime": "idprime-1",
}

DEFAULT_PROFILE = "eid"


def resolve(name: str) -> Profile:
    """A profile name, an alias, or raw ATR hex ("hex:3B..." or plain hex)."""
    key = name.strip()
    key = ALIASES.get(key, key)
    if key in PROFILES:
        return PROFILES[key]
    raw = key[4:] if key.lower().startswith("hex:") else key
    try:
        atr = unhex(raw)
    except ValueError:
        raise ValueError(f"unknown ATR profile {name!r}; known: {', '.join(names())}") from None
    if not 2 <= len(atr) <= 33:
        raise ValueError("an ATR holds 2 to 33 bytes")
    return Profile("hex", atr, "ATR given as hex")


def names():
    return sorted(PROFILES) + sorted(ALIASES)
