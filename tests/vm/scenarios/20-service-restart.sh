# A container keeps running, with the same first process, through systemctl restart veskd, and
# the new daemon serves and stops it.

first_boot() {
  ensure_image
  project kept 'USE_IMAGE tiny' 'NAME kept' 'OPEN_PORT 8081:80' \
    'START_WITH ["sh", "-c", "mkdir -p /www && echo kept >/www/index.html && exec httpd -f -p 80 -h /www"]'
  up kept
  wait_for 30 fetch http://127.0.0.1:8081/ || fail "kept does not serve"
  local id init daemon
  id=$(ps_line kept | awk '{print $1}')
  init=$(cat "/run/vesk/containers/$id/$id.pid")
  daemon=$(systemctl show -p MainPID --value veskd)

  systemctl restart veskd || fail "systemctl restart veskd"
  wait_for 30 veskd status || fail "no daemon after the restart"
  [ "$(systemctl show -p MainPID --value veskd)" != "$daemon" ] || fail "the daemon was not restarted"
  [ "$(cat "/run/vesk/containers/$id/$id.pid")" = "$init" ] && kill -0 "$init" ||
    fail "the container's first process $init did not survive the restart"
  [ "$(fetch http://127.0.0.1:8081/)" = kept ] || fail "kept does not serve after the restart"
  [ "$(vesk ps | awk -v n=kept '$2 == n {print $1}')" = "$id" ] || fail "vesk ps after the restart: $(vesk ps)"

  down kept
  wait_for 15 sh -c "! kill -0 $init" || fail "down through the new daemon left $init running"
}
