#!/usr/bin/env bash
# Where the lights step against the beats of the music with the beat tracker driving the clock,
# end to end: a steady 128 BPM drum beat played into a private sound server, the whole program
# in-process (latency_probe's tracker mode), DMX through a private olad to a second OLA client
# (dmx_listen). Each step (the port write) and each changed DMX frame at that client is taken
# against the nearest beat of the sound as the server says it plays it, from 10 s on. On a
# private PulseAudio server and a private PipeWire stack, one after the other, for each lead
# and each player's queue (10 ms: the player sets how finely the null sink renders; 100 ms:
# the capture stream does, as for a sound card's input).
#
#   bench/perf/tracker_latency.sh LATENCY_PROBE DMX_LISTEN [LEADS] [SECONDS] [OUT_DIR]
#
# LEADS: the leads in ms to try (default "0 4": none and the program's default); SECONDS: the
# track's length (default 40); PLAYERS: the players' queues in ms (default "10 100");
# TRACK_WAV and TRACK_BPM: a recorded track (16-bit stereo 44.1 kHz) with its beats every
# 60/TRACK_BPM s from its start, such as run_all.sh's rendered song, instead of the made-up
# drum beat.
# Prints one line per run:
#   TRACKER server=KIND player_ms=MS lead=MS steps=N step_median=MS step_median_abs=MS
#           dmx_median=MS dmx_median_abs=MS dmx_within10=N dmx_min=MS dmx_max=MS spread=MS
#           drop_reports=N
# (+ after the beat, - before it; spread: how far the server's own figures for when the track
# plays scatter, 10th to 90th percentile; drop_reports: lines in which the program said that
# sound waited too long and was dropped, which puts the steps off for some seconds.)
# Not a test: nothing here passes or fails. Needs root (olad runs as its own user).
set -euo pipefail
probe=$1
listen=$2
leads=${3:-0 4}
seconds=${4:-40}
out=${5:-$(mktemp -d "${TMPDIR:-/tmp}/kolibri-tracker-latency.XXXXXX")}
players=${PLAYERS:-10 100}
mkdir -p "$out"
out=$(cd "$out" && pwd)
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

measure() {  # KIND
  (
    export KOLIBRI_SOUND_SERVER=$1
    # shellcheck source=tests/e2e/pulse_server.sh
    source "$here/../../tests/e2e/pulse_server.sh"
    # shellcheck source=tests/e2e/olad.sh
    source "$here/../../tests/e2e/olad.sh"
    olad_dir=$(mktemp -d "${TMPDIR:-/tmp}/kolibri-olad.XXXXXX")
    chmod 755 "$olad_dir"
    listen_pid=""
    cleanup() {
      if [[ -n $listen_pid ]]; then kill "$listen_pid" 2>/dev/null || true; wait "$listen_pid" 2>/dev/null || true; fi
      olad_stop_all
      rm -rf "$olad_dir"
    }
    at_exit cleanup
    start_pulse --null-sink
    port=$(free_port)
    olad_prepare "$olad_dir"
    olad_start "$olad_dir" "$port"
    local player lead label log r
    for player in $players; do
      for lead in $leads; do
        label=$1-$player-$lead
        log=$out/$label.listen
        "$listen" "$port" 1 >"$log" 2>/dev/null &
        listen_pid=$!
        wait_for 10 grep -q '^connected' "$log"
        QT_QPA_PLATFORM=offscreen "$probe" tracker "$lead" "$seconds" "$player" "$port" "$log" \
          ${TRACK_WAV:+"$TRACK_WAV" "${TRACK_BPM:?TRACK_BPM goes with TRACK_WAV}"} \
          >"$out/$label.txt" 2>"$out/$label.err" || true
        drops=$(grep -c 'were dropped' "$out/$label.err" || true)
        kill "$listen_pid" 2>/dev/null || true
        wait "$listen_pid" 2>/dev/null || true
        listen_pid=""
        field() { sed -n "s/^RESULT $1 .* $2=\([^ ]*\).*/\1/p" "$out/$label.txt"; }
        spread=$(sed -n 's/.*scatter \([0-9.]*\) ms.*/\1/p' "$out/$label.txt")
        echo "TRACKER server=$1 player_ms=$player lead=$lead steps=$(field tracker_dmx steps)" \
          "step_median=$(field tracker_step median) step_median_abs=$(field tracker_step median_abs)" \
          "dmx_median=$(field tracker_dmx median) dmx_median_abs=$(field tracker_dmx median_abs)" \
          "dmx_within10=$(field tracker_dmx within10) dmx_min=$(field tracker_dmx min)" \
          "dmx_max=$(field tracker_dmx max) spread=$spread drop_reports=$drops"
      done
    done
  )
}

for kind in pulseaudio pipewire; do
  echo "== $kind: leads $leads, players $players ms, $seconds s each${TRACK_WAV:+ of $TRACK_WAV}" >&2
  measure "$kind"
done
echo "Full outputs: $out" >&2
