"""Plan polygon tests, distances and PolygonSelector, checked against shapely."""
import numpy as np
import pytest
import shapely

import orvanta
from orvanta import PolygonSelector, Polylines, point_in_polygon, polygon_distance
from orvanta.errors import InvalidInput

NOT_CLOSED = "Invalid grid parameters: the string is not closed \u2014 its ends do not meet in plan view"


def _star(n=7, r_in=2.0, r_out=5.0, centre=(3.0, -1.0)):
    a = np.linspace(0, 2 * np.pi, 2 * n, endpoint=False)
    r = np.where(np.arange(2 * n) % 2 == 0, r_out, r_in)
    return np.column_stack([centre[0] + r * np.cos(a), centre[1] + r * np.sin(a)])


def test_ring_tests_and_distances_match_shapely():
    ring = _star()
    poly = shapely.Polygon(ring)
    pts = np.random.default_rng(4).uniform(-4, 10, (4000, 2))
    inside = point_in_polygon(pts, ring)
    expected = shapely.contains_xy(poly, pts[:, 0], pts[:, 1])
    boundary = shapely.distance(poly.exterior, shapely.points(pts))
    clear = boundary > 1e-9
    assert inside.dtype == bool and (inside[clear] == expected[clear]).all() and 500 < inside.sum() < 3500
    np.testing.assert_allclose(polygon_distance(pts, ring), boundary, rtol=0, atol=1e-12)
    signed = polygon_distance(np.column_stack([pts, np.zeros(len(pts))]), np.column_stack([ring, ring[:, 0]]),
                              signed=True)
    np.testing.assert_allclose(signed, np.where(inside, -boundary, boundary), rtol=0, atol=1e-12)
    # The first vertex repeated at the end changes nothing.
    np.testing.assert_array_equal(point_in_polygon(pts, np.vstack([ring, ring[:1]])), inside)


def test_short_rings_and_polylines():
    seg = [[0.0, 0.0], [2.0, 0.0]]
    assert not point_in_polygon([[1.0, 0.0], [1.0, 0.5]], seg).any()
    assert polygon_distance([[1.0, -3.0]], seg, signed=True).tolist() == [3.0]
    with pytest.raises(InvalidInput, match="^Invalid mesh: polygon needs \u2265 2 vertices$"):
        polygon_distance([[0.0, 0.0]], [[1.0, 1.0]])
    with pytest.raises(InvalidInput, match=r"^polygon must be \(n, 2\)$"):
        point_in_polygon([[0.0, 0.0]], [[1.0], [2.0], [3.0]])
    square = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [0.0, 1.0, 0.0]]
    lines = Polylines([square], closed=True)
    pts = [[0.5, 0.5], [2.0, 0.5]]
    assert point_in_polygon(pts, lines).tolist() == [True, False]
    assert polygon_distance(pts, lines, signed=True).tolist() == pytest.approx([-0.5, 1.0])


def test_selector_with_holes_matches_shapely():
    outer, hole = _star(), _star(5, 0.5, 1.5)
    poly = shapely.Polygon(outer, [hole])
    ring = lambda r: np.column_stack([np.vstack([r, r[:1]]), np.zeros(len(r) + 1)])
    selector = PolygonSelector([ring(outer), ring(hole)])
    pts = np.random.default_rng(9).uniform(-4, 10, (4000, 2))
    clear = shapely.distance(poly.boundary, shapely.points(pts)) > 1e-9
    expected = shapely.contains_xy(poly, pts[:, 0], pts[:, 1])
    got = selector.contains(pts)
    assert (got[clear] == expected[clear]).all() and got.sum() > 500
    # The same rings as two features of polylines: the hole is selected by the inner feature.
    feats = Polylines([np.column_stack([outer, np.zeros(len(outer))]), np.column_stack([hole, np.zeros(len(hole))])],
                      closed=True)
    both = PolygonSelector(feats).contains(pts)
    inner = shapely.contains_xy(shapely.Polygon(hole), pts[:, 0], pts[:, 1])
    assert (both[clear] == (expected | inner)[clear]).all()
    again = PolygonSelector.from_json(selector.to_json())
    np.testing.assert_array_equal(again.contains(pts), got)


def test_selector_closing_window_and_errors():
    square = [[0.0, 0.0, 0.0], [10.0, 0.0, 0.0], [10.0, 10.0, 0.0], [0.0, 10.0, 0.0]]
    with pytest.raises(InvalidInput, match=f"^{NOT_CLOSED}$"):
        PolygonSelector([square])
    assert PolygonSelector([square], closed=True).contains([[5.0, 5.0]]).tolist() == [True]
    diag = np.sqrt(200.0)
    assert PolygonSelector([square + [[1e-5 * diag, 0.0, 0.0]]]).contains([[5.0, 5.0]]).tolist() == [True]
    with pytest.raises(InvalidInput, match=f"^{NOT_CLOSED}$"):
        PolygonSelector([square + [[1e-3 * diag, 0.0, 0.0]]])
    with pytest.raises(InvalidInput, match="^Invalid grid parameters: no ring with three or more vertices to select "
                                           "with$"):
        PolygonSelector([[[0.0, 0.0], [1.0, 1.0]]], closed=True)
    with pytest.raises(InvalidInput, match=r"^Invalid grid parameters: RL window is inverted \(120 > 100\)$"):
        PolygonSelector([square], closed=True, z_min=120, z_max=100)
    level = PolygonSelector([square], closed=True, z_min=100, z_max=100)
    assert level.contains([[5, 5, 100], [5, 5, 100.5], [5, 5, 99.5]]).tolist() == [True, False, False]
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        PolygonSelector([[[0.0, 0.0], [np.nan, 1.0], [1.0, 0.0]]], closed=True)
    with pytest.raises(TypeError):
        PolygonSelector("abc")


def test_selector_json():
    square = [[0.0, 0.0], [10.0, 0.0], [10.0, 10.0], [0.0, 10.0]]
    s = PolygonSelector([square], closed=True, z_min=-np.inf, z_max=2.5)
    text = s.to_json()
    assert text == ('{"type":"PolygonSelector","format":1,"features":[[[[0.0,0.0],[10.0,0.0],[10.0,10.0],'
                    '[0.0,10.0]]]],"rl_min":"-inf","rl_max":2.5}')
    back = PolygonSelector.from_json(text)
    assert back.to_json() == text  # the infinite bound stays a bound
    extra = PolygonSelector.from_json('{"type":"PolygonSelector","format":1,"x":3,'
                                      '"features":[[[[0,0],[1,0],[0,1]]]]}')
    assert extra.contains([[0.2, 0.2, -1e9]]).tolist() == [True]
    for bad, message in [('{"type":"PolygonSelector","format":1}', "missing field `features`"),
                         ('{"type":"PolygonSelector","format":1,"features":[],"rl_min":1,"rl_min":2}',
                          "duplicate field `rl_min`"),
                         ('{"type":"PolygonSelector","format":1,"features":[],"rl_min":1,"rl_max":0}',
                          "RL window is inverted (1 > 0)"),
                         *[(text.replace("[10.0,0.0]", vertex), "^coordinates must be finite$")
                           for vertex in ('["inf",0.0]', '[10.0,"NaN"]', '["-inf",0.0]')]]:
        with pytest.raises(InvalidInput, match=message.replace("(", r"\(").replace(")", r"\)")):
            PolygonSelector.from_json(bad)
    with pytest.raises(InvalidInput):
        PolygonSelector.from_json(orvanta.LocalGrid().to_json())


def test_selector_members():
    # The class's own member order, no getters and no repr of its own.
    members = PolygonSelector.__dict__
    assert [k for k in members if not k.startswith("__")] == ["to_json", "from_json", "contains"]
    assert "__repr__" not in members and isinstance(members["from_json"], staticmethod)
