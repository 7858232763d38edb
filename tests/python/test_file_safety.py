"""A failed write never costs the file that was there: every writer, failing after its first bytes."""
import contextlib
import fcntl
import json
import os
import re
import pathlib
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import orvanta as o
from orvanta.errors import FileError, InvalidInput
from orvanta import Search, Structure, Variogram, _Estimator

_root = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))
try:
    import _io_files_probe as probe
except ImportError:
    probe = None

rng = np.random.default_rng(7)


def values(n):
    # Random values: compression cannot shrink a large write below the space it is given.
    return rng.uniform(0, 1000, n)


def grid_model(nx, ny, columns):
    return {"origin": (0.0, 0.0, 0.0), "size": (1.0, 1.0, 1.0), "count": (nx, ny, 1),
            "rotation": (0.0, 0.0, 0.0), "crs": None, "table": pa.table(columns)}


def square(n):
    side = int(np.sqrt(n))
    return side, max(1, n // side)


def block_source(folder, n):
    path = folder / f"source{n}.parquet"
    if not path.exists():
        o.write_parquet(path, o.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (n, 1, 1), attributes={"au": values(n)}))
    return path


def estimator(n):
    xy = rng.uniform(0, 1000, (n, 2))
    return _Estimator("ordinary", Search(50.0, max_samples=8),
                      Variogram([Structure("spherical", 1.0, 40.0)], nugget=0.1)).fit(xy, values(n))


def needs_probe():
    if probe is None:
        pytest.skip("the test-only probe module is not built")
    return probe


def jpeg_model(n):
    # Three bands of noise: twice `n` pixels do not fit in the small file system even compressed.
    nx, ny = square(2 * n)
    bands = {b: rng.integers(0, 256, nx * ny).astype(float) for b in "rgb"}
    return dict(grid_model(nx, ny, bands), crs="EPSG:32633")


# Each writer: its file name and a call writing about `n` values there. `sources` is a folder outside
# the one under test, for the inputs some writers need.
WRITERS = {
    "write_parquet table": ("t.parquet", lambda p, n, s: o.write_parquet(p, pa.table({"au": values(n)}))),
    "write_parquet points": ("p.parquet", lambda p, n, s: o.write_parquet(
        p, o.PointSet(rng.uniform(0, 1, (n // 4, 3)), {"au": values(n // 4)}))),
    "write_parquet polylines": ("l.parquet", lambda p, n, s: o.write_parquet(
        p, o.Polylines([rng.uniform(0, 1, (n // 3, 3))], attributes={"g": [1.0]}))),
    "write_parquet block model": ("b.parquet", lambda p, n, s: o.write_parquet(
        p, o.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (n, 1, 1), attributes={"au": values(n)}))),
    "write_csv": ("t.csv", lambda p, n, s: o.write_csv(p, {"au": values(n)})),
    "write_gslib": ("t.dat", lambda p, n, s: o.write_gslib(p, {"au": values(n)})),
    "to_parquet of a model": ("m.parquet", lambda p, n, s: estimator(n // 3).to_parquet(p, "_Estimator")),
    "map_blocks": ("o.parquet", lambda p, n, s: o.map_blocks(block_source(s, n), p, lambda m: {"g": values(len(m))},
                                                             rows=n // 4 + 1)),
    "GeoTIFF": ("r.tif", lambda p, n, s: needs_probe().write_geotiff(str(p), grid_model(*square(n), {"a": values(
        square(n)[0] * square(n)[1])}))),
    "JPEG and its side files": ("r.jpg", lambda p, n, s: needs_probe().write_jpeg(str(p), jpeg_model(n), 100)),
    "SEG-Y": ("r.sgy", lambda p, n, s: needs_probe().write_segy(str(p), dict(
        grid_model(n // 500, 1, {"a": values(n // 500 * 500)}), count=(n // 500, 1, 500)), "a")),
    "write_mesh": ("m.obj", lambda p, n, s: o.write_mesh(p, o.Mesh(
        rng.uniform(0, 1000, (n // 3 * 3, 3)), np.arange(n // 3 * 3).reshape(-1, 3)))),
    "write_shapefile set": ("s.shp", lambda p, n, s: o.write_shapefile(p, o.PointSet(
        rng.uniform(0, 1000, (n // 4, 3)), {"au": values(n // 4)}, crs="EPSG:32633"))),
}


def write_failure(writer, os_error):
    """The error of a write that fails midway: the system's, whatever the writer."""
    return pytest.raises(FileError, match=re.escape(os_error))


def snapshot(folder):
    return {f.name: f.read_bytes() for f in folder.iterdir()}


@contextlib.contextmanager
def file_size_limit(limit):
    # Writes past the limit fail with EFBIG, as a full disk fails them with ENOSPC.
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, handler)


@pytest.fixture
def small_disk(tmp_path):
    """A 3 MB file system of its own, where the system lets this process mount one."""
    folder = tmp_path / "disk"
    folder.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", str(folder)],
                                           capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small file system here")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_write_failing_midway_keeps_the_earlier_file(writer, tmp_path):
    name, write = WRITERS[writer]
    sources = tmp_path / "sources"
    sources.mkdir()
    folder = tmp_path / "out"
    folder.mkdir()
    path = folder / name
    write(path, 1000, sources)
    before = snapshot(folder)
    block_source(sources, 800_000)
    with file_size_limit(256 * 1024), write_failure(writer, "(os error 27)"):
        write(path, 800_000, sources)
    assert snapshot(folder) == before


@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_full_disk_keeps_the_earlier_file(writer, tmp_path, small_disk):
    name, write = WRITERS[writer]
    sources = tmp_path / "sources"
    sources.mkdir()
    path = small_disk / name
    write(path, 1000, sources)
    before = snapshot(small_disk)
    with write_failure(writer, "(os error 28)"):
        write(path, 800_000, sources)
    assert snapshot(small_disk) == before
    # The space the failed write took is given back.
    st = os.statvfs(small_disk)
    assert st.f_bfree * st.f_frsize > 2_000_000


def test_a_refused_column_after_the_file_was_opened_keeps_it(tmp_path):
    path = tmp_path / "keep.parquet"
    o.write_parquet(path, pa.table({"au": values(1000)}))
    before = path.read_bytes()
    mapped = pa.table({"au": [1.0], "m": pa.array([[("a", 1)]], type=pa.map_(pa.string(), pa.int64()))})
    with pytest.raises(InvalidInput):
        o.write_parquet(path, mapped)
    assert snapshot(tmp_path) == {"keep.parquet": before}
    assert pq.read_table(path).num_rows == 1000


@pytest.mark.parametrize("error", [KeyError("mine"), KeyboardInterrupt()])
def test_map_blocks_function_raising_keeps_the_earlier_output(error, tmp_path):
    source = block_source(tmp_path, 5000)
    out = tmp_path / "out.parquet"
    o.map_blocks(source, out, lambda m: {"g": np.ones(len(m))}, rows=1000)
    before = snapshot(tmp_path)
    calls = []

    def second_fails(m):
        calls.append(1)
        if len(calls) == 2:
            raise error
        return {"g": np.zeros(len(m))}
    with pytest.raises(type(error)):
        o.map_blocks(source, out, second_fails, rows=1000)
    assert len(calls) == 2
    assert snapshot(tmp_path) == before


def test_two_threads_writing_one_path_leave_one_whole_table(tmp_path):
    path = tmp_path / "t.parquet"
    tables = [pa.table({"v": np.full(200_000, float(k))}) for k in range(2)]
    for _ in range(3):
        threads = [threading.Thread(target=o.write_parquet, args=(path, t)) for t in tables]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        got = pq.read_table(path)
        assert got.equals(tables[0]) or got.equals(tables[1])
        assert [f.name for f in tmp_path.iterdir()] == ["t.parquet"]


# A member of a set that is a link (to a file beside it, or in another folder) is replaced where the
# link points; the set is written and read again, in a process of its own so that a hang is a failure.
@pytest.mark.parametrize("member, target", [
    ("s.dbf", "absolute"), ("s.shp", "relative ./"), ("s.prj", "other folder"),
    ("r.jgw", "absolute"), ("r.jpg", "other folder"),
])
def test_a_set_whose_member_is_a_link_is_written_and_read(tmp_path, member, target):
    code = f"""
        import os, numpy as np, orvanta as o
        os.chdir({str(tmp_path)!r})
        os.mkdir("d")
        os.mkdir("elsewhere")
        shp = {member!r}.startswith("s.")
        def write(v):
            if shp:
                o.write_shapefile("d/s.shp", o.PointSet([[v, 2.0, 3.0]], {{"g": [v]}}, crs="EPSG:32633"))
            else:
                o.write_jpeg("d/r.jpg", o.BlockModel((v, 0.0, 0.0), (1.0, 1.0, 1.0), (4, 3, 1),
                                                     attributes={{"g": np.arange(12.0)}}), quality=100)
        def read():
            if shp:
                return o.read_shapefile("d/s.shp").coords[0, 0]
            return o.read_jpeg("d/r.jpg").origin[0]
        write(1.0)
        real = {{"absolute": os.path.abspath("d/real"), "relative ./": "./real",
                 "other folder": os.path.abspath("elsewhere/real")}}[{target!r}]
        os.replace("d/" + {member!r}, real if real.startswith("/") else "d/real")
        os.symlink(real, "d/" + {member!r})
        write(5.0)
        print(read(), os.path.islink("d/" + {member!r}))
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert done.stdout.split() == ["5.0", "True"], done.stderr


def test_permissions_of_a_written_file(tmp_path):
    mask = os.umask(0o027)
    try:
        o.write_csv(tmp_path / "new.csv", {"a": [1.0]})
    finally:
        os.umask(mask)
    assert (tmp_path / "new.csv").stat().st_mode & 0o777 == 0o640
    kept = tmp_path / "kept.csv"
    kept.write_text("old\n")
    kept.chmod(0o604)
    o.write_csv(kept, {"a": [1.0]})
    assert kept.stat().st_mode & 0o777 == 0o604
    assert kept.read_text() == "a\n1.0\n"


# Runs writes in a process that may write the files under test but not make a file beside them, as an
# ordinary user meets a read-only shared folder: root gives up its override of the folder's
# permissions in a user namespace of its own. Each write starts from the same random numbers, so
# writes of the same size give the same bytes.
_WITHOUT_OVERRIDE = """
import contextlib, ctypes, json, os, pathlib, sys
if os.geteuid() == 0 and ctypes.CDLL(None, use_errno=True).unshare(0x10000000) != 0:
    sys.exit(77)
job = json.loads(sys.argv[1])
sys.path.insert(0, job["tests"])
import numpy as np
import test_file_safety as t
for path, n, limit in job["jobs"]:
    t.rng = np.random.default_rng(7)
    try:
        with t.file_size_limit(limit) if limit else contextlib.nullcontext():
            t.WRITERS[job["writer"]][1](pathlib.Path(path), n, pathlib.Path(job["sources"]))
    except Exception as e:
        print(f"{type(e).__name__}: {e}")
        sys.exit(1)
"""


def write_without_override(writer, folder, sources, jobs, tmpdir=None):
    """Runs `jobs` ((path, n, size limit or 0), ...) of `writer` with `folder` read-only."""
    job = {"tests": str(pathlib.Path(__file__).parent), "writer": writer, "sources": str(sources),
            "jobs": [[str(p), n, limit] for p, n, limit in jobs]}
    env = dict(os.environ, TMPDIR=str(tmpdir)) if tmpdir else None
    folder.chmod(0o555)
    try:
        run = subprocess.run([sys.executable, "-c", _WITHOUT_OVERRIDE, json.dumps(job)], capture_output=True,
                             text=True, env=env)
    finally:
        folder.chmod(0o755)
    if run.returncode == 77:
        pytest.skip("cannot give up root's override of permissions here")
    return run


@pytest.mark.parametrize("failure", ["size limit", "full disk"])
@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_failed_write_in_a_folder_that_takes_no_new_file_keeps_the_earlier_file(writer, failure, tmp_path,
                                                                                   request):
    name, write = WRITERS[writer]
    sources = tmp_path / "sources"
    sources.mkdir()
    block_source(sources, 800_000)
    # A size limit stops the new content on its way; a full disk, only when the file takes it.
    folder = request.getfixturevalue("small_disk") if failure == "full disk" else tmp_path / "out"
    folder.mkdir(exist_ok=True)
    write(folder / name, 1000, sources)
    before = snapshot(folder)
    run = write_without_override(writer, folder, sources,
                                 [(folder / name, 800_000, 256 * 1024 if failure == "size limit" else 0)])
    assert run.returncode == 1, run.stderr
    expected = {"size limit": r"^FileError: .*\(os error 27\)", "full disk": r"^FileError: .*\(os error 28\)"}
    assert re.search(expected[failure], run.stdout), run.stdout
    assert snapshot(folder) == before
    if failure == "full disk":
        st = os.statvfs(folder)
        assert st.f_bfree * st.f_frsize > 2_000_000


# map_blocks draws its numbers in the order the blocks happen to run: its bytes differ from run to run.
@pytest.mark.parametrize("writer", [w for w in WRITERS if w != "map_blocks"])
def test_a_file_in_a_folder_that_takes_no_new_file_gets_the_same_bytes(writer, tmp_path):
    name, write = WRITERS[writer]
    sources, folder, elsewhere, staging = (tmp_path / f for f in ("sources", "out", "elsewhere", "staging"))
    for f in (sources, folder, elsewhere, staging):
        f.mkdir()
    block_source(sources, 30_000)
    for old in (30_000, 1000):
        # A longer old file is cut to the new length; a shorter one grows to it.
        write(folder / name, old, sources)
        inodes = {f.name: f.stat().st_ino for f in folder.iterdir()}
        run = write_without_override(writer, folder, sources,
                                     [(folder / name, 8000, 0), (elsewhere / name, 8000, 0)], tmpdir=staging)
        assert run.returncode == 0, run.stdout + run.stderr
        assert snapshot(folder) == snapshot(elsewhere)
        assert {f.name: f.stat().st_ino for f in folder.iterdir()} == inodes
        assert list(staging.iterdir()) == []


@pytest.mark.parametrize("writer", ["write_csv", "write_shapefile set"])
def test_no_temporary_file_for_a_folder_that_takes_no_new_file_refuses_naming_it(writer, tmp_path):
    name, write = WRITERS[writer]
    folder = tmp_path / "out"
    folder.mkdir()
    write(folder / name, 1000, tmp_path)
    before = snapshot(folder)
    run = write_without_override(writer, folder, tmp_path, [(folder / name, 1000, 0)],
                                 tmpdir=tmp_path / "missing")
    assert run.returncode == 1
    assert run.stdout.startswith(f"FileError: {folder}: ")
    assert f"no temporary file can be made in {tmp_path / 'missing'}: " in run.stdout
    assert snapshot(folder) == before


def test_a_block_file_replaced_after_it_was_opened_is_not_read_as_the_one_opened(tmp_path):
    # The grid comes from the file opened, the rows from the file chunks() opens: another file in its
    # place would give the first grid the second file's values.
    path = tmp_path / "b.parquet"
    o.write_parquet(path, o.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (4, 1, 1),
                                       attributes={"au": np.arange(4.0)}))
    opened = o.BlockModelFile(path)
    o.write_parquet(path, o.BlockModel((500.0, 0.0, 0.0), (2.0, 2.0, 2.0), (4, 1, 1),
                                       attributes={"au": np.arange(4.0) + 10}))
    with pytest.raises(FileError, match="the file changed while it was read"):
        list(opened.chunks())
    again = o.BlockModelFile(path)
    (chunk,) = list(again.chunks())
    assert again.origin == [500.0, 0.0, 0.0]
    assert np.asarray(chunk.attributes.column("au")).tolist() == [10.0, 11.0, 12.0, 13.0]


# ---- sets of files while other writers and readers of their folder are at work

# A shapefile or a JPEG set, version `v`, with a CRS (a .prj, an .aux.xml) or without. Also run as the
# start of the scripts below, in processes of their own: orvanta is imported at the first call, so that
# a script may fork first.
_SETS = """
import sys
import numpy as np
def write(kind, path, v, crs):
    import orvanta as o
    c = "EPSG:32633" if crs else None
    if kind == "shapefile":
        o.write_shapefile(path, o.PointSet([[v, 2.0, 3.0]], {"g": [v]}, crs=c))
    else:
        o.write_jpeg(path, o.BlockModel((v, 0.0, 0.0), (1.0, 1.0, 1.0), (4, 3, 1),
                                        attributes={"g": np.arange(12.0)}, crs=c), quality=100)
def read(kind, path):
    import orvanta as o
    if kind == "shapefile":
        s = o.read_shapefile(path)
        return float(s.coords[0, 0]), s.crs
    m = o.read_jpeg(path)
    return float(m.origin[0]), m.crs
"""
sets = {}
exec(_SETS, sets)

# Each set: its file, the side file a CRS adds, and how many temporary files a write without a CRS makes.
SET_FILES = {"shapefile": ("s.shp", "s.prj", 4), "JPEG": ("r.jpg", "r.jpg.aux.xml", 2)}


@contextlib.contextmanager
def folder_lock(folder):
    """The lock our writers take on a set's folder, held as another writer of it would."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def run_script(code, *args):
    return subprocess.Popen([sys.executable, "-c", _SETS + textwrap.dedent(code), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for(condition, seconds=30):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.01)


# A writer without a CRS finds no side file, then waits for the folder while another writer puts a
# set with one in place: what it removes is decided once it holds the folder, so it takes that side
# file away with the other set.
@pytest.mark.parametrize("kind", list(SET_FILES))
def test_a_writer_removes_the_side_file_it_finds_once_it_holds_the_folder(kind, tmp_path):
    name, side, temporaries = SET_FILES[kind]
    other = tmp_path / "other"
    other.mkdir()
    sets["write"](kind, str(other / name), 1.0, True)
    folder = tmp_path / "set"
    folder.mkdir()
    sets["write"](kind, str(folder / name), 1.0, False)
    with folder_lock(folder):
        writer = run_script("write(sys.argv[1], sys.argv[2], 2.0, False)", kind, folder / name)
        wait_for(lambda: len([f for f in folder.iterdir() if f.name.endswith(".tmp")]) == temporaries)
        time.sleep(0.3)
        (folder / side).write_bytes((other / side).read_bytes())
    assert writer.wait(timeout=60) == 0, writer.stderr.read()
    assert not (folder / side).exists()
    assert sets["read"](kind, str(folder / name)) == (2.0, None)



# A reader or a writer waiting for a folder that another program holds: other threads run meanwhile,
# Ctrl-C ends the wait at once, and the interpreter ends cleanly while a daemon thread still waits.
_WAITING = """
import threading, time
kind, path, op = sys.argv[1:]
call = (lambda: read(kind, path)) if op == "read" else (lambda: write(kind, path, 2.0, False))
threading.Thread(target=call, daemon=True).start()
time.sleep(0.2)
print("other threads run", flush=True)
try:
    call()
    print("done", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("kind, op", [("shapefile", "read"), ("JPEG", "write")])
def test_a_wait_for_a_held_folder_lets_other_threads_run_and_ends_on_ctrl_c(kind, op, tmp_path):
    path = tmp_path / SET_FILES[kind][0]
    sets["write"](kind, str(path), 1.0, True)
    with folder_lock(tmp_path):
        run = run_script(_WAITING, kind, path, op)
        try:
            lines = []
            threading.Thread(target=lambda: lines.extend(run.stdout), daemon=True).start()
            wait_for(lambda: lines or run.poll() is not None, 20)
            assert lines == ["other threads run\n"], run.stderr.read()
            time.sleep(0.3)
            run.send_signal(signal.SIGINT)
            sent = time.monotonic()
            wait_for(lambda: len(lines) > 1 or run.poll() is not None, 10)
            assert time.monotonic() - sent < 3.0
            assert run.wait(timeout=60) == 0, run.stderr.read()
            assert lines == ["other threads run\n", "interrupted\n"]
            # The interrupted writer took its temporary files away; the daemon's are left with it.
            temporaries = [f for f in tmp_path.iterdir() if f.name.endswith(".tmp")]
            assert len(temporaries) == (SET_FILES[kind][2] if op == "write" else 0)
        finally:
            run.kill()
            run.wait()


# A member that is a pipe is opened once the folder is left: the reader waits for the pipe's writer
# alone, and reads the set when it comes.
@pytest.mark.parametrize("kind, member", [("shapefile", "s.prj"), ("JPEG", "r.jpg")])
def test_a_member_that_is_a_pipe_holds_no_writer_of_its_folder(kind, member, tmp_path):
    path = tmp_path / SET_FILES[kind][0]
    sets["write"](kind, str(path), 1.0, True)
    piped = tmp_path / member
    data = piped.read_bytes()
    piped.unlink()
    os.mkfifo(piped)
    reader = run_script("print('reading', flush=True)\nprint(read(sys.argv[1], sys.argv[2]))", kind, path)
    try:
        assert reader.stdout.readline() == "reading\n"
        time.sleep(0.5)
        assert reader.poll() is None
        fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(fd)
    finally:
        with open(piped, "wb") as f:
            f.write(data)
    out, err = reader.communicate(timeout=60)
    assert out == "(1.0, 'EPSG:32633')\n", err


@pytest.fixture
def read_only_folder(tmp_path):
    """A folder with files this process may not write there, nor make new ones beside: a read-only
    mount of it, or where root cannot mount one, the folder without write permission."""
    folder, view = tmp_path / "folder", tmp_path / "read-only"
    folder.mkdir()
    view.mkdir()
    if os.geteuid() != 0:
        folder.chmod(0o555)
        yield folder, folder
        folder.chmod(0o755)
        return
    if subprocess.run(["mount", "--bind", str(folder), str(view)], capture_output=True).returncode != 0:
        pytest.skip("cannot mount a folder here")
    try:
        if subprocess.run(["mount", "-o", "remount,bind,ro", str(view)], capture_output=True).returncode != 0:
            pytest.skip("cannot mount a folder read-only here")
        yield folder, view
    finally:
        subprocess.run(["umount", str(view)], check=True)


# The system's refusal is a FileError from every writer, for a new file and for one it would replace.
@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_write_the_system_refuses_is_a_file_error(writer, tmp_path, read_only_folder):
    name, write = WRITERS[writer]
    folder, view = read_only_folder
    if os.geteuid() == 0:
        write(folder / name, 1000, tmp_path)
    for target in {view / ("new_" + name), view / name} if view != folder else {view / ("new_" + name)}:
        with pytest.raises(FileError, match=r"\(os error (13|30)\)$"):
            write(target, 1000, tmp_path)
