"""The parts of a search, what a run left unsearched, and the state file.

An unfinished run names what is left as "UNSEARCHED <a> <b>" lines on its
standard error; the state file (--state) holds the same lines for every part,
kept current while the search runs, with the solutions already reported.
Either one, given to --resume, is the next run's set of ranges.
"""

import os
import re

STATE_TITLE = "# vel-pow-controller state: search on with --resume FILE"
_UNSEARCHED = re.compile(r"UNSEARCHED ([0-9]+) ([0-9]+)")
_SOLVED = re.compile(r"SOLVED ([0-9]+) ([0-9a-fA-F]+)")
_KEYED = re.compile(r"(header|target) ([0-9a-fA-F]+)")


def split_range(start, end, workers):
    """Contiguous parts of [start, end), as equal as whole nonces allow.

    Never more parts than nonces (an idle worker would only cost a process),
    but always at least one, so an empty range still ends with EXHAUSTED.
    """
    length = end - start
    count = max(1, min(workers, length))
    return [(start + i * length // count, start + (i + 1) * length // count) for i in range(count)]


def split_ranges(ranges, workers):
    """Parts for several ranges, `workers` of them where the nonces allow.

    Each range gets at least one part; the other workers go one at a time to
    the range whose parts are then the longest. With more ranges than workers
    each range is one part, and parts wait for a free worker.
    """
    if len(ranges) <= 1:
        start, end = ranges[0] if ranges else (0, 0)
        return split_range(start, end, workers)
    shares = [1] * len(ranges)
    for _ in range(workers - len(ranges)):
        longest = max(range(len(ranges)), key=lambda i: (ranges[i][1] - ranges[i][0]) / shares[i])
        if (ranges[longest][1] - ranges[longest][0]) <= shares[longest]:
            break  # no part may be shorter than one nonce
        shares[longest] += 1
    return [part for (start, end), share in zip(ranges, shares) for part in split_range(start, end, share)]


class ResumeError(ValueError):
    pass


def read_resume(text, limit):
    """What an earlier run's output or state file says is left.

    Returns (ranges, solved, keys): the UNSEARCHED ranges sorted and merged
    (a range named twice is searched once), the nonces of the SOLVED lines
    (reported already: never again), and the header and target a state file
    names. Other lines (a run's notes) are skipped.
    """
    ranges, solved, keys = [], {}, {}
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if found := _UNSEARCHED.fullmatch(line):
            first, end = int(found.group(1)), int(found.group(2))
            if first > end or end > limit:
                raise ResumeError(f"line {number}: {line!r} is not a range of nonces below {limit}")
            if first < end:
                ranges.append((first, end))
        elif found := _SOLVED.fullmatch(line):
            solved[int(found.group(1))] = line
        elif found := _KEYED.fullmatch(line):
            keys[found.group(1)] = found.group(2).lower()
    merged = []
    for first, end in sorted(ranges):
        if merged and first <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((first, end))
    return merged, solved, keys


def state_text(header, target, unsearched, solved_lines):
    lines = [STATE_TITLE, f"header {header}", f"target {target}"]
    lines += [f"UNSEARCHED {first} {end}" for first, end in unsearched if first < end]
    return "\n".join(lines + list(solved_lines)) + "\n"


def write_atomically(path, text, renamed=None):
    """Replaces the file at `path` by `text` whole: a crash at any moment
    leaves either the old or the new file, never a mixture or nothing.

    The slow part (the new file's bytes to disk) comes before the rename;
    `renamed`, if given, is called right after it, before the rename itself
    is made durable: what it does follows the new file within microseconds.
    """
    folder = os.path.dirname(os.path.abspath(path))
    temporary = f"{path}.{os.getpid()}.tmp"
    try:
        with open(temporary, "w", encoding="ascii") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    if renamed is not None:
        renamed()
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)  # the rename itself, on disk
    finally:
        os.close(descriptor)
