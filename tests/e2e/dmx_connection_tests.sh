#!/usr/bin/env bash
# The DMX output's connection to olad when olad is hung, absent or something else, and what it
# says about olad's ports, against real peers that this script starts and stops:
#
#   dmx_connection_tests.sh CASE DMX_PROBE FAKE_OLAD
#
#   backlog  a listener that never accepts (its queue full): the first state line and the close
#            come within two seconds or so, not after the system's connect time-out of minutes
#   hangup   a peer that accepts and hangs up at once: no storm of connections or state lines,
#            never "connected"
#   silent   a peer that accepts and never answers (a frozen olad): never "connected"
#   lost     olad killed during the run and a peer that hangs up put in its place: one "lost"
#            line, then a retry every half second
#   ports    a real olad with an output port on universe 1 and none on universe 2: connected,
#            and universe 2 (only) named as having no output port
#
# Bounds are generous (the machine may be busy); the faults they catch cost minutes or
# thousands of lines.
set -euo pipefail
case_name=$1
probe=$2
fake=$3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/olad.sh
source "$here/olad.sh"
# shellcheck source=tests/support/services.sh
source "$here/../support/services.sh"
test_work dmxconn

start_fake() {  # MODE [PORT]
  "$fake" "$@" >"$work/fake.log" &
  fake_pid=$!
  started "$fake_pid"
  wait_for_line "$work/fake.log" '^port' 5 "the fake peer did not start"
  fake_port=$(awk '/^port/ { print $2 }' "$work/fake.log")
}
stop_fake() {  # sets $connections: how many it accepted
  stop_started "$fake_pid"
  connections=$(awk '/^connections/ { print $2 }' "$work/fake.log")
}
run_probe() {  # PORT SECONDS [UNIVERSE...]: the probe with a hard cap against a hang
  local status=0
  timeout 60 "$probe" "$@" >"$work/probe.log" 2>"$work/probe.err" || status=$?
  echo "--- probe"
  cat "$work/probe.log"
  ((status == 0)) || fail "dmx_probe ended with $status"
}
# The time of the first line matching PATTERN, empty if none.
first_at() { awk -v p="$1" '$0 ~ p { print $1; exit }' "$work/probe.log"; }
count() { grep -c "$1" "$work/probe.log" || true; }
expect_within() {  # PATTERN MS WHAT
  local at
  at=$(first_at "$1")
  [[ -n $at ]] || fail "$3: no line with '$1'"
  ((at <= $2)) || fail "$3: after $at ms, not within $2 ms"
  ok "$3 ($at ms)"
}
expect_none() {  # PATTERN WHAT
  (($(count "$1") == 0)) || fail "$2"
  ok "$2"
}
# When the probe's close returned.
close_time() { awk '/ closed$/ { print $1 }' "$work/probe.log"; }

case $case_name in
  backlog)
    start_fake backlog
    run_probe "$fake_port" 3
    expect_within "log DMX: no olad" 2500 "the first state line says there is no olad"
    expect_none "state connected" "never connected"
    # The probe closes after 3 s: its close must end within two more.
    closed=$(close_time)
    ((closed <= 5000)) || fail "the close took until $closed ms"
    ok "closed $((closed - 3000)) ms after it began"
    ;;
  hangup)
    start_fake hangup
    run_probe "$fake_port" 2
    stop_fake
    lines=$(count " log ")
    echo "connections accepted in 2 s: $connections; state lines: $lines"
    ((lines <= 2)) || fail "$lines state lines in 2 s"
    ok "no storm of state lines ($lines)"
    ((connections <= 8)) || fail "$connections connections in 2 s"
    ok "no storm of connections ($connections)"
    expect_none "state connected" "never connected to a peer that does not answer"
    expect_within "log DMX: no olad" 2500 "says there is no olad"
    ;;
  silent)
    start_fake silent
    run_probe "$fake_port" 3
    expect_none "state connected" "never connected to a peer that does not answer"
    expect_within "log DMX: no olad" 3500 "says there is no olad"
    ;;
  lost)
    olad_prepare "$work/olad" dummy
    echo "1-1-O-0 = 1" >"$work/olad/ola-port.conf"
    port=$(free_port)
    olad_start "$work/olad" "$port"
    "$probe" "$port" 6 >"$work/probe.log" 2>"$work/probe.err" &
    probe_pid=$!
    sleep 2
    olad_stop "$work/olad"
    start_fake hangup "$port"
    wait "$probe_pid" || fail "dmx_probe failed"
    echo "--- probe"
    cat "$work/probe.log"
    stop_fake
    echo "connections to the peer in its place (about 4 s): $connections"
    (($(count "state connected") == 1)) || fail "not connected exactly once"
    ok "connected once"
    (($(count "log DMX: lost the connection") == 1)) || fail "not one line 'lost'"
    ok "one line 'lost the connection'"
    (($(count " log DMX: [nlc]") == 2)) || fail "state lines beyond 'connected' and 'lost'"
    ok "no further state lines"
    ((connections <= 14)) || fail "$connections connections in about 4 s"
    ok "a retry every half second, no storm ($connections)"
    ;;
  ports)
    olad_prepare "$work/olad" dummy
    echo "1-1-O-0 = 1" >"$work/olad/ola-port.conf"
    port=$(free_port)
    olad_start "$work/olad" "$port"
    run_probe "$port" 2 1 2
    expect_within "state connected" 3000 "connected"
    (($(count "no output port") == 1)) || fail "not one line about output ports"
    grep -q "log DMX: universe 2 has no output port in olad" "$work/probe.log" ||
      fail "not universe 2 (alone) named as having no output port"
    ok "universe 2 (alone) named as having no output port"
    grep -q "state connected 2$" "$work/probe.log" || fail "the state does not carry universe 2"
    ok "the state carries universe 2 (for the lamps' tooltip)"
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo PASS
