#!/usr/bin/env bash
# `vesk compose up` of a three-service stack (web, db, cache; web waits for the other two) until
# the web page answers on its published port, and `vesk compose down`, against a real veskd; next
# to podman-compose with the same file when podman-compose is installed.
# Usage (inside the sandbox): bench/compose_bench.sh BIN_DIR [RUNS]
set -euo pipefail

bin=$(cd "$1" && pwd)
runs=${2:-10}
if [ "${VESK_SANDBOXED:-}" != 1 ]; then
  echo "compose_bench: run inside tests/harness/sandbox" >&2
  exit 1
fi
work=$(mktemp -d)
daemon=
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

image=/var/lib/vesk/images/busybox
mkdir -p "$image"/{bin,proc,sys,dev,etc,tmp,root,www}
cp /bin/busybox "$image/bin/busybox"
for app in sh sleep httpd; do ln -sf busybox "$image/bin/$app"; done
printf '#!/bin/sh\nexec "$@"\n' >"$image/container_init.sh"
printf '#!/bin/sh\nsleep 3600 &\ntrap "kill $!; exit 143" TERM\nwait\n' >"$image/idle.sh"
printf '#!/bin/sh\nhttpd -f -p 80 -h /www &\ntrap "kill $!; exit 143" TERM\nwait\n' >"$image/web.sh"
echo hello >"$image/www/index.html"
chmod 755 "$image/container_init.sh" "$image/idle.sh" "$image/web.sh"

mkdir -p "$work/stack"
cat >"$work/stack/compose.yaml" <<'YAML'
services:
  web:
    image: busybox
    command: ["/web.sh"]
    ports: ["8080:80"]
    depends_on: [db, cache]
  db:
    image: busybox
    command: ["/idle.sh"]
  cache:
    image: busybox
    command: ["/idle.sh"]
YAML

export VESK_DNS_UPSTREAM=127.0.0.1:9
"$bin/veskd" up >"$work/veskd.out" 2>&1 &
daemon=$!
for _ in $(seq 200); do
  "$bin/vesk" ps >/dev/null 2>&1 && break
  sleep 0.05
done

now() { date +%s.%N; }
answered() { # waits up to 5 s for the page
  for _ in $(seq 500); do
    curl -sf -m 1 http://127.0.0.1:8080/ >/dev/null 2>&1 && return 0
    sleep 0.01
  done
  return 1
}
report() { # NAME VALUES...: median and spread of seconds
  local name=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v n="$name" '{v[NR]=$1} END {
    printf "%-34s median %.3f s  min %.3f s  max %.3f s  (%d runs)\n", n, v[int((NR+1)/2)], v[1], v[NR], NR}'
}

ups=() downs=()
cd "$work/stack"
for _ in $(seq "$runs"); do
  t0=$(now)
  "$bin/vesk" compose up >/dev/null
  answered
  t1=$(now)
  "$bin/vesk" compose down -time 1 >/dev/null
  t2=$(now)
  ups+=("$(echo "$t1 - $t0" | bc)")
  downs+=("$(echo "$t2 - $t1" | bc)")
done
report "vesk compose up (page answers)" "${ups[@]}"
report "vesk compose down" "${downs[@]}"

if command -v podman-compose >/dev/null 2>&1; then
  ups=() downs=()
  for _ in $(seq "$runs"); do
    t0=$(now)
    podman-compose up -d >/dev/null 2>&1
    answered || true
    t1=$(now)
    podman-compose down -t 1 >/dev/null 2>&1
    t2=$(now)
    ups+=("$(echo "$t1 - $t0" | bc)")
    downs+=("$(echo "$t2 - $t1" | bc)")
  done
  report "podman-compose up (page answers)" "${ups[@]}"
  report "podman-compose down" "${downs[@]}"
else
  echo "podman-compose is not installed: no comparison"
fi
