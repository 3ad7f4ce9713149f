"""The tracks of the beat-following evaluation: where each comes from, how it is rendered and
where its reference beats come from (always the song's own tempo and pattern data)."""

import hashlib
import os
import random
import subprocess
import threading

import modules
import offline
import production
import score

FLUID = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
SOUNDFONTS = {
    "fluidr3": FLUID,
    "timgm6mb": "/usr/share/sounds/sf2/TimGM6mb.sf2",
    "musescore": "/usr/share/sounds/sf3/MuseScore_General.sf3",
}
HYDROGEN_SONGS = "/usr/share/hydrogen/data/demo_songs"
# Tracker modules from Debian's game data (all GPL): tecnoballz-data and njam-data.
# area1-game2.mod is the same song as area1-game.mod, saved as XM.
MODULES = ["/usr/share/games/tecnoballz/musics/" + name for name in (
    "area1-game.mod", "area2-game.mod", "area3-game.mod", "area4-game.mod", "area5-game.mod",
    "fridge-in-space_from_reg-zbb.mod", "gardien-go.mod", "high-score.mod",
    "in-game-music-1_reg.mod", "mon-lapin_reg-zbb.mod", "over-theme.mod", "tecno-winn.mod",
    "tecnoballz.mod", "termigator_reg-zbb.mod")] + [
    "/usr/share/games/njam/data/" + name for name in ("dali.xm", "ritam.s3m", "satisfy.xm")]
SONG_SECONDS = 60  # songs from other programs are cut or repeated to about this long

# A mix: three 30 s excerpts back to back, each crossfading into the next over 4 s.
EXCERPT = 30.0
FADE = 4.0


class Track:
    """name: unique, also the file name; group: source and genre, which the split balances;
    family: the song a track was made from (a quiet or clipped copy stays in its song's half);
    tempos: the reference tempo (one a part in a mix); changes: a mix's crossfade starts;
    parts: the tracks it is made of, rendered first."""

    def __init__(self, name, source, genre, tempos, changes=(), recipe="", make=None, parts=(),
                 family=None, half=None):
        self.name = name
        self.half = half
        self.source = source
        self.genre = genre
        self.group = f"{source}/{genre}"
        self.family = family or name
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


def rendered(track, out):
    """Whether OUT/audio/NAME.flac and NAME.beats were made from the track's recipe."""
    base = os.path.join(out, "audio", track.name)
    recipe_path = base + ".recipe"
    if not (os.path.exists(base + ".flac") and os.path.exists(base + ".beats")
            and os.path.exists(recipe_path)):
        return False
    with open(recipe_path) as f:
        return f.read() == track.recipe


def render(track, out):
    """Makes OUT/audio/NAME.flac and NAME.beats unless they were made from the same recipe."""
    base = os.path.join(out, "audio", track.name)
    recipe_path = base + ".recipe"
    if rendered(track, out):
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
    """The tracks and every track one among them is made of, parts first, each once."""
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


def level_copy(track, level):
    """The track at another level: quiet, or driven into clipping."""
    def make(path, out):
        run(["sox", "-V1", os.path.join(out, "audio", track.name + ".flac"), path,
             *level_effects(level)])
        with open(os.path.join(out, "audio", track.name + ".beats")) as f:
            return f.readlines()

    return Track(f"{track.name}-{level}", track.source, track.genre, track.tempos,
                 recipe=f"level {level} {hash_of_text(track.recipe)}\n", make=make,
                 parts=[(track, 0)], family=track.family)


def varied_tracks(build, out):
    """The played General MIDI songs of bench/tracks/varied_tracks over three soundfonts, and
    quiet and clipped copies of some."""
    folder = os.path.join(out, "midi", "varied")
    os.makedirs(folder, exist_ok=True)
    listing = run([os.path.join(build, "bench", "varied_tracks"), folder])
    tracks = []
    for i, line in enumerate(listing.splitlines()):
        song, bpm, genre, soundfont = line.split()
        track = midi_track(f"gm-{song}", "played", genre, float(bpm),
                           os.path.join(folder, song + ".mid"),
                           os.path.join(folder, song + ".beats"), SOUNDFONTS[soundfont])
        tracks.append(track)
        level = {0: "quiet24", 2: "quiet18", 4: "clip12"}.get(i % 5)
        if level:
            tracks.append(level_copy(track, level))
    return tracks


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


# ---- Drum-machine songs (Hydrogen's demo songs, rendered with h2cli) ----

def hydrogen_track(song):
    import xml.etree.ElementTree as ElementTree
    root = ElementTree.parse(song).getroot()
    bpm = float(root.findtext("bpm"))
    sequence = root.find("patternSequence")
    groups = list(sequence)
    sizes = {p.findtext("name"): int(p.findtext("size")) for p in root.iter("pattern")}
    # Hydrogen counts 48 ticks a quarter; a group lasts as long as its longest pattern.
    lengths = [max([sizes.get(i.text, 192) for i in g.iter("patternID")] or [192]) for g in groups]
    if any(length % 48 for length in lengths):
        return None
    # Repeat or cut the song's own sequence to about SONG_SECONDS.
    played, total = [], 0.0
    while total < SONG_SECONDS:
        for g, length in zip(groups, lengths):
            if total >= SONG_SECONDS:
                break
            played.append((g, length))
            total += length / 48 * 60 / bpm
    name = "h2-" + os.path.splitext(os.path.basename(song))[0].replace("_", "-")

    def make(path, out):
        for g in groups:
            sequence.remove(g)
        for g, _ in played:
            sequence.append(g)
        folder = os.path.join(out, "hydrogen")
        os.makedirs(folder, exist_ok=True)
        edited = os.path.join(folder, os.path.basename(song))
        ElementTree.ElementTree(root).write(edited, encoding="UTF-8", xml_declaration=True)
        raw = path + ".raw.wav"
        run(["h2cli", "-s", edited, "-o", raw, "-r", "44100", "-b", "16"])
        run(["sox", "-V1", raw, path, *level_effects("full")])
        os.remove(raw)
        beats, tick = [], 0
        for _, length in played:
            beats += [(tick + q * 48) / 48 * 60 / bpm for q in range(length // 48)]
            tick += length
        return [f"{b:.6f}\n" for b in beats]

    recipe = f"h2cli -r 44100 {hash_of(song)} {len(played)}\n"
    return Track(name, "hydrogen", name[3:], [bpm], recipe=recipe, make=make)


def hydrogen_tracks():
    if not os.path.isdir(HYDROGEN_SONGS):
        return []
    songs = sorted(f for f in os.listdir(HYDROGEN_SONGS) if f.endswith(".h2song"))
    return [t for t in (hydrogen_track(os.path.join(HYDROGEN_SONGS, f)) for f in songs) if t]


# ---- Tracker modules (rendered with openmpt123) ----

def module_tracks():
    tracks = []
    for path in MODULES:
        if not os.path.exists(path):
            continue
        try:
            bpm, beats, length = modules.beats(path, 90)
        except modules.NotSteady:
            continue

        def make(out_path, out, path=path, beats=beats, length=length):
            raw = out_path + ".raw.wav"
            run(["openmpt123", "--batch", "-q", "--samplerate", "44100", "--no-float",
                 "--end-time", f"{length:.3f}", "--force", "-o", raw, path])
            run(["sox", "-V1", raw, out_path, *level_effects("full")])
            os.remove(raw)
            return [f"{b:.6f}\n" for b in beats]

        name = "mod-" + os.path.splitext(os.path.basename(path))[0].split("_")[0]
        recipe = f"openmpt123 44100 {hash_of(path)} {length:.3f}\n"
        tracks.append(Track(name, "module", name[4:], [round(bpm, 3)], recipe=recipe, make=make))
    return tracks


# ---- Produced: General MIDI songs through a production chain (production.py) ----

def produced_tracks(build, out):
    """One played song of each genre, its drums rendered with another soundfont's sampled kits
    (MuseScore General's, or FluidR3's for the songs played with MuseScore General) and the
    whole put through the production chain."""
    folder = os.path.join(out, "midi", "varied")
    os.makedirs(folder, exist_ok=True)
    listing = run([os.path.join(build, "bench", "varied_tracks"), folder])
    tracks, genres = [], set()
    for line in listing.splitlines():
        song, bpm, genre, soundfont = line.split()
        if genre in genres:
            continue
        genres.add(genre)
        midi, beats = os.path.join(folder, song + ".mid"), os.path.join(folder, song + ".beats")
        music_font = SOUNDFONTS[soundfont]
        drum_font = SOUNDFONTS["fluidr3" if soundfont == "musescore" else "musescore"]

        def make(path, out, midi=midi, beats=beats, drum_font=drum_font, music_font=music_font):
            lines = open(beats).readlines()
            production.produce(midi, read_beats(beats), path, drum_font, music_font)
            return lines

        chain = hash_of_text(" ".join(production.DRUM_BUS + production.MUSIC_BUS + production.MASTER))
        recipe = (f"produced {os.path.basename(drum_font)} {os.path.basename(music_font)} "
                  f"{hash_of(midi)} {hash_of(beats)} {chain}\n")
        tracks.append(Track(f"pr-{song}", "produced", genre, [float(bpm)], recipe=recipe,
                            make=make))
    return tracks


# ---- Recorded songs: beats where independent offline trackers agree ----

# Game soundtracks from Debian packages (scripts/install-deps.sh --test) with a steady beat
# somewhere in them; none of them is in the packages held back for judging the tracker.
RECORDINGS = {
    "a7xpg": ["/usr/share/games/a7xpg/sounds/bgm%d.ogg" % k for k in (1, 2, 3)],
    "titanion": ["/usr/share/games/titanion/sounds/musics/ttn%d.ogg" % k for k in (1, 2, 3)],
    "parsec47": ["/usr/share/games/parsec47/sounds/ptn%d.ogg" % k for k in (0, 1, 2, 3)],
    "rrootage": ["/usr/share/games/rrootage/sounds/stg_%s.ogg" % k for k in "abc"],
    "tumiki": ["/usr/share/games/tumiki-fighters/sounds/" + n + ".ogg" for n in (
        "battle_over_the_junk_city", "here_comes_a_gigantic_toy", "just_over_the_horizon",
        "panic_on_meadow", "we_are_tumiki_fighters")],
    "alienblaster": ["/usr/share/games/alienblaster/sound/" + n for n in ("intro.wav", "playon.wav")],
    "powermanga": ["/usr/share/games/powermanga/sound/handheld_console/music_" + n + ".ogg"
                   for n in ("congratulations", "game", "menu")],
    "chromium": ["/usr/share/games/chromium-bsu/wav/music_" + n + ".wav" for n in ("game", "menu")],
    "solarwolf": ["/usr/share/games/solarwolf/data/music/h2.ogg"],
}
RECORDED_SECONDS = 90  # the excerpt: from the start, at most this long
RECORDED_SHORTEST = 40  # shorter recordings are left out
LEFT_OUT = "# left out:"


def recorded_reference(audio, out, key):
    """Lines of NAME.beats for a recording: Essentia's multifeature beats, moved to the mean of
    the beats that Essentia's Degara tracker and aubio put within the window of each, where
    all three agree pairwise at F >= 0.9. Where aubio does not but Essentia's two trackers do,
    their beats with a mark that puts the track into a family of its own (`recorded-essentia`,
    where Essentia is scored against itself); else only a line saying why it is left out."""
    seconds = float(run(["soxi", "-D", audio]))
    if seconds < RECORDED_SHORTEST:
        return [f"{LEFT_OUT} {seconds:.0f} s long, shorter than {RECORDED_SHORTEST} s\n"]
    trackers = {m: offline.beat_times(m, audio, out, key)[1]
                for m in ("essentia-mf", "essentia-degara", "aubio")}
    beats, tempo, fs = score.agreed_reference(trackers)
    marks = ""
    if beats is None:
        beats, tempo, essentia = score.agreed_reference(
            {m: trackers[m] for m in ("essentia-mf", "essentia-degara")})
        marks = " " + ESSENTIA_ONLY
    agreement = " ".join(f"{pair} {f:.2f}" for pair, f in fs.items())
    if beats is None:
        return [f"{LEFT_OUT} the offline trackers disagree: {agreement}\n"]
    return [f"# tempo {tempo:.3f} agreement {agreement}{marks}\n"] + [f"{b:.6f}\n" for b in beats]


ESSENTIA_ONLY = "essentia-only"


def recorded_tempo(out, track):
    """(the tempo written into a rendered recording's beats, whether only Essentia's trackers
    agreed on them), the tempo None when it was left out."""
    with open(os.path.join(out, "audio", track.name + ".beats")) as f:
        first = f.readline()
    if not first.startswith("# tempo"):
        return None, False
    return float(first.split()[2]), first.rstrip().endswith(ESSENTIA_ONLY)


def recorded_tracks():
    tracks = []
    for package, paths in RECORDINGS.items():
        for source in paths:
            if not os.path.exists(source):
                continue
            stem = os.path.splitext(os.path.basename(source))[0].replace("_", "-").lower()
            name = f"rec-{package}-{stem}"
            recipe = f"recorded {hash_of(source)} {RECORDED_SECONDS} {offline.ESSENTIA_VERSION}\n"

            def make(path, out, source=source, recipe=recipe):
                run(["sox", "-V1", source, "-r", "44100", "-c", "2", "-b", "16", path,
                     "trim", "0", str(RECORDED_SECONDS)])
                return recorded_reference(path, out, hash_of_text(recipe))

            tracks.append(Track(name, "recorded", package, [0.0], recipe=recipe, make=make))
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
        ("gm-house-122", "gm-dnb-174", "gm-hiphop-90"),
        ("gm-techno-138", "gm-reggae-76", "gm-rock-152"),
        ("gm-trance-142", "gm-funk-104", "gm-metal-176"),
        ("gm-disco-124", "gm-swing-160", "gm-ballad-66"),
        ("gm-electro-128", "gm-breakbeat-160", "gm-bossa-120"),
        ("gm-garage-132", "gm-shuffle-104", "gm-punk-186"),
        ("mod-area2-game", "gm-latin-96", "h2-GM-kit-demo1"),
        ("h2-TR808kit-demo", "gm-waltz-180", "gm-sixeight-72"),
    ]
    made = []
    for i, plan in enumerate(plans):
        parts = [(by_name[n], 12.0 + 2 * k) for k, n in enumerate(plan) if n in by_name]
        if len(parts) == len(plan):
            tempos = "-".join(str(round(t.tempos[0])) for t, _ in parts)
            made.append(mix(f"mix-{i + 1:02d}-{tempos}", parts))
    return made


def half_mixes(sources, halves):
    """More mixes, each drawn from the songs of one half only, so that the re-lock after a
    change can be tuned on one half and judged on the other with more than a dozen changes.
    The General MIDI songs of a half (no quiet or clipped copies) are shuffled by a fixed seed
    and taken in turn; a song whose tempo is within 8 % of the one before it, or of its half or
    double, waits for the next mix. Each song plays in one mix at most."""
    def related(a, b):
        return any(abs(a * k / b - 1) < 0.08 for k in (0.5, 1, 2))

    made = []
    for half, prefix in (("tune", "t"), ("holdout", "h")):
        pool = sorted((t for t in sources if halves.get(t.name) == half
                       and t.source in ("steady", "played") and t.family == t.name),
                      key=lambda t: t.name)
        random.Random(f"mixes of the {half} half").shuffle(pool)
        count = 0
        while len(pool) >= 3:
            plan = [pool.pop(0)]
            for t in list(pool):
                if not related(t.tempos[0], plan[-1].tempos[0]):
                    plan.append(t)
                    pool.remove(t)
                    if len(plan) == 3:
                        break
            if len(plan) < 3:
                break
            count += 1
            parts = [(t, 12.0 + 2 * k) for k, t in enumerate(plan)]
            tempos = "-".join(str(round(t.tempos[0])) for t in plan)
            m = mix(f"mix-{prefix}{count:02d}-{tempos}", parts)
            m.half = half
            made.append(m)
    return made


def tracks(build, out, halves=None):
    """Every track; with the recorded halves also the mixes drawn within each half."""
    sources = steady_tracks(build, out) + varied_tracks(build, out) + hydrogen_tracks() + \
        module_tracks() + produced_tracks(build, out) + \
        (recorded_tracks() if offline.has_essentia(out) else [])
    return sources + mixes(sources) + (half_mixes(sources, halves) if halves else [])
