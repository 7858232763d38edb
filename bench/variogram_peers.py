"""Variogram models and experimental variograms: the engine against gstools and scikit-gstat.

1. Cost of one covariance evaluation (nugget plus 1 to 3 structures, isotropic and with a rotated
   anisotropy): build/bench/variogram_model_bench (one thread) against gstools' vectorised
   `cov_spatial` on a million offsets, per value, on one core.
2. Experimental variogram of scattered 3-D samples, 20 lags up to 500 in 4 horizontal directions
   (22.5 degree cones): build/bench/variogram_experimental_bench, and the same through Python
   (`orvanta.experimental_variogram`, one call per direction, on the peers' samples), against gstools' `vario_estimate`
   (all four directions in one call, gstools.config.NUM_THREADS set to the thread count; the PyPI
   wheel of gstools-cython is built without OpenMP, so it runs on one thread anyway) on 1 and on all
   threads, and scikit-gstat's `DirectionalVariogram` (one per direction; numpy, one thread, and
   a pairwise matrix in memory, so it runs on fewer samples). Pairs per second count every pair
   examined in every direction, 4 n (n - 1) / 2, so runs of different sizes compare.

Peers run in child processes pinned with os.sched_setaffinity. Needs the engine programs (./dev bench
builds them) and the peers: .venv/bin/pip install -r requirements-bench.txt

    .venv/bin/python bench/variogram_peers.py                    # 6,000 samples, about a minute
    .venv/bin/python bench/variogram_peers.py --samples 20000    # the full 2*10^8 pairs
"""
import argparse
import json
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import MISSING, all_threads, installed, median_time, run_engine, run_worker  # noqa: E402

MAX_LAG, LAGS, TOLERANCE = 500.0, 20, 22.5
AZIMUTHS = (0.0, 45.0, 90.0, 135.0)


def samples(n):
    # The same box and field shape as the engine program (not the same draws: only rates are compared).
    rng = np.random.default_rng(5)
    p = rng.uniform(0, 1, (n, 3)) * [1000.0, 1000.0, 200.0]
    v = np.sin(p[:, 0] / 150) + np.cos(p[:, 1] / 90) + 0.01 * p[:, 2] + rng.normal(0, 0.3, n)
    return p, v


def pairs_examined(n):
    return len(AZIMUTHS) * n * (n - 1) / 2


def gstools_model(structures, anisotropic):
    import gstools as gs

    kinds = [(gs.Spherical, 0.5, 60.0), (gs.Exponential, 0.3, 150.0), (gs.Gaussian, 0.2, 300.0)][:structures]
    extra = {"anis": [0.5, 0.25], "angles": np.radians([30.0, 10.0, 5.0])} if anisotropic else {}
    models = [cls(dim=3, var=var, len_scale=rng, **extra) for cls, var, rng in kinds]
    total = models[0]
    for m in models[1:]:
        total = total + m
    total.nugget = 0.1
    return total


def gstools_covariance_times():
    """Runs in a one-core child: gstools' seconds per value of each configuration, as JSON."""
    offsets = np.random.default_rng(11).uniform(-250, 250, (3, 1_000_000)) * np.array([[1.0], [1.0], [0.3]])
    times = {}
    for structures in (1, 2, 3):
        for aniso in (0, 1):
            model = gstools_model(structures, aniso)
            model.cov_spatial(offsets)  # first call outside the timing
            times[f"{structures}/{aniso}"] = median_time(lambda: model.cov_spatial(offsets), 5) / offsets.shape[1]
    print(json.dumps(times))


def covariance_rows():
    engine = run_engine("variogram_model_bench")
    theirs = run_worker(__file__, 1, "--covariance")
    rows = []
    for structures in (1, 2, 3):
        for aniso in (0, 1):
            row = engine[f"BM_Covariance/structures:{structures}/aniso:{aniso}"]
            rows.append((structures, aniso, row["per_eval"] * 1e9, theirs[f"{structures}/{aniso}"] * 1e9,
                         row["allocs"]))
    return rows


def worker(threads, n, n_skgstat):
    """Runs in a child started on `threads` cores; prints the peers' pairs per second as JSON."""
    import gstools as gs

    gs.config.NUM_THREADS = threads
    p, v = samples(n)
    edges = np.linspace(0.0, MAX_LAG, LAGS + 1)
    # Azimuth clockwise from north (+y), as the engine measures it.
    directions = [[np.sin(np.radians(a)), np.cos(np.radians(a)), 0.0] for a in AZIMUTHS]
    counts = []

    def gstools_run():
        _, _, c = gs.vario_estimate(p.T, v, edges, direction=directions, angles_tol=np.radians(TOLERANCE),
                                    return_counts=True)
        counts[:] = [int(np.sum(c))]

    result = {"gstools": pairs_examined(n) / median_time(gstools_run, 3), "gstools_in_lags": counts[0]}

    import orvanta

    def python_run():
        runs = [orvanta.experimental_variogram(p, v, MAX_LAG / LAGS, MAX_LAG, azimuth=a, tolerance=TOLERANCE)
                for a in AZIMUTHS]
        counts[:] = [int(sum(np.sum(r.counts) for r in runs))]

    result["python"] = pairs_examined(n) / median_time(python_run, 3)
    result["python_in_lags"] = counts[0]
    if threads == 1 and n_skgstat and installed("skgstat"):
        import skgstat

        ps, vs = samples(n_skgstat)

        def skgstat_run():
            for a in AZIMUTHS:
                # A bandwidth below the largest separation but above any within a 22.5 degree cone of
                # radius 500, so it selects nothing away; skgstat fits a model, which costs little here.
                skgstat.DirectionalVariogram(ps, vs, azimuth=90.0 - a, tolerance=TOLERANCE, bandwidth=400.0,
                                             n_lags=LAGS, maxlag=MAX_LAG, bin_func="even")

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result["skgstat"] = pairs_examined(n_skgstat) / median_time(skgstat_run, 3)
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=6_000, help="samples of the engine and gstools (6,000)")
    parser.add_argument("--skgstat-samples", type=int, default=1_500,
                        help="samples of scikit-gstat (1,500; it holds several n^2/2 arrays); 0 skips it")
    parser.add_argument("--skip-models", action="store_true", help="only the experimental variogram")
    parser.add_argument("--worker", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--covariance", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.covariance:
        gstools_covariance_times()
        return
    if args.worker:
        worker(args.worker, args.samples, args.skgstat_samples)
        return

    if not args.skip_models:
        print("covariance evaluation, one thread: ns per value (gstools: cov_spatial on 1,000,000 offsets)")
        print(f"  {'structures':>10} {'aniso':>6} {'ours':>8} {'gstools':>9} {'gstools/ours':>13} {'allocs':>7}")
        for structures, aniso, ours, theirs, allocs in covariance_rows():
            print(f"  {structures:>10} {'yes' if aniso else 'no':>6} {ours:>8.2f} {theirs:>9.2f} "
                  f"{theirs / ours:>12.1f}x {allocs:>7.0f}")

    all_t = all_threads()
    thread_counts = [1] + ([all_t] if all_t > 1 else [])
    engine = run_engine("variogram_experimental_bench", f"--samples={args.samples}")
    print(f"\nexperimental variogram: {args.samples} samples in 3-D, {LAGS} lags to {MAX_LAG:g}, "
          f"{len(AZIMUTHS)} directions ({pairs_examined(args.samples):.3g} pairs examined); "
          f"scikit-gstat on {args.skgstat_samples} samples; medians of 3; million pairs per second")
    print(f"  {'threads':>7} {'ours':>8} {'python':>8} {'gstools':>8} {'ours/gstools':>13} {'skgstat':>8} "
          f"{'ours/skgstat':>13}")
    base = None
    for threads in thread_counts:
        ours = engine[f"BM_ExperimentalVariogram/threads:{threads}"]["pairs_per_s"]
        base = base or ours
        peers = run_worker(__file__, threads, "--samples", args.samples, "--skgstat-samples",
                           args.skgstat_samples if threads == 1 else 0)
        line = (f"  {threads:>7} {ours / 1e6:>8.1f} {peers['python'] / 1e6:>8.1f} {peers['gstools'] / 1e6:>8.1f} "
                f"{ours / peers['gstools']:>12.1f}x")
        if threads == 1 and not installed("skgstat"):
            line += f"  scikit-gstat {MISSING}"
        if "skgstat" in peers:
            line += f" {peers['skgstat'] / 1e6:>8.2f} {ours / peers['skgstat']:>12.0f}x"
        print(line)
    if len(thread_counts) > 1:
        print(f"  thread scaling of ours: {ours / base:.2f}x on {thread_counts[-1]} threads")
    in_lags = engine["BM_ExperimentalVariogram/threads:1"]["pairs_in_lags"]
    print(f"  pairs falling in the lags: ours through Python {peers['python_in_lags']}, gstools "
          f"{peers['gstools_in_lags']} (the same samples); engine program {in_lags:.0f} (its own draws)")


if __name__ == "__main__":
    main()
