#!/usr/bin/env bash
# Smoke test of the test PKI and the loopback trust-service peers, judged by
# the openssl command line (ts -verify, ocsp -resp_text, crl) and curl.
#
#   smoke_test.sh [PKI_DIR]
#
# PKI_DIR (default: a temporary folder) is generated or reused by make_pki.py.
# Every peer is started on a free port and stopped by its PID; nothing stays
# running, also when a check fails.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
ctl=("$py" "$here/trustctl.py")
work=$(mktemp -d)
state=$work/state
pki=${1:-$work/pki}
peers=(tsa ocsp crl hostile)

cleanup() {
  "${ctl[@]}" stop --state "$state" "${peers[@]}" >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { echo "ok    $*"; }
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }
expect() { # expect LABEL COMMAND...: the command succeeds
  local label=$1; shift
  if "$@" >"$work/last.out" 2>&1; then pass "$label"; else fail "$label"; sed 's/^/      /' "$work/last.out"; fi
}
refuse() { # refuse LABEL COMMAND...: the command fails
  local label=$1; shift
  if "$@" >"$work/last.out" 2>&1; then fail "$label"; sed 's/^/      /' "$work/last.out"; else pass "$label"; fi
}
contains() { # contains FILE TEXT
  grep -qF -- "$2" "$1"
}

# post CONTENT_TYPE FILE URL OUT [curl options...]: prints the HTTP status
post() {
  local type=$1 file=$2 url=$3 out=$4; shift 4
  curl -sS --noproxy '*' --max-time 30 -H "Content-Type: $type" --data-binary "@$file" \
    -D "$out.head" -o "$out" -w '%{http_code}' "$@" "$url"
}

"$py" "$here/../pki/make_pki.py" "$pki"
for p in "${peers[@]}"; do
  case $p in
    hostile) "${ctl[@]}" start --state "$state" hostile >/dev/null ;;
    *) "${ctl[@]}" start --state "$state" "$p" --pki "$pki" >/dev/null ;;
  esac
done
tsa=$(cat "$state/tsa.url")velmora2/
ocsp=$(cat "$state/ocsp.url")
crl=$(cat "$state/crl.url")

# --- time-stamping authority -------------------------------------------------
cd "$work"
echo "document to time-stamp" >data
openssl ts -query -data data -sha256 -cert -no_nonce -out q.tsq 2>/dev/null
tsq=application/timestamp-query
verify_token() { openssl ts -verify -in "$1" -queryfile q.tsq -CAfile "$pki/chain.pem"; }
reply_text() { openssl ts -reply -in "$1" -text 2>/dev/null; }

[ "$(post $tsq q.tsq "$tsa" grant.tsr)" = 200 ] && contains grant.tsr.head "application/timestamp-reply" \
  && pass "tsa: grant answers 200 application/timestamp-reply" || fail "tsa: grant answer"
expect "tsa: grant token passes openssl ts -verify" verify_token grant.tsr
reply_text grant.tsr >grant.txt
contains grant.txt "Status: Granted." && contains grant.txt "$(
  "$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["tsaPolicy"])' "$pki/pki.json")" \
  && pass "tsa: granted with the test policy" || fail "tsa: status or policy"

"${ctl[@]}" mode --state "$state" tsa chunked >/dev/null
[ "$(post $tsq q.tsq "$tsa" chunked.tsr)" = 200 ] && grep -qi '^transfer-encoding: chunked' chunked.tsr.head \
  && pass "tsa: chunked answer" || fail "tsa: chunked answer"
expect "tsa: chunked token passes openssl ts -verify" verify_token chunked.tsr

"${ctl[@]}" mode --state "$state" tsa granted-with-mods >/dev/null
post $tsq q.tsq "$tsa" mods.tsr >/dev/null
reply_text mods.tsr | grep -q "Status: Granted with modifications" \
  && pass "tsa: granted-with-mods status" || fail "tsa: granted-with-mods status"
expect "tsa: granted-with-mods token passes openssl ts -verify" verify_token mods.tsr

"${ctl[@]}" mode --state "$state" tsa reject >/dev/null
post $tsq q.tsq "$tsa" reject.tsr >/dev/null
reply_text reject.tsr >reject.txt
contains reject.txt "Status: Rejected." && contains reject.txt "TST info:" && contains reject.txt "Not included." \
  && pass "tsa: rejection without token" || fail "tsa: rejection without token"
refuse "tsa: rejection fails openssl ts -verify" verify_token reject.tsr

"${ctl[@]}" mode --state "$state" tsa reject-with-token >/dev/null
post $tsq q.tsq "$tsa" rejtok.tsr >/dev/null
# openssl refuses to read a rejection that carries a token, so look at the DER.
openssl asn1parse -inform DER -in rejtok.tsr >rejtok.txt
sed -n 3p rejtok.txt | grep -q "INTEGER *:02" && contains rejtok.txt ":pkcs7-signedData" \
  && pass "tsa: rejection carrying a token" || fail "tsa: rejection carrying a token"
status_len=$(sed -n 2p rejtok.txt | sed -E 's/.*hl=([0-9]+) +l= *([0-9]+).*/\1 \2/' | awk '{print $1 + $2}')
tail -c +$((4 + status_len + 1)) rejtok.tsr >rejtok.token
expect "tsa: the token inside the rejection is itself valid" \
  openssl ts -verify -token_in -in rejtok.token -queryfile q.tsq -CAfile "$pki/chain.pem"

"${ctl[@]}" mode --state "$state" tsa wrong-imprint >/dev/null
post $tsq q.tsq "$tsa" wrong.tsr >/dev/null
refuse "tsa: wrong-imprint token fails openssl ts -verify" verify_token wrong.tsr
other=$(openssl dgst -sha256 -binary data | openssl dgst -sha256 -r | cut -d' ' -f1)
expect "tsa: wrong-imprint token is valid over SHA-256 of the sent digest" \
  openssl ts -verify -in wrong.tsr -digest "$other" -CAfile "$pki/chain.pem"

"${ctl[@]}" mode --state "$state" tsa garbage >/dev/null
post $tsq q.tsq "$tsa" garbage.tsr >/dev/null
refuse "tsa: garbage is not DER" openssl asn1parse -inform DER -in garbage.tsr

"${ctl[@]}" mode --state "$state" tsa truncated >/dev/null
post $tsq q.tsq "$tsa" trunc.tsr >/dev/null
[ "$(stat -c %s trunc.tsr)" -eq $(( $(stat -c %s grant.tsr) / 2 )) ] \
  && pass "tsa: truncated answer is half the reply" || fail "tsa: truncated size"
refuse "tsa: truncated answer does not parse" openssl asn1parse -inform DER -in trunc.tsr

"${ctl[@]}" mode --state "$state" tsa http-error --http-status 503 >/dev/null
[ "$(post $tsq q.tsq "$tsa" err.tsr)" = 503 ] && pass "tsa: http-error 503" || fail "tsa: http-error 503"

# A client deadline well below the delay must expire; the answer still comes later.
"${ctl[@]}" mode --state "$state" tsa slow --delay 3 >/dev/null
refuse "tsa: slow answer outlasts a 1 s client deadline" post $tsq q.tsq "$tsa" slow.tsr --max-time 1
"${ctl[@]}" mode --state "$state" tsa stall --delay 3 >/dev/null
refuse "tsa: stalled answer outlasts a 1 s client deadline" post $tsq q.tsq "$tsa" stall.tsr --max-time 1
"${ctl[@]}" mode --state "$state" tsa stall --delay 0.2 >/dev/null
post $tsq q.tsq "$tsa" stall.tsr >/dev/null
expect "tsa: stalled answer is complete" verify_token stall.tsr

refuse "tsa: an unknown mode is refused" "${ctl[@]}" mode --state "$state" tsa nonsense
"${ctl[@]}" mode --state "$state" tsa grant >/dev/null
[ "$(post text/plain q.tsq "$tsa" wrongtype.tsr)" = 415 ] && pass "tsa: wrong content type is 415" \
  || fail "tsa: wrong content type"
[ "$(curl -sS --noproxy '*' -o /dev/null -w '%{http_code}' "$tsa")" = 405 ] && pass "tsa: GET is 405" \
  || fail "tsa: GET"

# Every request was logged; every query of the right type with its exact bytes
# (all but the text/plain POST and the GET).
heads=$(ls "$state"/tsa.requests/*.head | wc -l)
logged=0 same=0
for f in "$state"/tsa.requests/*.req; do
  logged=$((logged + 1))
  if cmp -s "$f" q.tsq; then same=$((same + 1)); fi
done
[ "$logged" -eq $((heads - 2)) ] && [ "$same" -eq "$logged" ] && pass "tsa: $logged queries logged byte for byte" \
  || fail "tsa: request log ($heads heads, $logged bodies, $same identical)"
contains "$state/tsa.requests/0001.head" "POST /velmora2/ HTTP/1.1" \
  && pass "tsa: request head logged" || fail "tsa: request head logged"

# --- OCSP responder ----------------------------------------------------------
ocspreq=application/ocsp-request
ocsp_query() { # ocsp_query HOLDER OUT
  openssl ocsp -issuer "$pki/signing-ca.pem" -cert "$pki/$1.pem" -no_nonce -reqout "$2.req" >/dev/null 2>&1
  post $ocspreq "$2.req" "$ocsp" "$2.resp" >/dev/null
  openssl ocsp -respin "$2.resp" -resp_text -VAfile "$pki/ocsp-signer.pem" \
    -issuer "$pki/signing-ca.pem" -cert "$pki/$1.pem" >"$2.txt" 2>&1
}

ocsp_query holder good
contains good.txt "Response verify OK" && contains good.txt "$pki/holder.pem: good" \
  && pass "ocsp: holder is good, response verifies against the responder certificate" \
  || { fail "ocsp: holder good"; sed 's/^/      /' good.txt; }
contains good.resp.head "application/ocsp-response" && pass "ocsp: content type" || fail "ocsp: content type"
contains good.txt "Responder Id: C = XT" && pass "ocsp: responder by name" || fail "ocsp: responder by name"
expect "ocsp: response verifies up to the test root" openssl ocsp -respin good.resp \
  -CAfile "$pki/chain.pem" -issuer "$pki/signing-ca.pem" -cert "$pki/holder.pem"
cmp -s good.req "$state/ocsp.requests/0001.req" && pass "ocsp: request logged byte for byte" \
  || fail "ocsp: request log"

ocsp_query holder-revoked revoked
contains revoked.txt "holder-revoked.pem: revoked" && contains revoked.txt "Reason: keyCompromise" \
  && pass "ocsp: revoked holder is revoked (keyCompromise)" || fail "ocsp: revoked holder"
ocsp_query holder2 second
contains second.txt "holder2.pem: good" && pass "ocsp: second holder is good" || fail "ocsp: second holder"

"${ctl[@]}" mode --state "$state" ocsp respond-by-key >/dev/null
ocsp_query holder bykey
grep -Eq "Responder Id: [0-9A-F]{40}" bykey.txt && contains bykey.txt "Response verify OK" \
  && pass "ocsp: responder by key" || fail "ocsp: responder by key"

for mode in malformed-request:01:malformedrequest internal-error:02:internalerror try-later:03:trylater \
            sig-required:05:sigrequired unauthorized:06:unauthorized; do
  IFS=: read -r name code text <<<"$mode"
  "${ctl[@]}" mode --state "$state" ocsp "$name" >/dev/null
  ocsp_query holder "st-$name" || true
  [ "$(od -An -tx1 "st-$name.resp" | tr -d ' \n')" = "30030a01$code" ] \
    && contains "st-$name.txt" "Responder Error: $text" \
    && pass "ocsp: $name status only" || { fail "ocsp: $name"; sed 's/^/      /' "st-$name.txt"; }
done

"${ctl[@]}" mode --state "$state" ocsp chunked >/dev/null
ocsp_query holder chunked
grep -qi '^transfer-encoding: chunked' chunked.resp.head && contains chunked.txt "holder.pem: good" \
  && pass "ocsp: chunked answer" || fail "ocsp: chunked answer"
"${ctl[@]}" mode --state "$state" ocsp garbage >/dev/null
ocsp_query holder garbage || true
refuse "ocsp: garbage is not DER" openssl asn1parse -inform DER -in garbage.resp
"${ctl[@]}" mode --state "$state" ocsp respond >/dev/null
echo "not an OCSP request" >junk.req
post $ocspreq junk.req "$ocsp" junk.resp >/dev/null
[ "$(od -An -tx1 junk.resp | tr -d ' \n')" = 30030a0101 ] \
  && pass "ocsp: unreadable request gets malformedRequest" || fail "ocsp: unreadable request"

# --- CRL server ----------------------------------------------------------------
crl_url=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["crlUrl"])' "$pki/pki.json")
crl_path=/${crl_url#http://*/}
[ "$(curl -sS --noproxy '*' -o ca.crl -w '%{http_code}' "${crl%/}$crl_path")" = 200 ] \
  && pass "crl: the holder's CRL path is served" || fail "crl: fetch"
expect "crl: CRL verifies against the chain" openssl crl -inform DER -in ca.crl -CAfile "$pki/chain.pem" -noout
revoked_serial=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["certificates"]["holder-revoked"]["serialHex"])' "$pki/pki.json")
openssl crl -inform DER -in ca.crl -noout -text | grep -q "Serial Number: $revoked_serial" \
  && pass "crl: lists the revoked holder" || fail "crl: revoked serial"
[ "$(curl -sS --noproxy '*' -o /dev/null -w '%{http_code}' "${crl}missing.crl")" = 404 ] \
  && pass "crl: a missing CRL is 404" || fail "crl: missing CRL"
[ "$(curl -sS --noproxy '*' -o /dev/null -w '%{http_code}' "${crl}holder.key.pem")" = 404 ] \
  && pass "crl: keys are not published" || fail "crl: key published"
[ "$(ls "$state"/crl.requests/*.head | wc -l)" -eq 3 ] && pass "crl: requests logged" || fail "crl: request log"

# --- hostile server ----------------------------------------------------------
if "$py" "$here/hostile_check.py" --state "$state" >hostile.txt 2>&1; then
  pass "hostile: every behaviour ($(grep -c '^ok' hostile.txt) checks)"
else
  fail "hostile:"; grep -v '^ok' hostile.txt | sed 's/^/      /'
fi

# --- stop by PID ---------------------------------------------------------------
pids=()
for p in "${peers[@]}"; do pids+=("$(cat "$state/$p.pid")"); done
"${ctl[@]}" stop --state "$state" "${peers[@]}" >/dev/null
alive=0
for pid in "${pids[@]}"; do
  if [ -e "/proc/$pid" ] && ! grep -q '^[^)]*) [ZX]' "/proc/$pid/stat" 2>/dev/null; then alive=1; fi
done
[ "$alive" -eq 0 ] && [ ! -e "$state/tsa.pid" ] && pass "all peers stopped by PID" || fail "peers still running"
refuse "a stopped peer refuses connections" curl -sS --noproxy '*' --max-time 5 "$tsa"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
