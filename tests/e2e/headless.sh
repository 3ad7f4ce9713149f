#!/usr/bin/env bash
# `kolibri --headless` end to end, with no X server anywhere (DISPLAY and WAYLAND_DISPLAY unset)
# and a real PulseAudio server and a real olad, inside a private network namespace.
#
#   headless.sh CASE KOLIBRI OSC_LISTEN DMX_LISTEN
#
#   INT, TERM, HUP  `--input` of a 120 BPM track, `--dmx 1`, `--osc` to a listener and
#                   `--web *:PORT`: the lights step within 5 s of the start (measured at the OSC
#                   listener); no toolkit platform is loaded; the printed address with its token
#                   serves the page (curl); the QR code on standard output decodes (zbarimg) to
#                   that address; the tracker's lock is one line, no line per beat; the remote's
#                   Auto switch turns the program's own lock ("Manuell" holds the lights). Then
#                   the signal: status 128+N, the last OSC lights message 0, the last DMX frame
#                   at a second OLA client dark.
#   service         exactly the service's command line, `kolibri --headless --config FILE`, with
#                   the settings file giving the remote, OSC and DMX, listening to the sound
#                   server's default source while the track plays into it: the lights step, the
#                   page is served, SIGTERM ends it dark.
set -euo pipefail
if [[ "${KOLIBRI_PRIVATE_NET:-}" != 1 ]]; then
  exec bash "$(dirname "${BASH_SOURCE[0]}")/private_net.sh" bash "$0" "$@"
fi
case_name=$1
kolibri=$2
osc_listen=$3
dmx_listen=$4
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/olad.sh
source "$here/olad.sh"
# shellcheck source=tests/e2e/pulse_server.sh
source "$here/pulse_server.sh"
test_work headless

case $case_name in
  INT) number=2 ;;
  TERM | service) number=15 ;;
  HUP) number=1 ;;
  *) fail "unknown case $case_name" ;;
esac
signal=${case_name/service/TERM}

# No display of any kind, and no X server the program could reach.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/Kolibri"
start_pulse --null-sink

olad_prepare "$work/olad" dummy
echo "1-1-O-0 = 1" >"$work/olad/ola-port.conf"
olad_port=$(free_port)
olad_start "$work/olad" "$olad_port"
"$dmx_listen" "$olad_port" 1 >"$work/dmx.log" 2>"$work/dmx.err" &
started $!
"$osc_listen" 127.0.0.1 0 >"$work/osc.log" 2>"$work/osc.err" &
started $!
wait_for_line "$work/dmx.log" '^connected' 10 "the second OLA client did not connect"
wait_for_line "$work/osc.log" '^port' 5 "the OSC receiver did not start"
osc_port=$(awk '/^port/ { print $2 }' "$work/osc.log")
web_port=$(free_port)
/usr/bin/python3 "$here/thump_track.py" "$work/track.wav" 60

start_ms=$(/usr/bin/python3 -c 'import time; print(int(time.monotonic() * 1000))')
if [[ $case_name == service ]]; then
  conf=$work/Kolibri.conf
  printf '[web]\nlisten=*:%s\n[osc]\ntargets=127.0.0.1:%s\n[dmx]\nolad_port=%s\n' \
    "$web_port" "$osc_port" "$olad_port" >"$conf"
  # DMX without --dmx: the patch file in the program's folder, as the service keeps it.
  printf '[channels]\n1 = 1:1\n2 = 1:2\n3 = 1:3\n4 = 1:4\n5 = 1:5\n6 = 1:6\n7 = 1:7\n8 = 1:8\n' \
    >"$XDG_CONFIG_HOME/Kolibri/dmx.ini"
  "$kolibri" --headless --config "$conf" >"$work/kolibri.out" 2>"$work/kolibri.err" &
  kolibri_pid=$!
  started "$kolibri_pid"
  paplay -d organ "$work/track.wav" &
  started $!
else
  printf '[dmx]\nolad_port=%s\n' "$olad_port" >"$XDG_CONFIG_HOME/Kolibri/Kolibri.conf"
  "$kolibri" --headless --input "$work/track.wav" --dmx 1 --osc "127.0.0.1:$osc_port" \
    --web "*:$web_port" >"$work/kolibri.out" 2>"$work/kolibri.err" &
  kolibri_pid=$!
  started "$kolibri_pid"
fi

# The first light step after the start: a lights message with a channel on.
wait_for 20 grep -q '/kolibri/lights [1-9]' "$work/osc.log" || fail "no light stepped within 20 s"
first=$(awk '$2 == "/kolibri/lights" && $3 != 0 { print int($1); exit }' "$work/osc.log")
after=$((first - start_ms))
echo "the first light step came $after ms after the start"
# The track played in starts at once; the service's sound comes through the server and paplay,
# which take their own while to start on a busy machine.
limit=5000
[[ $case_name == service ]] && limit=10000
((after <= limit)) || fail "the first light step came $after ms after the start (limit $limit)"
ok "the lights step within $((limit / 1000)) s of the start ($after ms)"
wait_for_line "$work/dmx.log" " 1 255,255,255,255,255,255,255,255$" 10 "no DMX frame with the lights on"
ok "DMX frames at a second OLA client follow"

if grep -q '/platforms/\|libQt6Gui\.so.*platform\|libqxcb\|libqoffscreen' "/proc/$kolibri_pid/maps"; then
  fail "a toolkit platform plugin is loaded"
fi
ok "no platform plugin loaded"

wait_for_line "$work/kolibri.err" '^kolibri: browser remote at http://127\.0\.0\.1:' 5 \
  "no address of the remote printed"
address=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[A-Za-z0-9_-]*' "$work/kolibri.err" | head -n1)
[[ -n $address ]] || fail "the printed address has no token: $(grep 'remote at' "$work/kolibri.err")"
code=$(curl -s -o "$work/page.html" -w '%{http_code}' "$address")
if [[ $code != 200 ]] || ! grep -qi '<html' "$work/page.html"; then
  fail "the printed address answered $code"
fi
ok "the printed address with its token serves the page ($address)"

# The QR code on standard output, as a phone sees it: drawn parts light, the rest dark.
wait_for 5 grep -q $'\u2584\|\u2580' "$work/kolibri.out" || fail "no QR code on standard output"
/usr/bin/python3 - "$work/kolibri.out" "$work/qr.pgm" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
rows = []
for line in text.splitlines():
    if not any(c in line for c in "\u2580\u2584\u2588"):
        continue
    top = [c in "\u2588\u2580" for c in line]
    bottom = [c in "\u2588\u2584" for c in line]
    rows += [top, bottom]
width, scale = max(len(r) for r in rows), 4
with open(sys.argv[2], "wb") as out:
    out.write(b"P5 %d %d 255\n" % (width * scale, len(rows) * scale))
    for row in rows:
        line = bytes(255 if x < len(row) and row[x] else 0 for x in range(width) for _ in range(scale))
        out.write(line * scale)
PY
decoded=$(zbarimg --raw -q "$work/qr.pgm" 2>/dev/null | head -n1)
first_address=$(grep -o 'http://[^ ]*' "$work/kolibri.err" | head -n1)
[[ $decoded == "$first_address" ]] || fail "the QR code reads '$decoded', not '$first_address'"
ok "the QR code decodes to the first printed address"

if [[ $case_name != service ]]; then
  grep -q '^kolibri: beat tracker locked at 1[12][0-9]\.[0-9] BPM$' "$work/kolibri.err" ||
    fail "no line of the tracker's lock: $(cat "$work/kolibri.err")"
  steps_at_least() { (($(grep -c '/kolibri/lights' "$work/osc.log") >= $1)); }
  wait_for 10 steps_at_least 8 || fail "fewer than 8 light steps in 10 s"
  steps=$(grep -c '/kolibri/lights' "$work/osc.log" || true)
  lines=$(wc -l <"$work/kolibri.err")
  ((steps >= 4 && lines < 12)) || fail "$lines lines on standard error for $steps light steps"
  ok "the console: the tracker's lock in one line, $lines lines for $steps light steps"
fi

if [[ $case_name != service ]]; then
  # "Auto" is the program's own lock here: the remote's switch turns it as the NumLock key
  # would. Off ("Manuell"), the pattern steps leave the lights alone; on again, they step.
  token=${address##*token=}
  PYTHONPATH=$here /usr/bin/python3 - "$web_port" "$token" "$work/osc.log" <<'PY' || fail "the remote's Auto switch"
import sys, time, ws_client
port, token, osc = int(sys.argv[1]), sys.argv[2], sys.argv[3]
page = ws_client.Client("127.0.0.1", port, path="/ws?token=" + token, timeout=10)
def state_becomes(text):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        message = page.recv_json()
        if message is not None and message.get("state") == text:
            return True
    return False
def steps():
    return sum(1 for line in open(osc) if "/kolibri/lights" in line)
assert state_becomes("Auto"), "the page never showed Auto"
page.send_json({"cmd": "auto", "on": False})
assert state_becomes("Manuell"), "Auto off did not show Manuell"
time.sleep(0.3)
before = steps()
time.sleep(2)
assert steps() == before, f"{steps() - before} light steps in 2 s of Manuell"
page.send_json({"cmd": "auto", "on": True})
assert state_becomes("Auto"), "Auto on did not show Auto"
time.sleep(2)
assert steps() >= before + 2, "no light steps after Auto on again"
PY
  ok "the remote's Auto switch: Manuell holds the lights, Auto steps them again"
fi

if [[ $case_name != service ]]; then
  # The page's panel values, the input and the corrections by hand go through the engine's
  # owner: no window is needed for them.
  PYTHONPATH=$here /usr/bin/python3 - "$web_port" "$token" <<'PY' || fail "the remote's panel and hand controls"
import sys, time, ws_client
port, token = int(sys.argv[1]), sys.argv[2]
page = ws_client.Client("127.0.0.1", port, path="/ws?token=" + token, timeout=10)
seen = {}
def becomes(key, want, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if key in seen and want(seen[key]):
            return True
        message = page.recv_json()
        if message is None:
            continue
        assert "error" not in message or not message["error"], message["error"]
        seen.update(message)
    return False
assert becomes("input", lambda v: v == "sound"), f"input: {seen.get('input')}"
assert isinstance(seen.get("level"), int), f"level: {seen.get('level')}"
page.send_json({"cmd": "band", "first": 2, "last": 9})
assert becomes("last", lambda v: v == 9) and seen["first"] == 2, "the band"
page.send_json({"cmd": "minbpm", "text": "300"})
assert becomes("minbpm", lambda v: v == "300"), "MinBPM"
page.send_json({"cmd": "adapt", "on": True})
assert becomes("adapt", lambda v: v is True), "Auto (adapt)"
page.send_json({"cmd": "nudge", "dir": "later"})
assert becomes("nudge", lambda v: v.startswith("+10 ms")), f"nudge: {seen.get('nudge')}"
page.send_json({"cmd": "tap"})
assert becomes("taps", lambda v: v == 1), f"taps: {seen.get('taps')}"
page.send_json({"cmd": "nudge", "dir": "reset"})
assert becomes("nudge", lambda v: v == ""), f"nudge after reset: {seen.get('nudge')}"
PY
  ok "the remote's band, MinBPM, Auto, nudge and tap work without windows"
fi

kill -"$signal" "$kolibri_pid"
status=0
wait "$kolibri_pid" || status=$?
forget_started "$kolibri_pid"
((status == 128 + number)) || fail "status $status, not $((128 + number)) (SIG$signal)"
ok "ended by SIG$signal ($status)"
last_lights=$(grep '/kolibri/lights' "$work/osc.log" | tail -n1 | cut -d' ' -f2-3)
[[ $last_lights == "/kolibri/lights 0" ]] || fail "the last OSC lights message: '$last_lights'"
sleep 0.5  # the second client writes out what olad passed on
last_frame=$(awk '$2 == 1 { f = $3 } END { print f }' "$work/dmx.log")
[[ $last_frame =~ ^[0,]+$ ]] || fail "the last frame at the second OLA client: '$last_frame'"
ok "dark at the end: OSC lights 0, DMX frame $last_frame"
echo PASS
