#!/usr/bin/env bash
# The bridge under load: `wrk -t4 -c32 -d10s` on GET /hello of `orlenda server` (target: 2,000 answers
# a second), then the server's descriptors and threads must be back where they were before the load.
#   bench/bridge_hello.sh [build folder]     (default build/)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
orlenda="$build/Sources/orlenda/orlenda"
command -v wrk >/dev/null || { echo "wrk is missing (bash scripts/setup)"; exit 2; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
log=$(mktemp)
KAVRO_TLS_P12=/nonexistent "$orlenda" server "$port" "$tls_port" > "$log" 2>&1 < /dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 100); do grep -q "Ctrl+C" "$log" && break; sleep 0.05; done

counts() { echo "$(ls /proc/"$pid"/fd | wc -l) $(ls /proc/"$pid"/task | wc -l)"; }
read -r fds0 threads0 <<<"$(counts)"
out=$(wrk -t4 -c32 -d10s -H 'velmora: KplbocrIjkqbByonxj' "http://127.0.0.1:$port/hello")
echo "$out"
rate=$(echo "$out" | awk '/Requests\/sec/ {print int($2)}')
read -r fds1 threads1 <<<"$(counts)"
settled=no
for _ in $(seq 100); do
  read -r fds1 threads1 <<<"$(counts)"
  if [ "$fds1" -le "$fds0" ] && [ "$threads1" -le "$threads0" ]; then settled=yes; break; fi
  sleep 0.1
done
echo "answers/s: $rate (target 2000)"
echo "descriptors: $fds0 before, $fds1 after; threads: $threads0 before, $threads1 after; back to baseline: $settled"
[ "$rate" -ge 2000 ] && [ "$settled" = yes ]
