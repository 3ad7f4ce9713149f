#!/usr/bin/env bash
# Records kolibri-analyze's event streams on generated tracks and compares them with the
# checked-in digests, so that a change that moves one beat, tick or output step shows up.
#   event_streams.sh KOLIBRI_ANALYZE             compare (exit 1 on any difference)
#   event_streams.sh KOLIBRI_ANALYZE --record    rewrite the digests (only when the change is meant)
# The tracks are made in the capture format directly (no resampling anywhere), with sox's
# repeatable random numbers, so they come out the same bytes on every run.
set -euo pipefail
analyze=$1
mode=${2:-compare}
here=$(cd "$(dirname "$0")" && pwd)
digests=$here/event_streams.sha256
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

capture=(-r 11025 -c 2 -b 8 -e unsigned-integer)
# One thump: a falling sine with a quick fade, padded to the beat's length.
track() {  # name bpm seconds noise-volume
  local name=$1 bpm=$2 seconds=$3 noise=$4
  local beat
  beat=$(awk -v b="$bpm" 'BEGIN { printf "%.6f", 60 / b }')
  local count=$(( seconds * bpm / 60 ))
  sox -R -q -n "${capture[@]}" "$work/beat.wav" synth 0.12 sine 120-40 fade q 0.002 0.12 0.1 \
    pad 0 "$(awk -v b="$beat" 'BEGIN { printf "%.6f", b - 0.12 }')"
  sox -R -q "$work/beat.wav" "${capture[@]}" "$work/kick.wav" repeat $(( count - 1 ))
  if [[ $noise == 0 ]]; then
    mv "$work/kick.wav" "$work/$name.wav"
  else
    sox -R -q -n "${capture[@]}" "$work/noise.wav" synth "$(soxi -D "$work/kick.wav")" pinknoise vol "$noise"
    sox -R -q -m "$work/kick.wav" "$work/noise.wav" "${capture[@]}" "$work/$name.wav"
  fi
}

track kick90 90 40 0
track kick120 120 40 0.1
track kick140 140 40 0.2
track kick174 174 30 0.05

runs=(
  "kick90|"
  "kick90|--auto --pattern 2"
  "kick120|--direct"
  "kick120|--auto --direct --pattern 5"
  "kick140|--band 2-4 --min-interval 300"
  "kick140|--auto --bounds 150,400,250 --pattern 3"
  "kick174|--direct --pattern 1"
  "kick174|--min-interval abc"
)

out=$work/digests
: >"$out"
for run in "${runs[@]}"; do
  name=${run%%|*}
  opts=${run#*|}
  # shellcheck disable=SC2086
  sum=$("$analyze" --events --levels $opts "$work/$name.wav" | sha256sum | cut -d' ' -f1)
  echo "$sum  $name $opts" >>"$out"
done

if [[ $mode == --record ]]; then
  cp "$out" "$digests"
  echo "recorded ${#runs[@]} event streams into $digests"
  exit 0
fi
if diff -u "$digests" "$out"; then
  echo "event streams: ${#runs[@]} of ${#runs[@]} byte-identical"
else
  echo "event streams differ from the recorded ones (above)" >&2
  exit 1
fi
