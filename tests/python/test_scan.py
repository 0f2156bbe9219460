"""Scanning: candidates, order, filtering, recursion, links, duplicates and the first error."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from conftest import MODULE_DIR, run_python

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
