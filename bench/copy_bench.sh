#!/usr/bin/env bash
# What COPY adds to `vesk up` in the edit-run loop, against a real veskd: a 30,000-file, 120 MB
# project started for the first time (nothing kept), started again unchanged, and started again
# after a few files changed; next to the start of the same project without COPY and to `cp -a` of
# the folder onto the same file system, all in the same run. The figure that counts is the start
# minus the start without COPY, as a share of `cp -a`.
# Usage (inside the sandbox): bench/copy_bench.sh BIN_DIR [RUNS]
set -euo pipefail

bin=$(cd "$1" && pwd)
runs=${2:-7}
if [ "${VESK_SANDBOXED:-}" != 1 ]; then
  echo "copy_bench: run inside tests/harness/sandbox" >&2
  exit 1
fi
work=$(mktemp -d)
daemon=
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$work" /var/lib/vesk/cp-a-target
}
trap cleanup EXIT

image=/var/lib/vesk/images/busybox
mkdir -p "$image"/{bin,proc,sys,dev,etc,tmp,root}
cp /bin/busybox "$image/bin/busybox"
for app in sh sleep; do ln -sf busybox "$image/bin/$app"; done
printf '#!/bin/sh\nexec "$@"\n' >"$image/container_init.sh"
printf '#!/bin/sh\nsleep 3600 &\ntrap "kill $!; exit 143" TERM\nwait\n' >"$image/idle.sh"
chmod 755 "$image/container_init.sh" "$image/idle.sh"

# 300 folders of 100 files of 4 KiB: 30,000 files, 120 MB.
src=$work/copy/src
for d in $(seq -w 0 299); do
  mkdir -p "$src/pkg$d"
  head -c 409600 /dev/urandom | split -b 4096 -d -a 2 - "$src/pkg$d/mod"
done
printf 'USE_IMAGE busybox\nNAME bench\nCOPY src\nSTART_WITH ["/idle.sh"]\n' >"$work/copy/VeskFile"
mkdir -p "$work/plain"
printf 'USE_IMAGE busybox\nNAME bench\nSTART_WITH ["/idle.sh"]\n' >"$work/plain/VeskFile"
echo "project: $(find "$src" -type f | wc -l) files, $(du -sm "$src" | cut -f1) MB"

export VESK_DNS_UPSTREAM=127.0.0.1:9
"$bin/veskd" up >"$work/veskd.out" 2>&1 &
daemon=$!
for _ in $(seq 200); do
  "$bin/vesk" ps >/dev/null 2>&1 && break
  sleep 0.05
done

ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
stats() { # NAME FILE
  sort -n "$2" | awk -v name="$1" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%-34s median %7.1f ms  min %7.1f ms  max %7.1f ms  (%d runs)\n", name, m, v[1], v[NR], NR }'
}
up_down() { # DIR OUT: one timed `vesk up`, then an untimed down
  local t0 t1 out
  t0=$(ms)
  out=$(cd "$1" && "$bin/vesk" up)
  t1=$(ms)
  case $out in *"Container "*" started"*) ;; *) echo "copy_bench: up failed: $out" >&2; exit 1 ;; esac
  echo $((t1 - t0)) >>"$2"
  (cd "$1" && "$bin/vesk" down >/dev/null)
}
change_a_few() { # five files rewritten, one added, one removed
  local i
  for i in 1 2 3 4 5; do head -c 4096 /dev/urandom >"$src/pkg00$i/mod0$i"; done
  head -c 4096 /dev/urandom >"$src/pkg010/new$RANDOM"
  rm -f "$(find "$src/pkg011" -type f | head -n 1)"
}

up_down "$work/plain" /dev/null  # warm-up: network and image in the page cache
: >"$work/first" && : >"$work/again" && : >"$work/changed" && : >"$work/plain.ms" && : >"$work/cp"
for _ in $(seq "$runs"); do
  rm -rf /var/lib/vesk/copies
  up_down "$work/copy" "$work/first"
done
up_down "$work/copy" /dev/null  # files written just before the first scan are not yet trusted
for _ in $(seq "$runs"); do
  up_down "$work/copy" "$work/again"
  change_a_few
  up_down "$work/copy" "$work/changed"
  up_down "$work/plain" "$work/plain.ms"
  t0=$(ms)
  cp -a "$src" /var/lib/vesk/cp-a-target
  t1=$(ms)
  echo $((t1 - t0)) >>"$work/cp"
  rm -rf /var/lib/vesk/cp-a-target
done

stats "up, nothing kept (first start)" "$work/first"
stats "up again, unchanged" "$work/again"
stats "up again, a few files changed" "$work/changed"
stats "up without COPY" "$work/plain.ms"
stats "cp -a of the folder" "$work/cp"
awk -v first="$(median "$work/first")" -v again="$(median "$work/again")" \
  -v changed="$(median "$work/changed")" -v plain="$(median "$work/plain.ms")" \
  -v cp="$(median "$work/cp")" 'BEGIN {
    printf "COPY adds (up - up without COPY), as a share of cp -a (medians):\n"
    printf "  first start  %7.1f ms  %5.2fx\n", first - plain, (first - plain) / cp
    printf "  unchanged    %7.1f ms  %5.2fx  (target <= 0.15x)\n", again - plain, (again - plain) / cp
    printf "  few changed  %7.1f ms  %5.2fx  (target <= 0.3x)\n", changed - plain, (changed - plain) / cp
  }'
