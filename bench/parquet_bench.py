"""Parquet writing and reading against pyarrow.parquet, and chunked block-model file reading.

- write: a table of n rows (10 float64 columns, an int64 and a text column) with the same settings
  on both sides: ZSTD level 1, version-2 data pages, BYTE_STREAM_SPLIT floats, dictionary for the
  int64 and the text column, row groups of 1,048,576 rows; both use every core the process may run on;
- read: the whole file back into an Arrow table (ours through the C stream interface), and the float
  columns alone;
- block-model file: a masked model of 5n rows read in chunks of n/10 rows in a child process, with
  the peak resident memory over the chunk size in bytes.

Ratios are ours / pyarrow's time (below 1: ours faster).

    .venv/bin/python bench/parquet_bench.py              # 10,000,000 rows
    .venv/bin/python bench/parquet_bench.py --n 2000000  # smaller
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import _io_probe as probe  # noqa: E402
from _common import status_kb  # noqa: E402

# The memory child imports nothing heavier than the probe, so its peak is the reader's.
if __name__ != "__main__" or sys.argv[1:2] != ["--scan"]:
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    from _common import median_time
    from test_parquet import Stream


def make_table(n):
    rng = np.random.default_rng(3)
    columns = {f"f{k}": rng.normal(size=n).round(3) for k in range(10)}
    columns["id"] = rng.integers(0, 5000, n)
    columns["rock"] = pa.array(np.array(["oxide", "fresh", "transition", "cover"])[rng.integers(0, 4, n)])
    return pa.table(columns)


def scan_child(path, rows):
    base = status_kb("VmRSS")
    chunks, total = probe.scan_block_chunks(path, rows)
    peak = status_kb("VmHWM")
    print(chunks, total, (peak - base) * 1024)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--scan":
        scan_child(sys.argv[2], int(sys.argv[3]))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    n = args.n
    table = make_table(n)
    floats = [f"f{k}" for k in range(10)]
    with tempfile.TemporaryDirectory() as tmp:
        ours_path, theirs_path = os.path.join(tmp, "ours.parquet"), os.path.join(tmp, "theirs.parquet")

        def write_ours():
            probe.write_parquet(ours_path, table, None)

        def write_theirs():
            pq.write_table(table, theirs_path, compression="zstd", compression_level=1, data_page_version="2.0",
                           use_dictionary=["id", "rock"], use_byte_stream_split=floats, row_group_size=1048576,
                           write_page_index=False)

        t_ours, t_theirs = median_time(write_ours, args.repeat), median_time(write_theirs, args.repeat)
        print(f"write {n:,} rows: ours {t_ours:.3f} s, pyarrow {t_theirs:.3f} s, ratio {t_ours / t_theirs:.2f}"
              f" (sizes {os.path.getsize(ours_path) / 1e6:.1f} MB / {os.path.getsize(theirs_path) / 1e6:.1f} MB)")

        t_ours = median_time(lambda: pa.table(Stream(probe.read_parquet(ours_path))), args.repeat)
        t_theirs = median_time(lambda: pq.read_table(theirs_path), args.repeat)
        print(f"read all columns: ours {t_ours:.3f} s, pyarrow {t_theirs:.3f} s, ratio {t_ours / t_theirs:.2f}")
        idx = list(range(10))
        t_ours = median_time(lambda: pa.table(Stream(probe.read_batches(ours_path, 1048576, idx))), args.repeat)
        t_theirs = median_time(lambda: pq.read_table(theirs_path, columns=floats), args.repeat)
        print(f"read float columns: ours {t_ours:.3f} s, pyarrow {t_theirs:.3f} s, ratio {t_ours / t_theirs:.2f}")

        blocks = os.path.join(tmp, "blocks.parquet")
        chunk = max(1, n // 10)
        probe.write_synthetic_blocks(blocks, 5 * n, chunk)
        out = subprocess.run([sys.executable, __file__, "--scan", blocks, str(chunk)], capture_output=True, text=True,
                             check=True).stdout.split()
        chunks, rows, peak = int(out[0]), int(out[1]), int(out[2])
        chunk_bytes = chunk * (8 + 8)  # au and the cell index
        print(f"block-model file of {rows:,} rows in {chunks} chunks of {chunk:,}: peak memory growth "
              f"{peak / 1e6:.0f} MB = {peak / chunk_bytes:.2f} chunks")


if __name__ == "__main__":
    main()
