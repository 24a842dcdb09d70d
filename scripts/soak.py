"""Soak: a continuous two-lane grind driven like a busy controlling program.

Every nonce solves (the target is all ff), so each hash the grind does shows
up as one SOLVED line: the HASHRATE counts can be checked against an exact
count. Meanwhile THROTTLE lines go in several times a second, mixed with
garbage and very long lines. Checked at the end:

- resident memory stays flat (after the first minute, within a small margin);
- a HASHRATE line arrives about every second, two at the lowest throttle (no
  gap over 3 s);
- the control thread's CPU time stays small against the main thread's;
- the HASHRATE counts add up: their sum never exceeds the SOLVED count, and
  falls short of it by no more than the hashes of the last report interval.
"""

import argparse
import os
import random
import selectors
import signal
import subprocess
import sys
import time

HEADER = "0000830e" + "00" * 144
TARGET = "ff" * 32


def thread_cpu_seconds(pid, name=None):
    """CPU seconds of the process's threads named `name`, or of its main
    thread when no name is given."""
    total = 0
    ticks = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except FileNotFoundError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if comm == name or (name is None and int(tid) == pid):
            total += (int(fields[11]) + int(fields[12])) / ticks
    return total


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def control_lines(rng):
    """One burst of what a careless controller might write."""
    choice = rng.random()
    if choice < 0.6:
        return f"THROTTLE {rng.choice(['0.05', '0.2', '0.5', '1', '1.0', '2', '-1', 'nan', '0.75'])}\n"
    if choice < 0.8:
        return rng.choice(["garbage\n", "THROTTLE\n", "throttle 0.5\n", "\xff\xfe\n", "\n", "THROTTLE 0.5 extra\n"])
    return "THROTTLE 0.5" + "x" * rng.randint(5_000, 200_000) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--rate", type=float, default=5, help="control writes per second")
    args = parser.parse_args()

    env = dict(os.environ, VESKA_LANES="2")
    child = subprocess.Popen([args.binary, "grind", HEADER, TARGET, "0", "4294967296", "1", "true"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    os.set_blocking(child.stdout.fileno(), False)
    os.set_blocking(child.stderr.fileno(), False)
    selector = selectors.DefaultSelector()
    selector.register(child.stdout, selectors.EVENT_READ, "out")
    selector.register(child.stderr, selectors.EVENT_READ, "err")

    rng = random.Random(20261215)
    pending = {"out": b"", "err": b""}
    solved = 0
    reports = []  # (time, count)

    def take(stream, data):
        nonlocal solved
        *lines, pending[stream] = (pending[stream] + data).split(b"\n")
        for line in lines:
            if stream == "out":
                if not line.startswith(b"SOLVED "):
                    raise SystemExit(f"unexpected output line: {line[:80]!r}")
                solved += 1
            elif line.startswith(b"HASHRATE "):
                reports.append((time.monotonic() - start, int(line.split()[1])))
            else:
                raise SystemExit(f"unexpected error line: {line[:200]!r}")
    rss = []      # (time, KiB)
    start = time.monotonic()
    next_write = start
    next_sample = start
    written = 0
    try:
        while time.monotonic() - start < args.seconds:
            now = time.monotonic()
            if now >= next_write:
                text = control_lines(rng).encode("utf-8", "surrogateescape")
                child.stdin.write(text)
                child.stdin.flush()
                written += len(text)
                next_write = now + 1 / args.rate
            if now >= next_sample:
                rss.append((now - start, resident_kib(child.pid)))
                next_sample = now + 5
            for key, _ in selector.select(timeout=max(0.0, min(next_write, next_sample) - time.monotonic())):
                chunk = key.fileobj.read()
                if not chunk:
                    raise SystemExit(f"grind closed its {key.data} early, status {child.wait()}")
                take(key.data, chunk)
        control_cpu = thread_cpu_seconds(child.pid, "vel-pow-control")
        main_cpu = thread_cpu_seconds(child.pid)
        final_rss = resident_kib(child.pid)
    finally:
        child.send_signal(signal.SIGTERM)
        child.wait()
    # Every SOLVED line of a counted hash was written before the HASHRATE line
    # that counted it: with both pipes drained, the comparison is exact.
    for stream, pipe in (("out", child.stdout), ("err", child.stderr)):
        os.set_blocking(pipe.fileno(), True)
        take(stream, pipe.read())
    failures = []
    gaps = [b[0] - a[0] for a, b in zip(reports, reports[1:])]
    counted = sum(count for _, count in reports)
    last = reports[-1][1] if reports else 0
    warm = [kib for t, kib in rss if t >= 60] or [kib for _, kib in rss]
    growth = max(warm) - min(warm)
    print(f"ran {time.monotonic() - start:.0f} s, wrote {written} control bytes at {args.rate}/s")
    print(f"SOLVED lines {solved}, HASHRATE lines {len(reports)} summing {counted}")
    print(f"HASHRATE gaps: min {min(gaps):.2f} s, max {max(gaps):.2f} s" if gaps else "no HASHRATE gaps")
    print(f"resident KiB: first {rss[0][1]}, after the first minute {min(warm)}..{max(warm)}, at the end {final_rss}")
    print(f"CPU seconds: main thread {main_cpu:.1f}, control thread {control_cpu:.2f}")
    if counted > solved:
        failures.append("HASHRATE counted more hashes than were solved")
    if solved - counted > 2 * max(last, 1) + 2:
        failures.append(f"{solved - counted} hashes never reported, more than an interval's worth")
    if gaps and max(gaps) > 3:
        failures.append("a HASHRATE gap over 3 s")
    # A report follows the pause after a batch, and a pause lasts up to a
    # second: at low throttles reports come every one to two seconds.
    if len(reports) < (args.seconds - 2) / 2.5:
        failures.append("fewer HASHRATE lines than one every two seconds or so")
    if growth > 1024:
        failures.append(f"resident memory grew by {growth} KiB after the first minute")
    if control_cpu > 0.05 * max(main_cpu, 1):
        failures.append("the control thread used over 5% of the main thread's CPU time")
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    print("soak passed" if not failures else "soak failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
