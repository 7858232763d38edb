import math
import threading
import time
import warnings

import numpy as np
import pytest

import _peak
import orvanta
from orvanta import InvalidInput, Search, Structure, Variogram, _Estimator

gstools = pytest.importorskip("gstools")
pykrige_ok = pytest.importorskip("pykrige.ok")

SILL, RANGE, NUGGET = 1.0, 40.0, 0.1


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    xy = rng.uniform(0, 100, (60, 2))
    values = np.sin(xy[:, 0] / 15) + 0.3 * rng.normal(size=60)
    targets = rng.uniform(0, 100, (25, 2))
    return xy, values, targets


def vario():
    return Variogram([Structure("spherical", SILL, RANGE)], nugget=NUGGET)


def global_search(**kw):
    return Search(1e9, max_samples=1000, **kw)


def spherical_cov(h):
    h = np.asarray(h, dtype=float)
    r = np.minimum(h / RANGE, 1.0)
    c = SILL * (1 - 1.5 * r + 0.5 * r**3)
    return np.where(h == 0, c + NUGGET, c)


def brute_ordinary(xy, values, target, k=None):
    d = np.hypot(*(xy - target).T)
    idx = np.argsort(d)[:k] if k else np.arange(len(xy))
    p, v = xy[idx], values[idx]
    n = len(idx)
    a = np.ones((n + 1, n + 1))
    a[:n, :n] = spherical_cov(np.hypot(*(p[:, None, :] - p[None, :, :]).transpose(2, 0, 1)))
    a[n, n] = 0
    b = np.ones(n + 1)
    b[:n] = spherical_cov(d[idx])
    w = np.linalg.solve(a, b)
    return w[:n] @ v, SILL + NUGGET - w @ b


def test_ordinary_global_matches_pykrige(data):
    xy, values, targets = data
    est = _Estimator("ordinary", global_search(), vario()).fit(xy, values)
    e, s2 = est.predict(targets, return_variance=True)
    ok = pykrige_ok.OrdinaryKriging(
        xy[:, 0], xy[:, 1], values, variogram_model="spherical",
        variogram_parameters={"sill": SILL + NUGGET, "range": RANGE, "nugget": NUGGET}, exact_values=False)
    pe, ps = ok.execute("points", targets[:, 0], targets[:, 1])
    np.testing.assert_allclose(e, pe, atol=1e-9)
    np.testing.assert_allclose(s2, ps, atol=1e-9)


@pytest.mark.parametrize("method", ["ordinary", "simple"])
def test_global_matches_gstools(data, method):
    xy, values, targets = data
    model = gstools.Spherical(dim=2, var=SILL, len_scale=RANGE, nugget=NUGGET)
    if method == "simple":
        est = _Estimator("simple", global_search(), vario(), mean=0.25)
        krige = gstools.krige.Simple(model, xy.T, values, mean=0.25, exact=False)
    else:
        est = _Estimator("ordinary", global_search(), vario())
        krige = gstools.krige.Ordinary(model, xy.T, values, exact=False)
    e, s2 = est.fit(xy, values).predict(targets, return_variance=True)
    ge, gv = krige(targets.T, return_var=True)
    np.testing.assert_allclose(e, ge, atol=1e-9)
    np.testing.assert_allclose(s2, gv, atol=1e-9)


def test_moving_neighbourhood_matches_brute_force(data):
    xy, values, targets = data
    est = _Estimator("ordinary", Search(60, max_samples=8), vario()).fit(xy, values)
    e, s2 = est.predict(np.column_stack([targets, np.zeros(len(targets))]), return_variance=True)
    for i, t in enumerate(targets):
        be, bv = brute_ordinary(xy, values, t, k=8)
        assert abs(e[i] - be) < 1e-9 and abs(s2[i] - bv) < 1e-9


def test_leave_one_out_matches_brute_force(data):
    xy, values, _ = data
    est = _Estimator("ordinary", global_search(), vario()).fit(xy, values)
    e, s2 = est.cross_validate()
    for i in (0, 17, 59):
        keep = np.arange(len(xy)) != i
        be, bv = brute_ordinary(xy[keep], values[keep], xy[i])
        assert abs(e[i] - be) < 1e-9 and abs(s2[i] - bv) < 1e-9
    with pytest.raises(InvalidInput, match="k must be"):
        est.cross_validate(folds=1)
    with pytest.raises(OverflowError):
        est.cross_validate(folds=-1)


def test_too_few_neighbours_give_nan_and_later_passes_fill_them(data):
    xy, values, _ = data
    far = np.array([[1000.0, 1000.0], [50.0, 50.0]])
    est = _Estimator("ordinary", Search(30, min_samples=3), vario()).fit(xy, values)
    e = est.predict(far)
    assert np.isnan(e[0]) and np.isfinite(e[1])
    two = _Estimator("ordinary", Search.passes(Search(30, min_samples=3), (1, 100)), vario()).fit(xy, values)
    assert np.all(np.isfinite(two.predict(far)))


def test_duplicate_locations_warn_once_and_keep_the_first():
    xy = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 0.0], [5.0, 5.0]])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est = _Estimator("nearest", Search(100)).fit(xy, [1.0, 2.0, 3.0, 4.0])
    assert len([w for w in caught if issubclass(w.category, UserWarning)]) == 1
    np.testing.assert_array_equal(est.values, [1.0, 2.0, 4.0])
    # With the warning turned into an error the fit fails and keeps the previous samples.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            est.fit(xy, [9.0, 9.0, 9.0, 9.0])
    np.testing.assert_array_equal(est.values, [1.0, 2.0, 4.0])


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("ordinary", Search(10)), {}, "kriging needs a variogram"),
        (("Ordinary", Search(10)), {}, 'unknown method "Ordinary"'),
        (('a"b\\c\x00\x7f\n', Search(10)), {}, 'unknown method "a\\"b\\\\c\\0\\u{7f}\\n"'),
        (("external_drift", Search(10)), {}, "external-drift kriging needs drift"),
        (("external_drift", Search(10)), dict(drift=3), "drift must be a column name or a sequence of names"),
        (("block", Search(10), None), {}, "block kriging needs a size"),
        (("block", Search(10), "V"), dict(size=(1, 2, 3, 4)), "size needs 2 or 3 values"),
        # A block without a finite extent would be kriged as a point.
        (("block", Search(10), "V"), dict(size=(math.nan, 4, 1)), "size must be finite on every axis"),
        (("block", Search(10), "V"), dict(size=(4, -math.inf)), "size must be finite on every axis"),
        # No value is at or below a NaN threshold.
        (("indicator", Search(10), "V"), dict(threshold=math.nan), "threshold must not be NaN"),
        (("bayesian", Search(10), "V"), {}, "bayesian kriging needs prior_mean"),
        (("bayesian", Search(10), "V"), dict(prior_mean=[0]), "bayesian kriging needs prior_variance"),
        (("simple", Search(10, target_slope=0.9), "V"), {},
         "simple kriging has a slope of regression of 1; calibrate it with target_efficiency"),
        (("moving_median", Search(10, target_slope=0.9)), {},
         "this estimator does not take target_slope or target_efficiency; they calibrate the ordinary, simple, "
         "indicator, universal, external-drift and block kriging estimators"),
        (("inverse_distance", Search(10)), dict(power=math.nan), "power must be finite"),
        (("inverse_distance", Search(10)), dict(power=math.inf), "power must be finite"),
        (("inverse_distance", Search(10)), dict(power=-math.inf), "power must be finite"),
        (("simple", Search(10), "V"), dict(mean=math.nan), "mean must be finite"),
        (("simple", Search(10), "V"), dict(mean=-math.inf), "mean must be finite"),
        (("bayesian", Search(10), "V"), dict(prior_mean=[0.0, math.nan], prior_variance=[1.0, 1.0]),
         "prior_mean must be finite"),
        (("ordinary", []), {}, "search needs at least one Search"),
        (("ordinary", "x"), {}, "search must be a Search or a sequence of Search"),
        (("ordinary", [orvanta.HighGrade(1, 1)]), {}, "search must be a Search or a sequence of Search"),
    ],
)
def test_construction_errors(args, kwargs, message):
    args = tuple(vario() if a == "V" else a for a in args)
    with pytest.raises(InvalidInput) as err:
        _Estimator(*args, **kwargs)
    assert str(err.value) == message


def test_construction_accepts_what_the_methods_read():
    _Estimator("nearest", Search(10))
    _Estimator("inverse_distance", Search(10), vario(), unrelated=1)
    _Estimator("ordinary", (Search(10), Search(20)), vario())
    _Estimator("ordinary", Search(10, target_slope=0.9), vario())
    _Estimator("block", Search(10), vario(), size=(10, 10))
    with pytest.raises(TypeError):
        _Estimator("block", Search(10), vario(), size="10")
    with pytest.raises(TypeError):
        _Estimator("block", Search(10), vario(), size=(10, 10), discretization=[2, 2, 2])
    with pytest.raises(OverflowError):
        _Estimator("universal", Search(10), vario(), degree=-1)
    with pytest.raises(TypeError, match="variogram"):
        _Estimator("ordinary", Search(10), Search(10))


def test_fit_and_predict_errors(data):
    xy, values, targets = data
    est = _Estimator("inverse_distance", Search(50))
    with pytest.raises(InvalidInput, match="^estimator is not fitted; call fit first$"):
        est.predict(targets)
    with pytest.raises(InvalidInput, match="^estimator is not fitted; call fit first$"):
        est.values
    assert est.fit(xy, values) is est
    with pytest.raises(InvalidInput, match=r"^values: expected 60 values, got 59$"):
        est.fit(xy, values[:-1])
    assert len(est.values) == 60
    with pytest.raises(InvalidInput, match="^error_variance must be >= 0$"):
        est.fit(xy, values, error_variance=-np.ones(60))
    with pytest.raises(InvalidInput, match="^error_variance needs a kriging method$"):
        est.fit(xy, values, error_variance=np.zeros(60))
    with pytest.raises(InvalidInput, match="^fitted without domains; predict takes none$"):
        est.predict(targets, domains="a")
    with pytest.raises(InvalidInput, match="^give one of domains or domain_column$"):
        est.predict(targets, domains="a", domain_column="d")
    with pytest.raises(TypeError, match="anisotropy"):
        est.predict(targets, anisotropy=3)


def test_domains_and_soft_boundaries(data):
    xy, values, targets = data
    labels = np.where(xy[:, 0] < 50, "a", "b")
    est = _Estimator("ordinary", global_search(), vario()).fit(xy, values, domains=labels)
    assert est._sample_domains[:3] == list(labels[:3])
    with pytest.raises(InvalidInput, match="^fitted with domains; predict needs domains too$"):
        est.predict(targets)
    t_labels = ["a"] * 10 + ["c"] * 15
    e = est.predict(targets, domains=t_labels)
    assert np.all(np.isfinite(e[:10])) and np.all(np.isnan(e[10:]))
    only_a = _Estimator("ordinary", global_search(), vario()).fit(xy[labels == "a"], values[labels == "a"])
    np.testing.assert_allclose(e[:10], only_a.predict(targets[:10]), atol=1e-12)
    np.testing.assert_allclose(est.predict(targets, domains="a"), only_a.predict(targets), atol=1e-12)
    # One label, a text or a number, stands for every sample.
    for one in ("a", np.int64(3)):
        alone = _Estimator("ordinary", global_search(), vario()).fit(xy, values, domains=one)
        each = _Estimator("ordinary", global_search(), vario()).fit(xy, values, domains=[one] * 60)
        assert alone._state() == each._state()

    soft = _Estimator("ordinary", global_search(soft={("a", "b"): 10}), vario())
    with pytest.raises(InvalidInput, match="^Search.soft needs domains at fit$"):
        soft.fit(xy, values)
    with pytest.raises(InvalidInput, match='^Search.soft names domain "b", which has no samples$'):
        soft.fit(xy, values, domains=["a"] * 60)
    soft.fit(xy, values, domains=labels)
    assert np.all(np.isfinite(soft.predict(targets, domains="a")))
    one = _Estimator("ordinary", global_search(soft={(1, 2): 10}), vario())
    with pytest.raises(InvalidInput, match=r'names domain 1, which'):
        one.fit(xy, values, domains=np.where(xy[:, 0] < 50, "1", "2"))


def test_copies_units_and_accessors(data):
    xy, values, targets = data
    est = _Estimator("block", Search(60, max_samples=8), vario(), size=(5, 5)).fit(xy, values)
    point = est._point_support()
    plain = _Estimator("ordinary", Search(60, max_samples=8), vario()).fit(xy, values)
    np.testing.assert_allclose(point.predict(targets), plain.predict(targets), atol=1e-12)
    wider = plain.with_search(global_search())
    np.testing.assert_allclose(wider.predict(targets),
                               _Estimator("ordinary", global_search(), vario()).fit(xy, values).predict(targets),
                               atol=1e-12)
    with pytest.raises(InvalidInput, match="needs domains at fit"):
        plain.with_search(Search(10, soft=5))
    assert _Estimator("ordinary", Search(10), vario()).with_search(Search(10, soft=5)) is not None
    assert plain._units == (None, None, None)
    plain._set_units("g/t", None, "m")
    assert plain._units == ("g/t", None, "m")
    plain._set_units(None, None, None)
    assert plain._units == (None, None, None)
    assert plain.variogram.nugget == NUGGET
    assert _Estimator("nearest", Search(10)).variogram is None
    assert plain._sample_domains is None


def test_block_kriging_averages_point_covariances(data):
    xy, values, targets = data
    # A block discretised by one node is the point at its centre.
    est = _Estimator("block", global_search(), vario(), size=(4, 4), discretization=(1, 1, 1)).fit(xy, values)
    plain = _Estimator("ordinary", global_search(), vario()).fit(xy, values)
    np.testing.assert_allclose(est.predict(targets), plain.predict(targets), atol=1e-9)


def test_diagnostics_table(data):
    if not hasattr(orvanta, "Table"):
        pytest.skip("the Table class is not in this build")
    xy, values, targets = data
    est = _Estimator("ordinary", Search(60, max_samples=8), vario()).fit(xy, values)
    far = np.vstack([targets, [[5000.0, 5000.0]]])
    table = est.predict(far, diagnostics=True, return_variance=True)
    assert table.column_names == [
        "value", "variance", "efficiency", "slope", "n_samples", "pass", "n_holes", "n_other_domain",
        "mean_distance", "negative_weight_sum", "lagrange", "support_variance", "estimate_variance",
        "max_samples_reached", "target_met"]
    e, s2 = est.predict(targets, return_variance=True)
    np.testing.assert_allclose(table["value"][:-1], e)
    assert np.all(np.isnan([table[c][-1] for c in table.column_names]))
    assert all(col.null_count == 0 for col in table.to_pyarrow().columns)
    assert table.units == {}
    sv = np.asarray(table["support_variance"])[:-1]
    np.testing.assert_allclose(table["efficiency"][:-1], (sv - s2) / sv)
    assert np.all(np.asarray(table["pass"])[:-1] == 1)
    assert np.all(np.isnan(table["target_met"]))


def slow_estimator():
    rng = np.random.default_rng(1)
    xy = rng.uniform(0, 1000, (3000, 2))
    est = _Estimator("ordinary", Search(200, max_samples=32), vario()).fit(xy, rng.normal(size=3000))
    targets = rng.uniform(0, 1000, (60000, 2))
    return est, xy, targets


def test_predict_releases_the_lock_and_refuses_a_concurrent_fit():
    est, xy, targets = slow_estimator()
    done = threading.Event()
    result = {}

    def run():
        result["e"] = est.predict(targets)
        done.set()

    worker = threading.Thread(target=run)
    worker.start()
    ticks, refused = 0, None
    while not done.is_set():
        ticks += 1
        if refused is None:
            try:
                est.fit(xy, np.zeros(len(xy)))
            except RuntimeError as err:
                refused = str(err)
        time.sleep(0.001)
    worker.join()
    assert refused == "Already borrowed"
    assert ticks > 5
    assert np.isfinite(result["e"]).mean() > 0.9


@pytest.mark.parametrize("degree", [0, 1, 2])
def test_dual_kriging_matches_gstools(data, degree):
    xy, values, targets = data
    model = gstools.Spherical(dim=2, var=SILL, len_scale=RANGE, nugget=NUGGET)
    drift = {0: None, 1: "linear", 2: "quadratic"}[degree]
    if drift is None:
        krige = gstools.krige.Ordinary(model, xy.T, values, exact=False)
    else:
        krige = gstools.krige.Universal(model, xy.T, values, drift, exact=False)
    dual = orvanta.DualKriging(vario(), degree=degree).fit(xy, values)
    np.testing.assert_allclose(dual.predict(targets), krige(targets.T, return_var=False), atol=1e-8)


def test_dual_kriging_states_and_units(data):
    xy, values, targets = data
    dual = orvanta.DualKriging(vario(), degree=2)
    with pytest.raises(InvalidInput, match="^DualKriging is not fitted; call fit first$"):
        dual.predict(targets)
    dual.fit(np.zeros((0, 2)), np.zeros(0))
    with pytest.raises(InvalidInput, match="^insufficient data: no samples$"):
        dual.predict(targets)
    from orvanta._units import UnitArray
    dual.fit(xy, UnitArray(values, "g/t"))
    out = dual.predict(targets)
    assert getattr(out, "unit", None) == "g/t"
    with pytest.raises(InvalidInput, match="values: expected"):
        dual.fit(xy, values[:-1])
    assert getattr(dual.predict(targets), "unit", None) == "g/t"
    assert getattr(dual.fit(xy, values).predict(targets), "unit", None) is None
    np.testing.assert_allclose(orvanta.DualKriging(vario(), degree=3).fit(xy, values).predict(targets),
                               dual.predict(targets), atol=1e-12)
    with pytest.raises(OverflowError):
        orvanta.DualKriging(vario(), degree=-1)
    with pytest.raises(TypeError, match="variogram"):
        orvanta.DualKriging("spherical")


def test_domain_labels_keep_their_kinds(data):
    xy, values, targets = data
    labels = [1, 1.0, "1", True] * 15
    est = _Estimator("nearest", Search(1e9)).fit(xy, values, domains=labels)
    got = est._sample_domains[:4]
    assert got == [1, 1, "1", True] and [type(v) for v in got] == [int, int, str, bool]
    e = est.predict(targets[:4], domains=[1.0, "1", True, "x"])
    assert np.all(np.isfinite(e[:3])) and np.isnan(e[3])
    with pytest.raises(InvalidInput, match="^argument 'domains': labels must be strings, finite numbers or booleans, not None$"):
        est.predict(targets[:2], domains=[1, None])
    with pytest.raises(InvalidInput, match="^domains: expected 4 values, got 1$"):
        est.predict(targets[:4], domains=[1])


@pytest.mark.skipif(not hasattr(__import__("os"), "sched_setaffinity"), reason="needs CPU affinity")
def test_results_do_not_depend_on_the_number_of_workers(tmp_path):
    import os
    import subprocess
    import sys

    script = tmp_path / "run.py"
    script.write_text(
        "import os, sys, numpy as np, orvanta as o\n"
        "os.sched_setaffinity(0, {int(c) for c in sys.argv[1].split(',')})\n"
        "rng = np.random.default_rng(4)\n"
        "xy = rng.uniform(0, 500, (2000, 3)); v = rng.normal(size=2000)\n"
        "vg = o.Variogram([o.Structure('spherical', 1.0, 80.0)], nugget=0.1)\n"
        "passes = o.Search.passes(o.Search(60, max_samples=12, min_samples=4, octant=True), (1, 2))\n"
        "est = o._Estimator('ordinary', passes, vg).fit(xy, v)\n"
        "e, s = est.predict(rng.uniform(0, 500, (4000, 3)), return_variance=True)\n"
        "c, cv = est.cross_validate()\n"
        "sys.stdout.write(np.concatenate([e, s, c, cv]).tobytes().hex())\n"
    )
    cpus = sorted(os.sched_getaffinity(0))
    runs = []
    for chosen in (cpus[:1], cpus[:8]):
        out = subprocess.run([sys.executable, str(script), ",".join(map(str, chosen))], capture_output=True,
                             text=True, check=True)
        runs.append(out.stdout)
    assert runs[0] == runs[1]


@pytest.mark.skipif(not hasattr(__import__("os"), "sched_setaffinity"), reason="needs CPU affinity")
def test_repeating_neighbour_sets_reuse_bit_for_bit(tmp_path):
    """A fine grid over sparse samples and a unique neighbourhood: targets in grid order share their
    neighbour sets, whose factorisations are reused. The same targets in a shuffled order meet other
    predecessors (reuse far rarer); the results agree bit for bit, and on 1 and 8 threads."""
    import os
    import subprocess
    import sys

    script = tmp_path / "run.py"
    script.write_text(
        "import os, sys, numpy as np, orvanta as o\n"
        "os.sched_setaffinity(0, {int(c) for c in sys.argv[1].split(',')})\n"
        "rng = np.random.default_rng(9)\n"
        "xyz = rng.uniform(0, 100, (40, 3)); xyz[:, 2] /= 5; v = np.sin(xyz[:, 0] / 15) + rng.normal(0, .1, 40)\n"
        "g = np.stack(np.meshgrid(np.arange(1, 100, 2.0), np.arange(1, 100, 2.0), [5.0, 15.0], indexing='ij'), -1)\n"
        "t = g.reshape(-1, 3)\n"
        "shuffle = rng.permutation(len(t)); back = np.argsort(shuffle)\n"
        "vg = o.Variogram([o.Structure('spherical', 0.9, 60.0)], nugget=0.1)\n"
        "out = []\n"
        "for method, kw in (('ordinary', {}), ('simple', {'mean': 0.3}), ('universal', {'degree': 1}),\n"
        "                   ('block', {'size': (2.0, 2.0, 10.0), 'discretization': (2, 2, 2)})):\n"
        "    for search in (o.Search(1e6, max_samples=8), o.Search(1e6, max_samples=40)):\n"
        "        est = o._Estimator(method, search, vg, **kw).fit(xyz, v)\n"
        "        e, s = est.predict(t, return_variance=True)\n"
        "        es, ss = est.predict(t[shuffle], return_variance=True)\n"
        "        assert np.array_equal(e, es[back]) and np.array_equal(s, ss[back]), method\n"
        "        assert np.all(np.isfinite(e)) and np.all(s > 0)\n"
        "        out += [e, s]\n"
        "sys.stdout.write(np.concatenate(out).tobytes().hex())\n"
    )
    cpus = sorted(os.sched_getaffinity(0))
    runs = []
    for chosen in (cpus[:1], cpus[:8]):
        out = subprocess.run([sys.executable, str(script), ",".join(map(str, chosen))], capture_output=True,
                             text=True, check=True)
        runs.append(out.stdout)
    assert runs[0] and runs[0] == runs[1]


def test_containers_columns_and_external_drift(data):
    xy, values, targets = data
    xyz = np.column_stack([xy, np.zeros(len(xy))])
    depth = xy[:, 1] * 0.1
    samples = orvanta.PointSet(xyz, {"au": values, "depth": depth, "dom": np.where(xy[:, 0] < 50, "a", "b")})
    tz = np.column_stack([targets, np.zeros(len(targets))])
    target_set = orvanta.PointSet(tz, {"depth": targets[:, 1] * 0.1, "dom": ["a"] * len(targets)})

    by_name = _Estimator("ordinary", global_search(), vario()).fit(samples, "au")
    np.testing.assert_allclose(by_name.predict(target_set),
                               _Estimator("ordinary", global_search(), vario()).fit(xy, values).predict(targets),
                               atol=1e-12)
    with pytest.raises(InvalidInput, match='^values names column "au"; that needs a container$'):
        by_name.fit(xy, "au")
    with pytest.raises(orvanta.MissingColumn):
        by_name.fit(samples, "ag")

    dom = _Estimator("ordinary", global_search(), vario()).fit(samples, "au", domain_column="dom")
    np.testing.assert_allclose(dom.predict(target_set, domain_column="dom"), dom.predict(tz, domains="a"))

    # A drift that is linear in y: external-drift kriging equals universal kriging with a linear drift
    # in y only, which gstools computes with the same covariate as an external drift.
    ed = _Estimator("external_drift", global_search(), vario(), drift="depth").fit(samples, "au")
    model = gstools.Spherical(dim=2, var=SILL, len_scale=RANGE, nugget=NUGGET)
    ext = gstools.krige.ExtDrift(model, xy.T, values, depth, exact=False)
    np.testing.assert_allclose(ed.predict(target_set), ext(targets.T, ext_drift=targets[:, 1] * 0.1, return_var=False),
                               atol=1e-8)
    with pytest.raises(InvalidInput, match='^drift names column "depth"; that needs a container$'):
        ed.predict(tz)
    with pytest.raises(InvalidInput, match="^cross-validation is not yet supported for external-drift kriging$"):
        _Estimator("external_drift", global_search(), vario(), drift="depth").cross_validate()


def test_calibrated_search_reports_target_met(data):
    xy, values, targets = data
    est = _Estimator("ordinary", Search(60, max_samples=12, min_samples=2, target_efficiency=0.2), vario())
    table = est.fit(xy, values).predict(targets, diagnostics=True)
    met = np.asarray(table["target_met"])
    assert set(np.unique(met)) <= {0.0, 1.0}
    used = np.asarray(table["n_samples"])
    assert np.all(used[met == 1] <= 12) and np.all(used >= 2)
    assert np.all(np.asarray(table["efficiency"])[met == 1] >= 0.2 - 1e-12)


def test_unique_neighbourhood_estimates_match_the_diagnostics(data):
    # Without diagnostics no neighbourhood statistics are gathered; the estimates stay the same bits.
    if not hasattr(orvanta, "Table"):
        pytest.skip("the Table class is not in this build")
    xy, values, targets = data
    est = _Estimator("ordinary", global_search(), vario()).fit(xy, values)
    e, s2 = est.predict(targets, return_variance=True)
    table = est.predict(targets, diagnostics=True)
    np.testing.assert_array_equal(table["value"], e)
    np.testing.assert_array_equal(table["variance"], s2)
    assert np.all(np.asarray(table["n_samples"]) == len(xy))
    d = np.sqrt(((targets[:, None, :] - xy[None, :, :]) ** 2).sum(axis=2)).mean(axis=1)
    np.testing.assert_allclose(table["mean_distance"], d, rtol=1e-12)
    assert np.all(np.asarray(table["max_samples_reached"]) == 0)


def test_results_do_not_depend_on_how_the_targets_are_taken():
    """Past a run's chunk of targets, across two passes, from a BlockModel (its centres worked out a
    chunk at a time) and from its centres as an array: the bits of runs over slices of the targets."""
    rng = np.random.default_rng(11)
    xyz = rng.uniform(0, 1000, (1500, 3))
    xyz[:, 2] /= 10
    v = np.sin(xyz[:, 0] / 120) + rng.normal(0, 0.2, len(xyz))
    passes = Search.passes(Search(25.0, max_samples=10, min_samples=3), (1, 2))
    est = _Estimator("ordinary", passes, vario()).fit(xyz, v)
    model = orvanta.BlockModel((-150, 0, 0), (5.0, 5.0, 20.0), (200, 200, 5))
    centres = np.asarray(model.coords)
    whole = est.predict(model, diagnostics=True)
    step = 30_000
    parts = [est.predict(centres[i:i + step], diagnostics=True) for i in range(0, len(centres), step)]
    for name in ("value", "variance", "pass", "n_samples", "mean_distance"):
        got = np.asarray(whole[name])
        want = np.concatenate([np.asarray(p[name]) for p in parts])
        assert got.tobytes() == want.tobytes(), name
    passes_used = np.asarray(whole["pass"])
    assert (passes_used == 1).sum() > 1000 and (passes_used == 2).sum() > 1000 and np.isnan(passes_used).sum() > 0
    e, s = est.predict(centres, return_variance=True)
    assert e.tobytes() == np.asarray(whole["value"]).tobytes()
    assert s.tobytes() == np.asarray(whole["variance"]).tobytes()


_PREDICT_PEAK = r"""
import sys, numpy as np, orvanta as o
rng = np.random.default_rng(2)
xyz = rng.uniform(0, 1000, (3000, 3)); xyz[:, 2] /= 10
v = np.sin(xyz[:, 0] / 120) + rng.normal(0, 0.2, len(xyz))
vg = o.Variogram([o.Structure("spherical", 1.0, 150.0)], nugget=0.1)
est = o._Estimator("ordinary", o.Search(80.0, max_samples=8), vg).fit(xyz, v)
model = o.BlockModel((0, 0, 0), (10.0, 10.0, 1.0), (100, 100, 100))
est.predict(o.BlockModel((0, 0, 0), (10.0, 10.0, 10.0), (10, 10, 10)), diagnostics=True)  # workers started
for kw in ({}, {"diagnostics": True}):
    base = start()
    out = est.predict(model, **kw)
    print(grown(base))
    del out
"""


@_peak.measured
def test_predict_peak_memory_follows_the_output():
    estimates, table = _peak.run(_PREDICT_PEAK)
    n = 1_000_000
    # The output is 8 bytes a target for the estimates and 120 for the fifteen diagnostics columns; the
    # rest is a working set of a few tens of MB whatever the number of targets.
    assert estimates < 8 * n + 80e6
    assert table < 120 * n + 100e6
