#!/usr/bin/env bash
# Checks of the Debian package, one case per call (ctest runs each as its own test):
#   build SRC BIN OUT      scripts/package from the programs in BIN into OUT (the other cases use it)
#   lintian SRC BIN OUT    lintian finds no error
#   unit SRC BIN OUT       systemd-analyze verify accepts veskd.service
#   manpages SRC BIN OUT   the pages render without warnings and describe every command and flag
#   completion SRC BIN OUT the completion offers every command and flag, and the daemon's names
#   install SRC BIN OUT    (in tests/harness/sandbox) install, reinstall, remove and purge in a
#                          throwaway copy of the cached Debian 12 root, offline, with a daemon and
#                          containers running in it that the removal must stop and clear away
set -euo pipefail

case_name=$1 src=$2 bin=$3 out=$4
deb() { ls "$out"/vesk_*_amd64.deb; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
tmp=$(mktemp -d)
# The install case mounts inside $tmp: those mounts go first.
trap 'umount -R -l "$tmp/root" 2>/dev/null || true; rm -rf --one-file-system "$tmp"' EXIT

# The package's files, unpacked.
unpack() {
  dpkg-deb -x "$(deb)" "$tmp/pkg"
}

# What vesk or veskd prints for a command line (usage texts end in status 1). Requests never
# reach a daemon: the socket is a path that does not exist.
run() {
  VESK_SOCKET="$tmp/no-daemon.sock" "$bin/$1" "${@:2}" 2>&1 || true
}

# The flags a command's -h summary lists ("-name"), one a line, sorted; with "switches", only
# those that take no value (no value name after the flag: "  -it", not "  -name string").
flags_of() {
  if [ "$1" = switches ]; then
    run vesk "${@:2}" -h | sed -n 's/^  \(-[a-zA-Z][a-zA-Z0-9-]*\)\(\t.*\)\?$/\1/p' | sort
  else
    run vesk "$@" -h | sed -n 's/^  \(-[a-zA-Z][a-zA-Z0-9-]*\)\([ \t].*\)\?$/\1/p' | sort
  fi
}

# What the completion offers for a command line whose last word is being completed, one a line,
# sorted; PATH decides which vesk answers for the daemon.
complete_line() {
  bash -c 'source "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
    "_${1}"; printf "%s\n" "${COMPREPLY[@]}"' "$completions/$1" "$@" | sed '/^$/d' | sort
}

# The commands a program's --help lists, one a line: "up", "image pull" (a group's sub-command;
# the group itself is listed without a summary and so is not a line of its own).
help_commands() {
  run "$1" --help | sed -n '/^Commands:/,/^$/p' | sed -nE 's/^  ([a-z]+( [a-z]+)?) {2,}.*/\1/p'
}

# vesk's commands, and "image pull" style lines for the sub-commands of its groups.
vesk_commands() {
  help_commands vesk
}

# The words that may follow a program name ("vesk image"): its commands or a group's.
command_words() {
  if [ $# -eq 1 ]; then
    help_commands "$1" | cut -d' ' -f1 | sort -u
  else
    help_commands "$1" | sed -n "s/^$2 //p" | sort -u
  fi
}

case $case_name in
build)
  rm -rf "$out"
  "$src/scripts/package" --bin-dir "$bin" --out "$out" --no-lintian
  version=$(sed -n 's/^project(vesk VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
  [ "$(dpkg-deb --field "$(deb)" Version)" = "$version" ] || fail "package version is not $version"
  [ "$(basename "$(deb)")" = "vesk_${version}_amd64.deb" ] || fail "named $(deb)"
  depends=$(dpkg-deb --field "$(deb)" Depends)
  for need in libc6 iproute2 iptables util-linux passwd; do
    [[ ", $depends," == *", $need "* || ", $depends," == *", $need,"* ]] || fail "Depends lacks $need: $depends"
  done
  ;;

lintian)
  # Errors fail; warnings and notes are printed for the record.
  lintian --fail-on error --display-info "$(deb)" 2>&1 | grep -v 'running with root privileges'
  exit "${PIPESTATUS[0]}"
  ;;

unit)
  unpack
  unit="$tmp/pkg/lib/systemd/system/veskd.service"
  # verify checks that ExecStart and ExecStop name programs that exist and loads the units this
  # one depends on, so it looks at the unpacked package beside the host's own units. The pages
  # of Documentation= are looked up below instead: man would search the host.
  cp -an /lib/systemd/system/. "$tmp/pkg/lib/systemd/system/"
  output=$(systemd-analyze verify --man=no --root="$tmp/pkg" "$unit" 2>&1) ||
    fail "systemd-analyze verify: $output"
  [ -z "$output" ] || fail "systemd-analyze verify warns: $output"
  for page in $(sed -n 's/^Documentation=//p' "$unit"); do
    name=${page#man:} section=${name#*(}
    section=${section%)} name=${name%(*}
    [ -f "$tmp/pkg/usr/share/man/man$section/$name.$section.gz" ] || fail "Documentation= names $page, not shipped"
  done
  # What keeps containers alive across a stop or restart of the service, and the commands.
  for line in 'ExecStart=/usr/bin/veskd up' 'ExecStop=/usr/bin/veskd down' 'KillMode=process' \
    'OOMPolicy=continue' 'Delegate=yes' 'OOMScoreAdjust=-500' 'LimitNOFILE=1024:524288' 'Restart=on-failure' 'EnvironmentFile=-/etc/default/vesk' \
    'WantedBy=multi-user.target'; do
    grep -qxF "$line" "$unit" || fail "veskd.service lacks $line"
  done
  ;;

manpages)
  unpack
  pages="$tmp/pkg/usr/share/man"
  for page in man1/vesk.1.gz man8/veskd.8.gz man5/VeskFile.5.gz; do
    [ -f "$pages/$page" ] || fail "no $page"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$pages/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
    if zcat "$pages/$page" | grep -q '@VERSION@'; then fail "$page: version not filled in"; fi
  done
  # Every command the programs know has an entry (a tagged paragraph) in its page, and every flag
  # of vesk is described.
  entries() { zcat "$1" | sed -n '/^\.TP/{n;p}' | sed 's/\\-/-/g; s/"//g; s/^\.[A-Z]* //'; }
  while read -r command; do
    entries "$pages/man1/vesk.1.gz" | grep -q "^$command\\b" || fail "vesk(1) has no entry for $command"
    for flag in $(flags_of $command); do
      zcat "$pages/man1/vesk.1.gz" | grep -qF -- "\\${flag}" || fail "vesk(1) lacks $flag of $command"
    done
  done < <(vesk_commands)
  for command in $(command_words veskd); do
    entries "$pages/man8/veskd.8.gz" | grep -q "^$command\\b" || fail "veskd(8) has no entry for $command"
  done
  ;;

completion)
  unpack
  completions="$tmp/pkg/usr/share/bash-completion/completions"
  [ "$(complete_line vesk im)" = image ] || fail "vesk im completes to: $(complete_line vesk im)"
  [ "$(complete_line veskd st)" = status ] || fail "veskd st completes to: $(complete_line veskd st)"
  # Every command, sub-command and flag, as the programs themselves list them; the daemon is
  # not running.
  export PATH="$tmp/no-daemon:$PATH"
  mkdir -p "$tmp/no-daemon"
  printf '#!/bin/sh\necho "cannot reach veskd" >&2\nexit 1\n' >"$tmp/no-daemon/vesk"
  chmod +x "$tmp/no-daemon/vesk"
  expected=$(command_words vesk)
  [ "$(complete_line vesk '')" = "$expected" ] || fail "vesk commands: $(complete_line vesk '' | xargs)"
  expected=$(command_words veskd)
  [ "$(complete_line veskd '')" = "$expected" ] || fail "veskd commands: $(complete_line veskd '' | xargs)"
  for group in image volume; do
    expected=$(command_words vesk $group)
    [ "$(complete_line vesk $group '')" = "$expected" ] ||
      fail "vesk $group: $(complete_line vesk $group '' | xargs)"
  done
  while read -r command; do
    # shellcheck disable=SC2086 # the command's words
    [ "$(complete_line vesk $command -)" = "$(flags_of $command)" ] ||
      fail "flags of vesk $command: offered $(complete_line vesk $command - | xargs), has $(flags_of $command | xargs)"
    # A flag without a value must be known as one, or the word after it is taken for its value.
    for flag in $(flags_of $command); do
      want=value
      if flags_of switches $command | grep -qx -- "$flag"; then want=switch; fi
      got=$(bash -c 'source "$0"; if _vesk_is_switch "$1"; then echo switch; else echo value; fi' \
        "$completions/vesk" "$flag")
      [ "$got" = "$want" ] || fail "vesk $command $flag: the completion takes it for a $got flag"
    done
  done < <(vesk_commands)
  # Without a daemon, names are simply not offered.
  [ -z "$(complete_line vesk down -name '')" ] || fail "names offered without a daemon"

  # A daemon that answers: a stand-in vesk prints the tables as the daemon does.
  mkdir -p "$tmp/daemon"
  cat >"$tmp/daemon/vesk" <<'FAKE'
#!/bin/sh
case "$*" in
ps) printf 'ID             NAME          IMAGE  VOLUMES  CMD  PORTS    IP\n'
    printf '1765800000-17  web           alpine          sh   8080:80  10.20.1.2\n'
    printf '1765800001-99  1765800001-9  alpine  data   sh            10.20.1.3\n\n' ;;
"image list") printf '\nNAME        SIZE    PATH\nvesk-hello  1.2 MB  /var/lib/vesk/images/vesk-hello\n\n' ;;
"volume list") printf '\nNAME  PATH                        CREATED     USED BY\ndata  /var/lib/vesk/volumes/data  2026-12-15  1 container(s)\n\n' ;;
*) exit 1 ;;
esac
FAKE
  chmod +x "$tmp/daemon/vesk"
  export PATH="$tmp/daemon:$PATH"
  cases=(
    # command line (last word being completed) | expected offers
    "vesk down -name |1765800001-9 web"
    "vesk logs --name=|1765800001-9 web"
    "vesk exec -name w|web"
    "vesk down -hash 17658000|1765800000-17 1765800001-99"
    "vesk logs -type |daemon output"
    "vesk image delete -name |vesk-hello"
    "vesk volume delete -name |data"
    "vesk exec -name web ls |"
  )
  for c in "${cases[@]}"; do
    line=${c%%|*} want=${c#*|}
    # "--name=" is split at "=" the way bash splits it.
    line=${line/=/ = }
    read -r -a words <<<"$line"
    [[ $line == *' ' ]] && words+=('')
    got=$(complete_line "${words[@]}" | xargs)
    [ "$got" = "$want" ] || fail "[$line] offered \"$got\", want \"$want\""
  done
  ;;

install)
  [ "${VESK_SANDBOXED:-}" = 1 ] || fail "run through tests/harness/sandbox"
  archive=${VESK_DEBIAN_ROOT:-/var/cache/vesk/debian12-root.tar}
  [ -f "$archive" ] || fail "no cached Debian 12 root at $archive (made by scripts/cache-debian-root)"
  root="$tmp/root"
  mkdir -p "$root"
  # The copy lives in memory and vanishes with the sandbox's mount namespace.
  mount -t tmpfs -o mode=0755 vesk-debian-root "$root"
  tar -xf "$archive" -C "$root"
  mount -t proc proc "$root/proc"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  # A fresh /run: no systemd runs in this root, so the scripts enable but never start.
  mount -t tmpfs -o mode=0755 vesk-debian-run "$root/run"
  in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
  snapshot() { (cd "$root" && find . -xdev \( -path ./proc -o -path ./run -o -path ./tmp \) -prune -o -print | sort); }
  cp "$(deb)" "$root/tmp/vesk.deb"
  # What the package depends on is installed first, so that what it leaves behind can be told
  # from what its dependencies brought.
  read -r -a depends < <(dpkg-deb --field "$(deb)" Depends | sed 's/([^)]*)//g; s/,/ /g')
  in_root apt-get install --yes --no-install-recommends -o Acquire::Retries=0 "${depends[@]}" \
    >"$tmp/apt.log" 2>&1 || fail "apt-get install ${depends[*]}: $(tail -n 20 "$tmp/apt.log")"
  snapshot >"$tmp/before"

  # apt resolves the dependencies from the root's own lists and takes them from its cache; the
  # sandbox has no way out, so a package missing from the cache fails here instead of downloading.
  # (--no-download cannot be used: apt then refuses the package given as a file.)
  in_root apt-get install --yes --no-install-recommends -o Acquire::Retries=0 /tmp/vesk.deb \
    >"$tmp/apt.log" 2>&1 ||
    fail "apt-get install: $(tail -n 20 "$tmp/apt.log")"
  for path in /usr/bin/veskd /usr/bin/vesk /lib/systemd/system/veskd.service /etc/default/vesk \
    /usr/share/man/man1/vesk.1.gz /usr/share/man/man8/veskd.8.gz /usr/share/man/man5/VeskFile.5.gz \
    /usr/share/bash-completion/completions/vesk /usr/share/bash-completion/completions/veskd \
    /usr/share/doc/vesk/copyright /usr/share/doc/vesk/changelog.gz; do
    [ -f "$root$path" ] || fail "not installed: $path"
  done
  # The programs run with the libraries the package depends on.
  ran=$(in_root vesk 2>&1 || true)
  [[ $ran == 'Usage: vesk '* ]] || fail "vesk does not run: $ran"
  ran=$(in_root veskd 2>&1 || true)
  [[ $ran == 'Usage: veskd '* ]] || fail "veskd does not run: $ran"
  # Enabled for the next boot; the group is a system group.
  [ "$(readlink "$root/etc/systemd/system/multi-user.target.wants/veskd.service")" = /lib/systemd/system/veskd.service ] ||
    fail "veskd.service is not enabled"
  gid=$(in_root getent group vesk | cut -d: -f3)
  [ -n "$gid" ] && [ "$gid" -lt 1000 ] || fail "no system group vesk (gid '$gid')"
  in_root dpkg-query -W -f='${Conffiles}\n' vesk | grep -q '^ /etc/default/vesk ' || fail "/etc/default/vesk is not a conffile"
  # The settings are there as commented defaults: nothing is set until the administrator says so.
  for setting in VESK_REGISTRY VESK_REGISTRY_CA VESK_DNS_UPSTREAM VESK_SOCKET VESK_LOG_MAX_BYTES VESK_PIDS_LIMIT; do
    grep -q "^#$setting=" "$root/etc/default/vesk" || fail "/etc/default/vesk lacks $setting"
  done
  if grep -Ev '^(#|$)' "$root/etc/default/vesk"; then fail "/etc/default/vesk sets something"; fi

  # A daemon at work in the root (in the sandbox's own network namespace): one container it
  # serves, and one an earlier daemon started, which runs on without a daemon's supervision.
  echo 0 >/proc/sys/net/ipv4/conf/all/route_localnet
  image="$root/var/lib/vesk/images/busybox"
  mkdir -p "$image/bin" "$image/etc" "$image/tmp" "$image/dev" "$image/sys" "$image/proc" "$image/root"
  cp /bin/busybox "$image/bin/busybox"
  for applet in sh sleep; do ln -s busybox "$image/bin/$applet"; done
  # The init runs this with the project's command.
  printf '#!/bin/sh\nexec "$@"\n' >"$image/container_init.sh"
  start_daemon() {
    # Started as a simple command, so that $! is the daemon itself.
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
      VESK_DNS_UPSTREAM=127.0.0.1:9 veskd up >>"$tmp/veskd.log" 2>&1 &
    daemon_pid=$!
    for _ in $(seq 100); do
      if in_root veskd status >/dev/null 2>&1; then return 0; fi
      sleep 0.1
    done
    fail "veskd up in the root: $(cat "$tmp/veskd.log")"
  }
  project_up() {
    mkdir -p "$root/tmp/$1"
    printf 'USE_IMAGE busybox\nNAME %s\nSTART_WITH ["sh", "-c", "trap '"'exit 143'"' TERM; while true; do sleep 0.1; done"]\n' \
      "$1" >"$root/tmp/$1/VeskFile"
    up=$(in_root sh -c "cd /tmp/$1 && vesk up" 2>&1) || fail "vesk up $1: $up"
  }
  # The inits of the containers on record, one pid a line (a pid file has no line end).
  container_pids() {
    for file in "$root"/run/vesk/containers/*/*.pid; do
      if [ -f "$file" ]; then echo "$(cat "$file")"; fi
    done
  }
  # Those of the pids that run: a container's init whose parent daemon has gone is reaped by
  # the host's first process, and until then shows as a zombie.
  alive() {
    for pid in "$@"; do
      state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1) || true
      if [ -n "$state" ] && [ "$state" != Z ]; then echo "$pid"; fi
    done
  }
  trap 'kill -9 $(container_pids) ${daemon_pid:-} 2>/dev/null || true; umount -R -l "$tmp/root" 2>/dev/null || true; rm -rf --one-file-system "$tmp"' EXIT
  start_daemon
  project_up orphan
  in_root veskd down >/dev/null 2>&1 || fail "veskd down"
  wait "$daemon_pid" || true
  start_daemon
  project_up served
  read -r -a inits < <(container_pids | xargs)
  [ "${#inits[@]}" = 2 ] && [ "$(alive "${inits[@]}" | wc -l)" = 2 ] || fail "two containers do not run: ${inits[*]}"
  [ "$(cat /proc/sys/net/ipv4/conf/all/route_localnet)" = 1 ] || fail "the daemon left route_localnet off"

  # The user's data, and a changed setting, survive a reinstall (the upgrade path of the scripts).
  mkdir -p "$root/var/lib/vesk/images/demo" "$root/var/lib/vesk/volumes/data"
  echo layer >"$root/var/lib/vesk/images/demo/layer"
  echo 'VESK_DNS_UPSTREAM=127.0.0.1:53' >>"$root/etc/default/vesk"
  in_root dpkg --install /tmp/vesk.deb >"$tmp/dpkg.log" 2>&1 || fail "reinstall: $(cat "$tmp/dpkg.log")"
  grep -qx 'VESK_DNS_UPSTREAM=127.0.0.1:53' "$root/etc/default/vesk" || fail "reinstall replaced /etc/default/vesk"
  # An upgrade stops nothing.
  [ "$(alive "${inits[@]}" "$daemon_pid" | wc -l)" = 3 ] || fail "reinstall stopped a container or the daemon"

  # Removing stops the containers (the served one through the daemon, the other without one),
  # then the daemon, and takes away what the daemon put on the host.

  in_root dpkg --remove vesk >"$tmp/dpkg.log" 2>&1 || fail "remove: $(cat "$tmp/dpkg.log")"
  [ -z "$(alive "${inits[@]}" "$daemon_pid")" ] || fail "left running after remove: $(alive "${inits[@]}" "$daemon_pid" | xargs) (containers ${inits[*]}, daemon $daemon_pid): $(cat "$tmp/dpkg.log")"
  wait "$daemon_pid" || true
  if ip link show vesk0 >/dev/null 2>&1; then fail "remove left the bridge vesk0"; fi
  ! ip -o link show | grep -q ': v[0-9]\{8\}[@:]' || fail "remove left a container's link: $(ip -o link show)"
  for chain in nat:VESK filter:VESK-LOOPBACK; do
    if in_root iptables -t "${chain%:*}" -S "${chain#*:}" >/dev/null 2>&1; then fail "remove left the chain $chain"; fi
  done
  ! grep -q " ${root}/var/lib/vesk/" /proc/self/mountinfo || fail "remove left mounts: $(grep " ${root}/var/lib/vesk/" /proc/self/mountinfo)"
  [ "$(cat /proc/sys/net/ipv4/conf/all/route_localnet)" = 0 ] || fail "remove did not put route_localnet back"
  for path in /usr/bin/veskd /usr/bin/vesk /lib/systemd/system/veskd.service /usr/share/man/man1/vesk.1.gz \
    /usr/share/bash-completion/completions/vesk /usr/share/doc/vesk; do
    [ ! -e "$root$path" ] || fail "left after remove: $path"
  done
  [ -f "$root/var/lib/vesk/images/demo/layer" ] || fail "remove deleted /var/lib/vesk"
  [ -f "$root/etc/default/vesk" ] || fail "remove deleted the settings (only purge does)"

  in_root dpkg --purge vesk >"$tmp/dpkg.log" 2>&1 || fail "purge: $(cat "$tmp/dpkg.log")"
  [ "$(cat "$root/var/lib/vesk/images/demo/layer")" = layer ] || fail "purge deleted /var/lib/vesk"
  [ -d "$root/var/lib/vesk/volumes/data" ] || fail "purge deleted the volumes"
  if in_root getent group vesk >/dev/null; then fail "purge left the group vesk"; fi
  # Nothing else is left: what is new since before the install is dpkg's and apt's bookkeeping,
  # the backup the account tools keep of the file they changed, or the user's data.
  snapshot >"$tmp/after"
  comm -13 "$tmp/before" "$tmp/after" |
    grep -Ev '^\./(var/lib/(dpkg|apt)/|var/cache/(apt|debconf|ldconfig)/|var/log/|etc/(group|gshadow|passwd|shadow)-$)' |
    grep -Ev '^\./var/lib/vesk(/|$)' >"$tmp/left" || true
  [ ! -s "$tmp/left" ] || fail "left after purge: $(xargs <"$tmp/left")"

  # A group vesk that was there before the package is the administrator's: purge keeps it.
  out=$(in_root groupadd --system vesk 2>&1) || fail "groupadd vesk in the root: $out"
  in_root dpkg --install /tmp/vesk.deb >"$tmp/dpkg.log" 2>&1 || fail "install again: $(cat "$tmp/dpkg.log")"
  in_root dpkg --purge vesk >"$tmp/dpkg.log" 2>&1 || fail "purge again: $(cat "$tmp/dpkg.log")"
  in_root getent group vesk >/dev/null || fail "purge deleted a group vesk the package did not make"
  ;;

*) fail "unknown case $case_name" ;;
esac
