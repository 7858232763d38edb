"""Saved states of the kriging variants, the distribution estimators, their summaries and the local
anisotropy field: `_state`/`_from_state` and the model Parquet files."""
import json
import math
import re

import numpy as np
import pytest

import orvanta as o
from orvanta import InvalidInput

RNG = np.random.default_rng(7)
XY = RNG.uniform(0, 100, (40, 2))
VALUES = np.sin(XY[:, 0] / 20) + 0.3 * RNG.normal(size=40)
TARGETS = RNG.uniform(0, 100, (15, 2))


def vario():
    return o.Variogram([o.Structure("spherical", 1.0, 40.0)], nugget=0.1)


def coreg():
    return o.Coregionalization([[0.1, 0.02], [0.02, 0.2]], structures=[("spherical", 40.0, [[0.9, 0.5], [0.5, 0.8]])])


def anamorphosis():
    h = o.HermiteAnamorphosis()
    h.fit(np.abs(VALUES) + 0.1)
    return h


def unfitted(name):
    return {
        "Cokriging": lambda: o.Cokriging(coreg(), o.Search(1e9, max_samples=100), means=[0.1, 0.9]),
        "DisjunctiveKriging": lambda: o.DisjunctiveKriging(anamorphosis(), vario(), o.Search(60.0, max_samples=12),
                                                           order=8),
        "MultipleIndicatorKriging": lambda: o.MultipleIndicatorKriging(
            vario(), [o.Search(30.0, max_samples=10), o.Search(1e9)], [-0.5, 0.0, 0.5], tails=(-3.0, 3.0),
            upper_tail=("power", 2.0)),
        "MultigaussianKriging": lambda: o.MultigaussianKriging(vario(), o.Search(1e9, max_samples=20)),
        "CategoricalIndicatorKriging": lambda: o.CategoricalIndicatorKriging(
            [vario(), vario()], o.Search(1e9, max_samples=20), scheme=o.Categories(["low", "high"])),
    }[name]()


def fitted(name):
    labels = np.where(VALUES > 0, "high", "low")
    domains = np.where(XY[:, 0] < 50, "w", "e")
    if name == "Cokriging":
        m = unfitted(name)
        m.fit(XY, VALUES, np.repeat([0.0, 1.0], 20))
        return m
    if name == "DisjunctiveKriging":
        return unfitted(name).fit(XY, np.abs(VALUES) + 0.1)
    if name == "MultipleIndicatorKriging":
        m = unfitted(name)
        m.fit(XY, VALUES, weights=np.linspace(1.0, 2.0, 40), holes=np.arange(40) // 4)
        return m
    if name == "MultigaussianKriging":
        m = unfitted(name)
        m.fit(XY, VALUES)
        return m
    if name == "CategoricalIndicatorKriging":
        return unfitted(name).fit(XY, labels, weights=np.linspace(1.0, 2.0, 40), domains=domains)
    if name == "IndicatorSummary":
        return fitted("MultipleIndicatorKriging").predict(TARGETS, cutoffs=[0.1], quantiles=[0.25, 0.5],
                                                          diagnostics=True)
    if name == "CategoricalIndicatorSummary":
        return fitted("CategoricalIndicatorKriging").predict(TARGETS, domains=np.where(TARGETS[:, 0] < 50, "w", "e"),
                                                             diagnostics=True)
    if name == "LocalAnisotropy":
        return o.LocalAnisotropy(XY[:6], [[30.0, 10.0, 5.0]] * 6, [[0.5, 0.25]] * 6, scales=np.linspace(1, 2, 6))
    raise KeyError(name)


def outputs(m):
    """What each class computes, as arrays to compare byte for byte."""
    name = type(m).__name__
    if name == "Cokriging":
        return list(m.predict(TARGETS, variable=1, return_variance=True))
    if name == "DisjunctiveKriging":
        return [m.predict(TARGETS), m.predict_tonnage(TARGETS, 0.5)]
    if name in ("MultipleIndicatorKriging", "MultigaussianKriging"):
        s = m.predict(TARGETS, cutoffs=[0.1], quantiles=[0.5])
        return [s.mean, s.variance, s.probability_above, s.quantile_values]
    if name == "CategoricalIndicatorKriging":
        return [m.predict(TARGETS, domains=np.where(TARGETS[:, 0] < 50, "w", "e")).probabilities]
    if name == "IndicatorSummary":
        return [m.mean, m.variance, m.cdf, m.correction, m.probability_above, m.mean_above, m.quantile_values]
    if name == "CategoricalIndicatorSummary":
        return [m.probabilities, m.most_likely, m.correction, m.proportions]
    if name == "LocalAnisotropy":
        near = m.at(TARGETS)
        return [m.coords, m.angles, m.ratios, m.scales, near.angles, near.scales]
    raise KeyError(name)


def same_state(a, b):
    """States equal bit for bit; NaN cells compare by their bytes."""
    (meta_a, cols_a), (meta_b, cols_b) = a, b
    assert meta_a == meta_b
    assert (cols_a is None) == (cols_b is None)
    if cols_a is None:
        return
    assert [n for n, _ in cols_a] == [n for n, _ in cols_b]
    cells = lambda vs: [None if v is None else np.float64(v).tobytes() for v in vs]
    for (_, va), (_, vb) in zip(cols_a, cols_b):
        assert cells(va) == cells(vb)


ESTIMATORS = ["Cokriging", "DisjunctiveKriging", "MultipleIndicatorKriging", "MultigaussianKriging",
              "CategoricalIndicatorKriging"]
ALWAYS_FITTED = ["IndicatorSummary", "CategoricalIndicatorSummary", "LocalAnisotropy"]


@pytest.mark.parametrize("name", ESTIMATORS + ALWAYS_FITTED)
def test_fitted_state_round_trips_and_predicts_bit_for_bit(name, tmp_path):
    m = fitted(name)
    cls = type(m)
    state = m._state()
    assert json.loads(state[0])["fitted"] is True and state[1]
    back = cls._from_state(*state)
    assert type(back) is cls
    same_state(back._state(), state)
    path = tmp_path / "m.parquet"
    m.to_parquet(path)
    loaded = cls.from_parquet(path)
    same_state(loaded._state(), state)
    for restored in (back, loaded):
        for a, b in zip(outputs(m), outputs(restored)):
            assert np.asarray(a).tobytes() == np.asarray(b).tobytes(), name


@pytest.mark.parametrize("name", ESTIMATORS)
def test_unfitted_state_round_trips_unfitted(name, tmp_path):
    m = unfitted(name)
    meta, columns = m._state()
    assert columns is None
    assert list(json.loads(meta))[:3] == ["type", "format", "fitted"] and '"fitted":false' in meta
    back = type(m)._from_state(meta, columns)
    same_state(back._state(), (meta, None))
    m.to_parquet(tmp_path / "u.parquet")
    same_state(type(m).from_parquet(tmp_path / "u.parquet")._state(), (meta, None))
    with pytest.raises(InvalidInput, match="not fitted"):
        outputs(back)


def test_local_anisotropy_state_is_the_envelope_alone():
    meta, columns = fitted("LocalAnisotropy")._state()
    assert meta == '{"type":"LocalAnisotropy","format":1,"fitted":true}'
    assert [n for n, _ in columns] == ["x", "y", "z", "azimuth", "dip", "rake", "semi_ratio", "minor_ratio", "scale"]
    # Not fitted, or fitted without columns: an empty field.
    assert len(o.LocalAnisotropy._from_state(meta, None)) == 0
    assert len(o.LocalAnisotropy._from_state('{"type":"LocalAnisotropy","format":1}', columns)) == 0


def test_cokriging_columns_end_with_each_samples_variable():
    _, columns = fitted("Cokriging")._state()
    cols = dict(columns)
    assert list(cols)[-1] == "variable"
    assert cols["variable"] == [0.0] * 20 + [1.0] * 20


def test_summary_restored_without_columns_has_no_targets_and_saves_again():
    meta, _ = fitted("IndicatorSummary")._state()
    s = o.IndicatorSummary._from_state(meta, None)
    assert s.mean.shape == (0,) and s.probability_above.shape == (0, 1)
    same_state(o.IndicatorSummary._from_state(*s._state())._state(), s._state())


def test_a_weight_column_with_a_null_restores_without_weights():
    for name in ("MultipleIndicatorKriging", "MultigaussianKriging", "CategoricalIndicatorKriging"):
        meta, columns = fitted(name)._state()
        cols = dict(columns)
        cols["weight"] = [None] + list(np.linspace(1.0, 2.0, 40))[1:]
        back = type(fitted(name))._from_state(meta, list(cols.items()))
        assert "weight" not in dict(back._state()[1]), name


def edit(meta, **members):
    state = json.loads(meta)
    state.update(members)
    return json.dumps(state)


def columns_with(columns, **replaced):
    cols = dict(columns)
    cols.update(replaced)
    return list(cols.items())


def refusals():
    """(class, meta, columns, message): stored values the constructor or fit would refuse."""
    ck_meta, ck_cols = fitted("Cokriging")._state()
    dk_meta, dk_cols = fitted("DisjunctiveKriging")._state()
    mik_meta, mik_cols = fitted("MultipleIndicatorKriging")._state()
    mgk_meta, mgk_cols = fitted("MultigaussianKriging")._state()
    cik_meta, cik_cols = fitted("CategoricalIndicatorKriging")._state()
    cis_meta, cis_cols = fitted("CategoricalIndicatorSummary")._state()
    la_meta, la_cols = fitted("LocalAnisotropy")._state()
    search = json.loads(dk_meta)["search"]
    cik_model = json.loads(cik_meta)["model"]
    ck_model = json.loads(ck_meta)["model"]
    return [
        (o.Cokriging, ck_meta, columns_with(ck_cols, variable=[2.0] * 40), "variable index out of range"),
        (o.Cokriging, ck_meta, columns_with(ck_cols, variable=[0.5] * 40), "0.5 is not an index"),
        (o.Cokriging, edit(ck_meta, kind={"Simple": {"means": [1.0]}}), ck_cols, "need one mean per variable"),
        (o.Cokriging, edit(ck_meta, kind={"Simple": {"means": [1.0, "NaN"]}}), ck_cols, "means must be finite"),
        (o.DisjunctiveKriging, edit(dk_meta, search={**search, "min_samples": 20, "max_samples": 3}), dk_cols,
         "min_samples"),
        (o.DisjunctiveKriging, dk_meta, columns_with(dk_cols, value=[float("nan")] * 40),
         "values must be finite"),
        (o.DisjunctiveKriging, edit(dk_meta, engine={"anam": {**json.loads(dk_meta)["engine"]["anam"], "coefficients": []}}),
         dk_cols, "the anamorphosis needs at least one coefficient"),
        (o.DisjunctiveKriging, edit(dk_meta, engine={"anam": {**json.loads(dk_meta)["engine"]["anam"], "y_min": 9.0, "y_max": -9.0}}),
         dk_cols, "invalid parameters: an anamorphosis needs at least one coefficient and y_min ≤ y_max"),
        (o.DisjunctiveKriging, edit(dk_meta, engine={"anam": {**json.loads(dk_meta)["engine"]["anam"], "z_max": "NaN"}}),
         dk_cols, "invalid parameters: an anamorphosis needs finite coefficients and ends"),
        (o.MultipleIndicatorKriging, edit(mik_meta, search=[]), mik_cols, "search needs at least one Search"),
        (o.MultipleIndicatorKriging, mik_meta, columns_with(mik_cols, weight=[-1.0] * 40),
         "weights must be >= 0 and not all 0"),
        (o.MultigaussianKriging, edit(mgk_meta, search=[]), None, "search needs at least one Search"),
        (o.CategoricalIndicatorKriging, edit(cik_meta, domains=["w"]), cik_cols, "domain codes need their labels"),
        (o.CategoricalIndicatorKriging, cik_meta, columns_with(cik_cols, value=[5.0] * 40), "categor"),
        (o.CategoricalIndicatorKriging, edit(cik_meta, model={**cik_model, "categories": 3, "variograms": cik_model["variograms"][:1]}),
         None, "scheme needs one name per category"),
        (o.CategoricalIndicatorKriging,
         edit(cik_meta, model={**cik_model, "categories": 2**40, "variograms": cik_model["variograms"][:1]}, scheme=None),
         None, "of free memory"),
        (o.CategoricalIndicatorSummary, edit(cis_meta, categories=5), cis_cols,
         "proportions need one value per category"),
        (o.LocalAnisotropy, la_meta, columns_with(la_cols, semi_ratio=[0.0] * 6), "ratios must be in (0, 1]"),
        (o.LocalAnisotropy, la_meta, columns_with(la_cols, x=[float("inf")] * 6), "coordinates must be finite"),
        (o.LocalAnisotropy, la_meta, columns_with(la_cols, scale=[0.0] * 6), "scales must be positive"),
    ] + [
        # An error variance that fit would refuse, first sample only, with the texts of _Estimator's fit.
        (cls, meta, columns_with(cols, error_variance=[bad] + [0.0] * 39), message)
        for cls, meta, cols in [(o.MultigaussianKriging, mgk_meta, mgk_cols),
                                (o.MultipleIndicatorKriging, mik_meta, mik_cols),
                                (o.CategoricalIndicatorKriging, cik_meta, cik_cols),
                                (o.DisjunctiveKriging, dk_meta, dk_cols), (o.Cokriging, ck_meta, ck_cols)]
        for bad, message in [(math.nan, "error_variance must be finite; drop missing values first"),
                             (-math.inf, "error_variance must be finite; drop missing values first"),
                             (-0.5, "error_variance must be >= 0")]
    ] + [
        # A structure range that Structure refuses, in the stored coregionalization.
        (o.Cokriging, edit(ck_meta, model={**ck_model, "structures": [{**ck_model["structures"][0], "range": bad}]}),
         ck_cols, "need sill >= 0 and range > 0")
        for bad in ("NaN", 0.0, -5.0)
    ]


@pytest.mark.parametrize("case", range(len(refusals())))
def test_restore_refuses_what_the_constructor_or_fit_would(case):
    cls, meta, columns, message = refusals()[case]
    with pytest.raises(InvalidInput, match=re.escape(message)):
        cls._from_state(meta, columns)


def test_restore_reads_the_envelope_and_columns_first():
    meta, columns = fitted("DisjunctiveKriging")._state()
    with pytest.raises(InvalidInput, match="columns differ in length"):
        o.DisjunctiveKriging._from_state("not json", [("x", [1.0]), ("y", [])])
    with pytest.raises(InvalidInput, match='expected a DisjunctiveKriging, found "Cokriging"'):
        o.DisjunctiveKriging._from_state(fitted("Cokriging")._state()[0], None)
    with pytest.raises(InvalidInput, match="missing column x"):
        o.DisjunctiveKriging._from_state(meta, [])
    with pytest.raises(InvalidInput, match="null in column value"):
        o.DisjunctiveKriging._from_state(meta, columns_with(columns, value=[None] * 40))


@pytest.mark.parametrize("est", ["MultipleIndicatorKriging", "MultigaussianKriging"])
def test_summary_with_equal_cutoffs_and_quantiles_saves_and_restores(est, tmp_path):
    s = fitted(est).predict(TARGETS, cutoffs=[0.1, 0.1], quantiles=[0.5, 0.5])
    state = s._state()
    names = [n for n, _ in state[1]]
    assert names.count("p_above_0.1") == 2 and names.count("q0.5") == 2
    back = o.IndicatorSummary._from_state(*state)
    same_state(back._state(), state)
    assert back.probability_above.tobytes() == s.probability_above.tobytes()
    assert back.quantile_values.tobytes() == s.quantile_values.tobytes()
    s.to_parquet(tmp_path / "twice.parquet")
    same_state(o.IndicatorSummary.from_parquet(tmp_path / "twice.parquet")._state(), state)
    # A repeated name whose columns disagree is not for the file to decide.
    meta, cols = state
    at = len(names) - 1 - names[::-1].index("p_above_0.1")
    cols[at] = ("p_above_0.1", [0.25] * len(TARGETS))
    with pytest.raises(InvalidInput, match="^column p_above_0.1 appears twice$"):
        o.IndicatorSummary._from_state(meta, cols)
