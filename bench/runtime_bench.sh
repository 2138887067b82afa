#!/usr/bin/env bash
# `vesk up` (to "Container … started", and until the published port answers) and `vesk down`
# latency against a real veskd, next to the floor of the same steps done by a minimal program in
# the same run (bench/runtime_floor.cc) and, when podman and runc are installed, next to
# `podman run -d -p` / `podman rm -f -t 10` of the same root file system; then 10 projects
# started at once against the single start; then one traced start and stop for a breakdown of
# where the time goes.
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
pm=()
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  if [ ${#pm[@]} -gt 0 ]; then
    "${pm[@]}" rm -f -a -t 0 >/dev/null 2>&1 || true
    "${pm[@]}" system reset -f >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The busybox image: a start script that runs the project command, an idle project (a sleep it
# waits for) and a web server (busybox httpd on port 80), both ending on SIGTERM. The idle
# project costs no CPU while it runs (a loop of short sleeps would start a process every few
# milliseconds in each container, and ten of them would compete with the starts measured).
image=/var/lib/vesk/images/busybox
mkdir -p "$image"/{bin,proc,sys,dev,etc,tmp,root,www}
cp /bin/busybox "$image/bin/busybox"
for app in sh sleep httpd; do ln -sf busybox "$image/bin/$app"; done
printf '#!/bin/sh\nexec "$@"\n' >"$image/container_init.sh"
printf '#!/bin/sh\nsleep 3600 &\ntrap "kill $!; exit 143" TERM\nwait\n' >"$image/idle.sh"
printf '#!/bin/sh\nhttpd -f -p 80 -h /www &\ntrap "kill $!; exit 143" TERM\nwait\n' >"$image/web.sh"
echo hello >"$image/www/index.html"
chmod 755 "$image/container_init.sh" "$image/idle.sh" "$image/web.sh"

mkdir -p "$work/project"
printf 'USE_IMAGE busybox\nNAME bench\nOPEN_PORT 8080:80\nSTART_WITH ["/web.sh"]\n' \
  >"$work/project/VeskFile"
concurrent=10
for i in $(seq 0 $((concurrent - 1))); do
  mkdir -p "$work/many$i"
  printf 'USE_IMAGE busybox\nNAME many%d\nOPEN_PORT %d:80\nSTART_WITH ["/idle.sh"]\n' \
    "$i" $((8100 + i)) >"$work/many$i/VeskFile"
done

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
    printf "%-30s median %6.1f ms  min %6.1f ms  max %6.1f ms  (%d runs)\n", name, m, v[1], v[NR], NR }'
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wait_port() { # PORT: until a request to 127.0.0.1:PORT is answered (at most 10 s)
  for _ in $(seq 2000); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0
    sleep 0.005
  done
  echo "runtime_bench: port $1 does not answer" >&2
  exit 1
}

start_daemon
cd "$work/project"
"$bin/vesk" up >/dev/null && wait_port 8080 && "$bin/vesk" down >/dev/null  # warm-up
: >"$work/up" && : >"$work/port" && : >"$work/down"
for _ in $(seq "$runs"); do
  t0=$(ms)
  out=$("$bin/vesk" up)
  t1=$(ms)
  case $out in *"Container "*" started"*) ;; *) echo "runtime_bench: up failed: $out" >&2; exit 1 ;; esac
  wait_port 8080
  t2=$(ms)
  sleep 0.2  # the script's trap is in place
  t3=$(ms)
  "$bin/vesk" down >/dev/null
  t4=$(ms)
  echo $((t1 - t0)) >>"$work/up"
  echo $((t2 - t0)) >>"$work/port"
  echo $((t4 - t3)) >>"$work/down"
done

# Many projects at once: each start's latency from the common start, against the single start of
# the same run (the idle project, without waiting for a port). The clients are started and timed by
# vesk_start_clients, so no shell competes with the daemon for the CPU. Also the CPU of a start
# and stop (the daemon's own and that of every process it reaped: outside programs, the init and
# the container's processes), single and ten at once, in clock ticks read from /proc.
: >"$work/single" && : >"$work/many"
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$daemon/stat"; }
dirs=()
for i in $(seq 0 $((concurrent - 1))); do dirs+=("$work/many$i"); done
clients() { # COMMAND OUT DIR...: runs the clients at once; their latencies go to OUT
  local command=$1 out=$2
  shift 2
  "$bin/vesk_start_clients" "$bin/vesk" "$command" "$@" >"$work/clients"
  while read -r dir ms status; do
    if [ "$status" != 0 ] || { [ "$command" = up ] && ! grep -q "Container .* started" "$dir/client.out"; }; then
      echo "runtime_bench: concurrent $command failed: $(cat "$dir/client.out")" >&2
      exit 1
    fi
    echo "$ms" >>"$out"
  done <"$work/clients"
}
single_ticks=0 many_ticks=0
for _ in 1 2 3; do
  c0=$(cpu_ticks)
  clients up "$work/single" "$work/many0"
  sleep 0.2
  clients down /dev/null "$work/many0"
  sleep 0.3  # the supervision reaps the init after the stop has answered
  single_ticks=$((single_ticks + $(cpu_ticks) - c0))
  c0=$(cpu_ticks)
  clients up "$work/many" "${dirs[@]}"
  sleep 0.2
  clients down /dev/null "${dirs[@]}"
  sleep 0.3
  many_ticks=$((many_ticks + $(cpu_ticks) - c0))
done
cd /
stop_daemon

"$bin/vesk_runtime_floor" "$image" "$runs" >"$work/floor"
awk '{ print $4 }' "$work/floor" >"$work/floor_up"
awk '{ for (i = 1; i <= NF; i++) if ($i == "down") print $(i + 1) }' "$work/floor" >"$work/floor_down"

# The common container tool on the same root file system, imported as a local image (podman
# with runc; crun does not run here), its state kept in the work directory.
podman_ok=
if command -v podman >/dev/null && command -v runc >/dev/null; then
  pm=(podman --root "$work/podman" --runroot "$work/podman-run" --runtime runc
    --cgroup-manager cgroupfs --events-backend none)
  if tar -C "$image" -c . | "${pm[@]}" import -q - localhost/vesk-bench:1.0 >/dev/null 2>"$work/podman.err"; then
    podman_ok=1
    run_podman() {
      "${pm[@]}" run -d --name pbench -p 8090:80 --ulimit nofile=1024:1024 \
        --ulimit nproc=4096:4096 localhost/vesk-bench:1.0 /web.sh >/dev/null
    }
    run_podman && wait_port 8090 && "${pm[@]}" rm -f -t 10 pbench >/dev/null  # warm-up
    : >"$work/pup" && : >"$work/pport" && : >"$work/pdown"
    for _ in $(seq "$runs"); do
      t0=$(ms)
      run_podman
      t1=$(ms)
      wait_port 8090
      t2=$(ms)
      sleep 0.2
      t3=$(ms)
      "${pm[@]}" rm -f -t 10 pbench >/dev/null
      t4=$(ms)
      echo $((t1 - t0)) >>"$work/pup"
      echo $((t2 - t0)) >>"$work/pport"
      echo $((t4 - t3)) >>"$work/pdown"
    done
  else
    echo "runtime_bench: podman cannot import the image, skipped: $(cat "$work/podman.err")" >&2
  fi
fi

echo "vesk up / down against the floor of the same steps (overlay, clone3 + exec, veth, address"
echo "and route from inside, one DNAT rule; SIGTERM + reap, rule removal, unmount, removal):"
stats "vesk up" "$work/up"
stats "vesk up until the port answers" "$work/port"
stats "floor up" "$work/floor_up"
stats "vesk down (SIGTERM exit)" "$work/down"
stats "floor down" "$work/floor_down"
up_med=$(median "$work/up") port_med=$(median "$work/port") down_med=$(median "$work/down")
floor_up=$(median "$work/floor_up") floor_down=$(median "$work/floor_down")
awk -v u="$up_med" -v f="$floor_up" -v d="$down_med" -v fd="$floor_down" 'BEGIN {
  printf "ratio to the floor: up %.2f, down %.2f; up beyond the 200 ms liveness window %.0f ms against the floor'"'"'s %.0f ms (%.2f)\n",
    u / f, d / fd, u - 200, f, (u - 200) / f }'
if [ -n "$podman_ok" ]; then
  stats "podman run -d -p" "$work/pup"
  stats "podman until the port answers" "$work/pport"
  stats "podman rm -f -t 10" "$work/pdown"
  awk -v p="$port_med" -v pp="$(median "$work/pport")" -v d="$down_med" -v pd="$(median "$work/pdown")" 'BEGIN {
    printf "against podman: up until the port answers %.2f (target <= 0.85) %s; down %.2f (target <= 0.15) %s\n",
      p / pp, (p / pp <= 0.85) ? "ok" : "MISSED", d / pd, (d / pd <= 0.15) ? "ok" : "MISSED" }'
else
  echo "podman with runc is not installed: no comparison with the common tool"
fi
single=$(median "$work/single")
stats "single start (idle project)" "$work/single"
stats "$concurrent starts at once" "$work/many"
sort -n "$work/many" | awk -v s="$single" -v n="$concurrent" '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%d at once against the single start: median %.2f, worst %.2f (target: well under 2)\n",
    n, m / s, v[NR] / s }'
awk -v s="$single_ticks" -v m="$many_ticks" -v n="$concurrent" -v hz="$(getconf CLK_TCK)" 'BEGIN {
  printf "CPU per start and stop (daemon and what it reaped): single %.0f ms, %d at once %.0f ms each\n",
    s * 1000 / hz / 3, n, m * 1000 / hz / (3 * n) }'
echo "floor steps of the last run (ms):"
tail -1 "$work/floor" | sed 's/^/  /'

# One start and stop under strace (only these calls are stopped, so the timing stays close):
# the moment the daemon reaches each step, in ms from the client's start (both wall clock).
if command -v strace >/dev/null; then
  start_daemon strace -f --seccomp-bpf -ttt -o "$work/trace" \
    -e trace=mount,clone,clone3,execve,umount2,rename,pidfd_send_signal,waitid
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
    /clone3?\(/ && /CLONE_NEWPID/ { show("init cloned into new namespaces") }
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
