"""Polylines: construction, plan queries and measures, attributes, CRS and the columnar form."""
import numpy as np
import pyarrow as pa
import pytest
import shapely

import orvanta
from orvanta import Polylines, PointSet
from orvanta.errors import InvalidInput


def square(x0, y0, side):
    return np.array([[x0, y0], [x0 + side, y0], [x0 + side, y0 + side], [x0, y0 + side]], float)


def test_construction_and_getters():
    p = Polylines([square(0, 0, 1), [[5, 5, 1], [6, 6, 2]]], closed=[True, False], crs="EPSG:32722",
                  length_unit="m")
    assert len(p) == 2 and p.closed.tolist() == [True, False] and p.feature.tolist() == [0, 1]
    assert p.coords.shape == (6, 3) and [a.shape for a in p.parts] == [(4, 3), (2, 3)]
    assert p.bounds == ([0.0, 0.0, 0.0], [6.0, 6.0, 2.0]) and Polylines([]).bounds is None
    assert repr(p) == "Polylines(2 features, 2 parts, crs: EPSG:32722)"
    gaps = Polylines([square(0, 0, 1), square(2, 2, 1)], closed=True, features=[0, 2])
    assert len(gaps) == 3 and gaps.feature.tolist() == [0, 2] and gaps.area().tolist() == [1.0, -0.0, 1.0]
    multi = Polylines([square(0, 0, 1), square(2, 2, 1)], features=[0, 0], attributes={"name": ["a"]})
    assert len(multi) == 1 and multi.feature.tolist() == [0, 0] and multi["name"].tolist() == ["a"]


@pytest.mark.parametrize("kwargs, message", [
    ({"features": [1, 1]}, "features must be non-decreasing from 0"),
    ({"features": [0]}, "features: expected 2 values, got 1"),
    ({"features": [0, 2], "attributes": {"a": [1.0, 2.0]}}, "features must be below 2, the attribute rows"),
    ({"closed": [True]}, "expected 2 rows, found 1"),
    ({"closed": True, "parts": [[[0, 0], [1, 1]], square(0, 0, 1)]}, "invalid geometry: part 0 needs at least 3 vertices"),
    ({"parts": [[[0, 0]], square(0, 0, 1)]}, "invalid geometry: part 0 needs at least 2 vertices"),
])
def test_construction_errors(kwargs, message):
    parts = kwargs.pop("parts", [square(0, 0, 1), square(2, 2, 1)])
    with pytest.raises(InvalidInput, match=f"^{message}$"):
        Polylines(parts, **kwargs)


def test_closed_must_be_a_flag_or_flags():
    with pytest.raises(TypeError, match=r"^argument 'closed': must be a bool or a sequence of bools, not 'str'$"):
        Polylines([square(0, 0, 1)], closed="yes")


def test_nested_squares_and_boundary_rule():
    nested = Polylines([square(0, 0, 10), square(2, 2, 6), square(4, 4, 2)], closed=True, features=[0, 0, 0])
    assert nested.area().tolist() == [68.0]
    unit = Polylines([square(0, 0, 1)], closed=True)
    assert unit.contains([[0, 0.5], [0.5, 0], [1, 0.5], [0.5, 1]]).tolist() == [True, True, False, False]
    open_ = Polylines([[[0, 0, 0], [3, 0, 0], [3, 4, 0]]])
    ring = Polylines([[[0, 0, 0], [3, 0, 0], [3, 4, 0]]], closed=True)
    assert open_.length().tolist() == [7.0] and ring.length().tolist() == [12.0]


def test_two_features_locate_the_first_and_distance_by_feature():
    p = Polylines([square(0, 0, 10), square(4, 4, 2)], closed=True)
    assert p.locate([[5, 5], [1, 1], [20, 20]]).tolist() == [0, 0, -1]
    assert p.contains([[5, 5]], feature=1).tolist() == [True]
    assert p.distance([[5, 5], [13, 14]], signed=True).tolist() == [-1.0, 5.0]
    assert p.distance([[5, 5]], feature=0, signed=True).tolist() == [-5.0]
    with pytest.raises(InvalidInput, match="^feature -1 out of range$"):
        p.contains([[0, 0]], feature=-1)
    with pytest.raises(InvalidInput, match="^feature 2 out of range$"):
        p.distance([[0, 0]], feature=2)
    lines = Polylines([square(0, 0, 1)])
    with pytest.raises(InvalidInput, match="^no closed parts to measure to$"):
        lines.distance([[0, 0]])
    assert lines.distance(np.zeros((0, 2))).shape == (0,)


def test_queries_check_units_and_crs_of_point_sets():
    p = Polylines([square(0, 0, 1)], closed=True, length_unit="m", crs="EPSG:32722")
    with pytest.raises(InvalidInput, match=r"^polyline vertices are in m and points in ft; convert one with "
                                           r"to_length_unit\('m'\)$"):
        p.contains(PointSet([[0.5, 0.5]], length_unit="ft"))
    with pytest.raises(InvalidInput, match="give them one CRS"):
        p.locate(PointSet([[0.5, 0.5]], crs="EPSG:4326"))
    assert p.contains(PointSet([[0.5, 0.5]], length_unit="m")).tolist() == [True]


def _random_polygon(rng, n):
    """A star-shaped ring of n vertices around (500, 500)."""
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radius = rng.uniform(200, 400, n)
    return np.column_stack([500 + radius * np.cos(angles), 500 + radius * np.sin(angles)])


def test_areas_containment_and_distances_match_shapely():
    rng = np.random.default_rng(7)
    outer = _random_polygon(rng, 60)
    hole = (outer - 500) * 0.3 + 500
    island = (outer - 500) * 0.1 + 500
    other = _random_polygon(rng, 40) + 1000
    p = Polylines([outer, hole, island, other], closed=True, features=[0, 0, 0, 1])
    shapes = [shapely.MultiPolygon([shapely.Polygon(outer, [hole]), shapely.Polygon(island)]), shapely.Polygon(other)]
    np.testing.assert_allclose(p.area(), [s.area for s in shapes], rtol=1e-12)

    pts = rng.uniform(-100, 1600, (4000, 2))
    boundary = shapely.union_all([s.boundary for s in shapes])
    far = shapely.distance(shapely.points(pts), boundary) > 1e-9
    inside = np.array([[s.contains(shapely.Point(q)) for s in shapes] for q in pts])
    assert (p.contains(pts)[far] == inside.any(axis=1)[far]).all()
    assert (p.contains(pts, feature=0)[far] == inside[far, 0]).all()
    expected = shapely.distance(shapely.points(pts), boundary)
    signed = np.where(inside.any(axis=1), -expected, expected)
    np.testing.assert_allclose(p.distance(pts, signed=True)[far], signed[far], rtol=1e-12, atol=1e-12)


def test_filter_to_points_and_attribute_members():
    p = Polylines([square(0, 0, 1), [[5, 5], [6, 6]], square(9, 9, 1)], closed=[True, False, True],
                  features=[0, 0, 1], attributes={"name": ["a", "b"]}, crs="EPSG:32722")
    pts = p.to_points()
    assert pts["feature"].tolist() == [0] * 6 + [1] * 4
    assert pts["part"].tolist() == [0] * 4 + [1] * 2 + [2] * 4
    assert pts["name"].tolist() == ["a"] * 6 + ["b"] * 4 and pts.crs == "EPSG:32722"
    with pytest.raises(InvalidInput, match="^invalid geometry: attribute `part` is reserved$"):
        p.with_column("part", [1.0, 2.0]).to_points()
    kept = p.filter(np.array([False, True]))
    assert len(kept) == 1 and kept["name"].tolist() == ["b"] and kept.area().tolist() == [1.0]
    assert len(p.filter(np.zeros(2, bool))) == 0 and len(Polylines([]).filter(np.zeros(0, bool))) == 0
    with pytest.raises(InvalidInput, match=r"^The given array is not contiguous or is misaligned\.$"):
        p.filter(np.array([True, False, True, False])[::2])
    with pytest.raises(InvalidInput, match="^expected 2 rows, found 3$"):
        p.filter(np.array([True, False, True]))
    with pytest.raises(TypeError, match="mask"):
        p.filter([True, False])
    g = p.with_column("grade", [1.0, 2.0], unit="g/t")
    assert g.units == {"grade": "g/t"} and g.convert_units("grade", to="ppm")["grade"].tolist() == [1.0, 2.0]
    assert p.with_attributes({"z": [3.0, 4.0]}).attributes.column_names == ["z"]
    with pytest.raises(InvalidInput, match="^expected 2 rows, found 1$"):
        p.with_attributes({"z": [3.0]})


def test_length_unit_and_crs_changes():
    p = Polylines([square(0, 0, 1)], length_unit="m")
    ft = p.to_length_unit("ft")
    assert ft.length_unit == "ft" and ft.coords[1, 0] == pytest.approx(3.28083989501312, rel=1e-15)
    utm = Polylines([[[-51.0, -30.0], [-50.9, -30.1]]], crs="EPSG:4326").to_crs("EPSG:32722")
    assert utm.crs == "EPSG:32722" and utm.length_unit == "m"
    with pytest.raises(InvalidInput, match="^declare the CRS of the coordinates to convert them$"):
        p.to_crs("EPSG:4326")


def test_arrow_table_has_the_nested_schema_and_round_trips():
    p = Polylines([square(0, 0, 1), [[5, 5, 1], [6, 6, 2]]], closed=[True, False], features=[0, 0],
                  attributes={"name": ["a"]})
    t = pa.table(p)
    vertex = pa.struct([pa.field("x", pa.float64(), False), pa.field("y", pa.float64(), False),
                        pa.field("z", pa.float64(), False)])
    assert t.schema.field("geometry").type == pa.list_(pa.list_(vertex))
    assert t.schema.field("closed").type == pa.list_(pa.bool_())
    assert t.column_names == ["name", "geometry", "closed"]
    assert t["closed"].to_pylist() == [[True, False]]
    assert t["geometry"].to_pylist()[0][1] == [{"x": 5.0, "y": 5.0, "z": 1.0}, {"x": 6.0, "y": 6.0, "z": 2.0}]
    assert p.to_table().column_names == ["name", "geometry", "closed"]


def test_from_table_groups_by_first_appearance():
    t = {"ID": ["A", "B", "A", "B", "A"], "X": [0.0, 5.0, 1.0, 6.0, 2.0], "Y": [0.0, 5.0, 0.0, 5.0, 0.0],
         "grade": [1.0, 2.0, 3.0, 4.0, 5.0]}
    p = Polylines.from_table(t, crs="EPSG:32722", length_unit="m")
    assert len(p) == 2 and p.parts[0][:, 0].tolist() == [0.0, 1.0, 2.0] and p["grade"].tolist() == [1.0, 2.0]
    assert p.attributes.column_names == ["ID", "grade"] and p.crs == "EPSG:32722"
    parts = Polylines.from_table({"ID": [1] * 4, "P": ["p2", "p1", "p2", "p1"], "X": [0.0, 1.0, 2.0, 3.0],
                                  "Y": [0.0] * 4}, part="P")
    assert [a[:, 0].tolist() for a in parts.parts] == [[0.0, 2.0], [1.0, 3.0]] and parts.feature.tolist() == [0, 0]
    with pytest.raises(InvalidInput, match="^invalid geometry: part 1 needs at least 3 vertices$"):
        Polylines.from_table(t, closed=True)
    with pytest.raises(InvalidInput, match="^coordinate column `Y` must be numeric without nulls$"):
        Polylines.from_table({"ID": ["a", "a"], "X": [0.0, 1.0], "Y": ["1.5", "abc"]})
    assert Polylines.from_table({"ID": ["a", "a"], "X": [0.0, 1.0], "Y": ["1.5", "2"]}).coords[:, 1].tolist() == [1.5, 2]


def test_queries_do_not_depend_on_thread_count():
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        rng = np.random.default_rng(3)
        ring = rng.uniform(0, 100, (300, 2))
        p = orvanta.Polylines([ring, ring[:50] + 30], closed=True, features=[0, 0])
        pts = rng.uniform(-10, 110, (100000, 2))
        out = p.contains(pts).tobytes() + p.locate(pts).tobytes() + p.distance(pts, signed=True).tobytes()
        print(hashlib.sha256(out).hexdigest())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64
