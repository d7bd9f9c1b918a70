#!/usr/bin/env bash
# make_identities.sh OUTDIR PASSWORD: TLS identities for the bridge's HTTPS listener, made with the
# openssl command line. A local CA (ca.pem) issues one loopback certificate for localhost,
# bridge.velmora.test and 127.0.0.1; it is exported as
#   localhost.p12         PKCS#12 with today's algorithms, protected by PASSWORD
#   localhost-legacy.p12  the same with the older algorithms (-legacy)
#   wrong-password.p12    the same under another password
#   random.p12            2 KiB of random bytes
set -euo pipefail
out=$1
password=$2
mkdir -p "$out"
cd "$out"
if [ ! -f ca.key ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Velmora Bridge Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi
if [ ! -f server.key ]; then
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
  cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,DNS:bridge.velmora.test,IP:127.0.0.1
EXT
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
    -extfile server.ext 2>/dev/null
fi
openssl pkcs12 -export -inkey server.key -in server.pem -certfile ca.pem -passout "pass:$password" -out localhost.p12
openssl pkcs12 -export -legacy -inkey server.key -in server.pem -certfile ca.pem -passout "pass:$password" \
  -out localhost-legacy.p12
openssl pkcs12 -export -inkey server.key -in server.pem -passout "pass:not-the-password" -out wrong-password.p12
head -c 2048 /dev/urandom > random.p12
