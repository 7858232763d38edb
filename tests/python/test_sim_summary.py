"""SimulationSummary and CategoricalSummary: getters, units, read-outs and persistence, over summaries the
engine computes from fixed realizations; and the summary rows of `_summary_rows`."""

import os
import pathlib
import sys
import json
import math

import numpy as np
import pytest
import scipy.stats

import orvanta as o
from orvanta import InvalidInput, MissingColumn
from orvanta._units import UnitArray

_root = pathlib.Path(__file__).resolve().parents[2]
# The test-only probe modules of the build under test.
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))

probe = pytest.importorskip("_simulation_probe")


# ------------------------------------------------------------------------------------------ helpers

def _json_floats(v):
    if isinstance(v, float) and not math.isfinite(v):
        return "NaN" if math.isnan(v) else ("inf" if v > 0 else "-inf")
    if isinstance(v, list):
        return [_json_floats(x) for x in v]
    if isinstance(v, dict):
        return {k: _json_floats(x) for k, x in v.items()}
    return v


def _name(x):
    return np.format_float_positional(float(x), trim="-")


def simulate(rows, cutoffs=(), quantiles=(), tolerances=(), keep=None, gt=None, tonnes=None, categories=None,
             names=None, unit=None, groups=None, tonnes_unit=None):
    """A SimulationSummary of the engine's summary of `rows` (realization by row), with what a simulator
    adds (unit, row labels, tonnage unit)."""
    d = probe.continuous_summary(np.asarray(rows, float).tolist(), list(cutoffs), list(quantiles), list(tolerances),
                                 keep, gt, tonnes, categories, names)
    meta = {"type": "SimulationSummary", "format": 1, "fitted": True, "n": d["n"], "cutoffs": d["cutoffs"],
            "quantiles": d["quantiles"], "tolerances": d["tolerances"], "realization_mean": d["realization_mean"],
            "realization_above": d["realization_above"], "kept": d["kept"]}
    if "grade_tonnage" in d:
        meta["grade_tonnage"] = d["grade_tonnage"]
    for key, value in (("groups", groups), ("unit", unit), ("tonnes", tonnes_unit)):
        if value is not None:
            meta[key] = value
    cols = [("mean", d["mean"]), ("variance", d["variance"])]
    for c, p, m in zip(d["cutoffs"], d["probability_above"], d["mean_above"]):
        cols += [(f"p_above_{_name(c)}", p), (f"mean_above_{_name(c)}", m)]
    cols += [(f"q{_name(q)}", v) for q, v in zip(d["quantiles"], d["quantile_values"])]
    cols += [(f"precision_{_name(t)}", v) for t, v in zip(d["tolerances"], d["precision"])]
    cols += [(f"realization_{k}", v) for k, v in zip(d["kept"], d["realizations"])]
    return o.SimulationSummary._from_state(json.dumps(_json_floats(meta)), cols)


def categorical(rows, k, keep=None):
    d = probe.categorical_summary(np.asarray(rows).tolist(), k, keep)
    meta = {"type": "CategoricalSummary", "format": 1, "fitted": True, "n": d["n"], "categories": k,
            "proportions": d["proportions"], "kept": d["kept"]}
    cols = [("most_likely", [float(c) for c in d["most_likely"]]), ("entropy", d["entropy"])]
    cols += [(f"probability_{c}", p) for c, p in enumerate(d["probabilities"])]
    cols += [(f"realization_{k}", [float(c) for c in r]) for k, r in zip(d["kept"], d["realizations"])]
    return o.CategoricalSummary._from_state(json.dumps(meta), cols)


def _getters(s):
    return {k: getattr(s, k) for k in dir(s) if not k.startswith("_") and not callable(getattr(s, k))}


def _assert_same(a, b):
    ga, gb = _getters(a), _getters(b)
    assert ga.keys() == gb.keys()
    for k in ga:
        if isinstance(ga[k], np.ndarray):
            assert type(ga[k]) is type(gb[k]) and getattr(ga[k], "unit", None) == getattr(gb[k], "unit", None), k
            np.testing.assert_array_equal(ga[k], gb[k], err_msg=k)
        else:
            assert ga[k] == gb[k], k
    assert repr(a) == repr(b)


RNG = np.random.default_rng(7)
ROWS = RNG.lognormal(0.0, 0.6, (40, 6))
ROWS[:, 5] = 0.0  # a row whose mean is 0


# ---------------------------------------------------------------------------- SimulationSummary

def test_getters_match_numpy_over_the_realizations():
    s = simulate(ROWS, cutoffs=[0.5, 1.0], quantiles=[0.05, 0.5, 0.95], tolerances=[0.15], keep=[3, 1])
    mean, var = ROWS.mean(axis=0), ROWS.var(axis=0)
    assert s.n == 40 and s.cutoffs == [0.5, 1.0] and s.quantiles == [0.05, 0.5, 0.95] and s.tolerances == [0.15]
    np.testing.assert_allclose(s.mean, mean, rtol=1e-12)
    np.testing.assert_allclose(s.variance, var, rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose(s.std, np.sqrt(s.variance), rtol=0)
    cv = s.cv
    np.testing.assert_allclose(cv[:5], np.sqrt(var[:5]) / mean[:5], rtol=1e-9)
    assert np.isnan(cv[5]) and np.isnan(s.precision[5, 0])
    above = ROWS[:, :, None] >= np.array([0.5, 1.0])
    assert s.probability_above.shape == (6, 2)
    np.testing.assert_allclose(s.probability_above, above.mean(axis=0), rtol=1e-12)
    with np.errstate(invalid="ignore"):
        want_above = (ROWS[:, :, None] * above).sum(axis=0) / above.sum(axis=0)
    np.testing.assert_allclose(s.mean_above, want_above, rtol=1e-12)  # NaN where nothing is above
    np.testing.assert_allclose(s.quantile_values, np.quantile(ROWS, [0.05, 0.5, 0.95], axis=0).T, rtol=1e-12)
    within = np.abs(ROWS[:, :5] - mean[:5]) <= 0.15 * np.abs(mean[:5])
    np.testing.assert_allclose(s.precision[:5, 0], within.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(s.realization_mean, ROWS.mean(axis=1), rtol=1e-12)
    assert s.realization_above.shape == (40, 2)
    np.testing.assert_allclose(s.realization_above, above.mean(axis=1), rtol=1e-12)
    assert s.kept == [1, 3]
    np.testing.assert_array_equal(s.realizations, ROWS[[1, 3]])
    assert s.groups is None


def test_units_of_the_getters_and_fresh_copies():
    s = simulate(ROWS[:4], cutoffs=[1.0], quantiles=[0.5], tolerances=[0.1], keep=True, unit="g/t")
    for name in ("mean", "std", "mean_above", "quantile_values", "realization_mean", "realizations"):
        v = getattr(s, name)
        assert isinstance(v, UnitArray) and v.unit == "g/t", name
    assert s.variance.unit == "(g/t)^2"
    for name in ("cv", "precision", "probability_above", "realization_above"):
        assert type(getattr(s, name)) is np.ndarray, name
    m = s.mean
    m[:] = -1.0
    assert (s.mean >= 0).all()
    plain = simulate(ROWS[:4], cutoffs=[1.0], quantiles=[0.5], keep=True)
    assert all(type(v) is np.ndarray for v in _getters(plain).values() if isinstance(v, np.ndarray))


def test_realizations_only_when_kept():
    for keep in (None, False, []):
        s = simulate(ROWS[:5], keep=keep)
        assert s.realizations is None and s.kept == []
    assert simulate(ROWS[:5], keep=True).realizations.shape == (5, 6)


def test_no_constructor_and_repr():
    for cls in (o.SimulationSummary, o.CategoricalSummary):
        with pytest.raises(TypeError):
            cls()
        assert cls.__module__ == "orvanta"
    with pytest.raises(TypeError):
        simulate(ROWS[:3])._state(1)
    s = simulate(ROWS[:4], cutoffs=[0.5, 1.0], quantiles=[1e-5, 1e16 / 1e16])
    assert repr(s) == "SimulationSummary(n=4, targets=6, cutoffs=[0.5, 1.0], quantiles=[1e-5, 1.0])"


# Two categories (codes from the names ["ox", "sulph"]), three grade-tonnage cutoffs.
GT_ROWS = RNG.uniform(0.0, 2.0, (30, 4))
GT_TONNES = [1.0, 2.0, 3.0, 4.0]
GT_CODES = [0, 1, 1, -1]


def _gt_summary(**kw):
    return simulate(GT_ROWS, gt=[0.5, 1.0, 50.0], tonnes=GT_TONNES, categories=GT_CODES, names=["ox", "sulph"], **kw)


def test_grade_tonnage_rows_against_numpy():
    s = _gt_summary(unit="g/t", tonnes_unit="t")
    t = s.grade_tonnage()
    assert t.column_names == ["category", "cutoff", "probability", "tonnage", "metal", "mean_grade"]
    assert t.num_rows == 27
    d = t.to_pyarrow().to_pydict()
    assert d["category"] == ["ox"] * 9 + ["sulph"] * 9 + ["all"] * 9
    assert d["probability"] == [0.1, 0.5, 0.9] * 9
    assert d["cutoff"][:9] == [0.5] * 3 + [1.0] * 3 + [50.0] * 3
    tonnes = np.array(GT_TONNES)
    members = {"ox": np.array([0]), "sulph": np.array([1, 2]), "all": np.arange(4)}
    i = 0
    for cat in ("ox", "sulph", "all"):
        idx = members[cat]
        for cutoff in (0.5, 1.0, 50.0):
            above = GT_ROWS[:, idx] >= cutoff
            tk = (above * tonnes[idx]).sum(axis=1)
            mk = (above * tonnes[idx] * GT_ROWS[:, idx]).sum(axis=1)
            with np.errstate(invalid="ignore", divide="ignore"):
                gk = np.where(tk > 0, mk / tk, np.nan)
            for p in (0.1, 0.5, 0.9):
                np.testing.assert_allclose(d["tonnage"][i], np.quantile(tk, p), rtol=1e-12)
                np.testing.assert_allclose(d["metal"][i], np.quantile(mk, p), rtol=1e-12)
                if cutoff == 50.0:  # no tonnes above in any realization
                    assert d["tonnage"][i] == 0 and d["metal"][i] == 0 and math.isnan(d["mean_grade"][i])
                else:
                    np.testing.assert_allclose(d["mean_grade"][i], np.nanquantile(gk, p), rtol=1e-12)
                i += 1
    units = t.units
    assert units["probability"] == "ratio" and units["cutoff"] == "g/t" and units["mean_grade"] == "g/t"
    assert units["tonnage"] == "t"


def test_grade_tonnage_probabilities_and_refusals():
    s = _gt_summary()
    empty = s.grade_tonnage(probabilities=[])
    assert empty.num_rows == 0 and empty.column_names[0] == "category" and len(empty.column_names) == 6
    for bad in (1.5, float("nan")):
        with pytest.raises(InvalidInput, match=r"^invalid parameters: probabilities must be in \[0, 1\]$"):
            s.grade_tonnage(probabilities=[0.5, bad])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        s.grade_tonnage(probabilities="0.5")
    with pytest.raises(InvalidInput, match="^no grade-tonnage curves; simulate with grade_tonnage_cutoffs=$"):
        simulate(ROWS[:3]).grade_tonnage()


def test_relative_error_by_center_and_its_refusals():
    s = simulate(ROWS, quantiles=[0.05, 0.5, 0.95])
    q = np.quantile(ROWS, [0.05, 0.5, 0.95], axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        np.testing.assert_allclose(s.relative_error(), (q[2] - q[0]) / (2 * ROWS.mean(axis=0)), rtol=1e-12)
        np.testing.assert_allclose(s.relative_error(center="median"), (q[2] - q[0]) / (2 * q[1]), rtol=1e-12)
    assert np.isnan(s.relative_error()[5])  # mean 0
    with pytest.raises(InvalidInput, match=r"^invalid parameters: relative error at confidence 0\.9 needs quantiles "
                                           r"0\.05, 0\.95; add them to quantiles=$"):
        simulate(ROWS, quantiles=[0.1, 0.9]).relative_error()
    with pytest.raises(InvalidInput, match=r"^invalid parameters: confidence must be in \(0, 1\)$"):
        s.relative_error(confidence=1.0)
    with pytest.raises(InvalidInput, match="^center must be 'mean' or 'median'$"):
        s.relative_error(center="mode")
    with pytest.raises(InvalidInput, match="needs quantiles 0.5;"):
        simulate(ROWS, quantiles=[0.05, 0.95]).relative_error(center="median")
    # Within 1e-9 of the needed levels counts as requested.
    near = simulate(ROWS, quantiles=[0.1000000001, 0.9])
    assert near.relative_error(confidence=0.8).shape == (6,)


def test_validate_against_a_truth():
    rows = np.array([[1.0, 0.0, 2.0, 4.0], [3.0, 0.0, 2.0, 6.0], [2.0, 0.0, 2.0, 5.0]])
    s = simulate(rows, cutoffs=[2.5], quantiles=[0.05, 0.95], unit="g/t")
    t = s.validate([2.1, 1.0, 0.0, 4.0], cutoff="2500 ppb")
    d = t.to_pyarrow().to_pydict()
    assert t.column_names == ["truth", "mean", "error", "covered", "type_1", "type_2"]
    np.testing.assert_allclose(d["error"][:2] + d["error"][3:], [(2 - 2.1) / 2.1, -1.0, 0.25], rtol=1e-12)
    assert math.isnan(d["error"][2])  # truth 0
    # Row 0: mean 2 within the 90 % error; row 1: mean 0 is never covered; row 3: 5 vs 4 outside +-0.9.
    assert d["covered"] == [True, False, False, False]
    # p_above at 2.5: [1/3, 0, 0, 1]; ore at 0.5: only row 3, whose truth 4 >= 2.5.
    assert d["type_1"] == [False, False, False, False]
    assert d["type_2"] == [False, False, False, False]
    t2 = s.validate([2.1, 1.0, 0.0, 2.0], cutoff=2.5, probability=0.3)
    assert t2.to_pyarrow().to_pydict()["type_1"] == [True, False, False, True]
    assert t.units == {"truth": "g/t", "mean": "g/t", "error": "ratio"}
    # A truth in another unit is converted into the summary's, and a column of `data` is read.
    ppm = o.Table({"au": UnitArray(np.array([2100.0, 1000.0, 0.0, 4000.0]), "ppb")})
    by_column = s.validate("au", data=ppm).to_pyarrow().to_pydict()
    np.testing.assert_allclose(by_column["truth"], [2.1, 1.0, 0.0, 4.0], rtol=1e-12)
    assert by_column["covered"] == d["covered"]
    with pytest.raises(MissingColumn):
        s.validate("ag", data=ppm)


def test_validate_refusals():
    s = simulate(ROWS[:, :4] + 1, cutoffs=[0.5], quantiles=[0.05, 0.95])
    with pytest.raises(InvalidInput, match="^invalid parameters: 3 truth values for 4 rows$"):
        s.validate([1.0, 2.0, 3.0])
    with pytest.raises(InvalidInput, match=r"^invalid parameters: validate at cutoff 0\.7 needs its probability "
                                           r"above; add 0\.7 to cutoffs= in simulate$"):
        s.validate([1.0] * 4, cutoff=0.7)
    assert s.validate([1.0] * 4, probability=1.5).num_rows == 4
    # simulate refuses a NaN cutoff, so there is none to add.
    with pytest.raises(InvalidInput, match=r"^invalid parameters: cutoff must not be NaN$"):
        s.validate([1.0] * 4, cutoff=float("nan"))
    with pytest.raises(InvalidInput, match=r"^invalid parameters: probability must be in \[0, 1\]$"):
        s.validate([1.0] * 4, cutoff=0.5, probability=1.5)
    with pytest.raises(InvalidInput, match="needs quantiles 0.05, 0.95"):
        simulate(ROWS[:, :4]).validate([1.0] * 4)
    # Argument types come before the cutoff's unit is looked at.
    with pytest.raises(TypeError, match="probability"):
        s.validate([1.0] * 4, cutoff="0.5 g/t", probability="x")
    with pytest.raises(InvalidInput, match="^cutoff is in g/t, but the data have no unit"):
        s.validate([1.0] * 4, cutoff="0.5 g/t")


def test_state_columns_and_round_trips(tmp_path):
    s = simulate(ROWS[:5, :3], cutoffs=[0.5, 1.0], quantiles=[0.5], keep=[2], unit="g/t")
    meta, cols = s._state()
    assert [c for c, _ in cols] == ["mean", "variance", "p_above_0.5", "mean_above_0.5", "p_above_1", "mean_above_1",
                                    "q0.5", "realization_2"]
    rich = _gt_summary(quantiles=[0.05, 0.5, 0.95], tolerances=[0.15], keep=[0], unit="g/t", tonnes_unit="t",
                       groups=["a", 2, 3.5, True])
    for summary in (s, rich):
        back = o.SimulationSummary._from_state(*summary._state())
        _assert_same(summary, back)
        summary.to_parquet(tmp_path / "s.parquet")
        read = o.SimulationSummary.from_parquet(tmp_path / "s.parquet")
        _assert_same(summary, read)
    assert read.groups == ["a", 2, 3.5, True]
    a, b = rich.grade_tonnage().to_pyarrow().to_pydict(), read.grade_tonnage().to_pyarrow().to_pydict()
    assert a["category"] == b["category"]
    for k in ("cutoff", "probability", "tonnage", "metal", "mean_grade"):
        np.testing.assert_array_equal(a[k], b[k])
    np.testing.assert_array_equal(read.relative_error(), rich.relative_error())


def test_equal_cutoffs_save_and_restore(tmp_path):
    s = simulate(ROWS, cutoffs=[0.5, 0.5], quantiles=[0.5, 0.5], keep=True)
    _assert_same(s, o.SimulationSummary._from_state(*s._state()))
    s.to_parquet(tmp_path / "twice.parquet")
    _assert_same(s, o.SimulationSummary.from_parquet(tmp_path / "twice.parquet"))
    meta, cols = s._state()
    cols[4] = ("p_above_0.5", [0.0] * 6)  # a repeated name with other values is not for the file to decide
    with pytest.raises(InvalidInput, match="^column p_above_0.5 appears twice$"):
        o.SimulationSummary._from_state(meta, cols)


def _edit(summary, **changes):
    meta, cols = summary._state()
    m = json.loads(meta)
    m.update(changes)
    return json.dumps(m), cols


@pytest.mark.parametrize("change, message", [
    (dict(realization_mean=[1.0]), "^per-realization arrays need n values$"),
    (dict(realization_above=[[1.0]]), "^per-realization arrays need n values$"),
    (dict(groups=["a", "b", "c"]), "^groups: expected 6 values, got 3$"),
    (dict(kept=[40]), "^invalid parameters: keep lists realization 40, but there are 40; indices start at 0$"),
    (dict(kept=[1, 1]), "^invalid parameters: keep lists realization 1 twice$"),
])
def test_state_refusals(change, message):
    s = simulate(ROWS, cutoffs=[0.5], keep=[1])
    with pytest.raises(InvalidInput, match=message):
        o.SimulationSummary._from_state(*_edit(s, **change))


def test_state_column_refusals_and_unfitted_state():
    s = simulate(ROWS, quantiles=[0.5], keep=[1])
    meta, cols = s._state()
    with pytest.raises(InvalidInput, match="^missing column q0.5$"):
        o.SimulationSummary._from_state(meta, [c for c in cols if c[0] != "q0.5"])
    with pytest.raises(InvalidInput, match="^null in column mean$"):
        o.SimulationSummary._from_state(meta, [("mean", [None] + c[1][1:]) if c[0] == "mean" else c for c in cols])
    empty = o.SimulationSummary._from_state(meta.replace('"fitted":true', '"fitted":false'), cols)
    assert empty.mean.shape == (0,) and empty.quantile_values.shape == (0, 1) and empty.n == 40
    assert repr(empty) == "SimulationSummary(n=40, targets=0, cutoffs=[], quantiles=[0.5])"
    # The kept realizations have no rows either, and such a summary saves and restores.
    assert empty.kept == [1] and empty.realizations.shape == (1, 0)
    _assert_same(empty, o.SimulationSummary._from_state(*empty._state()))
    unfitted = json.loads(meta.replace('"fitted":true', '"fitted":false'))
    with pytest.raises(InvalidInput, match="^groups: expected 0 values, got 2$"):
        o.SimulationSummary._from_state(json.dumps({**unfitted, "groups": ["a", "b"]}), None)


def test_inconsistent_grade_tonnage_state_is_refused():
    s = _gt_summary()
    meta, cols = s._state()
    m = json.loads(meta)
    m["grade_tonnage"]["tonnage"] = m["grade_tonnage"]["tonnage"][:1]
    with pytest.raises(InvalidInput, match="grade_tonnage needs one tonnage and metal sum"):
        o.SimulationSummary._from_state(json.dumps(m), cols)


# --------------------------------------------------------------------------- CategoricalSummary

def test_categorical_getters_and_entropy_against_scipy():
    codes = RNG.integers(0, 3, (50, 8))
    codes[:, 0] = 2  # every realization agrees
    codes[:, 1] = np.tile([0, 1], 25)  # an even tie between two categories
    s = categorical(codes, 3, keep=[4, 0])
    p = np.stack([(codes == c).mean(axis=0) for c in range(3)], axis=1)
    np.testing.assert_array_equal(s.probabilities, p)
    want = [scipy.stats.entropy(row) / math.log(3) for row in p]
    np.testing.assert_allclose(s.entropy, want, rtol=1e-12, atol=1e-12)
    assert s.entropy[0] == 0
    assert s.most_likely.dtype == np.int64 and s.least_likely.dtype == np.int64
    np.testing.assert_array_equal(s.most_likely, p.argmax(axis=1))
    assert s.most_likely[0] == 2 and s.least_likely[0] == -1
    assert s.most_likely[1] == 0 and s.least_likely[1] == 0
    np.testing.assert_array_equal(s.proportions, [[(r == c).mean() for c in range(3)] for r in codes])
    assert s.kept == [0, 4]
    np.testing.assert_array_equal(s.realizations, codes[[0, 4]])
    assert s.realizations.dtype == np.int64
    assert repr(s) == "CategoricalSummary(n=50, targets=8, categories=3)"


def test_categorical_edge_cases():
    one = categorical(np.zeros((4, 3), int), 1)
    np.testing.assert_array_equal(one.entropy, 0.0)
    assert (one.least_likely == -1).all()
    for keep in (None, False, []):
        assert categorical([[0, 1], [1, 1]], 2, keep=keep).realizations is None
    assert categorical([[0, 1], [1, 1]], 2, keep=True).realizations.shape == (2, 2)


def test_categorical_state_columns_refusals_and_round_trip(tmp_path):
    s = categorical(RNG.integers(0, 3, (5, 4)), 3, keep=[0, 4])
    meta, cols = s._state()
    assert [c for c, _ in cols] == ["most_likely", "entropy", "probability_0", "probability_1", "probability_2",
                                    "realization_0", "realization_4"]
    _assert_same(s, o.CategoricalSummary._from_state(meta, cols))
    s.to_parquet(tmp_path / "c.parquet")
    _assert_same(s, o.CategoricalSummary.from_parquet(tmp_path / "c.parquet"))
    m = json.loads(meta)
    for bad in (dict(proportions=m["proportions"][:4]), dict(proportions=[r[:2] for r in m["proportions"]])):
        with pytest.raises(InvalidInput, match="^proportions need n rows of categories$"):
            o.CategoricalSummary._from_state(json.dumps({**m, **bad}), cols)
    for v, text in ((1.5, "1.5"), (-1.0, "-1")):
        edited = [(n, [v] + c[1:]) if n == "most_likely" else (n, c) for n, c in cols]
        with pytest.raises(InvalidInput, match=f"^{text} is not an index$"):
            o.CategoricalSummary._from_state(meta, edited)
    edited = [(n, [3.0] + c[1:]) if n == "most_likely" else (n, c) for n, c in cols]
    with pytest.raises(InvalidInput, match="category 3"):
        o.CategoricalSummary._from_state(meta, edited)
    empty = o.CategoricalSummary._from_state(meta.replace('"fitted":true', '"fitted":false'), None)
    assert empty.probabilities.shape == (0, 3) and repr(empty) == "CategoricalSummary(n=5, targets=0, categories=3)"
    assert empty.realizations.shape == (2, 0)
    _assert_same(empty, o.CategoricalSummary._from_state(*empty._state()))


def test_a_huge_stated_category_count_is_refused_before_allocating():
    meta = json.dumps({"type": "CategoricalSummary", "format": 1, "fitted": False, "n": 0, "categories": 2**62,
                       "proportions": [], "kept": []})
    with pytest.raises(InvalidInput, match="categories"):
        o.CategoricalSummary._from_state(meta, None)
    # Read with columns, the declared count sizes nothing: the first missing column is the error.
    cols = [("most_likely", [0.0]), ("entropy", [0.0]), ("probability_0", [1.0])]
    for declared, missing in ((2**62, "probability_1"), (2, "probability_1")):
        fitted = meta.replace('"fitted": false', '"fitted": true').replace(str(2**62), str(declared))
        with pytest.raises(InvalidInput, match=f"^missing column {missing}$"):
            o.CategoricalSummary._from_state(fitted, cols)
    one = o.CategoricalSummary._from_state(meta.replace('"fitted": false', '"fitted": true').replace(str(2**62), "1"),
                                           cols)
    assert one.probabilities.tolist() == [[1.0]] and one.most_likely.tolist() == [0]


# ------------------------------------------------------------------------------------ _summary_rows

def test_summary_rows_without_layers_returns_a_copy():
    pts = RNG.uniform(0, 10, (5, 3))
    r = RNG.normal(size=(3, 5))
    out, labels = o._summary_rows(pts, r)
    np.testing.assert_array_equal(out, r)
    assert labels is None and out is not r


def test_summary_rows_blocks():
    blocks = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 1))
    targets = o.BlockModel((0, 0, 0), (5, 10, 10), (5, 1, 1))  # the last node lies outside the blocks
    r = np.array([[1.0, 2.0, 3.0, 4.0, 100.0], [1.0, np.nan, 3.0, 4.0, 0.0]])
    out, _ = o._summary_rows(targets, r, blocks=blocks)
    np.testing.assert_allclose(out[0], [1.5, 3.5])
    assert np.isnan(out[1, 0]) and out[1, 1] == 3.5
    wide = o.BlockModel((0, 0, 0), (10, 10, 10), (3, 1, 1))
    points = np.array([[2.0, 5.0, 5.0], [8.0, 5.0, 5.0]])
    with pytest.raises(InvalidInput, match="^invalid parameters: block row 1 holds no node$"):
        o._summary_rows(points, np.zeros((1, 2)), blocks=wide)


def test_summary_rows_windows():
    pts = np.array([[0.0, 0.0, 0.0], [5.0, 0.0, 0.0], [5.1, 0.0, 0.0], [0.0, 0.0, 1.0]])
    out, _ = o._summary_rows(pts, np.array([[1.0, 2.0, 4.0, 8.0]]), window=[10, 10])
    # dz is 0: the point one metre up stands alone; points 5 apart share a box, 5.1 apart do not.
    np.testing.assert_allclose(out[0], [1.5, 7 / 3, 3.0, 8.0])
    grid = o.BlockModel((0, 0, 0), (10, 10, 10), (3, 3, 1))
    v = np.arange(9.0)
    v[4] = np.nan
    out, _ = o._summary_rows(grid, v[None, :], window=(20, 20, 0))
    cells = v.reshape(3, 3)  # y by x
    want = [np.nanmean(cells[max(j - 1, 0):j + 2, max(i - 1, 0):i + 2]) for j in range(3) for i in range(3)]
    np.testing.assert_allclose(out[0], want)
    with pytest.raises(InvalidInput, match="^invalid parameters: window sizes must be finite and non-negative$"):
        o._summary_rows(pts, np.zeros((1, 4)), window=[10, -1])


def test_summary_rows_groups():
    pts = RNG.uniform(0, 10, (5, 3))
    r = np.array([[1.0, 2.0, 3.0, 4.0, 5.0]])
    out, labels = o._summary_rows(pts, r, groups=["b", 2, "a", 1.0, None])
    assert labels == [1, 2, "a", "b"] and type(labels[0]) is int
    np.testing.assert_array_equal(out, [[4.0, 2.0, 3.0, 1.0]])
    out, labels = o._summary_rows(pts[:3], r[:, :3], groups=[True, 1, 0])
    assert labels == [0, True]
    np.testing.assert_array_equal(out, [[3.0, 1.5]])
    grid = o.BlockModel((0, 0, 0), (10, 10, 10), (3, 1, 1), attributes={"pit": ["a", "a", "b"]})
    out, labels = o._summary_rows(grid, np.array([[1.0, 2.0, 9.0]]), groups="pit")
    assert labels == ["a", "b"]
    np.testing.assert_array_equal(out, [[1.5, 9.0]])


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(window=[10, 10], groups=[1, 2, 3, 4, 5]), InvalidInput, "^give one of window or groups$"),
    (dict(window="10"), TypeError, "Can't extract `str` to `Vec`"),
    (dict(window=[1.0]), InvalidInput, "^window needs 2 or 3 values$"),
    (dict(blocks="model"), TypeError, "blocks"),
    (dict(groups="a"), MissingColumn, "a"),
    (dict(groups=[1, 2]), InvalidInput, "^groups: expected 5 values, got 2$"),
    (dict(groups=5), InvalidInput, "^groups must be a sequence of labels or a column name$"),
])
def test_summary_rows_refusals(kwargs, error, message):
    pts = o.PointSet(RNG.uniform(0, 10, (5, 3)))
    with pytest.raises(error, match=message):
        o._summary_rows(pts, np.zeros((2, 5)), **kwargs)


def test_summary_rows_realizations_must_fit_the_targets():
    pts = RNG.uniform(0, 10, (100, 3))
    with pytest.raises(InvalidInput, match="^realizations: expected 100 values, got 99$"):
        o._summary_rows(pts, np.zeros((3, 99)))
    for bad in (np.zeros((3, 100), np.float32), np.zeros(100), [[0.0] * 100]):
        with pytest.raises(TypeError, match="realizations"):
            o._summary_rows(pts, bad)


# ------------------------------------------ grade-tonnage inputs of a simulation (density, tonnage, categories)

def _sgs():
    if not hasattr(o, "SGS"):
        pytest.skip("no simulator to draw realizations with")
    rng = np.random.default_rng(3)
    xyz = rng.uniform(0, 40, (20, 3))
    xyz[:, 2] = 5.0
    return o.SGS(o.Variogram([o.Structure("spherical", 1.0, 30.0)]), o.Search(60.0, max_samples=8)).fit(
        xyz, rng.normal(2.0, 0.3, 20))


def test_tonnes_categories_and_their_units():
    s = _sgs()
    grid = o.BlockModel((0, 0, 0), (10, 10, 10), (4, 4, 1), length_unit="m")
    # Every node is above the cutoff, so each curve's tonnage is its rows' tonnes in every realization.
    labels = np.array([2, 10, None, 2] * 4, dtype=object)
    r = s.simulate(grid, n=3, grade_tonnage_cutoffs=[-1e9], density="2.7 t/m3", categories=labels)
    table = r.grade_tonnage(probabilities=[0.5])
    d = table.to_pyarrow().to_pydict()
    assert d["category"] == ["10", "2", "all"]  # names sorted by their bytes
    # 2.7 t/m3 over 1000 m3 blocks, shown in kt.
    assert table.units["tonnage"] == "kt"
    np.testing.assert_allclose(d["tonnage"], [4 * 2.7, 8 * 2.7, 16 * 2.7], rtol=1e-12)
    assert json.loads(r._state()[0])["tonnes"] == "(m)^3*(t/m3)"
    plain = s.simulate(grid, n=2, grade_tonnage_cutoffs=[-1e9], density=2.7)
    assert "tonnes" not in json.loads(plain._state()[0])
    pts = o.PointSet(np.asarray(grid.coords), {"t": UnitArray(np.arange(1.0, 17.0), "t")})
    by_column = s.simulate(pts, n=2, grade_tonnage_cutoffs=[-1e9], tonnage="t")
    assert json.loads(by_column._state()[0])["tonnes"] == "t"
    assert by_column.grade_tonnage(probabilities=[0.5]).to_pyarrow().to_pydict()["tonnage"] == [136.0]
    grouped = s.simulate(pts, n=2, grade_tonnage_cutoffs=[-1e9], tonnage="t", groups=[0, 1] * 8)
    curve = grouped.grade_tonnage(probabilities=[0.5]).to_pyarrow().to_pydict()
    assert curve["tonnage"] == [136.0]  # the groups' sums add up to every point's tonnes


@pytest.mark.parametrize("kwargs, message", [
    (dict(density=2.7), "^density, tonnage and categories go with grade_tonnage_cutoffs$"),
    (dict(grade_tonnage_cutoffs=[]), "^give one of density or tonnage$"),
    (dict(grade_tonnage_cutoffs=[1.0], density=2.7, tonnage=1.0), "^give one of density or tonnage$"),
    (dict(grade_tonnage_cutoffs=[1.0], density=2.7, groups=[1] * 16, categories=["a"] * 16),
     "^categories do not go with groups$"),
    (dict(grade_tonnage_cutoffs=[1.0], density=[2.7] * 3), "^density: expected 16 values, got 3$"),
    (dict(grade_tonnage_cutoffs=[1.0], tonnage=1.0, categories=["a"] * 3), "^categories: expected 16 values, got 3$"),
])
def test_grade_tonnage_input_refusals(kwargs, message):
    s = _sgs()
    grid = o.BlockModel((0, 0, 0), (10, 10, 10), (4, 4, 1))
    with pytest.raises(InvalidInput, match=message):
        s.simulate(grid, n=2, **kwargs)


# ---------------------------------------------------- a NaN cutoff, refused by every continuous simulator

def _fitted_simulators():
    rng = np.random.default_rng(5)
    xyz = rng.uniform(0, 40, (20, 3))
    xyz[:, 2] = 0.0
    v = rng.normal(2.0, 0.3, 20)
    vario = o.Variogram([o.Structure("spherical", 1.0, 30.0)])
    search = o.Search(60.0, max_samples=8)
    two = np.column_stack([v, v + rng.normal(0, 0.2, 20)])
    return {
        "SGS": lambda: o.SGS(vario, search).fit(xyz, v),
        "DSS": lambda: o.DSS(vario, search).fit(xyz, v),
        "TurningBands": lambda: o.TurningBands(vario, bands=20).fit(xyz, v),
        "MultivariateSimulation": lambda: o.MultivariateSimulation(
            o.PCA(), [o.SGS(vario, search), o.TurningBands(vario, bands=20)]).fit(xyz, two),
    }


@pytest.mark.parametrize("name", ["SGS", "DSS", "TurningBands", "MultivariateSimulation"])
@pytest.mark.parametrize("cutoffs", [[math.nan, 0.5], [0.5, np.float64("nan")], np.array([1.0, math.nan])])
def test_nan_cutoffs_are_refused_by_every_simulator(name, cutoffs):
    sim = _fitted_simulators()[name]()
    targets = np.array([[5.0, 5.0, 0.0], [20.0, 20.0, 0.0]])
    with pytest.raises(InvalidInput, match=r"^invalid parameters: cutoffs must not be NaN and tonnes must be "
                                           r"non-negative$"):
        sim.simulate(targets, n=2, cutoffs=cutoffs)
    ok = sim.simulate(targets, n=2, cutoffs=[0.5])
    assert [s.cutoffs for s in (ok if isinstance(ok, list) else [ok])] == [[0.5]] * (2 if isinstance(ok, list) else 1)


def test_a_stored_nan_cutoff_is_refused():
    s = simulate(ROWS, cutoffs=[0.5], keep=[1])
    meta, cols = s._state()
    m = json.loads(meta)
    m["cutoffs"] = ["NaN"]
    cols = [(name.replace("p_above_0.5", "p_above_NaN").replace("mean_above_0.5", "mean_above_NaN"), v)
            for name, v in cols]
    with pytest.raises(InvalidInput, match="^invalid parameters: cutoffs must not be NaN"):
        o.SimulationSummary._from_state(json.dumps(m), cols)
