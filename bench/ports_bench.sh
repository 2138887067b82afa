#!/usr/bin/env bash
# Published ports: requests per second and latency of HTTP/1.0 GETs (a new connection each) to a
# container's busybox httpd through the daemon's relay (the listener, with the DNAT rule taken
# away), through the DNAT rule, and directly to the container's address, with 1 and 50 clients at
# once; the added latency of each path is its median against the direct one of the same run. Then
# the daemon's memory, threads and descriptors with 1,000 idle connections through the relay,
# against the same daemon before they opened.
# Usage (inside the sandbox): bench/ports_bench.sh BIN_DIR [SECONDS]
set -euo pipefail

bin=$(cd "$1" && pwd)
seconds=${2:-5}
if [ "${VESK_SANDBOXED:-}" != 1 ]; then
  echo "ports_bench: run inside tests/harness/sandbox" >&2
  exit 1
fi
work=$(mktemp -d)
daemon=
idle=
cleanup() {
  [ -n "$idle" ] && kill "$idle" 2>/dev/null
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

image=/var/lib/vesk/images/busybox
mkdir -p "$image"/{bin,proc,sys,dev,etc,tmp,root,www}
cp /bin/busybox "$image/bin/busybox"
for app in sh sleep httpd; do ln -sf busybox "$image/bin/$app"; done
cp "$bin/vesk_port_load" "$image/port_load"
printf '#!/bin/sh\nexec "$@"\n' >"$image/container_init.sh"
# httpd on 80 for the requests; in a second container, started once they are done, a listener
# on 81 that never accepts, for the idle connections.
printf '#!/bin/sh\nhttpd -f -p 80 -h /www &\ntrap "kill %%1; exit 143" TERM\nwait\n' >"$image/web.sh"
printf '#!/bin/sh\n/port_load hold 81 &\ntrap "kill %%1; exit 143" TERM\nwait\n' >"$image/hold.sh"
head -c 1024 /dev/zero | tr '\0' x >"$image/www/index.html"
chmod 755 "$image/container_init.sh" "$image/web.sh" "$image/hold.sh"
mkdir -p "$work/project" "$work/idle"
printf 'USE_IMAGE busybox\nNAME bench\nOPEN_PORT 8080:80\nOPEN_PORT 8082:80\nSTART_WITH ["/web.sh"]\n' \
  >"$work/project/VeskFile"
printf 'USE_IMAGE busybox\nNAME idle\nOPEN_PORT 8081:81\nSTART_WITH ["/hold.sh"]\n' >"$work/idle/VeskFile"

export VESK_DNS_UPSTREAM=127.0.0.1:9
"$bin/veskd" up >"$work/veskd.out" 2>&1 &
daemon=$!
for _ in $(seq 200); do "$bin/vesk" ps >/dev/null 2>&1 && break; sleep 0.05; done
(cd "$work/project" && "$bin/vesk" up >/dev/null)
ip=$(sed -n 's/.*"ip": "\([0-9.]*\)".*/\1/p' /var/run/vesk/containers/*/container.json | head -1)
for _ in $(seq 200); do curl -s -o /dev/null --max-time 1 "http://$ip/" && break; sleep 0.05; done
# Connections to 127.0.0.1:8082 reach the daemon's listener: its rule goes before any traffic, so
# that no connection tracked through a rule is met again.
iptables -t nat -D VESK -p tcp --dport 8082 -j DNAT --to-destination "$ip:80"

load() { "$bin/vesk_port_load" get "$1" "$2" "$3" "$seconds"; }  # ADDRESS PORT CLIENTS
load "$ip" 80 8 1 >/dev/null  # warm-up
declare -A rps med p99
# The relay's cases come first. Its upstream connections are the host's own sockets, whose ports
# are chosen without a look at the connection tracker; after the DNAT cases the container still
# holds TIME_WAIT entries of masqueraded connections on the same ports, which refuse some of those
# SYNs for a minute (a retransmission after 1 s each), a meeting of the two paths that a relay
# serving connections the rules did not catch does not have.
for path in relay direct dnat; do
  for clients in 1 50; do
    case $path in
      relay) to=(127.0.0.1 8082) ;;
      direct) to=("$ip" 80) ;;
      dnat) to=(127.0.0.1 8080) ;;
    esac
    read -r rps[$path$clients] med[$path$clients] p99[$path$clients] _ < <(load "${to[@]}" "$clients")
  done
done

echo "GET / (1 KiB) over a new connection each, ${seconds} s per case; added latency = median - direct median:"
for clients in 1 50; do
  for path in direct dnat relay; do
    k=$path$clients
    awk -v p="$path" -v c="$clients" -v r="${rps[$k]}" -v m="${med[$k]}" -v q="${p99[$k]}" \
      -v d="${med[direct$clients]}" -v dr="${rps[direct$clients]}" 'BEGIN {
      printf "  %-6s %2d clients: %7.0f req/s (%.2f of direct)  median %5d us  p99 %6d us  added %+5d us\n",
        p, c, r, r / dr, m, q, m - d }'
  done
done

(cd "$work/idle" && "$bin/vesk" up >/dev/null)
idle_ip=$(grep -h '"ip"' /var/run/vesk/containers/*/container.json | grep -v "\"$ip\"" |
  sed 's/.*"ip": "\([0-9.]*\)".*/\1/' | head -1)
iptables -t nat -D VESK -p tcp --dport 8081 -j DNAT --to-destination "$idle_ip:81"
sleep 0.5
status() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$daemon/status"; }
fds() { ls "/proc/$daemon/fd" | wc -l; }
rss0=$(status VmRSS) threads0=$(status Threads) fds0=$(fds)
mkfifo "$work/hold"
"$bin/vesk_port_load" idle 127.0.0.1 8081 1000 <"$work/hold" >"$work/idle.out" &
idle=$!
exec 3>"$work/hold"
for _ in $(seq 200); do grep -q '^open' "$work/idle.out" 2>/dev/null && break; sleep 0.05; done
sleep 1
rss1=$(status VmRSS) threads1=$(status Threads) fds1=$(fds)
echo "1,000 idle connections through the relay ($(cat "$work/idle.out")), veskd against itself before:"
awk -v a="$rss0" -v b="$rss1" 'BEGIN { printf "  memory  %6d KiB -> %6d KiB  (+%d KiB, %.1f KiB per connection)\n", a, b, b - a, (b - a) / 1000 }'
echo "  threads $threads0 -> $threads1"
awk -v a="$fds0" -v b="$fds1" 'BEGIN { printf "  descriptors %d -> %d  (%.1f per connection)\n", a, b, (b - a) / 1000 }'
exec 3>&-
wait "$idle" 2>/dev/null || true
idle=
(cd "$work/project" && "$bin/vesk" down >/dev/null)
(cd "$work/idle" && "$bin/vesk" down >/dev/null)
