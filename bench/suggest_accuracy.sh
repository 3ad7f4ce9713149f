#!/usr/bin/env bash
# How often kolibri-analyze locks onto a steady beat: the start-up panel setting, the setting
# --suggest picks, and `aubio beat` (a general-purpose beat tracker) on the same thirty songs.
# The songs are written by steady_tracks (drums, bass and chords in thirty styles, 64 to 180
# BPM, about a minute each) and rendered with fluidsynth and the FluidR3 General MIDI
# soundfont. A run locks when its median tempo after the first 10 s is within 4 % of the
# song's: for kolibri-analyze the BPM label, weighted by how long each value stood; for aubio
# 60 s over the median interval between its beats.
#
#   bench/suggest_accuracy.sh [BUILD_DIR] [OUT_DIR] [PERCENT]
#
# PERCENT (default 100) scales every song's tempo: the judgement's weights were chosen on
# the set at 100, so another scale (e.g. 92) is a set it has not seen.
# BUILD_DIR (default build) must hold cli/kolibri-analyze and bench/steady_tracks. OUT_DIR
# (default: a new temporary folder, kept) receives the songs, every output and table.txt; songs
# already rendered there are reused. Needs fluidsynth, fluid-soundfont-gm, sox, aubio-tools
# and python3 (which aubio-tools brings), all in scripts/install-deps.sh --test.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=${2:-$(mktemp -d /tmp/kolibri-suggest-XXXXXX)}
percent=${3:-100}
analyze=$build/cli/kolibri-analyze
tracks=$build/bench/steady_tracks
soundfont=/usr/share/sounds/sf2/FluidR3_GM.sf2
for program in "$analyze" "$tracks"; do
  if [[ ! -x $program ]]; then
    echo "suggest_accuracy: no program at $program; build kolibri-analyze and steady_tracks" >&2
    exit 1
  fi
done
for tool in fluidsynth sox aubio python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "suggest_accuracy: $tool is missing (scripts/install-deps.sh --test)" >&2
    exit 1
  fi
done
mkdir -p "$out/songs"

"$tracks" "$out/songs" "$percent" >"$out/tempos.txt"
while read -r name _; do
  if [[ ! -s $out/songs/$name.flac ]]; then
    fluidsynth -ni -q -g 0.7 -r 44100 -F "$out/songs/$name-raw.wav" "$soundfont" \
      "$out/songs/$name.mid" >/dev/null 2>&1
    sox "$out/songs/$name-raw.wav" "$out/songs/$name.flac" gain -n -1
    rm -f "$out/songs/$name-raw.wav"
  fi
done <"$out/tempos.txt"

# The whole list at once, in parallel: its own timing is the list figure.
start=$(date +%s.%N)
"$analyze" --suggest --json "$out/songs" >"$out/suggest.jsonl"
end=$(date +%s.%N)
list_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')

mkdir -p "$out/runs"
while read -r name _; do
  song=$out/songs/$name.flac
  "$analyze" --events "$song" >"$out/runs/$name.default.jsonl"
  setting=$(python3 -c 'import json, sys
for line in open(sys.argv[1]):
    o = json.loads(line)
    if o["scope"] == "file" and o["file"] == sys.argv[2]:
        print(o["setting"])' "$out/suggest.jsonl" "$song")
  # shellcheck disable=SC2086 # the setting is a list of options
  "$analyze" --events $setting "$song" >"$out/runs/$name.suggested.jsonl"
  aubio beat "$song" >"$out/runs/$name.aubio.txt"
  printf '%s\n' "$setting" >"$out/runs/$name.setting.txt"
done <"$out/tempos.txt"

python3 - "$out" "$list_seconds" <<'EOF' | tee "$out/table.txt"
import json, statistics, sys
out, list_seconds = sys.argv[1], sys.argv[2]
SETTLE = 10000

def label_median(path):
    """Median BPM label after 10 s, each value weighted by how long it stood."""
    beats, end = [], 0
    for line in open(path):
        event = json.loads(line)
        end = event["t"]
        if event["ev"] == "beat":
            beats.append((event["t"], int(event["bpm"]) if event["bpm"] else 0))
    spans, shown, since = [], 0, 0
    for t, bpm in beats + [(end, None)]:
        lo, hi = max(since, SETTLE), t
        if hi > lo:
            spans.append((shown if shown <= 400 else 0, hi - lo))
        if bpm is not None:
            shown, since = bpm, t
    if not spans:
        return 0
    spans.sort()
    half, running = sum(w for _, w in spans) / 2, 0
    for bpm, w in spans:
        running += w
        if running >= half:
            return bpm

def aubio_median(path):
    times = [float(line.split()[0]) for line in open(path) if line.strip()]
    gaps = [b - a for a, b in zip(times, times[1:]) if a >= SETTLE / 1000]
    return 60 / statistics.median(gaps) if gaps else 0

def locks(shown, true):
    return shown > 0 and abs(shown - true) <= 0.04 * true

rows, counts = [], [0, 0, 0]
for line in open(f"{out}/tempos.txt"):
    name, bpm = line.split()
    bpm = int(bpm)
    run = f"{out}/runs/{name}"
    figures = [label_median(f"{run}.default.jsonl"), label_median(f"{run}.suggested.jsonl"),
               aubio_median(f"{run}.aubio.txt")]
    marks = []
    for i, shown in enumerate(figures):
        hit = locks(shown, bpm)
        counts[i] += hit
        marks.append(f"{shown:6.1f} {'*' if hit else ' '}")
    setting = open(f"{run}.setting.txt").read().strip()
    rows.append(f"{name:22} {bpm:4}  {marks[0]}  {marks[1]}  {marks[2]}  {setting}")

print(f"{'song':22} {'BPM':>4}  {'default':>8}  {'suggested':>8}  {'aubio':>8}  setting suggested")
print("\n".join(rows))
total = len(rows)
print(f"Locked within 4 % (*): default {counts[0]} of {total}, suggested {counts[1]} of {total}, "
      f"aubio {counts[2]} of {total}")
for line in open(f"{out}/suggest.jsonl"):
    event = json.loads(line)
    if event["scope"] == "list":
        print(f"Whole list: {event['setting']}, locks {event['locked']} of {event['tracks']} "
              f"tracks like their own setting; --suggest on the folder took {list_seconds} s")
EOF
echo "suggest_accuracy: songs and outputs in $out"
