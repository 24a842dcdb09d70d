"""The scheduler behind velpow.hash_many(headers, threads=N), velpow.imap()
and velpow.verify_imap(): a run of headers hashed in order by the calling
thread and helper threads, each with a context of its own.

The contract:

- Results come in input order and are those of one thread: the thread count
  changes speed only.
- `threads` is a speed request. The calling thread always works, and up to
  threads - 1 helper threads are started, none beyond the pieces there are to
  share. A helper whose thread or context cannot be had drops out, and a
  helper that fails inside a piece hands it back and drops out: the run
  finishes on the threads it has. Only the calling thread's own failures
  (its context, the input, a header) are errors.
- Only the calling thread reads the input, a piece at a time (PIECE_HEADERS
  headers rounded up to a whole number of the context's lanes; a legacy
  header weighs a whole piece), and never more than PIECES_PER_THREAD x
  threads pieces ahead of the results it has given: memory stays bounded
  whatever the length of the input.
- A failure (of the input, an item, a header, memory) is raised where its
  item falls, after every result before it, with `index`: the position of
  the first item that did not get its result. hash_many's failure also has
  `digests`, the digests before it. An exception raised by the input or by
  what is not a header is raised itself, with the two set on it. Nothing
  escapes a helper thread.
- A run stops at its end, at its first failure, when its iterator is closed
  or dropped, and at Ctrl-C: no piece is taken after that, and the stop
  returns once every helper has left its last call into the library.
- Helpers' contexts are kept for the next run with the same flags, at most
  KEPT of them (the CPUs this process may run on, less one, at least one):
  a run does not fault in a fresh 32 MiB per helper for legacy headers.
  velpow.release() frees them, and so does a run with other flags.
- fork(): in the child, a run begun before the fork raises Error at its next
  use, closing or dropping it returns at once, and the contexts kept before
  the fork are dropped unused; the child's own runs make theirs.
"""

from __future__ import annotations

import _thread
import atexit
import collections
import operator
import os
import threading
from typing import TYPE_CHECKING, Any, Callable, Deque, Generator, Generic, Iterable, Iterator, List, Optional, \
    Sequence, Tuple, TypeVar

from . import _ERR_FLAGS, _ERR_NOMEM, _OK, Context, Error, _as_bytes, _as_digest, _as_flags, _failure, _is_legacy, _thread_context

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer as Bytes

__all__ = ["hash_many", "imap", "verify_imap", "release_helpers", "PIECE_HEADERS", "PIECES_PER_THREAD", "KEPT"]

# Headers per call into the library: short enough that the interpreter sees
# a signal soon.
PIECE_HEADERS = 12
# Pieces a run holds between its input and its output, per thread.
PIECES_PER_THREAD = 2
KEPT = max(1, len(os.sched_getaffinity(0)) - 1)

Item = TypeVar("Item")
Result = TypeVar("Result")


def piece_size(lanes: int) -> int:
    """Headers per piece for a context of `lanes` lanes: the least multiple
    of it that is at least PIECE_HEADERS."""
    return -(-PIECE_HEADERS // lanes) * lanes


class Kind(Generic[Item, Result]):
    """What a run does with a piece, how it reads an item, and where an
    item's header is."""

    def __init__(self, run: Callable[[Context, Sequence[Item]], Tuple[List[Result], int, str]],
                 prepare: Callable[[Any], Item], header_of: Callable[[Item], bytes]) -> None:
        self.run, self.prepare, self.header_of = run, prepare, header_of


def _as_pair(pair: Any) -> Tuple[bytes, bytes]:
    try:
        header, target = pair
    except (TypeError, ValueError):
        raise TypeError(f"a (header, target) pair, not {type(pair).__name__}") from None
    return _as_bytes(header), _as_digest(target, "a target")


HASHES: Kind[bytes, bytes] = Kind(Context._hash_run, _as_bytes, lambda header: header)
VERIFICATIONS: Kind[Tuple[bytes, bytes], bool] = Kind(Context._verify_run, _as_pair, operator.itemgetter(0))


class _Kept:
    """The helpers' contexts between runs, all with one set of flags."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.flags = -1
        self.idle: List[Context] = []

    def take(self, flags: int) -> Context:
        with self.lock:
            if self.flags == flags and self.idle:
                return self.idle.pop()
        return Context(flags)

    def give(self, ctx: Context) -> None:
        dropped: List[Context] = []
        with self.lock:
            if ctx.flags != self.flags:
                dropped, self.idle, self.flags = self.idle, [], ctx.flags
            (self.idle if len(self.idle) < KEPT else dropped).append(ctx)
        for unused in dropped:
            unused.close()

    def clear(self) -> None:
        with self.lock:
            dropped, self.idle = self.idle, []
        for unused in dropped:
            unused.close()


_kept = _Kept()


def _forget_kept() -> None:
    # The parent's lock may have been held at the fork, and its contexts
    # are the parent's: the child starts afresh (the old ones are freed, in
    # the child's copy of memory, when collected).
    global _kept
    _kept = _Kept()


os.register_at_fork(after_in_child=_forget_kept)
atexit.register(lambda: _kept.clear())


def release_helpers() -> None:
    """Frees the helper contexts kept between runs (velpow.release() does
    this too)."""
    _kept.clear()


def _placed(error: BaseException, index: int) -> BaseException:
    """`error` with `index` on it (a library failure's text starts with it);
    an exception that takes no attribute is wrapped in Error."""
    if isinstance(error, Error):
        if error.index is None:
            # Flags the library refuses name no header.
            text = str(error) if error.status == _ERR_FLAGS else f"header {index}: {error}"
            error = type(error)(text, error.status, index)
        return error
    try:
        setattr(error, "index", index)
        setattr(error, "digests", None)
    except (AttributeError, TypeError):
        wrapped = Error(f"header {index}: {type(error).__name__}: {error}", None, index)
        wrapped.__cause__ = error
        return wrapped
    return error


class _Piece(Generic[Item, Result]):
    """Consecutive items of a run, hashed in one call into the library."""

    __slots__ = ("start", "items", "taken", "done", "results", "status", "detail", "error", "error_index")

    def __init__(self, start: int) -> None:
        self.start = start
        self.items: List[Item] = []
        self.taken = self.done = False
        self.results: List[Result] = []
        self.status, self.detail = _OK, ""
        # Raised after the results: what reading the input raised after
        # these items, or the calling thread's own failure in this piece.
        self.error: Optional[BaseException] = None
        self.error_index = start


class _Run(Generic[Item, Result]):
    """One run: the calling thread reads, hashes and gives results in
    results(); helpers take pieces in _help()."""

    def __init__(self, items: Iterable[Any], threads: int, flags: int, kind: Kind[Item, Result],
                 context: Optional[Context] = None) -> None:
        self.pid = os.getpid()
        self.source = items
        self.items: Optional[Iterator[Any]] = None
        self.threads, self.flags, self.kind, self.context = threads, flags, kind, context
        self.window = PIECES_PER_THREAD * threads
        self.cost = PIECE_HEADERS
        self.read = 0               # items read from the input
        self.given = 0              # results given
        self.ended = False          # the input is exhausted, or failed
        self.pieces: Deque[_Piece[Item, Result]] = collections.deque()  # from the first not yet given
        self.made = 0               # pieces made
        self.helpers = 0            # helper threads started
        self.may_start = threads > 1
        self.stopped = False
        self.stop_after: Optional[int] = None  # the start of the first piece that failed
        self.alive: List[Any] = []  # a lock per helper that began, held until it ends
        self.cond = threading.Condition(threading.Lock())

    # The calling thread.

    def results(self) -> Generator[Result, None, None]:
        try:
            self._in_this_process()
            try:
                ctx = self.context or _thread_context(self.flags)
            except Error as failure:
                raise _placed(failure, 0) from failure
            self.cost = piece_size(ctx.lanes)
            while True:
                self._fill()
                piece = self._next_done(ctx)
                if piece is None:
                    return
                for result in piece.results:
                    self.given += 1
                    yield result
                    self._in_this_process()
                if piece.status != _OK:
                    raise _failure(piece.status, piece.detail, piece.start + len(piece.results))
                if piece.error is not None:
                    raise _placed(piece.error, piece.error_index)
        finally:
            self._stop()

    def _in_this_process(self) -> None:
        if os.getpid() != self.pid:
            raise Error(f"header {self.given}: this run began in process {self.pid}, before a fork(); "
                        f"start another in this process", None, self.given)

    def _fill(self) -> None:
        """Reads the input until the window is full or the input ends."""
        while not self.ended and len(self.pieces) < self.window:
            piece: _Piece[Item, Result] = _Piece(self.read)
            cost = 0
            try:
                if self.items is None:
                    self.items = iter(self.source)
                while cost < self.cost:
                    item = self.kind.prepare(next(self.items))
                    piece.items.append(item)
                    self.read += 1
                    cost += self.cost if _is_legacy(self.kind.header_of(item)) else 1
            except StopIteration:
                self.ended = True
            except Exception as error:  # raised where the results reach it
                piece.error, piece.error_index = error, self.read
                self.ended = True
            with self.cond:
                if piece.items or piece.error is not None:
                    self.pieces.append(piece)
                    self.made += 1
                self.cond.notify_all()
            self._start_helper()

    def _start_helper(self) -> None:
        # Never more helpers than pieces beyond the calling thread's one.
        # threading.Thread.start() would wait for the new thread to report
        # in, forever when it fails for memory before it does; this start
        # returns once the thread exists, and the run waits only for helpers
        # that have begun. A thread that cannot be had is a speed lost.
        if not self.may_start or self.helpers >= min(self.threads - 1, self.made - 1):
            return
        self.helpers += 1
        try:
            _thread.start_new_thread(self._help, ())
        except Exception:
            self.may_start = False

    def _next_done(self, ctx: Context) -> Optional[_Piece[Item, Result]]:
        """The first piece whose results are not yet given, once done; this
        thread hashes the next untaken piece while that one is not."""
        with self.cond:
            while self.pieces:
                first = self.pieces[0]
                if first.done:
                    return self.pieces.popleft()
                piece = self._take()
                if piece is None:
                    self.cond.wait()
                    continue
                self.cond.release()
                try:
                    try:
                        results, status, detail = self.kind.run(ctx, piece.items) if piece.items else ([], _OK, "")
                    except MemoryError:
                        piece.error, piece.error_index = _failure(_ERR_NOMEM), piece.start
                        results, status, detail = [], _OK, ""
                    except Exception as error:
                        piece.error, piece.error_index = error, piece.start
                        results, status, detail = [], _OK, ""
                    self._finish(piece, results, status, detail)
                finally:
                    self.cond.acquire()
        return None

    def _stop(self) -> None:
        """No piece is taken after this; returns once every helper has left
        the library. In a child of fork() the helpers are the parent's: it
        returns at once, touching no lock they may have held."""
        if os.getpid() != self.pid:
            return
        with self.cond:
            self.stopped = True
            self.cond.notify_all()
            alive = list(self.alive)
        for lock in alive:
            lock.acquire()

    # Every thread.

    def _take(self) -> Optional[_Piece[Item, Result]]:
        """The first untaken piece, with the lock held; None when there is
        none to take now."""
        if self.stopped:
            return None
        for piece in self.pieces:
            if self.stop_after is not None and piece.start > self.stop_after:
                return None
            if not piece.taken:
                piece.taken = True
                return piece
        return None

    def _finish(self, piece: _Piece[Item, Result], results: List[Result], status: int, detail: str) -> None:
        with self.cond:
            piece.results, piece.status, piece.detail = results, status, detail
            piece.done = True
            failed = status != _OK or piece.error is not None
            if failed and (self.stop_after is None or piece.start < self.stop_after):
                self.stop_after = piece.start
            self.cond.notify_all()

    # A helper thread.

    def _help(self) -> None:
        try:
            alive = _thread.allocate_lock()
            alive.acquire()
            with self.cond:
                if self.stopped:
                    return  # late: the run ended without it
                self.alive.append(alive)
            try:
                self._help_with_context()
            finally:
                alive.release()
        except BaseException:  # noqa: B036 - a helper is a speed request: what ends it, ends it alone
            pass

    def _help_with_context(self) -> None:
        try:
            ctx = _kept.take(self.flags)
        except Exception:
            return
        piece = None
        try:
            while (piece := self._wait_for_piece()) is not None:
                self._finish(piece, *self.kind.run(ctx, piece.items))
                piece = None
        except BaseException:
            if piece is not None:
                with self.cond:
                    if not piece.done:
                        piece.taken = False  # the calling thread hashes it
                    self.cond.notify_all()
            ctx.close()
            raise
        _kept.give(ctx)

    def _wait_for_piece(self) -> Optional[_Piece[Item, Result]]:
        """The next piece for a helper, once there is one; None when the run
        is stopped, or its input ended with every piece taken."""
        with self.cond:
            while (piece := self._take()) is None:
                if self.stopped or (self.ended and all(p.taken for p in self.pieces)):
                    return None
                self.cond.wait()
            return piece


def collect(items: Iterable[Any], threads: int, flags: int, kind: Kind[Item, Result],
            context: Optional[Context] = None) -> List[Result]:
    """A run's results as a list; a failure with an index carries those
    before it as `digests`."""
    results = _Run(items, threads, flags, kind, context).results()
    done: List[Result] = []
    try:
        for result in results:
            done.append(result)
    except BaseException as failure:
        if getattr(failure, "index", None) is not None:
            setattr(failure, "digests", done)
        raise
    finally:
        results.close()  # its helpers end now, whatever interrupted this loop
    return done


def _as_threads(threads: Optional[int]) -> int:
    if threads is None:
        return len(os.sched_getaffinity(0))
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads is an int, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return threads


def hash_many(headers: Iterable[Bytes], threads: Optional[int] = None, flags: int = 0) -> List[bytes]:
    """The digests of `headers` (any iterable) in order, over up to `threads`
    threads (default: one per CPU this process may run on): this one, with
    its kept context, and helper threads started for the call. `threads` is
    a speed request: a helper that cannot be had drops out. A failure names
    the first header without its digest by `index` and carries the digests
    before it as `digests`, whatever failed (a header, the input, memory)."""
    return collect(headers, _as_threads(threads), _as_flags(flags), HASHES)


def imap(headers: Iterable[Bytes], threads: Optional[int] = None, flags: int = 0) -> Generator[bytes, None, None]:
    """The digests of `headers` as an iterator, in order, for runs of any
    length: `headers` is read as the digests are taken, and the threads work
    at most a few pieces ahead of them, so memory stays bounded: about
    2 x threads pieces of about 12 headers and their digests, besides a
    context per thread (see velpow.Context). A failure is raised where its
    header falls, after the digests before it, with `index` set. Helper
    threads end when the iteration ends or the iterator is closed."""
    return _Run(headers, _as_threads(threads), _as_flags(flags), HASHES).results()


def verify_imap(pairs: Iterable[Tuple[Bytes, Bytes]], threads: Optional[int] = None,
                flags: int = 0) -> Generator[bool, None, None]:
    """For each (header, target) of `pairs`, in order, True when the
    header's digest is strictly below its target (32 bytes, big-endian),
    else False; read and hashed as imap() does, so a node checking a chain
    can stop at the first False and have hashed little past it."""
    return _Run(pairs, _as_threads(threads), _as_flags(flags), VERIFICATIONS).results()
