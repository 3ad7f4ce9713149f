#!/usr/bin/env bash
# The sound server's sources by name: `kolibri --list-sources` names them with the default
# marked, and `--source NAME` captures from a source that is not the default. The server's
# default source is silent; a 120 BPM thump track plays into the sink "organ", whose remapped
# monitor "organ_in" the program is told to listen to. Its beats are seen over OSC.
#
#   source_choice.sh KOLIBRI OSC_LISTEN
set -euo pipefail
kolibri=$1
osc_listen=$2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/pulse_server.sh
source "$here/pulse_server.sh"
start_pulse --null-sink --null-source
work=$PULSE_DIR
fail() {
  echo "FAIL $*" >&2
  for log in "$work"/*.err "$work"/*.txt; do
    [[ -f $log ]] && { echo "--- $log" >&2; tail -n 15 "$log" >&2; }
  done
  exit 1
}
ok() { echo "ok   $*"; }

"$kolibri" --list-sources >"$work/list.txt" || fail "--list-sources failed"
cat "$work/list.txt"
grep -q '^\* quiet	.* (default)$' "$work/list.txt" || fail "the default source is not marked"
grep -q '^  organ_in	' "$work/list.txt" || fail "organ_in is not listed"
grep -q '^  organ.monitor	' "$work/list.txt" || fail "the sink's monitor is not listed"
ok "--list-sources names the server's sources, the default marked"

"$osc_listen" 127.0.0.1 0 >"$work/osc.txt" 2>"$work/osc.err" &
osc_pid=$!
at_exit "kill $osc_pid 2>/dev/null; wait $osc_pid 2>/dev/null"
for _ in $(seq 100); do grep -q '^port' "$work/osc.txt" && break; sleep 0.05; done
port=$(awk '/^port/ { print $2 }' "$work/osc.txt")
[[ -n $port ]] || fail "the OSC receiver did not start"

sox -q -n -r 44100 -c 1 -b 16 "$work/thump.wav" synth 0.12 sine 60 fade q 0 0.12 0.1 vol 0.9 \
  pad 0 0.38
sox -q "$work/thump.wav" "$work/track.wav" repeat 80
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME"
QT_QPA_PLATFORM=offscreen "$kolibri" --source organ_in --osc "127.0.0.1:$port" \
  >"$work/kolibri.txt" 2>"$work/kolibri.err" &
kolibri_pid=$!
at_exit "kill $kolibri_pid 2>/dev/null; wait $kolibri_pid 2>/dev/null"
paplay -d organ "$work/track.wav" &
play_pid=$!
at_exit "kill $play_pid 2>/dev/null; wait $play_pid 2>/dev/null"

for _ in $(seq 600); do
  (($(grep -c ' /kolibri/beat' "$work/osc.txt" || true) >= 8)) && break
  sleep 0.05
done
beats=$(grep -c ' /kolibri/beat' "$work/osc.txt" || true)
((beats >= 8)) || fail "only $beats beats from organ_in in 30 s"
grep -qx 'kolibri: sound input: organ_in of the sound server' "$work/kolibri.err" ||
  fail "standard error does not name the source"
ok "--source organ_in: $beats beats from the source that is not the default"
