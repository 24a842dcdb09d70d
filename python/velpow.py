"""The vel-pow proof-of-work digest, through libvelpow.

    >>> import velpow
    >>> velpow.hash(bytes.fromhex("0000830e")).hex()
    'b664be289ae4570502864f786fdc7049fa81c5555686d60c8fe25f3d789ff6eb'

Below FORK_HEIGHT (bytes 0 to 3 of a header, big-endian) the digest is the
legacy Argon2id hash, from it on the sandglass hash; height() reads it
without hashing. verify() hashes a header and says whether its digest is
below a target.

A Context holds one thread's scratch (a 512 KiB word table per lane in
4 MiB more of address space, about 2 MiB of it resident, and 32 MiB more
once a legacy header is hashed, or from the start with RESERVE_LEGACY) and
is reused by every call made with it; it serves one call at a time. ctypes
releases the GIL while the library hashes, so threads with a context each
run in parallel: hash_many(headers, threads=N) does that, and imap() and
verify_imap() do it for runs of any length, reading their input as they go.

Memory. The module-level calls keep one context for the thread that makes
them, made at its first call and replaced when a call asks for other flags;
release() frees it, and so does the thread's end. The helper threads of a
batch are started for it, make a context each and free it before the call
returns (or, for imap() and verify_imap(), before the iteration ends).

Headers are any bytes-like objects. Batches run in short pieces, so Ctrl-C
stops one within about half a second, its helper threads included.

The library is found by the file named in VELPOW_LIBRARY when that is set,
else next to this module, else by its soname through the system's loader.
"""

import _thread
import collections
import ctypes
import operator
import os
import threading

__all__ = [
    "Context", "Error", "InputError", "OutOfMemoryError", "hash", "hash_many", "imap", "verify", "verify_imap",
    "height", "below_target", "release", "DIGEST_BYTES", "FORK_HEIGHT", "PREFETCH_DEFAULT", "PREFETCH_NONE", "PREFETCH_T0",
    "PREFETCH_T1", "PREFETCH_NTA", "BMI2", "ONE_LANE", "RESERVE_LEGACY",
]

SONAME = "libvelpow.so.1"

PREFETCH_DEFAULT = 0x0
PREFETCH_NONE = 0x1
PREFETCH_T0 = 0x2
PREFETCH_T1 = 0x3
PREFETCH_NTA = 0x4
BMI2 = 0x8
ONE_LANE = 0x10
RESERVE_LEGACY = 0x20

_OK = 0
_ERR_NULL = -1
_ERR_SHORT_HEADER = -2
_ERR_FLAGS = -3
_ERR_NOMEM = -4
_ERR_ARGON2 = -5
_ERR_OVERLAP = -7

# Pieces a streamed run holds between its input and its output, per thread.
_PIECES_PER_THREAD = 2


class Error(Exception):
    """A failure reported by libvelpow, with the library's text. `status` is
    the library's status code; for a batch, `index` is the position of the
    failing header in the whole batch and `digests` the digests of the headers
    before it, else both are None."""

    def __init__(self, message, status=None, index=None, digests=None):
        super().__init__(message)
        self.status = status
        self.index = index
        self.digests = digests


class InputError(Error, ValueError):
    """Input the library refuses: a header shorter than 4 bytes, a digest or
    target that is not 32 bytes, unknown flags."""


class OutOfMemoryError(Error, MemoryError):
    """The memory a context needs could not be had."""


def _load():
    explicit = os.environ.get("VELPOW_LIBRARY")
    try:
        if explicit:
            return ctypes.CDLL(explicit)
        beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
        if os.path.exists(beside):
            return ctypes.CDLL(beside)
        return ctypes.CDLL(SONAME)
    except OSError as failure:
        where = f"VELPOW_LIBRARY={explicit}" if explicit else SONAME
        raise ImportError(
            f"velpow needs {SONAME}: cannot load {where} ({failure}): install the libvelpow1 package or the "
            f"project (cmake --install runs ldconfig), or set VELPOW_LIBRARY to the path of {SONAME}") from failure


_lib = _load()
_ctx_p = ctypes.c_void_p
_size_p = ctypes.POINTER(ctypes.c_size_t)
_headers_p = ctypes.POINTER(ctypes.c_char_p)
_signatures = {
    "velpow_version_string": (ctypes.c_char_p, []),
    "velpow_digest_bytes": (ctypes.c_size_t, []),
    "velpow_fork_height": (ctypes.c_uint32, []),
    "velpow_strerror": (ctypes.c_char_p, [ctypes.c_int]),
    "velpow_ctx_new": (ctypes.c_int, [ctypes.POINTER(_ctx_p), ctypes.c_uint32]),
    "velpow_ctx_free": (None, [_ctx_p]),
    "velpow_ctx_kernel": (ctypes.c_char_p, [_ctx_p]),
    "velpow_ctx_lanes": (ctypes.c_size_t, [_ctx_p]),
    "velpow_ctx_error": (ctypes.c_char_p, [_ctx_p]),
    "velpow_hash": (ctypes.c_int, [_ctx_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p]),
    "velpow_hash_many": (ctypes.c_int, [_ctx_p, _headers_p, _size_p, ctypes.c_size_t, ctypes.c_char_p, _size_p]),
    "velpow_verify": (ctypes.c_int, [_ctx_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                     ctypes.POINTER(ctypes.c_int)]),
    "velpow_verify_many": (ctypes.c_int, [_ctx_p, _headers_p, _size_p, ctypes.c_char_p, ctypes.c_size_t,
                                          _size_p]),
    "velpow_header_height": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_uint32),
                                            ctypes.POINTER(ctypes.c_int)]),
    "velpow_below_target": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
}
for _name, (_restype, _argtypes) in _signatures.items():
    getattr(_lib, _name).restype = _restype
    getattr(_lib, _name).argtypes = _argtypes
del _name, _restype, _argtypes

__version__ = _lib.velpow_version_string().decode()
DIGEST_BYTES = _lib.velpow_digest_bytes()
FORK_HEIGHT = _lib.velpow_fork_height()
# Headers per call into the library within a batch: short enough that the
# interpreter sees a signal soon, and rounded up to a whole number of the
# context's batches (the least multiple of its lane count of at least this).
_PIECE_HEADERS = 12


def _piece_cost(lanes):
    return -(-_PIECE_HEADERS // lanes) * lanes


def _failure(status, detail="", index=None, digests=None):
    """The exception for a status: the library's detail when it has one (the
    Argon2 reason after the status's own text), the header's index first."""
    text = _lib.velpow_strerror(status).decode()
    if detail:
        text = f"{text}: {detail}" if status == _ERR_ARGON2 else detail
    if index is not None:
        text = f"header {index}: {text}"
    if status in (_ERR_SHORT_HEADER, _ERR_FLAGS, _ERR_NULL, _ERR_OVERLAP):
        kind = InputError
    elif status == _ERR_NOMEM:
        kind = OutOfMemoryError
    else:
        kind = Error
    return kind(text, status, index, digests)


def _as_bytes(value, what="a header"):
    if isinstance(value, bytes):
        return value
    try:
        view = memoryview(value)
    except TypeError:
        raise TypeError(f"{what} is a bytes-like object, not {type(value).__name__}") from None
    with view:
        return view.tobytes()


def _as_digest(value, what):
    value = _as_bytes(value, what)
    if len(value) != DIGEST_BYTES:
        raise InputError(f"{what} must be {DIGEST_BYTES} bytes, not {len(value)}")
    return value


def _as_flags(flags):
    if isinstance(flags, bool):
        raise TypeError("flags are an int, not bool")
    try:
        flags = operator.index(flags)
    except TypeError:
        raise TypeError(f"flags are an int, not {type(flags).__name__}") from None
    if not 0 <= flags <= 0xFFFFFFFF:
        raise ValueError(f"flags must be within 0 to 0xffffffff, not {flags:#x}")
    return flags


def _is_legacy(header):
    legacy = ctypes.c_int()
    status = _lib.velpow_header_height(header, len(header), None, ctypes.byref(legacy))
    return status == _OK and legacy.value == 1


def _arrays(headers):
    """The headers as the library takes a batch: their pointers and lengths."""
    return (ctypes.c_char_p * len(headers))(*headers), (ctypes.c_size_t * len(headers))(*map(len, headers))


def _as_threads(threads):
    if threads is None:
        return len(os.sched_getaffinity(0))
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads is an int, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return threads


class Context:
    """One thread's scratch and settings; flags choose speed and memory, never
    a digest. A context serves one call at a time and cannot be copied."""

    def __init__(self, flags=0):
        if getattr(self, "_handle", None) is not None:
            raise Error("context is already made: close() it first, or make another")
        self._handle = None
        self._lock = threading.Lock()
        flags = _as_flags(flags)
        handle = _ctx_p()
        status = _lib.velpow_ctx_new(ctypes.byref(handle), flags)
        if status == _ERR_FLAGS:
            raise InputError(f"{_lib.velpow_strerror(status).decode()}: {flags:#x}", status)
        if status != _OK:
            raise _failure(status)
        self._handle = handle
        self.flags = flags

    def __reduce_ex__(self, protocol):
        """Refused: a copy would be a second owner of the native context."""
        raise TypeError("a velpow.Context cannot be copied or pickled; make another")

    def _live(self):
        if self._handle is None:
            raise Error("context is closed")
        return self._handle

    @property
    def kernel(self):
        """The one-lane sandglass kernel this context runs, e.g. 't0_plain'."""
        with self._lock:
            return _lib.velpow_ctx_kernel(self._live()).decode()

    @property
    def lanes(self):
        """How many sandglass headers a batch hashes side by side: 1 with
        ONE_LANE, else 2 or more."""
        with self._lock:
            return _lib.velpow_ctx_lanes(self._live())

    def _call(self, function, *args):
        """One call into the library with this context: its status, and the
        context's detail of a failure."""
        with self._lock:
            handle = self._live()
            status = function(handle, *args)
            return status, _lib.velpow_ctx_error(handle).decode() if status != _OK else ""

    def hash(self, header):
        """The 32-byte digest of `header` (at least 4 bytes)."""
        header = _as_bytes(header)
        digest = ctypes.create_string_buffer(DIGEST_BYTES)
        status, detail = self._call(_lib.velpow_hash, header, len(header), digest)
        if status != _OK:
            raise _failure(status, detail)
        return digest.raw

    def verify(self, header, target):
        """True when the digest of `header` is strictly below `target` (32
        bytes, big-endian)."""
        header = _as_bytes(header)
        target = _as_digest(target, "a target")
        valid = ctypes.c_int()
        status, detail = self._call(_lib.velpow_verify, header, len(header), target, ctypes.byref(valid))
        if status != _OK:
            raise _failure(status, detail)
        return valid.value == 1

    def hash_many(self, headers):
        """The digests of `headers` in order, sandglass headers side by side,
        all in this thread. A failure names the first failing header by its
        index and carries the digests before it."""
        self._live()
        return _collect(_Run(headers, 1, self.flags, _HASHES, self).results())

    def _hash_run(self, headers):
        """The digests of `headers` that one call into the library completed,
        its status and the failure's detail."""
        n = len(headers)
        out = ctypes.create_string_buffer(DIGEST_BYTES * n)
        completed = ctypes.c_size_t()
        status, detail = self._call(_lib.velpow_hash_many, *_arrays(headers), n, out, ctypes.byref(completed))
        raw = out.raw
        return [raw[i * DIGEST_BYTES:(i + 1) * DIGEST_BYTES] for i in range(completed.value)], status, detail

    def _verify_run(self, pairs):
        """The verdicts of `pairs` in order, the status and the failure's
        detail: velpow_verify_many stops at the first header that misses its
        target, so the run resumes after it."""
        verdicts = []
        while pairs:
            valid = ctypes.c_size_t()
            status, detail = self._call(_lib.velpow_verify_many, *_arrays([header for header, _ in pairs]),
                                        b"".join(target for _, target in pairs), len(pairs), ctypes.byref(valid))
            verdicts += [True] * valid.value
            if status != _OK or valid.value == len(pairs):
                return verdicts, status, detail
            verdicts.append(False)
            pairs = pairs[valid.value + 1:]
        return verdicts, _OK, ""

    def close(self):
        """Releases the scratch now rather than when the object is collected;
        every later call raises Error."""
        with self._lock:
            if self._handle is not None:
                _lib.velpow_ctx_free(self._handle)
                self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle is not None:
            self._handle = None
            _lib.velpow_ctx_free(handle)


_local = threading.local()


def _thread_context(flags):
    """This thread's one context, made at its first use and kept; a call
    with other flags replaces it (the old one is freed at once, unless a run
    in progress on this thread still uses it, then when that run ends)."""
    ctx = getattr(_local, "context", None)
    if ctx is not None and ctx.flags == flags:
        return ctx
    ctx = None
    release()
    ctx = _local.context = Context(flags)
    return ctx


def release():
    """Frees the context that the module-level calls keep for this thread
    (a later call makes another): at once, or when the run in progress on
    this thread that uses it ends. The end of the thread frees it too."""
    _local.context = None


def _as_pair(pair):
    try:
        header, target = pair
    except (TypeError, ValueError):
        raise TypeError(f"a (header, target) pair, not {type(pair).__name__}") from None
    return _as_bytes(header), _as_digest(target, "a target")


# What a run does with each piece, how it reads an item, and where an item's
# header is.
_HASHES = (Context._hash_run, _as_bytes, lambda header: header)
_VERIFICATIONS = (Context._verify_run, _as_pair, operator.itemgetter(0))


class _Piece:
    """Consecutive items of a run, hashed in one call into the library."""

    __slots__ = ("start", "items", "taken", "done", "results", "status", "detail", "error")

    def __init__(self, start):
        self.start = start
        self.items = []
        self.taken = self.done = False
        self.results, self.status, self.detail = [], _OK, ""
        self.error = None  # what reading the input raised after these items


class _Run:
    """A run of items hashed in pieces by the thread that reads its results
    and up to `threads - 1` helper threads started for it, each with a
    context of its own. Only the reading thread reads the input, a piece at
    a time, and never more than a window of pieces ahead of the results it
    has given; it hashes the next untaken piece itself while it waits. Once
    a piece fails, none after it is taken."""

    def __init__(self, items, threads, flags, kind, context=None):
        self.items = iter(items)
        self.threads = threads
        self.flags = flags
        self.run, self.prepare, self.header_of = kind
        self.context = context  # the reading thread's, when given
        self.window = _PIECES_PER_THREAD * threads
        self.read = 0             # items read from the input
        self.ended = False        # the input is exhausted, or failed
        self.pieces = collections.deque()  # from the first whose results are not yet given
        self.made = 0             # pieces made
        self.helpers = 0          # helper threads started
        self.working = 0          # helpers that have begun and not yet ended
        self.stopped = False
        self.stop_after = None    # the start of the first piece that failed
        self.failure = None       # a helper's or a thread start's exception
        self.cond = threading.Condition(threading.Lock())

    # The reading thread.

    def results(self):
        try:
            try:
                ctx = self.context or _thread_context(self.flags)
            except OutOfMemoryError as failure:
                raise OutOfMemoryError(f"header 0: {failure}", failure.status, 0) from failure
            # A legacy header costs as much as several sandglass ones: it
            # runs alone.
            self.piece_cost = _piece_cost(ctx.lanes)
            while True:
                self._fill()
                piece = self._next_done(ctx)
                if piece is None:
                    return
                yield from piece.results
                if piece.status != _OK:
                    raise _failure(piece.status, piece.detail, piece.start + len(piece.results))
                if piece.error is not None:
                    raise piece.error
        finally:
            self._stop()

    def _fill(self):
        """Reads the input until the window is full or the input ends."""
        while not self.ended and len(self.pieces) < self.window:
            piece = _Piece(self.read)
            cost = 0
            try:
                while cost < self.piece_cost:
                    item = self.prepare(next(self.items))
                    piece.items.append(item)
                    self.read += 1
                    cost += self.piece_cost if _is_legacy(self.header_of(item)) else 1
            except StopIteration:
                self.ended = True
            except Exception as error:  # raised where the results reach it
                piece.error = error
                self.ended = True
            with self.cond:
                if piece.items or piece.error is not None:
                    self.pieces.append(piece)
                    self.made += 1
                self.cond.notify_all()
            self._start_helper()

    def _start_helper(self):
        # Never more helpers than pieces beyond the reading thread's one;
        # started with no lock held. threading.Thread.start() would wait for
        # the new thread to report in, forever when it fails for memory
        # before it does; this start returns once the thread exists, and the
        # run waits only for helpers that have begun.
        if self.helpers >= min(self.threads - 1, self.made - 1) or self.failure is not None:
            return
        self.helpers += 1
        try:
            _thread.start_new_thread(self._help, ())
        except (RuntimeError, MemoryError) as error:
            self._fail(OutOfMemoryError(f"cannot start a thread: {error}", _ERR_NOMEM))

    def _next_done(self, ctx):
        """The first piece whose results are not yet given, once done; this
        thread hashes the next untaken piece while that one is not."""
        with self.cond:
            while self.pieces:
                first = self.pieces[0]
                if first.done:
                    return self.pieces.popleft()
                if self.failure is not None and not first.taken:
                    failure = self.failure
                    if isinstance(failure, Error):
                        failure = type(failure)(f"header {first.start}: {failure}", failure.status, first.start)
                    raise failure
                piece = self._take()
                if piece is None:
                    self.cond.wait()
                    continue
                self.cond.release()
                try:
                    self._run_piece(ctx, piece)
                finally:
                    self.cond.acquire()
        return None

    def _stop(self):
        """No piece is taken after this; returns once every helper has ended
        and freed its context."""
        with self.cond:
            self.stopped = True
            self.cond.notify_all()
            while self.working:
                self.cond.wait()

    # Every thread.

    def _take(self):
        """The first untaken piece, with the lock held; None when there is
        none to take now."""
        if self.stopped or self.failure is not None:
            return None
        for piece in self.pieces:
            if self.stop_after is not None and piece.start > self.stop_after:
                return None
            if not piece.taken:
                piece.taken = True
                return piece
        return None

    def _run_piece(self, ctx, piece):
        results, status, detail = self.run(ctx, piece.items) if piece.items else ([], _OK, "")
        with self.cond:
            piece.results, piece.status, piece.detail = results, status, detail
            piece.done = True
            if status != _OK and (self.stop_after is None or piece.start < self.stop_after):
                self.stop_after = piece.start
            self.cond.notify_all()

    def _fail(self, error):
        with self.cond:
            if self.failure is None:
                self.failure = error
            self.cond.notify_all()

    # A helper thread.

    def _help(self):
        with self.cond:
            if self.stopped:
                return  # late: the run ended without it
            self.working += 1
        piece = None
        try:
            ctx = Context(self.flags)
            try:
                while (piece := self._wait_for_piece()) is not None:
                    self._run_piece(ctx, piece)
            finally:
                ctx.close()
        except BaseException as error:  # raised by the reading thread
            if isinstance(error, MemoryError) and not isinstance(error, Error):
                error = OutOfMemoryError(f"memory could not be obtained: {error}", _ERR_NOMEM)
            with self.cond:
                if piece is not None and not piece.done:
                    piece.taken = False  # the reading thread raises the failure there
            self._fail(error)
        finally:
            with self.cond:
                self.working -= 1
                self.cond.notify_all()

    def _wait_for_piece(self):
        """The next piece for a helper, once there is one; None when the run
        is stopped or failed, or its input ended with every piece taken."""
        with self.cond:
            while (piece := self._take()) is None:
                if self.stopped or self.failure is not None or (
                        self.ended and all(piece.taken for piece in self.pieces)):
                    return None
                self.cond.wait()
            return piece


def _collect(results):
    """The results as a list; a failure at an index carries those before it."""
    done = []
    try:
        for result in results:
            done.append(result)
    except Error as failure:
        if failure.index is not None:
            failure.digests = done
        raise
    finally:
        results.close()  # its helpers end now, whatever interrupted this loop
    return done


def hash(header, flags=0):  # noqa: A001 - the digest function is what this module is about
    """The 32-byte digest of `header`, in this thread's context."""
    return _thread_context(_as_flags(flags)).hash(header)


def verify(header, target, flags=0):
    """True when the digest of `header` is strictly below `target` (32 bytes,
    big-endian), in this thread's context."""
    return _thread_context(_as_flags(flags)).verify(header, target)


def hash_many(headers, threads=None, flags=0):
    """The digests of `headers` (any iterable) in order, over `threads`
    threads (default: one per CPU this process may run on): this one, with
    its kept context, and helper threads started for the call, whose
    contexts are freed before it returns. A failure names the first failing
    header by its index in `headers` and carries the digests before it."""
    return _collect(imap(headers, threads, flags))


def imap(headers, threads=None, flags=0):
    """The digests of `headers` as an iterator, in order, for runs of any
    length: `headers` is read as the digests are taken, and the threads
    work at most a few pieces ahead of them, so memory stays bounded: about
    2 x threads pieces of about 12 headers and their digests, besides a context per
    thread (see Context). A failure is raised where its header falls, after
    the digests before it, with `index` set. Helper threads end, freeing
    their contexts, when the iteration ends or the iterator is closed."""
    threads, flags = _as_threads(threads), _as_flags(flags)
    return _Run(headers, threads, flags, _HASHES).results()


def verify_imap(pairs, threads=None, flags=0):
    """For each (header, target) of `pairs`, in order, True when the
    header's digest is strictly below its target (32 bytes, big-endian),
    else False; read and hashed as imap() does, so a node checking a chain
    can stop at the first False and have hashed little past it."""
    threads, flags = _as_threads(threads), _as_flags(flags)
    return _Run(pairs, threads, flags, _VERIFICATIONS).results()


def height(header):
    """The height of `header`, bytes 0 to 3 big-endian, without hashing; the
    header is legacy when it is below FORK_HEIGHT."""
    header = _as_bytes(header)
    value = ctypes.c_uint32()
    status = _lib.velpow_header_height(header, len(header), ctypes.byref(value), None)
    if status == _ERR_SHORT_HEADER:
        # The library's own detail for a short header, as the hashing calls
        # report it; this call has no context to carry it.
        raise _failure(status, f"header too short for height: {len(header)} bytes")
    if status != _OK:
        raise _failure(status)
    return value.value


def below_target(digest, target):
    """True when `digest`, read as a 256-bit big-endian number, is strictly
    below `target` (both 32 bytes)."""
    digest, target = _as_digest(digest, "a digest"), _as_digest(target, "a target")
    return _lib.velpow_below_target(digest, target) == 1
