"""Ordinary kriging with a moving neighbourhood: the engine against pykrige, gstlearn and gstools.

The engine side is build/bench/kriging_bench (estimator_predict_batch; at most 32 samples within 60 m,
octants off and on with 4 per octant; 1 thread and all threads; per-target time split into search and
solve). The peers solve the same problem - the same drill-hole layout, field and variogram (nugget 0.1,
spherical sill 0.9 range 120) - on fewer samples and targets where they are slow; the box is shrunk
with the sample count so that the sample density, and so each target's neighbourhood, stays the same.
Times are compared per target, and each peer's estimates are compared with ours through the Python
API on the same samples and targets:

- pykrige: OrdinaryKriging3D.execute("points", backend="loop", n_closest_points=32): the 32 nearest
  samples, no radius and no octants. Its constructor forms every sample pair and cross-validates the
  variogram on systems of growing size (about n^4 work), which is why it gets a few hundred samples;
  the constructor is not timed.
- gstlearn: kriging() with NeighMoving(nmaxi=32, radius=60, nmini=4) without sectors and with 8
  sectors of at most 4 (its octants), with its ball tree, on 1 thread and on all threads. Its time
  per target includes building the ball tree, as ours includes building the search index. Its 8
  sectors are not our octants (they select other samples), so only their times compare.
- gstools: no moving neighbourhood of its own, so the user's loop: a scipy cKDTree query of the 32
  nearest within 60 m, then krige.Ordinary on those samples at that target (pseudo_inv=False).

Peers run in child processes pinned with os.sched_setaffinity. Needs the engine program (./dev bench
builds it) and the peers: .venv/bin/pip install -r requirements-bench.txt

    .venv/bin/python bench/kriging_peers.py                          # 100,000 engine targets
    .venv/bin/python bench/kriging_peers.py --targets 1000000        # the full problem
"""
import argparse
import json
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import MISSING, all_threads, installed, median_time, run_engine, run_worker  # noqa: E402

RADIUS, MAX_SAMPLES, MIN_SAMPLES = 60.0, 32, 4
NUGGET, SILL, RANGE = 0.1, 0.9, 120.0


def field(x, y, z):
    return np.sin(x / 150) + np.cos(y / 90) + 0.01 * z + 0.3 * np.sin(12.9898 * x + 78.233 * y + 37.719 * z)


def problem(n_samples, n_targets):
    """The engine program's layout: 100 samples 2 m apart down each vertical hole, collars on an R2
    sequence in a square whose side keeps the density of 100,000 samples in 1000 x 1000."""
    side = 1000.0 * np.sqrt(n_samples / 100_000)
    s = np.arange(n_samples)
    hole, k = s // 100, s % 100
    x = side * np.modf(0.5 + hole * 0.7548776662466927)[0]
    y = side * np.modf(0.5 + hole * 0.5698402909980532)[0]
    z = 1.0 + 2.0 * k
    targets = np.random.default_rng(3).uniform([0, 0, 0], [side, side, 200.0], (n_targets, 3))
    return np.column_stack([x, y, z]), field(x, y, z), targets


def time_pykrige(pts, vals, targets, repeat):
    from pykrige.ok3d import OrdinaryKriging3D

    ok = OrdinaryKriging3D(pts[:, 0], pts[:, 1], pts[:, 2], vals, variogram_model="spherical",
                           variogram_parameters={"psill": SILL, "range": RANGE, "nugget": NUGGET})
    out = []

    def run():
        out[:] = [ok.execute("points", targets[:, 0], targets[:, 1], targets[:, 2], backend="loop",
                             n_closest_points=MAX_SAMPLES)[0]]

    return median_time(run, repeat) / len(targets), np.ma.filled(out[0], np.nan)


def time_gstlearn(pts, vals, targets, octant, repeat):
    import gstlearn as gl

    gl.defineDefaultSpace(gl.ESpaceType.RN, 3)
    data = gl.Db.createFromSamples(len(pts), gl.ELoadBy.SAMPLE, np.column_stack([pts, vals]).ravel().tolist(),
                                   ["x", "y", "z", "v"], ["x1", "x2", "x3", "z1"])
    out = gl.Db.createFromSamples(len(targets), gl.ELoadBy.SAMPLE, targets.ravel().tolist(), ["x", "y", "z"],
                                  ["x1", "x2", "x3"])
    model = gl.Model.createFromParam(gl.ECov.NUGGET, sill=NUGGET)
    model.addCovFromParam(gl.ECov.SPHERICAL, range=RANGE, sill=SILL)
    model.setDriftIRF(0)  # unknown constant mean: ordinary kriging
    sectors, per_sector = (8, MAX_SAMPLES // 8) if octant else (1, MAX_SAMPLES)
    # A ball tree: without it each target scans every sample.
    neigh = gl.NeighMoving.create(False, MAX_SAMPLES, RADIUS, MIN_SAMPLES, sectors, per_sector, useBallTree=True)
    runs = iter(range(repeat))

    def run():
        gl.kriging(data, out, model, neigh, namconv=gl.NamingConvention(f"K{next(runs)}"))

    per = median_time(run, repeat) / len(targets)
    estimates = np.asarray(out.getColumn(f"K{repeat - 1}.v.estim"), dtype=float)
    return per, np.where(np.abs(estimates) < 1e29, estimates, np.nan)  # gstlearn marks undefined with 1.234e30


def time_gstools(pts, vals, targets, repeat):
    import gstools as gs
    from scipy.spatial import cKDTree

    # gstools' Spherical has its range at len_scale.
    model = gs.Spherical(dim=3, var=SILL, len_scale=RANGE, nugget=NUGGET)
    tree = cKDTree(pts)

    estimates = np.full(len(targets), np.nan)

    def run():
        dist, idx = tree.query(targets, k=MAX_SAMPLES, distance_upper_bound=RADIUS)
        for t in range(len(targets)):
            near = idx[t][np.isfinite(dist[t])]
            if len(near) < MIN_SAMPLES:
                continue
            # exact=True: the nugget stays in the model, as in classical kriging.
            krige = gs.krige.Ordinary(model, pts[near].T, vals[near], exact=True, pseudo_inv=False)
            estimates[t] = krige(targets[t:t + 1].T, return_var=True)[0][0]

    return median_time(run, repeat) / len(targets), estimates


def ours_through_python(pts, vals, targets, octant=False, radius=RADIUS):
    """Our estimates of the same targets through the Python API, to check that the problems agree."""
    from orvanta import Search, Structure, Variogram, _Estimator

    extra = {"octant": True, "max_per_sector": MAX_SAMPLES // 8} if octant else {}
    search = Search(radius, max_samples=MAX_SAMPLES, min_samples=MIN_SAMPLES, **extra)
    variogram = Variogram([Structure("spherical", SILL, RANGE)], nugget=NUGGET)
    return _Estimator("ordinary", search, variogram).fit(pts, vals).predict(targets)


def max_difference(ours, theirs):
    both = np.isfinite(ours) & np.isfinite(theirs)
    return float(np.max(np.abs(ours[both] - theirs[both]), initial=0.0)), int(np.sum(~both))


def worker(threads, args):
    """Runs in a child started on `threads` cores; prints the peers' seconds per target as JSON."""
    warnings.simplefilter("ignore")
    result = {}
    pts, vals, targets = problem(args.peer_samples, args.peer_targets)
    # Each entry: (seconds per target, (largest |difference| from our estimate, targets estimated by one side only)).
    if installed("gstlearn"):
        for octant, key in ((False, "gstlearn"), (True, "gstlearn_octant")):
            per, theirs = time_gstlearn(pts, vals, targets, octant, 3)
            result[key] = (per, max_difference(ours_through_python(pts, vals, targets, octant), theirs))
    if threads == 1 and installed("pykrige"):
        pk_pts, pk_vals, pk_targets = problem(args.pykrige_samples, args.peer_targets)
        per, theirs = time_pykrige(pk_pts, pk_vals, pk_targets, 3)
        # pykrige takes the 32 nearest at any distance.
        ours = ours_through_python(pk_pts, pk_vals, pk_targets, radius=1e9)
        result["pykrige"] = (per, max_difference(ours, theirs))
    if threads == 1 and installed("gstools"):
        few = targets[: args.gstools_targets]
        per, theirs = time_gstools(pts, vals, few, 3)
        result["gstools"] = (per, max_difference(ours_through_python(pts, vals, few), theirs))
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--targets", type=int, default=100_000, help="engine targets (100,000; full 1,000,000)")
    parser.add_argument("--samples", type=int, default=100_000, help="engine samples (100,000)")
    parser.add_argument("--peer-samples", type=int, default=100_000, help="gstlearn and gstools samples (100,000)")
    parser.add_argument("--pykrige-samples", type=int, default=500,
                        help="pykrige samples (500: its constructor cross-validates every sample on growing systems)")
    parser.add_argument("--peer-targets", type=int, default=3_000, help="pykrige and gstlearn targets (3,000)")
    parser.add_argument("--gstools-targets", type=int, default=300, help="gstools targets (300)")
    parser.add_argument("--worker", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args)
        return

    engine = run_engine("kriging_bench", f"--targets={args.targets}", f"--samples={args.samples}")
    some = next(iter(engine.values()))
    print(f"ordinary kriging, at most {MAX_SAMPLES} samples within {RADIUS:g} m; engine: {some['targets']:.0f} "
          f"block targets from {some['samples']:.0f} samples, medians of 3")
    all_t = all_threads()
    thread_counts = [1] + ([all_t] if all_t > 1 else [])
    ours, alone = {}, {}
    print(f"  {'octants':>7} {'threads':>7} {'targets/s':>11} {'us/target':>10} {'search us':>10} {'solve us':>9} "
          f"{'estimated':>10} {'estimates alone us':>19}")
    for octant in (0, 1):
        for threads in thread_counts:
            key = f"octant:{octant}/threads:{threads}"
            predict, search = engine[f"BM_Predict/{key}"], engine[f"BM_Search/{key}"]
            per, per_search = predict["per_target"], search["per_target"]
            ours[octant, threads] = per
            alone[octant, threads] = engine[f"BM_PredictEstimates/{key}"]["per_target"]
            print(f"  {'on' if octant else 'off':>7} {threads:>7} {predict['targets_per_s']:>11.0f} {per * 1e6:>10.2f} "
                  f"{per_search * 1e6:>10.2f} {(per - per_search) * 1e6:>9.2f} {predict['estimated']:>10.0f} "
                  f"{alone[octant, threads] * 1e6:>19.2f}")
        if len(thread_counts) > 1:
            print(f"          thread scaling: {ours[octant, 1] / ours[octant, thread_counts[-1]]:.2f}x on "
                  f"{thread_counts[-1]} threads")
        floor = engine[f"BM_Floor/octant:{octant}"]["per_target"]
        print(f"          floor (dense Cholesky factor and solve of the same systems, 1 thread): "
              f"{floor * 1e6:.2f} us/target; predict / floor {ours[octant, 1] / floor:.2f}x, "
              f"solve / floor {(ours[octant, 1] - engine[f'BM_Search/octant:{octant}/threads:1']['per_target']) / floor:.2f}x")

    peers = {threads: run_worker(__file__, threads, "--peer-samples", args.peer_samples, "--pykrige-samples",
                                 args.pykrige_samples, "--peer-targets", args.peer_targets, "--gstools-targets",
                                 args.gstools_targets)
             for threads in thread_counts}
    print(f"\npeers, per target (gstlearn on {args.peer_samples} samples and {args.peer_targets} targets, pykrige "
          f"on {args.pykrige_samples} and {args.peer_targets}, gstools on {args.peer_samples} and "
          f"{args.gstools_targets}; medians of 3)")
    print("  (peer/ours: against our batch with diagnostics; peer/alone: against estimates and variances alone, "
          "which is what the peers return)")
    print(f"  {'peer':<30} {'octants':>7} {'threads':>7} {'us/target':>10} {'peer/ours':>10} {'peer/alone':>10}"
          f"   estimates vs ours")
    for name in ("pykrige", "gstlearn", "gstools"):
        if not installed(name):
            print(f"  {name}: {MISSING}")
    for threads in thread_counts:
        rows = [("pykrige moving window", 0, peers[threads].get("pykrige")),
                ("gstlearn moving neighbourhood", 0, peers[threads].get("gstlearn")),
                ("gstlearn moving neighbourhood", 1, peers[threads].get("gstlearn_octant")),
                ("gstools, kd-tree loop", 0, peers[threads].get("gstools"))]
        for name, octant, entry in rows:
            if entry is not None:
                per, (diff, one_sided) = entry
                print(f"  {name:<30} {'on' if octant else 'off':>7} {threads:>7} {per * 1e6:>10.1f} "
                      f"{per / ours[octant, threads]:>9.1f}x {per / alone[octant, threads]:>9.1f}x"
                      f"   max |diff| {diff:.1e}, {one_sided} estimated by one side")


if __name__ == "__main__":
    main()
