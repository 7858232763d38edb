"""Block centroids, row lookup and CRS conversion against numpy and pyproj.

Three measurements on the same machine in the same run, each the median of a few repeats:

- centroids of a rotated regular block model (`BlockModel(...).coords`) against the numpy expression
  origin + ((i, j, k) + 0.5) * size along the model's axes;
- `BlockModel.row_at` of as many random points against the numpy expression that rotates them into
  the grid frame, floors and checks bounds;
- `PointSet(...).to_crs("EPSG:4326")` of UTM points against pyproj's Transformer (created once,
  outside the timing).

numpy and pyproj work on one thread; ours uses every core the process may run on. The script runs
itself in child processes started on one core and on all cores (os.sched_setaffinity, which the
engine's thread pool honours, and the BLAS thread variables) so that both ratios are printed.

    .venv/bin/python bench/core_bench.py                 # 10,000,000 blocks and points
    .venv/bin/python bench/core_bench.py --n 1000000     # smaller
    .venv/bin/python bench/core_bench.py --threads 1     # one core only
"""
import argparse
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads, child_pinned, median_time  # noqa: E402


def grid_shape(n):
    # Roughly 4:4:1 cells, product close to n.
    nz = max(1, round((n / 16) ** (1 / 3)))
    nx = max(1, round((n / nz) ** 0.5))
    ny = max(1, round(n / (nx * nz)))
    return nx, ny, nz


def run(n, repeat):
    from orvanta import BlockModel, PointSet
    import pyproj

    nx, ny, nz = grid_shape(n)
    origin, size, rotation = (300000.0, 6300000.0, -500.0), (5.0, 5.0, 2.5), (30.0, 0.0, 0.0)
    model = BlockModel(origin, size, (nx, ny, nz), rotation=rotation)
    blocks = len(model)

    # The model's axes in world coordinates, read from neighbouring centroids of a 2x2x2 model with the
    # same rotation, so that the numpy expression needs no knowledge of our angle convention.
    small = BlockModel(origin, size, (2, 2, 2), rotation=rotation).coords
    axes = np.stack([(small[1] - small[0]) / size[0], (small[2] - small[0]) / size[1],
                     (small[4] - small[0]) / size[2]])
    o = np.asarray(origin)
    s = np.asarray(size)

    def numpy_centroids():
        idx = np.arange(blocks, dtype=np.int64)
        local = np.empty((blocks, 3))
        local[:, 0] = (idx % nx + 0.5) * s[0]
        local[:, 1] = ((idx // nx) % ny + 0.5) * s[1]
        local[:, 2] = (idx // (nx * ny) + 0.5) * s[2]
        return o + local @ axes

    def ours_centroids():
        return BlockModel(origin, size, (nx, ny, nz), rotation=rotation).coords

    check = np.abs(ours_centroids() - numpy_centroids()).max()
    t_cent_np = median_time(numpy_centroids, repeat)
    t_cent_ours = median_time(ours_centroids, repeat)

    rng = np.random.default_rng(7)
    lo, hi = model.bounds
    pad = 0.05 * (np.asarray(hi) - np.asarray(lo))
    points = rng.uniform(np.asarray(lo) - pad, np.asarray(hi) + pad, size=(blocks, 3))

    def numpy_rows():
        local = ((points - o) @ axes.T) / s
        ijk = np.floor(local).astype(np.int64)
        inside = np.all((ijk >= 0) & (ijk < np.array([nx, ny, nz])), axis=1)
        rows = ijk[:, 0] + nx * (ijk[:, 1] + ny * ijk[:, 2])
        return np.where(inside, rows, -1)

    def ours_rows():
        return model.row_at(points)

    # Points on a cell face may fall either side under different rounding; random points almost never do.
    row_mismatch = int(np.count_nonzero(ours_rows() != numpy_rows()))
    t_row_np = median_time(numpy_rows, repeat)
    t_row_ours = median_time(ours_rows, repeat)

    utm = np.column_stack([rng.uniform(250000, 750000, blocks), rng.uniform(6000000, 7000000, blocks),
                           rng.uniform(0, 3000, blocks)])
    cloud = PointSet(utm, crs="EPSG:32719")
    transformer = pyproj.Transformer.from_crs("EPSG:32719", "EPSG:4326", always_xy=True)

    def pyproj_crs():
        return transformer.transform(utm[:, 0], utm[:, 1])

    def ours_crs():
        return cloud.to_crs("EPSG:4326")

    lon, lat = pyproj_crs()
    geo = ours_crs().coords
    crs_diff = max(np.abs(geo[:, 0] - lon).max(), np.abs(geo[:, 1] - lat).max())
    crs_repeat = max(1, repeat // 2)
    t_crs_pp = median_time(pyproj_crs, crs_repeat)
    t_crs_ours = median_time(ours_crs, crs_repeat)

    threads = len(os.sched_getaffinity(0))
    print(f"threads: {threads}; blocks: {blocks} ({nx} x {ny} x {nz}, rotated 30 degrees); "
          f"row_at points: {blocks}; CRS points: {blocks}; median of {repeat} (CRS {crs_repeat})")
    rows = [
        ("centroids", "numpy", t_cent_ours, t_cent_np, f"max |diff| {check:.1e}"),
        ("row_at", "numpy", t_row_ours, t_row_np, f"{row_mismatch} rows differ"),
        ("to_crs 32719->4326", "pyproj", t_crs_ours, t_crs_pp, f"max |diff| {crs_diff:.1e} deg"),
    ]
    print(f"  {'operation':<20}{'ours ms':>10}{'Mitem/s':>9}{'peer':>8}{'peer ms':>10}{'Mitem/s':>9}"
          f"{'speed-up':>10}  check")
    for name, peer, ours, theirs, note in rows:
        print(f"  {name:<20}{ours * 1e3:>10.1f}{blocks / ours / 1e6:>9.1f}{peer:>8}{theirs * 1e3:>10.1f}"
              f"{blocks / theirs / 1e6:>9.1f}{theirs / ours:>9.2f}x  {note}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10_000_000, help="blocks and points (default 10,000,000)")
    parser.add_argument("--repeat", type=int, default=5, help="repeats, median reported (default 5)")
    parser.add_argument("--threads", type=int, default=0, help="only this many cores (default: 1, then all)")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        run(args.n, args.repeat)
        return
    for threads in [args.threads] if args.threads else [1, all_threads()]:
        subprocess.run([sys.executable, __file__, "--n", str(args.n), "--repeat", str(args.repeat), "--worker"],
                       check=True, **child_pinned(threads))


if __name__ == "__main__":
    main()
