"""Talking to one `vel-pow grind` over its line protocol.

A grind writes "SOLVED <nonce> <digest>" lines and a final "EXHAUSTED" on
standard output, "HASHRATE <count>" (nonces hashed since its last such line)
and free-form notes on standard error, and takes "THROTTLE <fraction>" lines
on standard input. A Worker is the bookkeeping of one part of a search and of
the grind (or grinds, after retries) searching it; it never touches a process
itself, so a supervisor of its own can drive it from any event loop.
"""

import re
import signal

# What vel-pow makes of a control line: the longest it keeps, the white space
# it trims (Unicode's White_Space), the word and one space, and the range a
# throttle is clamped to. The suite checks each against the product's facts.
CONTROL_LINE_LIMIT = 4096
CONTROL_PREFIX = "THROTTLE "
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + \
    "\u2028\u2029\u202f\u205f\u3000"
THROTTLE_MIN = 0.05
THROTTLE_MAX = 1.0
HEADER_BYTES = 148
TARGET_BYTES = 32
NONCE_LIMIT = 1 << 32

# vel-pow's number grammar (Python's float() would also take "1_0").
FLOAT = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan)", re.IGNORECASE)


def control_line(line):
    """(number text, value) when vel-pow takes these bytes as a throttle, else None."""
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
    if not FLOAT.fullmatch(number):
        return None
    return number, float(number)


def effective_throttle(value):
    """The throttle vel-pow acts on for a requested one (NaN acts as the least)."""
    return min(max(value, THROTTLE_MIN), THROTTLE_MAX) if value == value else THROTTLE_MIN


def grind_command(binary, header, target, first, end, throttle, continuous):
    command = [binary, "grind", header, target, str(first), str(end), throttle]
    return command + ["1"] if continuous else command


def describe_status(status):
    """How a grind ended, for a line that says why its part is unfinished."""
    if status is None:
        return "is still running"
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = f"signal {-status}"
        return f"was ended by {name}"
    if status == 0:
        return "exited with status 0 before the end of its part"
    return f"exited with status {status}"


class Worker:
    """One part [first, end) of a search, and the grind searching it now."""

    def __init__(self, index, first, end, cpu=None):
        self.index = index
        self.first = first
        self.end = end
        self.cpu = cpu
        self.origin = first       # where the current grind started
        self.attempts = 0         # grinds started after a failure
        self.process = None
        self.open_streams = 0
        self.partial = {"out": b"", "err": b""}
        self.input = bytearray()  # lines waiting for the grind's stdin
        self.close_input = False  # close its stdin once `input` is out
        self.watching_input = False
        self.exhausted = False
        self.solved = False
        # Nonces [origin, reached) are known searched and their solutions
        # printed: a grind searches in increasing order, writes each SOLVED
        # line before the HASHRATE line of the same batch, and its HASHRATE
        # counts add up to the nonces evaluated.
        self.counted = 0          # over every grind of the part: a counter never goes down
        self.attempt_counted = 0  # by the current grind
        self.last_solved = None
        self.last_report = None
        self.rate = None
        self.status = None

    @property
    def part(self):
        return f"nonces [{self.first}, {self.end})"

    @property
    def reached(self):
        reached = self.origin + self.attempt_counted
        if self.last_solved is not None:
            reached = max(reached, self.last_solved + 1)
        return min(reached, self.end)

    @property
    def searched(self):
        return (self.end if self.exhausted else self.reached) - self.first

    @property
    def finished(self):
        return self.exhausted and self.status == 0

    @property
    def running(self):
        return self.process is not None and self.status is None

    def started(self, process, now):
        self.process = process
        self.status = None
        self.last_report = now

    def retry(self):
        """Makes ready for another grind, from the nonce this one reached."""
        self.origin = self.reached
        self.attempt_counted = 0
        self.attempts += 1
        self.process = None
        self.status = None
        self.rate = None
        self.exhausted = False
        self.partial = {"out": b"", "err": b""}
        self.input = bytearray()
        self.watching_input = False

    def on_result(self, line):
        """("solved", nonce) or ("exhausted", None) for a standard output
        line of the grind, or None for a line the protocol does not have."""
        fields = line.split()
        if len(fields) == 3 and fields[0] == "SOLVED" and fields[1].isdigit():
            self.last_solved = int(fields[1])
            return "solved", self.last_solved
        if line == "EXHAUSTED":
            self.exhausted = True
            return "exhausted", None
        return None

    def on_diagnostic(self, line, now):
        """Takes a HASHRATE line (True); any other line is a note (False).
        The rate is that report's count over the time since the last one."""
        fields = line.split()
        if not (len(fields) == 2 and fields[0] == "HASHRATE" and fields[1].isdigit()):
            return False
        count = int(fields[1])
        self.counted += count
        self.attempt_counted += count
        elapsed = now - self.last_report
        if elapsed > 0:
            self.rate = count / elapsed
        self.last_report = now
        return True
