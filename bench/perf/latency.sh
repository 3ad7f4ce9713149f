#!/usr/bin/env bash
# Sound into the server to the output step: the capture as it was (whole-buffer fragments, or
# OLD_FRAGMENT) beside the program's own choice, on a private PulseAudio server and a
# private PipeWire stack, one after the other in one run. Each server plays into a null sink
# whose monitor the program captures; latency_probe plays the thumps (see its header), once
# with 10 ms queued ahead of the sink (the player then sets how finely the sink renders) and
# once with 100 ms (the capture stream's request sets it, as it does for a sound card's input).
#
#   bench/perf/latency.sh LATENCY_PROBE [RUNS] [OUT_DIR] [OLD_PROBE]
#
# OLD_PROBE: a latency_probe built from an earlier version, for the old capture (default: the
# same probe, asking for whole-buffer fragments). OLD_FRAGMENT: the fragment size the old
# capture is given (default 512; 0: the old probe's own).
#
# Prints one line per server, player and capture:
#   LATENCY server=KIND capture=old|new fragment=BYTES player_ms=MS runs=N min=MS median=MS
#           max=MS played_min=MS played_median=MS played_max=MS loud_median=MS
# (min/median/max from handing the thump to the server, played_* from when the server said
# it would play it.)
# Not a test: nothing here passes or fails.
set -euo pipefail
probe=$1
runs=${2:-20}
out=${3:-$(mktemp -d "${TMPDIR:-/tmp}/kolibri-latency.XXXXXX")}
old_probe=${4:-$probe}
mkdir -p "$out"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
old_fragment=${OLD_FRAGMENT:-512}  # PulseAudioInput::kWholeBufferFragmentBytes
new_fragment=0                     # the program's own choice

measure() {  # KIND: one server of that kind, both fragment sizes on it
  (
    export KOLIBRI_SOUND_SERVER=$1
    # shellcheck source=tests/e2e/pulse_server.sh
    source "$here/../../tests/e2e/pulse_server.sh"
    start_pulse --null-sink
    local capture player label result loud program fragment
    for player in 10 100; do
      for capture in old new; do
        label=$1-$capture-$player
        program=$probe fragment=$new_fragment
        if [[ $capture == old ]]; then program=$old_probe fragment=$old_fragment; fi
        QT_QPA_PLATFORM=offscreen "$program" "$runs" "$fragment" "$player" >"$out/$label.txt" \
          2>"$out/$label.err"
        result=$(grep '^RESULT latency' "$out/$label.txt")
        loud=$(sed -n 's/^first loud buffer: .*median \([0-9.]*\) ms.*/\1/p' "$out/$label.txt")
        echo "LATENCY server=$1 capture=$capture ${result#RESULT latency } loud_median=$loud"
      done
    done
  )
}

for kind in pulseaudio pipewire; do
  echo "== $kind: $runs thumps with the old capture, then with the new" >&2
  measure "$kind"
done
echo "Full outputs: $out" >&2
