#!/usr/bin/env bash
# The real program ended by a signal, as Ctrl-C, `kill`, a closed terminal or a log-out end
# it, with every output on; and its close against a hung olad. Runs inside a private network
# namespace (Link announces itself; the ports are the namespace's own).
#
#   close_signal_tests.sh CASE KOLIBRI DMX_LISTEN OSC_LISTEN LINK_PEER FAKE_OLAD PARPORT_SHIM
#
#   INT, TERM, HUP  the lights on (all eight channels, keypad 9) on the parallel-port stand-in,
#                   as DMX through a real olad (seen by a second OLA client), as OSC (seen by a
#                   receiver) and with a Link peer in the session; then the signal. The program
#                   must close as when its window is closed: the port's last byte 0 and the
#                   port released, the dark frame at the second client and held by olad,
#                   "/kolibri/lights 0" last at the receiver, and the peer seeing it leave at
#                   once (a peer that dies is noticed only after about six seconds), and a
#                   page of the browser remote told that the program goes away (close code
#                   1001). It ends with the signal's status.
#   hung            olad hung (a listener whose queue is full): the state line comes within a
#                   few seconds of the start and the close within a few seconds of SIGTERM.
set -euo pipefail
if [[ "${KOLIBRI_PRIVATE_NET:-}" != 1 ]]; then
  exec bash "$(dirname "${BASH_SOURCE[0]}")/private_net.sh" bash "$0" "$@"
fi
case_name=$1
kolibri=$2
listen=$3
osc_listen=$4
link_peer=$5
fake=$6
shim=$7
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/olad.sh
source "$here/olad.sh"
# shellcheck source=tests/support/services.sh
source "$here/../support/services.sh"
test_work signal

export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/xdg
mkdir -p "$XDG_CONFIG_HOME/Kolibri"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset PULSE_SERVER  # no sound server: the program runs on without sound

if [[ $case_name == hung ]]; then
  "$fake" backlog >"$work/fake.log" &
  started $!
  wait_for_line "$work/fake.log" '^port' 5 "the hung listener did not start"
  port=$(awk '/^port/ { print $2 }' "$work/fake.log")
  printf '[dmx]\nolad_port=%s\n' "$port" >"$XDG_CONFIG_HOME/Kolibri/Kolibri.conf"
  start=$(now_ms)
  QT_QPA_PLATFORM=offscreen "$kolibri" --dmx 1 >"$work/kolibri.log" 2>"$work/kolibri.err" &
  kolibri_pid=$!
  started "$kolibri_pid"
  wait_for_line "$work/kolibri.err" "DMX: no olad" 30 "no state line within 30 s"
  first=$(($(now_ms) - start))
  echo "first state line $first ms after the start: $(grep 'DMX:' "$work/kolibri.err")"
  ((first <= 3000)) || fail "the first state line came $first ms after the start"
  ok "the first state line within 3 s of the start"
  start=$(now_ms)
  kill -TERM "$kolibri_pid"
  status=0
  wait "$kolibri_pid" || status=$?
  forget_started "$kolibri_pid"
  closed=$(($(now_ms) - start))
  echo "closed $closed ms after SIGTERM (status $status)"
  ((closed <= 3000)) || fail "the close took $closed ms"
  ok "closed within 3 s"
  echo PASS
  exit 0
fi

signal=$case_name
case $signal in
  INT) number=2 ;;
  TERM) number=15 ;;
  HUP) number=1 ;;
  *) fail "unknown case $case_name" ;;
esac

start_xvfb || fail "Xvfb did not start"

olad_prepare "$work/olad" dummy
echo "1-1-O-0 = 1" >"$work/olad/ola-port.conf"
port=$(free_port)
printf '[dmx]\nolad_port=%s\n' "$port" >"$XDG_CONFIG_HOME/Kolibri/Kolibri.conf"
olad_start "$work/olad" "$port"
"$listen" "$port" 1 >"$work/dmx.log" 2>"$work/dmx.err" &
started $!
"$osc_listen" 127.0.0.1 0 >"$work/osc.log" 2>"$work/osc.err" &
started $!
"$link_peer" watch >"$work/link.log" 2>&1 &
started $!
wait_for_line "$work/dmx.log" '^connected' 10 "the second OLA client did not connect"
wait_for_line "$work/osc.log" '^port' 5 "the OSC receiver did not start"
wait_for_line "$work/link.log" '^ready' 5 "the Link peer did not start"
osc_port=$(awk '/^port/ { print $2 }' "$work/osc.log")
web_port=$(free_port)

LD_PRELOAD=$shim PARPORT_SHIM_LOG=$work/parport.log \
  "$kolibri" --dmx 1 --osc "127.0.0.1:$osc_port" --link follow --web "$web_port" \
  >"$work/kolibri.log" 2>"$work/kolibri.err" &
kolibri_pid=$!
started "$kolibri_pid"
wait_for_line "$work/kolibri.err" "DMX: connected" 20 "the program did not connect to olad"
wait_for_line "$work/link.log" "peers 1" 20 "the program did not join the Link session"
window=$(timeout 20 xdotool search --sync --onlyvisible --name "^Kolibri f" | head -n1)
[[ -n $window ]] || fail "no main window"
# A fresh X server starts with NumLock off: keypad 9 switches every channel on.
xdotool windowfocus --sync "$window" key 81
wait_for_line "$work/parport.log" "^data 255$" 10 "the port never showed all channels on"
wait_for_line "$work/dmx.log" " 1 255,255,255,255,255,255,255,255$" 10 "the DMX frame never had all on"
wait_for_line "$work/osc.log" "/kolibri/lights 255 " 10 "the OSC receiver never had all on"
ok "all eight channels on at the port, the second OLA client and the OSC receiver"

# A page of the browser remote: it writes the lights of each message, then how it was closed.
PYTHONPATH=$here /usr/bin/python3 - "$web_port" >"$work/page.log" 2>&1 <<'PY' &
import sys, ws_client
page = ws_client.Client("127.0.0.1", int(sys.argv[1]), timeout=30)
print("connected", flush=True)
try:
    while (message := page.recv_json()) is not None:
        if "lights" in message:
            print("lights", message["lights"], flush=True)
    print("closed", page.close_code, flush=True)
except (ConnectionError, OSError) as error:
    print("torn", error, flush=True)
PY
started $!
wait_for_line "$work/page.log" "^lights 255$" 10 "the page never showed all channels on"

kill -"$signal" "$kolibri_pid"
status=0
wait "$kolibri_pid" || status=$?
forget_started "$kolibri_pid"
echo "ended with status $status after SIG$signal"
((status == 128 + number)) || fail "status $status, not $((128 + number)) (ended by SIG$signal)"
ok "ended by SIG$signal after its close"

last_data=$(grep '^data' "$work/parport.log" | tail -n1)
[[ $last_data == "data 0" ]] || fail "the port's last byte: '$last_data'"
[[ $(tail -n1 "$work/parport.log") == release ]] || fail "the port was not released"
ok "the port's last byte 0, then released"

sleep 0.5  # the second client writes out what olad passed on
last_frame=$(awk '$2 == 1 { f = $3 } END { print f }' "$work/dmx.log")
[[ $last_frame =~ ^[0,]+$ ]] || fail "the last frame at the second OLA client: '$last_frame'"
held=$("$listen" --fetch "$port" 1 2>/dev/null | cut -d' ' -f3)
[[ $held =~ ^[0,]+$ ]] || fail "olad holds '$held'"
ok "the dark frame reached the second OLA client, and olad holds it"

last_lights=$(grep '/kolibri/lights' "$work/osc.log" | tail -n1 | cut -d' ' -f2-3)
[[ $last_lights == "/kolibri/lights 0" ]] || fail "the last OSC lights message: '$last_lights'"
ok "the last OSC message: /kolibri/lights 0"

wait_for_line "$work/page.log" "^closed\\|^torn" 5 "the page was not disconnected"
[[ $(tail -n1 "$work/page.log") == "closed 1001" ]] ||
  fail "the page was not told that the program goes away: $(tail -n1 "$work/page.log")"
ok "the browser remote's page was told the program goes away (1001)"

# A peer that leaves is gone at once; one that dies is noticed after about six seconds.
sleep 2
grep -q "peers 0" "$work/link.log" || fail "the Link peer still saw the program 2 s after its end"
ok "the program left the Link session"
echo PASS
