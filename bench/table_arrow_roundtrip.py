"""Round trip of a 10-million-row table pyarrow -> Table -> pyarrow against pa.table on pyarrow's own stream.

Prints the times, their ratio, and the peak resident memory growth of each round trip; run with
`.venv/bin/python bench/table_arrow_roundtrip.py [rows]`.
"""
import resource
import sys
import time

import numpy as np
import pyarrow as pa

from orvanta import Table


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    rng = np.random.default_rng(1)
    values = rng.normal(size=n)
    values[::97] = np.nan
    source = pa.table({
        "grade": pa.array(values, from_pandas=True),
        "code": pa.array(rng.integers(0, 1000, size=n)),
        "name": pa.array(np.char.add("hole-", (np.arange(n) % 5000).astype(str)).astype(object)),
    }).combine_chunks()
    before = peak_mb()

    def ours():
        back = pa.table(Table(source))
        assert back.num_rows == n

    class Producer:
        # pyarrow on both sides of the same C stream: the exchange without us in the middle.
        def __arrow_c_stream__(self, requested_schema=None):
            return source.__arrow_c_stream__(requested_schema)

    def theirs():
        back = pa.table(Producer())
        assert back.num_rows == n

    t_ours = best_of(ours)
    after_ours = peak_mb()
    t_theirs = best_of(theirs)
    shared = pa.table(Table(source)).column("grade").chunk(0).buffers()[1].address == \
        source.column("grade").chunk(0).buffers()[1].address
    print(f"rows: {n}")
    print(f"pyarrow -> Table -> pyarrow: {t_ours * 1e3:.1f} ms")
    print(f"pa.table(pyarrow stream):    {t_theirs * 1e3:.3f} ms")
    print(f"ratio: {t_ours / t_theirs:.1f}x")
    print(f"float buffer shared, not copied: {shared}")
    print(f"peak memory growth over the round trips: {after_ours - before:.1f} MB "
          f"(table size {source.nbytes / 2**20:.0f} MB)")


if __name__ == "__main__":
    main()
