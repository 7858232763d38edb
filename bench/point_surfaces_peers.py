"""Hulls, plan surfaces, their residuals and unfolding, against scipy where it has the same operation.

Each measurement is the median of a few repeats, ours and the peer's in the same process:

- `convex_hull` of `--hull-points` uniform points in a cube against scipy's `ConvexHull`;
- `_tin` of `--tin-points` uniform plan points against scipy's `Delaunay`;
- `_tin_residuals` of `--residual-points` points, and `Unfold.transform` of `--unfold-points` points
  between two undulating walls with a reference surface: points per second on 1 core and on all cores
  (no peer has these operations).

    .venv/bin/python bench/point_surfaces_peers.py          # 10^6, 10^6, 10^5 and 10^6 points
    .venv/bin/python bench/point_surfaces_peers.py --hull-points 100000 --tin-points 100000
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads, median_time, run_worker  # noqa: E402


def walls(k=200):
    import orvanta as o

    g = np.linspace(0, 1000, k + 1)
    x, y = np.meshgrid(g, g)
    z = 30 * np.sin(x.ravel() / 90) + 0.05 * y.ravel()
    v = np.column_stack([x.ravel(), y.ravel(), z])
    a = (np.arange(k)[:, None] * (k + 1) + np.arange(k)[None, :]).ravel()
    t = np.vstack([np.column_stack([a, a + 1, a + k + 2]), np.column_stack([a, a + k + 2, a + k + 1])])
    return o.Mesh(v, t), o.Mesh(v + [0, 0, 40], t)


def worker(a):
    import orvanta as o
    from scipy.spatial import ConvexHull, Delaunay

    rng = np.random.default_rng(1)
    out = {}
    if a.peers:
        cube = rng.uniform(0, 1, (a.hull_points, 3))
        out["convex_hull"] = (median_time(lambda: o.convex_hull(cube), a.repeat),
                              median_time(lambda: ConvexHull(cube), a.repeat))
        plan = rng.uniform(0, 1000, (a.tin_points, 3))
        out["_tin"] = (median_time(lambda: o._tin(plan), a.repeat),
                       median_time(lambda: Delaunay(plan[:, :2]), a.repeat))
    res = rng.uniform(0, 1000, (a.residual_points, 3))
    out["_tin_residuals"] = a.residual_points / median_time(lambda: o._tin_residuals(res), a.repeat)
    u = o.Unfold(*walls(), reference="footwall")
    pts = rng.uniform([0, 0, 0], [1000, 1000, 100], (a.unfold_points, 3))
    out["Unfold.transform"] = a.unfold_points / median_time(lambda: u.transform(pts), a.repeat)
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hull-points", type=int, default=1_000_000)
    parser.add_argument("--tin-points", type=int, default=1_000_000)
    parser.add_argument("--residual-points", type=int, default=100_000)
    parser.add_argument("--unfold-points", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--peers", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--worker", type=int, default=None, help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.worker is not None:
        worker(a)
        return
    threads = a.threads or all_threads()
    args = ["--hull-points", a.hull_points, "--tin-points", a.tin_points, "--residual-points", a.residual_points,
            "--unfold-points", a.unfold_points, "--repeat", a.repeat]
    many = run_worker(os.path.abspath(__file__), threads, *args)
    one = run_worker(os.path.abspath(__file__), 1, *args, "--peers", 0)
    print(f"{threads} threads; hull {a.hull_points}, tin {a.tin_points} points")
    for name in ("convex_hull", "_tin"):
        ours, peer = many[name]
        print(f"{name:18s} orvanta {ours * 1e3:9.1f} ms   scipy {peer * 1e3:9.1f} ms   ratio {peer / ours:6.2f}x")
    for name, n in (("_tin_residuals", a.residual_points), ("Unfold.transform", a.unfold_points)):
        print(f"{name:18s} {n} points: {one[name]:12.0f} points/s on 1 core, {many[name]:12.0f} on {threads} "
              f"(x{many[name] / one[name]:.2f})")


if __name__ == "__main__":
    main()
