#!/usr/bin/python3
"""Builds the OCI image of vel-pow from the project's Debian packages with no
registry and no network in the build, then checks it against the program
outside.

    image.py <package-dir> <vel-pow outside> <source-dir>

The base is a Debian 12 root filesystem made by mmdebstrap from the machine's
own apt sources (minbase with what the packages need, documents left out as
debian:bookworm-slim leaves them out), imported into podman; the Containerfile
of examples/cluster is then built on it unchanged with --network=none. The
image is tagged vel-pow:<version>, the version of project() in CMakeLists.txt.

Then, each in a container with --network=none: vel-pow hash against the
program outside; vel-pow-controller --version and a search against one grind
outside; the Kubernetes pod command of the manifest once per index, merged,
against one grind; the pod command on a legacy-height header with the
manifest's workers under the manifest's memory limit, losing no worker, and
with four times its workers under that limit, losing one (so the limit is
enforced here and the first run means something).

podman runs with a private configuration (CONTAINERS_CONF): runc, cgroupfs,
and ulimits within this process's own (its default ones may be above what a
container may set here). Exits 1
when any check fails; the image stays tagged and the working files go.

Each stage says on one line what it starts. The network- and disk-bound ones
(the root filesystem, its import, the image build) have no time limit unless
VELPOW_IMAGE_STAGE_TIMEOUT gives one in seconds; their output goes to a log
in the working folder. A stage that fails, runs out of time, or is stopped
(SIGINT, SIGTERM, SIGHUP) ends the build with one line saying which, and the
last line of its output, status 1; whatever way it ends, the working folder
(under TMPDIR, else /var/tmp), where mmdebstrap also keeps its temporary root
and gpg home, is removed.
"""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

PACKAGES, OUTSIDE, SOURCE = (os.path.abspath(p) for p in sys.argv[1:4])
MANIFEST = os.path.join(SOURCE, "examples", "cluster", "kubernetes-job.yaml")
CONTAINERFILE = os.path.join(SOURCE, "examples", "cluster", "Containerfile")
SAFETY_TIMEOUT = 600
# What the packages need of Debian beyond minbase.
BASE_PACKAGES = "libargon2-1,libssl3,python3"
# As debian:bookworm-slim: no manual pages, documents (but copyrights) or
# translations, in the base and in whatever is installed on it.
SLIM = ["path-exclude=/usr/share/man/*", "path-exclude=/usr/share/doc/*",
        "path-include=/usr/share/doc/*/copyright", "path-exclude=/usr/share/locale/*",
        "path-exclude=/usr/share/info/*"]
SANDGLASS_HEADER = "0000830e" + "0" * 288
LEGACY_HEADER = "00000001" + "0" * 288
HALF_TARGET = "a" + "0" * 63

results = []
# Seconds a network- or disk-bound stage may take; None: as long as it needs.
STAGE_TIMEOUT = float(os.environ["VELPOW_IMAGE_STAGE_TIMEOUT"]) if os.environ.get("VELPOW_IMAGE_STAGE_TIMEOUT") \
    else None
# A stopped stage gets this long to clean up after SIGTERM (mmdebstrap
# unmounts what it mounted in its root), then SIGKILL.
STOP_GRACE_SECONDS = 30
# What stops a build; its clean-up is never cut short by another.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
STAGES = 4


class Failed(Exception):
    """The build cannot go on: one line for the operator."""


class Stopped(BaseException):
    def __init__(self, signo):
        super().__init__(signal.Signals(signo).name)


def last_line(path):
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - 4096))
            lines = [line.strip() for line in f.read().decode(errors="replace").splitlines() if line.strip()]
    except OSError:
        lines = []
    return lines[-1] if lines else "(no output)"


def stage(number, title, argv, work, env=None):
    """Runs one stage's command in a process group of its own, its output
    in a log; Failed with that log's last line unless it ends with status 0."""
    print(f"image: [{number}/{STAGES}] {title}", flush=True)
    log = os.path.join(work, f"stage-{number}.log")
    # A stop that lands while the stage is being started waits until it is
    # known here, so that its group is ended too; the stage itself starts
    # with the signals open.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        with open(log, "wb") as output:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                       env=env, cwd=work, start_new_session=True,
                                       preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS))
    except BaseException:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        raise
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        status = process.wait(timeout=STAGE_TIMEOUT)
    except BaseException as stop:
        end_group(process)
        if isinstance(stop, subprocess.TimeoutExpired):
            raise Failed(f"{title}: no end within VELPOW_IMAGE_STAGE_TIMEOUT={STAGE_TIMEOUT:g} s; its last "
                         f"output: {last_line(log)}") from None
        raise
    if status != 0:
        raise Failed(f"{title} failed (status {status}): {last_line(log)}")


def end_group(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=STOP_GRACE_SECONDS)
        except subprocess.TimeoutExpired:
            pass
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def remove_work(work):
    """The working folder, gone, with whatever a killed stage left mounted in
    it unmounted first (never removed through)."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split()[4].encode().decode("unicode_escape") for line in f]
    for mount in sorted((m for m in mounts if m == work or m.startswith(work + "/")), key=len, reverse=True):
        subprocess.run(["umount", "--lazy", mount], stdin=subprocess.DEVNULL, capture_output=True)
    shutil.rmtree(work, ignore_errors=True)
    if os.path.exists(work):
        print(f"image.py: could not remove {work}", file=sys.stderr)


def check(what, ok, detail=""):
    results.append(ok)
    print(f"{'ok' if ok else 'FAILED'}: {what}" + (f"\n    {detail}" if detail and not ok else ""), flush=True)
    return ok


def run(argv, **options):
    options.setdefault("timeout", SAFETY_TIMEOUT)
    return subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, **options)


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        found = re.search(r"^project\(vel-pow VERSION ([0-9]+\.[0-9]+\.[0-9]+)\b", f.read(), re.MULTILINE)
    if found is None:
        sys.exit("image.py: no project(vel-pow VERSION x.y.z) in CMakeLists.txt")
    return found.group(1)


def solved(text):
    return {line for line in text.splitlines() if line.startswith("SOLVED ")}


def one_grind(header, start, end):
    grind = run([OUTSIDE, "grind", header, HALF_TARGET, str(start), str(end), "1", "1"], check=True)
    return solved(grind.stdout)


def cpu_count(quantity):
    """A Kubernetes CPU quantity ("2", "1500m") as the downward API gives it
    with divisor 1: rounded up to whole CPUs."""
    text = str(quantity)
    return -(-int(text[:-1]) // 1000) if text.endswith("m") else -(-float(text) // 1)


def mebibytes(quantity):
    found = re.fullmatch(r"([0-9]+)(Mi|Gi)", str(quantity))
    if found is None:
        raise ValueError(f"a memory quantity in Mi or Gi, not {quantity!r}")
    return int(found.group(1)) * (1024 if found.group(2) == "Gi" else 1)


def ulimits():
    """Open files and processes for a container: this process's hard limit of
    open files, and 4096 processes (a search needs one per worker and the
    controller) or fewer if this process may have fewer."""
    wanted = []
    for name, kind, value in (("nofile", resource.RLIMIT_NOFILE, None), ("nproc", resource.RLIMIT_NPROC, 4096)):
        hard = resource.getrlimit(kind)[1]
        if hard != resource.RLIM_INFINITY:
            value = hard if value is None else min(value, hard)
        if value is not None:
            wanted.append(f"{name}={value}:{value}")
    return wanted


class Podman:
    def __init__(self, work):
        conf = os.path.join(work, "containers.conf")
        self.ulimits = ulimits()
        with open(conf, "w") as f:
            f.write(f'[containers]\ndefault_ulimits = [{", ".join(map(repr, self.ulimits))}]\n\n'
                    '[engine]\nruntime = "runc"\ncgroup_manager = "cgroupfs"\nevents_logger = "file"\n')
        self.env = dict(os.environ, CONTAINERS_CONF=conf)
        self.work = work

    def __call__(self, *args, check=True, **options):
        # In the working folder: conmon leaves a file named "oom" in its
        # current folder when the kernel kills a container's process.
        result = run(["podman", *args], env=self.env, cwd=self.work, **options)
        if check and result.returncode != 0:
            lines = result.stderr.strip().splitlines() or ["(no output)"]
            raise Failed(f"podman {' '.join(args[:3])} ... failed (status {result.returncode}): {lines[-1]}")
        return result

    def inside(self, image, argv, env=(), memory=None):
        options = ["--rm", "--network=none"]
        for name, value in env:
            options += ["--env", f"{name}={value}"]
        if memory is not None:
            # The limit counts all of the container's memory; no swap beyond it.
            options += [f"--memory={memory}m", f"--memory-swap={memory}m"]
        return self("run", *options, image, *argv, check=False)


def build(podman, work, version, image):
    debs = {}
    for package in ("libvelpow1", "vel-pow"):
        found = [name for name in os.listdir(PACKAGES) if re.fullmatch(rf"{package}_{re.escape(version)}_[a-z0-9]+\.deb", name)]
        if len(found) != 1:
            raise Failed(f"no {package} {version} package in {PACKAGES} (scripts/dev.sh package makes them)")
        debs[package] = found[0]
    # The build context: the two packages the Containerfile copies, of this version only.
    context = os.path.join(work, "context")
    os.mkdir(context)
    for name in debs.values():
        shutil.copy(os.path.join(PACKAGES, name), context)

    sources = "/etc/apt/sources.list.d/debian.sources"
    mirrors = [sources] if os.path.exists(sources) else []
    rootfs = os.path.join(work, "rootfs.tar")
    # Its temporary root and gpg home go in the working folder too.
    stage(1, f"mmdebstrap: a Debian 12 root filesystem (minbase, {BASE_PACKAGES}) from "
             f"{sources if mirrors else 'deb.debian.org'}",
          ["mmdebstrap", "--variant=minbase", f"--include={BASE_PACKAGES}",
           *[f"--dpkgopt={rule}" for rule in SLIM], "bookworm", rootfs, *mirrors], work,
          env=dict(os.environ, TMPDIR=work))
    # The image this build replaces, removed once the new one has its tag.
    previous = podman("image", "inspect", "--format", "{{.Id}}", image, check=False).stdout.strip()
    base = f"localhost/vel-pow-base:{version}"
    stage(2, f"podman import: the root filesystem as {base}", ["podman", "import", "--quiet", rootfs, base], work,
          env=podman.env)
    os.remove(rootfs)
    try:
        stage(3, f"podman build --network=none --from {base} -t {image}",
              ["podman", "build", "--network=none", "--from", base, *[f"--ulimit={u}" for u in podman.ulimits],
               "--label", f"org.opencontainers.image.version={version}", "-t", image, "-f", CONTAINERFILE, context],
              work, env=podman.env)
    finally:
        podman("rmi", base, check=False)  # its layers stay under the image
    if previous and previous != podman("image", "inspect", "--format", "{{.Id}}", image).stdout.strip():
        podman("rmi", previous, check=False)  # kept if a container still uses it


def pod_command(manifest):
    import yaml
    with open(manifest) as f:
        job = yaml.safe_load(f)
    container = job["spec"]["template"]["spec"]["containers"][0]
    env = {e["name"]: e["value"] for e in container["env"] if "value" in e}
    return job, container, env


def main():
    version = project_version()
    image = f"vel-pow:{version}"

    def stop(signo, _frame):
        raise Stopped(signo)

    for signo in STOP_SIGNALS:
        signal.signal(signo, stop)
    # Large (a root filesystem): /var/tmp, not a /tmp that may be in memory.
    work = tempfile.mkdtemp(prefix="velpow-image-", dir=os.environ.get("TMPDIR") or "/var/tmp")
    try:
        podman = Podman(work)
        build(podman, work, version, image)
        print(f"image: [4/{STAGES}] the image's checks, each in a container with --network=none", flush=True)
        checks(podman, version, image)
        size = podman("image", "inspect", "--format", "{{.Id}} {{.Size}}", image).stdout.split()
    except Failed as failure:
        print(f"image.py: {failure}", file=sys.stderr)
        return 1
    except Stopped as stopped:
        print(f"image.py: stopped by {stopped}", file=sys.stderr)
        return 1
    except (OSError, subprocess.SubprocessError, ValueError, ImportError) as error:
        print(f"image.py: {error}", file=sys.stderr)
        return 1
    finally:
        for signo in STOP_SIGNALS:
            signal.signal(signo, signal.SIG_IGN)  # the clean-up is not cut short
        remove_work(work)
    print(f"image: {image} ({size[0][:12]}, {int(size[1]) / 2**20:.0f} MiB): "
          f"{sum(results)} of {len(results)} checks passed")
    return 0 if all(results) else 1


def checks(podman, version, image):
    for header in ("0000830e", "00000001" + "0" * 16):
        outside = run([OUTSIDE, "hash", header], check=True).stdout
        inside = podman.inside(image, ["vel-pow", "hash", header])
        check(f"vel-pow hash {header} inside = outside ({outside.strip()[:16]}...)",
              inside.returncode == 0 and inside.stdout == outside, inside.stdout + inside.stderr)

    inside = podman.inside(image, ["vel-pow-controller", "--version"])
    check(f"vel-pow-controller --version says {version}",
          inside.stdout == f"vel-pow-controller (vel-pow) {version}\n", inside.stdout + inside.stderr)
    inside = podman.inside(image, ["vel-pow-controller", "--header", SANDGLASS_HEADER, "--target", HALF_TARGET,
                                   "--start", "0", "--end", "24", "--workers", "3", "--continuous"])
    check("vel-pow-controller over [0, 24) on 3 workers finds what one grind outside finds",
          inside.returncode == 0 and inside.stdout.endswith("EXHAUSTED\n")
          and solved(inside.stdout) == one_grind(SANDGLASS_HEADER, 0, 24), inside.stdout + inside.stderr)
    user = podman.inside(image, ["id", "-un"])
    check("the image runs as nobody", user.stdout.strip() == "nobody", user.stdout + user.stderr)

    job, container, env = pod_command(MANIFEST)
    check(f"the manifest names this image ({image})", container["image"] == image, container["image"])
    resources = container["resources"]
    workers = int(cpu_count(resources["requests"]["cpu"]))
    command = container["command"]
    merged = set()
    ok = True
    for index in range(job["spec"]["completions"]):
        pod = podman.inside(image, command, env=[*env.items(), ("WORKERS", workers),
                                                 ("JOB_COMPLETION_INDEX", index)])
        ok &= pod.returncode == 0 and pod.stdout.endswith("EXHAUSTED\n")
        merged |= solved(pod.stdout)
    want = one_grind(env["HEADER"], int(env["START"]), int(env["END"]))
    check(f"the pod command over {job['spec']['completions']} indexes merges to one grind of "
          f"[{env['START']}, {env['END']}) ({len(want)} solutions)", ok and merged == want,
          f"{sorted(merged ^ want)}")

    # Legacy heights are the heavy case: 32 MiB of Argon2id memory per worker.
    limit = mebibytes(resources["limits"]["memory"])
    legacy = dict(env, HEADER=LEGACY_HEADER, START="0", PARTS="1")

    # A hundred nonces a worker keeps each alive for seconds, so that all of
    # them hold their Argon2id memory at once: with a nonce or two each, the
    # first could end before the last begins and the limit would go untested.
    per_worker = 100

    def legacy_pod(count):
        return podman.inside(image, command, memory=limit,
                             env=dict(legacy, END=per_worker * count, WORKERS=count, JOB_COMPLETION_INDEX=0).items())

    pod = legacy_pod(workers)
    check(f"the pod command on a legacy header with {workers} workers under {limit} MiB loses no worker",
          pod.returncode == 0 and pod.stdout.endswith("EXHAUSTED\n")
          and solved(pod.stdout) == one_grind(LEGACY_HEADER, 0, per_worker * workers)
          and not [line for line in pod.stderr.splitlines() if "was ended by" in line],
          f"status {pod.returncode}: {pod.stderr[-600:]}")
    crowded = legacy_pod(4 * workers)
    # (The controller retries the worker it lost; that it lost one is the point.)
    check(f"with {4 * workers} workers under {limit} MiB the kernel ends one (the limit holds here)",
          "was ended by SIGKILL" in crowded.stderr,
          f"status {crowded.returncode}: {crowded.stderr[-600:]}")


if __name__ == "__main__":
    sys.exit(main())
