# cgroup v2: LIMIT_CPUS 0.5 sets cpu.max to half a period, and a busy loop gets 0.4 to 0.6 of a
# core (measured from the cgroup's own usage, in the machine's time).

first_boot() {
  needs_limits
  ensure_image
  project busy 'USE_IMAGE tiny' 'NAME busy' 'LIMIT_CPUS 0.5' \
    'START_WITH ["sh", "-c", "while :; do :; done"]'
  up busy
  local cg quota period
  cg=$(container_cgroup busy)
  read -r quota period <"$cg/cpu.max"
  [ "$quota" != max ] && [ $((quota * 2)) = "$period" ] || fail "cpu.max is $quota $period"
  usage() { sed -n 's/^usage_usec //p' "$cg/cpu.stat"; }
  sleep 1
  local u0 t0 u1 t1
  u0=$(usage) t0=$(date +%s%N)
  sleep 4
  u1=$(usage) t1=$(date +%s%N)
  local share
  share=$(awk -v du=$((u1 - u0)) -v dt=$(((t1 - t0) / 1000)) 'BEGIN {printf "%.2f", du / dt}')
  awk -v s="$share" 'BEGIN {exit !(s >= 0.4 && s <= 0.6)}' || fail "the busy loop used $share of a core"
  echo "busy loop: $share of a core"
  down busy
}
