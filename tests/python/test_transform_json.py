"""`to_json` / `from_json` of the transform classes and the stored text of a template transform."""
import json
import os
import pathlib
import re
import sys

import numpy as np
import pytest

import orvanta as ov
from orvanta import InvalidInput

_root = pathlib.Path(__file__).resolve().parents[2]
# The test-only probe modules of the build under test.
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))


def _data():
    rng = np.random.default_rng(7)
    mix = np.array([[2.0, 0.0, 0.0], [1.2, 0.8, 0.0], [0.3, -0.5, 0.4]])
    rows = rng.normal(size=(80, 3)) @ mix.T + np.array([1.0, -2.0, 5.0])
    xy = np.column_stack([np.arange(80) % 10, np.arange(80) // 10, np.zeros(80)]).astype(float)
    return rows, xy


ROWS, XY = _data()
VALUES = np.exp(ROWS[:, 0] / 2.0)
GAPS = ROWS.copy()
GAPS[::7, 1] = np.nan


HUGE = np.full(len(XY), 1e308)
# Two lone samples weighted above 1, one +1e308 and one -1e308, and a cluster of zeros.
_BOTH_SIGNS = (np.array([[0, 0, 0], [10, 0, 0], [20, 0, 0], [20.1, 0, 0], [20.2, 0, 0], [20.3, 0, 0]], float),
               np.array([1e308, -1e308, 0, 0, 0, 0]))


def _overflowed(declustering, mean=np.inf):
    np.testing.assert_equal(declustering.mean, mean)
    return [declustering.weights, repr(declustering.mean)]


def _hermite():
    return ov.HermiteAnamorphosis(degree=12).fit(VALUES)


# Each case: an object and what its use gives (arrays compared bit for bit after a round trip).
CASES = {
    "NormalScore": (lambda: ov.NormalScore(tails=(0.0, np.inf)), None),
    "NormalScore.fitted": (lambda: ov.NormalScore().fit(VALUES, weights=np.linspace(1, 2, 80)),
                           lambda m: [m.transform(VALUES * 1.1), m.inverse_transform(np.linspace(-4, 4, 9))]),
    "NormalScore.reference": (lambda: ov.NormalScore(reference=ov.KernelDensity(lower=0.0).fit(VALUES)).fit(VALUES),
                              lambda m: [m.transform(VALUES), m.inverse_transform(np.linspace(-6, 6, 9))]),
    "NormalScore.mixture": (lambda: ov.NormalScore(reference=ov.GaussianMixture(components=2).fit(ROWS[:, :1])),
                            None),
    "HermiteAnamorphosis": (lambda: ov.HermiteAnamorphosis(degree=7), None),
    "HermiteAnamorphosis.fitted": (_hermite, lambda m: [m.transform(VALUES), m.inverse_transform(ROWS[:, 1]),
                                                        m.grade_tonnage(np.array([0.5, 1.0, 2.0]))]),
    "BoxCox": (lambda: ov.BoxCox(lambda_=0.5), None),
    "BoxCox.fitted": (lambda: ov.BoxCox().fit(VALUES),
                      lambda m: [m.transform(VALUES), m.inverse_transform(ROWS[:, 1]), m.lambda_]),
    "KernelDensity": (lambda: ov.KernelDensity(bandwidth="scott", lower=0.0), None),
    "KernelDensity.fitted": (lambda: ov.KernelDensity(bandwidth=0.3, log=True).fit(VALUES),
                             lambda m: [m.pdf(VALUES), m.cdf(VALUES), m.quantile(np.array([0.1, 0.5, 0.9])),
                                        m.sample(5, seed=3)]),
    "GaussianMixture": (lambda: ov.GaussianMixture(components=2, seed=4), None),
    "GaussianMixture.fitted": (lambda: ov.GaussianMixture(max_components=3).fit(ROWS[:, :2]),
                               lambda m: [m.pdf(ROWS[:, :2]), m.predict(ROWS[:, :2]), m.sample(5, seed=2),
                                          sorted(m.bic_.items())]),
    "Declustering": (lambda: ov.cell_declustering(XY, VALUES, cell_size=3.0), lambda m: [m.weights, m.mean]),
    "Declustering.scan": (lambda: ov.cell_declustering(XY, VALUES), lambda m: [m.weights, m.sizes, m.means]),
    # Finite values whose weighted sums overflow: the fitted means are infinite, or NaN where both signs
    # overflow.
    "Declustering.overflow": (lambda: ov.cell_declustering(XY, HUGE, cell_size=3.0), lambda m: _overflowed(m)),
    "Declustering.overflow.scan": (lambda: ov.cell_declustering(XY, HUGE), lambda m: _overflowed(m) + [m.means]),
    "Declustering.overflow.polygon": (lambda: ov.polygon_declustering(XY, HUGE, nodes=400), lambda m: _overflowed(m)),
    "Declustering.overflow.signs": (lambda: ov.cell_declustering(*_BOTH_SIGNS, cell_size=3.0),
                                    lambda m: _overflowed(m, np.nan)),
    "Declustering.overflow.signs.scan": (lambda: ov.cell_declustering(*_BOTH_SIGNS),
                                         lambda m: [m.weights, m.mean, m.means.tolist()]),
    "PCA": (lambda: ov.PCA(standardize=True), None),
    "PCA.fitted": (lambda: ov.PCA().fit(ROWS), lambda m: [m.transform(ROWS), m.inverse_transform(ROWS)]),
    "MAF": (lambda: ov.MAF(2.0), None),
    "MAF.fitted": (lambda: ov.MAF(1.0, tolerance=0.5).fit(ROWS, XY),
                   lambda m: [m.transform(ROWS), m.inverse_transform(ROWS)]),
    "StepwiseConditional": (lambda: ov.StepwiseConditional(classes=4), None),
    "StepwiseConditional.fitted": (lambda: ov.StepwiseConditional(classes=3).fit(ROWS),
                                   lambda m: [m.transform(ROWS), m.inverse_transform(ROWS / 3.0)]),
    "PPMT": (lambda: ov.PPMT(iterations=3, seed=9, marginal=False), None),
    "PPMT.fitted": (lambda: ov.PPMT(iterations=4, candidates=8).fit(ROWS),
                    lambda m: [m.transform(ROWS), m.inverse_transform(ROWS / 3.0)]),
    "GaussianImputer": (lambda: ov.GaussianImputer(components=None, spatial=ov.Variogram(
        [ov.Structure("spherical", 1.0, 5.0)]), neighbors=4), None),
    "GaussianImputer.fitted": (lambda: ov.GaussianImputer(seed=5).fit(GAPS),
                               lambda m: [m.transform(GAPS), m.correlation_]),
    "GaussianImputer.spatial": (lambda: ov.GaussianImputer(spatial=ov.Variogram([ov.Structure("spherical", 1.0, 5.0)]),
                                                           neighbors=4).fit(GAPS, coords=XY),
                                lambda m: [m.transform(GAPS)]),
    "Trend.polynomial": (lambda: ov.detrend(XY, VALUES, degree=2)[0], lambda m: [m.predict(XY + 0.5)]),
    "Trend.kernel": (lambda: ov.detrend(XY, VALUES, bandwidth=[2.0, 4.0])[0], lambda m: [m.predict(XY + 0.5)]),
    "Trend.categories": (lambda: ov.detrend(XY, np.where(VALUES > 1, "a", "b"), bandwidth=3.0, categorical=True)[0],
                         lambda m: [m.predict(XY + 0.5).to_pandas().to_numpy(), m.categories]),
    "UniformConditioning": (lambda: ov.UniformConditioning(_hermite(), 0.8),
                            lambda m: [m.panel_recovery(1.5, np.array([0.5, 1.0]), estimate_variance=0.2)]),
    "UniformConditioning.panel": (lambda: ov.UniformConditioning(_hermite(), 0.8, r_panel=0.5),
                                  lambda m: [m.localized_grades(1.5, 4)]),
}


def _same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    elif isinstance(a, dict):
        assert a.keys() == b.keys()
        for k in a:
            _same(a[k], b[k])
    else:
        assert repr(a) == repr(b)


@pytest.mark.parametrize("case", sorted(CASES))
def test_text_round_trips_and_the_restored_object_works_the_same(case):
    build, use = CASES[case]
    obj = build()
    cls = type(obj)
    text = obj.to_json()
    back = cls.from_json(text)
    assert type(back) is cls and back.to_json() == text
    doc = json.loads(text)
    assert list(doc)[:2] == ["type", "format"] and doc["type"] == cls.__name__ and doc["format"] == 1
    # Compact: no white space outside the texts of the record.
    assert not re.search(r"\s", re.sub(r'"(\\.|[^"\\])*"', "", text))
    # An unknown member and a reordering of the members change nothing.
    shuffled = {"note": [1, {"x": None}], **dict(reversed(list(doc.items())))}
    assert cls.from_json(json.dumps(shuffled)).to_json() == text
    if use is not None:
        for a, b in zip(use(obj), use(back), strict=True):
            _same(a, b)


def test_unfitted_texts_hold_the_options_alone():
    expected = {
        ov.NormalScore(): '{"type":"NormalScore","format":1,"tails":null,"reference":null,"fitted":null}',
        ov.NormalScore(tails=(0.0, np.inf)): '{"type":"NormalScore","format":1,"tails":[0.0,"inf"],"reference":null,'
                                             '"fitted":null}',
        ov.HermiteAnamorphosis(): '{"type":"HermiteAnamorphosis","format":1,"degree":30,"fitted":null}',
        ov.BoxCox(): '{"type":"BoxCox","format":1,"requested":null,"lambda":null}',
        ov.KernelDensity(): '{"type":"KernelDensity","format":1,"bandwidth":"Silverman","lower":null,"upper":null,'
                            '"log":false,"fitted":null}',
        ov.KernelDensity(bandwidth=0.5): '{"type":"KernelDensity","format":1,"bandwidth":{"Given":0.5},'
                                         '"lower":null,"upper":null,"log":false,"fitted":null}',
        ov.GaussianMixture(): '{"type":"GaussianMixture","format":1,"components":null,"max_components":6,"seed":0,'
                              '"fitted":null}',
        ov.PCA(): '{"type":"PCA","format":1,"standardize":false,"fitted":null}',
        ov.MAF(10): '{"type":"MAF","format":1,"lag":10.0,"tolerance":null,"fitted":null}',
        ov.StepwiseConditional(): '{"type":"StepwiseConditional","format":1,"classes":10,"fitted":null}',
        ov.PPMT(): '{"type":"PPMT","format":1,"params":{"iterations":30,"candidates":60,"seed":0,"marginal":true},'
                   '"fitted":null}',
        ov.GaussianImputer(): '{"type":"GaussianImputer","format":1,"components":1,"seed":0,"neighbors":16,'
                              '"fitted":null}',
    }
    for obj, text in expected.items():
        assert obj.to_json() == text


def test_fitted_texts_carry_their_members():
    pca = json.loads(ov.PCA().fit(ROWS).to_json())
    assert pca["fitted"][1] == 3 and "unit" not in pca
    bic = json.loads(ov.GaussianMixture(max_components=3).fit(ROWS[:, :2]).to_json())["fitted"][1]
    assert [k for k, _ in bic] == [1, 2, 3]
    assert [k for k, _ in json.loads(ov.GaussianMixture(components=2).fit(ROWS[:, :2]).to_json())["fitted"][1]] == [2]
    step = json.loads(ov.StepwiseConditional(classes=3).fit(ROWS).to_json())["fitted"]["variables"]
    assert step[0]["conditional"] == []
    keys = [pair[0] for pair in step[1]["conditional"]]
    assert keys == sorted(keys) and all(len(k) == 1 and k[0] < 3 for k in keys)
    assert json.loads(ov.PPMT(marginal=False, iterations=2).fit(ROWS).to_json())["fitted"]["marginals"] == []
    assert json.loads(ov.cell_declustering(XY, VALUES, cell_size=3.0).to_json())["sizes"] == []
    trend = json.loads(ov.detrend(XY, VALUES, degree=1)[0].to_json())
    assert list(trend) == ["type", "format", "degree", "coeffs"] and len(trend["coeffs"]) == 4
    uc = json.loads(ov.UniformConditioning(_hermite(), 0.8).to_json())
    assert uc["panel"] is None and uc["s"] == 0.0 and uc["r_smu"] == 0.8
    # The unit of the fitted data travels with the model.
    unit = ov.Table({"a": ROWS[:, 0], "b": ROWS[:, 1]}).with_units({"a": "g/t", "b": "g/t"})
    assert json.loads(ov.PCA().fit(unit).to_json())["unit"] == "g/t"


def test_principal_components_survive_the_round_trip_to_peer_precision():
    from sklearn.decomposition import PCA as SkPCA

    back = ov.PCA.from_json(ov.PCA().fit(ROWS).to_json())
    ours, theirs = np.asarray(back.components_), SkPCA().fit(ROWS).components_
    signs = np.sign(np.sum(ours * theirs, axis=1))
    np.testing.assert_allclose(ours * signs[:, None], theirs, rtol=0, atol=1e-10)


def _edit(obj, path, value):
    doc = json.loads(obj.to_json())
    target = doc
    for key in path[:-1]:
        target = target[key]
    if value is _DROP:
        del target[path[-1]]
    else:
        target[path[-1]] = value
    return type(obj).from_json(json.dumps(doc))


_DROP = object()


@pytest.mark.parametrize("obj, path, value, message", [
    (ov.NormalScore(), ("tails",), _DROP, "missing field `tails`"),
    (ov.NormalScore(), ("reference",), "KernelDensity", "invalid type: unit variant, expected newtype variant in field `reference`"),
    (ov.NormalScore(), ("reference",), {"KernelDensity": {}, "GaussianMixture": {}},
     "invalid value: map, expected map with a single key in field `reference`"),
    (ov.NormalScore(), ("reference",), {"Kernel": {}},
     "unknown variant `Kernel`, expected `KernelDensity` or `GaussianMixture` in field `reference`"),
    (ov.NormalScore(), ("tails",), [0, 1, 2], "invalid length 3, expected fewer elements in array in field `tails`"),
    (ov.NormalScore(), ("tails",), [0, "nan"], "nan is not a number in field `tails`"),
    (ov.NormalScore().fit(VALUES), ("fitted", "table", "scores"), [0.0], "a normal-score table needs as many scores "
                                                                         "as values, at least one"),
    (ov.NormalScore().fit(VALUES), ("fitted",), [[0.0]], "invalid length 1, expected struct NormalScore with 2 "
                                                        "elements in field `fitted`"),
    (ov.HermiteAnamorphosis(), ("degree",), 2.5, "invalid type: floating point `2.5`, expected usize in field `degree`"),
    (ov.KernelDensity(), ("log",), _DROP, "missing field `log`"),
    (ov.KernelDensity().fit(VALUES), ("fitted", "weights"), [1.0], "a kernel density needs one weight per center, "
                                                                   "at least one"),
    (ov.GaussianMixture(), ("seed",), _DROP, "missing field `seed`"),
    (ov.GaussianMixture(), ("fitted",), {}, "invalid type: map, expected a tuple of size 2 in field `fitted`"),
    (ov.GaussianMixture(components=1).fit(ROWS[:, :2]), ("fitted", 0, "means"), [],
     "a mixture needs one mean and one square covariance of the same dimension per proportion, at least one"),
    (ov.PCA().fit(ROWS), ("fitted", 0, "components"), [[1, 2, 3], 2, 2], "Expected 4 components, found 3"),
    (ov.PCA().fit(ROWS), ("fitted", 0, "map", "mean"), [[1, 2], 2, 0], "invalid type: integer `0`, expected unit in field `fitted.map.mean`"),
    (ov.PCA().fit(ROWS), ("fitted", 0, "map", "mean"), [[1, 2], 3, None], "Expected 3 components, found 2"),
    (ov.PCA().fit(ROWS), ("fitted", 0, "map", "forward", 0, 0), None, "invalid type: null, expected f64 in field `fitted.map.forward[0]`"),
    (ov.PCA(), ("standardize",), 1, "invalid type: integer `1`, expected a boolean in field `standardize`"),
    (ov.MAF(1.0), ("lag",), _DROP, "missing field `lag`"),
    (ov.PPMT().fit(ROWS), ("fitted", "marginals"), None, "invalid type: null, expected a sequence in field `fitted.marginals`"),
    (ov.PPMT(), ("params",), [1, 2, 3], "invalid length 3, expected struct PpmtParams with 4 elements in field `params`"),
    (ov.GaussianImputer(), ("seed",), _DROP, "missing field `seed`"),
    (ov.GaussianImputer(), ("coords",), [[1.0, 2.0]], "invalid length 2, expected a tuple of size 3 in field `coords[0]`"),
    (ov.GaussianImputer(), ("coords",), [[1, 2, 3, 4]], "invalid length 4, expected fewer elements in array in field `coords[0]`"),
    (ov.StepwiseConditional(), ("classes",), -1, "invalid value: integer `-1`, expected usize in field `classes`"),
    # The form that read furthest names the field it failed at.
    (ov.detrend(XY, VALUES, degree=1)[0], ("degree",), 1.5, "data did not match any variant of untagged enum "
                                                            "TrendModel in field `degree`"),
    (ov.detrend(XY, VALUES, bandwidth=[2.0, 4.0])[0], ("kernel", "rotation", 1), "x",
     "data did not match any variant of untagged enum TrendModel in field `kernel.rotation[1]`"),
    (ov.detrend(XY, VALUES, bandwidth=[2.0, 4.0])[0], ("kernel", "weights"), None,
     "data did not match any variant of untagged enum TrendModel in field `kernel.weights`"),
    (ov.detrend(XY, VALUES, degree=1)[0], ("coeffs", 2), [1.0],
     "data did not match any variant of untagged enum TrendModel in field `coeffs[2]`"),
    (ov.UniformConditioning(_hermite(), 0.8), ("r_smu",), _DROP, "invalid parameters: require 0 < r_smu ≤ 1"),
    (ov.UniformConditioning(_hermite(), 0.8), ("r_smu",), 1.5, "invalid parameters: require 0 < r_smu ≤ 1"),
    (ov.UniformConditioning(_hermite(), 0.8), ("s",), _DROP, "missing field `s`"),
    (ov.UniformConditioning(_hermite(), 0.8, r_panel=0.4), ("s",), 0.0,
     "invalid parameters: require 0 < r_panel ≤ r_smu ≤ 1"),
    (ov.cell_declustering(XY, VALUES), ("means",), _DROP, "missing field `means`"),
    # Options a later fit uses pass the constructor's checks.
    (ov.BoxCox(), ("requested",), "NaN", "lambda_ must be finite"),
    (ov.KernelDensity(), ("bandwidth",), {"Given": -1}, "bandwidth must be 'silverman', 'scott' or a positive width"),
    (ov.GaussianImputer(), ("neighbors",), 0, "neighbors must be at least 1"),
    (ov.GaussianImputer(), ("spatial",), {"nugget": 0.0, "structures": []},
     "spatial needs a variogram with a finite, positive sill"),
    (ov.BoxCox(), ("type",), "NormalScore", 'expected a BoxCox, found "NormalScore"'),
    (ov.BoxCox(), ("format",), 2, "format 2 is newer than this orvanta reads (up to 1); upgrade orvanta"),
])
def test_bad_texts_fail_with_the_reason(obj, path, value, message):
    with pytest.raises(InvalidInput, match="^" + re.escape(message) + "$"):
        _edit(obj, path, value)


def test_lenient_reading_where_members_may_be_missing():
    assert ov.BoxCox.from_json('{"type":"BoxCox","format":0}').to_json() == ov.BoxCox().to_json()
    imputer = ov.GaussianImputer.from_json('{"type":"GaussianImputer","format":1,"seed":3}')
    assert json.loads(imputer.to_json())["components"] is None and '"neighbors":16' in imputer.to_json()
    kernel = json.loads(ov.detrend(XY, VALUES, bandwidth=3.0)[0].to_json())
    del kernel["categories"]
    assert ov.Trend.from_json(json.dumps(kernel)).categories is None
    kernel["degree"], kernel["coeffs"] = 0, [2.0]
    assert ov.Trend.from_json(json.dumps(kernel)).degree == 0
    # An array form of a nested model reads like its object form.
    fitted = ov.NormalScore().fit(VALUES)
    doc = json.loads(fitted.to_json())
    doc["fitted"] = [doc["fitted"]["scores"], list(doc["fitted"]["table"].values())]
    assert ov.NormalScore.from_json(json.dumps(doc)).to_json() == fitted.to_json()
    # The later of two equal keys stands.
    assert ov.PCA.from_json('{"type":"PCA","format":1,"standardize":1,"standardize":true}').to_json() == \
        ov.PCA(standardize=True).to_json()


def test_stepwise_class_keys_are_refused_unless_sorted_unique_and_in_range():
    model = ov.StepwiseConditional(classes=3).fit(ROWS)
    doc = json.loads(model.to_json())
    pairs = doc["fitted"]["variables"][1]["conditional"]
    assert len(pairs) >= 2
    for edit in (lambda p: p.reverse(), lambda p: p.__setitem__(1, [p[0][0], p[1][1]]),
                 lambda p: p[0].__setitem__(0, [3]), lambda p: p[0].__setitem__(0, [0, 0])):
        bad = json.loads(json.dumps(doc))
        edit(bad["fitted"]["variables"][1]["conditional"])
        with pytest.raises(InvalidInput, match="^class keys of variable 1 must have one entry below classes"):
            ov.StepwiseConditional.from_json(json.dumps(bad))
    pairs[0][0] = [65536]
    with pytest.raises(InvalidInput, match="^invalid value: integer `65536`, expected u16\ in\ field\ `fitted\.variables\[1\]\.conditional\[0\]\[0\]`$"):
        ov.StepwiseConditional.from_json(json.dumps(doc))


def test_deep_nesting_and_huge_sizes_are_refused():
    deep = '{"type":"NormalScore","format":1,"tails":' + "[" * 10_000 + "]" * 10_000 + "}"
    with pytest.raises(InvalidInput):
        ov.NormalScore.from_json(deep)
    huge = ov.PCA().fit(ROWS).to_json().replace("],3,3]", "],4294967296,4294967296]", 1)
    with pytest.raises(InvalidInput, match="components, found"):
        ov.PCA.from_json(huge)


def test_from_json_takes_only_a_text():
    with pytest.raises(TypeError, match="text"):
        ov.PCA.from_json(b"{}")
    assert ov.PCA.from_json.__doc__.startswith("Reads `to_json` output")


def test_template_transform_texts_are_the_class_texts():
    probe = pytest.importorskip("_transforms_probe")
    fitted = [probe.PCA().fit(ROWS), probe.MAF(1.0).fit(ROWS, XY), probe.StepwiseConditional(classes=3).fit(ROWS),
              probe.PPMT(iterations=2, candidates=4).fit(ROWS), probe.PCA(standardize=True)]
    for t in fitted:
        text = probe.transform_config_to_json(t)
        assert text == t.to_json()
        back = probe.transform_config_from_json(text)
        assert type(back) is type(t) and back.to_json() == text
    wrong = "^transform must be a PCA, MAF, StepwiseConditional or PPMT$"
    for obj in (None, ov.NormalScore(), ov.PCA()):
        with pytest.raises(InvalidInput, match=wrong):
            probe.transform_config_to_json(obj)
    for text in ("[]", '{"format":1}', '{"type":"NormalScore","format":1}', '{"type":1}'):
        with pytest.raises(InvalidInput, match=wrong):
            probe.transform_config_from_json(text)
    with pytest.raises(InvalidInput, match="^format 7 is newer"):
        probe.transform_config_from_json('{"type":"PCA","format":7,"standardize":false}')
    with pytest.raises(InvalidInput, match="^missing field `standardize`$"):
        probe.transform_config_from_json('{"type":"PCA","format":1}')


# Fitted models as no fit leaves them: each restore must refuse the record with the fit's message
# (or, where the fit guarantees a property by construction, a plain one) instead of answering from it.
_IP = "invalid parameters: "
_KD = lambda: ov.KernelDensity(lower=0.0).fit(np.array([1.0, 2.0, 3.0, 5.0]))  # noqa: E731
_NS = lambda: ov.NormalScore().fit(VALUES)  # noqa: E731
_MIX = lambda: ov.GaussianMixture(components=2).fit(ROWS[:, :1])  # noqa: E731
_PPMT = lambda: ov.PPMT(iterations=2, candidates=4).fit(ROWS)  # noqa: E731
_STEP = lambda: ov.StepwiseConditional(classes=3).fit(ROWS)  # noqa: E731
_UC = lambda: ov.UniformConditioning(_hermite(), 0.8)  # noqa: E731
_WEIGHTS = _IP + "weights must match values, be ≥ 0 and sum > 0"
_WIDTH = _IP + "the bandwidth must be positive; are the values constant?"
_MASS = _IP + "mass must be in (0, 1]"
_ASCENDING = _IP + "normal-score table values must be ascending"
_SCORES = _IP + "normal-score table scores must be non-decreasing"
_PROPORTIONS = _IP + "mixture proportions must be ≥ 0 and sum to 1"
_FINITE = _IP + "values must be finite"
_COVARIANCE = _IP + "non-finite covariance"
_INF_LAST = lambda v: v[:-1] + ["inf"]  # noqa: E731
_INF_FIRST_ENTRY = lambda m: [["inf"] + m[0][1:]] + m[1:]  # noqa: E731
_FIRST = lambda x: lambda v: [x] + v[1:]  # noqa: E731
_NOT_DEFINITE = _IP + "mixture covariances must be positive definite"
_FIT_SCORES = _IP + "mixture log-likelihood and BIC must be finite"
_EIGEN = _IP + "a principal-component model needs finite eigenvalues and components"
_CELL_POSITIVE = _IP + "cell_size must be > 0"
_CELL_FINITE = _IP + "cell_size must be finite"
_EIGEN_ORDER = _IP + "a principal-component model needs eigenvalues >= 0 in decreasing order"
_UNIT_DIRECTION = _IP + "every projection step needs a direction of unit length"
_SCANNED = _IP + "the cell size must be one of the scanned sizes"

RESTORE_CASES = {
    "KernelDensity": (_KD, [
        (("fitted", "centers"), [2.0, 1.0, 3.0, 5.0], _IP + "kernel centers must be ascending"),
        (("fitted", "centers"), [1.0, "NaN", 3.0, 5.0], _IP + "values must be finite"),
        (("fitted", "centers"), [1.0, 2.0, 3.0, "inf"], _IP + "values must be finite"),
        (("fitted", "weights"), [0.5, -0.25, 0.5, 0.25], _WEIGHTS),
        (("fitted", "weights"), [0.0, 0.0, 0.0, 0.0], _WEIGHTS),
        (("fitted", "weights"), [0.25, "NaN", 0.25, 0.25], _WEIGHTS),
        (("fitted", "weights"), [0.5, 0.5, 0.5, 0.5], _IP + "kernel weights must sum to 1"),
        (("fitted", "bandwidth"), -1.0, _WIDTH),
        (("fitted", "bandwidth"), 0.0, _WIDTH),
        (("fitted", "bandwidth"), "inf", _WIDTH),
        (("fitted", "bounds"), [5.0, 0.0], _IP + "lower must be below upper"),
        (("fitted", "bounds"), [1.0, 1.0], _IP + "lower must be below upper"),
        (("fitted", "bounds"), [2.0, "inf"], _IP + "values must lie within lower and upper"),
        (("fitted", "bounds"), [0.0, 4.0], _IP + "values must lie within lower and upper"),
        (("fitted", "mass"), -0.5, _MASS),
        (("fitted", "mass"), 0.0, _MASS),
        (("fitted", "mass"), 2.0, _MASS),
        (("fitted", "mass"), "NaN", _MASS),
        (("fitted", "log"), True, _IP + "the fitted density's log must match log"),
    ]),
    "NormalScore": (_NS, [
        (("fitted", "table", "values"), lambda v: v[::-1], _ASCENDING),
        (("fitted", "table", "values"), lambda v: ["NaN"] + v[1:], _IP + "values must be finite"),
        (("fitted", "table", "scores"), lambda v: v[::-1], _SCORES),
        (("fitted", "table", "scores"), lambda v: v[:-1] + ["NaN"], _SCORES),
        (("fitted", "table", "scores"), _INF_LAST, _FINITE),
        (("fitted", "table", "scores"), lambda v: ["-inf"] + v[1:], _FINITE),
        (("fitted", "table", "tails"), lambda v: [v[0] + 1.0, v[1]], _IP + "normal-score tails must lie outside the "
                                                                          "table values"),
        (("fitted", "table", "tails"), lambda v: [v[0], v[1] - 1.0], _IP + "normal-score tails must lie outside the "
                                                                          "table values"),
        (("fitted", "scores"), _FIRST("NaN"), _FINITE),
        (("fitted", "scores"), _INF_LAST, _FINITE),
    ]),
    "NormalScore.reference": (lambda: ov.NormalScore(reference=_KD()), [
        (("reference", "KernelDensity", "mass"), 3.0, _MASS),
        (("reference", "KernelDensity", "weights"), [1.0, 1.0, -1.0, 0.0], _WEIGHTS),
    ]),
    "NormalScore.mixture": (lambda: ov.NormalScore(reference=_MIX()), [
        (("reference", "GaussianMixture", "proportions"), [1.5, -0.5], _PROPORTIONS),
    ]),
    "HermiteAnamorphosis": (_hermite, [
        (("fitted", "coefficients"), lambda c: c[:3] + ["NaN"] + c[4:], _IP + "an anamorphosis needs finite "
                                                                             "coefficients and ends"),
        (("fitted", "z_max"), "inf", _IP + "an anamorphosis needs finite coefficients and ends"),
        (("fitted", "y_min"), "NaN", _IP + "an anamorphosis needs at least one coefficient and y_min ≤ y_max"),
    ]),
    "BoxCox": (lambda: ov.BoxCox().fit(VALUES), [
        (("lambda",), "NaN", "lambda_ must be finite"),
        (("lambda",), "-inf", "lambda_ must be finite"),
    ]),
    "GaussianMixture": (_MIX, [
        (("fitted", 0, "proportions"), [1.5, -0.5], _PROPORTIONS),
        (("fitted", 0, "proportions"), [0.25, 0.25], _PROPORTIONS),
        (("fitted", 0, "proportions"), ["NaN", 1.0], _PROPORTIONS),
        (("fitted", 0, "means", 0), [["NaN"], 1, None], _IP + "mixture means must be finite"),
        (("fitted", 0, "covariances", 0), _INF_FIRST_ENTRY, _COVARIANCE),
        (("fitted", 0, "covariances", 0), [[0.0], 1, 1], _NOT_DEFINITE),
        (("fitted", 0, "covariances", 1), [[-1.0], 1, 1], _NOT_DEFINITE),
        (("fitted", 0, "log_likelihood"), "NaN", _FIT_SCORES),
        (("fitted", 0, "bic"), "-inf", _FIT_SCORES),
        (("fitted", 1, 0), [2, "inf"], _IP + "mixture BIC values must be finite"),
    ]),
    "GaussianMixture.auto": (lambda: ov.GaussianMixture(max_components=3).fit(ROWS[:, :2]), [
        (("fitted", 1, 1), [2, "NaN"], _IP + "mixture BIC values must be finite"),
        # Finite and symmetric, but singular: no fit leaves a component without its ridge.
        (("fitted", 0, "covariances", 0), [[1.0, 1.0, 1.0, 1.0], 2, 2], _NOT_DEFINITE),
    ]),
    "PCA": (lambda: ov.PCA().fit(ROWS), [
        (("fitted", 1), 5, _IP + "the fitted data width 5 must match the map's 3 variables"),
        (("fitted", 1), 2, _IP + "the fitted data width 2 must match the map's 3 variables"),
        (("fitted", 0, "map", "mean"), [[1.0, "NaN", 2.0], 3, None], _IP + "a linear map needs finite entries"),
        (("fitted", 0, "eigenvalues"), _FIRST("inf"), _EIGEN),
        (("fitted", 0, "eigenvalues"), _INF_LAST, _EIGEN),
        (("fitted", 0, "eigenvalues"), _FIRST("NaN"), _EIGEN),
        (("fitted", 0, "components"), lambda c: [_FIRST("-inf")(c[0])] + c[1:], _EIGEN),
        (("fitted", 0, "eigenvalues"), _FIRST(-1.0), _EIGEN_ORDER),
        (("fitted", 0, "eigenvalues"), lambda v: v[::-1], _EIGEN_ORDER),
        (("fitted", 0, "eigenvalues"), lambda v: v[:-1] + [-0.01 * v[0]], _EIGEN_ORDER),
        (("fitted", 0, "eigenvalues"), lambda v: [-1.0, -2.0, -3.0], _EIGEN_ORDER),
    ]),
    "MAF": (lambda: ov.MAF(1.0, tolerance=0.5).fit(ROWS, XY), [
        (("fitted", 1), 4, _IP + "the fitted data width 4 must match the map's 3 variables"),
        (("fitted", 0, "map", "inverse"), [[1.0] * 8 + ["inf"], 3, 3], _IP + "a linear map needs finite entries"),
        (("fitted", 0, "gammas"), _FIRST("-inf"), _IP + "an autocorrelation-factor model needs finite gammas"),
        (("fitted", 0, "gammas"), _INF_LAST, _IP + "an autocorrelation-factor model needs finite gammas"),
    ]),
    "PPMT": (_PPMT, [
        (("fitted", "marginals", 0, "values"), lambda v: v[::-1], _ASCENDING),
        (("fitted", "steps", 0, "values"), lambda v: v[::-1], _ASCENDING),
        (("fitted", "steps", 0, "scores"), lambda v: v[::-1], _SCORES),
        (("fitted", "marginals", 0, "scores"), _INF_LAST, _FINITE),
        (("fitted", "steps", 0, "scores"), _INF_LAST, _FINITE),
        (("fitted", "steps", 0, "values"), _FIRST("-inf"), _FINITE),
        (("fitted", "steps", 1, "values"), _INF_LAST, _FINITE),
        (("fitted", "steps", 0, "direction"), lambda d: ["NaN"] + d[1:], _IP + "every projection step needs a finite "
                                                                              "direction and at least one value"),
        (("fitted", "steps", 0), {"direction": [1.0, 0.0, 0.0], "values": [], "scores": []},
         _IP + "every projection step needs a finite direction and at least one value"),
        (("fitted", "whiten"), [["NaN"] + [0.0] * 8, 3, 3], _IP + "a projection-pursuit model needs finite mean and "
                                                                  "whitening matrices"),
        (("fitted", "steps", 0, "direction"), _FIRST(1e300), _UNIT_DIRECTION),
        (("fitted", "steps", 1, "direction"), lambda d: [2 * x for x in d], _UNIT_DIRECTION),
        (("fitted", "steps", 0, "direction"), lambda d: [0.0] * len(d), _UNIT_DIRECTION),
    ]),
    "StepwiseConditional": (_STEP, [
        (("fitted", "variables", 0, "marginal", "values"), lambda v: v[::-1], _ASCENDING),
        (("fitted", "variables", 1, "conditional", 0, 1, "scores"), lambda v: v[::-1], _SCORES),
        (("fitted", "variables", 0, "marginal", "scores"), _INF_LAST, _FINITE),
        (("fitted", "variables", 1, "conditional", 0, 1, "scores"), _INF_LAST, _FINITE),
    ]),
    "GaussianImputer": (lambda: ov.GaussianImputer(seed=5).fit(GAPS), [
        (("fitted", "tables", 1, "values"), lambda v: v[::-1], _ASCENDING),
        (("fitted", "mixture", "proportions"), [2.0], _PROPORTIONS),
        (("fitted", "tables", 1, "scores"), _INF_LAST, _FINITE),
        (("fitted", "mixture", "covariances", 0), _INF_FIRST_ENTRY, _COVARIANCE),
        (("fitted", "mixture", "covariances", 0), lambda m: [[-1.0] + m[0][1:]] + m[1:], _NOT_DEFINITE),
        (("fitted", "mixture", "log_likelihood"), "-inf", _FIT_SCORES),
        (("fitted", "mixture", "bic"), "NaN", _FIT_SCORES),
    ]),
    "GaussianImputer.spatial": (lambda: ov.GaussianImputer(spatial=ov.Variogram([ov.Structure("spherical", 1.0, 5.0)]),
                                                           neighbors=4).fit(GAPS, coords=XY), [
        (("fitted", "spatial", "neighbors"), 0, "neighbors must be at least 1"),
        (("coords", 3), ["NaN", 0.0, 0.0], "coordinates must be finite"),
        (("coords", 0), [0.0, 0.0, "inf"], "coordinates must be finite"),
        (("spatial", "structures", 0, "range"), -5.0, "need sill >= 0 and range > 0"),
        (("fitted", "spatial", "variogram", "structures", 0, "range"), "NaN", "need sill >= 0 and range > 0"),
    ]),
    "Trend.polynomial": (lambda: ov.detrend(XY, VALUES, degree=1)[0], [
        (("coeffs",), [1.0, 2.0], _IP + "a degree-1 trend needs 4 coefficients"),
        (("degree",), 2, _IP + "a degree-2 trend needs 10 coefficients"),
        (("degree",), 3, _IP + "degree must be 0, 1, or 2"),
        # The stored numbers are at fault, not a fit.
        (("coeffs",), lambda c: c[:2] + ["NaN"] + c[3:], _IP + "a trend needs finite coefficients"),
        (("coeffs",), _FIRST("-inf"), _IP + "a trend needs finite coefficients"),
    ]),
    "Declustering": (lambda: ov.cell_declustering(XY, VALUES, cell_size=3.0), [
        (("weights",), lambda w: ["NaN"] + w[1:], _IP + "weights must be finite, non-negative and not all zero"),
        (("weights",), lambda w: w[:-1] + [-1.0], _IP + "weights must be finite, non-negative and not all zero"),
        (("weights",), lambda w: [0.0] * len(w), _IP + "weights must be finite, non-negative and not all zero"),
        (("cell_size",), "NaN", _CELL_FINITE),
        (("cell_size",), "-inf", _CELL_FINITE),
        # 0 is the cell size polygon declustering records.
        (("cell_size",), -1.0, _CELL_POSITIVE),
        (("cell_size",), -0.0 - 1e-300, _CELL_POSITIVE),
    ]),
    "Declustering.scan": (lambda: ov.cell_declustering(XY, VALUES), [
        (("sizes",), _FIRST("NaN"), _CELL_POSITIVE),
        (("sizes",), _FIRST("-inf"), _CELL_POSITIVE),
        (("sizes",), _FIRST(0.0), _CELL_POSITIVE),
        (("sizes",), _INF_LAST, _CELL_FINITE),
        (("cell_size",), lambda c: c * (1 + 1e-9), _SCANNED),
        (("cell_size",), -1.0, _SCANNED),
        (("cell_size",), 0.0, _SCANNED),
    ]),
    "Trend.kernel": (lambda: ov.detrend(XY, VALUES, bandwidth=[2.0, 4.0])[0], [
        (("kernel", "bandwidth"), 0.0, _IP + "bandwidths must be positive"),
        (("kernel", "bandwidths"), [2.0, "NaN"], _IP + "bandwidths must be positive"),
        (("kernel", "ratios"), [1.0, -1.0], _IP + "ratios must be positive and angles finite"),
        (("kernel", "rotation"), [0.0, "inf", 0.0], _IP + "ratios must be positive and angles finite"),
        (("kernel", "weights"), lambda w: [-1.0] + w[1:], _IP + "weights must be finite, non-negative and not all "
                                                                "zero"),
        (("kernel", "weights"), lambda w: [0.0] * len(w), _IP + "weights must be finite, non-negative and not all "
                                                                "zero"),
        (("kernel", "weights"), lambda w: w[1:], _IP + "one row of values and one weight per sample"),
        (("kernel", "bandwidths"), [], _IP + "bandwidths must be positive"),
        (("kernel",), lambda k: {**k, "locations": [], "values": [], "weights": []}, "insufficient data: no samples"),
        (("kernel", "values"), lambda v: [["NaN"]] + v[1:], _IP + "values must be finite, as many per sample"),
        (("kernel", "values"), lambda v: [[1.0, 2.0]] + v[1:], _IP + "values must be finite, as many per sample"),
        (("kernel", "locations"), lambda p: [["NaN", 0.0, 0.0]] + p[1:], "coordinates must be finite"),
        (("kernel", "scores"), _FIRST("-inf"), _IP + "scores must not be negative"),
        (("kernel", "scores"), _FIRST(-1.0), _IP + "scores must not be negative"),
    ]),
    "UniformConditioning": (_UC, [
        (("smu", "coefficients"), lambda c: c[:-1] + ["inf"], _IP + "an anamorphosis needs finite coefficients "
                                                                    "and ends"),
        (("point", "z_min"), "NaN", _IP + "an anamorphosis needs finite coefficients and ends"),
    ]),
}


@pytest.mark.parametrize("case", sorted(RESTORE_CASES))
def test_restored_models_are_refused_where_no_fit_could_have_made_them(case):
    build, mutations = RESTORE_CASES[case]
    obj = build()
    text = obj.to_json()
    assert type(obj).from_json(text).to_json() == text
    for path, value, message in mutations:
        doc = json.loads(text)
        target = doc
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value(target[path[-1]]) if callable(value) else value
        with pytest.raises(InvalidInput, match="^" + re.escape(message) + "$"):
            type(obj).from_json(json.dumps(doc))


def test_kernel_density_edges_that_a_fit_makes_are_still_read():
    # Weights that sum to one only after rounding, zero weights, centers on the bounds and a log
    # density whose bounds are in log space all come from real fits.
    lo, hi = float(VALUES.min()), float(VALUES.max())
    for kd in (ov.KernelDensity(lower=1.0).fit(np.array([1.0, 2.0, 3.0]), weights=np.array([0.1, 0.7, 0.2])),
               ov.KernelDensity(bandwidth=0.3, log=True, lower=lo, upper=hi).fit(VALUES),
               ov.KernelDensity(upper=hi).fit(VALUES, weights=np.linspace(0, 1, 80))):
        back = ov.KernelDensity.from_json(kd.to_json())
        assert back.to_json() == kd.to_json()
        x = np.linspace(0.1, 6.0, 7)
        assert back.pdf(x).tobytes() == kd.pdf(x).tobytes()


def test_degenerate_fits_are_still_read():
    # A constant variable gives an eigenvalue of 0 and collinear ones a rounding-sized one, of either
    # sign; polygon declustering records a cell size of 0. Each comes from a real fit.
    rows = np.column_stack([ROWS[:, 0], 2.0 * ROWS[:, 0] - ROWS[:, 1], np.full(80, 3.0), ROWS[:, 1]])
    for pca in (ov.PCA().fit(rows), ov.PCA(standardize=True).fit(rows), ov.PCA().fit(np.ones((5, 3)))):
        assert ov.PCA.from_json(pca.to_json()).to_json() == pca.to_json()
    assert min(ov.PCA().fit(rows).explained_variance_) <= 1e-12
    polygon = ov.polygon_declustering(XY, VALUES, nodes=400)
    assert polygon.cell_size == 0.0
    assert ov.Declustering.from_json(polygon.to_json()).to_json() == polygon.to_json()
    ppmt = ov.PPMT(iterations=5, candidates=8, seed=3).fit(rows[:, [0, 1, 3]])
    assert ov.PPMT.from_json(ppmt.to_json()).to_json() == ppmt.to_json()
