"""vel-pow's line grammar as the controller copies it, checked against the
product's own facts, and one worker's bookkeeping over that grammar."""

import os
import unittest

import rooms  # noqa: F401 (puts the rooms on the path)
from velpow_controller import protocol


def product_facts():
    """{(kind, name): value} from the facts file the build writes from the
    product's headers."""
    facts = {}
    with open(os.environ["VELPOW_FACTS"], encoding="utf-8") as lines:
        for line in lines:
            kind, name, value = (line.rstrip("\n").split(" ", 2) + [""])[:3]
            facts[(kind, name)] = value
    return facts


class GrammarTest(unittest.TestCase):
    @unittest.skipUnless(os.environ.get("VELPOW_FACTS"), "VELPOW_FACTS names the build's facts file")
    def test_the_copies_of_vel_pows_grammar_are_the_products(self):
        facts = product_facts()
        copies = [
            ("header bytes", protocol.HEADER_BYTES, int(facts[("constant", "header_bytes")])),
            ("nonce limit", protocol.NONCE_LIMIT, 1 << (8 * int(facts[("constant", "nonce_bytes")]))),
            ("control line bytes", protocol.CONTROL_LINE_LIMIT, int(facts[("control", "line_bytes")])),
            ("control word", protocol.CONTROL_PREFIX, facts[("message", "throttle_command")].split(" ", 1)[1]),
            ("least throttle", protocol.THROTTLE_MIN, float(facts[("control", "throttle_min")])),
            ("most throttle", protocol.THROTTLE_MAX, float(facts[("control", "throttle_max")])),
            ("white space", sorted(map(ord, protocol.WHITE_SPACE)),
             [int(code, 16) for code in facts[("control", "white_space")].split(",")]),
        ]
        for name, copy, fact in copies:
            with self.subTest(name):
                self.assertEqual(copy, fact)

    def test_control_lines(self):
        cases = [
            (b"THROTTLE 0.5", ("0.5", 0.5)),
            ("\u3000THROTTLE  .25e1 \r".encode(), (".25e1", 2.5)),
            (b"THROTTLE nan", ("nan", None)),
            (b"throttle 0.5", None),
            (b"THROTTLE 0x1p-1", None),
            (b"THROTTLE 1_0", None),
            (b"THROTTLE \xff", None),
            (b"THROTTLE 0." + b"5" * 4085, ("0." + "5" * 4085, 0.5555555555555556)),
            (b"THROTTLE 0." + b"5" * 4086, None),
        ]
        for line, expected in cases:
            with self.subTest(line=line[:20], length=len(line)):
                found = protocol.control_line(line)
                if expected is not None and expected[1] is None:
                    self.assertEqual(found[0], expected[0])
                    self.assertNotEqual(found[1], found[1])
                else:
                    self.assertEqual(found, expected)
        self.assertEqual([protocol.effective_throttle(v) for v in (0.0, 0.5, 2.0, float("nan"))], [0.05, 0.5, 1.0, 0.05])


class WorkerTest(unittest.TestCase):
    def test_reached_counts_reports_and_solutions_within_the_part(self):
        worker = protocol.Worker(0, 100, 200)
        worker.started(None, 0.0)
        self.assertEqual(worker.reached, 100)
        self.assertTrue(worker.on_diagnostic("HASHRATE 30", 1.0))
        self.assertFalse(worker.on_diagnostic("HASHRATE -3", 2.0))
        self.assertFalse(worker.on_diagnostic("warning: slow", 2.0))
        self.assertEqual(worker.reached, 130)
        self.assertEqual(worker.on_result("SOLVED 150 ab"), ("solved", 150))
        self.assertEqual(worker.reached, 151)
        self.assertIsNone(worker.on_result("SOLVED x ab"))
        worker.on_diagnostic("HASHRATE 500", 3.0)
        self.assertEqual(worker.reached, 200)  # never past the part
        self.assertEqual(worker.searched, 100)

    def test_a_retry_goes_on_from_the_nonce_reached(self):
        worker = protocol.Worker(1, 0, 100, cpu=3)
        worker.started(None, 0.0)
        worker.on_diagnostic("HASHRATE 40", 1.0)
        worker.retry()
        self.assertEqual((worker.origin, worker.reached, worker.attempts, worker.rate), (40, 40, 1, None))
        worker.started(None, 5.0)
        worker.on_diagnostic("HASHRATE 10", 6.0)
        self.assertEqual((worker.reached, worker.counted, worker.rate), (50, 50, 10.0))

    def test_grind_command_and_status_texts(self):
        self.assertEqual(protocol.grind_command("vp", "h", "t", 5, 9, "1", True),
                         ["vp", "grind", "h", "t", "5", "9", "1", "1"])
        self.assertEqual(protocol.grind_command("vp", "h", "t", 5, 9, "0.5", False)[-1], "0.5")
        cases = [(-9, "was ended by SIGKILL"), (-200, "was ended by signal 200"), (1, "exited with status 1"),
                 (0, "exited with status 0 before the end of its part"), (None, "is still running")]
        for code, text in cases:
            self.assertEqual(protocol.describe_status(code), text)


if __name__ == "__main__":
    unittest.main()
