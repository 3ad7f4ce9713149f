#!/usr/bin/env python3
"""The mixes drawn within each half of the beat-following evaluation: a mix made for one half
must never carry a song of the other, or the held-out figures would judge what was tuned on."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalogue  # noqa: E402


def song(name, source, bpm, family=None):
    return catalogue.Track(name, source, "genre", [bpm], family=family)


def related(a, b):
    return any(abs(a * k / b - 1) < 0.08 for k in (0.5, 1, 2))


class HalfMixesTest(unittest.TestCase):
    def setUp(self):
        # Tempos chosen so that some neighbours clash (equal, 5 % apart, double) and must wait.
        tempos = [60, 62, 64, 90, 120, 124, 126, 128, 140, 150, 160, 174, 180, 96, 100, 110]
        self.sources, self.halves = [], {}
        for k, bpm in enumerate(tempos):
            for half, prefix in (("tune", "st"), ("holdout", "gm")):
                s = song(f"{prefix}-{half}-{k:02d}-{bpm}", "steady" if prefix == "st" else "played",
                         float(bpm))
                self.sources.append(s)
                self.halves[s.name] = half
        # Tracks that must never be drawn: a quiet copy, a module, a song with no half yet.
        copy = song("st-tune-00-60-quiet24", "steady", 60.0, family="st-tune-00-60")
        module = song("mod-tune-x", "module", 125.0)
        self.sources += [copy, module, song("gm-new-130", "played", 130.0)]
        self.halves[copy.name] = "tune"
        self.halves[module.name] = "tune"

    def test_each_mix_keeps_to_its_half(self):
        mixes = catalogue.half_mixes(self.sources, self.halves)
        self.assertTrue(mixes)
        used = set()
        for m in mixes:
            names = [t.name for t, _ in m.parts]
            with self.subTest(mix=m.name):
                self.assertIn(m.half, ("tune", "holdout"))
                self.assertTrue(m.name.startswith("mix-t" if m.half == "tune" else "mix-h"))
                self.assertEqual([self.halves.get(n) for n in names], [m.half] * 3)
                self.assertFalse(used & set(names), "a song plays in one mix at most")
                used |= set(names)
                for (a, _), (b, _) in zip(m.parts, m.parts[1:]):
                    self.assertFalse(related(a.tempos[0], b.tempos[0]), (a.name, b.name))
                self.assertEqual(m.tempos, [t.tempos[0] for t, _ in m.parts])
                self.assertEqual(len(m.changes), 2)
        self.assertFalse(used & {"st-tune-00-60-quiet24", "mod-tune-x", "gm-new-130"})
        # 16 songs a half make four or five mixes of three, whatever the shuffle left over.
        for half in ("tune", "holdout"):
            self.assertIn(sum(m.half == half for m in mixes), (4, 5))

    def test_the_draw_is_fixed(self):
        first = [(m.name, [t.name for t, _ in m.parts])
                 for m in catalogue.half_mixes(self.sources, self.halves)]
        again = [(m.name, [t.name for t, _ in m.parts])
                 for m in catalogue.half_mixes(list(reversed(self.sources)), dict(self.halves))]
        self.assertEqual(first, again)


if __name__ == "__main__":
    unittest.main()
