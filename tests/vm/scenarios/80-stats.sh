# vesk stats -no-stream: one table of the running containers with CPU, memory used / limit and
# pids from their cgroups; -name picks one, and the figures move with the work.

first_boot() {
  needs_limits
  ensure_image
  project idle 'USE_IMAGE tiny' 'NAME idle' 'LIMIT_MEMORY 64m' 'START_WITH ["sleep", "600"]'
  project spin 'USE_IMAGE tiny' 'NAME spin' 'START_WITH ["sh", "-c", "while :; do :; done"]'
  up idle
  up spin
  sleep 2
  local table
  table=$(vesk stats -no-stream) || fail "vesk stats -no-stream: $table"
  echo "$table"
  head -n 1 <<<"$table" | grep -q 'CPU' || fail "no CPU column: $table"
  head -n 1 <<<"$table" | grep -qi 'mem' || fail "no memory column: $table"
  grep -q '^.*idle' <<<"$table" && grep -q '^.*spin' <<<"$table" || fail "a container is missing: $table"
  grep 'idle' <<<"$table" | grep -Eq '64(\.0+)? ?MiB' || fail "idle's limit is not shown as 64 MiB: $table"
  # The busy one uses a good part of a core, the idle one next to nothing.
  cpu_of() { grep "$1" <<<"$table" | grep -o '[0-9.]*%' | head -n 1 | tr -d %; }
  awk -v c="$(cpu_of spin)" 'BEGIN {exit !(c >= 30)}' || fail "spin's CPU is $(cpu_of spin)%"
  awk -v c="$(cpu_of idle)" 'BEGIN {exit !(c < 10)}' || fail "idle's CPU is $(cpu_of idle)%"
  local one
  one=$(vesk stats -no-stream -name idle) || fail "vesk stats -name idle: $one"
  grep -q idle <<<"$one" && ! grep -q spin <<<"$one" || fail "stats -name idle: $one"
  down idle
  down spin
}
