"""Many workers at once: one pinned grind per CPU slot, their pipes read in one
event loop, failed parts started again, every grind stopped and reaped
whichever way the search ends.

Supervisor(settings).run() is a whole search; its output lines are the
controller's (vel-pow-controller(1)). The clock, the way a grind is started
and the output streams are parameters, so that the bookkeeping can be driven
by a test with a fake clock and fake grinds.
"""

import collections
import ctypes
import os
import selectors
import signal
import subprocess
import sys
import time

from . import protocol, ranges, status
from .protocol import Worker

# A worker that has not gone within this long after SIGTERM gets SIGKILL.
STOP_GRACE_SECONDS = 5.0
REPORT_INTERVAL_SECONDS = 1.0
# The state file is rewritten at least this often (and after each solution):
# a controller killed outright loses at most this much of its search.
STATE_INTERVAL_SECONDS = 2.0
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def parent_death_hook():
    """A preexec hook: own process group, and SIGKILL if the controller dies.

    The own group keeps a terminal's Ctrl-C away from the workers, so only the
    controller decides how they stop; the death signal covers the one case the
    controller cannot clean up after, being killed itself.
    """
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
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


def spawn_grind(command, environment):
    """A grind with pipes for its three streams, its input not blocking us."""
    process = subprocess.Popen(command, env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=parent_death_hook(), close_fds=True)
    os.set_blocking(process.stdin.fileno(), False)
    return process


def isatty(stream):
    try:
        return os.isatty(stream.fileno())
    except (OSError, ValueError, AttributeError):
        return False


def _terminal_width(stream):
    try:
        return os.get_terminal_size(stream.fileno()).columns
    except (OSError, ValueError, AttributeError):
        return 0


def _drain(fd):
    try:
        while os.read(fd, 4096):
            pass
    except BlockingIOError:
        pass


class Supervisor:
    def __init__(self, settings, *, clock=time.monotonic, spawn=spawn_grind, out=None, err=None,
                 terminal=None, width=None):
        self.settings = settings
        self.clock = clock
        self.spawn = spawn
        self.out = out if out is not None else sys.stdout
        self.err = err if err is not None else sys.stderr
        # On a terminal one status line, rewritten in place, stands in for
        # the RATE lines; programs reading a pipe or file get lines alone.
        self.terminal = isatty(self.err) if terminal is None else terminal
        self.width = width if width is not None else (lambda: _terminal_width(self.err))
        self.started = clock()
        self.status_line = ""
        self.metrics = getattr(settings, "metrics_server", None)
        self.selector = selectors.DefaultSelector()
        self.workers = [Worker(index, first, end) for index, (first, end) in enumerate(settings.parts)]
        self.waiting = collections.deque(self.workers)  # parts without a CPU yet
        self.throttle = settings.throttle  # the last one asked for: a retried grind starts with it
        self.reported = dict(settings.solved)  # nonce: its SOLVED line, this run's and earlier ones'
        self.solutions = 0
        self.retries = 0
        self.pending_signals = []
        self.stop_reason = None  # "solved", "failed", "signal", "output"
        self.stop_signal = None
        self.kill_deadline = None
        self.failures = []
        self.stdin_fd = 0
        self.stdin_open = False
        self.stdin_seen = False  # standard input has ended: later grinds get none
        self.stdin_partial = b""
        self.state = "running"
        self.state_due = None

    # -- output ---------------------------------------------------------------

    def say(self, line):
        """A result line on standard output, passed on at once."""
        # The status line steps aside when both share one terminal.
        shared = self.status_line and isatty(self.out)
        if shared:
            self.write_err("\r\x1b[K")
        try:
            self.out.write(line + "\n")
            self.out.flush()
        except OSError:
            # Nobody takes our results any more: searching on is pointless.
            if self.stop_reason is None:
                self.begin_stop("output")
        if shared:
            self.write_err(self.status_line)

    def note(self, line):
        if self.status_line:
            self.write_err(f"\r\x1b[K{line}\n{self.status_line}")
        else:
            self.write_err(line + "\n")

    def write_err(self, text):
        try:
            self.err.write(text)
            self.err.flush()
        except OSError:
            # Our reader has gone (an ssh session closed, a job runner that
            # cancelled us): as vel-pow does, end rather than search unseen.
            if self.stop_reason is None:
                self.begin_stop("output")

    def draw_status(self):
        self.status_line = status.status_text(self.figures(), self.width())
        self.write_err("\r\x1b[K" + self.status_line)

    def report_rate(self):
        if self.terminal:
            self.draw_status()
            return
        rate = status.running_rate(self.workers)
        if rate is not None:
            self.note(f"RATE {round(rate)}")

    # -- figures --------------------------------------------------------------

    def figures(self):
        """What the status line, the summary and the metrics show, as of now."""
        rate = status.running_rate(self.workers)
        workers = []
        for w in self.workers:
            state = "failed" if w in self.failures else "running" if w.running else "ended"
            workers.append((w.index, w.cpu, state, w.rate if w.open_streams else None, w.counted))
        if rate is None and not any(state == "running" for _, _, state, _, _ in workers):
            rate = 0.0
        searched = sum(w.searched for w in self.workers)
        length = sum(end - first for first, end in self.settings.parts)
        parts = self.settings.parts
        return {"start": min(first for first, _ in parts), "end": max(end for _, end in parts),
                "length": length, "searched": searched, "searched_ratio": searched / length if length else 1.0,
                "rate": rate, "hashes": sum(w.counted for w in self.workers), "solutions": self.solutions,
                "workers": workers, "retries": self.retries, "state": self.state,
                "version": self.settings.version, "elapsed": self.clock() - self.started}

    def publish(self):
        if self.metrics is not None:
            # One reference swapped whole: the server's thread reads a
            # consistent set of figures and never a half-updated one.
            self.metrics.figures = self.figures()

    def save_state(self, then=None):
        """The state file, rewritten whole: every part from the nonce it has
        reached, and every solution reported; `then` runs as soon as the new
        file is in place (or at once without a state file)."""
        if self.settings.state is None:
            if then is not None:
                then()
            return
        unsearched = [(w.reached, w.end) for w in self.workers if not w.finished]
        text = ranges.state_text(self.settings.header, self.settings.target, unsearched,
                                 self.reported.values())
        try:
            ranges.write_atomically(self.settings.state, text, then)
        except OSError as error:
            self.note(f"cannot write the state file {self.settings.state}: {error}")
            if then is not None:
                then()
        self.state_due = self.clock() + STATE_INTERVAL_SECONDS

    # -- workers --------------------------------------------------------------

    def launch(self, worker, cpu):
        """Starts a grind for the worker's part from where it stands, on `cpu`."""
        settings = self.settings
        worker.cpu = cpu
        command = protocol.grind_command(settings.binary, settings.header, settings.target, worker.origin,
                                         worker.end, self.throttle, settings.continuous)
        try:
            # Popen returns once the exec has happened (or raises), so the
            # line below names a running vel-pow.
            process = self.spawn(command, dict(os.environ, VESKA_CPU=str(cpu)))
        except OSError as error:
            self.note(f"worker {worker.index}: {worker.part}: cannot start {settings.binary}: {error}")
            self.failures.append(worker)
            self.begin_stop("failed")
            return
        worker.started(process, self.clock())
        worker.close_input = self.stdin_seen
        for name, stream in (("out", process.stdout), ("err", process.stderr)):
            self.selector.register(stream.fileno(), selectors.EVENT_READ, (name, worker))
            worker.open_streams += 1
        self.note(f"worker {worker.index}: nonces [{worker.origin}, {worker.end}) on CPU {cpu}")
        if worker.close_input:
            self.flush_input(worker)

    def start_next(self, cpu):
        if self.waiting and self.stop_reason is None:
            self.launch(self.waiting.popleft(), cpu)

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
        event = worker.on_result(line)
        if event is None:
            self.note(f"worker {worker.index}: unexpected output: {line}")
            return
        kind, nonce = event
        if kind != "solved" or nonce in self.reported:
            return  # a solution an earlier grind or run reported already
        if self.settings.continuous or self.stop_reason is None:
            # Printed the moment the state file that holds it is in place:
            # a resumed controller never repeats it, and one killed before
            # that moment left the old state, from which it is found again.
            # (Only a kill in the microseconds between the two leaves it in
            # the state file alone, which keeps every solution reported.)
            self.reported[nonce] = line
            self.solutions += 1
            self.save_state(then=lambda: self.say(line))
        if not self.settings.continuous and self.stop_reason is None:
            worker.solved = True
            self.begin_stop("solved")

    def on_diagnostic(self, worker, line):
        if not worker.on_diagnostic(line, self.clock()):
            self.note(f"worker {worker.index}: {line}")

    def reap(self, worker):
        # Both pipes are at their end, so the process has gone or is going:
        # this wait is short.
        code = worker.process.wait()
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
        self.worker_ended(worker, code)

    def worker_ended(self, worker, code):
        worker.status = code
        worker.rate = None
        if self.stop_reason is not None:
            return  # a worker we stopped, or one ending while we stop
        if worker.finished or (worker.solved and code == 0):
            self.start_next(worker.cpu)
            return
        if worker.attempts < self.settings.retries:
            self.retries += 1
            self.note(f"worker {worker.index} (nonces [{worker.origin}, {worker.end})) "
                      f"{protocol.describe_status(code)}; retry {worker.attempts + 1} of {self.settings.retries}"
                      f" from nonce {worker.reached}")
            worker.retry()
            self.launch(worker, worker.cpu)
            return
        self.failures.append(worker)
        self.begin_stop("failed")

    def begin_stop(self, reason):
        if self.stop_reason is None or reason == "signal":
            self.stop_reason = reason
        if self.stdin_open:
            self.selector.unregister(self.stdin_fd)
            self.stdin_open = False
        for worker in self.workers:
            if worker.process is not None and worker.process.returncode is None:
                try:
                    worker.process.terminate()
                except ProcessLookupError:
                    pass
        if self.kill_deadline is None:
            self.kill_deadline = self.clock() + STOP_GRACE_SECONDS

    # -- standard input -------------------------------------------------------

    def watch_stdin(self):
        try:
            self.stdin_fd = sys.stdin.fileno()
            self.selector.register(self.stdin_fd, selectors.EVENT_READ, ("stdin", None))
            self.stdin_open = True
        except (ValueError, OSError, AttributeError):
            self.end_of_stdin()

    def read_stdin(self):
        try:
            data = os.read(self.stdin_fd, 65536)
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
            self.selector.unregister(self.stdin_fd)
            self.stdin_open = False
        if self.stdin_partial:
            self.on_input(self.stdin_partial)
            self.stdin_partial = b""
        self.stdin_seen = True
        # The workers' control threads end with their input, keeping the last
        # throttle, just as a vel-pow run directly would.
        for worker in self.workers:
            if worker.process is not None:
                worker.close_input = True
                self.flush_input(worker)

    def on_input(self, line):
        """One line typed or sent to us, without its newline."""
        throttle = protocol.control_line(line)
        if throttle is None:
            if line.strip(protocol.WHITE_SPACE.encode()):
                shown = line[:80].decode(errors="replace") + ("..." if len(line) > 80 else "")
                self.note(f"not a control line, ignored: {shown!r} (expected THROTTLE <fraction>)")
            return
        text, value = throttle
        self.throttle = text
        sent = self.forward(line + b"\n")
        effective = protocol.effective_throttle(value)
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

    # -- the loop -------------------------------------------------------------

    def install_signal_handlers(self):
        wake_read, wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(wake_write, warn_on_full_buffer=False)
        self.selector.register(wake_read, selectors.EVENT_READ, ("wake", None))
        for signo in STOP_SIGNALS:
            signal.signal(signo, lambda number, _frame: self.pending_signals.append(number))

    def start(self):
        """Every worker a CPU can take now; the rest wait for a free one."""
        cpus = self.settings.cpus
        for slot in range(min(self.settings.workers, len(self.workers))):
            self.start_next(cpus[slot % len(cpus)])
        self.save_state()
        if self.metrics is not None:
            self.publish()
            self.metrics.start()
            self.note(f"metrics at {self.metrics.url}")
        if self.stop_reason is None:
            self.watch_stdin()

    def run(self):
        self.install_signal_handlers()
        self.start()
        next_report = self.clock() + REPORT_INTERVAL_SECONDS
        while any(w.open_streams for w in self.workers):
            now = self.clock()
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
            self.take_signals()
            now = self.clock()
            if self.kill_deadline is not None and now >= self.kill_deadline:
                for worker in self.workers:
                    if worker.process is not None and worker.process.returncode is None:
                        worker.process.kill()
                self.kill_deadline = None
            if now >= next_report:
                self.report_rate()
                next_report = now + REPORT_INTERVAL_SECONDS
            if self.state_due is not None and now >= self.state_due:
                self.save_state()
            self.publish()
        code = self.finish()
        self.linger()
        return code

    def take_signals(self):
        while self.pending_signals:
            signo = self.pending_signals.pop(0)
            if self.stop_reason != "signal":
                self.stop_signal = signo
                self.begin_stop("signal")

    # -- the end --------------------------------------------------------------

    def finish(self):
        """The search's last lines and its exit status, every grind reaped."""
        for worker in self.workers:
            if worker.process is not None and worker.process.returncode is None:
                worker.process.kill()
                worker.status = worker.process.wait()
        if self.stop_reason is None and not all(w.finished for w in self.workers):
            self.stop_reason = "failed"  # never EXHAUSTED for a part not searched to its end
        self.state = {None: "exhausted", "solved": "solved", "failed": "failed",
                      "output": "failed", "signal": "stopped"}[self.stop_reason]
        self.save_state()
        self.publish()
        figures = self.figures()
        if self.status_line:
            self.status_line = ""
            self.write_err("\r\x1b[K")
        if self.stop_reason is None:
            self.say("EXHAUSTED")
        self.note(status.summary_text(figures))
        if self.stop_reason is None or self.stop_reason == "solved":
            return 0
        for worker in self.failures:
            self.note(f"worker {worker.index} (nonces [{worker.origin}, {worker.end})) "
                      f"{protocol.describe_status(worker.status)}")
        if self.stop_reason == "signal":
            self.note(f"stopped by {signal.Signals(self.stop_signal).name}")
        elif self.stop_reason == "output":
            self.note("output is no longer read; stopped")
        for worker in self.workers:
            if not worker.finished and worker.reached < worker.end:
                self.note(f"UNSEARCHED {worker.reached} {worker.end}")
        return 1

    def linger(self):
        """Serves the final figures for the time the operator set (a scrape or
        two, so that the monitoring sees how the search ended); a stop signal
        ends the wait. A search stopped by a signal does not linger."""
        if self.metrics is None:
            return
        if self.stop_reason != "signal":
            if self.stdin_open:
                self.selector.unregister(self.stdin_fd)
                self.stdin_open = False
            deadline = self.clock() + self.settings.metrics_linger
            while not self.pending_signals and self.clock() < deadline:
                for key, _events in self.selector.select(max(0.0, deadline - self.clock())):
                    if key.data[0] == "wake":
                        _drain(key.fd)
        self.metrics.stop()
