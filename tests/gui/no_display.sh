#!/usr/bin/env bash
# A start that cannot reach its display (a desktop session gone, a test's X server not taking connections) ends
# with an error status and a crash-log entry saying why, not with an abort.
#   no_display.sh NIMBREL
set -euo pipefail
nimbrel=$1

source "$(dirname "$0")/scratch.sh"
export LOCALAPPDATA="$work/data" XDG_RUNTIME_DIR="$work/run" NBL_APP_MODE=CLIENT QT_QPA_PLATFORM=xcb
mkdir -p "$LOCALAPPDATA" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# No X server answers at this path: nothing listens there, so the connection is refused at once.
export DISPLAY="unix:$work/no-such-display:0"

set +e
"$nimbrel" --minimized >"$work/nimbrel.log" 2>&1
status=$?
set -e
[ "$status" = 1 ] || fail "a start without a display ended with status $status, not 1 (134 is an abort)"
log="$work/data/NimbrelAgent/crash.log"
[ -s "$log" ] || fail "no crash-log entry after a start without a display"
head -n1 "$log" | grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$' ||
  fail "the crash-log entry does not start with its time line: $(head -n1 "$log")"
grep -q "no-such-display" "$log" || fail "the crash-log entry does not name the display it could not reach"
echo "no display: status 1 and a crash-log entry naming the display"
