"""Writes the seed corpora of the file-reader fuzz targets: small valid files, a few KB each.

Run from a venv holding the test dependencies: `.venv/bin/python fuzz/make_file_seeds.py`. Parquet and
block-model files come from pyarrow (Parquet also from polars and DuckDB), GeoTIFF and JPEG (with world
files) from rasterio, SEG-Y from segyio; the text tables are written here. Each seed is named by a hash of its bytes, so a run adds
nothing twice.
"""
import hashlib
import json
import pathlib
import struct
import tempfile

import duckdb
import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import rasterio
import segyio
from rasterio.transform import from_origin

root = pathlib.Path(__file__).resolve().parent / "corpus"
scratch = pathlib.Path(tempfile.mkdtemp())


def write(target, data):
    folder = root / target
    folder.mkdir(parents=True, exist_ok=True)
    assert len(data) < 16384, (target, len(data))
    (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


# CSV: the first byte picks the delimiter (0 comma, 1 semicolon, 2 tab, 3 space).
for selector, text in [
    (0, "x,y,z,grade,rock\n1.5,2,3,0.25,ox\n4,5,6,-99,fr\n7,8,9,NaN,\n"),
    (0, '"x [m]","au [g/t]",name\n1,2,"a, b"\n3,,"c ""q"""\n'),
    (1, "x;y;v\n1,5;2,5;3\n"),
    (2, "id\tvalue\n1\t2.5e3\n2\tNA\n"),
    (3, "a b\n1 2\n"),
]:
    write("csv", bytes([selector]) + text.encode())

# GSLIB: title, variable count, names, rows.
for text in [
    "drillholes\n4\nx\ny\nz\nau\n1 2 3 0.5\n4 5 6 -999\n",
    "one\n1\nv\n1.0\n2.0\n-99\n",
    "grid 2 x 2\n2\nporosity\nperm\n0.1 1e-3\n0.2 2e-3\n0.3 -999.0\n0.4 4e-3\n",
]:
    write("gslib", text.encode())


def parquet_bytes(table, **options):
    path = scratch / "t.parquet"
    pq.write_table(table, path, **options)
    return path.read_bytes()


# Parquet: the types, nulls, dictionaries, compressions and page versions the reader knows.
mixed = pa.table(
    {
        "f64": pa.array([1.5, None, -2.0, float("nan")]),
        "i64": pa.array([1, 2, None, -4], pa.int64()),
        "i32": pa.array([7, 8, 9, 10], pa.int32()),
        "u8": pa.array([0, 255, 1, None], pa.uint8()),
        "b": pa.array([True, False, None, True]),
        "s": pa.array(["a", None, "ccc", "dd"]),
        "cat": pa.array(["ox", "fr", "ox", None]).dictionary_encode(),
    }
)
write("parquet", parquet_bytes(mixed, compression="zstd"))
write("parquet", parquet_bytes(mixed, compression="none", data_page_version="2.0", use_dictionary=False))
write("parquet", parquet_bytes(mixed.select(["f64", "s"]), compression="zstd", store_schema=False))
write("parquet", parquet_bytes(pa.table({"x": pa.array([], pa.float64())})))
write("parquet", parquet_bytes(pa.table({"x": np.arange(40, dtype=np.float32)}), row_group_size=16))
points = pa.table({"x": [0.0, 1.0], "y": [2.0, 3.0], "z": [0.0, 0.0], "au": [0.5, 1.5]})
points = points.replace_schema_metadata(
    {"orvanta": json.dumps({"kind": "point_set", "crs": None, "length_unit": "m"})}
)
write("parquet", parquet_bytes(points, compression="zstd"))

# Parquet from polars and DuckDB, as the tests read them: their own page layouts, a categorical column,
# and small constant text columns whose last bit-packed run stops short of its padding.
peer = pa.table({"x": [1.0, 2.5, None], "n": [1, None, 3], "s": ["a", "b", None], "l": [[1, 2], [], None]})
polars_path = scratch / "pl.parquet"
pl.from_arrow(peer).write_parquet(polars_path, compression="zstd")
write("parquet", polars_path.read_bytes())
pl.DataFrame({"rock": ["andesite"] * 5, "au": [1.0, 2.0, 3.0, 4.0, 5.0]}).write_parquet(polars_path)
write("parquet", polars_path.read_bytes())
pl.DataFrame({"rock": ["ox", "fr", "ox", None]}, schema={"rock": pl.Categorical}).write_parquet(polars_path)
write("parquet", polars_path.read_bytes())
duck = duckdb.connect()
duck.register("peer", peer)
duck_path = scratch / "dd.parquet"
duck.execute(f"COPY peer TO '{duck_path}' (FORMAT parquet, COMPRESSION zstd)")
write("parquet", duck_path.read_bytes())
duck.execute(f"COPY (SELECT 'andesite' AS rock, i * 0.5 AS au FROM range(9) t(i)) TO '{duck_path}' (FORMAT parquet, COMPRESSION zstd)")
write("parquet", duck_path.read_bytes())


def block_meta(layout, count, size, grid=None):
    meta = {"count": count, "crs": None, "kind": "block_model", "layout": layout}
    if grid is not None:
        meta["grid"] = grid
    meta.update({"length_unit": "m", "origin": [100.0, 200.0, 0.0], "rotation": [30.0, 0.0, 0.0], "size": size})
    return json.dumps(meta, separators=(",", ":"))


def block_file(columns, meta):
    table = pa.table(columns).replace_schema_metadata({"orvanta": meta})
    return parquet_bytes(table, compression="zstd", row_group_size=5)


# Block-model files, behind the harness's chunk-size byte: regular (rows are cells), masked (a cell
# index) and sub-blocked (parent cells and extents within them).
write("block_file", b"\x02" + block_file({"au": np.linspace(0, 1, 12)}, block_meta("regular", [3, 2, 2], [10.0, 10.0, 5.0])))
write(
    "block_file",
    b"\x00"
    + block_file(
        {"rock": pa.array(["ox", "fr", "ox"]).dictionary_encode(), "__orvanta_index": pa.array([0, 3, 7], pa.uint64())},
        block_meta("masked", [2, 2, 2], [1.0, 1.0, 1.0]),
    ),
)
extent = {
    "__orvanta_u0": [0.0, 0.5, 0.0],
    "__orvanta_v0": [0.0, 0.0, 0.0],
    "__orvanta_w0": [0.0, 0.0, 0.0],
    "__orvanta_u1": [0.5, 1.0, 1.0],
    "__orvanta_v1": [1.0, 1.0, 1.0],
    "__orvanta_w1": [1.0, 1.0, 1.0],
}
write(
    "block_file",
    b"\x03"
    + block_file(
        {"au": [1.0, 2.0, 3.0], "__orvanta_index": pa.array([0, 0, 1], pa.uint64()), **extent},
        block_meta("subblocked", [2, 1, 1], [4.0, 4.0, 2.0], grid=[2, 1, 1]),
    ),
)
write("block_file", b"\x01" + block_file({"__orvanta_index": pa.array([1], pa.uint64())}, block_meta("regular", [1, 2, 1], [1.0, 1.0, 1.0])))


def raster_bytes(name, data, transform, crs=None, **profile):
    path = scratch / name
    bands, height, width = data.shape
    with rasterio.open(
        path, "w", width=width, height=height, count=bands, dtype=data.dtype, transform=transform, crs=crs, **profile
    ) as ds:
        ds.write(data)
    return path


# GeoTIFF: sample types, no-data, tiles, compression, a rotated transform and a CRS.
grid = np.arange(12, dtype=np.float32).reshape(1, 3, 4)
north_up = from_origin(500000.0, 7000000.0, 10.0, 10.0)
for name, data, transform, crs, profile in [
    ("a.tif", grid, north_up, "EPSG:32633", {"driver": "GTiff", "nodata": -9999.0}),
    ("b.tif", grid.astype(np.uint8), north_up, None, {"driver": "GTiff", "compress": "deflate"}),
    ("c.tif", np.stack([grid[0], grid[0] * 2]).astype(np.int16), north_up, None, {"driver": "GTiff", "interleave": "band"}),
    ("d.tif", np.ones((1, 16, 16), np.float64), north_up, None, {"driver": "GTiff", "tiled": True, "blockxsize": 16, "blockysize": 16}),
    ("e.tif", grid, rasterio.Affine(8.66, -5.0, 100.0, 5.0, 8.66, 200.0), None, {"driver": "GTiff"}),
]:
    write("geotiff", raster_bytes(name, data, transform, crs, **profile).read_bytes())


def jpeg_seed(path, with_aux):
    world = path.with_suffix(".wld").read_bytes()
    aux_path = pathlib.Path(str(path) + ".aux.xml")
    aux = aux_path.read_bytes() if with_aux and aux_path.exists() else b""
    return bytes([len(world)]) + struct.pack("<H", len(aux)) + world + aux + path.read_bytes()


# JPEG: the harness input holds the world file, the optional .aux.xml and the image.
rgb = (np.arange(3 * 8 * 8) % 251).astype(np.uint8).reshape(3, 8, 8)
for name, data, crs, with_aux in [("g.jpg", rgb[:1], None, False), ("c.jpg", rgb, "EPSG:32633", True)]:
    path = raster_bytes(name, data, north_up, crs, driver="JPEG", worldfile="YES", quality=90)
    write("jpeg", jpeg_seed(path, with_aux))


def segy_bytes(name, ilines, xlines, samples, fmt, endian="big"):
    path = scratch / name
    spec = segyio.spec()
    spec.sorting = segyio.TraceSortingFormat.INLINE_SORTING
    spec.format = fmt
    spec.samples = list(range(samples))
    spec.ilines = ilines
    spec.xlines = xlines
    spec.endian = endian
    with segyio.create(path, spec) as f:
        tr = 0
        for il in ilines:
            for xl in xlines:
                f.header[tr] = {
                    segyio.su.iline: il,
                    segyio.su.xline: xl,
                    segyio.su.cdpx: 1000 + 25 * il,
                    segyio.su.cdpy: 5000 + 25 * xl,
                    segyio.su.scalco: 1,
                    segyio.su.fldr: il,
                    segyio.su.cdp: xl,
                    segyio.su.sx: 1000 + 25 * il,
                    segyio.su.sy: 5000 + 25 * xl,
                }
                f.trace[tr] = np.linspace(-1, 1, samples, dtype=np.float32) * (tr + 1)
                tr += 1
        f.bin.update(tsort=segyio.TraceSortingFormat.INLINE_SORTING)
    return path.read_bytes()


# SEG-Y: sample formats (IBM float, IEEE float, 16-bit integer), both byte orders; the first byte is
# the harness's header-position and no-data selector.
write("segy", b"\x00" + segy_bytes("a.sgy", [1, 2], [10, 11, 12], 4, 1))
write("segy", b"\x02" + segy_bytes("b.sgy", [5, 7], [1, 2], 3, 5))
write("segy", b"\x01" + segy_bytes("c.sgy", [1, 2, 3], [1], 2, 3))
write("segy", b"\x00" + segy_bytes("d.sgy", [1, 2], [1, 2], 2, 5, endian="little"))
