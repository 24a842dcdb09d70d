"""How hash_many scales from one thread to two over legacy headers, the
helper's context kept between calls (as the scheduler does) and made afresh
for each call (velpow.release() before it). Run on an idle machine:

    VELPOW_LIBRARY=build/libvelpow.so PYTHONPATH=python python3 tests/binding/scaling.py [headers] [rounds]

Prints the median of each ratio over the rounds, each round timing the
three ways back to back."""

import statistics
import sys
import time

import velpow


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 16
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    headers = [(33549 - n).to_bytes(4, "big") + bytes(76) for n in range(count)]
    velpow.hash_many(headers, threads=2)  # every context made and its memory faulted in once
    kept, fresh = [], []
    for _ in range(rounds):
        one = timed(lambda: velpow.hash_many(headers, threads=1))
        two = timed(lambda: velpow.hash_many(headers, threads=2))
        velpow.scheduler.release_helpers()
        two_fresh = timed(lambda: velpow.hash_many(headers, threads=2))
        kept.append(one / two)
        fresh.append(one / two_fresh)
    print(f"{count} legacy headers, {rounds} rounds: threads=2 / threads=1 speed, median "
          f"{statistics.median(kept):.2f} (helper context kept), {statistics.median(fresh):.2f} (made per call); "
          f"kept: {', '.join(f'{r:.2f}' for r in kept)}")


if __name__ == "__main__":
    main()
