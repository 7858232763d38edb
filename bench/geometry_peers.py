"""Polylines queries, mesh checks and sections, and category schemes against shapely, trimesh, vtk and pandas.

Each measurement is the median of a few repeats, ours and the peer's in the same process:

- `Polylines.contains` and `Polylines.distance` of random points against a star-shaped polygon of
  `--vertices` vertices with two holes, against shapely 2's prepared `contains_xy` and `distance`;
- `Mesh(...)` plus `validate()` of an icosphere against `trimesh.Trimesh(..., process=True)` with
  `is_watertight` and `is_winding_consistent`;
- `Mesh.section` with `--planes` parallel planes against one `vtkCutter` generating as many contours;
- `Categories.from_values` of `--labels` texts against pandas `value_counts`.

The script runs itself on `--threads` cores (default: every core the process may use).

    .venv/bin/python bench/geometry_peers.py                       # 10^6 points, 10^6 triangles, 10^7 labels
    .venv/bin/python bench/geometry_peers.py --points 100000 --labels 1000000 --subdivisions 6
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads, median_time, run_worker  # noqa: E402


def star(rng, n, radius, centre=(500.0, 500.0)):
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    r = rng.uniform(0.7 * radius, radius, n)
    return np.column_stack([centre[0] + r * np.cos(angles), centre[1] + r * np.sin(angles)])


def polylines_case(a, repeat):
    import shapely
    from orvanta import Polylines

    rng = np.random.default_rng(1)
    outer = star(rng, a.vertices, 450.0)
    holes = [star(rng, a.vertices // 10, 60.0, (400.0, 500.0)), star(rng, a.vertices // 10, 60.0, (600.0, 500.0))]
    ours = Polylines([outer, *holes], closed=True, features=[0, 0, 0])
    peer = shapely.Polygon(outer, holes)
    shapely.prepare(peer)
    pts = rng.uniform(0, 1000, (a.points, 2))
    out = {}
    out["contains"] = (median_time(lambda: ours.contains(pts), repeat),
                       median_time(lambda: shapely.contains_xy(peer, pts[:, 0], pts[:, 1]), repeat))
    geoms = shapely.points(pts)
    out["distance"] = (median_time(lambda: ours.distance(pts), repeat),
                       median_time(lambda: shapely.distance(peer.boundary, geoms), repeat))
    return out


def mesh_case(a, repeat):
    import trimesh
    from orvanta import Mesh

    sphere = trimesh.creation.icosphere(subdivisions=a.subdivisions, radius=10.0)
    v, f = np.asarray(sphere.vertices), np.asarray(sphere.faces)

    def peer_check():
        m = trimesh.Trimesh(v, f, process=True)
        return m.is_watertight and m.is_winding_consistent

    out = {"triangles": len(f)}
    out["mesh+validate"] = (median_time(lambda: Mesh(v, f).validate(), repeat), median_time(peer_check, repeat))

    import vtk
    from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray
    poly = vtk.vtkPolyData()
    p = vtk.vtkPoints()
    p.SetData(numpy_to_vtk(np.ascontiguousarray(v), deep=True))
    poly.SetPoints(p)
    cells = vtk.vtkCellArray()
    cells.SetData(3, numpy_to_vtkIdTypeArray(np.ascontiguousarray(f.ravel()).astype(np.int64), deep=True))
    poly.SetPolys(cells)
    mesh = Mesh(v, f)
    offsets = np.linspace(-9.5, 9.5, a.planes)

    def peer_section():
        plane = vtk.vtkPlane()
        plane.SetOrigin(0, 0, 0)
        plane.SetNormal(0, 0, 1)
        cutter = vtk.vtkCutter()
        cutter.SetInputData(poly)
        cutter.SetCutFunction(plane)
        cutter.GenerateValues(a.planes, offsets[0], offsets[-1])
        cutter.Update()
        return cutter.GetOutput().GetNumberOfCells()

    out["section"] = (median_time(lambda: mesh.section([0, 0, 0], [0, 0, 1], offsets=offsets), repeat),
                      median_time(peer_section, repeat))
    return out


def categories_case(a, repeat):
    import pandas as pd
    from orvanta import Categories

    rng = np.random.default_rng(3)
    names = np.array([f"rock{i}" for i in range(12)], dtype=object)
    labels = names[rng.integers(0, 12, a.labels)]
    series = pd.Series(labels)
    return {"from_values": (median_time(lambda: Categories.from_values(labels), repeat),
                            median_time(lambda: series.value_counts(), repeat))}


def worker(a):
    out = {}
    out.update(polylines_case(a, a.repeat))
    out.update(mesh_case(a, a.repeat))
    out.update(categories_case(a, a.repeat))
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--vertices", type=int, default=1000)
    parser.add_argument("--subdivisions", type=int, default=8, help="icosphere level: 8 gives 1,310,720 triangles")
    parser.add_argument("--planes", type=int, default=1000)
    parser.add_argument("--labels", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--worker", type=int, default=None, help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.worker is not None:
        worker(a)
        return
    threads = a.threads or all_threads()
    args = ["--points", a.points, "--vertices", a.vertices, "--subdivisions", a.subdivisions, "--planes", a.planes,
            "--labels", a.labels, "--repeat", a.repeat]
    result = run_worker(os.path.abspath(__file__), threads, *args)
    print(f"{threads} threads; {a.points} points, {a.vertices}-vertex polygon with holes, "
          f"{result.pop('triangles')} triangles, {a.planes} planes, {a.labels} labels")
    for name, (ours, peer) in result.items():
        print(f"{name:16s} orvanta {ours * 1e3:9.1f} ms   peer {peer * 1e3:9.1f} ms   ratio {peer / ours:6.2f}x")


if __name__ == "__main__":
    main()
