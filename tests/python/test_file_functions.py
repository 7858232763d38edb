"""The module's file functions: Parquet, CSV and GSLIB tables, block-model files streamed in chunks."""

import os
import pathlib
import sys
import threading
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import orvanta as o
from orvanta.errors import FileError, InvalidInput


@pytest.fixture
def restore_units():
    saved = o._unit_defaults()
    yield
    o._restore_unit_defaults(*saved)


def cube_file(tmp_path, **kw):
    m = o.BlockModel((1.0, 2.0, 3.0), (2.0, 2.0, 1.0), (10, 10, 10), rotation=(30.0, 0.0, 0.0), crs="EPSG:32633",
                     length_unit="m", attributes={"au": np.arange(1000.0), "cu": np.arange(1000.0) / 10}, **kw)
    m = m.with_units({"au": "g/t"})
    path = tmp_path / "cube.parquet"
    o.write_parquet(path, m)
    return path, m


def test_file_functions_are_registered():
    names = {"BlockModelFile", "map_blocks", "write_parquet", "read_parquet", "read_csv", "write_csv", "read_gslib",
             "write_gslib"}
    assert names <= set(o.__all__)
    assert o.BlockModelFile.__module__ == "orvanta"
    assert not hasattr(o, "BlockChunkIterator")
    assert o.read_csv.__text_signature__ == '(path, *, nodata=None, delimiter=",", units=None)'


# ---------------------------------------------------------------- CSV and GSLIB

def test_read_csv_nodata_replaces_the_defaults(tmp_path):
    p = tmp_path / "t.csv"
    p.write_text("a,b\nNA,1\nna,1\n-1.0,1\n-999,1\n,1\n2.5,1\n")
    got = o.read_csv(p, nodata=["na", -1]).column("a")
    np.testing.assert_array_equal(np.isnan(got), [True, True, True, False, True, False])
    assert got[3] == -999.0
    # With no entries only empty cells are null: the column keeps its text cells.
    assert list(o.read_csv(p, nodata=[]).column("a"))[:4] == ["NA", "na", "-1.0", "-999"]
    defaults = o.read_csv(p, nodata=None).column("a")
    np.testing.assert_array_equal(np.isnan(defaults), [True, True, False, True, True, False])


@pytest.mark.parametrize("kwargs, error, message", [
    ({"delimiter": ";;"}, InvalidInput, "delimiter must be a single byte"),
    ({"delimiter": ""}, InvalidInput, "delimiter must be a single byte"),
    ({"delimiter": "é"}, InvalidInput, "delimiter must be a single byte"),
    ({"delimiter": "\n"}, InvalidInput, "^delimiter must not be a line break or a quote$"),
    ({"delimiter": "\r"}, InvalidInput, "^delimiter must not be a line break or a quote$"),
    ({"delimiter": '"'}, InvalidInput, "^delimiter must not be a line break or a quote$"),
    ({"nodata": "NA"}, TypeError, "nodata"),
    ({"nodata": [None]}, InvalidInput, "nodata must hold numbers or strings"),
    ({"units": "g/t"}, TypeError, "units"),
])
def test_read_csv_refuses_bad_options_before_opening(tmp_path, kwargs, error, message):
    with pytest.raises(error, match=message):
        o.read_csv(tmp_path / "absent.csv", **kwargs)


def test_paths_and_file_errors(tmp_path):
    p = tmp_path / "t.csv"
    o.write_csv(p, {"a": np.array([1.0, 2.0])})
    assert o.read_csv(p).column("a").tolist() == o.read_csv(str(p)).column("a").tolist() == [1.0, 2.0]
    with pytest.raises(TypeError, match="path"):
        o.read_csv(bytes(p))
    with pytest.raises(FileError) as missing:
        o.read_csv(tmp_path / "absent.csv")
    assert "absent" not in str(missing.value)
    with pytest.raises(TypeError):
        o.read_parquet(p, {})  # options are keyword-only
    with pytest.raises(InvalidInput):
        o.read_parquet(p)  # a CSV is no Parquet file


def test_read_csv_units(tmp_path, restore_units):
    p = tmp_path / "t.csv"
    p.write_text("au [g/t],cu,ag\n1,2,3\n")
    t = o.read_csv(p, units={"au": "ppm", "cu": "%", "zz": "m"})
    assert t.units == {"au": "g/t", "cu": "%"}
    o.set_units(columns={"ag": "ppm"})
    assert o.read_csv(p).units == {"au": "g/t", "ag": "ppm"}
    with pytest.raises(InvalidInput):
        o.read_csv(p, units={"cu": "not a unit"})
    assert o.read_csv(p, units={"au": "not a unit"}).units["au"] == "g/t"
    # Units do not travel through a written CSV header.
    o.write_csv(tmp_path / "u.csv", t)
    o.set_units(columns={"ag": None})
    assert o.read_csv(tmp_path / "u.csv").units == {}


def test_gslib_round_trip_title_and_nodata(tmp_path):
    p = tmp_path / "t.dat"
    assert o.write_gslib(p, {"a": np.array([1.0, np.nan])}) is None
    lines = p.read_text().split("\n")
    assert lines[0] == "orvanta" and lines[4].strip() == "-999"
    t = o.read_gslib(p)
    assert np.isnan(t.column("a")[1])
    p.write_text("drill data\n1\nau\n5\n-1\n")
    o.write_gslib(tmp_path / "u.dat", o.read_gslib(p, nodata=[-1.0]), nodata=-5)
    assert (tmp_path / "u.dat").read_text().split("\n")[:5] == ["drill data", "1", "au", "5", "-5"]
    with pytest.raises(TypeError, match="nodata"):
        o.write_gslib(p, {"a": np.array([1.0])}, nodata=None)
    with pytest.raises(InvalidInput, match="expected an Arrow-compatible table or a dict of arrays"):
        o.write_csv(p, 5)


# ---------------------------------------------------------------- Parquet

def test_write_then_read_parquet_keeps_each_kind(tmp_path):
    xy = np.array([[0.0, 0.0, 1.0], [1.0, 2.0, 3.0]])
    points = o.PointSet(xy, {"au": np.array([1.0, 2.0])}, crs="EPSG:32633", length_unit="m")
    square = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]])
    lines = o.Polylines([square, square + 5], closed=True, attributes={"g": [1.0, 2.0]}, crs="EPSG:4326")
    for obj, cls in [(points, o.PointSet), (lines, o.Polylines), (cube_file(tmp_path)[1], o.BlockModel),
                     ({"a": np.array([1.0, 2.0])}, o.Table), (pa.table({"x": [1.0], "y": [2.0], "z": [3.0]}), o.Table)]:
        p = tmp_path / "x.parquet"
        o.write_parquet(p, obj)
        back = o.read_parquet(p)
        assert type(back) is cls
        if cls is not o.Table:
            assert (back.crs, back.length_unit, back.units) == (obj.crs, obj.length_unit, obj.units)
            np.testing.assert_array_equal(back.coords, obj.coords)
            assert back.attributes.column_names == obj.attributes.column_names
    back = o.read_parquet(tmp_path / "x.parquet")
    assert back.column_names == ["x", "y", "z"]  # columns named x, y, z make no PointSet
    np.testing.assert_array_equal(o.read_parquet(cube_file(tmp_path)[0]).attributes.column("au"), np.arange(1000.0))
    with pytest.raises(InvalidInput, match="^expected an Arrow-compatible table or a dict of arrays$"):
        o.write_parquet(tmp_path / "none.parquet", 7)
    assert not (tmp_path / "none.parquet").exists()


def test_read_parquet_length_unit_and_units(tmp_path, restore_units):
    xy = np.array([[0.0, 0.0, 1.0]])
    with_m, without = tmp_path / "m.parquet", tmp_path / "none.parquet"
    o.write_parquet(with_m, o.PointSet(xy, {"au": [1.0]}, length_unit="m"))
    o.write_parquet(without, o.PointSet(xy, {"au": [1.0]}))
    assert o.read_parquet(with_m, length_unit="ft").length_unit == "m"
    assert o.read_parquet(without, length_unit="ft").length_unit == "ft"
    assert o.read_parquet(without).length_unit is None
    with pytest.raises(InvalidInput):
        o.read_parquet(without, length_unit="g/t")
    o.read_parquet(with_m, length_unit="g/t")  # the file's own unit stands; the argument is not looked at
    o.set_units(length="m")
    assert o.read_parquet(without).length_unit == "m"
    assert o.read_parquet(without, units={"au": "g/t"}).units == {"au": "g/t"}
    table = tmp_path / "t.parquet"
    pq.write_table(pa.table({"au": pa.array([1.0])}).cast(
        pa.schema([pa.field("au", pa.float64(), metadata={"unit": "odd unit"})])), table, compression="zstd")
    assert o.read_parquet(table, units={"au": "g/t"}, length_unit="g/t").units == {"au": "odd unit"}
    with pytest.raises(TypeError, match="units"):
        o.read_parquet(tmp_path / "absent.parquet", units="g/t")


# ---------------------------------------------------------------- block-model files

def test_block_model_file_describes_and_chunks(tmp_path):
    path, model = cube_file(tmp_path)
    f = o.BlockModelFile(path)
    assert repr(f) == 'BlockModelFile(1000 blocks, count [10, 10, 10], columns ["au", "cu"])'
    assert (len(f), f.origin, f.size, f.count, f.rotation, f.crs, f.column_names) == (
        1000, [1.0, 2.0, 3.0], [2.0, 2.0, 1.0], [10, 10, 10], [30.0, 0.0, 0.0], "EPSG:32633", ["au", "cu"])
    pieces = list(f.chunks(rows=300))
    assert [(p.index[0], p.index[-1]) for p in pieces] == [(0, 299), (300, 599), (600, 899), (900, 999)]
    assert all(repr(p).startswith("BlockModel(masked") for p in pieces)
    assert pieces[0].units == {"au": "g/t"} and pieces[0].length_unit == "m"
    whole = list(f.chunks(rows=5000))
    assert len(whole) == 1 and repr(whole[0]).startswith("BlockModel(masked") and len(whole[0]) == 1000
    np.testing.assert_array_equal(whole[0].coords, model.coords)
    only = next(f.chunks(columns=["cu", "au"], rows=10))
    assert only.attributes.column_names == ["au", "cu"]  # the file's order
    it = f.chunks(rows=600)
    assert len(list(it)) == 2
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"rows": 0}, InvalidInput, "^invalid orvanta metadata: chunks need at least one row$"),
    ({"rows": -1}, OverflowError, "rows"),
    ({"rows": None}, TypeError, "rows"),
    ({"columns": "au"}, TypeError, "columns"),
    ({"columns": ["au", "zinc"]}, InvalidInput, "^invalid orvanta metadata: no column zinc$"),
])
def test_chunks_refuses(tmp_path, kwargs, error, message):
    f = o.BlockModelFile(cube_file(tmp_path)[0])
    with pytest.raises(error, match=message):
        f.chunks(**kwargs)


def test_block_model_file_errors(tmp_path):
    p = tmp_path / "p.parquet"
    o.write_parquet(p, o.PointSet(np.zeros((1, 3)), {"a": [1.0]}))
    with pytest.raises(InvalidInput, match="^invalid orvanta metadata: not a block model file$"):
        o.BlockModelFile(p)
    with pytest.raises(FileError):
        o.BlockModelFile(tmp_path / "absent.parquet")


def test_chunk_iterator_is_bound_to_its_thread(tmp_path):
    f = o.BlockModelFile(cube_file(tmp_path)[0])
    it = f.chunks(rows=400)
    caught = []

    def other():
        try:
            next(it)
        except BaseException as e:  # noqa: BLE001
            caught.append(e)
    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert type(caught[0]) is SystemError and "another thread" in str(caught[0])
    assert [len(p) for p in it] == [400, 400, 200]


def test_chunk_iterator_freed_on_another_thread_is_reported(tmp_path, monkeypatch):
    f = o.BlockModelFile(cube_file(tmp_path)[0])
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    box = [f.chunks(rows=400)]
    t = threading.Thread(target=box.clear)
    t.start()
    t.join()
    assert type(reported[0]) is RuntimeError and "freed on another thread" in str(reported[0])


def test_other_libraries_read_and_write_our_tables(tmp_path):
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    values = np.array([0.1, -2.5e-7, 1e21 / 3, np.nan, 12.0])
    o.write_csv(tmp_path / "t.csv", {"a": values, "s": np.array(["x", None, "z", "w", "v"], dtype=object)})
    theirs = pd.read_csv(tmp_path / "t.csv")
    np.testing.assert_array_equal(theirs["a"].to_numpy(), values)
    assert pl.read_csv(tmp_path / "t.csv")["a"].to_numpy().tobytes() == values.tobytes()
    pd.DataFrame({"a": values}).to_csv(tmp_path / "p.csv", index=False)
    assert o.read_csv(tmp_path / "p.csv").column("a").tobytes() == values.tobytes()
    o.write_parquet(tmp_path / "t.parquet", {"a": values})
    assert pl.read_parquet(tmp_path / "t.parquet")["a"].to_numpy().tobytes() == values.tobytes()
    pl.DataFrame({"a": values}).write_parquet(tmp_path / "p.parquet", compression="zstd")
    assert np.asarray(o.read_parquet(tmp_path / "p.parquet").column("a")).tobytes() == values.tobytes()


# ---------------------------------------------------------------- map_blocks

def test_map_blocks_keeps_the_grid(tmp_path):
    path, model = cube_file(tmp_path)
    seen = []

    def double(piece):
        seen.append(piece.attributes.column_names)
        return {"grade2": np.asarray(piece.attributes.column("au")) * 2}

    for keep, columns in [(True, ["au", "cu", "grade2"]), (False, ["grade2"])]:
        out = tmp_path / f"out{keep}.parquet"
        assert o.map_blocks(path, out, double, rows=300, keep=keep) is None
        f = o.BlockModelFile(out)
        assert f.column_names == columns
        assert (f.origin, f.size, f.count, f.rotation, f.crs) == (
            [1.0, 2.0, 3.0], [2.0, 2.0, 1.0], [10, 10, 10], [30.0, 0.0, 0.0], "EPSG:32633")
        back = o.read_parquet(out)
        assert back.length_unit == "m" and len(back) == 1000
        np.testing.assert_array_equal(back.attributes.column("grade2"), np.arange(1000.0) * 2)
    assert seen == [["au", "cu"]] * 8  # func sees every column even when keep is false


def test_map_blocks_replaced_and_unit_columns_lose_their_unit(tmp_path):
    path, _ = cube_file(tmp_path)
    out = tmp_path / "o.parquet"
    o.map_blocks(path, out, lambda p: {"au": np.ones(len(p)), "ag": p.attributes.column("cu")}, rows=450)
    back = o.read_parquet(out)
    assert back.attributes.column_names == ["au", "cu", "ag"] and back.units == {}
    np.testing.assert_array_equal(back.attributes.column("au"), np.ones(1000))


def test_map_blocks_failures(tmp_path):
    path, _ = cube_file(tmp_path)
    before = path.read_bytes()
    out = tmp_path / "o.parquet"
    with pytest.raises(InvalidInput, match="^func returned 999 rows for a chunk of 1000$"):
        o.map_blocks(path, out, lambda p: {"g": np.zeros(999)}, rows=1000)
    assert not out.exists()
    with pytest.raises(InvalidInput, match="chunks need at least one row"):
        o.map_blocks(path, out, lambda p: {"g": np.zeros(len(p))}, rows=0)
    assert not out.exists()
    o.map_blocks(path, out, lambda p: {"g": np.ones(len(p))}, rows=300)
    earlier = out.read_bytes()
    calls = []

    def third_fails(p):
        calls.append(1)
        if len(calls) == 3:
            raise KeyError("mine")
        return {"g": np.zeros(len(p))}
    with pytest.raises(KeyError, match="mine"):
        o.map_blocks(path, out, third_fails, rows=100)
    # Pieces written before the failure never reach `out`: it keeps the earlier output.
    assert out.read_bytes() == earlier
    assert sorted(f.name for f in tmp_path.iterdir()) == ["cube.parquet", "o.parquet"]
    with pytest.raises(InvalidInput, match="^expected an Arrow-compatible table or a dict of arrays$"):
        o.map_blocks(path, out, lambda p: 3)
    with pytest.raises(TypeError, match="keep"):
        o.map_blocks(path, out, lambda p: {}, keep=None)
    for same in (path, str(path), pathlib.Path(str(path).replace("cube", "./cube"))):
        with pytest.raises(InvalidInput, match="^out must not be the input file$"):
            o.map_blocks(path, same, lambda p: {})
    assert path.read_bytes() == before


def test_text_files_refuse_what_would_not_read_back(tmp_path):
    # A name holding NUL would reach every exported table cut at the NUL, as another column.
    p = tmp_path / "nul.csv"
    p.write_bytes(b"x,au\x00_2019\n1,2\n")
    with pytest.raises(InvalidInput, match="line 1: column name 2 holds a NUL character"):
        o.read_csv(p)
    o.write_parquet(tmp_path / "nul.parquet", {"au\x00_2019": np.array([1.0])})
    with pytest.raises(InvalidInput, match=r'field name "au\\0_2019" holds a NUL character'):
        o.read_parquet(tmp_path / "nul.parquet").to_pyarrow()
    # Refused before the file is made: blank GSLIB names and titles, binary CSV columns.
    never = tmp_path / "never"
    for table in ({"": [1.0]}, {"  ": [1.0]}, pa.table({"a": [1.0]}).replace_schema_metadata({"title": " "})):
        with pytest.raises(InvalidInput, match="is blank, which a GSLIB file cannot store"):
            o.write_gslib(never, table)
    with pytest.raises(InvalidInput, match="column `raw` holds binary values"):
        o.write_csv(never, pa.table({"a": [1.0], "raw": pa.array([b"\xff\x00"])}))
    with pytest.raises(InvalidInput, match=r'column name "au\\0_2019" holds a NUL character'):
        o.write_csv(never, {"au\x00_2019": [1.0]})
    assert not never.exists()


def test_gslib_reads_pipes_and_reports_bad_text_as_invalid_input(tmp_path):
    fifo = tmp_path / "pipe.dat"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_text, args=("piped\n1\nau\n1.5\n",))
    writer.start()
    assert o.read_gslib(fifo).column("au").tolist() == [1.5]
    writer.join()
    p = tmp_path / "bad.dat"
    p.write_bytes(b"t\xff\n1\nau\n1\n")
    with pytest.raises(InvalidInput, match="^line 1: invalid UTF-8$"):
        o.read_gslib(p)


@pytest.mark.parametrize("read, device", [(o.read_csv, "/dev/zero"), (o.read_gslib, "/dev/urandom"),
                                          (o.read_gslib, "/dev/zero")])
def test_endless_files_stop_at_the_memory_available(read, device, monkeypatch):
    if not os.path.exists(device):
        pytest.skip(f"no {device}")
    import orvanta._memory
    monkeypatch.setattr(orvanta._memory, "available", lambda: 16 << 20)
    with pytest.raises(InvalidInput, match="8388608 bytes"):
        read(device)


_CUT_READER = """
import sys, orvanta as o
kind, path, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.stdout.write("ready\\n"); sys.stdout.flush(); sys.stdin.readline()
try:
    got = len({"tif": o.read_geotiff, "csv": o.read_csv, "dat": o.read_gslib}[kind](path))
except (o.FileError, o.InvalidInput) as e:
    print("error", type(e).__name__, e)
else:
    print("rows", got, "of", rows)
"""


@pytest.mark.parametrize("kind", ["tif", "csv", "dat"])
def test_a_file_cut_while_it_is_read_is_an_error_never_a_signal_or_a_shorter_table(tmp_path, kind):
    # Another program cuts the file once the reader holds it open: whether the cut lands before, inside
    # or after the read, the read gives the whole table or an error, and the process lives.
    import shutil
    import subprocess
    rng = np.random.default_rng(1)
    src = tmp_path / f"src.{kind}"
    if kind == "tif":
        rows = 500 * 500
        o.write_geotiff(src, o.BlockModel((0, 0, 0), (10, 10, 1), (500, 500, 1),
                                          attributes={"g": rng.uniform(0, 1, rows)}))
    elif kind == "csv":
        rows = 200_000
        o.write_csv(src, o.PointSet(rng.uniform(0, 1000, (rows, 3)), {"au": rng.uniform(0.1, 1, rows)}))
    else:
        rows = 400_000
        o.write_gslib(src, {"x": rng.uniform(0, 1000, rows), "au": rng.uniform(0.1, 1, rows)})
    size = src.stat().st_size
    path = tmp_path / f"t.{kind}"
    cuts = (0, size // 10, size // 2)

    def start_reader():
        child = subprocess.Popen([sys.executable, "-c", _CUT_READER, kind, str(path), str(rows)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert child.stdout.readline() == "ready\n"
        child.stdin.write("\n")
        child.stdin.flush()
        return child

    # A cut that lands between the reader's open and its look at the size is a file cut before it was
    # read: the outcome is that of the shorter file, read from the start.
    already_cut = {}
    for cut in cuts:
        shutil.copyfile(src, path)
        os.truncate(path, cut)
        out, _ = start_reader().communicate(timeout=60)
        already_cut[cut] = out
    for trial in range(9):
        shutil.copyfile(src, path)
        child = start_reader()
        # Cut as soon as the reader has the file open.
        fds = pathlib.Path(f"/proc/{child.pid}/fd")
        until = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < until:
            try:
                if any(os.readlink(f) == str(path) for f in fds.iterdir()):
                    break
            except OSError:
                pass
        cut = cuts[trial % 3]
        os.truncate(path, cut)
        out, _ = child.communicate(timeout=60)
        assert child.returncode == 0, (trial, child.returncode, out)
        assert (out.startswith(f"rows {rows} of") or out.startswith("error FileError the file changed while it was read")
                or out == already_cut[cut]), (trial, out)


def _two_versions(kind, path, rows):
    """Writes two versions of a file (of a shapefile set, where only the member `kind` differs) whose files
    have the same sizes; returns the member that differs, each version's files and the digest each reads
    as."""
    rng = np.random.default_rng(2)
    # Whole numbers of six digits, so that the texts of both versions are as long.
    xyz = rng.integers(100_000, 199_999, (rows, 3)).astype(float)
    out = {}
    for v in (0, 1):
        shifted = xyz + 100_000 * v
        if kind in ("shp", "dbf"):
            o.write_shapefile(path, o.PointSet(shifted if kind == "shp" else xyz,
                                               {"g": shifted[:, 0] if kind == "dbf" else xyz[:, 0]}))
        elif kind in ("ply", "msh"):
            n = rows - rows % 3
            o.write_mesh(path, o.Mesh(shifted[:n], np.arange(n).reshape(-1, 3)))
        elif kind == "vtp":
            o.write_vtk(path, o.PointSet(shifted, {"g": shifted[:, 0]}))
        else:
            o.write_csv(path, o.PointSet(shifted, {"g": shifted[:, 0]}))
        files = {f: f.read_bytes() for f in path.parent.iterdir()}
        out[v] = (files, _read_digest(kind, path))
    member = path.with_suffix(".dbf") if kind == "dbf" else path
    old, new = out[0][0], out[1][0]
    assert len(old[member]) == len(new[member]) and old[member] != new[member] and out[0][1] != out[1][1]
    # The .shx, which gives the extent too, is not read.
    assert all(old[f] == new[f] for f in old if f not in (member, path.with_suffix(".shx")))
    return member, out


def _read_digest(kind, path):
    if kind in ("shp", "dbf"):
        data = o.read_shapefile(path)
    elif kind in ("ply", "msh"):
        return float(np.asarray(o.read_mesh(path).coords).sum())
    elif kind == "vtp":
        data = o.read_vtk(path, point_data=True)
    else:
        data = o.read_csv(path)
        return float(sum(np.asarray(data.column(c)).sum() for c in data.column_names))
    return float(np.asarray(data.coords).sum() + np.asarray(data.attributes.column("g")).sum())


_REWRITE_READER = """
import sys
kind, path = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
import orvanta as o
from test_file_functions import _read_digest
sys.stdout.write("ready\\n"); sys.stdout.flush(); sys.stdin.readline()
try:
    print("digest", repr(_read_digest(kind, path)))
except o.FileError as e:
    print("error", e)
"""


@pytest.mark.parametrize("kind", ["shp", "dbf", "ply", "msh", "vtp", "csv"])
def test_a_file_rewritten_in_place_while_it_is_read_reads_as_either_version_or_is_an_error(tmp_path, kind):
    # Another program writes other content of the same size over the file once the reader holds it open:
    # the read gives the old file, the new one (rewritten before the reader looked at it) or the error,
    # never a mix of both.
    import subprocess
    path = tmp_path / f"t.{'shp' if kind in ('shp', 'dbf') else kind}"
    member, versions = _two_versions(kind, path, 150_000)
    allowed = {f"digest {versions[0][1]!r}\n", f"digest {versions[1][1]!r}\n",
               "error the file changed while it was read\n"}
    for trial in range(4):
        for f, data in versions[0][0].items():
            f.write_bytes(data)
        # An old time: the rewrite shows in the time however coarse the file system's clock is.
        os.utime(member, ns=(0, 1_000_000_000))
        child = subprocess.Popen([sys.executable, "-c", _REWRITE_READER, kind, str(path), str(pathlib.Path(__file__).parent)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert child.stdout.readline() == "ready\n"
        child.stdin.write("\n")
        child.stdin.flush()
        # Rewritten as soon as the reader has the file open.
        fds = pathlib.Path(f"/proc/{child.pid}/fd")
        until = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < until:
            try:
                if any(os.readlink(f) == str(member) for f in fds.iterdir()):
                    break
            except OSError:
                pass
        with open(member, "r+b") as f:
            f.write(versions[1][0][member])
            # A time of its own once the bytes are in: a reader that looked at the file while the write
            # was under way (and took the time the write gave it) still finds the file changed.
            os.utime(f.fileno(), ns=(0, time.time_ns() + 1_000_000_000))
        out, _ = child.communicate(timeout=60)
        assert child.returncode == 0 and out in allowed, (trial, out)
    # Left alone, the file reads as the new version.
    assert _read_digest(kind, path) == versions[1][1]
