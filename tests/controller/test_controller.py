"""The reference controller, driven as its users drive it: a real process with
real pipes, signals and exit statuses, over real vel-pow workers.

Every wait is for an event (a line on a pipe, a process ending), and each has
a deadline: a controller that stops writing or never ends fails its test in
seconds, saying what the test waited for, instead of hanging the suite. This
test process makes itself a child subreaper, so a worker the controller leaves
behind, running or unreaped, comes back to us as a child and is caught.
"""

import ctypes
import fcntl
import os
import pty
import queue
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.environ.get("VELPOW_BINARY", "")
CONTROLLER = os.environ.get("VELPOW_CONTROLLER",
                            os.path.join(HERE, "..", "..", "src", "controller", "controller.py"))
# How long one wait may last: time enough for a run of the controller over
# forty workers (about two seconds here, under load) or a worker's
# once-a-second report, stretched by VELPOW_DEADLINE_SCALE in builds whose
# workers run instrumented.
DEADLINE = 20 * int(os.environ.get("VELPOW_DEADLINE_SCALE", "1"))

# In an AddressSanitizer build, LeakSanitizer checks each exiting vel-pow from
# a helper task of its own; when the process ends before that task is
# reaped, the task is handed to the nearest subreaper, this test, and would
# pass for a worker left behind. Leaks are the C++ tests' business here.
os.environ["ASAN_OPTIONS"] = ":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))

# Height 33550 (0x830e), the first sandglass height; nonce field zero.
HEADER = "0000830e" + "0" * 216 + "00000000" + "0" * 64
# About half of the nonces 0..15 of HEADER meet this target (see setUpClass).
HALF_TARGET = "a" + "0" * 63
NEVER_TARGET = "0" * 64


def header_with_nonce(nonce):
    return HEADER[:224] + f"{nonce:08x}" + HEADER[232:]


def solved_lines(lines):
    return [line for line in lines if line.startswith("SOLVED ")]


def solved_nonces(lines):
    return {int(line.split()[1]) for line in solved_lines(lines)}


def children_of(pid):
    """The children of every thread of `pid`. A thread may end between the
    listing and the reading (its children, if any, pass to another thread)."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listing:
                found += [int(word) for word in listing.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def grind_start(pid):
    """The start operand of a running `vel-pow grind`, the third after "grind"
    (which is vel-pow's first argument, or later where an emulator runs it)."""
    with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
        arguments = cmdline.read().split(b"\0")
    return int(arguments[arguments.index(b"grind") + 3])


def kill_children():
    """Kills and reaps every child of this process; what each one was."""
    killed = []
    for pid in children_of(os.getpid()):
        with open(f"/proc/{pid}/stat") as stat:
            killed.append(stat.read().split(")")[0] + ")")
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    return killed


def timed_out(what, *context):
    return AssertionError(" ".join([f"timed out after {DEADLINE} s waiting for {what}", *context]))


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as environ:
        pairs = [item.split(b"=", 1) for item in environ.read().split(b"\0") if b"=" in item]
    return {key.decode(): value.decode() for key, value in pairs}


class Controller:
    """One controller process, with a reader thread per output stream."""

    def __init__(self, args, env=None, binary=None, preexec=None):
        command = [sys.executable, CONTROLLER, *args, "--binary", binary or BINARY]
        # Its output buffered as its users' is: a missing flush must show.
        env = {key: value for key, value in (env or os.environ).items() if key != "PYTHONUNBUFFERED"}
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, preexec_fn=preexec)
        self.lines = {"out": [], "err": []}
        self.arrivals = {"out": queue.Queue(), "err": queue.Queue()}
        self.readers = [threading.Thread(target=self._read, args=(name, stream), daemon=True)
                        for name, stream in (("out", self.process.stdout), ("err", self.process.stderr))]
        for reader in self.readers:
            reader.start()

    def _read(self, name, stream):
        for raw in stream:
            line = raw.decode().rstrip("\n")
            self.lines[name].append(line)
            self.arrivals[name].put(line)
        self.arrivals[name].put(None)

    def fail_waiting(self, what):
        """Kills the controller and its workers, and fails the test."""
        self.process.kill()
        self.process.wait()
        kill_children()  # its workers, orphaned to us: no other test must find them
        raise timed_out(f"the controller (pid {self.process.pid}) {what}; its last lines:",
                        f"stdout {self.lines['out'][-5:]}, stderr {self.lines['err'][-5:]}")

    def wait_for_line(self, name, predicate, what):
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                line = self.arrivals[name].get(timeout=max(0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                raise AssertionError(f"std{name} ended while waiting; stderr: {self.lines['err']}")
            if predicate(line):
                return line
        self.fail_waiting(f"to write {what} on std{name}")

    def wait_for_workers(self, count):
        """Pid of each worker, in worker order, once all have started.

        The controller names a worker only after its exec has succeeded, so
        the children listed then are vel-pow processes.
        """
        for _ in range(count):
            self.wait_for_line("err", lambda line: line.startswith("worker ") and " on CPU " in line,
                               f"the start line of each of its {count} workers")
        by_start = {grind_start(pid): pid for pid in children_of(self.process.pid)}
        return [by_start[start] for start in sorted(by_start)]

    def finish(self, input_text=None):
        if input_text is not None:
            self.process.stdin.write(input_text.encode())
        self.process.stdin.close()
        deadline = time.monotonic() + DEADLINE
        try:
            status = self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            status = None
        if status is None:
            self.fail_waiting("to exit")
        for reader in self.readers:
            reader.join(timeout=max(0, deadline - time.monotonic()))
            if reader.is_alive():
                kill_children()
                raise timed_out(f"the output of the controller, which exited with {status}, to end")
        return status

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


def setUpModule():
    if not BINARY:
        raise unittest.SkipTest("VELPOW_BINARY names the vel-pow to drive")
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_child_subreaper = 36
    if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


class ControllerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        direct = subprocess.run([BINARY, "grind", HEADER, HALF_TARGET, "0", "16", "1", "1"],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=DEADLINE, check=True)
        cls.direct_lines = direct.stdout.splitlines()
        cls.direct = solved_nonces(cls.direct_lines)
        # The fixture only shows a fault if some nonces solve and some do not.
        assert 2 <= len(cls.direct) <= 14, cls.direct

    def setUp(self):
        # Runs last: whatever a failed test left running (its controllers are
        # killed by their own cleanups) is ended here, never met by the next.
        self.addCleanup(kill_children)

    def start(self, args, env=None, binary=None, preexec=None):
        controller = Controller(args, env=env, binary=binary, preexec=preexec)
        self.addCleanup(controller.close)
        return controller

    def assert_no_child_left(self):
        """Nothing but reaped controllers may have been ours: a worker left
        running, or left unreaped by the controller, is now our child."""
        self.assertEqual(kill_children(), [])

    def test_reports_the_same_solutions_as_one_grind(self):
        cases = [
            ("1 worker", ["--workers", "1"], {}),
            ("2 workers", ["--workers", "2"], {}),
            ("3 uneven parts, two lanes", ["--workers", "3"], {"VESKA_LANES": "2"}),
            ("more workers than nonces", ["--workers", "40"], {}),
        ]
        # Side by side, then each one's output checked.
        controllers = [self.start(["--header", HEADER, "--target", HALF_TARGET, "--start", "0", "--end", "16",
                                   "--continuous", *extra], env=dict(os.environ, **env))
                       for _, extra, env in cases]
        statuses = [controller.finish() for controller in controllers]
        self.assert_no_child_left()
        for (name, _, _), controller, status in zip(cases, controllers, statuses):
            with self.subTest(name):
                self.assertEqual(status, 0, controller.lines["err"])
                out = controller.lines["out"]
                self.assertEqual(out[-1], "EXHAUSTED")
                self.assertEqual(sorted(solved_lines(out)), sorted(solved_lines(self.direct_lines)))
                self.assertEqual(len(out), len(self.direct_lines))

    def test_first_solution_stops_every_worker(self):
        # The whole 32-bit range: only stopping the workers ends this run.
        controller = self.start(["--header", HEADER, "--target", HALF_TARGET, "--start", "0",
                                 "--end", str(1 << 32), "--workers", "2"])
        self.assertEqual(controller.finish(), 0, controller.lines["err"])
        out = controller.lines["out"]
        self.assertEqual(len(out), 1, out)
        _, nonce, digest = out[0].split()
        recomputed = subprocess.run([BINARY, "hash", header_with_nonce(int(nonce))],
                                    capture_output=True, text=True, timeout=DEADLINE, check=True).stdout.strip()
        self.assertEqual(digest, recomputed)
        self.assertLess(int(digest, 16), int(HALF_TARGET, 16))
        self.assert_no_child_left()

    def test_empty_range_is_exhausted_at_once(self):
        controller = self.start(["--header", HEADER, "--target", HALF_TARGET, "--start", "7", "--end", "7"])
        self.assertEqual(controller.finish(), 0, controller.lines["err"])
        self.assertEqual(controller.lines["out"], ["EXHAUSTED"])
        self.assert_no_child_left()

    def test_worker_killed_from_outside_is_reported_with_its_part(self):
        controller = self.start(["--header", HEADER, "--target", NEVER_TARGET, "--start", "0",
                                 "--end", "1000000", "--workers", "2", "--throttle", "0.05", "--retries", "0"])
        workers = controller.wait_for_workers(2)
        os.kill(workers[1], signal.SIGKILL)
        status = controller.finish()
        self.assert_no_child_left()
        self.assertEqual(status, 1)
        err = controller.lines["err"]
        self.assertIn("worker 1 (nonces [500000, 1000000)) was ended by SIGKILL", err)
        # Both parts are unfinished: the killed one, and the one stopped for it.
        unsearched = [tuple(map(int, line.split()[1:])) for line in err if line.startswith("UNSEARCHED ")]
        self.assertEqual([end for _, end in unsearched], [500000, 1000000])
        self.assertTrue(0 <= unsearched[0][0] < 500000 <= unsearched[1][0] < 1000000, unsearched)

    def test_stop_signals_stop_every_worker(self):
        # One controller a signal, side by side: each waits a second or two
        # for its first RATE line.
        # SIGINT's serves metrics: a search stopped by a signal does not
        # wait for its linger.
        signals = (signal.SIGTERM, signal.SIGINT)
        controllers = [self.start(["--header", HEADER, "--target", NEVER_TARGET, "--start", "0",
                                   "--end", "1000000", "--workers", "2", "--throttle", "0.05", *extra])
                       for extra in ([], ["--metrics", "127.0.0.1:0", "--metrics-linger", "600"])]
        rates = []
        for controller in controllers:
            controller.wait_for_workers(2)
            # The summed rate, once a worker has reported, under a word of
            # its own: vel-pow's HASHRATE is a count per interval.
            rates.append(controller.wait_for_line("err", lambda line: line.startswith("RATE "), "a RATE line"))
        for controller, signo in zip(controllers, signals):
            controller.process.send_signal(signo)
        statuses = [controller.finish() for controller in controllers]
        self.assert_no_child_left()
        for controller, signo, status, rate in zip(controllers, signals, statuses, rates):
            with self.subTest(signal=signo.name):
                self.assertGreater(int(rate.split()[1]), 0)
                self.assertEqual(status, -signo)
                self.assertIn(f"stopped by {signo.name}", controller.lines["err"])
                self.assertEqual(controller.lines["out"], [])
                # Off a terminal, lines alone: nothing rewritten in place.
                self.assertEqual([line for line in controller.lines["err"] if re.search("[\r\x1b]", line)], [])

    def test_output_no_longer_read_stops_every_worker(self):
        # What a closed ssh session or a cancelling job runner does to it.
        process = subprocess.Popen(
            [sys.executable, CONTROLLER, "--header", HEADER, "--target", NEVER_TARGET, "--start", "0",
             "--end", "1000000", "--workers", "2", "--throttle", "0.05", "--binary", BINARY],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait(), process.stdin.close()))


        def give_up(what):
            process.kill()
            process.wait()
            kill_children()
            return timed_out(what)

        # Read straight from the pipe, so that each wait for more has a deadline.
        deadline = time.monotonic() + DEADLINE
        started, pending = 0, b""
        while started < 2:
            ready, _, _ = select.select([process.stdout], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                raise give_up(f"2 workers to start, from the controller; its output so far ends {pending!r}")
            chunk = os.read(process.stdout.fileno(), 4096)
            self.assertTrue(chunk, "output ended before the workers started")
            *lines, pending = (pending + chunk).split(b"\n")
            started += sum(line.startswith(b"worker ") for line in lines)
        process.stdout.close()
        try:
            status = process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            raise give_up("the controller to end once its output was closed") from None
        self.assert_no_child_left()
        self.assertEqual(status, 1)

    def test_killing_the_controller_takes_its_workers_along(self):
        controller = self.start(["--header", HEADER, "--target", NEVER_TARGET, "--start", "0",
                                 "--end", "1000000", "--workers", "2", "--throttle", "0.05"])
        workers = controller.wait_for_workers(2)
        handles = [os.pidfd_open(pid) for pid in workers]
        self.addCleanup(lambda: [os.close(fd) for fd in handles])
        controller.process.kill()
        self.assertEqual(controller.finish(), -signal.SIGKILL)
        # Orphaned, the workers become our children. The kernel's parent-death
        # signal must end them at once; without it they would live on until
        # their next HASHRATE line hits the closed pipe.
        for pid, handle in zip(workers, handles):
            ready, _, _ = select.select([handle], [], [], DEADLINE)
            self.assertEqual(ready, [handle], f"worker {pid} outlived its controller")
            _, status = os.waitpid(pid, 0)
            self.assertEqual(os.WTERMSIG(status), signal.SIGKILL)
        self.assert_no_child_left()

    def test_workers_are_pinned_and_get_the_rest_of_the_environment(self):
        cpus = sorted(os.sched_getaffinity(0))
        env = dict(os.environ, VESKA_LANES="2", VESKA_CPU="9999")
        controller = self.start(["--header", HEADER, "--target", NEVER_TARGET, "--start", "0",
                                 "--end", "1000000", "--workers", "3", "--throttle", "0.05"], env=env)
        workers = controller.wait_for_workers(3)
        for index, pid in enumerate(workers):
            worker_env = environment_of(pid)
            self.assertEqual(worker_env["VESKA_CPU"], str(cpus[index % len(cpus)]))
            self.assertEqual(worker_env["VESKA_LANES"], "2")
        controller.process.terminate()
        self.assertEqual(controller.finish(), -signal.SIGTERM)
        self.assert_no_child_left()

    def fake_worker(self, body):
        """A stand-in for vel-pow, where the real one cannot show the point."""
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "fake-vel-pow")
        with open(path, "w") as script:
            script.write(f"#!{sys.executable}\nimport os, sys\n{body}\n")
        os.chmod(path, 0o755)
        return path

    def test_control_lines_reach_every_worker_and_others_are_reported(self):
        # Echoes what reaches its standard input, and ends with it.
        echo = self.fake_worker("for line in sys.stdin:\n"
                                "    print('got', line.rstrip('\\n'), file=sys.stderr, flush=True)\n"
                                "print('EXHAUSTED')")
        # (input line, acknowledgement or report on our standard error,
        #  forwarded to the workers); vel-pow's grammar decides.
        cases = [
            ("THROTTLE 0.5", "throttle 0.5 sent to 2 workers", True),
            ("  THROTTLE   .25e1 \r", "throttle .25e1 sent to 2 workers (acts as 1)", True),
            ("\u3000THROTTLE -INF", "throttle -INF sent to 2 workers (acts as 0.05)", True),
            ("THROTTLE nan", "throttle nan sent to 2 workers (acts as 0.05)", True),
            ("THROTTLE Infinity", "throttle Infinity sent to 2 workers (acts as 1)", True),
            ("THROTTLE  +infinity", "throttle +infinity sent to 2 workers (acts as 1)", True),
            ("throttle 0.5", "not a control line, ignored: 'throttle 0.5' (expected THROTTLE <fraction>)", False),
            ("THROTTLE 0,5", "not a control line, ignored: 'THROTTLE 0,5' (expected THROTTLE <fraction>)", False),
            ("THROTTLE 0x1p-1", "not a control line, ignored: 'THROTTLE 0x1p-1' (expected THROTTLE <fraction>)",
             False),
            ("THROTTLE 1_0", "not a control line, ignored: 'THROTTLE 1_0' (expected THROTTLE <fraction>)", False),
            ("THROTTLE " + "0" * 4088, "not a control line, ignored: 'THROTTLE " + "0" * 71 + "...' "
             "(expected THROTTLE <fraction>)", False),
            ("", None, False),
        ]
        # vel-pow's grammar for the operand too: "infinity" is a number.
        controller = self.start(["--header", HEADER, "--target", NEVER_TARGET, "--start", "0",
                                 "--end", "10", "--workers", "2", "--throttle", "Infinity"], binary=echo)
        # The last line has no newline: the end of input completes it.
        status = controller.finish("\n".join(line for line, _, _ in cases) + "\nTHROTTLE 0.25")
        self.assertEqual(status, 0, controller.lines["err"])
        forwarded = [line for line, _, sent in cases if sent] + ["THROTTLE 0.25"]
        for index in (0, 1):
            got = [line[len(f"worker {index}: got "):] for line in controller.lines["err"]
                   if line.startswith(f"worker {index}: got")]
            self.assertEqual(got, forwarded)
        notes = [line for line in controller.lines["err"] if not line.startswith(("worker ", "searched "))]
        self.assertEqual(notes, [note for _, note, _ in cases if note] + ["throttle 0.25 sent to 2 workers"])
        self.assertEqual(controller.lines["out"], ["EXHAUSTED"])
        self.assert_no_child_left()

    def test_a_line_of_4096_bytes_is_still_a_control_line(self):
        echo = self.fake_worker("for line in sys.stdin:\n"
                                "    print('got', len(line), file=sys.stderr, flush=True)\n"
                                "print('EXHAUSTED')")
        controller = self.start(["--header", HEADER, "--target", NEVER_TARGET, "--start", "0",
                                 "--end", "10", "--workers", "1"], binary=echo)
        line = "THROTTLE 0." + "5" * (4096 - len("THROTTLE 0."))
        self.assertEqual(controller.finish(line + "\n" + line + "5\n"), 0, controller.lines["err"])
        self.assertEqual([line for line in controller.lines["err"] if line.startswith("worker 0: got")],
                         ["worker 0: got 4097"])

    def test_help_and_version(self):
        for option, first in (("--help", "usage: "), ("--version", None)):
            with self.subTest(option):
                result = subprocess.run([sys.executable, CONTROLLER, option], capture_output=True, text=True,
                                        timeout=DEADLINE)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                if first:
                    self.assertTrue(result.stdout.startswith(first + os.path.basename(CONTROLLER)), result.stdout)
                    self.assertIn("--continuous", result.stdout)
                else:
                    self.assertEqual(result.stdout,
                                     f"{os.path.basename(CONTROLLER)} (vel-pow) {os.environ['VELPOW_VERSION']}\n")

    def test_worker_ending_badly_is_a_failure(self):
        cases = [
            ("error status", "print('error: disk on fire', file=sys.stderr); sys.exit(1)",
             ["worker 0: error: disk on fire", "worker 0 (nonces [0, 10)) exited with status 1"]),
            ("abort", "import resource; resource.setrlimit(resource.RLIMIT_CORE, (0, 0)); os.abort()", ["worker 0 (nonces [0, 10)) was ended by SIGABRT"]),
            ("status 0 without EXHAUSTED", "sys.exit(0)",
             ["worker 0 (nonces [0, 10)) exited with status 0 before the end of its part"]),
        ]
        # Side by side, then each one's output checked.
        controllers = [self.start(["--header", HEADER, "--target", NEVER_TARGET, "--start", "0",
                                   "--end", "10", "--workers", "1"], binary=self.fake_worker(body))
                       for _, body, _ in cases]
        statuses = [controller.finish() for controller in controllers]
        self.assert_no_child_left()
        for (name, _, expected), controller, status in zip(cases, controllers, statuses):
            with self.subTest(name):
                self.assertEqual(status, 1)
                for line in expected:
                    self.assertIn(line, controller.lines["err"])
                self.assertIn("UNSEARCHED 0 10", controller.lines["err"])
                self.assertEqual(controller.lines["out"], [])

    def test_metrics_show_the_search(self):
        # Worker 0's part is done at once; the others report until their
        # input ends, as a grind's count per interval.
        body = ("import select\n"
                "if sys.argv[4] == '0':\n"
                "    print('EXHAUSTED'); sys.exit(0)\n"
                "while not select.select([sys.stdin], [], [], 0.1)[0]:\n"
                "    print('HASHRATE', 100 * int(sys.argv[4]), file=sys.stderr, flush=True)\n"
                "sys.stdin.read(); print('EXHAUSTED')")
        controller = self.start(["--header", HEADER, "--target", NEVER_TARGET, "--start", "0", "--end", "30",
                                 "--workers", "3", "--metrics", "127.0.0.1:0", "--metrics-linger", "0"],
                                binary=self.fake_worker(body))
        announced = controller.wait_for_line("err", lambda line: line.startswith("metrics at "), "its metrics address")
        url = announced.split()[-1]
        self.assertRegex(url, r"^http://127\.0\.0\.1:[0-9]+/metrics$")
        # A RATE line comes only once every running worker has reported, so
        # only when the ended worker is left out.
        controller.wait_for_line("err", lambda line: line.startswith("RATE "), "a RATE line after worker 0 ended")
        samples = scrape(url)
        cpus = sorted(os.sched_getaffinity(0))
        rate = [samples.get(("velpow_worker_hashes_per_second", f'{{worker="{i}",cpu="{cpus[i % len(cpus)]}"}}'))
                for i in range(3)]
        self.assertIsNone(rate[0], samples)
        self.assertGreater(rate[1], 0)
        self.assertGreater(rate[2], 0)
        self.assertAlmostEqual(samples[("velpow_hashes_per_second", "")], rate[1] + rate[2])
        self.assertEqual([samples[("velpow_workers", f'{{state="{state}"}}')] for state in ("running", "ended", "failed")],
                         [2, 1, 0])
        self.assertEqual((samples[("velpow_range_start", "")], samples[("velpow_range_end", "")]), (0, 30))
        # Worker 0's ten nonces are done; the others' reports count 100 and
        # 200 nonces, past their parts' ends: a part is never more than whole.
        self.assertEqual(samples[("velpow_range_searched_ratio", "")], 1.0)
        self.assertGreaterEqual(samples[("velpow_hashes_total", "")], 300)
        self.assertEqual(samples[("velpow_solutions_total", "")], 0)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(url.replace("/metrics", "/"), timeout=DEADLINE)
        self.assertEqual(refused.exception.code, 404)
        self.assertEqual(controller.finish(), 0, controller.lines["err"])
        self.assertEqual(controller.lines["out"], ["EXHAUSTED"])
        # The server ends with the search.
        with self.assertRaises(OSError):
            urllib.request.urlopen(url, timeout=DEADLINE)
        self.assert_no_child_left()

    def test_status_line_on_a_terminal(self):
        main, terminal = pty.openpty()
        self.addCleanup(os.close, main)
        # A terminal wide enough for the whole status line: 160 columns.
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 160, 0, 0))
        process = subprocess.Popen(
            [sys.executable, CONTROLLER, "--header", HEADER, "--target", NEVER_TARGET, "--start", "0",
             "--end", "1000000", "--workers", "2", "--throttle", "0.05", "--binary", BINARY],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=terminal)
        os.close(terminal)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait(),
                                 process.stdin.close(), process.stdout.close()))
        seen = b""

        def read_until(predicate, what):
            """Reads until predicate(what the terminal shows), or with no
            predicate until every writer of the terminal has gone."""
            nonlocal seen
            deadline = time.monotonic() + DEADLINE
            while predicate is None or not predicate(seen):
                ready, _, _ = select.select([main], [], [], max(0, deadline - time.monotonic()))
                try:
                    chunk = os.read(main, 4096) if ready else None
                except OSError:  # EIO: the end
                    chunk = b""
                if chunk is None or (not chunk and predicate is not None):
                    process.kill()
                    kill_children()
                    raise timed_out(what, f"the terminal shows {seen[-300:]!r}")
                if not chunk:
                    return
                seen += chunk

        # The rate is known once both workers have reported.
        read_until(lambda text: re.search(rb"\r\x1b\[Ksearched [0-9.]+% of 1000000 nonces, [0-9]+ hashes/s, "
                                          rb"0 solutions, 0:00:[0-9]{2} elapsed, about [0-9]+:[0-9]{2}:[0-9]{2} left",
                                          text), "a status line with the rate")
        process.send_signal(signal.SIGTERM)
        read_until(None, "the end of the search")
        self.assertEqual(process.wait(timeout=DEADLINE), -signal.SIGTERM)
        self.assert_no_child_left()
        # What stays on the screen: each rewrite replaces the status in place.
        lines = []
        for line in seen.decode().replace("\r\n", "\n").split("\n"):
            lines.append(line.split("\r\x1b[K")[-1])
        cpus = sorted(os.sched_getaffinity(0)) * 2
        self.assertEqual(lines[:2], [f"worker 0: nonces [0, 500000) on CPU {cpus[0]}",
                                     f"worker 1: nonces [500000, 1000000) on CPU {cpus[1]}"])
        self.assertFalse([line for line in lines if line.startswith("RATE ")], lines)
        # The status gives way to the summary, above the reasons for the stop.
        self.assertRegex(lines[2], r"^searched [0-9.]+% of 1000000 nonces in 0:00:[0-9]{2}, [1-9][0-9]* hashes/s "
                                   r"on average, 0 solutions$")
        self.assertEqual(lines[3], "stopped by SIGTERM")
        self.assertEqual([line.split()[0] for line in lines[4:-1]], ["UNSEARCHED", "UNSEARCHED"])

    def test_a_killed_worker_is_retried_and_the_search_still_ends(self):
        controller = self.start(["--header", HEADER, "--target", HALF_TARGET, "--start", "0", "--end", "16",
                                 "--workers", "1", "--throttle", "0.05", "--continuous"])
        os.kill(controller.wait_for_workers(1)[0], signal.SIGKILL)
        self.assertEqual(controller.finish(), 0, controller.lines["err"])
        out = controller.lines["out"]
        self.assertEqual(out[-1], "EXHAUSTED")
        self.assertEqual(sorted(out[:-1]), sorted(solved_lines(self.direct_lines)))  # each once
        retry = [line for line in controller.lines["err"] if "retry" in line]
        self.assertEqual(len(retry), 1, controller.lines["err"])
        self.assertRegex(retry[0], r"^worker 0 \(nonces \[0, 16\)\) was ended by SIGKILL; retry 1 of 3 from nonce "
                                   r"[0-9]+$")
        self.assert_no_child_left()

    def test_resume_searches_exactly_what_is_left(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        earlier = os.path.join(folder.name, "earlier")
        with open(earlier, "w") as file:
            file.write("worker 1 (nonces [8, 16)) was ended by SIGKILL\nUNSEARCHED 0 5\nUNSEARCHED 9 16\n")
        controllers = [self.start(["--header", HEADER, "--target", HALF_TARGET, "--resume", resume, "--workers", "3",
                                   "--continuous"]) for resume in (earlier, "-")]
        with open(earlier) as file:
            statuses = [controllers[0].finish(), controllers[1].finish(file.read())]
        for controller, status in zip(controllers, statuses):
            self.assertEqual(status, 0, controller.lines["err"])
            self.assertEqual(solved_nonces(controller.lines["out"]),
                             {nonce for nonce in self.direct if nonce < 5 or nonce >= 9})
            self.assertEqual(controller.lines["out"][-1], "EXHAUSTED")
            starts = [line for line in controller.lines["err"] if " on CPU " in line]
            self.assertEqual([line.split(" on CPU ")[0] for line in starts],
                             ["worker 0: nonces [0, 5)", "worker 1: nonces [9, 12)", "worker 2: nonces [12, 16)"])
        self.assert_no_child_left()

    def test_resume_refuses_what_it_cannot_take(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        files = {"nothing left": "EXHAUSTED\n", "another header": f"header {'1' * 296}\nUNSEARCHED 0 5\n",
                 "a bad range": "UNSEARCHED 5 0\n"}
        cases = [(["--resume", os.path.join(folder.name, name)], message) for name, message in (
            ("nothing left", "no UNSEARCHED ranges: nothing is left to search"),
            ("another header", "is the state of a search with another --header"),
            ("a bad range", "line 1: 'UNSEARCHED 5 0' is not a range"),
            ("missing", "cannot read"))]
        cases.append((["--resume", "-", "--start", "0"], "--resume takes its ranges from FILE"))
        cases.append((["--end", "9"], "--start and --end name the range to search"))
        for name, text in files.items():
            with open(os.path.join(folder.name, name), "w") as file:
                file.write(text)
        controllers = [self.start(["--header", HEADER, "--target", HALF_TARGET, *args]) for args, _ in cases]
        for (args, message), controller in zip(cases, controllers):
            with self.subTest(args):
                self.assertEqual(controller.finish(), 2)
                self.assertIn(message, "\n".join(controller.lines["err"]))
                self.assertEqual(controller.lines["out"], [])
        self.assert_no_child_left()

    def test_killed_controller_resumed_from_its_state_reports_each_solution_once(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        state = os.path.join(folder.name, "state")
        args = ["--header", HEADER, "--target", HALF_TARGET, "--workers", "2", "--continuous", "--state", state]
        first = self.start(args + ["--start", "0", "--end", "16", "--throttle", "0.05"])
        # A solution is in the state file before it is printed.
        first.wait_for_line("out", lambda line: line.startswith("SOLVED "), "a solution")
        first.process.kill()
        self.assertEqual(first.finish(), -signal.SIGKILL)
        kill_children()  # its workers, ended by their parent-death signal and orphaned to us
        second = self.start(args + ["--resume", state])
        self.assertEqual(second.finish(), 0, second.lines["err"])
        both = solved_lines(first.lines["out"]) + solved_lines(second.lines["out"])
        self.assertEqual(sorted(both), sorted(solved_lines(self.direct_lines)))
        self.assertEqual(second.lines["out"][-1], "EXHAUSTED")
        self.assert_no_child_left()

    def test_pinning_stays_within_the_allowed_cpus(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("one CPU: two controllers cannot be given different ones")
        show = self.fake_worker("print('cpu', os.environ['VESKA_CPU'], file=sys.stderr); print('EXHAUSTED')")
        # As `taskset -c` starts them: each may use one CPU only.
        controllers = [self.start(["--header", HEADER, "--target", NEVER_TARGET, "--start", "0", "--end", "10",
                                   "--workers", "2"], binary=show, preexec=lambda cpu=cpu: os.sched_setaffinity(0, {cpu}))
                       for cpu in cpus[-2:]]
        for controller, cpu in zip(controllers, cpus[-2:]):
            self.assertEqual(controller.finish(), 0, controller.lines["err"])
            self.assertEqual(sorted(line for line in controller.lines["err"] if line.endswith(f"cpu {cpu}")),
                             [f"worker 0: cpu {cpu}", f"worker 1: cpu {cpu}"])
        self.assert_no_child_left()

    def test_metrics_stay_up_after_the_search_for_the_time_set(self):
        done = self.fake_worker("print('HASHRATE 5', file=sys.stderr); print('EXHAUSTED')")
        controller = self.start(["--header", HEADER, "--target", NEVER_TARGET, "--start", "0", "--end", "10",
                                 "--workers", "1", "--metrics", "127.0.0.1:0", "--metrics-linger", "600"], binary=done)
        url = controller.wait_for_line("err", lambda line: line.startswith("metrics at "), "its address").split()[-1]
        controller.wait_for_line("out", lambda line: line == "EXHAUSTED", "EXHAUSTED")
        controller.wait_for_line("err", lambda line: line.startswith("searched "), "its summary")
        samples = scrape(url + "?name=velpow_search_state")
        self.assertEqual([samples[("velpow_search_state", f'{{state="{state}"}}')]
                          for state in ("running", "exhausted", "solved", "failed")], [0, 1, 0, 0])
        self.assertEqual(samples[("velpow_hashes_total", "")], 5)
        self.assertEqual(samples[("velpow_build_info", f'{{version="{os.environ["VELPOW_VERSION"]}"}}')], 1)
        with urllib.request.urlopen(url.replace("/metrics", "/healthz"), timeout=DEADLINE) as response:
            self.assertEqual(response.read(), b"ok\n")
        controller.process.send_signal(signal.SIGTERM)  # ends the wait, not the search's status
        self.assertEqual(controller.finish(), 0, controller.lines["err"])
        with self.assertRaises(OSError):
            urllib.request.urlopen(url, timeout=DEADLINE)
        self.assert_no_child_left()

    def busy_port(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        return listener.getsockname()[1]

    def test_bad_arguments_are_refused_before_any_worker_starts(self):
        good = {"--header": HEADER, "--target": HALF_TARGET, "--start": "0", "--end": "16"}
        cases = [
            ({"--header": HEADER[:-2]}, "--header must be 148 bytes"),
            ({"--header": HEADER[:-1] + "g"}, "--header must be 148 bytes"),
            ({"--target": HALF_TARGET + "00"}, "--target must be 32 bytes"),
            ({"--start": "-1"}, "--start must be a whole number"),
            ({"--end": str((1 << 32) + 1)}, "--end must be a whole number from 0 to 4294967296"),
            ({"--start": "9", "--end": "8"}, "--start (9) is above --end (8)"),
            ({"--workers": "0"}, "--workers must be at least 1"),
            ({"--throttle": "1_0"}, "--throttle must be a number"),
            ({"--throttle": "infinit"}, "--throttle must be a number"),
            ({"--metrics": "9100"}, "--metrics must be HOST:PORT"),
            ({"--metrics": "127.0.0.1:65536"}, "--metrics must be HOST:PORT"),
            ({"--metrics-linger": "-1"}, "--metrics-linger must be a number of seconds"),
            ({"--retries": "x"}, "--retries must be a whole number"),
            ({"--state": "/nonexistent/state"}, "--state /nonexistent/state: cannot write"),
            ({"--metrics": f"127.0.0.1:{self.busy_port()}"}, "cannot listen"),
            ({"--binary": "/nonexistent/vel-pow"}, "is not an executable file"),
            ({"--header": None}, "the following arguments are required: --header"),
        ]
        # Side by side, then each one's output checked.
        controllers = []
        for change, _ in cases:
            options = dict(good, **change)
            binary = options.pop("--binary", BINARY)
            args = [word for key, value in options.items() if value is not None for word in (key, value)]
            controllers.append(self.start(args, binary=binary))
        for (change, message), controller in zip(cases, controllers):
            with self.subTest(change=change):
                self.assertEqual(controller.finish(), 2)
                self.assertIn(message, "\n".join(controller.lines["err"]))
                self.assertFalse([line for line in controller.lines["err"] if line.startswith("worker ")])
                self.assertEqual(controller.lines["out"], [])


def scrape(url):
    """The samples of one scrape: {(name, labels text): value}."""
    with urllib.request.urlopen(url, timeout=DEADLINE) as response:
        self_type = response.headers["Content-Type"]
        text = response.read().decode()
    assert self_type.startswith("text/plain; version=0.0.4"), self_type
    samples = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        found = re.fullmatch(r"([a-z_]+)(\{[^}]*\})? (\S+)", line)
        assert found, f"not a sample line: {line!r}"
        samples[(found.group(1), found.group(2) or "")] = float(found.group(3))
    return samples


if __name__ == "__main__":
    unittest.main()
