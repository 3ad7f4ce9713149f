#!/usr/bin/env bash
# Beat following measured: renders the evaluation tracks (cached), runs each method on each
# track (cached) and prints the figures, the tune and holdout halves apart. See README.md.
#
#   bench/beat_eval/run.sh [BUILD_DIR] [OUT_DIR] [--set tune|holdout|all] [--methods LIST]
#                          [--only NAME,...] [--split]
#
# BUILD_DIR (default build) must hold cli/kolibri-analyze, bench/steady_tracks and
# bench/varied_tracks. OUT_DIR (default BUILD_DIR/beat_eval) keeps the renders and outputs
# between runs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
positional=()
while (($# > 0)) && [[ $1 != --* ]]; do
  positional+=("$1")
  shift
done
build=$(cd "${positional[0]:-$root/build}" && pwd)
out=${positional[1]:-$build/beat_eval}
for program in "$build/cli/kolibri-analyze" "$build/bench/steady_tracks" \
  "$build/bench/varied_tracks"; do
  if [[ ! -x $program ]]; then
    echo "run.sh: no program at $program; build kolibri-analyze, steady_tracks and varied_tracks" >&2
    exit 1
  fi
done
for tool in fluidsynth sox python3 h2cli openmpt123; do
  if ! command -v "$tool" >/dev/null; then
    echo "run.sh: $tool is missing (scripts/install-deps.sh --test)" >&2
    exit 1
  fi
done
mkdir -p "$out"
# Essentia's offline beat trackers for the evaluation only: the npm package in a scratch folder
# under OUT (bench-only; nothing of it is built into the program).
if [[ ! -d $out/essentia/node_modules/essentia.js ]]; then
  if command -v npm >/dev/null && command -v node >/dev/null; then
    mkdir -p "$out/essentia"
    npm install --prefix "$out/essentia" --no-audit --no-fund --loglevel=error \
      essentia.js@0.1.3 >&2 || echo "run.sh: essentia.js could not be installed" >&2
  else
    echo "run.sh: no node/npm: the Essentia methods and the recorded songs are left out" >&2
  fi
fi
exec python3 "$here/evaluate.py" "$build" "$out" "$@"
