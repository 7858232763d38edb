"""Conditional turning bands against gstools' `CondSRF` (simple kriging, randomization method).

Both draw `--n` realizations of a spherical field (sill 1, range `--range`) on a `--size` x `--size`
grid of unit spacing, conditioned by `--data` normal-score data; ours returns the summary (mean,
variance), gstools the fields, which are averaged here. Each figure is the median of `--repeat` runs
in the same process. gstlearn is not timed by this script; it only reports whether it is installed.

    .venv/bin/python bench/turning_bands_peers.py                    # 200 x 200 grid, 100 realizations
    .venv/bin/python bench/turning_bands_peers.py --size 100 --n 20
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import median_time  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size", type=int, default=200)
    p.add_argument("--n", type=int, default=100)
    p.add_argument("--data", type=int, default=300)
    p.add_argument("--range", type=float, default=30.0)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()

    import gstools as gs
    from scipy.stats import norm

    import orvanta as o

    g = np.random.default_rng(1)
    xy = g.uniform(0, a.size - 1, (a.data, 2))
    values = norm.ppf((np.arange(a.data) + 0.5) / a.data)
    g.shuffle(values)
    axis = np.arange(float(a.size))
    x, y = np.meshgrid(axis, axis, indexing="ij")
    targets = np.c_[x.ravel(), y.ravel()]

    def ours():
        vg = o.Variogram([o.Structure("spherical", 1.0, a.range)])
        return o.TurningBands(vg).fit(xy, values).simulate(targets, n=a.n, seed=1).mean

    def theirs():
        model = gs.Spherical(dim=2, var=1.0, len_scale=a.range)
        srf = gs.CondSRF(gs.krige.Simple(model, cond_pos=(xy[:, 0], xy[:, 1]), cond_val=values, mean=0.0))
        total = np.zeros((a.size, a.size))
        for k in range(a.n):
            total += srf.structured((axis, axis), seed=k + 1)
        return total / a.n

    t_ours = median_time(ours, a.repeat)
    t_theirs = median_time(theirs, a.repeat)
    cells = a.size * a.size
    print(f"{a.n} realizations of {cells} nodes, {a.data} data, range {a.range}")
    print(f"orvanta TurningBands.simulate   {t_ours:8.3f} s")
    print(f"gstools CondSRF                 {t_theirs:8.3f} s   ratio {t_theirs / t_ours:6.2f}x")
    try:
        import gstlearn  # noqa: F401
    except ImportError:
        print("gstlearn                        not installed")
    else:
        print("gstlearn                        installed, not timed here")


if __name__ == "__main__":
    main()
