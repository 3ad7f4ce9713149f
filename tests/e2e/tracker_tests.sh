#!/usr/bin/env bash
# The program with its beat tracker on (--tracker), hearing a steady beat that the test plays
# into its own sound server, with DMX to a private olad and OSC to the player: the steps at a
# second OLA client and the /kolibri/lights messages must fall on the beats of the sound as
# the server plays it (see tracker_player.cpp).
#
#   tracker_tests.sh KOLIBRI TRACKER_PLAYER DMX_LISTEN [SECONDS]
#
# KOLIBRI_SOUND_SERVER chooses the server (pulse_server.sh). Every process it starts is stopped
# on exit, whatever happens.
set -euo pipefail
kolibri=$1
player=$2
listen=$3
seconds=${4:-30}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/pulse_server.sh
source "$here/pulse_server.sh"
# shellcheck source=tests/e2e/olad.sh
source "$here/olad.sh"

test_work tracker

start_pulse --null-sink
olad_port=$(free_port)
olad_prepare "$work/olad"
olad_start "$work/olad" "$olad_port"
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/Kolibri"
printf '[dmx]\nolad_port=%s\n' "$olad_port" >"$XDG_CONFIG_HOME/Kolibri/Kolibri.conf"

# The second OLA client, registered before the program sends.
"$listen" "$olad_port" 1 >"$work/listen.log" 2>"$work/listen.err" &
started $!
wait_for 30 grep -q '^connected' "$work/listen.log"

osc_port=$(free_port)
QT_QPA_PLATFORM=offscreen "$kolibri" --tracker --dmx 1 --osc "127.0.0.1:$osc_port" \
  >"$work/kolibri.log" 2>&1 &
started $!
kolibri_pid=$!
# Until the program is connected to olad (it then captures, too).
wait_for 30 grep -q 'DMX: connected' "$work/kolibri.log"

status=0
timeout $((seconds + 60)) "$player" 128 "$seconds" "$osc_port" "$work/listen.log" || status=$?
if ! kill -0 "$kolibri_pid" 2>/dev/null; then
  echo "FAILED: the program ended during the run"
  status=1
fi
echo "--- program (standard error)"
grep -v -e '^QStandardPaths' "$work/kolibri.log" || true
if ((status != 0)); then
  echo "--- server log" >&2
  tail -n 30 "$PULSE_LOG" >&2 || true
fi
exit "$status"
