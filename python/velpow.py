"""The vel-pow proof-of-work digest, through libvelpow.

    >>> import velpow
    >>> velpow.hash(bytes.fromhex("0000830e")).hex()
    'b664be289ae4570502864f786fdc7049fa81c5555686d60c8fe25f3d789ff6eb'

Below FORK_HEIGHT (bytes 0 to 3 of a header, big-endian) the digest is the
legacy Argon2id hash, from it on the sandglass hash; height() reads it
without hashing. verify() hashes a header and says whether its digest is
below a target.

A Context holds one thread's scratch (2 MiB resident in 5 MiB of address
space for its word tables, and 32 MiB more once a legacy header is hashed,
or from the start with RESERVE_LEGACY) and is reused by every call made with
it; it serves one call at a time. ctypes releases the GIL while the library
hashes, so threads with a context each run in parallel:
hash_many(headers, threads=N) does that. The module-level calls keep one
context per thread and flag set, so N threads hold N contexts, made once.

Headers are any bytes-like objects. Batches run in short pieces, so Ctrl-C
stops one within about half a second, its helper threads included.

The library is found by the file named in VELPOW_LIBRARY when that is set,
else next to this module, else by its soname through the system's loader.
"""

import ctypes
import operator
import os
import queue
import threading

__all__ = [
    "Context", "Error", "InputError", "OutOfMemoryError", "hash", "hash_many", "verify", "height",
    "below_target", "DIGEST_BYTES", "FORK_HEIGHT", "PREFETCH_DEFAULT", "PREFETCH_NONE", "PREFETCH_T0",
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
# Headers per call into the library within a batch: a multiple of every lane
# count, and short enough that the interpreter sees a signal soon. A legacy
# header costs about as much as eight sandglass ones: it runs alone.
_PIECE_COST = _LEGACY_COST = _lib.velpow_batch_multiple()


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
    return len(header) >= 4 and int.from_bytes(header[:4], "big") < FORK_HEIGHT


def _pieces(headers):
    """(start, end) of the pieces a batch runs in, in order."""
    start, cost = 0, 0
    for i, header in enumerate(headers):
        cost += _LEGACY_COST if _is_legacy(header) else 1
        if cost >= _PIECE_COST:
            yield start, i + 1
            start, cost = i + 1, 0
    if start < len(headers):
        yield start, len(headers)


class Context:
    """One thread's scratch and settings; flags choose speed and memory, never
    a digest. A context serves one call at a time and cannot be copied."""

    def __init__(self, flags=0):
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

    def hash(self, header):
        """The 32-byte digest of `header` (at least 4 bytes)."""
        header = _as_bytes(header)
        with self._lock:
            handle = self._live()
            digest = ctypes.create_string_buffer(DIGEST_BYTES)
            status = _lib.velpow_hash(handle, header, len(header), digest)
            if status != _OK:
                raise _failure(status, _lib.velpow_ctx_error(handle).decode())
            return digest.raw

    def verify(self, header, target):
        """True when the digest of `header` is strictly below `target` (32
        bytes, big-endian)."""
        header = _as_bytes(header)
        target = _as_digest(target, "a target")
        with self._lock:
            handle = self._live()
            valid = ctypes.c_int()
            status = _lib.velpow_verify(handle, header, len(header), target, ctypes.byref(valid))
            if status != _OK:
                raise _failure(status, _lib.velpow_ctx_error(handle).decode())
            return valid.value == 1

    def hash_many(self, headers):
        """The digests of `headers` in order, sandglass headers side by side.
        A failure names the first failing header by its index and carries the
        digests before it."""
        headers = [_as_bytes(h) for h in headers]
        digests = []
        self._live()
        for start, end in _pieces(headers):
            part, status, detail = self._run(headers[start:end])
            digests += part
            if status != _OK:
                raise _failure(status, detail, len(digests), digests)
        return digests

    def _run(self, headers):
        """One call into the library: the digests it completed, its status
        and the failure's detail."""
        n = len(headers)
        pointers = (ctypes.c_char_p * n)(*headers)
        lens = (ctypes.c_size_t * n)(*map(len, headers))
        out = ctypes.create_string_buffer(DIGEST_BYTES * n)
        completed = ctypes.c_size_t()
        with self._lock:
            handle = self._live()
            status = _lib.velpow_hash_many(handle, pointers, lens, n, out, ctypes.byref(completed))
            detail = _lib.velpow_ctx_error(handle).decode() if status != _OK else ""
        raw = out.raw
        return [raw[i * DIGEST_BYTES:(i + 1) * DIGEST_BYTES] for i in range(completed.value)], status, detail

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
    """This thread's context for `flags`, made at its first use and kept."""
    contexts = getattr(_local, "contexts", None)
    if contexts is None:
        contexts = _local.contexts = {}
    ctx = contexts.get(flags)
    if ctx is None:
        ctx = contexts[flags] = Context(flags)
    return ctx


class _Helper(threading.Thread):
    """A thread that runs the tasks put to it, one at a time, keeping its own
    contexts between them."""

    def __init__(self):
        super().__init__(name="velpow-helper", daemon=True)
        self.tasks = queue.SimpleQueue()
        self.start()

    def run(self):
        while True:
            self.tasks.get()()


_helpers = []
_helpers_lock = threading.Lock()


def _take_helpers(count):
    with _helpers_lock:
        while len(_helpers) < count:
            _helpers.append(_Helper())
        return _helpers[:count]


def _forget_helpers():
    # A forked child has none of its parent's threads.
    global _helpers_lock
    _helpers.clear()
    _helpers_lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_helpers)


class _Batch:
    """A batch shared by the calling thread and its helpers: each takes the
    next piece in order, so every piece before a failing one is run; none is
    taken once the batch is stopped or after a failure before it."""

    def __init__(self, headers, flags):
        self.headers = headers
        self.flags = flags
        self.pieces = list(_pieces(headers))
        self.digests = [None] * len(headers)
        self.lock = threading.Lock()
        self.next = 0
        self.stopped = False
        self.failure = None  # (index, status, detail), the lowest
        self.error = None    # an exception outside the library's statuses

    def _take(self):
        with self.lock:
            if self.stopped or self.error is not None or self.next == len(self.pieces):
                return None
            start, end = self.pieces[self.next]
            if self.failure is not None and start > self.failure[0]:
                return None
            self.next += 1
            return start, end

    def work(self):
        ctx = _thread_context(self.flags)
        while (piece := self._take()) is not None:
            start, end = piece
            part, status, detail = ctx._run(self.headers[start:end])
            self.digests[start:start + len(part)] = part
            if status != _OK:
                with self.lock:
                    index = start + len(part)
                    if self.failure is None or index < self.failure[0]:
                        self.failure = (index, status, detail)

    def helper_task(self, done):
        def task():
            try:
                self.work()
            except BaseException as error:  # reported by the calling thread
                with self.lock:
                    self.error = self.error or error
            finally:
                done.set()
        return task

    def outcome(self):
        if self.error is not None:
            raise self.error
        if self.failure is not None:
            index, status, detail = self.failure
            raise _failure(status, detail, index, self.digests[:index])
        return self.digests


def _run_batch(headers, threads, flags):
    batch = _Batch(headers, flags)
    helpers = _take_helpers(min(threads, len(batch.pieces)) - 1)
    done = [threading.Event() for _ in helpers]
    for helper, event in zip(helpers, done):
        helper.tasks.put(batch.helper_task(event))
    try:
        batch.work()
        for event in done:
            event.wait()
    except BaseException:
        # Ctrl-C, or a failure of this thread's own: the helpers stop at the
        # end of their pieces, and nothing hashes once this is raised.
        with batch.lock:
            batch.stopped = True
        for event in done:
            event.wait()
        raise
    return batch.outcome()


def hash(header, flags=0):  # noqa: A001 - the digest function is what this module is about
    """The 32-byte digest of `header`, in this thread's context for `flags`."""
    return _thread_context(_as_flags(flags)).hash(header)


def verify(header, target, flags=0):
    """True when the digest of `header` is strictly below `target` (32 bytes,
    big-endian), in this thread's context for `flags`."""
    return _thread_context(_as_flags(flags)).verify(header, target)


def hash_many(headers, threads=None, flags=0):
    """The digests of `headers` in order, over `threads` threads (default: one
    per CPU this process may run on): this one and helper threads that are
    kept, each with its context for `flags`, for later calls. A failure names
    the first failing header by its index in `headers`."""
    flags = _as_flags(flags)
    headers = [_as_bytes(h) for h in headers]
    if threads is None:
        threads = len(os.sched_getaffinity(0))
    elif isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads is an int, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    if not headers:
        return []
    return _run_batch(headers, threads, flags)


def height(header):
    """The height of `header`, bytes 0 to 3 big-endian, without hashing; the
    header is legacy when it is below FORK_HEIGHT."""
    header = _as_bytes(header)
    value = ctypes.c_uint32()
    status = _lib.velpow_header_height(header, len(header), ctypes.byref(value), None)
    if status != _OK:
        raise _failure(status)
    return value.value


def below_target(digest, target):
    """True when `digest`, read as a 256-bit big-endian number, is strictly
    below `target` (both 32 bytes)."""
    digest, target = _as_digest(digest, "a digest"), _as_digest(target, "a target")
    return _lib.velpow_below_target(digest, target) == 1
