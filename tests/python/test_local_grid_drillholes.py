"""LocalGrid.apply and inverse on Drillholes: stations moved, depths and intervals kept."""
import numpy as np
import pytest

import orvanta as o


def tables():
    collar = {"HOLE_ID": np.array(["B", "A"]), "X": np.array([50.0, 0.0]), "Y": np.array([0.0, 0.0]),
              "Z": np.array([90.0, 100.0])}
    survey = {"HOLE_ID": np.array(["A", "A", "B"]), "DEPTH": np.array([0.0, 30.0, 0.0]),
              "AZIMUTH": np.array([10.0, 40.0, 0.0]), "DIP": np.array([60.0, 50.0, 90.0])}
    intervals = {"HOLE_ID": np.array(["A", "A", "B"]), "FROM": np.array([0.0, 2.0, 0.0]),
                 "TO": np.array([2.0, 5.0, 3.0]), "AU": np.array([0.5, 2.0, 1.5])}
    return collar, survey, intervals


def stations(d):
    t = d.paths()
    return {k: np.asarray(t[k]) for k in ("depth", "x", "y", "z")}


@pytest.mark.parametrize("with_intervals", [True, False])
def test_apply_and_inverse_move_stations_and_keep_the_rest(with_intervals):
    collar, survey, intervals = tables()
    d = o.Drillholes(collar, survey, intervals if with_intervals else None, length_unit="m")
    grid = o.LocalGrid(scale=2.0, rotation=30.0, shift=(1.0, 2.0), z_shift=1.0, crs="EPSG:32633")
    moved = grid.apply(d)
    assert isinstance(moved, o.Drillholes)
    assert moved.crs == "EPSG:32633" and moved.length_unit == "m" and moved.holes == d.holes == ["A", "B"]
    assert moved.interval_columns == (("HOLE_ID", "FROM", "TO") if with_intervals else None)
    before, after = stations(d), stations(moved)
    np.testing.assert_array_equal(after["depth"], before["depth"])
    want = grid.apply(np.column_stack([before["x"], before["y"], before["z"]]))
    np.testing.assert_allclose(np.column_stack([after["x"], after["y"], after["z"]]), want, rtol=0, atol=1e-9)
    back = grid.inverse(moved)
    assert back.crs is None and back.length_unit == "m"
    again = stations(back)
    for k in ("x", "y", "z"):
        np.testing.assert_allclose(again[k], before[k], rtol=0, atol=1e-9)
    if with_intervals:
        assert list(back.samples()["AU"]) == list(d.samples()["AU"])
        np.testing.assert_allclose(back.samples().coords, d.samples().coords, atol=1e-9)


def test_grid_without_crs_gives_holes_without_crs():
    d = o.Drillholes(*tables())
    assert o.LocalGrid(rotation=10.0).apply(d).crs is None


def test_holes_moved_past_the_float_range_are_refused_as_points_are():
    collar, survey, intervals = tables()
    collar["X"] = np.array([50.0, 1e308])
    d = o.Drillholes(collar, survey, intervals)
    grid = o.LocalGrid(scale=2.0)
    t = d.paths()
    with pytest.raises(o.InvalidInput) as points:
        grid.apply(o.PointSet(np.column_stack([np.asarray(t[k]) for k in ("x", "y", "z")])))
    with pytest.raises(o.InvalidInput) as holes:
        grid.apply(d)
    assert str(holes.value) == str(points.value)
    with pytest.raises(o.InvalidInput) as back:
        o.LocalGrid(scale=0.5).inverse(d)
    assert str(back.value) == str(points.value)
