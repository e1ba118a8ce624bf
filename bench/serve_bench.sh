#!/usr/bin/env bash
# Benchmarks of the dashboard service, reported side by side in one run:
#   - cold start: from launching `corvantis serve` on a fresh data directory until
#     the first correct answer of GET /instance/{nonce} (median of several runs);
#   - GET /instance/{nonce} round trips: median of 1,000 over one keep-alive
#     connection, and of 1,000 on a new connection each (python3 http.client);
#   - wrk -t2 -c32 -d5s on GET /, on GET /api/overview without a session (one
#     store operation) and on GET /api/overview signed in as the owner (five store
#     operations: the session, the owner check and three settings);
#   - resident memory (VmRSS) of the idle service, after start and after the load.
# Targets: cold start <= 150 ms, idle RSS <= 20 MiB.
#
# Usage: bench/serve_bench.sh [PATH_TO_CORVANTIS]   (default: build/corvantis)
# Environment: RUNS (cold starts, default 9), ROUNDTRIPS (default 1000),
# WRK_DURATION (default 5s). Everything runs on 127.0.0.1 with temporary data
# directories, which are removed afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${CORVANTIS_BIN:-$root/build/corvantis}}
runs=${RUNS:-9}
roundtrips=${ROUNDTRIPS:-1000}
wrk_duration=${WRK_DURATION:-5s}
[ -x "$bin" ] || { echo "serve_bench: no executable at $bin (build first, or pass its path)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "serve_bench: python3 is needed" >&2; exit 1; }
command -v wrk >/dev/null || { echo "serve_bench: wrk is needed (apt-get install wrk)" >&2; exit 1; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

work=$(mktemp -d)
serve_pid=
cleanup() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The measuring client: cold starts and round trips, each answer checked against
# the HMAC-SHA256 of the nonce under instance.key.
cat >"$work/client.py" <<'PY'
import hashlib, hmac, http.client, os, secrets, signal, socket, statistics, subprocess, sys, time

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def proof_ok(data_dir, nonce, body):
    key = open(os.path.join(data_dir, "instance.key"), "rb").read()
    return body == hmac.new(key, nonce.encode(), hashlib.sha256).hexdigest().encode()

def ask(port, nonce, timeout=1.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/instance/" + nonce)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()

def cold(binary, runs, base):
    times = []
    for i in range(runs):
        data = os.path.join(base, "cold%d" % i)
        port = free_port()
        nonce = secrets.token_hex(32)
        log = open(os.path.join(base, "cold%d.log" % i), "wb")
        t0 = time.perf_counter_ns()
        p = subprocess.Popen([binary, "serve", "--data-dir", data, "--port", str(port)],
                             stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        answered = None
        while time.perf_counter_ns() - t0 < 10_000_000_000:
            try:
                status, body = ask(port, nonce, timeout=0.5)
                if status == 200:
                    answered = time.perf_counter_ns()
                    break
            except OSError:
                if p.poll() is not None:
                    break
                time.sleep(0.0005)
        p.send_signal(signal.SIGTERM)
        p.wait()
        log.close()
        if answered is None:
            sys.exit("cold start %d: no answer (see %s)" % (i, log.name))
        if not proof_ok(data, nonce, body):
            sys.exit("cold start %d: the instance proof does not match instance.key" % i)
        times.append((answered - t0) / 1e6)
    print("cold_median_ms %.1f" % statistics.median(times))
    print("cold_min_ms %.1f" % min(times))
    print("cold_max_ms %.1f" % max(times))

def roundtrips(port, count, data):
    nonce = secrets.token_hex(32)
    keep, fresh = [], []
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    for _ in range(count):
        t0 = time.perf_counter_ns()
        conn.request("GET", "/instance/" + nonce)
        r = conn.getresponse()
        body = r.read()
        keep.append((time.perf_counter_ns() - t0) / 1e3)
        if r.status != 200 or not proof_ok(data, nonce, body):
            sys.exit("round trip: wrong answer %d %r" % (r.status, body[:80]))
    conn.close()
    for _ in range(count):
        t0 = time.perf_counter_ns()
        status, body = ask(port, nonce, timeout=5)
        fresh.append((time.perf_counter_ns() - t0) / 1e3)
        if status != 200:
            sys.exit("round trip: status %d" % status)
    q = lambda xs, f: sorted(xs)[min(len(xs) - 1, int(len(xs) * f))]
    print("rtt_keepalive_median_us %.0f" % statistics.median(keep))
    print("rtt_keepalive_p99_us %.0f" % q(keep, 0.99))
    print("rtt_new_median_us %.0f" % statistics.median(fresh))
    print("rtt_new_p99_us %.0f" % q(fresh, 0.99))

if __name__ == "__main__":
    if sys.argv[1] == "cold":
        cold(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "rtt":
        roundtrips(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "port":
        print(free_port())
PY

value() { sed -n "s/^$1 //p" "$2"; }
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "corvantis: $bin"
echo "host: $(nproc) threads, $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "measuring $runs cold starts..."
python3 "$work/client.py" cold "$bin" "$runs" "$work" >"$work/cold.txt"

# One long-running service for the rest.
data="$work/data"
port=$(python3 "$work/client.py" port)
"$bin" serve --data-dir "$data" --port "$port" >"$work/serve.log" 2>&1 &
serve_pid=$!
for _ in $(seq 1 200); do
  curl -s -o /dev/null -m 1 "http://127.0.0.1:$port/api/overview" && break
  sleep 0.05
done
sleep 1
rss_start=$(rss_kib "$serve_pid")

# The owner of the fresh installation, made with the setup key; its session token
# signs the third wrk run in.
owner_token=$(python3 - "$port" "$data/setup.key" <<'PY'
import http.client, json, sys
port, key = sys.argv[1], open(sys.argv[2]).read()
conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
body = json.dumps({"username": "bench", "password": "bench-password-0123", "token": key})
conn.request("POST", "/api/account", body, {"Content-Type": "application/json"})
r = conn.getresponse()
reply = r.read()
if r.status != 200:
    sys.exit("serve_bench: creating the owner failed: %d %r" % (r.status, reply[:200]))
print(json.loads(reply)["token"])
PY
)
signed_in=$(curl -s -H "Authorization: Bearer $owner_token" "http://127.0.0.1:$port/api/overview")
case "$signed_in" in
  *'"user":{"name":"bench","owner":true}'*) ;;
  *) echo "serve_bench: the signed-in overview did not name the owner: $signed_in" >&2; exit 1 ;;
esac

echo "measuring $roundtrips + $roundtrips round trips..."
python3 "$work/client.py" rtt "$port" "$roundtrips" "$data" >"$work/rtt.txt"

wrk_run() {  # path [header] -> "requests/s|average latency|non-2xx count"
  local out
  out=$(wrk -t2 -c32 -d"$wrk_duration" ${2:+-H "$2"} "http://127.0.0.1:$port$1")
  local rps lat bad
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  lat=$(awk '$1 == "Latency" { print $2 }' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' <<<"$out")
  echo "${rps:-?}|${lat:-?}|${bad:-0}"
}
echo "running wrk on /, /api/overview and /api/overview signed in..."
IFS='|' read -r root_rps root_lat root_bad < <(wrk_run /)
IFS='|' read -r ov_rps ov_lat ov_bad < <(wrk_run /api/overview)
IFS='|' read -r si_rps si_lat si_bad < <(wrk_run /api/overview "Authorization: Bearer $owner_token")
sleep 2
rss_after=$(rss_kib "$serve_pid")

cold_ms=$(value cold_median_ms "$work/cold.txt")
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "ok" : "OVER" }'; }
echo
printf '%-44s %16s %12s %6s\n' "measure" "value" "target" ""
printf '%-44s %13s ms %9s ms %6s\n' "cold start to first /instance answer (median)" "$cold_ms" 150 "$(verdict "$cold_ms" 150)"
printf '%-44s %13s ms\n' "  fastest / slowest of $runs" "$(value cold_min_ms "$work/cold.txt") / $(value cold_max_ms "$work/cold.txt")"
printf '%-44s %13s us\n' "/instance round trip, keep-alive (median)" "$(value rtt_keepalive_median_us "$work/rtt.txt")"
printf '%-44s %13s us\n' "  p99" "$(value rtt_keepalive_p99_us "$work/rtt.txt")"
printf '%-44s %13s us\n' "/instance round trip, new connection (median)" "$(value rtt_new_median_us "$work/rtt.txt")"
printf '%-44s %13s us\n' "  p99" "$(value rtt_new_p99_us "$work/rtt.txt")"
printf '%-44s %12s r/s  (avg latency %s, non-2xx %s)\n' "wrk -t2 -c32 GET /" "$root_rps" "$root_lat" "$root_bad"
printf '%-44s %12s r/s  (avg latency %s, non-2xx %s)\n' "wrk -t2 -c32 GET /api/overview, anonymous" "$ov_rps" "$ov_lat" "$ov_bad"
printf '%-44s %12s r/s  (avg latency %s, non-2xx %s)\n' "wrk -t2 -c32 GET /api/overview, signed in" "$si_rps" "$si_lat" "$si_bad"
printf '%-44s %12s MiB %8s MiB %6s\n' "idle VmRSS after start" "$(mib "$rss_start")" 20 "$(verdict "$(mib "$rss_start")" 20)"
printf '%-44s %12s MiB %8s MiB %6s\n' "idle VmRSS after the load" "$(mib "$rss_after")" 20 "$(verdict "$(mib "$rss_after")" 20)"
