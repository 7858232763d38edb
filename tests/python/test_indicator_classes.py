import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import orvanta
from orvanta import (CategoricalIndicatorKriging, Categories, InvalidInput, MultigaussianKriging,
                     MultipleIndicatorKriging, Search, Structure, Variogram)
from orvanta._units import UnitArray

gstools = pytest.importorskip("gstools")
pykrige_ok = pytest.importorskip("pykrige.ok")
norm = pytest.importorskip("scipy.stats").norm

SILL, RANGE, NUGGET = 1.0, 40.0, 0.1


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    xy = rng.uniform(0, 100, (50, 2))
    values = np.exp(np.sin(xy[:, 0] / 15) + 0.4 * rng.normal(size=50))
    targets = rng.uniform(0, 100, (20, 2))
    return xy, values, targets


def vario(sill=SILL):
    return Variogram([Structure("spherical", sill, RANGE)], nugget=NUGGET)


def global_search():
    return Search(1e9, max_samples=1000)


def pykrige_indicator(xy, indicator, targets):
    ok = pykrige_ok.OrdinaryKriging(
        xy[:, 0], xy[:, 1], indicator, variogram_model="spherical",
        variogram_parameters={"sill": SILL + NUGGET, "range": RANGE, "nugget": NUGGET}, exact_values=False)
    return ok.execute("points", targets[:, 0], targets[:, 1])[0]


def order_corrected(raw):
    """Clipped, then the mean of the upward and downward monotone passes, per row."""
    clipped = np.clip(raw, 0, 1)
    up = np.maximum.accumulate(clipped, axis=1)
    down = np.minimum.accumulate(clipped[:, ::-1], axis=1)[:, ::-1]
    return (up + down) / 2


def test_mik_matches_ordinary_kriging_of_the_indicators(data):
    xy, values, targets = data
    thresholds = list(np.quantile(values, [0.25, 0.5, 0.75]))
    raw = np.column_stack([pykrige_indicator(xy, (values <= t) * 1.0, targets) for t in thresholds])
    for variograms in (vario(), [vario()] * 3):
        mik = MultipleIndicatorKriging(variograms, global_search(), thresholds)
        assert mik.fit(xy, values) is None
        s = mik.predict(targets)
        np.testing.assert_allclose(s.cdf, order_corrected(raw), atol=1e-9)
        np.testing.assert_allclose(s.correction, np.abs(order_corrected(raw) - raw).sum(axis=1), atol=1e-9)
    assert s.thresholds == thresholds and mik.thresholds == thresholds
    assert s.probability_above.shape == (20, 0) and s.quantile_values.shape == (20, 0) and s.diagnostics is None


def test_categorical_matches_ordinary_kriging_of_the_indicators(data):
    xy, values, targets = data
    codes = np.digitize(values, np.quantile(values, [0.3, 0.7]))
    raw = np.column_stack([pykrige_indicator(xy, (codes == k) * 1.0, targets) for k in range(3)])
    clipped = np.clip(raw, 0, 1)
    expected = clipped / clipped.sum(axis=1, keepdims=True)
    s = CategoricalIndicatorKriging(vario(), global_search()).fit(xy, codes).predict(targets)
    np.testing.assert_allclose(s.probabilities, expected, atol=1e-9)
    np.testing.assert_allclose(s.correction, np.abs(expected - raw).sum(axis=1), atol=1e-9)
    np.testing.assert_array_equal(s.most_likely, np.argmax(expected, axis=1))
    plogp = np.where(expected > 0, expected * np.log(np.where(expected > 0, expected, 1)), 0)
    np.testing.assert_allclose(s.entropy, -plogp.sum(axis=1) / np.log(3), atol=1e-9)
    np.testing.assert_allclose(s.proportions, np.bincount(codes) / len(codes), atol=1e-15)


def test_global_proportions_of_equal_huge_weights_are_those_of_no_weights(data):
    xy, values, targets = data
    thresholds = list(np.quantile(values, [0.25, 0.5, 0.75]))
    codes = np.digitize(values, np.quantile(values, [0.3, 0.7]))

    def indicator(w):
        mik = MultipleIndicatorKriging(vario(), Search(30, max_samples=8), thresholds)
        mik.fit(xy, values, weights=w)
        return mik.predict(targets).cdf

    def categorical(w):
        cik = CategoricalIndicatorKriging(vario(), Search(30, max_samples=8), simple=True)
        return cik.fit(xy, codes, weights=w).predict(targets).probabilities

    for predicted in (indicator, categorical):
        plain = predicted(None)
        for w in (2.0**1000, 1e308):  # their total is past the float range
            np.testing.assert_allclose(predicted(np.full(50, w)), plain, rtol=1e-12, atol=1e-15)


def test_multigaussian_matches_simple_kriging_of_the_scores(data):
    xy, values, targets = data
    scores = orvanta.NormalScore().fit(values).transform(values)
    krige = gstools.krige.Simple(gstools.Spherical(dim=2, var=SILL, len_scale=RANGE, nugget=NUGGET), xy.T,
                                 scores, mean=0.0, exact=False)
    m, s2 = krige(targets.T, return_var=True)
    cutoffs = values[[3, 17, 31]]
    summary = MultigaussianKriging(vario(), global_search()).fit(xy, values).predict(targets, cutoffs=cutoffs)
    expected = 1 - norm.cdf((scores[[3, 17, 31]][None, :] - m[:, None]) / np.sqrt(s2)[:, None])
    np.testing.assert_allclose(summary.probability_above, expected, atol=1e-9)
    assert summary.thresholds == [] and summary.cdf.shape == (20, 0)
    np.testing.assert_array_equal(summary.correction, 0.0)


def test_summary_repr_units_and_diagnostics(data):
    xy, values, targets = data
    mik = MultipleIndicatorKriging(vario(), Search(30.0, min_samples=3), [0.5, 1.0])
    mik.fit(xy, UnitArray(values, "g/t"))
    far = np.vstack([targets[:2], [[1e6, 1e6]]])
    s = mik.predict(far, cutoffs=["1500 mg/t"], quantiles=[0.1, 0.5], diagnostics=True)
    assert repr(mik.predict(far)) == "IndicatorSummary(targets=3, thresholds=[0.5, 1.0], cutoffs=[], quantiles=[])"
    assert s.cutoffs == [1.5] and s.quantiles == [0.1, 0.5]
    assert s.variance.unit == "(g/t)^2" and s.std.unit == "g/t" and s.mean.unit == "g/t"
    assert s.quantile_values.unit == "g/t" and s.mean_above.unit == "g/t"
    assert not hasattr(s.cdf, "unit") and not hasattr(s.probability_above, "unit")
    assert np.all(np.isnan(s.cdf[2])) and np.isnan(s.mean[2]) and np.isnan(s.quantile_values[2]).all()
    np.testing.assert_allclose(s.std ** 2, s.variance, rtol=1e-12)
    table = s.diagnostics
    assert table.column_names == ["n_samples", "pass", "n_holes", "mean_distance", "max_samples_reached", "correction",
                             "n_order_violations"]
    import pyarrow as pa
    arrow = table.to_pyarrow()
    assert arrow.column("pass").null_count == 1 and arrow.column("correction").null_count == 1
    assert arrow.column("pass").to_pylist()[:2] == [1.0, 1.0]
    # A failed refit keeps the unit and samples of the last good one.
    with pytest.raises(InvalidInput, match="^values: expected 50 values, got 49$"):
        mik.fit(xy, values[:-1])
    assert mik.predict(targets[:1]).variance.unit == "(g/t)^2"
    mik.fit(xy, values)
    assert not hasattr(mik.predict(targets[:1]).mean, "unit")


def test_categorical_codes_schemes_and_summary(data):
    xy, values, targets = data
    three = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])
    cik = CategoricalIndicatorKriging(vario(), global_search())
    assert cik.fit(three, [0, 2, 2]) is cik and cik.names == ["0", "1", "2"]
    s = cik.predict(np.vstack([three, [[5.0, 5.0]]]))
    np.testing.assert_allclose(s.proportions, [1 / 3, 0, 2 / 3], atol=1e-15)
    assert s.names == ["0", "1", "2"] and s.scheme is None and s.diagnostics is None
    assert repr(s) == 'CategoricalIndicatorSummary(targets=4, categories=["0", "1", "2"])'
    np.testing.assert_allclose(s.probabilities.sum(axis=1), 1.0, atol=1e-12)

    scheme = Categories(["ore", "waste"])
    labelled = CategoricalIndicatorKriging([vario(), vario()], Search(30.0), scheme=scheme)
    labels = np.where(values > np.median(values), "ore", "waste")
    s = labelled.fit(xy, labels).predict(np.vstack([targets[:2], [[1e6, 1e6]]]), diagnostics=True)
    assert s.names == ["ore", "waste"] and s.scheme.names == ["ore", "waste"] and labelled.scheme.names == s.names
    assert s.probabilities.shape == (3, 2) and np.isnan(s.probabilities[2]).all()
    assert np.isnan(s.most_likely[2]) and np.isnan(s.entropy[2]) and np.isnan(s.correction[2])
    assert s.diagnostics.column_names[5] == "correction"
    with pytest.raises(InvalidInput, match="^categories must not be null$"):
        labelled.fit(xy[:3], ["ore", None, "waste"])

    # Domains: a label unseen at fit is left unestimated.
    dom = np.where(xy[:, 0] < 50, "w", "e")
    s = cik.fit(xy, (values > 1) * 1, domains=dom).predict(targets[:3], domains=["w", "e", "x"])
    assert np.isfinite(s.probabilities[:2]).all() and np.isnan(s.probabilities[2]).all()
    # One label stands for every sample.
    one = cik.fit(xy, (values > 1) * 1, domains="w")._state()
    assert one == cik.fit(xy, (values > 1) * 1, domains=["w"] * len(xy))._state()


@pytest.mark.parametrize("make, message", [
    (lambda: MultipleIndicatorKriging(vario(), Search(10.0), [1.0, 1.0]),
     "invalid parameters: thresholds must be strictly increasing"),
    (lambda: MultipleIndicatorKriging(vario(), Search(10.0), []),
     "invalid parameters: need at least one finite threshold"),
    (lambda: MultipleIndicatorKriging([vario()] * 2, Search(10.0), [1.0, 2.0, 3.0]),
     "invalid parameters: need one variogram, or one per threshold"),
    (lambda: MultipleIndicatorKriging(vario(), Search(10.0), [1.0], interpolation="Linear"),
     'unknown interpolation "Linear"'),
    (lambda: MultipleIndicatorKriging(vario(), Search(10.0), [0.0], upper_tail=("hyperbolic", 1.5)),
     "invalid parameters: a hyperbolic upper tail needs a last threshold > 0"),
    (lambda: MultipleIndicatorKriging(vario(), Search(10.0), [1.0], upper_tail=("power", 0.0)),
     "invalid parameters: the upper tail exponent must be > 0"),
    (lambda: MultipleIndicatorKriging(vario(), Search(10.0), [1.0], upper_tail=("cubic", 1.0)),
     'unknown upper tail "cubic"'),
    (lambda: MultipleIndicatorKriging(vario(), Search(10.0), [1.0], tails=(5.0, 1.0)),
     "invalid parameters: tails must be finite with lower <= upper"),
    (lambda: MultipleIndicatorKriging("spherical", Search(10.0), [1.0]),
     "variogram must be a Variogram or a sequence of Variogram"),
    (lambda: MultipleIndicatorKriging(vario(), Search(10.0, target_slope=0.9), [1.0]),
     "MultipleIndicatorKriging does not take target_slope or target_efficiency"),
    (lambda: CategoricalIndicatorKriging("spherical", Search(10.0)),
     "variograms must be a Variogram or a sequence of Variogram"),
    (lambda: CategoricalIndicatorKriging([], Search(10.0)), "invalid parameters: need at least one category"),
    (lambda: CategoricalIndicatorKriging([vario()] * 3, Search(10.0), scheme=Categories(["a", "b"])),
     "invalid parameters: need one variogram, or one per category"),
    (lambda: MultigaussianKriging(vario(), Search(10.0), tails=(3.0, 2.0)),
     "invalid parameters: tails must be finite with lower <= upper"),
    (lambda: MultigaussianKriging(vario(), Search(10.0, target_efficiency=0.5)),
     "MultigaussianKriging does not take target_slope or target_efficiency"),
])
def test_construction_refusals(make, message):
    with pytest.raises(InvalidInput) as err:
        make()
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("make", [
    lambda: MultipleIndicatorKriging(vario(), Search(10.0), [1.0], tails=[0.0, 1.0]),
    lambda: MultigaussianKriging(vario(), Search(10.0), tails=[0.0, 1.0]),
    lambda: MultigaussianKriging("v", Search(10.0)),
    lambda: CategoricalIndicatorKriging(vario(), Search(10.0), scheme="ab"),
    # The upper tail's form is an argument error before the variogram and interpolation are looked at.
    lambda: MultipleIndicatorKriging("spherical", Search(10.0), [1.0], upper_tail=("power",)),
    lambda: MultipleIndicatorKriging(vario(), Search(10.0), [1.0], interpolation="cubic", upper_tail=("power", "a")),
])
def test_argument_errors(make):
    with pytest.raises(TypeError):
        make()


def test_fit_and_predict_refusals(data):
    xy, values, targets = data
    blocks = orvanta.BlockModel((0, 0, 0), (10, 10, 10), (10, 10, 1))
    for cls, args in ((MultipleIndicatorKriging, (vario(), Search(50.0), [1.0])),
                      (MultigaussianKriging, (vario(), Search(50.0)))):
        est = cls(*args)
        name = cls.__name__
        with pytest.raises(InvalidInput, match=f"^{name} is not fitted; call fit first$"):
            est.predict(targets)
        with pytest.raises(InvalidInput, match=f"^{name} is not fitted; call fit first$"):
            est.cross_validate()
        with pytest.raises(TypeError, match="^argument 'cutoffs': "):
            est.predict(targets, cutoffs="abc")
        for w in ([1.0, -1.0, 2.0], [0.0, 0.0, 0.0]):
            with pytest.raises(InvalidInput, match="^weights must be >= 0 and not all 0$"):
                est.fit(xy[:3], values[:3], weights=w)
        est.fit(xy[:3], values[:3], weights=[1.0, 0.0, 2.0])
        with pytest.raises(InvalidInput, match="^discretization needs BlockModel targets$"):
            est.predict(targets, discretization=(2, 2, 1))
        with pytest.raises(InvalidInput, match="^discretization must be positive$"):
            est.predict(blocks, discretization=(2, 2, 0))
        with pytest.raises(TypeError):
            est.predict(targets, quantiles=None)
        with pytest.raises(TypeError):
            est.predict(targets, quantiles="0.5")
        with pytest.raises(InvalidInput, match="^invalid parameters: quantiles must be in \\[0, 1\\]$"):
            est.predict(targets, cutoffs=[1.0], quantiles=[1.5])
        with pytest.raises(InvalidInput, match="^invalid parameters: k must be ≥ 2$"):
            est.cross_validate(folds=1)
        with pytest.raises(OverflowError):
            est.cross_validate(folds=-1)
        with pytest.warns(UserWarning):
            est.fit(np.vstack([xy[:3], xy[:1]]), np.append(values[:3], 9.0))
    cik = CategoricalIndicatorKriging([vario(), vario()], Search(50.0))
    with pytest.raises(InvalidInput, match="^CategoricalIndicatorKriging is not fitted; call fit first$"):
        cik.predict(targets)
    with pytest.raises(InvalidInput, match="category codes must be integers in 0..categories"):
        cik.fit(xy[:3], [0, 1, 2])
    for bad in ([0, 1.5, 1], [0, -1, 1], ["a", "b", "a"], [0, np.nan, 1]):
        with pytest.raises(InvalidInput, match="^categories must be non-negative integers$"):
            cik.fit(xy[:3], bad)
    with pytest.raises(InvalidInput, match="^give one of domains or domain_column$"):
        cik.fit(orvanta.PointSet(np.column_stack([xy[:3], np.zeros(3)]), {"d": [1.0, 2.0, 3.0]}), [0, 1, 1],
                domains=[1, 2, 3], domain_column="d")


def test_category_count_is_checked_against_available_memory(data, monkeypatch):
    xy, _, _ = data
    import orvanta._memory
    monkeypatch.setattr(orvanta._memory, "available", lambda: 10**9)
    cik = CategoricalIndicatorKriging(vario(), global_search())
    with pytest.raises(InvalidInput, match=r"^a table of 1125899906842625 category probabilities at \d+ rows needs about [0-9.]+ [MG]B, above the 1\.0+ GB of free memory$"):
        cik.fit(xy[:3], [0, 1, 2**50])
    with pytest.raises(InvalidInput, match="^categories must be non-negative integers$"):
        cik.fit(xy[:3], [0, 1, 2**53 + 2.0**40])
    assert cik.fit(xy[:3], [0, 1, 5]).names[-1] == "5"


def test_stored_search_with_zero_sectors_is_refused_when_read():
    # Refused as the constructor refuses it, before any class can run with it.
    text = Search(50.0, sectors=4, max_per_sector=2).to_json().replace('"count":4', '"count":0')
    with pytest.raises(InvalidInput, match="^invalid parameters: sectors need count >= 2 and max_per_sector >= 1$"):
        Search.from_json(text)


def test_cross_validation_hand_over(data, monkeypatch):
    xy, values, _ = data
    got = {}

    def capture(name):
        def call(*args, **kwargs):
            got[name] = (args, kwargs)
            return name
        return call

    import orvanta.estimation as est
    monkeypatch.setattr(est, "IndicatorCrossValidation", capture("indicator"))
    monkeypatch.setattr(est, "CategoricalCrossValidation", capture("categorical"))
    thresholds = [0.8, 1.2, 2.0]
    mik = MultipleIndicatorKriging(vario(), Search(30.0, min_samples=3), thresholds)
    mik.fit(xy, values)
    assert mik.cross_validate() == "indicator"
    args, kwargs = got["indicator"]
    assert len(args) == 6 and kwargs == {}
    vals, mean, var, th, cdf, prob = args
    np.testing.assert_array_equal(vals, values)
    assert th == thresholds and cdf.shape == (50, 3) and mean.shape == var.shape == prob.shape == (50,)
    ok = np.isfinite(mean)
    assert ok.any() and (np.isnan(cdf[~ok]).all())
    assert np.all((prob[ok] >= 0) & (prob[ok] <= 1))
    # Leave-one-out kriges each sample's indicators from the others, as a fit without it does.
    for i in np.flatnonzero(ok)[:3]:
        rest = MultipleIndicatorKriging(vario(), Search(30.0, min_samples=3), thresholds)
        rest.fit(np.delete(xy, i, axis=0), np.delete(values, i))
        np.testing.assert_allclose(cdf[i], rest.predict(xy[i:i + 1]).cdf[0], atol=1e-12)
    # At a sample whose value is a threshold, the sixth argument is the cdf at that threshold.
    chosen = np.flatnonzero(ok)[:3]
    at_values = sorted(values[chosen])
    at_mik = MultipleIndicatorKriging(vario(), Search(30.0, min_samples=3), at_values)
    at_mik.fit(xy, values)
    at_mik.cross_validate()
    args, _ = got["indicator"]
    for i in chosen:
        j = at_values.index(values[i])
        np.testing.assert_allclose(args[5][i], args[4][i, j], atol=1e-12)

    MultigaussianKriging(vario(), global_search()).fit(xy, values).cross_validate(folds=5)
    args, _ = got["indicator"]
    assert args[3] == [] and args[4].shape == (50, 0) and np.isfinite(args[1]).all()

    codes = (values > 1) * 1
    CategoricalIndicatorKriging(vario(), global_search()).fit(xy, codes).cross_validate()
    args, _ = got["categorical"]
    assert len(args) == 3 and args[1].shape == (50, 2) and args[2] == ["0", "1"]
    np.testing.assert_array_equal(args[0], codes)
    monkeypatch.undo()
    real = mik.cross_validate()
    assert isinstance(real, est.IndicatorCrossValidation) and len(real) == 50


def test_localize_blocks_average_to_the_panel_mean(data):
    xy, values, _ = data
    mik = MultipleIndicatorKriging(vario(), Search(60.0, min_samples=4),
                                   list(np.quantile(values, [0.2, 0.4, 0.6, 0.8])))
    mik.fit(xy, UnitArray(values, "g/t"))
    panels = orvanta.BlockModel((0, 0, -5), (25, 25, 10), (6, 4, 1))
    smus = orvanta.BlockModel((0, 0, -5), (5, 5, 10), (30, 20, 1))
    rng = np.random.default_rng(1)
    smus = smus.with_column("rank", rng.normal(size=600)).with_column("localized", np.zeros(600))
    out = mik.localize(smus, "rank", panels)
    grade = np.asarray(out["localized"])
    centres = smus.coords
    inside = centres[:, 0] < 150
    assert np.isnan(grade[~inside]).all()
    panel_mean = np.asarray(mik.predict(panels).mean)
    panel_of = (centres[inside, 0] // 25).astype(int) + 6 * (centres[inside, 1] // 25).astype(int)
    g = grade[inside]
    for p in range(24):
        if np.isfinite(panel_mean[p]):
            np.testing.assert_allclose(g[panel_of == p].mean(), panel_mean[p], rtol=0, atol=1e-12)
            # Higher ranks take higher bands.
            ranks = np.asarray(smus["rank"])[inside][panel_of == p]
            assert np.all(np.diff(g[panel_of == p][np.argsort(ranks, kind="stable")]) >= -1e-12)
    assert out.units.get("localized") == "g/t"
    named = mik.localize(smus, "rank", panels, name="g", variance_factor=vario())
    assert named.attributes.column_names == ["rank", "localized", "g"]
    np.testing.assert_array_equal(np.asarray(named["localized"]), np.zeros(600))
    with pytest.raises(InvalidInput, match=r"^invalid parameters: the variance factor must be in \[0, 1\]$"):
        mik.localize(smus, "rank", panels, variance_factor=1.2)
    with pytest.raises(InvalidInput, match="^variance_factor must be a float or a Variogram$"):
        mik.localize(smus, "rank", panels, variance_factor="x")
    with pytest.raises(InvalidInput, match="^discretization must be positive$"):
        mik.localize(smus, "rank", panels, discretization=(4, 4, 0))
    with pytest.raises(orvanta.MissingColumn):
        mik.localize(smus, "nope", panels)
    with pytest.raises(InvalidInput, match="^MultipleIndicatorKriging is not fitted; call fit first$"):
        MultipleIndicatorKriging(vario(), Search(10.0), [1.0]).localize(smus, "rank", panels)


def test_localize_is_null_outside_panels_and_in_unestimated_ones(data):
    xy, values, _ = data
    mik = MultipleIndicatorKriging(vario(), Search(15.0, min_samples=3), [0.8, 1.2, 2.0])
    mik.fit(xy, values)
    panels = orvanta.BlockModel((0, 0, -5), (25, 25, 10), (8, 4, 1))
    smus = orvanta.BlockModel((0, 0, -5), (5, 5, 10), (44, 20, 1))
    smus = smus.with_column("r", np.random.default_rng(3).normal(size=880))
    column = mik.localize(smus, "r", panels).attributes.to_pyarrow().column("localized")
    grades = np.array([np.nan if g is None else g for g in column.to_pylist()])
    centres = smus.coords
    estimated = np.isfinite(np.asarray(mik.predict(panels).mean))
    assert estimated.any() and not estimated.all()
    inside = centres[:, 0] < 200
    panel_of = (centres[:, 0] // 25).astype(int) + 8 * (centres[:, 1] // 25).astype(int)
    served = inside & estimated[np.where(inside, panel_of, 0)]
    # Absent values are nulls, never NaN, and exactly those of unserved blocks.
    assert column.null_count == (~served).sum() and np.isfinite(grades[served]).all()


def _ticks_during(run):
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.0005)

    t = threading.Thread(target=count, daemon=True)
    t.start()
    start = time.perf_counter()
    try:
        run()
    finally:
        elapsed = time.perf_counter() - start
        stop.set()
        t.join()
    return ticks[0], elapsed


@pytest.mark.serial
def test_the_interpreter_lock_is_free_during_runs():
    rng = np.random.default_rng(5)
    xy = rng.uniform(0, 1000, (3000, 2))
    values = np.exp(np.sin(xy[:, 0] / 90) + 0.3 * rng.normal(size=3000))
    targets = rng.uniform(0, 1000, (40000, 2))
    search = Search(80.0, max_samples=24)
    mik = MultipleIndicatorKriging(Variogram([Structure("spherical", 1.0, 150.0)]), search,
                                   list(np.quantile(values, [0.25, 0.5, 0.75])))
    mik.fit(xy, values)
    panels = orvanta.BlockModel((0, 0, -5), (50, 50, 10), (20, 20, 1))
    smus = orvanta.BlockModel((0, 0, -5), (10, 10, 10), (100, 100, 1)).with_column("r", rng.normal(size=10000))
    mgk = MultigaussianKriging(Variogram([Structure("spherical", 1.0, 150.0)]), search).fit(xy, values)
    for run in (lambda: mik.predict(targets), lambda: mik.localize(smus, "r", panels),
                lambda: mik.cross_validate(), lambda: mgk.predict(targets), lambda: mgk.cross_validate()):
        ticks, elapsed = _ticks_during(run)
        if elapsed > 0.05:
            assert ticks > 5


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_results_do_not_depend_on_the_number_of_workers(tmp_path):
    script = tmp_path / "run.py"
    script.write_text(
        "import os, sys, numpy as np, orvanta as o\n"
        "os.sched_setaffinity(0, {int(c) for c in sys.argv[1].split(',')})\n"
        "rng = np.random.default_rng(4)\n"
        "xy = rng.uniform(0, 500, (800, 3)); v = np.exp(rng.normal(size=800))\n"
        "t = rng.uniform(0, 500, (3000, 3))\n"
        "vg = o.Variogram([o.Structure('spherical', 1.0, 80.0)], nugget=0.1)\n"
        "s = o.Search.passes(o.Search(60, max_samples=12, min_samples=4, octant=True), (1, 2))\n"
        "mik = o.MultipleIndicatorKriging(vg, s, [0.5, 1.0, 2.0]); mik.fit(xy, v)\n"
        "a = mik.predict(t, cutoffs=[1.5], quantiles=[0.5])\n"
        "m = o.MultigaussianKriging(vg, s).fit(xy, v).predict(t, cutoffs=[1.5], quantiles=[0.5])\n"
        "c = o.CategoricalIndicatorKriging(vg, s).fit(xy, (v > 1) * 1).predict(t)\n"
        "cv = mik.cross_validate(folds=4)\n"
        "pan = o.BlockModel((0, 0, 0), (100, 100, 100), (5, 5, 5))\n"
        "smu = o.BlockModel((0, 0, 0), (25, 25, 50), (20, 20, 10)).with_column('r', rng.normal(size=4000))\n"
        "loc = np.asarray(mik.localize(smu, 'r', pan)['localized'], dtype=float)\n"
        "out = [a.cdf.ravel(), a.mean, a.variance, a.quantile_values.ravel(), m.mean, m.variance,\n"
        "       m.probability_above.ravel(), c.probabilities.ravel(), cv.mean, cv.cdf.ravel(), cv.own_cdf, loc]\n"
        "sys.stdout.write(np.concatenate(out).tobytes().hex())\n"
    )
    cpus = sorted(os.sched_getaffinity(0))
    runs = []
    for chosen in (cpus[:1], cpus[:8]):
        out = subprocess.run([sys.executable, str(script), ",".join(map(str, chosen))], capture_output=True,
                             text=True, check=True)
        runs.append(out.stdout)
    assert runs[0] and runs[0] == runs[1]


def test_registration_order():
    names = orvanta.__all__
    order = ["DualKriging", "MultipleIndicatorKriging", "IndicatorSummary", "Categories",
             "CategoricalIndicatorKriging", "CategoricalIndicatorSummary", "MultigaussianKriging"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    for n in order[1:]:
        assert getattr(orvanta, n).__module__ == "orvanta"
    assert orvanta.IndicatorSummary.__doc__.startswith("Conditional distribution at every target from multiple")
    with pytest.raises(TypeError):
        orvanta.IndicatorSummary()


def test_local_anisotropy_field_orients_every_indicator_variogram(data):
    """A constant field gives every target the anisotropy a rotated model has everywhere."""
    xy, values, targets = data
    field = orvanta.LocalAnisotropy(xy, [[30, 0, 0]] * len(xy), [[0.4, 1]] * len(xy))

    def model(**turn):
        return Variogram([Structure("spherical", SILL, RANGE)], nugget=NUGGET, **turn)

    turned = dict(rotation=(30, 0, 0), ratios=(0.4, 1))
    thresholds = list(np.quantile(values, [0.25, 0.5, 0.75]))
    local = MultipleIndicatorKriging(model(), global_search(), thresholds)
    local.fit(xy, values)
    rotated = MultipleIndicatorKriging(model(**turned), global_search(), thresholds)
    rotated.fit(xy, values)
    np.testing.assert_allclose(local.predict(targets, anisotropy=field).cdf, rotated.predict(targets).cdf, atol=1e-9)
    assert not np.allclose(local.predict(targets).cdf, rotated.predict(targets).cdf, atol=1e-6)

    codes = (values > np.median(values)).astype(float)
    cik, cik_turned = (CategoricalIndicatorKriging(model(**t), global_search()) for t in ({}, turned))
    cik.fit(xy, codes)
    cik_turned.fit(xy, codes)
    np.testing.assert_allclose(cik.predict(targets, anisotropy=field).probabilities,
                               cik_turned.predict(targets).probabilities, atol=1e-9)
    with pytest.raises(TypeError, match="'anisotropy'"):
        local.predict(targets, anisotropy=3)
    with pytest.raises(TypeError, match="'anisotropy'"):
        cik.predict(targets, anisotropy="field")
