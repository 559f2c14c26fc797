#!/bin/sh
# The pattern program against nginx over loopback: natively, and under Wine on all processors and on two, with
# and without the per-record work. One line per run: the program's figures, wineserver's CPU seconds during
# the run and the load average at its start.
#   run.sh [SECONDS] [REPEATS]      (needs nginx, MinGW-w64, Wine; WINE= names the loader if not wine64/wine)
set -e
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-4}
repeats=${2:-2}
work=$(mktemp -d /tmp/nbl-wine-threads-XXXXXX)
chmod 755 "$work"  # nginx's workers run as another user
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  # Ends every process of the prefix (services.exe and the rest would outlive a killed wineserver).
  [ -n "${server:-}" ] && { "$wineserver" -k 2>/dev/null; wait "$server" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
wineserver=${WINESERVER:-$(dirname "$wine")/wineserver}
export WINEPREFIX=${WINEPREFIX:-$work/prefix} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=d

"$here/build.sh" "$work" >/dev/null 2>&1
mkdir -p "$work/www" "$work/tmp"
truncate -s 64G "$work/www/big"  # sparse: nginx sends it from the page cache of one zero page
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<EOF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; client_max_body_size 0; location /up { return 200; } }
}
EOF
nginx -c "$work/nginx.conf" -p "$work"
# This prefix's own wineserver, kept running between the runs, so each run's share of its CPU can be read.
mkdir -p "$WINEPREFIX"
"$wineserver" -f -p 30 >/dev/null 2>&1 </dev/null &
server=$!
"$wine" wineboot -i >/dev/null 2>&1 </dev/null || true

wineserver_cpu() {
  awk '{printf "%.2f", ($14 + $15) / 100}' "/proc/$server/stat" 2>/dev/null || echo 0
}
one() {  # LABEL PIN COMMAND...
  label=$1 pin=$2
  shift 2
  load=$(cut -d' ' -f1 /proc/loadavg)
  before=$(wineserver_cpu)
  # Into a file: a Wine process started here may leave helpers behind that hold a pipe open.
  if [ -n "$pin" ]; then taskset -c "$pin" "$@" >"$work/line" </dev/null 2>/dev/null; else "$@" >"$work/line" </dev/null 2>/dev/null; fi
  after=$(wineserver_cpu)
  echo "$label pin=${pin:-all} load=$load wineserver_s=$(echo "$before $after" | awk '{printf "%.1f", $2 - $1}') $(cat "$work/line")"
}
for mode in down up; do
  path=/big
  [ "$mode" = up ] && path=/up
  for w in 0 1 2; do
    for r in $(seq "$repeats"); do
      one linux "" "$work/wine_threads" 127.0.0.1 "$port" $path $mode 32 "$seconds" $w
      one wine "" "$wine" "$work/wine_threads.exe" 127.0.0.1 "$port" $path $mode 32 "$seconds" $w
      one wine 0,1 "$wine" "$work/wine_threads.exe" 127.0.0.1 "$port" $path $mode 32 "$seconds" $w
    done
  done
done
