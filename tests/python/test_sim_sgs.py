"""The SGS class: construction, fit, passes and simulate."""

import math
import threading

import numpy as np
import pytest

import orvanta as o
from orvanta.errors import InvalidInput


def variogram(range_=40.0, **kw):
    return o.Variogram([o.Structure("spherical", 1.0, range_)], **kw)


def samples(n=30, seed=0):
    rng = np.random.default_rng(seed)
    xyz = rng.uniform(0, 100, (n, 3))
    xyz[:, 2] = 0.0
    return xyz, rng.normal(size=n)


def fitted(**kw):
    xyz, val = samples()
    return o.SGS(variogram(), o.Search(60.0, max_samples=12)).fit(xyz, val, **kw)


# ---- constructor ----


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: o.SGS(variogram(length_unit="m"), o.Search(10.0, length_unit="ft")),
         "the variogram and search lengths are in m and ft; give them one length unit"),
        (lambda: o.SGS(variogram(), o.Search(10.0, target_slope=1.0)),
         "SGS does not take target_slope or target_efficiency"),
        (lambda: o.SGS(variogram(), []), "search needs at least one Search"),
        (lambda: o.SGS(variogram(), "near"), "search must be a Search or a sequence of Search"),
    ],
)
def test_constructor_refusals(build, message):
    with pytest.raises(InvalidInput, match=message):
        build()


def test_constructor_argument_types():
    with pytest.raises(TypeError, match="variogram"):
        o.SGS("spherical", o.Search(10.0))
    with pytest.raises((TypeError, OverflowError), match="argument 'classes'"):
        o.SGS(variogram(), o.Search(10.0), classes=-1)
    assert "classes=10" in repr(o.SGS(variogram(), o.Search(10.0)))


# ---- fit and correlation ----


def test_correlation_from_secondary_given_and_cleared():
    xyz, val = samples()
    rng = np.random.default_rng(5)
    sec = val + 0.3 * rng.normal(size=val.size)
    s = o.SGS(variogram(), o.Search(60.0))
    assert s.correlation is None
    with pytest.raises(InvalidInput, match="^correlation needs secondary$"):
        s.fit(xyz, val, correlation=0.5)
    s.fit(xyz, val, secondary=sec)
    # The estimate is the correlation of the two normal scores: strongly positive, short of 1.
    assert 0.8 < s.correlation < 1.0
    assert s.fit(xyz, val, secondary=sec, correlation=0.5) is s
    assert s.correlation == 0.5
    s.fit(xyz, val)
    assert s.correlation is None


@pytest.mark.parametrize("rho", [1.5, float("nan")])
def test_correlation_outside_unit_interval(rho):
    xyz, val = samples()
    s = o.SGS(variogram(), o.Search(60.0))
    with pytest.raises(InvalidInput, match=r"^invalid parameters: correlation .* outside \[-1, 1\]$") as e:
        s.fit(xyz, val, secondary=val, correlation=rho)
    if rho == 1.5:
        assert "1.5" in str(e.value)


def test_classes_checked_only_with_a_trend():
    xyz, val = samples()
    s = o.SGS(variogram(), o.Search(60.0), classes=0)
    s.fit(xyz, val)
    with pytest.raises(InvalidInput, match=r"^transform error: .*classes must be in 1..=65535$"):
        s.fit(xyz, val, trend=val)


def test_fit_length_unit_against_variogram():
    xyz, val = samples()
    s = o.SGS(variogram(length_unit="m"), o.Search(60.0))
    with pytest.raises(InvalidInput, match=r"^the variogram and search lengths are in m and samples in ft; convert one with to_length_unit\('m'\)$"):
        s.fit(o.PointSet(xyz, length_unit="ft"), val)


def test_failed_fit_changes_nothing():
    """A fit that fails keeps the samples, correlation, unit, length unit and CRS of the last good fit."""
    xyz, val = samples()
    s = o.SGS(variogram(), o.Search(60.0))
    s.fit(o.PointSet(xyz, crs="EPSG:32633", length_unit="m"), val, secondary=val, correlation=0.25)
    targets = np.array([[50.0, 50.0, 0.0], [10.0, 90.0, 0.0]])
    before = s.passes(targets)
    bad = o.PointSet(xyz, crs="EPSG:4326", length_unit="ft")
    with pytest.raises(InvalidInput):
        s.fit(bad, np.full(val.size, np.nan))
    assert s.correlation == 0.25
    np.testing.assert_array_equal(s.passes(targets), before)


# ---- passes ----


def test_passes_first_second_and_none():
    xyz = np.array([[0.0, 0, 0], [1.0, 0, 0], [2.0, 0, 0], [100.0, 0, 0]])
    s = o.SGS(variogram(), [o.Search(5.0, min_samples=3), o.Search(20.0, min_samples=1)])
    s.fit(xyz, [0.1, 0.2, 0.3, 0.4])
    got = s.passes(np.array([[1.0, 1.0, 0.0], [95.0, 0.0, 0.0], [50.0, 0.0, 0.0]]))
    assert got.dtype == np.float64
    assert got[:2].tolist() == [1.0, 2.0] and math.isnan(got[2])


def test_passes_errors():
    s = o.SGS(variogram(), o.Search(60.0))
    with pytest.raises(InvalidInput, match="^simulator is not fitted; call fit first$"):
        s.passes(np.zeros((1, 3)))
    xyz, val = samples()
    s.fit(xyz, val, domains=["a"] * 15 + ["b"] * 15)
    with pytest.raises(InvalidInput, match="^fitted with domains; passes needs domains too$"):
        s.passes(np.zeros((1, 3)))
    with pytest.raises(InvalidInput, match="^give one of domains or domain_column$"):
        s.passes(np.zeros((1, 3)), domains="a", domain_column="d")
    assert s.passes(np.array([[50.0, 50.0, 0.0]]), domains="b").tolist() == [1.0]
