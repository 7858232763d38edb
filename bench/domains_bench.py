"""Domains by ensemble spatial clustering against scikit-learn k-means run once per realization.

E samples uniform in a 1000 x 1000 x 200 box with three columns, smooth fields plus noise; k = 5.

- ours: domains(points, columns, 5, method="consensus", neighbors=16, realizations=R): the neighbour
  lists, R realizations of neighbourhood features and one k-means run each, then the consensus
  clustering of the E x R labels (ten restarts).
- scikit-learn: KMeans(n_clusters=5, n_init=10).fit on the standardised columns, R times (the
  clusterings alone, no features and no consensus).

Both run in a child pinned to the same cores (3 by default: the machine is shared).

    .venv/bin/python bench/domains_bench.py                       # E = 20,000, R = 100
    .venv/bin/python bench/domains_bench.py --samples 5000 --realizations 25
    .venv/bin/python bench/domains_bench.py --peer-runs 5   # time 5 KMeans fits, scaled to R
"""
import argparse
import json
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import MISSING, installed, median_time, run_worker  # noqa: E402

K = 5


def problem(e):
    rng = np.random.default_rng(e)
    xyz = rng.uniform(0, 1, (e, 3)) * [1000.0, 1000.0, 200.0]
    cols = np.c_[np.sin(xyz[:, 0] / 150) + np.cos(xyz[:, 1] / 200), xyz[:, 2] / 100 + np.sin(xyz[:, 0] / 90),
                 np.cos(xyz[:, 1] / 120)] + rng.normal(0, 0.3, (e, 3))
    return xyz, cols


def worker(threads, e, r, peer_runs):
    import orvanta as o

    xyz, cols = problem(e)
    points = o.PointSet(xyz, {f"c{i}": cols[:, i] for i in range(3)})
    out = {"ours": median_time(lambda: o.domains(points, ["c0", "c1", "c2"], K, neighbors=16, realizations=r), 1)}
    if installed("sklearn"):
        from sklearn.cluster import KMeans

        z = (cols - cols.mean(0)) / cols.std(0)

        def peer():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for seed in range(peer_runs):
                    KMeans(n_clusters=K, n_init=10, random_state=seed).fit(z)

        # Timed on peer_runs clusterings and scaled to R of them (each run costs the same).
        out["sklearn"] = median_time(peer, 1) * r / peer_runs
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", type=int)
    ap.add_argument("--samples", type=int, default=20000)
    ap.add_argument("--realizations", type=int, default=100)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--peer-runs", type=int, default=None, help="KMeans fits timed, scaled to R (default R)")
    a = ap.parse_args()
    if a.worker:
        return worker(a.worker, a.samples, a.realizations, a.peer_runs or a.realizations)
    peer_runs = a.peer_runs or a.realizations
    t = run_worker(__file__, a.threads, "--samples", a.samples, "--realizations", a.realizations,
                   "--peer-runs", peer_runs)
    print(f"domains E={a.samples} R={a.realizations} k={K} on {a.threads} threads")
    print(f"  ours (consensus, whole method)     {t['ours']:8.2f} s")
    if "sklearn" in t:
        print(f"  sklearn KMeans(n_init=10) x R      {t['sklearn']:8.2f} s   ratio peer/ours {t['sklearn'] / t['ours']:.2f}"
              f"   ({peer_runs} fits timed, scaled to R)")
    else:
        print(f"  sklearn {MISSING}")


if __name__ == "__main__":
    main()
