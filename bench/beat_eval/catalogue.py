"""The tracks of the beat-following evaluation: where each comes from, how it is rendered and
where its reference beats come from (always the song's own tempo and pattern data)."""

import hashlib
import os
import subprocess
import threading

SOUNDFONT_DIR = "/usr/share/sounds/sf2"
FLUID = os.path.join(SOUNDFONT_DIR, "FluidR3_GM.sf2")

# A mix: three 30 s excerpts back to back, each crossfading into the next over 4 s.
EXCERPT = 30.0
FADE = 4.0


class Track:
    """name: unique, also the file name; group: source and genre, which the split balances;
    tempos: the reference tempo (one a part in a mix); changes: a mix's crossfade starts."""

    def __init__(self, name, source, genre, tempos, changes=(), recipe="", make=None, parts=()):
        self.name = name
        self.source = source
        self.genre = genre
        self.group = f"{source}/{genre}"
        self.tempos = list(tempos)
        self.changes = list(changes)
        self.recipe = recipe
        self.make = make
        self.parts = list(parts)


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout.decode()


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def render(track, out):
    """Makes OUT/audio/NAME.flac and NAME.beats unless they were made from the same recipe."""
    base = os.path.join(out, "audio", track.name)
    recipe_path = base + ".recipe"
    if (os.path.exists(base + ".flac") and os.path.exists(base + ".beats")
            and os.path.exists(recipe_path) and open(recipe_path).read() == track.recipe):
        return
    temporary = f"{base}.{os.getpid()}.{threading.get_ident()}"
    beats = track.make(temporary + ".flac", out)
    with open(temporary + ".beats", "w") as f:
        f.writelines(beats)
    os.replace(temporary + ".flac", base + ".flac")
    os.replace(temporary + ".beats", base + ".beats")
    with open(recipe_path, "w") as f:
        f.write(track.recipe)


def with_parts(tracks):
    """The tracks and every track a mix among them is made of, parts first, each once."""
    listed, seen = [], set()
    for t in [p for t in tracks for p, _ in t.parts] + tracks:
        if t.name not in seen:
            seen.add(t.name)
            listed.append(t)
    return listed


# ---- Songs rendered from MIDI with a soundfont ----

def level_effects(level):
    """sox effects that set the finished track's level: 'full' peaks at -1 dBFS, 'quiet18' and
    'quiet24' 18 and 24 dB lower, 'clip12' is driven 12 dB into hard clipping."""
    return {"full": ["gain", "-n", "-1"],
            "quiet18": ["gain", "-n", "-18"],
            "quiet24": ["gain", "-n", "-24"],
            "clip12": ["gain", "-n", "0", "gain", "12"]}[level]


def midi_track(name, source, genre, bpm, midi, beats, soundfont=FLUID, level="full"):
    def make(path, out):
        raw = path + ".raw.wav"
        run(["fluidsynth", "-ni", "-q", "-g", "0.7", "-r", "44100", "-F", raw, soundfont, midi])
        run(["sox", "-V1", raw, path, *level_effects(level)])
        os.remove(raw)
        with open(beats) as f:
            return f.readlines()

    # The recipe names what went in, so a changed song or soundfont renders anew.
    recipe = (f"fluidsynth -g 0.7 -r 44100 {os.path.basename(soundfont)} "
              f"{os.path.getsize(soundfont)} {hash_of(midi)} {hash_of(beats)} {level}\n")
    return Track(name, source, genre, [bpm], recipe=recipe, make=make)


def hash_of(path):
    return hash_of_text(file_bytes(path))


def steady_tracks(build, out):
    """The thirty General MIDI styles of bench/tracks/steady_tracks, with FluidR3."""
    folder = os.path.join(out, "midi", "steady")
    os.makedirs(folder, exist_ok=True)
    listing = run([os.path.join(build, "bench", "steady_tracks"), folder])
    tracks = []
    for line in listing.splitlines():
        song, bpm = line.split()
        genre = song.split("-")[1]
        tracks.append(midi_track(f"st-{song}", "steady", genre, float(bpm),
                                 os.path.join(folder, song + ".mid"),
                                 os.path.join(folder, song + ".beats")))
    return tracks


# ---- Mixes ----

def read_beats(path):
    with open(path) as f:
        return [float(line.split()[0]) for line in f if line.strip()]


def mix(name, parts):
    """parts: [(track, where its excerpt starts in it, s)]. Part k plays from k x (EXCERPT -
    FADE) on; its beats count from the middle of the crossfade that brings it in until the
    middle of the one that takes it out."""
    step = EXCERPT - FADE
    changes = [k * step for k in range(1, len(parts))]

    def make(path, out):
        inputs = []
        for k, (track, start) in enumerate(parts):
            fade_in = FADE if k > 0 else 0
            fade_out = FADE if k + 1 < len(parts) else 0
            source = os.path.join(out, "audio", track.name + ".flac")
            inputs += ["-v", "0.5",
                       f"|sox {source} -p trim {start} {EXCERPT} "
                       f"fade t {fade_in} {EXCERPT} {fade_out} pad {k * step}"]
        run(["sox", "-V1", "-m", *inputs, path, "gain", "-n", "-1"])
        lines = []
        for k, (track, start) in enumerate(parts):
            begin = 0.0 if k == 0 else k * step + FADE / 2
            end = (k + 1) * step + FADE / 2 if k + 1 < len(parts) else len(parts) * step + FADE
            for b in read_beats(os.path.join(out, "audio", track.name + ".beats")):
                t = b - start + k * step
                if begin <= t < end and start <= b < start + EXCERPT:
                    lines.append(f"{t:.6f} {k}\n")
        return lines

    recipe = "mix " + " ".join(f"{t.name}@{start}:{hash_of_text(t.recipe)}"
                               for t, start in parts) + f" {EXCERPT} {FADE}\n"
    return Track(name, "mix", "mix", [t.tempos[0] for t, _ in parts], changes, recipe, make,
                 parts)


def hash_of_text(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()[:16]


def mixes(sources):
    """Mixes of three tracks at different tempos, chosen by a fixed rule from the sources."""
    by_name = {t.name: t for t in sources}
    plans = [
        ("st-01-house-124", "st-23-ska-156", "st-09-ballad-64"),
        ("st-15-trance-138", "st-06-hiphop-92", "st-22-punk-180"),
        ("st-05-rock-140", "st-19-rnb-80", "st-02-techno-132"),
        ("st-10-funk-104", "st-17-hardstyle-150", "st-20-lofi-76"),
    ]
    made = []
    for i, plan in enumerate(plans):
        parts = [(by_name[n], 12.0 + 2 * k) for k, n in enumerate(plan) if n in by_name]
        if len(parts) == len(plan):
            tempos = "-".join(str(int(t.tempos[0])) for t, _ in parts)
            made.append(mix(f"mix-{i + 1:02d}-{tempos}", parts))
    return made


def tracks(build, out):
    steady = steady_tracks(build, out)
    return steady + mixes(steady)
