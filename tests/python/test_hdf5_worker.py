"""The HDF5 worker as the module sees it: bounded replies, a worker ended on every way out (also
one that does not go by itself, and with a caller that is killed), and Ctrl-C."""
import json
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

import h5py
import pytest

import h5fixtures
from conftest import HOOKS_WORKER, MODULE_DIR, beside_stand_in_worker, beside_worker, run_beside, under_asan

PREFIX = "hdf5 error: hdf5 read failed: "

# A stand-in worker: takes one request, does what ANSWER says, then stays until it is killed.
STAND_IN = """#!{python}
import os, struct, sys, time
if not os.read(3, 1 << 16):  # one request a packet
    sys.exit(0)
{answer}
while True:
    time.sleep(60)
"""

RECORD = (b'{"root_attributes":[],"groups":[],"datasets":[],'
          b'"hints":{"zone_paths":[],"boundary_paths":[],"settings_paths":[]}}')

ANSWERS = {
    # A terabyte announced, and bytes sent for as long as anyone reads them.
    "enormous reply": ("os.write(3, struct.pack('=IIQ', 0, 0, 1 << 40))\n"
                       "while True:\n    os.write(3, bytes(1 << 16))",
                       PREFIX + "the HDF5 worker announced a reply of 1099511627776 bytes, more than the "
                                "1073741824 bytes that any record takes"),
    # It says it cannot take the file and leaves, but stays; so does the one that replaces it.
    "retires and stays": ("os.write(3, struct.pack('=IIQ', 4, 1, 0))",
                          PREFIX + "the HDF5 worker ended without a result"),
    # A whole answer, said to be its last; the call has what it needs.
    "answers, leaves and stays": (f"os.write(3, struct.pack('=IIQ', 0, 1, {len(RECORD)}) + {RECORD!r})", "record"),
    # Its output ends but the process goes on.
    "closes its socket and stays": ("os.close(3)",
                                    PREFIX + "the HDF5 library crashed reading this file (signal 9)"),
}


@pytest.mark.parametrize("case", ANSWERS)
def test_worker_is_neither_trusted_nor_waited_on_without_bound(tmp_path, case):
    answer, expected = ANSWERS[case]
    folder = beside_stand_in_worker(tmp_path, STAND_IN.format(python=sys.executable, answer=answer))
    f = tmp_path / "a.cas.h5"
    f.write_bytes(b"")
    out = run_beside(folder, f"""
        import os, time, _korvane
        start = time.monotonic()
        try:
            _korvane.scan([{str(f)!r}])
            print("record")
        except RuntimeError as e:
            print(e)
        print(time.monotonic() - start < 5)
        # The peak of this process alone (ru_maxrss would carry its parent's across exec).
        peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
        print(peak < 400 * 1024)
        print(open("/proc/self/task/%d/children" % os.getpid()).read().split())
        """)
    assert out.splitlines() == [expected, "True", "True", "[]"]


def processes_running(exe):
    """The live processes (zombies left out) whose program is `exe`."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            if os.readlink(f"/proc/{pid}/exe") != exe:
                continue
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            found.append(pid)
    return found


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def test_a_killed_caller_leaves_no_worker(tmp_path):
    # A copy of the worker, so that its processes can be told from any other test's.
    folder = tmp_path / "module"
    folder.mkdir()
    os.symlink(os.path.join(MODULE_DIR, "_korvane.abi3.so"), folder / "_korvane.abi3.so")
    exe = str(folder / "korvane-hdf5-worker")
    shutil.copy(os.path.join(MODULE_DIR, "korvane-hdf5-worker"), exe)
    looping = tmp_path / "looping.cas.h5"
    h5fixtures.write_looping_file(looping)
    env = dict(os.environ, PYTHONPATH=str(folder))
    caller = subprocess.Popen([sys.executable, "-c", f"import _korvane\n_korvane.scan([{str(looping)!r}])"], env=env)
    try:
        # The worker and the reader that loops on the file.
        assert wait_for(lambda: len(processes_running(exe)) >= 2, 20)
        time.sleep(0.2)
    finally:
        caller.kill()
        caller.wait()
    assert wait_for(lambda: processes_running(exe) == [], 5), processes_running(exe)


INTERRUPTED = """
import os, sys, time, _korvane
print("scanning", flush=True)
try:
    _korvane.scan({paths})
    print("finished")
except KeyboardInterrupt:
    print("KeyboardInterrupt", time.monotonic())
except RuntimeError as e:
    print(e)
print(open("/proc/self/task/%d/children" % os.getpid()).read().split())
"""


@pytest.mark.parametrize("wait, to_group", [("on a file", True), ("on a file", False), ("between files", False)])
def test_interrupt_raises_keyboard_interrupt_at_once(tmp_path, wait, to_group):
    if wait == "on a file":
        # The library loops on this file; the reader would go on for its whole processor time.
        looping = tmp_path / "looping.cas.h5"
        h5fixtures.write_looping_file(looping)
        paths = repr([str(looping)])
    else:
        deck = tmp_path / "a.inp"
        deck.write_text("*Heading\nT\n")
        paths = f"[{str(deck)!r}] * 1_000_000"
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    # A session of its own, as a terminal's foreground job: the group's signal reaches every
    # process of it, the worker and its readers too.
    p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(INTERRUPTED.format(paths=paths))], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert p.stdout.readline() == "scanning\n"
        time.sleep(0.5)
        sent = time.monotonic()
        if to_group:
            os.killpg(p.pid, signal.SIGINT)
        else:
            os.kill(p.pid, signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
    lines = out.splitlines()
    assert lines[0].split()[0] == "KeyboardInterrupt", (out, err)
    # The sanitizers slow the interpreter's own unwinding several times over.
    assert float(lines[0].split()[1]) - sent < (3.0 if under_asan else 1.0)
    assert lines[1:] == ["[]"]


# A caller that reaps orphans, as the first process of a container does: whatever of a call's
# processes outlived it would become its child, to be collected by it.
SUBREAPER = """
import ctypes, os, signal, sys, _korvane
PR_SET_CHILD_SUBREAPER = 36
assert ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
good, text, crashing, looping = sys.argv[1:]

def left_behind():
    try:
        os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        return "none"
    return "a process"

for what, call, times, end in {calls}:
    for _ in range(times):
        if end == "interrupted":
            signal.signal(signal.SIGALRM, signal.default_int_handler)
            signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            call()
            ended = "ok"
        except RuntimeError as e:
            ended = "crashed" if "crashed" in str(e) else "failed"
        except KeyboardInterrupt:
            ended = "interrupted"
        print(f"{{what}}: {{ended}}, {{left_behind()}} left", flush=True)
"""


def test_no_process_of_a_call_outlives_it(tmp_path):
    good = h5fixtures.mechdb(tmp_path / "good.mechdb", version=h5fixtures.utf16_stream("|2023|x|R2|y|Release|"))
    text = tmp_path / "text.cas.h5"
    text.write_text("no HDF5 file")
    crashing, looping = tmp_path / "crashing.cas.h5", tmp_path / "looping.cas.h5"
    h5fixtures.write_crashing_file(crashing)
    h5fixtures.write_looping_file(looping)
    calls = [  # what, the call, how often, how it ends
        ("good file", "_korvane.inspect(good)", 20, "ok"),
        ("no HDF5 file", "_korvane.inspect(text)", 3, "failed"),
        ("crashing reader", "_korvane.inspect(crashing)", 3, "crashed"),
        ("looping reader", "_korvane.inspect(looping)", 2, "interrupted"),
        ("scan", "_korvane.scan([good] * 300)", 3, "ok"),
        ("scan, crash", "_korvane.scan([good] * 50 + [crashing] + [good] * 50)", 2, "crashed"),
        ("scan, loop", "_korvane.scan([good] * 50 + [looping])", 2, "interrupted"),
    ]
    listed = "[" + ", ".join(f"({what!r}, lambda: {call}, {times}, {end!r})" for what, call, times, end in calls) + "]"
    r = subprocess.run([sys.executable, "-c", SUBREAPER.format(calls=listed), *map(str, (good, text, crashing, looping))],
                       capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=MODULE_DIR), timeout=120)
    assert r.returncode == 0, r.stderr
    expected = [f"{what}: {end}, none left" for what, _, times, end in calls for _ in range(times)]
    assert r.stdout.splitlines() == expected, r.stderr


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def kill_child(parent, pid):
    """Kills `pid` if it is still a child of `parent`, through a descriptor of the process, so
    that a number taken over by another process is never signalled."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            if int(f.read().rsplit(")", 1)[1].split()[1]) != parent:
                return False
        signal.pidfd_send_signal(fd, signal.SIGKILL)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def good_mechdb(path):
    return h5fixtures.mechdb(path, version=h5fixtures.utf16_stream("|2023|x|R2|y|Release|"))


CALLER = """
import os, _korvane
try:
    {call}
    print("answered")
except RuntimeError as e:
    print(e)
print(open("/proc/self/task/%d/children" % os.getpid()).read().split())
"""


CRASHED = PREFIX + "the HDF5 library crashed reading this file (signal 9)"
KILLED_HOLDING = [  # the hook, the call, what is killed, how the call ends
    ("stop", "scan", "reader", CRASHED),
    ("stop", "scan", "worker", CRASHED),
    ("stop", "inspect", "reader", CRASHED),
    ("stop", "inspect", "worker", CRASHED),
    ("stop-claiming", "scan", "reader", CRASHED),
    # The fresh worker takes the first request itself, and its reader holds it from the start.
    ("stop-claiming", "scan", "worker", "answered"),
    ("stop-answered", "scan", "reader", "answered"),
    ("stop-answered", "scan", "worker", "answered"),
]


@pytest.mark.parametrize("hook, call, killed, expected", KILLED_HOLDING)
def test_a_call_ends_when_the_reader_holding_its_file_is_killed(tmp_path, hook, call, killed, expected):
    # The tests' build of the worker has the reader of a file named hook-stop... stop itself once
    # it holds the request, before it answers: killed there (or its worker killed), it takes the
    # request with it, and the call must still end, with that file's failure. So must it when
    # the reader is killed after it said that it takes the request from the module's socket, and
    # before it took it. Killed once its answer is out but before it told the worker so, nothing
    # of the call is lost.
    folder = beside_worker(tmp_path, HOOKS_WORKER)
    good = good_mechdb(tmp_path / "good.mechdb")
    stopping = tmp_path / f"hook-{hook}.mechdb"
    shutil.copy(good, stopping)
    # Files enough after it that the scan is still on them when the reader is killed.
    code = {"scan": f"_korvane.scan([{str(good)!r}, {str(stopping)!r}] + [{str(good)!r}] * 2000)",
            "inspect": f"_korvane.inspect({str(stopping)!r})"}
    caller = subprocess.Popen([sys.executable, "-c", CALLER.format(call=code[call])], env=dict(os.environ, PYTHONPATH=str(folder)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    kills = 0
    try:
        # A scan's worker killed while its reader holds the second file is replaced, and the
        # fresh one's reader stops on the file again.
        end = time.monotonic() + 60
        while caller.poll() is None and time.monotonic() < end:
            for worker in children(caller.pid):
                for reader in children(worker):
                    if state(reader) == "T":
                        kills += kill_child(*((worker, reader) if killed == "reader" else (caller.pid, worker)))
            time.sleep(0.01)
        out, err = caller.communicate(timeout=10)
    finally:
        caller.kill()
    assert kills >= 1
    assert out.splitlines() == [expected, "[]"], err


def test_readers_killed_at_random_never_leave_a_call_waiting(tmp_path):
    # Readers are killed every few milliseconds wherever they are: spares, readers that hold a
    # request, read, answer or have answered. Every scan ends, with its records or with the
    # failure of the file whose reader was killed.
    good = good_mechdb(tmp_path / "good.mechdb")
    scans = 50
    code = f"""
        import _korvane
        for _ in range({scans}):
            try:
                print(len(_korvane.scan([{str(good)!r}] * 100)), flush=True)
            except RuntimeError as e:
                print(e, flush=True)
        """
    caller = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=dict(os.environ, PYTHONPATH=MODULE_DIR),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    kills = 0
    try:
        rng = random.Random(26)
        end = time.monotonic() + 60
        while caller.poll() is None and time.monotonic() < end:
            time.sleep(rng.uniform(0.0005, 0.005))
            for worker in children(caller.pid):
                readers = children(worker)
                if readers:
                    kills += kill_child(worker, rng.choice(readers))
        out, err = caller.communicate(timeout=10)
    finally:
        caller.kill()
    assert kills > 0
    lines = out.splitlines()
    assert len(lines) == scans, err
    assert set(lines) <= {"100", PREFIX + "the HDF5 library crashed reading this file (signal 9)"}, lines


class Session:
    """The worker serving this process directly, as it serves the module: requests of Fluent
    files, one at a time, over the socket on its descriptor 3. Its standard error goes to
    `stderr`."""

    def __init__(self, executable, stderr):
        self.socket, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.log = open(stderr, "wb")
        env = {k: v for k, v in os.environ.items() if not k.startswith("HDF5_")}
        self.pid = os.posix_spawn(executable, [executable, "--serve"], env, file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
            (os.POSIX_SPAWN_DUP2, self.log.fileno(), 2),
            (os.POSIX_SPAWN_DUP2, theirs.fileno(), 3)])
        theirs.close()

    def send(self, path):
        path = os.fsencode(path)
        self.socket.send(struct.pack("=IIQQ", 2, len(path), 2 << 20, 0) + path)  # 2: "fluent-hdf5"

    def ask(self, path):
        """(status, text) of the reply: 0 and the record's JSON, or 3 and the failure."""
        self.send(path)
        packet = self.socket.recv(1 << 16)
        status, _, size = struct.unpack("=IIQ", packet[:16])
        payload = packet[16:]
        while len(payload) < size:
            payload += self.socket.recv(1 << 16)
        return status, payload.decode()

    def close(self):
        """Ends the call; returns the worker's wait status."""
        self.socket.shutdown(socket.SHUT_RDWR)
        self.socket.close()
        self.log.close()
        return os.waitpid(self.pid, 0)[1]


def seccomp_mode(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(line.split()[1] for line in f if line.startswith("Seccomp:"))


def test_readers_are_confined_while_they_read(tmp_path):
    looping = tmp_path / "looping.cas.h5"
    h5fixtures.write_looping_file(looping)
    session = Session(os.path.join(MODULE_DIR, "korvane-hdf5-worker"), tmp_path / "stderr")
    try:
        session.send(looping)
        # The reader that loops on the file, and the spare forked while it reads.
        assert wait_for(lambda: len(children(session.pid)) == 2, 20)
        readers = children(session.pid)
        time.sleep(0.2)
        assert [seccomp_mode(r) for r in readers] == ["2", "2"]  # a filter in force
        assert seccomp_mode(session.pid) == "0"
    finally:
        status = session.close()
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert [state(r) for r in readers] == [None, None]


# What a reader of the tests' worker does first with a file named hook-ACTION..., and how the
# file ends. Each forbidden call ends the reader by the filter (SIGSYS); abort() signals the
# reader's own process, which the filter lets through.
CONFINED = {
    "exec": 31,         # starts /bin/true in its place
    "write": 31,        # opens its own file for writing
    "create": 31,       # makes FILE.created (read-only, but made)
    "mkdir": 31,        # makes the directory FILE.dir
    "unlink": 31,       # removes its own file
    "socket": 31,       # opens a network socket
    "kill": 31,         # kills the worker
    "tgkill": 31,       # kills the worker, as a thread
    "ptrace": 31,       # attaches to the worker
    "fork": 31,
    "exec-memory": 31,  # maps memory it could run
    "abort": 6,
    "bad-free": 6,      # frees a pointer it was never given: the allocator or sanitizer aborts
}


def test_a_reader_can_only_read_its_file_and_answer(tmp_path):
    good = tmp_path / "good.cas.h5"
    with h5py.File(good, "w") as f:
        f.attrs["a"] = 1
    session = Session(HOOKS_WORKER, tmp_path / "stderr")
    try:
        record = session.ask(good)
        assert record[0] == 0
        for action, signal_number in CONFINED.items():
            hooked = tmp_path / f"hook-{action}.cas.h5"
            shutil.copy(good, hooked)
            assert session.ask(hooked) == (3, f"the HDF5 library crashed reading this file (signal {signal_number})"), action
            # The same worker goes on with the next file.
            assert session.ask(good) == record, action
    finally:
        status = session.close()
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["good.cas.h5", "stderr"] + [f"hook-{a}.cas.h5" for a in CONFINED])
    # The reports of the C library and of the sanitizers still get out.
    report = (tmp_path / "stderr").read_text(errors="replace")
    assert ("AddressSanitizer: bad-free" if under_asan else "invalid pointer") in report


def confinement_fixtures(d):
    """Sound files whose reading makes calls that few files need: (path, format)."""
    stream = h5fixtures.utf16_stream("|2023|x|R2|y|Release|")
    with h5py.File(d / "source.h5", "w") as f:
        f["data"] = stream
    layout = h5py.VirtualLayout(shape=stream.shape, dtype="u1")
    layout[:] = h5py.VirtualSource("source.h5", "data", shape=stream.shape)
    with h5py.File(d / "virtual.mechdb", "w", libver="latest") as f:  # the library locks the source file
        f.create_virtual_dataset("Version Info Stream", layout)
    (d / "raw.bin").write_bytes(stream.tobytes())
    with h5py.File(d / "external.mechdb", "w") as f:  # the stream's bytes are in a file of their own
        f.create_dataset("Version Info Stream", shape=stream.shape, dtype="u1", external=[(str(d / "raw.bin"), 0, stream.size)])
    with h5py.File(d / "many.cas.h5", "w", libver="latest") as f:  # the C library's qsort asks the memory size
        for i in range(1200):
            f.create_group(f"g{i:04d}")
        f["g0000"].attrs.update({f"a{i:02d}": i for i in range(40)})
    os.symlink("many.cas.h5", d / "link.cas.h5")  # the library resolves the link's name
    return [(d / "virtual.mechdb", "ansys-mechanical"), (d / "external.mechdb", "ansys-mechanical"),
            (d / "many.cas.h5", "fluent-hdf5"), (d / "link.cas.h5", "fluent-hdf5")]


def test_confined_readers_read_sound_files_as_an_unconfined_one(kv, tmp_path):
    # The worker's one-file mode reads a file without the filter.
    worker = os.path.join(MODULE_DIR, "korvane-hdf5-worker")
    files = confinement_fixtures(tmp_path)
    for path, fmt in files:
        alone = subprocess.run([worker, fmt, str(path), "2097152"], capture_output=True, text=True)
        assert alone.returncode == 0, (path, alone.stdout)
        assert kv.inspect(str(path))["summary"]["data"] == json.loads(alone.stdout), path
    assert len(kv.scan([str(p) for p, _ in files])) == len(files)


NPROC_CALLER = """
import _korvane
good = {good!r}
for n in [2] + [20] * 10:
    print(len(_korvane.scan([good] * n)))
print(_korvane.inspect(good)["format"])
"""


@pytest.mark.parametrize("limit", [3, 4])
def test_scans_within_a_process_limit(tmp_path, limit):
    # An unprivileged caller allowed three processes (itself, the worker and one reader), or
    # four. Root is not held to the limit, so the caller drops to nobody.
    if os.geteuid() != 0:
        pytest.skip("the limit holds only for an unprivileged user, which the test must become")
    base = tempfile.mkdtemp(prefix="korvane-nproc-")
    try:
        os.chmod(base, 0o755)
        for name in ("_korvane.abi3.so", "korvane-hdf5-worker"):
            shutil.copy(os.path.join(MODULE_DIR, name), base)
        good = good_mechdb(os.path.join(base, "good.mechdb"))
        os.chmod(good, 0o644)

        def drop():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))

        p = subprocess.run([sys.executable, "-c", NPROC_CALLER.format(good=good)], env=dict(os.environ, PYTHONPATH=base),
                           capture_output=True, text=True, preexec_fn=drop, cwd="/", timeout=120)
    finally:
        shutil.rmtree(base)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["2"] + ["20"] * 10 + ["ansys-mechanical"]
