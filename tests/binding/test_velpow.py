"""The Python binding against the built library: digests, verification,
batches, threads, contexts, and the mapping of statuses to exceptions; what
needs a fresh interpreter (signals, memory limits, import failures, counts
of contexts made) runs in a child one."""

import array
import copy
import json
import os
import pickle
import pydoc
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

import velpow

FORK4 = bytes.fromhex("0000830e")
# The known digests, from the facts file the build writes from the vector table.
with open(os.environ["VELPOW_FACTS"], encoding="utf-8") as _facts:
    FACTS = [line.split() for line in _facts]
KNOWN = {w[1]: w[3] for w in FACTS if w[0] == "vector"}
# velpow.h's flags (with VELPOW_LANES(n) for every n the library takes),
# statuses and constants, as the build wrote them.
FLAGS = {w[1]: int(w[2]) for w in FACTS if w[0] == "flag"}
STATUSES = {w[1]: int(w[2]) for w in FACTS if w[0] == "status"}
CONSTANTS = {w[1]: int(w[2]) for w in FACTS if w[0] == "constant"}
FORK4_DIGEST = KNOWN["fork_height_4_bytes"]
LEGACY4_DIGEST = KNOWN["height_0_4_bytes"]
NONCE1_DIGEST = KNOWN["header_148_nonce_1"]


def under_emulation():
    """Whether this interpreter runs under a user-mode emulator: the emulator
    names the processor it emulates as the machine, while the kernel's
    /proc/sys/kernel/arch still names the one the kernel runs on."""
    try:
        with open("/proc/sys/kernel/arch", encoding="ascii") as f:
            return f.read().strip() != os.uname().machine
    except OSError:
        return False


def header(height, nonce=0, length=148):
    data = bytearray(length)
    data[0:4] = height.to_bytes(4, "big")
    if length >= 116:
        data[112:116] = nonce.to_bytes(4, "big")
    return bytes(data)


# The headers the batch and stream tests share: thirty sandglass headers, each
# of another length, and three legacy ones (a piece is twelve sandglass
# headers or one legacy header).
SANDGLASS = [header(33550 + n, nonce=n, length=100 + n) for n in range(30)]
LEGACY = [header(33549 - n, nonce=n) for n in range(3)]
_singles = {}


def singles(headers):
    """The digest of each header as velpow.hash gives it, what every batch
    and stream is checked against; each header is hashed once per run."""
    for h in headers:
        if h not in _singles:
            _singles[h] = velpow.hash(h)
    return [_singles[h] for h in headers]


def plus(digest, delta):
    """`digest` + `delta` as a 256-bit big-endian number."""
    return (int.from_bytes(digest, "big") + delta).to_bytes(32, "big")


def run_child(code, env=None, timeout=60):
    """Runs `code` in a fresh interpreter with this one's module path. The
    children check the module's own Python (its pool and failure paths, with
    the library's calls replaced), the same on every processor: under an
    emulator, where each interpreter takes seconds to start, the native run
    has them."""
    if under_emulation():
        raise unittest.SkipTest("the module's own Python in a child interpreter: checked by the native run")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=env if env is not None else os.environ)


class Digests(unittest.TestCase):
    def test_known_digests(self):
        self.assertEqual(velpow.hash(FORK4).hex(), FORK4_DIGEST)
        self.assertEqual(velpow.hash(bytes(4)).hex(), LEGACY4_DIGEST)
        self.assertEqual(velpow.hash(header(0x830E, 1)).hex(), NONCE1_DIGEST)

    def test_every_buffer_object_is_a_header(self):
        for view in (bytearray(FORK4), memoryview(FORK4), array.array("B", FORK4),
                     array.array("I", [int.from_bytes(FORK4, sys.byteorder)]),
                     memoryview(b"\x00x\x00x\x83x\x0ex")[::2]):
            self.assertEqual(velpow.hash(view).hex(), FORK4_DIGEST, type(view))
            self.assertEqual(velpow.hash_many([view, FORK4], threads=1)[0].hex(), FORK4_DIGEST)
        self.assertTrue(velpow.below_target(array.array("B", bytes(32)), bytearray(b"\x01" * 32)))

    def test_batches_equal_single_hashes(self):
        # Two pieces: two sandglass headers and a legacy one, then five.
        headers = SANDGLASS[:2] + LEGACY[:1] + SANDGLASS[2:7]
        expected = singles(headers)
        for flags in (0, velpow.ONE_LANE, velpow.PREFETCH_NONE | velpow.BMI2, velpow.RESERVE_LEGACY):
            with velpow.Context(flags) as ctx:
                self.assertEqual(ctx.hash_many(headers), expected, flags)
                self.assertEqual(ctx.hash_many([]), [])
            self.assertEqual(velpow.hash_many(headers, threads=2, flags=flags), expected, flags)
            self.assertEqual(velpow.hash(headers[2], flags=flags), expected[2], flags)
        for threads in (None, 1, 2, 3, 50):
            self.assertEqual(velpow.hash_many(headers, threads=threads), expected, threads)
        # Longer than a piece, legacy headers weighing more: every digest in
        # its place.
        many = SANDGLASS[:11] + LEGACY[1:2] + SANDGLASS[11:] + LEGACY[2:]
        self.assertEqual(velpow.hash_many(many, threads=3), singles(many))
        self.assertEqual(velpow.hash_many([]), [])

    def test_verify_against_targets_around_the_digest(self):
        known = ((FORK4, FORK4_DIGEST), (bytes(4), LEGACY4_DIGEST), (header(0x830E, 1), NONCE1_DIGEST))
        with velpow.Context(velpow.ONE_LANE) as ctx:
            for data, digest in known:
                digest = bytes.fromhex(digest)
                for delta, expected in ((-1, False), (0, False), (1, True)):
                    self.assertIs(velpow.verify(data, plus(digest, delta)), expected, (data[:4], delta))
                    self.assertIs(ctx.verify(data, plus(digest, delta)), expected)
        for data, _ in known:
            self.assertIs(velpow.verify(data, b"\xff" * 32, flags=velpow.RESERVE_LEGACY), True)

    def test_height_and_the_fork(self):
        self.assertEqual(velpow.FORK_HEIGHT, 33550)
        for h in (0, 33549, 33550, 2**32 - 1):
            self.assertEqual(velpow.height(header(h)), h)
            self.assertEqual(velpow.height(h.to_bytes(4, "big")), h)
        # A short header is refused in the same words as by the hashing calls.
        for short in (b"", b"\x00\x00\x83"):
            with self.assertRaises(velpow.InputError) as by_height:
                velpow.height(short)
            with self.assertRaises(velpow.InputError) as by_hash:
                velpow.hash(short)
            self.assertEqual(str(by_height.exception), str(by_hash.exception))
            self.assertEqual(by_height.exception.status, by_hash.exception.status)

    def test_kernel_lanes_and_version(self):
        with velpow.Context() as ctx:
            self.assertEqual((ctx.kernel, ctx.error), ("t0_plain", ""))
            self.assertGreaterEqual(ctx.lanes, 2)
            with self.assertRaises(velpow.InputError):
                ctx.hash(b"")
            self.assertEqual(ctx.error, "header too short for height: 0 bytes")
        with velpow.Context(velpow.PREFETCH_NTA | velpow.ONE_LANE) as ctx:
            self.assertEqual(ctx.kernel, "nta_plain")
            self.assertEqual(ctx.lanes, 1)
        self.assertRegex(velpow.__version__, r"^\d+\.\d+\.\d+$")
        self.assertEqual(velpow.DIGEST_BYTES, 32)

    def test_the_mapping_is_velpow_h(self):
        # Every flag and status the header has, with its value; the library's
        # numbers through their calls.
        for name, value in FLAGS.items():
            if name.startswith("VELPOW_LANES("):
                n = int(name[len("VELPOW_LANES("):-1])
                self.assertEqual(velpow.LANES(n), value, n)
                with velpow.Context(velpow.LANES(n)) as ctx:
                    self.assertEqual(ctx.lanes, n)
            else:
                self.assertEqual(getattr(velpow, name[len("VELPOW_"):]), value, name)
        for name, value in STATUSES.items():
            self.assertEqual(getattr(velpow, "_" + name[len("VELPOW_"):]), value, name)
        self.assertEqual(velpow.max_lanes(), CONSTANTS["max_lanes"])
        self.assertEqual(len([n for n in FLAGS if n.startswith("VELPOW_LANES(")]), velpow.max_lanes())
        self.assertEqual(velpow.version_number(), CONSTANTS["version_number"])
        self.assertEqual(velpow.FORK_HEIGHT, CONSTANTS["fork_height"])
        self.assertEqual(velpow.ONE_LANE, velpow.LANES(1) >> 4)
        # Lane counts outside the library's are refused at once.
        for n in (0, -1, velpow.max_lanes() + 1, 16, 17, 2**32 + 2):
            with self.assertRaises(velpow.InputError) as caught:
                velpow.LANES(n)
            self.assertEqual(caught.exception.status, STATUSES["VELPOW_ERR_FLAGS"])
        for n in (2.0, "2", None, True):
            with self.assertRaises(TypeError):
                velpow.LANES(n)
        self.assertEqual(velpow.strerror(STATUSES["VELPOW_ERR_OVERLAP"]), "digests overlap a header")
        # Each status's exception: what the caller gave is an InputError.
        kinds = {"VELPOW_ERR_NULL": velpow.InputError, "VELPOW_ERR_SHORT_HEADER": velpow.InputError,
                 "VELPOW_ERR_FLAGS": velpow.InputError, "VELPOW_ERR_OVERLAP": velpow.InputError,
                 "VELPOW_ERR_NOMEM": velpow.OutOfMemoryError, "VELPOW_ERR_ARGON2": velpow.Error,
                 "VELPOW_ERR_INTERNAL": velpow.Error}
        self.assertEqual(set(kinds), set(STATUSES) - {"VELPOW_OK"})
        for name, kind in kinds.items():
            failure = velpow._failure(STATUSES[name], "", 3)
            self.assertIs(type(failure), kind, name)
            self.assertEqual((failure.status, failure.index), (STATUSES[name], 3), name)

    def test_verify_many_counts_the_leading_valid_headers(self):
        headers = SANDGLASS[:5] + LEGACY[:1] + SANDGLASS[5:9]
        digests = singles(headers)
        with velpow.Context() as ctx:
            for misses, expected in (((), 10), ((0,), 0), ((5,), 5), ((9,), 9), ((3, 7), 3)):
                targets = [plus(d, 0 if n in misses else 1) for n, d in enumerate(digests)]
                self.assertEqual(ctx.verify_many(headers, targets), expected, misses)
            self.assertEqual(ctx.verify_many([], []), 0)
            with self.assertRaises(velpow.InputError) as caught:
                ctx.verify_many(headers[:2] + [b"\x00"], [b"\xff" * 32] * 3)
            self.assertEqual(caught.exception.index, 2)
            with self.assertRaises(velpow.InputError):
                ctx.verify_many(headers, [b"\xff" * 32])

    def test_below_target(self):
        low, high = bytes(31) + b"\x01", bytes(31) + b"\x02"
        self.assertTrue(velpow.below_target(low, high))
        self.assertFalse(velpow.below_target(high, low))
        self.assertFalse(velpow.below_target(low, low))


class Errors(unittest.TestCase):
    def test_bad_input_is_an_input_error_with_the_librarys_text(self):
        with self.assertRaises(velpow.InputError) as caught:
            velpow.hash(b"\x00\x00\x83")
        self.assertIsInstance(caught.exception, ValueError)
        self.assertIsInstance(caught.exception, velpow.Error)
        self.assertEqual(str(caught.exception), "header too short for height: 3 bytes")
        for refused in (lambda: velpow.Context(0x40), lambda: velpow.hash_many([FORK4] * 30, threads=2, flags=0x40),
                        lambda: list(velpow.imap([FORK4], flags=0x40))):
            with self.assertRaises(velpow.InputError) as caught:
                refused()
            self.assertEqual((str(caught.exception), caught.exception.status), ("unknown flag: 0x40", -3))

    def test_what_is_no_buffer_is_a_type_error(self):
        for call in (lambda: velpow.hash(5), lambda: velpow.hash("0000830e"), lambda: velpow.hash(None),
                     lambda: velpow.hash_many([FORK4, 5]), lambda: velpow.verify(FORK4, 5),
                     lambda: velpow.height(7)):
            with self.assertRaises(TypeError):
                call()
        with self.assertRaisesRegex(TypeError, "a digest is a bytes-like object, not NoneType"):
            velpow.below_target(None, bytes(32))

    def test_digests_and_targets_are_32_bytes(self):
        for digest, target in ((bytes(31), bytes(32)), (bytes(32), bytes(33)), (b"", b"")):
            with self.assertRaises(velpow.InputError):
                velpow.below_target(digest, target)
        with self.assertRaises(velpow.InputError):
            velpow.verify(FORK4, bytes(31))

    def test_flags_are_32_bit_integers(self):
        for flags in (2**32, 2**32 + 1, -1, 2**64):
            with self.assertRaisesRegex(ValueError, "flags must be within 0 to 0xffffffff"):
                velpow.Context(flags)
            with self.assertRaises(ValueError):
                velpow.hash(FORK4, flags=flags)
        for flags in (1.0, "1", None, True):
            with self.assertRaisesRegex(TypeError, "flags are an int"):
                velpow.Context(flags)
            with self.assertRaises(TypeError):
                velpow.hash_many([FORK4], flags=flags)

    def test_threads_are_at_least_one(self):
        for threads in (0, -1):
            with self.assertRaises(ValueError):
                velpow.hash_many([FORK4], threads=threads)
        with self.assertRaises(TypeError):
            velpow.hash_many([FORK4], threads=1.5)

    def test_failed_batch_carries_index_status_and_completed_digests(self):
        good = SANDGLASS
        expected = singles(good)
        for threads in (1, 2, 3):
            # The failing header falls in a later thread's share.
            with self.assertRaises(velpow.InputError) as caught:
                velpow.hash_many(good + [b"", FORK4, b"x"], threads=threads)
            failure = caught.exception
            self.assertEqual(failure.index, 30, threads)
            self.assertEqual(failure.status, -2)
            self.assertEqual(failure.digests, expected)
            self.assertEqual(str(failure), "header 30: header too short for height: 0 bytes")
        with self.assertRaises(velpow.InputError) as caught:
            velpow.hash_many([FORK4] * 5 + [b""], threads=2)
        self.assertEqual(caught.exception.index, 5)
        with velpow.Context() as ctx, self.assertRaises(velpow.InputError) as caught:
            ctx.hash_many(good[:3] + [b"\x00"])
        self.assertEqual((caught.exception.index, caught.exception.digests), (3, expected[:3]))

    def test_out_of_memory_is_an_error_and_a_memory_error(self):
        if under_emulation():
            self.skipTest("qemu-user does not enforce an address-space limit (RLIMIT_AS)")
        code = """
import resource, velpow
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 16 * 2**20, resource.RLIM_INFINITY))
outcomes = []
for attempt in (lambda: velpow.Context(velpow.RESERVE_LEGACY), lambda: velpow.hash(bytes(4))):
    try:
        attempt()
        outcomes.append("no failure")
    except velpow.Error as failure:
        outcomes.append([type(failure).__name__, isinstance(failure, MemoryError), failure.status, str(failure)])
print(outcomes)
"""
        result = run_child(code)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), str([
            ["OutOfMemoryError", True, -4, "memory could not be obtained"],
            ["OutOfMemoryError", True, -4, "memory allocation of 33554432 bytes failed"],
        ]))


class Contexts(unittest.TestCase):
    def test_a_context_cannot_be_copied(self):
        ctx = velpow.Context()
        for duplicate in (copy.copy, copy.deepcopy, pickle.dumps):
            with self.assertRaisesRegex(TypeError, "cannot be copied"):
                duplicate(ctx)
        self.assertEqual(ctx.hash(FORK4).hex(), FORK4_DIGEST)
        ctx.close()

    def test_copies_cannot_free_twice(self):
        # Neither through copy nor rebuilt by hand from what __reduce__ gives.
        result = run_child("import copy, velpow\nc = velpow.Context()\ntry:\n    d = copy.copy(c)\n"
                           "except TypeError:\n    pass\ntry:\n    f, args, *state = c.__reduce__()\n"
                           "    d = f(*args)\n    d.__dict__.update(state[0])\n    del d\nexcept TypeError:\n"
                           "    pass\nc.close()\ndel c\nprint('ok')")
        self.assertEqual((result.returncode, result.stdout.strip()), (0, "ok"), result.stderr)
        with velpow.Context() as ctx, self.assertRaisesRegex(TypeError, "cannot be copied"):
            ctx.__reduce__()

    def test_a_closed_context_refuses_every_call(self):
        ctx = velpow.Context()
        ctx.close()
        ctx.close()
        for call in (lambda: ctx.hash(FORK4), lambda: ctx.hash_many([]), lambda: ctx.hash_many([FORK4]),
                     lambda: ctx.verify(FORK4, bytes(32)), lambda: ctx.kernel, lambda: ctx.lanes):
            with self.assertRaisesRegex(velpow.Error, "context is closed"):
                call()

    def test_init_on_a_live_context_is_refused(self):
        with velpow.Context() as ctx:
            with self.assertRaisesRegex(velpow.Error, "already made"):
                ctx.__init__(velpow.ONE_LANE)
            self.assertEqual((ctx.flags, ctx.hash(FORK4).hex()), (0, FORK4_DIGEST))

    # Counts the contexts of the child's calls: those made, with their flags,
    # those alive at the end, and the most the calling thread held at once; and
    # the helper threads started. Once `wanted[0]` is set, the calling
    # thread's next call into the library waits until that many helpers have
    # made their contexts, so that no helper finds the run ended before it
    # made its own. (Made, not alive: a helper whose piece is done frees its
    # context while the calling thread may still be waiting.)
    COUNTING = """
import _thread, collections, json, threading, velpow
lock = threading.Lock()
alive = threading.Condition(lock)
made, owner, most, wanted, started = [], {}, [0], [0], [0]
per_thread = collections.Counter()
real_new, real_free = velpow._lib.velpow_ctx_new, velpow._lib.velpow_ctx_free
real_hash_many, real_start = velpow._lib.velpow_hash_many, _thread.start_new_thread
def new(out, flags):
    status = real_new(out, flags)
    with lock:
        made.append(flags)
        if threading.current_thread() is not threading.main_thread():
            wanted[0] -= 1
        if status == 0:
            me = threading.get_ident()
            owner[out._obj.value] = me
            per_thread[me] += 1
            if threading.current_thread() is threading.main_thread():
                most[0] = max(most[0], per_thread[me])
        alive.notify_all()
    return status
def free(handle):
    with lock:
        per_thread[owner.pop(handle.value if hasattr(handle, "value") else handle)] -= 1
    real_free(handle)
def hash_many(*args):
    if threading.current_thread() is threading.main_thread():
        with alive:
            alive.wait_for(lambda: wanted[0] <= 0, 30)
    return real_hash_many(*args)
def start(*args):
    started[0] += 1
    return real_start(*args)
velpow._lib.velpow_ctx_new, velpow._lib.velpow_ctx_free, velpow._lib.velpow_hash_many = new, free, hash_many
_thread.start_new_thread = start
def report(**extra):
    print(json.dumps(dict(made=made, live=sum(per_thread.values()), most=most[0], started=started[0], **extra)))
"""

    def counted(self, code):
        result = run_child(self.COUNTING + code)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_module_calls_keep_one_context_for_the_calling_thread(self):
        # Four pieces over four threads under four flag sets: the helpers'
        # contexts are freed when each call returns, each made with the
        # call's flags; the calling thread keeps one, released on request.
        counts = self.counted("""
flag_sets = [0, velpow.ONE_LANE, velpow.PREFETCH_NONE, velpow.RESERVE_LEGACY]
for flags in flag_sets:
    wanted[0] = 3
    velpow.hash_many([bytes.fromhex("0000830e")] * 37, threads=4, flags=flags)
after_calls = sum(per_thread.values())
velpow.release()
report(after_calls=after_calls, flag_sets=flag_sets, kept=velpow.scheduler.KEPT)
""")
        # The calling thread's, and the helpers' kept for a next run.
        self.assertEqual(counts["after_calls"], 1 + min(counts["kept"], 3))
        self.assertEqual((counts["live"], counts["most"]), (0, 1))
        # The calling thread's and three helpers' for each flag set: kept
        # contexts of other flags are never used.
        self.assertEqual(sorted(counts["made"]), sorted(counts["flag_sets"] * 4))
        self.assertEqual(counts["started"], 3 * 4)

    def test_helpers_contexts_serve_the_next_run_but_not_a_forked_child(self):
        counts = self.counted("""
import os
headers = [bytes.fromhex("0000830e")] * 37
wanted[0] = 3
velpow.hash_many(headers, threads=4)
first = len(made)
kept = min(velpow.scheduler.KEPT, 3)
wanted[0] = 3 - kept
velpow.hash_many(headers, threads=4)
second = len(made) - first
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    before = len(made)
    wanted[0] = 3
    velpow.hash_many(headers, threads=4)
    os.write(write, str(len(made) - before).encode())
    os._exit(0)
os.close(write)
in_child = int(os.read(read, 100))
os.waitpid(pid, 0)
velpow.release()
report(first=first, second=second, kept=kept, in_child=in_child)
""")
        self.assertEqual((counts["first"], counts["second"]), (4, 3 - counts["kept"]))
        self.assertEqual(counts["in_child"], 3)
        self.assertEqual(counts["live"], 0)

    def test_helpers_only_for_pieces_beyond_the_first(self):
        # One piece: no helper however many threads; two pieces: one.
        counts = self.counted("""
velpow.hash_many([bytes.fromhex("0000830e")], threads=8)
one = [len(made), started[0]]
wanted[0] = 1
velpow.hash_many([bytes.fromhex("0000830e")] * 13, threads=8)
report(one=one)
""")
        self.assertEqual((counts["one"], len(counts["made"]), counts["started"]), ([1, 0], 2, 1))

    def test_a_thread_that_cannot_start_is_a_speed_lost(self):
        code = """
import _thread, json, velpow
real = _thread.start_new_thread
def refuse(*args):
    raise RuntimeError("can't start new thread")
_thread.start_new_thread = refuse
headers = [bytes.fromhex("0000830e")] * 13
try:
    velpow.hash_many(headers, threads=3)
    outcome = "no failure"
except velpow.OutOfMemoryError as failure:
    outcome = [failure.status, failure.index, failure.digests, str(failure)]
digests = velpow.hash_many(headers, threads=3)
_thread.start_new_thread = real
print(json.dumps([outcome, digests == velpow.hash_many(headers, threads=1)]))
"""
        result = run_child(code)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(json.loads(result.stdout), ["no failure", True])

    def test_a_caller_without_a_context_is_out_of_memory_at_header_0(self):
        code = """
import json, velpow
velpow._lib.velpow_ctx_new = lambda out, flags: -4
try:
    velpow.hash_many([bytes.fromhex("0000830e")] * 3, threads=2)
    outcome = "no failure"
except velpow.OutOfMemoryError as failure:
    outcome = [failure.status, failure.index, failure.digests, str(failure)]
print(json.dumps(outcome))
"""
        result = run_child(code)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout), [-4, 0, [], "header 0: memory could not be obtained"])

    def test_a_helper_without_a_context_drops_out(self):
        # The helper's context is refused once the calling thread hashes the
        # first piece: the calling thread hashes the rest, and nothing is
        # printed.
        code = """
import _thread, json, threading, velpow
main = threading.main_thread()
main_hashing, helper_ended = threading.Event(), threading.Event()
real_start, real_new, real_hash_many = _thread.start_new_thread, velpow._lib.velpow_ctx_new, velpow._lib.velpow_hash_many
def start(function, args):
    def run():
        try:
            function(*args)
        finally:
            helper_ended.set()
    return real_start(run, ())
def new(out, flags):
    if threading.current_thread() is main:
        return real_new(out, flags)
    main_hashing.wait(30)
    return -4
def hash_many(*args):
    main_hashing.set()
    helper_ended.wait(30)
    return real_hash_many(*args)
headers = [(33550 + n).to_bytes(4, "big") for n in range(13)]
expected = [velpow.hash(h) for h in headers]
_thread.start_new_thread, velpow._lib.velpow_ctx_new, velpow._lib.velpow_hash_many = start, new, hash_many
print(json.dumps(velpow.hash_many(headers, threads=2) == expected))
"""
        result = run_child(code)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(json.loads(result.stdout), True)


class Streams(unittest.TestCase):
    """imap and verify_imap: results in order, the input read as they are
    taken, a failure where its header falls."""

    def test_imap_reads_its_input_as_the_digests_are_taken(self):
        read = []

        def endless():
            for n in range(10**9):
                read.append(n)
                yield SANDGLASS[n % len(SANDGLASS)]

        # More than the window of one thread, two pieces, is taken.
        taken = 25
        for threads in (1, 3):
            read.clear()
            stream = velpow.imap(endless(), threads=threads)
            first = [next(stream) for _ in range(taken)]
            self.assertEqual(first, singles(SANDGLASS[:taken]))
            # No more than the window past what was taken.
            self.assertLessEqual(len(read), taken + 2 * threads * 12, threads)
            stream.close()

    def test_a_failure_comes_where_its_header_falls(self):
        read = []

        def headers():
            for n in range(10000):
                read.append(n)
                yield FORK4 if n != 1 else b"\x00"

        with self.assertRaises(velpow.InputError) as caught:
            velpow.hash_many(headers(), threads=2)
        self.assertEqual((caught.exception.index, caught.exception.digests), (1, [bytes.fromhex(FORK4_DIGEST)]))
        self.assertLess(len(read), 100)
        # What is not a header, and an input that fails, raise their own
        # errors after the digests before them.
        stream = velpow.imap([FORK4, FORK4, 5, FORK4], threads=2)
        self.assertEqual([next(stream), next(stream)], [bytes.fromhex(FORK4_DIGEST)] * 2)
        with self.assertRaises(TypeError):
            next(stream)

        def failing():
            yield FORK4
            raise OSError("the peer went away")

        got = []
        with self.assertRaisesRegex(OSError, "the peer went away") as caught:
            for digest in velpow.imap(failing()):
                got.append(digest)
        self.assertEqual((got, caught.exception.index), ([bytes.fromhex(FORK4_DIGEST)], 1))

    def test_every_failure_of_a_batch_carries_its_place(self):
        # Whatever failed, the input, an item, a header or the calling
        # thread's memory: `index` is the first header without its digest,
        # `digests` those before it, over one thread and several, in a first
        # piece and in a later one.
        def failing_at(n):
            yield from SANDGLASS[:n]
            raise OSError("the peer went away")

        def failing_iter():
            raise OSError("no input")
            yield  # noqa: unreachable - a generator that fails at once

        cases = [
            (lambda n: failing_at(n), OSError),
            (lambda n: SANDGLASS[:n] + [5], TypeError),
            (lambda n: SANDGLASS[:n] + ["0000830e"], TypeError),
            (lambda n: SANDGLASS[:n] + [b"\x00"], velpow.InputError),
        ]
        for make, kind in cases:
            for n in (0, 5, 13, 25):
                for threads in (1, 3):
                    with self.assertRaises(kind) as caught:
                        velpow.hash_many(make(n), threads=threads)
                    where = (kind.__name__, n, threads)
                    self.assertEqual(caught.exception.index, n, where)
                    self.assertEqual(caught.exception.digests, singles(SANDGLASS[:n]), where)
        for headers in (5, failing_iter()):
            with self.assertRaises((TypeError, OSError)) as caught:
                velpow.hash_many(headers, threads=2)
            self.assertEqual((caught.exception.index, caught.exception.digests), (0, []))
        with velpow.Context() as ctx, self.assertRaises(OSError) as caught:
            ctx.hash_many(failing_at(14))
        self.assertEqual((caught.exception.index, caught.exception.digests), (14, singles(SANDGLASS[:14])))

    def test_the_calling_threads_own_memory_failure_has_its_place(self):
        code = """
import json, threading, velpow
real = velpow.scheduler.HASHES.run
calls = []
def failing(ctx, headers):
    calls.append(len(headers))
    if len(calls) == 2:
        raise MemoryError
    return real(ctx, headers)
velpow.scheduler.HASHES.run = failing
headers = [(33550 + n).to_bytes(4, "big") for n in range(30)]
try:
    velpow.hash_many(headers, threads=1)
    outcome = "no failure"
except velpow.OutOfMemoryError as failure:
    outcome = [failure.status, failure.index, len(failure.digests), str(failure)]
print(json.dumps(outcome))
"""
        result = run_child(code)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(json.loads(result.stdout), [-4, 12, 12, "header 12: memory could not be obtained"])

    def test_a_context_hashes_its_batch_itself_in_whole_lane_groups(self):
        # Pieces are the least multiple of the lane count of at least twelve
        # headers, all through the context's own handle, no other made.
        piece = {1: 12, 2: 12, 3: 12, 4: 12, 5: 15, 6: 12}
        calls, made = [], []
        real_many, real_new = velpow._lib.velpow_hash_many, velpow._lib.velpow_ctx_new

        def many(handle, pointers, lens, n, *rest):
            calls.append((handle, n))
            return real_many(handle, pointers, lens, n, *rest)

        def new(*args):
            made.append(args)
            return real_new(*args)

        headers = SANDGLASS + SANDGLASS[:10]
        expected = singles(headers)
        for lanes in range(1, velpow.max_lanes() + 1):
            with velpow.Context(velpow.LANES(lanes)) as ctx:
                calls.clear()
                with unittest.mock.patch.object(velpow._lib, "velpow_hash_many", many), \
                        unittest.mock.patch.object(velpow._lib, "velpow_ctx_new", new):
                    self.assertEqual(ctx.hash_many(headers), expected, lanes)
                size = piece[lanes]
                self.assertEqual([n for _, n in calls], [size] * (40 // size) + [40 % size] * (40 % size > 0), lanes)
                self.assertEqual({handle.value for handle, _ in calls}, {ctx._handle.value}, lanes)
        self.assertEqual(made, [])

    def test_every_length_every_piece_boundary(self):
        # Pieces of twelve sandglass headers, or one legacy header: a last
        # piece of one header, of a legacy header alone, of eleven.
        # Each through imap over one to three threads, hash_many (imap's
        # digests collected) and a context's hash_many.
        cases = [SANDGLASS[:count] for count in (1, 12, 13, 23, 25)]
        cases += [SANDGLASS[:12] + LEGACY[:1], LEGACY[:1] + SANDGLASS[:1]]
        with velpow.Context() as ctx:
            for headers in cases:
                expected = singles(headers)
                for threads in (1, 2, 3):
                    self.assertEqual(list(velpow.imap(iter(headers), threads=threads)), expected,
                                     (len(headers), threads))
                self.assertEqual(velpow.hash_many(headers), expected, len(headers))
                self.assertEqual(ctx.hash_many(iter(headers)), expected, len(headers))

    def test_a_legacy_header_weighs_a_whole_piece(self):
        # Pieces of twelve sandglass headers, a legacy header closing one:
        # what keeps Ctrl-C within about one legacy hash.
        code = """
import json, velpow
sizes = []
real = velpow._lib.velpow_hash_many
def counting(ctx, pointers, lens, n, *rest):
    sizes.append(n)
    return real(ctx, pointers, lens, n, *rest)
velpow._lib.velpow_hash_many = counting
sandglass, legacy = bytes.fromhex("0000830e"), bytes(4)
velpow.hash_many([legacy] * 2 + [sandglass] * 13 + [legacy] + [sandglass] * 11, threads=1)
print(json.dumps(sizes))
"""
        result = run_child(code)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout), [1, 1, 12, 2, 11])

    def test_no_piece_after_a_failing_one_is_hashed(self):
        # One thread hashes the legacy header of the first piece while the
        # other's piece fails at once: neither takes another, though the
        # window holds two more.
        code = """
import json, threading, velpow
lock = threading.Lock()
calls = []
real = velpow._lib.velpow_hash_many
def counting(ctx, pointers, lens, n, *rest):
    with lock:
        calls.append(n)
    return real(ctx, pointers, lens, n, *rest)
velpow._lib.velpow_hash_many = counting
headers = [bytes(4)] + [b"\\x00"] + [bytes.fromhex("0000830e")] * 60
try:
    velpow.hash_many(headers, threads=2)
except velpow.InputError as failure:
    print(json.dumps([failure.index, sorted(calls)]))
"""
        result = run_child(code)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout), [1, [1, 12]])

    def test_a_call_with_other_flags_during_a_run(self):
        # The thread's one context is replaced, yet the run keeps its own.
        expected = singles(SANDGLASS)
        got = []
        for digest in velpow.imap(SANDGLASS, threads=1):
            got.append(digest)
            velpow.hash(FORK4, flags=velpow.ONE_LANE if len(got) % 2 else 0)
        self.assertEqual(got, expected)

    def test_a_helper_that_fails_in_its_piece_hands_it_back(self):
        # The helper fails for memory in the middle of the second piece: it
        # drops out, printing nothing, and the calling thread hashes that
        # piece too. The helper makes its context once the calling thread
        # hashes the first.
        code = """
import json, threading, velpow
main = threading.main_thread()
main_hashing, helper_failed = threading.Event(), threading.Event()
real, real_new = velpow._lib.velpow_hash_many, velpow._lib.velpow_ctx_new
def new(out, flags):
    if threading.current_thread() is not main:
        main_hashing.wait(30)
    return real_new(out, flags)
def failing(*args):
    if threading.current_thread() is main:
        main_hashing.set()
        helper_failed.wait(30)
        return real(*args)
    helper_failed.set()
    raise MemoryError
headers = [(33550 + n).to_bytes(4, "big") for n in range(24)]
expected = velpow.hash_many(headers, threads=1)
velpow._lib.velpow_hash_many, velpow._lib.velpow_ctx_new = failing, new
print(json.dumps([velpow.hash_many(headers, threads=2) == expected, helper_failed.is_set()]))
"""
        result = run_child(code)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(json.loads(result.stdout), [True, True])

    def test_a_helper_waits_out_a_pause_of_the_input(self):
        # The input pauses after two pieces, until the helper, having hashed
        # both, finds nothing to take and waits (or, were it to quit, ends).
        # After the pause the calling thread's first call waits until the
        # helper has made one: it still works.
        code = """
import json, threading, velpow
main = threading.main_thread()
paused, resumed, helper_after = threading.Event(), threading.Event(), threading.Event()
real = velpow._lib.velpow_hash_many
helper_calls = [0, 0]  # before the pause ended, after
def counting(*args):
    if threading.current_thread() is main:
        if resumed.is_set() and not helper_after.is_set():
            helper_after.wait(10)
            helper_after.set()
    else:
        helper_calls[resumed.is_set()] += 1
        if resumed.is_set():
            helper_after.set()
    return real(*args)
class Condition(threading.Condition):
    def wait(self, timeout=None):
        if threading.current_thread() is not main and paused.is_set():
            resumed.set()
        return super().wait(timeout)
real_give = velpow.scheduler._kept.give
def give(ctx):
    resumed.set()  # the helper's end
    real_give(ctx)
velpow.scheduler.threading.Condition = Condition
velpow.scheduler._kept.give = give
headers = [(33550 + n).to_bytes(4, "big") for n in range(72)]
def pausing():
    yield from headers[:24]
    paused.set()
    resumed.wait(10)
    yield from headers[24:]
expected = velpow.hash_many(headers, threads=1)
velpow._lib.velpow_hash_many = counting
print(json.dumps([velpow.hash_many(pausing(), threads=2) == expected, helper_calls]))
"""
        result = run_child(code)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        same, (before, after) = json.loads(result.stdout)
        self.assertTrue(same)
        self.assertEqual(before, 2)
        self.assertGreaterEqual(after, 1, "the helper quit when the input paused")

    def test_verify_imap_gives_each_verdict_in_order(self):
        headers = SANDGLASS[:13] + LEGACY[:1] + SANDGLASS[14:]
        digests = singles(headers)
        misses = {0, 12, 13, 14, 29}
        pairs = [(h, plus(d, 0 if n in misses else 1)) for n, (h, d) in enumerate(zip(headers, digests))]
        expected = [n not in misses for n in range(30)]
        for threads in (1, 2, 4):
            self.assertEqual(list(velpow.verify_imap(pairs, threads=threads)), expected, threads)
        with self.assertRaises(velpow.InputError) as caught:
            list(velpow.verify_imap(pairs[:3] + [(b"\x00", bytes(32))] + pairs[3:]))
        self.assertEqual(caught.exception.index, 3)
        for bad in ([(FORK4, bytes(31))], [FORK4], [(FORK4,)]):
            with self.assertRaises((TypeError, ValueError)):
                list(velpow.verify_imap(bad))

    def test_a_chain_check_stops_reading_at_its_first_invalid_header(self):
        read = []

        def chain():  # long enough that reading it all would show
            for n in range(2000):
                read.append(n)
                h = header(33550, nonce=n, length=80)
                yield h, (b"\xff" * 32 if n != 30 else bytes(32))

        for threads in (1, 2):
            read.clear()
            stream = velpow.verify_imap(chain(), threads=threads)
            for position, valid in enumerate(stream):
                if not valid:
                    break
            stream.close()
            self.assertEqual(position, 30)
            self.assertLessEqual(len(read), 31 + 2 * threads * 12)


class Interrupts(unittest.TestCase):
    """Ctrl-C during a long batch of legacy headers, one batch of each kind
    after another in one child, as at an interactive prompt: the child
    reports each KeyboardInterrupt with the number of calls into the library
    made in all and those still running on helper threads (none may be). The
    main thread's own calls are only counted: the interrupt may land anywhere
    in its Python code, the count's included, and nothing runs on it while it
    reports."""

    MODES = ("context", "1", "2", "imap")
    CHILD = """
import contextlib, json, signal, sys, threading, velpow
# Ctrl-C as at a prompt, even where this run was started with it ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
real = velpow._lib.velpow_hash_many
lock = threading.Lock()
main = threading.main_thread()
state = {"running": 0, "calls": 0, "main calls": 0}
def counting(*args):
    if threading.current_thread() is main:
        state["main calls"] += 1
        if state["main calls"] == 1:
            print("started", flush=True)
        return real(*args)
    with lock:
        state["running"] += 1
        state["calls"] += 1
    try:
        return real(*args)
    finally:
        with lock:
            state["running"] -= 1
velpow._lib.velpow_hash_many = counting
headers = [bytes(148)] * 300
for mode in sys.argv[1:]:
    state.update({"running": 0, "calls": 0, "main calls": 0})
    try:
        if mode == "context":
            velpow.Context().hash_many(headers)
        elif mode == "imap":
            with contextlib.closing(velpow.imap(iter(headers), threads=2)) as stream:
                for digest in stream:
                    pass
        else:
            velpow.hash_many(headers, threads=int(mode))
        print(json.dumps("finished"), flush=True)
    except KeyboardInterrupt:
        with lock:
            print(json.dumps(state), flush=True)
"""

    def test_ctrl_c_stops_a_batch(self):
        child = subprocess.Popen([sys.executable, "-c", self.CHILD, *self.MODES], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            for mode in self.MODES:
                with self.subTest(mode=mode):
                    self.assertEqual(child.stdout.readline().strip(), "started")
                    child.send_signal(signal.SIGINT)
                    state = json.loads(child.stdout.readline())
                    self.assertIsInstance(state, dict, "the batch ran to its end: Ctrl-C did not stop it")
                    self.assertEqual(state["running"], 0, "a call into the library outlived the KeyboardInterrupt")
                    self.assertLess(state["calls"] + state["main calls"], 20)
        finally:
            child.kill()
            child.communicate()


class CtrlCBetweenDigests(unittest.TestCase):
    def test_helpers_end_before_hash_many_raises(self):
        # KeyboardInterrupt lands in hash_many's own loop between two digests
        # (a trace function raises it there). Every helper call after that
        # waits until the run is stopping: hash_many may raise only once
        # they have left the library.
        code = """
import json, sys, threading, velpow
main = threading.main_thread()
interrupted, stopping = threading.Event(), threading.Event()
lock = threading.Lock()
state = {"running": 0}
real, real_stop = velpow._lib.velpow_hash_many, velpow.scheduler._Run._stop
def counting(*args):
    if threading.current_thread() is main:
        return real(*args)
    with lock:
        state["running"] += 1
    try:
        if interrupted.is_set():
            stopping.wait(10)
        return real(*args)
    finally:
        with lock:
            state["running"] -= 1
def stop(run):
    stopping.set()
    real_stop(run)
def tracer(frame, event, arg):
    if frame.f_code.co_name != "collect":
        return None
    def lines(frame, event, arg):
        done = frame.f_locals.get("done")
        if event == "line" and done is not None and len(done) >= 13 and not interrupted.is_set():
            interrupted.set()
            raise KeyboardInterrupt
        return lines
    return lines
velpow._lib.velpow_hash_many, velpow.scheduler._Run._stop = counting, stop
headers = [(33550 + n).to_bytes(4, "big") for n in range(120)]
sys.settrace(tracer)
try:
    velpow.hash_many(headers, threads=3)
    outcome = "finished"
except KeyboardInterrupt:
    with lock:
        outcome = state["running"]
sys.settrace(None)
print(json.dumps(outcome))
"""
        result = run_child(code)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(json.loads(result.stdout), 0)


class Forks(unittest.TestCase):
    """A process forked with a run half-consumed: in the child the run raises
    at once, closing or dropping it returns, and the child's own runs work.
    The child reports through a pipe; an alarm ends it if it hangs."""

    CHILD = """
import gc, json, os, signal, sys, velpow
headers = [(33550 + n).to_bytes(4, "big") for n in range(26)]
expected = velpow.hash_many(headers, threads=1)
outcomes = []
for threads in (1, 2, 3):
    for kind in ("imap", "verify_imap"):
        for end in ("close", "drop"):
            if kind == "imap":
                stream = velpow.imap(iter(headers), threads=threads)
            else:
                stream = velpow.verify_imap(((h, b"\\xff" * 32) for h in headers), threads=threads)
            taken = [next(stream) for _ in range(13)]
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                signal.alarm(20)
                try:
                    next(stream)
                    outcome = "gave a result"
                except velpow.Error as failure:
                    outcome = failure.index
                if end == "close":
                    stream.close()
                else:
                    del stream
                    gc.collect()
                again = velpow.hash_many(headers[:13], threads=threads) == expected[:13]
                os.write(write, json.dumps([outcome, again]).encode())
                os._exit(0)
            os.close(write)
            with os.fdopen(read) as pipe:
                reported = pipe.read()
            _, status = os.waitpid(pid, 0)
            rest = list(stream)
            outcomes.append([threads, kind, end, json.loads(reported or "null"), status,
                             len(taken) + len(rest) == len(headers)])
print(json.dumps(outcomes))
"""

    def test_a_run_used_after_fork(self):
        result = run_child(self.CHILD, timeout=120)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for threads, kind, end, reported, status, whole in json.loads(result.stdout):
            where = (threads, kind, end)
            self.assertEqual(reported, [13, True], where)
            self.assertEqual(status, 0, where)
            self.assertTrue(whole, where)


class Module(unittest.TestCase):
    def test_help_shows_only_public_names(self):
        text = pydoc.render_doc(velpow, renderer=pydoc.plaintext)
        self.assertEqual(re.findall(r"(?<![\w.])_[A-Za-z]\w*", text), [])
        for shown in ("hash_many(headers: 'Iterable[Bytes]', threads: 'Optional[int]' = None, flags: 'int' = 0)",
                      "verify(header: 'Bytes', target: 'Bytes', flags: 'int' = 0) -> 'bool'",
                      "height(header: 'Bytes') -> 'int'", "FORK_HEIGHT = 33550", "class OutOfMemoryError",
                      "LANES(n: 'int') -> 'int'", "max_lanes() -> 'int'", "version_number() -> 'int'"):
            self.assertIn(shown, text)

    def test_an_unloadable_library_names_the_variable(self):
        with tempfile.TemporaryDirectory() as scratch:
            shutil.copytree(os.path.dirname(velpow.__file__), os.path.join(scratch, "velpow"))
            env = {k: v for k, v in os.environ.items() if k not in ("VELPOW_LIBRARY", "LD_LIBRARY_PATH")}
            env["PYTHONPATH"] = scratch
            cases = [dict(env, VELPOW_LIBRARY=os.path.join(scratch, "missing.so"))]
            import ctypes.util
            if ctypes.util.find_library("velpow") is None:
                cases.append(env)  # nothing beside the module, none installed
            for case in cases:
                result = run_child("import velpow", env=case)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("ImportError", result.stderr)
                self.assertIn("set VELPOW_LIBRARY to the path of libvelpow.so.1", result.stderr)


if __name__ == "__main__":
    unittest.main()
