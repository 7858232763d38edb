"""Kriging driven from Python: `_Estimator(...).predict` on a BlockModel against the engine program.

The problem is build/bench/kriging_bench's (bench/kriging_peers.py describes it): ordinary kriging of
the block centroids from 100,000 drill-hole samples, at most 32 within 60 m, octants off and on. The
engine program runs estimator_predict_batch on the same samples and the same centroids; the Python
side times `predict(model)` after `fit`. Engine and Python runs alternate, one of each per repeat. The difference is what the Python layer adds (reading the
centroids, converting the results); the goal is below 5%.

Then one more predict runs in a thread while the main thread counts in a pure-Python loop: if predict
holds the interpreter lock the count stays near zero. It is printed against the count reached in the
same time with nothing else running.

Each thread count runs in its own child process started on that many cores.

    .venv/bin/python bench/predict_bench.py                    # 200,000 blocks
    .venv/bin/python bench/predict_bench.py --blocks 1000000   # the full problem
"""
import argparse
import json
import os
import statistics
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads, median_time, run_engine, run_worker  # noqa: E402
from kriging_peers import MAX_SAMPLES, MIN_SAMPLES, NUGGET, RADIUS, RANGE, SILL, field  # noqa: E402


def block_model_and_samples(n_blocks, n_samples):
    """The engine program's samples and targets: the same arithmetic as kriging_bench.cpp."""
    import orvanta

    side = 1000.0 * np.sqrt(n_samples / 100_000)
    s = np.arange(n_samples)
    hole, k = s // 100, s % 100
    x = side * np.modf(0.5 + hole * 0.7548776662466927)[0]
    y = side * np.modf(0.5 + hole * 0.5698402909980532)[0]
    z = 1.0 + 2.0 * k
    nz = max(1, round(n_blocks ** (1 / 3)))
    nxy = max(1, round((n_blocks / nz) ** 0.5))
    model = orvanta.BlockModel((0.0, 0.0, 0.0), (side / nxy, side / nxy, 200.0 / nz), (nxy, nxy, nz))
    return model, np.column_stack([x, y, z]), field(x, y, z), hole


def estimator(octant, points, values, holes):
    from orvanta import Search, Structure, Variogram, _Estimator

    extra = {"octant": True, "max_per_sector": MAX_SAMPLES // 8} if octant else {}
    search = Search(RADIUS, max_samples=MAX_SAMPLES, min_samples=MIN_SAMPLES, **extra)
    variogram = Variogram([Structure("spherical", SILL, RANGE)], nugget=NUGGET)
    return _Estimator("ordinary", search, variogram).fit(points, values, holes=holes)


def count_until(event):
    count = 0
    while not event.is_set():
        count += 1
    return count


def worker(threads, args):
    """Runs in a child started on `threads` cores; prints seconds per predict and the lock check."""
    model, points, values, holes = block_model_and_samples(args.blocks, args.samples)
    result = {"blocks": len(model)}
    for octant in (0, 1):
        est = estimator(octant, points, values, holes)
        estimates = est.predict(model)
        result[f"estimated_{octant}"] = int(np.isfinite(estimates).sum())
        # Engine and Python runs alternate so that a change in the machine's load hits both alike.
        engine_times, python_times = [], []
        for _ in range(args.repeat):
            row = run_engine("kriging_bench", f"--targets={args.blocks}", f"--samples={args.samples}",
                             f"--benchmark_filter=BM_Predict/octant:{octant}/threads:{threads}/",
                             "--benchmark_repetitions=1")[f"BM_Predict/octant:{octant}/threads:{threads}"]
            engine_times.append(row["real_time"] / 1e3)  # milliseconds
            result[f"engine_targets_{octant}"], result[f"engine_estimated_{octant}"] = row["targets"], row["estimated"]
            python_times.append(median_time(lambda: est.predict(model), 1))
        result[f"engine_{octant}"] = statistics.median(engine_times)
        result[f"predict_{octant}"] = statistics.median(python_times)
    # The lock check, octants off: a pure-Python counter in the main thread while predict runs in another.
    est = estimator(0, points, values, holes)
    finished = threading.Event()
    runner = threading.Thread(target=lambda: (est.predict(model), finished.set()))
    start = time.perf_counter()
    runner.start()
    count = count_until(finished)
    elapsed = time.perf_counter() - start
    runner.join()
    # The same loop for the same time with nothing else running.
    alone = threading.Event()
    threading.Timer(elapsed, alone.set).start()
    result.update(count_during=count, count_alone=count_until(alone), lock_seconds=elapsed)
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--blocks", type=int, default=200_000, help="blocks (200,000; full 1,000,000)")
    parser.add_argument("--samples", type=int, default=100_000, help="samples (100,000)")
    parser.add_argument("--repeat", type=int, default=3, help="repeats, median reported (3)")
    parser.add_argument("--worker", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args)
        return

    all_t = all_threads()
    thread_counts = [1] + ([all_t] if all_t > 1 else [])
    print(f"ordinary kriging of {args.blocks} blocks (requested; the grid rounds it) from {args.samples} samples, "
          f"at most {MAX_SAMPLES} within {RADIUS:g} m; medians of {args.repeat}, engine and Python runs alternating")
    print(f"  {'octants':>7} {'threads':>7} {'blocks':>8} {'engine s':>9} {'python s':>9} {'python/engine':>14} "
          f"{'estimated':>10}")
    locks = {}
    for threads in thread_counts:
        py = run_worker(__file__, threads, "--blocks", args.blocks, "--samples", args.samples, "--repeat", args.repeat)
        locks[threads] = py
        for octant in (0, 1):
            ours_engine = py[f"engine_{octant}"]
            if py[f"engine_targets_{octant}"] != py["blocks"] or py[f"engine_estimated_{octant}"] != py[f"estimated_{octant}"]:
                print(f"  (engine {py[f'engine_targets_{octant}']:.0f} targets, {py[f'engine_estimated_{octant}']:.0f} "
                      f"estimated; python {py['blocks']} blocks, {py[f'estimated_{octant}']} estimated)")
            ratio = py[f"predict_{octant}"] / ours_engine
            print(f"  {'on' if octant else 'off':>7} {threads:>7} {py['blocks']:>8} {ours_engine:>9.3f} "
                  f"{py[f'predict_{octant}']:>9.3f} {ratio:>13.3f}x {py[f'estimated_{octant}']:>10}")
    print("\ninterpreter lock during predict (octants off): a pure-Python counter in the main thread")
    for threads, py in locks.items():
        print(f"  {threads} thread(s): {py['count_during']} counts during a {py['lock_seconds']:.2f} s predict, "
              f"{py['count_alone']} alone in the same time ({py['count_during'] / py['count_alone']:.0%})")


if __name__ == "__main__":
    main()
