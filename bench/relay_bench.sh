#!/bin/bash
# Publication relay benchmark: TCP bulk throughput (1 and 32 streams), the connect +
# first-byte latency added over raw loopback, 64-byte UDP round trips (1 and 32 peers)
# and the relay's memory growth with 256 open connections, side by side for raw
# loopback, the relay (two workers), haproxy (TCP mode, two threads) and socat, all in
# one run inside a private network namespace (needs root). Targets (two workers): TCP
# 1 stream >= 0.9x raw loopback, 32 streams >= 2.0x haproxy and >= 0.55x socat, added
# connect p50 <= haproxy's, UDP >= 1.0x socat with 1 peer and >= 0.5x with 32 (against
# a multi-threaded echo target), RSS growth <= 40 MiB.
#
#   bench/relay_bench.sh BUILD_DIR [SECONDS] [ROUNDS] [CONNECTS] [PHASES]
#     SECONDS   length of one throughput measurement (default 0.5)
#     ROUNDS    rounds per throughput figure, the median is shown (default 3)
#     CONNECTS  connect + echo samples per route (default 1000)
#     PHASES    of "tcp,udp,connect" (default all)
set -euo pipefail
build=${1:?usage: relay_bench.sh BUILD_DIR [SECONDS] [ROUNDS] [CONNECTS] [PHASES]}
tool="$build/bench/relay_bench"
[ -x "$tool" ] || { echo "no $tool (build the target relay_bench first)" >&2; exit 1; }
[ -x /usr/sbin/haproxy ] || { echo "missing /usr/sbin/haproxy (apt-get install haproxy)" >&2; exit 1; }
for t in socat ip; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done
exec "$tool" "${2:-0.5}" "${3:-3}" "${4:-1000}" "${5:-tcp,udp,connect}"
