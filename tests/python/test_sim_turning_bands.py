"""TurningBands: construction, conditioning data, runs and their summaries."""

import numpy as np
import pytest

import orvanta as o
from orvanta._units import UnitArray
from orvanta.errors import InvalidInput

CALIBRATION = "does not take target_slope or target_efficiency"


def vario(length_unit=None, rng=40.0):
    return o.Variogram([o.Structure("spherical", 1.0, rng)], length_unit=length_unit)


def data(n=40, seed=1):
    g = np.random.default_rng(seed)
    xyz = np.c_[g.uniform(0, 100, (n, 2)), np.zeros(n)]
    values = np.exp(np.sin(xyz[:, 0] / 20) + 0.3 * g.standard_normal(n))
    return xyz, values


TARGETS = np.c_[np.linspace(0, 100, 7), np.linspace(100, 0, 7), np.zeros(7)]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"search": o.Search(50.0, target_slope=1.0, length_unit="ft")}, InvalidInput, "TurningBands " + CALIBRATION),
        ({"search": o.Search(50.0, length_unit="ft")}, InvalidInput,
         "the variogram and search lengths are in m and ft; give them one length unit"),
        ({"bands": None}, TypeError, "bands"),
        ({"classes": None}, TypeError, "classes"),
        ({"bands": -1}, OverflowError, "bands"),
        ({"step": "x"}, TypeError, "step"),
        ({"search": 5.0}, TypeError, "search"),
    ],
)
def test_constructor_refusals(kwargs, error, message):
    with pytest.raises(error, match=message):
        o.TurningBands(vario("m"), **kwargs)


def test_constructor_takes_only_a_variogram_positionally():
    with pytest.raises(TypeError, match="variogram"):
        o.TurningBands(o.Search(10.0))
    with pytest.raises(TypeError):
        o.TurningBands(vario(), 300)


def test_fit_returns_self_and_checks_the_length_units():
    xyz, v = data()
    tb = o.TurningBands(vario("m"), search=o.Search(80.0))
    assert tb.fit(xyz, v) is tb
    with pytest.raises(InvalidInput, match=r"the variogram and search lengths are in m and samples in ft; "
                                           r"convert one with to_length_unit\('m'\)"):
        tb.fit(o.PointSet(xyz, length_unit="ft"), v)
    # A search in a unit, a variogram without one: the search's unit is the one checked.
    tb = o.TurningBands(vario(), search=o.Search(80.0, length_unit="ft"))
    with pytest.raises(InvalidInput, match="lengths are in ft and samples in m"):
        tb.fit(o.PointSet(xyz, length_unit="m"), v)


@pytest.mark.parametrize(
    "search, kwargs, message",
    [
        (o.Search(80.0, soft={("a", "b"): 5.0}), {}, "Search.soft needs domains at fit"),
        (o.Search(80.0, soft={("a", "c"): 5.0}), {"domains": ["a", "b"] * 20}, "Search.soft names domain \"c\""),
        (None, {"domains": "a", "domain_column": "d"}, "give one of domains or domain_column"),
        (None, {"trend": np.full(40, np.nan)}, "trend must be finite"),
    ],
)
def test_fit_refuses_data_the_run_could_not_use(search, kwargs, message):
    xyz, v = data()
    with pytest.raises(InvalidInput, match=message):
        o.TurningBands(vario(), search=search).fit(xyz, v, **kwargs)
