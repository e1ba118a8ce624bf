#!/bin/bash
# HTTPS edge benchmark: the same dashboard requests (GET / and an authenticated GET
# /api/overview), one client, one request after another, side by side in one run:
# straight to the dashboard on loopback; to Caddy alone; to the edge's internal
# listener with a PROXY line (the test wrapper in front of Caddy); through the public
# listener, the relay and the edge with keep-alive; and the same with a new TLS
# connection per request. The relay's share is the relay + edge figure minus the
# internal-listener figure. Real ACME tier: Debian's pebble and Caddy 2.6.2 behind
# the tests' tls/caddy wrapper (tests/support/acme_edge_wrapper.py), inside a private
# network namespace (needs root). Target: relay and edge add <= 1 ms p50 to a
# kept-alive request.
#
#   bench/edge_bench.sh BUILD_DIR [COUNT]     COUNT requests per figure (default 2000)
set -euo pipefail
build=$(cd "${1:?usage: edge_bench.sh BUILD_DIR [COUNT]}" && pwd)
count=${2:-2000}
src=$(cd "$(dirname "$0")/.." && pwd)
tool="$build/bench/edge_bench"
[ -x "$tool" ] || { echo "no $tool (build the target edge_bench first)" >&2; exit 1; }
for t in pebble caddy openssl curl sqlite3 ip unshare python3; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done
if [ "${3:-}" != "--inside" ]; then exec unshare -n "$0" "$build" "$count" --inside; fi

. "$src/bench/lib.sh"
bench_root cv-edge-bench
ip link set lo up
ip addr add 198.51.100.20/32 dev lo
ip addr add 192.0.2.7/32 dev lo
ip route add default dev lo src 198.51.100.20

# pebble, with a listener certificate of our own.
c="$root/certs"; mkdir -p "$c"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$c/ca.key" -out "$c/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$c/leaf.key" -out "$c/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$c/leaf.ext"
openssl x509 -req -in "$c/leaf.csr" -CA "$c/ca.pem" -CAkey "$c/ca.key" -CAcreateserial -days 2 \
  -extfile "$c/leaf.ext" -out "$c/leaf.pem" 2>/dev/null
printf '{"pebble":{"listenAddress":"127.0.0.1:14000","managementListenAddress":"127.0.0.1:15000","certificate":"%s","privateKey":"%s","httpPort":5002,"tlsPort":5001,"ocspResponderURL":"","externalAccountBindingRequired":false}}' \
  "$c/leaf.pem" "$c/leaf.key" >"$root/pebble.json"
PEBBLE_VA_ALWAYS_VALID=1 PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 \
  pebble -config "$root/pebble.json" -dnsserver 127.0.0.1:8053 >"$root/pebble.log" 2>&1 &
pids+=($!)
for _ in $(seq 150); do curl -sf --cacert "$c/ca.pem" -o "$c/root.pem" https://127.0.0.1:15000/roots/0 && break; sleep 0.1; done
cat "$c/ca.pem" "$c/root.pem" >"$c/bundle.pem"

# The service, with Caddy's state kept under a private home.
data="$root/data"; home="$root/home"; mkdir -p "$home"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  SSL_CERT_FILE="$c/bundle.pem" "$build/corvantis" serve --data-dir "$data" --port 18741 2>"$root/service.log" &
pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:18741/ && break; sleep 0.1; done
user=$(uuid); token=$(openssl rand -hex 32)
token_hash=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
sqlite3 "$data/local.sqlite3" "INSERT INTO users VALUES('$user','owner','\$argon2id\$v=19\$m=19456,t=2,p=1\$placeholder','owner');
  INSERT INTO sessions VALUES('$token_hash','$user',unixepoch()+3600);"
mkdir -p "$data/tls"
cp "$src/tests/support/acme_edge_wrapper.py" "$data/tls/caddy"; chmod 700 "$data/tls/caddy"
printf '{"acme":"https://127.0.0.1:14000/dir"}' >"$data/tls/acme-edge.json"

host=dash.example.com
curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data-raw '{"kind":"dashboard","target":18743,"listen":40443,"external":443,"protocol":"tcp","automatic":false,"firewall":false,"hostname":"'$host'"}' \
  http://127.0.0.1:18741/api/network
for _ in $(seq 300); do
  curl -sf -o /dev/null --cacert "$c/root.pem" --connect-to "$host:40443:198.51.100.20:40443" "https://$host:40443/" && break
  sleep 0.1
done

tls=(--tls "$host" "$c/root.pem" --host "$host")
echo "HTTPS edge benchmark: $count sequential requests per figure, one client"
for path in / /api/overview; do
  auth=(); [ "$path" = / ] || auth=(--bearer "$token")
  "$tool" "straight (loopback HTTP)" 127.0.0.1 18741 "$path" "$count" "${auth[@]}"
  "$tool" "Caddy alone (127.0.0.1:18744)" 127.0.0.1 18744 "$path" "$count" "${tls[@]}" "${auth[@]}"
  "$tool" "edge listener (PROXY line)" 127.0.0.1 18743 "$path" "$count" --proxy-line "${tls[@]}" "${auth[@]}"
  "$tool" "relay + edge, keep-alive" 198.51.100.20 40443 "$path" "$count" "${tls[@]}" "${auth[@]}"
  "$tool" "relay + edge, new TLS each" 198.51.100.20 40443 "$path" "$((count / 4))" --new-connection "${tls[@]}" "${auth[@]}"
done
