"""Sequential Gaussian and turning-bands simulation against geone, gstlearn and gstools, in one run.

Every row gives the same data, conditioning, variogram and neighbourhood to each package:

- SGS: a spherical field (sill 1, range `--range` cells, isotropic) on an nx x ny x nz grid of unit
  cells, conditioned by `--data` normal scores placed on cell centres, simple kriging with mean 0,
  16 neighbours within 1.2 ranges. Ours on the shared multigrid path and on the random path, against
  geone's `simulate` (a random path; one process, as many threads as cores given);
- turning bands: the same variogram on a `--tb-size` x `--tb-size` grid of targets, `--tb-data`
  conditioning scores, `--bands` lines per realization for ours and gstlearn's `simtub`, against
  gstlearn and gstools' `CondSRF` (randomization method). Ours and gstlearn's take the 32 nearest data
  at any distance; gstools always krigs from all data, so the neighbourhoods agree while `--tb-data`
  is at most 32 (the script says when they do not).

Each case runs in a child process started on the first 1 and on the first `--cores` cores (the CPU
affinity is set before the child's first instruction, as taskset does, and the BLAS/OpenMP thread
counts follow it); the packages' runs are interleaved, `--repeat` rounds, and each figure is the
median. The slow rows (our random path, geone, and any row given a smaller count) time fewer
realizations, k, and also one: the line through the two times, fixed cost plus a cost per
realization, gives the time of `--n` (scaling k's time by n / k would multiply the fixed cost too);
the table says which rows. Ratios are the peer's time over ours
(and our random path's over our shared path's); the random-path row also gives ours over geone's, wall
and CPU time (all threads; a busy machine distorts it less). Each row also gives the child's CPU time,
its peak resident memory and how much of it the simulation added; the shared-path row, the memory plan
it was sized by.

    .venv/bin/python bench/simulation_peers.py                 # 10^6 nodes, 10^6 targets, n = 100
    .venv/bin/python bench/simulation_peers.py --small         # sizes that finish in minutes
    .venv/bin/python bench/simulation_peers.py --random-row    # 200 x 200 nodes, n = 20, on 1 and 4 cores
    .venv/bin/python bench/simulation_peers.py --tb-conditional  # conditional turning bands only (see there)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import installed, interleaved_medians, run_worker, status_kb  # noqa: E402

SEARCH_FACTOR = 1.2  # search radius in ranges, geone's searchRadiusRelative
SGS_NEIGHBOURS = 16
TB_NEIGHBOURS = 32


def normal_scores(rng, count):
    from scipy.stats import norm

    values = norm.ppf((np.arange(count) + 0.5) / count)
    rng.shuffle(values)
    return values


def sgs_data(a):
    """Distinct cell centres of the nx x ny x nz unit grid with its corner at the origin, and scores."""
    rng = np.random.default_rng(1)
    cells = rng.choice(a.nx * a.ny * a.nz, size=a.data, replace=False)
    i, j, k = np.unravel_index(cells, (a.nx, a.ny, a.nz))
    xyz = np.column_stack([i, j, k]).astype(float) + 0.5
    return xyz, normal_scores(rng, a.data)


def tb_data(a):
    rng = np.random.default_rng(2)
    cells = rng.choice(a.tb_size * a.tb_size, size=a.tb_data, replace=False)
    i, j = np.unravel_index(cells, (a.tb_size, a.tb_size))
    xy = np.column_stack([i, j]).astype(float) + 0.5
    return xy, normal_scores(rng, a.tb_data)


def timed(fn):
    before = status_kb("VmRSS")
    start, cpu = time.perf_counter(), time.process_time()
    check = fn()
    return {"time": time.perf_counter() - start, "cpu": time.process_time() - cpu, "check": check,
            "before": before * 1024}


# Each case builds its inputs untimed and times the simulation; the mean of the realizations' mean
# is printed so that a row which simulated something else stands out.

def orvanta_sgs(a, n, path):
    import orvanta as o

    xyz, values = sgs_data(a)
    model = o.BlockModel((0, 0, 0), (1.0, 1.0, 1.0), (a.nx, a.ny, a.nz))
    vario = o.Variogram([o.Structure("spherical", 1.0, a.range)])
    search = o.Search(SEARCH_FACTOR * a.range, max_samples=SGS_NEIGHBOURS)
    sgs = o.SGS(vario, search).fit(xyz, values)
    out = timed(lambda: float(np.mean(sgs.simulate(model, n=n, seed=3, path=path).mean)))
    if path == "shared":
        out["plan"] = shared_path_plan(a.nx * a.ny * a.nz, n)
    return out


def shared_path_plan(nodes, n):
    """The shared path's memory plan without cutoffs or kept realizations: 32 bytes a node, and 4 a
    node per realization in flight, as many at a time as 70 % of the free memory holds."""
    import orvanta._memory

    budget = 7 * (orvanta._memory.available() // 10)
    fixed = nodes * 32
    batch = max(1, min((budget - fixed) // (4 * nodes), n))
    return {"bytes": fixed + 4 * nodes * batch, "batch": batch}


def geone_sgs(a, n, threads):
    import geone.covModel as gcm
    import geone.geosclassicinterface as gci

    xyz, values = sgs_data(a)
    cov = gcm.CovModel3D(elem=[("spherical", {"w": 1.0, "r": [a.range] * 3})])

    def run():
        out = gci.simulate(cov, (a.nx, a.ny, a.nz), spacing=(1.0, 1.0, 1.0), origin=(0.0, 0.0, 0.0),
                           method="simple_kriging", nreal=n, mean=0.0, x=xyz, v=values,
                           searchRadiusRelative=SEARCH_FACTOR, nneighborMax=SGS_NEIGHBOURS, seed=3,
                           nproc=1, nthreads_per_proc=threads, verbose=0)
        return float(np.mean(out["image"].val))

    return timed(run)


def tb_targets(a):
    axis = np.arange(a.tb_size) + 0.5
    x, y = np.meshgrid(axis, axis, indexing="ij")
    return axis, np.column_stack([x.ravel(), y.ravel()])


def orvanta_tb(a, n):
    import orvanta as o

    xy, values = tb_data(a)
    _, targets = tb_targets(a)
    vario = o.Variogram([o.Structure("spherical", 1.0, a.range)])
    tb = o.TurningBands(vario, bands=a.bands).fit(xy, values)  # its default: the 32 nearest at any distance
    return timed(lambda: float(np.mean(tb.simulate(targets, n=n, seed=1).mean)))


def gstlearn_tb(a, n):
    import gstlearn as gl

    xy, values = tb_data(a)
    data = gl.Db.create()
    data["x1"], data["x2"], data["z"] = xy[:, 0], xy[:, 1], values
    data.setLocators(["x1", "x2"], gl.ELoc.X)
    data.setLocator("z", gl.ELoc.Z)
    grid = gl.DbGrid.create(nx=[a.tb_size, a.tb_size], dx=[1.0, 1.0], x0=[0.5, 0.5])
    model = gl.Model.createFromParam(gl.ECov.SPHERICAL, range=a.range, sill=1.0, space=gl.SpaceRN.create(2))
    neigh = gl.NeighMoving.create(False, TB_NEIGHBOURS, 1.0e30)

    def run():
        gl.simtub(data, grid, model, neigh, nbsimu=n, seed=1, nbtuba=a.bands)
        names = grid.getNamesByLocator(gl.ELoc.Z)
        return float(np.mean([np.mean(grid[name]) for name in names]))

    return timed(run)


def gstools_tb(a, n):
    import gstools as gs

    if hasattr(gs.config, "NUM_THREADS"):
        gs.config.NUM_THREADS = len(os.sched_getaffinity(0))
    xy, values = tb_data(a)
    axis, _ = tb_targets(a)
    model = gs.Spherical(dim=2, var=1.0, len_scale=a.range)
    srf = gs.CondSRF(gs.krige.Simple(model, cond_pos=(xy[:, 0], xy[:, 1]), cond_val=values, mean=0.0))

    def run():
        total = np.zeros((a.tb_size, a.tb_size))
        for k in range(n):
            total += srf.structured((axis, axis), seed=k + 1)
        return float(np.mean(total / n))

    return timed(run)


CASES = {
    "sgs shared": ("orvanta", lambda a, n, t: orvanta_sgs(a, n, "shared")),
    "sgs random": ("orvanta", lambda a, n, t: orvanta_sgs(a, n, "random")),
    "sgs geone": ("geone", lambda a, n, t: geone_sgs(a, n, t)),
    "tb ours": ("orvanta", lambda a, n, t: orvanta_tb(a, n)),
    "tb gstlearn": ("gstlearn", lambda a, n, t: gstlearn_tb(a, n)),
    "tb gstools": ("gstools", lambda a, n, t: gstools_tb(a, n)),
}


def realizations(a, case):
    """How many realizations a case times (the rest is scaled)."""
    fewer = {"sgs random": a.random_n, "sgs geone": a.geone_n, "tb gstlearn": a.tb_peer_n,
             "tb gstools": a.tb_peer_n}.get(case)
    return min(a.n, fewer) if fewer else a.n


SIZE_ARGS = ("nx", "ny", "nz", "data", "range", "tb_size", "tb_data", "bands")


def worker(a):
    threads = a.worker
    out = CASES[a.case][1](a, a.timed or realizations(a, a.case), threads)
    out["peak"] = status_kb("VmHWM") * 1024
    print(json.dumps(out))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--small", action="store_true",
                   help="50 x 50 x 20 SGS nodes, 300 x 300 targets, n = 20; 5 realizations timed on the slow rows")
    p.add_argument("--nx", type=int, default=100)
    p.add_argument("--ny", type=int, default=100)
    p.add_argument("--nz", type=int, default=100)
    p.add_argument("--data", type=int, default=500, help="SGS conditioning data")
    p.add_argument("--range", type=float, default=20.0, help="variogram range in cells")
    p.add_argument("--tb-size", type=int, default=1000)
    p.add_argument("--tb-data", type=int, default=32)
    p.add_argument("--bands", type=int, default=300)
    p.add_argument("--n", type=int, default=100)
    p.add_argument("--random-n", type=int, default=5, help="realizations timed on our random path")
    p.add_argument("--geone-n", type=int, default=10, help="realizations timed with geone")
    p.add_argument("--tb-peer-n", type=int, default=None, help="realizations timed with gstlearn and gstools")
    p.add_argument("--cores", type=int, default=None,
                   help="the many-core rows run on this many cores (default: all this process may use)")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only", default=None, help="'sgs' or 'tb'")
    p.add_argument("--random-row", action="store_true",
                   help="the SGS rows on 200 x 200 x 1 nodes, n = 20, every realization timed, on 1 and 4 cores")
    p.add_argument("--case", default=None, help=argparse.SUPPRESS)
    p.add_argument("--worker", type=int, default=None, help=argparse.SUPPRESS)
    p.add_argument("--timed", type=int, default=None, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.small:
        a.nx, a.ny, a.nz, a.tb_size, a.n = 50, 50, 20, 300, 20
        a.random_n, a.geone_n, a.tb_peer_n = 5, 5, 5
    if a.random_row:
        a.nx, a.ny, a.nz, a.n, a.random_n, a.geone_n, a.only = 200, 200, 1, 20, 20, 20, "sgs"
        a.cores = a.cores or 4
    if a.worker is not None:
        worker(a)
        return

    cases = [c for c in CASES if a.only is None or c.startswith(a.only)]
    peers = {"geone": "geone", "gstlearn": "gstlearn", "gstools": "gstools", "orvanta": "orvanta"}
    for case in list(cases):
        if not installed(peers[CASES[case][0]]):
            print(f"{case:12s} {CASES[case][0]} not installed; row skipped")
            cases.remove(case)
    usable = len(os.sched_getaffinity(0))
    cores = sorted({1, min(a.cores or usable, usable)})
    shared = [f"--{k.replace('_', '-')}={getattr(a, k)}" for k in SIZE_ARGS]
    shared += [f"--n={a.n}", f"--random-n={a.random_n}", f"--geone-n={a.geone_n}"]
    if a.tb_peer_n:
        shared.append(f"--tb-peer-n={a.tb_peer_n}")

    times = {(c, t): [] for c in cases for t in cores}
    times_one = {(c, t): [] for c in cases for t in cores}  # one realization, for the scaled rows
    cpus = {(c, t): [] for c in cases for t in cores}
    cpus_one = {(c, t): [] for c in cases for t in cores}
    last = {}
    for _ in range(a.repeat):  # interleaved: every package once per round, on every core count
        for t in cores:
            for case in cases:
                out = run_worker(os.path.abspath(__file__), t, f"--case={case}", *shared)
                times[(case, t)].append(out["time"])
                cpus[(case, t)].append(out["cpu"])
                last[(case, t)] = out
                if 2 <= realizations(a, case) < a.n:
                    one = run_worker(os.path.abspath(__file__), t, f"--case={case}", "--timed=1", *shared)
                    times_one[(case, t)].append(one["time"])
                    cpus_one[(case, t)].append(one["cpu"])

    load = os.getloadavg()
    print(f"SGS: {a.nx} x {a.ny} x {a.nz} = {a.nx * a.ny * a.nz} nodes, {a.data} data, spherical range "
          f"{a.range:g}, {SGS_NEIGHBOURS} neighbours within {SEARCH_FACTOR * a.range:g}; turning bands: "
          f"{a.tb_size} x {a.tb_size} = {a.tb_size ** 2} targets, {a.tb_data} data, {a.bands} bands; "
          f"n = {a.n}; median of {a.repeat}; load average {load[0]:.1f} on {os.cpu_count()} CPUs")
    if a.tb_data > TB_NEIGHBOURS:
        print(f"  note: gstools krigs from all {a.tb_data} data, ours and gstlearn from the nearest {TB_NEIGHBOURS}")

    def scaled(case, t, cpu=False):
        k = realizations(a, case)
        tk = statistics.median((cpus if cpu else times)[(case, t)])
        if k == a.n:
            return tk, k
        if k < 2:
            return tk * a.n / k, k
        t1 = statistics.median((cpus_one if cpu else times_one)[(case, t)])
        return t1 + max(tk - t1, 0.0) * (a.n - 1) / (k - 1), k

    rows = [("sgs shared", []), ("sgs random", ["sgs shared"]), ("sgs geone", ["sgs shared", "sgs random"]),
            ("tb ours", []), ("tb gstlearn", ["tb ours"]), ("tb gstools", ["tb ours"])]
    for t in cores:
        print(f"-- {t} core{'s' if t > 1 else ''}")
        for case, against in rows:
            if case not in cases:
                continue
            seconds, k = scaled(case, t)
            note = "" if k == a.n else (f" (timed {k} realizations, scaled to {a.n})" if k < 2 else
                                        f" (timed 1 and {k} realizations, extrapolated to {a.n})")
            out = last[(case, t)]
            line = (f"  {case:12s} {seconds:10.2f} s (CPU {scaled(case, t, cpu=True)[0]:8.2f} s)  "
                    f"mean {out['check']:+.3f}  peak RSS {out['peak'] / 1e9:5.2f} GB, "
                    f"{(out['peak'] - out['before']) / 1e9:5.2f} GB above the inputs{note}")
            if "plan" in out:
                line += f"\n      memory plan {out['plan']['bytes'] / 1e9:.2f} GB, batch {out['plan']['batch']}"
            for other in against:
                if other in cases:
                    ratio = seconds / scaled(other, t)[0]
                    who = CASES[case][0] if CASES[case][0] != "orvanta" else case
                    line += f"\n      {who} / orvanta {other}: {ratio:6.2f}x"
            if case == "sgs geone" and "sgs random" in cases:
                wall = scaled("sgs random", t)[0] / seconds
                cpu = scaled("sgs random", t, cpu=True)[0] / scaled(case, t, cpu=True)[0]
                line += f"\n      orvanta sgs random / geone: {wall:6.2f} (CPU time {cpu:6.2f})"
            print(line)


# ---------------------------------------------------------------- conditional turning bands, pinned
# `simulation_peers.py --tb-conditional [--tb-size 1000 --tb-data 32 --bands 300 --n 10 --before DIR]`:
# our conditional turning bands (every target kriged from the same 32 data) against gstools' `CondSRF`,
# and with `--before` against the orvanta package found in DIR (an earlier build) too. Fresh processes
# pinned to the first 1 and 4 cores (`--cores`), the sides alternating, medians of `--repeat` rounds;
# wall and CPU time, the child's peak resident memory. Ours and the earlier build must give the same
# realizations bit for bit: a digest of the mean grid is compared.


def tb_conditional_run(side, a):
    import hashlib

    if side == "gstools":
        out = gstools_tb(a, a.n)
        out["check"] = None
    else:
        import orvanta as o

        xy, values = tb_data(a)
        _, targets = tb_targets(a)
        vario = o.Variogram([o.Structure("spherical", 1.0, a.range)])
        tb = o.TurningBands(vario, bands=a.bands).fit(xy, values)
        digest = {}

        def run():
            mean = np.ascontiguousarray(tb.simulate(targets, n=a.n, seed=1).mean, dtype=float)
            digest["sha"] = hashlib.sha256(mean.tobytes()).hexdigest()[:16]
            return float(np.mean(mean))

        out = timed(run)
        out["check"] = digest["sha"]
    out["peak"] = status_kb("VmHWM") * 1024
    return out


def tb_conditional_main(argv):
    p = argparse.ArgumentParser(prog="simulation_peers.py --tb-conditional")
    p.add_argument("--tb-size", type=int, default=1000)
    p.add_argument("--tb-data", type=int, default=32)
    p.add_argument("--bands", type=int, default=300)
    p.add_argument("--range", type=float, default=20.0)
    p.add_argument("--n", type=int, default=10)
    p.add_argument("--cores", default="1,4")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--before", default=None, help="a folder holding an earlier build's orvanta package")
    p.add_argument("--side", default=None, help=argparse.SUPPRESS)
    a = p.parse_args(argv[1:])
    if a.side:
        print(json.dumps(tb_conditional_run(a.side, a)))
        return
    sides = ["ours"] + (["before"] if a.before else []) + (["gstools"] if installed("gstools") else [])
    shared = [f"--tb-size={a.tb_size}", f"--tb-data={a.tb_data}", f"--bands={a.bands}", f"--range={a.range}",
              f"--n={a.n}"]
    print(f"conditional turning bands: {a.tb_size} x {a.tb_size} targets, {a.tb_data} data, {a.bands} bands, "
          f"n = {a.n}; median of {a.repeat}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs",
          flush=True)
    for t in [int(c) for c in a.cores.split(",")]:
        def measure(side, t=t):
            cores = sorted(os.sched_getaffinity(0))[:t]
            env = dict(os.environ)
            for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
                env[var] = str(t)
            if side == "before":
                env["PYTHONPATH"] = a.before + os.pathsep + env.get("PYTHONPATH", "")
            res = subprocess.run([sys.executable, os.path.abspath(__file__), "--tb-conditional", f"--side={side}",
                                  *shared], check=True, capture_output=True, text=True, env=env,
                                 preexec_fn=lambda: os.sched_setaffinity(0, cores)).stdout
            return json.loads(res.strip().splitlines()[-1])

        med, _ = interleaved_medians(sides, a.repeat, measure, keys=("time", "cpu", "peak"))
        o = med["ours"]
        line = f"tb conditional {t} core{'s' if t > 1 else ' '}: ours {o['time']:7.2f} s (CPU {o['cpu']:7.2f}) " \
               f"{o['peak'] / 1e6:6.0f} MB"
        for side in sides[1:]:
            q = med[side]
            line += (f" | {side} {q['time']:7.2f} s (CPU {q['cpu']:7.2f}) {q['peak'] / 1e6:6.0f} MB, ours / {side} "
                     f"{o['time'] / q['time']:5.2f}, CPU {o['cpu'] / q['cpu']:5.2f}")
        if a.before and runs["ours"][0]["check"] != runs["before"][0]["check"]:
            line += " | REALIZATIONS DIFFER"
        print(line, flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--tb-conditional":
        tb_conditional_main(sys.argv[1:])
    else:
        main()
