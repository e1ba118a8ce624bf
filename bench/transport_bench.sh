#!/bin/bash
# Port transport benchmark: bulk TCP throughput and UDP round trips per second through
# the service's transport and the guest bridge program, against a chain of two socat
# forwarders of the same shape and raw loopback, all in one run inside private
# network namespaces (needs root), then the resident memory before and with 256
# connections held through the transport. Target: TCP >= 1.0x the socat chain.
#
#   bench/transport_bench.sh BUILD_DIR [MEGABYTES] [ROUND_TRIPS]
set -euo pipefail
build=${1:?usage: transport_bench.sh BUILD_DIR [MEGABYTES] [ROUND_TRIPS]}
tool="$build/bench/transport_bench"
[ -x "$tool" ] || { echo "no $tool (build the target transport_bench first)" >&2; exit 1; }
for t in socat python3; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done
exec "$tool" "${2:-2000}" "${3:-20000}"
