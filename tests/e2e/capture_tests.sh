#!/usr/bin/env bash
# Sound capture against a sound server of the test's own (KOLIBRI_SOUND_SERVER: pulseaudio or
# pipewire, see pulse_server.sh).
#   capture_tests.sh CASE PROBE
# CASE: pipe | pipe_whole_fragments | loud | no_server | server_restart | stall |
# fragment_choice; PROBE: the built capture_probe.
set -euo pipefail

case_name="$1"
probe="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/pulse_server.sh
source "$here/pulse_server.sh"

log="$PULSE_DIR/probe.out"
err="$PULSE_DIR/probe.err"

show_on_failure "$log" "$err" "$PULSE_LOG"

probe_passed() { grep -q '^PASS$' "$log" && (($1 == 0)); }

# Runs the probe in the foreground with a generous limit and requires its PASS.
run_probe() {
  local status=0
  timeout 150 "$probe" "$@" >"$log" 2>"$err" || status=$?
  probe_passed "$status" || fail "probe $1 ended with status $status"
}

alive() { kill -0 "$1" 2>/dev/null; }

# The first "buffer" line logged at or after the time given, as its time; nothing if none.
first_buffer_after() {
  awk -v t="$1" '$1 == "buffer" && $2 >= t { print $2; exit }' "$log"
}
resumed_since() { [[ -n "$(first_buffer_after "$1")" ]]; }
ticks_between() {
  awk -v a="$1" -v b="$2" '$1 == "tick" && $2 >= a && $2 < b { n++ } END { print n + 0 }' "$log"
}

case "$case_name" in
  pipe | pipe_whole_fragments)
    # Known bytes in, the same bytes out: 200 numbered blocks, each one whole buffer, in order;
    # put together from the fragments the program chooses (PulseAudio's pipe source works in
    # fixed blocks: whole ones; PipeWire: quarter ones, after whole ones at the start), and
    # from whole-buffer ones throughout.
    fifo="$PULSE_DIR/in.fifo"
    start_pulse --pipe-source "$fifo" || fail "server did not start"
    if [[ $case_name == pipe_whole_fragments ]]; then export FRAGMENT_BYTES=512; fi
    # PipeWire's pipe source reads the fifo at its graph's pace: on a busy machine it plays a
    # cycle of silence where the fifo was read late, or drops a cycle that piled up. Those
    # places are counted there; PulseAudio's passes the bytes through exactly.
    if [[ $SOUND_SERVER_KIND == pipewire ]]; then export PIPE_GAPS_ALLOWED=1; fi
    run_probe pipe "$fifo" 200 90
    grep '^pipe ' "$log"
    ;;

  loud)
    start_pulse --null-sink || fail "server did not start"
    sox -n -r 44100 -c 2 -b 16 "$PULSE_DIR/tone.wav" synth 3 sine 220 vol 0.7
    # Silence played into the sink makes its monitor deliver at once.
    pacat -p --raw --format=s16le --rate=44100 --channels=2 --latency-msec=20 -d organ \
      /dev/zero &
    silence_pid=$!
    started "$silence_pid"
    "$probe" loud "$PULSE_DIR/ready" 20 10 90 >"$log" 2>"$err" &
    probe_pid=$!
    started "$probe_pid"
    wait_for 60 test -f "$PULSE_DIR/ready" || fail "no buffer while silence played"
    quiet=$(awk '$1 == "first-buffer" { print $3 }' "$log")
    awk -v q="$quiet" 'BEGIN { exit !(q < 2) }' || fail "silence captured at level $quiet"
    paplay -d organ "$PULSE_DIR/tone.wav" &
    play_pid=$!
    started "$play_pid"
    wait_for 100 dead "$probe_pid" || fail "probe did not finish"
    status=0
    wait "$probe_pid" || status=$?
    probe_passed "$status" || fail "no loud buffers (status $status)"
    grep '^loud ' "$log"
    ;;

  no_server)
    # PULSE_SERVER names a socket that nobody serves: the program runs on without sound,
    # says so in one line and starts no server of its own.
    run_probe none 2
    lines=$(grep -c . "$err" || true)
    ((lines == 1)) || fail "expected one line on standard error, got $lines"
    grep -q '^kolibri: no sound capture' "$err" || fail "unexpected message: $(cat "$err")"
    [[ ! -e "$XDG_RUNTIME_DIR/pulse" ]] || fail "a sound server was started"
    ;;

  server_restart)
    # A server that dies (crash, then orderly exit) and comes back on the same socket:
    # the event loop keeps ticking, and capture resumes within 2 s of the restart. Last,
    # a server that hangs must not hold up the end of capture.
    start_pulse --null-source || fail "server did not start"
    "$probe" watch "$PULSE_DIR/quit" 170 >"$log" 2>"$err" &
    probe_pid=$!
    started "$probe_pid"
    wait_for 60 grep -q '^buffer' "$log" || fail "no capture at start"
    for sig in KILL TERM; do
      sleep 0.5
      down=$(now_ms)
      kill_pulse "$sig"
      sleep 1.5
      up=$(now_ms)
      alive "$probe_pid" || fail "probe died with the server ($sig)"
      ticks=$(ticks_between "$down" "$up")
      ((ticks >= 5)) || fail "event loop stalled while the server was gone ($ticks ticks)"
      start_pulse || fail "server did not restart"
      wait_for 30 resumed_since "$up" || true
      back=$(first_buffer_after "$up")
      [[ -n "$back" ]] || fail "capture did not resume after the server came back ($sig)"
      echo "server $sig: capture resumed $((back - up)) ms after the restart began"
      ((back - up <= 2000)) || fail "capture resumed only after $((back - up)) ms ($sig)"
    done
    grep -q '^kolibri: sound capture resumed' "$err" || fail "no note of the resumed capture"
    # A paused server answers nothing; stopping capture must not wait for it.
    kill_pulse STOP
    sleep 0.5
    touch "$PULSE_DIR/quit"
    wait_for 30 dead "$probe_pid" || fail "capture did not stop while the server hung"
    status=0
    wait "$probe_pid" || status=$?
    probe_passed "$status" || fail "probe ended with status $status"
    grep '^stopped' "$log"
    ;;

  stall)
    # The main thread held up for 1.5 s: what came meanwhile is dropped and counted, the
    # handling goes on from the newest sound, and one line on stderr says so.
    start_pulse --null-source || fail "server did not start"
    run_probe stall 1500 90
    grep '^stall ' "$log"
    grep -q '^kolibri: .* buffers of sound waited too long and were dropped' "$err" ||
      fail "no note of the drops"
    ;;

  fragment_choice)
    # Small fragments while the capture's own request sets how finely the server works (a
    # player with a long queue beside it); whole ones while another stream makes it work
    # finely anyway; small ones again when that stream has gone.
    start_pulse --null-sink || fail "server did not start"
    play() {
      pacat -p --raw --format=s16le --rate=44100 --channels=2 --latency-msec="$1" -d organ \
        /dev/zero &
    }
    play 200
    long_pid=$!
    started "$long_pid"
    "$probe" watch "$PULSE_DIR/quit" 60 >"$log" 2>"$err" &
    probe_pid=$!
    started "$probe_pid"
    asked() { awk '$1 == "tick" { f = $3 } END { print f }' "$log"; }
    asks() { [[ "$(asked)" == "$1" ]]; }
    wait_for 30 asks 128 || fail "asked for $(asked)-byte fragments beside a long queue"
    play 10
    short_pid=$!
    started "$short_pid"
    wait_for 10 asks 512 || fail "asked for $(asked)-byte fragments beside a 10 ms player"
    kill "$short_pid"
    wait "$short_pid" 2>/dev/null || true
    wait_for 10 asks 128 || fail "asked for $(asked)-byte fragments after the 10 ms player left"
    touch "$PULSE_DIR/quit"
    status=0
    wait "$probe_pid" || status=$?
    probe_passed "$status" || fail "probe ended with status $status"
    awk '$1 == "tick" { print $3 }' "$log" | uniq -c | awk '{ printf "%s x %s; ", $1, $2 } END { print "" }'
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
grep '^summary' "$log"
echo "PASS: $case_name"
