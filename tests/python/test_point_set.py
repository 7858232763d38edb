"""PointSet: construction, coordinates, attributes, units, CRS and Arrow exchange."""
import math

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyproj
import pytest

import orvanta
from orvanta import PointSet
from orvanta._units import UnitArray
from orvanta.errors import InvalidInput, MissingColumn


@pytest.fixture(autouse=True)
def restore_defaults():
    saved = orvanta._unit_defaults()
    yield
    orvanta._restore_unit_defaults(*saved)


def test_two_column_coordinates_and_empty_attributes():
    ps = PointSet([[1, 2], [3, 4]])
    assert ps.coords.tolist() == [[1, 2, 0], [3, 4, 0]]
    assert len(ps) == 2 and ps.crs is None and ps.length_unit is None
    assert ps.attributes.num_rows == 2 and ps.attributes.column_names == []
    assert repr(ps) == "PointSet(2 points, crs: none)"


def test_repr_lists_columns_and_crs():
    ps = PointSet(np.zeros((3, 3)), {"au": [1.0, 2.0, 3.0], "lith": ["a", "b", None]}, crs="EPSG:32722")
    assert repr(ps) == "PointSet(3 points, crs: EPSG:32722)\n  au: Float64\n  lith: Utf8"


def test_unit_is_kept_and_arrow_export_puts_coordinates_first():
    coords = np.array([[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]])
    ps = PointSet(coords, {"au": UnitArray([0.5, 1.5], "g/t")}, crs="EPSG:32719", length_unit="m")
    assert ps.units == {"au": "g/t"} and ps.crs == "EPSG:32719" and ps.length_unit == "m"
    assert ps["au"].unit == "g/t" and ps["au"].tolist() == [0.5, 1.5]
    table = pa.table(ps)
    assert table.column_names == ["x", "y", "z", "au"]
    assert table.schema.field("au").metadata == {b"unit": b"g/t"}
    assert table.column("z").to_pylist() == [0.0, 3.0]
    assert ps.to_table().column_names == ["x", "y", "z", "au"]
    assert pl.from_arrow(table).shape == (2, 4)


def test_coords_is_a_fresh_writable_copy():
    ps = PointSet(np.ones((2, 3)))
    c = ps.coords
    c[:] = 7
    assert ps.coords.tolist() == [[1, 1, 1], [1, 1, 1]]
    assert PointSet(np.zeros((0, 3))).coords.shape == (0, 3)
    assert PointSet(np.zeros((0, 3))).bounds is None


def test_misaligned_coordinates_are_read_soundly():
    # A float64 view one byte into a byte buffer: every item sits at an odd address.
    raw = np.zeros(145, np.uint8)
    u = raw[1:].view(np.float64).reshape(6, 3)
    u[:] = np.arange(18.0).reshape(6, 3) * 1.5
    assert not u.flags.aligned
    assert PointSet(u).coords.tolist() == u.tolist()
    assert PointSet(u[::-1, :2]).coords[:, :2].tolist() == u[::-1, :2].tolist()


def test_bounds_ignore_nan_in_attributes_only_points():
    ps = PointSet([[0, 5, 1], [2, -1, 3]])
    assert ps.bounds == ([0.0, -1.0, 1.0], [2.0, 5.0, 3.0])


@pytest.mark.parametrize(
    "coords, attributes, text",
    [
        ([[0, 0, math.nan]], None, "coordinates must be finite"),
        ([[0, 0, math.inf]], None, "coordinates must be finite"),
        ([[0, 0, 0]] * 3, {"a": [1, 2, 3, 4]}, "expected 3 rows, found 4"),
        ([[0, 0]], [1], "expected an Arrow-compatible table or a dict of arrays"),
    ],
)
def test_constructor_errors(coords, attributes, text):
    with pytest.raises(InvalidInput) as info:
        PointSet(coords, attributes)
    assert str(info.value) == text


def test_argument_types_and_length_unit():
    with pytest.raises(TypeError, match="'crs'"):
        PointSet([[0, 0]], crs=5)
    with pytest.raises(TypeError, match="'length_unit'"):
        PointSet([[0, 0]], length_unit=1.0)
    with pytest.raises(InvalidInput, match="coordinates need a length unit"):
        PointSet([[0, 0]], length_unit="kg")
    assert PointSet([[0, 0]], crs="not a crs").crs == "not a crs"


def test_project_defaults_apply_to_constructors():
    orvanta.set_units(columns={"au": "g/t"}, length="ft")
    ps = PointSet([[0, 0], [1, 1]], {"au": [1.0, 2.0], "cu": UnitArray([1.0, 2.0], "%")})
    assert ps.length_unit == "ft" and ps.units == {"au": "g/t", "cu": "%"}
    kept = PointSet([[0, 0]], {"au": UnitArray([1.0], "ppm")})
    assert kept.units == {"au": "ppm"}
    orvanta.set_units(length=None)
    assert PointSet([[0, 0]]).length_unit == "ft"
    with pytest.raises(InvalidInput, match="unknown unit"):
        orvanta._restore_unit_defaults({"au": "bogus"}, None)
    assert PointSet([[0, 0]], {"au": [1.0]}).units == {"au": "g/t"}
    assert PointSet([[0, 0]], {"zn": [1.0]}).units == {}


def test_from_table_splits_coordinates():
    df = pd.DataFrame({"X": [1.0, 2.0], "Y": [3.0, 4.0], "Z": [5.0, 6.0], "au": [0.1, 0.2]})
    ps = PointSet.from_table(pa.table(df), z="Z", crs="EPSG:32719")
    assert ps.coords.tolist() == [[1, 3, 5], [2, 4, 6]]
    assert ps.attributes.column_names == ["au"] and ps.crs == "EPSG:32719"
    flat = PointSet.from_table(pl.from_pandas(df))
    assert flat.coords[:, 2].tolist() == [0, 0] and flat.attributes.column_names == ["Z", "au"]
    with pytest.raises(InvalidInput, match=r"^column `X` not found$"):
        PointSet.from_table({"x": [1.0], "y": [2.0]})
    with pytest.raises(InvalidInput, match=r"^coordinate column `X` must be numeric without nulls$"):
        PointSet.from_table({"X": [1.0, math.nan], "Y": [2.0, 3.0]})
    nan_value = PointSet.from_table(pa.table({"X": [math.nan], "Y": [1.0]}))
    assert math.isnan(nan_value.coords[0, 0])


def test_attribute_members():
    ps = PointSet(np.zeros((3, 3)), {"au": [1.0, 2.0, 3.0]}, crs="EPSG:32719", length_unit="m")
    ps2 = ps.with_column("au", UnitArray([1, 2, 3], "g/t")).with_column("lith", ["a", None, "c"], unit=None)
    assert ps2.units == {"au": "g/t"} and ps2["lith"].tolist() == ["a", None, "c"]
    assert ps.units == {} and ps2.crs == "EPSG:32719" and ps2.length_unit == "m"
    assert ps2.with_column("au", [1, 2, 3], unit="ppm").units == {"au": "ppm"}
    with pytest.raises(InvalidInput, match=r"^values: expected 3 values, got 2$"):
        ps.with_column("x", [1, 2])
    ps3 = ps2.with_units({"au": None, "lith": None})
    assert ps3.units == {}
    with pytest.raises(InvalidInput, match=r"^column `nope` not found$"):
        ps2.with_units({"nope": "m"})
    converted = ps2.convert_units("au", to="%")
    assert converted["au"].tolist() == pytest.approx([1e-4, 2e-4, 3e-4]) and converted.units["au"] == "%"
    both = ps2.with_columns(pa.table({"au": [9.0, 9.0, 9.0], "new": [1, 2, 3]}))
    assert both.attributes.column_names == ["au", "lith", "new"] and both.units == {}
    with pytest.raises(InvalidInput, match=r"^expected 3 rows, found 1$"):
        ps2.with_attributes({"a": [1.0]})
    with pytest.raises(MissingColumn):
        ps2["x"]


@pytest.mark.parametrize("make", [
    lambda attrs: PointSet([[0, 0], [1, 1], [2, 0]], attrs),
    lambda attrs: orvanta.Polylines([[[0, 0], [1, 1]], [[2, 2], [3, 3]]], attributes=attrs),
    lambda attrs: orvanta.BlockModel((0, 0, 0), (1, 1, 1), (3, 1, 1), attributes=attrs),
    lambda attrs: orvanta.BlockModel((0, 0, 0), (1, 1, 1), (2, 1, 1), index=np.array([0, 1], dtype=np.uint64),
                                     attributes=attrs),
    lambda attrs: orvanta.BlockModel.subblocked((0, 0, 0), (10, 10, 10), (1, 1, 1), np.array([0, 0], dtype=np.uint64),
                                                [[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1]], attributes=attrs),
], ids=["PointSet", "Polylines", "BlockModel", "masked", "subblocked"])
def test_an_empty_attribute_mapping_is_no_attributes(make):
    none = make(None)
    empty = make({})
    assert len(empty) == len(none) and empty.attributes.column_names == [] and len(empty.attributes) == len(none)
    assert pa.table(empty).equals(pa.table(none))
    full = none.with_column("a", np.arange(len(none), dtype=float))
    bare = full.with_attributes({})
    assert bare.attributes.column_names == [] and len(bare.attributes) == len(none)
    assert full.with_columns({}).attributes.column_names == ["a"]
    with pytest.raises(InvalidInput, match="expected an Arrow-compatible table or a dict of arrays"):
        full.with_attributes(None)


def test_filter():
    ps = PointSet(np.arange(12.0).reshape(4, 3), {"v": [0.0, 1.0, 2.0, 3.0]}, crs="EPSG:4326")
    mask = np.array([True, False, True, True])
    kept = ps.filter(mask[::-1])
    assert kept.coords.tolist() == [[0, 1, 2], [3, 4, 5], [9, 10, 11]]
    assert kept["v"].tolist() == [0.0, 1.0, 3.0] and kept.crs == "EPSG:4326"
    assert len(ps.filter(np.zeros(4, dtype=bool))) == 0
    with pytest.raises(InvalidInput, match=r"^mask: expected 4 values, got 2$"):
        ps.filter(np.array([True, False]))
    for bad in ([True] * 4, np.ones(4, dtype=int)):
        with pytest.raises(TypeError, match="'mask'"):
            ps.filter(bad)


def test_to_crs_agrees_with_pyproj():
    rng = np.random.default_rng(3)
    pts = np.column_stack([rng.uniform(300000, 700000, 200), rng.uniform(6.2e6, 6.9e6, 200), rng.uniform(0, 3000, 200)])
    ps = PointSet(pts, crs="EPSG:32719", length_unit="m")
    geo = ps.to_crs("EPSG:4326")
    lon, lat = pyproj.Transformer.from_crs(32719, 4326, always_xy=True).transform(pts[:, 0], pts[:, 1])
    assert np.allclose(geo.coords[:, 0], lon, atol=1e-9) and np.allclose(geo.coords[:, 1], lat, atol=1e-9)
    assert geo.coords[:, 2].tolist() == pts[:, 2].tolist()
    assert geo.crs == "EPSG:4326" and geo.length_unit is None
    back = geo.to_crs("EPSG:32719")
    assert np.allclose(back.coords, pts, atol=1e-6) and back.length_unit == "m"
    with pytest.raises(InvalidInput, match="declare the CRS of the coordinates to convert them"):
        PointSet(pts).to_crs("EPSG:4326")


def test_to_length_unit():
    ps = PointSet([[1.0, 2.0, 3.0]], {"d": UnitArray([1.0], "m")}, length_unit="m")
    ft = ps.to_length_unit("ft")
    assert ft.coords[0].tolist() == pytest.approx([1 / 0.3048, 2 / 0.3048, 3 / 0.3048], rel=1e-14)
    assert ft.length_unit == "ft" and ft["d"].tolist() == [1.0]
    with_crs = PointSet([[1.0, 2.0]], crs="EPSG:32719", length_unit="m")
    with pytest.raises(InvalidInput, match=r"^the coordinates are in CRS EPSG:32719; give their CRS in ft as crs=$"):
        with_crs.to_length_unit("ft")
    assert with_crs.to_length_unit("m", crs="EPSG:32719").crs == "EPSG:32719"
    with pytest.raises(InvalidInput, match="declare the length unit of the coordinates before converting them"):
        PointSet([[0, 0]]).to_length_unit("m")
    with pytest.raises(InvalidInput, match="coordinates need a length unit such as m or ft"):
        ps.to_length_unit("kg")


# Coordinates past the largest double once in millimetres, and a point far outside the UTM zone's
# domain, which the projection turns into NaN.
_HUGE = [[1e308, 2.0, 3.0], [1e308, 4.0, 3.0], [1e308, 2.0, 5.0]]
_OFF_DOMAIN = [[1e20, 5e6, 0.0], [1e20, 5.1e6, 0.0], [1e20, 5e6, 10.0]]


@pytest.mark.parametrize("make", [
    lambda pts, **kw: PointSet(pts, {"a": [1.0, 2.0, 3.0]}, **kw),
    lambda pts, **kw: orvanta.Polylines([pts], **kw),
    lambda pts, **kw: orvanta.Mesh(pts, [[0, 1, 2]], **kw),
], ids=["PointSet", "Polylines", "Mesh"])
def test_conversions_refuse_coordinates_the_constructor_refuses(make):
    with pytest.raises(InvalidInput, match=r"^coordinates must be finite$"):
        make(_HUGE, length_unit="m").to_length_unit("mm")
    with pytest.raises(InvalidInput, match=r"^coordinates must be finite$"):
        make(_OFF_DOMAIN, crs="EPSG:32633", length_unit="m").to_crs("EPSG:4326")
    # The same objects convert where the result is finite.
    assert make(_HUGE, length_unit="m").to_length_unit("km").length_unit == "km"
    assert make([[5e5, 5e6, 0], [5e5 + 1, 5e6, 0], [5e5, 5e6 + 1, 0]], crs="EPSG:32633").to_crs("EPSG:4326").crs \
        == "EPSG:4326"


def test_block_model_conversions_refuse_what_the_constructor_refuses():
    BlockModel = orvanta.BlockModel
    with pytest.raises(InvalidInput) as constructed:
        BlockModel((math.inf, 0, 0), (1, 1, 1), (2, 2, 1))
    huge = BlockModel((1e308, 0, 0), (1, 1, 1), (2, 2, 1), length_unit="m")
    with pytest.raises(InvalidInput) as converted:
        huge.to_length_unit("mm")
    assert str(converted.value) == str(constructed.value)
    # A size that overflows in the conversion is an overflow, not a sign.
    with pytest.raises(InvalidInput, match="^invalid geometry: far corner must be finite$"):
        BlockModel((0, 0, 0), (1e305, 1, 1), (2, 2, 1), length_unit="km").to_length_unit("mm")
    # A model that the projection sends outside its domain becomes points, refused as points are.
    with pytest.raises(InvalidInput, match=r"^coordinates must be finite$"):
        BlockModel((1e20, 5e6, 0), (1, 1, 1), (2, 2, 1), crs="EPSG:32633").to_crs("EPSG:4326")


def test_local_grid_refuses_to_move_coordinates_past_the_largest_double():
    grid = orvanta.LocalGrid(scale=10.0)
    for obj in (PointSet(_HUGE), orvanta.Polylines([_HUGE]), orvanta.Mesh(_HUGE, [[0, 1, 2]])):
        with pytest.raises(InvalidInput, match=r"^coordinates must be finite$"):
            grid.apply(obj)
    with pytest.raises(InvalidInput, match="origin and rotation must be finite"):
        grid.apply(orvanta.BlockModel((1e308, 0, 0), (1, 1, 1), (2, 2, 1)))


def test_immutable_and_not_subclassable():
    ps = PointSet([[0, 0]])
    with pytest.raises(AttributeError):
        ps.crs = "EPSG:4326"
    with pytest.raises(TypeError):
        type("Sub", (PointSet,), {})
    assert PointSet.from_table.__doc__.startswith("Splits coordinate columns")


def test_point_set_as_coordinates_of_another():
    ps = PointSet([[1, 2, 3]])
    assert PointSet(ps).coords.tolist() == [[1, 2, 3]]
