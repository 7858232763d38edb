"""TurningBands: construction, conditioning data, runs and their summaries."""

import json
import time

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


def test_constructor_defaults_and_the_shared_length_unit():
    state = json.loads(o.TurningBands(vario())._state()[0])
    assert {k: state[k] for k in ("bands", "step", "search", "classes")} == {
        "bands": 300, "step": None, "search": None, "classes": 10}
    assert "length_unit" not in state
    state = json.loads(o.TurningBands(vario("m"), step=None, search=o.Search(10.0))._state()[0])
    assert state["length_unit"] == "m" and state["step"] is None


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


def fitted(**kwargs):
    xyz, v = data()
    return o.TurningBands(vario(), bands=100, **kwargs).fit(xyz, v), xyz, v


def test_a_datum_comes_back_in_every_realization():
    tb, xyz, v = fitted()
    s = tb.simulate(xyz[:5], n=12, seed=4, keep=True)
    np.testing.assert_allclose(s.realizations, np.tile(v[:5], (12, 1)), rtol=1e-9)
    np.testing.assert_allclose(s.variance, 0.0, atol=1e-12)


def test_seed_alone_decides_the_summary():
    tb, _, _ = fitted()
    a = tb.simulate(TARGETS, n=7, seed=9, keep=[6, 2], quantiles=[0.1, 0.9])
    b = tb.simulate(TARGETS, n=7, seed=9, keep=[6, 2], quantiles=[0.1, 0.9])
    c = tb.simulate(TARGETS, n=7, seed=10)
    np.testing.assert_array_equal(a.mean, b.mean)
    np.testing.assert_array_equal(a.quantile_values, b.quantile_values)
    assert a.kept == [2, 6] and a.realizations.shape == (2, len(TARGETS))
    assert not np.array_equal(a.mean, c.mean)
    # Realization k depends on k alone: a longer run holds the shorter one's realizations.
    d = tb.simulate(TARGETS, n=12, seed=9, keep=[2, 6])
    np.testing.assert_array_equal(a.realizations, d.realizations)


def test_without_a_search_far_data_still_condition_the_nodes():
    # Data 60 units from the target under a range of 1000: the default neighbourhood reaches them, a
    # 10-unit search leaves the node unconditioned.
    xyz = np.array([[60.0, 0.0, 0.0], [60.0, 5.0, 0.0], [65.0, 0.0, 0.0], [70.0, 3.0, 0.0]])
    v = np.array([1.0, 2.0, 3.0, 4.0])
    targets = np.array([[0.0, 0.0, 0.0]])
    reached = o.TurningBands(vario(rng=1000.0), bands=100).fit(xyz, v).simulate(targets, n=200)
    alone = o.TurningBands(vario(rng=1000.0), bands=100, search=o.Search(10.0)).fit(xyz, v).simulate(targets, n=200)
    assert reached.variance[0] < 0.3 * alone.variance[0]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"quantiles": "0.5"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"tolerances": "0.5"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"n": -1}, OverflowError, "n"),
        ({"blocks": TARGETS}, TypeError, "blocks"),
        ({"keep": "all"}, InvalidInput, "keep must be a bool or realization indices"),
        ({"cutoffs": 0.5}, InvalidInput, "cutoffs must be numbers or texts such as '0.5 g/t'"),
        ({"trend": np.zeros(7)}, InvalidInput, "trend at the targets needs trend at fit"),
        ({"domains": "a"}, InvalidInput, "fitted without domains; simulate takes none"),
        ({"n": 0}, InvalidInput, "invalid parameters: need at least one realization"),
        ({"n": 3, "keep": [3]}, InvalidInput, "keep lists realization 3, but there are 3; indices start at 0"),
        ({"quantiles": [1.5]}, InvalidInput, r"quantiles must be in \[0, 1\]"),
    ],
)
def test_simulate_refusals(kwargs, error, message):
    tb, _, _ = fitted()
    with pytest.raises(error, match=message):
        tb.simulate(TARGETS, **kwargs)


def test_cutoff_errors_come_before_the_fitted_check_and_texts_convert():
    tb = o.TurningBands(vario())
    with pytest.raises(InvalidInput, match="cutoffs must be numbers"):
        tb.simulate(TARGETS, cutoffs=0.5)
    with pytest.raises(InvalidInput, match="simulator is not fitted; call fit first"):
        tb.simulate(TARGETS, cutoffs=[0.5])
    xyz, v = data()
    tb.fit(xyz, UnitArray(v, "g/t"))
    a = tb.simulate(TARGETS, n=5, cutoffs=["1000 ppb", 2.0])
    b = tb.simulate(TARGETS, n=5, cutoffs=[1.0, 2.0])
    np.testing.assert_allclose(a.cutoffs, [1.0, 2.0])
    np.testing.assert_array_equal(a.probability_above, b.probability_above)
    assert a.mean.unit == "g/t"
    with pytest.raises(InvalidInput, match="the data have no unit to convert it to"):
        o.TurningBands(vario()).fit(xyz, v).simulate(TARGETS, cutoffs="1 g/t")


def test_trend_and_domains_are_needed_at_the_targets_when_fitted_with_them():
    xyz, v = data()
    tb = o.TurningBands(vario(), bands=50, classes=3).fit(xyz, v, trend=xyz[:, 0], domains=np.arange(40) % 2)
    with pytest.raises(InvalidInput, match="fitted with domains; simulate needs domains too"):
        tb.simulate(TARGETS, trend=TARGETS[:, 0])
    with pytest.raises(InvalidInput, match="fitted with a trend; give trend at the targets"):
        tb.simulate(TARGETS, domains=0)
    with pytest.raises(InvalidInput, match="domain 7 has no samples"):
        tb.simulate(TARGETS, domains=7, trend=TARGETS[:, 0])
    s = tb.simulate(TARGETS, n=4, domains=[0, 1] * 3 + [0], trend=TARGETS[:, 0])
    assert np.all(np.isfinite(s.mean))


def test_failed_fit_keeps_the_previous_units_and_crs():
    xyz, v = data()
    tb = o.TurningBands(vario("m"), bands=50).fit(o.PointSet(xyz, crs="EPSG:2193", length_unit="m"),
                                                   UnitArray(v, "g/t"))
    with pytest.raises(InvalidInput, match="values must be finite"):
        tb.fit(o.PointSet(xyz, crs="EPSG:32760", length_unit="m"), UnitArray(np.full(40, np.nan), "%"))
    s = tb.simulate(o.PointSet(TARGETS, crs="EPSG:2193", length_unit="m"), n=3)
    assert s.mean.unit == "g/t"
    with pytest.raises(InvalidInput, match="samples are in CRS EPSG:2193 and targets in EPSG:32760; give them one CRS"):
        tb.simulate(o.PointSet(TARGETS, crs="EPSG:32760"), n=3)
    with pytest.raises(InvalidInput, match=r"samples are in m and targets in ft; convert one with to_length_unit\('m'\)"):
        tb.simulate(o.PointSet(TARGETS, length_unit="ft"), n=3)


def test_state_round_trips_and_restores_what_fit_would_accept(tmp_path):
    xyz, v = data()
    tb = o.TurningBands(vario("m"), bands=60, step=0.5, search=o.Search(60.0, soft={("a", "b"): 3.0}), classes=4)
    meta, cols = tb._state()
    assert cols is None and '"fitted":false' in meta
    assert list(json.loads(meta)) == ["type", "format", "fitted", "variogram", "bands", "step", "search", "classes",
                                      "length_unit", "coords_crs"]
    assert '"bands":60,"step":0.5,' in meta and '"classes":4,"length_unit":"m","coords_crs":null}' in meta
    tb.fit(o.PointSet(xyz, crs="EPSG:2193"), UnitArray(v, "g/t"), domains=["a", "b"] * 20, trend=xyz[:, 1],
           holes=np.repeat(np.arange(8), 5))
    meta, cols = tb._state()
    assert [name for name, _ in cols] == ["x", "y", "z", "value", "weight", "hole", "trend", "domain"]
    assert '"domains":["a","b"],"unit":"g/t","length_unit":"m","coords_crs":"EPSG:2193"}' in meta
    back = o.TurningBands._from_state(meta, cols)
    assert back._state() == (meta, cols)
    targets = o.PointSet(TARGETS, crs="EPSG:2193")
    kw = {"n": 3, "seed": 5, "domains": "a", "trend": TARGETS[:, 1]}
    np.testing.assert_array_equal(back.simulate(targets, **kw).mean, tb.simulate(targets, **kw).mean)
    path = str(tmp_path / "tb.parquet")
    tb.to_parquet(path)
    assert o.TurningBands.from_parquet(path)._state() == (meta, cols)
    # A stored search in feet against a variogram in metres is what the constructor refuses.
    with pytest.raises(InvalidInput, match="the variogram and search lengths are in m and ft"):
        o.TurningBands._from_state(meta.replace('"soft"', '"length_unit":"ft","soft"'), cols)
    with pytest.raises(InvalidInput, match="domain codes need their labels"):
        o.TurningBands._from_state(meta.replace('"domains":["a","b"],', ""), cols)
    with pytest.raises(InvalidInput, match="missing field `bands`"):
        o.TurningBands._from_state(meta.replace('"bands":60,', ""), cols)


def test_blocks_groups_and_grade_tonnage_summarize_the_node_realizations():
    xyz, v = data()
    tb = o.TurningBands(vario("m"), bands=50).fit(o.PointSet(xyz, length_unit="m"), v)
    nodes = o.BlockModel((0, 0, -1), (10, 10, 2), (10, 10, 1), length_unit="m")
    blocks = o.BlockModel((0, 0, -1), (20, 20, 2), (5, 5, 1), length_unit="m")
    at_nodes = np.asarray(tb.simulate(nodes, n=4, seed=6, keep=True).realizations).reshape(4, 10, 10)
    s = tb.simulate(nodes, n=4, seed=6, keep=True, blocks=blocks, grade_tonnage_cutoffs=[0.5, 1.0],
                    density="2.7 t/m3")
    # Four equal nodes per block, both models in x-fastest row order.
    means = at_nodes.reshape(4, 5, 2, 5, 2).mean(axis=(2, 4))
    np.testing.assert_allclose(s.realizations, means.reshape(4, 25), rtol=1e-12)
    assert '"tonnes":"(m)^3*(t/m3)"' in s._state()[0]
    g = tb.simulate(xyz[:10], n=3, groups=["a", "b"] * 5, keep=True)
    assert g.groups == ["a", "b"]
    with pytest.raises(InvalidInput, match="give one of window or groups"):
        tb.simulate(xyz[:10], n=3, groups=["a", "b"] * 5, window=(5.0, 5.0))


def test_fit_during_a_run_on_another_thread_is_refused_at_once():
    import threading
    xyz, v = data()
    tb = o.TurningBands(vario(), bands=200).fit(xyz, v)
    g = np.random.default_rng(0)
    targets = np.c_[g.uniform(0, 100, (20000, 2)), np.zeros(20000)]
    errors, refused = [], []

    def simulate():
        try:
            tb.simulate(targets, n=40)
        except Exception as e:  # reported below
            errors.append(e)

    run = threading.Thread(target=simulate)
    run.start()
    time.sleep(0.2)  # the run holds the object well past this
    while run.is_alive():
        try:
            tb.fit(xyz, v)
        except RuntimeError as e:
            refused.append(str(e))
    run.join()
    assert not errors and refused and set(refused) == {"Already borrowed"}


# ---------------------------------------------------------------- checks from outside

def normal_data(n, g, low, high):
    from scipy.stats import norm
    values = norm.ppf((np.arange(n) + 0.5) / n)  # their own normal scores
    g.shuffle(values)
    return np.c_[g.uniform(low, high, (n, 2)), np.zeros(n)], values


def test_unconditional_variograms_match_the_model():
    gs = pytest.importorskip("gstools")
    g = np.random.default_rng(5)
    # Data far beyond the range condition nothing; their values fix a near-identity transform.
    data_xyz, values = normal_data(400, g, 1000.0, 1100.0)
    x, y = np.meshgrid(np.arange(40.0), np.arange(40.0), indexing="ij")
    targets = np.c_[x.ravel(), y.ravel(), np.zeros(x.size)]
    model = vario(rng=15.0)
    s = o.TurningBands(model).fit(data_xyz, values).simulate(targets, n=60, seed=1, keep=True)
    # Along both grid axes at every lag below the range, the shortest included.
    gammas = [(gs.vario_estimate_axis(f, "x") + gs.vario_estimate_axis(f, "y")) / 2
              for f in np.asarray(s.realizations).reshape(-1, 40, 40)]
    lags = np.arange(1.0, 15.0)
    np.testing.assert_allclose(np.mean(gammas, axis=0)[1:15], model.gamma(lags), rtol=0.10)


def test_conditional_ensemble_matches_simple_kriging_of_the_scores():
    g = np.random.default_rng(7)
    data_xyz, values = normal_data(200, g, 0.0, 100.0)
    targets = np.c_[g.uniform(10, 90, (6, 2)), np.zeros(6)]
    n, a = 400, 40.0

    def cov(h):
        x = np.minimum(h / a, 1.0)
        return 1.0 - (1.5 * x - 0.5 * x ** 3)

    s = o.TurningBands(vario(rng=a)).fit(data_xyz, values).simulate(targets, n=n, seed=3)
    for i, p in enumerate(targets):
        d = np.linalg.norm(data_xyz - p, axis=1)
        near = np.argsort(d)[:32]  # the default neighbourhood: the 32 nearest data
        pts = data_xyz[near]
        w = np.linalg.solve(cov(np.linalg.norm(pts[:, None] - pts[None], axis=2)), cov(d[near]))
        mean, var = w @ values[near], 1.0 - w @ cov(d[near])
        assert abs(s.mean[i] - mean) < 3 * np.sqrt(var / n)
        assert abs(s.variance[i] - var) < 3 * var * np.sqrt(2 / (n - 1))


CORES_SCRIPT = """
import hashlib, numpy as np, orvanta as o
g = np.random.default_rng(2)
xy = g.uniform(0, 100, (60, 2)); v = np.exp(g.standard_normal(60)); t = g.uniform(0, 100, (300, 2))
vg = o.Variogram([o.Structure("spherical", 1.0, 30.0)])
runs = [o.TurningBands(vg, bands=80).fit(xy, v).simulate(t, n=9, seed=4, keep=[0, 8], quantiles=[0.5]),
        o.DSS(vg, o.Search(50.0, max_samples=10)).fit(xy, v).simulate(t, n=9, seed=4, keep=[0, 8], quantiles=[0.5])]
h = hashlib.sha256()
for s in runs:
    for a in (s.mean, s.variance, s.quantile_values, s.realizations):
        h.update(np.ascontiguousarray(a, dtype=np.float64).tobytes())
print(h.hexdigest())
"""


def test_summaries_are_the_same_on_one_core_and_on_all():
    import os
    import shutil
    import subprocess
    import sys
    if shutil.which("taskset") is None or os.cpu_count() < 2:
        pytest.skip("needs taskset and several cores")
    one = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", CORES_SCRIPT], capture_output=True, text=True)
    every = subprocess.run([sys.executable, "-c", CORES_SCRIPT], capture_output=True, text=True)
    assert one.returncode == 0 and every.returncode == 0, one.stderr + every.stderr
    assert one.stdout == every.stdout and len(one.stdout.strip()) == 64


def test_a_summary_keeps_only_a_mass_as_the_unit_of_its_tonnes():
    xyz, v = data()
    tb = o.TurningBands(vario("m"), bands=20).fit(o.PointSet(xyz, length_unit="m"), v)
    nodes = o.BlockModel((0, 0, -1), (10, 10, 2), (4, 4, 1), length_unit="m")

    def tonnes(**kw):
        s = tb.simulate(nodes, n=2, seed=3, grade_tonnage_cutoffs=[0.5], **kw)
        return json.loads(s._state()[0]).get("tonnes")

    assert tonnes(tonnage="3 kt") == "kt"
    assert tonnes(density="2.7 g/cm3") == "(m)^3*(g/cm3)"
    # A tonnage or density in another dimension leaves the tonnes without a unit, which a restore of the
    # state then reads back.
    assert tonnes(tonnage="3 g/t") is None
    assert tonnes(density="2.7 %") is None
