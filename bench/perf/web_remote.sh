#!/usr/bin/env bash
# The browser remote's figures. Not a test: nothing here passes or fails.
#
#   bench/perf/web_remote.sh [BUILD_DIR] [OUT_DIR]
#
# Sections (each also runs alone: SECTIONS="cpu" bench/perf/web_remote.sh):
#   latency  sound entering a private PulseAudio server to the first WebSocket message that
#            tells the beat (what makes a page flash), at a client on loopback: the whole
#            program in-process (latency_probe with KOLIBRI_PROBE_WEB=1, DirectMode),
#            WEB_RUNS thumps (default 30)
#   cpu      the desktop program under its own Xvfb with --web on loopback, following a 120 BPM
#            track from a private PulseAudio server: its CPU time (utime + stime, all threads,
#            from /proc) with five pages connected against none, in turns, WEB_ROUNDS rounds
#            (default 6) of WEB_SECONDS (default 20) each way, after a warm-up
#   memory   the same program's resident memory (VmRSS) with one page connected and with
#            WEB_PAGES more (default 30; at most 32 pages are let in at once): the difference per
#            page
#
# The pages are WebSocket clients that read every message (bench/perf/web_pages.py): what a
# browser's page costs the program, without the browser beside it on the same two cores.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$(mktemp -d "${TMPDIR:-/tmp}/kolibri-web-perf.XXXXXX")}
mkdir -p "$out"
out=$(cd "$out" && pwd)
sections=${SECTIONS:-latency cpu memory}
runs=${WEB_RUNS:-30}
rounds=${WEB_ROUNDS:-6}
seconds=${WEB_SECONDS:-20}
extra_pages=${WEB_PAGES:-30}
pages=$root/bench/perf/web_pages.py

# shellcheck source=tests/e2e/pulse_server.sh
source "$root/tests/e2e/pulse_server.sh"
want() { [[ " $sections " == *" $1 "* ]]; }
note() { echo "== $*" >&2; }

xvfb_pid=""
kolibri_pid=""
player_pid=""
cleanup() {
  local pid
  for pid in $kolibri_pid $player_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
at_exit cleanup

if want latency; then
  note "latency: $runs thumps, sound into the server to the beat at a WebSocket client"
  start_pulse --null-sink
  KOLIBRI_PROBE_WEB=1 QT_QPA_PLATFORM=offscreen "$build/bench/perf/latency_probe" "$runs" \
    >"$out/latency.txt" 2>"$out/latency.err"
  stop_pulse
  grep '^RESULT' "$out/latency.txt"
fi

if want cpu || want memory; then
  Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$out/display" \
    2>"$out/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s $out/display ]] && break
    sleep 0.05
  done
  export DISPLAY=":$(head -n1 "$out/display")"
  export QT_QPA_PLATFORM=xcb
  export XDG_CONFIG_HOME=$out/config
  mkdir -p "$XDG_CONFIG_HOME"
  xdotool key Num_Lock
  start_pulse --null-sink
  # 120 BPM.
  /usr/bin/python3 "$root/tests/e2e/thump_track.py" "$out/thumps.wav" 60
  (while :; do paplay -d organ "$out/thumps.wav"; done) &
  player_pid=$!
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$build/app/kolibri" --web "127.0.0.1:$port" >"$out/kolibri.out" 2>"$out/kolibri.err" &
  kolibri_pid=$!
  sleep 10  # warm-up: capture running, the clock locked on the track
fi

cpu_ticks() {  # utime + stime of the program, in clock ticks
  awk '{ print $14 + $15 }' "/proc/$kolibri_pid/stat"
}
# CPU share of one core over SECONDS, in per cent.
measure_cpu() {
  local before after
  before=$(cpu_ticks)
  sleep "$seconds"
  after=$(cpu_ticks)
  awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v s="$seconds" \
    'BEGIN { printf "%.3f", 100 * t / hz / s }'
}
with_pages() {  # COUNT: measures with COUNT pages connected
  local log=$out/pages-$RANDOM.log pid
  /usr/bin/python3 "$pages" "$port" "$1" $((seconds + 3)) >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q '^connected' "$log" 2>/dev/null && break
    sleep 0.05
  done
  sleep 1
  measure_cpu
  wait "$pid"
  grep 'per second' "$log" >>"$out/page-rates.txt" || true
}

if want cpu; then
  note "cpu: $rounds rounds of ${seconds} s with no page and with five, in turns"
  none=() five=()
  for ((r = 0; r < rounds; r++)); do
    # ABBA: neither side always goes first.
    if ((r % 2 == 0)); then
      none+=("$(measure_cpu)")
      five+=("$(with_pages 5)")
    else
      five+=("$(with_pages 5)")
      none+=("$(measure_cpu)")
    fi
    echo "round $((r + 1)): no page ${none[-1]} %, five pages ${five[-1]} %" >&2
  done
  summary() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1; s += $1 } END {
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "median=%.3f mean=%.3f min=%.3f max=%.3f", m, s / NR, v[1], v[NR] }'
  }
  echo "RESULT cpu_no_page rounds=$rounds seconds=$seconds $(summary "${none[@]}")"
  echo "RESULT cpu_five_pages rounds=$rounds seconds=$seconds $(summary "${five[@]}")"
  diffs=()
  for ((r = 0; r < rounds; r++)); do
    diffs+=("$(awk -v a="${five[$r]}" -v b="${none[$r]}" 'BEGIN { printf "%.3f", a - b }')")
  done
  echo "RESULT cpu_difference $(summary "${diffs[@]}")"
  echo "pages' message rates: $(sort -u "$out/page-rates.txt" | head -n 3 | tr '\n' ' ')"
fi

rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$kolibri_pid/status"; }
if want memory; then
  note "memory: one page, then $extra_pages more"
  /usr/bin/python3 "$pages" "$port" 1 30 >"$out/page-one.log" 2>&1 &
  one=$!
  sleep 5
  base=$(rss_kb)
  /usr/bin/python3 "$pages" "$port" "$extra_pages" 15 >"$out/page-many.log" 2>&1 &
  many=$!
  for _ in $(seq 200); do
    grep -q '^connected' "$out/page-many.log" 2>/dev/null && break
    sleep 0.05
  done
  sleep 8
  loaded=$(rss_kb)
  wait "$many"
  sleep 3
  after=$(rss_kb)
  wait "$one"
  echo "RESULT memory base_kb=$base with_${extra_pages}_more_kb=$loaded after_they_left_kb=$after" \
    "per_page_kb=$(awk -v a="$loaded" -v b="$base" -v n="$extra_pages" 'BEGIN { printf "%.1f", (a - b) / n }')"
fi
note "full outputs: $out"
