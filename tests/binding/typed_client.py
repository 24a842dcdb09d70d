"""A node's use of the binding, checked by mypy --strict against the
package's own annotations (py.typed): a wrong return or parameter type in
the module fails the check here or there."""

from typing import Iterator, List, Optional, Tuple

import velpow
import velpow.scheduler


def check_chain(pairs: List[Tuple[bytes, bytes]], threads: Optional[int] = None) -> int:
    """The number of leading valid headers of a chain, read as it goes."""
    count = 0
    stream: Iterator[bool] = velpow.verify_imap(iter(pairs), threads=threads)
    for valid in stream:
        if not valid:
            break
        count += 1
    return count


def digests(headers: List[bytes]) -> List[bytes]:
    flags: int = velpow.LANES(min(4, velpow.max_lanes())) | velpow.PREFETCH_NTA
    with velpow.Context(flags) as ctx:
        lanes: int = ctx.lanes
        kernel: str = ctx.kernel
        assert lanes >= 1 and kernel
        leading: int = ctx.verify_many(headers, [b"\xff" * velpow.DIGEST_BYTES] * len(headers))
        assert leading == len(headers)
        return ctx.hash_many(headers)


def failure_place(headers: List[bytearray]) -> Tuple[Optional[int], Optional[List[bytes]]]:
    try:
        velpow.hash_many(headers, threads=2, flags=velpow.ONE_LANE)
    except velpow.Error as failure:
        status: Optional[int] = failure.status
        assert status is None or status < 0
        return failure.index, failure.digests
    return None, None


def main() -> None:
    header = bytes.fromhex("0000830e")
    digest: bytes = velpow.hash(memoryview(header))
    ok: bool = velpow.verify(header, digest) or velpow.below_target(digest, b"\xff" * 32)
    height: int = velpow.height(header)
    number: int = velpow.version_number()
    version: str = velpow.__version__
    streamed: List[bytes] = list(velpow.imap([header], threads=1))
    kept: int = velpow.scheduler.KEPT
    print(ok, height >= velpow.FORK_HEIGHT, number, version, streamed == digests([header]), kept,
          check_chain([(header, b"\xff" * 32)]), failure_place([bytearray(header), bytearray(3)]),
          velpow.strerror(-1))
    velpow.release()


if __name__ == "__main__":
    main()
