"""`describe_by` with many small groups against pandas' grouped statistics, on the cores given.

n values (default 2,000,000, lognormal, 1 % NaN) in g groups (default 200,000 and 20,000: blast holes
of about 10 and 100 samples), integer labels in random order. Both sides compute per group the count,
mean, population variance, std, cv, min, max and the 10th, 25th, 50th, 75th and 90th percentiles:

- ours: describe_by(values, labels), which adds the row over all values;
- pandas: one groupby on the labels, `agg(count, mean, min, max)`, `var(ddof=0)` and
  `quantile([...])` unstacked into columns, std and cv from the variance and the mean; the frame is
  built once, outside the timing.

Counts, means, minima and maxima are compared (the quantiles are interpolated differently). Times are
medians of --repeat runs, ours and pandas alternating. Pin the process to choose the cores:

    taskset -c 3 .venv/bin/python bench/describe_by_bench.py
    taskset -c 3 .venv/bin/python bench/describe_by_bench.py --n 200000 --groups 20000
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads  # noqa: E402

PROBABILITIES = [0.1, 0.25, 0.5, 0.75, 0.9]


def pandas_table(frame):
    g = frame.groupby("c", sort=True)["v"]
    table = g.agg(["count", "mean", "min", "max"])
    table["variance"] = g.var(ddof=0)
    table["std"] = np.sqrt(table["variance"])
    table["cv"] = table["std"] / table["mean"]
    q = g.quantile(PROBABILITIES).unstack()
    q.columns = [f"P{round(p * 100)}" for p in PROBABILITIES]
    return table.join(q)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=2_000_000)
    parser.add_argument("--groups", type=int, nargs="+", default=[200_000, 20_000])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    import pandas as pd

    import orvanta as o

    cores = all_threads()
    for groups in args.groups:
        rng = np.random.default_rng(groups)
        values = rng.lognormal(size=args.n)
        values[rng.random(args.n) < 0.01] = np.nan
        labels = rng.integers(0, groups, args.n)
        frame = pd.DataFrame({"v": values, "c": labels})
        ours_times, peer_times = [], []
        for _ in range(args.repeat):
            start = time.perf_counter()
            ours = o.describe_by(values, labels)
            ours_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            peer = pandas_table(frame)
            peer_times.append(time.perf_counter() - start)
        # Our rows follow the byte order of the label texts.
        t = ours.to_pandas().iloc[:-1]
        t.index = t["category"].astype(np.int64)
        t = t.sort_index()
        peer = peer[peer["count"] > 0]
        same = (len(t) == len(peer) and np.array_equal(t["n"].to_numpy(), peer["count"].to_numpy())
                and all(np.allclose(t[c].to_numpy(), peer[c].to_numpy(), rtol=1e-12, atol=0)
                        for c in ("mean", "min", "max")))
        ours_s, peer_s = statistics.median(ours_times), statistics.median(peer_times)
        print(f"describe_by {args.n:,} values in {groups:,} groups on {cores} cores: ours {ours_s:.3f} s "
              f"({ours_s / groups * 1e6:.2f} us per group), pandas {peer_s:.3f} s, ratio pandas/ours "
              f"{peer_s / ours_s:.2f} (same counts, means, minima and maxima: {same})")


if __name__ == "__main__":
    main()
