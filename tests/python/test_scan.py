"""Scanning: candidates, order, filtering, recursion, links, duplicates and the first error."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import zlib

import h5py
import numpy as np
import pytest

import h5fixtures
from conftest import MODULE_DIR, beside_stand_in_worker, run_beside, run_python
from h5fixtures import mechdb, utf16_stream

DECK = "*Heading\nT\n"


def write(path, text=DECK):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


def join(left, name):
    return left + name if left.endswith("/") else left + "/" + name


def expected_walk(root, recursive=True):
    """The entries the walker yields below `root`: listing order, a directory before its contents."""
    out = []

    def visit(d):
        for entry in os.scandir(d):
            p = join(d, entry.name)
            out.append(p)
            if recursive and entry.is_dir(follow_symlinks=False):
                visit(p)

    visit(root)
    return out


def decks(paths):
    return [p for p in paths if p.lower().endswith((".inp", ".inc")) and os.path.isfile(p)]


def scanned_paths(kv, inputs, **kw):
    return [r["path"] for r in kv.scan(inputs, include_paths=True, **kw)]


def test_nothing_usable_gives_an_empty_list(kv, tmp_path):
    write(str(tmp_path / "notes.txt"))
    write(str(tmp_path / "c.xml"), "<root/>")
    assert kv.scan([]) == []
    assert kv.scan([str(tmp_path / "missing")]) == []
    assert kv.scan((str(tmp_path / "notes.txt"),)) == []
    assert kv.scan([str(tmp_path / "c.xml")]) == []
    assert kv.scan([str(tmp_path)]) == []


def test_directory_keeps_only_matching_detectable_regular_files(kv, tmp_path):
    d = str(tmp_path)
    write(d + "/a.inp")
    write(d + "/b.txt")
    write(d + "/c.xml", "<root/>")
    os.mkdir(d + "/dir.inp")
    os.mkfifo(d + "/pipe.inp")  # never opened: not a regular file
    assert scanned_paths(kv, [d]) == [d + "/a.inp"]
    # Given directly, a FIFO is walked like any non-file and yields nothing.
    assert kv.scan([d + "/pipe.inp"]) == []


def test_order_follows_inputs_then_the_walk(kv, tmp_path):
    d = str(tmp_path)
    for name in ["z.inp", "a.inp", "m/b.inp", "m/k/c.inc", "m/a.inp", "b/x.inp", "q.txt", "b/y/z/w.inp"]:
        write(d + "/tree/" + name)
    write(d + "/single.inc")
    tree = d + "/tree"
    expected = decks(expected_walk(tree))
    assert len(expected) == 7
    assert scanned_paths(kv, [tree]) == expected
    assert scanned_paths(kv, [d + "/single.inc", tree]) == [d + "/single.inc"] + expected
    assert scanned_paths(kv, [tree, d + "/single.inc"]) == expected + [d + "/single.inc"]


def test_recursion_flag(kv, tmp_path):
    d = str(tmp_path)
    write(d + "/top.inp")
    write(d + "/sub/deep.inp")
    write(d + "/sub/sub2/deeper.inp")
    assert scanned_paths(kv, [d], recursive=False) == [d + "/top.inp"]
    assert sorted(scanned_paths(kv, [d], recursive=True)) == sorted(
        [d + "/top.inp", d + "/sub/deep.inp", d + "/sub/sub2/deeper.inp"]
    )
    # A file given directly is a candidate whatever the flag.
    assert scanned_paths(kv, [d + "/sub/deep.inp"], recursive=False) == [d + "/sub/deep.inp"]


def test_symbolic_links(kv, tmp_path):
    d = str(tmp_path)
    write(d + "/real/file.inp")
    write(d + "/real/inner/deep.inp")
    os.mkdir(d + "/walk")
    os.symlink(d + "/real/file.inp", d + "/walk/link.inp")
    os.symlink(d + "/real", d + "/walk/dirlink")  # listed but not entered
    os.symlink(d + "/real/inner", d + "/walk/dirlink.inp")  # a link to a directory is no file
    os.symlink(d + "/nowhere.inp", d + "/walk/broken.inp")
    os.symlink("loop.inp", d + "/walk/loop.inp")
    os.symlink("link.inp", d + "/walk/chain.inp")  # a link to a link to a file
    got = scanned_paths(kv, [d + "/walk"])
    assert sorted(got) == sorted([d + "/walk/link.inp", d + "/walk/chain.inp"])
    assert scanned_paths(kv, [d + "/walk"], recursive=False) == got
    # Input paths are followed: a link to a directory is walked under the link's name, a link
    # to a file is a candidate itself, a broken one gives nothing.
    os.symlink(d + "/real", d + "/top")
    assert sorted(scanned_paths(kv, [d + "/top"])) == [d + "/top/file.inp", d + "/top/inner/deep.inp"]
    assert scanned_paths(kv, [d + "/walk/link.inp"]) == [d + "/walk/link.inp"]
    assert kv.scan([d + "/walk/broken.inp", d + "/walk/loop.inp"]) == []
    r = kv.scan([d + "/walk/link.inp"])[0]
    assert r["file_name"] == "link.inp"


def test_duplicates_stay(kv, tmp_path):
    d = str(tmp_path)
    a = write(d + "/a.inp")
    once = kv.scan([a])
    assert len(once) == 1
    assert kv.scan([a, a]) == once * 2
    assert scanned_paths(kv, [a, d, a]) == [a, a, a]


def test_first_error_discards_everything(kv, tmp_path):
    d = str(tmp_path)
    good = write(d + "/in/good.inp")
    with open(d + "/in/bad.inp", "wb") as f:
        f.write(b"*Heading\n\xff\n")
    write(d + "/later.inp")
    for inputs in ([d + "/in"], [good, d + "/in/bad.inp", d + "/later.inp"], [d + "/later.inp", d]):
        with pytest.raises(RuntimeError) as e:
            kv.scan(inputs, summary=True)
        assert e.value.args == ("io error: stream did not contain valid UTF-8",)


@pytest.mark.parametrize(
    "given, prefix",
    [("data", "data/"), ("data/", "data/"), ("data//", "data//"), ("./data", "./data/"), ("./data/.", "./data/./")],
)
def test_paths_are_joined_from_the_input_as_given(kv, tmp_path, monkeypatch, given, prefix):
    monkeypatch.chdir(tmp_path)
    write("data/a.inp")
    write("data/sub/b.inp")
    got = scanned_paths(kv, [given])
    assert sorted(got) == [prefix + "a.inp", prefix + "sub/b.inp"]
    assert [r["file_name"] for r in kv.scan([given])] == [p.rsplit("/", 1)[1] for p in got]


def test_deep_tree_is_walked_completely_in_order(kv, tmp_path):
    # Deeper than the walker's ten open directory handles; siblings at several levels make the
    # walker hold the rest of outer levels while it goes down.
    root = str(tmp_path / "deep")
    d = root
    for level in range(25):
        write(d + "/f%02d.inp" % level)
        if level % 3 == 0:
            write(d + "/side%02d/s.inp" % level)
            write(d + "/z%02d.inc" % level)
        d += "/d%02d" % level
    os.makedirs(d)
    write(d + "/bottom.inp")
    expected = decks(expected_walk(root))
    assert len(expected) == 25 + 2 * 9 + 1
    assert scanned_paths(kv, [root]) == expected


def test_deep_tree_needs_few_descriptors(tmp_path):
    # With the descriptor limit just above what ten directory handles and one open deck need,
    # a walker holding a handle per level would lose the deeper directories.
    root = str(tmp_path / "deep")
    d = root
    for level in range(40):
        write(d + "/f%02d.inp" % level)
        d += "/d%02d" % level
    code = textwrap.dedent(
        """
        import json, os, resource, sys
        import _korvane
        fds = [int(f) for f in os.listdir("/proc/self/fd")]
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(fds) + 1 + 12, hard))
        print(json.dumps([r["path"] for r in _korvane.scan([sys.argv[1]], include_paths=True)]))
        """
    )
    p = run_python(code.replace("sys.argv[1]", repr(root)))
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout) == decks(expected_walk(root))


def test_mount_points_inside_the_tree_are_crossed(tmp_path):
    # In a mount namespace of its own, a directory of the tree is mounted onto itself: the same
    # listing behind a mount point. The walk crosses it from an open level, and again when the
    # directories of a level closed under the handle limit are opened from the start.
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("mounting needs root and unshare")
    root = str(tmp_path / "tree")
    write(root + "/top.inp")
    for side in ("c0", "c1", "c2"):
        d = root + "/mnt/s/" + side
        write(d + "/side.inp")
        write(d + "/l" * 12 + "/bottom.inp")
    code = textwrap.dedent(
        """
        import json, subprocess, sys
        import _korvane
        root = sys.argv[1]
        subprocess.run(["mount", "--bind", root + "/mnt", root + "/mnt"], check=True)
        print(json.dumps([r["path"] for r in _korvane.scan([root], include_paths=True)]))
        """
    )
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if subprocess.run(unshare + ["true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace can be made here")
    p = subprocess.run(unshare + [sys.executable, "-c", code, root], env=dict(os.environ, PYTHONPATH=MODULE_DIR),
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    expected = decks(expected_walk(root))
    assert len(expected) == 7
    assert json.loads(p.stdout) == expected


UNREADABLE_CHILD = textwrap.dedent(
    """
    import json, sys
    import _korvane
    base = sys.argv[1]
    print(json.dumps([r["path"] for r in _korvane.scan([base + "/tree"], include_paths=True)]))
    try:
        _korvane.scan([base + "/secret.inp"])
    except RuntimeError as e:
        print(json.dumps(str(e)))
    """
)


def test_unreadable_directories_are_skipped_silently(tmp_path):
    as_root = os.geteuid() == 0
    # Root reads every directory: run the scan as an unprivileged user in a world-readable place.
    base = tempfile.mkdtemp(prefix="korvane-scan-") if as_root else str(tmp_path)
    try:
        write(base + "/tree/visible.inp")
        write(base + "/tree/locked/hidden.inp")
        write(base + "/tree/locked/inner/deeper.inp")
        # Listed but not searchable: the names come out of the listing, yet none can be examined.
        write(base + "/tree/listed/seen.inp")
        write(base + "/tree/listed/seen.cas.h5", "not read")
        write(base + "/tree/listed/inner/deeper.inp")
        write(base + "/secret.inp")
        for dirpath, _, _ in os.walk(base):
            os.chmod(dirpath, 0o755)
        os.chmod(base + "/tree/locked", 0)
        os.chmod(base + "/tree/listed", 0o444)
        os.chmod(base + "/secret.inp", 0)

        def drop():
            if as_root:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)

        p = subprocess.run(
            [sys.executable, "-c", UNREADABLE_CHILD, base],
            env=dict(os.environ, PYTHONPATH=MODULE_DIR), capture_output=True, text=True, preexec_fn=drop, cwd="/",
        )
    finally:
        os.chmod(base + "/tree/locked", 0o755)
        os.chmod(base + "/tree/listed", 0o755)
        if as_root:
            shutil.rmtree(base)
    if as_root and "No module named '_korvane'" in p.stderr:
        pytest.skip("the built module is not readable by an unprivileged user")
    assert p.returncode == 0, p.stderr
    listed, error = p.stdout.splitlines()
    # The locked directory and the files of the unsearchable one are passed over without a word...
    assert json.loads(listed) == [base + "/tree/visible.inp"]
    # ...while an unreadable deck is a candidate whose reader fails.
    assert json.loads(error) == "io error: Permission denied (os error 13)"


@pytest.mark.parametrize("suffix", [".inp", ".cas.h5"])
def test_files_past_the_path_limit_are_skipped(kv, tmp_path, suffix):
    # The directory's own path fits within the system's limit of 4096 bytes; the full path of
    # one file in it does not, so that file cannot be examined and is skipped.
    d = str(tmp_path)
    while len(d) < 4096 - 200:
        d += "/" + "d" * max(1, min(200, 4096 - 200 - len(d) - 1))
    os.makedirs(d)
    write(d + "/short.inp")
    long_name = "f" * 240 + suffix
    assert len(d) + 1 + len(long_name) > 4096
    fd = os.open(d, os.O_RDONLY)
    try:
        os.close(os.open(long_name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    finally:
        os.close(fd)
    assert scanned_paths(kv, [d]) == [d + "/short.inp"]
    assert scanned_paths(kv, [str(tmp_path)]) == [d + "/short.inp"]


# ---- HDF5 files: one worker process for the scan ----


def varied_hdf5_files(d):
    """Fluent and Mechanical files that take different roads through the library: old and new
    file formats, a user block, links (soft, dangling, external, a hard-link cycle), attributes
    of every kind and some without a value text, chunked and compressed streams, named streams
    present and missing."""
    out = {}
    p = out["links"] = d + "/links.cas.h5"
    with h5py.File(p, "w") as f:
        f.create_group("Zones/zone_1/bc").attrs["kind"] = "wall"
        f["Zones/zone_1/Model"] = np.zeros((2, 3), "f4")
        f["Zones/zone_1/up"] = f["Zones"]
        f["soft"] = h5py.SoftLink("/Zones")
        f["dangling"] = h5py.SoftLink("/nowhere")
        f["ext"] = h5py.ExternalLink("missing.h5", "/")
        f.attrs["vlen"] = "text"
        f.attrs["ints"] = np.arange(3, dtype="u2")
        f.attrs["float"] = np.float32(0.1)
        f.attrs["compound"] = np.zeros(1, dtype=[("x", "f8"), ("y", "i4")])[0]
        h5fixtures.fixed_string_attr(f, "fixed", b"ab\0cd", 5, h5py.h5t.STR_NULLTERM)
    h5fixtures.damaged_base(out.setdefault("old", d + "/old.msh.h5"))
    p = out["user_block"] = d + "/block.cas.h5"
    with h5py.File(p, "w", userblock_size=512) as f:
        f.attrs["only"] = np.int8(1)
    p = out["empty"] = d + "/empty.msh.h5"
    h5py.File(p, "w").close()
    inventory = utf16_stream("\0".join(["|,1,105,Static", "|,2,400,Part", "|,3,406,Steel"]))
    out["mech"] = mechdb(d + "/full.mechdb", version=utf16_stream("|2023|x|R2|y|Release|"), inventory=inventory,
                         part=b"PART" + zlib.compress(b"\0a.step\0"))
    out["bare"] = mechdb(d + "/bare.mechdat", extra={"data/blob": np.zeros(5, "u1")})
    p = out["chunked"] = d + "/chunked.mechdb"
    with h5py.File(p, "w") as f:
        f.create_dataset("Version Info Stream", data=utf16_stream("|2024|x|R1|"), chunks=(4,), compression="gzip")
    return out


def test_hdf5_files_in_one_scan_are_answered_as_alone(kv, tmp_path):
    d = str(tmp_path)
    files = varied_hdf5_files(d)
    order = [files[k] for k in ["links", "old", "mech", "empty", "links", "chunked", "user_block", "bare", "old",
                                "mech"]]
    for summary in (False, True):
        alone = [kv.inspect(p, include_paths=True, summary=summary) for p in order]
        assert kv.scan(order, include_paths=True, summary=summary) == alone

    # A failure after good files reads as it does alone: nothing of the earlier files is in it.
    text = write(d + "/text.cas.h5", "not HDF5\n")
    cut = d + "/cut.mechdb"
    with open(files["mech"], "rb") as src, open(cut, "wb") as dst:
        dst.write(src.read()[:900])
    crash = d + "/crash.cas.h5"
    h5fixtures.write_crashing_file(crash)
    for bad in [text, cut, crash]:
        with pytest.raises(RuntimeError) as alone:
            kv.inspect(bad)
        with pytest.raises(RuntimeError) as scanned:
            kv.scan(order + [bad])
        assert scanned.value.args == alone.value.args
    assert "crashed reading this file" in str(scanned.value)


def open_descriptors_and_children():
    children = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            children += f.read().split()
    return sorted(os.listdir("/proc/self/fd")), children


def test_no_process_or_descriptor_outlives_the_call(kv, tmp_path):
    d = str(tmp_path / "data")
    os.mkdir(d)
    files = varied_hdf5_files(d)
    crash = str(tmp_path / "crash.cas.h5")
    h5fixtures.write_crashing_file(crash)
    before = open_descriptors_and_children()
    assert before[1] == []
    assert len(kv.scan([d])) == len(files)
    assert open_descriptors_and_children() == before
    kv.inspect(files["mech"])
    assert open_descriptors_and_children() == before
    bad_deck = tmp_path / "bad.inp"
    bad_deck.write_bytes(b"*Heading\n\xff\n")
    for call in (lambda: kv.scan([files["mech"], crash]), lambda: kv.inspect(crash),
                 lambda: kv.scan([files["links"], str(bad_deck)])):
        with pytest.raises(RuntimeError):
            call()
        assert open_descriptors_and_children() == before


def test_one_worker_per_call_started_for_the_first_hdf5_file(tmp_path):
    d = str(tmp_path / "data")
    os.mkdir(d)
    files = varied_hdf5_files(d)
    deck = write(d + "/deck.inp")
    log = tmp_path / "spawned"
    real = os.path.join(MODULE_DIR, "korvane-hdf5-worker")
    folder = beside_stand_in_worker(tmp_path, f'#!/bin/sh\necho "$@" >> {log}\nexec {real} "$@"\n')
    out = run_beside(folder, f"""
        import _korvane
        print(len(_korvane.scan([{d!r}])))
        print(len(_korvane.scan([{d!r}, {d!r}])))
        _korvane.inspect({files["mech"]!r})
        print(len(_korvane.scan([{deck!r}])))
        """)
    assert out.split() == [str(len(files) + 1), str(2 * len(files) + 2), "1"]
    # One worker for each scan and for the inspection; none for a scan without HDF5 files.
    assert log.read_text().splitlines() == ["--serve"] * 3


FAKE_WORKER = """#!{python}
# Answers every file with an empty Fluent record, but ends after answering a file named
# quit*, dies in the middle of its answer to a file named die*, and dies before it answers a
# file named gone* the first time it meets that name.
import os, signal, struct, sys
with open({log!r}, "a") as f:
    f.write("spawned\\n")
RECORD = (b'{{"root_attributes":[],"groups":[],"datasets":[],'
          b'"hints":{{"zone_paths":[],"boundary_paths":[],"settings_paths":[]}}}}')

while True:
    request = os.read(3, 1 << 16)  # one request a packet
    if not request:
        sys.exit(0)
    fmt, size, budget, last = struct.unpack("=IIQQ", request[:24])
    name = os.path.basename(request[24:24 + size]).decode()
    answer = struct.pack("=IIQ", 0, 0, len(RECORD)) + RECORD
    if name.startswith("die"):
        os.write(3, answer[:20])
        os.kill(os.getpid(), signal.SIGKILL)
    if name.startswith("gone") and not os.path.exists({log!r} + name):
        open({log!r} + name, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    os.write(3, answer)
    if name.startswith("quit"):
        sys.exit(0)
"""


def test_worker_that_ends_between_files_or_dies_mid_answer(tmp_path):
    d = str(tmp_path)
    a, quits, b, quits2, c, dies, gone, gone2 = [write(f"{d}/{n}.cas.h5", "") for n in
                                                  ["a", "quit", "b", "quit2", "c", "die", "gone", "gone2"]]
    log = tmp_path / "spawned"
    folder = beside_stand_in_worker(tmp_path, FAKE_WORKER.format(python=sys.executable, log=str(log)))
    out = run_beside(folder, f"""
        import _korvane
        print(len(_korvane.scan({[a, quits, b, quits2, c]!r})))
        for files in ({[a, dies, c]!r}, {[a, gone, c]!r}, {[gone2, c]!r}):
            try:
                print(len(_korvane.scan(files)))
            except RuntimeError as e:
                print(e)
        """)
    # A worker that is gone before the next file, or that ends without a byte of its answer
    # after earlier files (killed while its reader read, or ending as a reader killed after its
    # whole answer to the last file did), is replaced and the file answered. One that dies in
    # its answer, or on the call's first file, is that file's crash.
    crash = "hdf5 error: hdf5 read failed: the HDF5 library crashed reading this file (signal 9)"
    assert out.splitlines() == ["5", crash, "3", crash]
    assert log.read_text().count("spawned") == 3 + 1 + 2 + 1


def test_processor_time_is_bounded_per_file(tmp_path):
    heavy = str(tmp_path / "heavy.cas.h5")
    with h5py.File(heavy, "w") as f:
        for i in range(3000):
            f.create_group(f"g{i:04d}").attrs["a"] = i
    looping = str(tmp_path / "looping.cas.h5")
    h5fixtures.write_looping_file(looping)
    real = os.path.join(MODULE_DIR, "korvane-hdf5-worker")
    # The worker starts under a soft limit of 1 s (it keeps a lower limit that it inherits).
    folder = beside_stand_in_worker(tmp_path, f'#!/bin/sh\nulimit -S -t 1\nexec {real} "$@"\n')
    out = run_beside(folder, f"""
        import resource, _korvane
        def used():
            r = resource.getrusage(resource.RUSAGE_CHILDREN)
            return r.ru_utime + r.ru_stime
        # One worker takes more than twice its limit for these files, each of them far less:
        # as many files as that takes, measured as it goes.
        n, took = 4, 0.0
        for _ in range(5):
            before = used()
            assert len(_korvane.scan([{heavy!r}] * n, summary=True)) == n
            took = used() - before
            if took > 2.2:
                break
            n = int(n * 3.0 / took) + 1
        print(took > 2.2)
        try:
            _korvane.scan([{heavy!r}, {looping!r}])
        except RuntimeError as e:
            print(e)
        """)
    assert out.splitlines() == ["True", "hdf5 error: hdf5 read failed: the HDF5 library did not finish reading this "
                                        "file within the worker's processor time limit (signal 24)"]


def test_scan_with_sigchld_ignored(tmp_path):
    d = str(tmp_path / "data")
    os.mkdir(d)
    files = sorted(varied_hdf5_files(d).values())
    crash = str(tmp_path / "crash.cas.h5")
    h5fixtures.write_crashing_file(crash)
    # The caller's children are reaped by the system at once, but the worker reaps its readers
    # itself, so a reader's crash is still told as such.
    p = run_python(textwrap.dedent(f"""
        import os, signal, _korvane
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        files = {files!r}
        print(_korvane.scan(files) == [_korvane.inspect(f) for f in files])
        try:
            _korvane.scan(files + [{crash!r}])
        except RuntimeError as e:
            print(e)
        print(open("/proc/self/task/%d/children" % os.getpid()).read().split())
        """))
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == "True" and lines[2] == "[]"
    assert lines[1].startswith("hdf5 error: hdf5 read failed: the HDF5 library crashed reading this file (signal ")
