#!/usr/bin/env bash
# Downloads over 32 parallel TLS connections on loopback from nimbrel-devservice's download resource and from
# nginx serving a static file of the same size, in the same run, and prints both figures and their ratio.
# Like the measurement engine, every request uses a new connection. The client (curl) is the same for both.
#
#   bench/devservice_vs_nginx.sh [path/to/nimbrel-devservice]
#
# Environment: CONNECTIONS (32), SECONDS_PER_PEER (10), FILE_MIB (16), ROUNDS (2). The peers take turns, ROUNDS
# times each, so a change in the machine's load during the run affects both alike. Use an optimised build of the
# service (the release preset); the dev preset's sanitizers make it several times slower.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SERVICE="${1:-${NBL_DEVSERVICE:-$ROOT/build/release/tools/devservice/nimbrel-devservice}}"
CONNECTIONS="${CONNECTIONS:-32}"
DURATION="${SECONDS_PER_PEER:-10}"
FILE_MIB="${FILE_MIB:-16}"
ROUNDS="${ROUNDS:-2}"

if [ ! -x "$SERVICE" ]; then
  echo "no nimbrel-devservice at $SERVICE; build it (cmake --preset release && cmake --build build/release" \
       "--target nimbrel-devservice) or pass its path" >&2
  exit 2
fi
for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is required" >&2; exit 2; }
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/nbl-bench-XXXXXX")"
SERVICE_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# --- the dev service -------------------------------------------------------------------------------------------
"$SERVICE" --data "$WORK/service" --port 0 --measure-ports 1 >"$WORK/service.log" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 1 200); do
  [ -s "$WORK/service.log" ] && break
  sleep 0.05
done
READY="$(head -n 1 "$WORK/service.log")"
MEASURE_PORT="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["measure_ports"][0])' "$READY")"
CA="$WORK/service/ca.pem"

# --- nginx with the same certificate, serving a static file of the same size ----------------------------------
mkdir -p "$WORK/nginx/html" "$WORK/nginx/logs" "$WORK/nginx/tmp"
head -c "$((FILE_MIB * 1024 * 1024))" /dev/urandom >"$WORK/nginx/html/file.bin"
chmod -R a+rX "$WORK"
NGINX_PORT="$(free_port)"
NGINX_USER=""
[ "$(id -u)" -eq 0 ] && NGINX_USER="user root;"
cat >"$WORK/nginx/nginx.conf" <<CONF
$NGINX_USER
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 30;
  client_body_temp_path $WORK/nginx/tmp;
  proxy_temp_path $WORK/nginx/tmp;
  fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp;
  scgi_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $WORK/service/server.pem;
    ssl_certificate_key $WORK/service/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $WORK/nginx/html;
    location / { add_header Cache-Control "no-store"; }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null --cacert "$CA" "https://127.0.0.1:$NGINX_PORT/file.bin" && break
  sleep 0.05
done

# One worker: new connection per download until the deadline; prints the bytes it received.
worker() {
  local url="$1" deadline="$2" total=0 got
  while [ "$(date +%s%N)" -lt "$deadline" ]; do
    got="$(curl -s -o /dev/null --cacert "$CA" -w '%{size_download}' "$url" || true)"
    total=$((total + ${got:-0}))
  done
  echo "$total"
}

# Runs CONNECTIONS workers against a URL; prints "seconds bytes".
measure() {
  local url="$1" start end deadline bytes=0 pids=() i
  start="$(date +%s%N)"
  deadline=$((start + DURATION * 1000000000))
  for i in $(seq 1 "$CONNECTIONS"); do
    worker "$url" "$deadline" >"$WORK/worker.$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  end="$(date +%s%N)"
  for i in $(seq 1 "$CONNECTIONS"); do bytes=$((bytes + $(cat "$WORK/worker.$i"))); done
  echo "$(((end - start) / 1000000)) $bytes"
}

SVC_MS=0 SVC_BYTES=0 NGX_MS=0 NGX_BYTES=0
for _ in $(seq 1 "$ROUNDS"); do
  read -r ms bytes <<<"$(measure "https://127.0.0.1:$MEASURE_PORT/garbage.php?ckSize=$FILE_MIB")"
  SVC_MS=$((SVC_MS + ms)) SVC_BYTES=$((SVC_BYTES + bytes))
  read -r ms bytes <<<"$(measure "https://127.0.0.1:$NGINX_PORT/file.bin")"
  NGX_MS=$((NGX_MS + ms)) NGX_BYTES=$((NGX_BYTES + bytes))
done

python3 - "$CONNECTIONS" "$FILE_MIB" "$ROUNDS" "$SVC_MS" "$SVC_BYTES" "$NGX_MS" "$NGX_BYTES" <<'PY'
import os, platform, sys
conns, mib, rounds, svc_ms, svc_bytes, ngx_ms, ngx_bytes = map(int, sys.argv[1:])
def gbps(b, ms): return b * 8 / (ms / 1000) / 1e9
cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
print(f"machine: {cpu}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}")
print(f"{conns} connections on loopback, TLS, a new connection per {mib} MiB download, curl as the client, "
      f"{rounds} alternating rounds per peer\n")
print(f"{'peer':<34}{'seconds':>9}{'MiB moved':>12}{'Gbit/s':>9}")
rows = [("nimbrel-devservice garbage.php", svc_ms, svc_bytes), ("nginx static file", ngx_ms, ngx_bytes)]
for name, ms, b in rows:
    print(f"{name:<34}{ms / 1000:>9.1f}{b / 2**20:>12.0f}{gbps(b, ms):>9.2f}")
ratio = gbps(svc_bytes, svc_ms) / gbps(ngx_bytes, ngx_ms) if ngx_bytes else float("nan")
print(f"\nratio devservice / nginx: {ratio:.2f} (target: at least 0.50)")
PY
