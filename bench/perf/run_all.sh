#!/usr/bin/env bash
# Kolibri's performance figures, measured side by side in one run on this machine, ending in
# a markdown table for docs/performance.md. Not part of the tests: nothing here passes or fails.
#
#   bench/perf/run_all.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR (default: build) must hold the targets kolibri, kolibri-analyze, fourier_bench,
# frame_analysis_bench, midi_song, handler_bench, latency_probe and music_watch (and dmx_listen
# for the dmx section). OUT_DIR
# (default: a new temporary directory, kept) receives every program's full output, the
# rendered song and a screenshot of the program following it.
#
# Sections (each also runs alone: SECTIONS="fft handler" bench/perf/run_all.sh):
#   fft       the 256-point transform beside FFTW and KissFFT (fourier_bench)
#   handler   the per-buffer handler against the 23.2 ms between buffers
#   analyser  kolibri-analyze beside `aubio tempo` (bench/analyze_speed.sh)
#   music     a General MIDI song written by midi_song, rendered with fluidsynth and the
#             FluidR3 GM soundfont; kolibri-analyze's summary of it
#   desktop   the real program under its own Xvfb, capturing the song from a private sound
#             server for DESKTOP_SECONDS (default 60) after a warm-up: CPU time as % of one
#             core (utime + stime from /proc) and resident memory (VmRSS, VmHWM)
#   watch     what the windows show while following the song (music_watch, in-process)
#   latency   sound entering the server to the output step (and to the OSC beat message), LATENCY_RUNS thumps (default 20)
#             per measurement: on PulseAudio and on PipeWire, each with the program's
#             quarter-buffer capture fragments beside whole-buffer ones as earlier versions
#             asked (bench/perf/latency.sh; OLD_LATENCY_PROBE: a probe built from an earlier
#             version for the old side)
#   link      phase error between the program's steps and a Link session's beats in follow
#             mode for LINK_SECONDS (default 60), and between its ticks and the beats of the
#             session it leads (tests/e2e/link_session.sh, in a private network namespace)
#   dmx       with DMX on through a private olad (as its olad user, no plugins) and a second
#             OLA client receiving universe 1 (tests/e2e/dmx_listen): sound entering the
#             server to the changed frame at that client, LATENCY_RUNS thumps; and the desktop
#             program's CPU following the song with --dmx 1 for DESKTOP_SECONDS
#   tracker   with the beat tracker driving the clock: a steady 128 BPM beat played into each
#             server for TRACKER_SECONDS (default 40), each output step and each changed DMX
#             frame at a second OLA client against the beats as the server plays them, with
#             the leads TRACKER_LEADS (default "0 4": none and the program's default)
#             (bench/perf/tracker_latency.sh); and the desktop program with --tracker following
#             the song for DESKTOP_SECONDS, beside it without (in turns: bench/perf/cpu_compare.sh
#             compares more rounds)
#
# The desktop and watch sections use a private PulseAudio server, or the PipeWire stack with
# KOLIBRI_SOUND_SERVER=pipewire (tests/e2e/pulse_server.sh).
#
# Needs: xvfb, xdotool, imagemagick, pulseaudio, pulseaudio-utils, pipewire, pipewire-pulse,
# wireplumber, sox, aubio-tools, fluidsynth, fluid-soundfont-gm (scripts/install-deps.sh --test).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$(mktemp -d "${TMPDIR:-/tmp}/kolibri-perf.XXXXXX")}
mkdir -p "$out"
out=$(cd "$out" && pwd)
sections=${SECTIONS:-fft handler analyser music desktop watch latency link dmx tracker}
desktop_seconds=${DESKTOP_SECONDS:-60}
warmup_seconds=10
latency_runs=${LATENCY_RUNS:-20}
soundfont=/usr/share/sounds/sf2/FluidR3_GM.sf2

# shellcheck source=tests/e2e/pulse_server.sh
source "$root/tests/e2e/pulse_server.sh"

want() { [[ " $sections " == *" $1 "* ]]; }
note() { echo "== $*" >&2; }
program() {
  local path="$build/$1"
  [[ -x $path ]] || { echo "run_all: no $path; build the target $(basename "$1")" >&2; exit 1; }
  echo "$path"
}

rows=()  # "figure|measured|goal"
row() { rows+=("$1|$2|$3"); }

# The fastest repetition's CPU time in ns of benchmark NAME in a Google Benchmark CSV file.
bench_ns() {
  awk -F, -v want="\"$2_min\"" '
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == want {
      t = $col["cpu_time"]; u = $col["time_unit"]
      if (u == "us") t *= 1e3; else if (u == "ms") t *= 1e6; else if (u == "s") t *= 1e9
      printf "%.1f", t; found = 1; exit
    }
    END { if (!found) print "" }' "$1"
}
run_bench() {  # PROGRAM CSV
  "$1" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.5 --benchmark_format=csv >"$2" 2>"$2.err"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "?" }'; }
budget_share() { awk -v ns="$1" 'BEGIN { printf "%.1f µs = %.3f %% of 23.2 ms", ns / 1000, ns / 232000 }'; }

# Players and the program under measurement are children of this script; each section stops
# its own, and the EXIT trap catches whatever an error leaves.
children=()
start_child() {  # COMMAND... ; its pid goes into $child
  "$@" &
  child=$!
  children+=("$child")
}
stop_children() {  # last started, first stopped: the program before its X server
  local i
  for ((i = ${#children[@]} - 1; i >= 0; i--)); do
    kill "${children[$i]}" 2>/dev/null || true
    wait "${children[$i]}" 2>/dev/null || true
  done
  children=()
}
at_exit stop_children

# The song alone, as a media player plays it (105 s, longer than any section). No extra
# low-latency player: one at 20 ms makes the null sink render in 10 ms pieces, and capture
# then wakes four times per buffer, which a desktop's sound server need not do.
play_song() {
  start_child paplay -d organ "$out/song.wav"
}

echo "Kolibri performance run: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores," \
  "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), build $build" \
  | tee "$out/machine.txt"

if want fft; then
  note "FFT at 256 beside FFTW and KissFFT"
  run_bench "$(program bench/fourier_bench)" "$out/fourier.csv"
  fftw=$(bench_ns "$out/fourier.csv" BM_Fftw)
  kiss=$(bench_ns "$out/fourier.csv" BM_KissFft)
  row "FFTW, complex 256 points (double)" "${fftw} ns" "—"
  row "KissFFT, complex 256 points (float)" "${kiss} ns" "—"
  while read -r name; do
    ns=$(bench_ns "$out/fourier.csv" "$name")
    row "${name#BM_}" "${ns} ns = $(ratio "$ns" "$fftw") × FFTW, $(ratio "$ns" "$kiss") × KissFFT" "—"
  done < <(awk -F, 'NR > 1 { n = $1; gsub(/"/, "", n) }
                    n ~ /^BM_Fourier.*_min$/ { sub(/_min$/, "", n); print n }' "$out/fourier.csv")
fi

if want handler; then
  note "per-buffer handler"
  run_bench "$(program bench/frame_analysis_bench)" "$out/frame_analysis.csv"
  run_bench "$(program bench/perf/handler_bench)" "$out/handler.csv"
  for name in BM_AnalyseBuffer BM_AnalyseAndDrawBuffer; do
    ns=$(bench_ns "$out/frame_analysis.csv" "$name")
    [[ -n $ns ]] && row "Frame analysis: ${name#BM_}" "$(budget_share "$ns")" "< 23.2 ms"
  done
  ns=$(bench_ns "$out/handler.csv" BM_HandlerSimulated)
  row "Whole handler (AudioinBufferFilled, fakes)" "$(budget_share "$ns")" "< 23.2 ms"
  ns=$(bench_ns "$out/handler.csv" BM_MainWindowHandler)
  row "Main window's buffer handler (offscreen)" "$(budget_share "$ns")" "< 23.2 ms"
  ns=$(bench_ns "$out/handler.csv" BM_MainWindowHandlerAndRepaint)
  row "Main window's buffer handler + repaint" "$(budget_share "$ns")" "< 23.2 ms"
  # The same on a real X server, where every repaint also goes to the server.
  bash "$root/tests/gui/run_under_xvfb.sh" "$(program bench/perf/handler_bench)" \
    --benchmark_filter=MainWindow --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.5 \
    --benchmark_format=csv >"$out/handler_xcb.csv" 2>"$out/handler_xcb.csv.err"
  ns=$(bench_ns "$out/handler_xcb.csv" BM_MainWindowHandlerAndRepaint)
  row "Main window's buffer handler + repaint, Xvfb (xcb)" \
    "$(budget_share "$ns"); × 43 buffers/s = $(awk -v ns="$ns" 'BEGIN { printf "%.2f", ns * 43 / 1e7 }') % of one core" "< 23.2 ms"
fi

if want analyser; then
  note "kolibri-analyze beside aubio tempo (a few minutes)"
  bash "$root/bench/analyze_speed.sh" "$(program cli/kolibri-analyze)" >"$out/analyze_speed.txt"
  speed() { grep -m1 "^$1" "$out/analyze_speed.txt" | awk '{ print $(NF - 3) }'; }
  k=$(speed "kolibri-analyze, 44.1 kHz")
  c=$(speed "kolibri-analyze, capture format")
  a=$(speed "aubio tempo")
  row "kolibri-analyze, 10 min 44.1 kHz track" "${k} × real time ($(ratio "$k" "$a") × aubio tempo)" "≥ 2000 ×"
  row "kolibri-analyze, same track in capture format" "${c} × real time" "—"
  row "aubio tempo, same 44.1 kHz track" "${a} × real time" "—"
fi

needs_song() { want music || want desktop || want watch || want dmx || want tracker; }
if needs_song; then
  note "rendering the song"
  "$(program bench/perf/midi_song)" "$out/song.mid" 126 >"$out/song.txt"
  fluidsynth -ni -q -g 0.7 -r 44100 -F "$out/song-raw.wav" "$soundfont" "$out/song.mid" \
    >/dev/null 2>&1
  sox "$out/song-raw.wav" "$out/song.wav" gain -n -1
  rm -f "$out/song-raw.wav"
fi

if want music; then
  note "kolibri-analyze on the song"
  "$(program cli/kolibri-analyze)" "$out/song.wav" | tee "$out/song-analysis.txt" >&2
  field() { sed -n "s/^$1: *//p" "$out/song-analysis.txt"; }
  row "kolibri-analyze on the song (126 BPM, $(soxi -D "$out/song.wav" | cut -d. -f1) s)" \
    "BPM $(field BPM), $(field Accuracy), clock $(field 'Clock period'), $(field Beats) beats, $(field Retunes) retunes" \
    "126 BPM (476 ms)"
fi

if want desktop || want watch || want dmx || want tracker; then
  start_pulse --null-sink
fi

# Utime + stime of a process in clock ticks.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# The sound server's ticks: all of its processes (PipeWire runs three).
server_ticks() {
  local pid sum=0
  for pid in "${SOUND_SERVER_PIDS[@]}"; do sum=$((sum + $(cpu_ticks "$pid"))); done
  echo "$sum"
}

# The real program under its own Xvfb, following the song: CPU and memory.
#   desktop_run LABEL [PROGRAM OPTIONS...]
desktop_run() {
  local label=$1
  shift
  note "the desktop program$label following the song under Xvfb for $desktop_seconds s"
  # -noreset: without it the server forgets NumLock when xdotool disconnects.
  start_child Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$out/display" \
    2>"$out/xvfb.err"
  xvfb_pid=$child
  wait_for 10 test -s "$out/display"
  display=":$(cat "$out/display")"
  # A fresh Xvfb starts with NumLock off; on, the patterns step.
  DISPLAY=$display xdotool key Num_Lock
  play_song
  start_child env DISPLAY="$display" QT_QPA_PLATFORM=xcb "$(program app/kolibri)" "$@"
  kolibri_pid=$child
  sleep "$warmup_seconds"
  hz=$(getconf CLK_TCK)
  threads() {  # "name ticks" for each of the program's threads
    local task
    for task in /proc/"$kolibri_pid"/task/*; do
      echo "$(tr ' ' '_' <"$task/comm") $(cpu_ticks "$kolibri_pid/task/${task##*/}")"
    done | sort
  }
  threads >"$out/threads0.txt"
  k0=$(cpu_ticks "$kolibri_pid")
  x0=$(cpu_ticks "$xvfb_pid")
  p0=$(server_ticks)
  t0=$(date +%s.%N)
  : >"$out/rss.txt"
  : >"$out/ticks.txt"
  for ((i = 0; i < desktop_seconds; i++)); do
    sleep 1
    status_kb "$kolibri_pid" VmRSS >>"$out/rss.txt"
    echo "$(date +%s.%N) $(cpu_ticks "$kolibri_pid") $(server_ticks)" >>"$out/ticks.txt"
  done
  k1=$(cpu_ticks "$kolibri_pid")
  x1=$(cpu_ticks "$xvfb_pid")
  p1=$(server_ticks)
  t1=$(date +%s.%N)
  threads >"$out/threads1.txt"
  hwm=$(status_kb "$kolibri_pid" VmHWM)
  DISPLAY=$display import -window root "$out/desktop.png" 2>/dev/null || true
  stop_children
  percent() { awk -v a="$1" -v b="$2" -v hz="$hz" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "%.2f", (b - a) / hz / (t1 - t0) * 100 }'; }
  cpu=$(percent "$k0" "$k1")
  per_thread=$(join "$out/threads0.txt" "$out/threads1.txt" | while read -r name a b; do
    p=$(percent "$a" "$b")
    [[ $p != 0.00 ]] && echo -n "$name $p %, "
  done)
  per_thread=${per_thread%, }
  # This machine's speed drifts (the sound server's share, the same work throughout, has
  # been seen to vary fourfold), so the program's share per 10 s window is given too, with
  # the sound server's beside it as the gauge.
  windows=$(awk -v hz="$hz" -v t0="$t0" -v k0="$k0" -v p0="$p0" '
    NR % 10 == 0 {
      printf "%.2f/%.2f ", ($2 - k0) / hz / ($1 - t0) * 100, ($3 - p0) / hz / ($1 - t0) * 100
      t0 = $1; k0 = $2; p0 = $3
    }' "$out/ticks.txt")
  windows=${windows% }
  window_min=$(tr ' ' '\n' <<<"$windows" | sed '/^$/d' | cut -d/ -f1 | sort -n | head -1)
  rss=$(sort -n "$out/rss.txt" | awk '{ v[NR] = $1 } END { printf "%.1f MB median, %.1f MB max", v[int((NR + 1) / 2)] / 1024, v[NR] / 1024 }')
  {
    echo "kolibri cpu=$cpu% ($per_thread) rss: $rss, VmHWM $((hwm / 1024)) MB"
    echo "per 10 s, kolibri/sound server %: $windows"
    echo "Xvfb cpu=$(percent "$x0" "$x1")%  $SOUND_SERVER_KIND cpu=$(percent "$p0" "$p1")%"
  } | tee "$out/desktop${label// /_}.txt" >&2
  row "Desktop program$label following music, CPU (${desktop_seconds} s, Xvfb, $SOUND_SERVER_KIND)" "${cpu} % of one core: $per_thread (X server: $(percent "$x0" "$x1") %, sound server: $(percent "$p0" "$p1") %); lowest 10 s window ${window_min} %; per 10 s, program/sound server: $windows" "< 2 %"
  row "Desktop program$label, resident memory" "$rss; peak (VmHWM) $(awk -v h="$hwm" 'BEGIN { printf "%.1f", h / 1024 }') MB" "< 80 MB"
}
if want desktop; then
  desktop_run ""
fi

if want watch; then
  note "what the windows show while following the song"
  play_song
  QT_QPA_PLATFORM=offscreen "$(program bench/perf/music_watch)" 60 >"$out/watch.txt" 2>"$out/watch.err"
  stop_children
  cat "$out/watch.txt" >&2
  get() { awk -v k="$1" '$1 == "RESULT" && $2 == k { $1 = $2 = ""; sub(/^ +/, ""); print }' \
    "$out/watch.txt"; }
  row "Program following the song live, 60 s (SyncMode)" \
    "BPM shown most: $(get bpm_most), last: $(get bpm_last); $(get accuracy_last); clock $(get clock_period_most) ms; $(get beats) beats, $(get lamp_steps_on_tick) lamp steps on $(get ticks) clock ticks, $(get lamp_changes_off_tick) lamp changes off them" \
    "126 BPM (476 ms)"
fi

if want latency; then
  note "latency: $latency_runs thumps into each server, each to the output step, the old" \
    "capture (whole-buffer fragments) beside the program's (quarter-buffer fragments)"
  # Servers of its own, PulseAudio and PipeWire one after the other (see latency.sh).
  bash "$root/bench/perf/latency.sh" "$(program bench/perf/latency_probe)" "$latency_runs" \
    "$out/latency" ${OLD_LATENCY_PROBE:+"$OLD_LATENCY_PROBE"} | tee "$out/latency.txt" >&2
  while read -r line; do
    field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
    server=$(field server)
    [[ $server == pulseaudio ]] && server=PulseAudio || server=PipeWire
    fragment=$(field fragment)
    [[ $(field capture) == new ]] && what="$fragment-byte fragments (the program's)" ||
      what="$fragment-byte fragments (earlier versions)"
    if [[ $(field player_ms) == 10 ]]; then
      row "Sound into the server → output step, $server, $what ($(field runs) thumps, DirectMode, player 10 ms ahead)" \
        "median $(field median) ms (min $(field min), max $(field max))" "median < 45 ms"
    else
      row "Sound played by the sink → output step, $server, $what (player 100 ms ahead)" \
        "median $(field played_median) ms (min $(field played_min), max $(field played_max)); from hand-over: median $(field median) ms" "—"
    fi
  done < <(grep '^LATENCY ' "$out/latency.txt")
  osc=$(grep -h '^RESULT osc_beat' "$out/latency/pulseaudio-new-10.txt" 2>/dev/null || true)
  if [[ -n $osc ]]; then
    lat() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$osc"; }
    row "Sound into the server → /kolibri/beat received on loopback, PulseAudio ($(lat runs) thumps)" \
      "median $(lat median) ms (min $(lat min), max $(lat max))" "median < 30 ms"
  fi
fi

if want link; then
  note "Link follow mode: ${LINK_SECONDS:-60} s of the program's steps against a session at 126 BPM"
  LINK_FOLLOW_SECONDS=$((${LINK_SECONDS:-60} + 5)) LINK_LEAVE_AFTER=${LINK_SECONDS:-60} \
    bash "$root/tests/e2e/link_session.sh" "$(program app/kolibri)" \
    "$(program tests/e2e/link_peer)" follow >"$out/link.txt" 2>&1 || true
  result=$(grep '^RESULT phase' "$out/link.txt" || true)
  lat() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$result"; }
  row "Link follow: output step to the session's beat ($(lat steps) steps at 126 BPM)" \
    "median $(lat median) ms (90 % within $(lat p90), max $(lat max)); $(lat within5) within 5 ms" "median < 2 ms"
  # Lead: the program's ticks against the beats of the session it leads (a 20 s run).
  bash "$root/tests/e2e/link_session.sh" "$(program app/kolibri)" \
    "$(program tests/e2e/link_peer)" lead >"$out/link_lead.txt" 2>&1 || true
  result=$(grep '^RESULT lead_phase' "$out/link_lead.txt" || true)
  row "Link lead: clock tick to the session's beat ($(lat ticks) ticks at about 120 BPM)" \
    "median $(lat median) ms (90 % within $(lat p90), max $(lat max))" "—"
fi

if want dmx; then
  # shellcheck source=tests/e2e/olad.sh
  source "$root/tests/e2e/olad.sh"
  at_exit olad_stop_all
  olad_dir=$(mktemp -d "${TMPDIR:-/tmp}/kolibri-olad.XXXXXX")
  chmod 755 "$olad_dir"
  olad_port=$(free_port)
  olad_prepare "$olad_dir"
  olad_start "$olad_dir" "$olad_port"
  export XDG_CONFIG_HOME=$out/config
  mkdir -p "$XDG_CONFIG_HOME/Kolibri"
  printf '[dmx]\nolad_port=%s\n' "$olad_port" >"$XDG_CONFIG_HOME/Kolibri/Kolibri.conf"
  note "DMX latency: $latency_runs thumps into the server, each to the frame at a second OLA client"
  if ! pactl info >/dev/null 2>&1; then
    kill_pulse
    start_pulse
  fi
  # The receiving client, also while the desktop program runs: olad drops frames nobody takes.
  start_child "$(program tests/e2e/dmx_listen)" "$olad_port" 1 >"$out/dmx_listen.log" 2>/dev/null
  sleep 0.5
  QT_QPA_PLATFORM=offscreen "$(program bench/perf/latency_probe)" "$latency_runs" 0 10 "$olad_port" \
    "$out/dmx_listen.log" >"$out/dmx_latency.txt" 2>"$out/dmx_latency.err"
  cat "$out/dmx_latency.txt" >&2
  result=$(grep '^RESULT dmx_latency' "$out/dmx_latency.txt")
  step=$(grep '^RESULT latency' "$out/dmx_latency.txt")
  lat() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$result"; }
  row "Sound into the server → DMX frame at a second OLA client ($(lat runs) thumps, DirectMode)" \
    "median $(lat median) ms (min $(lat min), max $(lat max), $(lat missing) thumps without a frame); output step in the same run: median $(sed -n 's/.* median=\([^ ]*\).*/\1/p' <<<"$step") ms" "median < 30 ms"
  desktop_run " with DMX on (--dmx 1, olad)" --dmx 1
  olad_stop "$olad_dir"
  rm -rf "$olad_dir"
fi

if want tracker; then
  note "beat tracker: where the steps fall against a steady beat, leads ${TRACKER_LEADS:-0 4} ms"
  PLAYERS=10 bash "$root/bench/perf/tracker_latency.sh" "$(program bench/perf/latency_probe)" \
    "$(program tests/e2e/dmx_listen)" "${TRACKER_LEADS:-0 4}" "${TRACKER_SECONDS:-40}" \
    "$out/tracker" | tee "$out/tracker.txt" >&2
  while read -r line; do
    field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
    server=$(field server)
    [[ $server == pulseaudio ]] && server=PulseAudio || server=PipeWire
    row "Beat tracker: DMX frame at a second OLA client − beat as played, $server, lead $(field lead) ms ($(field steps) steps at 128 BPM)" \
      "median $(field dmx_median) ms, median of the distance $(field dmx_median_abs) ms, $(field dmx_within10) within 10 ms; output step: median $(field step_median) ms" \
      "median distance ≤ 10 ms"
  done < <(grep '^TRACKER ' "$out/tracker.txt")
  desktop_run ""
  desktop_run " with the beat tracker (--tracker)" --tracker
fi

echo
echo "| Figure | Measured | Goal |"
echo "|---|---|---|"
for r in "${rows[@]}"; do
  IFS='|' read -r figure measured goal <<<"$r"
  echo "| $figure | $measured | $goal |"
done
echo
echo "Full outputs: $out"
