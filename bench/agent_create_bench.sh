#!/bin/bash
# Static-site project: create+start through the agent's POST /projects (the real
# corvantis-agent executable) versus the same network, volume, container creation
# and start done with the docker CLI.
# Starts its own private engine and registry (as the engine test fixture does),
# runs both paths RUNS times (default 5) and prints the medians and their ratio
# (target: agent / CLI <= 1.3).
#
#   bench/agent_create_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: agent_create_bench.sh BUILD_DIR [RUNS]}
runs=${2:-5}
src=$(cd "$(dirname "$0")/.." && pwd)
agent_bin="$build/agent/corvantis-agent"
[ -x "$agent_bin" ] || { echo "no agent at $agent_bin (ninja -C BUILD_DIR corvantis-agent)" >&2; exit 1; }
for tool in /usr/sbin/dockerd /usr/bin/docker /usr/bin/docker-registry curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

. "$src/bench/lib.sh"
bench_root cv-bench
bench_engine 10.99.0.0/16

$D import --change 'CMD ["sh", "-c", "trap '"'"'exit 0'"'"' TERM; httpd -f -p 80 -h /usr/share/nginx/html & wait"]' \
  "$build/test-images/nginx.tar" "$reg/nginx:alpine" >/dev/null
$D push "$reg/nginx:alpine" >/dev/null
$D rmi "$reg/nginx:alpine" >/dev/null
$D pull nginx:alpine >/dev/null

token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
agent_port=$(free_port)
AGENT_TOKEN=$token AGENT_PORT=$agent_port CORVANTIS_EDITION=local PUBLIC_BIND_IP=127.0.0.1 \
  DOCKER_SOCKET="$root/docker.sock" AGENT_STATE_DIR="$root/state" WORKLOAD_STORAGE_ROOT="$root/storage" \
  BACKUPS_DIR="$root/backups" "$agent_bin" >"$root/agent.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$agent_port/health" >/dev/null && break; sleep 0.1; done

agent_times=()
cli_times=()
for i in $(seq "$runs"); do
  # Through the agent.
  id=$(uuid)
  port=$(free_port)
  body=$(printf '{"id":"%s","presetKey":"static-site","image":"nginx:alpine","env":{},"secrets":{},"volumePath":"/usr/share/nginx/html","cpuLimit":0.5,"memLimitMb":256,"httpPort":80,"tcpPorts":[],"udpPorts":[],"ownerOnly":false,"storageGb":1,"ports":{"80":%s}}' "$id" "$port")
  t0=$(now_ms)
  status=$(curl -s -o "$root/reply" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "$body" "http://127.0.0.1:$agent_port/projects")
  t1=$(now_ms)
  [ "$status" = 201 ] || { echo "agent create failed ($status): $(cat "$root/reply")" >&2; exit 1; }
  agent_times+=($((t1 - t0)))

  # The same with the CLI (it pulls too, as the agent does).
  cid=$(uuid)
  cport=$(free_port)
  t0=$(now_ms)
  $D network create --driver bridge "cv-net-$cid" >/dev/null
  $D volume create "cv-vol-$cid" >/dev/null
  $D pull -q nginx:alpine >/dev/null
  $D create --name "cv-$cid" --network "cv-net-$cid" --memory 256m --memory-swap 256m --pids-limit 512 \
    --cpus 0.5 --security-opt no-new-privileges:true --log-driver json-file --log-opt max-size=10m \
    --log-opt max-file=3 --mount "type=volume,source=cv-vol-$cid,target=/usr/share/nginx/html" \
    -p "127.0.0.1:$cport:80" --restart unless-stopped --label "corvantis.project=$cid" \
    -e CORVANTIS_SECRETS_REQUIRED=0 nginx:alpine >/dev/null
  $D start "cv-$cid" >/dev/null
  t1=$(now_ms)
  cli_times+=($((t1 - t0)))
  echo "run $i: agent ${agent_times[-1]} ms, cli ${cli_times[-1]} ms"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
am=$(median "${agent_times[@]}")
cm=$(median "${cli_times[@]}")
echo "median agent ${am} ms, median cli ${cm} ms, ratio $(awk -v a="$am" -v c="$cm" 'BEGIN {printf "%.2f", a / c}') (target <= 1.3)"
