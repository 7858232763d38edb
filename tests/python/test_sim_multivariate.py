"""MultivariateSimulation: construction, fit, and simulate through independent factors."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pytest

import orvanta as o
from orvanta._units import UnitArray
from orvanta.errors import InvalidInput


def variogram(range_=40.0):
    return o.Variogram([o.Structure("spherical", 1.0, range_)])


def sgs():
    return o.SGS(variogram(), o.Search(80.0, max_samples=12))


def bands(n=60):
    return o.TurningBands(variogram(), bands=n)


def samples(n=40, seed=0, rho=0.8):
    """Two variables of correlation about `rho` at scattered points of the plane."""
    rng = np.random.default_rng(seed)
    xyz = rng.uniform(0, 100, (n, 3))
    xyz[:, 2] = 0.0
    a = rng.normal(size=n)
    b = rho * a + np.sqrt(1 - rho**2) * rng.normal(size=n)
    return xyz, np.column_stack([a, b])


def targets():
    g = np.stack(np.meshgrid(np.linspace(5, 95, 6), np.linspace(5, 95, 5)), -1).reshape(-1, 2)
    return np.column_stack([g, np.zeros(len(g))])


def fitted(simulators=None, **kw):
    xyz, rows = samples()
    return o.MultivariateSimulation(o.PCA(), simulators or [sgs(), bands()]).fit(xyz, rows, **kw)


# ---- constructor ----


def test_constructor_refusals_and_repr():
    cases = [
        (lambda: o.MultivariateSimulation(o.NormalScore(), [sgs()]), InvalidInput,
         "^transform must be a PCA, MAF, StepwiseConditional or PPMT$"),
        (lambda: o.MultivariateSimulation(o.PCA(), []), InvalidInput, "^need one simulator per factor$"),
        (lambda: o.MultivariateSimulation(o.PCA(), [sgs(), "bands"]), InvalidInput,
         "^simulators must be SGS or TurningBands$"),
        (lambda: o.MultivariateSimulation(o.PCA(), "sgs"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: o.MultivariateSimulation(o.PCA(), 3), TypeError, "argument 'simulators'"),
        # Soft boundaries need domains, which a factor never has: refused now, not at fit.
        (lambda: o.MultivariateSimulation(o.PCA(), [o.SGS(variogram(), o.Search(50.0, soft={("a", "b"): 5.0}))]),
         InvalidInput, "^MultivariateSimulation does not take domains; Search.soft works with SGS"),
    ]
    for build, kind, message in cases:
        with pytest.raises(kind, match=message):
            build()
    m = o.MultivariateSimulation(o.MAF(10.0), [sgs(), bands()])
    assert repr(m) == "MultivariateSimulation(factors=2, fitted=false)"
    assert repr(fitted()) == "MultivariateSimulation(factors=2, fitted=true)"


def test_factors_are_copied_at_construction():
    # Refitting the simulator afterwards must not matter: the factor holds its own settings.
    s = sgs()
    m = o.MultivariateSimulation(o.PCA(), [s, bands()])
    xyz, rows = samples()
    before = [x.mean for x in m.fit(xyz, rows).simulate(targets(), n=4, seed=2)]
    s.fit(xyz, rows[:, 0] * 100.0)
    after = [x.mean for x in m.simulate(targets(), n=4, seed=2)]
    for a, b in zip(before, after):
        np.testing.assert_array_equal(a, b)


# ---- fit ----


def test_fit_refusals():
    xyz, rows = samples()
    m = o.MultivariateSimulation(o.PCA(), [sgs(), bands()])
    cases = [
        (dict(coords=xyz, data=np.column_stack([rows, rows[:, 0]])), "^data must have 2 columns, one per simulator$"),
        (dict(coords=xyz[:-1], data=rows), "^data: expected 39 values, got 40$"),
        (dict(coords=xyz, data=rows[:, 0]), "^data must be a 2-D numeric array$"),
        (dict(coords=xyz, data=["a", "b"]), "^data names column \"a\"; that needs a container$"),
        (dict(coords=xyz, data=rows, weights=np.ones(39)), "^weights: expected 40 values, got 39$"),
        (dict(coords=xyz, data=rows, holes=["h"] * 39), "holes: expected 40 values, got 39"),
        (dict(coords=xyz, data=rows, impute=1), "^impute must be a bool or a GaussianImputer$"),
    ]
    for kw, message in cases:
        with pytest.raises(InvalidInput, match=message):
            m.fit(kw.pop("coords"), kw.pop("data"), **kw)
    assert repr(m).endswith("fitted=false)")


@pytest.mark.parametrize("gap", [np.nan, np.inf])
def test_missing_values_are_dropped_or_imputed(gap):
    xyz, rows = samples()
    rows[3, 1] = gap
    rows[7, :] = gap
    m = o.MultivariateSimulation(o.PCA(), [sgs(), sgs()])
    with pytest.warns(UserWarning, match="^2 samples miss a variable; dropped them$"):
        m.fit(xyz, rows)
    with pytest.warns(UserWarning, match="^1 samples miss every variable; dropped them$"):
        m.fit(xyz, rows, impute=True)
    imputed = m.simulate(targets(), n=6, seed=1)
    assert all(np.isfinite(s.mean).all() for s in imputed)
    with pytest.warns(UserWarning, match="^1 samples miss every variable"):
        m.fit(xyz, rows, impute=o.GaussianImputer(components=1))
    # impute=False is no imputation at all.
    with pytest.warns(UserWarning, match="^2 samples miss a variable"):
        m.fit(xyz, rows, impute=False)
    # A warning turned into an error ends the fit, and a fresh model stays unfitted.
    fresh = o.MultivariateSimulation(o.PCA(), [sgs(), sgs()])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^2 samples miss a variable"):
            fresh.fit(xyz, rows)
    assert repr(fresh).endswith("fitted=false)")


def test_imputation_reaches_the_realizations():
    # The gaps of a sample next to a target are filled afresh in every realization, so the spread
    # there exceeds what fixed data would leave.
    xyz, rows = samples()
    xyz[0] = [50.0, 50.0, 0.0]
    full = o.MultivariateSimulation(o.PCA(), [sgs(), sgs()]).fit(xyz, rows)
    rows[0, 1] = np.nan
    gap = o.MultivariateSimulation(o.PCA(), [sgs(), sgs()]).fit(xyz, rows, impute=True)
    at = np.array([[50.0, 50.0, 0.0]])
    fixed = full.simulate(at, n=60, seed=3)
    filled = gap.simulate(at, n=60, seed=3)
    assert filled[1].variance[0] > 10 * fixed[1].variance[0] + 1e-6
    # Variable 0 is present at the sample in both, and stays near it.
    assert abs(filled[0].mean[0] - rows[0, 0]) < 0.05


def test_duplicates_condition_once_and_warn():
    xyz, rows = samples()
    xyz[5] = xyz[4]
    m = o.MultivariateSimulation(o.PCA(), [sgs(), sgs()])
    with pytest.warns(UserWarning, match="^1 locations hold several samples; kept the first of each: rows 4, 5 at"):
        m.fit(xyz, rows)
    assert len(m.simulate(targets(), n=3)) == 2


def test_units_come_from_named_columns_and_a_failed_fit_changes_nothing():
    xyz, rows = samples()
    pts = o.PointSet(xyz, attributes={"au": UnitArray(rows[:, 0], "g/t"), "cu": rows[:, 1]})
    m = o.MultivariateSimulation(o.PCA(), [sgs(), bands()])
    m.fit(pts, ["au", "cu"])
    au, cu = m.simulate(targets(), n=5, seed=4)
    assert au.mean.unit == "g/t"
    assert getattr(cu.mean, "unit", None) is None
    # From an array the units are emptied.
    m.fit(xyz, rows)
    assert all(getattr(s.mean, "unit", None) is None for s in m.simulate(targets(), n=5, seed=4))
    kept = [s.mean for s in m.simulate(targets(), n=5, seed=4)]
    # A fit from named columns that fails late (weights) keeps both the old samples and the old units.
    with pytest.raises(InvalidInput, match="weights"):
        m.fit(pts, ["au", "cu"], weights=np.ones(3))
    again = m.simulate(targets(), n=5, seed=4)
    for s, k in zip(again, kept):
        assert getattr(s.mean, "unit", None) is None
        np.testing.assert_array_equal(np.asarray(s.mean), np.asarray(k))


def test_fit_during_simulate_is_refused():
    m = fitted()
    done = threading.Event()
    failed = []

    def run():
        # A failed run must still end the loop below, which would otherwise refit forever.
        try:
            m.simulate(targets(), n=400)
        except Exception as err:
            failed.append(err)
        finally:
            done.set()

    worker = threading.Thread(target=run)
    worker.start()
    refused = None
    xyz, rows = samples()
    while not done.is_set() and refused is None:
        try:
            m.fit(xyz, rows)
        except RuntimeError as err:
            refused = str(err)
        time.sleep(0.001)
    worker.join()
    assert failed == []
    assert refused == "Already borrowed"


# ---- simulate ----


def test_simulate_refusals():
    xyz, rows = samples()
    with pytest.raises(InvalidInput, match="^simulator is not fitted; call fit first$"):
        o.MultivariateSimulation(o.PCA(), [sgs(), sgs()]).simulate(targets())
    m = fitted()
    field = o.LocalAnisotropy(targets(), np.zeros((30, 3)), np.ones((30, 2)))
    cases = [
        (dict(n=0), InvalidInput, r"^invalid parameters: need at least one realization$"),
        (dict(quantiles=[1.5]), InvalidInput, r"^invalid parameters: quantiles must be in \[0, 1\]$"),
        (dict(keep=[7], n=3), InvalidInput, "keep lists realization 7, but there are 3"),
        (dict(anisotropy=field), InvalidInput, "^anisotropy needs SGS for every factor$"),
        (dict(blocks=targets()), TypeError, "blocks"),
        (dict(cutoffs="1"), TypeError, "Can't extract `str` to `Vec`"),
        (dict(n=-1), (TypeError, OverflowError), "argument 'n'"),
    ]
    for kw, kind, message in cases:
        with pytest.raises(kind, match=message):
            m.simulate(targets(), **kw)
    # With SGS for every factor the field is taken.
    both = fitted([sgs(), sgs()])
    assert len(both.simulate(targets(), n=2, anisotropy=field)) == 2


def test_each_variable_gets_its_own_summary():
    xyz, rows = samples()
    m = o.MultivariateSimulation(o.PCA(), [sgs(), bands()]).fit(xyz, rows)
    out = m.simulate(xyz[:5], n=30, seed=8, cutoffs=[0.0], quantiles=[0.5], keep=[0, 2])
    assert isinstance(out, list) and len(out) == 2
    for v, s in enumerate(out):
        assert s.n == 30 and list(s.kept) == [0, 2]
        assert np.asarray(s.realizations).shape == (2, 5)
        # At the data the E-type of each variable sits close to that variable's sample values.
        np.testing.assert_allclose(np.asarray(s.mean), rows[:5, v], atol=0.35)
        assert np.asarray(s.probability_above).shape == (5, 1)


def test_decorrelated_factors_reproduce_the_correlation():
    # Far from the data the factors are simulated unconditionally and independently; back-transformed
    # together, the variables carry the correlation of the samples.
    xyz, rows = samples(n=200, rho=0.8, seed=11)
    m = o.MultivariateSimulation(o.PCA(), [bands(), bands()]).fit(xyz, rows)
    far = np.column_stack([np.linspace(400, 2000, 60), np.full(60, 700.0), np.zeros(60)])
    a, b = m.simulate(far, n=40, seed=5, keep=True)
    ra, rb = np.asarray(a.realizations).ravel(), np.asarray(b.realizations).ravel()
    assert abs(np.corrcoef(ra, rb)[0, 1] - np.corrcoef(rows.T)[0, 1]) < 0.1


def test_blocks_average_back_transformed_nodes():
    xyz, rows = samples()
    m = o.MultivariateSimulation(o.PCA(), [sgs(), bands()]).fit(xyz, rows)
    fine = o.BlockModel((0, 0, -0.5), (10, 10, 1), (10, 10, 1))
    coarse = o.BlockModel((0, 0, -0.5), (50, 50, 1), (2, 2, 1))
    nodes = m.simulate(fine, n=4, seed=6, keep=True)
    blocks = m.simulate(fine, n=4, seed=6, keep=True, blocks=coarse)
    rows_of = coarse.row_at(fine.coords)
    for at_nodes, at_blocks in zip(nodes, blocks):
        r = np.asarray(at_nodes.realizations)
        expected = np.stack([r[:, rows_of == k].mean(axis=1) for k in range(4)], axis=1)
        np.testing.assert_allclose(np.asarray(at_blocks.realizations), expected, rtol=0, atol=1e-12)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_summaries_do_not_depend_on_the_number_of_workers():
    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta as o
        sys.path.insert(0, sys.argv[2])
        from test_sim_multivariate import samples, targets, sgs, bands
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        xyz, rows = samples()
        rows[2, 0] = np.nan
        h = hashlib.sha256()
        for sims, kw in (([sgs(), bands()], {}), ([bands(), bands()], {}), ([bands(), bands()], {"impute": True})):
            m = o.MultivariateSimulation(o.PCA(), sims).fit(xyz, rows, **kw)
            for s in m.simulate(targets(), n=13, seed=21, quantiles=[0.25], keep=True):
                for a in (s.mean, s.variance, s.quantile_values, s.realizations):
                    h.update(np.ascontiguousarray(a, dtype=np.float64).tobytes())
        print(h.hexdigest())
        """
    )
    here = os.path.dirname(os.path.abspath(__file__))
    runs = [subprocess.run([sys.executable, "-W", "ignore", "-c", code, n, here], capture_output=True, text=True,
                           check=True).stdout for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64


# ---- persistence ----


def _stored(route, m, tmp_path):
    if route == "state":
        return o.MultivariateSimulation._from_state(*m._state())
    path = tmp_path / "mv.parquet"
    assert m.to_parquet(path) is None
    return o.MultivariateSimulation.from_parquet(str(path))


def _imputed():
    xyz, rows = samples()
    rows[3, 1] = np.nan
    rows[9, 0] = np.nan
    m = o.MultivariateSimulation(o.MAF(lag=20.0), [sgs(), bands()])
    return m.fit(xyz, rows, weights=np.linspace(1, 2, len(rows)), holes=np.arange(len(rows)) // 4, impute=True)


def _named():
    xyz, rows = samples()
    pts = o.PointSet(xyz, attributes={"au": UnitArray(rows[:, 0], "g/t"), "cu": rows[:, 1]})
    return o.MultivariateSimulation(o.PPMT(iterations=3), [bands(), sgs()]).fit(pts, ["au", "cu"])


MODELS = {
    "unfitted": lambda: o.MultivariateSimulation(o.StepwiseConditional(), [sgs(), bands()]),
    "factors": lambda: fitted(),
    "imputed": _imputed,
    "named": _named,
}


@pytest.mark.parametrize("route", ["state", "parquet"])
@pytest.mark.parametrize("kind", list(MODELS))
def test_state_round_trips_and_simulates_identically(kind, route, tmp_path):
    m = MODELS[kind]()
    back = _stored(route, m, tmp_path)
    assert back._state() == m._state()
    assert repr(back) == repr(m)
    if kind == "unfitted":
        with pytest.raises(InvalidInput, match="^simulator is not fitted"):
            back.simulate(targets(), n=2)
        return
    for a, b in zip(m.simulate(targets(), n=8, seed=11, cutoffs=[0.0], quantiles=[0.5]),
                    back.simulate(targets(), n=8, seed=11, cutoffs=[0.0], quantiles=[0.5])):
        for name in ("mean", "variance", "probability_above", "quantile_values"):
            np.testing.assert_array_equal(np.asarray(getattr(a, name)), np.asarray(getattr(b, name)))
        assert getattr(a.mean, "unit", None) == getattr(b.mean, "unit", None)
    # A restored model fits again like any other.
    xyz, rows = samples(seed=5)
    assert len(back.fit(xyz, rows).simulate(targets(), n=2)) == 2


def _keys_sorted(v):
    if isinstance(v, dict):
        return list(v) == sorted(v, key=lambda k: k.encode()) and all(_keys_sorted(x) for x in v.values())
    if isinstance(v, list):
        return all(_keys_sorted(x) for x in v)
    return True


def test_state_members_and_columns():
    meta, cols = MODELS["unfitted"]()._state()
    state = json.loads(meta)
    assert list(state) == ["type", "format", "fitted", "transform", "factors"] and cols is None
    assert state["type"] == "MultivariateSimulation" and state["fitted"] is False
    assert state["transform"]["type"] == "StepwiseConditional" and _keys_sorted(state["transform"])
    assert [list(f) for f in state["factors"]] == [["sgs"], ["bands"]]

    meta, cols = fitted()._state()
    assert list(json.loads(meta))[3:] == ["transform", "factors", "decorrelation"]
    assert [c for c, _ in cols] == ["x", "y", "z", "factor_0", "factor_1", "weight", "hole"]
    named = dict(cols)
    assert all(v is None for v in named["weight"] + named["hole"])

    meta, cols = _imputed()._state()
    state = json.loads(meta)
    assert list(state)[3:] == ["transform", "factors", "decorrelation", "imputer"]
    assert list(state["decorrelation"]) == ["maf"]
    assert [c for c, _ in cols] == ["x", "y", "z", "variable_0", "variable_1", "weight", "hole"]
    named = dict(cols)
    # Rows 3 and 9 kept their gaps as nulls; every other entry is present.
    assert [i for i, v in enumerate(named["variable_1"]) if v is None] == [3]
    assert [i for i, v in enumerate(named["variable_0"]) if v is None] == [9]
    assert named["hole"][:5] == [0.0, 0.0, 0.0, 0.0, 1.0] and named["weight"][0] == 1.0

    state = json.loads(_named()._state()[0])
    assert state["units"] == ["g/t", None] and list(state["factors"][0]) == ["bands"]

    # A fitted template nests records: their keys are sorted at every depth, and it restores unchanged.
    xyz, rows = samples()
    m = o.MultivariateSimulation(o.PCA().fit(rows), [sgs(), sgs()])
    transform = json.loads(m._state()[0])["transform"]
    assert list(transform["fitted"][0]) == ["components", "eigenvalues", "map"]
    assert list(transform["fitted"][0]["map"]) == ["forward", "inverse", "mean"] and _keys_sorted(transform)
    assert o.MultivariateSimulation._from_state(*m._state())._state() == m._state()


def test_state_refusals():
    meta, cols = fitted()._state()
    state = json.loads(meta)
    three = o.MultivariateSimulation(o.PCA(), [sgs(), sgs(), sgs()])
    xyz, rows = samples()
    three.fit(xyz, np.column_stack([rows, rows[:, 0] - rows[:, 1]]))
    wide = json.loads(three._state()[0])["decorrelation"]
    imeta, icols = _imputed()._state()

    def with_column(columns, name, change):
        return [(n, change(list(v)) if n == name else v) for n, v in columns]

    def drop(d, key):
        return {k: v for k, v in d.items() if k != key}

    def put(values, at, value):
        values[at] = value
        return values

    def nested(d, path, value):
        d = json.loads(json.dumps(d))
        target = d
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
        return d

    cases = [
        ({**state, "factors": []}, cols, "^need one simulator per factor$"),
        (drop(state, "factors"), cols, "^missing field `factors`$"),
        (drop(state, "transform"), cols, "^missing field `transform`$"),
        ({**state, "transform": {**state["transform"], "type": "Trend"}}, cols,
         "^transform must be a PCA, MAF, StepwiseConditional or PPMT$"),
        ({**state, "transform": drop(state["transform"], "type")}, cols,
         "^transform must be a PCA, MAF, StepwiseConditional or PPMT$"),
        (drop(state, "decorrelation"), cols, "^fitted without a fitted transform$"),
        ({**state, "decorrelation": "pca"}, cols, "^invalid type: unit variant, expected newtype variant\ in\ field\ `decorrelation`$"),
        ({**state, "decorrelation": wide}, cols, "^data must have 2 columns, one per simulator$"),
        ({**state, "units": None}, cols, "^invalid type: null, expected a sequence in field `units`$"),
        ({**state, "units": ["g/t"]}, cols, "^units must have one entry per variable$"),
        ({**state, "units": ["furlong", None]}, cols, "^units: unknown unit `furlong`"),
        ({**state, "units": ["", None]}, cols, "^units: "),
        ({**state, "factors": ["sgs"]}, cols, "^invalid type: unit variant, expected tuple variant in field `factors\[0\]`$"),
        ({**state, "factors": [{"sgs": state["factors"][0]["sgs"][:1]}]}, cols,
         "^invalid length 1, expected tuple variant Factor::Sgs with 2 elements in field `factors\[0\]`$"),
        ({**state, "factors": [{**state["factors"][0], "bands": 1}]}, cols,
         "^invalid value: map, expected map with a single key in field `factors\[0\]`$"),
        ({**state, "factors": [{"sgs": [state["factors"][0]["sgs"][0], []]}, state["factors"][1]]}, cols,
         "^search needs at least one Search$"),
        (state, with_column(cols, "factor_1", lambda v: put(v, 2, None)), "^null in column factor_1$"),
        (state, [c for c in cols if c[0] != "factor_0"], "^missing column factor_0$"),
        (state, with_column(cols, "factor_0", lambda v: put(v, 0, float("inf"))),
         "^non-finite value in column factor_0$"),
        (state, with_column(cols, "x", lambda v: put(v, 0, None)), "^null in column x$"),
        (state, [c for c in cols if c[0] != "weight"], "^missing column weight$"),
        (state, with_column(cols, "weight", lambda v: put(v, 0, 1.0)), "^null in column weight$"),
        (state, with_column(cols, "hole", lambda v: [0.5] * len(v)), "^0.5 is not an index$"),
        (state, with_column(cols, "hole", lambda v: v[:-1]), "^columns differ in length$"),
        (state, None, "^a fitted state needs its sample columns$"),
        ({**state, "fitted": False}, None, "^a fitted state needs its sample columns$"),
        (json.loads(imeta), with_column(icols, "variable_0", lambda v: put(v, 3, None)),
         "^a sample misses every variable$"),
        (json.loads(imeta), with_column(icols, "variable_1", lambda v: put(v, 0, float("-inf"))),
         "^non-finite value in column variable_1$"),
        (json.loads(imeta), [c for c in icols if c[0] != "variable_1"], "^missing column variable_1$"),
        # The fitted transform and imputer pass the checks of their own restores.
        (nested(state, ("decorrelation", "pca", "eigenvalues", 0), "inf"), cols,
         "^invalid parameters: a principal-component model needs finite eigenvalues and components$"),
        (nested(state, ("decorrelation", "pca", "eigenvalues", 0), -1.0), cols,
         "^invalid parameters: a principal-component model needs eigenvalues >= 0 in decreasing order$"),
        (nested(json.loads(imeta), ("decorrelation", "maf", "gammas", 0), "NaN"), icols,
         "^invalid parameters: an autocorrelation-factor model needs finite gammas$"),
        (nested(json.loads(imeta), ("imputer", "mixture", "log_likelihood"), "NaN"), icols,
         "^invalid parameters: mixture log-likelihood and BIC must be finite$"),
    ]
    for text, columns, message in cases:
        with pytest.raises(InvalidInput, match=message):
            o.MultivariateSimulation._from_state(json.dumps(text), columns)
    # Members may come in any order and unknown ones are skipped.
    shuffled = {"extra": 1, **dict(reversed(list(state.items())))}
    shuffled["transform"] = dict(reversed(list(state["transform"].items())))
    assert o.MultivariateSimulation._from_state(json.dumps(shuffled), cols)._state() == (meta, cols)
    # An unfitted state drops a stray imputer; a null decorrelation is none.
    un = {**drop(state, "decorrelation"), "fitted": False, "imputer": None}
    assert not json.loads(o.MultivariateSimulation._from_state(json.dumps(un), None)._state()[0])["fitted"]
    with pytest.raises(TypeError, match="meta"):
        o.MultivariateSimulation._from_state(1, cols)
    with pytest.raises(TypeError, match="path"):
        o.MultivariateSimulation.from_parquet(1)


def test_restored_decorrelation_and_imputer_are_checked_as_the_transforms_restore_them():
    # A fitted transform inside a state holds no value its own class would refuse to restore.
    def reverse(table):
        return {**table, "values": table["values"][::-1]}

    xyz, rows = samples()
    step = o.MultivariateSimulation(o.StepwiseConditional(classes=2), [sgs(), bands()]).fit(xyz, rows)
    ascending = "^invalid parameters: normal-score table values must be ascending$"
    cases = [
        (fitted(), lambda d: {"pca": {**d["pca"], "map": {**d["pca"]["map"], "mean": [["NaN", 0.0], 2, None]}}},
         None, "^invalid parameters: a linear map needs finite entries$"),
        (_imputed(), lambda d: {"maf": {**d["maf"], "map": {**d["maf"]["map"], "inverse": [[1.0, 0.0, "inf", 1.0], 2, 2]}}},
         None, "^invalid parameters: a linear map needs finite entries$"),
        (_imputed(), None, lambda i: {**i, "tables": [reverse(i["tables"][0])] + i["tables"][1:]}, ascending),
        (_imputed(), None, lambda i: {**i, "mixture": {**i["mixture"], "proportions": [2.0] * len(i["mixture"]["proportions"])}},
         "^invalid parameters: mixture proportions must be ≥ 0 and sum to 1$"),
        (step, lambda d: {"stepwise": {**d["stepwise"], "variables": [
            {**d["stepwise"]["variables"][0], "marginal": reverse(d["stepwise"]["variables"][0]["marginal"])}]
            + d["stepwise"]["variables"][1:]}}, None, ascending),
        (_named(), lambda d: {"ppmt": {**d["ppmt"], "steps": [reverse(d["ppmt"]["steps"][0])] + d["ppmt"]["steps"][1:]}},
         None, ascending),
    ]
    for model, decorrelation, imputer, message in cases:
        meta, cols = model._state()
        state = json.loads(meta)
        if decorrelation:
            state["decorrelation"] = decorrelation(state["decorrelation"])
        if imputer:
            state["imputer"] = imputer(state["imputer"])
        with pytest.raises(InvalidInput, match=message):
            o.MultivariateSimulation._from_state(json.dumps(state), cols)
