"""Multivariate transforms against scikit-learn and numpy, with the ratio of each pair.

1. Principal components of 10^6 × 10 rows, fit and forward map: build/bench/multivariate_bench
   against scikit-learn's PCA fit_transform, on the same cores.
2. Min/max autocorrelation factors of 10^5 samples (lag 10, tolerance 5): the engine against numpy
   over cKDTree.query_pairs (whitening, pair variogram matrix, eigen decomposition).
3. Uniform-conditioning recoveries (10^5 panels × 20 cutoffs) and spatial imputation (10^4 × 4 rows,
   16 neighbours): the engine's time on 1 thread and on the given threads (no peer).

    .venv/bin/python bench/multivariate_peers.py              # 3 cores
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import MISSING, child_pinned, engine_program, installed, run_worker, short_name  # noqa: E402


def engine(threads):
    out = subprocess.run([str(engine_program("multivariate_bench")), "--benchmark_format=json"], check=True,
                         capture_output=True, text=True, **child_pinned(threads)).stdout
    return {short_name(r["run_name"]): r["real_time"] / 1e3 for r in json.loads(out)["benchmarks"]}


def correlated(n, d, seed):
    x = np.random.default_rng(seed).standard_normal((n, d))
    for j in range(1, d):
        x[:, j] += 0.5 * x[:, j - 1]
    return x


def worker(kind):
    if kind == "pca":
        from sklearn.decomposition import PCA

        x = correlated(1_000_000, 10, 1)
        start = time.perf_counter()
        PCA(svd_solver="full").fit_transform(x)
        return {"seconds": time.perf_counter() - start}
    from scipy.spatial import cKDTree

    x = correlated(100_000, 4, 2)
    rng = np.random.default_rng(3)
    xyz = np.column_stack([rng.uniform(0, 1000, (100_000, 2)), rng.uniform(0, 100, 100_000)])
    start = time.perf_counter()
    c = x - x.mean(axis=0)
    lam, e = np.linalg.eigh(c.T @ c / len(x))
    z = c @ (e / np.sqrt(lam))
    pairs = cKDTree(xyz).query_pairs(15.0, output_type="ndarray")
    dist = np.linalg.norm(xyz[pairs[:, 0]] - xyz[pairs[:, 1]], axis=1)
    pairs = pairs[np.abs(dist - 10.0) <= 5.0]
    diff = z[pairs[:, 0]] - z[pairs[:, 1]]
    np.linalg.eigh(diff.T @ diff / (2 * len(pairs)))
    return {"seconds": time.perf_counter() - start}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, default=3)
    p.add_argument("--worker")
    args, rest = p.parse_known_args()
    if args.worker:
        print(json.dumps(worker(rest[0])))
        return
    ours = engine(args.threads)
    pca, maf = ours["BM_Pca"], ours["BM_Maf"]
    print(f"PCA 10^6 x 10, {args.threads} threads: engine {pca:.3f} s", end="")
    if installed("sklearn"):
        peer = run_worker(__file__, args.threads, "pca")["seconds"]
        print(f", scikit-learn {peer:.3f} s, ratio {peer / pca:.2f}x")
    else:
        print(f", scikit-learn {MISSING}")
    peer = run_worker(__file__, args.threads, "maf")["seconds"]
    print(f"MAF 10^5 x 4: engine {maf:.3f} s, numpy {peer:.3f} s, ratio {peer / maf:.2f}x")
    for name, label in [("BM_UcRecoveries", "UC recoveries 10^5 panels x 20 cutoffs"),
                        ("BM_SpatialImputation", "spatial imputation 10^4 x 4, 16 neighbours")]:
        one, many = ours[f"{name}/1"], ours[f"{name}/0"]
        print(f"{label}: 1 thread {one:.3f} s, {args.threads} threads {many:.3f} s, speed-up {one / many:.2f}x")


if __name__ == "__main__":
    main()
