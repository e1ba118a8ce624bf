#!/bin/bash
# A home router for tests: Debian's miniupnpd (nftables) in namespace PREFIX-rtr
# between PREFIX-lan (the service side: 192.168.77.2 and .3, 2001:db8:77::2) and
# PREFIX-inet (an internet host: 11.22.33.2, 2001:db8:ff::2). The router's WAN
# address is 11.22.33.1 / 2001:db8:ff::1. Nothing leaves the namespaces.
#
#   router_namespace.sh up PREFIX DIR          namespaces, links, addresses, routes, nft
#   router_namespace.sh start PREFIX DIR [yes|no] [yes|no] [yes|no] [MIN MAX]
#                                               miniupnpd with UPnP and NAT-PMP/PCP on/off,
#                                               external ports below 1024 allowed or not,
#                                               PCP/NAT-PMP lifetimes clamped to MIN-MAX s
#                                               (default 120-86400)
#   router_namespace.sh stop PREFIX DIR        the daemon stopped, its rules and leases gone
#   router_namespace.sh down PREFIX DIR        everything removed
set -euo pipefail
cmd=$1 prefix=$2 dir=$3
lan=$prefix-lan rtr=$prefix-rtr inet=$prefix-inet
inns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

case $cmd in
up)
  mkdir -p "$dir"
  for ns in "$lan" "$rtr" "$inet"; do
    ip netns add "$ns"
    inns "$ns" ip link set lo up
    inns "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
    # Ephemeral ports stay above the fixed ports the tests bind and map.
    inns "$ns" sysctl -qw net.ipv4.ip_local_port_range="53000 60999"
  done
  ip link add name lan0 netns "$lan" type veth peer name rtr-lan netns "$rtr"
  ip link add name wan0 netns "$rtr" type veth peer name inet0 netns "$inet"
  inns "$lan" ip addr add 192.168.77.2/24 dev lan0
  inns "$lan" ip addr add 192.168.77.3/24 dev lan0
  inns "$lan" ip -6 addr add 2001:db8:77::2/64 dev lan0 nodad
  inns "$rtr" ip addr add 192.168.77.1/24 dev rtr-lan
  inns "$rtr" ip -6 addr add 2001:db8:77::1/64 dev rtr-lan nodad
  inns "$rtr" ip addr add 11.22.33.1/24 dev wan0
  inns "$rtr" ip -6 addr add 2001:db8:ff::1/64 dev wan0 nodad
  inns "$inet" ip addr add 11.22.33.2/24 dev inet0
  inns "$inet" ip -6 addr add 2001:db8:ff::2/64 dev inet0 nodad
  inns "$lan" ip link set lan0 up
  inns "$rtr" ip link set rtr-lan up
  inns "$rtr" ip link set wan0 up
  inns "$inet" ip link set inet0 up
  inns "$lan" ip route add default via 192.168.77.1
  inns "$lan" ip -6 route add default via 2001:db8:77::1
  inns "$rtr" ip route add default via 11.22.33.2
  inns "$rtr" ip -6 route add default via 2001:db8:ff::2
  inns "$inet" ip -6 route add 2001:db8:77::/64 via 2001:db8:ff::1
  inns "$rtr" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  inns "$rtr" nft -f - <<'NFT'
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "rtr-lan" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    meta nfproto ipv4 oifname "wan0" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT
  # miniupnpd's IPv6 SSDP needs the link-local addresses in place.
  for _ in $(seq 50); do
    if inns "$lan" ip -6 addr show dev lan0 scope link | grep -q inet6 &&
       inns "$rtr" ip -6 addr show dev rtr-lan scope link | grep -q inet6; then break; fi
    sleep 0.1
  done
  ;;
start)
  upnp=${4:-yes} natpmp=${5:-yes} low_ports=${6:-no} min_lifetime=${7:-120} max_lifetime=${8:-86400}
  external=1024-65535
  if [ "$low_ports" = yes ]; then external=1-65535; fi
  cat > "$dir/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=rtr-lan
http_port=5000
enable_upnp=$upnp
enable_natpmp=$natpmp
secure_mode=yes
system_uptime=no
notify_interval=30
uuid=3a8b5c0e-7f2d-4e61-9c5a-0123456789ab
lease_file=$dir/upnp.leases
lease_file6=$dir/upnp6.leases
min_lifetime=$min_lifetime
max_lifetime=$max_lifetime
force_igd_desc_v1=no
allow $external 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  ip netns exec "$rtr" miniupnpd -f "$dir/miniupnpd.conf" -d -P "$dir/miniupnpd.pid" > "$dir/miniupnpd.log" 2>&1 &
  echo $! > "$dir/daemon.pid"
  # Ready once it listens (HTTP when UPnP is on, else UDP 5351).
  for _ in $(seq 100); do
    if inns "$rtr" ss -ltnu 2>/dev/null | grep -Eq ':5000 |:5351 '; then exit 0; fi
    sleep 0.05
  done
  echo "miniupnpd did not start: $(cat "$dir/miniupnpd.log")" >&2
  exit 1
  ;;
stop)
  if [ -f "$dir/daemon.pid" ]; then
    pid=$(cat "$dir/daemon.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/daemon.pid"
  fi
  for chain in miniupnpd prerouting_miniupnpd postrouting_miniupnpd; do
    inns "$rtr" nft flush chain inet filter $chain 2>/dev/null || true
  done
  rm -f "$dir/upnp.leases" "$dir/upnp6.leases" "$dir/miniupnpd.pid"
  ;;
down)
  "$0" stop "$prefix" "$dir" || true
  for ns in "$lan" "$rtr" "$inet"; do ip netns del "$ns" 2>/dev/null || true; done
  ;;
*)
  echo "unknown command $cmd" >&2; exit 2 ;;
esac
