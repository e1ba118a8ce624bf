#!/bin/sh
# Builds the root file systems of the test images as tar files in $1 (kept between
# runs): busybox.tar (busybox:stable with an `nc` that supports -z), nginx.tar (an
# nginx:alpine stand-in: busybox httpd serving /usr/share/nginx/html on port 80) and
# quota-helper.tar (busybox with a fake xfs_quota that logs its arguments).
set -eu
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
# Test programs start in parallel: one builds, the others wait and reuse.
exec 9>"$out/.lock"
flock 9
stamp="$out/.built"
if [ -f "$stamp" ] && [ "$stamp" -nt "$0" ] && [ "$stamp" -nt "$here/nc.c" ] && [ "$stamp" -nt /bin/busybox ]; then
  exit 0
fi
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

musl-gcc -static -Os -o "$work/nc" "$here/nc.c"

base="$work/base"
mkdir -p "$base/bin" "$base/sbin" "$base/usr/bin" "$base/usr/sbin" "$base/etc" "$base/tmp" \
  "$base/proc" "$base/sys" "$base/dev" "$base/root" "$base/var/run"
chmod 1777 "$base/tmp"
cp /bin/busybox "$base/bin/busybox"
for applet in $(/bin/busybox --list-full); do
  [ "$applet" = bin/busybox ] && continue
  mkdir -p "$base/$(dirname "$applet")"
  ln -sf /bin/busybox "$base/$applet"
done
# The nc link must go before the stand-in is written: writing through the link
# would overwrite busybox itself.
rm -f "$base/bin/nc" "$base/usr/bin/nc"
cp "$work/nc" "$base/bin/nc"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$base/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$base/etc/group"

pack() { tar --numeric-owner --owner=0 --group=0 --mtime=@0 -C "$1" -cf "$2.tmp" . && mv "$2.tmp" "$2"; }

pack "$base" "$out/busybox.tar"

nginx="$work/nginx"
cp -a "$base" "$nginx"
mkdir -p "$nginx/usr/share/nginx/html"
printf '<!doctype html><title>Welcome</title><h1>Welcome to the stand-in</h1>\n' \
  >"$nginx/usr/share/nginx/html/index.html"
pack "$nginx" "$out/nginx.tar"

quota="$work/quota"
cp -a "$base" "$quota"
cat >"$quota/usr/sbin/xfs_quota" <<'SCRIPT'
#!/bin/sh
# Fake xfs_quota: logs its arguments to /storage/.xfs_quota.log and reports project
# quota enforcement on, unless /storage/.quota-off exists.
printf '%s\n' "$*" >>/storage/.xfs_quota.log
case "$*" in
  *"state -p"*)
    if [ -e /storage/.quota-off ]; then enf=OFF; else enf=ON; fi
    printf 'Project quota state on /storage (/dev/fake)\n  Accounting: ON\n  Enforcement: %s\n' "$enf" ;;
esac
exit 0
SCRIPT
chmod 755 "$quota/usr/sbin/xfs_quota"
pack "$quota" "$out/quota-helper.tar"

touch "$stamp"
