# shellcheck shell=bash
# Turns a freshly booted guest into the Corvantis workload host. Run by the service
# as root: bash -c <this text> install DISK_GIB AGENT_VERSION INSTALLATION [BASE]
# with the agent credential on the first line of standard input and the agent's
# source archive, in base64, after it. Every step looks for its own result first, so
# the script can be run again after any failure and repeats only what is missing.
# Where a stop needs an explanation, one line goes to standard output just before
# the exit; the host shows the end of the log to the user.
set -euo pipefail
umask 077
# Character ranges in patterns mean ASCII, whatever the guest's locale.
LC_ALL=C

# Appended to the credential before it is hashed into the port-bridge key; the
# host's port transport derives the same key.
readonly BRIDGE_KEY_SUFFIX=':pbr'
# The Docker-in-Docker image the nested engine is built from.
# PLACEHOLDER: the digest of the pinned docker:dind image must be filled in here
# (and in the service's release table) before the nested engine can be built.
readonly DIND_DIGEST='0000000000000000000000000000000000000000000000000000000000000000'
# Interpreter of the port-bridge program, in the nested engine and on WSL guests.
readonly BRIDGE_INTERPRETER=/usr/bin/python3

readonly LABEL=dev.corvantis.local
readonly ENGINE_CONTAINER=corvantis-local-engine
readonly AGENT_CONTAINER=corvantis-local-agent
readonly NESTED_IMAGE=corvantis-local-nested:1
readonly WORKLOAD_NETWORK=corvantis-local-workloads

stop() {
  printf '%s\n' "$1"
  exit 1
}

# Creates each missing directory with the given mode; their parents exist.
make_dirs() {
  local mode=$1 dir
  shift
  for dir in "$@"; do
    [[ -d $dir ]] || mkdir -m "$mode" -- "$dir"
  done
}

disk_arg=${1-}
agent_version=${2-}
installation=${3-}
base=${4-}

# The storage base: /var/lib, or a root-owned disk mounted directly below /mnt.
if [[ -z $base ]]; then
  base=/var/lib
fi
if [[ $base != /var/lib ]]; then
  [[ $base =~ ^/mnt/[A-Za-z0-9_.-]+$ && $base != /mnt/. && $base != /mnt/.. ]] || exit 1
  [[ ! -L $base ]] || exit 1
  root_owned_mount() {
    local owner mode
    mountpoint -q -- "$base" || return 1
    owner=$(stat -c %u -- "$base") || return 1
    mode=$(stat -c %a -- "$base") || return 1
    [[ $owner == 0 && $mode =~ ^[0-7]+$ ]] || return 1
    (((8#$mode & 8#022) == 0))
  }
  root_owned_mount || stop "Select a root-owned disk mount beneath /mnt."
fi

[[ $disk_arg =~ ^0*([0-9]{1,3})$ ]] || exit 1
disk_gib=$((10#${BASH_REMATCH[1]}))
((disk_gib >= 10 && disk_gib <= 500)) || exit 1
# The host always sends these in this form; anything else must not reach a file
# name, an image tag or a label.
[[ $agent_version =~ ^[0-9a-f]{16}$ ]] || exit 1
[[ $installation =~ ^[0-9a-f]{24}$ ]] || exit 1
((EUID == 0)) || exit 1
[[ -d /run/systemd/system ]] || stop "Enable systemd in the workload environment and restart it."

readonly R=$base/corvantis-local
readonly S=$R/storage

# True when R holds only what a first run leaves when it is interrupted before the
# root is bound to an installation: the lock file and the empty storage directory.
# Such a root is taken over rather than refused, or the user could never retry.
only_first_run_leftovers() (
  shopt -s nullglob dotglob
  [[ -d $R && ! -L $R ]] || exit 1
  for entry in "$R"/*; do
    case ${entry##*/} in
      install.lock)
        [[ -f $entry && ! -L $entry && ! -s $entry ]] || exit 1
        ;;
      storage)
        [[ -d $entry && ! -L $entry ]] || exit 1
        ! mountpoint -q -- "$entry" || exit 1
        inside=("$entry"/*)
        ((${#inside[@]} == 0)) || exit 1
        ;;
      *) exit 1 ;;
    esac
  done
)

if [[ -e $R || -L $R ]] && [[ ! -f $R/installation ]]; then
  only_first_run_leftovers || stop "The workload storage path is already in use."
fi

make_dirs 700 "$R" "$S"

exec 9>"$R/install.lock"
flock -n 9 || stop "Another runtime installation is in progress."

# Bind the root to this installation before reading the credential, so nothing of
# it is ever stored in a root that belongs to someone else.
bound=
if [[ -f $R/installation ]]; then
  IFS= read -r -d '' bound <"$R/installation" || true
fi
if [[ -n $bound && $bound != "$installation" ]]; then
  stop "This machine already belongs to a different Corvantis installation."
fi
printf '%s' "$installation" >"$R/installation"

credential=
IFS= read -r credential || true
[[ $credential =~ ^[0-9a-f]{64}$ ]] || exit 1
printf 'AGENT_TOKEN=%s\n' "$credential" >"$R/agent.env"
bridge_key=$(printf '%s%s' "$credential" "$BRIDGE_KEY_SUFFIX" | sha256sum)
printf '%s\n' "${bridge_key%% *}" >"$R/bridge.key"
unset credential bridge_key

# The archive comes before any package installation, so that no child installer
# can consume the rest of standard input.
base64 -d >"$R/context.tar.gz.partial"
mv -f -- "$R/context.tar.gz.partial" "$R/context.tar.gz"

apt_install() {
  DEBIAN_FRONTEND=noninteractive apt-get -qq update
  DEBIAN_FRONTEND=noninteractive apt-get -qq install -y "$@"
}

if ! command -v mkfs.xfs >/dev/null; then
  apt_install xfsprogs
fi

# The project store: a sparse XFS image with project quotas, mounted at S.
if [[ ! -e $R/workloads.xfs ]]; then
  df_out=$(df -Pm -- "$R")
  read -r _ _ _ available _ <<<"${df_out##*$'\n'}"
  if [[ ! $available =~ ^[0-9]+$ ]] || ((available < 4096)); then
    stop "Free at least 4 GiB on the workload disk."
  fi
  truncate -s "${disk_gib}G" -- "$R/workloads.xfs.partial"
  mkfs.xfs -q -f "$R/workloads.xfs.partial"
  mv -f -- "$R/workloads.xfs.partial" "$R/workloads.xfs"
fi

mount_unit=$(systemd-escape --path --suffix=mount "$S")
if [[ ! -e /etc/systemd/system/$mount_unit ]]; then
  printf '%s\n' \
    "[Unit]" \
    "Description=Corvantis project storage" \
    "Before=docker.service" \
    "[Mount]" \
    "What=$R/workloads.xfs" \
    "Where=$S" \
    "Type=xfs" \
    "Options=loop,prjquota" \
    "[Install]" \
    "WantedBy=local-fs.target" >"/etc/systemd/system/$mount_unit"
fi
systemctl daemon-reload
systemctl enable --now "$mount_unit"
store_type=$(findmnt -n -o FSTYPE --target "$S")
[[ $store_type == xfs ]] || exit 1

# A guest without Docker gets one that keeps its data on the project store. Docker
# data or configuration of someone else's making is never taken over.
if ! command -v docker >/dev/null && [[ ! -e $R/managed-engine ]]; then
  if [[ -e /etc/docker/daemon.json || -L /etc/docker/daemon.json || -d /var/lib/docker ]]; then
    stop "Existing Docker data found. Configure Docker with XFS project quotas before continuing."
  fi
  make_dirs 755 /etc/docker
  printf '%s\n' "{\"data-root\":\"$S/engine\",\"storage-driver\":\"overlay2\",\"features\":{\"containerd-snapshotter\":false},\"log-driver\":\"local\"}" >/etc/docker/daemon.json
  : >"$R/managed-engine"
fi

if [[ -e $R/managed-engine ]]; then
  mkdir -p /etc/systemd/system/docker.service.d
  printf '%s\n' "[Unit]" "RequiresMountsFor=$S" >/etc/systemd/system/docker.service.d/corvantis-local.conf
  if ! command -v docker >/dev/null; then
    apt_install docker.io
  fi
  systemctl daemon-reload
  systemctl enable --now docker.service
fi

container_exists() {
  docker container inspect "$1" >/dev/null 2>&1
}
# The installation a container is labelled with.
container_label() {
  docker container inspect --format "{{index .Config.Labels \"$LABEL\"}}" "$1"
}

transport=none
agent_address=127.0.0.1
engine=$(docker info --format '{{.Driver}}|{{.DockerRootDir}}')
driver=${engine%%|*}
root_dir=${engine#*|}
usable=false
if [[ $driver == overlay2 ]]; then
  root_mount=$(findmnt -n -o FSTYPE,OPTIONS -T "$root_dir")
  if [[ $root_mount == "xfs "* && ($root_mount == *prjquota* || $root_mount == *projectquota*) ]]; then
    usable=true
  fi
fi

if [[ $usable != true ]]; then
  # A private engine in a privileged container, its storage on the project store;
  # the guest's own engine and its configuration are left as they are.
  transport=all
  agent_address=0.0.0.0
  if container_exists "$ENGINE_CONTAINER" &&
    [[ $(container_label "$ENGINE_CONTAINER") != "$installation" ]]; then
    stop "The workload engine name is already in use."
  fi
  make_dirs 700 "$R/run" "$S/engine" "$R/agent-state" "$R/backups" "$R/nested"
  # Written in place: the running engine has these very files mounted.
  tar -xzOf "$R/context.tar.gz" apps/local/install/udp_bridge >"$R/nested/bridge"
  cp -- "$R/bridge.key" "$R/nested/bridge.key"
  chmod 444 -- "$R/nested/bridge" "$R/nested/bridge.key"
  printf '%s\n' '{"storage-driver":"overlay2","features":{"containerd-snapshotter":false}}' >"$R/nested/daemon.json"
  if ! container_exists "$ENGINE_CONTAINER"; then
    printf '%s\n' \
      "FROM docker:dind@sha256:$DIND_DIGEST" \
      "RUN apk add --no-cache python3 su-exec" |
      docker build -t "$NESTED_IMAGE" -
    network=corvantis-local-$installation
    if ! docker network inspect "$network" >/dev/null 2>&1; then
      docker network create --label "$LABEL=$installation" "$network" >/dev/null
    fi
    network_label=$(docker network inspect --format "{{index .Labels \"$LABEL\"}}" "$network")
    [[ $network_label == "$installation" ]] || exit 1
    nested_boot="export CREDENTIALS_DIRECTORY=/creds CORVANTIS_BRIDGE_BIND=0.0.0.0; (while :; do su-exec nobody $BRIDGE_INTERPRETER /bridge || true; sleep 2; done) & exec dockerd-entrypoint.sh dockerd --host=unix:///var/run/docker.sock"
    docker run -d \
      --name "$ENGINE_CONTAINER" \
      --label "$LABEL=$installation" \
      --restart unless-stopped \
      --privileged \
      --network "$network" \
      --log-opt max-size=5m --log-opt max-file=2 \
      -p 127.0.0.1:18742:18742 -p 127.0.0.1:18745:18745 \
      -e DOCKER_TLS_CERTDIR= \
      -v "$S/engine:/var/lib/docker" \
      -v "$S:$S" \
      -v "$R/run:/var/run" \
      -v "$R/agent-state:$R/agent-state" \
      -v "$R/backups:$R/backups" \
      -v "$R/nested/bridge:/bridge:ro" \
      -v "$R/nested/bridge.key:/creds/bridge.key:ro" \
      -v "$R/nested/daemon.json:/etc/docker/daemon.json:ro" \
      --entrypoint sh \
      "$NESTED_IMAGE" -ec "$nested_boot" >/dev/null
  else
    docker start "$ENGINE_CONTAINER" >/dev/null
  fi
  # From here on every docker command talks to the nested engine.
  export DOCKER_HOST=unix://$R/run/docker.sock
  answered=false
  for ((attempt = 0; attempt < 90; attempt++)); do
    if docker info >/dev/null 2>&1; then
      answered=true
      break
    fi
    sleep 1
  done
  [[ $answered == true ]] || exit 1
else
  osrelease=$(</proc/sys/kernel/osrelease)
  if [[ ${osrelease,,} == *microsoft* ]]; then
    transport=udp
  fi
fi

if container_exists "$AGENT_CONTAINER" &&
  [[ $(container_label "$AGENT_CONTAINER") != "$installation" ]]; then
  stop "The local agent name belongs to a different installation."
fi
mkdir -p -- "$R/agent-state" "$R/backups"

image=corvantis-local-agent:$agent_version
if ! docker image inspect "$image" >/dev/null 2>&1; then
  docker build --pull -f apps/local/install/agent.Dockerfile -t "$image" - <"$R/context.tar.gz"
fi
if container_exists "$AGENT_CONTAINER" &&
  [[ $(docker container inspect --format '{{.Config.Image}}' "$AGENT_CONTAINER") != "$image" ]]; then
  docker rm -f "$AGENT_CONTAINER" >/dev/null
fi

if ! container_exists "$AGENT_CONTAINER"; then
  docker run -d \
    --name "$AGENT_CONTAINER" \
    --label "$LABEL=$installation" \
    --restart unless-stopped \
    --log-opt max-size=5m --log-opt max-file=2 \
    --env-file "$R/agent.env" \
    -e CORVANTIS_EDITION=local \
    -e "CORVANTIS_LOCAL_TRANSPORT=$transport" \
    -e PUBLIC_BIND_IP=127.0.0.1 \
    -e "WORKLOAD_STORAGE_ROOT=$S" \
    -e "WORKLOAD_NETWORK=$WORKLOAD_NETWORK" \
    -p "$agent_address:18742:4000" \
    -v /var/run/docker.sock:/var/run/docker.sock \
    -v "$R/agent-state:/var/lib/corvantis/state" \
    -v "$R/backups:/var/lib/corvantis/backups" \
    "$image" >/dev/null
else
  docker start "$AGENT_CONTAINER" >/dev/null
fi

if [[ $transport == udp ]]; then
  # The unit runs the bridge with the guest's own interpreter, which a minimal
  # distribution may lack.
  if [[ ! -x $BRIDGE_INTERPRETER ]]; then
    apt_install python3
  fi
  docker cp "$AGENT_CONTAINER:/app/apps/local/install/udp_bridge" "$R/bridge"
  install -m 644 -- "$R/bridge" /usr/local/lib/corvantis-local-udp
  printf '%s\n' \
    "[Unit]" \
    "Description=Corvantis WSL loopback datagram bridge" \
    "[Service]" \
    "DynamicUser=yes" \
    "LoadCredential=bridge.key:$R/bridge.key" \
    "ExecStart=$BRIDGE_INTERPRETER /usr/local/lib/corvantis-local-udp" \
    "Restart=on-failure" \
    "NoNewPrivileges=yes" \
    "ProtectSystem=strict" \
    "PrivateTmp=yes" \
    "[Install]" \
    "WantedBy=multi-user.target" >/etc/systemd/system/corvantis-local-udp.service
  systemctl daemon-reload
  systemctl enable --now corvantis-local-udp
fi
