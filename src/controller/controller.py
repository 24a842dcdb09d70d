#!/usr/bin/env python3
"""Reference controller for vel-pow: one pinned `vel-pow grind` per CPU.

    vel-pow-controller --header HEX --target HEX --start S --end E
                       [--workers N] [--throttle T] [--continuous] [--binary PATH]
                       [--metrics HOST:PORT]
    vel-pow-controller --help | --version

Installed as vel-pow-controller; in a source tree it is src/controller/controller.py.

Splits the nonce range [S, E) into N contiguous parts and searches each with
its own `vel-pow grind`, pinned through VESKA_CPU to the i-th CPU this process
may run on. Every other VESKA_ variable of this process's environment reaches
the workers unchanged, so `env VESKA_LANES=2 controller.py ...` tunes them all.

Standard output: "SOLVED <nonce> <digest>" as each solution arrives, then
"EXHAUSTED" once every part has been searched. Without --continuous the first
solution to arrive ends the search (it need not be the lowest of the range).

Standard error: "worker <i>: nonces [a, b) on CPU <c>" as each worker starts,
"RATE <n>" about once a second (hashes per second, summed over the workers;
not vel-pow's HASHRATE, which is a count per interval), every other line a
worker writes there (prefixed with "worker <i>: "), and, when the search ends
unfinished, the reason and one "UNSEARCHED <a> <b>" line per nonce range that
must be searched again. When standard error is a terminal, a status line
(searched share, rate, solutions, elapsed and remaining time) stands in for
the RATE lines, rewritten in place; every other line is as above.

With --metrics HOST:PORT, the figures of the search are served in the
Prometheus text format at http://HOST:PORT/metrics for as long as the search
runs ("metrics at http://HOST:PORT/metrics" on standard error once it
listens; port 0 takes a free one).

Standard input: a "THROTTLE <t>" line (vel-pow's own grammar) is passed on to
every worker and acknowledged on standard error ("throttle <t> sent to <n>
workers"); any other line is reported there ("not a control line, ignored:
...") and passed to none. Empty lines are skipped.

Exit status: 0 after a solution (without --continuous) or EXHAUSTED; 1 when a
worker failed (ended by a signal, or with a status other than a clean 0) or
could not be started, or when our output is no longer read (a write fails, as
the RATE line does within a second of the reader going away); 2 for bad
arguments (or a --metrics address it cannot listen on). On SIGINT, SIGTERM or SIGHUP every
worker is stopped and reaped, then this process ends by that same signal.

Python standard library only; Linux only (CPU affinity, prctl).
"""

import argparse
import ctypes
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import time

VERSION = "1.2.0"
NONCE_LIMIT = 1 << 32
HEADER_BYTES = 148
TARGET_BYTES = 32
# A worker that has not gone within this long after SIGTERM gets SIGKILL.
STOP_GRACE_SECONDS = 5.0
REPORT_INTERVAL_SECONDS = 1.0
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# What vel-pow makes of a control line: the longest it keeps, the white space
# it trims (Unicode's, as its text rules say), the word and one space, and the
# range a throttle is clamped to.
CONTROL_LINE_LIMIT = 4096
CONTROL_PREFIX = "THROTTLE "
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + \
    "\u2028\u2029\u202f\u205f\u3000"
THROTTLE_MIN = 0.05
THROTTLE_MAX = 1.0

_HEX = re.compile(r"[0-9a-fA-F]*")
_UNSIGNED = re.compile(r"\+?[0-9]+")
# HOST:PORT, the host a name, an IPv4 address or an IPv6 address in brackets.
_METRICS_ADDRESS = re.compile(r"(\[[0-9a-fA-F:.]+\]|[^\s:\[\]]+):([0-9]{1,5})")
_FLOAT = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan)",
                    re.IGNORECASE)


def parse_arguments(argv):
    prog = os.path.basename(sys.argv[0]) or "vel-pow-controller"
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Search the nonce range [START, END) with one pinned vel-pow grind per CPU.",
        epilog="Standard output: SOLVED <nonce> <digest> lines, then EXHAUSTED. Standard error: "
               "RATE <hashes per second> about once a second, worker notes, and UNSEARCHED <a> <b> "
               "ranges when a search ends unfinished. Standard input: THROTTLE <fraction> lines, "
               "passed to every worker. Exit status: 0 done, 1 a worker failed, 2 bad arguments. "
               "See vel-pow-controller(1).")
    parser.add_argument("--header", required=True, help="148-byte block header, hex")
    parser.add_argument("--target", required=True, help="32-byte target, hex")
    parser.add_argument("--start", required=True, help="first nonce (inclusive)")
    parser.add_argument("--end", required=True, help="end of the range (exclusive), at most 2^32")
    parser.add_argument("--workers", help="number of workers (default: one per CPU this process may use)")
    parser.add_argument("--throttle", default="1", help="initial throttle, 0.05 to 1 (default 1)")
    parser.add_argument("--continuous", action="store_true", help="report every solution, not just the first")
    parser.add_argument("--binary", help="path of vel-pow (default: vel-pow on PATH)")
    parser.add_argument("--metrics", metavar="HOST:PORT",
                        help="serve Prometheus metrics at http://HOST:PORT/metrics while the search runs")
    parser.add_argument("--version", action="version", version=f"{prog} (vel-pow) {VERSION}")
    args = parser.parse_args(argv)

    def hex_bytes(name, text, length):
        text = text.strip()
        if not _HEX.fullmatch(text) or len(text) != 2 * length:
            parser.error(f"--{name} must be {length} bytes written as {2 * length} hex digits")
        return text

    def unsigned(name, text, limit):
        text = text.strip()
        if not _UNSIGNED.fullmatch(text) or int(text) > limit:
            parser.error(f"--{name} must be a whole number from 0 to {limit}, got {text!r}")
        return int(text)

    args.header = hex_bytes("header", args.header, HEADER_BYTES)
    args.target = hex_bytes("target", args.target, TARGET_BYTES)
    args.start = unsigned("start", args.start, NONCE_LIMIT)
    args.end = unsigned("end", args.end, NONCE_LIMIT)
    if args.start > args.end:
        parser.error(f"--start ({args.start}) is above --end ({args.end})")
    # Checked here with vel-pow's own number grammar (Python's float() would
    # also take "1_0"), so a worker never fails on an operand we accepted.
    if not _FLOAT.fullmatch(args.throttle.strip()):
        parser.error(f"--throttle must be a number, got {args.throttle!r}")
    args.throttle = args.throttle.strip()
    cpus = sorted(os.sched_getaffinity(0))
    if args.workers is None:
        args.workers = len(cpus)
    else:
        args.workers = unsigned("workers", args.workers, 1 << 16)
        if args.workers == 0:
            parser.error("--workers must be at least 1")
    args.cpus = cpus
    binary = args.binary if args.binary is not None else shutil.which("vel-pow")
    if binary is None:
        parser.error("vel-pow is not on PATH; name it with --binary")
    if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
        parser.error(f"--binary {binary!r} is not an executable file")
    args.binary = binary
    if args.metrics is not None:
        address = _METRICS_ADDRESS.fullmatch(args.metrics.strip())
        if address is None or int(address.group(2)) > 65535:
            parser.error(f"--metrics must be HOST:PORT (a port from 0 to 65535), got {args.metrics!r}")
        host = address.group(1)
        args.metrics = (host[1:-1] if host.startswith("[") else host, int(address.group(2)))
        try:
            args.metrics_server = make_metrics_server(args.metrics)
        except OSError as error:
            parser.error(f"--metrics {address.group(0)}: cannot listen: {error}")
    return args


def split_range(start, end, workers):
    """Contiguous parts of [start, end), as equal as whole nonces allow.

    Never more parts than nonces (an idle worker would only cost a process),
    but always at least one, so an empty range still ends with EXHAUSTED.
    """
    length = end - start
    count = max(1, min(workers, length))
    return [(start + i * length // count, start + (i + 1) * length // count) for i in range(count)]


def _parent_death_signal():
    """A preexec hook: own process group, and SIGKILL if the controller dies.

    The own group keeps a terminal's Ctrl-C away from the workers, so only the
    controller decides how they stop; the death signal covers the one case the
    controller cannot clean up after, being killed itself.
    """
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (OSError, AttributeError):
        prctl = None
    parent = os.getpid()
    pr_set_pdeathsig = 1

    def hook():
        os.setpgid(0, 0)
        if prctl is not None:
            prctl(pr_set_pdeathsig, int(signal.SIGKILL), 0, 0, 0)
            if os.getppid() != parent:  # the controller died before prctl
                os._exit(1)

    return hook


class Worker:
    def __init__(self, index, first, end, cpu):
        self.index = index
        self.first = first
        self.end = end
        self.cpu = cpu
        self.process = None
        self.open_streams = 0
        self.partial = {"out": b"", "err": b""}
        self.input = bytearray()       # lines waiting for the worker's stdin
        self.close_input = False       # close its stdin once `input` is out
        self.watching_input = False
        self.exhausted = False
        self.solved = False
        # Nonces [first, reached) are known to be searched and their solutions
        # printed: the program searches in increasing order, writes each
        # SOLVED line before the HASHRATE line of the same batch, and its
        # HASHRATE counts add up to the nonces evaluated.
        self.counted = 0
        self.last_solved = None
        self.last_report = None
        self.rate = None
        self.status = None

    @property
    def part(self):
        return f"nonces [{self.first}, {self.end})"

    @property
    def reached(self):
        reached = self.first + self.counted
        if self.last_solved is not None:
            reached = max(reached, self.last_solved + 1)
        return min(reached, self.end)

    @property
    def finished(self):
        return self.exhausted and self.status == 0

    @property
    def running(self):
        return self.process is not None and self.status is None

    def describe_status(self):
        if self.status is None:
            return "is still running"
        if self.status < 0:
            try:
                name = signal.Signals(-self.status).name
            except ValueError:
                name = f"signal {-self.status}"
            return f"was ended by {name}"
        if self.status == 0:
            return "exited with status 0 before the end of its part"
        return f"exited with status {self.status}"


def running_rate(workers):
    """Hashes per second summed over the workers still running, or None until
    each of them has reported: a partial sum would understate the rate."""
    rates = [w.rate for w in workers if w.open_streams]
    if not rates or None in rates:
        return None
    return sum(rates)


def _clock(seconds):
    seconds = int(seconds)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


class Controller:
    def __init__(self, args):
        self.args = args
        self.started = time.monotonic()
        self.solutions = 0
        # On a terminal one status line, rewritten in place, stands in for
        # the RATE lines; programs reading a pipe or file get lines alone.
        self.terminal = _isatty(sys.stderr)
        self.status_line = ""
        self.metrics = getattr(args, "metrics_server", None)
        self.selector = selectors.DefaultSelector()
        self.workers = []
        self.pending_signals = []
        self.stop_reason = None  # "solved", "failed", "signal", "output"
        self.stop_signal = None
        self.kill_deadline = None
        self.failures = []
        self.stdin_open = False
        self.stdin_partial = b""

    # -- output ---------------------------------------------------------------

    def say(self, line):
        """A result line on standard output, passed on at once."""
        # The status line steps aside when both share one terminal.
        shared = self.status_line and _isatty(sys.stdout)
        if shared:
            self.write_stderr("\r\x1b[K")
        try:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        except OSError:
            # Nobody takes our results any more: searching on is pointless.
            if self.stop_reason is None:
                self.begin_stop("output")
        if shared:
            self.write_stderr(self.status_line)

    def note(self, line):
        if self.status_line:
            self.write_stderr(f"\r\x1b[K{line}\n{self.status_line}")
        else:
            self.write_stderr(line + "\n")

    def write_stderr(self, text):
        try:
            sys.stderr.write(text)
            sys.stderr.flush()
        except OSError:
            # Our reader has gone (an ssh session closed, a job runner that
            # cancelled us): as vel-pow does, end rather than search unseen.
            if self.stop_reason is None:
                self.begin_stop("output")

    def draw_status(self):
        """The status line, cut to the terminal's width so that it never wraps
        (a wrapped line could not be rewritten in place)."""
        figures = self.figures()
        rate = figures["rate"]
        length = figures["end"] - figures["start"]
        left = "time left unknown"
        if rate:
            left = f"about {_clock(max(0, length - figures['searched']) / rate)} left"
        parts = [f"searched {100 * figures['searched_ratio']:.1f}% of {length} nonces",
                 "rate unknown" if rate is None else f"{round(rate)} hashes/s",
                 f"{figures['solutions']} solution{'' if figures['solutions'] == 1 else 's'}",
                 f"{_clock(figures['elapsed'])} elapsed", left]
        text = ", ".join(parts)
        try:
            width = os.get_terminal_size(sys.stderr.fileno()).columns
        except OSError:
            width = 0  # unknown, as is a size of 0: the line is left whole
        if width > 1:
            text = text[:width - 1]
        self.status_line = text
        self.write_stderr("\r\x1b[K" + text)

    def end_status(self):
        """Leaves the last status on its own line, as the search's summary."""
        if self.terminal:
            self.draw_status()
            self.status_line = ""
            self.write_stderr("\n")

    # -- figures --------------------------------------------------------------

    def figures(self):
        """What the status line and the metrics show, as of now."""
        args = self.args
        rate = running_rate(self.workers)
        workers = []
        for w in self.workers:
            state = "failed" if w in self.failures else "running" if w.running else "ended"
            workers.append((w.index, w.cpu, state, w.rate if w.open_streams else None, w.counted))
        if rate is None and not any(state == "running" for _, _, state, _, _ in workers):
            rate = 0.0
        searched = sum((w.end if w.exhausted else w.reached) - w.first for w in self.workers)
        length = args.end - args.start
        return {"start": args.start, "end": args.end, "searched": searched,
                "searched_ratio": searched / length if length else 1.0,
                "rate": rate, "hashes": sum(w.counted for w in self.workers),
                "solutions": self.solutions, "workers": workers,
                "elapsed": time.monotonic() - self.started}

    def publish(self):
        if self.metrics is not None:
            # One reference swapped whole: the server's thread reads a
            # consistent set of figures and never a half-updated one.
            self.metrics.figures = self.figures()

    # -- set-up ---------------------------------------------------------------

    def install_signal_handlers(self):
        wake_read, wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(wake_write, warn_on_full_buffer=False)
        self.selector.register(wake_read, selectors.EVENT_READ, ("wake", None))
        for signo in STOP_SIGNALS:
            signal.signal(signo, lambda number, _frame: self.pending_signals.append(number))

    def start_workers(self):
        args = self.args
        preexec = _parent_death_signal()
        for index, (first, end) in enumerate(split_range(args.start, args.end, args.workers)):
            cpu = args.cpus[index % len(args.cpus)]
            worker = Worker(index, first, end, cpu)
            environment = dict(os.environ, VESKA_CPU=str(cpu))
            command = [args.binary, "grind", args.header, args.target, str(first), str(end), args.throttle]
            if args.continuous:
                command.append("1")
            try:
                # Popen returns once the exec has happened (or raises), so the
                # line below names a running vel-pow.
                worker.process = _spawn(command, environment, preexec)
            except OSError as error:
                self.note(f"worker {index}: {worker.part}: cannot start {args.binary}: {error}")
                self.failures.append(worker)
                self.workers.append(worker)
                self.begin_stop("failed")
                return
            self.workers.append(worker)
            worker.last_report = time.monotonic()
            os.set_blocking(worker.process.stdin.fileno(), False)
            for name, stream in (("out", worker.process.stdout), ("err", worker.process.stderr)):
                self.selector.register(stream.fileno(), selectors.EVENT_READ, (name, worker))
                worker.open_streams += 1
            self.note(f"worker {index}: {worker.part} on CPU {cpu}")

    def watch_stdin(self):
        try:
            self.selector.register(sys.stdin.fileno(), selectors.EVENT_READ, ("stdin", None))
            self.stdin_open = True
        except (ValueError, OSError, AttributeError):
            self.end_of_stdin()

    # -- the loop -------------------------------------------------------------

    def run(self):
        self.install_signal_handlers()
        self.start_workers()
        if self.metrics is not None:
            self.publish()
            self.metrics.start()
            self.note(f"metrics at {self.metrics.url}")
        if self.stop_reason is None:
            self.watch_stdin()
        next_report = time.monotonic() + REPORT_INTERVAL_SECONDS
        while any(w.open_streams for w in self.workers):
            now = time.monotonic()
            timeout = next_report - now
            if self.kill_deadline is not None:
                timeout = min(timeout, self.kill_deadline - now)
            for key, _events in self.selector.select(max(0.0, timeout)):
                kind, worker = key.data
                if kind == "wake":
                    _drain(key.fd)
                elif kind == "stdin":
                    self.read_stdin()
                elif kind == "input":
                    self.flush_input(worker)
                else:
                    self.read_stream(worker, kind)
            while self.pending_signals:
                signo = self.pending_signals.pop(0)
                if self.stop_reason in (None, "solved", "failed", "output"):
                    if self.stop_signal is None:
                        self.stop_signal = signo
                    self.begin_stop("signal")
            now = time.monotonic()
            if self.kill_deadline is not None and now >= self.kill_deadline:
                for worker in self.workers:
                    if worker.process is not None and worker.process.returncode is None:
                        worker.process.kill()
                self.kill_deadline = None
            if now >= next_report:
                self.report_rate()
                next_report = now + REPORT_INTERVAL_SECONDS
            self.publish()
        return self.finish()

    def read_stdin(self):
        try:
            data = os.read(sys.stdin.fileno(), 65536)
        except OSError:
            data = b""
        if not data:
            self.end_of_stdin()
            return
        lines = (self.stdin_partial + data).split(b"\n")
        self.stdin_partial = lines.pop()
        for line in lines:
            self.on_input(line)

    def end_of_stdin(self):
        if self.stdin_open:
            self.selector.unregister(sys.stdin.fileno())
            self.stdin_open = False
        if self.stdin_partial:
            self.on_input(self.stdin_partial)
            self.stdin_partial = b""
        # The workers' control threads end with their input, keeping the last
        # throttle, just as a vel-pow run directly would.
        for worker in self.workers:
            worker.close_input = True
            self.flush_input(worker)

    def on_input(self, line):
        """One line typed or sent to us, without its newline."""
        throttle = control_line(line)
        if throttle is None:
            if line.strip(WHITE_SPACE.encode()):
                shown = line[:80].decode(errors="replace") + ("..." if len(line) > 80 else "")
                self.note(f"not a control line, ignored: {shown!r} (expected THROTTLE <fraction>)")
            return
        text, value = throttle
        sent = self.forward(line + b"\n")
        effective = min(max(value, THROTTLE_MIN), THROTTLE_MAX) if value == value else THROTTLE_MIN
        acts = "" if effective == value else f" (acts as {effective:g})"
        self.note(f"throttle {text} sent to {sent} worker{'' if sent == 1 else 's'}{acts}")

    def forward(self, line):
        sent = 0
        for worker in self.workers:
            if worker.process is not None and worker.process.stdin is not None:
                worker.input += line
                self.flush_input(worker)
                sent += 1
        return sent

    def flush_input(self, worker):
        stdin = worker.process.stdin if worker.process is not None else None
        if stdin is None:
            return
        fd = stdin.fileno()
        try:
            while worker.input:
                written = os.write(fd, worker.input)
                del worker.input[:written]
        except BlockingIOError:
            pass
        except OSError:  # the worker has gone; its status tells why
            worker.input.clear()
            worker.close_input = True
        wanted = bool(worker.input)
        if wanted != worker.watching_input:
            if wanted:
                self.selector.register(fd, selectors.EVENT_WRITE, ("input", worker))
            else:
                self.selector.unregister(fd)
            worker.watching_input = wanted
        if worker.close_input and not worker.input:
            try:
                stdin.close()
            except OSError:
                pass
            worker.process.stdin = None

    def read_stream(self, worker, name):
        stream = worker.process.stdout if name == "out" else worker.process.stderr
        fd = stream.fileno()
        try:
            data = os.read(fd, 65536)
        except OSError:
            data = b""
        if not data:
            self.selector.unregister(fd)
            worker.open_streams -= 1
            if worker.partial[name]:
                # A line cut short by the worker's end is shown, never acted on.
                self.note(f"worker {worker.index}: {worker.partial[name].decode(errors='replace')}")
                worker.partial[name] = b""
            if worker.open_streams == 0:
                self.reap(worker)
            return
        lines = (worker.partial[name] + data).split(b"\n")
        worker.partial[name] = lines.pop()
        for raw in lines:
            line = raw.decode(errors="replace")
            if name == "out":
                self.on_result(worker, line)
            else:
                self.on_diagnostic(worker, line)

    def on_result(self, worker, line):
        fields = line.split()
        if len(fields) == 3 and fields[0] == "SOLVED" and fields[1].isdigit():
            worker.last_solved = int(fields[1])
            if self.args.continuous or self.stop_reason is None:
                self.solutions += 1
                self.say(line)
            if not self.args.continuous and self.stop_reason is None:
                worker.solved = True
                self.begin_stop("solved")
        elif line == "EXHAUSTED":
            worker.exhausted = True
        else:
            self.note(f"worker {worker.index}: unexpected output: {line}")

    def on_diagnostic(self, worker, line):
        fields = line.split()
        if len(fields) == 2 and fields[0] == "HASHRATE" and fields[1].isdigit():
            count = int(fields[1])
            now = time.monotonic()
            worker.counted += count
            elapsed = now - worker.last_report
            if elapsed > 0:
                worker.rate = count / elapsed
            worker.last_report = now
        else:
            self.note(f"worker {worker.index}: {line}")

    def report_rate(self):
        if self.terminal:
            self.draw_status()
            return
        rate = running_rate(self.workers)
        if rate is not None:
            self.note(f"RATE {round(rate)}")

    def reap(self, worker):
        # Both pipes are at their end, so the process has gone or is going:
        # this wait is short.
        worker.status = worker.process.wait()
        worker.rate = None
        worker.process.stdout.close()
        worker.process.stderr.close()
        if worker.process.stdin is not None:
            if worker.watching_input:
                self.selector.unregister(worker.process.stdin.fileno())
                worker.watching_input = False
            try:
                worker.process.stdin.close()
            except OSError:
                pass
            worker.process.stdin = None
        if self.stop_reason is not None:
            return  # a worker we stopped, or one ending while we stop
        if worker.finished or (worker.solved and worker.status == 0):
            return
        self.failures.append(worker)
        self.begin_stop("failed")

    def begin_stop(self, reason):
        if self.stop_reason is None or reason == "signal":
            self.stop_reason = reason
        if self.stdin_open:
            self.selector.unregister(sys.stdin.fileno())
            self.stdin_open = False
        for worker in self.workers:
            if worker.process is not None and worker.process.returncode is None:
                try:
                    worker.process.terminate()
                except ProcessLookupError:
                    pass
        if self.kill_deadline is None:
            self.kill_deadline = time.monotonic() + STOP_GRACE_SECONDS

    # -- the end --------------------------------------------------------------

    def finish(self):
        for worker in self.workers:  # every child reaped, whatever happened
            if worker.process is not None and worker.process.returncode is None:
                worker.process.kill()
                worker.status = worker.process.wait()
        self.publish()
        if self.metrics is not None:
            self.metrics.stop()
        self.end_status()
        if self.stop_reason is None:
            self.say("EXHAUSTED")
            return 0 if self.stop_reason is None else 1
        if self.stop_reason == "solved":
            return 0
        for worker in self.failures:
            self.note(f"worker {worker.index} ({worker.part}) {worker.describe_status()}")
        if self.stop_reason == "signal":
            self.note(f"stopped by {signal.Signals(self.stop_signal).name}")
        elif self.stop_reason == "output":
            self.note("output is no longer read; stopped")
        for worker in self.workers:
            if not worker.finished and worker.reached < worker.end:
                self.note(f"UNSEARCHED {worker.reached} {worker.end}")
        return 1


def control_line(line):
    """(number text, value) when vel-pow takes this line as a throttle, else None."""
    if len(line) > CONTROL_LINE_LIMIT:
        return None
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError:
        return None
    text = text.strip(WHITE_SPACE)
    if not text.startswith(CONTROL_PREFIX):
        return None
    number = text[len(CONTROL_PREFIX):].strip(WHITE_SPACE)
    if not _FLOAT.fullmatch(number):
        return None
    return number, float(number)


def render_metrics(figures):
    """The figures in the Prometheus text exposition format."""
    lines = []

    def family(name, kind, text, samples):
        lines.append(f"# HELP {name} {text}")
        lines.append(f"# TYPE {name} {kind}")
        for labels, value in samples:
            label_text = ",".join(f'{key}="{value}"' for key, value in labels)
            lines.append(f"{name}{{{label_text}}} {value!r}" if labels else f"{name} {value!r}")

    workers = figures["workers"]
    family("velpow_hashes_per_second", "gauge",
           "Hashes per second summed over the running workers (absent until each has reported).",
           [((), float(figures["rate"]))] if figures["rate"] is not None else [])
    family("velpow_worker_hashes_per_second", "gauge",
           "Hashes per second of each running worker, over its last report interval.",
           [((("worker", index), ("cpu", cpu)), float(rate))
            for index, cpu, _, rate, _ in workers if rate is not None])
    family("velpow_hashes_total", "counter", "Nonces hashed, as the workers have reported them.",
           [((), figures["hashes"])])
    family("velpow_worker_hashes_total", "counter", "Nonces hashed by each worker, as it has reported them.",
           [((("worker", index), ("cpu", cpu)), counted) for index, cpu, _, _, counted in workers])
    family("velpow_solutions_total", "counter", "Solutions reported on standard output.",
           [((), figures["solutions"])])
    family("velpow_workers", "gauge", "Workers by state: running, ended (its part done, or stopped), failed.",
           [((("state", state),), sum(1 for worker in workers if worker[2] == state))
            for state in ("running", "ended", "failed")])
    family("velpow_range_start", "gauge", "First nonce of the range.", [((), figures["start"])])
    family("velpow_range_end", "gauge", "End of the range (exclusive).", [((), figures["end"])])
    family("velpow_range_searched_ratio", "gauge", "Share of the range known to be searched, 0 to 1.",
           [((), float(figures["searched_ratio"]))])
    return "\n".join(lines) + "\n"


def make_metrics_server(address):
    """An HTTP server of /metrics, listening from the moment it is made (so a
    bad address is a usage error before any worker starts) and serving from
    a thread of its own once started. Its modules are loaded only here: they
    would add half again to the controller's memory."""
    import http.server
    import socket
    import socketserver
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the name http.server calls)
            if self.path.split("?", 1)[0] != "/metrics":
                self.send_error(404, "only /metrics is served here")
                return
            body = render_metrics(self.server.figures).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; version=0.0.4; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):  # noqa: A002
            pass  # a scrape is no news for the controller's standard error

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET

        def __init__(self):
            self.figures = None
            self.thread = None
            super().__init__(address, Handler)

        def server_bind(self):
            # HTTPServer's own would look the host's name up, which can stall
            # where there is no name service (a container without a network).
            socketserver.TCPServer.server_bind(self)
            self.server_name, self.server_port = self.server_address[:2]

        @property
        def url(self):
            host = self.server_name
            return f"http://{f'[{host}]' if ':' in host else host}:{self.server_port}/metrics"

        def start(self):
            self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.2},
                                           name="metrics", daemon=True)
            self.thread.start()

        def stop(self):
            if self.thread is not None:
                self.shutdown()
            self.server_close()

    return Server()


def _isatty(stream):
    try:
        return os.isatty(stream.fileno())
    except (OSError, ValueError, AttributeError):
        return False


def _spawn(command, environment, preexec):
    return subprocess.Popen(command, env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=preexec, close_fds=True)


def _drain(fd):
    try:
        while os.read(fd, 4096):
            pass
    except BlockingIOError:
        pass


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    controller = Controller(args)
    status = controller.run()
    try:
        sys.stdout.flush()
    except OSError:
        pass
    if controller.stop_reason == "output":
        # Keep the interpreter's own last flushes from failing again at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.dup2(devnull, sys.stderr.fileno())
    if controller.stop_reason == "signal":
        # Ending by the signal itself tells our parent (a shell, a service
        # manager) the truth about why we stopped.
        signal.signal(controller.stop_signal, signal.SIG_DFL)
        os.kill(os.getpid(), controller.stop_signal)
    return status


if __name__ == "__main__":
    sys.exit(main())
