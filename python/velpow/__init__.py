"""The vel-pow proof-of-work digest, through libvelpow.

    >>> import velpow
    >>> velpow.hash(bytes.fromhex("0000830e")).hex()
    'b664be289ae4570502864f786fdc7049fa81c5555686d60c8fe25f3d789ff6eb'

Below FORK_HEIGHT (bytes 0 to 3 of a header, big-endian) the digest is the
legacy Argon2id hash, from it on the sandglass hash; height() reads it
without hashing. verify() hashes a header and says whether its digest is
below a target.

This package maps libvelpow's calls and constants one to one: a Context is
a velpow_ctx (made, freed, its kernel, lanes and error read, and its calls
hash, hash_many, verify and verify_many), LANES(n) is VELPOW_LANES(n),
max_lanes() and version_number() the library's, height() and below_target()
its two calls without a context, and each flag and status its value in
velpow.h. Spreading a run of headers over threads is the one thing it adds,
in velpow.scheduler: hash_many(headers, threads=N), imap() and
verify_imap().

A Context holds one thread's scratch (a 512 KiB word table per lane in
L x 512 KiB + 4 MiB of address space, 6 MiB for the default four lanes, of
which 2 MiB are resident up to four lanes and 4 MiB beyond; 32 MiB more once
a legacy header is hashed, or from the start with RESERVE_LEGACY) and is
reused by every call made with it; it serves one call at a time. ctypes
releases the GIL while the library hashes, so threads with a context each
run in parallel.

Memory. The module-level calls keep one context for the thread that makes
them, made at its first call and replaced when a call asks for other flags;
the scheduler keeps its helper threads' contexts for the next run (see
velpow.scheduler). release() frees both; the thread's end frees its own.

Headers are any bytes-like objects. The library is found by the file named
in VELPOW_LIBRARY when that is set, else beside this package's files, else
by its soname through the system's loader.
"""

from __future__ import annotations

import ctypes
import operator
import os
import threading
from typing import TYPE_CHECKING, Any, Iterable, List, Optional, Sequence, Tuple

if TYPE_CHECKING:  # any object with the buffer protocol, as type checkers name it
    from _typeshed import ReadableBuffer as Bytes

__all__ = [
    "Context", "Error", "InputError", "OutOfMemoryError", "hash", "hash_many", "imap", "verify", "verify_imap",
    "height", "below_target", "release", "strerror", "version_number", "max_lanes", "LANES", "DIGEST_BYTES",
    "FORK_HEIGHT", "PREFETCH_DEFAULT", "PREFETCH_NONE", "PREFETCH_T0", "PREFETCH_T1", "PREFETCH_NTA",
    "PREFETCH_MASK", "BMI2", "ONE_LANE", "RESERVE_LEGACY", "LANES_MASK",
]

SONAME = "libvelpow.so.1"

# velpow.h's flags, in its order.
PREFETCH_DEFAULT = 0x0
PREFETCH_NONE = 0x1
PREFETCH_T0 = 0x2
PREFETCH_T1 = 0x3
PREFETCH_NTA = 0x4
PREFETCH_MASK = 0x7
BMI2 = 0x8
ONE_LANE = 0x10
RESERVE_LEGACY = 0x20
LANES_MASK = 0xF00

# velpow.h's statuses.
_OK = 0
_ERR_NULL = -1
_ERR_SHORT_HEADER = -2
_ERR_FLAGS = -3
_ERR_NOMEM = -4
_ERR_ARGON2 = -5
_ERR_INTERNAL = -6
_ERR_OVERLAP = -7


class Error(Exception):
    """A failure reported by libvelpow, with the library's text. `status` is
    the library's status code. A failure of a run of headers (hash_many,
    imap, verify_imap, Context.hash_many) has `index`, the position of the
    first header that did not get its result, and, from hash_many and
    Context.hash_many, `digests`, the digests of the headers before it; a
    failure of the input itself carries the same two attributes on the
    exception it raised. Elsewhere both are None."""

    def __init__(self, message: str, status: Optional[int] = None, index: Optional[int] = None,
                 digests: Optional[List[bytes]] = None) -> None:
        super().__init__(message)
        self.status = status
        self.index = index
        self.digests = digests


class InputError(Error, ValueError):
    """Input the library refuses: a header shorter than 4 bytes, a digest or
    target that is not 32 bytes, unknown flags."""


class OutOfMemoryError(Error, MemoryError):
    """The memory a context needs could not be had."""


def _load() -> ctypes.CDLL:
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
# Every exported call, as velpow.h declares it.
_signatures: "dict[str, Tuple[Any, List[Any]]]" = {
    "velpow_version_string": (ctypes.c_char_p, []),
    "velpow_version_number": (ctypes.c_uint32, []),
    "velpow_digest_bytes": (ctypes.c_size_t, []),
    "velpow_fork_height": (ctypes.c_uint32, []),
    "velpow_max_lanes": (ctypes.c_size_t, []),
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

__version__: str = _lib.velpow_version_string().decode()
DIGEST_BYTES: int = _lib.velpow_digest_bytes()
FORK_HEIGHT: int = _lib.velpow_fork_height()


def version_number() -> int:
    """The loaded library's version, major * 65536 + minor * 256 + patch."""
    return int(_lib.velpow_version_number())


def max_lanes() -> int:
    """The largest n that LANES(n) takes: the widest batch of this library."""
    return int(_lib.velpow_max_lanes())


def LANES(n: int) -> int:  # noqa: N802 - the flag's name in velpow.h
    """The flag that asks a context for `n` lanes, 1 to max_lanes(); ONE_LANE
    is LANES(1). Any other count is refused with InputError at once."""
    if isinstance(n, bool) or not isinstance(n, int):
        raise TypeError(f"a lane count is an int, not {type(n).__name__}")
    if not 1 <= n <= max_lanes():
        raise InputError(f"{strerror(_ERR_FLAGS)}: {n} lanes, not 1 to {max_lanes()}", _ERR_FLAGS)
    return n << 8


def strerror(status: int) -> str:
    """The library's one-line description of a status code."""
    return str(_lib.velpow_strerror(status).decode())


def _failure(status: int, detail: str = "", index: Optional[int] = None,
             digests: Optional[List[bytes]] = None) -> Error:
    """The exception for a status: the library's detail when it has one (the
    Argon2 reason after the status's own text), the header's index first."""
    text = strerror(status)
    if detail:
        text = f"{text}: {detail}" if status == _ERR_ARGON2 else detail
    if index is not None:
        text = f"header {index}: {text}"
    kind = Error
    if status in (_ERR_SHORT_HEADER, _ERR_FLAGS, _ERR_NULL, _ERR_OVERLAP):
        kind = InputError
    elif status == _ERR_NOMEM:
        kind = OutOfMemoryError
    return kind(text, status, index, digests)


def _as_bytes(value: Bytes, what: str = "a header") -> bytes:
    if isinstance(value, bytes):
        return value
    try:
        view = memoryview(value)
    except TypeError:
        raise TypeError(f"{what} is a bytes-like object, not {type(value).__name__}") from None
    with view:
        return view.tobytes()


def _as_digest(value: Bytes, what: str) -> bytes:
    value = _as_bytes(value, what)
    if len(value) != DIGEST_BYTES:
        raise InputError(f"{what} must be {DIGEST_BYTES} bytes, not {len(value)}")
    return value


def _as_flags(flags: int) -> int:
    if isinstance(flags, bool):
        raise TypeError("flags are an int, not bool")
    try:
        flags = operator.index(flags)
    except TypeError:
        raise TypeError(f"flags are an int, not {type(flags).__name__}") from None
    if not 0 <= flags <= 0xFFFFFFFF:
        raise ValueError(f"flags must be within 0 to 0xffffffff, not {flags:#x}")
    return flags


def _is_legacy(header: bytes) -> bool:
    legacy = ctypes.c_int()
    status = _lib.velpow_header_height(header, len(header), None, ctypes.byref(legacy))
    return bool(status == _OK and legacy.value == 1)


def _arrays(headers: Sequence[bytes]) -> Tuple[Any, Any]:
    """The headers as the library takes a batch: their pointers and lengths."""
    return (ctypes.c_char_p * len(headers))(*headers), (ctypes.c_size_t * len(headers))(*map(len, headers))


class Context:
    """A velpow_ctx: one thread's scratch and settings; flags choose speed
    and memory, never a digest. A context serves one call at a time and
    cannot be copied."""

    flags: int

    def __init__(self, flags: int = 0) -> None:
        if getattr(self, "_handle", None) is not None:
            raise Error("context is already made: close() it first, or make another")
        self._handle: Optional[ctypes.c_void_p] = None
        self._lock = threading.Lock()
        flags = _as_flags(flags)
        handle = _ctx_p()
        status = _lib.velpow_ctx_new(ctypes.byref(handle), flags)
        if status == _ERR_FLAGS:
            raise InputError(f"{strerror(status)}: {flags:#x}", status)
        if status != _OK:
            raise _failure(status)
        self._handle = handle
        self.flags = flags

    def __reduce_ex__(self, protocol: Any) -> Any:
        """Refused: a copy would be a second owner of the native context."""
        raise TypeError("a velpow.Context cannot be copied or pickled; make another")

    def __reduce__(self) -> Any:
        """Refused, so that no object rebuilt by hand shares the handle."""
        raise TypeError("a velpow.Context cannot be copied or pickled; make another")

    def _live(self) -> ctypes.c_void_p:
        if self._handle is None:
            raise Error("context is closed")
        return self._handle

    @property
    def kernel(self) -> str:
        """The one-lane sandglass kernel this context runs, e.g. 't0_plain'."""
        with self._lock:
            return str(_lib.velpow_ctx_kernel(self._live()).decode())

    @property
    def lanes(self) -> int:
        """How many sandglass headers a batch hashes side by side: n with
        LANES(n) (1 with ONE_LANE), else the count the library chose for this
        processor."""
        with self._lock:
            return int(_lib.velpow_ctx_lanes(self._live()))

    @property
    def error(self) -> str:
        """The detail of this context's last failure, "" after a success."""
        with self._lock:
            return str(_lib.velpow_ctx_error(self._live()).decode())

    def _call(self, function: Any, *args: Any) -> Tuple[int, str]:
        """One call into the library with this context: its status, and the
        context's detail of a failure."""
        with self._lock:
            handle = self._live()
            status = int(function(handle, *args))
            return status, _lib.velpow_ctx_error(handle).decode() if status != _OK else ""

    def hash(self, header: Bytes) -> bytes:
        """The 32-byte digest of `header` (at least 4 bytes)."""
        data = _as_bytes(header)
        digest = ctypes.create_string_buffer(DIGEST_BYTES)
        status, detail = self._call(_lib.velpow_hash, data, len(data), digest)
        if status != _OK:
            raise _failure(status, detail)
        return digest.raw

    def verify(self, header: Bytes, target: Bytes) -> bool:
        """True when the digest of `header` is strictly below `target` (32
        bytes, big-endian)."""
        data = _as_bytes(header)
        goal = _as_digest(target, "a target")
        valid = ctypes.c_int()
        status, detail = self._call(_lib.velpow_verify, data, len(data), goal, ctypes.byref(valid))
        if status != _OK:
            raise _failure(status, detail)
        return valid.value == 1

    def hash_many(self, headers: Iterable[Bytes]) -> List[bytes]:
        """The digests of `headers` in order, sandglass headers side by side,
        all in this thread and with this context, in short calls so that
        Ctrl-C stops it soon. A failure names the first failing header by its
        index and carries the digests before it."""
        self._live()
        return scheduler.collect(headers, 1, self.flags, scheduler.HASHES, self)

    def verify_many(self, headers: Iterable[Bytes], targets: Iterable[Bytes]) -> int:
        """velpow_verify_many: the number of leading headers whose digests are
        strictly below their targets (all of them when it equals the count);
        hashing stops at the first that is not. A header that cannot be
        hashed raises, with its index."""
        data = [_as_bytes(h) for h in headers]
        goals = [_as_digest(t, "a target") for t in targets]
        if len(goals) != len(data):
            raise InputError(f"{len(data)} headers but {len(goals)} targets")
        valid, status, detail = self._verify_leading(data, b"".join(goals))
        if status != _OK:
            raise _failure(status, detail, valid)
        return valid

    def _verify_leading(self, headers: Sequence[bytes], targets: bytes) -> Tuple[int, int, str]:
        valid = ctypes.c_size_t()
        status, detail = self._call(_lib.velpow_verify_many, *_arrays(headers), targets, len(headers),
                                    ctypes.byref(valid))
        return int(valid.value), status, detail

    def _hash_run(self, headers: Sequence[bytes]) -> Tuple[List[bytes], int, str]:
        """The digests of `headers` that one call into the library completed,
        its status and the failure's detail."""
        n = len(headers)
        out = ctypes.create_string_buffer(DIGEST_BYTES * n)
        completed = ctypes.c_size_t()
        status, detail = self._call(_lib.velpow_hash_many, *_arrays(headers), n, out, ctypes.byref(completed))
        raw = out.raw
        return [raw[i * DIGEST_BYTES:(i + 1) * DIGEST_BYTES] for i in range(completed.value)], status, detail

    def _verify_run(self, pairs: Sequence[Tuple[bytes, bytes]]) -> Tuple[List[bool], int, str]:
        """The verdicts of `pairs` in order, the status and the failure's
        detail: velpow_verify_many stops at the first header that misses its
        target, so the run resumes after it."""
        verdicts: List[bool] = []
        while pairs:
            valid, status, detail = self._verify_leading([h for h, _ in pairs], b"".join(t for _, t in pairs))
            verdicts += [True] * valid
            if status != _OK or valid == len(pairs):
                return verdicts, status, detail
            verdicts.append(False)
            pairs = pairs[valid + 1:]
        return verdicts, _OK, ""

    def close(self) -> None:
        """Releases the scratch now rather than when the object is collected;
        every later call raises Error."""
        with self._lock:
            if self._handle is not None:
                _lib.velpow_ctx_free(self._handle)
                self._handle = None

    def __enter__(self) -> "Context":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # At the interpreter's exit this module's globals may be gone before the
    # last context is collected; the class keeps the library.
    _library = _lib

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is not None:
            self._handle = None
            self._library.velpow_ctx_free(handle)


_local = threading.local()


def _thread_context(flags: int) -> Context:
    """This thread's one context, made at its first use and kept; a call
    with other flags replaces it (the old one is freed at once, unless a run
    in progress on this thread still uses it, then when that run ends)."""
    ctx: Optional[Context] = getattr(_local, "context", None)
    if ctx is not None and ctx.flags == flags:
        return ctx
    ctx = None
    _local.context = None
    ctx = _local.context = Context(flags)
    return ctx


def release() -> None:
    """Frees the context that the module-level calls keep for this thread
    (at once, or when the run in progress on this thread that uses it ends)
    and the helper contexts the scheduler keeps between runs; later calls
    make others. The end of the thread frees its own too."""
    _local.context = None
    scheduler.release_helpers()


def hash(header: Bytes, flags: int = 0) -> bytes:  # noqa: A001 - the digest function is what this module is about
    """The 32-byte digest of `header`, in this thread's context."""
    return _thread_context(_as_flags(flags)).hash(header)


def verify(header: Bytes, target: Bytes, flags: int = 0) -> bool:
    """True when the digest of `header` is strictly below `target` (32 bytes,
    big-endian), in this thread's context."""
    return _thread_context(_as_flags(flags)).verify(header, target)


def height(header: Bytes) -> int:
    """The height of `header`, bytes 0 to 3 big-endian, without hashing; the
    header is legacy when it is below FORK_HEIGHT."""
    data = _as_bytes(header)
    value = ctypes.c_uint32()
    status = _lib.velpow_header_height(data, len(data), ctypes.byref(value), None)
    if status == _ERR_SHORT_HEADER:
        # The library's own detail for a short header, as the hashing calls
        # report it; this call has no context to carry it.
        raise _failure(status, f"header too short for height: {len(data)} bytes")
    if status != _OK:
        raise _failure(status)
    return int(value.value)


def below_target(digest: Bytes, target: Bytes) -> bool:
    """True when `digest`, read as a 256-bit big-endian number, is strictly
    below `target` (both 32 bytes)."""
    d, t = _as_digest(digest, "a digest"), _as_digest(target, "a target")
    return bool(_lib.velpow_below_target(d, t) == 1)


# The threaded calls, on the mapping above.
from . import scheduler  # noqa: E402
from .scheduler import hash_many, imap, verify_imap  # noqa: E402
