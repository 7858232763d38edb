"""Mesh booleans, convex hulls and mesh construction against manifold3d, scipy and trimesh, on 1 and 4 cores.

Rows (ratio = our time / the peer's, below 1: ours faster):

- `union`: `Mesh.merge` of two overlapping geodesic spheres of about `--triangles` triangles each (the
  second shifted by half a radius and turned, so the surfaces cross along one loop) against manifold3d's
  `+` (and VTK's `vtkBooleanOperationPolyDataFilter` with `--vtk`: it is slow);
- `convex_hull box`: `convex_hull` of 10^6 points uniform in a box against scipy's `ConvexHull`;
- `convex_hull sphere N`: points uniform on a sphere, all of them on the hull, in random order;
- `convex_hull mesh N`: the vertices of a geodesic sphere in the mesh's own order;
- `convex_hull dented N`: points on the dented rounded body r = 10 (1 + 0.2 sin 3x sin 3y sin 3z), as a
  dense scan of a rounded orebody gives: long slivers bridge its dents beside wide faces;
- `convex_hull dented7 N`: the same with deeper, closer dents, r = 10 (1 + 0.4 sin 7x sin 7y sin 7z): few of
  its points are on the hull;
- `convex_hull box N`: N points uniform in a box (the `box` row takes its size from the sizes);
- `convex_hull slab N`: N points uniform in a slab 1e-6 as thick as it is wide;
- `convex_hull tube N`, `convex_hull tube turned N`: a unit cube's corners and N points on its edges, pushed
  out by 0 to 1e-13 (as is, and turned): all but the corners lie within the hull's tolerance of it;
- `convex_hull edges N`: N points on a unit cube's edges and none at its corners, pushed out by 0 to 1e-13 across
  the edge: its hull has 24 vertices, three at each cut corner;
- `convex_hull faces N`: a 3 x 2 x 1 box's corners and N points on its faces, pushed out by 0 to 1e-13: its hull
  has 8 vertices;
- `convex_hull shell 2,600,000`: points on a sphere with their radius 1 % noisy (uniform in 0.99 to 1.01);
- `convex_hull capped ball N`, `convex_hull capped ball turned N`: a ball of radius 1.3 cut by the cube
  [-1, 1]^3, N/6 points on its sphere and the rest exactly on the cube's faces (as is, and turned): flat
  sides of a hull of many vertices;

The hull rows run at 10^5, 10^6 and 3x10^6 points for every shape (`--rows "3,000,000"` picks the
largest; `--repeat 1` keeps those to minutes).
- `Mesh(v, f)`: building a closed mesh of a geodesic sphere against `trimesh.Trimesh(v, f)` with its
  watertightness (both find every edge's uses).

Every run is a fresh process pinned to the first 1 or 4 cores (the same for ours and the peer), which
does the work twice: the memory figure is the first run's peak resident growth in MB, the time and the
CPU time the second's; ours and the peer alternate, each figure the median of `--repeat` runs. The
answers are compared (volumes of the unions, vertex counts of the hulls, closedness of the meshes).

    .venv/bin/python bench/mesh_boolean_peers.py                  # every row
    .venv/bin/python bench/mesh_boolean_peers.py --rows hull      # only the rows whose name holds "hull"
    .venv/bin/python bench/mesh_boolean_peers.py --small          # about a tenth of every size
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import installed, twice_measured  # noqa: E402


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


def sizes(small):
    f = 0.1 if small else 1.0
    return {"triangles": int(100_000 * f), "box": int(1_000_000 * f), "mesh": int(1_000_000 * f)}


# ---------------------------------------------------------------- the work of each row, per side
# Each entry: setup(sizes) -> (run, answer) where answer(result) gives what is compared across sides.


def _union():
    def spheres(s):
        v, f = geodesic_sphere(s["triangles"])
        angle = 0.3
        rot = np.array([[np.cos(angle), -np.sin(angle), 0], [np.sin(angle), np.cos(angle), 0], [0, 0, 1]])
        return v, v @ rot.T + [0.5, 0.1, 0.05], f

    def ours(s):
        from orvanta import Mesh

        v, v2, f = spheres(s)
        first, second = Mesh(v, f), Mesh(v2, f)
        return (lambda: first.merge(second)), (lambda m: round(m.volume, 6))

    def manifold(s):
        import manifold3d

        v, v2, f = spheres(s)

        def one(vv):
            return manifold3d.Manifold(manifold3d.Mesh64(vert_properties=np.ascontiguousarray(vv),
                                                         tri_verts=np.ascontiguousarray(f, dtype=np.uint32)))
        a, b = one(v), one(v2)

        def run():
            m = a + b
            m.volume()  # the union is lazy until asked for
            return m
        return run, (lambda m: round(m.volume(), 6))

    def vtk_filter(s):
        import vtk
        from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray

        v, v2, f = spheres(s)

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

        def run():
            flt = vtk.vtkBooleanOperationPolyDataFilter()
            flt.SetOperationToUnion()
            flt.SetInputData(0, pa)
            flt.SetInputData(1, pb)
            flt.Update()
            return flt.GetOutput().GetNumberOfCells()
        return run, (lambda cells: None)

    return {"ours": ours, "manifold3d": manifold, "vtk": vtk_filter}


def hull_points(kind, n):
    rng = np.random.default_rng(5)
    if kind == "box":
        return rng.uniform(0.0, 1.0, (n, 3)) * [1000.0, 600.0, 300.0]
    if kind == "sphere":
        d = rng.normal(size=(n, 3))
        return d / np.linalg.norm(d, axis=1)[:, None]
    if kind in ("dented", "dented7"):
        a, k = (0.2, 3) if kind == "dented" else (0.4, 7)
        u = rng.normal(size=(n, 3))
        u /= np.linalg.norm(u, axis=1)[:, None]
        return u * (10 * (1 + a * np.sin(k * u[:, 0]) * np.sin(k * u[:, 1]) * np.sin(k * u[:, 2])))[:, None]
    if kind == "slab":
        return rng.uniform(0.0, 1.0, (n, 3)) * [1.0, 1.0, 1e-6]
    if kind == "shell":
        d = rng.normal(size=(n, 3))
        return d / np.linalg.norm(d, axis=1)[:, None] * rng.uniform(0.99, 1.01, (n, 1))
    if kind == "edges":
        r = np.random.default_rng(21)
        axis = r.integers(0, 3, n)
        p = r.integers(0, 2, (n, 3)).astype(float)
        p[np.arange(n), axis] = r.uniform(0.0, 1.0, n)
        across = np.ones((n, 3), bool)
        across[np.arange(n), axis] = False
        return p + np.where(across, np.where(p > 0.5, 1.0, -1.0) * r.uniform(0.0, 1e-13, (n, 3)), 0.0)
    if kind == "faces":
        size = np.array([3.0, 2.0, 1.0])
        p = rng.uniform(0.0, 1.0, (n, 3)) * size
        axis, high, push = rng.integers(0, 3, n), rng.integers(0, 2, n).astype(bool), rng.uniform(0.0, 1e-13, n)
        p[np.arange(n), axis] = np.where(high, size[axis] + push, -push)
        corners = np.array([[i, j, k] for i in (0, 1) for j in (0, 1) for k in (0, 1)], float) * size
        return np.vstack([corners, p])
    if kind.startswith("capped ball"):
        s = rng.normal(size=(3 * n, 3))
        s = 1.3 * s / np.linalg.norm(s, axis=1)[:, None]
        s = s[(np.abs(s) <= 1).all(1)][: n // 6]
        b = rng.uniform(-1.0, 1.0, (4 * n, 3))
        b[np.arange(len(b)), rng.integers(0, 3, len(b))] = rng.choice([-1.0, 1.0], len(b))
        pts = np.vstack([s, b[(b**2).sum(1) <= 1.69][: n - len(s)]])
        if kind == "capped ball turned":
            from scipy.spatial.transform import Rotation

            pts = Rotation.from_euler("zyx", [20, 10, 5], degrees=True).apply(pts)
        return pts
    if kind.startswith("tube"):
        corners = np.array([[i, j, k] for i in (0, 1) for j in (0, 1) for k in (0, 1)], float)
        axis, side = rng.integers(0, 3, n), rng.integers(0, 2, (n, 2)).astype(float)
        along, push = rng.uniform(0.0, 1.0, n), rng.uniform(0.0, 1e-13, n)
        p = np.empty((n, 3))
        for a in range(3):
            m = axis == a
            p[m, a] = along[m]
            for j, b in enumerate(c for c in range(3) if c != a):
                p[m, b] = side[m, j] + np.where(side[m, j] > 0, 1.0, -1.0) * push[m]
        pts = np.vstack([corners, p])
        if kind == "tube turned":
            from scipy.spatial.transform import Rotation

            pts = Rotation.from_euler("zyx", [20, 10, 5], degrees=True).apply(pts)
        return pts
    return geodesic_sphere(2 * n)[0]  # a mesh's vertices, in its order


def _hull(kind, n):
    def ours(s):
        import orvanta as o

        pts = hull_points(kind, s[n] if isinstance(n, str) else n)
        return (lambda: o.convex_hull(pts)), (lambda m: len(m))

    def scipy(s):
        from scipy.spatial import ConvexHull

        pts = hull_points(kind, s[n] if isinstance(n, str) else n)
        return (lambda: ConvexHull(pts)), (lambda h: len(h.vertices))

    return {"ours": ours, "scipy": scipy}


def _mesh_construction():
    def ours(s):
        from orvanta import Mesh

        v, f = geodesic_sphere(s["mesh"], radius=10.0)
        return (lambda: Mesh(v, f)), (lambda m: m.is_closed)

    def trimesh(s):
        import trimesh as tm

        v, f = geodesic_sphere(s["mesh"], radius=10.0)

        def run():
            m = tm.Trimesh(v, f, process=True)
            m.is_watertight
            return m
        return run, (lambda m: m.is_watertight)

    return {"ours": ours, "trimesh": trimesh}


ROWS = {
    "union": _union(),
    "convex_hull box": _hull("box", "box"),
    "convex_hull sphere 5,000": _hull("sphere", 5_000),
    "convex_hull sphere 40,000": _hull("sphere", 40_000),
    **{f"convex_hull {kind} {n:,}": _hull(kind, n)
       for kind in ("sphere", "mesh", "dented", "dented7", "box", "slab")
       for n in (100_000, 1_000_000, 3_000_000)},
    "convex_hull dented 300,000": _hull("dented", 300_000),
    "convex_hull dented 600,000": _hull("dented", 600_000),
    **{f"convex_hull {kind} {n:,}": _hull(kind, n) for kind in ("tube", "tube turned") for n in (100_000, 300_000)},
    "convex_hull faces 100,000": _hull("faces", 100_000),
    **{f"convex_hull edges {n:,}": _hull("edges", n) for n in (100_000, 400_000, 1_600_000)},
    **{f"convex_hull {kind} 120,000": _hull(kind, 120_000) for kind in ("capped ball", "capped ball turned")},
    "convex_hull shell 2,600,000": _hull("shell", 2_600_000),
    "Mesh(v, f)": _mesh_construction(),
}
PEER_MODULE = {"manifold3d": "manifold3d", "vtk": "vtk", "scipy": "scipy", "trimesh": "trimesh"}


# ---------------------------------------------------------------- pinned runs


def worker(row, side, sizes_json):
    s = json.loads(sizes_json)
    run, answer = ROWS[row][side](s)
    m = twice_measured(run, answer)
    print(json.dumps({"seconds": m["seconds"], "cpu": m["cpu"], "peak_mb": m["peak_mb"], "answer": m["check"]}))


def pinned(threads, row, side, s):
    cores = sorted(os.sched_getaffinity(0))[:threads]
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    out = subprocess.run([sys.executable, __file__, "--worker", row, side, json.dumps(s)], check=True, env=env,
                         capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, cores)).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(*sys.argv[2:5])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="about a tenth of the full sizes")
    parser.add_argument("--triangles", type=int, default=None, help="triangles per sphere of the union")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cores", default="1,4", help="comma-separated core counts")
    parser.add_argument("--rows", default="", help="only the rows whose name holds this text")
    parser.add_argument("--vtk", action="store_true", help="also VTK's boolean filter on the union row")
    args = parser.parse_args()
    s = sizes(args.small)
    if args.triangles:
        s["triangles"] = args.triangles
    cores = [int(c) for c in args.cores.split(",")]
    rows = [r for r in ROWS if args.rows in r]
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"sizes {s}; {args.repeat} runs each; load average {' '.join(load)} on {os.cpu_count()} cores", flush=True)
    for row in rows:
        sides = [side for side in ROWS[row] if side == "ours" or (installed(PEER_MODULE[side])
                                                                   and (side != "vtk" or args.vtk))]
        for threads in cores:
            runs = {side: [] for side in sides}
            for _ in range(args.repeat):
                for side in sides:  # interleaved: ours, then each peer, then again
                    runs[side].append(pinned(threads, row, side, s))
            t = {side: statistics.median(r["seconds"] for r in runs[side]) for side in sides}
            c = {side: statistics.median(r["cpu"] for r in runs[side]) for side in sides}
            m = {side: statistics.median(r["peak_mb"] for r in runs[side]) for side in sides}
            line = (f"{row:<27} {threads} core{'s' if threads > 1 else ' '}: ours {t['ours']:7.3f} s"
                    f" (cpu {c['ours']:7.3f}) {m['ours']:6.0f} MB")
            for side in sides[1:]:
                line += (f" | {side} {t[side]:7.3f} s (cpu {c[side]:7.3f}) ratio {t['ours'] / t[side]:5.2f}"
                         f" memory {m[side]:.0f} MB ({m['ours'] / max(m[side], 1.0):.2f})")
                theirs = runs[side][0]["answer"]
                if theirs is not None and theirs != runs["ours"][0]["answer"]:
                    line += f" answers differ: {runs['ours'][0]['answer']} vs {theirs}"
            missing = [p for p in ROWS[row] if p not in sides and (p != "vtk" or args.vtk)]
            if missing:
                line += " | not installed: " + ", ".join(missing)
            print(line, flush=True)


if __name__ == "__main__":
    main()
