#!/usr/bin/env bash
# Time of kolibri-analyze --suggest on one 4-minute track (44.1 kHz stereo FLAC: a 124 BPM
# kick, an off-beat bass and pink noise), the whole search of the panel grid on all cores:
# decoding, one transform per buffer, then every setting run over the band levels. Also the
# plain run on the same file, for the cost of reading and transforming alone, and a list of
# four 1-minute tracks of the same kind at other tempos, whose files are searched side by
# side. Each figure is the best of three runs, by wall time, with the CPU time (user +
# system) beside it.
#
#   bench/suggest_speed.sh [KOLIBRI_ANALYZE]     (default: build/cli/kolibri-analyze)
#
# Needs sox (scripts/install-deps.sh --test). Goal: under 2 s on this machine's 2 cores.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
analyze=${1:-$root/build/cli/kolibri-analyze}
if [[ ! -x $analyze ]]; then
  echo "suggest_speed: no program at $analyze; build the target kolibri-analyze first" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds=240
beats=$((seconds * 124 / 60))
beat=$(awk 'BEGIN { printf "%.6f", 60 / 124 }')
sox -n -r 44100 -b 16 -c 2 "$work/kick.wav" synth 0.12 sine 120-40 fade q 0.002 0.12 0.1 \
  pad 0 "$(awk -v b="$beat" 'BEGIN { printf "%.6f", b - 0.12 }')"
sox -n -r 44100 -b 16 -c 2 "$work/bass.wav" synth "$(awk -v b="$beat" 'BEGIN { printf "%.6f", b / 2 }')" \
  sine 98 fade q 0.01 0 0.05 pad "$(awk -v b="$beat" 'BEGIN { printf "%.6f", b / 2 }')" 0
sox "$work/kick.wav" "$work/kicks.wav" repeat $((beats - 1))
sox "$work/bass.wav" "$work/basses.wav" repeat $((beats - 1)) vol 0.5
sox -n -r 44100 -b 16 -c 2 "$work/noise.wav" synth "$(soxi -D "$work/kicks.wav")" pinknoise vol 0.1
sox -m "$work/kicks.wav" "$work/basses.wav" "$work/noise.wav" "$work/track.flac"
# The list: the same kind of track, one minute each, retimed to 96, 110, 132 and 150 BPM.
list=()
for bpm in 96 110 132 150; do
  sox "$work/track.flac" "$work/list-$bpm.flac" trim 0 60 tempo -m "$(awk -v b="$bpm" 'BEGIN { printf "%.6f", b / 124 }')"
  list+=("$work/list-$bpm.flac")
done

# Prints "wall cpu" in seconds, the best of three runs by wall time.
best_of_three() {
  local best="" TIMEFORMAT="%R %U %S"
  for _ in 1 2 3; do
    local line wall cpu
    line=$( { time "$@" >/dev/null 2>&1; } 2>&1 | tail -1)
    wall=$(awk '{ print $1 }' <<<"$line")
    cpu=$(awk '{ printf "%.2f", $2 + $3 }' <<<"$line")
    if [[ -z $best ]] || awk -v a="$wall" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
      best="$wall $cpu"
    fi
  done
  echo "$best"
}

plain=$(best_of_three "$analyze" "$work/track.flac")
suggest=$(best_of_three "$analyze" --suggest "$work/track.flac")
several=$(best_of_three "$analyze" --suggest "${list[@]}")
echo "Track: $(soxi -D "$work/track.flac") s, 44.1 kHz stereo FLAC; $(nproc) cores"
echo "Plain run (decode, transform, one setting):  wall ${plain%% *} s, CPU ${plain##* } s"
echo "--suggest (the same, then the whole grid):   wall ${suggest%% *} s, CPU ${suggest##* } s"
echo "--suggest on a list of ${#list[@]} 1-minute tracks:   wall ${several%% *} s, CPU ${several##* } s"
"$analyze" --suggest "$work/track.flac" | head -1
