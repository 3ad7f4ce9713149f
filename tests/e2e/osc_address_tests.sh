#!/usr/bin/env bash
# The real program with `--osc localhost:PORT` where the hosts file lists localhost for both
# families, as Debian's does (the resolver then gives ::1 first), against a receiver on one
# family only. Runs in private network and mount namespaces, with a hosts file of its own.
#
#   osc_address_tests.sh CASE KOLIBRI OSC_LISTEN
#
#   v4   the receiver on 0.0.0.0 (the usual kind): it gets the messages, and standard error
#        names 127.0.0.1 as the address used
#   v6   the receiver on ::1 only: it gets the messages after the first ones, refused on
#        127.0.0.1, and standard error names [::1]
set -euo pipefail
if [[ "${KOLIBRI_PRIVATE_HOSTS:-}" != 1 ]]; then
  exec env KOLIBRI_PRIVATE_HOSTS=1 unshare -n -m bash "$0" "$@"
fi
case_name=$1
kolibri=$2
osc_listen=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/kolibri-oscaddr.XXXXXX")
pids=()
cleanup() {
  local status=$? i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  if ((status != 0)); then
    for log in "$work"/*.log "$work"/*.err; do
      [[ -f $log ]] && { echo "--- $log (last lines)" >&2; tail -n 15 "$log" >&2; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
fail() {
  echo "FAIL $*" >&2
  exit 1
}

ip link set lo up
printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
echo "localhost here: $(getent ahosts localhost | awk '{ print $1 }' | uniq | tr '\n' ' ')"

case $case_name in
  v4) receiver=0.0.0.0 used=127.0.0.1 ;;
  v6) receiver=::1 used="[::1]" ;;
  *) fail "unknown case $case_name" ;;
esac
"$osc_listen" "$receiver" 0 >"$work/osc.log" 2>"$work/osc.err" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^port' "$work/osc.log" && break
  sleep 0.05
done
port=$(awk '/^port/ { print $2 }' "$work/osc.log")
[[ -n $port ]] || fail "the receiver did not start"

# 120 BPM thumps: beats, and the lamps stepping on them.
sox -q -n -r 44100 -c 1 -b 16 "$work/thump.wav" synth 0.12 sine 60 fade q 0 0.12 0.1 vol 0.9 \
  pad 0 0.38
sox -q "$work/thump.wav" "$work/track.wav" repeat 40
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/xdg
mkdir -p "$XDG_CONFIG_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
QT_QPA_PLATFORM=offscreen "$kolibri" --input "$work/track.wav" --osc "localhost:$port" \
  >"$work/kolibri.log" 2>"$work/kolibri.err" &
pids+=($!)
for _ in $(seq 200); do
  (($(grep -c kolibri/ "$work/osc.log" || true) >= 5)) && break
  sleep 0.05
done
messages=$(grep -c kolibri/ "$work/osc.log" || true)
echo "messages at the receiver on $receiver: $messages"
grep "OSC" "$work/kolibri.err" || true
((messages >= 5)) || fail "the receiver on $receiver got $messages messages in 10 s"
echo "ok   the receiver on $receiver gets the messages"
line="kolibri: OSC: sending to localhost:$port at $used:$port"
grep -qxF "$line" "$work/kolibri.err" || fail "no line '$line'"
echo "ok   standard error names the address used: $used"
echo PASS
