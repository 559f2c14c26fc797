#!/bin/sh
# Every thread's stack of a running Windows program under Wine (winedbg), then where the engine's workers are:
#   stacks.sh EXE_NAME EXE_PATH [OUT]   e.g. stacks.sh nimbrel-cli build/mingw/src/cli/nimbrel-cli.exe
# WINEPREFIX must name the program's prefix. The program stops for the second or two the dump takes.
set -e
name=$1 exe=$2 out=${3:-/tmp/nbl-stacks.txt}
wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
pid=$(echo "info proc" | WINEDEBUG=-all "$wine" winedbg 2>/dev/null | grep "'$name" | awk '{print $1}' | tr -d '=' | head -1)
[ -n "$pid" ] || { echo "no process $name" >&2; exit 1; }
printf 'attach 0x%s\nbt all\ndetach\nquit\n' "$pid" | WINEDEBUG=-all timeout 60 "$wine" winedbg >"$out" 2>&1 </dev/stdin
python3 "$(dirname "$0")/stacks.py" "$out" "$exe"
