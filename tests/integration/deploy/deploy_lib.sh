# What the deployment tests share: note servers, Redis and nginx (with the shipped site file) on
# loopback, each stopped when the test exits. Source it; set NOTESERVER to the server binary.
#   . deploy_lib.sh <source dir>
deploy_src=$(cd "$1" && pwd)
site=$deploy_src/packaging/noteserver/nginx/hushlet-noteserver.conf
work=$(mktemp -d /tmp/hushlet-deploy.XXXXXX)
chmod 755 "$work"
pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT

fail() { echo "FAIL: $*"; exit 1; }

# A port nothing listens on yet.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

# await <seconds> <command…>: runs the command until it succeeds or the time is up.
await() {
  local until=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $until ] || return 1; sleep 0.1; done
}

# start_redis <name> [redis-server options…]: a private redis-server; sets <name>_port and <name>_pid.
start_redis() {
  local name=$1; shift
  local port; port=$(free_port)
  mkdir -p "$work/$name"
  redis-server --bind 127.0.0.1 --port "$port" --dir "$work/$name" --save '' --appendonly no \
    --logfile "$work/$name/log" "$@" &
  pids+=($!)
  printf -v "${name}_port" %s "$port"
  printf -v "${name}_pid" %s "$!"
  await 10 redis-cli -p "$port" ping >/dev/null 2>&1 || fail "redis $name did not start"
}

# start_sentinel <name> <master name> <primary port>: a sentinel watching that primary.
start_sentinel() {
  local name=$1 master=$2 primary=$3 port; port=$(free_port)
  mkdir -p "$work/$name"
  cat >"$work/$name/sentinel.conf" <<CONF
port $port
bind 127.0.0.1
dir $work/$name
logfile $work/$name/log
sentinel monitor $master 127.0.0.1 $primary 2
sentinel down-after-milliseconds $master 500
sentinel failover-timeout $master 5000
CONF
  redis-server "$work/$name/sentinel.conf" --sentinel &
  pids+=($!)
  printf -v "${name}_port" %s "$port"
  await 10 redis-cli -p "$port" ping >/dev/null 2>&1 || fail "sentinel $name did not start"
}

# start_noteserver <name> [server options…]: one note server on a free port; sets <name>_port,
# <name>_pid, and its log is $work/<name>.log.
start_noteserver() {
  local name=$1; shift
  "$NOTESERVER" --port 0 "$@" 2>"$work/$name.log" &
  pids+=($!)
  printf -v "${name}_pid" %s "$!"
  await 10 grep -q listening "$work/$name.log" || { cat "$work/$name.log"; fail "note server $name did not start"; }
  local port; port=$(grep -o 'http://[0-9.]*:[0-9]*' "$work/$name.log" | head -n1)
  printf -v "${name}_port" %s "${port##*:}"
}

# start_nginx <upstream port…>: nginx with the shipped site, on loopback, with a self-signed
# certificate for notes.example.org. The site is used as shipped but for the addresses, the
# certificate paths and the upstream servers. Sets https (base address), http_port, ca (the
# certificate to trust) and nginx_pid.
start_nginx() {
  local tls_port http_port_ servers="" p
  tls_port=$(free_port); http_port_=$(free_port)
  for p in "$@"; do servers+="    server 127.0.0.1:$p;\n"; done
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=notes.example.org \
    -addext "subjectAltName=DNS:notes.example.org,IP:127.0.0.1" \
    -keyout "$work/tls.key" -out "$work/tls.pem" 2>/dev/null || fail "openssl made no certificate"
  mkdir -p "$work/nginx"
  sed -e "s|listen 443 ssl http2;|listen 127.0.0.1:$tls_port ssl http2;|" \
      -e "s|listen 80;|listen 127.0.0.1:$http_port_;|" \
      -e '/listen \[::\]/d' \
      -e "s|ssl_certificate .*|ssl_certificate $work/tls.pem;|" \
      -e "s|ssl_certificate_key .*|ssl_certificate_key $work/tls.key;|" \
      -e "s|error_log /var/log/nginx/error.log|error_log $work/nginx/error.log|" \
      -e "s|root /var/www/acme;|root $work/acme;|" \
      -e "s|^    server 127.0.0.1:8787;|$servers|" \
      "$site" >"$work/nginx/site.conf"
  grep -q "127.0.0.1:$tls_port ssl" "$work/nginx/site.conf" || fail "the site's listen line has changed; update start_nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    include $work/nginx/site.conf;
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -t -q || fail "nginx refuses the site"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
  nginx_pid=$!
  https=https://127.0.0.1:$tls_port http_port=$http_port_ ca=$work/tls.pem
  await 10 curl -s -o /dev/null --cacert "$ca" "$https/healthz" || { cat "$work/nginx/error.log"; fail "nginx did not start"; }
}

# A sealed-looking envelope (the server reads only hasPassword); <tag> makes it unique.
note_body() { echo "{\"blob\":{\"v\":1,\"alg\":\"A256GCM\",\"ciphertext\":\"$1\",\"iv\":\"AAAAAAAAAAAAAAAA\",\"hasPassword\":false,\"kdf\":null,\"wrappedKey\":null},\"ttlSeconds\":3600}"; }

# https_curl [curl options…]: curl through nginx, trusting the test certificate; a request never
# waits longer than 15 s.
https_curl() { curl -s --no-progress-meter --cacert "$ca" --max-time 15 "$@"; }

# create_note <tag> [curl options…]: stores a note through nginx; prints "<status> <id>".
create_note() {
  local tag=$1; shift
  local out; out=$(https_curl "$@" -w '\n%{http_code}' -H 'Content-Type: application/json' \
    --data "$(note_body "$tag")" "$https/api/notes")
  local status=${out##*$'\n'}
  echo "$status $(grep -o '"id":"[^"]*"' <<<"$out" | cut -d'"' -f4)"
}
