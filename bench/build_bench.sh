#!/usr/bin/env bash
# Build speed: `vesk build` of a 6-step Dockerfile whose COPY brings 5,000 files, cold (empty
# build cache) and again after one copied file changed, against `podman build` of the same
# Dockerfile and context in the same run when podman is installed (its own state in the run's
# directory, no network). Prints the medians and the ratios; the targets are cold <= 1.0x and
# rebuild <= 0.3x podman's.
# Runs inside the test sandbox (tests/harness/sandbox); usage: build_bench.sh BIN_DIR
set -euo pipefail

bin=$(cd "${1:?usage: build_bench.sh BIN_DIR}" && pwd)
files=${BENCH_BUILD_FILES:-5000}
runs=${BENCH_RUNS:-3}
[ "${VESK_SANDBOXED:-}" = 1 ] || { echo "run through tests/harness/sandbox" >&2; exit 1; }

work=$(mktemp -d /tmp/vesk-build-bench-XXXXXX)
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill -9 "$daemon_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The base: a busybox root, in the store and (for podman) as a tarball.
base=/var/lib/vesk/images/base
mkdir -p "$base/bin" "$base/etc" "$base/tmp" "$base/proc" "$base/dev"
cp /bin/busybox "$base/bin/busybox"
for applet in sh echo cat ls; do ln -s busybox "$base/bin/$applet"; done
tar -C "$base" -cf "$work/base.tar" .

ctx=$work/ctx
mkdir -p "$ctx/files"
for i in $(seq "$files"); do
  d=$ctx/files/d$((i % 50))
  mkdir -p "$d"
  printf 'file %s\n' "$i" >"$d/f$i.txt"
done
cat >"$ctx/Dockerfile" <<'EOD'
FROM base
ENV APP=/app
WORKDIR /app
COPY files/ ./files/
RUN echo built > /app/stamp
CMD ["/bin/sh"]
EOD

"$bin/veskd" up >"$work/veskd.out" 2>&1 &
daemon_pid=$!
until "$bin/vesk" image list >/dev/null 2>&1; do sleep 0.05; done

now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ms() { echo $((($2 - $1) / 1000000)); }

podman=()
if command -v podman >/dev/null; then
  mkdir -p "$work/podman/tmp" /var/lib/containers /var/tmp
  mount -t tmpfs tmpfs /var/lib/containers
  mount -t tmpfs tmpfs /var/tmp
  printf '[engine]\nevents_logger = "none"\n' >"$work/podman/containers.conf"
  printf 'unqualified-search-registries = []\nshort-name-mode = "disabled"\n' \
    >"$work/podman/registries.conf"
  export CONTAINERS_CONF=$work/podman/containers.conf
  export CONTAINERS_REGISTRIES_CONF=$work/podman/registries.conf TMPDIR=$work/podman/tmp
  podman=(podman --root "$work/podman/root" --runroot "$work/podman/run" --runtime runc
    --cgroup-manager cgroupfs --events-backend none)
  "${podman[@]}" import "$work/base.tar" localhost/base >/dev/null
fi

: >"$work/vesk_cold" >"$work/vesk_re" >"$work/podman_cold" >"$work/podman_re"
for run in $(seq "$runs"); do
  printf 'file 1\n' >"$ctx/files/d1/f1.txt"
  "$bin/vesk" build -prune >/dev/null
  t0=$(now)
  "$bin/vesk" build -name bench "$ctx" >/dev/null
  t1=$(now)
  printf 'changed %s\n' "$run" >"$ctx/files/d1/f1.txt"
  t2=$(now)
  "$bin/vesk" build -name bench "$ctx" >/dev/null
  t3=$(now)
  ms "$t0" "$t1" >>"$work/vesk_cold"
  ms "$t2" "$t3" >>"$work/vesk_re"
  if [ ${#podman[@]} -gt 0 ]; then
    printf 'file 1\n' >"$ctx/files/d1/f1.txt"
    "${podman[@]}" rmi -f localhost/bench >/dev/null 2>&1 || true
    t0=$(now)
    "${podman[@]}" build --network none --no-cache -t localhost/bench "$ctx" >/dev/null
    t1=$(now)
    printf 'changed %s\n' "$run" >"$ctx/files/d1/f1.txt"
    t2=$(now)
    "${podman[@]}" build --network none -t localhost/bench "$ctx" >/dev/null
    t3=$(now)
    ms "$t0" "$t1" >>"$work/podman_cold"
    ms "$t2" "$t3" >>"$work/podman_re"
  fi
done

vc=$(median <"$work/vesk_cold") vr=$(median <"$work/vesk_re")
echo "vesk build, $files files: cold ${vc} ms, rebuild after one change ${vr} ms (median of $runs)"
if [ ${#podman[@]} -gt 0 ]; then
  pc=$(median <"$work/podman_cold") pr=$(median <"$work/podman_re")
  echo "podman build:                cold ${pc} ms, rebuild after one change ${pr} ms"
  awk -v vc="$vc" -v pc="$pc" -v vr="$vr" -v pr="$pr" 'BEGIN {
    printf "ratios: cold %.2fx podman (target <= 1.0), rebuild %.2fx podman (target <= 0.3)\n",
      vc / pc, vr / pr }'
fi
