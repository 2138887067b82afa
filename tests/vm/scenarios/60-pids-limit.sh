# cgroup v2: LIMIT_PIDS sets pids.max; forks past it are refused inside the container while the
# daemon goes on answering and starting other projects. (A shell whose fork is refused ends: the
# forks are made by a shell of their own, and the first process goes on.)

first_boot() {
  needs_limits
  ensure_image
  project forks 'USE_IMAGE tiny' 'NAME forks' 'LIMIT_PIDS 8' \
    'START_WITH ["sh", "-c", "sh -c \"for i in \\$(seq 20); do sleep 60 & done\" 2>&1; echo started; exec sleep 600"]'
  up forks
  local cg
  cg=$(container_cgroup forks)
  [ "$(cat "$cg/pids.max")" = 8 ] || fail "pids.max is $(cat "$cg/pids.max")"
  wait_for 30 sh -c 'vesk logs -name forks | grep -q started' || fail "the loop did not end: $(vesk logs -name forks)"
  vesk logs -name forks | grep -qi "fork" || fail "no fork was refused: $(vesk logs -name forks)"
  [ "$(cat "$cg/pids.current")" -le 8 ] || fail "pids.current is $(cat "$cg/pids.current")"
  grep -q '^max [1-9]' "$cg/pids.events" || fail "pids.events: $(cat "$cg/pids.events")"
  vesk ps >/dev/null || fail "vesk ps does not answer"
  project other 'USE_IMAGE tiny' 'NAME other' 'START_WITH ["sleep", "600"]'
  up other
  down other
  down forks
}
