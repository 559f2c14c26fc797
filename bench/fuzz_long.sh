#!/usr/bin/env bash
# Longer runs of every libFuzzer target than ctest's 30 s: each target in turn, on a copy of its seed corpus that
# grows with what the run finds. A crash leaves its input as crash-* in the target's output folder and ends that
# target's run; the script goes on with the next and ends non-zero when any target found one.
#
#   bench/fuzz_long.sh [TARGET...]        (default: every target of tests/fuzz)
#
# Environment: SECONDS_EACH (600), BUILD (build/fuzz, configured from the "fuzz" preset when missing),
# OUT (BUILD/fuzz-long). Runs one target at a time on one core.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="${BUILD:-build/fuzz}"
OUT="${OUT:-$BUILD/fuzz-long}"
EACH="${SECONDS_EACH:-600}"
# target:corpus:max_len, as tests/fuzz/CMakeLists.txt registers them
ALL="http_response_fuzz:http_response:70000 json_reply_fuzz:json_reply:300000 config_file_fuzz:config_file:65536
outbox_file_fuzz:outbox_file:65536 release_record_fuzz:release_record:65536 location_fuzz:location:4096
server_list_fuzz:server_list:65536"

[ -f "$BUILD/CMakeCache.txt" ] || cmake --preset fuzz >/dev/null
wanted=("$@")
status=0
for entry in $ALL; do
    IFS=: read -r target corpus max_len <<<"$entry"
    if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " == *" $target "* ]]; then continue; fi
    cmake --build "$BUILD" --target "$target" >/dev/null || { echo "$target: build failed"; status=1; continue; }
    work="$OUT/$target"
    mkdir -p "$work/corpus"
    cp -n "tests/fuzz/corpus/$corpus"/* "$work/corpus/" 2>/dev/null || true
    exe="$(find "$BUILD/tests/fuzz" -maxdepth 1 -name "$target" -type f | head -n1)"
    (cd "$work" && "$ROOT/$exe" -max_total_time="$EACH" -timeout=10 -max_len="$max_len" -print_final_stats=1 \
        corpus >log.txt 2>&1)
    rc=$?
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log.txt" | grep -o '[0-9]*$')"
    cov="$(grep -o 'cov: [0-9]*' "$work/log.txt" | tail -n1)"
    crashes="$(ls "$work" | grep -cE '^(crash|leak|timeout|oom)-')"
    echo "$target: ${runs:-?} inputs, ${cov:-cov ?}, corpus $(ls "$work/corpus" | wc -l) files, $crashes finding(s), exit $rc"
    [ "$rc" -eq 0 ] && [ "$crashes" -eq 0 ] || status=1
done
exit $status
