"""Transforms engine against scikit-learn and numpy, with the ratio of each pair.

1. One EM iteration of a 4-component Gaussian mixture on 10^6 rows of 3 variables: build/bench/
   transforms_bench (the whole fit divided by its iterations, so the engine's figure includes its
   k-means++ start) against scikit-learn's GaussianMixture started from given means (max_iter 10,
   tol 0, fit time divided by n_iter_), both on the same cores.
2. Cell declustering, 25 sizes × 25 origins on 10^6 samples: the engine's seconds per origin against
   vectorised numpy (floor, np.unique over the key rows with inverse and counts), on one core.
3. Standard normal draws: the engine's ziggurat against numpy's Generator.standard_normal, one core.

Needs the engine program (./dev bench builds it) and scikit-learn.

    .venv/bin/python bench/transforms_peers.py              # 3 cores
    .venv/bin/python bench/transforms_peers.py --threads 8
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import MISSING, child_pinned, engine_program, installed, median_time, run_worker, short_name  # noqa: E402


def engine(threads):
    out = subprocess.run([str(engine_program("transforms_bench")), "--benchmark_format=json"], check=True,
                         capture_output=True, text=True, **child_pinned(threads)).stdout
    return {short_name(r["run_name"]): r for r in json.loads(out)["benchmarks"]}


def mixture_rows(n):
    rng = np.random.default_rng(1)
    centers = np.array([[0, 0, 0], [4, 1, -2], [-3, 5, 1], [2, -4, 3]], dtype=float)
    return centers[rng.integers(0, 4, n)] + rng.standard_normal((n, 3)), centers


def worker(kind):
    if kind == "em":
        from sklearn.mixture import GaussianMixture

        x, centers = mixture_rows(1_000_000)
        gm = GaussianMixture(4, covariance_type="full", max_iter=10, tol=0.0, means_init=centers + 0.3)
        start = time.perf_counter()
        gm.fit(x)
        return {"per_iteration": (time.perf_counter() - start) / gm.n_iter_}
    if kind == "decluster":
        rng = np.random.default_rng(2)
        n = 1_000_000
        clustered = rng.integers(0, 3, n) == 0
        xyz = np.where(clustered[:, None], 400 + 30 * rng.standard_normal((n, 3)), rng.uniform(0, 1000, (n, 3)))
        v = np.exp(rng.standard_normal(n))

        def one_origin(size, d):
            keys = np.floor((xyz - d) / size).astype(np.int64)
            _, inverse, counts = np.unique(keys, axis=0, return_inverse=True, return_counts=True)
            w = (1.0 / counts[inverse.ravel()]) * (n / counts.size)
            return np.sum(w * v) / np.sum(w)

        return {"per_run": median_time(lambda: one_origin(50.0, 12.5), 3)}
    rng = np.random.default_rng(3)
    return {"per_draw": median_time(lambda: rng.standard_normal(1 << 20), 20) / (1 << 20)}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, default=3)
    p.add_argument("--worker")
    args, rest = p.parse_known_args()
    if args.worker:
        print(json.dumps(worker(rest[0])))
        return
    ours = engine(args.threads)
    em = ours["BM_MixtureEm/1000000"]["per_iteration"]
    dc = ours["BM_CellDeclustering/1000000"]["per_run"]
    nd = ours["BM_StandardNormal"]["per_draw"]
    print(f"EM iteration, 10^6 x 3 rows, 4 components, {args.threads} threads: engine {em:.3f} s", end="")
    if installed("sklearn"):
        peer = run_worker(__file__, args.threads, "em")["per_iteration"]
        print(f", scikit-learn {peer:.3f} s, ratio {peer / em:.2f}x")
    else:
        print(f", scikit-learn {MISSING}")
    peer = run_worker(__file__, 1, "decluster")["per_run"]
    print(f"cell declustering per origin, 10^6 samples, 1 thread: engine {dc * 1e3:.1f} ms, numpy "
          f"{peer * 1e3:.1f} ms, ratio {peer / dc:.2f}x")
    peer = run_worker(__file__, 1, "normal")["per_draw"]
    print(f"standard normal draw, 1 thread: engine {nd * 1e9:.2f} ns, numpy {peer * 1e9:.2f} ns, "
          f"ratio {peer / nd:.2f}x")


if __name__ == "__main__":
    main()
