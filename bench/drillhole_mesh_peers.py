"""`Drillholes.mesh_intervals` against trimesh's `contains` at the same sample depths.

Holes are inclined straight lines through a closed icosphere of about 10^5 triangles (subdivision 6
gives 81,920). Ours samples every `--step` down each hole and bisects each crossing to 0.01; the peer
answers inside or outside at the sample points alone, so it does strictly less work. Setup (our inside
structure at construction, trimesh's ray index on a first small query) is left out of both timings.
trimesh's ray test costs milliseconds per point without embree, so it is timed on `--peer-points`
random sample points and scaled to all of them; the scaling is printed.

    .venv/bin/python bench/drillhole_mesh_peers.py                     # 5,000 holes, subdivision 6
    .venv/bin/python bench/drillhole_mesh_peers.py --holes 500 --threads 1
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads, median_time  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--holes", type=int, default=5000)
    parser.add_argument("--subdivisions", type=int, default=6)
    parser.add_argument("--length", type=float, default=200.0)
    parser.add_argument("--step", type=float, default=1.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--peer-points", type=int, default=2000)
    parser.add_argument("--threads", type=int, default=all_threads())
    a = parser.parse_args()
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: a.threads])

    import trimesh
    import orvanta as o

    sphere = trimesh.creation.icosphere(subdivisions=a.subdivisions, radius=80.0)
    mesh = o.Mesh(sphere.vertices, sphere.faces)
    rng = np.random.default_rng(5)
    n = a.holes
    ids = np.array([f"H{i:05d}" for i in range(n)], object)
    collar = {"HOLE_ID": ids, "X": rng.uniform(-90, 90, n), "Y": rng.uniform(-90, 90, n), "Z": np.full(n, 100.0)}
    survey = {"HOLE_ID": ids, "DEPTH": np.zeros(n), "AZIMUTH": rng.uniform(0, 360, n), "DIP": rng.uniform(60, 90, n)}
    iv = {"HOLE_ID": ids, "FROM": np.zeros(n), "TO": np.full(n, a.length)}
    holes = o.Drillholes(collar, survey, iv)

    depths = np.r_[np.arange(0.0, a.length, a.step), a.length]
    pts = holes.at(np.repeat(ids, len(depths)).tolist(), np.tile(depths, n))
    sphere.contains(pts[:10])  # builds trimesh's ray index

    ours = median_time(lambda: holes.mesh_intervals(mesh, step=a.step, tolerance=0.01), a.repeat)
    subset = pts[rng.choice(len(pts), min(a.peer_points, len(pts)), replace=False)]
    peer = median_time(lambda: sphere.contains(subset), 1) * len(pts) / len(subset)
    print(f"{a.threads} threads; {n} holes of {a.length:g} sampled every {a.step:g} ({len(pts)} points), "
          f"{len(sphere.faces)} triangles; trimesh timed on {len(subset)} points and scaled")
    print(f"mesh_intervals   orvanta {ours * 1e3:9.1f} ms   trimesh.contains {peer * 1e3:9.1f} ms   "
          f"ratio {peer / ours:6.2f}x")


if __name__ == "__main__":
    main()
