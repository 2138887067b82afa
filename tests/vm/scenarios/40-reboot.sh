# A container with RESTART always is serving again after the machine reboots: systemd starts the
# daemon, which starts the project again. A container whose first process has no handler for
# SIGTERM (a PID namespace's init ignores it) does not hold the shutdown: the service's stop at
# shutdown stops the containers, where systemd's last sweep would wait 90 s for it.

first_boot() {
  ensure_image
  project always 'USE_IMAGE tiny' 'NAME always' 'OPEN_PORT 8082:80' 'RESTART always' 'INIT on' \
    'START_WITH ["sh", "-c", "mkdir -p /www && echo back-after-reboot >/www/index.html && exec httpd -f -p 80 -h /www"]'
  up always
  wait_for 30 fetch http://127.0.0.1:8082/ || fail "always does not serve"
  project deaf 'USE_IMAGE tiny' 'NAME deaf' 'START_WITH ["sleep", "3600"]'
  up deaf
}

after_reboot() {
  wait_for 60 fetch http://127.0.0.1:8082/ ||
    fail "always does not serve after the reboot: $(vesk ps -a 2>&1); $(journalctl -b -u veskd --no-pager | tail -n 20)"
  [ "$(fetch http://127.0.0.1:8082/)" = back-after-reboot ] || fail "port 8082 serves: $(fetch http://127.0.0.1:8082/)"
  vesk ps | awk '{print $2}' | grep -qx always || fail "vesk ps: $(vesk ps)"
  # From the reboot's request to this boot's start: the shutdown's own length.
  local shutdown
  shutdown=$(awk -v asked="$(cat "$h/results/reboot-asked")" -v up="$(cut -d' ' -f1 /proc/uptime)" \
    -v now="$(date +%s.%N)" 'BEGIN {printf "%.0f", now - up - asked}')
  echo "shutdown took $shutdown s"
  [ "$shutdown" -lt 45 ] || fail "the shutdown took $shutdown s (a container's first process held it)"
}
