"""Reading and writing an appended (raw binary) `.vtu` against vtk's XML reader and writer and meshio.

The file holds a triangulated surface of `--cells` triangles (default 10^7, the goal) with one float64
face column. Each operation runs in a child process of its own, so that its peak memory is its own:
the script prints, per operation, the time, the MB/s over the file size, the ratio against each peer
(ours / peer time) and the peak memory growth as a multiple of the file size (goal: under 3).

    .venv/bin/python bench/vtk_peers.py                  # 10^7 triangles
    .venv/bin/python bench/vtk_peers.py --cells 1000000
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import MISSING, installed, status_kb  # noqa: E402


def surface(cells):
    """A grid surface of about `cells` triangles."""
    n = max(2, int(np.sqrt(cells / 2)) + 1)
    x, y = np.meshgrid(np.arange(n, dtype=float), np.arange(n, dtype=float), indexing="xy")
    vertices = np.column_stack([x.ravel(), y.ravel(), np.sin(x.ravel() / 7) * np.cos(y.ravel() / 5)])
    i, j = np.meshgrid(np.arange(n - 1), np.arange(n - 1), indexing="xy")
    a = (j * n + i).ravel()
    quads = np.column_stack([a, a + 1, a + n + 1, a + n])
    triangles = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])[:cells]
    return vertices, triangles


def vtk_grid(vertices, triangles):
    import vtk
    from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray

    grid = vtk.vtkUnstructuredGrid()
    points = vtk.vtkPoints()
    points.SetData(numpy_to_vtk(vertices, deep=True))
    grid.SetPoints(points)
    m = len(triangles)
    offsets = numpy_to_vtkIdTypeArray(np.arange(0, 3 * m + 1, 3, dtype=np.int64), deep=True)
    conn = numpy_to_vtkIdTypeArray(triangles.astype(np.int64).ravel(), deep=True)
    cells = vtk.vtkCellArray()
    cells.SetData(offsets, conn)
    grid.SetCells(vtk.VTK_TRIANGLE, cells)
    grade = numpy_to_vtk(np.arange(m, dtype=float), deep=True)
    grade.SetName("grade")
    grid.GetCellData().AddArray(grade)
    return grid


def worker(op, tool, cells, path):
    """One operation in this process; prints seconds and the peak memory growth in bytes."""
    if op == "write":
        vertices, triangles = surface(cells)
        if tool == "orvanta":
            import orvanta as o
            data = o.Mesh(vertices, triangles).with_face_column("grade", np.arange(len(triangles), dtype=float))
            run = lambda: o.write_vtk(path, data)  # noqa: E731
        elif tool == "vtk":
            import vtk
            grid = vtk_grid(vertices, triangles)

            def run():
                w = vtk.vtkXMLUnstructuredGridWriter()
                w.SetFileName(path)
                w.SetInputData(grid)
                w.SetDataModeToAppended()
                w.SetEncodeAppendedData(False)
                w.SetCompressorTypeToNone()
                w.SetHeaderTypeToUInt64()
                w.Write()
        else:
            import meshio
            mesh = meshio.Mesh(vertices, [("triangle", triangles)],
                               cell_data={"grade": [np.arange(len(triangles), dtype=float)]})
            run = lambda: meshio.write(path, mesh, file_format="vtu", binary=True, compression=None)  # noqa: E731
    else:
        if tool == "orvanta":
            import orvanta as o
            run = lambda: o.read_vtk(path)  # noqa: E731
        elif tool == "vtk":
            import vtk

            def run():
                r = vtk.vtkXMLUnstructuredGridReader()
                r.SetFileName(path)
                r.Update()
                return r.GetOutput()
        else:
            import meshio
            run = lambda: meshio.read(path)  # noqa: E731
    before = status_kb("VmRSS")
    start = time.perf_counter()
    out = run()
    seconds = time.perf_counter() - start
    peak = (status_kb("VmHWM") - before) * 1024
    del out
    print(json.dumps({"seconds": seconds, "peak": peak}))


def measure(op, tool, cells, path):
    proc = subprocess.run([sys.executable, __file__, "--worker", op, tool, str(cells), path], capture_output=True,
                          text=True)
    if proc.returncode != 0:
        return None, proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "failed"
    return json.loads(proc.stdout.strip().splitlines()[-1]), None


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=10_000_000)
    a = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="orvanta-vtk-bench-")
    ours_file = os.path.join(folder, "ours.vtu")
    peers = [p for p in ("vtk", "meshio") if installed(p)]
    print(f"appended .vtu of {a.cells} triangles")
    for op in ("write", "read"):
        results = {}
        for tool in ["orvanta", *peers]:
            # Every reader reads the file we wrote; every writer writes its own.
            path = ours_file if (op == "read" or tool == "orvanta") else os.path.join(folder, f"{tool}.vtu")
            results[tool] = measure(op, tool, a.cells, path)
        size = os.path.getsize(ours_file)
        ours, _ = results["orvanta"]
        line = (f"{op:<5} {size / 1e6:8.1f} MB  ours {ours['seconds']:7.3f} s {size / 1e6 / ours['seconds']:7.1f} MB/s"
                f" peak {ours['peak'] / size:4.2f}x file")
        for tool in peers:
            r, failure = results[tool]
            if r is None:
                line += f" | {tool}: {failure}"
            else:
                line += (f" | {tool} {r['seconds']:7.3f} s (ratio {ours['seconds'] / r['seconds']:4.2f})"
                         f" peak {r['peak'] / size:4.2f}x")
        for tool in ("vtk", "meshio"):
            if tool not in peers:
                line += f" | {tool} {MISSING}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
