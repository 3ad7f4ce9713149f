#!/usr/bin/env bash
# The browser remote in real browsers (tests/e2e/web_remote_test.py drives headless Chromium
# through chromium-driver) against the real program, under an X server of its own, with the
# services each case needs, all started here and stopped on exit whatever happens.
#
#   web_remote.sh CASE KOLIBRI DMX_LISTEN OUT_DIR [OSC_LISTEN]
#
#   follow   a private sound server plays a 120 BPM track into the program; olad (no plugins)
#            and a second OLA client on universe 1 see the DMX frames
#   token    inside a private network namespace whose loopback also has 192.0.2.1: the program
#            listens there, beyond loopback, and needs its token
#   restart  the program is stopped and started again under an open page
#   panel    olad and a second OLA client, an OSC listener, no sound server: the panel's values,
#            tap tempo and the nudge from the pages, then a track played in with --input
set -euo pipefail
case_name=$1
kolibri=$2
listen=$3
out=$4
osc_listen=${5:-}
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

test_work web
start_xvfb || fail "Xvfb did not start"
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
  started $!
fi
if [[ $case_name == follow || $case_name == panel ]]; then
  olad_prepare "$work/olad"
  port=$(free_port)
  printf '[dmx]\nolad_port=%s\n' "$port" >"$XDG_CONFIG_HOME/Kolibri/Kolibri.conf"
  olad_start "$work/olad" "$port"
  "$listen" "$port" 1 >"$work/dmx.log" 2>"$work/dmx.err" &
  started $!
  # The test itself tells a listener that never connected.
  wait_for 30 grep -q '^connected' "$work/dmx.log" || true
  args=("$port" "$work/dmx.log")
fi
if [[ $case_name == panel ]]; then
  # No sound server: the capture has nothing to capture from.
  unset PULSE_SERVER
  export PULSE_RUNTIME_PATH=$work/no-pulse XDG_RUNTIME_DIR=$work/no-runtime
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  printf 'autospawn = no\n' >"$work/client.conf"
  export PULSE_CLIENTCONFIG=$work/client.conf
  /usr/bin/python3 "$here/thump_track.py" "$work/thumps.wav" 40
  args+=("$osc_listen" "$work/thumps.wav")
fi

/usr/bin/python3 "$here/web_remote_test.py" "$case_name" "$kolibri" "$out" "${args[@]}" &
test_pid=$!
started "$test_pid"
status=0
wait "$test_pid" || status=$?
forget_started "$test_pid"
exit "$status"
