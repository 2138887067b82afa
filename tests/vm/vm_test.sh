#!/usr/bin/env bash
# The Debian 12 machine of the test suite, booted under QEMU (TCG) from the root scripts/cache-vm-root
# keeps, with no network device. One boot runs every scenario (scenarios/*.sh, see guest/run.sh);
# then ctest reports each scenario as its own test:
#   boot SRC DEB_DIR RESULTS   share in the scenarios, the package and an image, boot the machine
#                              (and reboot it once), and leave what came back in RESULTS
#   result NAME RESULTS        the scenario NAME's outcome: passed, failed, or skipped (77)
#   VESK_VM_SCENARIOS   a shell pattern of the scenario names the boot runs (default: all)
#   VESK_VM_TIMEOUT     seconds before QEMU is killed (default 780)
#   VESK_QEMU           the QEMU program (default qemu-system-x86_64 from PATH)
# The boot exits 77 (skipped) where QEMU or its TCG accelerator is missing, and so do the results.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case $1 in
boot)
  src=$2 debs=$3 results=$4
  rm -rf "$results"
  mkdir -p "$results"
  qemu=$(command -v "${VESK_QEMU:-qemu-system-x86_64}" || true)
  if [ -z "$qemu" ] || ! "$qemu" -accel help 2>/dev/null | grep -qx tcg; then
    echo "qemu-system-x86_64 with TCG is not usable here (scripts/deps/vm.txt)" | tee "$results/unusable"
    exit 77
  fi
  machine=$("$src/scripts/cache-vm-root" --path)
  [ -f "$machine/base.img" ] || fail "no Debian 12 machine at $machine (made by scripts/cache-vm-root)"
  deb=$(ls "$debs"/vesk_*_amd64.deb)

  share=$(mktemp -d)
  trap 'rm -rf "$share"' EXIT
  cp "$src/tests/vm/guest/run.sh" "$src/tests/vm/guest/lib.sh" "$share/"
  mkdir "$share/scenarios" "$share/results"
  scenarios=()
  for file in "$src"/tests/vm/scenarios/*.sh; do
    # shellcheck disable=SC2053 # a pattern
    if [[ $(basename "$file" .sh) == ${VESK_VM_SCENARIOS:-*} ]]; then
      scenarios+=("$file")
    else
      echo "not run: VESK_VM_SCENARIOS is $VESK_VM_SCENARIOS" >"$results/$(basename "$file" .sh).unselected"
    fi
  done
  [ ${#scenarios[@]} -gt 0 ] || fail "no scenario matches $VESK_VM_SCENARIOS"
  cp "${scenarios[@]}" "$share/scenarios/"
  cp "$deb" "$share/vesk.deb"
  cp /bin/busybox "$share/busybox"
  # The same programs under a higher version: what an upgrade from this release looks like.
  repack=$share/repack
  dpkg-deb -R "$deb" "$repack"
  sed -i 's/^Version: .*/&+vmtest1/' "$repack/DEBIAN/control"
  dpkg-deb --root-owner-group -Zgzip -z1 --build "$repack" "$share/vesk-upgrade.deb" >/dev/null
  rm -rf "$repack"
  # The test image as an OCI layout, imported in the machine.
  "$src/scripts/make-test-image" "$share/oci" >/dev/null
  image=$share/image
  mkdir -p "$image/blobs/sha256"
  mv "$share"/oci/blobs/* "$image/blobs/sha256/"
  manifest=$(sha256sum "$share/oci/manifest.json" | cut -d' ' -f1)
  size=$(stat -c %s "$share/oci/manifest.json")
  mv "$share/oci/manifest.json" "$image/blobs/sha256/$manifest"
  rm -rf "$share/oci"
  printf '{"imageLayoutVersion":"1.0.0"}' >"$image/oci-layout"
  printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s}]}' \
    "$manifest" "$size" >"$image/index.json"

  # -snapshot: the machine's writes go to a throwaway overlay that lives as long as this QEMU,
  # so a reboot keeps them and the cached disk stays as built. -nic none: nothing goes out.
  started=$SECONDS
  set +e
  timeout -k 10 "${VESK_VM_TIMEOUT:-780}" "$qemu" -accel tcg,thread=multi,tb-size=256 -cpu max \
    -smp 2 -m 1024 -nographic -nic none -snapshot \
    -kernel "$machine/vmlinuz" -initrd "$machine/initrd.img" \
    -append 'root=/dev/vda rw console=ttyS0 quiet' \
    -drive "file=$machine/base.img,format=raw,if=virtio" \
    -virtfs "local,path=$share,mount_tag=harness,security_model=none" >"$results/console.log" 2>&1
  rc=$?
  set -e
  cp -r "$share"/results/. "$results/"
  echo "qemu ended with status $rc after $((SECONDS - started)) s"
  [ "$rc" = 0 ] || fail "qemu ended with status $rc (124: the time ran out); the console: $(tail -n 30 "$results/console.log")"
  [ -f "$results/summary" ] || fail "the machine ran no scenario; the console: $(tail -n 30 "$results/console.log")"
  # Every scenario's every phase came back.
  for file in "${scenarios[@]}"; do
    name=$(basename "$file" .sh)
    for phase in first_boot:1 after_reboot:2; do
      if grep -q "^${phase%:*}()" "$file" && [ ! -f "$results/$name.${phase#*:}.rc" ]; then
        fail "no result of $name in boot ${phase#*:}"
      fi
    done
  done
  echo "scenario boot status seconds:"
  cat "$results/summary"
  for boot in 1 2; do
    if [ -f "$results/uptime.$boot" ]; then echo "boot $boot: system running at $(cat "$results/uptime.$boot") s"; fi
  done
  ;;

result)
  name=$2 results=$3
  if [ -f "$results/unusable" ]; then
    cat "$results/unusable"
    exit 77
  fi
  if [ -f "$results/$name.unselected" ]; then
    cat "$results/$name.unselected"
    exit 77
  fi
  outcome=0
  for boot in 1 2; do
    [ -f "$results/$name.$boot.rc" ] || continue
    rc=$(cat "$results/$name.$boot.rc")
    echo "== boot $boot: status $rc, $(awk -v n="$name" -v b="$boot" '$1 == n && $2 == b {print $4}' "$results/summary") s"
    cat "$results/$name.$boot.log"
    case $rc in
      0) ;;
      77) [ "$outcome" != 0 ] || outcome=77 ;;
      *) outcome=1 ;;
    esac
  done
  [ -f "$results/$name.1.rc" ] || [ -f "$results/$name.2.rc" ] || fail "the machine ran no $name (see the vm.boot test)"
  if [ "$outcome" = 1 ]; then
    echo "--- the daemon's journal:"
    cat "$results"/veskd-journal.* 2>/dev/null || true
  fi
  exit "$outcome"
  ;;

*) fail "unknown case $1" ;;
esac
