#!/usr/bin/env bash
# Builds Kolibri with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ (or $1),
# runs the unit, analyser and GUI tests there and the capture tests that need no window, then
# checks a short analyser run for leaks.
# Any sanitizer report fails the run.
#   CC/CXX             compiler (default: the system's, gcc; clang works too)
#   KOLIBRI_JOBS       parallel build jobs (default 2)
#   KOLIBRI_PLAIN_BUILD  a build without sanitizers whose analyser valgrind checks as well
#                      (default build/; skipped when it has no analyser)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:-build-asan}
jobs=${KOLIBRI_JOBS:-2}
plain=${KOLIBRI_PLAIN_BUILD:-build}

# Every report ends the process with an error. Leaks are reported at exit; the few that the
# system libraries under Qt keep for the process's lifetime are listed in the suppressions.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:print_summary=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:report_error_type=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0"

echo "== sanitizer build in $dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLIBRI_SANITIZE=ON -DKOLIBRI_GUI=ON \
  -DKOLIBRI_TESTS=ON -DKOLIBRI_BENCH=OFF -DKOLIBRI_WERROR=ON >/dev/null
# Only what runs below: the unit, analyser and GUI suites, the program the GUI tests start, and
# the capture and output threads' tests. The e2e helpers (Link peer, OLA and OSC listeners, the
# window-manager tests) run in the plain build and would only lengthen this one.
cmake --build "$dir" -j"$jobs" --target \
  unit_tests fourier_tests analyzer_tests simulation_alloc_test kolibri-analyze \
  gui_tests gui_xvfb_tests kolibri \
  command_line_tests capture_tests dmx_output_test osc_sender_test capture_probe alsa_input_test

echo "== unit, analyser and GUI tests under the sanitizers"
# By folder: tests/e2e (own sound servers, timing against real time; a few capture tests
# follow below) and tests/soak (a simulated day, minutes long under the sanitizers) run in the
# plain build.
for suite in unit analyzer gui; do
  ctest --test-dir "$dir/tests/$suite" --output-on-failure -j"$jobs" --timeout 900
done

# The capture thread's event loop, its pacing and hand-over, and capture through them from a
# private sound server: byte for byte, across a server restart, with the window thread held up.
# The DMX sender's and the OSC lookups' threads, including the ones left to finish alone.
echo "== capture and output threads under the sanitizers"
ctest --test-dir "$dir/tests/capture" --output-on-failure -j"$jobs" --timeout 300
ctest --test-dir "$dir/tests/e2e" --output-on-failure --timeout 300 \
  -R '^(DmxOutput|OscSender|AlsaFileCapture)\.|^e2e_capture_(pipe|server_restart|stall)$'

echo "== leak check on a short analyser run"
analyser=$dir/cli/kolibri-analyze
if [[ ! -x $analyser ]]; then
  echo "no analyser at $analyser" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Ten seconds of kick-like thumps at 120 BPM in the capture format.
sox -q -n -r 11025 -c 2 -b 8 -e unsigned-integer "$work/kicks.wav" \
  synth 0.08 sine 80 fade 0 0.08 0.07 pad 0 0.42 repeat 19
# LeakSanitizer runs at the exit of the sanitizer build's analyser.
"$analyser" --events "$work/kicks.wav" >"$work/events.txt"
"$analyser" "$work/kicks.wav" >/dev/null
if [[ ! -s $work/events.txt ]]; then
  echo "the analyser wrote no events" >&2
  exit 1
fi
echo "LeakSanitizer: no leak in $analyser"

if [[ -x $plain/cli/kolibri-analyze ]] && command -v valgrind >/dev/null; then
  valgrind -q --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1 \
    "$plain/cli/kolibri-analyze" --events "$work/kicks.wav" >/dev/null
  echo "valgrind memcheck: no error, no definite leak in $plain/cli/kolibri-analyze"
else
  echo "valgrind memcheck skipped: no analyser in $plain/ (or no valgrind)"
fi
echo "== sanitizers: all clean"
