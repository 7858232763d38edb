"""Ordinary kriging with a unique neighbourhood: the engine against pykrige and gstools.

Every target is kriged from every sample, estimates and variances, in 2-D (pykrige's OrdinaryKriging is
2-D; our samples and targets get z = 0): samples uniform in a 1000 x 1000 square, values a smooth field
plus noise, nugget 0.1 plus a spherical structure of sill 0.9 and range 300; targets a regular grid
over the square, in grid order.

- ours: _Estimator("ordinary", Search(radius past every sample, max_samples = all)).predict(targets,
  return_variance=True); each worker factors the one system once and solves the targets' right-hand
  sides in batches. On 1 thread and on all threads.
- pykrige: OrdinaryKriging(...).execute("points", backend="vectorized"): one inverse, then matrix
  products over all targets at once. Its constructor is not timed.
- gstools: krige.Ordinary(model, samples, values, exact=True, pseudo_inv=False) called on all targets
  with return_var=True (its own chunked global kriging). The constructor is not timed.

Each thread count runs in a child pinned to that many cores (BLAS threads included). Sample counts
155, 1,000 and 5,000; targets 100,000 for 155 samples and fewer for the larger systems (the
per-target work grows with the square of the sample count; pykrige holds targets x samples arrays),
so that one run takes a few minutes; times are per target.

    .venv/bin/python bench/unique_bench.py
    .venv/bin/python bench/unique_bench.py --targets 100000 100000 100000   # the full problem
"""
import argparse
import json
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import MISSING, all_threads, installed, median_time, run_worker  # noqa: E402

NUGGET, SILL, RANGE = 0.1, 0.9, 300.0
SAMPLES = (155, 1000, 5000)


def problem(n_samples, n_targets):
    rng = np.random.default_rng(n_samples)
    pts = rng.uniform(0, 1000, (n_samples, 2))
    vals = np.sin(pts[:, 0] / 150) + np.cos(pts[:, 1] / 90) + rng.normal(0, 0.2, n_samples)
    side = max(1, int(round(np.sqrt(n_targets))))
    g = (np.arange(side) + 0.5) * 1000 / side
    gx, gy = np.meshgrid(g, g)
    return pts, vals, np.column_stack([gx.ravel(), gy.ravel()])


def time_ours(pts, vals, targets, repeat):
    from orvanta import Search, Structure, Variogram, _Estimator

    z = np.zeros((len(pts), 1))
    search = Search(1e7, max_samples=len(pts), min_samples=1)
    est = _Estimator("ordinary", search, Variogram([Structure("spherical", SILL, RANGE)], nugget=NUGGET))
    est = est.fit(np.hstack([pts, z]), vals)
    t3 = np.column_stack([targets, np.zeros(len(targets))])
    out = []

    def run():
        out[:] = est.predict(t3, return_variance=True)

    return median_time(run, repeat) / len(targets), out


def time_pykrige(pts, vals, targets, repeat):
    from pykrige.ok import OrdinaryKriging

    ok = OrdinaryKriging(pts[:, 0], pts[:, 1], vals, variogram_model="spherical",
                         variogram_parameters={"psill": SILL, "range": RANGE, "nugget": NUGGET})
    out = []

    def run():
        e, s = ok.execute("points", targets[:, 0], targets[:, 1], backend="vectorized")
        out[:] = [np.asarray(e), np.asarray(s)]

    return median_time(run, repeat) / len(targets), out


def time_gstools(pts, vals, targets, repeat):
    import gstools as gs

    model = gs.Spherical(dim=2, var=SILL, len_scale=RANGE, nugget=NUGGET)
    krige = gs.krige.Ordinary(model, pts.T, vals, exact=True, pseudo_inv=False)
    out = []

    def run():
        e, s = krige(targets.T, return_var=True)
        out[:] = [np.asarray(e), np.asarray(s)]

    return median_time(run, repeat) / len(targets), out


def worker(threads, args):
    warnings.simplefilter("ignore")
    result = {}
    for n, n_targets in zip(SAMPLES, args.targets):
        pts, vals, targets = problem(n, n_targets)
        repeat = 3 if n <= 1000 else 1
        per, ours = time_ours(pts, vals, targets, repeat)
        row = {"ours": per, "targets": len(targets)}
        for name, fn in (("pykrige", time_pykrige), ("gstools", time_gstools)):
            if installed(name):
                per_peer, theirs = fn(pts, vals, targets, repeat)
                diff = max(float(np.max(np.abs(ours[k] - theirs[k]))) for k in (0, 1))
                row[name] = (per_peer, diff)
        result[n] = row
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--targets", type=int, nargs=3, default=[100_000, 10_000, 2_000],
                        help="targets for 155, 1,000 and 5,000 samples (100,000, 10,000, 2,000)")
    parser.add_argument("--worker", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args)
        return
    all_t = all_threads()
    counts = [1] + ([all_t] if all_t > 1 else [])
    runs = {t: run_worker(__file__, t, "--targets", *args.targets) for t in counts}
    print("ordinary kriging, unique neighbourhood, estimates and variances; us per target; "
          "peer/ours > 1: we are faster")
    for name in ("pykrige", "gstools"):
        if not installed(name):
            print(f"  {name}: {MISSING}")
    print(f"  {'samples':>7} {'targets':>8} {'threads':>7} {'ours':>9} {'pykrige':>9} {'ratio':>7} {'gstools':>9} "
          f"{'ratio':>7}   max |diff| est/var")
    for n in SAMPLES:
        for t in counts:
            row = runs[t][str(n)]
            line = f"  {n:>7} {row['targets']:>8} {t:>7} {row['ours'] * 1e6:>9.2f}"
            diffs = []
            for name in ("pykrige", "gstools"):
                if name in row:
                    per, diff = row[name]
                    line += f" {per * 1e6:>9.2f} {per / row['ours']:>6.1f}x"
                    diffs.append(f"{name} {diff:.1e}")
            print(line + "   " + ", ".join(diffs))
        if len(counts) > 1:
            one, many = runs[1][str(n)], runs[counts[-1]][str(n)]
            print(f"          ours {counts[-1]} threads against the peers on 1 thread: " + ", ".join(
                f"{name} {one[name][0] / many['ours']:.1f}x" for name in ("pykrige", "gstools") if name in one))


if __name__ == "__main__":
    main()
