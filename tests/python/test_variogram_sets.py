"""VariogramSet, experimental_variograms and _realization_variograms."""
import numpy as np
import pytest

import orvanta as ov
from orvanta.errors import InvalidInput


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    xy = rng.uniform(0, 300, (120, 2))
    a = np.sin(xy[:, 0] / 50) + 0.2 * rng.normal(size=120)
    b = a + 0.5 * rng.normal(size=120)
    return xy, a, b


def test_cells_match_single_variograms(data):
    xy, a, b = data
    s = ov.experimental_variograms(xy, [a, b], 10.0, 100.0)
    assert repr(s) == "VariogramSet(2 variables, omnidirectional)"
    assert s.nvar == 2 and s.names == [None, None] and s.directions is None
    direct = ov.experimental_variogram(xy, a, 10.0, 100.0)
    cross = ov.experimental_variogram(xy, a, 10.0, 100.0, other=b)
    np.testing.assert_array_equal(s[0, 0].gammas, direct.gammas)
    for key in [(0, 1), (1, 0)]:
        np.testing.assert_array_equal(s[key].gammas, cross.gammas)
        np.testing.assert_array_equal(s[key].counts, cross.counts)
    assert s[0, 1] is not s[0, 1] and s[0, 1].unit is None
    np.testing.assert_array_equal(s[np.int64(1), 1].gammas, ov.experimental_variogram(xy, b, 10.0, 100.0).gammas)


def test_directions_give_lists(data):
    xy, a, b = data
    dirs = [(0.0, 0.0), (90.0, 0.0), (45.0, 0.0)]
    s = ov.experimental_variograms(xy, [a, b], 10.0, 100.0, directions=dirs, tolerance=30.0)
    assert repr(s) == "VariogramSet(2 variables, 3 directions)" and s.directions == dirs
    entry = s[1, 0]
    assert isinstance(entry, list) and len(entry) == 3
    for (az, _), ev in zip(dirs, entry):
        one = ov.experimental_variogram(xy, a, 10.0, 100.0, azimuth=az, tolerance=30.0, other=b)
        np.testing.assert_array_equal(ev.gammas, one.gammas)
    empty = ov.experimental_variograms(xy, [a], 10.0, 100.0, directions=[])
    assert repr(empty) == "VariogramSet(1 variables, 0 directions)" and empty.directions == []
    assert len(empty[0, 0]) == 1


@pytest.mark.parametrize(
    "key, exc, message",
    [
        ((0, 2), KeyError, "no variable 2 in the set"),
        (("Zn", 0), KeyError, "no variable Zn in the set"),
        ((-1, 0), KeyError, "no variable -1 in the set"),
        ((0.0, 0), KeyError, "no variable 0.0 in the set"),
        (0, TypeError, "argument 'key'"),
        ((0, 1, 1), TypeError, "argument 'key'"),
    ],
)
def test_bad_keys(data, key, exc, message):
    xy, a, b = data
    s = ov.experimental_variograms(xy, [a, b], 10.0, 100.0)
    with pytest.raises(exc, match=message):
        s[key]


def test_set_has_no_length_or_iteration(data):
    xy, a, b = data
    s = ov.experimental_variograms(xy, [a, b], 10.0, 100.0)
    with pytest.raises(TypeError):
        len(s)
    with pytest.raises(TypeError, match="argument 'key'"):
        list(s)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(values=[]), InvalidInput, "insufficient data: no variables"),
        (dict(values="ab"), TypeError, "argument 'values'"),
        (dict(lag="10 m"), TypeError, "argument 'lag'"),
        (dict(lag=100.0), InvalidInput, "need 0 < lag < max_lag"),
        (dict(values=[np.zeros(3)]), InvalidInput, "values: expected 120 values, got 3"),
        (dict(estimator="correlogram"), InvalidInput, "invalid parameters: cross-variograms take"),
        (dict(directions=[[0.0, 0.0]]), TypeError, "argument 'directions'"),
    ],
)
def test_experimental_variograms_refusals(data, kwargs, exc, message):
    xy, a, b = data
    args = dict(coords=xy, values=[a, b], lag=10.0, max_lag=100.0)
    args.update(kwargs)
    with pytest.raises(exc, match=message):
        ov.experimental_variograms(**args)


def test_realization_variograms(data):
    xy, a, b = data
    rows = ov._realization_variograms(xy, np.vstack([a, b, a]), 10.0, 100.0, directions=[(0, 0), (90, 0)])
    assert len(rows) == 3 and all(len(r) == 2 for r in rows)
    one = ov.experimental_variogram(xy, b, 10.0, 100.0, azimuth=90.0)
    np.testing.assert_array_equal(rows[1][1].gammas, one.gammas)
    assert rows[1][1].length_unit is None and rows[1][1].unit is None
    assert ov._realization_variograms(xy, np.zeros((0, 120)), 10.0, 100.0) == []
    with pytest.raises(InvalidInput, match="realizations must be finite"):
        ov._realization_variograms(xy, np.r_[[a], [np.r_[np.nan, b[1:]]]], 10.0, 100.0)
    with pytest.raises(InvalidInput, match="realizations: expected 120 values, got 121"):
        ov._realization_variograms(xy, np.zeros((2, 121)), 10.0, 100.0)


def test_column_names_become_variable_names(data):
    xy, a, b = data
    points = ov.PointSet(xy, {"Au": a, "Cu": b}, length_unit="m")
    s = ov.experimental_variograms(points, ["Au", "Cu", b], 10.0, 100.0)
    assert s.names == ["Au", "Cu", None] and s["Au", "Au"].length_unit == "m"
    for key in [("Cu", "Au"), ("Au", "Cu"), (1, 0), (0, 1)]:
        np.testing.assert_array_equal(s[key].gammas, s[0, 1].gammas)
    np.testing.assert_array_equal(s[2, "Cu"].gammas, s[1, 1].gammas)
    dup = ov.experimental_variograms(points, ["Au", "Au"], 10.0, 100.0)
    np.testing.assert_array_equal(dup["Au", 1].gammas, dup[0, 0].gammas)
