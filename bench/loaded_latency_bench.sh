#!/usr/bin/env bash
# Latency under load against ping on the same shaped link, in the same run (run as root, one benchmark at a time).
#
# For each buffer size: netlab at RATE_MBIT and RTT_MS, with the servers and the client one forwarding hop behind
# its ends (see lab_hosts_up in bench/lib.sh: only then can a sender fill the buffer), both hosts switched to the
# loss-based reno sender (the machines default to BBR, which keeps queues short). Reference: the median of `ping -U -i 0.2` while
# `iperf3 -P 8` fills the link, download (-R) and upload, over the same span the engine measures (after a 2-s
# start). nimbrel: `nimbrel-cli test --json`, the medians of latency_down and latency_up. The bottleneck's queue
# (tbf backlog) is sampled every 0.1 s meanwhile. Then the cost of the probes: the measured speeds with probes
# against the same runs with `--no-load-probes`, taking turns.
# Prints the table and replaces the "## Latency under load" section of bench/RESULTS.md.
#
#   bench/loaded_latency_bench.sh
#
# Environment: NETLAB (the netlab scripts; default: ../shared/tools/netlab beside the repository), BUILD (release
# build folder, default build/engine-rel), RATE_MBIT (100), RTT_MS (20), BUFFERS ("NAME:LIMIT ...", default
# "large:2000kb bdp:250kb"), PHASE_SECONDS (10), RUNS (5 runs with probes and 5 without, per buffer).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
NETLAB="${NETLAB:-$ROOT/../shared/tools/netlab}"
BUILD="${BUILD:-build/engine-rel}"
RATE="${RATE_MBIT:-100}"
RTT="${RTT_MS:-20}"
BUFFERS="${BUFFERS:-large:2000kb bdp:250kb}"
PHASE="${PHASE_SECONDS:-10}"
RUNS="${RUNS:-5}"
WARMUP=2  # the engine's warm-up for phases of 6.67 s and longer; the reference skips the same span

[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespaces, traffic shaping)" >&2; exit 2; }
for tool in nginx iperf3 curl openssl python3 ip tc ping; do
  command -v "$tool" >/dev/null || { echo "$tool is required" >&2; exit 2; }
done
[ -x "$NETLAB/up.sh" ] || { echo "no netlab scripts at $NETLAB (set NETLAB)" >&2; exit 2; }
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
lab_free || exit 2

lab_bench loaded-bench

SERVER=198.19.1.2
mkdir -p "$WORK/app"
bench_cert "$SERVER"
bench_payload 30

# Backlog of both bottleneck queues every 0.1 s: "seconds download_bytes upload_bytes".
cat >"$WORK/queues.py" <<'PY'
import re, subprocess, sys, time
out = open(sys.argv[1], "w", buffering=1)
def backlog(ns, dev):
    text = subprocess.run(["tc", "-n", ns, "-s", "qdisc", "show", "dev", dev], capture_output=True, text=True).stdout
    m = re.search(r"backlog (\d+)b", text)
    return int(m.group(1)) if m else 0
while True:
    out.write(f"{time.monotonic():.3f} {backlog('st-cli', 'ifb-cli')} {backlog('st-srv', 'ifb-srv')}\n")
    time.sleep(0.1)
PY

now() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }

# reference DIRECTION: iperf3 -P 8 fills the link; ping runs over the window the engine would measure.
reference() {
  local dir="$1" flag=()
  [ "$dir" = down ] && flag=(-R)
  local window=$((PHASE - WARMUP))
  ip netns exec st-near iperf3 -c "$SERVER" -P 8 -t $((PHASE + 1)) "${flag[@]}" -J >"$WORK/iperf-$dir.json" &
  local iperf=$!
  sleep "$WARMUP"
  local from to
  from="$(now)"
  ip netns exec st-near ping -U -n -i 0.2 -c $((window * 5)) "$SERVER" >"$WORK/ping-$dir.txt" || true
  to="$(now)"
  wait "$iperf"
  echo "$from $to" >"$WORK/window-$dir.txt"
}

# nimbrel NAME [options]: one measurement, its record in NAME.json and the span it ran in NAME.span.
nimbrel() {
  local name="$1" from
  shift
  from="$(now)"
  timeout 180 ip netns exec st-near env NBL_CA_BUNDLE="$CA" LOCALAPPDATA="$WORK/app" \
    "$CLI" test --server "https://$SERVER" --seconds "$PHASE" --json "$@" >"$WORK/$name.json" 2>"$WORK/$name.err" ||
    { cat "$WORK/$name.err" >&2; return 1; }
  echo "$from $(now)" >"$WORK/$name.span"
}

ROWS=()
COST=()
LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
for buffer in $BUFFERS; do
  name="${buffer%%:*}"
  limit="${buffer##*:}"
  echo "link: $RATE Mbit/s, $RTT ms RTT, buffer $limit ($name)"
  lab_up RATE="${RATE}mbit" DELAY_MS=$((RTT / 2)) LIMIT="$limit"
  lab_hosts_up
  for ns in st-far st-near; do ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control=reno; done
  lab_serve st-far st-near "$SERVER"
  python3 "$WORK/queues.py" "$WORK/queues.txt" &
  QPID=$!
  PIDS+=($QPID)
  sleep 0.5

  reference down
  reference up
  for k in $(seq 1 "$RUNS"); do
    echo "  nimbrel run $k of $RUNS, with probes and without"
    nimbrel "probes.$k"
    nimbrel "plain.$k" --no-load-probes
  done
  stop_pid "$QPID"

  ROWS+=("$(python3 - "$WORK" "$name" "$limit" "$RUNS" "$RATE" <<'PY'
import json, re, statistics, sys
work, name, limit, runs, rate = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
queue = [tuple(map(float, l.split())) for l in open(f"{work}/queues.txt")]
ms = lambda b: b * 8 / (rate * 1e6) * 1000  # a backlog in bytes as the time it takes to drain
def span(path):
    return tuple(map(float, open(path).read().split()))
def ping_median(d):
    times = [float(t) for t in re.findall(r"time=([\d.]+) ms", open(f"{work}/ping-{d}.txt").read())]
    return statistics.median(times), len(times)
def backlog(frm, to, col):
    v = [q[col] for q in queue if frm <= q[0] <= to]
    return statistics.median(v), max(v)
records = [json.load(open(f"{work}/probes.{k}.json")) for k in range(1, runs + 1)]
cells = []
for d, key, col in (("down", "latency_down", 1), ("up", "latency_up", 2)):
    ref, n = ping_median(d)
    qmed, qmax = backlog(*span(f"{work}/window-{d}.txt"), col)
    ours = [r[key]["median_ms"] for r in records]
    valid = [v for v in ours if v is not None]
    nq = max(max(q[col] for q in queue if span(f"{work}/probes.{k}.span")[0] <= q[0] <= span(f"{work}/probes.{k}.span")[1])
             for k in range(1, runs + 1))
    if valid:
        m = statistics.median(valid)
        ours_text = f"{m:.1f} ({min(valid):.1f}–{max(valid):.1f})"
        ratio = f"{m / ref:.2f}"
    else:
        ours_text, ratio = "—", "—"
    probes = statistics.median(r[key]["probes"] for r in records)
    p90s = [r[key]["p90_ms"] for r in records if r[key]["p90_ms"] is not None]
    p90 = f"{statistics.median(p90s):.1f}" if p90s else "—"
    cells.append(f"{ref:.1f} ({n} pings) | {ms(qmed):.0f} / {ms(qmax):.0f} | {ours_text} | {p90} | {probes:.0f} | "
                 f"{ms(nq):.0f} | {ratio}")
retrans = [r["retrans_up"] for r in records if r["retrans_up"] is not None]
rt = f"{statistics.median(retrans) * 100:.2f} %" if retrans else "—"
print(f"| {name} ({limit}) | down | {cells[0]} | — |")
print(f"| | up | {cells[1]} | {rt} |")
PY
)")
  COST+=("$(python3 - "$WORK" "$name" "$limit" "$RUNS" <<'PY'
import json, statistics, sys
work, name, limit, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
load = lambda p: [json.load(open(f"{work}/{p}.{k}.json")) for k in range(1, runs + 1)]
on, off = load("probes"), load("plain")
row = [f"| {name} ({limit})"]
for key in ("dl", "ul"):
    a, b = statistics.median(r[key] for r in on), statistics.median(r[key] for r in off)
    row.append(f"{a:.2f} | {b:.2f} | {a / b:.4f}")
print(" | ".join(row) + " |")
PY
)")
  rm -f "$WORK"/probes.* "$WORK"/plain.* "$WORK"/queues.txt
  stop_all
  lab_down
done
LOAD_END="$(cut -d' ' -f1 /proc/loadavg)"

SECTION="$(cat <<TXT
## Latency under load

Measured $(date -u +%Y-%m-%d) on $(python3 -c 'import os, platform; cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?"); print(f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}")'); release build; $(nginx -v 2>&1 | sed 's/.*version: //'), $(iperf3 --version | head -n1 | cut -d' ' -f1-2), $(ping -V | head -n1). Script: \`bench/loaded_latency_bench.sh\`.
Load average of the shared machine: ${LOAD_START} at the start, ${LOAD_END} at the end.

Link: \`netlab\`, ${RATE} Mbit/s each way, ${RTT} ms RTT, tbf with the buffer named in the first column (bdp: about one
bandwidth-delay product). Servers and client sit one forwarding hop behind the link's ends (\`lab_hosts_up\` in
\`bench/lib.sh\`): a sender right beside the shaper keeps its queued packets counted as its own, TCP Small Queues then
holds each flow to a few kilobytes of queue and no buffer fills (measured with iperf3 -P 8: at most 150 kB of the 2 MB,
no drops); a forwarding hop releases them, as a router does. Both hosts use reno
(\`net.ipv4.tcp_congestion_control\`), a loss-based sender that fills the buffer. nginx with TLS serves the engine. Reference: the median of \`ping -U -i 0.2\` while \`iperf3 -P 8\`
loads the direction (\`-R\` for down), over the $((PHASE - WARMUP)) s after its first ${WARMUP} s; queue: the tbf backlog sampled every 0.1 s
over that span, median / highest, as milliseconds of the link's rate. nimbrel: \`nimbrel-cli test --json --seconds
${PHASE}\` (32 download and 24 upload connections), ${RUNS} runs: median (lowest–highest) of \`median_ms\`, median of
\`p90_ms\` and \`probes\`, the highest backlog of those runs, and the median \`retrans_up\`.
Target: nimbrel / ping within 0.80 … 1.20 in every row.

| buffer | direction | ping under iperf3 ms | queue ms (median / max) | nimbrel median ms | nimbrel p90 ms | probes | queue max ms | ratio | retransmitted |
|---|---|---|---|---|---|---|---|---|---|
$(printf '%s\n' "${ROWS[@]}")

Cost of the probes: the measured speeds (median of ${RUNS} runs, Mbit/s) with probes and with \`--no-load-probes\`,
the two taking turns on the same link. Target: with / without at least 0.99.

| buffer | down with | down without | ratio | up with | up without | ratio |
|---|---|---|---|---|---|---|
$(printf '%s\n' "${COST[@]}")
TXT
)"
echo
echo "$SECTION"

SECTION="$SECTION" python3 - "$ROOT/bench/RESULTS.md" <<'PY'
import os, re, sys
path = sys.argv[1]
text = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
fresh = os.environ["SECTION"].strip() + "\n"
m = re.search(r"^## Latency under load\n.*?(?=^## |\Z)", text, re.S | re.M)
text = text[:m.start()] + fresh + ("\n" + text[m.end():] if text[m.end():] else "") if m else text.rstrip("\n") + "\n\n" + fresh
open(path, "w").write(text)
PY
echo "bench/RESULTS.md: section \"Latency under load\" updated"
