"""VTK XML files against vtk's XML reader and writer (and meshio where installed), on 1 and 4 cores.

Rows (ratio = our time / the peer's, below 1: ours faster), over a triangulated surface of `--cells`
triangles (default 10^6) with one float64 point column and one float64 cell column:

- `.vtu` and `.vtp` reads of files vtk wrote, raw appended and zlib-compressed appended;
- `.vtu` and `.vtp` writes, raw appended (vtk without compression, 64-bit headers, as ours).

Every run is a fresh process pinned to the first 1 or 4 cores (taskset -c 0 / -c 0-3 from its first
instruction), which does the work twice: the memory figure is the first run's peak resident growth,
the time (wall and CPU) the second's. Ours and each peer alternate, round after round; each figure is
the median of `--repeat` runs. Our writes sync the file before they return (the output routine's
promise) and the peers' do not: where the sync decides a write row, the CPU-time ratio is the fair one.

    .venv/bin/python bench/vtk_peers.py                  # 10^6 triangles, 1 and 4 cores
    .venv/bin/python bench/vtk_peers.py --rows read --repeat 5
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import child_pinned, installed, interleaved_medians, twice_measured  # noqa: E402


def surface(cells):
    """A grid surface of about `cells` triangles, with a point and a cell column."""
    import numpy as np

    n = max(2, int(np.sqrt(cells / 2)) + 1)
    x, y = np.meshgrid(np.arange(n, dtype=float), np.arange(n, dtype=float), indexing="xy")
    vertices = np.column_stack([x.ravel(), y.ravel(), np.sin(x.ravel() / 7) * np.cos(y.ravel() / 5)])
    i, j = np.meshgrid(np.arange(n - 1), np.arange(n - 1), indexing="xy")
    a = (j * n + i).ravel()
    quads = np.column_stack([a, a + 1, a + n + 1, a + n])
    triangles = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])[:cells]
    return vertices, triangles, vertices[:, 2].copy(), np.arange(len(triangles), dtype=float)


def vtk_dataset(kind, cells):
    import numpy as np
    import vtk
    from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray

    vertices, triangles, height, grade = surface(cells)
    points = vtk.vtkPoints()
    points.SetData(numpy_to_vtk(vertices, deep=True))
    m = len(triangles)
    cell_array = vtk.vtkCellArray()
    cell_array.SetData(numpy_to_vtkIdTypeArray(np.arange(0, 3 * m + 1, 3, dtype=np.int64), deep=True),
                       numpy_to_vtkIdTypeArray(triangles.astype(np.int64).ravel(), deep=True))
    if kind == "vtu":
        data = vtk.vtkUnstructuredGrid()
        data.SetPoints(points)
        data.SetCells(vtk.VTK_TRIANGLE, cell_array)
    else:
        data = vtk.vtkPolyData()
        data.SetPoints(points)
        data.SetPolys(cell_array)
    for values, name, where in ((height, "height", data.GetPointData()), (grade, "grade", data.GetCellData())):
        array = numpy_to_vtk(values, deep=True)
        array.SetName(name)
        where.AddArray(array)
    return data


def vtk_writer(kind, path, data, compressed):
    import vtk

    w = vtk.vtkXMLUnstructuredGridWriter() if kind == "vtu" else vtk.vtkXMLPolyDataWriter()
    w.SetFileName(str(path))
    w.SetInputData(data)
    w.SetDataModeToAppended()
    w.SetEncodeAppendedData(False)
    w.SetHeaderTypeToUInt64()
    if compressed:
        w.SetCompressorTypeToZLib()
    else:
        w.SetCompressorTypeToNone()
    return w


def make_files(folder, cells, rows):
    """The read rows' inputs, written by vtk."""
    for kind in ("vtu", "vtp"):
        if not any(r.startswith(f"{kind} read") for r in rows):
            continue
        data = vtk_dataset(kind, cells)
        for compressed in (False, True):
            vtk_writer(kind, folder / f"{'zlib' if compressed else 'raw'}.{kind}", data, compressed).Write()


# ---------------------------------------------------------------- the work of each row, per side
# Each entry: setup(folder, cells) -> run. Setup is not timed.


def _read(kind, encoding):
    name = f"{encoding}.{kind}"

    def ours(folder, cells):
        import orvanta as o

        return lambda: o.read_vtk(folder / name)

    def vtk_side(folder, cells):
        import vtk

        def run():
            r = vtk.vtkXMLUnstructuredGridReader() if kind == "vtu" else vtk.vtkXMLPolyDataReader()
            r.SetFileName(str(folder / name))
            r.Update()
            return r.GetOutput()

        return run

    def meshio_side(folder, cells):
        import meshio

        return lambda: meshio.read(folder / name)

    sides = {"ours": ours, "vtk": vtk_side}
    if kind == "vtu" and encoding == "raw":
        sides["meshio"] = meshio_side
    return sides


def _write(kind):
    def ours(folder, cells):
        import orvanta as o

        vertices, triangles, height, grade = surface(cells)
        mesh = o.Mesh(vertices, triangles).with_vertex_column("height", height).with_face_column("grade", grade)
        return lambda: o.write_vtk(folder / f"out_ours.{kind}", mesh)

    def vtk_side(folder, cells):
        w = vtk_writer(kind, folder / f"out_vtk.{kind}", vtk_dataset(kind, cells), False)
        return w.Write

    def meshio_side(folder, cells):
        import meshio

        vertices, triangles, height, grade = surface(cells)
        mesh = meshio.Mesh(vertices, [("triangle", triangles)], point_data={"height": height},
                           cell_data={"grade": [grade]})
        return lambda: meshio.write(folder / f"out_meshio.{kind}", mesh, file_format=kind, binary=True,
                                    compression=None)

    sides = {"ours": ours, "vtk": vtk_side}
    if kind == "vtu":
        sides["meshio"] = meshio_side
    return sides


ROWS = {
    "vtu read raw": _read("vtu", "raw"),
    "vtu read zlib": _read("vtu", "zlib"),
    "vtp read raw": _read("vtp", "raw"),
    "vtp read zlib": _read("vtp", "zlib"),
    "vtu write raw": _write("vtu"),
    "vtp write raw": _write("vtp"),
}


# ---------------------------------------------------------------- pinned runs


def worker(row, side, folder, cells):
    run = ROWS[row][side](pathlib.Path(folder), int(cells))
    print(json.dumps(twice_measured(run, lambda out: None)))


def pinned(threads, row, side, folder, cells):
    out = subprocess.run([sys.executable, __file__, "--worker", row, side, str(folder), str(cells)], check=True,
                         capture_output=True, text=True, **child_pinned(threads)).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(*sys.argv[2:6])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cores", default="1,4", help="comma-separated core counts")
    parser.add_argument("--rows", default="", help="only the rows whose name holds this text")
    args = parser.parse_args()
    if not installed("vtk"):
        sys.exit("vtk is not installed (.venv/bin/pip install -r requirements-bench.txt)")
    cores = [int(c) for c in args.cores.split(",")]
    rows = [r for r in ROWS if args.rows in r]
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"{args.cells} triangles; {args.repeat} runs each; load average {' '.join(load)} on {os.cpu_count()} cores",
          flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        make_files(folder, args.cells, rows)
        print("files: " + ", ".join(f"{p.name} {p.stat().st_size / 1e6:.0f} MB" for p in sorted(folder.iterdir())),
              flush=True)
        for row in rows:
            sides = [side for side in ROWS[row] if side == "ours" or installed(side)]
            for threads in cores:
                med, _ = interleaved_medians(sides, args.repeat,
                                             lambda side: pinned(threads, row, side, folder, args.cells))
                ours = med["ours"]
                line = (f"{row:<14} {threads} core{'s' if threads > 1 else ' '}: ours {ours['seconds']:6.3f} s"
                        f" (cpu {ours['cpu']:6.3f}) {ours['peak_mb']:5.0f} MB")
                for side in sides[1:]:
                    peer = med[side]
                    line += (f" | {side} {peer['seconds']:6.3f} s ratio {ours['seconds'] / peer['seconds']:5.2f}"
                             f" cpu ratio {ours['cpu'] / max(peer['cpu'], 1e-9):5.2f}"
                             f" memory {peer['peak_mb']:.0f} MB ({ours['peak_mb'] / max(peer['peak_mb'], 1.0):.2f})")
                print(line, flush=True)


if __name__ == "__main__":
    main()
