#!/usr/bin/env bash
# `vesk up` (to "Container … started") and `vesk down` latency against a real veskd, next to the
# floor of the same steps done by a minimal program in the same run (bench/runtime_floor.cc),
# with one traced start and stop for a breakdown of where the time goes.
# Usage (inside the sandbox): bench/runtime_bench.sh BIN_DIR [RUNS]
set -euo pipefail

bin=$(cd "$1" && pwd)
runs=${2:-15}
if [ "${VESK_SANDBOXED:-}" != 1 ]; then
  echo "runtime_bench: run inside tests/harness/sandbox" >&2
  exit 1
fi
work=$(mktemp -d)
daemon=
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The busybox image: a start script that runs the project command, and a loop that ends on SIGTERM.
image=/var/lib/vesk/images/busybox
mkdir -p "$image"/{bin,proc,sys,dev,etc,tmp,root}
cp /bin/busybox "$image/bin/busybox"
for app in sh sleep; do ln -sf busybox "$image/bin/$app"; done
printf '#!/bin/sh\nexec "$@"\n' >"$image/container_init.sh"
printf '#!/bin/sh\ntrap "exit 143" TERM\nwhile true; do sleep 0.05; done\n' >"$image/loop.sh"
chmod 755 "$image/container_init.sh" "$image/loop.sh"

mkdir -p "$work/project"
printf 'USE_IMAGE busybox\nNAME bench\nOPEN_PORT 8080:80\nSTART_WITH ["/loop.sh"]\n' \
  >"$work/project/VeskFile"

start_daemon() { # [PREFIX...]: runs veskd up under the prefix command
  export VESK_DNS_UPSTREAM=127.0.0.1:9
  "$@" "$bin/veskd" up >"$work/veskd.out" 2>&1 &
  daemon=$!
  for _ in $(seq 200); do
    "$bin/vesk" ps >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "runtime_bench: veskd did not start" >&2
  exit 1
}
stop_daemon() {
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true
  daemon=
}
ms() { echo $(($(date +%s%N) / 1000000)); }
stats() { # NAME FILE: median, min and max of the numbers in FILE
  sort -n "$2" | awk -v name="$1" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%-24s median %6.1f ms  min %6.1f ms  max %6.1f ms  (%d runs)\n", name, m, v[1], v[NR], NR }'
}

start_daemon
cd "$work/project"
"$bin/vesk" up >/dev/null && sleep 0.2 && "$bin/vesk" down >/dev/null  # warm-up
: >"$work/up" && : >"$work/down"
for _ in $(seq "$runs"); do
  t0=$(ms)
  out=$("$bin/vesk" up)
  t1=$(ms)
  case $out in *"Container "*" started"*) ;; *) echo "runtime_bench: up failed: $out" >&2; exit 1 ;; esac
  sleep 0.2  # the loop's trap is in place
  t2=$(ms)
  "$bin/vesk" down >/dev/null
  t3=$(ms)
  echo $((t1 - t0)) >>"$work/up"
  echo $((t3 - t2)) >>"$work/down"
done
cd /
stop_daemon

"$bin/vesk_runtime_floor" "$image" "$runs" >"$work/floor"
awk '{ print $4 }' "$work/floor" >"$work/floor_up"
awk '{ for (i = 1; i <= NF; i++) if ($i == "down") print $(i + 1) }' "$work/floor" >"$work/floor_down"

echo "vesk up / down against the floor of the same steps (overlay, clone3 + exec, veth, address"
echo "and route from inside, one DNAT rule; SIGTERM + reap, rule removal, unmount, removal):"
stats "vesk up" "$work/up"
stats "floor up" "$work/floor_up"
stats "vesk down (SIGTERM exit)" "$work/down"
stats "floor down" "$work/floor_down"
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
up_med=$(median "$work/up") down_med=$(median "$work/down")
awk -v u="$up_med" -v d="$down_med" 'BEGIN {
  printf "target: median up <= 450 ms: %s; median down <= 150 ms: %s\n",
    (u <= 450) ? "ok" : "MISSED", (d <= 150) ? "ok" : "MISSED" }'
echo "floor steps of the last run (ms):"
tail -1 "$work/floor" | sed 's/^/  /'

# One start and stop under strace (only these calls are stopped, so the timing stays close):
# the moment the daemon reaches each step, in ms from the client's start (both wall clock).
if command -v strace >/dev/null; then
  start_daemon strace -f --seccomp-bpf -ttt -o "$work/trace" \
    -e trace=mount,clone3,execve,umount2,rename,pidfd_send_signal,waitid
  tracer=$daemon
  daemon=$(cat "/proc/$tracer/task/$tracer/children")
  cd "$work/project"
  up0=$(date +%s.%N)
  "$bin/vesk" up >/dev/null
  up1=$(date +%s.%N)
  sleep 0.2
  down0=$(date +%s.%N)
  "$bin/vesk" down >/dev/null
  down1=$(date +%s.%N)
  cd /
  stop_daemon
  wait "$tracer" 2>/dev/null || true
  [ -n "${VESK_BENCH_TRACE:-}" ] && cp "$work/trace" "$VESK_BENCH_TRACE"
  echo "one traced start and stop (ms from the client's start; strace slows each step a little):"
  awk -v up0="$up0" -v up1="$up1" -v down0="$down0" -v down1="$down1" '
    function show(what) {
      t = $2 + 0
      if (t >= up0 && t <= up1) printf "  up   %7.1f  %s\n", (t - up0) * 1000, what
      else if (t >= down0 && t <= down1) printf "  down %7.1f  %s\n", (t - down0) * 1000, what
    }
    /mount\("overlay"/ { show("overlay mounted") }
    /clone3\(/ && /CLONE_NEWPID/ { show("init cloned into new namespaces") }
    /execve\(/ && !/ENOENT/ && !/resumed/ {
      match($0, /\[[^]]*\]/); a = substr($0, RSTART + 1, RLENGTH - 2); gsub(/"/, "", a); gsub(/, /, " ", a)
      if (a ~ /^(sleep|\.\/container_init)/ || a ~ /^(ip|nsenter|iptables)/ && seen[a]++) next
      show("exec " a) }
    /rename\(.*container\.json/ { show("container.json written") }
    /pidfd_send_signal\(/ { show("signal") }
    /umount2\(.*merged/ { show("root detached") }
  ' "$work/trace"
  awk -v a="$up0" -v b="$up1" -v c="$down0" -v d="$down1" \
    'BEGIN { printf "  traced up %.1f ms, down %.1f ms\n", (b - a) * 1000, (d - c) * 1000 }'
fi
