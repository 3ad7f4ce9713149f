#!/usr/bin/env bash
# CPU share of one core of two builds of the desktop program following the same music, taken
# in turns on one X server and one sound server, so that a machine whose speed drifts
# treats both alike. For comparing a change with what it replaces; nothing passes or fails.
#
#   bench/perf/cpu_compare.sh SONG_WAV PROGRAM_A PROGRAM_B [ROUNDS] [SECONDS]
#
# A program may carry options, split at blanks: "build/app/kolibri --tracker" beside
# "build/app/kolibri" compares the beat tracker on and off in one build.
# Each round runs A, then B, for SECONDS (default 30) after a 5 s warm-up; ROUNDS default 2.
# Prints per run "CPU NAME program=% capture_thread=% server=%", then per program the lowest,
# median and mean of its runs.
# KOLIBRI_SOUND_SERVER chooses the server (tests/e2e/pulse_server.sh). SONG_WAV: any track,
# e.g. the song run_all.sh renders. SIDE_STREAM_MS=N plays silence into the same sink beside
# the song, queuing N ms ahead (a stream that makes the server work finely, as a call or a
# music program does); without it only the song plays, with a media player's long queue.
set -euo pipefail
song=$1
programs=("$2" "$3")
rounds=${4:-2}
seconds=${5:-30}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/pulse_server.sh
source "$here/../../tests/e2e/pulse_server.sh"

children=()
stop_children() {
  local i
  for ((i = ${#children[@]} - 1; i >= 0; i--)); do
    kill "${children[$i]}" 2>/dev/null || true
    wait "${children[$i]}" 2>/dev/null || true
  done
  children=()
}
at_exit stop_children

cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
server_ticks() {
  local pid sum=0
  for pid in "${SOUND_SERVER_PIDS[@]}"; do sum=$((sum + $(cpu_ticks "$pid"))); done
  echo "$sum"
}
capture_ticks() {
  local task
  for task in /proc/"$1"/task/*; do
    if [[ $(cat "$task/comm") == kolibri-capture ]]; then cpu_ticks "$1/task/${task##*/}"; fi
  done
}

start_pulse --null-sink
Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$PULSE_DIR/display" \
  2>/dev/null &
children+=($!)
wait_for 10 test -s "$PULSE_DIR/display"
display=":$(cat "$PULSE_DIR/display")"
DISPLAY=$display xdotool key Num_Lock
if [[ -n ${SIDE_STREAM_MS:-} ]]; then
  pacat -p --raw --format=s16le --rate=44100 --channels=2 --latency-msec="$SIDE_STREAM_MS" \
    -d organ /dev/zero &
  children+=($!)
fi
# The song over and over, as long as the runs take.
paplay -d organ "$song" &
children+=($!)
player=$!
hz=$(getconf CLK_TCK)
declare -A total
for ((round = 1; round <= rounds; round++)); do
  for program in "${programs[@]}"; do
    if ! kill -0 "$player" 2>/dev/null; then
      paplay -d organ "$song" &
      children+=($!)
      player=$!
    fi
    read -ra command <<<"$program"
    env DISPLAY="$display" QT_QPA_PLATFORM=xcb "${command[@]}" 2>/dev/null &
    pid=$!
    sleep 5
    k0=$(cpu_ticks "$pid") c0=$(capture_ticks "$pid") s0=$(server_ticks) t0=$(date +%s.%N)
    sleep "$seconds"
    k1=$(cpu_ticks "$pid") c1=$(capture_ticks "$pid") s1=$(server_ticks) t1=$(date +%s.%N)
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    share() { awk -v a="$1" -v b="$2" -v hz="$hz" -v t0="$t0" -v t1="$t1" \
      'BEGIN { printf "%.2f", (b - a) / hz / (t1 - t0) * 100 }'; }
    echo "CPU $program program=$(share "$k0" "$k1")% capture_thread=$(share "$c0" "$c1")%" \
      "server=$(share "$s0" "$s1")%"
    total[$program]="${total[$program]:-} $(share "$k0" "$k1")"
  done
done
# The host's load moves every figure up or down at times (the sound server's share moves
# with it): the lowest and the median show the program's own cost better than the mean.
for program in "${programs[@]}"; do
  echo "SUMMARY $program $(tr ' ' '\n' <<<"${total[$program]}" | awk 'NF' | sort -g | awk '
    { v[NR] = $1; s += $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "lowest %.2f median %.2f mean %.2f (%% of one core, %d runs)", v[1], m, s / NR, NR }')"
done
