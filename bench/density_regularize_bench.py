"""Memory growth and processor time of `neighborhood_stats` and `BlockModel.regularize` by size.

Each row runs in a fresh child process on 2 cores: the first run's growth of the peak resident size
(VmHWM, restarted from the current size through /proc/self/clear_refs) and the second run's processor
seconds. Growth is printed in MB, in bytes per unit and against the bytes of the output; time against
a baseline doing the same work in the same child:

  neighborhood      targets of a regular block model (10 m blocks), 50,000 samples uniform in a
                    1,000 m cube, k = 24, radius 60 m; units are targets, the output ten float64 columns;
                    baseline scipy's cKDTree: the 24 nearest and the count within 60 m (2 workers).
  regularize-coarse 5 m blocks averaged onto 10 m blocks (8 source blocks per target); units are
                    targets, the output `au` and `fraction`; baseline numpy's mean over 2 x 2 x 2 cells.
  regularize-fine   10 m blocks onto 5 m blocks (one source block per target); baseline numpy's repeat.
  regularize-voted  as regularize-coarse with --voted int32 columns (10 values each) in place of `au`;
                    the output those columns and `fraction`; baseline our own regularize-coarse, so the
                    CPU ratio is what voting costs against averaging.

    .venv/bin/python bench/density_regularize_bench.py                     # 10^6 and 4 x 10^6 units
    .venv/bin/python bench/density_regularize_bench.py --units 250000 --cases neighborhood
    .venv/bin/python bench/density_regularize_bench.py --units 1000000 --cases regularize-voted --voted 4
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import run_worker, twice_measured  # noqa: E402

SAMPLES, K, RADIUS = 50_000, 24, 60.0
CASES = ("neighborhood", "regularize-coarse", "regularize-fine", "regularize-voted")


def grid_counts(units):
    """(nx, ny, nz) with nx * ny * nz = units for the sizes used here (a cube, or two cubes side by side)."""
    side = round(units ** (1 / 3))
    if side ** 3 == units:
        return side, side, side
    side = round((units / 4) ** (1 / 3))
    return 2 * side, 2 * side, side


def cpu_seconds(fn):
    start = time.process_time()
    fn()
    return time.process_time() - start


def worker(threads, case, units, voted):
    import numpy as np
    import orvanta as o

    rng = np.random.default_rng(1)
    nx, ny, nz = grid_counts(units)
    if case == "neighborhood":
        xyz = rng.uniform(0, 1000, (SAMPLES, 3))
        v = rng.normal(size=SAMPLES)
        bm = o.BlockModel((0, 0, 0), (1000 / nx, 1000 / ny, 1000 / nz), (nx, ny, nz))
        ours = twice_measured(lambda: o.neighborhood_stats(bm, xyz, v, k=K, radius=RADIUS))
        from scipy.spatial import cKDTree

        targets = np.asarray(bm.coords)

        def baseline():
            tree = cKDTree(xyz)
            tree.query(targets, k=K, workers=threads)
            tree.query_ball_point(targets, RADIUS, return_length=True, workers=threads)

        output = 10 * 8
    else:
        coarse = case != "regularize-fine"
        if coarse:
            source_counts, target_counts, source_size, target_size = (2 * nx, 2 * ny, 2 * nz), (nx, ny, nz), 5.0, 10.0
        else:
            source_counts, target_counts = (nx // 2, ny // 2, max(nz // 2, 1)), (nx, ny, nz)
            source_size, target_size = 10.0, 5.0
        au = rng.uniform(0, 5, int(np.prod(source_counts)))
        floats = o.BlockModel((0, 0, 0), (source_size,) * 3, source_counts, attributes={"au": au})
        target = o.BlockModel((0, 0, 0), (target_size,) * 3, target_counts)
        a, b, c = source_counts
        if case == "regularize-voted":
            rocks = {f"rock{k}": rng.integers(0, 10, a * b * c).astype(np.int32) for k in range(voted)}
            source = o.BlockModel((0, 0, 0), (source_size,) * 3, source_counts, attributes=rocks)
            del rocks

            def baseline():
                floats.regularize(target)

            output = 4 * voted + 8
        else:
            source = floats

            def baseline():
                if coarse:
                    au.reshape(c // 2, 2, b // 2, 2, a // 2, 2).mean(axis=(1, 3, 5))
                else:
                    np.repeat(np.repeat(np.repeat(au.reshape(c, b, a), 2, 0), 2, 1), 2, 2)

            output = 2 * 8
        ours = twice_measured(lambda: source.regularize(target))
    base = min(cpu_seconds(baseline) for _ in range(2))
    import json

    print(json.dumps({"units": nx * ny * nz, "growth_mb": ours["peak_mb"], "cpu": ours["cpu"],
                      "seconds": ours["seconds"], "baseline_cpu": base, "output": output}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, nargs="+", default=[1_000_000, 4_000_000])
    parser.add_argument("--cases", nargs="+", default=list(CASES), choices=CASES)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--voted", type=int, default=1, help="int32 columns of regularize-voted")
    parser.add_argument("--worker", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("args", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.args[0], int(args.args[1]), int(args.args[2]))
        return
    print(f"fresh child per row on {args.threads} cores; growth of the peak resident size over the first run, "
          f"CPU seconds of the second")
    print(f"  {'case':<18} {'units':>9} {'growth MB':>10} {'B/unit':>8} {'out B/unit':>11} {'growth/out':>11} "
          f"{'CPU s':>8} {'wall s':>7} {'baseline CPU s':>15} {'CPU ratio':>10}")
    for case in args.cases:
        for units in args.units:
            r = run_worker(__file__, args.threads, case, units, args.voted)
            per = r["growth_mb"] * 1024 * 1024 / r["units"]
            print(f"  {case:<18} {r['units']:>9} {r['growth_mb']:>10.1f} {per:>8.1f} {r['output']:>11} "
                  f"{per / r['output']:>10.2f}x {r['cpu']:>8.2f} {r['seconds']:>7.2f} {r['baseline_cpu']:>15.2f} "
                  f"{r['cpu'] / max(r['baseline_cpu'], 1e-9):>9.2f}x")


if __name__ == "__main__":
    main()
