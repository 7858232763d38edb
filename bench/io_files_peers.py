"""CSV, GeoTIFF and SEG-Y reading and writing against pandas, pyarrow.csv, rasterio and segyio.

Runs the engines through the test-only probe module of the build folder. Sizes default to the goals
(1 GB of CSV, an 8000 x 8000 float32 GeoTIFF, a 400 x 400 x 1000 SEG-Y cube); pass a scale below 1 to
shrink every one: `.venv/bin/python bench/io_files_peers.py [scale]`. Prints times and ratios (ours /
peer); it never fails on a slow result.
"""
import os
import pathlib
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa

from _common import ROOT, installed, MISSING

sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", ROOT / "build")) / "src/orvanta/py"))
import _io_files_probe as probe  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def report(what, ours, peers):
    line = f"{what:<28} ours {ours:7.2f} s"
    for name, t in peers:
        line += f" | {name} {t:7.2f} s (ratio {ours / t:4.2f})" if t else f" | {name} {MISSING}"
    print(line, flush=True)


def csv_bench(folder, scale):
    rows = int(14_000_000 * scale)  # about 1 GB at scale 1
    rng = np.random.default_rng(1)
    table = pa.table({
        "x": rng.uniform(0, 1e6, rows), "y": rng.uniform(0, 1e6, rows), "z": rng.uniform(-500, 500, rows),
        "au [g/t]": rng.lognormal(0, 1, rows), "cu (%)": rng.lognormal(-1, 1, rows),
        "hole": pa.array(np.char.add("DH", (np.arange(rows) % 5000).astype(str))),
    })
    path = folder / "big.csv"
    t_write, _ = timed(lambda: probe.write_csv(str(path), table))
    print(f"CSV file: {rows} rows, {path.stat().st_size / 1e9:.2f} GB (our write {t_write:.2f} s)")
    ours, _ = timed(lambda: probe.read_csv(str(path)))
    peers = []
    import pyarrow.csv as pacsv
    peers.append(("pyarrow.csv", timed(lambda: pacsv.read_csv(path))[0]))
    if installed("pandas"):
        import pandas as pd
        peers.append(("pandas", timed(lambda: pd.read_csv(path))[0]))
    report("CSV read", ours, peers)
    path.unlink()


def model(columns, count, size=(10.0, 10.0, 1.0)):
    return {"origin": (0.0, 0.0, -float(count[2]) * size[2]), "size": size, "count": count,
            "rotation": (0.0, 0.0, 0.0), "crs": None, "table": pa.table(columns)}


def geotiff_bench(folder, scale):
    n = max(16, int(8000 * scale ** 0.5))
    data = np.random.default_rng(2).random(n * n, dtype=np.float32)
    ours_path, their_path = folder / "ours.tif", folder / "theirs.tif"
    m = model({"v": data}, (n, n, 1))
    write_ours, _ = timed(lambda: probe.write_geotiff(str(ours_path), m))
    read_ours, _ = timed(lambda: probe.read_geotiff(str(ours_path)))
    if not installed("rasterio"):
        report(f"GeoTIFF {n}^2 write", write_ours, [("rasterio", None)])
        return
    import rasterio
    image = data.reshape(n, n)[::-1]
    profile = dict(driver="GTiff", width=n, height=n, count=1, dtype="float32", compress="deflate",
                   transform=rasterio.Affine(10, 0, 0, 0, -10, 10 * n))

    def write_theirs():
        with rasterio.open(their_path, "w", **profile) as ds:
            ds.write(image, 1)

    def read_theirs():
        with rasterio.open(ours_path) as ds:
            return ds.read(1)

    report(f"GeoTIFF {n}^2 write", write_ours, [("rasterio", timed(write_theirs)[0])])
    report(f"GeoTIFF {n}^2 read", read_ours, [("rasterio", timed(read_theirs)[0])])


def segy_bench(folder, scale):
    side = max(4, int(400 * scale ** (1 / 3)))
    nz = max(4, int(1000 * scale ** (1 / 3)))
    values = np.random.default_rng(3).random(side * side * nz, dtype=np.float32)
    ours_path, their_path = folder / "ours.sgy", folder / "theirs.sgy"
    m = model({"amp": values}, (side, side, nz), size=(25.0, 25.0, 4.0))
    write_ours, _ = timed(lambda: probe.write_segy(str(ours_path), m, "amp"))
    read_ours, _ = timed(lambda: probe.read_segy(str(ours_path), "amp"))
    label = f"SEG-Y {side}x{side}x{nz}"
    if not installed("segyio"):
        report(label + " write", write_ours, [("segyio", None)])
        return
    import segyio
    cube = values.reshape(nz, side, side)[::-1].transpose(2, 1, 0).copy()  # (inline, crossline, sample)

    def write_theirs():
        spec = segyio.spec()
        spec.ilines = list(range(1, side + 1))
        spec.xlines = list(range(1, side + 1))
        spec.samples = list(range(nz))
        spec.format = 5
        spec.sorting = 2
        with segyio.create(str(their_path), spec) as f:
            t = 0
            for il in range(side):
                for xl in range(side):
                    f.header[t] = {segyio.TraceField.INLINE_3D: il + 1, segyio.TraceField.CROSSLINE_3D: xl + 1,
                                   segyio.TraceField.CDP_X: 25 * il, segyio.TraceField.CDP_Y: 25 * xl}
                    t += 1
            f.trace = cube.reshape(side * side, nz)
            f.bin.update(hdt=4000)

    report(label + " write", write_ours, [("segyio", timed(write_theirs)[0])])
    report(label + " read", read_ours, [("segyio", timed(lambda: segyio.tools.cube(str(ours_path)))[0])])


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        csv_bench(folder, scale)
        geotiff_bench(folder, scale)
        segy_bench(folder, scale)


if __name__ == "__main__":
    main()
