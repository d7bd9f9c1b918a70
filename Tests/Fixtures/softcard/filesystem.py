"""The card's file tree: master file, dedicated files (applications) and transparent EFs."""

from dataclasses import dataclass, field
from typing import Dict, List, Optional, Union

from apdu import unhex

MF_FID = 0x3F00

# Application identifiers of the e-ID card.
EID_AID = unhex("A000000077030C60000000FE00000500")
GENERIC_AID = unhex("E828BD080FD25047656E65726963")

CERT_FID = 0x0001      # signing certificate, inside the generic (signature) application
SERIAL_FID = 0xD003    # 2 header bytes, then the 16-byte card serial
SEED_FID = 0xD004      # 16-byte per-card value


@dataclass
class EF:
    fid: int
    content: bytearray
    parent: Optional["DF"] = None

    @property
    def size(self) -> int:
        return len(self.content)


@dataclass
class DF:
    fid: Optional[int]             # None: reachable by name (AID) only
    name: Optional[bytes] = None   # DF name / AID
    label: str = ""                # path component used by the control channel and --file
    parent: Optional["DF"] = None
    children: List[Union["DF", EF]] = field(default_factory=list)

    def add(self, node):
        node.parent = self
        self.children.append(node)
        return node

    def child_ef(self, fid: int) -> Optional[EF]:
        for c in self.children:
            if isinstance(c, EF) and c.fid == fid:
                return c
        return None

    def child_df(self, fid: int) -> Optional["DF"]:
        for c in self.children:
            if isinstance(c, DF) and c.fid == fid:
                return c
        return None

    def walk(self):
        yield self
        for c in self.children:
            if isinstance(c, DF):
                yield from c.walk()
            else:
                yield c


class FileSystem:
    def __init__(self, mf: DF):
        self.mf = mf

    def dfs(self):
        return [n for n in self.mf.walk() if isinstance(n, DF)]

    def find_by_name(self, aid: bytes) -> Optional[DF]:
        """Exact DF name first, then a DF whose name starts with the given (truncated) one."""
        dfs = [d for d in self.dfs() if d.name]
        for d in dfs:
            if d.name == aid:
                return d
        for d in dfs:
            if aid and d.name.startswith(aid):
                return d
        return None

    def df_by_label(self, label: str) -> Optional[DF]:
        for d in self.dfs():
            if d.label.lower() == label.lower():
                return d
        return None

    def resolve_ef(self, path: str) -> EF:
        """'MF/D003', 'GENERIC/0001'; a bare FID means a file of the master file."""
        parts = path.replace("\\", "/").strip("/").split("/")
        if len(parts) == 1:
            parts = ["MF"] + parts
        if len(parts) != 2:
            raise ValueError(f"file path {path!r}: expected DF/FID")
        df = self.df_by_label(parts[0])
        if df is None:
            raise ValueError(f"file path {path!r}: no DF named {parts[0]!r}")
        fid = int(parts[1], 16)
        ef = df.child_ef(fid)
        if ef is None:
            ef = df.add(EF(fid, bytearray()))
        return ef

    def set_file(self, path: str, content: bytes) -> EF:
        ef = self.resolve_ef(path)
        ef.content = bytearray(content)
        return ef

    def describe(self):
        out = []
        for d in self.dfs():
            out.append({
                "df": d.label,
                "fid": None if d.fid is None else f"{d.fid:04X}",
                "aid": d.name.hex().upper() if d.name else None,
                "files": {f"{c.fid:04X}": c.size for c in d.children if isinstance(c, EF)},
            })
        return out


def load_certificate(path: str) -> bytes:
    with open(path, "rb") as f:
        data = f.read()
    if data.lstrip().startswith(b"-----BEGIN"):
        from cryptography import x509
        from cryptography.hazmat.primitives import serialization
        return x509.load_pem_x509_certificate(data).public_bytes(serialization.Encoding.DER)
    return data   # DER, or deliberately malformed bytes: stored as they are


def serial_file(serial: bytes) -> bytes:
    if len(serial) != 16:
        raise ValueError("the card serial holds 16 bytes")
    # Tagged as an OCTET STRING of 16; readers take the 16 bytes after the two header bytes.
    return bytes([0x04, 0x10]) + serial


def build(certificate_file: bytes, serial: bytes, seed: bytes,
          extra: Optional[Dict[str, bytes]] = None) -> FileSystem:
    if len(seed) != 16:
        raise ValueError("the seed file holds 16 bytes")
    mf = DF(MF_FID, label="MF")
    mf.add(EF(SERIAL_FID, bytearray(serial_file(serial))))
    mf.add(EF(SEED_FID, bytearray(seed)))
    mf.add(DF(None, name=EID_AID, label="EID"))
    generic = mf.add(DF(None, name=GENERIC_AID, label="GENERIC"))
    generic.add(EF(CERT_FID, bytearray(certificate_file)))
    fs = FileSystem(mf)
    for path, content in (extra or {}).items():
        fs.set_file(path, content)
    return fs
