"""The vel-pow proof-of-work digest, through libvelpow.

    >>> import velpow
    >>> velpow.hash(bytes.fromhex("0000830e")).hex()
    'b664be289ae4570502864f786fdc7049fa81c5555686d60c8fe25f3d789ff6eb'

A Context holds one thread's scratch (about 1 MiB of word tables, and 32 MiB
once a legacy header is hashed) and is reused by every call made with it; use
one per thread. ctypes releases the GIL while the library hashes, so threads
with a context each run in parallel: hash_many(headers, threads=N) does that.

The library is found by the file named in VELPOW_LIBRARY when that is set,
else next to this module, else by its soname through the system's loader.
"""

import ctypes
import os
import threading
from concurrent.futures import ThreadPoolExecutor

__all__ = [
    "Context", "Error", "InputError", "hash", "hash_many", "below_target",
    "DIGEST_BYTES", "PREFETCH_DEFAULT", "PREFETCH_NONE", "PREFETCH_T0",
    "PREFETCH_T1", "PREFETCH_NTA", "BMI2", "ONE_LANE",
]

SONAME = "libvelpow.so.1"

PREFETCH_DEFAULT = 0x0
PREFETCH_NONE = 0x1
PREFETCH_T0 = 0x2
PREFETCH_T1 = 0x3
PREFETCH_NTA = 0x4
BMI2 = 0x8
ONE_LANE = 0x10

_OK = 0
_ERR_NULL = -1
_ERR_SHORT_HEADER = -2
_ERR_FLAGS = -3
_ERR_NOMEM = -4


class Error(Exception):
    """A failure reported by libvelpow, with the library's text. `index` is
    the position of the failing header in a batch, else None."""

    def __init__(self, message, status=None, index=None):
        super().__init__(message)
        self.status = status
        self.index = index


class InputError(Error, ValueError):
    """Input the library refuses: a header shorter than 4 bytes, unknown flags."""


def _load():
    explicit = os.environ.get("VELPOW_LIBRARY")
    if explicit:
        return ctypes.CDLL(explicit)
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    if os.path.exists(beside):
        return ctypes.CDLL(beside)
    try:
        return ctypes.CDLL(SONAME)
    except OSError as error:
        raise ImportError(
            f"velpow needs {SONAME} ({error}): install the libvelpow1 package, or the project with "
            f"cmake --install (which runs ldconfig), or name the file in VELPOW_LIBRARY") from error


_lib = _load()
_ctx_p = ctypes.c_void_p
_lib.velpow_version_string.restype = ctypes.c_char_p
_lib.velpow_version_string.argtypes = []
_lib.velpow_digest_bytes.restype = ctypes.c_size_t
_lib.velpow_digest_bytes.argtypes = []
_lib.velpow_strerror.restype = ctypes.c_char_p
_lib.velpow_strerror.argtypes = [ctypes.c_int]
_lib.velpow_ctx_new.restype = ctypes.c_int
_lib.velpow_ctx_new.argtypes = [ctypes.POINTER(_ctx_p), ctypes.c_uint32]
_lib.velpow_ctx_free.restype = None
_lib.velpow_ctx_free.argtypes = [_ctx_p]
_lib.velpow_ctx_kernel.restype = ctypes.c_char_p
_lib.velpow_ctx_kernel.argtypes = [_ctx_p]
_lib.velpow_ctx_error.restype = ctypes.c_char_p
_lib.velpow_ctx_error.argtypes = [_ctx_p]
_lib.velpow_hash.restype = ctypes.c_int
_lib.velpow_hash.argtypes = [_ctx_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p]
_lib.velpow_hash_many.restype = ctypes.c_int
_lib.velpow_hash_many.argtypes = [_ctx_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                                  ctypes.c_size_t, ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t)]
_lib.velpow_below_target.restype = ctypes.c_int
_lib.velpow_below_target.argtypes = [ctypes.c_char_p, ctypes.c_char_p]

__version__ = _lib.velpow_version_string().decode()
DIGEST_BYTES = _lib.velpow_digest_bytes()


def _raise(status, detail="", index=None):
    text = _lib.velpow_strerror(status).decode()
    if index is not None:
        text = f"{text}: header {index}"
    if detail:
        text = f"{text}: {detail}"
    if status in (_ERR_SHORT_HEADER, _ERR_FLAGS, _ERR_NULL):
        raise InputError(text, status, index)
    if status == _ERR_NOMEM:
        raise MemoryError(text)
    raise Error(text, status, index)


def _as_bytes(header):
    if isinstance(header, bytes):
        return header
    if isinstance(header, (bytearray, memoryview)):
        return bytes(header)
    raise TypeError(f"a header is bytes, not {type(header).__name__}")


class Context:
    """One thread's scratch and settings; flags choose speed, never a digest."""

    def __init__(self, flags=0):
        handle = _ctx_p()
        status = _lib.velpow_ctx_new(ctypes.byref(handle), flags)
        if status != _OK:
            _raise(status, f"flags 0x{flags:x}" if status == _ERR_FLAGS else "")
        self._handle = handle

    def _live(self):
        if self._handle is None:
            raise Error("context is closed")
        return self._handle

    @property
    def kernel(self):
        """The one-lane sandglass kernel this context runs, e.g. 't0_plain'."""
        return _lib.velpow_ctx_kernel(self._live()).decode()

    def hash(self, header):
        """The 32-byte digest of `header` (at least 4 bytes)."""
        header = _as_bytes(header)
        handle = self._live()
        digest = ctypes.create_string_buffer(DIGEST_BYTES)
        status = _lib.velpow_hash(handle, header, len(header), digest)
        if status != _OK:
            _raise(status, _lib.velpow_ctx_error(handle).decode())
        return digest.raw

    def hash_many(self, headers, _first_index=0):
        """The digests of `headers` in order, sandglass headers two at a time.
        A failure names the first failing header by its index."""
        headers = [_as_bytes(h) for h in headers]
        n = len(headers)
        if n == 0:
            return []
        handle = self._live()
        pointers = (ctypes.c_char_p * n)(*headers)
        lens = (ctypes.c_size_t * n)(*map(len, headers))
        digests = ctypes.create_string_buffer(DIGEST_BYTES * n)
        completed = ctypes.c_size_t()
        status = _lib.velpow_hash_many(handle, pointers, lens, n, digests, ctypes.byref(completed))
        if status != _OK:
            _raise(status, _lib.velpow_ctx_error(handle).decode(), _first_index + completed.value)
        raw = digests.raw
        return [raw[i * DIGEST_BYTES:(i + 1) * DIGEST_BYTES] for i in range(n)]

    def close(self):
        """Releases the scratch now rather than when the object is collected."""
        if self._handle is not None:
            _lib.velpow_ctx_free(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            self.close()


_local = threading.local()


def _thread_context():
    ctx = getattr(_local, "context", None)
    if ctx is None:
        ctx = _local.context = Context()
    return ctx


def hash(header):  # noqa: A001 - the digest function is what this module is about
    """The 32-byte digest of `header`, in this thread's own context."""
    return _thread_context().hash(header)


def hash_many(headers, threads=None):
    """The digests of `headers` in order, spread over `threads` threads with a
    context each (default: one per CPU this process may run on)."""
    headers = [_as_bytes(h) for h in headers]
    if threads is None:
        threads = len(os.sched_getaffinity(0))
    if threads < 1:
        raise ValueError("threads must be at least 1")
    threads = min(threads, max(1, len(headers) // 2))
    if threads == 1:
        return _thread_context().hash_many(headers)
    # Contiguous parts of an even size where possible, so that pairs stay whole.
    per = -(-len(headers) // threads)
    per += per % 2
    starts = range(0, len(headers), per)

    def run(start):
        with Context() as ctx:
            return ctx.hash_many(headers[start:start + per], _first_index=start)

    # map re-raises the first part's failure first, so the error names the
    # lowest failing header, as one thread would.
    with ThreadPoolExecutor(max_workers=len(starts)) as pool:
        results = list(pool.map(run, starts))
    return [digest for part in results for digest in part]


def below_target(digest, target):
    """True when `digest`, read as a 256-bit big-endian number, is strictly
    below `target` (both 32 bytes)."""
    digest, target = _as_bytes(digest), _as_bytes(target)
    if len(digest) != DIGEST_BYTES or len(target) != DIGEST_BYTES:
        raise InputError(f"digest and target must be {DIGEST_BYTES} bytes")
    return _lib.velpow_below_target(digest, target) == 1
