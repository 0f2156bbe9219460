"""HDF5 damage that the library does not notice itself and that makes it hand back bytes it never
read from the file: such a file is refused with the same error wherever it stands in a call, and
the checks leave sound files as they were."""
import h5py
import numpy as np
import pytest

import h5fixtures
from h5fixtures import PREFIX, mechdb, utf16_stream

OVERSIZED_CHUNK = "hdf5 error: hdf5 read failed: the chunks of a dataset are larger than its fixed maximum extent"


def fluent_file(path, libver="earliest"):
    """A small Fluent file with a string attribute on the root, an integer one on a group and a
    string one on a dataset."""
    with h5py.File(path, "w", libver=libver) as f:
        f.attrs["root"] = "model"
        g = f.create_group("g")
        g.attrs["count"] = np.int64(42)
        f["d"] = np.arange(3)
        f["d"].attrs["units"] = "m"
    return path


def sound_neighbours(tmp_path):
    """Sound files of both HDF5 formats, read before and after the damaged one."""
    a = fluent_file(tmp_path / "a.cas.h5")
    b = mechdb(tmp_path / "b.mechdb", version=utf16_stream("|2023|x|R2|y|Release|"))
    c = fluent_file(tmp_path / "c.cas.h5", libver="latest")
    return [str(p) for p in (a, b, c)]


def damaged(kind, tmp_path):
    return h5fixtures.oversized_chunk_mechdb(tmp_path / "bad.mechdb"), OVERSIZED_CHUNK


@pytest.mark.parametrize("kind", ["oversized-chunk"])
def test_damaged_file_is_refused_wherever_it_stands(kv, tmp_path, kind):
    bad, message = damaged(kind, tmp_path)
    bad = str(bad)
    good = sound_neighbours(tmp_path)
    for paths in [[bad] + good, good[:1] + [bad] + good[1:], good + [bad], [bad] + good + [bad]]:
        with pytest.raises(RuntimeError) as e:
            kv.scan(paths)
        assert str(e.value) == message, paths
    with pytest.raises(RuntimeError) as e:
        kv.inspect(bad)
    assert str(e.value) == message
    assert len(kv.scan(good)) == 3


def test_sound_chunked_streams_read_as_before(kv, tmp_path):
    # Chunks larger than the extent are sound where the maximum is unlimited or at least as large.
    p = tmp_path / "chunks.mechdb"
    with h5py.File(p, "w") as f:
        f.create_dataset("Version Info Stream", data=utf16_stream("|2023|x|R2|y|Release|"), maxshape=(None,),
                         chunks=(100_000,), compression="gzip")
        f.create_dataset("DS Objects Information", data=utf16_stream("|,1,105,Static"), maxshape=(1000,),
                         chunks=(1000,), compression="gzip")
        f.create_dataset("Part Manager Stream", data=np.frombuffer(PREFIX, "u1"), chunks=(4,), maxshape=(4,))
    data = kv.inspect(str(p))["summary"]["data"]
    assert (data["database_format_version"], data["mechanical_version"], data["release_kind"]) == (
        "2023", "R2", "Release")
    assert data["analyses"] == ["Static"]
