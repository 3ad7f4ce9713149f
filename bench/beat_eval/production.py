"""Renders put through a production chain, so that they sound like finished records rather
than plain soundfont renders: the drums and the rest rendered apart (the drums with another
soundfont's sampled kits), the drums compressed, the rest with reverb and ducked under every
beat as a sidechain compressor keyed by the kick would, the two summed, saturated and pushed
into a master limiter. The timing is the song's own, so its reference beats stay as they are."""

import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop  # noqa: E402  (Python 3.11, as on the machines this runs on)
import os
import struct
import subprocess
import wave

DRUM_CHANNEL = 9  # General MIDI channel 10


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout


def _variable(data, i):
    value = 0
    while True:
        byte = data[i]
        i += 1
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            return value, i


def _write_variable(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def split_midi(data, drums):
    """The Standard MIDI File with only the drum channel's events (drums=True) or with all
    but those: every meta and system event stays, a removed event's delta time goes to the
    next one kept."""
    if data[:4] != b"MThd":
        raise ValueError("not a Standard MIDI File")
    header_length = struct.unpack(">I", data[4:8])[0]
    out = bytearray(data[:8 + header_length])
    i = 8 + header_length
    while i + 8 <= len(data):
        kind, length = data[i:i + 4], struct.unpack(">I", data[i + 4:i + 8])[0]
        chunk = data[i + 8:i + 8 + length]
        i += 8 + length
        if kind != b"MTrk":
            out += kind + struct.pack(">I", length) + chunk
            continue
        kept, j, pending, status = bytearray(), 0, 0, 0
        while j < len(chunk):
            delta, j = _variable(chunk, j)
            pending += delta
            start = j
            if chunk[j] & 0x80:
                status = chunk[j]
                j += 1
            if status == 0xFF:
                j += 1
                length_, j = _variable(chunk, j)
                j += length_
                keep, event = True, chunk[start:j]
            elif status in (0xF0, 0xF7):
                length_, j = _variable(chunk, j)
                j += length_
                keep, event = True, chunk[start:j]
            else:
                size = 1 if status & 0xF0 in (0xC0, 0xD0) else 2
                # Written with its status byte, so that running status stays right whatever is
                # left out before it.
                event = bytes([status]) + chunk[j:j + size]
                j += size
                keep = ((status & 0x0F) == DRUM_CHANNEL) == drums
            if keep:
                kept += _write_variable(pending) + event
                pending = 0
        out += b"MTrk" + struct.pack(">I", len(kept)) + kept
    return bytes(out)


def duck(source, target, beats, depth_db=8.0, release=0.18):
    """Writes the 16-bit WAV `source` to `target` with its gain pulled down by depth_db at each
    beat and brought back over `release` seconds (a sidechain compressor keyed by a kick on
    every beat), in 1 ms steps."""
    with wave.open(source, "rb") as w:
        params = w.getparams()
        frames = w.readframes(params.nframes)
    rate, width, channels = params.framerate, params.sampwidth, params.nchannels
    step = rate // 1000
    floor = 10 ** (-depth_db / 20)
    beats = sorted(beats)
    out, k = bytearray(), 0
    frame_bytes = width * channels
    for start in range(0, params.nframes, step):
        t = start / rate
        while k + 1 < len(beats) and beats[k + 1] <= t:
            k += 1
        since = t - beats[k] if beats and beats[k] <= t else release
        gain = floor + (1 - floor) * min(1.0, since / release) ** 0.5
        out += audioop.mul(frames[start * frame_bytes:(start + step) * frame_bytes], width, gain)
    with wave.open(target, "wb") as w:
        w.setparams(params)
        w.writeframes(bytes(out))


DRUM_BUS = ["compand", "0.003,0.12", "6:-40,-40,-24,-16,0,-8", "-2", "-90", "0.003"]
MUSIC_BUS = ["reverb", "45", "50", "80", "100", "12"]
# Saturation, then peaks 8 dB over into a limiter (above -9 dBFS 3:1, full scale to -3
# dBFS) with 3 ms of look-ahead: loud, as records are.
MASTER = ["gain", "-n", "-8", "overdrive", "6", "30", "gain", "-n", "-3", "gain", "8",
          "compand", "0.001,0.06", "-90,-90,-9,-9,0,-3", "0", "-90", "0.003",
          "gain", "-n", "-0.3"]


def produce(midi, beats, path, drum_font, music_font):
    """Renders `midi` through the chain into `path` (FLAC, 44.1 kHz stereo)."""
    with open(midi, "rb") as f:
        data = f.read()
    base = path + ".parts"
    stems = {}
    for part, drums, font in (("drums", True, drum_font), ("music", False, music_font)):
        stem_midi = f"{base}.{part}.mid"
        with open(stem_midi, "wb") as f:
            f.write(split_midi(data, drums))
        raw = f"{base}.{part}.wav"
        run(["fluidsynth", "-ni", "-q", "-g", "0.7", "-r", "44100", "-F", raw, font, stem_midi])
        stems[part] = raw
        os.remove(stem_midi)
    drums = base + ".drums.bus.wav"
    run(["sox", "-V1", stems["drums"], "-b", "16", drums, *DRUM_BUS])
    wet = base + ".music.wet.wav"
    run(["sox", "-V1", stems["music"], "-b", "16", wet, *MUSIC_BUS])
    ducked = base + ".music.bus.wav"
    duck(wet, ducked, beats)
    run(["sox", "-V1", "-m", "-v", "1.0", drums, "-v", "0.8", ducked, path, *MASTER])
    for f in (*stems.values(), drums, wet, ducked):
        os.remove(f)
