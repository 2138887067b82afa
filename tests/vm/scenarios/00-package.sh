# The Debian package installs offline (its dependencies are all in the machine), and systemd
# starts the service it enables, with the socket handed to the group vesk; after a reboot
# systemd starts it again on its own.

service_checks() {
  wait_for 30 systemctl is-active --quiet veskd || fail "veskd.service is not active: $(systemctl status veskd --no-pager 2>&1)"
  wait_for 30 veskd status || fail "veskd status: $(veskd status 2>&1)"
  [ "$(systemctl is-enabled veskd)" = enabled ] || fail "veskd.service is not enabled"
  local main
  main=$(systemctl show -p MainPID --value veskd)
  [ "$(cat /run/veskd.pid)" = "$main" ] || fail "the pid file says $(cat /run/veskd.pid), systemd's main pid is $main"
  [ "$(stat -c '%U:%G %a' /run/vesk.sock)" = "root:vesk 660" ] ||
    fail "the socket is $(stat -c '%U:%G %a' /run/vesk.sock)"
}

first_boot() {
  dpkg --install "$h/vesk.deb" || fail "dpkg --install vesk.deb"
  service_checks
}

after_reboot() {
  service_checks
}
