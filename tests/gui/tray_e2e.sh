#!/usr/bin/env bash
# The real program and the tray as a user meets them, on a private X server (run through tray_host.sh):
#   with a tray host:    a "--minimized" start shows an icon; a click on it opens the window and removes the icon;
#                        "Выход" from the icon's menu ends the program with status 0.
#   without (--no-tray): a "--minimized" start asks for the window to be minimised to the task bar instead of
#                        hiding it (nothing would bring a hidden window back), and a second start brings it back.
#   tray_e2e.sh tray|no-tray NIMBREL
set -euo pipefail

mode=$1
nimbrel=$2
title="Nimbrel App 2.2.0"

source "$(dirname "$0")/scratch.sh"
export LOCALAPPDATA="$work/data" XDG_RUNTIME_DIR="$work/run" NBL_APP_MODE=CLIENT
mkdir -p "$LOCALAPPDATA" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS

# Polls a condition for up to 60 s; the bound only keeps a broken run from hanging.
wait_until() {
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
map_state() { xwininfo -name "$title" 2>/dev/null | sed -n 's/.*Map State: //p'; }
window_viewable() { [ "$(map_state)" = "IsViewable" ]; }
window_hidden() { [ "$(map_state)" = "IsUnMapped" ]; }
# "W H X Y" of this program's icons in trayer's panel (trayer wraps each in a socket window of its own).
icons() {
  xwininfo -root -tree | awk '
    /"panel": \("panel" "trayer"\)/ { match($0, /^ */); depth = RLENGTH; inside = 1; next }
    inside && $1 ~ /^0x/ {
      match($0, /^ */); if (RLENGTH <= depth) exit
      if ($0 !~ /\("nimbrel" /) next
      for (i = 2; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+[+-]/) {
        split($i, a, /[x+-]/); split($(i + 1), b, /[+-]/); print a[1], a[2], b[2], b[3]; break } }'
}
icon_count() { icons | grep -c . || true; }
has_icon() { [ "$(icon_count)" = 1 ]; }
no_icon() { [ "$(icon_count)" = 0 ]; }
click_icon() {
  read -r w h x y < <(icons | head -n1)
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click "$1"
}

launch_minimized() {
  "$nimbrel" --minimized >"$work/nimbrel.log" 2>&1 &
  app=$!
  pids+=("$app")
}
start_minimized() {
  launch_minimized
  wait_until window_hidden || fail "the window was not hidden after a --minimized start"
}
# The toolkit asks the window manager to iconify with a WM_CHANGE_STATE message to the root window; this server
# runs no window manager, so the request itself is what can be seen.
iconify_requested() { grep -q "WM_CHANGE_STATE" "$work/root-events.log" 2>/dev/null; }
still_alive() { kill -0 "$app" 2>/dev/null || fail "the program ended (status: $(wait "$app"; echo $?))"; }

if [ "$mode" = tray ]; then
  start_minimized
  wait_until has_icon || fail "no tray icon after hiding"
  click_icon 1
  wait_until window_viewable || fail "a click on the icon did not open the window"
  wait_until no_icon || fail "the icon stayed after opening the window"
  kill "$app"
  wait "$app" 2>/dev/null || true

  start_minimized
  wait_until has_icon || fail "no tray icon after the second hiding"
  [ "$(icon_count)" = 1 ] || fail "more than one icon"
  click_icon 3
  # The menu grabs the keyboard: Up picks its last item, "Выход".
  sleep 0.5
  xdotool key Up Return
  # ctest's time-out bounds this wait.
  set +e
  wait "$app"
  status=$?
  set -e
  [ "$status" = 0 ] || fail "Выход ended the program with status $status"
  echo "tray: icon, open and exit as expected"
else
  stdbuf -oL xev -root -event structure >"$work/root-events.log" 2>&1 &
  pids+=($!)
  launch_minimized
  wait_until iconify_requested || { still_alive; fail "no request to minimise after a --minimized start"; }
  still_alive
  window_viewable || fail "the window was hidden although no tray could bring it back"
  "$nimbrel" >"$work/second.log" 2>&1 || fail "the second start did not exit with status 0"
  wait_until window_viewable || fail "the second start did not bring the window back"
  still_alive
  echo "no tray: minimised to the task bar, then brought back by a second start"
fi
