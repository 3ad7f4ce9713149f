#!/usr/bin/env python3
"""Renders the beat-following tracks, runs every method on them and prints the figures.

Called by run.sh (see README.md there for the options). Everything it makes goes below OUT:
  OUT/midi/      generated songs and their reference beats
  OUT/audio/     rendered tracks (NAME.flac), reference beats (NAME.beats), the recipe each was
                 made from (NAME.recipe) and the capture-format copies for aubio (NAME.u8.wav)
  OUT/runs/      every method's output, under a key of the program that made it and the track's
                 recipe, so a rebuilt kolibri-analyze or a changed track runs anew
  OUT/results-HALF.jsonl, OUT/table-HALF.txt   the figures of the last run
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalogue  # noqa: E402
import offline  # noqa: E402
import score  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SPLIT = os.path.join(HERE, "split.txt")

# name: (kind of output for the scorer, what it needs)
METHODS = {
    "panel": "tick",
    "panel-direct": "lights",
    "suggest": "tick",
    "tracker": "tick",
    "tracker-direct": "lights",
    "aubio": "times",
    "aubio-capture": "times",
    "essentia-mf": "times",
    "essentia-degara": "times",
}


def sha(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()[:16]


def file_sha(path):
    with open(path, "rb") as f:
        return sha(f.read())


def run(command, stdout=None):
    result = subprocess.run(command, stdout=stdout or subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout


def write_atomically(path, data):
    temporary = f"{path}.{os.getpid()}.{threading.get_ident()}.part"
    with open(temporary, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.replace(temporary, path)


def read_split():
    halves = {}
    if os.path.exists(SPLIT):
        with open(SPLIT) as f:
            for line in f:
                fields = line.split()
                if fields and not fields[0].startswith("#"):
                    halves[fields[0]] = fields[1]
    return halves


def write_split(tracks):
    """Keeps every recorded half. A song without one (with its quiet and clipped copies, which
    go where it goes) goes to the half that has fewer tracks of its group (source and genre),
    then of its source, a tie broken by its name's hash, so the halves stay balanced and
    stable."""
    halves = read_split()
    counts = {}

    def count(track, half):
        for key in (track.group, track.source):
            counts[(key, half)] = counts.get((key, half), 0) + 1

    families = {}
    for t in tracks:
        families.setdefault(t.family, []).append(t)
    for family, members in sorted(families.items(), key=lambda item: sha(item[0])):
        recorded = [halves[t.name] for t in members if t.name in halves]
        half = recorded[0] if recorded else members[0].half
        if half is None:
            first = members[0]
            half = "tune" if int(sha(family), 16) % 2 == 0 else "holdout"
            for key in (first.group, first.source):
                tune, holdout = counts.get((key, "tune"), 0), counts.get((key, "holdout"), 0)
                if tune != holdout:
                    half = "tune" if tune < holdout else "holdout"
                    break
        for t in members:
            halves.setdefault(t.name, half)
            count(t, halves[t.name])
    with open(SPLIT, "w") as f:
        f.write("# Which half each track belongs to: tune the tracker on one, judge it on the\n"
                "# other. Written by `run.sh --split`; a recorded half is never changed.\n")
        for t in tracks:
            f.write(f"{t.name} {halves[t.name]}\n")


class Runner:
    def __init__(self, build, out, analyze=""):
        self.out = out
        self.analyze = analyze or os.path.join(build, "cli", "kolibri-analyze")
        self.analyze_key = file_sha(self.analyze)
        self.has_tracker = b"--tracker" in run([self.analyze, "--help"])
        version = run(["aubio", "--version"]) if self.has_aubio() else b""
        self.aubio_key = sha(version)
        self.lock = threading.Lock()
        self.done = 0

    @staticmethod
    def has_aubio():
        return subprocess.run(["sh", "-c", "command -v aubio"], stdout=subprocess.DEVNULL).returncode == 0

    def available(self, method):
        if method.startswith("tracker"):
            return self.has_tracker
        if method.startswith("aubio"):
            return self.has_aubio()
        if method.startswith("essentia"):
            return offline.has_essentia(self.out)
        return True

    def audio(self, track):
        return os.path.join(self.out, "audio", track.name + ".flac")

    def capture(self, track):
        """The track in the capture format (u8 stereo at 11025 Hz), for aubio."""
        path = os.path.join(self.out, "audio", track.name + ".u8.wav")
        recipe = self.recipe_key(track)
        stamp = path + ".recipe"
        if not os.path.exists(path) or not os.path.exists(stamp) or open(stamp).read() != recipe:
            temporary = f"{path}.{threading.get_ident()}.wav"
            run(["sox", "-D", self.audio(track), "-r", "11025", "-c", "2", "-e", "unsigned",
                 "-b", "8", temporary])
            os.replace(temporary, path)
            write_atomically(stamp, recipe)
        return path

    def recipe_key(self, track):
        with open(os.path.join(self.out, "audio", track.name + ".recipe")) as f:
            return sha(f.read())

    def method_output(self, track, method):
        """Runs the method unless its output for this program and track is cached; the path."""
        if method.startswith("essentia"):
            return offline.beat_times(method, self.audio(track), self.out, self.recipe_key(track))[0]
        tool = self.aubio_key if method.startswith("aubio") else self.analyze_key
        folder = os.path.join(self.out, "runs", method, tool)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{track.name}-{self.recipe_key(track)}.out")
        if os.path.exists(path):
            return path
        audio = self.audio(track)
        if method == "panel":
            data = run([self.analyze, "--events", audio])
        elif method == "panel-direct":
            data = run([self.analyze, "--events", "--direct", audio])
        elif method == "suggest":
            line = run([self.analyze, "--suggest", "--json", audio]).decode().splitlines()[0]
            setting = json.loads(line)["setting"].split()
            data = run([self.analyze, "--events", *setting, audio])
            write_atomically(path[:-4] + ".setting", " ".join(setting) + "\n")
        elif method == "tracker":
            data = run([self.analyze, "--events", "--tracker", audio])
        elif method == "tracker-direct":
            data = run([self.analyze, "--events", "--tracker", "--direct", audio])
        elif method == "aubio":
            data = run(["aubio", "beat", audio])
        elif method == "aubio-capture":
            data = run(["aubio", "beat", "-B", "256", "-H", "128", self.capture(track)])
        else:
            raise ValueError(method)
        write_atomically(path, data)
        return path

    def evaluate(self, track, method):
        path = self.method_output(track, method)
        result = score.score_files(os.path.join(self.out, "audio", track.name + ".beats"),
                                   track.tempos, track.changes, path, METHODS[method])
        return {"name": track.name, "method": method, "family": score.family_of(track.name),
                **result}

    def progress(self, what, total):
        with self.lock:
            self.done += 1
            if sys.stderr.isatty():
                print(f"\r{what} {self.done}/{total} ", end="", file=sys.stderr, flush=True)
            elif self.done == total:
                print(f"{what}: done", end="", file=sys.stderr)


def parallel(jobs, workers, runner, what):
    """Runs the callables on `workers` threads; their results in order. Stops at the first fault."""
    runner.done = 0
    if jobs and not sys.stderr.isatty():
        print(f"{what} {len(jobs)} ...", file=sys.stderr, flush=True)
    results = [None] * len(jobs)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {pool.submit(job): i for i, job in enumerate(jobs)}
        for future in concurrent.futures.as_completed(futures):
            results[futures[future]] = future.result()
            runner.progress(what, len(jobs))
    if jobs:
        print(file=sys.stderr)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("out")
    parser.add_argument("--set", default="all", choices=["tune", "holdout", "all"])
    parser.add_argument("--methods", default=",".join(METHODS))
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--split", action="store_true",
                        help="record a half for every track that has none, then stop")
    parser.add_argument("--only", default="", help="comma-separated track names (for a look at a few)")
    parser.add_argument("--families", default="",
                        help="comma-separated families (score.FAMILIES), to iterate on a few")
    parser.add_argument("--analyze", default="",
                        help="another kolibri-analyze than BUILD's (a variant to judge)")
    parser.add_argument("--save", default="",
                        help="also keep this run's results as OUT/variants/NAME.jsonl for judge")
    args = parser.parse_args()
    methods = args.methods.split(",")
    for m in methods:
        if m not in METHODS:
            sys.exit(f"run.sh: unknown method '{m}'; known: {', '.join(METHODS)}")
    os.makedirs(os.path.join(args.out, "audio"), exist_ok=True)

    tracks = catalogue.tracks(args.build, args.out, read_split())
    if args.split:
        write_split(tracks)
        print(f"run.sh: halves recorded in {SPLIT}", file=sys.stderr)
        return
    halves = read_split()
    missing = [t.name for t in tracks if t.name not in halves]
    if missing:
        sys.exit(f"run.sh: no half recorded for {', '.join(missing[:5])}"
                 f"{' ...' if len(missing) > 5 else ''}; run `run.sh --split` and commit split.txt")
    wanted = ["tune", "holdout"] if args.set == "all" else [args.set]
    if args.only:
        only = set(args.only.split(","))
        tracks = [t for t in tracks if t.name in only]
    if args.families:
        families = set(args.families.split(","))
        tracks = [t for t in tracks if score.family_of(t.name) in families]
    tracks = [t for t in tracks if halves[t.name] in wanted]

    runner = Runner(args.build, args.out, args.analyze)
    # Sources first, then what is made of them (mixes, quiet and clipped copies). h2cli renders
    # in real time while hardly using the processor, so its songs render all at once beside
    # the others.
    needed = catalogue.with_parts(tracks)
    for stage in (0, 1):
        todo = [t for t in needed
                if bool(t.parts) == (stage == 1) and not catalogue.rendered(t, args.out)]
        idle = [t for t in todo if t.source == "hydrogen"]
        busy = [t for t in todo if t.source != "hydrogen"]
        with concurrent.futures.ThreadPoolExecutor(max(1, len(idle))) as pool:
            waiting = [pool.submit(catalogue.render, t, args.out) for t in idle]
            parallel([lambda t=t: catalogue.render(t, args.out) for t in busy], args.jobs,
                     runner, "rendering" if stage == 0 else "making copies and mixes")
            for future in waiting:
                future.result()

    # A recording's tempo is known once its reference beats are; where the offline trackers
    # disagree it has none and is left out.
    left_out, essentia_only = [], []
    for t in needed:
        if t.source == "recorded":
            tempo, only = catalogue.recorded_tempo(args.out, t)
            if tempo is None:
                left_out.append(t.name)
            elif only:
                essentia_only.append(t.name)
                score.TRACK_FAMILIES[t.name] = "recorded-essentia"
            t.tempos = [tempo]
    tracks = [t for t in tracks if t.name not in left_out]
    recorded = sum(t.source == "recorded" for t in needed)
    if recorded:
        kept = recorded - len(left_out) - len(essentia_only)
        print(f"recorded: {kept} of {recorded} kept where Essentia's two trackers and aubio agree; "
              f"{len(essentia_only)} more where only Essentia's two do (family recorded-essentia: "
              f"{', '.join(essentia_only) or 'none'}); {len(left_out)} left out "
              f"({', '.join(left_out) or 'none'})")

    runnable = [m for m in methods if runner.available(m)]
    # Essentia's trackers take seconds a track: they run on the songs themselves, not on the
    # mixes or the quiet and clipped copies (which are made of other tracks).
    jobs = [(t, m) for t in tracks for m in runnable
            if not (m.startswith("essentia") and t.parts)]
    results = parallel([lambda t=t, m=m: runner.evaluate(t, m) for t, m in jobs], args.jobs,
                       runner, "running")
    table = {(r["name"], r["method"]): r for r in results}
    for half in wanted:
        names = [t.name for t in tracks if halves[t.name] == half]
        with open(os.path.join(args.out, f"results-{half}.jsonl"), "w") as f:
            for r in results:
                if halves[r["name"]] == half:
                    f.write(json.dumps(r) + "\n")
        with open(os.path.join(args.out, f"table-{half}.txt"), "w") as f:
            score.print_table(table, names, methods, f"{half} half", f)
        with open(os.path.join(args.out, f"table-{half}.txt")) as f:
            print(f.read())
    if len(wanted) > 1:
        # The families over both halves: a family judged held out was tuned on in neither.
        print(f"both halves, by family")
        score.print_families(table, [t.name for t in tracks], methods)
    if args.save:
        os.makedirs(os.path.join(args.out, "variants"), exist_ok=True)
        write_atomically(os.path.join(args.out, "variants", args.save + ".jsonl"),
                         "".join(json.dumps(r) + "\n" for r in results))
    missing = [m for m in methods if m not in runnable]
    if missing:
        print(f"n/a: {', '.join(missing)} (kolibri-analyze --help names no --tracker, "
              "or aubio is missing)")
    print(f"run.sh: tracks, outputs and tables in {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
