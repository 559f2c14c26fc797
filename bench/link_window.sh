#!/usr/bin/env bash
# Download accuracy against the bottleneck itself (run as root, alone): on one netlab link, each run of iperf3 -R
# with the phase's 32 streams and of nimbrel-cli test is traced at the bottleneck (the client's shaped ingress,
# bytes every 20 ms), and each tool's figure is set beside the bytes the link carried during that tool's own
# measured window. A ratio against iperf3 mixes the link's run-to-run swing into the figure; the ratio against the
# link's own bytes in the same window does not, so it shows whether the engine counts what the link carried.
#
#   bench/link_window.sh
#
# Environment: NETLAB, BUILD (as engine_bench.sh), RATE (1000, Mbit/s both ways), RTT_MS (100), CC (bbr or reno),
# RUNS (6), FILE_MIB (30), BACKEND (nginx or php, as engine_bench.sh), KEEP (a folder that keeps the traces, nginx's
# access log and both tools' JSON).
# nimbrel's window is the 8 s that end when the phase closes its download connections (nginx logs them all at that
# moment); iperf3's is its 8 measured seconds after the 2 omitted, from the moment the link first carries data.
# Prints one line per run and the medians; writes nothing into RESULTS.md.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
NETLAB="${NETLAB:-$ROOT/../shared/tools/netlab}"
BUILD="${BUILD:-build/engine-rel}"
RATE="${RATE:-1000}"
RTT="${RTT_MS:-100}"
CC="${CC:-bbr}"
RUNS="${RUNS:-6}"
FILE_MIB="${FILE_MIB:-30}"

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespaces, traffic shaping)" >&2; exit 2; }
[ -x "$NETLAB/up.sh" ] || { echo "no netlab scripts at $NETLAB (set NETLAB)" >&2; exit 2; }
case "$CC" in bbr|reno) ;; *) echo "CC is bbr or reno" >&2; exit 2 ;; esac
lab_free || exit 2

lab_bench link-window
OUT="$WORK/out"
mkdir -p "$OUT"

bench_cert 198.18.0.1
bench_payload "$FILE_MIB"
lab_up RATE_DL="${RATE}mbit" RATE_UL="${RATE}mbit" DELAY_MS=$((RTT / 2)) LOSS_PPM=0 \
  LIMIT="$((RATE * 625 / 100))kb" BURST="$((RATE > 100 ? 64 : 16))kb"
for ns in st-srv st-cli; do ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control="$CC"; done
if [ "$BACKEND" = php ]; then php_serve st-srv; fi
nginx_conf nginx-lab 198.18.0.1 443
# When each answer ended, to find the moment the phase closed its connections.
sed -i "s|access_log off;|log_format ends '\$msec \$status \$request_uri'; access_log $WORK/access.log ends;|" \
  "$WORK/nginx-lab/nginx.conf"
ip netns exec st-srv nginx -p "$WORK/nginx-lab" -c "$WORK/nginx-lab/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
ip netns exec st-srv iperf3 -s -B 198.18.0.1 >"$WORK/iperf3-server.log" 2>&1 &
PIDS+=($!)
wait_https ip netns exec st-cli "https://198.18.0.1/empty.php"
sleep 0.5

# The bottleneck's bytes: what the shaped ingress of the client's namespace passed on (its ifb's transmit count).
cat >"$WORK/trace.py" <<'PY'
import sys, time
path, seconds, out = f"/sys/class/net/{sys.argv[1]}/statistics/tx_bytes", float(sys.argv[2]), sys.argv[3]
end = time.time() + seconds
with open(out, "w") as f:
    while time.time() < end:
        f.write(f"{time.time():.4f} {open(path).read().strip()}\n")
        time.sleep(0.02)
PY

for k in $(seq 1 "$RUNS"); do
  echo "run $k of $RUNS"
  ip netns exec st-cli python3 "$WORK/trace.py" ifb-cli 14 "$OUT/iperf.$k.trace" &
  tracer=$!
  timeout 120 ip netns exec st-cli iperf3 -c 198.18.0.1 -P 32 -R -O 2 -t 8 -J >"$OUT/iperf.$k.json"
  wait "$tracer"
  : >"$WORK/access.log"
  ip netns exec st-cli python3 "$WORK/trace.py" ifb-cli 60 "$OUT/nbl.$k.trace" &
  tracer=$!
  timeout 180 ip netns exec st-cli env NBL_CA_BUNDLE="$CA" LOCALAPPDATA="$WORK/app" \
    "$CLI" test --server https://198.18.0.1 --seconds 10 --json >"$OUT/nbl.$k.json" 2>"$WORK/nbl.err" ||
    { cat "$WORK/nbl.err" >&2; exit 1; }
  kill "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  cp "$WORK/access.log" "$OUT/nbl.$k.access"
done

python3 - "$OUT" "$RUNS" "$RATE" "$RTT" "$CC" <<'PY'
import bisect, collections, json, statistics, sys
out, runs, rate, rtt, cc = sys.argv[1], int(sys.argv[2]), *sys.argv[3:]
def counter(path):
    rows = [tuple(map(float, l.split())) for l in open(path) if l.strip()]
    ts, bs = [r[0] for r in rows], [r[1] for r in rows]
    def at(t):
        i = bisect.bisect_left(ts, t)
        if i <= 0: return bs[0]
        if i >= len(ts): return bs[-1]
        return bs[i - 1] + (t - ts[i - 1]) / (ts[i] - ts[i - 1]) * (bs[i] - bs[i - 1])
    return ts, at
def mbit(at, a, b):
    return (at(b) - at(a)) * 8 / (b - a) / 1e6
rows = []
for k in range(1, runs + 1):
    nbl = json.load(open(f"{out}/nbl.{k}.json"))["dl"]
    ends = [float(l.split()[0]) for l in open(f"{out}/nbl.{k}.access") if "/garbage" in l]
    # The phase's end closes every download connection at once: the tenth of a second most answers ended in.
    tenth, _ = collections.Counter(round(e, 1) for e in ends).most_common(1)[0]
    end = max(e for e in ends if round(e, 1) == tenth)
    _, at = counter(f"{out}/nbl.{k}.trace")
    link_n = mbit(at, end - 8, end)
    ip = json.load(open(f"{out}/iperf.{k}.json"))["end"]["sum_received"]["bits_per_second"] / 1e6
    ts, at2 = counter(f"{out}/iperf.{k}.trace")
    start = next(t for t in ts[5:] if mbit(at2, t - 0.1, t) > 0.2 * float(rate))
    link_i = mbit(at2, start + 2, start + 10)
    rows.append((nbl, ip, link_n, link_i))
    print(f"run {k}: nimbrel {nbl:.1f}, iperf3 {ip:.1f} Mbit/s (ratio {nbl / ip:.3f}); the link in each one's window "
          f"{link_n:.1f} and {link_i:.1f}; figure / link: nimbrel {nbl / link_n:.4f}, iperf3 {ip / link_i:.4f}")
med = lambda f: statistics.median(f(r) for r in rows)
lo_hi = lambda f: f"{min(f(r) for r in rows):.4f}–{max(f(r) for r in rows):.4f}"
print(f"{rate} Mbit/s, {rtt} ms, {cc}, {runs} runs: nimbrel / iperf3 {med(lambda r: r[0] / r[1]):.3f} "
      f"({lo_hi(lambda r: r[0] / r[1])}); nimbrel / link {med(lambda r: r[0] / r[2]):.4f} ({lo_hi(lambda r: r[0] / r[2])}); "
      f"iperf3 / link {med(lambda r: r[1] / r[3]):.4f} ({lo_hi(lambda r: r[1] / r[3])}); "
      f"link in nimbrel's window / in iperf3's {med(lambda r: r[2] / r[3]):.4f} ({lo_hi(lambda r: r[2] / r[3])})")
PY
if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$OUT"/* "$KEEP"/; fi
