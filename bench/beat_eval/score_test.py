#!/usr/bin/env python3
"""The beat-following scorer on made-up runs whose figures are known."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import score  # noqa: E402

PERIOD = 0.5  # 120 BPM
BEATS = [round(k * PERIOD, 6) for k in range(120)]  # 60 s
REFERENCE = [(b, 0) for b in BEATS]


def plain(steps, labels=()):
    return score.score(REFERENCE, [120.0], [], steps, list(labels))


class ScoreTest(unittest.TestCase):
    def test_step_sequences(self):
        late50 = [b + 0.050 for b in BEATS]
        rows = [
            # name, steps, F, offset ms, lock s, the other level they are on (if any)
            ("perfect", BEATS, 1.0, 0.0, 0.0, None),
            ("50 ms late", late50, 1.0, 50.0, 0.05, None),
            # the step at 9.95 s comes before the judged span, the beat at 10 s inside it
            ("50 ms early", [b - 0.050 for b in BEATS], 198 / 199, -50.0, 0.45, None),
            ("70 ms late, the window's edge", [b + 0.070 for b in BEATS], 1.0, 70.0, 0.07, None),
            ("80 ms late", [b + 0.080 for b in BEATS], 0.0, None, None, None),
            # every beat and every off-beat: P = 1/2, R = 1
            ("double time", sorted(BEATS + [b + PERIOD / 2 for b in BEATS]), 2 / 3, 0.0, None,
             "double"),
            ("off-beat", [b + PERIOD / 2 for b in BEATS], 0.0, None, None, "offbeat"),
            # every other beat: P = 1, R = 1/2
            ("half time", BEATS[0::2], 2 / 3, 0.0, None, "half-a"),
            ("half time, other phase", BEATS[1::2], 2 / 3, 0.0, None, "half-b"),
            # every fourth beat missing: P = 1, R = 3/4; never four beats in a row
            ("missing beats", [b for k, b in enumerate(BEATS) if k % 4 != 3], 6 / 7, 0.0,
             None, None),
            ("empty run", [], 0.0, None, None, None),
            # the four beats from 10 s to 12 s missed (R = 96/100); stray steps before 10 s
            # neither count nor lock
            ("on the beat from 12 s", [3.3, 7.7] + [b for b in BEATS if b >= 12], 192 / 196,
             0.0, 12.0, None),
        ]
        for name, steps, f, offset, lock, level in rows:
            with self.subTest(name):
                r = plain(steps)
                self.assertAlmostEqual(r["f"], f, places=3)
                self.assertEqual(r["f_hit"], f >= 0.8)
                if offset is None:
                    self.assertIsNone(r["offset"])
                else:
                    self.assertAlmostEqual(r["offset"], offset, places=3)
                if lock is None:
                    self.assertIsNone(r["lock"])
                else:
                    self.assertAlmostEqual(r["lock"], lock, places=3)
                if level:
                    # (the level's first or last beat may fall outside the judged span)
                    self.assertGreater(r["levels"][level], 0.99)

    def test_one_step_matches_one_beat(self):
        # Two steps near each beat: one matches, the other is a false alarm (P = 1/2).
        steps = sorted(BEATS + [b + 0.030 for b in BEATS])
        self.assertAlmostEqual(plain(steps)["f"], 2 / 3, places=3)

    def test_tempo_from_labels(self):
        rows = [
            # labels (t, bpm), the tempo shown, whether it counts
            ([(11, 120), (12, 121), (13, 119)], 120, True),
            ([(11, 124.8)], 124.8, True),
            ([(11, 125)], 125, False),  # more than 4 % off
            ([(11, 60)], 60, False),  # half the tempo
            ([(11, 240)], 240, False),  # double
            ([(5, 120), (11, 60), (12, 60)], 60, False),  # only labels from 10 s on
            ([], None, False),
        ]
        for labels, shown, hit in rows:
            with self.subTest(labels=labels):
                r = plain(BEATS, labels)
                self.assertEqual(r["tempo"], shown)
                self.assertEqual(r["tempo_hit"], hit)

    def test_mix_relocks_from_each_crossfade(self):
        # 120 BPM until the middle of the crossfade at 26-30 s, then 100 BPM (0.6 s) from 28 s.
        first = [b for b in BEATS if b < 28]
        second = [28.1 + k * 0.6 for k in range(50)]
        reference = [(b, 0) for b in first] + [(b, 1) for b in second]
        # The steps keep the old grid until 33 s, then follow the new one.
        steps = [b for b in BEATS if b < 33] + [b for b in second if b >= 33]
        r = score.score(reference, [120.0, 100.0], [26.0], steps, [])
        self.assertAlmostEqual(r["lock"], 0.0)
        self.assertEqual(len(r["relock"]), 1)
        self.assertAlmostEqual(r["relock"][0], second[9] - 26.0, places=3)
        self.assertLess(r["f"], 1.0)


class ReadRunTest(unittest.TestCase):
    def write(self, lines):
        f = tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False)
        self.addCleanup(os.remove, f.name)
        f.writelines(json.dumps(line) + "\n" for line in lines)
        f.close()
        return f.name

    def test_events(self):
        path = self.write([
            {"t": 0, "ev": "lights", "value": 0},
            {"t": 510, "ev": "lights", "value": 1},
            {"t": 510, "ev": "beat", "elapsed": 510, "bpm": "60000"},
            {"t": 10500, "ev": "tick", "period": 500},
            {"t": 10500, "ev": "lights", "value": 2},
            {"t": 10500, "ev": "lights", "value": 4},
            {"t": 10990, "ev": "beat", "elapsed": 490, "bpm": "60000"},
            {"t": 11000, "ev": "beat", "elapsed": 500, "bpm": "122"},
            {"t": 11490, "ev": "beat", "elapsed": 490, "bpm": ""},
            {"t": 11500, "ev": "beat", "elapsed": 500, "bpm": "118"},
            {"t": 11500, "ev": "tick", "period": 500},
            {"t": 12000, "ev": "lights", "value": 0},
        ])
        ticks, labels = score.read_run(path, "tick")
        self.assertEqual(ticks, [10.5, 11.5])
        self.assertEqual(labels, [(11.0, 122.0), (11.5, 118.0)])
        # The start-up output and the closing one step nothing; two outputs at once are one step.
        lights, _ = score.read_run(path, "lights")
        self.assertEqual(lights, [0.51, 10.5])

    def test_beat_times(self):
        f = tempfile.NamedTemporaryFile("w", delete=False)
        self.addCleanup(os.remove, f.name)
        f.write("1.0\n1.5\n\n2.0\t\n")
        f.close()
        steps, labels = score.read_run(f.name, "times")
        self.assertEqual(steps, [1.0, 1.5, 2.0])
        self.assertEqual(labels, [(1.0, 120.0), (1.5, 120.0)])


class MedianLockTest(unittest.TestCase):
    def test_never_counts_as_longest(self):
        self.assertEqual(score.median_lock([1.0, 3.0, None]), 3.0)
        self.assertIsNone(score.median_lock([1.0, None, None]))
        self.assertEqual(score.median_lock([1.0, 2.0, 4.0, None]), 3.0)
        self.assertIsNone(score.median_lock([]))


class AgreedReferenceTest(unittest.TestCase):
    def test_beats_only_where_every_pair_agrees(self):
        lead = BEATS
        close = [b + 0.020 for b in BEATS]
        rows = [
            # the others' beats, kept
            ("all agree, 20 ms apart", [close, BEATS], True),
            ("one on the off-beat", [close, [b + PERIOD / 2 for b in BEATS]], False),
            ("one at half time", [close, BEATS[0::2]], False),  # F 2/3
            # every tenth beat missing in one: F 0.947 >= 0.9
            ("one misses a beat in ten", [close, [b for k, b in enumerate(BEATS) if k % 10]], True),
            ("one 80 ms late", [close, [b + 0.080 for b in BEATS]], False),
        ]
        for name, others, kept in rows:
            with self.subTest(name):
                beats, tempo, fs = score.agreed_reference(
                    {"mf": lead, "degara": others[0], "aubio": others[1]})
                self.assertEqual(set(fs), {"mf/degara", "mf/aubio", "degara/aubio"})
                self.assertEqual(beats is not None, kept)
                if kept:
                    self.assertEqual(len(beats), len(lead))
                    self.assertAlmostEqual(tempo, 120.0, places=1)

    def test_beats_move_to_the_mean(self):
        beats, _, _ = score.agreed_reference(
            {"a": [1.0, 1.5, 2.0], "b": [1.03, 1.53, 2.03], "c": [0.97, 1.5, 2.06]})
        for got, want in zip(beats, [1.0, 1.51, 2.03]):
            self.assertAlmostEqual(got, want, places=6)


def run_result(name, method, beat, tempo=True, relock=None):
    r = {"name": name, "method": method, "tempo": 120.0, "tempo_hit": tempo, "f": 0.9 if beat else 0.1,
         "f_hit": beat, "levels": {"offbeat": 0.0}, "lock": 2.0, "offset": 0.0, "steps": 100}
    if relock is not None:
        r["relock"] = relock
    return r


def results_of(runs):
    return {(r["name"], r["method"]): r for r in runs}


class FamilyTest(unittest.TestCase):
    def test_family_by_origin(self):
        for name, family in (("st-01-house-124", "gm-steady"), ("gm-dnb-174-clip12", "gm-played"),
                             ("h2-GM-kit-demo1", "drum-machine"), ("mod-dali", "module"),
                             ("pr-house-122", "produced"), ("rec-a7xpg-bgm1", "recorded"),
                             ("mix-t01-60-150-132", "mix"), ("other", "other")):
            self.assertEqual(score.family_of(name), family)
        self.assertEqual(score.family_order(["module", "recorded", "gm-steady", "produced"],
                                            ("gm-steady", "module")),
                         ["produced", "recorded", "gm-steady", "module"])

    def test_judge_keeps_a_change_only_if_no_held_out_family_loses(self):
        base = results_of([run_result("st-a", "tracker", True), run_result("st-b", "tracker", False),
                           run_result("rec-a", "tracker", True), run_result("rec-b", "tracker", False),
                           run_result("pr-a", "tracker", False)])
        # Better on what it was tuned on and on one held-out family, worse on another.
        worse = results_of([run_result("st-a", "tracker", True), run_result("st-b", "tracker", True),
                            run_result("rec-a", "tracker", False), run_result("rec-b", "tracker", True),
                            run_result("pr-a", "tracker", False, tempo=False)])
        rows, keep = score.judge(base, worse, ("gm-steady",))
        self.assertFalse(keep)
        self.assertEqual([(f, held_out, loses) for f, held_out, _, _, loses in rows],
                         [("produced", True, True), ("recorded", True, False),
                          ("gm-steady", False, False)])
        # Losing only on the family it was tuned on does not stop it.
        tuned_loss = results_of([run_result("st-a", "tracker", False), run_result("st-b", "tracker", False),
                                 run_result("rec-a", "tracker", True), run_result("rec-b", "tracker", True),
                                 run_result("pr-a", "tracker", True)])
        self.assertTrue(score.judge(base, tuned_loss, ("gm-steady",))[1])
        # Fewer changes re-locked in the mixes is a loss too.
        mixes = lambda relock: results_of([run_result("mix-t01-1-2-3", "tracker", True, relock=relock)])
        self.assertFalse(score.judge(mixes([1.0, 2.0]), mixes([1.0, None]), ())[1])

    def test_leave_one_family_out_chooses_on_the_others(self):
        # "a" wins on gm-steady alone, "b" on the two other families; each family left out gets
        # the variant that the remaining ones choose.
        a = results_of([run_result(f"st-{k}", "tracker", True) for k in range(3)] +
                       [run_result("rec-0", "tracker", False), run_result("pr-0", "tracker", False)])
        b = results_of([run_result(f"st-{k}", "tracker", k == 0) for k in range(3)] +
                       [run_result("rec-0", "tracker", True), run_result("pr-0", "tracker", True)])
        rows = {family: (chosen, fig["beat"])
                for family, chosen, fig in score.leave_one_family_out({"a": a, "b": b})}
        self.assertEqual(rows, {"gm-steady": ("b", 1), "recorded": ("a", 0), "produced": ("a", 0)})


if __name__ == "__main__":
    unittest.main()
