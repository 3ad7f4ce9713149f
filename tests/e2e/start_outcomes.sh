#!/usr/bin/env bash
# How the real program starts, or refuses to, by its display: each row gives the environment,
# the options beside --web, the exit status and what standard error holds. A program that starts is ended with SIGTERM
# once its browser remote answers (status 143). Runs in a private network namespace, so the
# remote's port is the test's own; no sound server runs.
#
#   start_outcomes.sh KOLIBRI
set -euo pipefail
if [[ "${KOLIBRI_PRIVATE_NET:-}" != 1 ]]; then
  exec env KOLIBRI_PRIVATE_NET=1 unshare -n bash "$0" "$@"
fi
kolibri=$1

# shellcheck source=tests/support/services.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/services.sh"
test_work start
ip link set lo up

# A display that answers, and one that does not (nothing listens on :55 here).
xvfb_display=:$((100 + RANDOM % 800))
Xvfb "$xvfb_display" -screen 0 640x480x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
started $!
for _ in $(seq 200); do
  xdpyinfo -display "$xvfb_display" >/dev/null 2>&1 && break
  sleep 0.05
done
xdpyinfo -display "$xvfb_display" >/dev/null 2>&1 || fail "Xvfb did not start"
stale=:55
rm -f /tmp/.X11-unix/X55 2>/dev/null || true

export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/xdg
mkdir -p "$XDG_CONFIG_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export PULSE_SERVER=unix:$work/no-sound-server
port=8765

# ENVIRONMENT | OPTIONS | STATUS | STANDARD ERROR (a grep pattern for its one line; "run": it
# started)
rows=(
  "DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=||1|^kolibri: no graphical display (neither DISPLAY nor WAYLAND_DISPLAY is set); .*without a window.*: kolibri --headless$"
  "DISPLAY=$stale WAYLAND_DISPLAY= QT_QPA_PLATFORM=||1|^kolibri: cannot connect to the X display '$stale' (DISPLAY): .*kolibri --headless$"
  "DISPLAY=$stale WAYLAND_DISPLAY= QT_QPA_PLATFORM=xcb||1|^kolibri: cannot connect to the X display '$stale' (DISPLAY): "
  "DISPLAY=$stale WAYLAND_DISPLAY=wayland-55 QT_QPA_PLATFORM=||1|^kolibri: cannot connect to the X display '$stale' (DISPLAY): "
  "DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=xcb||1|^kolibri: the X11 platform was asked for (QT_QPA_PLATFORM=xcb), but DISPLAY is not set; without a window: kolibri --headless$"
  "DISPLAY=$stale WAYLAND_DISPLAY= QT_QPA_PLATFORM=offscreen||143|run"
  "DISPLAY=$xvfb_display WAYLAND_DISPLAY= QT_QPA_PLATFORM=||143|run"
  "DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=|--headless|143|run"
  "DISPLAY=$stale WAYLAND_DISPLAY= QT_QPA_PLATFORM=|--headless|143|run"
  "DISPLAY=$stale WAYLAND_DISPLAY= QT_QPA_PLATFORM=xcb|--headless|143|run"
)
for row in "${rows[@]}"; do
  IFS='|' read -r environment options expected pattern <<<"$row"
  read -r -a assignments <<<"$environment"
  read -r -a extra <<<"$options"
  env "${assignments[@]}" "$kolibri" "${extra[@]}" --web "127.0.0.1:$port" >"$work/out.log" \
    2>"$work/row.err" &
  pid=$!
  started $pid
  if [[ $pattern == run ]]; then
    for _ in $(seq 600); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.05
    done
    kill -TERM $pid 2>/dev/null || true
  fi
  status=0
  wait $pid || status=$?
  forget_started $pid
  ((status == expected)) || fail "$environment $options: status $status, not $expected; stderr: $(cat "$work/row.err")"
  if [[ $pattern != run ]]; then
    lines=$(wc -l <"$work/row.err")
    ((lines == 1)) || fail "$environment: $lines lines on standard error: $(cat "$work/row.err")"
    grep -q -- "$pattern" "$work/row.err" || fail "$environment: '$(cat "$work/row.err")'"
  fi
  if [[ $pattern == run ]]; then
    ok "$environment $options: started, ended by SIGTERM ($status)"
  else
    ok "$environment: $status, $(cat "$work/row.err")"
  fi
done
