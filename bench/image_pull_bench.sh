#!/usr/bin/env bash
# Image pull throughput: `vesk image pull` through a running veskd from a local TLS registry,
# against the floor of the same run: the same layers fetched with curl and unpacked with
# tar -xzf. Prints MB/s of unpacked data for both, their ratio, and the daemon's peak memory.
# Runs inside the test sandbox (tests/harness/sandbox); usage: image_pull_bench.sh BIN_DIR
set -euo pipefail

bin=$(cd "${1:?usage: image_pull_bench.sh BIN_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
files=${BENCH_IMAGE_FILES:-4000}
each=${BENCH_IMAGE_FILE_BYTES:-25000}
runs=${BENCH_RUNS:-3}
[ "${VESK_SANDBOXED:-}" = 1 ] || { echo "run through tests/harness/sandbox" >&2; exit 1; }

work=$(mktemp -d /tmp/vesk-pull-bench-XXXXXX)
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
cat >config.yml <<EOC
version: 0.1
log: {level: error}
storage: {filesystem: {rootdirectory: $work/data}}
http: {addr: '127.0.0.1:5000', tls: {certificate: $work/server.crt, key: $work/server.key}}
EOC
docker-registry serve config.yml >registry.log 2>&1 &
registry_pid=$!
until curl -s --cacert ca.crt https://127.0.0.1:5000/v2/ >/dev/null; do sleep 0.05; done
PUSH_CACERT=$work/ca.crt "$root/scripts/push-test-image" image 127.0.0.1:5000 vesk/bench 1.0

layers=$(sed 's/.*"layers":\[//' image/manifest.json | grep -o 'sha256:[0-9a-f]*')

now() { date +%s%N; }
best_floor=0 best_pull=0 unpacked=0

export VESK_REGISTRY=127.0.0.1:5000/vesk/ VESK_REGISTRY_CA=$work/ca.crt DOCKER_CONFIG=$work/docker
"$bin/veskd" up >veskd.out 2>&1 &
daemon_pid=$!
until "$bin/vesk" image list >/dev/null 2>&1; do sleep 0.05; done

for run in $(seq "$runs"); do
  # Floor: fetch each layer to a file with curl, then tar -xzf it into a directory.
  rm -rf /var/lib/vesk/floor && mkdir -p /var/lib/vesk/floor
  t0=$(now)
  for d in $layers; do
    curl -s --fail --cacert ca.crt -o /var/lib/vesk/floor.blob \
      "https://127.0.0.1:5000/v2/vesk/bench/blobs/$d"
    tar -xzf /var/lib/vesk/floor.blob -C /var/lib/vesk/floor
  done
  t1=$(now)
  unpacked=$(du -sb /var/lib/vesk/floor | cut -f1)
  rm -rf /var/lib/vesk/floor /var/lib/vesk/floor.blob

  t2=$(now)
  "$bin/vesk" image pull -name bench >pull.out
  t3=$(now)
  grep -q "Image bench installed" pull.out || { cat pull.out >&2; exit 1; }
  "$bin/vesk" image delete -name bench >/dev/null

  floor=$((t1 - t0)) pull=$((t3 - t2))
  if [ "$best_floor" = 0 ] || [ "$floor" -lt "$best_floor" ]; then best_floor=$floor; fi
  if [ "$best_pull" = 0 ] || [ "$pull" -lt "$best_pull" ]; then best_pull=$pull; fi
done
peak_kb=$(sed -n 's/^VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$daemon_pid/status")

mbps() { awk -v b="$unpacked" -v ns="$1" 'BEGIN { printf "%.1f", b / 1048576 / (ns / 1e9) }'; }
echo "image pull: $files files, $(awk -v b="$unpacked" 'BEGIN { printf "%.1f", b / 1048576 }') MB unpacked, best of $runs"
echo "  curl + tar -xzf floor  $(mbps "$best_floor") MB/s  ($((best_floor / 1000000)) ms)"
echo "  vesk image pull        $(mbps "$best_pull") MB/s  ($((best_pull / 1000000)) ms)"
echo "  ratio pull/floor       $(awk -v f="$best_floor" -v p="$best_pull" 'BEGIN { printf "%.2f", f / p }')x (target >= 0.8x)"
echo "  veskd peak RSS         $((peak_kb / 1024)) MB (target < 64 MB)"
