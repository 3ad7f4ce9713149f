#!/usr/bin/env bash
# The lights keep their rhythm while the window cannot draw. The program plays a 120 BPM track
# in DirectMode with OSC and DMX on, under an X server of its own; once the lamps step, the X
# server is stopped (SIGSTOP) for 5 s, as a frozen compositor or a slow remote display would hold
# the window. The light steps at an OSC receiver and at a second OLA client go on: the longest
# gap between two of them from just before the stop to just after it stays near one beat (a
# step every 500 ms; measured 515 ms). The bound leaves room for a busy machine's scheduling and
# still tells a held-up light (5 s) from a late one.
#
#   window_stall.sh KOLIBRI OSC_LISTEN DMX_LISTEN
set -euo pipefail
kolibri=$1
osc_listen=$2
listen=$3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# shellcheck source=tests/e2e/olad.sh
source "$here/olad.sh"
# shellcheck source=tests/support/services.sh
source "$here/../support/services.sh"
test_work stall

monotonic_ms() { python3 -c 'import time; print(int(time.monotonic() * 1000))'; }
lights() { grep -c '/kolibri/lights' "$work/osc.log" || true; }

export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/xdg
mkdir -p "$XDG_CONFIG_HOME/Kolibri"
mkdir -m 700 "$XDG_RUNTIME_DIR"

start_xvfb || fail "Xvfb did not start"
xvfb_pid=$XVFB_PID

olad_prepare "$work/olad" dummy
echo "1-1-O-0 = 1" >"$work/olad/ola-port.conf"
port=$(free_port)
printf '[dmx]\nolad_port=%s\n' "$port" >"$XDG_CONFIG_HOME/Kolibri/Kolibri.conf"
olad_start "$work/olad" "$port"
"$listen" "$port" 1 >"$work/dmx.log" 2>"$work/dmx.err" &
started $!
"$osc_listen" 127.0.0.1 0 >"$work/osc.log" 2>"$work/osc.err" &
started $!
wait_for_line "$work/dmx.log" '^connected' 10 "the second OLA client did not connect"
wait_for_line "$work/osc.log" '^port' 5 "the OSC receiver did not start"
osc_port=$(awk '/^port/ { print $2 }' "$work/osc.log")

# 120 BPM thumps for a minute.
sox -q -n -r 44100 -c 1 -b 16 "$work/thump.wav" synth 0.12 sine 60 fade q 0 0.12 0.1 vol 0.9 \
  pad 0 0.38
sox -q "$work/thump.wav" "$work/track.wav" repeat 120

"$kolibri" --input "$work/track.wav" --direct --dmx 1 --osc "127.0.0.1:$osc_port" \
  >"$work/kolibri.log" 2>"$work/kolibri.err" &
started $!
wait_for_line "$work/kolibri.err" "DMX: connected" 20 "the program did not connect to olad"
window=$(timeout 20 xdotool search --sync --onlyvisible --name "^Kolibri f" | head -n1)
[[ -n $window ]] || fail "no main window"
# A fresh X server starts with NumLock off: the patterns step only with it on.
xdotool windowfocus --sync "$window" key Num_Lock
stepping=$(($(lights) + 8))
for _ in $(seq 400); do
  (($(lights) >= stepping)) && break
  sleep 0.05
done
(($(lights) >= stepping)) || fail "the lamps do not step: $(lights) light steps at the receiver"
ok "the light steps reach the OSC receiver"

stopped_at=$(monotonic_ms)
kill -STOP "$xvfb_pid"
sleep 5
kill -CONT "$xvfb_pid"
resumed_at=$(monotonic_ms)
sleep 2
echo "X server stopped from $stopped_at to $resumed_at ms"

# The longest gap between consecutive steps that overlaps the stop, and the steps within it.
longest_gap() {  # FILE AWK-FILTER
  awk -v from="$stopped_at" -v to="$resumed_at" "$2"' {
      if (seen && $1 >= from && last <= to) {
        if ($1 - last > max) max = $1 - last
        if ($1 <= to) n++
      }
      last = $1; seen = 1
    }
    END { printf "%d %d\n", max, n }' "$1"
}
read -r osc_gap osc_steps < <(longest_gap "$work/osc.log" '$2 == "/kolibri/lights"')
# The frames of universe 1 as they change (olad also repeats unchanged frames).
awk '$2 == 1 && $3 != previous { print; previous = $3 }' "$work/dmx.log" >"$work/dmx.changes"
read -r dmx_gap dmx_steps < <(longest_gap "$work/dmx.changes" '1')
echo "OSC: $osc_steps steps while stopped, longest gap $osc_gap ms"
echo "DMX: $dmx_steps changed frames while stopped, longest gap $dmx_gap ms"
((osc_steps >= 7)) || fail "only $osc_steps light steps at the OSC receiver in 5 s"
((osc_gap <= 1000)) || fail "the OSC light steps paused for $osc_gap ms"
ok "the OSC light steps keep their rhythm while the X server is stopped"
((dmx_steps >= 7)) || fail "only $dmx_steps changed DMX frames in 5 s"
((dmx_gap <= 1000)) || fail "the DMX frames paused for $dmx_gap ms"
ok "the DMX frames at a second OLA client keep their rhythm while the X server is stopped"
echo PASS
