# cgroup v2: LIMIT_MEMORY sets memory.max (and no swap above it) in the container's own cgroup,
# never the daemon's; a container that outgrows it is killed by the kernel, and its end is told
# as "out of memory" by ps -a, inspect and the last line of logs -previous.

first_boot() {
  needs_limits
  ensure_image
  project hog 'USE_IMAGE tiny' 'NAME hog' 'LIMIT_MEMORY 32m' \
    'START_WITH ["sh", "-c", "sleep 2; x=$(head -c 200000000 /dev/zero | tr \"\\\\0\" a); echo survived"]'
  up hog
  local cg
  cg=$(container_cgroup hog)
  local daemon
  daemon=/sys/fs/cgroup$(sed -n 's/^0:://p' "/proc/$(cat /run/veskd.pid)/cgroup")
  [ "$cg" != "$daemon" ] && [ "$cg" != /sys/fs/cgroup/ ] || fail "the container runs in the daemon's cgroup $cg"
  [ "$(cat "$cg/memory.max")" = 33554432 ] || fail "memory.max is $(cat "$cg/memory.max")"
  # Without swap accounting in the kernel there is no swap limit to check.
  if [ -f "$cg/memory.swap.max" ]; then
    [ "$(cat "$cg/memory.swap.max")" = 0 ] || fail "memory.swap.max is $(cat "$cg/memory.swap.max")"
  fi
  wait_for 60 sh -c "vesk ps -a | awk '\$2 == \"hog\"' | grep -q 'out of memory'" ||
    fail "ps -a does not say out of memory: $(vesk ps -a)"
  vesk inspect -name hog | grep -q 'out of memory' || fail "inspect: $(vesk inspect -name hog)"
  local type told=
  for type in output daemon; do
    if (cd "$projects/hog" && vesk logs -previous -type $type | tail -n 1) | grep -q 'out of memory'; then told=1; fi
  done
  [ -n "$told" ] || fail "logs -previous ends: $(cd "$projects/hog" && vesk logs -previous -type daemon | tail -n 3)"
  if (cd "$projects/hog" && vesk logs -previous) | grep -q survived; then fail "the hog outgrew its limit"; fi
  wait_for 15 test ! -d "$cg" || fail "the ended container's cgroup $cg is still there"
}
