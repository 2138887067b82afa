# A container with RESTART always is serving again after the machine reboots: systemd starts the
# daemon, which starts the project again. (INIT on: its init takes the shutdown's SIGTERM; a
# first process without a handler ignores it, and the shutdown waits 90 s for it.)

first_boot() {
  ensure_image
  project always 'USE_IMAGE tiny' 'NAME always' 'OPEN_PORT 8082:80' 'RESTART always' 'INIT on' \
    'START_WITH ["sh", "-c", "mkdir -p /www && echo back-after-reboot >/www/index.html && exec httpd -f -p 80 -h /www"]'
  up always
  wait_for 30 fetch http://127.0.0.1:8082/ || fail "always does not serve"
}

after_reboot() {
  wait_for 60 fetch http://127.0.0.1:8082/ ||
    fail "always does not serve after the reboot: $(vesk ps -a 2>&1); $(journalctl -b -u veskd --no-pager | tail -n 20)"
  [ "$(fetch http://127.0.0.1:8082/)" = back-after-reboot ] || fail "port 8082 serves: $(fetch http://127.0.0.1:8082/)"
  vesk ps | awk '{print $2}' | grep -qx always || fail "vesk ps: $(vesk ps)"
}
