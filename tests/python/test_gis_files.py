"""GeoJSON files: reading and writing through the module functions, checked against GIS libraries."""

import json
import struct
import subprocess
import sys

import numpy as np
import pyogrio
import pyogrio.raw
import pyproj
import pytest
import shapely

import _peak
import orvanta as o
from orvanta.errors import FileError, InvalidInput


def square(x, y, s, z=0.0, ccw=True):
    r = np.array([[x, y, z], [x + s, y, z], [x + s, y + s, z], [x, y + s, z]])
    return r if ccw else r[::-1].copy()


def collection(*features, **extra):
    return json.dumps({"type": "FeatureCollection", "features": list(features), **extra})


def feature(geometry, **properties):
    return {"type": "Feature", "geometry": geometry, "properties": properties}


def test_read_geojson_points_properties_and_crs(tmp_path):
    path = tmp_path / "p.geojson"
    path.write_text(collection(
        feature({"type": "Point", "coordinates": [1, 2]}, b=1, a="x"),
        feature({"type": "MultiPoint", "coordinates": [[3, 4, 5], [6, 7, 8]]}, c=True, a="NA"),
        crs={"type": "name", "properties": {"name": "EPSG:+3857"}}))
    p = o.read_geojson(path, length_unit="m")
    assert isinstance(p, o.PointSet)
    np.testing.assert_array_equal(p.coords, [[1, 2, 0], [3, 4, 5], [6, 7, 8]])
    assert p.crs == "EPSG:+3857" and p.length_unit == "m"
    assert list(p.attributes.column_names) == ["b", "a", "c"]
    assert list(p["a"]) == ["x", None, None]
    assert p.attributes.to_pyarrow().column("c").to_pylist() == [None, True, True]

    # nodata replaces the defaults: NA is kept, -1 becomes null.
    path.write_text(json.dumps(feature({"type": "MultiPoint", "coordinates": [[0, 0], [1, 1]]}, v=-1, w="NA")))
    q = o.read_geojson(path, nodata=["n/a", -1])
    assert q.crs == "EPSG:4326"
    assert np.isnan(q["v"]).all()
    assert list(q["w"]) == ["NA", "NA"]


@pytest.mark.parametrize("nodata, exc, message", [
    ([None], InvalidInput, "nodata must hold numbers or strings"),
    ([{}], InvalidInput, "nodata must hold numbers or strings"),
    ("NA", TypeError, "must be a sequence, not 'str'"),
])
def test_read_geojson_argument_refusals(tmp_path, nodata, exc, message):
    with pytest.raises(exc, match=message):
        o.read_geojson(tmp_path / "missing.geojson", nodata=nodata)


def test_read_geojson_file_refusals(tmp_path):
    path = tmp_path / "bad.geojson"
    with pytest.raises(FileError):
        o.read_geojson(path)
    path.write_text(collection(feature({"type": "Point", "coordinates": [0, 0]}),
                               feature({"type": "LineString", "coordinates": [[0, 0], [1, 1]]})))
    with pytest.raises(InvalidInput, match="^GeoJSON: points mixed with lines or polygons; split the file$"):
        o.read_geojson(path)
    path.write_text("[" * 128 + "]" * 128)
    with pytest.raises(InvalidInput, match=r"^GeoJSON: .*line 1 column 128"):
        o.read_geojson(path)
    path.write_text(json.dumps({"type": "Point", "coordinates": [0, 0]}))
    with pytest.raises(InvalidInput):
        o.read_geojson(path, length_unit="parsec-ish")


_PEAK = r"""
import sys, orvanta as o
base = start()
lines = o.read_geojson(sys.argv[1])
grew = grown(base)
print(len(lines.coords), grew)
"""


@_peak.measured
def test_read_geojson_peak_stays_near_the_vertices(tmp_path):
    # 1.1 million vertices, just past a power of two: positions grown by doubling would hold twice
    # their size while the last doubling copies.
    path = tmp_path / "rings.geojson"
    n, k = 2200, 500
    angles = np.linspace(0, 2 * np.pi, k, endpoint=False)
    ring = np.round(np.column_stack([1000 * np.cos(angles), 1000 * np.sin(angles)]), 2).tolist()
    closed = ring + ring[:1]
    features = [feature({"type": "Polygon", "coordinates": [[[x + i, y] for x, y in closed]]}, id=i) for i in range(n)]
    path.write_text(collection(*features))
    vertices, grew = _peak.run(_PEAK, path)
    assert vertices == n * k
    assert grew < 1.3 * vertices * 24


def test_write_geojson_exact_texts_and_refusals(tmp_path):
    path = tmp_path / "out.geojson"
    o.write_geojson(path, o.PointSet(np.zeros((0, 3))))
    assert path.read_bytes() == b'{"type":"FeatureCollection","features":[]}'
    mixed = o.Polylines([square(0, 0, 1), np.array([[5, 5, 0], [6, 6, 0]])], closed=[True, False], features=[0, 0])
    with pytest.raises(InvalidInput, match="^GeoJSON: feature 0 mixes open and closed parts$"):
        o.write_geojson(path, mixed)
    assert path.read_bytes() == b'{"type":"FeatureCollection","features":[]}'
    with pytest.raises(InvalidInput, match="^data must be a PointSet or Polylines$"):
        o.write_geojson(path, o.Table({"a": [1.0]}))
    assert o.write_geojson(path, o.PointSet([[1, 2, 3]])) is None
    # Positions whose longitude and latitude come out NaN: JSON has no token for them.
    before = path.read_bytes()
    far = [[1e308, -1e308, 0.0], [1e308, -1e308, 1.0]]
    for data in (o.PointSet(far, crs="EPSG:32633"), o.Polylines([np.array(far)], crs="EPSG:32633")):
        with pytest.raises(InvalidInput, match="^GeoJSON: coordinates must be finite$"):
            o.write_geojson(path, data)
        assert path.read_bytes() == before


def test_geojson_read_by_gis_libraries(tmp_path):
    path = tmp_path / "lines.geojson"
    lines = o.Polylines(
        [square(0, 0, 10, 5, ccw=False), square(2, 2, 2, 5), square(20, 0, 1, 1), square(30, 0, 1, 1),
         np.array([[0, 0, 1], [4, 4, 2]])],
        closed=[True, True, True, True, False], features=[0, 0, 1, 1, 2],
        attributes={"name": ["a", "b", "c"], "grade": [1.5, np.nan, 3.0], "ok": [True, False, True]})
    o.write_geojson(path, lines)
    meta, _, wkb, fields = pyogrio.raw.read(path)
    geoms = shapely.from_wkb(wkb)
    assert list(shapely.get_type_id(geoms)) == [3, 6, 1]
    assert shapely.has_z(geoms).all()
    names = list(meta["fields"])
    assert names == ["name", "grade", "ok"]
    assert list(fields[0]) == ["a", "b", "c"]
    assert np.isnan(fields[1]).tolist() == [False, True, False]
    assert list(fields[2]) == [True, False, True]
    poly = geoms[0]
    assert shapely.is_ccw(poly.exterior) and not shapely.is_ccw(poly.interiors[0])
    assert all(shapely.is_ccw(p.exterior) for p in geoms[1].geoms)
    import fiona
    with fiona.open(path) as src:
        assert [f["geometry"]["type"] for f in src] == ["Polygon", "MultiPolygon", "LineString"]

    back = o.read_geojson(path)
    assert isinstance(back, o.Polylines)
    np.testing.assert_array_equal(back.closed, lines.closed)
    np.testing.assert_array_equal(back.feature, lines.feature)


def test_geojson_coordinates_go_to_longitude_latitude(tmp_path):
    path = tmp_path / "utm.geojson"
    xy = np.array([[500000.0, 6500000.0, 12.0], [350123.25, 7012345.5, 0.0]])
    o.write_geojson(path, o.PointSet(xy, crs="EPSG:32719", length_unit="m"))
    lon, lat = pyproj.Transformer.from_crs("EPSG:32719", "EPSG:4326", always_xy=True).transform(xy[:, 0], xy[:, 1])
    meta, _, wkb, _ = pyogrio.raw.read(path)
    geoms = shapely.from_wkb(wkb)
    np.testing.assert_allclose(shapely.get_x(geoms), lon, rtol=0, atol=1e-9)
    np.testing.assert_allclose(shapely.get_y(geoms), lat, rtol=0, atol=1e-9)
    assert meta["crs"] in ("EPSG:4326", "EPSG:4979")  # 3D positions read as WGS 84 with heights
    back = o.read_geojson(path)
    assert back.crs == "EPSG:4326"
    np.testing.assert_array_equal(back.coords[:, 2], xy[:, 2])


def test_shapefile_read_by_gis_libraries(tmp_path):
    path = tmp_path / "rings.shp"
    lines = o.Polylines([square(0, 0, 10, 5), square(2, 2, 2, 5), square(20, 0, 1, 1)], closed=True,
                        features=[0, 0, 1], attributes={"name": ["a", "é"], "grade": [1.5, np.nan], "ok": [True, False]},
                        crs="EPSG:32633", length_unit="m")
    o.write_shapefile(path, lines)
    meta, _, wkb, fields = pyogrio.raw.read(path)
    geoms = shapely.from_wkb(wkb)
    assert meta["geometry_type"] in ("Polygon Z", "MultiPolygon Z")
    assert list(meta["fields"]) == ["name", "grade", "ok"]
    assert list(fields[0]) == ["a", "é"]
    np.testing.assert_array_equal(np.isnan(fields[1]), [False, True])
    # Shapefile winding: outer rings clockwise, holes counter-clockwise, as GDAL reads them back.
    raw = path.read_bytes()
    assert len(raw) == int.from_bytes(raw[24:28], "big") * 2
    p0 = geoms[0] if geoms[0].geom_type == "Polygon" else geoms[0].geoms[0]
    assert len(p0.interiors) == 1
    import fiona
    with fiona.open(path) as src:
        rec = next(iter(src))
        rings = rec["geometry"]["coordinates"]
        assert not shapely.is_ccw(shapely.LinearRing(rings[0])) and shapely.is_ccw(shapely.LinearRing(rings[1]))
        assert dict(rec["properties"])["ok"] in (True, 1)

    back = o.read_shapefile(path, length_unit="m")
    assert isinstance(back, o.Polylines) and back.crs == "EPSG:32633" and back.length_unit == "m"
    np.testing.assert_array_equal(back.feature, [0, 0, 1])
    assert list(back["name"]) == ["a", "é"]

    pts = tmp_path / "pts.shp"
    o.write_shapefile(pts, o.PointSet([[1, 2, 3], [4, 5, 6]], {"v": [1.0, -20.0]}))
    meta, _, wkb, fields = pyogrio.raw.read(pts)
    assert meta["geometry_type"] == "Point Z"
    np.testing.assert_array_equal(shapely.get_coordinates(shapely.from_wkb(wkb), include_z=True), [[1, 2, 3], [4, 5, 6]])
    np.testing.assert_array_equal(fields[0], [1.0, -20.0])


def test_shapefiles_written_by_gdal(tmp_path):
    import pyogrio.raw as raw
    # Null shapes, MultiPoint Z and Polygon M as GDAL writes them.
    mp = tmp_path / "mp.shp"
    geoms = np.array([shapely.to_wkb(shapely.MultiPoint([(0, 0, 1), (1, 1, 2)])), None, shapely.to_wkb(shapely.MultiPoint([(5, 5, 5)]))],
                     dtype=object)
    raw.write(mp, geoms, [np.array([1.0, 2.0, 3.0])], ["v"], crs="EPSG:4326", driver="ESRI Shapefile", geometry_type="MultiPoint Z")
    p = o.read_shapefile(mp)
    np.testing.assert_array_equal(p.coords, [[0, 0, 1], [1, 1, 2], [5, 5, 5]])
    np.testing.assert_array_equal(p["v"], [1.0, 1.0, 3.0])

    pm = tmp_path / "pm.shp"
    poly = shapely.from_wkt("POLYGON ((0 0, 0 1, 1 1, 1 0, 0 0))")
    raw.write(pm, np.array([shapely.to_wkb(poly), None], dtype=object), [np.array(["a", "b"], dtype=object)], ["s"],
              driver="ESRI Shapefile", geometry_type="Polygon", layer_options={"SHPT": "POLYGONM"})
    assert int.from_bytes(pm.read_bytes()[32:36], "little") == 25
    lines = o.read_shapefile(pm)
    np.testing.assert_array_equal(lines.feature, [0])
    assert lines.closed.tolist() == [True]
    np.testing.assert_array_equal(lines.coords[:, 2], 0.0)
    assert list(lines["s"]) == ["a", "b"]


def test_shapefile_larger_than_the_read_blocks(tmp_path):
    # Records and dBASE rows straddle the reader's blocks of a few hundred kB, and one ring of 30,000
    # vertices outgrows a block; cut short past the first blocks, each file reads as truncated.
    rng = np.random.default_rng(8)
    rings = [rng.uniform(0, 100, (int(rng.integers(3, 60)), 3)) for _ in range(4000)]
    rings[1500] = rng.uniform(0, 100, (30000, 3))
    texts = np.array([f"row {i} é " + "x" * (i % 230) for i in range(len(rings))], dtype=object)
    lines = o.Polylines(rings).with_columns({"v": rng.normal(size=len(rings)), "t": texts})
    path = tmp_path / "big.shp"
    o.write_shapefile(path, lines)
    assert path.stat().st_size > 4_000_000 and path.with_suffix(".dbf").stat().st_size > 800_000
    back = o.read_shapefile(path)
    np.testing.assert_array_equal(back.coords, lines.coords)
    np.testing.assert_array_equal(back.feature, lines.feature)
    np.testing.assert_array_equal(back["v"], lines["v"])
    assert list(back["t"]) == [t.strip() for t in texts]
    for ext, message in (("shp", "file is truncated"), ("dbf", "attribute file is truncated")):
        whole = path.with_suffix("." + ext).read_bytes()
        path.with_suffix("." + ext).write_bytes(whole[: len(whole) - 1000])
        with pytest.raises(InvalidInput, match=f"^shapefile: {message}$"):
            o.read_shapefile(path)
        path.with_suffix("." + ext).write_bytes(whole)


def test_shapefile_refusals(tmp_path):
    with pytest.raises(FileError):
        o.read_shapefile(tmp_path / "none.shp", length_unit="not a unit")
    mixed = o.Polylines([square(0, 0, 1), np.array([[5, 5, 0], [6, 6, 0]])], closed=[True, False], features=[0, 1])
    with pytest.raises(InvalidInput, match="^shapefile: parts mix open and closed; split by `closed`$"):
        o.write_shapefile(tmp_path / "m.shp", mixed)
    with pytest.raises(InvalidInput, match="^data must be a PointSet or Polylines$"):
        o.write_shapefile(tmp_path / "m.shp", o.Mesh(np.eye(3), [[0, 1, 2]]))


# Points are refused with the point set constructor's own text, polylines with the reader's.
@pytest.mark.parametrize("kind, offset, value, message", [
    ("points", 120, float("nan"), "coordinates must be finite"),                       # y of the first PointZ
    ("points", 172, float("inf"), "coordinates must be finite"),                       # z of the second
    ("lines", 156, float("nan"), "invalid geometry: polyline vertices must be finite"),  # x of the first vertex
    ("lines", 204, -float("inf"), "invalid geometry: polyline vertices must be finite"),  # its z
])
def test_shapefile_non_finite_coordinates_are_refused(tmp_path, kind, offset, value, message):
    xyz = np.array([[1.0, 2, 3], [4, 5, 6]])
    path = tmp_path / "s.shp"
    o.write_shapefile(path, o.PointSet(xyz) if kind == "points" else o.Polylines([xyz]))
    data = bytearray(path.read_bytes())
    data[offset:offset + 8] = struct.pack("<d", value)
    path.write_bytes(bytes(data))
    with pytest.raises(InvalidInput, match=f"^{message}$"):
        o.read_shapefile(path)


def test_decode_geometries_of_a_gdal_geopackage(tmp_path):
    import sqlite3

    import pyogrio.raw as raw
    path = tmp_path / "t.gpkg"
    geoms = [shapely.Point(1, 2, 3), None, shapely.LineString([(0, 0, 1), (1, 1, 2), (2, 0, 3)]),
             shapely.Polygon([(0, 0, 0), (4, 0, 0), (4, 4, 0), (0, 4, 0)], [[(1, 1, 0), (1, 2, 0), (2, 2, 0)]]),
             shapely.MultiPolygon([shapely.Polygon([(0, 0, 1), (1, 0, 1), (0, 1, 1)]),
                                   shapely.Polygon([(5, 5, 2), (6, 5, 2), (5, 6, 2)])])]
    wkb = np.array([None if g is None else shapely.to_wkb(g) for g in geoms], dtype=object)
    raw.write(path, wkb, [np.arange(5.0)], ["v"], driver="GPKG", geometry_type="Unknown", crs="EPSG:4326")
    with sqlite3.connect(path) as db:
        blobs = [row[0] for row in db.execute("SELECT geom FROM t ORDER BY fid")]
    kinds, vertices, offsets, rows, closed = o._decode_geometries(blobs)
    assert kinds == [1, 0, 2, 3, 6]
    assert rows == [0, 2, 3, 3, 4, 4] and closed == [False, False, True, True, True, True]
    expected = []
    for g in geoms:
        if g is None:
            continue
        for part in (g.geoms if hasattr(g, "geoms") else [g]):
            if part.geom_type == "Polygon":
                for ring in [part.exterior, *part.interiors]:
                    expected.append(np.asarray(ring.coords)[:-1])
            else:
                expected.append(np.asarray(part.coords))
    np.testing.assert_array_equal(vertices, np.concatenate(expected))
    assert offsets == list(np.cumsum([0] + [len(e) for e in expected]))


def test_decode_geometries_of_empty_and_null_rows():
    for blobs, kinds in [([], []), ([None, None], [0, 0])]:
        k, vertices, offsets, rows, closed = o._decode_geometries(blobs)
        assert k == kinds and vertices.shape == (0, 3) and vertices.dtype == np.float64
        assert offsets == [0] and rows == [] and closed == []


def test_encoded_blobs_read_by_shapely():
    lines = o.Polylines([square(0, 0, 10, 1, ccw=False), square(2, 2, 2, 1), np.array([[0, 0, 0], [1, 1, 1]])],
                        closed=[True, True, False], features=[0, 0, 1])
    with pytest.raises(InvalidInput, match="^parts mix open and closed; split by `closed`$"):
        o._encode_geometries(lines, 4326)
    polys = o.Polylines([square(0, 0, 10, 1, ccw=False), square(2, 2, 2, 1)], closed=True, features=[0, 0])
    name, blobs = o._encode_geometries(polys, 32633)
    assert name == "MULTIPOLYGON"
    assert int.from_bytes(blobs[0][4:8], "little") == 32633
    g = shapely.from_wkb(blobs[0][56:])
    assert g.geom_type == "MultiPolygon" and g.has_z
    assert shapely.is_ccw(g.geoms[0].exterior) and not shapely.is_ccw(g.geoms[0].interiors[0])
    assert g.area == 96.0

    open_lines = o.Polylines([np.array([[0, 0, 0], [1, 1, 1]]), np.array([[5, 5, 5], [6, 6, 6], [7, 7, 7]])],
                             closed=False, features=[0, 0])
    name, blobs = o._encode_geometries(open_lines, 0)
    assert name == "MULTILINESTRING"
    kinds, vertices, offsets, rows, closed = o._decode_geometries(blobs)
    assert kinds == [5] and offsets == [0, 2, 5] and rows == [0, 0] and closed == [False, False]
    np.testing.assert_array_equal(vertices, open_lines.coords)

    pts = o.PointSet([[1, 2, 3], [4, 5, 6]])
    name, blobs = o._encode_geometries(pts, 4326)
    assert name == "POINT" and len(blobs[0]) == 37
    np.testing.assert_array_equal(shapely.get_coordinates(shapely.from_wkb([b[8:] for b in blobs]), include_z=True),
                                  pts.coords)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: o._decode_geometries([bytearray(b"GP")]), TypeError, ""),
    (lambda: o._decode_geometries("GP"), TypeError, ""),
    (lambda: o._decode_geometries([b"GP\x00\x01\x00\x00\x00\x00\x01\x07\x00\x00\x00\x00\x00\x00\x00"]), InvalidInput,
     "^GeoPackage: WKB geometry type 7 is not supported$"),
    (lambda: o._encode_geometries(o.Mesh(np.eye(3), [[0, 1, 2]]), 1), InvalidInput, "^data must be a PointSet or Polylines$"),
    (lambda: o._encode_geometries(o.Mesh(np.eye(3), [[0, 1, 2]]), 2 ** 40), OverflowError, ""),
])
def test_blob_function_refusals(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


def test_a_failed_shapefile_write_keeps_the_old_set_whole(tmp_path):
    import subprocess
    import sys
    import textwrap
    path = tmp_path / "s.shp"
    o.write_shapefile(path, o.PointSet(np.zeros((10, 3)), {"name": ["old"] * 10}))
    # The new .shp and .shx fit under the file-size limit, the .dbf does not.
    code = f"""
        import resource, numpy as np, orvanta as o
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        try:
            o.write_shapefile({str(path)!r}, o.PointSet(np.ones((10, 3)), {{"name": ["x" * 200] * 10}}))
        except o.FileError as e:
            print("FileError")
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "FileError", done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.cpg", "s.dbf", "s.shp", "s.shx"]
    back = o.read_shapefile(path)
    np.testing.assert_array_equal(back.coords, np.zeros((10, 3)))
    assert list(back["name"]) == ["old"] * 10


# Geographic and UTM systems on each of the six datums.
KNOWN_CODES = [4326, 32633, 32719, 4674, 31965, 31983, 4618, 29168, 29193, 4269, 26910, 4258, 25833, 7844, 7855]


@pytest.mark.parametrize("code", KNOWN_CODES)
def test_shapefile_crs_round_trips_with_gdal(tmp_path, code):
    ours = tmp_path / "ours.shp"
    o.write_shapefile(ours, o.PointSet([[1.0, 2.0, 3.0]], crs=f"EPSG:{code}"))
    assert pyogrio.read_info(ours)["crs"] == f"EPSG:{code}"
    assert o.read_shapefile(ours).crs == f"EPSG:{code}"

    theirs = tmp_path / "theirs.shp"
    pyogrio.raw.write(theirs, np.array([shapely.to_wkb(shapely.Point(1, 2))], dtype=object), [np.array([1.0])], ["v"],
                      crs=f"EPSG:{code}", driver="ESRI Shapefile", geometry_type="Point")
    assert o.read_shapefile(theirs).crs == f"EPSG:{code}"
    assert (tmp_path / "ours.prj").read_text() == (tmp_path / "theirs.prj").read_text()


def test_shapefile_crs_from_other_wkt_texts(tmp_path):
    path = tmp_path / "t.shp"
    pyogrio.raw.write(path, np.array([shapely.to_wkb(shapely.Point(500000, 0))], dtype=object), [np.array([1.0])], ["v"],
                      crs="EPSG:32633", driver="ESRI Shapefile", geometry_type="Point")
    p = o.read_shapefile(path)
    assert p.crs == "EPSG:32633"
    o.write_geojson(tmp_path / "t.geojson", p)  # a CRS the package can convert
    prj = tmp_path / "t.prj"
    ogc = pyproj.CRS.from_epsg(32633).to_wkt("WKT1_GDAL")
    import re
    for text in (ogc, re.sub(r',AUTHORITY\["[^"]*","[^"]*"\]', "", ogc), pyproj.CRS.from_epsg(4618).to_wkt("WKT1_GDAL")):
        prj.write_text(text)
        assert o.read_shapefile(path).crs == ("EPSG:4618" if "SAD69" in text else "EPSG:32633")
    # A system the package does not know keeps its text, in and out.
    lambert = pyproj.CRS.from_epsg(2154).to_wkt("WKT1_ESRI")
    prj.write_text(lambert)
    assert o.read_shapefile(path).crs == lambert
    o.write_shapefile(path, o.read_shapefile(path))
    assert prj.read_text() == lambert


def test_null_boolean_reads_as_null_in_gdal(tmp_path):
    import fiona
    import pyarrow as pa
    path = tmp_path / "b.shp"
    o.write_shapefile(path, o.PointSet(np.zeros((3, 3)), pa.table({"ok": pa.array([True, None, False])})))
    with fiona.open(path) as src:
        assert [dict(r["properties"])["ok"] for r in src] == [True, None, False]
    assert pa.table(o.read_shapefile(path).attributes)["ok"].to_pylist() == [True, None, False]


@pytest.mark.parametrize("encoding, text", [("latin1", "café"), ("cp1252", "€uro"), ("cp932", "日本"), ("utf-8", "日本 é")])
def test_shapefile_attributes_in_the_code_page_of_the_cpg(tmp_path, encoding, text):
    import fiona
    path = tmp_path / "c.shp"
    schema = {"geometry": "Point", "properties": {"name": "str"}}
    with fiona.open(path, "w", driver="ESRI Shapefile", schema=schema, encoding=encoding) as dst:
        dst.write({"geometry": {"type": "Point", "coordinates": (1.0, 2.0)}, "properties": {"name": text}})
    assert list(o.read_shapefile(path)["name"]) == [text]
    # Our own sets are UTF-8 and say so.
    o.write_shapefile(path, o.read_shapefile(path))
    assert (tmp_path / "c.cpg").read_bytes() == b"UTF-8"
    with fiona.open(path) as src:
        assert dict(next(iter(src))["properties"])["name"] == text
