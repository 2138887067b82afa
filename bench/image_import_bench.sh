#!/usr/bin/env bash
# Image import throughput: `vesk image import -ref` of a 100+ MB, 5,000+ file image from a local
# TLS registry (under a repository and tag of its own) through a running veskd, against the
# floor of the same run (the same layers fetched with curl and unpacked with tar -xzf) and, when
# podman is installed, against `podman pull` of the same reference. Prints MB/s of unpacked data,
# the ratios and the daemon's peak memory.
# Runs inside the test sandbox (tests/harness/sandbox); usage: image_import_bench.sh BIN_DIR
set -euo pipefail

bin=$(cd "${1:?usage: image_import_bench.sh BIN_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
files=${BENCH_IMPORT_FILES:-5000}
each=${BENCH_IMAGE_FILE_BYTES:-25000}
runs=${BENCH_RUNS:-3}
[ "${VESK_SANDBOXED:-}" = 1 ] || { echo "run through tests/harness/sandbox" >&2; exit 1; }

work=$(mktemp -d /tmp/vesk-import-bench-XXXXXX)
daemon_pid="" registry_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill -9 "$daemon_pid" 2>/dev/null
  [ -n "$registry_pid" ] && kill -9 "$registry_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/make-test-image" "$work/image" "$files" "$each"
cd "$work"
ec=ec_paramgen_curve:prime256v1
openssl req -x509 -newkey ec -pkeyopt $ec -nodes -days 2 -subj "/CN=vesk bench CA" \
  -keyout ca.key -out ca.crt 2>/dev/null
openssl req -newkey ec -pkeyopt $ec -nodes -subj /CN=127.0.0.1 -keyout server.key \
  -out server.csr 2>/dev/null
echo subjectAltName=IP:127.0.0.1 >ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext \
  -out server.crt 2>/dev/null
mkdir -p certs && cp ca.crt certs/ca.crt
cat >config.yml <<EOC
version: 0.1
log: {level: error}
storage: {filesystem: {rootdirectory: $work/data}}
http: {addr: '127.0.0.1:5000', tls: {certificate: $work/server.crt, key: $work/server.key}}
EOC
docker-registry serve config.yml >registry.log 2>&1 &
registry_pid=$!
until curl -s --cacert ca.crt https://127.0.0.1:5000/v2/ >/dev/null; do sleep 0.05; done
ref=127.0.0.1:5000/team/bench/web:v2
PUSH_CACERT=$work/ca.crt "$root/scripts/push-test-image" image 127.0.0.1:5000 team/bench/web v2

layers=$(sed 's/.*"layers":\[//' image/manifest.json | grep -o 'sha256:[0-9a-f]*')

now() { date +%s%N; }
best() { if [ "$1" = 0 ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }
best_floor=0 best_import=0 best_podman=0 unpacked=0 count=0

export VESK_REGISTRY_CA=$work/ca.crt DOCKER_CONFIG=$work/docker
"$bin/veskd" up >veskd.out 2>&1 &
daemon_pid=$!
until "$bin/vesk" image list >/dev/null 2>&1; do sleep 0.05; done

podman_args=()
if command -v podman >/dev/null; then
  podman_args=(--root "$work/podman/root" --runroot "$work/podman/run" --storage-driver vfs)
fi

for run in $(seq "$runs"); do
  # Floor: fetch each layer to a file with curl, then tar -xzf it into a directory.
  rm -rf /var/lib/vesk/floor && mkdir -p /var/lib/vesk/floor
  t0=$(now)
  for d in $layers; do
    curl -s --fail --cacert ca.crt -o /var/lib/vesk/floor.blob \
      "https://127.0.0.1:5000/v2/team/bench/web/blobs/$d"
    tar -xzf /var/lib/vesk/floor.blob -C /var/lib/vesk/floor
  done
  t1=$(now)
  unpacked=$(du -sb /var/lib/vesk/floor | cut -f1)
  count=$(find /var/lib/vesk/floor | wc -l)
  rm -rf /var/lib/vesk/floor /var/lib/vesk/floor.blob

  t2=$(now)
  "$bin/vesk" image import -name bench -ref "$ref" >import.out
  t3=$(now)
  grep -q "Image bench imported" import.out || { cat import.out >&2; exit 1; }
  "$bin/vesk" image delete -name bench >/dev/null
  best_floor=$(best "$best_floor" $((t1 - t0)))
  best_import=$(best "$best_import" $((t3 - t2)))

  if [ ${#podman_args[@]} -gt 0 ]; then
    rm -rf "$work/podman"
    t4=$(now)
    env -u DOCKER_CONFIG podman "${podman_args[@]}" pull -q --cert-dir "$work/certs" "$ref" >/dev/null
    t5=$(now)
    best_podman=$(best "$best_podman" $((t5 - t4)))
  fi
done
peak_kb=$(sed -n 's/^VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$daemon_pid/status")

mbps() { awk -v b="$unpacked" -v ns="$1" 'BEGIN { printf "%.1f", b / 1048576 / (ns / 1e9) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "image import: $count entries, $(awk -v b="$unpacked" 'BEGIN { printf "%.1f", b / 1048576 }') MB unpacked, best of $runs"
echo "  curl + tar -xzf floor  $(mbps "$best_floor") MB/s  ($((best_floor / 1000000)) ms)"
echo "  vesk image import      $(mbps "$best_import") MB/s  ($((best_import / 1000000)) ms)"
echo "  ratio import/floor     $(ratio "$best_floor" "$best_import")x (target >= 0.8x)"
if [ "$best_podman" != 0 ]; then
  echo "  podman pull            $(mbps "$best_podman") MB/s  ($((best_podman / 1000000)) ms)"
  echo "  ratio import/podman    $(ratio "$best_podman" "$best_import")x (target > 1x)"
else
  echo "  podman pull            not installed: no comparison"
fi
echo "  veskd peak RSS         $((peak_kb / 1024)) MB (target < 64 MB)"
