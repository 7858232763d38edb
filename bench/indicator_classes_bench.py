"""Class layer against engine for `MultipleIndicatorKriging` and `MultigaussianKriging` predict, in one run.

The layer's only work that grows with the targets is reading their coordinates (the engine's columns
move into the `IndicatorSummary` without a copy); it is timed as the same read of the same array into
a `PointSet`. As a bound, the call is also timed on an estimator fitted with one far sample, where the
engine still runs one empty search per target.

    .venv/bin/python bench/indicator_classes_bench.py                  # 10^6 targets
    .venv/bin/python bench/indicator_classes_bench.py --scale 0.1      # 10^5 targets
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import median_time  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    import orvanta as ov

    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 1000, (5000, 2))
    values = np.exp(np.sin(xy[:, 0] / 90) + 0.4 * rng.normal(size=len(xy)))
    n = int(10**6 * args.scale)
    targets = rng.uniform(0, 1000, (n, 2))
    pad = np.column_stack([targets, np.zeros(n)])
    vario = ov.Variogram([ov.Structure("spherical", 0.9, 150.0)], nugget=0.1)
    search = ov.Search(60.0, max_samples=12)
    estimators = {
        "MultipleIndicatorKriging": ov.MultipleIndicatorKriging(vario, search,
                                                               list(np.quantile(values, [0.25, 0.5, 0.75]))),
        "MultigaussianKriging": ov.MultigaussianKriging(vario, search),
    }
    read = median_time(lambda: ov.PointSet(pad), 3)
    for name, est in estimators.items():
        est.fit(xy, values)
        full = median_time(lambda: est.predict(targets, cutoffs=[1.0], quantiles=[0.5]), 3)
        est.fit(np.array([[1e7, 1e7]]), np.array([1.0]))
        bound = median_time(lambda: est.predict(targets, cutoffs=[1.0], quantiles=[0.5]), 3)
        engine = full - read
        print(f"{name}.predict n={n}: call {full:.3f} s, layer {read:.3f} s, engine {engine:.3f} s, "
              f"layer/engine ratio {read / engine:.3f} (bound with empty searches {bound / (full - bound):.3f})")


if __name__ == "__main__":
    main()
