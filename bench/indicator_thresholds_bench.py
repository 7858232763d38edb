"""`MultipleIndicatorKriging.predict` with one variogram per threshold in a unique neighbourhood, against
the floor of the same work: one `_Estimator("ordinary")` predict per threshold on that search, and the
same call with one shared variogram. Each side runs in a child pinned to 1 and to 4 cores.

    .venv/bin/python bench/indicator_thresholds_bench.py                 # 155 samples, 86 x 86 targets
    .venv/bin/python bench/indicator_thresholds_bench.py --repeat 9
"""
import argparse
import json
import os
import statistics
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import median_time, run_worker  # noqa: E402

THRESHOLDS = 5


def setup():
    import orvanta as ov

    rng = np.random.default_rng(41)
    xy = rng.uniform(0, 1000, (155, 2))
    values = np.exp(np.sin(xy[:, 0] / 150) + 0.5 * rng.normal(size=len(xy)))
    g = np.linspace(5, 995, 86)
    gx, gy = np.meshgrid(g, g)
    targets = np.column_stack([gx.ravel(), gy.ravel()])
    thresholds = list(np.quantile(values, np.linspace(0.15, 0.85, THRESHOLDS)))
    variograms = [ov.Variogram([ov.Structure("spherical", 0.8, 200.0 + 60.0 * k)], nugget=0.2)
                  for k in range(THRESHOLDS)]
    search = ov.Search(1e5, max_samples=1000)  # every sample at every target
    return ov, xy, values, targets, thresholds, variograms, search


def worker(repeat):
    ov, xy, values, targets, thresholds, variograms, search = setup()
    per = ov.MultipleIndicatorKriging(variograms, search, thresholds)
    shared = ov.MultipleIndicatorKriging(variograms[THRESHOLDS // 2], search, thresholds)
    per.fit(xy, values)
    shared.fit(xy, values)
    ordinary = [ov._Estimator("ordinary", search, v).fit(xy, (values <= t).astype(float))
                for v, t in zip(variograms, thresholds)]
    runs = {
        "per_threshold": lambda: per.predict(targets),
        "shared": lambda: shared.predict(targets),
        "ordinary_x5": lambda: [e.predict(targets) for e in ordinary],
    }
    for fn in runs.values():
        fn()
    # Interleaved, so that a change of load on a shared machine falls on every side alike.
    times = {name: [] for name in runs}
    for _ in range(repeat):
        for name, fn in runs.items():
            times[name].append(median_time(fn, 1))
    print(json.dumps({name: statistics.median(t) for name, t in times.items()}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--worker", type=int)
    args = parser.parse_args()
    if args.worker:
        worker(args.repeat)
        return
    for cores in (1, 4):
        r = run_worker(os.path.abspath(__file__), cores, "--repeat", args.repeat)
        print(f"MultipleIndicatorKriging.predict, 155 samples, 7396 targets, {THRESHOLDS} variograms, "
              f"{cores} core(s): {r['per_threshold']:.4f} s; floor {THRESHOLDS} x _Estimator('ordinary') "
              f"{r['ordinary_x5']:.4f} s, ratio {r['per_threshold'] / r['ordinary_x5']:.2f}; "
              f"one shared variogram {r['shared']:.4f} s, ratio {r['per_threshold'] / r['shared']:.2f}")


if __name__ == "__main__":
    main()
