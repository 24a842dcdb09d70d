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
import time
import unittest

import velpow

FORK4 = bytes.fromhex("0000830e")
# The known digests, from the facts file the build writes from the vector table.
with open(os.environ["VELPOW_FACTS"], encoding="utf-8") as _facts:
    KNOWN = {w[1]: w[3] for w in map(str.split, _facts) if w[0] == "vector"}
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


def plus(digest, delta):
    """`digest` + `delta` as a 256-bit big-endian number."""
    return (int.from_bytes(digest, "big") + delta).to_bytes(32, "big")


def run_child(code, env=None, timeout=60):
    """Runs `code` in a fresh interpreter with this one's module path."""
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
        headers = [header(33550 + n, nonce=n, length=100 + n) for n in range(7)]
        headers.insert(2, header(33549))
        expected = [velpow.hash(h) for h in headers]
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
        many = [header(33549 + n % 9, nonce=n) for n in range(60)]
        once = [velpow.hash(h) for h in many]
        self.assertEqual(velpow.hash_many(many, threads=3), once)
        self.assertEqual(velpow.hash_many([]), [])

    def test_verify_against_targets_around_the_digest(self):
        for data, digest in ((FORK4, FORK4_DIGEST), (bytes(4), LEGACY4_DIGEST), (header(0x830E, 1), NONCE1_DIGEST)):
            digest = bytes.fromhex(digest)
            for delta, expected in ((-1, False), (0, False), (1, True)):
                self.assertIs(velpow.verify(data, plus(digest, delta)), expected, (data[:4], delta))
                with velpow.Context(velpow.ONE_LANE) as ctx:
                    self.assertIs(ctx.verify(data, plus(digest, delta)), expected)
            self.assertIs(velpow.verify(data, b"\xff" * 32, flags=velpow.RESERVE_LEGACY), True)

    def test_height_and_the_fork(self):
        self.assertEqual(velpow.FORK_HEIGHT, 33550)
        for h in (0, 33549, 33550, 2**32 - 1):
            self.assertEqual(velpow.height(header(h)), h)
            self.assertEqual(velpow.height(h.to_bytes(4, "big")), h)
        with self.assertRaises(velpow.InputError):
            velpow.height(b"\x00\x00\x83")

    def test_kernel_lanes_and_version(self):
        with velpow.Context() as ctx:
            self.assertEqual(ctx.kernel, "t0_plain")
            self.assertGreaterEqual(ctx.lanes, 2)
        with velpow.Context(velpow.PREFETCH_NTA | velpow.ONE_LANE) as ctx:
            self.assertEqual(ctx.kernel, "nta_plain")
            self.assertEqual(ctx.lanes, 1)
        self.assertRegex(velpow.__version__, r"^\d+\.\d+\.\d+$")
        self.assertEqual(velpow.DIGEST_BYTES, 32)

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
        with self.assertRaises(velpow.InputError) as caught:
            velpow.Context(0x40)
        self.assertEqual(str(caught.exception), "unknown flag: 0x40")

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
        good = [header(33550, nonce=n) for n in range(30)]
        expected = [velpow.hash(h) for h in good]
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
        result = run_child("import copy, velpow\nc = velpow.Context()\ntry:\n    d = copy.copy(c)\n"
                           "except TypeError:\n    pass\nc.close()\ndel c\nprint('ok')")
        self.assertEqual((result.returncode, result.stdout.strip()), (0, "ok"), result.stderr)

    def test_a_closed_context_refuses_every_call(self):
        ctx = velpow.Context()
        ctx.close()
        ctx.close()
        for call in (lambda: ctx.hash(FORK4), lambda: ctx.hash_many([]), lambda: ctx.hash_many([FORK4]),
                     lambda: ctx.verify(FORK4, bytes(32)), lambda: ctx.kernel, lambda: ctx.lanes):
            with self.assertRaisesRegex(velpow.Error, "context is closed"):
                call()

    def test_helper_threads_keep_their_contexts_across_calls(self):
        # Counts the contexts made, and the peak memory, of two batches of
        # legacy headers over three threads: three contexts, made once.
        code = """
import json, resource, velpow
made = []
real = velpow._lib.velpow_ctx_new
def counting(*args):
    made.append(1)
    return real(*args)
velpow._lib.velpow_ctx_new = counting
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
headers = [bytes(148)] * 9
first = velpow.hash_many(headers, threads=3)
after_first = len(made)
second = velpow.hash_many(headers, threads=3)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps([after_first, len(made), first == second, peak // 1024]))
"""
        result = run_child(code)
        self.assertEqual(result.returncode, 0, result.stderr)
        after_first, after_second, same, peak_mib = json.loads(result.stdout)
        self.assertEqual((after_first, after_second, same), (3, 3, True))
        # Three contexts of about 34 MiB each, no more.
        self.assertLess(peak_mib, 3 * 40, peak_mib)


class Interrupts(unittest.TestCase):
    """Ctrl-C during a long batch of legacy headers: the child reports the
    KeyboardInterrupt with the number of calls into the library made in all
    and those still running on helper threads (none may be). The main
    thread's own calls are only counted: the interrupt may land anywhere in
    its Python code, the count's included, and nothing runs on it while it
    reports."""

    CHILD = """
import json, sys, threading, velpow
mode = sys.argv[1]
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
try:
    if mode == "context":
        velpow.Context().hash_many(headers)
    else:
        velpow.hash_many(headers, threads=int(mode))
    print(json.dumps("finished"), flush=True)
except KeyboardInterrupt:
    with lock:
        print(json.dumps(state), flush=True)
"""
    DEADLINE = 2.0  # seconds; the whole batch takes ten times as long

    def test_ctrl_c_stops_a_batch(self):
        for mode in ("context", "1", "2"):
            with self.subTest(mode=mode):
                child = subprocess.Popen([sys.executable, "-c", self.CHILD, mode], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(child.stdout.readline().strip(), "started")
                    sent = time.monotonic()
                    child.send_signal(signal.SIGINT)
                    report = child.stdout.readline()
                    elapsed = time.monotonic() - sent
                finally:
                    child.kill()
                    child.communicate()
                self.assertLess(elapsed, self.DEADLINE, report)
                state = json.loads(report)
                self.assertEqual(state["running"], 0, "a call into the library outlived the KeyboardInterrupt")
                self.assertLess(state["calls"] + state["main calls"], 20)


class Module(unittest.TestCase):
    def test_help_shows_only_public_names(self):
        text = pydoc.render_doc(velpow, renderer=pydoc.plaintext)
        self.assertEqual(re.findall(r"(?<![\w.])_[A-Za-z]\w*", text), [])
        for shown in ("hash_many(headers, threads=None, flags=0)", "verify(header, target, flags=0)",
                      "height(header)", "FORK_HEIGHT = 33550", "class OutOfMemoryError"):
            self.assertIn(shown, text)

    def test_an_unloadable_library_names_the_variable(self):
        with tempfile.TemporaryDirectory() as scratch:
            shutil.copy(velpow.__file__, scratch)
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
