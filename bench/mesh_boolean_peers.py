"""Union of two overlapping geodesic spheres against manifold3d and vtkBooleanOperationPolyDataFilter.

Each sphere is an icosahedron whose faces are split into n^2 triangles and pushed onto the sphere
(about `--triangles` triangles each); the second is shifted by half a radius and turned, so the
surfaces cross everywhere along one loop. `Mesh.merge` is timed against manifold3d's `+` on the same
cores and against VTK's boolean filter (single-threaded in VTK); times are medians of `--repeat` runs
(VTK once: it is slow).

    .venv/bin/python bench/mesh_boolean_peers.py                     # 10^5 triangles per sphere
    .venv/bin/python bench/mesh_boolean_peers.py --triangles 20000 --threads 1
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import MISSING, all_threads, installed, median_time, run_worker  # noqa: E402


def geodesic_sphere(triangles, radius=1.0):
    t = (1 + 5 ** 0.5) / 2
    v = np.array([[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t], [0, -1, -t], [0, 1, -t],
                  [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]], float)
    f = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4], [11, 10, 2], [10, 7, 6],
         [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8], [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10],
         [8, 6, 7], [9, 8, 1]]
    n = max(1, round((triangles / 20) ** 0.5))
    pts, tris = [], []
    for a, b, c in f:
        idx = {}
        for i in range(n + 1):
            for j in range(n + 1 - i):
                idx[i, j] = len(pts)
                pts.append(((n - i - j) * v[a] + i * v[b] + j * v[c]) / n)
        for i in range(n):
            for j in range(n - i):
                tris.append([idx[i, j], idx[i + 1, j], idx[i, j + 1]])
                if i + j + 1 < n:
                    tris.append([idx[i + 1, j], idx[i + 1, j + 1], idx[i, j + 1]])
    pts = np.array(pts)
    pts /= np.linalg.norm(pts, axis=1)[:, None]
    # Points on shared icosahedron edges come out once per face: merge them by position.
    _, first, inverse = np.unique(np.round(pts, 9), axis=0, return_index=True, return_inverse=True)
    return pts[first] * radius, inverse.ravel()[np.array(tris)]


def worker(a):
    from orvanta import Mesh

    v, f = geodesic_sphere(a.triangles)
    angle = 0.3
    rot = np.array([[np.cos(angle), -np.sin(angle), 0], [np.sin(angle), np.cos(angle), 0], [0, 0, 1]])
    v2 = v @ rot.T + [0.5, 0.1, 0.05]
    first, second = Mesh(v, f), Mesh(v2, f)
    out = {"triangles": len(f)}
    ours = median_time(lambda: first.merge(second), a.repeat)
    volume = first.merge(second).volume
    out["ours"] = ours
    if installed("manifold3d"):
        import manifold3d

        def manifold(vv):
            return manifold3d.Manifold(manifold3d.Mesh64(vert_properties=np.ascontiguousarray(vv),
                                                         tri_verts=np.ascontiguousarray(f, dtype=np.uint32)))
        ma, mb = manifold(v), manifold(v2)
        out["manifold3d"] = median_time(lambda: (ma + mb).volume(), a.repeat)
        out["manifold3d volume gap"] = abs((ma + mb).volume() - volume) / volume
    if installed("vtk") and not a.skip_vtk:
        import vtk
        from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray

        def poly(vv):
            p = vtk.vtkPoints()
            p.SetData(numpy_to_vtk(np.ascontiguousarray(vv), deep=True))
            cells = vtk.vtkCellArray()
            cells.SetData(3, numpy_to_vtkIdTypeArray(np.ascontiguousarray(f.ravel()).astype(np.int64), deep=True))
            pd = vtk.vtkPolyData()
            pd.SetPoints(p)
            pd.SetPolys(cells)
            return pd
        pa, pb = poly(v), poly(v2)

        def peer():
            flt = vtk.vtkBooleanOperationPolyDataFilter()
            flt.SetOperationToUnion()
            flt.SetInputData(0, pa)
            flt.SetInputData(1, pb)
            flt.Update()
            return flt.GetOutput().GetNumberOfCells()
        out["vtkBooleanOperationPolyDataFilter"] = median_time(peer, 1)
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--triangles", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--skip-vtk", action="store_true")
    parser.add_argument("--worker", type=int, default=None, help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.worker is not None:
        worker(a)
        return
    threads = a.threads or all_threads()
    args = ["--triangles", a.triangles, "--repeat", a.repeat] + (["--skip-vtk"] if a.skip_vtk else [])
    result = run_worker(os.path.abspath(__file__), threads, *args)
    ours = result.pop("ours")
    print(f"{threads} threads; union of two spheres of {result.pop('triangles')} triangles each")
    print(f"{'Mesh.merge':36s} {ours * 1e3:10.1f} ms")
    gap = result.pop("manifold3d volume gap", None)
    for name in ("manifold3d", "vtkBooleanOperationPolyDataFilter"):
        if name in result:
            print(f"{name:36s} {result[name] * 1e3:10.1f} ms   ours / peer {ours / result[name]:6.2f}")
        elif name.startswith("vtk") and a.skip_vtk:
            print(f"{name:36s} skipped")
        else:
            print(f"{name:36s} {MISSING}")
    if gap is not None:
        print(f"relative volume difference to manifold3d: {gap:.2e}")


if __name__ == "__main__":
    main()
