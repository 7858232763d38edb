"""File reading and writing against the libraries users compare us with, on 1 and on 4 cores.

Rows (ratio = our time / the peer's, below 1: ours faster):

- `read_csv` of a table of n rows (x, y, z, two grades, an int64 code and a hole-id text) and of a file of about
  1 GB of the same columns, against polars `read_csv` and `pyarrow.csv.read_csv`;
- `write_csv` of that table against polars `write_csv` and `pyarrow.csv.write_csv`;
- `read_parquet` of a ZSTD file pyarrow wrote, and `write_parquet` (ZSTD), against polars and pyarrow;
- `read_geotiff` and `write_geotiff` of a float32 raster against rasterio, and `read_segy` of a cube
  against segyio;
- an estimator's `from_parquet` of a fitted model with many samples against pyarrow's read of the
  same file.

The files are made once; every run is a fresh process pinned to the first 1 or 4 cores (the same for
ours and the peer, thread-pool sizes set through the usual variables), which does the work twice: the
memory figure is the first run's, the times the second's; ours and each peer alternate, and each figure is the median of `--repeat`
runs. Each line gives the wall-time ratio to every peer and to the fastest, and the CPU-time ratio
(user and system seconds of the process) to the fastest: a writer's wall time includes waiting for
the disk, which ours asks for before it renames the file into place and no peer does; the write rows
also time polars followed by an fsync of its file ("polars+fsync"), which waits as ours does. The memory
figure is the process's peak resident growth over the run, in MB, ours / the peer's (measured after
pyarrow's allocator gave back what the set-up freed). The first line names the peers' versions.

    .venv/bin/python bench/files_peers.py               # the full sizes (2,000,000 rows, 1 GB CSV, ...)
    .venv/bin/python bench/files_peers.py --small       # about a tenth of every size
    .venv/bin/python bench/files_peers.py --rows csv    # only the rows whose name holds "csv"
    .venv/bin/python bench/files_peers.py --rows read_csv,write_csv,read_parquet,write_parquet
                                                        # rows named exactly so (else: holding the text)
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import installed, twice_measured  # noqa: E402


def sizes(small, n=None):
    f = 0.1 if small else 1.0
    return {
        "rows": n if n else int(2_000_000 * f),
        "big_csv_bytes": int(1e9 * f),
        "raster": 4381 if not small else 1385,
        "cube": (267, 267, 669) if not small else (84, 84, 211),
        "samples": int(2_000_000 * f),
    }


# ---------------------------------------------------------------- data


def table_of(rows, seed=1):
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    return pa.table({
        "x": rng.uniform(0, 1e6, rows).round(2),
        "y": rng.uniform(0, 1e6, rows).round(2),
        "z": rng.uniform(-500, 500, rows).round(3),
        "au": rng.lognormal(0, 1, rows),
        "cu": rng.normal(0, 1, rows),
        "id": rng.integers(-10**12, 10**12, rows),
        "hole": pa.array(np.char.add("DH-", (np.arange(rows) % 5000).astype(str))),
    })


def raster_values(n):
    import numpy as np

    return np.random.default_rng(2).random(n * n, dtype=np.float32)


def raster_model(n):
    import orvanta as o

    return o.BlockModel((0.0, 0.0, -1.0), (10.0, 10.0, 1.0), (n, n, 1), attributes={"v": raster_values(n)})


def make_files(folder, s, rows):
    """Writes the input files of `rows` once; returns nothing, the workers find them by name."""
    import numpy as np
    import pyarrow.parquet as pq

    import orvanta as o

    def wanted(*names):
        return any(name in rows for name in names)

    if wanted("read_csv", "write_csv", "read_parquet", "write_parquet", "read_csv 1 GB"):
        table = table_of(s["rows"])
        o.write_csv(folder / "table.csv", table)
        pq.write_table(table, folder / "table.parquet", compression="zstd")
        if wanted("read_csv 1 GB"):
            # The same columns, as many rows as make the size.
            per_row = (folder / "table.csv").stat().st_size / max(1, s["rows"])
            o.write_csv(folder / "big.csv", table_of(int(s["big_csv_bytes"] / per_row), seed=5))
        del table

    if wanted("geotiff read"):
        o.write_geotiff(folder / "raster.tif", raster_model(s["raster"]))
    if wanted("segy read"):
        nx, ny, nz = s["cube"]
        values = np.random.default_rng(3).random(nx * ny * nz, dtype=np.float32)
        o.write_segy(folder / "cube.sgy", o.BlockModel((0.0, 0.0, -4.0 * nz), (25.0, 25.0, 4.0), (nx, ny, nz),
                                                       attributes={"amp": values}), "amp")
        del values

    if wanted("from_parquet"):
        rng = np.random.default_rng(4)
        n = s["samples"]
        xy = rng.uniform(0, 1e4, (n, 2))
        est = o._Estimator("nearest", o.Search(50.0)).fit(xy, rng.normal(size=n))
        est.to_parquet(folder / "estimator.parquet", "_Estimator")


# ---------------------------------------------------------------- the work of each row, per side
# Each entry: (setup(folder) -> state, run(state, folder)). Setup is not timed.


def _csv_read(name):
    def ours(folder):
        import orvanta as o

        return lambda: o.read_csv(folder / name)

    def polars(folder):
        import polars as pl

        return lambda: pl.read_csv(folder / name)

    def pyarrow(folder):
        import pyarrow.csv as pacsv

        return lambda: pacsv.read_csv(folder / name)

    return {"ours": ours, "polars": polars, "pyarrow": pyarrow}


def synced(path):
    """Waits until the file is on the disk, as our writers do before they rename it into place."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _csv_write():
    def table(folder):
        import pyarrow.parquet as pq

        return pq.read_table(folder / "table.parquet")

    def ours(folder):
        import orvanta as o

        t = table(folder)
        return lambda: o.write_csv(folder / "out_ours.csv", t)

    def polars(folder):
        import polars as pl

        df = pl.from_arrow(table(folder))
        return lambda: df.write_csv(folder / "out_polars.csv")

    def polars_synced(folder):
        import polars as pl

        df = pl.from_arrow(table(folder))
        return lambda: (df.write_csv(folder / "out_polars.csv"), synced(folder / "out_polars.csv"))

    def pyarrow(folder):
        import pyarrow.csv as pacsv

        t = table(folder)
        return lambda: pacsv.write_csv(t, folder / "out_pyarrow.csv")

    return {"ours": ours, "polars": polars, "pyarrow": pyarrow, "polars+fsync": polars_synced}


def _parquet_read():
    def ours(folder):
        import orvanta as o

        return lambda: o.read_parquet(folder / "table.parquet")

    def polars(folder):
        import polars as pl

        return lambda: pl.read_parquet(folder / "table.parquet")

    def pyarrow(folder):
        import pyarrow.parquet as pq

        return lambda: pq.read_table(folder / "table.parquet")

    return {"ours": ours, "polars": polars, "pyarrow": pyarrow}


def _parquet_write():
    def table(folder):
        import pyarrow.parquet as pq

        return pq.read_table(folder / "table.parquet")

    def ours(folder):
        import orvanta as o

        t = table(folder)
        return lambda: o.write_parquet(folder / "out_ours.parquet", t)

    def polars(folder):
        import polars as pl

        df = pl.from_arrow(table(folder))
        return lambda: df.write_parquet(folder / "out_polars.parquet", compression="zstd")

    def polars_synced(folder):
        import polars as pl

        df = pl.from_arrow(table(folder))
        path = folder / "out_polars.parquet"
        return lambda: (df.write_parquet(path, compression="zstd"), synced(path))

    def pyarrow(folder):
        import pyarrow.parquet as pq

        t = table(folder)
        return lambda: pq.write_table(t, folder / "out_pyarrow.parquet", compression="zstd")

    return {"ours": ours, "polars": polars, "pyarrow": pyarrow, "polars+fsync": polars_synced}


def _geotiff_read():
    def ours(folder):
        import orvanta as o

        return lambda: o.read_geotiff(folder / "raster.tif")

    def rasterio(folder):
        import rasterio as rio

        def run():
            with rio.open(folder / "raster.tif") as ds:
                return ds.read(1)

        return run

    return {"ours": ours, "rasterio": rasterio}


def _geotiff_write():
    def ours(folder):
        import orvanta as o

        n = int(json.loads((folder / "sizes.json").read_text())["raster"])
        m = raster_model(n)
        return lambda: o.write_geotiff(folder / "out_ours.tif", m)

    def rasterio(folder):
        import rasterio as rio

        n = int(json.loads((folder / "sizes.json").read_text())["raster"])
        image = raster_values(n).reshape(n, n)[::-1]
        profile = dict(driver="GTiff", width=n, height=n, count=1, dtype="float32", compress="deflate",
                       transform=rio.Affine(10, 0, 0, 0, -10, 10 * n))

        def run():
            with rio.open(folder / "out_rasterio.tif", "w", **profile) as ds:
                ds.write(image, 1)

        return run

    return {"ours": ours, "rasterio": rasterio}


def _segy_read():
    def ours(folder):
        import orvanta as o

        return lambda: o.read_segy(folder / "cube.sgy", column="amp")

    def segyio(folder):
        import segyio as sg

        return lambda: sg.tools.cube(str(folder / "cube.sgy"))

    return {"ours": ours, "segyio": segyio}


def _from_parquet():
    def ours(folder):
        from orvanta import _Estimator

        return lambda: _Estimator.from_parquet(folder / "estimator.parquet", "_Estimator")

    def pyarrow(folder):
        import pyarrow.parquet as pq

        return lambda: pq.read_table(folder / "estimator.parquet")

    return {"ours": ours, "pyarrow": pyarrow}


ROWS = {
    "read_csv": _csv_read("table.csv"),
    "read_csv 1 GB": _csv_read("big.csv"),
    "write_csv": _csv_write(),
    "read_parquet": _parquet_read(),
    "write_parquet": _parquet_write(),
    "geotiff read": _geotiff_read(),
    "geotiff write": _geotiff_write(),
    "segy read": _segy_read(),
    "from_parquet": _from_parquet(),
}
PEER_MODULE = {"polars": "polars", "pyarrow": "pyarrow", "rasterio": "rasterio", "segyio": "segyio",
               "polars+fsync": "polars"}
# Not a peer of its own: a peer's write made to wait for the disk too, the floor that waiting sets.
REFERENCES = {"polars+fsync"}


# ---------------------------------------------------------------- pinned runs


def worker(row, side, folder):
    run = ROWS[row][side](pathlib.Path(folder))
    # The set-up may read the table through pyarrow, whose allocator keeps what that read freed and
    # hands it to a pyarrow writer later: without giving it back first, such a writer's growth would
    # read near zero whatever it needs.
    if "pyarrow" in sys.modules:
        sys.modules["pyarrow"].default_memory_pool().release_unused()
    # The memory is that of the first run: allocators keep what a run freed, which would hide the
    # second run's growth. Each run's output is dropped before the next.
    out = twice_measured(lambda: (run(), None)[1])
    print(json.dumps({"seconds": out["seconds"], "cpu": out["cpu"], "peak_mb": out["peak_mb"]}))


def pinned(threads, row, side, folder):
    cores = sorted(os.sched_getaffinity(0))[:threads]
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "POLARS_MAX_THREADS",
                "RAYON_NUM_THREADS", "GDAL_NUM_THREADS"):
        env[var] = str(threads)
    out = subprocess.run([sys.executable, __file__, "--worker", row, side, str(folder)], check=True, env=env,
                         capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, cores)).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(*sys.argv[2:5])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--small", action="store_true", help="about a tenth of the full sizes")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cores", default="1,4", help="comma-separated core counts")
    parser.add_argument("--rows", default="", help="comma-separated row names: the rows so named, else those "
                        "whose name holds one of the texts")
    parser.add_argument("--n", type=int, default=0, help="rows of the table (default 2,000,000, a tenth with --small)")
    args = parser.parse_args()
    s = sizes(args.small, args.n)
    cores = [int(c) for c in args.cores.split(",")]
    texts = args.rows.split(",")
    rows = [r for r in ROWS if r in texts] or [r for r in ROWS if any(t in r for t in texts)]
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    versions = []
    for peer in sorted({p for r in rows for p in ROWS[r] if p != "ours" and p not in REFERENCES}):
        if installed(PEER_MODULE[peer]):
            import importlib.metadata as md

            versions.append(f"{peer} {md.version(peer)}")
    print(f"sizes {s}; {args.repeat} runs each; load average {' '.join(load)} on {os.cpu_count()} cores; "
          + ", ".join(versions), flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        start = time.perf_counter()
        make_files(folder, s, rows)
        (folder / "sizes.json").write_text(json.dumps(s))
        print(f"files made in {time.perf_counter() - start:.1f} s: " +
              ", ".join(f"{p.name} {p.stat().st_size / 1e6:.0f} MB" for p in sorted(folder.iterdir())), flush=True)
        for row in rows:
            sides = [side for side in ROWS[row] if side == "ours" or installed(PEER_MODULE[side])]
            for threads in cores:
                runs = {side: [] for side in sides}
                for _ in range(args.repeat):
                    for side in sides:  # interleaved: ours, then each peer, then again
                        runs[side].append(pinned(threads, row, side, folder))
                t = {side: statistics.median(r["seconds"] for r in runs[side]) for side in sides}
                cpu = {side: statistics.median(r["cpu"] for r in runs[side]) for side in sides}
                m = {side: statistics.median(r["peak_mb"] for r in runs[side]) for side in sides}
                line = (f"{row:<14} {threads} core{'s' if threads > 1 else ' '}: ours {t['ours']:7.3f} s"
                        f" cpu {cpu['ours']:6.3f} s {m['ours']:6.0f} MB")
                for side in sides[1:]:
                    line += (f" | {side} {t[side]:7.3f} s ratio {t['ours'] / t[side]:5.2f}"
                             f" memory {m[side]:.0f} MB ({m['ours'] / max(m[side], 1.0):.2f})")
                peers = [side for side in sides[1:] if side not in REFERENCES]
                if peers:
                    best = min(peers, key=lambda side: t[side])
                    line += (f" | fastest {best}: ratio {t['ours'] / t[best]:5.2f},"
                             f" cpu ratio {cpu['ours'] / max(cpu[best], 1e-9):5.2f}")
                missing = [p for p in ROWS[row] if p not in sides]
                if missing:
                    line += " | not installed: " + ", ".join(missing)
                print(line, flush=True)


if __name__ == "__main__":
    main()
