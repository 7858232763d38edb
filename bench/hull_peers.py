"""Convex hulls of thin and ordinary clouds against scipy: vertices, the farthest point left out, time on 1 and 4 cores.

One row a cloud:

- `vertices`: ours / scipy's (`refused` where scipy's qhull refuses the cloud);
- `out (tau)`: the farthest point of the cloud from our hull, in tolerances (1e-9 of the cloud's extent
  from its point of least x), decided exactly (tests/python/_hull_measure.py) over every scipy vertex
  that our hull lacks, or every point where scipy refuses the cloud: by convexity the farthest point is a
  vertex of the cloud's hull;
- `1 core`, `4 cores`: our time / scipy's, each the median of up to `--repeat` runs (fewer once a side
  has taken `--budget` seconds), ours and scipy alternating in one process pinned to the first 1 or 4
  cores from its start; `us/pt` is our time per point on one core. A row whose hull differs between
  the core counts is marked `differs`.

The clouds:

- thin bodies: a flat square with a point 2.5 m beyond an edge (as is and turned), drill-hole collars on
  a turned plane with 12 points 1 to 10 tolerances above it (seeds 200-239, at the origin and at survey
  coordinates), lifted planes of other shapes, a rim of two circles of radius 500 m a few tolerances
  apart, the rim with two apexes 1e-4 above and below, a double cone, rods 1000 m long and 5e-5 across
  (square section at survey coordinates, round), thin turned slabs 1.5e-6 to 1e-2 thick, a lens;
- thin-edged clouds at the origin: a flat double cone (a rim with points on its sides) at three sizes, points
  on a turned box's edges, on a square rod's long edges, nearly flat ground, lenses 5e-4 and 2e-5 thick, and
  a double cone 1e-3 high at survey coordinates;
- flat-sided clouds: rotated block models at ten angles, a turned grid, boxes with points within 1e-13
  of their edges or faces, a cube's edges without its corners, a tilted prism;
- ordinary clouds: uniform in a cube and a ball, a slab, a 10 cm cloud at survey coordinates;
- the hull rows of bench/mesh_boolean_peers.py: a box, a sphere, a mesh's vertices, dented bodies, a
  slab, a noisy shell, edge-crowded cubes, a box with points on its faces, a capped ball.

    .venv/bin/python bench/hull_peers.py                  # every row, about 5 minutes
    .venv/bin/python bench/hull_peers.py --quick          # smaller clouds, fewer seeds and angles
    .venv/bin/python bench/hull_peers.py --rows rod       # only the rows whose name holds "rod"
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))
from _common import child_pinned  # noqa: E402


def rows(quick):
    """{name: (points, make)}: make() gives the cloud."""
    import _hull_measure as hm
    from mesh_boolean_peers import hull_points
    from test_point_surfaces import _flat_sided

    q = (lambda full, small: small) if quick else (lambda full, small: full)  # noqa: E731
    out = {}

    def add(name, make):
        out[name] = make

    add("square, point 2.5 m out", lambda: hm.square_with_a_point_beyond(False))
    add("square, point 2.5 m out, turned", lambda: hm.square_with_a_point_beyond(True))
    n = q(30_000, 10_000)
    for seed in q([200, 203, 208, 216, 229, 235], [208, 216]):
        add(f"collars {seed}", lambda seed=seed: hm.lifted_plane(seed, n=n))
        add(f"collars {seed} survey", lambda seed=seed: hm.lifted_plane(seed, n=n, at=hm.SURVEY))
    for seed, lifted, size in ((1, 1, (1500.0, 900.0)), (3, 40, (1500.0, 900.0)), (4, 12, (5000.0, 50.0)),
                               (5, 200, (1000.0, 1000.0))):
        add(f"lifted plane {lifted} up {size[0]:.0f}x{size[1]:.0f}",
            lambda seed=seed, lifted=lifted, size=size: hm.lifted_plane(seed, n=n, lifted=lifted, size=size,
                                                                        at=hm.SURVEY))
    add("rim of two circles", lambda: hm.two_circles(2000))
    add("rim with two apexes", lambda: hm.rim_with_apexes(q(5000, 2000), seed=2))
    add("double cone", lambda: hm.double_cone(q(40_000, 10_000), seed=2))
    add("square rod survey", lambda: hm.square_rod(q(40_000, 10_000)))
    add("round rod", lambda: hm.round_rod(q(40_000, 10_000), seed=3))
    add("round rod survey", lambda: hm.round_rod(q(40_000, 10_000), seed=3, at=hm.SURVEY))
    for thickness in q([1.5e-6, 5e-6, 3e-5, 1e-3, 1e-2], [1.5e-6, 1e-3]):
        for at, where in ((0.0, ""), (hm.SURVEY, " survey")):
            add(f"thin slab {thickness:g}{where}",
                lambda thickness=thickness, at=at: hm.thin_slab(thickness, n=q(100_000, 20_000), at=at))
    add("lens survey", lambda: hm.lens(n=q(100_000, 20_000)))
    # The thin-edged clouds at the origin, and the cone whose time grew with the square of its points.
    for n_cone in q([5000, 20_000, 40_000], [5000]):
        add(f"flat cone {n_cone}", lambda n_cone=n_cone: hm.flat_cone(n_cone))
    add("box edges 40k", lambda: hm.box_edges(q(40_000, 10_000)))
    add("box edges 40k survey", lambda: hm.box_edges(q(40_000, 10_000), at=hm.SURVEY))
    add("rod edges", lambda: hm.rod_edges(q(20_000, 5000)))
    add("terrain", lambda: hm.terrain(q(250_000, 50_000)))
    add("lens 5e-4", lambda: hm.lens(n=q(200_000, 20_000), at=0.0, thickness=5e-4))
    add("lens 2e-5", lambda: hm.lens(n=q(200_000, 20_000), at=0.0, thickness=2e-5))
    add("double cone 1e-3 survey", lambda: hm.double_cone(q(60_000, 10_000), height=1e-3, seed=2) + hm.SURVEY)
    for angle in q([3, 15, 22.5, 30, 33.3, 45, 52, 60, 71, 85], [15, 33.3]):
        add(f"block model {angle}", lambda angle=angle: _flat_sided(f"block model {angle}")[0])
    for name in ("turned grid", "box edges", "box edges turned", "box faces", "box faces turned", "tilted prism"):
        add(name, lambda name=name: _flat_sided(name)[0])

    def ordinary(shape):
        r = np.random.default_rng(1)
        pts = r.uniform(-1, 1, (q(100_000, 20_000), 3))
        if shape == "ball":
            return pts[(pts ** 2).sum(1) <= 1]
        if shape == "slab":
            return pts * [100.0, 50.0, 0.5] + [5e5, 7e6, 300.0]
        if shape == "10 cm far out":
            return r.uniform(0, 0.1, pts.shape) + hm.SURVEY
        return pts

    for shape in ("cube", "ball", "slab", "10 cm far out"):
        add(shape, lambda shape=shape: ordinary(shape))
    m = q(100_000, 20_000)
    for kind in ("box", "sphere", "mesh", "dented", "dented7", "slab", "shell", "tube", "tube turned", "edges", "faces",
                 "capped ball", "capped ball turned"):
        add(f"bench {kind}", lambda kind=kind: hull_points(kind, m))
    return out


def worker(a):
    import orvanta as o
    from scipy.spatial import ConvexHull, QhullError

    pts = rows(a.quick)[a.worker_row]()
    sides = {"ours": lambda: o.convex_hull(pts), "scipy": lambda: ConvexHull(pts)}
    o.convex_hull(np.random.default_rng(0).uniform(0, 1, (1000, 3)))  # workers started
    times = {side: [] for side in sides}
    spent = {side: 0.0 for side in sides}
    result = {}
    for _ in range(a.repeat):
        for side, run in sides.items():
            if times[side] and spent[side] > a.budget:
                continue
            start = time.perf_counter()
            try:
                out = run()
            except QhullError:
                out = None
            times[side].append(time.perf_counter() - start)
            spent[side] += times[side][-1]
            result.setdefault(side, out)
    m = result["ours"]
    digest = hashlib.sha1(m.coords.tobytes() + m.triangles.tobytes()).hexdigest()
    print(json.dumps({"ours": statistics.median(times["ours"]), "scipy": statistics.median(times["scipy"]),
                      "points": len(pts), "digest": digest}))


def pinned(threads, row, a):
    args = [sys.executable, os.path.abspath(__file__), "--worker-row", row, "--repeat", str(a.repeat), "--budget",
            str(a.budget)] + (["--quick"] if a.quick else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True, **child_pinned(threads)).stdout
    return json.loads(out.strip().splitlines()[-1])


def measured(pts):
    """Our hull's vertex count and the farthest point it leaves out in tolerances; scipy's count."""
    import orvanta as o
    import _hull_measure as hm

    m = o.convex_hull(pts)
    far, count = hm.farthest_left_out(pts, m)
    return len(m.coords), count, far


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller clouds, fewer seeds, angles and thicknesses")
    parser.add_argument("--rows", default="", help="only the rows whose name holds this text")
    parser.add_argument("--repeat", type=int, default=5, help="runs of each side at most")
    parser.add_argument("--budget", type=float, default=1.0, help="seconds after which a side is not run again")
    parser.add_argument("--cores", default="1,4", help="comma-separated core counts")
    parser.add_argument("--worker-row", default=None, help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.worker_row is not None:
        worker(a)
        return
    cores = [int(c) for c in a.cores.split(",")]
    table = rows(a.quick)
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"{'quick' if a.quick else 'full'} run; up to {a.repeat} runs each; load average {load} on "
          f"{os.cpu_count()} cores; ratio = our time / scipy's", flush=True)
    head = f"{'cloud':<36} {'points':>8} {'vertices':>13} {'out (tau)':>10} {'us/pt':>7}"
    print(head + "".join(f" {c} core{'s' if c > 1 else ' '}: ours/scipy (s)      " for c in cores), flush=True)
    start = time.perf_counter()
    for name, make in table.items():
        if a.rows not in name:
            continue
        runs = {c: pinned(c, name, a) for c in cores}
        ours, peer, far = measured(make())
        first = runs[cores[0]]
        line = (f"{name:<36} {first['points']:>8} {ours:>6}/{peer if peer is not None else 'refused':<6}"
                f" {far:>10.4g} {first['ours'] / first['points'] * 1e6:>7.2f}")
        for c in cores:
            r = runs[c]
            line += f" {r['ours'] / r['scipy']:>8.2f} ({r['ours']:7.3f}/{r['scipy']:7.3f})"
        if len({r["digest"] for r in runs.values()}) > 1:
            line += " differs"
        print(line, flush=True)
    print(f"{time.perf_counter() - start:.0f} s in all")


if __name__ == "__main__":
    main()
