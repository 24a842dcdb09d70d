#!/usr/bin/python3
"""The multi-machine recipes of examples/cluster, run for real on this one
machine, each checked against one continuous grind of the same range:

- GNU parallel over ssh: an sshd of the test's own on 127.0.0.1 (a throw-away
  host key and login key), two logins to it as two "machines"; the merged
  SOLVED set, and grinds killed on the far side reported with their parts.
- Slurm: munged, slurmctld and slurmd of the test's own (a throw-away key,
  state and spool in a scratch folder, ports on 127.0.0.1), and the job array
  submitted with sbatch; the tasks' outputs merged.
- Kubernetes: no cluster here. The Job manifest is checked offline against
  the Kubernetes client's models (a misspelt or mistyped field shows as a
  difference after a round trip), its pod command is run locally once per
  JOB_COMPLETION_INDEX, in a network namespace of its own as a pod would
  be, and the outputs merged.
- Prometheus: a server of the test's own on 127.0.0.1 scrapes a controller's
  --metrics; the rate is read back through its HTTP query API, promtool
  checks the controller's text and the guide's alert rules, and the failed
  search's alert is seen firing.
- The controller under faults: a worker killed mid-search and retried, a
  failed run resumed from its output, a controller killed with SIGKILL and
  resumed from its state file, each merged against one grind; two
  controllers under taskset pinning to different CPUs.

Run by `scripts/dev.sh cluster-test` (as root: it starts daemons), which
installs what this needs. Every daemon is stopped at the end; this process is
a child subreaper, so anything left behind by what it started comes back to
it and is reported and ended.

    cluster_test.py <build-dir> <source-dir>
"""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

BUILD, SOURCE = (os.path.abspath(p) for p in sys.argv[1:3])
del sys.argv[1:3]
CLUSTER = os.path.join(SOURCE, "examples", "cluster")
VEL_POW = os.path.join(BUILD, "vel-pow")
# The command as installed links to this file, its rooms beside it.
CONTROLLER = os.path.join(SOURCE, "src", "controller", "controller.py")

HEADER = "0000830e" + "0" * 288       # height 33550, every other byte zero
HALF_TARGET = "a" + "0" * 63           # met by about 5 nonces in 8
NEVER_TARGET = "0" * 64                # met by none: keeps a grind busy
SAFETY_TIMEOUT = 300
# A daemon not ready within this long has failed to start.
START_TIMEOUT = 60


def say(text):
    """What a run found, for whoever reads its output: below the test's
    name, and the verdict on a line of its own after them (tearDown)."""
    print(f"\n    {text}", file=sys.stderr, end="", flush=True)
    ClusterCase.noted = True


def one_grind(start, end, header=HEADER, target=HALF_TARGET):
    """The SOLVED lines of one continuous vel-pow grind of [start, end)."""
    result = subprocess.run([VEL_POW, "grind", header, target, str(start), str(end), "1", "1"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True,
                            timeout=SAFETY_TIMEOUT)
    lines = result.stdout.splitlines()
    assert lines[-1] == "EXHAUSTED", lines
    return set(lines[:-1])


def solved(text):
    return {line for line in text.splitlines() if line.startswith("SOLVED ")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except FileNotFoundError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    children = [int(word) for word in f.read().split()]
            except FileNotFoundError:
                continue
            found += children
            todo += children
    return found


def grinds_of(pid):
    """{start operand: pid} of the vel-pow grinds below `pid`."""
    found = {}
    for child in descendants(pid):
        argv = command_line(child)
        if len(argv) > 4 and os.path.basename(argv[0]) == "vel-pow" and argv[1] == "grind" and state(child) != "Z":
            found[int(argv[4])] = child
    return found


def read_until(stream, predicate, lines, what):
    """Lines of `stream` into `lines` until one meets `predicate` (returned)."""
    for line in stream:
        lines.append(line.rstrip("\n"))
        if predicate(lines[-1]):
            return lines[-1]
    raise AssertionError(f"the stream ended before {what}: {lines[-8:]}")


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return "gone"


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [word.decode() for word in f.read().split(b"\0") if word]
    except FileNotFoundError:
        return []


class Daemon:
    """A daemon in the foreground, its standard error collected; ready once a
    line containing `ready` has been written."""

    def __init__(self, name, argv, ready, log_dir, env=None):
        self.name = name
        self.log = os.path.join(log_dir, f"{name}.log")
        self.lines = []
        self.ready = threading.Event()
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=env)
        self.reader = threading.Thread(target=self._read, args=(ready,), daemon=True)
        self.reader.start()

    def _read(self, ready):
        with open(self.log, "w") as log:
            for raw in self.process.stderr:
                line = raw.decode(errors="replace")
                log.write(line)
                log.flush()
                self.lines.append(line)
                if ready in line:
                    self.ready.set()
        self.ready.set()  # ended: wait_ready tells the two apart

    def wait_ready(self):
        if not self.ready.wait(START_TIMEOUT) or self.process.poll() is not None:
            raise AssertionError(f"{self.name} did not start: {''.join(self.lines[-20:])}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=30)
        self.process.stderr.close()


class Scratch:
    """A scratch folder with bin/ holding vel-pow and vel-pow-controller, as
    the vel-pow package puts them on PATH."""

    def __init__(self, name):
        self.dir = tempfile.mkdtemp(prefix=f"velpow-{name}-")
        os.chmod(self.dir, 0o755)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        os.symlink(VEL_POW, os.path.join(self.bin, "vel-pow"))
        os.symlink(CONTROLLER, os.path.join(self.bin, "vel-pow-controller"))
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.path = f"{self.bin}:/usr/bin:/bin"

    def file(self, *parts):
        return os.path.join(self.dir, *parts)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("starts sshd, munged and Slurm's daemons: needs root")
    for path in (VEL_POW, CONTROLLER):
        if not os.access(path, os.X_OK):
            raise unittest.SkipTest(f"{path} is not built")
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_child_subreaper = 36
    if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


class ClusterCase(unittest.TestCase):
    daemons = []
    noted = False

    def tearDown(self):
        """No search may outlive its test, on this side or the far side of
        a daemon, and nothing but the daemons may be left among our
        children; whatever is left is reported and ended."""
        if ClusterCase.noted:
            print(file=sys.stderr, flush=True)
            ClusterCase.noted = False
        daemons = {daemon.process.pid for daemon in self.daemons}
        children = set()
        for task in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{task}/children") as f:
                children |= {int(word) for word in f.read().split()}
        left = []
        for pid in descendants(os.getpid()):
            # Slurm's step daemons detach and, ended, come back to us to be
            # reaped; only what still runs counts.
            if state(pid) in ("Z", "gone"):
                continue
            argv = command_line(pid)
            searching = argv and (os.path.basename(argv[0]) == "vel-pow" or
                                  any(os.path.basename(word) == "vel-pow-controller" for word in argv[:2]))
            if searching or (pid in children and pid not in daemons):
                left.append(f"{pid} {' '.join(argv)[:120]}")
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for pid in children - daemons:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        self.assertEqual(left, [], "processes left running")


class ParallelOverSsh(ClusterCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = s = Scratch("ssh")
        cls.port = free_port()
        for key in ("host_key", "login_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"vel-pow test {key}",
                            "-f", s.file(key)], check=True)
        shutil.copy(s.file("login_key.pub"), s.file("authorized_keys"))
        with open(s.file("host_key.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        with open(s.file("known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{cls.port} {host_key}\n")
        with open(s.file("sshd_config"), "w") as f:
            f.write(f"""ListenAddress 127.0.0.1:{cls.port}
HostKey {s.file("host_key")}
PidFile {s.file("sshd.pid")}
AuthorizedKeysFile {s.file("authorized_keys")}
AuthenticationMethods publickey
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
SetEnv PATH={s.path}
""")
        # Two "machines": two names for the one sshd.
        with open(s.file("ssh_config"), "w") as f:
            f.write(f"""Host node-a node-b
  HostName 127.0.0.1
  Port {cls.port}
  User root
  IdentityFile {s.file("login_key")}
  IdentitiesOnly yes
  UserKnownHostsFile {s.file("known_hosts")}
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
""")
        # sshd's privilege separation folder, made by its service otherwise.
        cls.made_run_dir = not os.path.isdir("/run/sshd")
        if cls.made_run_dir:
            os.makedirs("/run/sshd", mode=0o755)
        cls.sshd = Daemon("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", s.file("sshd_config")],
                          "Server listening on 127.0.0.1", s.dir)
        cls.daemons = [cls.sshd]
        cls.sshd.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.sshd.stop()
        if cls.made_run_dir:
            os.rmdir("/run/sshd")
        cls.scratch.remove()

    def run_recipe(self, start, end, target, *extra):
        s = self.scratch
        env = {"PATH": s.path, "HOME": s.home, "PARALLEL_SSH": f"ssh -F {s.file('ssh_config')}",
               "LC_ALL": "C.UTF-8"}
        return subprocess.Popen(
            [os.path.join(CLUSTER, "parallel-ssh.sh"), "--header", HEADER, "--target", target,
             "--start", str(start), "--end", str(end), *extra, "node-a", "node-b"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)

    def logins(self):
        return [line for line in self.sshd.lines if line.startswith("Accepted publickey for root from 127.0.0.1")]

    def test_merged_solutions_equal_one_grind(self):
        before = len(self.logins())
        recipe = self.run_recipe(0, 48, HALF_TARGET)
        out, err = recipe.communicate(timeout=SAFETY_TIMEOUT)
        self.assertEqual(recipe.returncode, 0, err)
        self.assertEqual(out.splitlines()[-1], "EXHAUSTED", out)
        self.assertEqual(solved(out), one_grind(0, 48))
        self.assertEqual(len(out.splitlines()), len(one_grind(0, 48)) + 1)
        # Each part went over ssh, on a controller of its own.
        self.assertGreaterEqual(len(self.logins()) - before, 2, self.sshd.lines)
        for part in ("0 24\tworker 0: nonces [0, 12)", "24 48\tworker 0: nonces [24, 36)"):
            self.assertIn(part, err)
        say(f"nonces [0, 48) in 2 parts over node-a and node-b, {len(self.logins()) - before} ssh logins "
            f"to 127.0.0.1:{self.port}: {len(solved(out))} solutions, those of one grind")

    def test_killed_remote_grinds_are_reported_with_their_parts(self):
        # Without retries: a killed grind fails its part at once.
        recipe = self.run_recipe(0, 1000000, NEVER_TARGET, "--retries", "0")
        err_lines = []
        started = 0
        # Both parts' controllers have started both their workers.
        while started < 4:
            line = recipe.stderr.readline()
            self.assertTrue(line, f"the recipe ended early: {err_lines}")
            err_lines.append(line.rstrip("\n"))
            started += bool(re.search(r"\tworker \d: nonces \[\d+, \d+\) on CPU \d+$", line))
        grinds = {}
        for pid in descendants(self.sshd.process.pid):
            argv = command_line(pid)
            if len(argv) > 4 and os.path.basename(argv[0]) == "vel-pow" and argv[1] == "grind":
                grinds[int(argv[4])] = pid
        self.assertEqual(sorted(grinds), [0, 250000, 500000, 750000])
        # One worker of each part, on the far side of ssh.
        os.kill(grinds[250000], signal.SIGKILL)
        os.kill(grinds[750000], signal.SIGKILL)
        out, err = recipe.communicate(timeout=SAFETY_TIMEOUT)
        err_lines += err.splitlines()
        self.assertEqual(recipe.returncode, 1, err_lines)
        self.assertNotIn("EXHAUSTED", out)
        for tag, worker in (("0 500000", "worker 1 (nonces [250000, 500000)) was ended by SIGKILL"),
                            ("500000 1000000", "worker 1 (nonces [750000, 1000000)) was ended by SIGKILL")):
            self.assertIn(f"{tag}\t{worker}", err_lines)
            unsearched = [line for line in err_lines if line.startswith(f"{tag}\tUNSEARCHED ")]
            self.assertEqual(len(unsearched), 2, err_lines)
        failed = sorted(re.sub(r" on node-[ab] ", " on NODE ", line) for line in err_lines
                        if line.startswith("part ["))
        self.assertEqual(failed, ["part [0, 500000) on NODE failed: exit status 1",
                                  "part [500000, 1000000) on NODE failed: exit status 1"])
        say("killed grinds of nonces [250000, 500000) and [750000, 1000000) over ssh; reported:")
        for line in err_lines:
            if "SIGKILL" in line or "UNSEARCHED" in line or line.startswith("part ["):
                say(f"  {line}")


class SlurmJobArray(ClusterCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = s = Scratch("slurm")
        cls.daemons = []
        try:
            cls.start_daemons()
        except BaseException:
            cls.stop_daemons()
            raise

    @classmethod
    def start_daemons(cls):
        s = cls.scratch
        for folder in ("state", "spool", "jobs"):
            os.mkdir(s.file(folder))
        with open(s.file("munge.key"), "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(s.file("munge.key"), 0o400)
        munged = Daemon("munged", ["/usr/sbin/munged", "--foreground", "--force",
                                   f"--key-file={s.file('munge.key')}", f"--socket={s.file('munge.socket')}",
                                   f"--pid-file={s.file('munged.pid')}", f"--seed-file={s.file('munged.seed')}"],
                        "work threads", s.dir)
        cls.daemons.append(munged)
        munged.wait_ready()

        # The node as slurmd sees the hardware, under a name of ours.
        hardware = subprocess.run(["/usr/sbin/slurmd", "-C"], capture_output=True, text=True,
                                  check=True).stdout.splitlines()[0]
        node = re.sub(r"^NodeName=\S+", "NodeName=velpow-node NodeAddr=127.0.0.1", hardware)
        hostname = socket.gethostname().split(".")[0]
        cls.conf = s.file("slurm.conf")
        with open(cls.conf, "w") as f:
            f.write(f"""ClusterName=velpowtest
SlurmctldHost={hostname}(127.0.0.1)
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={s.file('munge.socket')}
CredType=cred/munge
StateSaveLocation={s.file('state')}
SlurmdSpoolDir={s.file('spool')}
SlurmctldPidFile={s.file('slurmctld.pid')}
SlurmdPidFile={s.file('slurmd.pid')}
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
ReturnToService=2
SchedulerType=sched/builtin
SelectType=select/linear
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
{node} State=UNKNOWN
PartitionName=velpow Nodes=velpow-node Default=YES MaxTime=INFINITE State=UP
""")
        cls.env = {"PATH": s.path, "HOME": s.home, "SLURM_CONF": cls.conf, "LC_ALL": "C.UTF-8"}
        ctld = Daemon("slurmctld", ["/usr/sbin/slurmctld", "-D", "-f", cls.conf], "Running as primary controller",
                      s.dir, env=cls.env)
        cls.daemons.append(ctld)
        ctld.wait_ready()
        slurmd = Daemon("slurmd", ["/usr/sbin/slurmd", "-D", "-N", "velpow-node", "-f", cls.conf],
                        "slurmd started on", s.dir, env=cls.env)
        cls.daemons.append(slurmd)
        slurmd.wait_ready()

    @classmethod
    def stop_daemons(cls):
        for daemon in reversed(cls.daemons):
            daemon.stop()

    @classmethod
    def tearDownClass(cls):
        cls.stop_daemons()
        cls.scratch.remove()

    def test_merged_solutions_equal_one_grind(self):
        s = self.scratch
        start, end, tasks = 0, 48, 4
        env = dict(self.env, HEADER=HEADER, TARGET=HALF_TARGET, START=str(start), END=str(end))
        # --wait: sbatch ends when every task has, with a failure if any failed.
        submitted = subprocess.run(
            ["sbatch", "--wait", "--parsable", f"--array=0-{tasks - 1}", f"--chdir={s.file('jobs')}",
             os.path.join(CLUSTER, "slurm-array.sbatch")],
            env=env, capture_output=True, text=True, timeout=SAFETY_TIMEOUT)
        outputs = {}
        for name in sorted(os.listdir(s.file("jobs"))):
            with open(s.file("jobs", name)) as f:
                outputs[name] = f.read()
        self.assertEqual(submitted.returncode, 0, (submitted.stderr, outputs))
        job = submitted.stdout.strip().split(";")[0]
        merged = set()
        for task in range(tasks):
            out = outputs[f"vel-pow-{job}_{task}.out"]
            err = outputs[f"vel-pow-{job}_{task}.err"]
            self.assertEqual(out.splitlines()[-1], "EXHAUSTED", (out, err))
            first, last = start + task * (end - start) // tasks, start + (task + 1) * (end - start) // tasks
            self.assertIn(f"task {task} of job {job}: nonces [{first}, {last})", err)
            merged |= solved(out)
        self.assertEqual(merged, one_grind(start, end))
        say(f"job {job}, {tasks} array tasks over nonces [{start}, {end}) on a one-node Slurm: "
            f"{len(merged)} solutions, those of one grind")


def manifest_container(manifest):
    return manifest["spec"]["template"]["spec"]["containers"][0]


def pod_workers(container):
    """WORKERS as the downward API gives it: requests.cpu rounded up."""
    cpu = str(container["resources"]["requests"]["cpu"])
    return -(-int(cpu[:-1]) // 1000) if cpu.endswith("m") else int(-(-float(cpu) // 1))


def mebibytes(quantity):
    found = re.fullmatch(r"([0-9]+)(Mi|Gi)", str(quantity))
    assert found, f"a memory quantity in Mi or Gi, not {quantity!r}"
    return int(found.group(1)) * (1024 if found.group(2) == "Gi" else 1)


def memory_need(workers):
    """The sizing rule the manifest states, read from its comment: the
    controller, each worker at the heavier (legacy) height, the spare."""
    with open(os.path.join(CLUSTER, "kubernetes-job.yaml")) as f:
        text = f.read()
    rule = re.search(r"limit = ([0-9]+) MiB \+ WORKERS x \(([0-9]+) MiB, or [0-9]+ MiB from height 33550 on\) "
                     r"\+ ([0-9]+) MiB to spare", text)
    assert rule, "the manifest states its memory rule"
    controller, legacy, spare = map(int, rule.groups())
    return controller + workers * legacy + spare


class KubernetesIndexedJob(ClusterCase):
    @classmethod
    def setUpClass(cls):
        import yaml
        with open(os.path.join(CLUSTER, "kubernetes-job.yaml")) as f:
            cls.manifest = yaml.safe_load(f)

    @staticmethod
    def schema_problems(manifest):
        """What the Kubernetes client's models find wrong with a Job manifest."""
        from kubernetes import client
        api = client.ApiClient()
        try:
            job = api._ApiClient__deserialize(manifest, "V1Job")
        except (ValueError, TypeError) as error:
            return [str(error)]
        problems = []

        # Fields the models do not know are dropped, and a value of the wrong
        # type is converted: either way, the round trip differs.
        def differences(a, b, path):
            if isinstance(a, dict) and isinstance(b, dict):
                for key in sorted(set(a) | set(b)):
                    if key not in b:
                        problems.append(f"{path}.{key}: not a field of this object")
                    elif key not in a:
                        problems.append(f"{path}.{key}: added")
                    else:
                        differences(a[key], b[key], f"{path}.{key}")
            elif isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
                for i, (x, y) in enumerate(zip(a, b)):
                    differences(x, y, f"{path}[{i}]")
            elif a != b or type(a) is not type(b):
                problems.append(f"{path}: {a!r} read as {b!r}")

        differences(manifest, api.sanitize_for_serialization(job), "")
        spec = job.spec
        if (job.api_version, job.kind) != ("batch/v1", "Job"):
            problems.append(f"not a batch/v1 Job: {job.api_version} {job.kind}")
        if spec.completion_mode != "Indexed":
            problems.append(f"completionMode is {spec.completion_mode!r}, not 'Indexed'")
        if spec.template.spec.restart_policy not in ("Never", "OnFailure"):
            problems.append(f"a Job's pods restart Never or OnFailure, not {spec.template.spec.restart_policy!r}")
        container = spec.template.spec.containers[0]
        env = {e.name: e for e in container.env or []}
        if getattr(env.get("PARTS"), "value", None) != str(spec.completions):
            problems.append(f"PARTS ({getattr(env.get('PARTS'), 'value', None)}) is not completions "
                            f"({spec.completions})")
        # One worker per CPU the pod requests, and as much memory as they need.
        source = getattr(getattr(env.get("WORKERS"), "value_from", None), "resource_field_ref", None)
        if source is None or (source.container_name, source.resource, source.divisor) != (
                container.name, "requests.cpu", "1"):
            problems.append("WORKERS is not the container's requests.cpu in whole CPUs")
        resources = container.resources
        workers = pod_workers(manifest_container(manifest))
        need = memory_need(workers)
        for kind in ("requests", "limits"):
            memory = mebibytes(getattr(resources, kind)["memory"])
            if memory < need:
                problems.append(f"{kind}.memory ({memory} MiB) is below the {need} MiB of {workers} workers")
        # One pod per node: without the static CPU manager, pods of one node
        # would pin their workers to the same CPUs.
        anti = spec.template.spec.affinity.pod_anti_affinity if spec.template.spec.affinity else None
        job_labels = {"job-name": job.metadata.name}
        if not any(term.topology_key == "kubernetes.io/hostname" and term.label_selector is not None
                   and (term.label_selector.match_labels or {}).items() <= job_labels.items()
                   and term.label_selector.match_labels
                   for term in (anti.required_during_scheduling_ignored_during_execution or [] if anti else [])):
            problems.append("no required pod anti-affinity by kubernetes.io/hostname on the job's pods")
        ports = {p.container_port for p in container.ports or []}
        annotations = spec.template.metadata.annotations if spec.template.metadata else None
        port = (annotations or {}).get("prometheus.io/port")
        if (annotations or {}).get("prometheus.io/scrape") != "true" or port is None or int(port) not in ports \
                or f"--metrics 0.0.0.0:{port} " not in " ".join(container.command or []):
            problems.append("no prometheus.io scrape annotations for the port of --metrics")
        return problems

    def test_manifest_is_a_valid_indexed_job(self):
        self.assertEqual(self.schema_problems(self.manifest), [])
        spec = self.manifest["spec"]
        say(f"a batch/v1 Indexed Job, {spec['completions']} completions, {spec['parallelism']} at once: "
            "no problem found")

    def test_the_check_finds_broken_manifests(self):
        import copy

        def broken(change):
            manifest = copy.deepcopy(self.manifest)
            change(manifest)
            return manifest

        container = lambda m: m["spec"]["template"]["spec"]["containers"][0]  # noqa: E731
        cases = [
            ("misspelt field", lambda m: container(m).update(comand=container(m).pop("command")),
             ".comand: not a field"),
            ("number as text", lambda m: m["spec"].update(completions="4"), ".spec.completions: '4' read as 4"),
            ("container without a name", lambda m: container(m).pop("name"), "`name`, must not be `None`"),
            ("not indexed", lambda m: m["spec"].update(completionMode="NonIndexed"), "completionMode is"),
            ("parts and completions apart", lambda m: m["spec"].update(completions=3), "PARTS (4) is not"),
            ("more CPUs, the same memory", lambda m: container(m)["resources"]["requests"].update(cpu="8"),
             "is below the"),
            ("workers not from the CPU request",
             lambda m: container(m)["env"][-1]["valueFrom"]["resourceFieldRef"].update(resource="limits.memory"),
             "WORKERS is not"),
            ("no scrape annotation", lambda m: m["spec"]["template"]["metadata"]["annotations"].clear(),
             "no prometheus.io scrape"),
            ("pods may share a node", lambda m: m["spec"]["template"]["spec"].pop("affinity"),
             "no required pod anti-affinity"),
            ("anti-affinity by zone", lambda m: m["spec"]["template"]["spec"]["affinity"]["podAntiAffinity"][
                "requiredDuringSchedulingIgnoredDuringExecution"][0].update(topologyKey="topology.kubernetes.io/zone"),
             "no required pod anti-affinity"),
            ("anti-affinity to other pods", lambda m: m["spec"]["template"]["spec"]["affinity"]["podAntiAffinity"][
                "requiredDuringSchedulingIgnoredDuringExecution"][0]["labelSelector"].update(matchLabels={"app": "x"}),
             "no required pod anti-affinity"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                problems = self.schema_problems(broken(change))
                self.assertTrue(any(expected in p for p in problems), problems)
                say(f"{name}: {'; '.join(problems)}")

    def test_pod_command_per_index_merges_to_one_grind(self):
        spec = self.manifest["spec"]
        container = spec["template"]["spec"]["containers"][0]
        env = {e["name"]: e["value"] for e in container["env"] if "value" in e}
        env["WORKERS"] = str(pod_workers(container))
        scratch = Scratch("kubernetes")
        self.addCleanup(scratch.remove)
        merged = set()
        for index in range(spec["completions"]):
            # A network of its own, as a pod has: its metrics port is nobody
            # else's, and nothing listens on this machine's interfaces.
            pod = subprocess.run(["unshare", "--net", "--", *container["command"]], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=SAFETY_TIMEOUT,
                                 env=dict(env, PATH=scratch.path, HOME=scratch.home, JOB_COMPLETION_INDEX=str(index)))
            self.assertEqual(pod.returncode, 0, pod.stderr)
            self.assertEqual(pod.stdout.splitlines()[-1], "EXHAUSTED", pod.stdout)
            merged |= solved(pod.stdout)
            say(f"JOB_COMPLETION_INDEX={index}: {pod.stderr.splitlines()[0]} ..., {len(solved(pod.stdout))} solutions")
        self.assertEqual(merged, one_grind(int(env["START"]), int(env["END"]), env["HEADER"], env["TARGET"]))
        say(f"merged: {len(merged)} solutions of nonces [{env['START']}, {env['END']}), those of one grind")

    def test_image_recipe_installs_the_packages_the_command_needs(self):
        with open(os.path.join(CLUSTER, "Containerfile")) as f:
            text = f.read()
        self.assertRegex(text, r"(?m)^FROM debian:bookworm(-slim)?$")
        copied = re.search(r"(?m)^COPY (.*) (\S+)/$", text)
        self.assertIsNotNone(copied, text)
        self.assertEqual(sorted(copied.group(1).split()), ["libvelpow1_*.deb", "vel-pow_*.deb"])
        self.assertIn(f"apt-get install -y --no-install-recommends {copied.group(2)}/*.deb", text)
        image = self.manifest["spec"]["template"]["spec"]["containers"][0]["image"]
        self.assertIn("podman build -t vel-pow:$version -f examples/cluster/Containerfile", text)
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            version = re.search(r"project\(vel-pow VERSION ([0-9.]+)", f.read()).group(1)
        self.assertEqual(image, f"vel-pow:{version}")


class PrometheusScrape(ClusterCase):
    """A controller's --metrics, scraped by a real Prometheus on loopback."""

    # How long Prometheus may take to have scraped a rate; it scrapes every
    # second, and a worker reports after its first second.
    WAIT = 60

    def setUp(self):
        self.scratch = Scratch("prometheus")
        self.addCleanup(self.scratch.remove)

    def start_controller(self):
        controller = subprocess.Popen(
            [CONTROLLER, "--header", HEADER, "--target", NEVER_TARGET, "--start", "0", "--end", "1000000",
             "--workers", "2", "--throttle", "0.2", "--binary", VEL_POW, "--metrics", "127.0.0.1:0"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (controller.poll() is None and controller.terminate(), controller.wait(),
                                 controller.stdin.close(), controller.stderr.close()))
        for line in controller.stderr:
            if line.startswith("metrics at "):
                return controller, line.split()[-1]
        raise AssertionError("the controller ended without serving its metrics")

    def query(self, port, expression):
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
        with urllib.request.urlopen(url, timeout=10) as response:
            answer = json.load(response)
        self.assertEqual(answer["status"], "success", answer)
        return {json.dumps(r["metric"], sort_keys=True): float(r["value"][1]) for r in answer["data"]["result"]}

    def start_prometheus(self, target, scrape, rules=None):
        """A Prometheus on loopback scraping `target` every `scrape` seconds,
        with `rules`; the port of its API, once it is ready."""
        port = free_port()
        rule_files = f'rule_files: ["{rules}"]\n' if rules else ""
        with open(self.scratch.file("prometheus.yml"), "w") as f:
            f.write(f"""global:
  scrape_interval: {scrape}s
  evaluation_interval: 1s
{rule_files}scrape_configs:
  - job_name: vel-pow
    static_configs:
      - targets: ["{target}"]
""")
        prometheus = Daemon("prometheus", ["prometheus", f"--config.file={self.scratch.file('prometheus.yml')}",
                                           f"--storage.tsdb.path={self.scratch.file('data')}",
                                           f"--web.listen-address=127.0.0.1:{port}"],
                            "Server is ready to receive web requests", self.scratch.dir)
        self.daemons = [prometheus]  # stopped by its cleanup, after tearDown's look for what is left
        self.addCleanup(prometheus.stop)
        prometheus.wait_ready()
        return prometheus, port

    def test_prometheus_reads_the_rate(self):
        controller, url = self.start_controller()
        with urllib.request.urlopen(url, timeout=10) as response:
            text = response.read()
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=60)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)

        target = urllib.parse.urlsplit(url).netloc
        prometheus, port = self.start_prometheus(target, 1)
        # Prometheus says nothing when it has scraped: ask it until it knows
        # a rate, within a bound.
        deadline = time.monotonic() + self.WAIT
        rate, over_time = {}, {}
        while time.monotonic() < deadline and not (rate and over_time):
            rate = self.query(port, 'velpow_hashes_per_second{job="vel-pow"} > 0')
            over_time = self.query(port, 'sum(rate(velpow_hashes_total{job="vel-pow"}[5s])) > 0')
            if not (rate and over_time):
                time.sleep(0.5)
        self.assertTrue(rate and over_time, f"no rate through Prometheus within {self.WAIT} s: {prometheus.lines[-5:]}")
        running = self.query(port, 'velpow_workers{job="vel-pow",state="running"}')
        self.assertEqual(list(running.values()), [2.0])
        say(f"Prometheus on 127.0.0.1:{port} scraped {target}: velpow_hashes_per_second "
            f"{list(rate.values())[0]:.1f}, rate(velpow_hashes_total[5s]) {list(over_time.values())[0]:.1f}; "
            "promtool check metrics: no problem")
        controller.terminate()
        self.assertEqual(controller.wait(timeout=SAFETY_TIMEOUT), -signal.SIGTERM)


    def test_alert_fires_on_a_failed_search(self):
        rules = os.path.join(CLUSTER, "velpow-alerts.yml")
        check = subprocess.run(["promtool", "check", "rules", rules], capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        scrape = 2
        controller = subprocess.Popen(
            [CONTROLLER, "--header", HEADER, "--target", NEVER_TARGET, "--start", "0", "--end", "1000000",
             "--workers", "1", "--retries", "1", "--throttle", "0.2", "--binary", VEL_POW,
             "--metrics", "127.0.0.1:0", "--metrics-linger", str(10 * scrape)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (controller.poll() is None and controller.kill(), controller.wait(),
                                 controller.stdin.close(), controller.stderr.close()))
        lines = []
        url = read_until(controller.stderr, lambda line: line.startswith("metrics at "), lines, "the metrics").split()[-1]
        prometheus, port = self.start_prometheus(urllib.parse.urlsplit(url).netloc, scrape, rules)
        deadline = time.monotonic() + self.WAIT
        while not self.query(port, 'velpow_search_state{state="running"} == 1'):
            self.assertLess(time.monotonic(), deadline, "Prometheus never scraped the running search")
            time.sleep(0.25)
        # Its one retry used up: the second grind killed too.
        for attempt in (1, 2):
            grinds = {}
            while not grinds:
                grinds = grinds_of(controller.pid)
            os.kill(list(grinds.values())[0], signal.SIGKILL)
            if attempt == 1:
                read_until(controller.stderr, lambda line: "retry 1 of 1" in line, lines, "the retry")
                read_until(controller.stderr, lambda line: " on CPU " in line, lines, "the retried worker")
        read_until(controller.stderr, lambda line: line.startswith("UNSEARCHED "), lines, "the failure")
        failed = time.monotonic()
        firing = []
        while not firing and time.monotonic() < failed + 3 * scrape:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/alerts", timeout=10) as response:
                alerts = json.load(response)["data"]["alerts"]
            firing = [a for a in alerts if a["labels"]["alertname"] == "VelpowSearchFailed" and a["state"] == "firing"]
            if not firing:
                time.sleep(0.1)
        took = time.monotonic() - failed
        self.assertTrue(firing, f"VelpowSearchFailed not firing {took:.1f} s after the failure: {alerts}")
        self.assertLessEqual(took, 2 * scrape)
        say(f"promtool check rules: no problem; --retries 1 used up: VelpowSearchFailed firing {took:.1f} s after "
            f"the failure (scrape interval {scrape} s)")
        controller.send_signal(signal.SIGTERM)  # ends its linger; the search's status stays
        self.assertEqual(controller.wait(timeout=SAFETY_TIMEOUT), 1)


class ControllerFaults(ClusterCase):
    """The controller under faults, on real grinds, merged against one grind."""

    def start(self, args, stdin=subprocess.DEVNULL, prefix=()):
        controller = subprocess.Popen([*prefix, CONTROLLER, "--header", HEADER, "--binary", VEL_POW, *args],
                                      stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (controller.poll() is None and controller.kill(), controller.wait(),
                                 controller.stdout.close(), controller.stderr.close()))
        return controller

    def wait_for_workers(self, controller, count, lines):
        for _ in range(count):
            read_until(controller.stderr, lambda line: " on CPU " in line, lines, f"{count} workers")
        grinds = {}
        while len(grinds) < count:
            grinds = grinds_of(controller.pid)
        return grinds

    def search_with_a_worker_killed(self, *options):
        """A search of [0, 48) on two workers whose second is killed after
        both have reported: the controller, its output and its error lines."""
        controller = self.start(["--target", HALF_TARGET, "--start", "0", "--end", "48", "--workers", "2",
                                 "--continuous", "--throttle", "0.05", *options])
        err = []
        grinds = self.wait_for_workers(controller, 2, err)
        read_until(controller.stderr, lambda line: line.startswith("RATE "), err, "both workers' first reports")
        os.kill(grinds[24], signal.SIGKILL)  # mid-search
        out, rest = controller.communicate(timeout=SAFETY_TIMEOUT)
        return controller, out, err + rest.splitlines()

    def test_killed_worker_is_retried_and_the_search_still_ends(self):
        controller, out, err = self.search_with_a_worker_killed()
        self.assertEqual(controller.returncode, 0, err)
        self.assertEqual(out.splitlines()[-1], "EXHAUSTED")
        lines = [line for line in out.splitlines() if line.startswith("SOLVED ")]
        self.assertEqual(sorted(lines), sorted(one_grind(0, 48)))  # each once
        retry = [line for line in err if "retry" in line]
        self.assertEqual(len(retry), 1, err)
        say(f"{retry[0]}; EXHAUSTED with the {len(lines)} solutions of one grind, each once")

    def test_resume_of_a_failed_run_searches_what_it_left(self):
        first, out, err = self.search_with_a_worker_killed("--retries", "0")
        self.assertEqual(first.returncode, 1, err)
        left = [tuple(map(int, line.split()[1:])) for line in err if line.startswith("UNSEARCHED ")]
        self.assertTrue(left, err)
        second = self.start(["--target", HALF_TARGET, "--resume", "-", "--workers", "2", "--continuous"],
                            stdin=subprocess.PIPE)
        out2, err2 = second.communicate("\n".join(err) + "\n", timeout=SAFETY_TIMEOUT)
        self.assertEqual(second.returncode, 0, err2)
        self.assertEqual(out2.splitlines()[-1], "EXHAUSTED")
        # Its parts cover exactly the ranges left, and the two runs one grind.
        parts = sorted(tuple(map(int, re.search(r"nonces \[([0-9]+), ([0-9]+)\)", line).groups()))
                       for line in err2.splitlines() if " on CPU " in line)

        def joined(ranges):
            whole = []
            for first_nonce, end in sorted(ranges):
                if whole and whole[-1][1] == first_nonce:
                    whole[-1] = (whole[-1][0], end)
                else:
                    whole.append((first_nonce, end))
            return whole

        self.assertEqual(joined(parts), joined(left))
        self.assertEqual(solved(out) | solved(out2), one_grind(0, 48))
        say(f"failed run left {left}; resumed over {parts}: together the {len(one_grind(0, 48))} solutions of one grind")

    def test_killed_controller_resumed_from_its_state_file(self):
        scratch = Scratch("state")
        self.addCleanup(scratch.remove)
        state_file = scratch.file("search.state")
        common = ["--target", HALF_TARGET, "--workers", "2", "--continuous", "--state", state_file]
        first = self.start(common + ["--start", "0", "--end", "48", "--throttle", "0.05"])
        lines = []
        read_until(first.stdout, lambda line: line.startswith("SOLVED "), lines, "a solution")
        first.kill()
        out, _ = first.communicate(timeout=SAFETY_TIMEOUT)
        lines += out.splitlines()
        with open(state_file) as f:
            kept = f.read()
        second = self.start(common + ["--resume", state_file])
        out2, err2 = second.communicate(timeout=SAFETY_TIMEOUT)
        self.assertEqual(second.returncode, 0, err2)
        self.assertEqual(out2.splitlines()[-1], "EXHAUSTED")
        both = [line for line in lines + out2.splitlines() if line.startswith("SOLVED ")]
        self.assertEqual(sorted(both), sorted(one_grind(0, 48)))  # every one, each once
        say(f"SIGKILL after {len(solved(chr(10).join(lines)))} solutions; the state kept "
            f"{[line for line in kept.splitlines() if line.startswith('UNSEARCHED')]}; resumed: together "
            f"the {len(both)} solutions of one grind, each once")

    def test_controllers_under_taskset_pin_to_their_own_cpus(self):
        cpus = sorted(os.sched_getaffinity(0))[:2]
        if len(cpus) < 2:
            self.skipTest("one CPU")
        controllers = [self.start(["--target", NEVER_TARGET, "--start", "0", "--end", "1000000", "--workers", "1",
                                   "--throttle", "0.05"], prefix=("taskset", "-c", str(cpu))) for cpu in cpus]
        allowed = []
        for controller in controllers:
            grind = list(self.wait_for_workers(controller, 1, []).values())[0]
            with open(f"/proc/{grind}/status") as f:
                allowed.append(re.search(r"(?m)^Cpus_allowed_list:\s*(\S+)$", f.read()).group(1))
        self.assertEqual(allowed, [str(cpu) for cpu in cpus])
        for controller in controllers:
            controller.terminate()
            self.assertEqual(controller.wait(timeout=SAFETY_TIMEOUT), -signal.SIGTERM)
        say(f"under taskset -c {cpus[0]} and -c {cpus[1]}: grinds pinned to CPUs {allowed}")


class ParallelSshHelp(ClusterCase):
    def test_help_on_standard_output(self):
        script = os.path.join(CLUSTER, "parallel-ssh.sh")
        for args, status, stream in ((["--help"], 0, "stdout"), (["-h"], 0, "stdout"),
                                     ([], 2, "stderr"), (["--bogus"], 2, "stderr")):
            with self.subTest(args=args):
                result = subprocess.run([script, *args], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, status)
                self.assertIn("usage: parallel-ssh.sh --header HEX", getattr(result, stream))
                if status == 0:
                    self.assertEqual(result.stderr, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
