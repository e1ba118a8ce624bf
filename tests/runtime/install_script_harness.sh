#!/bin/bash
# Runs the install script as root inside the private mount namespace that the test
# started (unshare -m): the test's world directories are mounted over the guest
# paths the script touches, and the script sees a PATH holding only its own tools.
#   install_script_harness.sh WORLD SCRIPT_FILE ARGS...   (standard input: the script's)
# Optional: VAR_LIB_SIZE (a small tmpfs instead of the world's /var/lib),
# MNT_DATA_MODE / MNT_DATA_OWNER (a tmpfs mounted at /mnt/data), RUN_AS (a uid),
# NO_PYTHON3 (a guest without /usr/bin/python3: a file that is not executable is
# mounted over it).
set -euo pipefail
W=$1
script_file=$2
shift 2

if [[ -n ${VAR_LIB_SIZE-} ]]; then
  mount -t tmpfs -o "size=$VAR_LIB_SIZE" none /var/lib
else
  mount --bind "$W/var_lib" /var/lib
fi
mount --bind "$W/run" /run
mount --bind "$W/usr_local_lib" /usr/local/lib
mount --bind "$W/osrelease" /proc/sys/kernel/osrelease
mount --bind "$W/mnt" /mnt
if [[ -n ${MNT_DATA_MODE-} ]]; then
  mount -t tmpfs -o "mode=$MNT_DATA_MODE" none /mnt/data
  chown "${MNT_DATA_OWNER:-0}" /mnt/data
fi
if [[ -n ${NO_PYTHON3-} ]]; then
  : >"$W/no-python3"
  chmod 644 "$W/no-python3"
  mount --bind "$W/no-python3" /usr/bin/python3
fi
script=$(<"$script_file")
runner=()
if [[ -n ${RUN_AS-} ]]; then
  runner=(setpriv "--reuid=$RUN_AS" "--regid=$RUN_AS" --clear-groups)
fi
mount --bind "$W/etc" /etc
exec "${runner[@]}" /usr/bin/env -i PATH="$W/bin" STUB_LOG="$W/commands.log" STUB_STATE="$W/state" \
  STUB_DIR="$STUB_DIR" STUB_BIN="$W/bin" /bin/bash -c "$script" install "$@"
