"""The supervisor's bookkeeping, driven with a fake clock and fake grinds:
what the diagnostics, results and ends of its workers make of its figures,
status line, metrics, state file and last lines. No process is started."""

import io
import os
import tempfile
import types
import unittest

import rooms  # noqa: F401 (puts the rooms on the path)
from velpow_controller import metrics, ranges, supervisor


class FakeClock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


class FakeGrind:
    """A started grind as the supervisor sees it: pipes it can watch (never
    written to here), a status set by the test."""

    def __init__(self, command):
        self.command = command
        self.returncode = None
        self.input_end, writer = os.pipe()
        self.stdin = os.fdopen(writer, "wb")
        self.stdout, self.stderr = (os.fdopen(os.pipe()[0], "rb") for _ in range(2))

    def wait(self):
        return self.returncode

    def terminate(self):
        if self.returncode is None:
            self.returncode = -15

    kill = terminate


def settings(**changes):
    base = dict(header="ab" * 148, target="00" * 32, parts=[(0, 1000)], workers=1, cpus=[7, 9], throttle="1",
                continuous=True, binary="vel-pow", retries=0, metrics_server=None, metrics_linger=0, state=None,
                solved={}, version="1.2.3")
    return types.SimpleNamespace(**dict(base, **changes))


class Driver:
    """One supervisor, its fakes, and the steps of a table row."""

    def __init__(self, test, width=200, **changes):
        self.clock = FakeClock()
        self.out, self.err = io.StringIO(), io.StringIO()
        self.grinds = []
        self.supervisor = supervisor.Supervisor(settings(**changes), clock=self.clock, spawn=self.spawn,
                                                out=self.out, err=self.err, terminal=True, width=lambda: width)
        self.supervisor.stdin_seen = True  # no control input here
        self.supervisor.install_signal_handlers = lambda: None
        test.addCleanup(self.close)
        self.supervisor.start()

    def spawn(self, command, environment):
        grind = FakeGrind(command + [environment["VESKA_CPU"]])
        self.grinds.append(grind)
        return grind

    def close(self):
        for grind in self.grinds:
            for stream in (grind.stdout, grind.stderr, grind.stdin):
                if stream is not None:
                    stream.close()
            os.close(grind.input_end)

    def step(self, step):
        kind, *rest = step
        s = self.supervisor
        if kind == "at":
            self.clock.now = rest[0]
        elif kind == "err":
            s.on_diagnostic(s.workers[rest[0]], rest[1])
        elif kind == "out":
            s.on_result(s.workers[rest[0]], rest[1])
        elif kind == "end":  # the grind's pipes close with it
            worker = s.workers[rest[0]]
            worker.process.returncode = rest[1]
            for stream in (worker.process.stdout, worker.process.stderr):
                s.selector.unregister(stream.fileno())
            worker.open_streams = 0
            s.reap(worker)
        elif kind == "in":
            s.on_input(rest[0])
        elif kind == "status":
            s.draw_status()
        else:
            raise ValueError(kind)

    def finish(self):
        return self.supervisor.finish()

    def err_lines(self):
        # What stays on a terminal: each rewrite replaces the status in place.
        return [line.split("\r\x1b[K")[-1] for line in self.err.getvalue().split("\n")][:-1]


class BookkeepingTest(unittest.TestCase):
    """One table: each row drives a supervisor and checks what it shows."""

    def test_table(self):
        unsearched = lambda d: [l for l in d.err_lines() if l.startswith("UNSEARCHED")]  # noqa: E731
        rows = [
            # The rate is each report's count over the time since the one before.
            ("rate since the last report", {}, [("at", 1), ("err", 0, "HASHRATE 100"), ("at", 3),
                                                ("err", 0, "HASHRATE 400")],
             lambda d: d.supervisor.figures()["rate"], 200.0),
            # Counts add up: a counter never goes down.
            ("hashes add up", {}, [("at", 1), ("err", 0, "HASHRATE 100"), ("at", 2), ("err", 0, "HASHRATE 50")],
             lambda d: metrics_sample(d, "velpow_hashes_total"), 150),
            ("status line", {"parts": [(0, 500), (500, 1000)], "workers": 2},
             [("out", 0, "EXHAUSTED"), ("end", 0, 0), ("at", 2), ("err", 1, "HASHRATE 100"), ("status",)],
             # Time left from the nonces left (400), not the hashes (100 of 1000).
             lambda d: d.supervisor.status_line,
             "searched 60.0% of 1000 nonces, 50 hashes/s, 0 solutions, 0:00:02 elapsed, about 0:00:08 left"),
            ("status line fits the terminal", {"width": 40}, [("status",)],
             lambda d: d.supervisor.status_line, "searched 0.0% of 1000 nonces, rate unkn"),
            # The last line: the whole search's average, never "unknown".
            ("summary", {"parts": [(0, 300)]},
             [("at", 1), ("err", 0, "HASHRATE 100"), ("at", 2), ("err", 0, "HASHRATE 200"), ("status",),
              ("out", 0, "EXHAUSTED"), ("at", 4), ("end", 0, 0), ("finish",)],
             lambda d: (d.code, d.out.getvalue(), d.err_lines()[-1], metrics_sample(d, "velpow_hashes_per_second")),
             (0, "EXHAUSTED\n", "searched 100.0% of 300 nonces in 0:00:04, 75 hashes/s on average, 0 solutions",
              0.0)),  # none running: a rate of 0, not an absent one
            # A part searched to its end leaves no empty range behind.
            ("no empty UNSEARCHED", {"parts": [(0, 10), (10, 20)], "workers": 2},
             [("err", 0, "HASHRATE 10"), ("end", 0, -9), ("finish",)], unsearched, ["UNSEARCHED 10 20"]),
            ("failed without retries", {"parts": [(0, 10), (10, 20)], "workers": 2},
             [("err", 1, "HASHRATE 4"), ("end", 1, 1), ("finish",)],
             lambda d: (d.code, d.err_lines()[-3:], metrics_sample(d, 'velpow_search_state{state="failed"}')),
             (1, ["worker 1 (nonces [10, 20)) exited with status 1", "UNSEARCHED 0 10", "UNSEARCHED 14 20"], 1)),
            # A failed part starts again on its CPU from where it was, its
            # retries counted; a solution is never reported twice.
            ("retried", {"parts": [(0, 500), (500, 1000)], "workers": 2, "retries": 2},
             [("err", 1, "HASHRATE 40"), ("out", 1, "SOLVED 545 ee"), ("end", 1, -9), ("out", 1, "SOLVED 545 ee"),
              ("end", 1, -9), ("out", 1, "EXHAUSTED"), ("end", 1, 0), ("out", 0, "EXHAUSTED"), ("end", 0, 0),
              ("finish",)],
             lambda d: (d.code, d.out.getvalue(), [g.command[4:6] + g.command[-1:] for g in d.grinds],
                        [l for l in d.err_lines() if "retry" in l], metrics_sample(d, "velpow_retries_total")),
             (0, "SOLVED 545 ee\nEXHAUSTED\n", [["0", "500", "7"], ["500", "1000", "9"], ["546", "1000", "9"],
                                                ["546", "1000", "9"]],
              ["worker 1 (nonces [500, 1000)) was ended by SIGKILL; retry 1 of 2 from nonce 546",
               "worker 1 (nonces [546, 1000)) was ended by SIGKILL; retry 2 of 2 from nonce 546"], 2)),
            ("a retried grind gets the last throttle", {"retries": 1},
             # ... and, our input having ended, none of its own.
             [("in", b"THROTTLE 0.5"), ("end", 0, -9)], lambda d: [(g.command[6], g.stdin) for g in d.grinds],
             [("1", None), ("0.5", None)]),
            ("retries run out", {"retries": 1}, [("err", 0, "HASHRATE 5"), ("end", 0, 2), ("end", 0, 2), ("finish",)],
             lambda d: (d.code, unsearched(d)), (1, ["UNSEARCHED 5 1000"])),
            # More parts than workers: a part waits for a free CPU.
            ("queued parts", {"parts": [(0, 10), (20, 30), (40, 50)], "workers": 2},
             [("out", 0, "EXHAUSTED"), ("end", 0, 0), ("end", 1, -9), ("finish",)],
             lambda d: (d.code, [g.command[4:6] + g.command[-1:] for g in d.grinds], unsearched(d)),
             (1, [["0", "10", "7"], ["20", "30", "9"], ["40", "50", "7"]], ["UNSEARCHED 20 30", "UNSEARCHED 40 50"])),
            ("first solution ends the search", {"continuous": False, "parts": [(0, 10), (10, 20)], "workers": 2},
             [("out", 1, "SOLVED 12 aa"), ("out", 0, "SOLVED 3 bb"), ("end", 0, -15), ("end", 1, 0), ("finish",)],
             lambda d: (d.code, d.out.getvalue(), metrics_sample(d, 'velpow_search_state{state="solved"}')),
             (0, "SOLVED 12 aa\n", 1)),
            ("solutions of an earlier run are not reported again", {"solved": {5: "SOLVED 5 aa"}},
             [("out", 0, "SOLVED 5 aa"), ("out", 0, "SOLVED 6 bb"), ("out", 0, "EXHAUSTED"), ("end", 0, 0),
              ("finish",)],
             lambda d: (d.out.getvalue(), d.supervisor.solutions), ("SOLVED 6 bb\nEXHAUSTED\n", 1)),
        ]
        for name, changes, steps, observe, expected in rows:
            with self.subTest(name):
                driver = Driver(self, **changes)
                driver.code = None
                for step in steps:
                    if step[0] == "finish":
                        driver.code = driver.finish()
                    else:
                        driver.step(step)
                self.assertEqual(observe(driver), expected)

    def test_state_file_follows_the_search(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "state")
        driver = Driver(self, parts=[(0, 500), (500, 1000)], workers=2, state=path)

        def state():
            with open(path) as file:
                return ranges.read_resume(file.read(), 1 << 32)

        self.assertEqual(state()[0], [(0, 1000)])
        driver.step(("err", 0, "HASHRATE 100"))
        driver.step(("out", 1, "SOLVED 600 ab"))  # written at once
        self.assertEqual(state()[:2], ([(100, 500), (601, 1000)], {600: "SOLVED 600 ab"}))
        driver.step(("err", 0, "HASHRATE 100"))
        self.assertEqual(state()[0], [(100, 500), (601, 1000)])  # not yet due
        self.assertEqual(driver.supervisor.state_due, supervisor.STATE_INTERVAL_SECONDS)
        driver.supervisor.save_state()
        self.assertEqual(state()[0], [(200, 500), (601, 1000)])
        self.assertEqual(state()[2], {"header": "ab" * 148, "target": "00" * 32})


def metrics_sample(driver, name):
    for line in metrics.render_metrics(driver.supervisor.figures()).splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


if __name__ == "__main__":
    unittest.main()
