"""SGS on the shared multigrid path against the random path, on one regular block model.

Each path runs in a child process of its own, so that its peak resident memory is its own: the
script prints the wall time of `SGS.simulate` on either path, their ratio, and the shared path's peak
RSS next to the memory plan it was sized by (bytes per node: 32 fixed, 12 per cutoff, 8 per kept
realization, 8 per realization with quantiles, 4 per realization in flight).

    .venv/bin/python bench/sgs_paths.py                          # 200 x 200 x 50 blocks, n = 100
    .venv/bin/python bench/sgs_paths.py --nx 100 --ny 100 --nz 20 --n 20
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np


def child(a):
    import orvanta as o

    rng = np.random.default_rng(1)
    size = (5.0, 5.0, 2.0)
    extent = np.array([a.nx * size[0], a.ny * size[1], a.nz * size[2]])
    xyz = rng.uniform(0, 1, (a.samples, 3)) * extent
    values = np.sin(xyz[:, 0] / 80) + np.cos(xyz[:, 1] / 60) + 0.3 * rng.normal(size=a.samples)
    model = o.BlockModel((0, 0, 0), size, (a.nx, a.ny, a.nz))
    vario = o.Variogram([o.Structure("spherical", 0.9, 120.0)], nugget=0.1, ratios=(1.0, 0.3))
    sgs = o.SGS(vario, o.Search(80.0, max_samples=16)).fit(xyz, values)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    start = time.perf_counter()
    summary = sgs.simulate(model, n=a.n, seed=3, cutoffs=[0.5, 1.0], path=a.path)
    elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"time": elapsed, "peak": peak, "before": before, "mean": float(np.mean(summary.mean))}))


def run(a, path, n):
    args = [sys.executable, __file__, "--child", "--path", path, "--nx", str(a.nx), "--ny", str(a.ny), "--nz",
            str(a.nz), "--n", str(n), "--samples", str(a.samples)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nx", type=int, default=200)
    p.add_argument("--ny", type=int, default=200)
    p.add_argument("--nz", type=int, default=50)
    p.add_argument("--n", type=int, default=100)
    p.add_argument("--samples", type=int, default=2000)
    p.add_argument("--random-n", type=int, default=None,
                   help="realizations of the random path (default n); its time is scaled to n")
    p.add_argument("--path", default="shared")
    p.add_argument("--child", action="store_true")
    a = p.parse_args()
    if a.child:
        child(a)
        return
    nodes = a.nx * a.ny * a.nz
    import orvanta._memory

    budget = 7 * (orvanta._memory.available() // 10)
    fixed = nodes * (32 + 12 * 2)
    batch = max(1, min((budget - fixed) // (4 * nodes), a.n))
    plan = fixed + 4 * nodes * batch
    print(f"SGS {a.nx} x {a.ny} x {a.nz} = {nodes} nodes, n = {a.n}, {a.samples} samples, "
          f"{len(os.sched_getaffinity(0))} threads")
    shared = run(a, "shared", a.n)
    random_n = a.random_n or a.n
    random = run(a, "random", random_n)
    random_time = random["time"] * a.n / random_n
    print(f"  shared path  {shared['time']:9.2f} s   peak RSS {shared['peak'] / 1e9:6.2f} GB, "
          f"{(shared['peak'] - shared['before']) / 1e9:.2f} GB above the fitted model "
          f"(plan {plan / 1e9:.2f} GB, batch {batch})")
    scaled = "" if random_n == a.n else f" (measured {random['time']:.2f} s for n = {random_n}, scaled to n)"
    print(f"  random path  {random_time:9.2f} s   peak RSS {random['peak'] / 1e9:6.2f} GB{scaled}")
    print(f"  random / shared time ratio {random_time / shared['time']:.2f}")


if __name__ == "__main__":
    main()
