"""Mesh inside tests and distances against vtk, in one run.

Each measurement is the median of a few repeats, ours and the peer's in the same process:

- `Mesh.contains` of `--points` random points in the box of an icosphere solid of level
  `--contains-level` (level 7: 327,680 triangles), against `vtkSelectEnclosedPoints`;
- `Mesh.distance` of `--distance-points` points to an icosphere of level `--distance-level`
  (level 8: 1,310,720 triangles), against `vtkCellLocator.FindClosestPoint` per point (the tree
  built outside the timing on both sides: ours is cached on the mesh after a first call).

The script runs itself on `--threads` cores (default: every core the process may use).

    .venv/bin/python bench/mesh_queries_peers.py
    .venv/bin/python bench/mesh_queries_peers.py --points 1000000 --distance-points 100000
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads, median_time, run_worker  # noqa: E402


def polydata(v, f):
    import vtk
    from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray

    poly = vtk.vtkPolyData()
    p = vtk.vtkPoints()
    p.SetData(numpy_to_vtk(np.ascontiguousarray(v), deep=True))
    poly.SetPoints(p)
    cells = vtk.vtkCellArray()
    cells.SetData(3, numpy_to_vtkIdTypeArray(np.ascontiguousarray(f.ravel()).astype(np.int64), deep=True))
    poly.SetPolys(cells)
    return poly


def worker(a):
    import trimesh
    import vtk
    from vtk.util.numpy_support import numpy_to_vtk
    from orvanta import Mesh

    rng = np.random.default_rng(1)
    out = {}

    s = trimesh.creation.icosphere(subdivisions=a.contains_level, radius=10.0)
    v, f = np.asarray(s.vertices), np.asarray(s.faces)
    mesh = Mesh(v, f)
    pts = rng.uniform(-11, 11, (a.points, 3))
    surface = polydata(v, f)
    probe_points = vtk.vtkPoints()
    probe_points.SetData(numpy_to_vtk(pts, deep=True))
    probe = vtk.vtkPolyData()
    probe.SetPoints(probe_points)

    def peer_contains():
        select = vtk.vtkSelectEnclosedPoints()
        select.SetInputData(probe)
        select.SetSurfaceData(surface)
        select.CheckSurfaceOff()
        select.Update()
        return select.GetOutput()

    out["contains"] = (median_time(lambda: mesh.contains(pts), a.repeat), median_time(peer_contains, a.repeat))
    out["contains_triangles"] = len(f)

    s = trimesh.creation.icosphere(subdivisions=a.distance_level, radius=10.0)
    v, f = np.asarray(s.vertices), np.asarray(s.faces)
    mesh = Mesh(v, f)
    mesh.distance(pts[:1])  # builds and caches the tree
    locator = vtk.vtkCellLocator()
    locator.SetDataSet(polydata(v, f))
    locator.BuildLocator()
    queries = pts[: a.distance_points]
    closest, cell, sub, d2 = [0.0] * 3, vtk.reference(0), vtk.reference(0), vtk.reference(0.0)

    def peer_distance():
        for p in queries:
            locator.FindClosestPoint(p, closest, cell, sub, d2)

    out["distance"] = (median_time(lambda: mesh.distance(queries), a.repeat), median_time(peer_distance, a.repeat))
    out["distance_triangles"] = len(f)
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=10_000_000)
    parser.add_argument("--contains-level", type=int, default=7)
    parser.add_argument("--distance-points", type=int, default=1_000_000)
    parser.add_argument("--distance-level", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--worker", type=int, default=None, help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.worker is not None:
        worker(a)
        return
    threads = a.threads or all_threads()
    args = ["--points", a.points, "--contains-level", a.contains_level, "--distance-points", a.distance_points,
            "--distance-level", a.distance_level, "--repeat", a.repeat]
    result = run_worker(os.path.abspath(__file__), threads, *args)
    print(f"{threads} threads; contains: {a.points} points, {result.pop('contains_triangles')} triangles; "
          f"distance: {a.distance_points} points, {result.pop('distance_triangles')} triangles")
    for name, (ours, peer) in result.items():
        print(f"{name:10s} orvanta {ours * 1e3:10.1f} ms   vtk {peer * 1e3:10.1f} ms   ratio {peer / ours:6.2f}x")


if __name__ == "__main__":
    main()
