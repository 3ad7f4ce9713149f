#!/usr/bin/env bash
# Runs a command under a private Xvfb on a free display with a real window manager:
#   run_under_wm.sh openbox|xfwm4|kwin COMMAND...
# The window manager gets private configuration and runtime folders and, where it needs one, a
# D-Bus session of its own. Everything started here is stopped when the command ends, whatever
# happens. KOLIBRI_WM tells the command which window manager it runs under.
set -euo pipefail
wm=$1
shift

work=$(mktemp -d)
xvfb_pid=""
wm_pid=""
stop() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 40); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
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
  stop "$xvfb_pid"
  wm_pid=""
  xvfb_pid=""
}
cleanup() {
  stop_desktop
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER

# Starts Xvfb and the window manager; false if either does not come up.
start_desktop() {
  rm -f "$work/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s "$work/display" ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  [[ -s "$work/display" ]] || return 1
  export DISPLAY=":$(head -n1 "$work/display")"

  case "$wm" in
    openbox) setsid openbox --sm-disable >"$work/wm.log" 2>&1 & ;;
    xfwm4) setsid dbus-run-session -- xfwm4 --compositor=off --sm-client-disable >"$work/wm.log" 2>&1 & ;;
    kwin) setsid dbus-run-session -- kwin_x11 --replace >"$work/wm.log" 2>&1 & ;;
  esac
  wm_pid=$!
  # Ready once the root window names the window manager's check window.
  for _ in $(seq 400); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
      return 0
    fi
    kill -0 "$wm_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

case "$wm" in
  openbox | xfwm4 | kwin) ;;
  *)
    echo "unknown window manager '$wm' (openbox, xfwm4 or kwin)" >&2
    exit 2
    ;;
esac
# A window manager that fails to come up (rarely, on a busy machine) gets a fresh start.
started=no
for attempt in 1 2 3; do
  if start_desktop; then
    started=yes
    break
  fi
  echo "$wm did not start (attempt $attempt):" >&2
  cat "$work/xvfb.log" "$work/wm.log" >&2 2>/dev/null || true
  stop_desktop
done
[[ $started == yes ]] || exit 1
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
