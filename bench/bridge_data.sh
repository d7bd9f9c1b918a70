#!/usr/bin/env bash
# The data route with a large PDF: a 20 MiB document posted by a native client to the test host
# (Tests/Fixtures/bridgehost) whose remote card signs with the test PKI's holder key, time-stamped by
# the loopback TSA. Prints the time to the signed answer and the host's peak memory (VmHWM) against
# the document's size; target: peak under 8 times the document.
#   bench/bridge_data.sh [build folder] [MiB]      (default build/, 20)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
mib=${2:-20}
host="$build/Tests/bridgehost"
pki=$(sed -n 's/^VELMORA_TEST_PKI_DIR:INTERNAL=//p' "$build/CMakeCache.txt")
[ -x "$host" ] && [ -f "$pki/holder.der" ] || { echo "build bridgehost and test_pki first"; exit 2; }

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  python3 "$top/Tests/Fixtures/trust/trustctl.py" stop --state "$work" tsa >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$top/Tests/Fixtures/trust/trustctl.py" start --state "$work" tsa --pki "$pki" >/dev/null
tsa=$(python3 "$top/Tests/Fixtures/trust/trustctl.py" url --state "$work" tsa)

# One page whose content stream carries the bulk (a comment line per KiB), with a classic xref table.
python3 - "$work/in.pdf" "$mib" <<'EOF'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
line = b"%" + b"x" * 1022 + b"\n"
stream = b"BT /F1 24 Tf 72 720 Td (bench) Tj ET\n" + line * (mib * 1024)
objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
    b"/Resources << /Font << /F1 5 0 R >> >> >>",
    b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
]
out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for n, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
for o in offsets:
    out += b"%010d 00000 n \n" % o
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(path, "wb").write(out)
EOF
python3 - "$work/in.pdf" "$work/body.json" <<'EOF'
import base64, json, sys
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "w").write(json.dumps({"data": base64.b64encode(data).decode(), "contentType": "pdf"}))
EOF

KAVRO_TSA_URL="$tsa" "$host" --remote-card "$pki/holder.der" "$pki/holder.key.pem" \
  > "$work/host.out" 2> "$work/host.err" < <(sleep infinity) &
pid=$!
for _ in $(seq 100); do grep -q "^ready" "$work/host.out" && break; sleep 0.05; done
port=$(sed -n 's/^ready http=\([0-9]*\).*/\1/p' "$work/host.out")
hwm() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
baseline=$(hwm)

marker='velmora: KplbocrIjkqbByonxj'
start=$(date +%s.%N)
location=$(curl -s -D - -o /dev/null -H "$marker" -H 'Content-Type: application/json' \
  --data-binary @"$work/body.json" "http://127.0.0.1:$port/sign/data" | tr -d '\r' | sed -n 's/^Location: //p')
[ -n "$location" ] || { echo "no session"; cat "$work/host.err"; exit 1; }
curl -s -H "$marker" -o "$work/answer.json" "http://127.0.0.1${location#http://127.0.0.1}"
end=$(date +%s.%N)
peak=$(hwm)

python3 - "$work/in.pdf" "$work/answer.json" "$work/out.pdf" <<'EOF'
import base64, json, sys
answer = json.load(open(sys.argv[2]))
if "base64File" not in answer:
    sys.exit("not signed: %s" % answer)
signed = base64.b64decode(answer["base64File"])
open(sys.argv[3], "wb").write(signed)
if not signed.startswith(open(sys.argv[1], "rb").read()):
    sys.exit("the signed PDF does not begin with the document")
EOF
pdfsig "$work/out.pdf" | grep -q "Signature is Valid" || { echo "pdfsig does not accept the signature"; exit 1; }

size_kb=$(( $(stat -c %s "$work/in.pdf") / 1024 ))
echo "document: $((size_kb / 1024)) MiB; signed answer after $(echo "$end - $start" | bc) s"
echo "peak memory: $((peak / 1024)) MiB (idle $((baseline / 1024)) MiB):" \
  "$(echo "scale=2; $peak / $size_kb" | bc)x the document, $(echo "scale=2; ($peak - $baseline) / $size_kb" | bc)x above idle (target below 8)"
[ "$peak" -lt $((8 * size_kb)) ]
