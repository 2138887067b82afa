# A project started with vesk up from an imported image serves on its published port, and
# vesk down stops it.

first_boot() {
  ensure_image
  project web 'USE_IMAGE tiny' 'NAME web' 'OPEN_PORT 8080:80' \
    'START_WITH ["sh", "-c", "mkdir -p /www && echo served-by-web >/www/index.html && exec httpd -f -p 80 -h /www"]'
  up web
  wait_for 30 fetch http://127.0.0.1:8080/ || fail "nothing serves on port 8080: $(vesk logs -name web 2>&1)"
  [ "$(fetch http://127.0.0.1:8080/)" = served-by-web ] || fail "port 8080 serves: $(fetch http://127.0.0.1:8080/)"
  [ -n "$(ps_line web)" ] || fail "vesk ps -a does not list web: $(vesk ps -a)"
  down web
  if vesk ps | awk '{print $2}' | grep -qx web; then fail "web still runs after down: $(vesk ps)"; fi
}
