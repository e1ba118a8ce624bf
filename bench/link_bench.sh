#!/usr/bin/env bash
# `corvantis link` when the service is not running: from launching the command on a
# fresh data directory (nothing installed, nothing listening) until it has printed
# the dashboard link, which includes installing bin/corvantis, starting the service
# from it and the instance proof. Beside it, `link` against the service it started
# (already running). Medians of RUNS runs (default 15); target: cold <= 120 ms on a
# quiet machine.
#
# Usage: bench/link_bench.sh [PATH_TO_CORVANTIS]   (default: build/corvantis)
# Everything runs on 127.0.0.1 with temporary data directories, removed afterwards;
# each started service is stopped by its own process id.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${CORVANTIS_BIN:-$root/build/corvantis}}
runs=${RUNS:-15}
[ -x "$bin" ] || { echo "link_bench: no executable at $bin (build first, or pass its path)" >&2; exit 1; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$bin" "$runs" "$work" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time

binary, runs, base = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def service_pid(data, port):
    # The service the launcher started: bin/corvantis of this data directory.
    want = [os.path.join(data, "bin/corvantis"), "serve", "--data-dir", data, "--port", str(port)]
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if [a.decode(errors="replace") for a in argv] == want:
            return int(name)
    return None

def link(data, port):
    t0 = time.perf_counter_ns()
    r = subprocess.run([binary, "link", "--data-dir", data, "--port", str(port)],
                       stdin=subprocess.DEVNULL, capture_output=True)
    ms = (time.perf_counter_ns() - t0) / 1e6
    out = r.stdout.decode(errors="replace")
    if r.returncode != 0 or not out.startswith("http://127.0.0.1:%d/" % port):
        sys.exit("link failed (%d): %s %s" % (r.returncode, out, r.stderr.decode(errors="replace")))
    return ms

cold, warm = [], []
for i in range(runs):
    data = os.path.join(base, "d%d" % i)
    port = free_port()
    cold.append(link(data, port))
    warm.append(link(data, port))
    pid = service_pid(data, port)
    if pid is None:
        sys.exit("link_bench: the started service was not found")
    os.kill(pid, signal.SIGTERM)
    for _ in range(200):
        if not os.path.exists("/proc/%d" % pid):
            break
        time.sleep(0.01)

size = os.path.getsize(binary)
print("corvantis: %s (%.1f MB)" % (binary, size / 1e6))
print("host: %d threads, load %s" % (os.cpu_count(), open("/proc/loadavg").read().split()[0:3]))
print("link, service not running (median of %d): %.1f ms  (fastest %.1f, slowest %.1f; target <= 120 ms)"
      % (runs, statistics.median(cold), min(cold), max(cold)))
print("link, service running (median):           %.1f ms" % statistics.median(warm))
PY
