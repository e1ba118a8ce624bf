#!/bin/bash
# Verified download of a 100 MB file from a loopback server: download_verified
# (hashing while it streams, then fsync and rename) against `curl -o` followed by
# `sha256sum`. Runs both RUNS times (default 5), alternating, and prints the medians
# and their ratio (target: curl+sha256sum / download_verified >= 1.0).
#
#   bench/download_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: download_bench.sh BUILD_DIR [RUNS]}
runs=${2:-5}
tool="$build/bench/download_verified_bench"
[ -x "$tool" ] || { echo "no $tool (build the target download_verified_bench first)" >&2; exit 1; }
for t in curl sha256sum python3; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done

root=$(mktemp -d /tmp/cv-download-bench-XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/www" "$root/ours" "$root/curl"
head -c 100000000 /dev/urandom >"$root/www/lima.tar.gz"
digest=$(sha256sum "$root/www/lima.tar.gz" | cut -d' ' -f1)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$root/www" "$port" >/dev/null 2>&1 &
server=$!
url="http://127.0.0.1:$port/lima.tar.gz"
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

ours=()
theirs=()
for _ in $(seq "$runs"); do
  rm -f "$root/ours/lima.tar.gz"
  start=$(now)
  "$tool" "$url" "$root/ours" lima.tar.gz "$digest" >/dev/null
  ours+=("$(awk -v a="$(now)" -v b="$start" 'BEGIN {printf "%.3f", a - b}')")

  rm -f "$root/curl/lima.tar.gz"
  start=$(now)
  curl -sf -o "$root/curl/lima.tar.gz" "$url"
  [ "$(sha256sum "$root/curl/lima.tar.gz" | cut -d' ' -f1)" = "$digest" ]
  theirs+=("$(awk -v a="$(now)" -v b="$start" 'BEGIN {printf "%.3f", a - b}')")
done

m_ours=$(printf '%s\n' "${ours[@]}" | median)
m_theirs=$(printf '%s\n' "${theirs[@]}" | median)
echo "download_verified:      median ${m_ours}s over $runs runs (${ours[*]})"
echo "curl -o + sha256sum:    median ${m_theirs}s over $runs runs (${theirs[*]})"
echo "ratio (curl+sha256sum / download_verified): $(awk -v a="$m_theirs" -v b="$m_ours" 'BEGIN {printf "%.2f", a / b}')x (target >= 1.0x)"
