"""SNESIM against geone's multiple-point simulation (DeeSse), with the ratio of each pair.

The engine program build/bench/snesim_bench simulates a 250 x 250 training image of three facies
(template 40, 3 levels) into a 200 x 200 lattice and writes the image it used; geone's DeeSse then
simulates the same image into the same lattice (40 neighbouring nodes, categorical distance,
threshold 0.05, a quarter of the image scanned at most), on the same cores. Printed: seconds per
realization on one thread and on the given threads, the search trees' bytes against their estimate,
the speed-up of a run whose trees come from the cache, and per-node times at two lattice sizes
(linear in nodes).

    .venv/bin/python bench/snesim_peers.py              # 3 cores, 4 realizations
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import MISSING, child_pinned, engine_program, installed, run_worker  # noqa: E402


def engine(threads, n, side, ti_path=None):
    args = [str(engine_program("snesim_bench")), str(n), str(side)]
    if ti_path:
        args += ["--write-ti", ti_path]
    out = subprocess.run(args, check=True, capture_output=True, text=True, **child_pinned(threads)).stdout
    return json.loads(out.strip().splitlines()[-1])


def worker(threads, ti_path, side):
    from geone import deesseinterface, img

    codes = np.fromfile(ti_path, dtype=np.uint8).astype(float).reshape(1, 250, 250)
    ti = img.Img(nx=250, ny=250, nz=1, nv=1, val=codes, varname="code")
    inp = deesseinterface.DeesseInput(
        nx=side, ny=side, nz=1, nv=1, varname="code", nTI=1, TI=ti, distanceType=["categorical"],
        nneighboringNode=[40], distanceThreshold=[0.05], maxScanFraction=[0.25], npostProcessingPathMax=0,
        seed=1, nrealization=1)
    start = time.perf_counter()
    out = deesseinterface.deesseRun(inp, nthreads=threads, verbose=0)
    seconds = time.perf_counter() - start
    v = out["sim"][0].val.ravel()
    return {"seconds": seconds, "proportions": [float(np.mean(v == c)) for c in range(3)]}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, default=3)
    p.add_argument("--realizations", type=int, default=4)
    p.add_argument("--side", type=int, default=200)
    p.add_argument("--worker")
    args, rest = p.parse_known_args()
    if args.worker:
        print(json.dumps(worker(int(args.worker), rest[0], int(rest[1]))))
        return
    with tempfile.TemporaryDirectory() as tmp:
        ti_path = os.path.join(tmp, "ti.u8")
        ours = engine(args.threads, args.realizations, args.side, ti_path)
        small = engine(args.threads, args.realizations, args.side // 2)
        print(f"SNESIM 250 x 250 image (K = 3, template 40, 3 levels) into {args.side} x {args.side}, "
              f"{args.realizations} realizations on {ours['threads']} threads:")
        print(f"  {ours['per_realization_s']:.3f} s per realization ({ours['one_thread_realization_s']:.3f} s "
              f"on one thread); proportions {ours['proportions']} against the image's "
              f"{ours['image_proportions']}")
        print(f"  search trees {ours['tree_bytes'] / 1e6:.1f} MB ({ours['tree_nodes']} nodes) against an "
              f"estimate of {ours['estimate_bytes'] / 1e6:.1f} MB, ratio {ours['tree_bytes'] / ours['estimate_bytes']:.2f}")
        print(f"  first run (trees built) {ours['cold_s']:.3f} s, second run (trees from the cache) "
              f"{ours['warm_s']:.3f} s: speed-up {ours['cold_s'] / ours['warm_s']:.2f}x; tree build "
              f"{ours['tree_build_s']:.3f} s against {ours['tree_reuse_s'] * 1e6:.0f} us to reuse")
        per_node = ours["warm_s"] / (ours["nodes"] * ours["realizations"])
        per_node_small = small["warm_s"] / (small["nodes"] * small["realizations"])
        print(f"  per node and realization: {per_node * 1e6:.2f} us at {ours['nodes']} nodes, "
              f"{per_node_small * 1e6:.2f} us at {small['nodes']} nodes (ratio {per_node / per_node_small:.2f})")
        if not installed("geone"):
            print(f"  geone {MISSING}")
            return
        for threads in (1, args.threads):
            peer = run_worker(__file__, threads, ti_path, args.side)
            mine = ours["one_thread_realization_s"] if threads == 1 else ours["per_realization_s"]
            print(f"  geone DeeSse, {threads} thread(s): {peer['seconds']:.3f} s per realization, proportions "
                  f"{[round(x, 4) for x in peer['proportions']]}; engine {mine:.3f} s, ratio "
                  f"{peer['seconds'] / mine:.2f}x")


if __name__ == "__main__":
    main()
