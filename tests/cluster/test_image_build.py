"""scripts/image.py when a stage fails, hangs past its time or is stopped:
one line on standard error, status 1, and nothing left in its temporary
folder. A stand-in mmdebstrap plays the first stage and, as the real one
does, keeps a root and a gpg home under TMPDIR; nothing is downloaded.

    test_image_build.py   (VELPOW_VERSION: the project's version)
"""

import os
import signal
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "image.py")
# In Python rather than sh, which would clear the signal mask it was started
# with: a stage must start with the stop signals open, as mmdebstrap (Perl)
# keeps whatever mask it is given.
STAND_IN = f"""#!{sys.executable}
import os, signal, sys, tempfile
root = tempfile.mkdtemp(prefix="mmdebstrap.", dir=os.environ["TMPDIR"])
os.makedirs(root + "/root/usr/bin")
os.makedirs(root + "/gpghome")
print("I: downloading packages")
print("E: LAST", flush=True)
fifo = os.environ.get("VELPOW_TEST_FIFO", "")
if not fifo:
    sys.exit(1)
if os.path.exists(fifo):
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    with open(fifo, "w") as f:
        f.write(f"{{os.getpid()}} {{int(signal.SIGTERM in blocked or signal.SIGINT in blocked)}}")
os.execvp("sleep", ["sleep", "600"])
"""


class ImageBuildFailures(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.dir = folder.name
        self.tmp = os.path.join(self.dir, "tmp")
        self.bin = os.path.join(self.dir, "bin")
        packages = os.path.join(self.dir, "packages")
        for path in (self.tmp, self.bin, packages):
            os.mkdir(path)
        version = os.environ["VELPOW_VERSION"]
        for name in (f"libvelpow1_{version}_amd64.deb", f"vel-pow_{version}_amd64.deb"):
            open(os.path.join(packages, name), "w").close()
        self.argv = [sys.executable, SCRIPT, packages, "/bin/false", SOURCE]

    def stand_in(self, last):
        path = os.path.join(self.bin, "mmdebstrap")
        with open(path, "w") as f:
            f.write(STAND_IN.replace("LAST", last))
        os.chmod(path, 0o755)

    def start(self, **env):
        return subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, PATH=f"{self.bin}:/usr/bin:/bin", TMPDIR=self.tmp, **env))

    def assert_ended_cleanly(self, process, error_line):
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 1, err)
        self.assertEqual(err, error_line + "\n")  # one line, no traceback
        self.assertRegex(out, r"^image: \[1/4\] mmdebstrap: a Debian 12 root filesystem")
        self.assertEqual(os.listdir(self.tmp), [])  # working folder, root and gpg home all gone

    def test_a_failed_stage_ends_with_its_last_line(self):
        self.stand_in("apt-get download failed: no network")
        self.assert_ended_cleanly(self.start(VELPOW_TEST_FIFO=""), "image.py: mmdebstrap: a Debian 12 root "
                                  "filesystem (minbase, libargon2-1,libssl3,python3) from "
                                  + ("/etc/apt/sources.list.d/debian.sources"
                                     if os.path.exists("/etc/apt/sources.list.d/debian.sources") else "deb.debian.org")
                                  + " failed (status 1): E: apt-get download failed: no network")

    def hanging_stage(self, **env):
        """A build whose stage has made its root and then hangs; the pid of that stage."""
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        self.stand_in("unpacking")
        process = self.start(VELPOW_TEST_FIFO=fifo, **env)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait()))
        with open(fifo) as f:
            stage, blocked = map(int, f.read().split())
        self.assertEqual(blocked, 0, "the stage started with a stop signal blocked")
        return process, stage

    def test_a_stopped_build_ends_its_stage(self):
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signo.name):
                os.rmdir(self.tmp)
                os.mkdir(self.tmp)
                if os.path.exists(os.path.join(self.dir, "fifo")):
                    os.unlink(os.path.join(self.dir, "fifo"))
                process, stage = self.hanging_stage()
                process.send_signal(signo)
                self.assert_ended_cleanly(process, f"image.py: stopped by {signo.name}")
                with self.assertRaises(ProcessLookupError):
                    os.kill(stage, 0)

    def test_a_stage_past_the_operators_time_limit(self):
        # No handshake: the limit may run out before the stand-in has said
        # anything on a busy machine, so any of its lines may be the last.
        self.stand_in("unpacking")
        process = self.start(VELPOW_TEST_FIFO=os.path.join(self.dir, "none"), VELPOW_IMAGE_STAGE_TIMEOUT="1")
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 1, err)
        self.assertRegex(err, r"^image\.py: mmdebstrap: .*: no end within VELPOW_IMAGE_STAGE_TIMEOUT=1 s; "
                              r"its last output: (E: unpacking|I: downloading packages|\(no output\))\n$")
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
