#!/bin/bash
# Dashboard load (navigation start to the signed-in projects view) and terminal
# round trip (one keystroke batch typed into a project's Console to its echo on
# screen, through the service, the real agent and the container's shell; and the
# same without the terminal: input message to output message on a bare socket), medians
# over RUNS runs (default 30) in headless Chromium on loopback. Targets: load
# <= 300 ms, echo <= 20 ms. It runs the stream browser test program, which starts
# its own engine, agent and service in a private network namespace.
#
#   bench/dashboard_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: dashboard_bench.sh BUILD_DIR [RUNS]}
runs=${2:-30}
program="$build/tests/stream_browser_console_test"
[ -x "$program" ] || { echo "no $program (ninja -C BUILD_DIR stream_browser_console_test)" >&2; exit 1; }
out=$(CORVANTIS_BENCH_RUNS="$runs" "$program" 2>&1) || { echo "$out" >&2; exit 1; }
result=$(grep -o '{"loadMedianMs".*}' <<<"$out" | tail -1)
[ -n "$result" ] || { echo "no figures in the output:" >&2; echo "$out" >&2; exit 1; }
python3 - "$result" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
print(f"dashboard load median: {r['loadMedianMs']:.1f} ms (target <= 300 ms), {r['runs']} runs")
print(f"terminal echo median:  {r['echoMedianMs']:.1f} ms on screen (keypress to xterm's rendered echo; target <= 20 ms), {r['runs']} runs")
print(f"stream echo median:    {r['wireEchoMedianMs']:.1f} ms (input message to output message on the page's own socket: service, agent, shell)")
PY
