#!/usr/bin/env bash
# Speed of kolibri-analyze in seconds of audio analysed per second, on a generated 10-minute
# track (a 120 BPM kick with pink noise), plain and with --tracker, beside `aubio tempo` on the
# same track in the same run. Both run pinned to one core; each figure is the best of three runs, by CPU time
# (user + system), with the wall time beside it.
#
#   bench/analyze_speed.sh [KOLIBRI_ANALYZE]     (default: build/cli/kolibri-analyze)
#
# Needs sox and aubio-tools (scripts/install-deps.sh --test). Goal: at least 2000 x real time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
analyze=${1:-$root/build/cli/kolibri-analyze}
if [[ ! -x $analyze ]]; then
  echo "analyze_speed: no program at $analyze; build the target kolibri-analyze first" >&2
  exit 1
fi
for tool in sox aubio; do
  if ! command -v "$tool" >/dev/null; then
    echo "analyze_speed: $tool is missing (scripts/install-deps.sh --test)" >&2
    exit 1
  fi
done

seconds=600
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One beat of 500 ms: a 120 ms kick sweeping down from 120 Hz to 40 Hz, then silence.
sox -n -r 44100 -b 16 -c 1 "$work/beat.wav" synth 0.12 sine 120-40 fade q 0.002 0.12 0.1 pad 0 0.38
sox "$work/beat.wav" "$work/kick.wav" repeat $((seconds * 2 - 1))
sox -n -r 44100 -b 16 -c 1 "$work/noise.wav" synth "$seconds" pinknoise vol 0.1
sox -m "$work/kick.wav" "$work/noise.wav" "$work/track.wav"
# The same track in the capture format, which the analyser reads byte for byte.
sox "$work/track.wav" -r 11025 -b 8 -e unsigned-integer -c 2 "$work/capture.wav"

pin=()
if command -v taskset >/dev/null; then pin=(taskset -c 0); fi

# Prints "cpu wall" in seconds: the best of three runs of the command, output discarded.
measure() {
  local best_cpu="" best_wall="" line real user sys cpu
  for _ in 1 2 3; do
    line=$({ TIMEFORMAT='%R %U %S'; time "${pin[@]}" "$@" >/dev/null 2>&1; } 2>&1)
    read -r real user sys <<<"$line"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
    if [[ -z $best_cpu ]] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then
      best_cpu=$cpu
      best_wall=$real
    fi
  done
  echo "$best_cpu $best_wall"
}

report() {  # label cpu wall
  awk -v label="$1" -v cpu="$2" -v wall="$3" -v secs="$seconds" 'BEGIN {
    printf "%-52s cpu %7.3f s  wall %7.3f s  %8.0f x real time\n", label, cpu, wall,
           secs / (cpu > 0.001 ? cpu : 0.001) }'
}

echo "Track: $seconds s, 120 BPM kick and pink noise; one core ($(nproc) present)"
read -r k_cpu k_wall < <(measure "$analyze" "$work/track.wav")
report "kolibri-analyze, 44.1 kHz 16-bit mono (resampled)" "$k_cpu" "$k_wall"
read -r c_cpu c_wall < <(measure "$analyze" "$work/capture.wav")
report "kolibri-analyze, capture format (u8 stereo 11025)" "$c_cpu" "$c_wall"
read -r e_cpu e_wall < <(measure "$analyze" --events --levels "$work/capture.wav")
report "kolibri-analyze --events --levels, capture format" "$e_cpu" "$e_wall"
read -r t_cpu t_wall < <(measure "$analyze" --tracker "$work/capture.wav")
report "kolibri-analyze --tracker, capture format" "$t_cpu" "$t_wall"
read -r te_cpu te_wall < <(measure "$analyze" --tracker --events "$work/capture.wav")
report "kolibri-analyze --tracker --events, capture format" "$te_cpu" "$te_wall"
read -r a_cpu a_wall < <(measure aubio tempo "$work/track.wav")
report "aubio tempo, 44.1 kHz 16-bit mono" "$a_cpu" "$a_wall"

awk -v k="$k_cpu" -v c="$c_cpu" -v a="$a_cpu" 'BEGIN {
  printf "Ratio kolibri-analyze / aubio tempo (speed, same 44.1 kHz track): %.1f\n", a / k
  printf "Ratio with the capture-format track:                              %.1f\n", a / c
}'
"$analyze" "$work/track.wav" | sed 's/^/  /'
"$analyze" --tracker "$work/capture.wav" | sed 's/^/  /'
