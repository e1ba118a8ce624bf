# Shell setup shared by the benchmarks that need a container engine. Source it
# from a script running under `set -euo pipefail`:
#
#   . "$src/bench/lib.sh"
#   bench_root cv-bench          # $root: a scratch directory, removed on exit
#   bench_engine 10.99.0.0/16    # a private dockerd + registry under $root
#
# Everything started in the background goes into the `pids` array so the exit
# trap stops it; scripts add their own processes there too.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
uuid() { python3 -c 'import uuid; print(uuid.uuid4())'; }
now_ms() { date +%s%3N; }

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # No mounts left is the usual case: grep finding nothing must not stop the
  # cleanup under `set -e -o pipefail` (nor turn the script's exit status into 1).
  { grep -o " $root/[^ ]*" /proc/self/mounts || true; } | sort -r | while read -r m; do umount -l "$m"; done
  rm -rf "$root"
}

# bench_root PREFIX: sets $root to a new /tmp/PREFIX-XXXXXX, empties `pids` and
# arranges for bench_cleanup to run on exit.
bench_root() {
  root=$(mktemp -d "/tmp/$1-XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}

# bench_engine POOL: builds the test images into $build/test-images, starts a
# registry on a free loopback port and a dockerd on $root/docker.sock that uses it
# as its mirror and takes its networks from POOL (/16, split into /24s), and waits
# for the engine to answer. Exports DOCKER_HOST and DOCKER_CONFIG; sets $D (the
# docker CLI), $reg_port and $reg (the registry's library prefix).
bench_engine() {
  export DOCKER_HOST="unix://$root/docker.sock" DOCKER_CONFIG="$root/cli"
  D=/usr/bin/docker

  "$src/tests/support/engine_images/build_images.sh" "$build/test-images"
  reg_port=$(free_port)
  printf 'version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: %s/registry\nhttp:\n  addr: 127.0.0.1:%s\n' \
    "$root" "$reg_port" >"$root/registry.yml"
  /usr/bin/docker-registry serve "$root/registry.yml" >"$root/registry.log" 2>&1 &
  pids+=($!)
  echo '{}' >"$root/daemon.json"
  /usr/sbin/dockerd --config-file "$root/daemon.json" --host "$DOCKER_HOST" --data-root "$root/data" \
    --exec-root "$root/exec" --pidfile "$root/docker.pid" --bridge=none --iptables=false --ip6tables=false \
    --registry-mirror "http://127.0.0.1:$reg_port" --insecure-registry "127.0.0.1:$reg_port" \
    --default-address-pool "base=$1,size=24" >"$root/dockerd.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do $D version >/dev/null 2>&1 && break; sleep 0.1; done
  reg="127.0.0.1:$reg_port/library"
}
