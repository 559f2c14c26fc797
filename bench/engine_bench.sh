#!/usr/bin/env bash
# The measurement engine against peers measured in the same run (run as root, one benchmark at a time):
#
#   accuracy  nimbrel-cli test --json on a shaped link (netlab: two network namespaces, tbf rate and buffer, a
#             one-way delay) against iperf3's goodput on the same link, download and upload, per link profile.
#   matrix    the same comparison over a matrix of links (clean, lossy, asymmetric, long and fat, slow), each with BBR
#             and with reno as the namespaces' congestion control; iperf3 with as many streams as the phase has
#             workers, once beside each nimbrel run; the kernel's retransmissions per phase. CELLS picks a subset,
#             so the matrix can run in pieces (rows measured earlier stay in RESULTS.md).
#   loopback  download throughput, CPU seconds per GB and peak RSS of nimbrel-cli test against curl --parallel
#             with the same number of connections fetching the same resource for the same time; then the
#             resident set over repeated measurements in one process.
#
# nginx with TLS serves a static incompressible file as garbage.php and answers POSTs to empty.php.
# Prints the tables and replaces its own subsections of the "## Measurement engine" section of bench/RESULTS.md.
#
#   bench/engine_bench.sh [accuracy|matrix|loopback|all]
#
# Environment: NETLAB (the netlab scripts; default: ../shared/tools/netlab beside the repository), BUILD (release
# build folder, default build/engine-rel), PROFILES ("RATE_MBIT:RTT_MS ...", default "50:40 500:10"),
# CONNECTIONS (32), PHASE_SECONDS (10), FILE_MIB (30), ACCURACY_RUNS (3 per link), REPEAT_RUNS (5),
# CELLS ("LINK:CC ...", LINK one of clean loss asym bdp slow, CC bbr or reno; default all ten), BACKEND ("nginx":
# the static file; "php": PHP scripts behind php-fpm, as a LibreSpeed-style server runs them, reported in
# subsections of their own; accuracy and matrix only).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
WHAT="${1:-all}"
case "$WHAT" in accuracy|matrix|loopback|all) ;; *) echo "usage: $0 [accuracy|matrix|loopback|all]" >&2; exit 2 ;; esac
NETLAB="${NETLAB:-$ROOT/../shared/tools/netlab}"
BUILD="${BUILD:-build/engine-rel}"
PROFILES="${PROFILES:-50:40 500:10}"
CONNECTIONS="${CONNECTIONS:-32}"
PHASE="${PHASE_SECONDS:-10}"
FILE_MIB="${FILE_MIB:-30}"
REPEAT_RUNS="${REPEAT_RUNS:-5}"
RUNS="${ACCURACY_RUNS:-3}"
CELLS="${CELLS:-clean:bbr clean:reno loss:bbr loss:reno asym:bbr asym:reno bdp:bbr bdp:reno slow:bbr slow:reno}"
WARMUP=2  # the engine's warm-up for phases of 6.67 s and longer; peers skip the same span

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespaces, traffic shaping)" >&2; exit 2; }
for tool in nginx iperf3 curl openssl python3 ip tc pgrep iptables-legacy; do
  command -v "$tool" >/dev/null || { echo "$tool is required" >&2; exit 2; }
done
if [ "$WHAT" != loopback ]; then
  [ -x "$NETLAB/up.sh" ] || { echo "no netlab scripts at $NETLAB (set NETLAB)" >&2; exit 2; }
  lab_free || exit 2
fi
case "$BACKEND" in
  nginx) SUFFIX="" SERVED="nginx with TLS serves a ${FILE_MIB}-MiB random file as \`garbage.php\` and answers POSTs to \`empty.php\`" ;;
  php)
    [ "$WHAT" = accuracy ] || [ "$WHAT" = matrix ] || { echo "BACKEND=php measures accuracy or matrix" >&2; exit 2; }
    "$ROOT/scripts/install-deps" --bench >&2
    SUFFIX=", PHP backend"
    SERVED="nginx with TLS hands \`garbage.php\` and \`empty.php\` to PHP 8.2 scripts under php-fpm (the download: \`ckSize\` MiB of random bytes written a MiB at a time with no length, so chunked; the upload read through to its end)" ;;
  *) echo "BACKEND is nginx or php" >&2; exit 2 ;;
esac

echo "building nimbrel-cli and bench_engine_repeat in $BUILD (release)"
cmake --preset release -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target nimbrel-cli bench_engine_repeat >/dev/null
CLI="$ROOT/$BUILD/src/cli/nimbrel-cli"
REPEAT="$ROOT/$BUILD/bench/bench_engine_repeat"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/nbl-engine-bench-XXXXXX")"
LO_UP=0
cleanup() {
  stop_all
  lab_down
  if [ "$LO_UP" = 1 ]; then ip netns del "$LO_NS" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- certificates, payload and nginx --------------------------------------------------------------------------
mkdir -p "$WORK/app"
bench_cert 198.18.0.1 127.0.0.1
bench_payload "$FILE_MIB"

LO_NS=nbl-bench-lo
# A sampler that runs inside $LO_NS. Started before the client (so its own start-up cannot delay the window), it
# takes the client's PID from a file, optionally waits for a line in a file, then samples the client at the start
# and end of the window: "seconds cpu_seconds bytes_sent_by_server peak_rss_kib". Bytes are what the server
# port sent (an iptables counter of that namespace), so every client is counted alike; each sample is stamped at
# the middle of its counter read.
cat >"$WORK/sampler.py" <<'PY'
import os, subprocess, sys, time
ready, pidfile, port, warmup, window, child = sys.argv[1:7]
warmup, window = float(warmup), float(window)
trigger = sys.argv[7:9]
tck = os.sysconf("SC_CLK_TCK")
open(ready, "w").close()
while not os.path.exists(pidfile) or not open(pidfile).read().strip():
    time.sleep(0.002)
pid = open(pidfile).read().strip()
if child == "1":  # the client runs under /usr/bin/time
    while not (kids := open(f"/proc/{pid}/task/{pid}/children").read().split()):
        time.sleep(0.002)
    pid = kids[0]
def sample():
    t0 = time.monotonic()
    out = subprocess.run(["iptables-legacy", "-L", "OUTPUT", "-v", "-x", "-n"], capture_output=True, text=True).stdout
    t1 = time.monotonic()
    sent = next(int(l.split()[1]) for l in out.splitlines() if f"spt:{port}" in l)
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = (int(stat[11]) + int(stat[12])) / tck
    hwm = next(l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmHWM:"))
    return f"{(t0 + t1) / 2:.4f} {cpu:.3f} {sent} {hwm}"
if trigger:
    path, text = trigger
    while not (os.path.exists(path) and any(l.startswith(text) for l in open(path, encoding="utf-8", errors="replace"))):
        time.sleep(0.005)
start = time.monotonic()
time.sleep(max(0.0, start + warmup - time.monotonic()))
first = sample()
time.sleep(max(0.0, start + warmup + window - time.monotonic()))
print(first)
print(sample())
PY

# start_sampler NAME ARGS...: the sampler in the background, returned once it runs; its output goes to NAME.samples.
start_sampler() {
  local name="$1"
  shift
  rm -f "$WORK/$name.ready" "$WORK/$name.pid"
  ip netns exec "$LO_NS" python3 "$WORK/sampler.py" "$WORK/$name.ready" "$WORK/$name.pid" "$@" >"$WORK/$name.samples" &
  SAMPLER_PID=$!
  PIDS+=($SAMPLER_PID)
  for _ in $(seq 1 3000); do [ -e "$WORK/$name.ready" ] && return 0; sleep 0.01; done
  echo "the sampler did not start" >&2
  return 1
}

SECTION_ACCURACY=""
SECTION_MATRIX=""
SECTION_LOOPBACK=""

# --- accuracy on shaped links ---------------------------------------------------------------------------------
run_accuracy() {
  local rows=() profile rate rtt delay limit burst load_start
  load_start="$(cut -d' ' -f1 /proc/loadavg)"
  for profile in $PROFILES; do
    rate="${profile%%:*}"
    rtt="${profile##*:}"
    delay=$((rtt / 2))
    limit="$((rate * 625 / 100))kb"  # 50 ms of the rate
    burst="$((rate > 100 ? 64 : 16))kb"
    echo "accuracy: $rate Mbit/s, $rtt ms RTT, buffer $limit"
    lab_up RATE="${rate}mbit" DELAY_MS="$delay" LIMIT="$limit" BURST="$burst"
    lab_serve st-srv st-cli 198.18.0.1
    sleep 0.5

    local measured=$((PHASE - WARMUP))
    timeout 120 ip netns exec st-cli iperf3 -c 198.18.0.1 -P 4 -O "$WARMUP" -t "$measured" -R -J \
      >"$WORK/iperf-dl.json"
    timeout 120 ip netns exec st-cli iperf3 -c 198.18.0.1 -P 4 -O "$WARMUP" -t "$measured" -J >"$WORK/iperf-ul.json"
    local k
    for k in $(seq 1 "$RUNS"); do
      timeout 180 ip netns exec st-cli env NBL_CA_BUNDLE="$CA" LOCALAPPDATA="$WORK/app" \
        "$CLI" test --server https://198.18.0.1 --seconds "$PHASE" --json >"$WORK/nbl.$k.json" 2>"$WORK/nbl.err" ||
        { cat "$WORK/nbl.err" >&2; return 1; }
    done

    rows+=("$(python3 - "$rate" "$rtt" "$WORK/iperf-dl.json" "$WORK/iperf-ul.json" "$WORK"/nbl.*.json <<'PY'
import json, statistics, sys
rate, rtt, dl_path, ul_path, *runs = sys.argv[1:]
goodput = lambda p: json.load(open(p))["end"]["sum_received"]["bits_per_second"] / 1e6
records = [json.load(open(p)) for p in runs]
idl, iul = goodput(dl_path), goodput(ul_path)
def cells(key, ref):
    v = [r[key] for r in records]
    m = statistics.median(v)
    return f"{m:.1f} ({min(v):.1f}–{max(v):.1f}) | {m / ref:.3f} ({min(v) / ref:.3f}–{max(v) / ref:.3f})"
ping = statistics.median(r["ping"] for r in records)
print(f"| {rate} Mbit/s, {rtt} ms | {idl:.1f} | {cells('dl', idl)} | {iul:.1f} | {cells('ul', iul)} | {ping:.1f} |")
PY
)")
    rm -f "$WORK"/nbl.*.json
    stop_all
    lab_down
  done
  SECTION_ACCURACY="$(cat <<TXT
### Accuracy on shaped links${SUFFIX}

Link: \`netlab\` (two network namespaces; each direction tbf at the rate with a 50-ms buffer, then a fixed one-way
delay of RTT/2). ${SERVED}. Reference: iperf3 goodput (4 streams, the first ${WARMUP} s omitted, ${measured} s measured) on the same link
in the same run; nimbrel: \`nimbrel-cli test --json --seconds ${PHASE}\` with the default workers (32 down, 24 up),
${RUNS} runs per link: median (lowest–highest).
Target: each ratio within 0.97 … 1.03. Load average of the shared machine: ${load_start} at the start,
$(cut -d' ' -f1 /proc/loadavg) at the end.

| link | iperf3 down | nimbrel down | ratio | iperf3 up | nimbrel up | ratio | ping ms |
|---|---|---|---|---|---|---|---|
$(printf '%s\n' "${rows[@]}")
TXT
)"
  echo
  echo "$SECTION_ACCURACY"
}

# --- accuracy over a matrix of links ---------------------------------------------------------------------------
# tcp_counts NS: "segments_sent retransmitted" of the namespace's TCP so far.
tcp_counts() {
  ip netns exec "$1" awk '/^Tcp:/ { if (!h) { for (i = 1; i <= NF; i++) c[$i] = i; h = 1 } else print $c["OutSegs"], $c["RetransSegs"] }' \
    /proc/net/snmp
}

# matrix_cell LINK CC: one row pair (down, up) into $WORK/matrix.rows.
matrix_cell() {
  local link="$1" cc="$2" dl ul rtt loss
  case "$link" in
    clean) dl=100 ul=100 rtt=20 loss=0 ;;
    loss) dl=100 ul=100 rtt=20 loss=5000 ;;
    asym) dl=300 ul=20 rtt=16 loss=0 ;;  # the lab's delay is whole milliseconds each way: 16 ms for 15
    bdp) dl=1000 ul=1000 rtt=100 loss=0 ;;
    slow) dl=10 ul=10 rtt=60 loss=0 ;;
    *) echo "unknown link $link" >&2; return 2 ;;
  esac
  case "$cc" in bbr|reno) ;; *) echo "unknown congestion control $cc" >&2; return 2 ;; esac
  local top=$((dl > ul ? dl : ul)) load_start
  load_start="$(cut -d' ' -f1 /proc/loadavg)"
  echo "matrix: $link ($dl/$ul Mbit/s, $rtt ms, loss $loss ppm), $cc"
  lab_up RATE_DL="${dl}mbit" RATE_UL="${ul}mbit" DELAY_MS=$((rtt / 2)) LOSS_PPM="$loss" \
    LIMIT="$((top * 625 / 100))kb" BURST="$((top > 100 ? 64 : 16))kb"
  local ns
  for ns in st-srv st-cli; do ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control="$cc"; done
  lab_serve st-srv st-cli 198.18.0.1
  sleep 0.5

  local measured=$((PHASE - WARMUP)) k dir
  rm -f "$WORK"/m.*
  for k in $(seq 1 "$RUNS"); do
    # iperf3 with the phase's worker counts (32 down, 24 up); the sender's namespace counts its retransmissions.
    for dir in dl ul; do
      local streams=24 flag="" sender=st-cli
      [ "$dir" = dl ] && streams=32 flag=-R sender=st-srv
      tcp_counts "$sender" >"$WORK/m.iperf-$dir.$k.before"
      timeout 120 ip netns exec st-cli iperf3 -c 198.18.0.1 -P "$streams" $flag -O "$WARMUP" -t "$measured" -J \
        >"$WORK/m.iperf-$dir.$k.json"
      tcp_counts "$sender" >"$WORK/m.iperf-$dir.$k.after"
    done
    tcp_counts st-srv >"$WORK/m.nbl-dl.$k.before"
    tcp_counts st-cli >"$WORK/m.nbl-ul.$k.before"
    timeout 180 ip netns exec st-cli env NBL_CA_BUNDLE="$CA" LOCALAPPDATA="$WORK/app" \
      "$CLI" test --server https://198.18.0.1 --seconds "$PHASE" --json >"$WORK/m.nbl.$k.json" 2>"$WORK/nbl.err" ||
      { cat "$WORK/nbl.err" >&2; return 1; }
    tcp_counts st-srv >"$WORK/m.nbl-dl.$k.after"
    tcp_counts st-cli >"$WORK/m.nbl-ul.$k.after"
    # KEEP_JSON: a folder that keeps each run's --json (its connection counts say how many requests reused one)
    # and iperf3's (its streams' intervals say which streams carried what).
    if [ -n "${KEEP_JSON:-}" ]; then
      mkdir -p "$KEEP_JSON"
      cp "$WORK/m.nbl.$k.json" "$KEEP_JSON/$link-$cc-$k.json"
      for dir in dl ul; do cp "$WORK/m.iperf-$dir.$k.json" "$KEEP_JSON/$link-$cc-$k.iperf-$dir.json"; done
    fi
  done
  stop_all
  lab_down
  python3 - "$WORK" "$RUNS" "$link" "$cc" "$dl" "$ul" "$rtt" "$loss" "$load_start" "$(cut -d' ' -f1 /proc/loadavg)" \
    >>"$WORK/matrix.rows" <<'PY'
import json, statistics, sys
work, runs, link, cc, dl, ul, rtt, loss, load_start, load_end = sys.argv[1:]
runs = range(1, int(runs) + 1)
def retrans(name, k):
    a = list(map(int, open(f"{work}/m.{name}.{k}.before").read().split()))
    b = list(map(int, open(f"{work}/m.{name}.{k}.after").read().split()))
    sent = b[0] - a[0]
    return 100.0 * (b[1] - a[1]) / sent if sent > 0 else 0.0
label = {"clean": "clean", "loss": "0.5 % loss", "asym": "asymmetric", "bdp": "high BDP", "slow": "slow"}[link]
for d, key, rate in (("dl", "dl", dl), ("ul", "ul", ul)):
    iperf = [json.load(open(f"{work}/m.iperf-{d}.{k}.json"))["end"]["sum_received"]["bits_per_second"] / 1e6
             for k in runs]
    nbl = [json.load(open(f"{work}/m.nbl.{k}.json"))[key] for k in runs]
    ratios = [n / i for n, i in zip(nbl, iperf)]
    ceiling = float(rate) * 1448 / 1514
    ir = statistics.median(retrans(f"iperf-{d}", k) for k in runs)
    nr = statistics.median(retrans(f"nbl-{d}", k) for k in runs)
    direction = "down" if d == "dl" else "up"
    print(f"| {label} {dl}/{ul} Mbit/s {rtt} ms | {cc} | {direction} | {ceiling:.1f} | "
          f"{statistics.median(iperf):.2f} ({min(iperf):.2f}–{max(iperf):.2f}) | {ir:.2f} | "
          f"{statistics.median(nbl):.2f} ({min(nbl):.2f}–{max(nbl):.2f}) | {nr:.2f} | "
          f"{statistics.median(ratios):.3f} ({min(ratios):.3f}–{max(ratios):.3f}) | {load_start}–{load_end} |")
PY
  tail -n 2 "$WORK/matrix.rows"
}

run_matrix() {
  local cell
  : >"$WORK/matrix.rows"
  for cell in $CELLS; do matrix_cell "${cell%%:*}" "${cell##*:}"; done
  SECTION_MATRIX="$(cat "$WORK/matrix.rows")"
}

# --- loopback throughput, CPU per GB and memory ---------------------------------------------------------------
run_loopback() {
  local load_start
  load_start="$(cut -d' ' -f1 /proc/loadavg)"
  if ip netns list | grep -q "^$LO_NS\\b"; then
    echo "namespace $LO_NS exists already (another run?); not touching it" >&2
    return 1
  fi
  ip netns add "$LO_NS"
  LO_UP=1
  ip -n "$LO_NS" link set lo up
  local port=8443 in_ns=(ip netns exec "$LO_NS")
  "${in_ns[@]}" iptables-legacy -A OUTPUT -p tcp --sport "$port"
  nginx_conf "nginx-lo" 127.0.0.1 "$port"
  "${in_ns[@]}" nginx -p "$WORK/nginx-lo" -c "$WORK/nginx-lo/nginx.conf" -g 'daemon off;' &
  PIDS+=($!)
  local base="https://127.0.0.1:$port"
  wait_https "${in_ns[@]}" "$base/empty.php"
  # The window ends 0.3 s before the phase does: the client's status line may reach the sampler that late.
  local measured
  measured="$(awk -v p="$PHASE" -v w="$WARMUP" 'BEGIN { print p - w - 0.3 }')"
  echo "loopback: $CONNECTIONS connections, ${measured}-s window after ${WARMUP} s"

  # curl: the same resource over and over with CONNECTIONS transfers at a time, sampled over the same window.
  local i
  for i in $(seq 1 4000); do
    printf 'url = "%s/garbage.php?ckSize=30&n=%d"\noutput = "/dev/null"\n' "$base" "$i"
  done >"$WORK/curl.cfg"
  start_sampler curl "$port" "$WARMUP" "$measured" 0
  # The engine's cipher order, so both decrypt the same AES-128-GCM.
  "${in_ns[@]}" curl --http1.1 --parallel --parallel-immediate --parallel-max "$CONNECTIONS" --no-progress-meter \
    --tls13-ciphers TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256 \
    --cacert "$CA" -K "$WORK/curl.cfg" 2>/dev/null &
  local curl_pid=$!
  PIDS+=($curl_pid)
  echo "$curl_pid" >"$WORK/curl.pid"
  wait "$SAMPLER_PID"
  stop_pid "$curl_pid"
  local c1 c2
  c1="$(sed -n 1p "$WORK/curl.samples")"
  c2="$(sed -n 2p "$WORK/curl.samples")"

  # nimbrel-cli: the download phase's window is sampled the same way, timed from its own status lines.
  start_sampler nbl "$port" "$WARMUP" "$measured" 1 "$WORK/nbl.err" "Скачивание"
  "${in_ns[@]}" /usr/bin/time -f '%M' -o "$WORK/nbl.maxrss" env NBL_CA_BUNDLE="$CA" LOCALAPPDATA="$WORK/app" \
    "$CLI" test --server "$base" --seconds "$PHASE" --threads "$CONNECTIONS" --json >"$WORK/nbl.json" \
    2>"$WORK/nbl.err" &
  local time_pid=$!
  PIDS+=($time_pid)
  echo "$time_pid" >"$WORK/nbl.pid"
  wait "$SAMPLER_PID"
  local n1 n2
  n1="$(sed -n 1p "$WORK/nbl.samples")"
  n2="$(sed -n 2p "$WORK/nbl.samples")"
  wait "$time_pid" || { cat "$WORK/nbl.err" >&2; return 1; }

  echo "repeated measurements in one process ($REPEAT_RUNS × 4-s phases)"
  "${in_ns[@]}" env NBL_CA_BUNDLE="$CA" "$REPEAT" "$base" "$REPEAT_RUNS" 4 >"$WORK/repeat.txt"
  stop_all
  ip netns del "$LO_NS"
  LO_UP=0

  SECTION_LOOPBACK="$(python3 - "$c1" "$c2" "$n1" "$n2" "$(cat "$WORK/nbl.maxrss")" "$WORK/nbl.json" \
      "$WORK/repeat.txt" "$CONNECTIONS" "$measured" "$FILE_MIB" "$load_start" "$(cut -d' ' -f1 /proc/loadavg)" <<'PY'
import json, sys
c1, c2, n1, n2 = (list(map(float, a.split())) for a in sys.argv[1:5])
nbl_maxrss = int(sys.argv[5])
record = json.load(open(sys.argv[6]))
repeat = [l.split() for l in open(sys.argv[7]).read().splitlines()[1:]]
conns, measured, mib, load_start, load_end = sys.argv[8:13]

def figures(a, b):
    secs, cpu, data = b[0] - a[0], b[1] - a[1], b[2] - a[2]
    return data * 8 / secs / 1e6, cpu / (data / 1e9), secs
c_rate, c_cpu, c_secs = figures(c1, c2)
n_rate, n_cpu, n_secs = figures(n1, n2)
c_rss, n_rss = c2[3] / 1024, nbl_maxrss / 1024
print("### Loopback throughput, CPU and memory\n")
print(f"Download from nginx (TLS, {mib}-MiB file) on the loopback of a private network namespace, {conns} connections.")
print(f"Each client is sampled over the same {measured}-s window after a 2-s start: bytes the server port sent, and user")
print("+ system CPU of the client process. Both negotiate TLS 1.3 with AES-128-GCM (curl is given the engine's")
print("cipher order). curl runs all its transfers on one thread and keeps its connections alive; the engine runs one")
print("thread per worker and keeps a worker's connection for its next request when the answer allows. Peak RSS of nimbrel-cli")
print("is of the whole run (download with 32 workers, then upload with 24); of curl, at the end of its window.")
print(f"Load average of the shared machine: {load_start} at the start, {load_end} at the end.")
print("Targets: nimbrel ≥ curl in Mbit/s, ≤ curl and ≤ 0.50 in CPU s/GB, peak RSS < 120 MiB.\n")
print("| client | Mbit/s | CPU s/GB | peak RSS MiB |")
print("|---|---|---|---|")
print(f"| curl --parallel ({conns}) | {c_rate:.0f} | {c_cpu:.2f} | {c_rss:.1f} |")
print(f"| nimbrel-cli test ({conns} workers) | {n_rate:.0f} | {n_cpu:.2f} | {n_rss:.1f} |")
print(f"| ratio nimbrel / curl | {n_rate / c_rate:.3f} | {n_cpu / c_cpu:.3f} | |")
print(f"\nnimbrel-cli's own result for that run: download {record['dl']:.0f} Mbit/s, upload {record['ul']:.0f} Mbit/s.\n")
print("Repeated measurements in one process (bench_engine_repeat, 4-s phases):\n")
print("| run | down Mbit/s | up Mbit/s | RSS after run MiB | peak RSS MiB |")
print("|---|---|---|---|---|")
for run, dl, ul, rss, hwm in repeat:
    print(f"| {run} | {float(dl):.0f} | {float(ul):.0f} | {int(rss) / 1024:.1f} | {int(hwm) / 1024:.1f} |")
PY
)"
  echo
  echo "$SECTION_LOOPBACK"
}

case "$WHAT" in
  accuracy) run_accuracy ;;
  matrix) run_matrix ;;
  loopback) run_loopback ;;
  all) run_accuracy; run_matrix; run_loopback ;;
esac

# --- bench/RESULTS.md: replace this script's subsections, keep everything else ----------------------------------
MACHINE="$(python3 - <<'PY'
import os, platform
cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
print(f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}")
PY
)"
VERSIONS="$(nginx -v 2>&1 | sed 's/.*version: //'), $(iperf3 --version | head -n1 | cut -d' ' -f1-2), $(curl --version | head -n1 | cut -d' ' -f1-2)"
SECTION_ACCURACY="$SECTION_ACCURACY" SECTION_MATRIX="$SECTION_MATRIX" SECTION_LOOPBACK="$SECTION_LOOPBACK" \
  SUFFIX="$SUFFIX" SERVED="$SERVED" \
  python3 - "$ROOT/bench/RESULTS.md" "$MACHINE" "$VERSIONS" "$(date -u +%Y-%m-%d)" "$PHASE" "$WARMUP" "$RUNS" <<'PY'
import os, re, sys
path, machine, versions, day, phase, warmup, runs = sys.argv[1:]
measured = int(phase) - int(warmup)
suffix, served = os.environ["SUFFIX"], os.environ["SERVED"]
MATRIX = "### Accuracy matrix" + suffix
matrix_head = f"""{MATRIX}

Links: `netlab` with separate rates down and up, a tbf buffer of 50 ms of the faster direction, the one-way delay
RTT/2 and random loss of arriving packets in both directions; the namespaces' congestion control is BBR or reno.
{served}. Reference: iperf3 goodput with as many streams as the phase has workers (32 down, 24 up), the first {warmup} s
omitted and {measured} s measured, run beside each nimbrel run on the same link; ceiling: rate × 1448 / 1514.
nimbrel: `nimbrel-cli test --json --seconds {phase}`, {runs} runs; median (lowest–highest) of the speeds and of
the per-run ratio nimbrel / iperf3. Retransmitted: the median share of the segments the sending side's kernel sent
during the run that were retransmissions (nginx's namespace for down, the client's for up). Load: the load average
of the shared machine at the start and end of the cell. Target: each ratio within 0.99 … 1.01.

| link | cc | direction | ceiling Mbit/s | iperf3 Mbit/s | iperf3 retr. % | nimbrel Mbit/s | nimbrel retr. % | ratio | load |
|---|---|---|---|---|---|---|---|---|---|"""
LABELS = ("clean", "0.5 % loss", "asymmetric", "high BDP", "slow")
ORDER = [(l, c, d) for l in LABELS for c in ("bbr", "reno") for d in ("down", "up")]
def row_key(row):
    cells = [c.strip() for c in row.strip().strip("|").split("|")]
    return (next((l for l in LABELS if cells[0].startswith(l)), cells[0]), cells[1], cells[2])
def matrix(old_section, fresh_rows):
    rows = {}
    for text in (old_section, fresh_rows):
        for line in text.splitlines():
            if line.startswith("| ") and not line.startswith("| link") and " | " in line:
                rows[row_key(line)] = line
    table = [rows[k] for k in ORDER if k in rows]
    return matrix_head + "\n" + "\n".join(table) if table else ""

try:
    text = open(path).read()
except FileNotFoundError:
    text = "# Benchmark results\n"
head = "## Measurement engine"
start = text.find(head)
if start < 0:
    before, old, after = text.rstrip("\n") + "\n\n", "", ""
else:
    nxt = re.search(r"^## ", text[start + len(head):], re.M)
    end = start + len(head) + nxt.start() if nxt else len(text)
    before, old, after = text[:start], text[start:end], text[end:]
# Subsections in their order; ours are replaced when measured, any other (notes, analyses) is kept as it is.
parts = [(m.group(1), m.group(0).strip()) for m in re.finditer(r"^(### [^\n]*)\n.*?(?=^### |\Z)", old, re.S | re.M)]
fresh = {"### Accuracy on shaped links" + suffix: os.environ["SECTION_ACCURACY"].strip(),
         "### Loopback throughput, CPU and memory": os.environ["SECTION_LOOPBACK"].strip()}
old_matrix = next((t for title, t in parts if title == MATRIX), "")
if os.environ["SECTION_MATRIX"].strip():
    fresh[MATRIX] = matrix(old_matrix, os.environ["SECTION_MATRIX"])
body = [head, "", f"Measured {day} on {machine}; release build; {versions}. Script: `bench/engine_bench.sh`.", ""]
seen = set()
for title, t in parts:
    body += [fresh.get(title) or t, ""]
    seen.add(title)
for title, t in fresh.items():
    if title not in seen and t:
        body += [t, ""]
open(path, "w").write(before + "\n".join(body) + ("\n" + after.lstrip("\n") if after else ""))
PY
echo
echo "bench/RESULTS.md: section \"Measurement engine\" updated"
