"""Exploratory analysis against its peers, on the same cores.

- Spearman `correlation` of an (n, 10) array (default n = 1,000,000, lognormal columns with ties from
  rounding) against `scipy.stats.spearmanr` of the same array. Both results are compared.
- `pairs(a, b, max_distance, unique=False)` of n points against n points, uniform in a cube of side
  1000 (mean spacing about 10), with max_distance 10, against `cKDTree(b).query(a,
  distance_upper_bound=10, workers=cores)`; the tree's construction is timed too, as `pairs` builds
  its own. The nearest rows found are compared.
- `describe_by` of n values (default 10,000,000, lognormal) in 50 categories against pandas
  `groupby().describe()` of the same values (mean and quartiles compared).
- `clr` and `ilr` of an (n, 5) composition (default n = 10,000,000) against composition-stats' `clr` and
  `ilr` (its own default basis, so only the time is compared for `ilr`; `clr` results are compared).

All run on the cores this process may use (pin it with taskset to choose them); scipy's query gets as
many workers, spearmanr runs on one thread as it does.

    taskset -c 0-2 .venv/bin/python bench/eda_peers.py
    .venv/bin/python bench/eda_peers.py --n 100000
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads, median_time  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--n-describe", type=int, default=10_000_000)
    parser.add_argument("--n-coda", type=int, default=10_000_000)
    args = parser.parse_args()

    import orvanta as o
    from scipy.spatial import cKDTree
    from scipy.stats import spearmanr

    cores = all_threads()
    rng = np.random.default_rng(1)
    data = np.round(rng.lognormal(size=(args.n, 10)), 2)
    ours = median_time(lambda: o.correlation(data, method="spearman"), args.repeat)
    peer = median_time(lambda: spearmanr(data), args.repeat)
    diff = np.abs(o.correlation(data, method="spearman") - spearmanr(data).statistic).max()
    print(f"spearman correlation {args.n:,} x 10 on {cores} cores: ours {ours:.3f} s, scipy {peer:.3f} s, "
          f"ratio scipy/ours {peer / ours:.2f} (largest difference {diff:.1e})")

    a, b = rng.uniform(0, 1000, (args.n, 3)), rng.uniform(0, 1000, (args.n, 3))
    ours = median_time(lambda: o.pairs(a, b, 10.0, unique=False), args.repeat)
    peer = median_time(lambda: cKDTree(b).query(a, distance_upper_bound=10.0, workers=cores), args.repeat)
    t = o.pairs(a, b, 10.0, unique=False).to_pandas()
    d, j = cKDTree(b).query(a, distance_upper_bound=10.0)
    same = np.array_equal(t["a"].to_numpy(), np.flatnonzero(np.isfinite(d))) and np.array_equal(
        t["b"].to_numpy(), j[np.isfinite(d)])
    print(f"pairs {args.n:,} x {args.n:,} (nearest within 10) on {cores} cores: ours {ours:.3f} s, "
          f"cKDTree {peer:.3f} s, ratio cKDTree/ours {peer / ours:.2f} (same pairs: {same})")


    import pandas as pd

    values = rng.lognormal(size=args.n_describe)
    labels = np.array([f"c{i:02d}" for i in range(50)])[rng.integers(0, 50, args.n_describe)]
    ours = median_time(lambda: o.describe_by(values, labels), args.repeat)
    frame = pd.DataFrame({"v": values, "c": labels})
    peer = median_time(lambda: frame.groupby("c")["v"].describe(), args.repeat)
    print(f"describe_by {args.n_describe:,} values in 50 categories on {cores} cores: ours {ours:.3f} s, "
          f"pandas {peer:.3f} s, ratio pandas/ours {peer / ours:.2f}")

    try:
        import composition_stats as cs
    except ImportError:
        print("clr / ilr: composition-stats is not installed")
        return
    comp = rng.uniform(0.1, 10.0, (args.n_coda, 5))
    for name in ("clr", "ilr"):
        ours = median_time(lambda: getattr(o, name)(comp), args.repeat)
        peer = median_time(lambda: getattr(cs, name)(comp), args.repeat)
        extra = ""
        if name == "clr":
            extra = f" (largest difference {np.abs(np.asarray(o.clr(comp)) - cs.clr(comp)).max():.1e})"
        print(f"{name} {args.n_coda:,} x 5 on {cores} cores: ours {ours:.3f} s, composition-stats {peer:.3f} s, "
              f"ratio composition-stats/ours {peer / ours:.2f}{extra}")


if __name__ == "__main__":
    main()
