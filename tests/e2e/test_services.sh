# shellcheck shell=bash
# For test scripts that start services of their own, sourced (with olad.sh when olad is one):
#
#   test_work NAME           makes the script's folder (in $work), with the EXIT trap that stops
#                            whatever the script started and shows its logs when it failed
#   started PID              a child to stop at the end (the last started is stopped first)
#   stop_started PID         stops one of them now and forgets it
#   forget_started PID       forgets one that the script waited for itself
#   wait_for FILE PATTERN SECONDS WHAT    fails with WHAT unless PATTERN shows up in time
#   fail TEXT, ok TEXT       a FAIL line (and the end), an ok line

test_pids=()

started() { test_pids+=("$1"); }

forget_started() {
  local i
  for i in "${!test_pids[@]}"; do
    [[ ${test_pids[$i]} == "$1" ]] && unset "test_pids[$i]"
  done
  test_pids=("${test_pids[@]}")
}

stop_started() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_started "$1"
}

test_cleanup() {
  local status=$? i log
  for ((i = ${#test_pids[@]} - 1; i >= 0; i--)); do
    kill "${test_pids[$i]}" 2>/dev/null || true
    wait "${test_pids[$i]}" 2>/dev/null || true
  done
  if declare -F olad_stop_all >/dev/null; then olad_stop_all; fi
  if ((status != 0)); then
    for log in "$work"/*.log "$work"/*.err "$work"/*/olad.log; do
      [[ -f $log ]] && { echo "--- $log (last lines)" >&2; tail -n 15 "$log" >&2; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}

test_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/kolibri-$1.XXXXXX")
  chmod 755 "$work"  # olad's user reads its folder in there
  trap test_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

fail() {
  echo "FAIL $*" >&2
  exit 1
}
ok() { echo "ok   $*"; }

wait_for() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "$4"
}
