#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a bounded time.
# Any crash, sanitizer report, leak, slow input (hang) or memory blow-up fails the run; the
# input that caused it is kept in build-fuzz/artifacts/<target>/ and its log is printed.
#   fuzz.sh [TARGET...]    targets without the fuzz_ prefix (default: all)
#   FUZZ_SECONDS           time per target (default 30)
#   KOLIBRI_JOBS           parallel build jobs (default 2)
# Inputs that found new paths are kept in build-fuzz/corpus/<target>/ and reused next time;
# the checked-in seeds are in fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$root/build-fuzz
seconds=${FUZZ_SECONDS:-30}
jobs=${KOLIBRI_JOBS:-2}
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(integer_text buffer_handler beat_tracker audio_file dmx_patch remote_protocol)
fi

echo "== fuzz build in $dir"
# fuzzer-no-link everywhere: the core is instrumented for coverage, not only the targets.
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOLIBRI_FUZZ=ON -DKOLIBRI_SANITIZE=ON -DKOLIBRI_GUI=OFF -DKOLIBRI_TESTS=OFF \
  -DKOLIBRI_BENCH=OFF -DKOLIBRI_WERROR=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" -j"$jobs" --target fuzzers

failed=()
for name in "${targets[@]}"; do
  binary=$(find "$dir" -type f -name "fuzz_$name" -perm -u+x | head -n1)
  if [[ -z $binary ]]; then
    echo "no fuzz target fuzz_$name in $dir" >&2
    failed+=("$name")
    continue
  fi
  work=$dir/corpus/$name
  artifacts=$dir/artifacts/$name
  log=$dir/fuzz_$name.log
  mkdir -p "$work" "$artifacts"
  echo "== fuzz_$name for ${seconds}s"
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  else
    tail -n 60 "$log"
    echo "fuzz_$name FAILED; input kept in $artifacts/, log in $log" >&2
    failed+=("$name")
  fi
done

if ((${#failed[@]} > 0)); then
  echo "== fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
echo "== fuzzing: no faults"
