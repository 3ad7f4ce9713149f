#!/usr/bin/env python3
"""Scores a beat-following run against a track's reference beats.

  score.py track --ref BEATS --bpm BPM [--changes T1,T2...] --run RUN --kind KIND [--name NAME]
      prints one JSON line of figures for the run
  score.py table RESULTS.jsonl --methods a,b,... [--title TEXT]
      prints per-track rows with the methods side by side and their totals (RESULTS holds
      the lines of "track" with --name and --method), then the figures per family
  score.py judge BASE.jsonl CANDIDATE.jsonl [MORE.jsonl ...] [--tuned-on FAMILY,...]
      a change judged per family, the families it was not tuned on first: kept only if none
      of them loses; then, over all the results files given, leave-one-family-out: for each
      family the variant chosen on the others and its figures on the one left out

BEATS holds the reference beat times in seconds, one a line. In a mix a second column gives
the part (0, 1, 2 ...) a beat belongs to, BPM one tempo a part (comma-separated) and CHANGES
the start of each crossfade; a part's beats are listed from the middle of the crossfade that
brings it in (the beats of the track then playing).

KIND says what RUN is:
  tick    kolibri-analyze --events output; the steps are its tick events (SyncMode)
  lights  kolibri-analyze --events output with --direct; the steps are the distinct times of
          its lights events, less the start-up output at 0 ms and the closing one after the
          last buffer, which step nothing
  times   beat times in seconds, one a line (aubio beat); the tempo shown at a beat is 60 s
          over the interval to the next one

Figures:
  tempo   the median of the numeric BPM label texts of the beat events from 10 s on (labels
          that show no tempo, such as 60000 before ten intervals, left out); it counts when
          within 4 % of the reference tempo, not its half or double; in a mix each part's
          from 10 s after its crossfade's start, and the mix counts when every part does
  f       the beat F-measure: reference beats and steps from 10 s on, a step matches the
          nearest unused beat within +-70 ms, one to one; F = 2PR / (P + R); counts at 0.8
  levels  F against the same beats at other metrical levels: the off-beat, double time and
          half time on either phase (reported, not counted)
  lock    seconds from a track's start (in a mix from each crossfade's start) to the first
          of four consecutive steps that each match a beat of the track then playing, the
          four beats consecutive too
  offset  the median of (step - beat) over the matched pairs, in ms; + means late
"""

import argparse
import bisect
import json
import math
import os
import statistics
import sys

WINDOW = 0.070  # s either side of a beat
SETTLE = 10.0  # s: tempo, F and offsets are judged from here on
TEMPO_TOLERANCE = 0.04
F_COUNTS = 0.8
LOCK_STEPS = 4
EPSILON = 1e-9  # steps come in whole ms; a step exactly 70 ms away still matches


def read_reference(path):
    """[(time, part)] in time order."""
    beats = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                beats.append((float(fields[0]), int(fields[1]) if len(fields) > 1 else 0))
    beats.sort()
    return beats


def read_run(path, kind):
    """(step times in seconds, [(time, tempo shown)]): for aubio's beat times a tempo at each
    beat, 60 s over the interval to the next one."""
    if kind == "times":
        with open(path) as f:
            steps = sorted(float(line.split()[0]) for line in f if line.strip())
        return steps, [(a, 60.0 / (b - a)) for a, b in zip(steps, steps[1:]) if b > a]
    steps, labels = [], []
    with open(path) as f:
        events = [json.loads(line) for line in f if line.strip()]
    if kind == "lights":
        if events and events[-1]["ev"] == "lights":
            events.pop()
        if events and events[0]["ev"] == "lights" and events[0]["t"] == 0:
            events.pop(0)
    for event in events:
        t = event["t"] / 1000.0
        if event["ev"] == kind:
            steps.append(t)
        elif event["ev"] == "beat":
            try:
                bpm = float(event.get("bpm", ""))
            except ValueError:
                continue
            if 0 < bpm and bpm != 60000:
                labels.append((t, bpm))
    return sorted(set(steps)), labels


def shown_tempo(labels, start, end):
    """The median tempo shown from SETTLE after start until end, or None."""
    values = [bpm for t, bpm in labels if start + SETTLE <= t < end]
    return statistics.median(values) if values else None


def tempo_hit(shown, bpm):
    return shown is not None and abs(shown - bpm) <= TEMPO_TOLERANCE * bpm


def match(beats, steps):
    """One-to-one pairs (beat, step) within the window, each beat taking its nearest unused step.

    Both lists sorted. Beats further apart than two windows cannot compete for a step, so going
    through them in order gives the largest matching there is.
    """
    pairs, used, lo = [], set(), 0
    for b in beats:
        while lo < len(steps) and steps[lo] < b - WINDOW - EPSILON:
            lo += 1
        best = None
        i = lo
        while i < len(steps) and steps[i] <= b + WINDOW + EPSILON:
            if i not in used and (best is None or abs(steps[i] - b) < abs(steps[best] - b)):
                best = i
            i += 1
        if best is not None:
            used.add(best)
            pairs.append((b, steps[best]))
    return pairs


def f_measure(beats, steps):
    beats = [b for b in beats if b >= SETTLE]
    steps = [s for s in steps if s >= SETTLE]
    if not beats or not steps:
        return 0.0, []
    pairs = match(beats, steps)
    if not pairs:
        return 0.0, []
    precision, recall = len(pairs) / len(steps), len(pairs) / len(beats)
    return 2 * precision * recall / (precision + recall), pairs


def other_levels(parts):
    """The reference at other metrical levels, each made within a part (no beat across a change)."""
    levels = {"offbeat": [], "double": [], "half-a": [], "half-b": []}
    for beats in parts:
        mids = [(a + b) / 2 for a, b in zip(beats, beats[1:])]
        levels["offbeat"] += mids
        levels["double"] += sorted(beats + mids)
        levels["half-a"] += beats[0::2]
        levels["half-b"] += beats[1::2]
    return {name: sorted(times) for name, times in levels.items()}


def agreement(a, b):
    """The F-measure of two beat sequences against each other over their whole length."""
    if not a or not b:
        return 0.0
    pairs = match(a, b)
    precision, recall = len(pairs) / len(b), len(pairs) / len(a)
    return 2 * precision * recall / (precision + recall) if pairs else 0.0


AGREEMENT = 0.9  # F between each pair of offline trackers for their beats to count as the truth


def agreed_reference(trackers):
    """Reference beats of a recording from independent offline trackers ({name: beat times},
    the first one leading): None unless every pair agrees at F >= AGREEMENT within the window.
    Each of the first tracker's beats is moved to the mean of it and the beats the others put
    within the window of it. (beats, tempo, {pair: F}) or (None, None, {pair: F})."""
    names = list(trackers)
    fs = {f"{x}/{y}": round(agreement(trackers[x], trackers[y]), 4)
          for i, x in enumerate(names) for y in names[i + 1:]}
    if any(f < AGREEMENT for f in fs.values()):
        return None, None, fs
    lead = sorted(trackers[names[0]])
    matched = [dict(match(lead, sorted(trackers[n]))) for n in names[1:]]
    beats = []
    for t in lead:
        near = [t] + [m[t] for m in matched if t in m]
        beats.append(sum(near) / len(near))
    intervals = [y - x for x, y in zip(beats, beats[1:]) if y > x]
    tempo = 60.0 / statistics.median(intervals) if intervals else None
    return beats, tempo, fs


def lock_time(beats, steps, start):
    """Seconds from start to the first of LOCK_STEPS consecutive steps that match as many
    consecutive beats (so steps at half or double time never lock), or None."""
    run, first, last = 0, None, None
    for s in steps:
        if s < start - EPSILON:
            continue
        i = bisect.bisect_left(beats, s)
        near = min((k for k in (i - 1, i) if 0 <= k < len(beats)),
                   key=lambda k: abs(beats[k] - s), default=None)
        if near is None or abs(beats[near] - s) > WINDOW + EPSILON:
            run = 0
            continue
        if run > 0 and near == last + 1:
            run += 1
        else:
            run, first = 1, s
        last = near
        if run == LOCK_STEPS:
            return max(0.0, first - start)
    return None


def score_files(ref_path, tempos, changes, run_path, kind):
    steps, labels = read_run(run_path, kind)
    return score(read_reference(ref_path), tempos, changes, steps, labels)


def score(reference, tempos, changes, steps, labels):
    parts = [[t for t, p in reference if p == k] for k in range(len(tempos))]
    beats = [t for t, _ in reference]
    f, pairs = f_measure(beats, steps)
    levels = {name: round(f_measure(times, steps)[0], 4)
              for name, times in other_levels(parts).items()}
    starts = [0.0] + changes
    locks, shown = [], []
    for k, start in enumerate(starts):
        # Steps count until the next crossfade starts; the part's beats are those then playing.
        end = starts[k + 1] if k + 1 < len(starts) else math.inf
        locks.append(lock_time(parts[k], [s for s in steps if s < end], start))
        shown.append(shown_tempo(labels, start, end))
    offset = statistics.median(s - b for b, s in pairs) * 1000 if pairs else None
    result = {
        "tempo": shown[0],
        "tempo_hit": all(tempo_hit(x, bpm) for x, bpm in zip(shown, tempos)),
        "f": round(f, 4),
        "f_hit": f >= F_COUNTS,
        "levels": levels,
        "lock": locks[0],
        "offset": offset,
        "steps": len(steps),
    }
    if changes:
        result["tempos"] = shown
        result["relock"] = locks[1:]
    return result


def track_command(args):
    tempos = [float(x) for x in args.bpm.split(",")]
    changes = [float(x) for x in args.changes.split(",")] if args.changes else []
    if len(tempos) != len(changes) + 1:
        sys.exit("score.py: a mix needs one tempo a part: one more than the changes")
    result = score_files(args.ref, tempos, changes, args.run, args.kind)
    if args.name:
        result = {"name": args.name, **result}
    if args.method:
        result = {"method": args.method, **result}
    print(json.dumps(result))


# ---- The table ----

def median_or_none(values):
    return statistics.median(values) if values else None


def median_lock(locks):
    """Median lock time, a run that never locks counting as longer than any: None when that is
    where the median falls."""
    if not locks:
        return None
    ordered = sorted(locks, key=lambda x: math.inf if x is None else x)
    n = len(ordered)
    middle = ordered[(n - 1) // 2], ordered[n // 2]
    if middle[0] is None or middle[1] is None:
        return None
    return (middle[0] + middle[1]) / 2


def best_level(levels):
    name = max(levels, key=lambda k: levels[k])
    return name, levels[name]


LEVEL_TAGS = {"offbeat": "off", "double": "x2", "half-a": "/2a", "half-b": "/2b"}


def cell(r):
    """One run in a row: tempo, F, the best other level, lock time, offset."""
    if r is None:
        return "n/a"
    tempo = f"{r['tempo']:6.1f}" if r["tempo"] is not None else "     -"
    level, value = best_level(r["levels"])
    lock = f"{r['lock']:5.1f}" if r["lock"] is not None else "    -"
    offset = f"{r['offset']:+4.0f}" if r["offset"] is not None and r["f_hit"] else "   ."
    return (f"{tempo}{'*' if r['tempo_hit'] else ' '} {r['f']:4.2f}{'*' if r['f_hit'] else ' '}"
            f" {LEVEL_TAGS[level]:>3} {value:4.2f} {lock} {offset}")


CELL_WIDTH = len(cell({"tempo": 1.0, "tempo_hit": True, "f": 1.0, "f_hit": True,
                       "levels": {"offbeat": 1.0}, "lock": 1.0, "offset": 1.0}))


def fmt(value, spec, none="never"):
    return none if value is None else format(value, spec)


def print_table(results, names, methods, title, out=sys.stdout):
    """results: {(name, method): figures}; one row a name, the methods side by side."""
    names = [n for n in names if any((n, m) in results for m in methods)]
    width = max([len(n) for n in names] + [len(title), 16])

    def line(label, cells):
        print(f"{label:{width}}" + "".join(f" | {c:^{CELL_WIDTH}}" for c in cells), file=out)

    line(title, methods)
    line("", [f"{'tempo':>6}  {'F':>4}  {'other':>8} {'lock':>5} {'ms':>4}"] * len(methods))
    for n in names:
        line(n, [cell(results.get((n, m))) for m in methods])
    print(file=out)
    rows = {"tracks": [], "tempo within 4 %": [], "F >= 0.8": [], "median lock s": [],
            "median offset ms": [], "median re-lock s": [], "re-lock, fixed mixes": []}
    for m in methods:
        runs = [results[(n, m)] for n in names if (n, m) in results]
        if not runs:
            for key in rows:
                rows[key].append("n/a")
            continue
        plain = [r for r in runs if "relock" not in r]
        mixes = [r for r in runs if "relock" in r]
        rows["tracks"].append(f"{len(plain)} tracks, {len(mixes)} mixes")
        rows["tempo within 4 %"].append(f"{sum(r['tempo_hit'] for r in plain)} of {len(plain)}")
        rows["F >= 0.8"].append(f"{sum(r['f_hit'] for r in plain)} of {len(plain)}")
        rows["median lock s"].append(fmt(median_lock([r["lock"] for r in plain]), ".1f"))
        offsets = [r["offset"] for r in plain if r["f_hit"] and r["offset"] is not None]
        rows["median offset ms"].append(fmt(median_or_none(offsets), "+.0f", "-"))
        def relock_cell(chosen):
            relocks = [x for r in chosen for x in r["relock"]]
            return (f"{fmt(median_lock(relocks), '.1f')} ({sum(x is not None for x in relocks)}"
                    f" of {len(relocks)} locked)" if relocks else "-")

        rows["median re-lock s"].append(relock_cell(mixes))
        # The twelve mixes of a fixed plan (mix-NN-...), apart from those drawn within a half
        # (mix-tNN-..., mix-hNN-...), so that figures from before the latter stay comparable.
        rows["re-lock, fixed mixes"].append(
            relock_cell([r for r in mixes if r["name"][4:5].isdigit()]))
    for key, values in rows.items():
        line(key, values)
    print_families(results, names, methods, out, max(width, 30))


# ---- Families: the tracks grouped by where they come from ----

# A track's family from its name's first part. Figures are printed per family, and a change is
# judged on the families it was not tuned on (leave-one-family-out).
FAMILIES = {
    "st": "gm-steady",      # General MIDI styles rendered with a soundfont
    "gm": "gm-played",      # played General MIDI songs, three soundfonts
    "h2": "drum-machine",   # drum-machine songs
    "mod": "module",        # tracker modules
    "pr": "produced",       # General MIDI songs through a production chain
    "rec": "recorded",      # recorded songs, beats where offline trackers agree
    "mix": "mix",
}
# The families the tracker's settings were chosen on before the others came in.
TUNED_ON = ("gm-steady", "gm-played", "drum-machine", "module", "mix")


# Tracks whose family their name does not tell: recordings whose beats only Essentia's two
# trackers agree on (aubio not), set by the evaluation once their reference is known.
TRACK_FAMILIES = {}


def family_of(name):
    return TRACK_FAMILIES.get(name) or FAMILIES.get(name.split("-")[0], "other")


def family_order(families, tuned_on):
    """Held-out families first (those not tuned on), then the rest, each group by name."""
    return sorted(families, key=lambda f: (f in tuned_on, f))


def family_figures(runs):
    """Counts and medians of a family's runs of one method."""
    plain = [r for r in runs if "relock" not in r]
    offsets = [r["offset"] for r in plain if r["f_hit"] and r["offset"] is not None]
    relocks = [x for r in runs if "relock" in r for x in r["relock"]]
    return {
        "tracks": len(plain),
        "tempo": sum(r["tempo_hit"] for r in plain),
        "beat": sum(r["f_hit"] for r in plain),
        "any": sum(r["f_hit"] or max(r["levels"].values()) >= F_COUNTS for r in plain),
        "offset": median_or_none(offsets),
        "lock": median_lock([r["lock"] for r in plain]),
        "changes": len(relocks),
        "relocked": sum(x is not None for x in relocks),
        "relock": median_lock(relocks),
    }


def family_cell(fig):
    if fig["changes"]:
        return (f"re-lock {fmt(fig['relock'], '.1f')} s, {fig['relocked']} of {fig['changes']}")
    return (f"T {fig['tempo']} F {fig['beat']} any {fig['any']} /{fig['tracks']}"
            f" {fmt(fig['offset'], '+.0f', '-')}ms")


def print_families(results, names, methods, out=sys.stdout, width=30, tuned_on=TUNED_ON):
    """Per family and method: tempo within 4 %, on the beat, on the beat at any level, of how
    many tracks, the median offset; for mixes the median re-lock. Held-out families first."""
    families = family_order({family_of(n) for n in names}, tuned_on)
    print(file=out)
    print(f"{'family (tuned on: ' + ', '.join(tuned_on) + ')'}", file=out)
    for family in families:
        cells = []
        for m in methods:
            runs = [results[(n, m)] for n in names if (n, m) in results and family_of(n) == family]
            cells.append(family_cell(family_figures(runs)) if runs else "n/a")
        tag = "held out" if family not in tuned_on else "tuned"
        print(f"{family + ' (' + tag + ')':{width}}" + "".join(f" | {c:^{CELL_WIDTH}}" for c in cells),
              file=out)


# ---- Judging a change ----

def load_results(path):
    results = {}
    with open(path) as f:
        for line in f:
            if line.strip():
                r = json.loads(line)
                results[(r["name"], r["method"])] = r
            if r.get("family"):
                TRACK_FAMILIES[r["name"]] = r["family"]
    return results


def by_family(results, method):
    """{family: [runs of the method]}."""
    grouped = {}
    for (name, m), r in results.items():
        if m == method:
            grouped.setdefault(r.get("family") or family_of(name), []).append(r)
    return grouped


def judge(base, candidate, tuned_on, method="tracker"):
    """A change from base to candidate (two runs of the same method over the same tracks), per
    family: the held-out families (not in tuned_on) first. Kept only if no held-out family
    loses tracks on the beat or at the tempo, or changes that re-lock. [(family, held_out,
    base figures, candidate figures, loses)], keep."""
    a, b = by_family(base, method), by_family(candidate, method)
    rows, keep = [], True
    for family in family_order(set(a) & set(b), tuned_on):
        fa, fb = family_figures(a[family]), family_figures(b[family])
        loses = fb["beat"] < fa["beat"] or fb["tempo"] < fa["tempo"] or fb["relocked"] < fa["relocked"]
        held_out = family not in tuned_on
        if held_out and loses:
            keep = False
        rows.append((family, held_out, fa, fb, loses))
    return rows, keep


def leave_one_family_out(variants, method="tracker"):
    """variants: {label: results}. For each family in turn, the variant chosen on all the other
    families (most tracks on the beat there, then at the tempo, ties to the first label) and
    its figures on the family left out: what choosing among the variants is worth on music it
    was not chosen on. [(family, chosen label, its figures there)]."""
    grouped = {label: by_family(results, method) for label, results in variants.items()}
    families = sorted(set.intersection(*(set(g) for g in grouped.values())) - {"mix"})
    rows = []
    for left_out in families:
        def merit(label):
            runs = [r for f in families if f != left_out for r in grouped[label][f]]
            fig = family_figures(runs)
            return (fig["beat"], fig["tempo"])
        labels = list(variants)
        chosen = max(labels, key=lambda label: (merit(label), -labels.index(label)))
        rows.append((left_out, chosen, family_figures(grouped[chosen][left_out])))
    return rows


def judge_command(args):
    tuned_on = tuple(args.tuned_on.split(",")) if args.tuned_on else TUNED_ON
    base, candidate = load_results(args.base), load_results(args.candidate)
    rows, keep = judge(base, candidate, tuned_on, args.method)
    print(f"{'family':22} {'base':28} {'candidate':28}")
    for family, held_out, fa, fb, loses in rows:
        tag = "held out" if held_out else "tuned"
        print(f"{family + ' (' + tag + ')':22} {family_cell(fa):28} {family_cell(fb):28}"
              f"{'  loses' if loses else ''}")
    print("keep" if keep else "drop: a held-out family loses")
    if args.variants:
        variants = {os.path.basename(p): load_results(p) for p in args.variants}
        print("\nleave one family out (chosen on the other families, figures on the one left out):")
        for family, chosen, fig in leave_one_family_out(variants, args.method):
            print(f"{family:22} {chosen:28} {family_cell(fig)}")


def table_command(args):
    results, names = {}, []
    with open(args.results) as f:
        for line in f:
            if line.strip():
                r = json.loads(line)
                results[(r["name"], r["method"])] = r
                if r["name"] not in names:
                    names.append(r["name"])
    print_table(results, names, args.methods.split(","), args.title or "track")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    track = commands.add_parser("track")
    track.add_argument("--ref", required=True)
    track.add_argument("--bpm", required=True)
    track.add_argument("--changes", default="")
    track.add_argument("--run", required=True)
    track.add_argument("--kind", required=True, choices=["tick", "lights", "times"])
    track.add_argument("--name", default="")
    track.add_argument("--method", default="")
    table = commands.add_parser("table")
    table.add_argument("results")
    table.add_argument("--methods", required=True)
    table.add_argument("--title", default="")
    judged = commands.add_parser("judge")
    judged.add_argument("base")
    judged.add_argument("candidate")
    judged.add_argument("variants", nargs="*", help="more results files for the leave-one-out")
    judged.add_argument("--tuned-on", default="", help="comma-separated families")
    judged.add_argument("--method", default="tracker")
    args = parser.parse_args()
    if args.command == "track":
        track_command(args)
    elif args.command == "judge":
        args.variants = [args.base, args.candidate] + args.variants
        judge_command(args)
    else:
        table_command(args)


if __name__ == "__main__":
    main()
