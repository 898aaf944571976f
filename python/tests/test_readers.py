"""The readers against the files the demo writes, compared with what its own
checker (quarn_daq -c) finds: whole series of one gzip stream and of many
members, plain copies, cut last files and damaged ones."""

import gzip
import os
import re
import shutil
import warnings
import zlib

import numpy as np
import pytest

import quarn
from conftest import program, run
from records import check_records, record_dtype

RECORD_BYTES = 100
EVENTS = 30000


def checker(directory):
    """quarn_daq -c on a directory: (exit status, events it found)."""
    code, out = run([program("daq"), "-c", "-o", str(directory)])
    m = re.search(r"(?:verified|cut,) (\d+) events", out)
    return code, int(m.group(1)) if m else None, out


def members(path):
    """The number of gzip members of a whole file."""
    data, count = open(path, "rb").read(), 0
    while data:
        d = zlib.decompressobj(wbits=31)
        d.decompress(data)
        assert d.eof, "a member is cut"
        data, count = d.unused_data, count + 1
    return count


def member_ends(path):
    """The offsets at which the members of a whole file end."""
    data, ends, at = open(path, "rb").read(), [], 0
    while at < len(data):
        d = zlib.decompressobj(wbits=31)
        d.decompress(data[at:])
        at = len(data) - len(d.unused_data)
        ends.append(at)
    return ends


@pytest.fixture(scope="module", params=["zlib:0", "zlib:2"], ids=["one-stream", "members"])
def series(request, tmp_path_factory):
    """A demo series of a few files: (directory, compression)."""
    d = tmp_path_factory.mktemp("series")
    code, out = run(
        [program("daq"), "-n", str(EVENTS), "-b", str(RECORD_BYTES), "-m", "256", "-z", request.param, "-o", str(d)]
    )
    assert code == 0, out
    return d, request.param


def copy_of(src, dst):
    shutil.copytree(src, dst)
    return dst


def test_whole_series_as_the_checker_reads_it(series):
    d, compression = series
    code, found, out = checker(d)
    assert code == 0 and found == EVENTS, out
    s = quarn.read_series(d / "run_000.dat", **quarn.DEMO)
    assert len(s.files) == int(re.search(r"in (\d+) files", out).group(1)) > 1
    blocks = list(s)
    assert not s.cut and len(blocks) == EVENTS
    records = s.as_array(record_dtype(RECORD_BYTES))
    assert records.tobytes() == b"".join(blocks)
    check_records(records)
    # Each file's header and trailer, the trailer counting its records.
    counts = []
    for k, (head, tail) in enumerate(zip(s.headers, s.trailers)):
        assert head.decode().startswith("quarn_daq run 1 file %d " % k)
        counts.append(int(re.match(r"end of file %d: (\d+) events" % k, tail.decode()).group(1)))
    assert len(s.trailers) == len(s.files) and sum(counts) == EVENTS
    n_members = [members(f) for f in s.files]
    if compression == "zlib:0":
        assert n_members == [1] * len(s.files)
    else:
        assert max(n_members) > 1


def test_plain_copies_read_as_the_gzip_files(series, tmp_path):
    d, _ = series
    plain = tmp_path / "plain"
    plain.mkdir()
    for f in sorted(os.listdir(d)):
        with gzip.open(d / f) as src, open(plain / f, "wb") as dst:
            shutil.copyfileobj(src, dst)
    expected = list(quarn.read_series(d / "run_000.dat", **quarn.DEMO))
    assert list(quarn.read_series(plain / "run_000.dat", **quarn.DEMO)) == expected
    fixed = dict(quarn.DEMO, block_bytes=RECORD_BYTES)
    del fixed["length_at"]
    assert list(quarn.read_series(plain / "run_000.dat", **fixed)) == expected
    # Without a framing: each file's data between header and trailer.
    bodies = list(quarn.read_series(plain / "run_000.dat", header_bytes=64, trailer_bytes=64))
    assert b"".join(bodies) == b"".join(expected)


def cut_points(last):
    """Where the last file is cut, and why that place matters."""
    size = os.path.getsize(last)
    ends = member_ends(last)
    points = {"half": size // 2, "in its gzip header": 5, "empty": 0, "one byte short": size - 1}
    if len(ends) > 1:
        # Whole members and no trailer: a writer killed between two members.
        points["after a whole member"] = ends[-2]
    return points


def test_cut_last_file_reads_up_to_the_cut(series, tmp_path):
    d, _ = series
    files = quarn.read_series(d / "run_000.dat").files
    for why, at in cut_points(files[-1]).items():
        cut = copy_of(d, tmp_path / why.replace(" ", "-"))
        with open(cut / os.path.basename(files[-1]), "r+b") as f:
            f.truncate(at)
        code, found, out = checker(cut)
        assert code == 3, (why, out)
        s = quarn.read_series(cut / "run_000.dat", **quarn.DEMO)
        with pytest.warns(quarn.CutWarning, match="ends short of its trailer"):
            records = s.as_array(record_dtype(RECORD_BYTES))
        assert s.cut and len(records) == found, why
        check_records(records)
        with pytest.warns(quarn.CutWarning):
            assert sum(1 for _ in s) == found


def test_damage_and_a_cut_before_the_last_file_raise(series, tmp_path):
    d, _ = series
    first = "run_000.dat"
    cases = {
        # Sixteen bytes in the middle of the deflate data, so the damage
        # never lands only in a member's unchecked header bytes.
        "flipped": lambda f: (f.seek(os.path.getsize(d / first) // 2), f.write(b"\xa5" * 16)),
        "cut before the last": lambda f: f.truncate(os.path.getsize(d / first) // 2),
    }
    for why, damage in cases.items():
        bad = copy_of(d, tmp_path / why.replace(" ", "-"))
        with open(bad / first, "r+b") as f:
            damage(f)
        code, _, out = checker(bad)
        assert code == 1, (why, out)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(quarn.FormatError):
                list(quarn.read_series(bad / first, **quarn.DEMO))


def test_framings_and_their_bounds(tmp_path):
    f = tmp_path / "raw_000.dat"
    f.write_bytes(b"H" * 4 + (8).to_bytes(4, "little") + b"abcd" + (9).to_bytes(4, "little") + b"efghi")
    assert list(quarn.read_series(f, header_bytes=4, length_at=0)) == [
        (8).to_bytes(4, "little") + b"abcd",
        (9).to_bytes(4, "little") + b"efghi",
    ]
    # A length field beyond the bound is damage, found before any allocation.
    f.write_bytes((1 << 31).to_bytes(4, "little") + b"x" * 8)
    with pytest.raises(quarn.FormatError, match="length field"):
        list(quarn.read_series(f, length_at=0))
    # A file of another name is a series of its own.
    g = tmp_path / "single.bin"
    g.write_bytes(bytes(range(16)))
    s = quarn.read_series(g, block_bytes=4)
    assert s.files == [str(g)] and len(list(s)) == 4
    with pytest.raises(ValueError):
        s.as_array(np.dtype("<u8"))
    with pytest.raises(ValueError):
        quarn.read_series(g, block_bytes=4, length_at=0)
    with pytest.raises(FileNotFoundError):
        quarn.read_series(tmp_path / "none_000.dat")
