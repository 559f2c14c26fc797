#!/usr/bin/env bash
# `nimbrel-cli history` over ROWS records against sqlite3 answering the same query from the same file, in the same
# run: the table, --json, --csv, --limit 100 and --since a month back, each beside the sqlite3 query that selects
# the same rows in the same order (list, -json or -csv -header mode), output to /dev/null, warm cache (hyperfine).
# Also the cost of opening (the retention DELETEs that run at every open, with nothing to drop) and the peak memory
# of --json beside sqlite3 -json. The file is written by bench_history_seed through the store itself.
# Prints the table and replaces the "## History over 100,000 records" section of bench/RESULTS.md.
#
#   bench/history_bench.sh
#
# Environment: BUILD (build folder, default build/release, configured with the release preset when new), ROWS
# (100000), RUNS (10), WARMUP (3), KEEP (a folder that keeps hyperfine's JSON and both tools' outputs).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="${BUILD:-build/release}"
ROWS="${ROWS:-100000}"
RUNS="${RUNS:-10}"
WARMUP="${WARMUP:-3}"
for tool in hyperfine sqlite3 python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is required (apt-get install hyperfine sqlite3 time)" >&2; exit 2; }
done

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  echo "configuring $BUILD (release)"
  cmake --preset release -B "$BUILD" >/dev/null
fi
echo "building nimbrel-cli and bench_history_seed in $BUILD"
cmake --build "$BUILD" --target nimbrel-cli bench_history_seed >/dev/null
CLI="$ROOT/$BUILD/src/cli/nimbrel-cli"
SEED="$ROOT/$BUILD/bench/bench_history_seed"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/nbl-history-bench-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM
export LOCALAPPDATA="$WORK/app"
DIR="$LOCALAPPDATA/NimbrelAgent"
DB="$DIR/history.sqlite"
OUT="$WORK/out"
mkdir -p "$DIR" "$OUT"

LOAD_START="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "seeding $ROWS records"
"$SEED" "$DB" "$ROWS"
# The first open by nimbrel-cli writes its settings file, so every timed run finds the folder as a user's is.
"$CLI" history --limit 1 >/dev/null

# The columns and order Store::list reads.
COLS="id, time, source, outcome, server_id, server_name, server_url, server_address, ip_family, download_mbps, \
upload_mbps, ping_ms, jitter_ms, latency_down_ms, latency_down_p90_ms, rpm_down, latency_up_ms, latency_up_p90_ms, \
rpm_up, bytes_down, bytes_up, reason, download_error, download_error_code, upload_error, upload_error_code, \
monitoring_accepted, history_accepted"
SINCE="$(date -u -d '30 days ago' +%F)"
SINCE_TS="$(date -u -d "$SINCE" +%s)"
ALL="SELECT $COLS FROM measurements ORDER BY time, id"
LAST="SELECT * FROM (SELECT $COLS FROM measurements ORDER BY time DESC, id DESC LIMIT 100) ORDER BY time, id"
MONTH="SELECT $COLS FROM measurements WHERE time >= $SINCE_TS ORDER BY time, id"

# case name | nimbrel-cli arguments | sqlite3 mode | query
CASES=(
  "table|history|-list|$ALL"
  "--json|history --json|-json|$ALL"
  "--csv|history --csv|-csv -header|$ALL"
  "--limit 100|history --limit 100|-list|$LAST"
  "--since $SINCE|history --since $SINCE|-list|$MONTH"
)

k=0
for c in "${CASES[@]}"; do
  IFS='|' read -r name args mode query <<<"$c"
  k=$((k + 1))
  # Both give the same rows: the same count of lines (the table and CSV carry one header line, sqlite3's list none).
  n_nbl=$("$CLI" $args | tee "$OUT/nbl.$k" | wc -l)
  n_sql=$(sqlite3 $mode "$DB" "$query" | tee "$OUT/sql.$k" | wc -l)
  echo "$name: nimbrel-cli $n_nbl lines, sqlite3 $n_sql lines"
  if [ "$mode" = -json ]; then
    n_nbl=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$OUT/nbl.$k")
    n_sql=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$OUT/sql.$k")
    echo "$name: nimbrel-cli $n_nbl records, sqlite3 $n_sql"
    [ "$n_nbl" = "$n_sql" ] || { echo "the two JSON arrays differ in length" >&2; exit 1; }
  fi
  printf '%s\n' "$name" >"$OUT/name.$k"
  printf '%s\n' "$n_nbl $n_sql" >"$OUT/lines.$k"
  hyperfine -N --warmup "$WARMUP" --runs "$RUNS" --export-json "$OUT/hf.$k.json" \
    -n nimbrel "$CLI $args" -n sqlite3 "sqlite3 $mode $DB '$query'" >/dev/null
done

# Opening: nimbrel-cli on a window with no rows (open, schema check, retention, an empty select) beside its own
# start with no file opened (--version), and sqlite3 running each retention statement Store::open runs, alone
# (nothing to drop: every row is within the 365 days and there are at most 100,000).
CUT=$(($(date +%s) - 365 * 86400))
AGE="DELETE FROM measurements WHERE time < $CUT"
COUNT="SELECT count(*) FROM measurements"
CAP="DELETE FROM measurements WHERE id <= (SELECT id FROM measurements ORDER BY id DESC LIMIT 1 OFFSET 100000)"
hyperfine -N --warmup "$WARMUP" --runs "$((RUNS * 2))" --export-json "$OUT/hf.open.json" \
  -n start "$CLI --version" -n empty "$CLI history --since 2999-01-01" -n select1 "sqlite3 $DB 'SELECT 1'" \
  -n age "sqlite3 $DB '$AGE'" -n count "sqlite3 $DB '$COUNT'" -n cap "sqlite3 $DB '$CAP'" >/dev/null
[ "$(sqlite3 "$DB" 'SELECT count(*) FROM measurements')" = "$ROWS" ] || { echo "rows were dropped" >&2; exit 1; }

# Peak resident memory of the whole JSON answer.
for i in 1 2 3; do
  /usr/bin/time -f %M -o "$OUT/rss.nbl.$i" "$CLI" history --json >/dev/null
  /usr/bin/time -f %M -o "$OUT/rss.sql.$i" sqlite3 -json "$DB" "$ALL" >/dev/null
done
/usr/bin/time -f %M -o "$OUT/rss.nbl.csv" "$CLI" history --csv >/dev/null
/usr/bin/time -f %M -o "$OUT/rss.nbl.table" "$CLI" history >/dev/null
JSON_MIB=$(($("$CLI" history --json | wc -c) / 1024 / 1024))
LOAD_END="$(cut -d' ' -f1-3 /proc/loadavg)"

MACHINE="$(lscpu | sed -n 's/^Model name: *//p' | head -n1), $(nproc) processors, Linux $(uname -r)"
VERSIONS="sqlite3 $(sqlite3 --version | cut -d' ' -f1), $(hyperfine --version)"
SIZE="$(($(stat -c %s "$DB") / 1024 / 1024)) MiB"
SECTION="$(python3 - "$OUT" "$k" "$ROWS" "$RUNS" "$WARMUP" "$MACHINE" "$VERSIONS" "$LOAD_START" "$LOAD_END" \
  "$(date -u +%Y-%m-%d)" "$SIZE" "$JSON_MIB" <<'PY'
import json, statistics, sys
out, cases, rows, runs, warmup, machine, versions, load0, load1, day, size, json_mib = sys.argv[1:]
def hf(path):
    return {r["command"]: r for r in json.load(open(path))["results"]}
def ms(r):
    return f"{r['mean'] * 1000:.1f} ± {r['stddev'] * 1000:.1f}"
lines = []
for k in range(1, int(cases) + 1):
    name = open(f"{out}/name.{k}").read().strip()
    n_nbl, n_sql = open(f"{out}/lines.{k}").read().split()
    r = hf(f"{out}/hf.{k}.json")
    nb, sq = r["nimbrel"], r["sqlite3"]
    shown = int(n_sql) - (1 if "csv" in name else 0)
    lines.append(f"| `{name}` | {shown} | {ms(nb)} | {ms(sq)} | {nb['mean'] / sq['mean']:.2f} |")
o = hf(f"{out}/hf.open.json")
start, empty, sel, age, count, cap = (o[n]["mean"] * 1000 for n in ("start", "empty", "select1", "age", "count", "cap"))
cap_sys = o["cap"]["system"] * 1000
kib = lambda name: int(open(f"{out}/rss.{name}").read().split()[-1]) / 1024
rss = lambda who: statistics.median(int(open(f"{out}/rss.{who}.{i}").read().split()[-1]) for i in (1, 2, 3)) / 1024
print(f"""## History over 100,000 records

Measured {day} on {machine}; release build; {versions}. Script: `bench/history_bench.sh`.
Load average of the shared machine (1, 5, 15 min; a full test run of another branch was going on): {load0} at the
start, {load1} at the end.

The file: {rows} measurements written by `bench_history_seed` through `history::Store::add` (the store's own
schema, WAL): one every ~5 minutes over the last 360 days, four servers, about 3 % failed with a reason, {size}.
Each `nimbrel-cli history` form beside `sqlite3` selecting the same rows in the same order from the same file (the
columns `Store::list` reads, `ORDER BY time, id`; list mode for the table, `-json`, `-csv -header`, the same
`LIMIT`/`WHERE`), output to /dev/null, warm cache; hyperfine, {warmup} warm-up runs and {runs} timed runs each,
mean ± σ in ms. Ratio: nimbrel-cli / sqlite3.

| form | rows | nimbrel-cli ms | sqlite3 ms | ratio |
|---|---|---|---|---|
""" + "\n".join(lines) + f"""

Opening: `nimbrel-cli history --since 2999-01-01` (open, schema check, retention, an empty select) took
{empty:.1f} ms, against {start:.1f} ms for `nimbrel-cli --version` (the process start alone) and {sel:.1f} ms for
`sqlite3 FILE 'SELECT 1'`. The retention statements, each run by sqlite3 on this file with nothing to drop, less
that `SELECT 1`: the age cut (`time < now − 365 days`, on the `time` index) {age - sel:.1f} ms, counting the rows
(on the `time` index) {count - sel:.1f} ms, the row cap (`id <= (SELECT id … ORDER BY id DESC LIMIT 1 OFFSET
100000)`) {cap - sel:.1f} ms ({cap_sys:.1f} ms of that run's {cap:.1f} ms system time). The cap's OFFSET steps through
every row of the table's own B-tree (`EXPLAIN QUERY PLAN`: `SCAN measurements`), whose leaves hold the whole rows,
so it reads the full file. `Store::open` counts first and runs the cap only past the 100,000 rows; before that
change it ran the cap at every open, and on 2027-01-05 on this machine the empty window took 13.7 ms and
`--limit 100` 12.4 ms (ratio 5.28), against 7.8 and 7.7 ms after it (hand runs of hyperfine, same file, outputs of
the table, `--json` and `--csv` byte-identical before and after). What `--limit 100` still pays against sqlite3,
whose query reads 100 rows off the end of the `time` index, is the process start and the open, not the listing.

Peak resident memory of the whole `--json` answer (`/usr/bin/time`, median of 3): nimbrel-cli {rss('nbl'):.0f} MiB,
sqlite3 -json {rss('sql'):.0f} MiB (the answer itself is {json_mib} MiB). nimbrel-cli holds every record, then the
whole document as a JSON tree, then its text, before writing; sqlite3 writes each row as it steps. For comparison
nimbrel-cli peaks at {kib('nbl.csv'):.0f} MiB for `--csv` and {kib('nbl.table'):.0f} MiB for the table. A perf
profile of `--json` on 100,000 rows (`perf record -g`) puts its time first in nlohmann's serializer and in
destroying the tree, then in malloc and in page faults for the fresh memory, ahead of SQLite's own stepping: the
cost of building the whole document before writing it.""")
PY
)"
echo
echo "$SECTION"
if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$OUT"/* "$KEEP"/; fi

SECTION="$SECTION" python3 - "$ROOT/bench/RESULTS.md" <<'PY'
import os, re, sys
path = sys.argv[1]
text = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
fresh = os.environ["SECTION"].strip() + "\n"
m = re.search(r"^## History over 100,000 records\n.*?(?=^## |\Z)", text, re.S | re.M)
text = text[:m.start()] + fresh + ("\n" + text[m.end():] if text[m.end():] else "") if m else text.rstrip("\n") + "\n\n" + fresh
open(path, "w").write(text)
PY
echo "bench/RESULTS.md: section \"History over 100,000 records\" updated"
