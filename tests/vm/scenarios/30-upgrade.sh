# An upgrade of the package (the same programs under a higher version) restarts the daemon and
# leaves a running container running and serving.

first_boot() {
  ensure_image
  project upgraded 'USE_IMAGE tiny' 'NAME upgraded' 'OPEN_PORT 8083:80' \
    'START_WITH ["sh", "-c", "mkdir -p /www && echo upgraded >/www/index.html && exec httpd -f -p 80 -h /www"]'
  up upgraded
  wait_for 30 fetch http://127.0.0.1:8083/ || fail "upgraded does not serve"
  local id init daemon old new
  id=$(ps_line upgraded | awk '{print $1}')
  init=$(cat "/run/vesk/containers/$id/$id.pid")
  daemon=$(systemctl show -p MainPID --value veskd)
  old=$(dpkg-query -W -f='${Version}' vesk)

  dpkg --install "$h/vesk-upgrade.deb" || fail "dpkg --install vesk-upgrade.deb"
  new=$(dpkg-query -W -f='${Version}' vesk)
  dpkg --compare-versions "$new" gt "$old" || fail "the upgrade left version $new (was $old)"
  wait_for 30 veskd status || fail "no daemon after the upgrade"
  [ "$(systemctl show -p MainPID --value veskd)" != "$daemon" ] || fail "the upgrade did not restart the daemon"
  kill -0 "$init" || fail "the upgrade stopped the container's first process $init"
  [ "$(fetch http://127.0.0.1:8083/)" = upgraded ] || fail "upgraded does not serve after the upgrade"
  [ "$(vesk ps | awk -v n=upgraded '$2 == n {print $1}')" = "$id" ] || fail "vesk ps after the upgrade: $(vesk ps)"
  down upgraded
}
