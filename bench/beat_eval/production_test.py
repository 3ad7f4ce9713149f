#!/usr/bin/env python3
"""The production chain's own parts: the drums split from the rest of a MIDI song, and the
ducking of the music under each beat."""

import os
import struct
import sys
import tempfile
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import production  # noqa: E402


def smf(events):
    """A format-0 file of one track: events as (delta, bytes)."""
    body = b"".join(production._write_variable(d) + e for d, e in events)
    return (b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(body))
            + body)


def events_of(data):
    """[(absolute tick, event bytes with status)] of a file's first track."""
    i = 14
    assert data[i:i + 4] == b"MTrk"
    length = struct.unpack(">I", data[i + 4:i + 8])[0]
    chunk, j, tick, out = data[i + 8:i + 8 + length], 0, 0, []
    while j < len(chunk):
        delta, j = production._variable(chunk, j)
        tick += delta
        if chunk[j] == 0xFF:
            length_, k = production._variable(chunk, j + 2)
            out.append((tick, chunk[j:k + length_]))
            j = k + length_
        else:
            size = 2 if chunk[j] & 0xF0 in (0xC0, 0xD0) else 3
            out.append((tick, chunk[j:j + size]))
            j += size
    return out


class SplitTest(unittest.TestCase):
    def test_drums_and_the_rest_apart_with_their_times(self):
        tempo = b"\xff\x51\x03\x07\xa1\x20"
        data = smf([
            (0, tempo),
            (0, b"\xc0\x00"),          # piano's program
            (0, b"\x99\x24\x64"),      # kick on channel 10
            (0, b"\x90\x3c\x50"),      # piano note
            (96, b"\x99\x26\x64"),     # snare
            (0, b"\x26\x00"),          # running status: still channel 10, the snare off
            (48, b"\x80\x3c\x00"),     # piano off
            (48, b"\x99\x24\x64"),     # kick
            (0, b"\xff\x2f\x00"),
        ])
        drums = events_of(production.split_midi(data, True))
        music = events_of(production.split_midi(data, False))
        self.assertEqual(drums, [(0, tempo), (0, b"\x99\x24\x64"), (96, b"\x99\x26\x64"),
                                 (96, b"\x99\x26\x00"), (192, b"\x99\x24\x64"),
                                 (192, b"\xff\x2f\x00")])
        self.assertEqual(music, [(0, tempo), (0, b"\xc0\x00"), (0, b"\x90\x3c\x50"),
                                 (144, b"\x80\x3c\x00"), (192, b"\xff\x2f\x00")])

    def test_not_a_midi_file(self):
        with self.assertRaises(ValueError):
            production.split_midi(b"RIFF....", True)


class DuckTest(unittest.TestCase):
    def test_gain_dips_at_each_beat_and_comes_back(self):
        folder = tempfile.mkdtemp()
        source, target = os.path.join(folder, "in.wav"), os.path.join(folder, "out.wav")
        rate = 8000
        with wave.open(source, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(struct.pack("<h", 10000) * rate)  # 1 s of a constant level
        production.duck(source, target, [0.25, 0.75], depth_db=12.0, release=0.2)
        with wave.open(target, "rb") as w:
            samples = struct.unpack(f"<{w.getnframes()}h", w.readframes(w.getnframes()))
        self.assertEqual(len(samples), rate)
        at = lambda t: samples[int(t * rate)]
        self.assertEqual(at(0.1), 10000)            # before the first beat
        self.assertAlmostEqual(at(0.2501), 2512, delta=150)  # 12 dB down on the beat
        self.assertLess(at(0.3), at(0.4))           # coming back ...
        self.assertEqual(at(0.5), 10000)            # ... fully after the release
        self.assertAlmostEqual(at(0.7501), 2512, delta=150)  # and at the next
        for f in (source, target):
            os.remove(f)
        os.rmdir(folder)


if __name__ == "__main__":
    unittest.main()
