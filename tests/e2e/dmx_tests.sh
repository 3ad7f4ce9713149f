#!/usr/bin/env bash
# The program driving DMX through real olad instances that this script starts and stops.
#
#   dmx_tests.sh CASE DMX_FOLLOW DMX_LISTEN [LOOPBACK_SHIM]
#
#   sync, direct  a 120 BPM track, NumLock on: the frames follow the lamps step by step, with
#                 the patch's on and off values, a fixture on three slots and a fixed slot on
#                 a second universe; the last frame olad holds is dark
#   manual        NumLock off: keypad keys reach the frames
#   restart       olad killed and started again during the run: the program runs on and
#                 the frames come back
#   absent        no olad at start: the program runs, says so once, and sends once olad is
#                 there
#   badpatch      a patch file with mistakes: reported line by line, DMX off, lamps run on
#   sacn          olad A sends over sACN (E1.31) on the loopback interface of a private
#                 network namespace; olad B receives; a client of B sees the frames
#
# Everything runs under an Xvfb of its own with private folders; every olad, the listener
# and the X server are stopped on exit, whatever happens.
set -euo pipefail
case_name=$1
follow=$2
listen=$3
shim=${4:-}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# sACN goes out to the network: only inside a network namespace of its own.
if [[ $case_name == sacn && -z ${KOLIBRI_IN_NETNS:-} ]]; then
  exec env KOLIBRI_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
if [[ -n ${KOLIBRI_IN_NETNS:-} ]]; then
  ip link set lo up
fi

# shellcheck source=tests/e2e/olad.sh
source "$here/olad.sh"
# shellcheck source=tests/support/services.sh
source "$here/../support/services.sh"

test_work dmx
start_xvfb || fail "Xvfb did not start"

export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/Kolibri"
olad_dir=$work/olad
port=$(free_port)
printf '[dmx]\nolad_port=%s\n' "$port" >"$XDG_CONFIG_HOME/Kolibri/Kolibri.conf"

# Channels 1-7 on universe 1 (channel 2 with its own on and off values), channel 8 a fixture
# on three slots of universe 2 whose shutter slot 2:13 stays open.
write_patch() {
  cat >"$XDG_CONFIG_HOME/Kolibri/dmx.ini" <<'INI'
; the test rig
[channels]
1 = 1:1
2 = 1:2 200 10
3 = 1:3
4 = 1:4
5 = 1:5
6 = 1:6
7 = 1:7
8 = 2:10 255 0, 2:11 180 0, 2:12 0 90

[fixed]
2:13 = 255
INI
}

start_listener() {  # PORT UNIVERSE...
  "$listen" "$@" >"$work/listen.log" 2>"$work/listen.err" &
  started $!
}
wait_listener() {
  wait_for_line "$work/listen.log" '^connected' 30 "the listener did not connect"
}

start_follow() {  # MODE SECONDS [DMX_OPTION]: the program in the background
  timeout $(($2 + 60)) "$follow" "$1" "$2" "$work/listen.log" "${@:3}" \
    >"$work/follow.out" 2>"$work/kolibri.err" &
  follow_pid=$!
  started "$follow_pid"
}
finish_follow() {
  local status=0
  wait "$follow_pid" || status=$?
  forget_started "$follow_pid"
  cat "$work/follow.out"
  echo "--- program's standard error"
  cat "$work/kolibri.err"
  ((status == 0)) || fail "dmx_follow ended with $status"
}
run_follow() {
  start_follow "$@"
  finish_follow
}
count() { grep -c "$1" "$work/kolibri.err" || true; }
expect_count() {  # PATTERN N WHAT
  local n
  n=$(count "$1")
  ((n == $2)) || fail "$3: $n lines with '$1', not $2"
  echo "ok   $3"
}
# The frame olad holds for UNIVERSE now.
held_frame() { "$listen" --fetch "$port" "$1" 2>/dev/null | cut -d' ' -f3; }

case $case_name in
  sync | direct | manual)
    write_patch
    # The dummy device's output port drives universe 1; universe 2 has none.
    olad_prepare "$olad_dir" dummy
    echo "1-1-O-0 = 1" >"$olad_dir/ola-port.conf"
    olad_start "$olad_dir" "$port"
    start_listener "$port" 1 2
    wait_listener
    seconds=14
    [[ $case_name == sync ]] && seconds=20
    run_follow "$case_name" "$seconds"
    expect_count "DMX: connected" 1 "one line on standard error: connected"
    expect_count "DMX: universe 2 has no output port in olad" 1 \
      "one line on standard error: universe 2 has no output port"
    expect_count "no output port" 1 "no such line for universe 1"
    grep -q "^tooltip at the end: .*; no output port in olad for universe 2$" \
      "$work/follow.out" || fail "the tooltip does not name universe 2 as without output port"
    echo "ok   the tooltip names universe 2 as without output port"
    ;;
  restart)
    write_patch
    olad_prepare "$olad_dir"
    olad_start "$olad_dir" "$port"
    start_listener "$port" 1 2
    wait_listener
    start_follow direct 18
    sleep 7
    olad_stop "$olad_dir"
    sleep 1.5
    olad_start "$olad_dir" "$port"
    finish_follow
    expect_count "DMX: lost the connection" 1 "one line on standard error: connection lost"
    expect_count "DMX: connected" 2 "one line on standard error for each connection"
    # How soon the frames came back after the listener's new connection (for information).
    # (The listener may connect more than once while olad starts: the last one counts.)
    awk '/^connected/ { n++; t = $2; next } n >= 2 && !done { printf "frames back %.0f ms after olad accepted clients again\n", $1 - t; done = 1 }' \
      "$work/listen.log"
    ;;
  absent)
    write_patch
    olad_prepare "$olad_dir"
    start_listener "$port" 1 2
    start_follow absent 14
    sleep 4
    olad_start "$olad_dir" "$port"
    finish_follow
    expect_count "DMX: no olad" 1 "one line on standard error: no olad"
    expect_count "DMX: connected" 1 "one line on standard error: connected"
    awk '/^connected/ { t = $2; next } t && !done { printf "first frame %.0f ms after olad accepted clients\n", $1 - t; done = 1 }' \
      "$work/listen.log"
    ;;
  badpatch)
    cat >"$XDG_CONFIG_HOME/Kolibri/dmx.ini" <<'INI'
[channels]
1 = 1:513
2 = 1:2
9 = 1:3
INI
    olad_prepare "$olad_dir"
    olad_start "$olad_dir" "$port"
    start_listener "$port" 1
    wait_listener
    run_follow badpatch 8
    expect_count "dmx.ini: line 2: address '513'" 1 "line 2 reported on standard error"
    expect_count "dmx.ini: line 4: channel '9'" 1 "line 4 reported on standard error"
    expect_count "DMX: " 0 "no connection attempted"
    ;;
  sacn)
    [[ -n $shim ]] || fail "sacn needs the loopback shim"
    a=$work/olad-a
    b=$work/olad-b
    b_port=$(free_port)
    for d in "$a" "$b"; do
      olad_prepare "$d" e131
      echo "ip = 127.0.0.1" >>"$d/ola-e131.conf"
    done
    echo "11-1-O-0 = 1" >"$a/ola-port.conf"
    echo "11-1-I-0 = 1" >"$b/ola-port.conf"
    # A copy olad's user can read wherever the build lies.
    cp "$shim" "$work/loopback_shim.so"
    chmod 644 "$work/loopback_shim.so"
    olad_start "$a" "$port" "$work/loopback_shim.so"
    olad_start "$b" "$b_port" "$work/loopback_shim.so"
    start_listener "$b_port" 1
    wait_listener
    run_follow direct 14 1
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac

if [[ $case_name != badpatch && $case_name != sacn ]]; then
  for u in 1 2; do
    held=$(held_frame "$u")
    [[ -n $held && $held =~ ^[0,]+$ ]] || fail "olad holds '$held' on universe $u, not the dark frame"
  done
  echo "ok   olad holds the dark frame on both universes"
fi
echo PASS
