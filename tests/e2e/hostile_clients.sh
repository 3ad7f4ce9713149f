#!/usr/bin/env bash
# Hostile clients against the browser remote of the real program (hostile_clients.py), inside
# a private network namespace whose loopback also has 192.0.2.1 (the listener beyond
# loopback, with its token), while the program follows a steady 120 BPM track.
#
#   hostile_clients.sh KOLIBRI OSC_LISTEN [--record] CASE...
set -euo pipefail
if [[ "${KOLIBRI_PRIVATE_NET:-}" != 1 ]]; then
  exec unshare -n env KOLIBRI_PRIVATE_NET=1 bash "$0" "$@"
fi
kolibri=$1
osc_listen=$2
shift 2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/support/services.sh
source "$here/../support/services.sh"
test_work hostile

ip link set lo up
ip addr add 192.0.2.1/32 dev lo

# 120 BPM thumps, longer than any case.
sox -q -n -r 44100 -c 1 -b 16 "$work/thump.wav" synth 0.12 sine 60 fade q 0 0.12 0.1 vol 0.9 \
  pad 0 0.38
sox -q "$work/thump.wav" "$work/track.wav" repeat 239
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"
/usr/bin/python3 "$here/hostile_clients.py" "$kolibri" "$osc_listen" "$work/track.wav" \
  "$work/cases" "$@"
