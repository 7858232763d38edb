"""`TurningBands.simulate_to_parquet` against the in-memory `simulate(model, blocks=model)` it equals.

A regular block-model file of n blocks (one float column) is summarized by `--realizations`
conditional turning-bands realizations (mean, variance, one cutoff, two quantiles) in chunks of
`--rows` blocks, streamed to a new file; the peer is the same run held in memory, which then writes
its model. Each side runs in a child process so that its time and peak resident memory (VmHWM over
the starting VmRSS) are its own. The ratio is ours / in-memory (below 1: ours faster). Memory should
stay near three output chunks of `rows` blocks (plus the bands and the reader's buffers) whatever n.

    .venv/bin/python bench/simulate_to_parquet_bench.py                    # 2,000,000 blocks, rows 10^5
    .venv/bin/python bench/simulate_to_parquet_bench.py --n 10000000 --realizations 20
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _common import status_kb  # noqa: E402

OPTIONS = {"cutoffs": [1.0], "quantiles": [0.1, 0.9]}


def grid(n):
    nz = 20
    nxy = max(1, round((n / nz) ** 0.5))
    return (nxy, max(1, n // (nxy * nz)), nz)


def simulator(count, bands):
    import numpy as np
    import orvanta as o

    g = np.random.default_rng(3)
    xyz = g.uniform(0, count, (200, 3))
    values = np.exp(0.4 * g.standard_normal(200))
    return o.TurningBands(o.Variogram([o.Structure("spherical", 1.0, count[0] / 4)]), bands=bands,
                          search=o.Search(count[0] / 2, max_samples=16)).fit(xyz, values)


def child(side, path, out, rows, realizations, bands, nx, ny, nz):
    import orvanta as o

    tb = simulator((nx, ny, nz), bands)
    base = status_kb("VmRSS")
    start = time.perf_counter()
    if side == "ours":
        tb.simulate_to_parquet(path, out, n=realizations, seed=1, rows=rows, **OPTIONS)
    else:
        meta = o.read_parquet(path)
        s = tb.simulate(meta, n=realizations, seed=1, blocks=meta, **OPTIONS)
        import numpy as np

        cols = {"mean": s.mean, "variance": s.variance, "p_above_1": np.asarray(s.probability_above)[:, 0],
                "mean_above_1": np.asarray(s.mean_above)[:, 0], "q0.1": np.asarray(s.quantile_values)[:, 0],
                "q0.9": np.asarray(s.quantile_values)[:, 1]}
        for name, values in cols.items():
            meta = meta.with_column(name, np.asarray(values))
        o.write_parquet(out, meta)
    elapsed = time.perf_counter() - start
    print(elapsed, (status_kb("VmHWM") - base) * 1024)


def main():
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3], sys.argv[4], *map(int, sys.argv[5:11]))
        return
    import numpy as np
    import orvanta as o

    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=2_000_000)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--realizations", type=int, default=10)
    parser.add_argument("--bands", type=int, default=100)
    args = parser.parse_args()
    count = grid(args.n)
    blocks = count[0] * count[1] * count[2]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "blocks.parquet")
        o.write_parquet(path, o.BlockModel((0, 0, 0), (1, 1, 1), count).with_column("au", np.arange(blocks) * 1e-6))
        sides = ["ours"] + (["memory"] if hasattr(o.TurningBands, "simulate") else [])
        result = {}
        for side in sides:
            out = os.path.join(tmp, side + ".parquet")
            text = subprocess.run([sys.executable, __file__, "--child", side, path, out, str(args.rows),
                                   str(args.realizations), str(args.bands), *map(str, count)],
                                  capture_output=True, text=True, check=True).stdout.split()
            result[side] = (float(text[0]), int(text[1]))
            os.remove(out)
    t_ours, m_ours = result["ours"]
    # One output chunk: the input column, mean, variance, two per cutoff and one per quantile, in f64.
    chunk = min(args.rows, blocks) * 8 * (1 + 2 + 2 * len(OPTIONS["cutoffs"]) + len(OPTIONS["quantiles"]))
    line = (f"simulate_to_parquet {blocks:,} blocks, n={args.realizations}, rows {args.rows:,}: ours {t_ours:.2f} s "
            f"({blocks / t_ours:,.0f} blocks/s), peak memory growth {m_ours / 1e6:.0f} MB "
            f"(three output chunks {3 * chunk / 1e6:.0f} MB)")
    if "memory" in result:
        t_mem, m_mem = result["memory"]
        line += (f"; in memory {t_mem:.2f} s ({blocks / t_mem:,.0f} blocks/s), peak {m_mem / 1e6:.0f} MB, "
                 f"ratio {t_ours / t_mem:.2f}")
    print(line)


if __name__ == "__main__":
    main()
