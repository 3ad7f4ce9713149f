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

# shellcheck source=tests/support/services.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/services.sh"
test_work oscaddr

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
started $!
wait_for_line "$work/osc.log" '^port' 5 "the receiver did not start"
port=$(awk '/^port/ { print $2 }' "$work/osc.log")

# 120 BPM thumps: beats, and the lamps stepping on them.
sox -q -n -r 44100 -c 1 -b 16 "$work/thump.wav" synth 0.12 sine 60 fade q 0 0.12 0.1 vol 0.9 \
  pad 0 0.38
sox -q "$work/thump.wav" "$work/track.wav" repeat 40
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/xdg
mkdir -p "$XDG_CONFIG_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
QT_QPA_PLATFORM=offscreen "$kolibri" --input "$work/track.wav" --osc "localhost:$port" \
  >"$work/kolibri.log" 2>"$work/kolibri.err" &
started $!
for _ in $(seq 200); do
  (($(grep -c kolibri/ "$work/osc.log" || true) >= 5)) && break
  sleep 0.05
done
messages=$(grep -c kolibri/ "$work/osc.log" || true)
echo "messages at the receiver on $receiver: $messages"
grep "OSC" "$work/kolibri.err" || true
((messages >= 5)) || fail "the receiver on $receiver got $messages messages in 10 s"
ok "the receiver on $receiver gets the messages"
line="kolibri: OSC: sending to localhost:$port at $used:$port"
grep -qxF "$line" "$work/kolibri.err" || fail "no line '$line'"
ok "standard error names the address used: $used"
echo PASS
