"""Memory growth of whole runs on a BlockModel: ordinary kriging, cokriging (with and without a local
anisotropy field) and sequential indicator simulation.

Every row runs in a fresh process pinned to `--cores` cores: 50,000 samples uniform in a 1,000 m cube,
24 neighbours within 60 m, the targets a BlockModel of 10 m blocks. The model and the fitted object are
made first; the row measures the growth of the process's peak resident memory over the one call
(predict or simulate) after a reset of the peak through /proc/self/clear_refs, and its CPU seconds. A
warm-up call on a small model goes first, so that first-call set-up counts for nobody.

Printed per row: growth in MB, bytes per target, the output's own bytes per target (estimates and
variances as asked, or SIS's k probabilities), the bytes beyond the output and the CPU seconds. Each row
is set against a baseline in the same run:

- by default, ordinary kriging of the same model (the peer: its growth is its output and its order
  list), as bytes beyond the output and CPU per target against it;
- with `--before DIR`, the same row run on the package found in DIR (for example the python/ folder of
  an earlier build), as growth and CPU against it.

    .venv/bin/python bench/memory_growth_bench.py                          # 10^6 blocks
    .venv/bin/python bench/memory_growth_bench.py --blocks 1000000,4000000 --rows sis
    .venv/bin/python bench/memory_growth_bench.py --before /tmp/old/python
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import child_pinned, status_kb  # noqa: E402

SAMPLES = 50_000
MAX_SAMPLES = 24
RADIUS = 60.0
SIS_REALIZATIONS = 1
ROWS = ("kriging", "cokriging", "cokriging_field", "sis")


def model_of(n_blocks):
    import orvanta as o

    nz = max(1, round(n_blocks ** (1 / 3)))
    nxy = max(1, round((n_blocks / nz) ** 0.5))
    return o.BlockModel((0, 0, 0), (1000.0 / nxy, 1000.0 / nxy, 1000.0 / nz), (nxy, nxy, nz))


def prepared(row):
    """(call(model), output bytes per target) for a row, its object fitted."""
    import numpy as np
    import orvanta as o

    rng = np.random.default_rng(1)
    xyz = rng.uniform(0, 1000, (SAMPLES, 3))
    v = rng.normal(size=SAMPLES)
    search = o.Search(RADIUS, max_samples=MAX_SAMPLES)
    if row == "kriging":
        est = o._Estimator("ordinary", search, o.Variogram([o.Structure("spherical", 1.0, 150.0)], nugget=0.1))
        est.fit(xyz, v)
        return est.predict, 8
    if row.startswith("cokriging"):
        lmc = o.Coregionalization([[.1, .02], [.02, .2]], structures=[("spherical", 150., [[.9, .5], [.5, .8]])])
        ck = o.Cokriging(lmc, search)
        ck.fit(xyz, v, (rng.uniform(size=SAMPLES) < .5).astype(int))
        if row == "cokriging":
            return ck.predict, 8
        g = np.linspace(50, 950, 10)
        locs = np.array(np.meshgrid(g, g, g, indexing="ij")).reshape(3, -1).T
        angles = np.column_stack([rng.uniform(0, 180, len(locs)), np.zeros(len(locs)), np.zeros(len(locs))])
        field = o.LocalAnisotropy(locs, angles, [[0.5, 0.5]] * len(locs))
        return (lambda m: ck.predict(m, anisotropy=field)), 8
    k = 3
    cats = rng.integers(0, k, SAMPLES)
    sis = o.SIS([o.Variogram([o.Structure("spherical", 0.2, 150.0)], nugget=0.02)] * k, search)
    sis.fit(xyz, cats)
    return (lambda m: sis.simulate(m, n=SIS_REALIZATIONS, seed=3)), 8 * k


def worker(row, n_blocks):
    call, out_bytes = prepared(row)
    call(model_of(1000))
    model = model_of(n_blocks)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts afresh from the current size
    base = status_kb("VmRSS")
    cpu = time.process_time()
    out = call(model)
    cpu = time.process_time() - cpu
    grown = max(0, status_kb("VmHWM") - base) * 1024
    del out
    n = len(model)
    print(json.dumps({"grown": grown, "per": grown / n, "out": out_bytes, "cpu": cpu, "n": n}))


def run(row, n_blocks, cores, path=None):
    kw = child_pinned(cores)
    if path:
        kw["env"]["PYTHONPATH"] = path + os.pathsep + kw["env"].get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, __file__, "--worker", row, str(n_blocks)], check=True,
                         capture_output=True, text=True, **kw).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], int(sys.argv[3]))
        return
    p = argparse.ArgumentParser()
    p.add_argument("--blocks", default="1000000", help="comma-separated block counts")
    p.add_argument("--rows", default=",".join(ROWS), help="comma-separated rows of: " + ", ".join(ROWS))
    p.add_argument("--cores", type=int, default=2)
    p.add_argument("--before", default="", help="a folder holding an earlier orvanta package to set each row against")
    args = p.parse_args()
    rows = [r for r in args.rows.split(",") if r]
    for r in rows:
        if r not in ROWS:
            sys.exit(f"unknown row {r!r}")
    against = "before" if args.before else "kriging"
    print(f"{'row':>16} {'blocks':>9} {'growth MB':>10} {'B/target':>9} {'output B':>9} {'beyond B':>9} "
          f"{'CPU s':>8}   vs {against}: {'growth' if args.before else 'beyond'} {'CPU':>6}", flush=True)
    for n in (int(b) for b in args.blocks.split(",")):
        peer = None if args.before else run("kriging", n, args.cores)
        for r in rows:
            ours = peer if (r == "kriging" and peer) else run(r, n, args.cores)
            if args.before:
                base = run(r, n, args.cores, args.before)
                mem = ours["grown"] / max(base["grown"], 1)
                cpu = ours["cpu"] / base["cpu"]
                note = f"(before {base['grown'] / 1e6:.1f} MB, {base['per']:.1f} B/target, {base['cpu']:.1f} s)"
            else:
                mem = (ours["per"] - ours["out"]) / max(peer["per"] - peer["out"], 1e-9)
                cpu = ours["cpu"] / peer["cpu"]
                note = ""
            print(f"{r:>16} {ours['n']:>9} {ours['grown'] / 1e6:>10.1f} {ours['per']:>9.1f} {ours['out']:>9} "
                  f"{ours['per'] - ours['out']:>9.1f} {ours['cpu']:>8.2f}   {mem:>10.2f}x {cpu:>5.2f}x {note}",
                  flush=True)


if __name__ == "__main__":
    main()
