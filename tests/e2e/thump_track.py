#!/usr/bin/python3
"""A 120 BPM track for the browser remote's test and benchmark: a decaying 60 Hz thump of 120 ms
every 500 ms, mono, 16 bits, 22050 frames a second.

    thump_track.py PATH SECONDS"""

import math
import struct
import sys
import wave

path, seconds = sys.argv[1], int(sys.argv[2])
rate = 22050
with wave.open(path, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(rate)
    beat = [int(32767 * 0.9 * math.exp(-n / rate / 0.04) * math.sin(2 * math.pi * 60 * n / rate))
            if n < 0.12 * rate else 0 for n in range(rate // 2)]
    w.writeframes(struct.pack(f"<{len(beat)}h", *beat) * (seconds * 2))
