"""`map_blocks` against a pyarrow `iter_batches` loop doing the same work, and its peak memory.

A masked block-model file of n blocks (one float column) is streamed in chunks of `rows` blocks; each
chunk gets a new column au * 2 and is written to a new file (ZSTD level 1 on both sides). Each side
runs in a child process so that its peak resident memory (VmHWM over the starting VmRSS) is its own.
The ratio is ours / pyarrow's time (below 1: ours faster).

    .venv/bin/python bench/map_blocks_bench.py                # 10,000,000 blocks
    .venv/bin/python bench/map_blocks_bench.py --n 100000000  # the full size
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from _common import status_kb  # noqa: E402


def child(side, path, out, rows):
    import numpy as np

    base = status_kb("VmRSS")
    start = time.perf_counter()
    if side == "ours":
        import orvanta as o

        o.map_blocks(path, out, lambda c: {"g2": np.asarray(c.attributes.column("au")) * 2}, rows=rows)
    else:
        import pyarrow.compute as pc
        import pyarrow.parquet as pq

        source = pq.ParquetFile(path)
        writer = None
        for batch in source.iter_batches(batch_size=rows):
            batch = batch.append_column("g2", pc.multiply(batch.column("au"), 2.0))
            if writer is None:
                writer = pq.ParquetWriter(out, batch.schema, compression="zstd", compression_level=1)
            writer.write_batch(batch)
        writer.close()
    elapsed = time.perf_counter() - start
    print(elapsed, (status_kb("VmHWM") - base) * 1024)


def main():
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return
    import _io_probe as probe

    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "blocks.parquet")
        probe.write_synthetic_blocks(path, args.n, args.rows)
        result = {}
        for side in ("ours", "pyarrow"):
            out = os.path.join(tmp, side + ".parquet")
            text = subprocess.run([sys.executable, __file__, "--child", side, path, out, str(args.rows)],
                                  capture_output=True, text=True, check=True).stdout.split()
            result[side] = (float(text[0]), int(text[1]))
            os.remove(out)
        (t_ours, m_ours), (t_theirs, m_theirs) = result["ours"], result["pyarrow"]
        print(f"map_blocks {args.n:,} blocks in chunks of {args.rows:,}: ours {t_ours:.3f} s, pyarrow loop "
              f"{t_theirs:.3f} s, ratio {t_ours / t_theirs:.2f}; peak memory growth ours {m_ours / 1e6:.0f} MB, "
              f"pyarrow {m_theirs / 1e6:.0f} MB")


if __name__ == "__main__":
    main()
