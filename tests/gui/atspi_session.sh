#!/usr/bin/env bash
# Runs a command with the accessibility bus of a desktop session (at-spi2-core's bus launcher and registry) on
# the session bus and display that tray_host.sh made, with Qt's bridge to it switched on, as a screen reader
# would find it.
#   tray_host.sh --no-tray atspi_session.sh COMMAND [ARG...]
set -euo pipefail

launcher=""
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
  [ -x "$candidate" ] && launcher=$candidate && break
done
if [ -z "$launcher" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "atspi_session: needs at-spi2-core (scripts/install-deps) and a session bus (tray_host.sh)" >&2
  exit 1
fi

source "$(dirname "$0")/scratch.sh"
"$launcher" --launch-immediately >"$work/atspi-bus.log" 2>&1 &
pids+=($!)
# Ready once the launcher answers with the address of the accessibility bus.
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; then
    break
  fi
  sleep 0.1
done
if ! dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; then
  echo "atspi_session: the accessibility bus did not start" >&2
  exit 1
fi
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 NO_AT_BRIDGE=0

set +e
"$@"
status=$?
set -e
exit "$status"
