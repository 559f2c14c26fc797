#!/usr/bin/env bash
# Time to the first byte of a download from a dual-stack server whose IPv6 side is black-holed: the engine's
# connection racing against the sequential connect it replaced, taking turns in one process (run as root).
#
# netlab at RATE_MBIT and RTT_MS; the server (nginx with TLS, st-srv) answers on 198.18.0.1; the name
# "dual.bench" gives the client (st-cli, through /etc/netns/st-cli/hosts) an IPv6 address first whose TCP
# packets st-srv drops without a word (ip6tables DROP), then the IPv4 one (a global-scope IPv6 address, which the
# resolver sorts before IPv4, as it does for a real dual-stack server). bench_connect_race fetches
# https://dual.bench/garbage.php ROUNDS times each way and prints each time to the first body byte.
# Prints the table and replaces the "## Connection racing" section of bench/RESULTS.md.
#
#   bench/connect_race_bench.sh
#
# Environment: NETLAB (the netlab scripts; default: ../shared/tools/netlab beside the repository), BUILD (build
# folder, default build/engine-rel, configured with the release preset when new), RATE_MBIT (100), RTT_MS (20),
# ROUNDS (10).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
NETLAB="${NETLAB:-$ROOT/../shared/tools/netlab}"
BUILD="${BUILD:-build/engine-rel}"
RATE="${RATE_MBIT:-100}"
RTT="${RTT_MS:-20}"
ROUNDS="${ROUNDS:-10}"
NAME=dual.bench
V6_SRV=2001:db8:5eb::1
V6_CLI=2001:db8:5eb::2

[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespaces, traffic shaping)" >&2; exit 2; }
for tool in nginx curl openssl python3 ip tc ip6tables-legacy; do
  command -v "$tool" >/dev/null || { echo "$tool is required" >&2; exit 2; }
done
[ -x "$NETLAB/up.sh" ] || { echo "no netlab scripts at $NETLAB (set NETLAB)" >&2; exit 2; }
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
lab_free || exit 2
[ ! -e /etc/netns/st-cli/hosts ] || { echo "/etc/netns/st-cli/hosts exists already; not touching it" >&2; exit 2; }

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  echo "configuring $BUILD (release)"
  cmake --preset release -B "$BUILD" >/dev/null
fi
cmake --build "$BUILD" --target bench_connect_race >/dev/null
BIN="$ROOT/$BUILD/bench/bench_connect_race"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/nbl-race-bench-XXXXXX")"
MADE_NETNS_DIR=0
cleanup() {
  stop_all
  lab_down
  rm -f /etc/netns/st-cli/hosts
  [ "$MADE_NETNS_DIR" = 0 ] || rmdir /etc/netns/st-cli 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

SERVER=198.18.0.1
bench_cert "$SERVER" "$NAME"
bench_payload 4
LOAD_START="$(cut -d' ' -f1 /proc/loadavg)"
lab_up RATE="${RATE}mbit" DELAY_MS="$((RTT / 2))"
ip -n st-srv addr add "$V6_SRV/64" dev veth-srv nodad
ip -n st-cli addr add "$V6_CLI/64" dev veth-cli nodad
# The server's IPv6 side takes no TCP: connection requests vanish, as over a broken IPv6 route.
ip netns exec st-srv ip6tables-legacy -A INPUT -p tcp -d "$V6_SRV" -j DROP
[ -d /etc/netns/st-cli ] || { mkdir -p /etc/netns/st-cli; MADE_NETNS_DIR=1; }
printf '%s %s\n%s %s\n' "$V6_SRV" "$NAME" "$SERVER" "$NAME" >/etc/netns/st-cli/hosts
lab_serve st-srv st-cli "$SERVER"

ip netns exec st-cli env NBL_CA_BUNDLE="$CA" "$BIN" "https://$NAME/garbage.php" "$ROUNDS" | tee "$WORK/times"
LOAD_END="$(cut -d' ' -f1 /proc/loadavg)"

ROW="$(python3 - "$WORK/times" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
def pick(way):
    got = [float(r[1]) for r in rows if r[0] == way and float(r[1]) >= 0]
    fams = sorted({r[2] for r in rows if r[0] == way})
    return got, "/".join(fams)
race, rf = pick("racing")
seq, sf = pick("sequential")
failed = sum(1 for r in rows if float(r[1]) < 0)
mr, ms = statistics.median(race), statistics.median(seq)
print(f"| {mr * 1000:.0f} ({min(race) * 1000:.0f}–{max(race) * 1000:.0f}) | {rf} | "
      f"{ms * 1000:.0f} ({min(seq) * 1000:.0f}–{max(seq) * 1000:.0f}) | {sf} | {ms / mr:.1f} | {failed} |")
PY
)"

SECTION="$(cat <<TXT
## Connection racing

Measured $(date -u +%Y-%m-%d) on $(python3 -c 'import os, platform; cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?"); print(f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}")'); build folder \`${BUILD}\`; $(nginx -v 2>&1 | sed 's/.*version: //'). Script: \`bench/connect_race_bench.sh\`.
Load average of the shared machine: ${LOAD_START} at the start, ${LOAD_END} at the end.

Link: \`netlab\`, ${RATE} Mbit/s each way, ${RTT} ms RTT. The name \`${NAME}\` gives the client an IPv6 address first,
whose TCP packets the server's side drops (ip6tables DROP), then the server's IPv4 address. Time from the start of the
connect (look-up included) to the first body byte of \`GET /garbage.php\` over TLS, ${ROUNDS} fetches each way, taking
turns in one process (\`bench/connect_race_bench.cpp\`): the engine's racing (next address 250 ms after the previous
one) against the connect it replaced (each address in turn within an even share of the 6-s time-out).
Median (lowest–highest) in ms. Target: sequential / racing at least 5.

| racing ms | family | sequential ms | family | ratio | failed |
|---|---|---|---|---|---|
${ROW}
TXT
)"
echo
echo "$SECTION"

SECTION="$SECTION" python3 - "$ROOT/bench/RESULTS.md" <<'PY'
import os, re, sys
path = sys.argv[1]
text = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
fresh = os.environ["SECTION"].strip() + "\n"
m = re.search(r"^## Connection racing\n.*?(?=^## |\Z)", text, re.S | re.M)
text = text[:m.start()] + fresh + ("\n" + text[m.end():] if text[m.end():] else "") if m else text.rstrip("\n") + "\n\n" + fresh
open(path, "w").write(text)
PY
echo "bench/RESULTS.md: section \"Connection racing\" updated"
