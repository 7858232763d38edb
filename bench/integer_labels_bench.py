"""Labels given as integers against the same labels given as text, and against pandas, in one run.

- `Categories.from_values` of n integer labels (default 2,000,000, 50 distinct values), of the same
  labels as Python texts, and pandas' `Categorical` of the integers; a second row with 200,000
  distinct values. The scheme from integers and from texts is compared.
- `describe_by` of n lognormal values in 50 integer categories (int64), the same categories as text,
  and pandas `groupby().describe()` over the integers.
- `neighborhood_stats` of 100,000 targets over n samples (k = 8, radius 25) with `holes` of 10 samples
  each, as int64 and as text; the two results are compared.

Each time is the median of --repeat runs on the cores this process may use; pin it to one core to
compare with the single-threaded peers:

    taskset -c 0 .venv/bin/python bench/integer_labels_bench.py
    .venv/bin/python bench/integer_labels_bench.py --n 200000
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads, median_time  # noqa: E402


def row(name, ours, peer, peer_name):
    print(f"  {name:<44} ours {ours:>7.3f} s   {peer_name:<22} {peer:>7.3f} s   ratio {ours / max(peer, 1e-9):>6.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=2_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    import orvanta as o
    import pandas as pd

    n, rng = args.n, np.random.default_rng(5)
    print(f"{n:,} labels on {all_threads()} cores")
    for distinct in (50, 200_000):
        ints = rng.integers(0, distinct, n)
        texts = [str(v) for v in ints.tolist()]
        a = o.Categories.from_values(ints)
        b = o.Categories.from_values(texts)
        assert a == b, "integer and text labels give different schemes"
        t_int = median_time(lambda: o.Categories.from_values(ints), args.repeat)
        t_text = median_time(lambda: o.Categories.from_values(texts), args.repeat)
        t_pd = median_time(lambda: pd.Categorical(ints), args.repeat)
        row(f"from_values, {distinct:,} distinct, int64", t_int, t_pd, "pandas Categorical")
        row(f"from_values, {distinct:,} distinct, str", t_text, t_pd, "pandas Categorical")
        row(f"from_values, {distinct:,} distinct, int64 vs str", t_int, t_text, "the same as str")

    values = rng.lognormal(0, 1, n)
    cats = rng.integers(0, 50, n)
    cat_texts = np.array([str(v) for v in range(50)])[cats]
    frame = pd.DataFrame({"v": values, "c": cats})
    t_int = median_time(lambda: o.describe_by(values, cats), args.repeat)
    t_text = median_time(lambda: o.describe_by(values, cat_texts), args.repeat)
    t_pd = median_time(lambda: frame.groupby("c")["v"].describe(), args.repeat)
    row("describe_by, 50 categories, int64", t_int, t_pd, "pandas groupby.describe")
    row("describe_by, 50 categories, str", t_text, t_pd, "pandas groupby.describe")
    row("describe_by, int64 vs str", t_int, t_text, "the same as str")

    xyz = rng.uniform(0, 1000, (n, 3))
    v = rng.normal(size=n)
    holes = np.arange(n) // 10
    hole_texts = holes.astype(str)
    targets = rng.uniform(0, 1000, (100_000, 3))
    a = o.neighborhood_stats(targets, xyz, v, k=8, radius=25.0, holes=holes)
    b = o.neighborhood_stats(targets, xyz, v, k=8, radius=25.0, holes=hole_texts)
    assert all(np.array_equal(np.asarray(a[c]), np.asarray(b[c]), equal_nan=True) for c in a.column_names)
    t_int = median_time(lambda: o.neighborhood_stats(targets, xyz, v, k=8, radius=25.0, holes=holes), args.repeat)
    t_text = median_time(lambda: o.neighborhood_stats(targets, xyz, v, k=8, radius=25.0, holes=hole_texts),
                         args.repeat)
    row(f"neighborhood_stats, holes int64 ({n // 10:,})", t_int, t_text, "the same as str")


if __name__ == "__main__":
    main()
