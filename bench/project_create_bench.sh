#!/bin/bash
# Project creation through the service: the time from POST /api/projects to the
# first page served on the project's host port, and the service's own cost on top
# of the agent's create (the same static-site body sent straight to the agent's
# POST /projects). Runs the real `corvantis serve`, the real corvantis-agent on its
# fixed port 18742 and a private engine and registry, all inside a private network
# namespace of its own (so the fixed ports meet nothing else).
# Prints each run and the medians over RUNS runs (default 5).
#
#   bench/project_create_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?usage: project_create_bench.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
src=$(cd "$(dirname "$0")/.." && pwd)
if [ "${CV_BENCH_IN_NAMESPACE:-}" != 1 ]; then
  exec unshare -n env CV_BENCH_IN_NAMESPACE=1 bash "$0" "$build" "$runs"
fi
ip link set lo up

service_bin="$build/corvantis"
agent_bin="$build/agent/corvantis-agent"
for bin in "$service_bin" "$agent_bin"; do
  [ -x "$bin" ] || { echo "no $bin (ninja -C BUILD_DIR corvantis corvantis-agent)" >&2; exit 1; }
done
for tool in /usr/sbin/dockerd /usr/bin/docker /usr/bin/docker-registry curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

# The scratch directory, its clean-up on exit and the private engine and registry
# (the clean-up survives finding no mounts under `set -euo pipefail`).
. "$src/bench/lib.sh"
bench_root cv-bench
json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin)'"$1"')'; }
bench_engine 10.98.0.0/16
for _ in $(seq 100); do curl -s "http://127.0.0.1:$reg_port/v2/" >/dev/null && break; sleep 0.1; done
$D import --change 'CMD ["sh", "-c", "trap '"'"'exit 0'"'"' TERM; httpd -f -p 80 -h /usr/share/nginx/html & wait"]' \
  "$build/test-images/nginx.tar" "$reg/nginx:alpine" >/dev/null
$D push "$reg/nginx:alpine" >/dev/null
$D rmi "$reg/nginx:alpine" >/dev/null
$D pull nginx:alpine >/dev/null

# The service, then the agent with the service's credential.
data="$root/data-dir"
svc_port=18741
"$service_bin" serve --data-dir "$data" --port "$svc_port" >"$root/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$data/agent.key" ] && curl -s "http://127.0.0.1:$svc_port/" >/dev/null && break; sleep 0.1; done
token=$(cat "$data/agent.key")
AGENT_TOKEN=$token AGENT_PORT=18742 CORVANTIS_EDITION=local PUBLIC_BIND_IP=127.0.0.1 \
  DOCKER_SOCKET="$root/docker.sock" AGENT_STATE_DIR="$root/state" WORKLOAD_STORAGE_ROOT="$root/storage" \
  BACKUPS_DIR="$root/backups" "$agent_bin" >"$root/agent.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:18742/health" >/dev/null && break; sleep 0.1; done

api() {  # METHOD PATH [BODY]
  curl -s -X "$1" -H "Authorization: Bearer ${session:-}" -H 'Content-Type: application/json' \
    -H "Host: 127.0.0.1:$svc_port" ${3:+--data "$3"} "http://127.0.0.1:$svc_port$2"
}
setup=$(cat "$data/setup.key")
session=$(api POST /api/account "{\"username\":\"owner\",\"password\":\"bench password 1\",\"token\":\"$setup\"}" |
  json_field '["token"]')
python3 - "$data/local.sqlite3" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO settings(key,value) VALUES('config',?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
           ('{"mode":"desktop","memory":1000000,"disk":100000,"location":""}',))
db.commit()
PY

page_times=()
reply_times=()
agent_times=()
for i in $(seq "$runs"); do
  t0=$(now_ms)
  reply=$(api POST /api/projects "{\"name\":\"Bench $i\",\"key\":\"static-site\",\"values\":{},\"storage\":1}")
  t1=$(now_ms)
  case $reply in '{"id":"'*) ;; *) echo "create failed: $reply" >&2; exit 1 ;; esac
  # Newest first, the HTTP port first: the first "port" of the listing is this one's.
  port=$(api GET /api/projects | grep -o '"port":[0-9]*' | head -n1 | cut -d: -f2)
  until curl -sf -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.01; done
  t2=$(now_ms)
  reply_times+=($((t1 - t0)))
  page_times+=($((t2 - t0)))

  # The agent's create alone, with the same body on a pool port no project uses.
  aid=$(uuid)
  aport=$((32999 - i))
  body=$(printf '{"id":"%s","presetKey":"static-site","image":"nginx:alpine","env":{},"secrets":{},"volumePath":"/usr/share/nginx/html","cpuLimit":0.5,"memLimitMb":256,"httpPort":80,"tcpPorts":[],"udpPorts":[],"ownerOnly":false,"storageGb":1,"ports":{"80":%s}}' "$aid" "$aport")
  t3=$(now_ms)
  status=$(curl -s -o "$root/reply" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "$body" "http://127.0.0.1:18742/projects")
  t4=$(now_ms)
  [ "$status" = 201 ] || { echo "agent create failed ($status): $(cat "$root/reply")" >&2; exit 1; }
  agent_times+=($((t4 - t3)))
  echo "run $i: reply ${reply_times[-1]} ms, page ${page_times[-1]} ms, agent create alone ${agent_times[-1]} ms"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
rm_=$(median "${reply_times[@]}")
pm=$(median "${page_times[@]}")
am=$(median "${agent_times[@]}")
echo "median POST /api/projects ${rm_} ms, to first page ${pm} ms, agent create alone ${am} ms," \
  "service cost on top $(awk -v r="$rm_" -v a="$am" 'BEGIN {printf "%.0f", r - a}') ms"
