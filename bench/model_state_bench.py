"""An estimator's model Parquet file against pyarrow writing and reading the same columns.

An `_Estimator` fitted to n samples (with holes) is saved with `to_parquet` and loaded with
`from_parquet`; pyarrow writes the seven sample columns it holds (nullable float64, the same
settings: ZSTD level 1, version-2 data pages, BYTE_STREAM_SPLIT, no dictionary, row groups of
1,048,576 rows) with the state text as schema metadata, and reads them back into a table. Ours does
more than the file work: it copies the samples into the state's columns and restores the samples.
Ratios are ours / pyarrow's time (below 1: ours faster).

    .venv/bin/python bench/model_state_bench.py              # 10,000,000 samples
    .venv/bin/python bench/model_state_bench.py --n 1000000  # smaller
"""
import argparse
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _common import median_time  # noqa: E402

import orvanta as o  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    n = args.n
    rng = np.random.default_rng(5)
    xyz = rng.uniform(0, 1000, (n, 3))
    values = rng.lognormal(size=n)
    holes = np.arange(n) // 50
    est = o._Estimator("inverse_distance", o.Search(50.0)).fit(xyz, values, holes=holes)
    meta, _ = est._state()
    table = pa.table({
        "x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2], "value": values,
        "hole": pa.array(holes.astype(np.float64)), "error_variance": np.zeros(n),
        "domain": pa.nulls(n, pa.float64()),
    }).replace_schema_metadata({"orvanta": meta})
    with tempfile.TemporaryDirectory() as tmp:
        ours_path, theirs_path = os.path.join(tmp, "ours.parquet"), os.path.join(tmp, "theirs.parquet")
        t_ours = median_time(lambda: est.to_parquet(ours_path, "_Estimator"), args.repeat)
        t_theirs = median_time(
            lambda: pq.write_table(table, theirs_path, compression="zstd", compression_level=1,
                                   data_page_version="2.0", use_dictionary=False, use_byte_stream_split=True,
                                   row_group_size=1048576, write_page_index=False), args.repeat)
        print(f"to_parquet {n:,} samples: ours {t_ours:.3f} s, pyarrow {t_theirs:.3f} s, ratio "
              f"{t_ours / t_theirs:.2f} (sizes {os.path.getsize(ours_path) / 1e6:.1f} MB / "
              f"{os.path.getsize(theirs_path) / 1e6:.1f} MB)")
        t_ours = median_time(lambda: o._Estimator.from_parquet(ours_path, "_Estimator"), args.repeat)
        t_theirs = median_time(lambda: pq.read_table(theirs_path), args.repeat)
        print(f"from_parquet {n:,} samples: ours {t_ours:.3f} s, pyarrow {t_theirs:.3f} s, ratio "
              f"{t_ours / t_theirs:.2f}")


if __name__ == "__main__":
    main()
