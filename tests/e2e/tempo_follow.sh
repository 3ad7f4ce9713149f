#!/usr/bin/env bash
# Runs tempo_follow against a private sound server with a null sink.
#   tempo_follow.sh PROGRAM MODE SECONDS
set -euo pipefail
program="$1"
mode="$2"
seconds="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/pulse_server.sh
source "$here/pulse_server.sh"

start_pulse --null-sink
# Silence played into the sink makes capture deliver at once.
pacat -p --raw --format=s16le --rate=44100 --channels=2 --latency-msec=20 -d organ /dev/zero &
silence_pid=$!
started "$silence_pid"

status=0
QT_QPA_PLATFORM=offscreen timeout $((seconds + 60)) "$program" "$mode" "$seconds" || status=$?
if ((status != 0)); then
  echo "--- server log" >&2
  cat "$PULSE_LOG" >&2 || true
fi
exit "$status"
