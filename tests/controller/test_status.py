"""The rate, the status line and the summary, from figures alone."""

import unittest

import rooms  # noqa: F401 (puts the rooms on the path)
from velpow_controller import protocol, status


def figures(**changes):
    base = {"length": 1000, "searched": 600, "searched_ratio": 0.6, "rate": 100.0, "hashes": 350,
            "solutions": 1, "elapsed": 3725.0}
    return dict(base, **changes)


class StatusTest(unittest.TestCase):
    def test_rate_is_the_sum_over_the_running_workers(self):
        def worker(rate, open_streams=2):
            w = protocol.Worker(0, 0, 10)
            w.rate, w.open_streams = rate, open_streams
            return w

        cases = [
            ("two running", [worker(100.0), worker(300.0)], 400.0),
            ("one of them with a stream closed still runs", [worker(100.0), worker(300.0, 1)], 400.0),
            ("one ended, its last rate left behind", [worker(100.0), worker(300.0, 0)], 100.0),
            ("one not yet reported", [worker(100.0), worker(None)], None),
            ("none running", [worker(100.0, 0)], None),
        ]
        for name, workers, expected in cases:
            with self.subTest(name):
                self.assertEqual(status.running_rate(workers), expected)

    def test_status_line(self):
        whole = ("searched 60.0% of 1000 nonces, 100 hashes/s, 1 solution, 1:02:05 elapsed, "
                 "about 0:00:04 left")
        cases = [
            ("time left from the nonces left, not the hashes", figures(), 0, whole),
            ("cut one column short of the terminal", figures(), 40, whole[:39]),
            ("a width of 1 is no width", figures(), 1, whole),
            ("a rate of 0", figures(rate=0.0), 0,
             "searched 60.0% of 1000 nonces, 0 hashes/s, 1 solution, 1:02:05 elapsed, time left unknown"),
            ("rate unknown", figures(rate=None, solutions=2), 0,
             "searched 60.0% of 1000 nonces, rate unknown, 2 solutions, 1:02:05 elapsed, time left unknown"),
        ]
        for name, given, width, expected in cases:
            with self.subTest(name):
                self.assertEqual(status.status_text(given, width), expected)

    def test_summary_gives_the_average_over_the_whole_search(self):
        # Over the nonces searched: hashes reported can be more (a retried
        # part's) or fewer (a part ended before its first report).
        self.assertEqual(status.summary_text(figures(hashes=7450, elapsed=10.0, rate=0.0)),
                         "searched 60.0% of 1000 nonces in 0:00:10, 60 hashes/s on average, 1 solution")
        self.assertEqual(status.summary_text(figures(hashes=0, elapsed=0.0, solutions=0)),
                         "searched 60.0% of 1000 nonces in 0:00:00, 0 hashes/s on average, 0 solutions")


if __name__ == "__main__":
    unittest.main()
