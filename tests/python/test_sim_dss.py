"""DSS: construction, conditioning data with a secondary, runs and their summaries."""

import json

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


TARGETS = np.c_[np.linspace(5, 95, 6), np.linspace(95, 5, 6)]


def fitted(**fit):
    xy, v, s = data()
    return o.DSS(vario(), o.Search(60.0, max_samples=12)).fit(xy, v, **fit), xy, v, s


def test_a_datum_comes_back_and_the_seed_decides_the_summary():
    d, xy, v, _ = fitted()
    s = d.simulate(xy[:4], n=6, seed=2, keep=True)
    np.testing.assert_array_equal(s.realizations, np.tile(v[:4], (6, 1)))
    a = d.simulate(TARGETS, n=8, seed=3, keep=[1, 7])
    b = d.simulate(TARGETS, n=12, seed=3, keep=[1, 7])
    np.testing.assert_array_equal(a.realizations, b.realizations)
    assert not np.array_equal(a.mean, d.simulate(TARGETS, n=8, seed=4).mean)


def test_secondary_is_needed_at_the_targets_and_moves_the_nodes():
    d, xy, v, s = fitted(secondary=None)
    with pytest.raises(InvalidInput, match="secondary at the targets needs secondary at fit"):
        d.simulate(TARGETS, n=2, secondary=np.ones(6))
    d, xy, v, s = fitted()
    d.fit(xy, v, secondary=s, correlation=0.9)
    with pytest.raises(InvalidInput, match="fitted with a secondary; give secondary at the targets"):
        d.simulate(TARGETS, n=2)
    low = d.simulate(TARGETS, n=60, seed=1, secondary=np.full(6, np.quantile(s, 0.25)))
    high = d.simulate(TARGETS, n=60, seed=1, secondary=np.full(6, np.quantile(s, 0.75)))
    assert np.all(high.mean > low.mean)
    # A correlation of 0 simulates as without a secondary.
    d.fit(xy, v, secondary=s, correlation=0.0)
    plain = o.DSS(vario(), o.Search(60.0, max_samples=12)).fit(xy, v)
    np.testing.assert_array_equal(d.simulate(TARGETS, n=5, secondary=np.zeros(6)).mean, plain.simulate(TARGETS, n=5).mean)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"anisotropy": 1.0}, TypeError, "anisotropy"),
        ({"quantiles": "0.5"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"cutoffs": 0.5}, InvalidInput, "cutoffs must be numbers or texts such as '0.5 g/t'"),
        ({"domains": "a"}, InvalidInput, "fitted without domains; simulate takes none"),
        ({"n": 0}, InvalidInput, "invalid parameters: need at least one realization"),
        ({"keep": [1, 1]}, InvalidInput, "keep lists realization 1 twice"),
        ({"tolerances": [-1.0]}, InvalidInput, "tolerances must be finite and non-negative"),
    ],
)
def test_simulate_refusals(kwargs, error, message):
    d, _, _, _ = fitted()
    with pytest.raises(error, match=message):
        d.simulate(TARGETS, n=kwargs.pop("n", 3), **kwargs)


def test_a_domain_whose_values_do_not_vary_is_named_by_its_label():
    xy, v, _ = data()
    labels = np.array([2] * 20 + [0] * 20)  # label 2 comes first, so its code would be 0
    v = np.where(labels == 2, 7.0, v)
    d = o.DSS(vario(), o.Search(60.0)).fit(xy, v, domains=labels)
    with pytest.raises(InvalidInput, match="^insufficient data: the values of domain 2 do not vary$"):
        d.simulate(TARGETS, n=2, domains=[0, 0, 0, 2, 0, 0])


def test_unfitted_simulate_checks_cutoffs_first():
    d = o.DSS(vario(), o.Search(60.0))
    with pytest.raises(InvalidInput, match="cutoffs must be numbers"):
        d.simulate(TARGETS, cutoffs=0.5)
    with pytest.raises(InvalidInput, match="simulator is not fitted; call fit first"):
        d.simulate(TARGETS, cutoffs=[0.5])


def extrapolating():
    # A smooth variogram and a steady rise along a line: beyond the last datum simple kriging
    # overshoots every data value, which no draw from the histogram reaches.
    x = np.arange(10.0)
    xy = np.c_[x, np.zeros(10)]
    g = o.Variogram([o.Structure("cubic", 1.0, 30.0)])
    return o.DSS(g, o.Search(100.0, max_samples=10)).fit(xy, x ** 2), np.array([[14.0, 0.0], [0.5, 0.0]])


def test_unreachable_nodes_warn_once_with_their_share():
    d, targets = extrapolating()
    with pytest.warns(UserWarning) as caught:
        s = d.simulate(targets, n=4)
    texts = [str(w.message) for w in caught if "no draw reaches" in str(w.message)]
    assert texts == ["50.00% of simulated nodes had a kriged mean and variance no draw reaches; "
                     "drew them from the nearest reachable pair"]
    assert s.n == 4
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="no draw reaches"):
            d.simulate(targets, n=4)
        fitted()[0].simulate(TARGETS, n=4)  # nothing unreachable: no warning


def test_failed_fit_keeps_the_previous_crs():
    xy, v, s = data()
    d = o.DSS(vario(), o.Search(60.0)).fit(o.PointSet(xy, crs="EPSG:2193"), v)
    with pytest.raises(InvalidInput):
        d.fit(o.PointSet(xy, crs="EPSG:32760"), np.full(40, np.nan))
    d.simulate(o.PointSet(TARGETS, crs="EPSG:2193"), n=2)
    with pytest.raises(InvalidInput, match="samples are in CRS EPSG:2193 and targets in EPSG:32760"):
        d.simulate(o.PointSet(TARGETS, crs="EPSG:32760"), n=2)


def test_state_round_trips_and_refuses_what_the_constructor_would(tmp_path):
    xy, v, s = data()
    d = o.DSS(vario("m"), [o.Search(30.0), o.Search(90.0)])
    meta, cols = d._state()
    assert cols is None
    assert list(json.loads(meta)) == ["type", "format", "fitted", "variogram", "search", "length_unit", "coords_crs"]
    d.fit(o.PointSet(xy, crs="EPSG:2193"), v, secondary=s, domains=["a"] * 20 + ["b"] * 20)
    meta, cols = d._state()
    assert [n for n, _ in cols] == ["x", "y", "z", "value", "weight", "hole", "domain", "secondary"]
    assert list(json.loads(meta))[5:] == ["domains", "correlation", "length_unit", "coords_crs"]
    back = o.DSS._from_state(meta, cols)
    assert back._state() == (meta, cols) and back.correlation == d.correlation
    kw = {"n": 3, "seed": 8, "domains": "b", "secondary": np.full(6, 2.0)}
    targets = o.PointSet(TARGETS, crs="EPSG:2193")
    np.testing.assert_array_equal(back.simulate(targets, **kw).mean, d.simulate(targets, **kw).mean)
    d.to_parquet(str(tmp_path / "dss.parquet"))
    assert o.DSS.from_parquet(str(tmp_path / "dss.parquet"))._state() == (meta, cols)
    state = json.loads(meta)
    for change, message in [
        ({"search": state["search"][0]}, "invalid type: map, expected a sequence"),
        ({"correlation": 1.5}, r"correlation 1.5 outside \[-1, 1\]"),
        ({"variogram": {"nugget": 0.0, "structures": [], "anisotropy": None}}, "DSS needs a variogram"),
    ]:
        with pytest.raises(InvalidInput, match=message):
            o.DSS._from_state(json.dumps({**state, **change}), cols)


@pytest.mark.filterwarnings("ignore:.*no draw reaches")
def test_realizations_reproduce_the_data_histogram():
    # 60 lognormal data over a 30 x 30 square; 20 realizations of a 15 x 15 grid pooled.
    g = np.random.default_rng(8)
    xy = g.uniform(0, 30, (60, 2))
    v = np.exp(0.8 * g.standard_normal(60))
    x, y = np.meshgrid(1 + 2.0 * np.arange(15), 1 + 2.0 * np.arange(15), indexing="ij")
    targets = np.c_[x.ravel(), y.ravel()]
    d = o.DSS(o.Variogram([o.Structure("spherical", float(v.var()), 8.0)]), o.Search(12.0, max_samples=12))
    pooled = np.asarray(d.fit(xy, v).simulate(targets, n=20, seed=4, keep=True).realizations).ravel()
    sd = v.std()
    assert abs(pooled.mean() - v.mean()) < 0.15 * sd
    assert abs(pooled.var() - v.var()) < 0.3 * v.var()
    # Draws match the kriged mean and variance, not the histogram's shape: its centre is kept.
    assert abs(np.median(pooled) - np.median(v)) < 0.15 * sd
