#!/bin/bash
# Router mapping benchmark: time to a usable mapping (from the request to the first
# inbound connection from the internet reaching the LAN listener) through our UPnP,
# PCP and NAT-PMP paths, beside `upnpc -a` and `natpmpc -a` making the same mapping,
# median of ROUNDS each, against miniupnpd in network namespaces (needs root). Then
# the fallback path with no UPnP gateway, end to end. Targets: each path <= 1.0x the
# matching command-line client; the fallback <= 3.5 s.
#
#   bench/router_mapping_bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?usage: router_mapping_bench.sh BUILD_DIR [ROUNDS]}
rounds=${2:-10}
src=$(cd "$(dirname "$0")/.." && pwd)
tool="$build/bench/router_mapping_bench"
[ -x "$tool" ] || { echo "no $tool (build the target router_mapping_bench first)" >&2; exit 1; }
for t in miniupnpd nft upnpc natpmpc ip; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done
prefix=cvb$$
dir=$(mktemp -d /tmp/router-bench-XXXXXX)
net="$src/tests/support/router_namespace.sh"
trap '"$net" down "$prefix" "$dir"; rm -rf "$dir"' EXIT
"$net" up "$prefix" "$dir"
"$net" start "$prefix" "$dir" yes yes
port=42000
for mode in upnp upnpc pcp natpmp natpmpc; do
  "$tool" "$prefix" "$mode" "$rounds" "$port" | tail -1
  port=$((port + 100))
done
"$net" stop "$prefix" "$dir"
"$net" start "$prefix" "$dir" no yes
"$tool" "$prefix" fallback "$rounds" "$port" | tail -1
