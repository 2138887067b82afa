#!/usr/bin/env bash
# DNS A queries per second and median latency of the network DNS server next to dnsmasq, both
# answering inside the test sandbox's own network namespace (no traffic leaves it):
#   cached:   the same container name over and over (answered from the cache);
#   uncached: a new name every query that still finds the container (the network file looked at
#             each time, decoded again only when it changed).
# Usage (inside the sandbox): bench/dns_bench.sh PATH/TO/vesk_dns_bench_server [SECONDS]
set -euo pipefail

server_bin=$1
seconds=${2:-5}
if [ "${VESK_SANDBOXED:-}" != 1 ]; then
  echo "dns_bench: run inside tests/harness/sandbox" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Our server's upstream, should it ever forward: dnsmasq's port (the bench's names never need it).
dnsmasq_port=5300
export VESK_DNS_UPSTREAM=127.0.0.1:$dnsmasq_port
mkfifo "$work/hold"
"$server_bin" <"$work/hold" >"$work/server.out" &
pids+=($!)
exec 3>"$work/hold"  # the server runs until this closes
for _ in $(seq 100); do
  grep -q '^ready' "$work/server.out" 2>/dev/null && break
  sleep 0.05
done
read -r _ gateway address <"$work/server.out" || { echo "dns_bench: server did not start" >&2; exit 1; }

# dnsmasq, the baseline, answers every A query with the container's address from its own
# configuration. It listens on the same gateway address as our server (and on loopback, as the
# upstream), so queries to both take the same route through the same packet filter rules.
dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-poll --bind-interfaces \
  --listen-address=127.0.0.1,"$gateway" --port=$dnsmasq_port --address=/#/10.20.1.2 --user=root \
  --pid-file= --log-facility=- --quiet-dhcp 2>"$work/dnsmasq.log" &
pids+=($!)

echo "web.vesk0 A" >"$work/cached.txt"
# More distinct names than a run can use, so that none repeats.
awk 'BEGIN { for (i = 0; i < 1500000; i++) printf "web.q%d.vesk0 A\n", i }' >"$work/uncached.txt"
for round in 1 2 3 4 5 6; do
  awk -v r="$round" 'BEGIN { for (i = 0; i < 20000; i++) printf "web.m%d-%d.vesk0 A\n", r, i }' \
    >"$work/round$round.txt"
done

# rate SERVER PORT FILE -> queries per second at full load (each line of the file used once at
# most, the one-line file of the cached case over and over)
passes() { [ "$(wc -l <"$1")" -gt 1 ] && echo "-n 1" || true; }
rate() {
  # shellcheck disable=SC2046
  dnsperf -s "$1" -p "$2" -d "$3" $(passes "$3") -l "$seconds" -q 64 -T 1 -c 1 2>/dev/null |
    awk '/Queries per second/ { printf "%.0f", $4 }'
}
# latencies SERVER PORT FILE -> each answered query's latency in microseconds, a line each, at a
# light, steady load for a second
latencies() {
  # shellcheck disable=SC2046
  dnsperf -s "$1" -p "$2" -d "$3" $(passes "$3") -l 1 -Q 2000 -q 8 -v 2>/dev/null |
    awk '$1 == ">" { print $NF * 1e6 }'
}
middle() { sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%.0f", v[int((NR + 1) / 2)] }'; }
# medians KIND -> "OURS THEIRS": the median latency of each server. One server measured after the
# other sees another state of a shared machine (the same run differs by tens of microseconds from
# one second to the next), so they take turns for one-second rounds, each going first in every
# other round, and each round's samples are pooled. In the uncached kind every round asks names
# that no earlier query used, from a file made before any round starts.
medians() {
  local kind=$1 round file
  : >"$work/ours.lat"
  : >"$work/theirs.lat"
  for round in 1 2 3 4 5 6; do
    file=$work/cached.txt
    [ "$kind" = uncached ] && file=$work/round$round.txt
    if [ $((round % 2)) = 1 ]; then
      latencies "$gateway" 53 "$file" >>"$work/ours.lat"
      latencies "$gateway" $dnsmasq_port "$file" >>"$work/theirs.lat"
    else
      latencies "$gateway" $dnsmasq_port "$file" >>"$work/theirs.lat"
      latencies "$gateway" 53 "$file" >>"$work/ours.lat"
    fi
  done
  echo "$(middle <"$work/ours.lat") $(middle <"$work/theirs.lat")"
}

check() {
  local out try
  for try in $(seq 50); do
    out=$(drill -p "$2" @"$1" web.q1.vesk0 A 2>/dev/null || true)
    grep -q "$address\|10.20.1.2" <<<"$out" && return 0
    sleep 0.1
  done
  echo "dns_bench: $1:$2 does not answer" >&2
  exit 1
}
check "$gateway" 53
check "$gateway" $dnsmasq_port

report() {
  local label=$1 kind=$2 target=$3
  local ours theirs ours_lat theirs_lat
  ours=$(rate "$gateway" 53 "$work/$kind.txt")
  theirs=$(rate "$gateway" $dnsmasq_port "$work/$kind.txt")
  read -r ours_lat theirs_lat < <(medians "$kind")
  awk -v l="$label" -v o="$ours" -v t="$theirs" -v ol="$ours_lat" -v tl="$theirs_lat" -v g="$target" 'BEGIN {
    r = (t > 0) ? o / t : 0
    printf "%-12s vesk %7d q/s, median %4d us | dnsmasq %7d q/s, median %4d us | rate ratio %.2f (target >= %.1f) %s, median %s\n",
      l, o, ol, t, tl, r, g, (r >= g) ? "ok" : "UNDER TARGET", (ol <= tl) ? "no worse: ok" : "WORSE"
  }'
}
report "cached A" cached 1.2
report "uncached A" uncached 1.0
