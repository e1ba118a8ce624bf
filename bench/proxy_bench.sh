#!/bin/bash
# Relay proxy benchmark: TCP bulk throughput (1 and 16 connections) and 64-byte UDP
# round trips per second through a listen session and its flows, against a fast
# multi-threaded gateway (bench/proxy_bench_gateway) and against the test relay
# gateway (python3-websockets), beside raw loopback and a socat forwarder, with the
# service's CPU time per relayed GiB set against socat's. Targets, with the fast
# gateway: >= 1.0x socat at 1 connection, the 16-connection figure limited by the
# service's two workers, <= 2x socat's CPU per GiB.
#
#   bench/proxy_bench.sh BUILD_DIR [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: proxy_bench.sh BUILD_DIR [SECONDS]}
tool="$build/bench/proxy_bench"
[ -x "$tool" ] || { echo "no $tool (build the target proxy_bench first)" >&2; exit 1; }
[ -x "$build/bench/proxy_bench_gateway" ] || { echo "no $build/bench/proxy_bench_gateway (build it first)" >&2; exit 1; }
command -v socat >/dev/null || { echo "missing socat" >&2; exit 1; }
/usr/bin/python3 -c 'import websockets' 2>/dev/null || { echo "missing python3-websockets" >&2; exit 1; }
exec "$tool" "$root/tests/support/relay_gateway.py" "${2:-2}"
