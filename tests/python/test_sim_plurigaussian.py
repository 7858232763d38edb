"""Plurigaussian: rules, latent variograms, fit, simulate and the persisted state."""

import json
import math
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy import stats

import orvanta as o
from orvanta.errors import InvalidInput


def vario(rng=20.0, sill=1.0, model="spherical"):
    return o.Variogram([o.Structure(model, sill, rng)])


def regions_of(p):
    return [(r["facies"], [[float(b) for b in pair] for pair in r["bounds"]])
            for r in json.loads(p._state()[0])["rule"]["regions"]]


def samples(n=40, k=3, seed=1):
    rng = np.random.default_rng(seed)
    return np.round(rng.uniform(0, 50, (n, 2)), 2), np.arange(n) % k


# ---------------------------------------------------------------- construction

def test_default_rule_orders_the_facies_along_the_first_field():
    p = o.Plurigaussian(vario(), proportions=[0.2, 0.5, 0.3])
    q = stats.norm.ppf
    got = regions_of(p)
    assert [f for f, _ in got] == [0, 1, 2]
    np.testing.assert_allclose([b[0] for _, b in got],
                               [[-math.inf, q(0.2)], [q(0.2), q(0.7)], [q(0.7), math.inf]], rtol=1e-8)
    # Only their shares matter.
    assert regions_of(o.Plurigaussian(vario(), proportions=[2, 2])) == \
        regions_of(o.Plurigaussian(vario(), proportions=[0.5, 0.5]))


def test_rule_tree_sets_one_facies_apart_on_the_first_field():
    p = o.Plurigaussian([vario(), vario(10.0)], proportions=[1, 1, 1, 1, 1], rule=(0, [4, (1, [0, 1, 2, 3])]))
    q = stats.norm.ppf
    got = dict(regions_of(p))
    np.testing.assert_allclose(got[4], [[-math.inf, q(0.2)], [-math.inf, math.inf]], rtol=1e-8)
    for f in range(4):
        np.testing.assert_allclose(got[f], [[q(0.2), math.inf], [q(f / 4), q((f + 1) / 4)]], rtol=1e-8)
    assert json.loads(p._state()[0])["hierarchy"] == {
        "Split": {"field": 0, "children": [{"Facies": 4}, {"Split": {"field": 1, "children": [
            {"Facies": 0}, {"Facies": 1}, {"Facies": 2}, {"Facies": 3}]}}]}}


def _deep_rule(depth):
    rule = 0
    for _ in range(depth - 1):
        rule = (0, [rule])
    return rule


@pytest.mark.parametrize("variograms, kw, text", [
    ([], {"proportions": [1, 1]}, "give at least one variogram"),
    (vario(), {"proportions": []}, "proportions must be finite and non-negative"),
    (vario(), {"proportions": [1, math.nan]}, "proportions must be finite and non-negative"),
    (vario(), {"proportions": [0, 0]}, "proportions must not all be zero"),
    (vario(), {}, "give proportions, with an optional rule, or regions"),
    (vario(), {"rule": 0}, "give proportions, with an optional rule, or regions"),
    (vario(), {"proportions": [1], "regions": [([(0, 1)], 0)]}, "give proportions, with an optional rule, or regions"),
    (vario(), {"proportions": [1, 1], "rule": [0, [1, 2]]}, r"rule entries are facies or \(field, \[children\]\)"),
    (vario(), {"proportions": [1, 1], "rule": (0, [-1, 1])}, r"rule entries are facies or \(field, \[children\]\)"),
    (vario(), {"proportions": [1, 1], "rule": (0, "ab")}, r"rule entries are facies or \(field, \[children\]\)"),
    (vario(), {"proportions": [1, 1], "rule": (0, [0, 0, 1])}, "invalid parameters: facies 0 appears twice in the rule"),
    (vario(), {"proportions": [1, 1, 1], "rule": (0, [0, 1])}, "invalid parameters: the rule must hold every facies once"),
    (vario(), {"proportions": [1, 1], "rule": (0, [0, 1, (0, [])])}, "invalid parameters: a split needs children"),
    (vario(), {"proportions": [1, 1], "rule": (0, [0, 5])}, "invalid parameters: facies 5 has no proportion"),
    (vario(), {"proportions": [1] * 5, "rule": (0, [4, (1, [0, 1, 2, 3])])},
     "invalid parameters: the rule splits field 1 of 1"),
    (vario(), {"proportions": [1], "rule": _deep_rule(44)}, "the rule is nested deeper than 43 levels"),
    (vario(), {"regions": []}, "the rule has no regions"),
    (vario(), {"regions": [([(0, 1), (0, 1)], 0)]}, "the rule thresholds 2 fields but 1 variograms were given"),
    (vario(), {"regions": [([(math.nan, 1.0)], 0), ([(1.0, math.inf)], 1)]},
     "region 0 has a NaN bound"),
    (vario(sill=0.0), {"proportions": [1, 1]}, "latent variogram 0 needs a finite positive sill"),
    ([vario(), vario(model="power")], {"proportions": [1, 1]}, "latent variogram 1 needs a finite positive sill"),
])
def test_constructor_refusals(variograms, kw, text):
    with pytest.raises(InvalidInput, match=f"^{text}$"):
        o.Plurigaussian(variograms, **kw)


def test_argument_conversion_errors_name_their_argument():
    for kw, name in [({"proportions": "ab"}, "Can't extract `str` to `Vec`"),
                     ({"regions": [([(0, 1)], -1)]}, "regions"),
                     ({"regions": [[[(0, 1)], 0]]}, "regions"),
                     ({"regions": [("ab", 0)]}, "Can't extract `str` to `Vec`")]:
        with pytest.raises((TypeError, OverflowError), match=name):
            o.Plurigaussian(vario(), **kw)
    with pytest.raises(TypeError, match="variograms"):
        o.Plurigaussian([vario(), 2.0], proportions=[1, 1])


def test_regions_give_one_facies_past_the_largest_code():
    p = o.Plurigaussian(vario(), regions=[([(-math.inf, 0.0)], 0), ([(0.0, math.inf)], 2)])
    assert p.indicator_variograms([1.0, 2.0]).shape == (3, 2)
    assert p.indicator_variograms([]).shape == (3, 0)
    assert json.loads(p._state()[0])["hierarchy"] is None


# ---------------------------------------------------------------- latent variograms

def test_indicator_variograms_match_sheppards_formula():
    # Two facies split at 0 on one unit-sill field: the indicator semivariogram is 1/4 - asin(rho) / (2 pi).
    p = o.Plurigaussian(vario(20.0), proportions=[1, 1])
    lags = np.array([0.0, 3.0, -3.0, 10.0, 19.0, 25.0])
    h = np.abs(lags) / 20.0
    rho = np.where(h < 1, 1 - (1.5 * h - 0.5 * h ** 3), 0.0)
    expected = 0.25 - np.arcsin(rho) / (2 * math.pi)
    got = p.indicator_variograms(lags)
    assert got.shape == (2, 6)
    np.testing.assert_allclose(got[0], expected, atol=1e-8)
    np.testing.assert_allclose(got[1], expected, atol=1e-8)
    with pytest.raises(InvalidInput, match="^lags must be finite; drop missing values first$"):
        p.indicator_variograms([1.0, math.nan])


def test_variograms_getter_gives_models_without_units():
    v = o.Variogram([o.Structure("exponential", 2.0, 15.0)], nugget=0.5)
    got = o.Plurigaussian([v, vario()], proportions=[1, 1]).variograms
    assert len(got) == 2 and repr(got[0]) == repr(o.Variogram([o.Structure("exponential", 2.0, 15.0)], nugget=0.5))


def _indicator_experimentals(true_range, thresholds_p):
    # Independent transects of a unit Gaussian field with a spherical covariance, truncated at the rule's
    # thresholds; their facies indicators give the experimental semivariograms.
    rng = np.random.default_rng(11)
    x = np.arange(120.0)
    h = np.abs(x[:, None] - x[None, :]) / true_range
    cov = np.where(h < 1, 1 - (1.5 * h - 0.5 * h ** 3), 0.0)
    chol = np.linalg.cholesky(cov + 1e-9 * np.eye(len(x)))
    cuts = stats.norm.ppf(np.cumsum(thresholds_p)[:-1])
    coords, facies = [], []
    for line in range(40):
        y = chol @ rng.standard_normal(len(x))
        coords.append(np.column_stack([x, np.full(len(x), 1000.0 * line)]))
        facies.append(np.searchsorted(cuts, y))
    coords, facies = np.vstack(coords), np.concatenate(facies)
    return [o.experimental_variogram(coords, (facies == k).astype(float), 2.0, 40.0) for k in range(len(thresholds_p))]


def test_fit_variograms_recovers_the_latent_range():
    props = [0.3, 0.4, 0.3]
    exp = _indicator_experimentals(20.0, props)
    p = o.Plurigaussian(vario(6.0), proportions=props)
    assert p.fit_variograms(exp) is p
    fitted_range = json.loads(p._state()[0])["variograms"][0]["structures"][0]["range"]
    assert abs(fitted_range - 20.0) < 3.0
    # Skipping facies keeps the fit on the others.
    q = o.Plurigaussian(vario(6.0), proportions=props).fit_variograms([exp[0], None, None])
    assert abs(json.loads(q._state()[0])["variograms"][0]["structures"][0]["range"] - 20.0) < 4.0


def test_fit_variograms_refusals():
    p = o.Plurigaussian(vario(), proportions=[1, 1, 1])
    before = p._state()
    with pytest.raises(InvalidInput, match=r"^give one experimental variogram per facies \(3\)$"):
        p.fit_variograms([None, None])
    with pytest.raises(InvalidInput, match="^insufficient data: no experimental indicator semivariogram to fit$"):
        p.fit_variograms([None, None, None])
    with pytest.raises(TypeError, match="experimental"):
        p.fit_variograms([None, 1.0, None])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        p.fit_variograms("abc")
    assert p._state() == before


# ---------------------------------------------------------------- fit and simulate

def test_local_proportions_need_a_rule_built_from_proportions():
    xy, c = samples()
    p = o.Plurigaussian(vario(), regions=[([(-math.inf, 0.0)], 0), ([(0.0, math.inf)], 1)])
    with pytest.raises(InvalidInput, match="^local proportions need a rule built from proportions$"):
        p.fit(xy, c % 2, proportions=np.ones((40, 2)))
    with pytest.raises(InvalidInput, match="^categories: expected 40 values, got 39$"):
        p.fit(xy, c[:39] % 2)
    with pytest.raises(InvalidInput, match="^simulator is not fitted; call fit first$"):
        p.simulate([[1.0, 1.0]])
    with pytest.raises(InvalidInput, match=r"^proportions must have shape \(n, 3\)$"):
        o.Plurigaussian(vario(), proportions=[1, 1, 1]).fit(xy, c, proportions=np.ones((40, 2)))
    # Regions of facies 0 and 2 make three facies: code 1 has no region but is a facies, code 3 is none.
    gap = o.Plurigaussian(vario(), regions=[([(-math.inf, 0.0)], 0), ([(0.0, math.inf)], 2)])
    gap.fit([[0.0, 0.0], [9.0, 9.0]], [1, 2])
    assert o.Plurigaussian._from_state(*gap._state())._state() == gap._state()
    with pytest.raises(InvalidInput, match="^categories must be below 3, the facies of the rule$"):
        gap.fit([[0.0, 0.0], [9.0, 9.0]], [1, 3])


def test_simulate_reproduces_the_global_proportions_and_honours_the_data():
    props = np.array([0.2, 0.5, 0.3])
    rng = np.random.default_rng(5)
    xy = rng.uniform(0, 400, (30, 2))
    c = rng.choice(3, size=30, p=props)
    p = o.Plurigaussian([vario(25.0)], proportions=props).fit(xy, c)
    gx, gy = np.meshgrid(np.arange(0, 400, 8.0), np.arange(0, 400, 8.0))
    targets = np.column_stack([np.concatenate([gx.ravel(), xy[:4, 0]]), np.concatenate([gy.ravel(), xy[:4, 1]])])
    summ = p.simulate(targets, n=30, seed=9, keep=[0, 1])
    share = np.asarray(summ.proportions).mean(axis=0)
    assert np.abs(share - props).max() < 0.03
    real = np.asarray(summ.realizations)
    assert (real[:, -4:] == c[:4]).all()


def test_simulate_with_local_proportions_follows_them():
    # Two samples on the targets' line, 120 and 130 beyond its ends: more than ten ranges away, yet a small grid.
    xy = np.array([[380.0, 800.0], [1620.0, 800.0]])
    p = o.Plurigaussian([vario(10.0)], proportions=[1, 1]).fit(xy, [0, 1], proportions=[[1, 1], [1, 1]])
    targets = np.column_stack([np.arange(500.0, 1500.0, 10.0), np.full(100, 800.0)])
    with pytest.raises(InvalidInput, match="^give local proportions at both fit and simulate, or at neither$"):
        p.simulate(targets, n=2)
    summ = p.simulate(targets, n=40, seed=2, proportions=np.tile([3.0, 1.0], (100, 1)))
    assert abs(np.asarray(summ.probabilities)[:, 0].mean() - 0.75) < 0.03


def test_simulate_run_refusals():
    xy, c = samples()
    p = o.Plurigaussian(vario(), proportions=[1, 1, 1]).fit(xy, c)
    with pytest.raises(InvalidInput, match="^invalid parameters: need at least one realization$"):
        p.simulate([[1.0, 1.0]], n=0)
    with pytest.raises(InvalidInput, match="^a summary of 2000000000000 realizations of 3 categories needs"):
        p.simulate(np.zeros((10, 2)), n=2 * 10**12, keep=True)
    with pytest.raises(InvalidInput, match="^insufficient data: no conditioning data$"):
        o.Plurigaussian(vario(), proportions=[1, 1]).fit(np.zeros((0, 2)), []).simulate([[1.0, 1.0]], n=1)
    model = o.BlockModel((100, 100, -0.5), (10, 10, 1), (1, 1, 1))
    with pytest.raises(InvalidInput, match="^invalid parameters: block row 0 holds no node$"):
        p.simulate([[1.0, 1.0]], n=1, blocks=model)


def test_one_sample_far_away_is_refused_before_the_bands_are_built():
    # Bands with a step of range / 50 over a box a billion metres wide: terabytes per realization.
    xy, c = samples(n=24)
    xy[0] = (-1e9, 0.0)
    p = o.Plurigaussian([vario(40.0), vario(40.0)], proportions=[1, 1, 1], rule=(0, [0, (1, [1, 2])])).fit(xy, c)
    with pytest.raises(InvalidInput, match=r"^invalid parameters: turning bands with a step of 0\.8 over this box need "
                                           r"about [0-9.]+ GB for [0-9]+ realizations of 300 bands, above the [0-9.]+ GB "
                                           r"budget; keep the data near the targets, or give latent variograms of "
                                           r"longer range$"):
        p.simulate(np.array([[10.0, 10.0], [40.0, 30.0]]), n=3)


# ---------------------------------------------------------------- persistence

def test_parquet_round_trip_keeps_the_rule_and_local_proportions(tmp_path):
    xy, c = samples()
    rows = np.random.default_rng(3).uniform(0.1, 1.0, (40, 3))
    p = o.Plurigaussian([vario(), vario(8.0)], proportions=[1, 2, 3], rule=(0, [0, (1, [1, 2])])).fit(
        xy, c, holes=np.arange(40) // 4, proportions=rows)
    p.to_parquet(tmp_path / "pgs.parquet")
    back = o.Plurigaussian.from_parquet(tmp_path / "pgs.parquet")
    assert back._state() == p._state()
    cols = dict(back._state()[1])
    assert list(cols) == ["x", "y", "z", "category", "proportion_0", "proportion_1", "proportion_2"]
    np.testing.assert_array_equal(np.array([cols[f"proportion_{j}"] for j in range(3)]).T, rows)
    regions = o.Plurigaussian(vario(), regions=[([(-math.inf, 0.0)], 0), ([(0.0, math.inf)], 1)])
    assert o.Plurigaussian._from_state(*regions._state())._state() == regions._state()


def _restore(p, edit_meta=None, edit_cols=None):
    meta, cols = p._state()
    meta = json.loads(meta)
    if edit_meta:
        edit_meta(meta)
    cols = dict(cols) if cols is not None else None
    if edit_cols:
        edit_cols(cols)
    return o.Plurigaussian._from_state(json.dumps(meta), None if cols is None else list(cols.items()))


def _fitted_with_rows():
    xy, c = samples()
    return o.Plurigaussian(vario(), proportions=[1, 1, 1]).fit(xy, c, proportions=np.ones((40, 3)))


@pytest.mark.parametrize("edit_meta, edit_cols, text", [
    (None, lambda c: c.__setitem__("proportion_0", [None] + c["proportion_0"][1:]), "null in column proportion_0"),
    (None, lambda c: c.__setitem__("proportion_1", [None] * 40), "null in column proportion_1"),
    (None, lambda c: c.pop("proportion_2"), "missing column proportion_2"),
    (None, lambda c: c.__setitem__("proportion_1", [math.inf] * 40), "proportions must be finite and non-negative"),
    (None, lambda c: c.__setitem__("category", [3.0] + c["category"][1:]), "category out of range"),
    (lambda m: m.__setitem__("hierarchy", None), None, "local proportions need a rule built from proportions"),
    (lambda m: m["rule"]["regions"][0]["bounds"][0].__setitem__(1, "NaN"), None, "region 0 has a NaN bound"),
    (lambda m: m.__setitem__("variograms", []), None, "give at least one variogram"),
    (lambda m: m["rule"].__setitem__("regions", []), None, "the rule has no regions"),
    (lambda m: m.__setitem__("hierarchy", {"Split": {"field": 0, "children": [{"Facies": 0}, {"Facies": 0}]}}),
     None, "invalid parameters: facies 0 appears twice in the rule"),
])
def test_restored_states_are_checked(edit_meta, edit_cols, text):
    with pytest.raises(InvalidInput, match=f"^{text}"):
        _restore(_fitted_with_rows(), edit_meta, edit_cols)


def test_the_deepest_rule_taken_is_read_back(tmp_path):
    p = o.Plurigaussian(vario(), proportions=[1], rule=_deep_rule(43)).fit([[0.0, 0.0]], [0])
    assert o.Plurigaussian._from_state(*p._state())._state() == p._state()
    p.to_parquet(tmp_path / "deep.parquet")
    assert o.Plurigaussian.from_parquet(tmp_path / "deep.parquet")._state() == p._state()


def test_all_null_proportions_restore_as_absent_and_deep_rules_are_refused():
    def blank(c):
        for j in range(3):
            c[f"proportion_{j}"] = [None] * 40

    back = _restore(_fitted_with_rows(), None, blank)
    assert "proportion_0" not in dict(back._state()[1])
    deep = {"Facies": 0}
    for _ in range(300):
        deep = {"Split": {"field": 0, "children": [deep]}}
    # The JSON reader's own nesting limit meets such a state before the rule reader's does.
    with pytest.raises(InvalidInput, match="nested deeper than"):
        _restore(o.Plurigaussian(vario(), proportions=[1]), lambda m: m.__setitem__("hierarchy", deep))


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset")
def test_summary_is_bitwise_the_same_on_one_core_and_on_all():
    code = textwrap.dedent(
        """
        import hashlib, numpy as np, orvanta as o
        rng = np.random.default_rng(6)
        xy = rng.uniform(0, 60, (25, 2))
        v = [o.Variogram([o.Structure("spherical", 1.0, r)]) for r in (15.0, 25.0)]
        p = o.Plurigaussian(v, proportions=[0.3, 0.3, 0.4], rule=(0, [2, (1, [0, 1])]))
        p.fit(xy, rng.integers(0, 3, 25), proportions=rng.uniform(0.1, 1.0, (25, 3)))
        m = p.simulate(rng.uniform(0, 60, (300, 2)), n=11, seed=8, keep=True,
                       proportions=rng.uniform(0.1, 1.0, (300, 3)))
        h = hashlib.sha256()
        for a in (m.probabilities, m.most_likely, m.entropy, m.proportions, m.realizations):
            h.update(np.ascontiguousarray(a).tobytes())
        print(h.hexdigest())
        """
    )
    runs = [subprocess.run(prefix + [sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
            for prefix in (["taskset", "-c", "0"], [])]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64
