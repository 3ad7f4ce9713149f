#!/usr/bin/env bash
# The whole program against sound-server faults: a private server plays a 120 BPM track into
# a null sink that the program captures from; the server is killed twice (SIGKILL, as in a
# crash), then frozen (SIGSTOP) and killed while frozen, and each time started again on the
# same socket. server_fault (the program in-process with its real windows) checks what a user
# would see; this script does the faults and tells it when (see server_fault.cpp).
#
#   server_fault.sh PROGRAM
set -euo pipefail
program="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/pulse_server.sh
source "$here/pulse_server.sh"

control="$PULSE_DIR/control"
mkdir "$control"
log="$PULSE_DIR/server_fault.out"
err="$PULSE_DIR/server_fault.err"
rounds=3

show_on_failure "$log" "$err" "$PULSE_LOG"

# Two minutes of thumps: a 120 ms kick sweeping from 120 Hz down to 40 Hz every 500 ms.
sox -n -r 44100 -b 16 -c 1 "$PULSE_DIR/beat.wav" synth 0.12 sine 120-40 \
  fade q 0.002 0.12 0.1 pad 0 0.38
sox "$PULSE_DIR/beat.wav" "$PULSE_DIR/thumps.wav" repeat 239

# Players die with the server; each server gets its own.
player_pids=()
start_players() {
  # Silence under the track keeps capture flowing between thumps.
  pacat -p --raw --format=s16le --rate=44100 --channels=2 --latency-msec=20 -d organ \
    /dev/zero 2>/dev/null &
  player_pids+=($!)
  paplay -d organ "$PULSE_DIR/thumps.wav" 2>/dev/null &
  player_pids+=($!)
}
stop_players() {
  local pid
  for pid in "${player_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  player_pids=()
}
at_exit stop_players

# A freshly started PulseAudio null sink renders its first block of two seconds at once,
# before anyone plays or listens, so its monitor stays silent for about 2 s whoever connects.
# A real sound card has no such pause; suspending and resuming the sink once a player is
# connected makes it render in the player's small blocks from then on. PipeWire's graph has
# no such block, and there the suspension itself silences the sink for seconds.
playing() { [[ -n "$(pactl list short sink-inputs 2>/dev/null)" ]]; }
wake_sink() {
  wait_for 10 playing || return 1
  [[ $SOUND_SERVER_KIND == pipewire ]] && return 0
  pactl suspend-sink organ 1 && pactl suspend-sink organ 0
}

# Tells the program what happened, with the time, in one step (write, then rename).
signal_program() {
  echo "$2" >"$control/$1.tmp"
  mv "$control/$1.tmp" "$control/$1"
}

answered() { [[ -e "$control/$1" ]] || dead "$program_pid"; }

start_pulse --null-sink || fail "server did not start"
start_players
QT_QPA_PLATFORM=offscreen "$program" "$control" "$rounds" >"$log" 2>"$err" &
program_pid=$!
started "$program_pid"

wait_for 90 answered capturing || fail "the program did not follow the track"
[[ -e "$control/capturing" ]] || fail "the program ended before the faults"

for ((round = 1; round <= rounds; round++)); do
  if ((round < rounds)); then
    how=killed
    signal_program "down.$round" "$(now_ms)"
    kill_pulse KILL
  else
    # A frozen server keeps its socket open and answers nothing; then it dies as well.
    how="frozen, then killed"
    signal_program "down.$round" "$(now_ms)"
    kill_pulse STOP
  fi
  wait_for 60 answered "outage-ok.$round" || fail "round $round: outage checks did not end"
  [[ -e "$control/outage-ok.$round" ]] || fail "round $round: the program ended in the outage"
  if ((round == rounds)); then kill_pulse KILL; fi
  stop_players
  start_pulse || fail "round $round: server did not restart"
  signal_program "up.$round" "$(now_ms)"
  start_players
  wake_sink || fail "round $round: no player reached the new server"
  wait_for 60 answered "resumed.$round" || fail "round $round: capture did not resume"
  [[ -e "$control/resumed.$round" ]] || fail "round $round ($how): capture did not resume"
  echo "round $round: server $how and started again"
done

touch "$control/done"
wait_for 30 dead "$program_pid" || fail "the program did not quit (capture did not stop)"
status=0
wait "$program_pid" || status=$?
if ((status != 0)) || ! grep -q '^PASS$' "$log"; then fail "the program ended with status $status"; fi
grep -q '^kolibri: sound capture resumed' "$err" || fail "the program did not note the resume"
cat "$log"
echo "PASS: server faults"
