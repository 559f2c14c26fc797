#!/usr/bin/env bash
# Runs a command on a private X server with a system tray host (trayer), or with none (--no-tray), and returns
# its status. The tray tests need a real notification area, which the offscreen platform does not have.
#   tray_host.sh [--no-tray] COMMAND [ARG...]
set -euo pipefail

tray=1
if [ "${1:-}" = "--no-tray" ]; then
  tray=0
  shift
fi
need=(Xvfb xwininfo xev dbus-daemon)
[ "$tray" = 1 ] && need+=(trayer)
for tool in "${need[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "tray_host: $tool is missing; scripts/install-deps installs it" >&2
    exit 1
  fi
done

source "$(dirname "$0")/scratch.sh"

# -noreset: by default the server resets when its last client leaves, and a client connecting meanwhile is refused.
# The readiness check below is such a last client, and a program started right after it could not reach its
# display (the toolkit then ends it with an abort), about one start in twenty under load.
Xvfb -displayfd 9 -screen 0 1280x900x24 -nolisten tcp -noreset 9>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "tray_host: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
# A session bus of its own, as a desktop has: the toolkit asks it whether a tray service runs there.
{ read -r DBUS_SESSION_BUS_ADDRESS; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS
pids+=("$bus_pid")
export QT_QPA_PLATFORM=xcb
# An abort (a toolkit or library fatal error, a failed check) prints its stack in a sanitizer build, so a run that
# fails that way says where; other builds ignore the option.
export ASAN_OPTIONS="handle_abort=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
for _ in $(seq 100); do
  xwininfo -root >/dev/null 2>&1 && break
  sleep 0.1
done
if ! xwininfo -root >/dev/null 2>&1; then
  echo "tray_host: the X server on $DISPLAY does not answer" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
unset WAYLAND_DISPLAY

if [ "$tray" = 1 ]; then
  trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true --transparent false \
    >"$work/trayer.log" 2>&1 &
  pids+=($!)
  # Ready once its panel window exists; the tray selection is taken before that. The tree is read whole: grep -q
  # leaving early would end xwininfo with SIGPIPE, a failure under pipefail.
  panel_up() {
    local tree
    tree=$(xwininfo -root -tree 2>/dev/null) || return 1
    grep -q '"panel": ("panel" "trayer")' <<<"$tree"
  }
  for _ in $(seq 100); do
    panel_up && break
    sleep 0.1
  done
  if ! panel_up; then
    echo "tray_host: trayer did not start" >&2
    cat "$work/trayer.log" >&2
    exit 1
  fi
fi

set +e
"$@"
status=$?
set -e
exit "$status"
