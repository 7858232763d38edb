"""CSV, GSLIB and raster files driven through the test-only probe module, checked against pandas and rasterio."""
import os
import pathlib
import sys

import numpy as np
import pyarrow as pa
import pytest

import orvanta  # noqa: F401  (loads the error classes the probe raises)
from orvanta.errors import FileError, InvalidInput

_root = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))
probe = pytest.importorskip("_io_files_probe")


def table(capsule):
    return pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()


def units(t):
    return {f.name: f.metadata[b"unit"].decode() for f in t.schema if f.metadata and b"unit" in f.metadata}


# ---- CSV ----

def test_csv_units_and_missing_values(tmp_path):
    p = tmp_path / "a.csv"
    p.write_text("hole,au [g/t],cu (%)\nA,-999.0,1\nB,-999.5,NA\n")
    t = table(probe.read_csv(str(p)))
    assert t.column_names == ["hole", "au", "cu"]
    assert units(t) == {"au": "g/t", "cu": "%"}
    assert t["au"].to_pylist() == [None, -999.5]
    assert t["cu"].to_pylist() == [1.0, None]
    with pytest.raises(InvalidInput, match="two columns read as `au`"):
        p.write_text("au [g/t],au (ppm)\n1,2\n")
        probe.read_csv(str(p))
    p.write_text("v\n0\nNA\n-0\n")
    assert table(probe.read_csv(str(p), [0]))["v"].to_pylist() == [None, "NA", None]
    with pytest.raises(InvalidInput, match="nodata must hold numbers or strings"):
        probe.read_csv(str(p), [object()])
    with pytest.raises(InvalidInput, match="delimiter must be a single byte"):
        probe.read_csv(str(p), None, "é")
    with pytest.raises(FileError, match="os error 2"):
        probe.read_csv(str(tmp_path / "none.csv"))


def test_csv_read_agrees_with_pandas(tmp_path):
    pd = pytest.importorskip("pandas")
    p = tmp_path / "p.csv"
    text = ('\ufeffname,au [g/t],note\r\n'
            'a,1.5,"line one\nline two"\r\n'
            'b,2,"said ""hi"", twice"\r\n'
            'c,,plain\r\n')
    p.write_bytes(text.encode())
    ours = table(probe.read_csv(str(p))).to_pandas()
    theirs = pd.read_csv(p, encoding="utf-8-sig", keep_default_na=False, na_values=[""])
    theirs = theirs.rename(columns={"au [g/t]": "au"})
    assert list(ours.columns) == list(theirs.columns)
    pd.testing.assert_frame_equal(ours, theirs, check_dtype=False)


def test_csv_written_reads_the_same_in_pandas(tmp_path):
    pd = pytest.importorskip("pandas")
    src = pa.table({
        "x,y": pa.array([1.0, None, 1e21, -999.0, 0.1]),
        "text": pa.array(['a,b', 'q"q', "two\nlines", None, "é"]),
        "n": pa.array([1, 2, 3, 4, 5], pa.int64()),
        "ok": pa.array([True, False, None, True, False]),
    })
    p = tmp_path / "w.csv"
    probe.write_csv(str(p), src)
    theirs = pd.read_csv(p, keep_default_na=False, na_values=[""])
    assert list(theirs.columns) == src.column_names
    assert theirs["x,y"].tolist()[2:] == [1e21, -999.0, 0.1] and np.isnan(theirs["x,y"][1])
    assert theirs["text"].tolist()[:3] == ['a,b', 'q"q', "two\nlines"]
    assert theirs["n"].tolist() == [1, 2, 3, 4, 5]
    # Our reader takes back what it wrote (with the default missing values, -999 and 1e21 become null).
    back = table(probe.read_csv(str(p), []))
    assert back["x,y"].to_pylist() == [1.0, None, 1e21, -999.0, 0.1]
    assert back["text"].to_pylist() == src["text"].to_pylist()
    assert back["ok"].to_pylist() == [True, False, None, True, False]
    # And pandas' own output reads back equal.
    frame = pd.DataFrame({"v": [1.5, None, 3.0], "s": ["a", "b,c", 'd"e']})
    frame.to_csv(tmp_path / "pd.csv", index=False)
    again = table(probe.read_csv(str(tmp_path / "pd.csv")))
    assert again["v"].to_pylist() == [1.5, None, 3.0]
    assert again["s"].to_pylist() == ["a", "b,c", 'd"e']


# ---- GSLIB ----

def test_gslib_round_trip_and_messages(tmp_path):
    p = tmp_path / "g.dat"
    probe.write_gslib(str(p), pa.table({"x": [1.0, None, 2.5], "n": pa.array([1, 2, 3], pa.int32())}))
    assert p.read_text() == "orvanta\n2\nx\nn\n1 1\n-999 2\n2.5 3\n"
    t = table(probe.read_gslib(str(p)))
    assert t["x"].to_pylist() == [1.0, None, 2.5]
    assert t.schema.metadata == {b"title": b"orvanta"}
    p.write_text("title\nthree\nx\n")
    with pytest.raises(InvalidInput, match="^line 2: column count is not an integer$"):
        probe.read_gslib(str(p))
    with pytest.raises(InvalidInput, match="column `s` is not numeric"):
        probe.write_gslib(str(tmp_path / "never.dat"), pa.table({"s": ["a"]}))
    assert not (tmp_path / "never.dat").exists()
    with pytest.raises(FileError):
        probe.read_gslib(str(tmp_path / "none.dat"))


# ---- GeoTIFF ----

def model(columns, origin=(500.0, 870.0, 0.0), size=(10.0, 5.0, 1.0), count=(4, 3, 1), azimuth=0.0, crs=None):
    return {"origin": origin, "size": size, "count": count, "rotation": (azimuth, 0.0, 0.0), "crs": crs,
            "table": pa.table(columns)}


def test_geotiff_as_rasterio_sees_it(tmp_path):
    rasterio = pytest.importorskip("rasterio")
    p = tmp_path / "m.tif"
    au = np.arange(12.0)
    cu = np.arange(12.0) * 2
    probe.write_geotiff(str(p), model({"au": au, "cu": pa.array(list(cu[:5]) + [None] + list(cu[6:]))},
                                      crs="EPSG:32633"))
    with rasterio.open(p) as ds:
        assert ds.crs.to_epsg() == 32633
        assert ds.descriptions == ("au", "cu")
        assert ds.nodata == -9999.0
        assert ds.transform.almost_equals(rasterio.Affine(10, 0, 500, 0, -5, 885))
        band = ds.read(1)
        # The first stored row is the model's last row.
        assert band.tolist() == au.reshape(3, 4)[::-1].tolist()
        assert ds.read(2)[1, 1] == -9999.0  # model row 5 is cell (1, 1)


def test_geotiff_rotated_transform(tmp_path):
    rasterio = pytest.importorskip("rasterio")
    p = tmp_path / "r.tif"
    probe.write_geotiff(str(p), model({"a": np.ones(12)}, azimuth=30.0))
    with rasterio.open(p) as ds:
        t = ds.transform
    rad = np.radians(30)
    assert np.allclose([t.a, t.b, t.d, t.e], [10 * np.cos(rad), -5 * np.sin(rad), -10 * np.sin(rad), -5 * np.cos(rad)])
    assert np.isclose(probe.read_geotiff(str(p))["rotation"][0], 30.0)


@pytest.mark.parametrize("options", [
    {"compress": "lzw"},
    {"compress": "packbits"},
    {"tiled": True, "blockxsize": 16, "blockysize": 16},
    {"interleave": "band", "compress": "deflate"},
    {"tiled": True, "blockxsize": 16, "blockysize": 16, "compress": "deflate"},
    {"compress": "deflate", "predictor": 2, "blockysize": 5},
    {"interleave": "band", "tiled": True, "blockxsize": 16, "blockysize": 16, "compress": "lzw"},
])
@pytest.mark.parametrize("dtype", ["uint8", "int16", "float32", "float64"])
def test_geotiff_from_rasterio_reads_exactly(tmp_path, options, dtype):
    rasterio = pytest.importorskip("rasterio")
    rng = np.random.default_rng(7)
    data = (rng.random((3, 37, 45)) * 200).astype(dtype)
    p = tmp_path / "gdal.tif"
    profile = dict(driver="GTiff", width=45, height=37, count=3, dtype=dtype, crs="EPSG:4326",
                   transform=rasterio.Affine(0.5, 0, 100.0, 0, -0.25, 50.0), **options)
    with rasterio.open(p, "w", **profile) as ds:
        ds.write(data)
        ds.set_band_description(2, "Zn")
    m = probe.read_geotiff(str(p))
    assert m["count"] == (45, 37, 1)
    assert m["crs"] == "EPSG:4326"
    assert np.allclose(m["origin"][:2], (100.0, 50.0 - 37 * 0.25)) and m["size"][:2] == (0.5, 0.25)
    t = table(m["table"])
    assert t.column_names == ["band_1", "Zn", "band_3"]
    for b in range(3):
        got = t.column(b).to_numpy().reshape(37, 45)[::-1]
        assert np.array_equal(got, data[b].astype(got.dtype))


def test_geotiff_refusals(tmp_path):
    with pytest.raises(InvalidInput, match="column `a` holds the nodata value -9999; choose another"):
        probe.write_geotiff(str(tmp_path / "x.tif"), model({"a": np.full(12, -9999.0)}))
    assert not (tmp_path / "x.tif").exists()
    (tmp_path / "bad.tif").write_bytes(b"II*\0garbage")
    with pytest.raises(InvalidInput, match="^GeoTIFF: "):
        probe.read_geotiff(str(tmp_path / "bad.tif"))
    with pytest.raises(FileError):
        probe.read_geotiff(str(tmp_path / "none.tif"))


# ---- JPEG with world files ----

def test_jpeg_as_rasterio_sees_it(tmp_path):
    rasterio = pytest.importorskip("rasterio")
    # A smooth picture: JPEG keeps it within a few levels.
    yy, xx = np.mgrid[0:48, 0:64]
    bands = [np.round(120 + 100 * np.sin(xx / 9.0 + k) * np.cos(yy / 7.0)).ravel() for k in range(3)]
    p = tmp_path / "site.jpg"
    probe.write_jpeg(str(p), model({"r": bands[0], "g": bands[1], "b": bands[2]}, count=(64, 48, 1),
                                   crs="EPSG:32633"), 95)
    assert (tmp_path / "site.jgw").exists() and (tmp_path / "site.jpg.aux.xml").exists()
    with rasterio.open(p) as ds:
        assert ds.count == 3 and ds.width == 64 and ds.height == 48
        assert ds.crs.to_epsg() == 32633
        assert ds.transform.almost_equals(rasterio.Affine(10, 0, 500, 0, -5, 870 + 48 * 5))
        data = ds.read().astype(float)
    for k in range(3):
        ours = bands[k].reshape(48, 64)[::-1]
        assert np.abs(data[k] - ours).mean() < 2
    back = probe.read_jpeg(str(p))
    assert back["crs"] == "EPSG:32633" and back["count"] == (64, 48, 1)
    t = table(back["table"])
    assert t.column_names == ["band_1", "band_2", "band_3"]
    assert np.abs(t["band_2"].to_numpy() - bands[1]).mean() < 2


def test_jpeg_messages(tmp_path):
    with pytest.raises(InvalidInput, match="^JPEG: JPEG holds 1 or 3 bands, not 2$"):
        probe.write_jpeg(str(tmp_path / "a.jpg"), model({"a": np.ones(12), "b": np.ones(12)}))
    (tmp_path / "b.jpg").write_bytes(b"\xff\xd8\xff")
    with pytest.raises(InvalidInput, match="no .jgw or .wld world file next to"):
        probe.read_jpeg(str(tmp_path / "b.jpg"))


# ---- SEG-Y ----

def cube_model(nx=4, ny=3, nz=5, azimuth=0.0):
    values = np.arange(nx * ny * nz, dtype=float) * 0.5 - 3
    return model({"amp": values}, origin=(350000.0, 6400000.0, -100.0), size=(25.0, 12.5, 4.0),
                 count=(nx, ny, nz), azimuth=azimuth), values.reshape(nz, ny, nx)


def test_segy_as_segyio_sees_it(tmp_path):
    segyio = pytest.importorskip("segyio")
    p = tmp_path / "cube.sgy"
    m, cube = cube_model()
    probe.write_segy(str(p), m, "amp")
    with segyio.open(str(p), iline=189, xline=193) as f:
        assert list(f.ilines) == [1, 2, 3, 4]
        assert list(f.xlines) == [1, 2, 3]
        assert len(f.samples) == 5
        assert segyio.tools.dt(f) == 4000
        assert f.bin[segyio.BinField.Format] == 5
        h = f.header[1]  # inline 1, crossline 2
        scalar = h[segyio.TraceField.SourceGroupScalar]
        assert scalar == -100
        x = h[segyio.TraceField.CDP_X] / 100
        y = h[segyio.TraceField.CDP_Y] / 100
        assert (x, y) == (350000 + 12.5, 6400000 + 12.5 * 1.5)
        trace = f.trace[1]
        # Top cell first.
        assert np.array_equal(trace, cube[::-1, 1, 0].astype(np.float32))
    back = probe.read_segy(str(p), "amp")
    assert back["count"] == (4, 3, 5)
    assert np.allclose(back["origin"], (350000.0, 6400000.0, -100.0))
    assert np.array_equal(table(back["table"])["amp"].to_numpy(), cube.ravel().astype(np.float32))


@pytest.mark.parametrize("fmt", [1, 5])
@pytest.mark.parametrize("endian", ["big", "little"])
def test_segyio_files_read_back(tmp_path, fmt, endian):
    segyio = pytest.importorskip("segyio")
    p = tmp_path / "theirs.sgy"
    spec = segyio.spec()
    spec.ilines = [100, 102, 104]
    spec.xlines = [7, 8]
    spec.samples = list(range(6))
    spec.format = fmt
    spec.sorting = 2
    spec.endian = endian
    rng = np.random.default_rng(5)
    data = (rng.standard_normal((3, 2, 6)) * 100).astype(np.float32)
    if fmt == 1:
        data = np.round(data * 8) / 8  # exactly representable in IBM floats
    with segyio.create(str(p), spec) as f:
        t = 0
        for a, il in enumerate(spec.ilines):
            for b, xl in enumerate(spec.xlines):
                f.header[t] = {segyio.TraceField.INLINE_3D: il, segyio.TraceField.CROSSLINE_3D: xl,
                               segyio.TraceField.CDP_X: 1000 + 50 * a, segyio.TraceField.CDP_Y: 2000 + 20 * b,
                               segyio.TraceField.TRACE_SAMPLE_INTERVAL: 2000}
                f.trace[t] = data[a, b]
                t += 1
        f.bin.update(hdt=2000, format=fmt)
    m = probe.read_segy(str(p))
    assert m["count"] == (3, 2, 6)
    assert np.allclose(m["size"], (50.0, 20.0, 2.0))
    values = table(m["table"])["amplitude"].to_numpy().reshape(6, 2, 3)
    for a in range(3):
        for b in range(2):
            assert np.array_equal(values[::-1, b, a], data[a, b])


def test_segy_messages(tmp_path):
    m, _ = cube_model()
    with pytest.raises(InvalidInput, match="^SEG-Y: the model has no column `x`$"):
        probe.write_segy(str(tmp_path / "a.sgy"), m, "x")
    (tmp_path / "short.sgy").write_bytes(bytes(3600))
    with pytest.raises(InvalidInput, match="^SEG-Y: "):
        probe.read_segy(str(tmp_path / "short.sgy"))
    with pytest.raises(InvalidInput, match="x_byte is 238"):
        probe.read_segy(str(tmp_path / "none.sgy"), None, None, None, 238)
    with pytest.raises(FileError):
        probe.read_segy(str(tmp_path / "none.sgy"))
