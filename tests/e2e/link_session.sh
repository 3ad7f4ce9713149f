#!/usr/bin/env bash
# The program in an Ableton Link session with a test peer, inside a private network namespace
# with only loopback: the script runs itself again through private_net.sh, so that no Link
# message leaves the machine's loopback and the namespace goes with the last process in it.
#
#   link_session.sh KOLIBRI LINK_PEER lead|follow [tracker|stall]
#
# The program plays a generated 120 BPM track through --input and sends its OSC messages to
# the peer, which checks them against the session (see link_peer.cpp). With `tracker` the
# settings file switches the beat tracker on, with a lead of 15 ms: in lead mode the session
# then has the tracker's tempo and its beats 15 ms after the program's ticks; in follow mode
# the session's beats still drive the clock. With `stall` (follow mode) the program runs under
# an X server of its own, which is stopped (SIGSTOP) for 5 s while the program follows: the
# session's beats come on the engine's thread, so the steps go on as the peer expects. For longer runs
# (bench/perf/run_all.sh measures the phase error this way), follow mode takes
# LINK_FOLLOW_SECONDS (default 14) and LINK_LEAVE_AFTER (default 10).
set -euo pipefail
if [[ "${KOLIBRI_PRIVATE_NET:-}" != 1 ]]; then
  exec bash "$(dirname "${BASH_SOURCE[0]}")/private_net.sh" bash "$0" "$@"
fi
kolibri="$1"
peer="$2"
mode="$3"
tracker="${4:-}"

# shellcheck source=tests/support/services.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/services.sh"
test_work link

# A 60 Hz thump of 120 ms, decaying, every 500 ms: 120 BPM.
sox -q -n -r 44100 -c 1 -b 16 "$work/thump.wav" synth 0.12 sine 60 fade q 0 0.12 0.1 vol 0.9 \
  pad 0 0.38
follow_seconds=${LINK_FOLLOW_SECONDS:-14}
leave_after=${LINK_LEAVE_AFTER:-10}
sox -q "$work/thump.wav" "$work/track.wav" repeat $((2 * (follow_seconds + 25)))

export XDG_RUNTIME_DIR="$work/xdg" XDG_CONFIG_HOME="$work/config"
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir "$XDG_CONFIG_HOME"
port=9500  # the namespace is private: no other test shares its ports
lead_ms=0
if [[ "$tracker" == tracker ]]; then
  lead_ms=15
  mkdir "$XDG_CONFIG_HOME/Kolibri"
  printf '[tempo]\ntracker=true\nlead_ms=%s\n' "$lead_ms" >"$XDG_CONFIG_HOME/Kolibri/Kolibri.conf"
fi

if [[ "$mode" == lead ]]; then
  peer_args=(lead "$port" 20 9 "$lead_ms")
else
  peer_args=(follow "$port" 126 "$follow_seconds" "$leave_after")
fi
"$peer" "${peer_args[@]}" >"$work/peer.log" 2>&1 &
peer_pid=$!
started "$peer_pid"
wait_for 30 grep -q '^ready' "$work/peer.log" || true

if [[ "$tracker" == stall ]]; then
  start_xvfb || fail "Xvfb did not start"
else
  export QT_QPA_PLATFORM=offscreen
fi
"$kolibri" --input "$work/track.wav" --link "$mode" \
  --osc "127.0.0.1:$port" >"$work/kolibri.log" 2>&1 &
started $!

if [[ "$tracker" == stall ]]; then
  window=$(timeout 20 xdotool search --sync --onlyvisible --name "^Kolibri f" | head -n1)
  [[ -n $window ]] || fail "no main window"
  # A fresh X server starts with NumLock off: the patterns step only with it on.
  xdotool windowfocus --sync "$window" key Num_Lock
  wait_for_line "$work/kolibri.log" "follow: 1 peer, session tempo 126.0 BPM" 30 \
    "the program did not follow the session"
  # Inside the peer's following time (from 1 s after the tempo until it leaves after 10 s).
  sleep 2
  kill -STOP "$XVFB_PID"
  echo "X server stopped for 5 s"
  sleep 5
  kill -CONT "$XVFB_PID"
fi

status=0
wait "$peer_pid" || status=$?
forget_started "$peer_pid"
echo "--- peer"
cat "$work/peer.log"
echo "--- program (standard error)"
grep -v -e '^QStandardPaths' -e 'does not support raise' "$work/kolibri.log" || true

# The program reports the session on standard error whenever it changes.
expect() {
  if grep -qF "$1" "$work/kolibri.log"; then
    echo "ok: reported '$1'"
  else
    echo "FAILED: no report '$1'"
    status=1
  fi
}
if [[ "$mode" == lead ]]; then
  expect "kolibri: Ableton Link, lead: 1 peer, session tempo 1"
else
  expect "kolibri: Ableton Link, follow: 1 peer, session tempo 126.0 BPM"
  expect "kolibri: Ableton Link, follow: no peers"
fi
exit "$status"
