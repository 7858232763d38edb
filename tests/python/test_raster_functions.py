"""read_geotiff, write_geotiff, read_jpeg and write_jpeg: arguments, units, and the files as rasterio sees them."""
import numpy as np
import pytest

import orvanta as o
from orvanta.errors import FileError, InvalidInput

rasterio = pytest.importorskip("rasterio")


@pytest.fixture(autouse=True)
def unit_defaults():
    saved = o._unit_defaults()
    yield
    o._restore_unit_defaults(*saved)


def grid(columns, count=(4, 3, 1), crs=None, azimuth=0.0, **kw):
    return o.BlockModel((500.0, 870.0, 0.0), (10.0, 5.0, 1.0), count, rotation=(azimuth, 0.0, 0.0),
                        attributes=columns, crs=crs, **kw)


def picture(nx=16, ny=12):
    """Three smooth bands of whole numbers 0 to 255, which JPEG keeps within a few levels."""
    yy, xx = np.mgrid[0:ny, 0:nx]
    return [np.round(120 + 100 * np.sin(xx / 5.0 + k) * np.cos(yy / 4.0)).ravel() for k in range(3)]


def test_signatures_and_first_lines():
    expected = {
        "read_geotiff": ("read_geotiff(path, *, nodata=None, length_unit=None)",
                         "Reads a GeoTIFF raster as a 2D BlockModel."),
        "write_geotiff": ("write_geotiff(path, model, *, nodata=...)",
                          "Writes a 2D BlockModel as a deflate-compressed GeoTIFF."),
        "read_jpeg": ("read_jpeg(path, *, length_unit=None)", "Reads a georeferenced JPEG as a 2D BlockModel."),
        "write_jpeg": ("write_jpeg(path, model, *, quality=95)",
                       "Writes a 2D BlockModel as a JPEG with a `.jgw` world file."),
    }
    for name, (signature, first) in expected.items():
        doc = getattr(o, name).__doc__
        assert doc.splitlines()[0] == first
        assert "Parameters\n----------" in doc and "Raises\n------" in doc
        assert getattr(o, name).__text_signature__ == signature[len(name):]
    assert "lossy and 8-bit" in o.write_jpeg.__doc__


def test_geotiff_as_rasterio_sees_it_and_back(tmp_path):
    au = np.arange(12.0)
    au[5] = np.nan
    p = tmp_path / "m.tif"
    assert o.write_geotiff(p, grid({"au": au, "cu": np.arange(12.0) * 2}, crs="EPSG:32633")) is None
    with rasterio.open(p) as ds:
        assert ds.crs.to_epsg() == 32633
        assert ds.nodata == -9999.0
        assert ds.transform.almost_equals(rasterio.Affine(10, 0, 500, 0, -5, 885))
        assert ds.descriptions == ("au", "cu")
        band = ds.read(1)
    # Rows are stored from the top; model row 5 is cell (1, 1).
    assert band[::-1].ravel()[5] == -9999.0
    assert np.array_equal(np.delete(band[::-1].ravel(), 5), np.delete(au, 5))

    back = o.read_geotiff(str(p))
    assert back.count == [4, 3, 1] and back.crs == "EPSG:32633" and back.length_unit is None
    assert np.allclose(back.origin, (500.0, 870.0, 0.0)) and np.allclose(back.size[:2], (10.0, 5.0))
    assert back.attributes.column_names == ["au", "cu"]
    got = np.asarray(back["au"])
    assert np.isnan(got[5]) and np.array_equal(np.delete(got, 5), np.delete(au, 5))


def test_geotiff_nodata_of_the_writer_and_the_reader(tmp_path):
    p = tmp_path / "n.tif"
    values = np.array([1.0, 2.0, np.nan, 4.0, 2.0, 6.0])
    o.write_geotiff(p, grid({"v": values}, count=(3, 2, 1)), nodata=-1.0)
    with rasterio.open(p) as ds:
        assert ds.nodata == -1.0
        assert sorted(ds.read(1).ravel().tolist()) == [-1.0, 1.0, 2.0, 2.0, 4.0, 6.0]
    # None is the file's own nodata, as if it were not given; a number replaces it.
    for kw in ({}, {"nodata": None}):
        assert np.isnan(np.asarray(o.read_geotiff(p, **kw)["v"])).tolist() == [False, False, True, False, False, False]
    assert np.isnan(np.asarray(o.read_geotiff(p, nodata=2)["v"])).tolist() == [False, True, False, False, True, False]


def test_geotiff_written_by_rasterio_reads(tmp_path):
    data = np.arange(20, dtype=np.int16).reshape(4, 5)
    p = tmp_path / "theirs.tif"
    with rasterio.open(p, "w", driver="GTiff", width=5, height=4, count=1, dtype="int16", crs="EPSG:4326",
                       nodata=7, transform=rasterio.Affine(0.5, 0, 100.0, 0, -0.25, 50.0), compress="lzw") as ds:
        ds.write(data, 1)
    m = o.read_geotiff(p, length_unit="m")
    assert m.count == [5, 4, 1] and m.crs == "EPSG:4326" and m.length_unit == "m"
    assert np.allclose(m.origin[:2], (100.0, 49.0)) and np.allclose(m.size[:2], (0.5, 0.25))
    got = np.asarray(m["band_1"]).reshape(4, 5)[::-1]
    assert np.isnan(got[1, 2]) and np.array_equal(np.nan_to_num(got, nan=7), data)


def test_jpeg_as_rasterio_sees_it_and_back(tmp_path):
    bands = picture()
    p = tmp_path / "site.jpg"
    assert o.write_jpeg(p, grid({"r": bands[0], "g": bands[1], "b": bands[2]}, count=(16, 12, 1),
                                crs="EPSG:32633")) is None
    assert (tmp_path / "site.jgw").exists()
    with rasterio.open(p) as ds:
        assert (ds.count, ds.width, ds.height) == (3, 16, 12)
        assert ds.crs.to_epsg() == 32633
        assert ds.transform.almost_equals(rasterio.Affine(10, 0, 500, 0, -5, 870 + 12 * 5))
        assert np.abs(ds.read(2).astype(float) - bands[1].reshape(12, 16)[::-1]).mean() < 3
    back = o.read_jpeg(p)
    assert back.crs == "EPSG:32633" and back.count == [16, 12, 1] and back.length_unit is None
    assert back.attributes.column_names == ["band_1", "band_2", "band_3"]
    assert np.abs(np.asarray(back["band_3"]) - bands[2]).mean() < 3
    # Without a CRS the side file goes.
    o.write_jpeg(p, grid({"r": bands[0]}, count=(16, 12, 1)), quality=100)
    assert not (tmp_path / "site.jpg.aux.xml").exists()
    assert o.read_jpeg(p).crs is None


def test_jpeg_written_by_rasterio_reads(tmp_path):
    # Rows differ too, so a picture read upside down shows.
    data = (np.arange(8)[:, None] * 30 + np.arange(25) * 2).astype(np.uint8)
    p = tmp_path / "theirs.jpg"
    with rasterio.open(p, "w", driver="JPEG", width=25, height=8, count=1, dtype="uint8", worldfile="YES",
                       transform=rasterio.Affine(2.0, 0, 1000.0, 0, -2.0, 3000.0), quality=100) as ds:
        ds.write(data, 1)
    m = o.read_jpeg(p)
    assert m.count == [25, 8, 1]
    assert np.allclose(m.origin[:2], (1000.0, 2984.0)) and np.allclose(m.size[:2], (2.0, 2.0))
    assert np.abs(np.asarray(m["band_1"]).reshape(8, 25)[::-1] - data).max() <= 3


def test_length_unit_of_the_readers(tmp_path):
    p = tmp_path / "g.jpg"
    o.write_jpeg(p, grid({"g": np.full(12, 100.0)}))
    assert o.read_jpeg(p).length_unit is None
    o.set_units(length="m")
    assert o.read_jpeg(p).length_unit == "m"
    assert o.read_jpeg(p, length_unit="ft").length_unit == "ft"
    # The unit is looked at only once the file was read: a missing file reports the file.
    t = tmp_path / "g.tif"
    o.write_geotiff(t, grid({"g": np.ones(12)}))
    with pytest.raises(InvalidInput, match="length"):
        o.read_geotiff(t, length_unit="kg")
    with pytest.raises(FileError):
        o.read_geotiff(tmp_path / "missing.tif", length_unit="kg")
    with pytest.raises(InvalidInput, match="world file"):
        o.read_jpeg(tmp_path / "missing.jpg", length_unit="kg")


@pytest.mark.parametrize("call, error, message", [
    (lambda p, m: o.write_jpeg(p, m, quality=256), OverflowError, "quality"),
    (lambda p, m: o.write_jpeg(p, m, quality=-1), OverflowError, "quality"),
    (lambda p, m: o.write_jpeg(p, m, quality=95.0), TypeError, "quality"),
    (lambda p, m: o.write_jpeg(p, m, quality=None), TypeError, "quality"),
    (lambda p, m: o.write_jpeg(p, m, quality=0), InvalidInput, "^JPEG: quality must be from 1 to 100$"),
    (lambda p, m: o.write_jpeg(p, m, quality=101), InvalidInput, "^JPEG: quality must be from 1 to 100$"),
    (lambda p, m: o.write_jpeg(p, o.PointSet([[0.0, 0, 0]]), quality=0), TypeError, "model"),
    (lambda p, m: o.write_geotiff(p, o.PointSet([[0.0, 0, 0]])), TypeError, "model"),
    (lambda p, m: o.write_geotiff(p, m, nodata=None), TypeError, "nodata"),
    (lambda p, m: o.write_geotiff(p, m, nodata="x"), TypeError, "nodata"),
    (lambda p, m: o.write_geotiff(p, m, -1.0), TypeError, "positional"),
    (lambda p, m: o.write_jpeg(str(p).encode(), m), TypeError, "path"),
    # A bad model is reported before a bad nodata.
    (lambda p, m: o.write_geotiff(p, None, nodata=None), TypeError, "model"),
])
def test_writer_arguments_fail_before_the_file(tmp_path, call, error, message):
    p = tmp_path / "out.jpg"
    with pytest.raises(error, match=message):
        call(p, grid({"g": np.full(12, 7.0)}))
    assert list(tmp_path.iterdir()) == []


def test_quality_range_is_checked_after_the_model_layout():
    # The body checks the model's dimension before the quality, the bands after it.
    with pytest.raises(InvalidInput, match="^JPEG: only 2D models"):
        o.write_jpeg("never.jpg", grid({"g": np.ones(24)}, count=(4, 3, 2)), quality=0)
    with pytest.raises(InvalidInput, match="^JPEG: quality must be from 1 to 100$"):
        o.write_jpeg("never.jpg", grid({"a": np.ones(12), "b": np.ones(12)}), quality=0)


def test_reader_arguments(tmp_path):
    p = tmp_path / "r.tif"
    o.write_geotiff(p, grid({"g": np.ones(12)}))
    with pytest.raises(TypeError, match="nodata"):
        o.read_geotiff(p, nodata="x")
    with pytest.raises(TypeError, match="length_unit"):
        o.read_jpeg(p, length_unit=3)
    with pytest.raises(TypeError):
        o.read_geotiff(p, None)
    (tmp_path / "bad.tif").write_bytes(b"II*\0garbage")
    with pytest.raises(InvalidInput, match="^GeoTIFF: "):
        o.read_geotiff(tmp_path / "bad.tif")


@pytest.mark.parametrize("name, write, refused", [
    ("a.tif", lambda p, m: o.write_geotiff(p, m), lambda p: o.write_geotiff(p, grid({"g": np.full(12, -9999.0)}))),
    ("a.jpg", lambda p, m: o.write_jpeg(p, m), lambda p: o.write_jpeg(p, grid({"g": np.full(12, 300.0)}))),
])
def test_a_refused_write_keeps_the_old_files(tmp_path, name, write, refused):
    p = tmp_path / name
    write(p, grid({"g": np.arange(12.0)}, crs="EPSG:32633"))
    before = {f.name: f.read_bytes() for f in tmp_path.iterdir()}
    with pytest.raises(InvalidInput):
        refused(p)
    assert {f.name: f.read_bytes() for f in tmp_path.iterdir()} == before
