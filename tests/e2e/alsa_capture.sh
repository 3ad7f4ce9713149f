#!/usr/bin/env bash
# The real program listening straight to ALSA where no sound server runs. ALSA's file plugin
# reads a fifo as its capture device; a feeder writes a 120 BPM thump track into it in real
# time, as a sound card would deliver it. The beats are seen over OSC.
#
#   alsa_capture.sh CASE KOLIBRI OSC_LISTEN
#
#   source    `--source alsa:filein`
#   settings  `[input] source=alsa:filein` in Kolibri.conf
#   default   no source given: with no sound server the program takes ALSA's default device
#             (the asoundrc makes the file plugin the default)
set -euo pipefail
case_name=$1
kolibri=$2
osc_listen=$3

# shellcheck source=tests/support/services.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/services.sh"
test_work alsa

fifo=$work/capture.fifo
mkfifo "$fifo"
plugin="type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"$fifo\"; format \"raw\""
{
  echo "pcm.filein { $plugin }"
  [[ $case_name == default ]] && echo "pcm.!default { $plugin }"
} >"$work/asoundrc"
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$work/asoundrc
# No sound server: the address leads nowhere, and none is started.
export PULSE_SERVER=unix:$work/no-sound-server
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/xdg
mkdir -p "$XDG_CONFIG_HOME/Kolibri"
mkdir -m 700 "$XDG_RUNTIME_DIR"

"$osc_listen" 127.0.0.1 0 >"$work/osc.log" 2>"$work/osc.err" &
started $!
wait_for_line "$work/osc.log" '^port' 5 "the OSC receiver did not start"
port=$(awk '/^port/ { print $2 }' "$work/osc.log")

options=(--osc "127.0.0.1:$port")
case $case_name in
  source) options+=(--source alsa:filein) expect="kolibri: sound input: ALSA device filein" ;;
  settings)
    printf '[input]\nsource = alsa:filein\n' >"$XDG_CONFIG_HOME/Kolibri/Kolibri.conf"
    expect="kolibri: sound input: ALSA device filein"
    ;;
  default) expect="kolibri: no sound server (.*); sound input: ALSA device default" ;;
  *) fail "unknown case $case_name" ;;
esac
QT_QPA_PLATFORM=offscreen "$kolibri" "${options[@]}" >"$work/kolibri.log" 2>"$work/kolibri.err" &
started $!

# Then the feeder (the program's opening of the device waits for a writer). It keeps the fifo
# open for reading and writing, so that the program's closing and opening the device again
# never ends it; it writes one 512-byte buffer every 256/11025 s, as a sound card fills them.
python3 - "$fifo" <<'PY' &
import math, os, sys, time
rate = 11025
beat = bytearray()
for n in range(rate // 2):
    v = 0.9 * math.exp(-n / rate / 0.04) * math.sin(2 * math.pi * 60 * n / rate) if n < 0.12 * rate else 0
    s = 128 + round(127 * v)
    beat += bytes([s, s])
fd = os.open(sys.argv[1], os.O_RDWR)
start = time.monotonic()
for k in range(60 * 43):
    i = k * 512 % len(beat)
    block = (beat + beat)[i:i + 512]
    os.write(fd, block)
    delay = start + (k + 1) * 256 / rate - time.monotonic()
    if delay > 0:
        time.sleep(delay)
PY
started $!

# Twelve beats: the first ones settle the threshold, the rest come every 500 ms.
for _ in $(seq 600); do
  (($(grep -c ' /kolibri/beat' "$work/osc.log" || true) >= 12)) && break
  sleep 0.05
done
beats=$(grep -c ' /kolibri/beat' "$work/osc.log" || true)
((beats >= 12)) || fail "only $beats beats over OSC in 30 s"
grep -qx -- "$expect" "$work/kolibri.err" || fail "no line '$expect' on standard error"
ok "standard error: $(grep -m1 'sound input' "$work/kolibri.err")"
if grep -q 'no sound capture' "$work/kolibri.err"; then
  fail "capture trouble: $(cat "$work/kolibri.err")"
fi
# The intervals between the last eight beats: the track's 500 ms.
median=$(grep ' /kolibri/beat' "$work/osc.log" | tail -n 9 |
  awk 'NR > 1 { print $1 - last } { last = $1 }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "median interval of the last beats: $median ms"
awk -v m="$median" 'BEGIN { exit !(m > 470 && m < 530) }' || fail "beats $median ms apart, not 500"
ok "$beats beats from ALSA, $median ms apart"
