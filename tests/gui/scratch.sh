# Sourced by the tray scripts: a scratch folder and the processes started into `pids`, both gone on exit. A run
# that fails first prints every log it left there (the program's output, its crash log, the X server's), since
# the folder goes with it; `fail` ends a run that way with its reason.
work=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ "$status" != 0 ]; then
    find "$work" -type f \( -name '*.log' -o -name 'crash*' \) 2>/dev/null | sort | while read -r log; do
      echo "----- ${log#"$work"/} -----" >&2
      tail -n 200 "$log" >&2 || true
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
