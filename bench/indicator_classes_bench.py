"""Class layer against engine for `MultipleIndicatorKriging` and `MultigaussianKriging` predict, in one run.

The layer's part of a call (reading the targets, building the `IndicatorSummary` and its arrays) is
timed with the same targets moved beyond every search, where the engine finds no neighbours and only
fills NaN: an upper bound of the layer's cost. The engine's part is the full call minus that.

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
    far = targets + 1e7
    vario = ov.Variogram([ov.Structure("spherical", 0.9, 150.0)], nugget=0.1)
    search = ov.Search(60.0, max_samples=12)
    estimators = {
        "MultipleIndicatorKriging": ov.MultipleIndicatorKriging(vario, search,
                                                               list(np.quantile(values, [0.25, 0.5, 0.75]))),
        "MultigaussianKriging": ov.MultigaussianKriging(vario, search),
    }
    for name, est in estimators.items():
        est.fit(xy, values)
        full = median_time(lambda: est.predict(targets, cutoffs=[1.0], quantiles=[0.5]), 3)
        layer = median_time(lambda: est.predict(far, cutoffs=[1.0], quantiles=[0.5]), 3)
        engine = max(full - layer, 1e-12)
        print(f"{name}.predict n={n}: call {full:.3f} s, layer at most {layer:.3f} s, engine {engine:.3f} s, "
              f"layer/engine ratio {layer / engine:.3f}")


if __name__ == "__main__":
    main()
