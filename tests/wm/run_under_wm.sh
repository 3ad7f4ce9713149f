#!/usr/bin/env bash
# Runs a command under a private Xvfb on a free display with a real window manager:
#   run_under_wm.sh openbox|xfwm4|kwin COMMAND...
# The window manager gets private configuration and runtime folders and, where it needs one, a
# D-Bus session of its own. Everything started here is stopped when the command ends, whatever
# happens. KOLIBRI_WM tells the command which window manager it runs under.
set -euo pipefail
wm=$1
shift

# shellcheck source=tests/support/services.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/services.sh"
test_work wm
wm_pid=""
stop() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait_for 2 dead "$pid" || true
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
stop_desktop() {
  # The window manager runs in a process group of its own (with its D-Bus daemon): stop all of it.
  if [[ -n "$wm_pid" ]]; then
    kill -TERM -- "-$wm_pid" 2>/dev/null || true
    stop "$wm_pid"
    kill -KILL -- "-$wm_pid" 2>/dev/null || true
  fi
  if [[ -n ${XVFB_PID:-} ]]; then stop_started "$XVFB_PID"; fi
  wm_pid=""
  XVFB_PID=""
}
at_exit stop_desktop

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER

# Starts Xvfb and the window manager; false if either does not come up.
start_desktop() {
  start_xvfb || return 1

  case "$wm" in
    openbox) setsid openbox --sm-disable >"$work/wm.log" 2>&1 & ;;
    xfwm4) setsid dbus-run-session -- xfwm4 --compositor=off --sm-client-disable >"$work/wm.log" 2>&1 & ;;
    kwin) setsid dbus-run-session -- kwin_x11 --replace >"$work/wm.log" 2>&1 & ;;
  esac
  wm_pid=$!
  # Ready once the root window names the window manager's check window.
  wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wm_settled() { wm_ready || dead "$wm_pid"; }
  wait_for 30 wm_settled && wm_ready
}

case "$wm" in
  openbox | xfwm4 | kwin) ;;
  *)
    echo "unknown window manager '$wm' (openbox, xfwm4 or kwin)" >&2
    exit 2
    ;;
esac
# A window manager that fails to come up (rarely, on a busy machine) gets a fresh start.
up=no
for attempt in 1 2 3; do
  if start_desktop; then
    up=yes
    break
  fi
  echo "$wm did not start (attempt $attempt):" >&2
  cat "$work/wm.log" >&2 2>/dev/null || true
  stop_desktop
done
[[ $up == yes ]] || exit 1
# The manager takes the windows that exist and settles its own before it handles new ones.
sleep 0.5

export QT_QPA_PLATFORM=xcb KOLIBRI_WM=$wm
status=0
"$@" || status=$?
if ((status != 0)); then
  echo "--- $wm log" >&2
  tail -n 40 "$work/wm.log" >&2
fi
exit "$status"
