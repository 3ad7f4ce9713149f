# shellcheck shell=bash
# What a test script needs to start services of its own and to stop them again, sourced by bash
# test scripts (pulse_server.sh and olad.sh add a private sound server and olad on top of it).
# Sourcing it sets the one EXIT trap: whatever happens, the script ends with everything it
# started stopped.
#
#   test_work NAME           makes the script's folder, $work
#   started PID              a child to stop at the end (the last started is stopped first)
#   stop_started PID         stops one of them now (TERM, then KILL after 5 s) and forgets it
#   forget_started PID       forgets one that the script waited for itself
#   at_exit COMMAND          run at the end, before the children are stopped (last given, first run)
#   show_on_failure FILE...  shown (the last lines) when the script fails; without any, the
#                            logs in $work are
#   start_xvfb               a private X server on a free display (DISPLAY, QT_QPA_PLATFORM=xcb);
#                            false when it does not come up
#   wait_for SECONDS COMMAND...           polls COMMAND every 50 ms; false when time runs out
#   wait_for_line FILE PATTERN SECONDS WHAT  fails with WHAT unless PATTERN shows up in FILE
#   fail TEXT, ok TEXT       a FAIL line (and the end), an ok line
#   now_ms, dead PID         milliseconds since the epoch; true once PID has ended

[[ -n ${_services_loaded:-} ]] && return 0
_services_loaded=1

work=""
test_pids=()
_services_at_exit=()
_services_show=()

fail() {
  echo "FAIL $*" >&2
  exit 1
}
ok() { echo "ok   $*"; }

now_ms() { date +%s%3N; }

dead() { ! kill -0 "$1" 2>/dev/null; }

wait_for() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    (($(now_ms) < deadline)) || return 1
    sleep 0.05
  done
}

wait_for_line() {
  wait_for "$3" grep -q -- "$2" "$1" 2>/dev/null || fail "$4"
}

started() { test_pids+=("$1"); }

forget_started() {
  local i
  for i in "${!test_pids[@]}"; do
    [[ ${test_pids[$i]} == "$1" ]] && unset "test_pids[$i]"
  done
  test_pids=("${test_pids[@]}")
}

# Stops PID: TERM, and KILL when it has not ended within 5 s.
_services_stop() {
  kill "$1" 2>/dev/null || true
  wait_for 5 dead "$1" || kill -s KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

stop_started() {
  _services_stop "$1"
  forget_started "$1"
}

at_exit() { _services_at_exit+=("$*"); }

show_on_failure() { _services_show+=("$@"); }

test_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/kolibri-$1.XXXXXX")
  chmod 755 "$work"  # olad's user reads its folder in there
}

# Xvfb picks a free display itself and writes its number to the given descriptor.
# -noreset: without it the server forgets NumLock when a client such as xdotool disconnects.
start_xvfb() {
  local folder
  folder=$(mktemp -d "${TMPDIR:-/tmp}/kolibri-xvfb.XXXXXX")
  at_exit "rm -rf '$folder'"
  Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$folder/display" \
    2>"$folder/xvfb.log" &
  XVFB_PID=$!
  started "$XVFB_PID"
  if ! wait_for 30 test -s "$folder/display"; then
    echo "Xvfb did not start:" >&2
    cat "$folder/xvfb.log" >&2
    return 1
  fi
  DISPLAY=":$(head -n1 "$folder/display")"
  export DISPLAY QT_QPA_PLATFORM=xcb
  unset WAYLAND_DISPLAY
}

_services_exit() {
  local status=$? i log
  for ((i = ${#_services_at_exit[@]} - 1; i >= 0; i--)); do
    eval "${_services_at_exit[$i]}" || true
  done
  for ((i = ${#test_pids[@]} - 1; i >= 0; i--)); do
    _services_stop "${test_pids[$i]}"
  done
  if declare -F olad_stop_all >/dev/null; then olad_stop_all; fi
  if declare -F stop_pulse >/dev/null; then stop_pulse; fi
  if ((status != 0)); then
    if ((${#_services_show[@]})); then
      for log in "${_services_show[@]}"; do
        [[ -f $log ]] && { echo "--- $log (last lines)" >&2; tail -n 40 "$log" >&2; }
      done
    elif [[ -n $work ]]; then
      for log in "$work"/*.log "$work"/*.err "$work"/*/olad.log; do
        [[ -f $log ]] && { echo "--- $log (last lines)" >&2; tail -n 15 "$log" >&2; }
      done
    fi
  fi
  [[ -n $work ]] && rm -rf "$work"
  [[ -n ${PULSE_DIR:-} ]] && rm -rf "$PULSE_DIR"
  exit "$status"
}
trap _services_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
