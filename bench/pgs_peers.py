"""Plurigaussian realizations against gstools' PGS, seconds per realization and their ratio.

Ours (bench/pgs_bench.cpp, built by `./dev build`): two latent fields by turning bands conditioned to
facies data through the Gibbs sampler, truncated by a nested rule of three facies, summarised by the
categorical run on every core. gstools: two unconditional Gaussian random fields on the same grid
(randomization method) truncated by a lithotype image of the same rule. gstools draws no conditioning,
so the ratio also prices the data step.

    .venv/bin/python bench/pgs_peers.py                    # 200 x 200 nodes, 10 realizations
    .venv/bin/python bench/pgs_peers.py --side 100 --realizations 4
"""
import argparse
import json
import os
import pathlib
import subprocess
import time

import numpy as np


def ours(a):
    root = pathlib.Path(__file__).resolve().parents[1]
    program = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", root / "build")) / "bench/pgs_bench"
    out = subprocess.run([str(program), str(a.side), str(a.realizations), str(a.data)],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)["seconds_per_realization"]


def gstools_pgs(a):
    import gstools as gs

    x = y = np.arange(a.side) + 0.5
    # The rule as an image over the two fields' values: facies 0 below the 0.4 quantile of field 0,
    # then facies 1 and 2 split on field 1.
    n = 200
    g = np.linspace(-4, 4, n)
    t0 = -0.2533471031357997
    lith = np.where(g[:, None] <= t0, 0, np.where(g[None, :] <= 0, 1, 2))
    t = time.perf_counter()
    for k in range(a.realizations):
        fields = []
        for j, length in enumerate((a.side / 8, a.side / 16)):
            srf = gs.SRF(gs.Gaussian(dim=2, var=1, len_scale=length), seed=1000 * k + j)
            fields.append(srf.structured([x, y]))
        gs.PGS(2, fields)(lith)
    return (time.perf_counter() - t) / a.realizations


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--side", type=int, default=200)
    p.add_argument("--realizations", type=int, default=10)
    p.add_argument("--data", type=int, default=50)
    a = p.parse_args()
    mine, peer = ours(a), gstools_pgs(a)
    print(f"plurigaussian {a.side}x{a.side}, {a.realizations} realizations: ours {mine:.4f} s, "
          f"gstools PGS {peer:.4f} s per realization, ratio ours/gstools {mine / peer:.2f}")


if __name__ == "__main__":
    main()
