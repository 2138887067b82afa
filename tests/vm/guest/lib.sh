# Helpers of the VM scenarios (sourced before each scenario file, with set -euo pipefail).
# The shared folder: /mnt/h holds vesk.deb (this tree's package), vesk-upgrade.deb (the same
# programs under a higher version), image/ (a busybox image as an OCI layout) and busybox.
h=/mnt/h

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Ends the scenario as skipped (reported as such, never as passed).
skip() {
  echo "SKIP: $*" >&2
  exit 77
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# Whether the installed vesk lists a command in its help (a command it knows).
knows_command() {
  vesk --help 2>/dev/null | grep -q "^  $1 "
}

# The projects' folders: not under /tmp, which the machine empties at boot.
projects=/srv/projects

# Makes $projects/NAME holding a VeskFile with the lines given.
project() {
  local name=$1
  shift
  rm -rf "${projects:?}/$name"
  mkdir -p "$projects/$name"
  printf '%s\n' "$@" >"$projects/$name/VeskFile"
}

# vesk up in the project NAME; the output goes to the log, a failure ends the scenario.
up() {
  local out
  out=$(cd "$projects/$1" && vesk up 2>&1) || fail "vesk up $1: $out"
  echo "$out"
}

# vesk down in the project NAME.
down() {
  local out
  out=$(cd "$projects/$1" && vesk down 2>&1) || fail "vesk down $1: $out"
  echo "$out"
}

# The image every scenario runs: imported once, from the layout the host shared in.
ensure_image() {
  if ! vesk image list 2>/dev/null | grep -q '^tiny '; then
    vesk image import -name tiny -file "$h/image" || fail "vesk image import"
  fi
}

# The status column of a container in "vesk ps -a" (by name).
ps_line() {
  vesk ps -a | awk -v n="$1" '$2 == n'
}

# A page from the machine's loopback (busybox wget: no other client is installed; its own -T
# crashes the static build, so the time limit is timeout's).
fetch() {
  timeout 5 "$h/busybox" wget -q -O - "$1"
}

# The id of the running container NAME.
container_id() {
  vesk ps | awk -v n="$1" '$2 == n {print $1}'
}

# The cgroup v2 folder the running container NAME's first process is in.
container_cgroup() {
  local id
  id=$(container_id "$1")
  [ -n "$id" ] || fail "$1 does not run: $(vesk ps -a)"
  echo "/sys/fs/cgroup$(sed -n 's/^0:://p' "/proc/$(cat "/run/vesk/containers/$id/$id.pid")/cgroup")"
}

# The cgroup scenarios wait for the limits and `vesk stats`.
needs_limits() {
  knows_command stats || skip "the installed vesk has no stats command (no resource limits yet)"
}
