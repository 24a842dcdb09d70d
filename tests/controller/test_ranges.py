"""Parts of a search, --resume's input and the state file."""

import os
import tempfile
import unittest

import rooms  # noqa: F401 (puts the rooms on the path)
from velpow_controller import ranges

LIMIT = 1 << 32


class RangesTest(unittest.TestCase):
    def test_split(self):
        cases = [
            ("even", [(0, 16)], 2, [(0, 8), (8, 16)]),
            ("uneven", [(0, 10)], 3, [(0, 3), (3, 6), (6, 10)]),
            ("more workers than nonces", [(5, 7)], 4, [(5, 6), (6, 7)]),
            ("empty", [(7, 7)], 2, [(7, 7)]),
            ("several ranges, workers to the longest", [(0, 100), (200, 210)], 3, [(0, 50), (50, 100), (200, 210)]),
            ("more ranges than workers: one part each", [(0, 10), (20, 30), (40, 50)], 2,
             [(0, 10), (20, 30), (40, 50)]),
            ("no part shorter than a nonce", [(0, 1), (5, 6)], 8, [(0, 1), (5, 6)]),
        ]
        for name, given, workers, expected in cases:
            with self.subTest(name):
                self.assertEqual(ranges.split_ranges(given, workers), expected)

    def test_resume_reads_unsearched_ranges_and_solutions(self):
        text = ("worker 0: nonces [0, 500) on CPU 0\n"
                "SOLVED 7 00ff\n"
                "UNSEARCHED 300 500\n"
                " UNSEARCHED 100 200 \n"
                "UNSEARCHED 450 600\n"
                "UNSEARCHED 10 10\n"
                "UNSEARCHED 700 900\n"
                "UNSEARCHED 750 800\n"
                f"UNSEARCHED {LIMIT - 6} {LIMIT}\n"
                "worker 1: UNSEARCHED 900 1000\n"
                "header 00AB\n")
        found, solved, keys = ranges.read_resume(text, LIMIT)
        self.assertEqual(found, [(100, 200), (300, 600), (700, 900), (LIMIT - 6, LIMIT)])
        self.assertEqual(solved, {7: "SOLVED 7 00ff"})
        self.assertEqual(keys, {"header": "00ab"})
        for bad in ("UNSEARCHED 9 8", f"UNSEARCHED 0 {LIMIT + 1}"):
            with self.subTest(bad), self.assertRaises(ranges.ResumeError):
                ranges.read_resume(bad, LIMIT)

    def test_state_file_round_trip(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "state")
            ranges.write_atomically(path, "old\n")
            text = ranges.state_text("aa", "bb", [(5, 10), (20, 20), (30, 40)], ["SOLVED 3 cc"])
            self.assertNotIn("UNSEARCHED 20 20", text)  # a part searched to its end is no range left
            ranges.write_atomically(path, text)
            self.assertEqual(os.listdir(folder), ["state"])  # nothing temporary left
            with open(path) as file:
                self.assertEqual(ranges.read_resume(file.read(), LIMIT),
                                 ([(5, 10), (30, 40)], {3: "SOLVED 3 cc"}, {"header": "aa", "target": "bb"}))
            with self.assertRaises(OSError):
                ranges.write_atomically(os.path.join(folder, "missing", "state"), text)
            self.assertEqual(os.listdir(folder), ["state"])


if __name__ == "__main__":
    unittest.main()
