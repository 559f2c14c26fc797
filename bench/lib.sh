# Shared pieces of the benchmark scripts: background processes, a test CA and server certificate, nginx serving
# the measurement paths, and the netlab link. Sourced by a script that has set WORK (its scratch folder, or has
# lab_bench make it) and, for the link, NETLAB (the netlab scripts).

PIDS=()
LAB_UP=0
HOSTS_UP=0
# What answers the measurement paths: "nginx" (a static file and an empty answer) or "php" (PHP scripts behind
# php-fpm, as a LibreSpeed-style server runs them: the download streamed in 1-MiB pieces with no length given,
# so nginx sends it chunked; the upload read through to its end by the script).
BACKEND="${BACKEND:-nginx}"

# lab_bench NAME: the release nimbrel-cli in $BUILD (CLI names it) and a scratch folder WORK, removed on exit with
# the processes started and the lab, for a benchmark that measures nimbrel-cli on the lab's link.
lab_bench() {
  echo "building nimbrel-cli in $BUILD (release)"
  cmake --preset release -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target nimbrel-cli >/dev/null
  CLI="$ROOT/$BUILD/src/cli/nimbrel-cli"
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/nbl-$1-XXXXXX")"
  trap 'stop_all; lab_down; rm -rf "$WORK"' EXIT
  trap 'exit 130' INT TERM
}

stop_pid() {
  local pid="$1"
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

stop_all() {
  local pid
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  PIDS=()
}

# bench_cert ADDRESS...: a CA ($WORK/tls/ca.pem, also in CA) and a server certificate naming these IP addresses
# (or host names: anything with a letter other than an IPv6 literal's).
bench_cert() {
  local san="" ip
  for ip in "$@"; do
    case "$ip" in
      *[g-zG-Z]*) san="${san:+$san,}DNS:$ip" ;;
      *) san="${san:+$san,}IP:$ip" ;;
    esac
  done
  mkdir -p "$WORK/tls"
  (
    cd "$WORK/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
      -subj "/CN=nimbrel bench CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
      -subj "/CN=nimbrel bench" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
      -extfile ext 2>/dev/null
  )
  CA="$WORK/tls/ca.pem"
}

# bench_payload MIB: the random file nginx serves as the download.
bench_payload() {
  mkdir -p "$WORK/www"
  head -c "$(($1 * 1024 * 1024))" /dev/urandom >"$WORK/www/garbage.bin"
  chmod -R a+rX "$WORK"
}

# nginx_conf NAME ADDRESS PORT: a configuration in $WORK/NAME serving the download and the upload target.
nginx_conf() {
  local dir="$WORK/$1"
  mkdir -p "$dir/logs" "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
user root;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 30;
  keepalive_requests 100000;
  client_max_body_size 0;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  server {
    listen $2:$3 ssl;
    ssl_certificate $WORK/tls/server.pem;
    ssl_certificate_key $WORK/tls/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
$(measurement_locations)
  }
}
CONF
}

measurement_locations() {
  if [ "$BACKEND" = php ]; then
    local script
    for script in garbage empty; do
      cat <<CONF
    location = /$script.php {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $WORK/php/$script.php;
      fastcgi_pass unix:$WORK/php/fpm.sock;
      fastcgi_buffering off;
      fastcgi_request_buffering off;
    }
CONF
    done
    return
  fi
  cat <<CONF
    location = /garbage.php {
      alias $WORK/www/garbage.bin;
      default_type application/octet-stream;
      add_header Cache-Control "no-store";
    }
    location = /empty.php { return 200 ""; }
CONF
}

# php_serve NS: php-fpm in namespace NS with the two scripts, listening on $WORK/php/fpm.sock.
php_serve() {
  local fpm
  fpm=$(ls /usr/sbin/php-fpm* 2>/dev/null | head -n1)
  [ -n "$fpm" ] || { echo "php-fpm is missing (scripts/install-deps --bench installs it)" >&2; return 1; }
  mkdir -p "$WORK/php"
  cat >"$WORK/php/garbage.php" <<'PHP'
<?php
// ckSize MiB of random bytes (4 when absent, at most 1024), written a MiB at a time without a length.
header('Content-Type: application/octet-stream');
header('Cache-Control: no-store, no-cache, must-revalidate, max-age=0');
$chunks = isset($_GET['ckSize']) ? intval($_GET['ckSize']) : 4;
$chunks = $chunks < 1 ? 4 : min($chunks, 1024);
$data = random_bytes(1048576);
for ($i = 0; $i < $chunks; $i++) {
    echo $data;
    flush();
}
PHP
  cat >"$WORK/php/empty.php" <<'PHP'
<?php
// Reads the upload through to its end and answers with nothing.
header('Cache-Control: no-store, no-cache, must-revalidate, max-age=0');
$in = fopen('php://input', 'rb');
while (!feof($in)) {
    fread($in, 1048576);
}
PHP
  cat >"$WORK/php/fpm.conf" <<CONF
[global]
pid = $WORK/php/fpm.pid
error_log = $WORK/php/fpm.log
daemonize = no
[bench]
user = root
listen = $WORK/php/fpm.sock
listen.mode = 0666
listen.backlog = 1024
pm = static
pm.max_children = 80
php_admin_flag[enable_post_data_reading] = off
php_admin_value[post_max_size] = 0
php_admin_value[output_buffering] = 0
php_admin_flag[zlib.output_compression] = off
php_admin_value[memory_limit] = 256M
php_admin_value[max_execution_time] = 0
CONF
  chmod -R a+rX "$WORK/php"
  rm -f "$WORK/php/fpm.sock"
  ip netns exec "$1" "$fpm" -R -F -n -y "$WORK/php/fpm.conf" >"$WORK/php/fpm.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 100); do [ -S "$WORK/php/fpm.sock" ] && return 0; sleep 0.1; done
  cat "$WORK/php/fpm.out" "$WORK/php/fpm.log" >&2 2>/dev/null
  echo "php-fpm did not start" >&2
  return 1
}

# wait_https PREFIX... URL: until the URL answers over verified TLS (PREFIX runs curl, e.g. in a namespace).
wait_https() {
  local url="${*: -1}" prefix=("${@:1:$#-1}")
  for _ in $(seq 1 100); do
    "${prefix[@]}" curl -sf -o /dev/null --cacert "$CA" "$url" && return 0
    sleep 0.1
  done
  echo "no answer from $url" >&2
  return 1
}

# lab_serve SERVER_NS CLIENT_NS ADDRESS: nginx (config "nginx-lab") and an iperf3 server on ADDRESS in SERVER_NS,
# once nginx answers from CLIENT_NS.
lab_serve() {
  if [ "$BACKEND" = php ]; then php_serve "$1" || return 1; fi
  nginx_conf nginx-lab "$3" 443
  ip netns exec "$1" nginx -p "$WORK/nginx-lab" -c "$WORK/nginx-lab/nginx.conf" -g 'daemon off;' &
  PIDS+=($!)
  ip netns exec "$1" iperf3 -s -B "$3" >"$WORK/iperf3-server.log" 2>&1 &
  PIDS+=($!)
  wait_https ip netns exec "$2" "https://$3/empty.php"
}

# Refuses to run beside another netlab user (the namespace names are fixed).
lab_free() {
  if ip netns list | grep -qE '^st-(srv|cli|far|near)\b'; then
    echo "the netlab namespaces exist already (another run?); not touching them" >&2
    return 1
  fi
}

# lab_up [VAR=VALUE...]: netlab with these settings (RATE, DELAY_MS, LIMIT, RATE_DL, RATE_UL, LOSS_PPM).
lab_up() {
  env NETLAB_RUN="$WORK/netlab" "$@" "$NETLAB/up.sh" >"$WORK/up.log"
  LAB_UP=1
}

# lab_hosts_up: a host behind each end of the link, st-far (198.19.1.2, behind st-srv) and st-near (198.19.2.2,
# behind st-cli), the ends forwarding between them. A sender beside the bottleneck keeps its packets counted as its
# own while they wait in the shaper's queue (the veth keeps the socket on them), so TCP Small Queues holds each flow
# to a few kilobytes of queue and no buffer ever fills; one hop away, the forwarding end releases them first, as a
# real router does.
lab_hosts_up() {
  ip netns add st-far
  ip netns add st-near
  HOSTS_UP=1
  ip link add far-gw netns st-srv type veth peer name far netns st-far
  ip link add near-gw netns st-cli type veth peer name near netns st-near
  ip -n st-srv addr add 198.19.1.1/24 dev far-gw
  ip -n st-far addr add 198.19.1.2/24 dev far
  ip -n st-cli addr add 198.19.2.1/24 dev near-gw
  ip -n st-near addr add 198.19.2.2/24 dev near
  local pair
  for pair in "st-srv far-gw" "st-far far" "st-cli near-gw" "st-near near"; do
    set -- $pair
    ip -n "$1" link set lo up
    ip -n "$1" link set "$2" up
  done
  ip -n st-far route add default via 198.19.1.1
  ip -n st-near route add default via 198.19.2.1
  ip -n st-cli route add 198.19.1.0/24 via 198.18.0.1
  ip -n st-srv route add 198.19.2.0/24 via 198.18.0.2
  ip netns exec st-cli sysctl -qw net.ipv4.ip_forward=1
  ip netns exec st-srv sysctl -qw net.ipv4.ip_forward=1
}

lab_down() {
  if [ "$HOSTS_UP" = 1 ]; then
    ip netns del st-far 2>/dev/null || true
    ip netns del st-near 2>/dev/null || true
    HOSTS_UP=0
  fi
  if [ "$LAB_UP" = 1 ]; then
    NETLAB_RUN="$WORK/netlab" "$NETLAB/down.sh" >/dev/null 2>&1 || true
    LAB_UP=0
  fi
}
