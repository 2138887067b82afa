# cgroup v2: LIMIT_MEMORY sets memory.max (and no swap above it) in the container's own cgroup
# below the service's; a container that outgrows it is killed by the kernel, and its end is told
# as "out of memory" by ps -a, inspect and the last line of logs -previous.

first_boot() {
  needs_limits
  ensure_image
  project hog 'USE_IMAGE tiny' 'NAME hog' 'LIMIT_MEMORY 32m' \
    'START_WITH ["sh", "-c", "sleep 2; x=$(head -c 200000000 /dev/zero | tr \"\\\\0\" a); echo survived"]'
  up hog
  local cg
  cg=$(container_cgroup hog)
  [[ $cg == */veskd.service/* ]] || fail "the container's cgroup $cg is not below the service's"
  [ "$(cat "$cg/memory.max")" = 33554432 ] || fail "memory.max is $(cat "$cg/memory.max")"
  [ "$(cat "$cg/memory.swap.max")" = 0 ] || fail "memory.swap.max is $(cat "$cg/memory.swap.max")"
  wait_for 60 sh -c "vesk ps -a | awk '\$2 == \"hog\"' | grep -q 'out of memory'" ||
    fail "ps -a does not say out of memory: $(vesk ps -a)"
  vesk inspect -name hog | grep -q 'out of memory' || fail "inspect: $(vesk inspect -name hog)"
  (cd "$projects/hog" && vesk logs -previous -type daemon | tail -n 1 | grep -q 'out of memory') ||
    fail "logs -previous: $(cd "$projects/hog" && vesk logs -previous -type daemon | tail -n 3)"
  if (cd "$projects/hog" && vesk logs -previous) | grep -q survived; then fail "the hog outgrew its limit"; fi
  [ ! -d "$cg" ] || fail "the ended container's cgroup $cg is still there"
}
