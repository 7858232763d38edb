"""Analysis paths from Python against their peers, each on 1 core and on the given cores, with the ratio
(our time / the peer's; below 1 is faster).

- `PCA().fit_transform` of 10^6 x 10 rows against scikit-learn's `PCA().fit_transform`;
- `MAF(10, tolerance=5).fit` of 10^5 x 4 rows against its numpy version (whitening, cKDTree pairs, eigh of
  the two covariances);
- `KernelDensity.pdf`, 2,000 samples at 2 x 10^5 points, against scipy's `gaussian_kde` (same width);
- `LocalAnisotropy.at`, 10^6 queries on 2 x 10^5 locations, against scipy's `cKDTree` build and
  `query(workers=-1)`;
- the moving neighbourhood with octants (ordinary kriging, 100,000 samples, at most 32 within 60 m, 4 per
  octant, 1 thread) against the floor of its per-target work: a dense Cholesky factorisation and solve of
  the same systems, built beforehand (build/bench/kriging_bench, which ./dev bench builds).

Each row runs in a child pinned to its cores; times are medians.

    .venv/bin/python bench/analysis_peers.py               # 1 and 4 cores
    .venv/bin/python bench/analysis_peers.py --threads 8 --scale 0.1
    .venv/bin/python bench/analysis_peers.py --only octants
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import ROOT, median_time, run_engine, run_worker  # noqa: E402


def correlated(n, d, seed):
    x = np.random.default_rng(seed).standard_normal((n, d))
    for j in range(1, d):
        x[:, j] += 0.5 * x[:, j - 1]
    return x


def pca(scale):
    from sklearn.decomposition import PCA

    import orvanta as ov

    x = correlated(int(10**6 * scale), 10, 1)
    return (median_time(lambda: ov.PCA().fit_transform(x), 5), median_time(lambda: PCA().fit_transform(x), 5))


def maf(scale):
    from scipy.spatial import cKDTree

    import orvanta as ov

    n = int(10**5 * scale)
    x = correlated(n, 4, 2)
    rng = np.random.default_rng(3)
    xyz = np.column_stack([rng.uniform(0, 1000, (n, 2)), rng.uniform(0, 100, n)])

    def peer():
        c = x - x.mean(axis=0)
        lam, e = np.linalg.eigh(c.T @ c / len(x))
        z = c @ (e / np.sqrt(lam))
        pairs = cKDTree(xyz).query_pairs(15.0, output_type="ndarray")
        dist = np.linalg.norm(xyz[pairs[:, 0]] - xyz[pairs[:, 1]], axis=1)
        pairs = pairs[np.abs(dist - 10.0) <= 5.0]
        diff = z[pairs[:, 0]] - z[pairs[:, 1]]
        np.linalg.eigh(diff.T @ diff / (2 * len(pairs)))

    return (median_time(lambda: ov.MAF(10.0, tolerance=5.0).fit(x, xyz), 5), median_time(peer, 5))


def kde(scale):
    from scipy import stats

    import orvanta as ov

    rng = np.random.default_rng(4)
    samples = rng.normal(size=max(2, int(2000 * scale)))
    points = np.linspace(-5, 5, int(2 * 10**5 * scale))
    ours = ov.KernelDensity().fit(samples)
    peer = stats.gaussian_kde(samples, bw_method=ours.bandwidth_ / np.std(samples, ddof=1))
    return (median_time(lambda: ours.pdf(points), 5), median_time(lambda: peer.pdf(points), 5))


def lookup(scale):
    from scipy.spatial import cKDTree

    import orvanta as ov

    rng = np.random.default_rng(5)
    m, n = int(2 * 10**5 * scale), int(10**6 * scale)
    locations = np.column_stack([rng.uniform(0, 2000, (m, 2)), rng.uniform(0, 200, m)])
    angles = np.column_stack([rng.uniform(0, 360, m), rng.uniform(-60, 60, m), np.zeros(m)])
    field = ov.LocalAnisotropy(locations, angles, np.full((m, 2), 0.5))
    targets = np.column_stack([rng.uniform(0, 2000, (n, 2)), rng.uniform(0, 200, n)])
    return (median_time(lambda: field.at(targets), 5),
            median_time(lambda: cKDTree(locations).query(targets, workers=-1), 5))


ROWS = [
    ("pca", "PCA().fit_transform 10^6 x 10", "scikit-learn PCA().fit_transform"),
    ("maf", "MAF.fit 10^5 x 4, lag 10 +- 5", "numpy + cKDTree.query_pairs + eigh"),
    ("kde", "KernelDensity.pdf 2,000 samples at 2 x 10^5 points", "scipy gaussian_kde.pdf"),
    ("lookup", "LocalAnisotropy.at 10^6 targets on 2 x 10^5 locations", "scipy cKDTree build + query(workers=-1)"),
]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--scale", type=float, default=1.0)
    p.add_argument("--worker")
    p.add_argument("--only", help="one row: pca, maf, kde, lookup or octants")
    args, rest = p.parse_known_args()
    if args.worker:
        ours, peer = globals()[rest[0]](float(rest[1]))
        print(json.dumps({"ours": ours, "peer": peer}))
        return
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; scale {args.scale}")
    for kind, label, peer_name in ROWS:
        if args.only and args.only != kind:
            continue
        for threads in sorted({1, args.threads}):
            r = run_worker(__file__, threads, kind, args.scale)
            print(f"{label}, {threads} core{'s' if threads > 1 else ''}: orvanta {r['ours']:.4f} s, "
                  f"{peer_name} {r['peer']:.4f} s, ratio {r['ours'] / r['peer']:.2f}")
    if not args.only or args.only == "octants":
        octants(args.scale)


def octants(scale):
    """Our per-target time (with the neighbourhood diagnostics, and estimates alone), the search's part
    and the dense floor, all from one run of the engine program, in processor time."""
    build = os.environ.get("ORVANTA_BUILD_DIR", str(ROOT / "build"))
    if not os.path.exists(os.path.join(build, "bench", "kriging_bench")):
        print("moving neighbourhood with octants: build/bench/kriging_bench is missing (./dev bench builds it)")
        return
    runs = run_engine("kriging_bench", f"--targets={max(1000, int(100_000 * scale))}", "--samples=100000",
                      "--benchmark_filter=(BM_Predict|BM_PredictEstimates|BM_Search)/octant:1/threads:1/"
                      "|BM_Floor/octant:1")
    # Processor time per target: on one thread it is the work done, and a shared machine's load
    # inflates it far less than wall time.
    scale_us = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    per = {name.split("/")[0]: row["cpu_time"] * scale_us[row["time_unit"]] / (row.get("systems") or row["targets"])
           for name, row in runs.items()}
    floor = per["BM_Floor"]
    print(f"moving neighbourhood with octants, 100,000 samples, 32 neighbours, 1 thread (cpu time): orvanta "
          f"{per['BM_Predict']:.2f} us/target ({per['BM_PredictEstimates']:.2f} estimates alone, search "
          f"{per['BM_Search']:.2f}), dense factor-and-solve floor {floor:.2f} us; ratio "
          f"{per['BM_Predict'] / floor:.2f} ({per['BM_PredictEstimates'] / floor:.2f} estimates alone)")


if __name__ == "__main__":
    main()
