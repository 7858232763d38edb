"""DSS: construction, conditioning data with a secondary, runs and their summaries."""

import numpy as np
import pytest

import orvanta as o
from orvanta.errors import InvalidInput

SILL = "DSS needs a variogram with a finite positive sill"


def vario(length_unit=None, sill=2.0, rng=40.0):
    return o.Variogram([o.Structure("spherical", sill, rng)], length_unit=length_unit)


def data(n=40, seed=0):
    g = np.random.default_rng(seed)
    xy = g.uniform(0, 100, (n, 2))
    values = np.exp(np.sin(xy[:, 0] / 25) + 0.5 * g.standard_normal(n))
    secondary = values + g.standard_normal(n)
    return xy, values, secondary


@pytest.mark.parametrize(
    "variogram, search, message",
    [
        (o.Variogram([], nugget=0.0), o.Search(10.0), SILL),
        (o.Variogram([o.Structure("power", 1.0, 1.5)]), o.Search(10.0), SILL),
        # The sill is checked before the searches are read.
        (o.Variogram([], nugget=0.0), "not a search", SILL),
        (vario(), [], "search needs at least one Search"),
        (vario(), ["x"], "search must be a Search or a sequence of Search"),
        (vario("m"), [o.Search(10.0), o.Search(20.0, length_unit="ft")],
         "the variogram and search lengths are in m and ft; give them one length unit"),
        # The length units are checked before the calibration.
        (vario("m"), o.Search(10.0, target_slope=1.0, length_unit="ft"), "lengths are in m and ft"),
        (vario("m"), o.Search(10.0, target_slope=1.0), "DSS does not take target_slope or target_efficiency"),
    ],
)
def test_constructor_refusals(variogram, search, message):
    with pytest.raises(InvalidInput, match=message):
        o.DSS(variogram, search)


def test_correlation_is_fitted_given_or_absent():
    xy, v, s = data()
    d = o.DSS(vario(), o.Search(50.0))
    assert d.correlation is None
    assert d.fit(xy, v) is d and d.correlation is None
    w = np.linspace(0.5, 2.0, len(v))
    # One domain: standardizing by the declustered moments leaves the weighted correlation as it is.
    mv, ms = np.average(v, weights=w), np.average(s, weights=w)
    expected = np.average((v - mv) * (s - ms), weights=w) / np.sqrt(
        np.average((v - mv) ** 2, weights=w) * np.average((s - ms) ** 2, weights=w))
    assert d.fit(xy, v, weights=w, secondary=s).correlation == pytest.approx(expected, abs=1e-12)
    assert d.fit(xy, v, secondary=s, correlation=-0.25).correlation == -0.25


@pytest.mark.parametrize(
    "kwargs, message",
    [
        # Before any data are read: the coordinates here are unusable.
        ({"coords": "nonsense", "correlation": 0.5}, "correlation needs secondary"),
        ({"secondary": True, "correlation": 1.5}, r"invalid parameters: correlation 1.5 outside \[-1, 1\]"),
        ({"secondary": True, "correlation": float("nan")}, r"correlation NaN outside"),
        ({"secondary": "const"}, "insufficient data: the secondary does not vary at the data"),
        ({"coords": o.PointSet(np.c_[data()[0], np.zeros(40)], length_unit="ft", crs="EPSG:2193")},
         r"lengths are in m and samples in ft"),
    ],
)
def test_failed_fit_changes_nothing(kwargs, message):
    xy, v, s = data()
    d = o.DSS(vario("m"), o.Search(50.0)).fit(o.PointSet(np.c_[xy, np.zeros(40)], length_unit="m"), v, secondary=s)
    before = d.correlation
    coords = kwargs.pop("coords", xy)
    if kwargs.get("secondary") is True:
        kwargs["secondary"] = s
    elif kwargs.get("secondary") == "const":
        kwargs["secondary"] = np.ones_like(s)
    with pytest.raises(InvalidInput, match=message):
        d.fit(coords, v, **kwargs)
    assert d.correlation == before


def test_fit_argument_types():
    xy, v, s = data()
    d = o.DSS(vario(), o.Search(50.0))
    with pytest.raises(TypeError, match="correlation"):
        d.fit(xy, v, secondary=s, correlation="high")
    with pytest.raises(TypeError, match="domain_column"):
        d.fit(xy, v, domain_column=3)
    with pytest.raises(TypeError):
        d.fit(xy, v, trend=v)


def test_passes_name_the_first_pass_that_finds_enough_data():
    xy = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [40.0, 40.0], [60.0, 40.0], [40.0, 60.0]])
    d = o.DSS(vario(), [o.Search(3.0, min_samples=3), o.Search(80.0, min_samples=3)])
    with pytest.raises(InvalidInput, match="simulator is not fitted; call fit first"):
        d.passes(xy)
    d.fit(xy, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    got = d.passes(np.array([[0.5, 0.5], [50.0, 50.0], [1000.0, 1000.0]]))
    np.testing.assert_array_equal(got, [1.0, 2.0, np.nan])
