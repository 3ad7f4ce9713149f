#!/usr/bin/env bash
# The browser remote in real browsers (tests/e2e/web_remote_test.py drives headless Chromium
# through chromium-driver) against the real program, under an X server of its own, with the
# services each case needs, all started here and stopped on exit whatever happens.
#
#   web_remote.sh CASE KOLIBRI DMX_LISTEN OUT_DIR
#
#   follow   a private sound server plays a 120 BPM track into the program; olad (no plugins)
#            and a second OLA client on universe 1 see the DMX frames
#   token    inside a private network namespace whose loopback also has 192.0.2.1: the program
#            listens there, beyond loopback, and needs its token
#   restart  the program is stopped and started again under an open page
set -euo pipefail
case_name=$1
kolibri=$2
listen=$3
out=$4
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# 192.0.2.1 (a documentation address) exists only inside a namespace of the test's own.
if [[ $case_name == token && -z ${KOLIBRI_IN_NETNS:-} ]]; then
  exec env KOLIBRI_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
if [[ -n ${KOLIBRI_IN_NETNS:-} ]]; then
  ip link set lo up
  ip addr add 192.0.2.1/32 dev lo
fi

# shellcheck source=tests/e2e/pulse_server.sh
source "$here/pulse_server.sh"
# shellcheck source=tests/e2e/olad.sh
source "$here/olad.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kolibri-web.XXXXXX")
chmod 755 "$work"
xvfb_pid=""
listen_pid=""
player_pid=""
test_pid=""
stop() {  # PID
  [[ -n $1 ]] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop "$test_pid"
  stop "$player_pid"
  stop "$listen_pid"
  olad_stop_all
  stop "$xvfb_pid"
  rm -rf "$work"
}
pulse_atexit cleanup

Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" \
  2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s $work/display ]] && break
  sleep 0.05
done
[[ -s $work/display ]] || { echo "FAIL Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/Kolibri"
# A fresh X server starts with NumLock off: on, the patterns step.
xdotool key Num_Lock

args=()
if [[ $case_name == follow || $case_name == restart ]]; then
  start_pulse --null-sink
  # 120 BPM, long enough for the whole case.
  /usr/bin/python3 "$here/thump_track.py" "$work/thumps.wav" 150
  paplay -d organ "$work/thumps.wav" &
  player_pid=$!
fi
if [[ $case_name == follow ]]; then
  olad_prepare "$work/olad"
  port=$(free_port)
  printf '[dmx]\nolad_port=%s\n' "$port" >"$XDG_CONFIG_HOME/Kolibri/Kolibri.conf"
  olad_start "$work/olad" "$port"
  "$listen" "$port" 1 >"$work/dmx.log" 2>"$work/dmx.err" &
  listen_pid=$!
  for _ in $(seq 200); do
    grep -q '^connected' "$work/dmx.log" 2>/dev/null && break
    sleep 0.05
  done
  args=("$port" "$work/dmx.log")
fi

/usr/bin/python3 "$here/web_remote_test.py" "$case_name" "$kolibri" "$out" "${args[@]}" &
test_pid=$!
status=0
wait "$test_pid" || status=$?
test_pid=""
exit "$status"
