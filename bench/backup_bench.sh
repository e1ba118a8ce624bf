#!/bin/bash
# Backup and restore of a 200 MB volume of mixed files through the agent (the real
# corvantis-agent executable: POST /projects/{id}/backups and .../restore) against
# `tar -C DIR -c . | gzip -6 > FILE` and `gzip -dc FILE | tar -C DIR -x` on the same
# data. Starts its own private engine and registry (as the engine test fixture
# does), runs each path RUNS times (default 3) and prints the medians and the
# throughput ratios (target: agent / tar+gzip >= 0.9 for both). A restore must
# have its data on the disk before it commits, which the plain `tar -x` never
# waits for; the same extraction followed by `sync -f` is set beside it.
#
#   bench/backup_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: backup_bench.sh BUILD_DIR [RUNS]}
runs=${2:-3}
src=$(cd "$(dirname "$0")/.." && pwd)
agent_bin="$build/agent/corvantis-agent"
[ -x "$agent_bin" ] || { echo "no agent at $agent_bin (ninja -C BUILD_DIR corvantis-agent)" >&2; exit 1; }
for tool in /usr/sbin/dockerd /usr/bin/docker /usr/bin/docker-registry curl python3 tar gzip; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

. "$src/bench/lib.sh"
bench_root cv-backup-bench
bench_engine 10.98.0.0/16

$D import --change 'CMD ["sh"]' "$build/test-images/busybox.tar" "$reg/busybox:stable" >/dev/null
$D push "$reg/busybox:stable" >/dev/null
$D rmi "$reg/busybox:stable" >/dev/null
$D pull busybox:stable >/dev/null

# 200 MB of mixed files: many small text files, mid-sized compressible data and
# some incompressible files.
data="$root/data-src"
python3 - "$data" <<'PY'
import os, random, sys, base64
root = sys.argv[1]
random.seed(7)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9))) for _ in range(3000)]
total = 0
def put(path, data):
    global total
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
    total += len(data)
i = 0
while total < 60_000_000:  # source-like text, 2-64 KB each
    n = random.randint(2_000, 64_000)
    text = b" ".join(random.choice(words) for _ in range(n // 5))[:n]
    put(f"text/d{i % 50}/file {i}.txt", text)
    i += 1
j = 0
while total < 140_000_000:  # half-compressible data, 1-8 MB each
    n = random.randint(1_000_000, 8_000_000)
    put(f"assets/blob{j}.dat", base64.b64encode(os.urandom(n * 3 // 4)))
    j += 1
k = 0
while total < 200_000_000:  # incompressible media, 2-10 MB each
    n = min(random.randint(2_000_000, 10_000_000), 200_000_000 - total)
    put(f"media/clip{k}.bin", os.urandom(n))
    k += 1
print(f"{i} text files, {j} blobs, {k} media files, {total} bytes")
PY

token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
agent_port=$(free_port)
AGENT_TOKEN=$token AGENT_PORT=$agent_port CORVANTIS_EDITION=local PUBLIC_BIND_IP=127.0.0.1 \
  DOCKER_SOCKET="$root/docker.sock" AGENT_STATE_DIR="$root/state" WORKLOAD_STORAGE_ROOT="$root/storage" \
  BACKUPS_DIR="$root/backups" "$agent_bin" >"$root/agent.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$agent_port/health" >/dev/null && break; sleep 0.1; done

call() {  # METHOD PATH [BODY] -> fails unless 2xx
  local status
  status=$(curl -s -o "$root/reply" -w '%{http_code}' -X "$1" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' ${3:+--data "$3"} "http://127.0.0.1:$agent_port$2")
  case "$status" in 2??) ;; *) echo "$1 $2 failed ($status): $(cat "$root/reply")" >&2; exit 1 ;; esac
}

id=$(uuid)
call POST /projects "$(printf '{"id":"%s","image":"busybox:stable","command":["sleep","3600"],"startStopped":true,"cpuLimit":0.5,"memLimitMb":128,"storageGb":2,"volumePath":"/data"}' "$id")"
$D run --rm --network none -v "cv-vol-$id:/vol" -v "$data:/src:ro" busybox:stable cp -a /src/. /vol/
sync

agent_backup=(); agent_restore=(); ref_backup=(); ref_restore=(); ref_durable=()
for i in $(seq "$runs"); do
  sync
  t0=$(now_ms); call POST "/projects/$id/backups" "{\"backupId\":\"bench-$i\",\"maxBytes\":10000000000}"; t1=$(now_ms)
  agent_backup+=($((t1 - t0)))
  sync
  t0=$(now_ms); call POST "/projects/$id/backups/bench-$i/restore"; t1=$(now_ms)
  agent_restore+=($((t1 - t0)))

  sync
  t0=$(now_ms); tar -C "$data" -c . | gzip -6 >"$root/ref-$i.tar.gz"; t1=$(now_ms)
  ref_backup+=($((t1 - t0)))
  rm -rf "$root/ref-out"; mkdir "$root/ref-out"; sync
  t0=$(now_ms); gzip -dc "$root/ref-$i.tar.gz" | tar -C "$root/ref-out" -x; t1=$(now_ms)
  sync -f "$root/ref-out"; t2=$(now_ms)
  ref_restore+=($((t1 - t0)))
  ref_durable+=($((t2 - t0)))
  echo "run $i: agent backup ${agent_backup[-1]} ms, restore ${agent_restore[-1]} ms;" \
       "tar+gzip ${ref_backup[-1]} ms, gunzip+tar ${ref_restore[-1]} ms (${ref_durable[-1]} ms with sync -f)"
  rm -f "$root/ref-$i.tar.gz" "$root/backups/$id/bench-$i.tar.gz"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ab=$(median "${agent_backup[@]}"); ar=$(median "${agent_restore[@]}")
rb=$(median "${ref_backup[@]}"); rr=$(median "${ref_restore[@]}"); rd=$(median "${ref_durable[@]}")
ratio() { awk -v a="$1" -v r="$2" 'BEGIN {printf "%.2f", r / a}'; }
echo "backup: agent ${ab} ms, tar|gzip -6 ${rb} ms, throughput ratio $(ratio "$ab" "$rb") (target >= 0.9)"
echo "restore: agent ${ar} ms, gzip -dc|tar -x ${rr} ms, throughput ratio $(ratio "$ar" "$rr") (target >= 0.9)"
echo "restore against gzip -dc|tar -x; sync -f: ${rd} ms, throughput ratio $(ratio "$ar" "$rd")"
