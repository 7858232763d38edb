"""ImplicitModel fits and isosurfaces against scipy's RBFInterpolator and scikit-image's marching cubes.

Each measurement is the median of a few repeats, ours and the peer's in the same process:

- dense RBF: `ImplicitModel(kernel="thin-plate").fit` plus `predict` at `--targets` points on `--dense`
  samples, against `RBFInterpolator(kernel="thin_plate_spline")` with its evaluation;
- partition of unity: the same on `--large` samples (our default local systems of about 400 rows) against
  `RBFInterpolator(..., neighbors=50)`;
- isosurface: `isosurface` of the dense field on a `--grid`^3 block model against `predict` on the block
  centres plus `marching_cubes` (the peer's share is the contouring alone).

The script runs itself on `--threads` cores (default: every core the process may use).

    .venv/bin/python bench/implicit_peers.py                    # 2,000 and 100,000 samples, 200^3 blocks
    .venv/bin/python bench/implicit_peers.py --large 20000 --grid 80
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads, median_time, run_worker  # noqa: E402


def samples(n, seed):
    p = np.random.default_rng(seed).uniform(0, 100, (n, 3))
    return p, np.sin(p[:, 0] / 9) + np.cos(p[:, 1] / 13) + (p[:, 2] - 50) / 40


def rbf_case(n, targets, repeat, neighbors=None):
    from scipy.interpolate import RBFInterpolator
    from orvanta import ImplicitModel

    p, v = samples(n, 1)
    t = np.random.default_rng(2).uniform(0, 100, (targets, 3))
    ours = median_time(lambda: ImplicitModel(kernel="thin-plate").fit(p, v).predict(t), repeat)
    peer = median_time(lambda: RBFInterpolator(p, v, kernel="thin_plate_spline", neighbors=neighbors)(t), repeat)
    return ours, peer


def iso_case(a, repeat):
    from skimage.measure import marching_cubes
    from orvanta import BlockModel, ImplicitModel

    p, v = samples(a.dense, 1)
    model = ImplicitModel(kernel="thin-plate").fit(p, v)
    size = 100.0 / a.grid
    blocks = BlockModel((0, 0, 0), (size, size, size), (a.grid, a.grid, a.grid))
    ours = median_time(lambda: model.isosurface(blocks), repeat)

    def peer():
        values = model.predict(blocks).reshape(a.grid, a.grid, a.grid)
        return marching_cubes(values, 0.0, spacing=(size, size, size))

    return ours, median_time(peer, repeat)


def worker(a):
    out = {"dense fit+predict": rbf_case(a.dense, a.targets, a.repeat),
           "partition fit+predict": rbf_case(a.large, a.targets, 1, neighbors=50),
           "isosurface": iso_case(a, 1)}
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dense", type=int, default=2000)
    parser.add_argument("--large", type=int, default=100_000)
    parser.add_argument("--targets", type=int, default=10_000)
    parser.add_argument("--grid", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--worker", type=int, default=None, help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.worker is not None:
        worker(a)
        return
    threads = a.threads or all_threads()
    args = ["--dense", a.dense, "--large", a.large, "--targets", a.targets, "--grid", a.grid, "--repeat", a.repeat]
    result = run_worker(os.path.abspath(__file__), threads, *args)
    print(f"{threads} threads; {a.dense} and {a.large} samples, {a.targets} targets, {a.grid}^3 blocks")
    for name, (ours, peer) in result.items():
        print(f"{name:22s} orvanta {ours * 1e3:9.1f} ms   peer {peer * 1e3:9.1f} ms   ratio {peer / ours:6.2f}x")


if __name__ == "__main__":
    main()
