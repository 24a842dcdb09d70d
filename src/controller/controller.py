#!/usr/bin/env python3
"""Reference controller for vel-pow: one pinned `vel-pow grind` per CPU.

    vel-pow-controller --header HEX --target HEX (--start S --end E | --resume FILE)
                       [--workers N] [--retries N] [--state FILE] [--throttle T]
                       [--continuous] [--binary PATH] [--metrics HOST:PORT]
                       [--metrics-linger SECONDS]
    vel-pow-controller --help | --version

Installed as vel-pow-controller; in a source tree it is src/controller/controller.py,
and its parts are the rooms in velpow_controller/ beside it (see there).

Splits the nonce range [S, E) (or the ranges --resume names) into N parts and
searches each with its own `vel-pow grind`, pinned through VESKA_CPU to the
i-th CPU this process may run on. Every other VESKA_ variable of this
process's environment reaches the workers unchanged, so `env VESKA_LANES=2
controller.py ...` tunes them all. A part whose grind fails (killed, a status
other than a clean 0, a closed pipe) is started again on its CPU from the
nonce it had reached, up to --retries times (default 3).

Standard output: "SOLVED <nonce> <digest>" as each solution arrives (never
twice, across retries and resumed runs), then "EXHAUSTED" once every part has
been searched. Without --continuous the first solution to arrive ends the
search (it need not be the lowest of the range).

Standard error: "worker <i>: nonces [a, b) on CPU <c>" as each grind starts,
"RATE <n>" about once a second (hashes per second, summed over the workers;
not vel-pow's HASHRATE, which is a count per interval), every other line a
worker writes there (prefixed with "worker <i>: "), a line per retry, a
closing summary (share searched, elapsed time, average rate, solutions), and,
when the search ends unfinished, the reason and one "UNSEARCHED <a> <b>" line
per nonce range that must be searched again. When standard error is a
terminal, a status line (searched share, rate, solutions, elapsed and
remaining time) stands in for the RATE lines, rewritten in place.

--resume FILE (- for standard input) searches the UNSEARCHED ranges of an
earlier run's output or state file; a file with none is refused. --state FILE
keeps the search's progress there (each part's next nonce, the solutions
reported), rewritten atomically every few seconds and before each solution is
printed, so a controller killed outright resumes from it losing seconds.

With --metrics HOST:PORT, the figures of the search are served in the
Prometheus text format at http://HOST:PORT/metrics (and "ok" at /healthz)
while the search runs and for --metrics-linger seconds after it (default 30;
a stop signal ends that wait). "metrics at http://HOST:PORT/metrics" on
standard error once it listens; port 0 takes a free one.

Standard input: a "THROTTLE <t>" line (vel-pow's own grammar) is passed on to
every worker and acknowledged on standard error ("throttle <t> sent to <n>
workers"); any other line is reported there ("not a control line, ignored:
...") and passed to none. Empty lines are skipped.

Exit status: 0 after a solution (without --continuous) or EXHAUSTED; 1 when a
part failed with no retries left or could not be started, or when our output
is no longer read (a write fails, as the RATE line does within a second of the
reader going away); 2 for bad arguments (a --metrics address it cannot listen
on, a --state file it cannot write, a --resume file with nothing to search).
On SIGINT, SIGTERM or SIGHUP every worker is stopped and reaped, then this
process ends by that same signal.

Python standard library only; Linux only (CPU affinity, prctl).
"""
import argparse
import os
import re
import shutil
import signal
import sys

# The rooms of the controller sit beside this file (in an install, beside the
# file the command links to). No bytecode is written: in an install, the
# files a package owns stay exactly as it installed them.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from velpow_controller import ranges  # noqa: E402
from velpow_controller.metrics import make_metrics_server, parse_address  # noqa: E402
from velpow_controller.protocol import FLOAT, HEADER_BYTES, NONCE_LIMIT, TARGET_BYTES  # noqa: E402
from velpow_controller.supervisor import Supervisor  # noqa: E402

VERSION = "1.2.0"
DEFAULT_RETRIES = 3
# Two scrapes at Prometheus's usual 15 s: the final figures are seen.
DEFAULT_METRICS_LINGER = 30.0

_HEX = re.compile(r"[0-9a-fA-F]*")
_UNSIGNED = re.compile(r"\+?[0-9]+")
_SECONDS = re.compile(r"\+?(?:[0-9]+\.?[0-9]*|\.[0-9]+)")


def parse_arguments(argv):
    prog = os.path.basename(sys.argv[0]) or "vel-pow-controller"
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Search the nonce range [START, END) with one pinned vel-pow grind per CPU.",
        epilog="Standard output: SOLVED <nonce> <digest> lines, then EXHAUSTED. Standard error: "
               "RATE <hashes per second> about once a second, worker notes, a summary line, and "
               "UNSEARCHED <a> <b> ranges when a search ends unfinished. Standard input: THROTTLE "
               "<fraction> lines, passed to every worker. Exit status: 0 done, 1 a part failed, 2 bad "
               "arguments. See vel-pow-controller(1).")
    parser.add_argument("--header", required=True, help="148-byte block header, hex")
    parser.add_argument("--target", required=True, help="32-byte target, hex")
    parser.add_argument("--start", help="first nonce (inclusive)")
    parser.add_argument("--end", help="end of the range (exclusive), at most 2^32")
    parser.add_argument("--resume", metavar="FILE",
                        help="search the UNSEARCHED ranges of an earlier run's output or state file "
                             "(- for standard input) instead of --start and --end")
    parser.add_argument("--state", metavar="FILE",
                        help="keep the search's progress in FILE, for --resume after a crash")
    parser.add_argument("--workers", help="number of workers (default: one per CPU this process may use)")
    parser.add_argument("--retries", default=str(DEFAULT_RETRIES),
                        help=f"start a failed part again up to this many times (default {DEFAULT_RETRIES})")
    parser.add_argument("--throttle", default="1", help="initial throttle, 0.05 to 1 (default 1)")
    parser.add_argument("--continuous", action="store_true", help="report every solution, not just the first")
    parser.add_argument("--binary", help="path of vel-pow (default: vel-pow on PATH)")
    parser.add_argument("--metrics", metavar="HOST:PORT",
                        help="serve Prometheus metrics at http://HOST:PORT/metrics while the search runs")
    parser.add_argument("--metrics-linger", metavar="SECONDS", default=str(DEFAULT_METRICS_LINGER),
                        help=f"serve the final metrics this long after the search (default "
                             f"{DEFAULT_METRICS_LINGER:g})")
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
    args.solved = {}
    if args.resume is None:
        if args.start is None or args.end is None:
            parser.error("--start and --end name the range to search (or --resume FILE what is left of one)")
        start = unsigned("start", args.start, NONCE_LIMIT)
        end = unsigned("end", args.end, NONCE_LIMIT)
        if start > end:
            parser.error(f"--start ({start}) is above --end ({end})")
        search = [(start, end)]
    else:
        if args.start is not None or args.end is not None:
            parser.error("--resume takes its ranges from FILE: give no --start or --end")
        search = resumed_ranges(parser, args)
    # Checked here with vel-pow's own number grammar, so a worker never fails
    # on an operand we accepted.
    if not FLOAT.fullmatch(args.throttle.strip()):
        parser.error(f"--throttle must be a number, got {args.throttle!r}")
    args.throttle = args.throttle.strip()
    args.retries = unsigned("retries", args.retries, 1000)
    if not _SECONDS.fullmatch(args.metrics_linger.strip()):
        parser.error(f"--metrics-linger must be a number of seconds, got {args.metrics_linger!r}")
    args.metrics_linger = float(args.metrics_linger)
    cpus = sorted(os.sched_getaffinity(0))
    if args.workers is None:
        args.workers = len(cpus)
    else:
        args.workers = unsigned("workers", args.workers, 1 << 16)
        if args.workers == 0:
            parser.error("--workers must be at least 1")
    args.cpus = cpus
    args.parts = ranges.split_ranges(search, args.workers)
    binary = args.binary if args.binary is not None else shutil.which("vel-pow")
    if binary is None:
        parser.error("vel-pow is not on PATH; name it with --binary")
    if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
        parser.error(f"--binary {binary!r} is not an executable file")
    args.binary = binary
    args.version = VERSION
    if args.state is not None:
        try:  # a state file that cannot be kept is known before any work is done
            ranges.write_atomically(args.state, ranges.state_text(args.header, args.target, args.parts,
                                                                  args.solved.values()))
        except OSError as error:
            parser.error(f"--state {args.state}: cannot write: {error}")
    if args.metrics is not None:
        address = parse_address(args.metrics)
        if address is None:
            parser.error(f"--metrics must be HOST:PORT (a port from 0 to 65535), got {args.metrics!r}")
        try:
            args.metrics_server = make_metrics_server(address)
        except OSError as error:
            parser.error(f"--metrics {args.metrics.strip()}: cannot listen: {error}")
    return args


def resumed_ranges(parser, args):
    """The ranges --resume names; the solutions it lists are reported already."""
    name = "standard input" if args.resume == "-" else args.resume
    try:
        if args.resume == "-":
            text = sys.stdin.read()
        else:
            with open(args.resume, encoding="utf-8", errors="replace") as file:
                text = file.read()
        search, args.solved, keys = ranges.read_resume(text, NONCE_LIMIT)
    except OSError as error:
        parser.error(f"--resume {name}: cannot read: {error}")
    except ranges.ResumeError as error:
        parser.error(f"--resume {name}: {error}")
    for key in ("header", "target"):
        if key in keys and keys[key] != getattr(args, key).lower():
            parser.error(f"--resume {name} is the state of a search with another --{key}")
    if not search:
        parser.error(f"--resume {name}: no UNSEARCHED ranges: nothing is left to search")
    return search


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    supervisor = Supervisor(args)
    status = supervisor.run()
    try:
        sys.stdout.flush()
    except OSError:
        pass
    if supervisor.stop_reason == "output":
        # Keep the interpreter's own last flushes from failing again at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.dup2(devnull, sys.stderr.fileno())
    if supervisor.stop_reason == "signal":
        # Ending by the signal itself tells our parent (a shell, a service
        # manager) the truth about why we stopped.
        signal.signal(supervisor.stop_signal, signal.SIG_DFL)
        os.kill(os.getpid(), supervisor.stop_signal)
    return status


if __name__ == "__main__":
    sys.exit(main())
