"""The figures of a search as people read them: the summed rate, the status
line a terminal shows in place, and the summary line a search ends with."""


def running_rate(workers):
    """Hashes per second summed over the workers still running, or None until
    each of them has reported: a partial sum would understate the rate."""
    rates = [w.rate for w in workers if w.open_streams]
    if not rates or None in rates:
        return None
    return sum(rates)


def clock(seconds):
    seconds = int(seconds)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def _solutions(count):
    return f"{count} solution{'' if count == 1 else 's'}"


def status_text(figures, width):
    """One status line, cut to `width` columns less one so that it never wraps
    (a wrapped line could not be rewritten in place); width 0 is unknown."""
    rate = figures["rate"]
    length = figures["length"]
    left = "time left unknown"
    if rate:
        # From the nonces still to search: hashes counted can exceed them.
        left = f"about {clock(max(0, length - figures['searched']) / rate)} left"
    parts = [f"searched {100 * figures['searched_ratio']:.1f}% of {length} nonces",
             "rate unknown" if rate is None else f"{round(rate)} hashes/s",
             _solutions(figures["solutions"]), f"{clock(figures['elapsed'])} elapsed", left]
    text = ", ".join(parts)
    return text[:width - 1] if width > 1 else text


def summary_text(figures):
    """The last line of a search: its average rate over its whole time, from
    the nonces it searched (a short part can end before its first report)."""
    elapsed = figures["elapsed"]
    average = figures["searched"] / elapsed if elapsed > 0 else 0.0
    return (f"searched {100 * figures['searched_ratio']:.1f}% of {figures['length']} nonces in "
            f"{clock(elapsed)}, {round(average)} hashes/s on average, {_solutions(figures['solutions'])}")
