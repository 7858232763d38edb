"""Transform classes over several variables (PCA, MAF, stepwise, PPMT, imputation), uniform
conditioning and trends."""
import os
import pathlib
import re
import sys

import numpy as np
import pytest
from scipy import linalg
from scipy.spatial.distance import pdist, squareform

import orvanta as ov
from orvanta import InvalidInput, MissingColumn
from orvanta._units import UnitArray

_root = pathlib.Path(__file__).resolve().parents[2]
# The test-only probe modules of the build under test.
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))


def _correlated(n=300, seed=21):
    rng = np.random.default_rng(seed)
    mix = np.array([[2.0, 0.0, 0.0], [1.2, 0.8, 0.0], [0.3, -0.5, 0.4]])
    return rng.normal(size=(n, 3)) @ mix.T + np.array([1.0, -2.0, 5.0])


def _table(x, units):
    t = ov.Table({name: x[:, j] for j, name in enumerate(units)})
    return t.with_units({k: u for k, u in units.items() if u})


def test_all_holds_the_transform_classes_and_functions_in_registration_order():
    names = ov.__all__
    expected = ["NormalScore", "HermiteAnamorphosis", "BoxCox", "PPMT", "GaussianImputer", "KernelDensity",
                "GaussianMixture", "PCA", "MAF", "StepwiseConditional", "UniformConditioning", "Trend",
                "Declustering", "detrend", "cell_declustering", "polygon_declustering", "despike",
                "spatial_bootstrap", "affine_correction", "indirect_lognormal_correction", "upscale", "downscale",
                "normal_cdf", "normal_ppf"]
    start = names.index("NormalScore")
    assert names[start:start + len(expected)] == expected
    for cls in (ov.Trend, ov.Declustering):
        with pytest.raises(TypeError):
            cls()
    assert ov.PCA.__text_signature__ == "(*, standardize=False)" and ov.MAF.__module__ == "orvanta"


# ---------------------------------------------------------------- PCA

@pytest.mark.parametrize("standardize", [False, True])
def test_pca_matches_sklearn_up_to_sign(standardize):
    from sklearn.decomposition import PCA as SkPCA
    x = _correlated()
    n = len(x)
    ref_input = (x - x.mean(0)) / x.std(0) if standardize else x
    sk = SkPCA().fit(ref_input)
    p = ov.PCA(standardize=standardize)
    scores = p.fit_transform(x)
    signs = np.sign(np.sum(p.components_ * sk.components_, axis=1))
    assert np.all(np.abs(signs) == 1)
    np.testing.assert_allclose(p.components_, sk.components_ * signs[:, None], rtol=0, atol=1e-10)
    # sklearn divides by n - 1, the transform by the total weight n.
    np.testing.assert_allclose(p.explained_variance_, sk.explained_variance_ * (n - 1) / n, rtol=1e-10)
    np.testing.assert_allclose(p.explained_variance_ratio_, sk.explained_variance_ratio_, rtol=1e-10)
    np.testing.assert_allclose(scores, sk.transform(ref_input) * signs, rtol=0, atol=1e-10)
    np.testing.assert_allclose(p.inverse_transform(scores), x, rtol=0, atol=1e-10)
    ratio = p.explained_variance_ratio_
    assert ratio.sum() == pytest.approx(1.0) and np.all(np.diff(ratio) <= 0)
    np.testing.assert_allclose(np.linalg.norm(p.components_, axis=1), 1.0)


def test_standardized_pca_leaves_a_constant_column_unscaled():
    # Ten 1.0s average to 1 - 2**-53: the leftover variance is rounding, not a variable to scale up.
    other = np.arange(10.0) ** 1.5
    rounded = ov.PCA(standardize=True).fit(np.column_stack([np.ones(10), other]))
    exact = ov.PCA(standardize=True).fit(np.column_stack([np.zeros(10), other]))
    np.testing.assert_allclose(rounded.explained_variance_, exact.explained_variance_, rtol=0, atol=1e-15)
    np.testing.assert_allclose(rounded.components_, exact.components_, rtol=0, atol=1e-15)
    near = rounded.transform([[1.0 + 1e-7, 3.0]])
    np.testing.assert_allclose(near, exact.transform([[1e-7, 3.0]]), rtol=1e-8, atol=1e-15)
    assert np.abs(near).max() < 1.0
    np.testing.assert_allclose(rounded.inverse_transform(near), [[1.0 + 1e-7, 3.0]], rtol=1e-15)
    # A column that varies, however little against its magnitude, is still scaled to variance 1.
    small = ov.PCA(standardize=True).fit(np.column_stack([1e6 + 1e-3 * other, other]))
    assert small.explained_variance_.sum() == pytest.approx(2.0)
    # A variance too large to hold is no rounding either: it is refused, never taken as constant.
    with pytest.raises(InvalidInput, match="non-finite covariance"):
        ov.PCA(standardize=True).fit(np.column_stack([1e200 * (other - 5.0), other]))


def test_weighted_pca_takes_the_eigenvectors_of_the_weighted_covariance():
    x = _correlated(seed=3)
    w = np.random.default_rng(4).uniform(0.1, 2.0, len(x))
    values, vectors = np.linalg.eigh(np.cov(x.T, aweights=w, bias=True))
    p = ov.PCA().fit(x, weights=w)
    np.testing.assert_allclose(p.explained_variance_, values[::-1], rtol=1e-10)
    np.testing.assert_allclose(np.abs(p.components_), np.abs(vectors[:, ::-1].T), atol=1e-10)


@pytest.mark.parametrize("columns", [3, 40])  # the row kernels' widths and beyond
def test_pca_of_equal_huge_weights_is_that_of_no_weights(columns):
    x = np.random.default_rng(3).normal(size=(60, columns)) @ np.random.default_rng(4).normal(size=(columns, columns))
    plain = ov.PCA().fit(x)
    for w in (2.0**1000, 1e308):  # their total is past the float range
        p = ov.PCA().fit(x, weights=np.full(60, w))
        np.testing.assert_allclose(p.explained_variance_, plain.explained_variance_, rtol=1e-10)
        np.testing.assert_allclose(np.abs(p.transform(x)), np.abs(plain.transform(x)), rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("data,kw,message", [
    ([[1.0, 2.0]], {}, "insufficient data: need ≥ 2 rows"),
    ([[1.0, 2.0], [np.nan, 1.0]], {}, "invalid parameters: non-finite value"),
    ([[1.0, 2.0], [2.0, 1.0]], {"weights": [1.0]}, "invalid parameters: weights must match rows, be ≥ 0 and sum > 0"),
    ([[1.0, 2.0], [2.0, 1.0]], {"weights": [1.0, np.nan]}, "weights must be finite; drop missing values first"),
    ([1.0, 2.0], {}, "data must be a 2-D numeric array"),
])
def test_pca_fit_errors(data, kw, message):
    with pytest.raises(InvalidInput, match="^" + re.escape(message) + "$"):
        ov.PCA().fit(data, **kw)


def test_pca_transform_checks_columns_then_finiteness_after_the_fit_check():
    with pytest.raises(InvalidInput, match="^PCA is not fitted; call fit first$"):
        ov.PCA().transform("not an array")
    p = ov.PCA().fit(_correlated())
    with pytest.raises(InvalidInput, match="^data must have 3 columns$"):
        p.transform(np.ones((2, 2)))
    with pytest.raises(InvalidInput, match="^data must be finite$"):
        p.inverse_transform([[1.0, np.nan, 2.0]])
    for name in ("components_", "explained_variance_", "explained_variance_ratio_"):
        with pytest.raises(InvalidInput, match="^PCA is not fitted"):
            getattr(ov.PCA(), name)


def test_pca_units_follow_the_last_successful_fit():
    x = _correlated()
    p = ov.PCA().fit(_table(x, {"a": "g/t", "b": "g/t", "c": "g/t"}))
    back = p.inverse_transform(p.transform(x))
    assert isinstance(back, UnitArray) and back.unit == "g/t"
    np.testing.assert_allclose(np.asarray(back), x, atol=1e-10)
    assert not isinstance(ov.PCA().fit(_table(x, {"a": "g/t", "b": "g/t", "c": None})).inverse_transform(x), UnitArray)
    assert not isinstance(ov.PCA().fit(_table(x, {"a": "g/t", "b": "ppm", "c": "g/t"})).inverse_transform(x), UnitArray)
    assert not isinstance(ov.PCA().fit(x).inverse_transform(x), UnitArray)
    # A failed refit keeps the old model and its unit together.
    p = ov.PCA().fit(_table(x, {"a": "%", "b": "%", "c": "%"}))
    before = p.components_
    with pytest.raises(InvalidInput, match="need ≥ 2 rows"):
        p.fit(_table(x[:1], {"a": "ppm", "b": "ppm", "c": "ppm"}))
    np.testing.assert_array_equal(p.components_, before)
    assert p.inverse_transform(x[:2]).unit == "%"


# ---------------------------------------------------------------- MAF

def _lag_pairs(xy, lag, tol):
    d = squareform(pdist(xy))
    i, j = np.nonzero(np.triu(np.abs(d - lag) <= tol, k=1))
    return i, j


def test_maf_solves_the_generalized_eigenproblem_of_lag_and_lag_zero_covariances():
    rng = np.random.default_rng(8)
    xy = rng.uniform(0, 100, (250, 2))
    smooth = np.sin(xy[:, 0] / 15.0) + np.cos(xy[:, 1] / 20.0)
    x = np.column_stack([smooth + 0.3 * rng.normal(size=250), 0.5 * smooth + rng.normal(size=250),
                         rng.normal(size=250)])
    m = ov.MAF(10.0, tolerance=4.0)
    f = m.fit_transform(x, xy)
    c = x - x.mean(0)
    sigma = c.T @ c / len(x)
    i, j = _lag_pairs(xy, 10.0, 4.0)
    diff = c[i] - c[j]
    gamma = diff.T @ diff / (2 * len(i))
    values, vectors = linalg.eigh(gamma, sigma)
    np.testing.assert_allclose(m.gammas_, values, rtol=1e-9)
    signs = np.sign(np.sum(f * (c @ vectors), axis=0))
    np.testing.assert_allclose(f, c @ vectors * signs, atol=1e-9)
    assert np.all(np.diff(m.gammas_) > 0)
    np.testing.assert_allclose(m.inverse_transform(f), x, atol=1e-9)
    # Half the lag is the default tolerance.
    np.testing.assert_allclose(ov.MAF(10.0).fit(x, xy).gammas_, ov.MAF(10.0, tolerance=5.0).fit(x, xy).gammas_)


def test_maf_errors():
    x = _correlated(n=5)
    with pytest.raises(InvalidInput, match="^coords: expected 5 values, got 4$"):
        ov.MAF(1.0).fit(x, np.zeros((4, 2)))
    far = np.column_stack([np.arange(5) * 100.0, np.zeros(5)])
    with pytest.raises(InvalidInput, match="^insufficient data: no pairs at this lag$"):
        ov.MAF(10.0).fit(x, far)
    for m in (ov.MAF(0), ov.MAF(1.0, tolerance=-1)):
        with pytest.raises(InvalidInput, match="^invalid parameters: lag and tolerance must be > 0$"):
            m.fit(x, far)
    with pytest.raises(InvalidInput, match="^MAF is not fitted; call fit first$"):
        ov.MAF(1.0).gammas_
    with pytest.raises(TypeError, match="lag"):
        ov.MAF("ten")


def test_linear_maps_read_every_layout_alike():
    # A C-ordered float64 array is read in place; other layouts are copied first. Both give the same bits.
    base = np.asarray(_correlated(n=600), order="C")
    xyz = np.column_stack([np.arange(600) % 30 * 3.0, np.arange(600) // 30 * 3.0])
    for cls, args in ((ov.PCA, ()), (ov.MAF, (xyz,))):
        ref = ov.PCA() if cls is ov.PCA else ov.MAF(3.0)
        expected = ref.fit_transform(base, *args)
        back = ref.inverse_transform(expected)
        for x in (np.asfortranarray(base), base.tolist(), np.repeat(base, 2, axis=0)[::2]):
            m = ov.PCA() if cls is ov.PCA else ov.MAF(3.0)
            assert m.fit_transform(x, *args).tobytes() == expected.tobytes()
            assert m.inverse_transform(np.asfortranarray(expected)).tobytes() == back.tobytes()
    assert ov.PCA().fit(base).transform(np.empty((0, 3))).shape == (0, 3)


def test_results_do_not_depend_on_the_number_of_workers(tmp_path):
    import os
    import subprocess
    import sys
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("needs CPU affinity")
    script = tmp_path / "run.py"
    script.write_text(
        "import os, sys, numpy as np, orvanta as o\n"
        "os.sched_setaffinity(0, {int(c) for c in sys.argv[1].split(',')})\n"
        "rng = np.random.default_rng(3)\n"
        "x = rng.normal(size=(60000, 5)) @ rng.normal(size=(5, 5)) + 1e3\n"
        "w = rng.uniform(0, 2, 60000)\n"
        "xyz = np.column_stack([rng.uniform(0, 800, (60000, 2)), rng.uniform(0, 40, 60000)])\n"
        "p = o.PCA(standardize=True)\n"
        "out = [p.fit_transform(x, weights=w), p.inverse_transform(x), o.PCA().fit_transform(x)]\n"
        "m = o.MAF(8.0)\n"
        "out += [m.fit_transform(x[:, :4], xyz), m.gammas_]\n"
        "k = o.KernelDensity(lower=0.0).fit(rng.lognormal(size=3000))\n"
        "pts = np.linspace(-1, 20, 50000)\n"
        "out += [k.pdf(pts), k.cdf(pts)]\n"
        "f = o.LocalAnisotropy(xyz[:5000], rng.uniform(0, 90, (5000, 3)), rng.uniform(0.2, 1, (5000, 2)))\n"
        "g = f.at(np.round(rng.uniform(-50, 850, (80000, 3)) / 5) * 5)\n"
        "out += [g.angles.ravel(), g.ratios.ravel(), g.scales]\n"
        "sys.stdout.write(np.concatenate([a.ravel() for a in out]).tobytes().hex())\n"
    )
    cpus = sorted(os.sched_getaffinity(0))
    runs = [subprocess.run([sys.executable, str(script), ",".join(map(str, chosen))], capture_output=True, text=True,
                           check=True).stdout for chosen in (cpus[:1], cpus[:8])]
    assert runs[0] == runs[1] and len(runs[0]) > 0


# ---------------------------------------------------------------- StepwiseConditional

def test_stepwise_first_variable_is_its_own_normal_score_and_the_map_inverts():
    x = _correlated(seed=9)
    s = ov.StepwiseConditional(classes=4)
    y = s.fit_transform(x)
    ns = ov.NormalScore().fit(x[:, 0])
    np.testing.assert_allclose(y[:, 0], ns.transform(x[:, 0]), atol=1e-12)
    np.testing.assert_allclose(s.inverse_transform(y), x, atol=1e-9)
    assert np.corrcoef(x[:, 0], x[:, 1])[0, 1] > 0.8 and abs(np.corrcoef(y[:, 0], y[:, 1])[0, 1]) < 0.25
    swapped = ov.StepwiseConditional(classes=4).fit_transform(x[:, [1, 0, 2]])
    assert not np.allclose(swapped[:, [1, 0, 2]], y)


@pytest.mark.parametrize("classes,rows,message", [
    (0, 10, "invalid parameters: classes must be in 1..=65535"),
    (70000, 10, "invalid parameters: classes must be in 1..=65535"),
    (70000, 1, "insufficient data: need ≥ 2 rows"),
])
def test_stepwise_fit_errors(classes, rows, message):
    with pytest.raises(InvalidInput, match="^" + re.escape(message) + "$"):
        ov.StepwiseConditional(classes=classes).fit(_correlated(n=rows))


def test_stepwise_not_fitted_comes_first_and_units_follow_the_fit():
    with pytest.raises(InvalidInput, match="^StepwiseConditional is not fitted; call fit first$"):
        ov.StepwiseConditional().transform(object())
    x = _correlated()
    s = ov.StepwiseConditional().fit(_table(x, {"a": "ppm", "b": "ppm", "c": "ppm"}))
    with pytest.raises(InvalidInput):
        s.fit(_table(x, {"a": "%", "b": "%", "c": "%"}), weights=np.zeros(len(x)))
    assert s.inverse_transform(s.transform(x[:3])).unit == "ppm"
    with pytest.raises((TypeError, OverflowError), match="classes"):
        ov.StepwiseConditional(classes=-1)


# ---------------------------------------------------------------- PPMT

def _assay_table(n=200, seed=2):
    rng = np.random.default_rng(seed)
    cu = rng.lognormal(0.0, 0.5, n)
    au = cu * rng.lognormal(0.0, 0.3, n)
    t = ov.Table({"Cu": cu, "Au": au, "w": rng.uniform(0.5, 1.5, n), "other": rng.normal(size=n)})
    return t.with_units({"Cu": "g/t", "Au": "g/t"}), np.column_stack([cu, au])


def test_ppmt_reads_named_columns_and_weights_and_gaussianizes():
    t, x = _assay_table()
    p = ov.PPMT(seed=3)
    z = p.fit_transform(t, columns=["Cu", "Au"], weights="w")
    assert z.shape == (200, 2)
    assert np.abs(z.mean(0)).max() < 0.1 and np.abs(np.corrcoef(z.T)[0, 1]) < 0.1
    np.testing.assert_allclose(p.transform(x), z, atol=1e-12)
    back = p.inverse_transform(z)
    assert isinstance(back, UnitArray) and back.unit == "g/t"
    np.testing.assert_allclose(np.asarray(back), x, rtol=1e-6)
    again = ov.PPMT(seed=3).fit(t, columns=["Cu", "Au"], weights="w")
    np.testing.assert_array_equal(again.transform(x), z)


@pytest.mark.parametrize("make,kw,error,message", [
    (lambda t, x: x, {"columns": ["Cu"]}, InvalidInput,
     "data must be a container of columns to look up \"Cu\" in, not 'ndarray'"),
    (lambda t, x: t, {"columns": ["Cu", "Zn"]}, MissingColumn, "Zn"),
    (lambda t, x: t.with_column("Au", np.r_[np.nan, np.ones(199)]), {"columns": ["Cu", "Au"]}, InvalidInput,
     "Au must be finite; drop missing values first"),
    (lambda t, x: np.r_[[[np.nan, 1.0]], x], {}, InvalidInput, "invalid parameters: non-finite value"),
    (lambda t, x: x[:10], {"weights": np.ones(9)}, InvalidInput, "weights: expected 10 values, got 9"),
])
def test_ppmt_fit_errors(make, kw, error, message):
    t, x = _assay_table()
    with pytest.raises(error, match=re.escape(message)):
        ov.PPMT().fit(make(t, x), **kw)


def test_ppmt_options_and_transform_checks():
    t, x = _assay_table()
    with pytest.raises(TypeError, match="columns"):
        ov.PPMT().fit(t, columns="Cu")
    with pytest.raises(InvalidInput, match="^invalid parameters: weights need the marginal step$"):
        ov.PPMT(marginal=False).fit(x, weights=np.ones(200))
    p = ov.PPMT(marginal=False).fit(t, columns=["Cu", "Au"])
    with pytest.raises(InvalidInput, match="^data must have 2 columns$"):
        p.transform(t, columns=["Cu", "Au", "other"])
    with pytest.raises(InvalidInput, match="^PPMT is not fitted; call fit first$"):
        ov.PPMT().transform("x")
    with pytest.raises((TypeError, OverflowError), match="seed"):
        ov.PPMT(seed=-1)


def test_ppmt_reads_each_argument_once_and_refuses_no_columns():
    t, x = _assay_table()
    want = ov.PPMT(iterations=5, candidates=10).fit_transform(t, columns=["Cu", "Au"])
    for columns in (iter(["Cu", "Au"]), (c for c in ["Cu", "Au"])):
        got = ov.PPMT(iterations=5, candidates=10).fit_transform(t, columns=columns)
        np.testing.assert_array_equal(got, want)
    p = ov.PPMT(iterations=5, candidates=10).fit(t, columns=["Cu", "Au"])
    np.testing.assert_array_equal(p.transform(t, columns=iter(["Cu", "Au"])), want)
    for call in (lambda: ov.PPMT().fit(t, columns=[]), lambda: p.fit_transform(t, columns=iter([])),
                 lambda: p.transform(t, columns=[]), lambda: p.inverse_transform(t, columns=())):
        with pytest.raises(InvalidInput, match="^columns must name at least one column$"):
            call()
    np.testing.assert_array_equal(p.transform(t, columns=["Cu", "Au"]), want)


@pytest.mark.parametrize("kind", ["MAF", "PPMT"])
def test_a_failed_refit_keeps_the_model_and_its_unit(kind):
    x = _correlated(n=60)
    xy = np.column_stack([np.arange(60) % 10, np.arange(60) // 10]).astype(float)
    far = xy * 1000.0
    if kind == "MAF":
        t, fit, bad = ov.MAF(1.0), lambda d: t.fit(d, xy), lambda d: t.fit(d, far)
    else:
        t, fit, bad = ov.PPMT(iterations=4, candidates=8), lambda d: t.fit(d), lambda d: t.fit(d, weights=np.zeros(60))
    fit(_table(x, {"a": "%", "b": "%", "c": "%"}))
    before = t.transform(x)
    with pytest.raises(InvalidInput):
        bad(_table(x, {"a": "ppm", "b": "ppm", "c": "ppm"}))
    np.testing.assert_array_equal(t.transform(x), before)
    assert t.inverse_transform(before).unit == "%"


def test_ppmt_refuses_a_refit_from_inside_its_own_column_lookup():
    rng = np.random.default_rng(0)
    fitted = ov.PPMT(iterations=3, candidates=5).fit(rng.normal(size=(20, 2)))
    for p, call in [(ov.PPMT(iterations=3, candidates=5), "fit"), (fitted, "transform")]:
        class Data(dict):
            def __getitem__(self, key):
                p.fit(np.ones((3, 2)))
                return super().__getitem__(key)

        data = Data(a=rng.normal(size=20), b=rng.normal(size=20))
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            getattr(p, call)(data, columns=["a", "b"])


# ---------------------------------------------------------------- GaussianImputer

def _with_gaps(seed=5):
    x = _correlated(n=200, seed=seed)
    gaps = x.copy()
    gaps[::7, 1] = np.nan
    gaps[3::11, 2] = np.nan
    return x, gaps


def test_imputer_fills_only_the_gaps_and_repeats_itself():
    _, gaps = _with_gaps()
    g = ov.GaussianImputer(seed=4)
    filled = g.fit_transform(gaps)
    present = ~np.isnan(gaps)
    np.testing.assert_array_equal(filled[present], gaps[present])
    assert not np.isnan(filled).any()
    np.testing.assert_array_equal(g.transform(gaps), filled)
    np.testing.assert_array_equal(ov.GaussianImputer(seed=4).fit(gaps).transform(gaps), filled)
    complete = np.nan_to_num(gaps, nan=1.0)
    np.testing.assert_array_equal(g.transform(complete), complete)
    c = g.correlation_
    np.testing.assert_allclose(c, c.T) and np.testing.assert_allclose(np.diag(c), 1.0)
    assert c[0, 1] > 0.5


def test_spatial_imputer_keeps_and_uses_the_fit_coordinates():
    _, gaps = _with_gaps()
    xy = np.random.default_rng(1).uniform(0, 100, (200, 2))
    v = ov.Variogram([ov.Structure("spherical", 1.0, 30.0)])
    g = ov.GaussianImputer(spatial=v, neighbors=8)
    with pytest.raises(InvalidInput, match="^a spatial GaussianImputer needs coords$"):
        g.fit(gaps)
    filled = g.fit_transform(gaps, coords=xy)
    np.testing.assert_array_equal(g.transform(gaps), filled)
    np.testing.assert_array_equal(g.transform(gaps, coords=xy), filled)
    with pytest.raises(InvalidInput, match="^coords: expected 200 values, got 10$"):
        g.transform(gaps, coords=xy[:10])


@pytest.mark.parametrize("kw,error,message", [
    ({"neighbors": 0}, InvalidInput, "neighbors must be at least 1"),
    ({"spatial": ov.Variogram([ov.Structure("power", 1.0, 1.0)])}, InvalidInput,
     "spatial needs a variogram with a finite, positive sill"),
    ({"spatial": ov.Variogram([], nugget=0.0)}, InvalidInput, "spatial needs a variogram with a finite, positive sill"),
    ({"spatial": 1.0}, TypeError, "spatial"),
    ({"components": -1}, OverflowError, "components"),
])
def test_imputer_constructor_errors(kw, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ov.GaussianImputer(**kw)


def test_imputer_fit_errors_and_order():
    _, gaps = _with_gaps()
    with pytest.raises(InvalidInput, match="components must be ≥ 1"):
        ov.GaussianImputer(components=0).fit(gaps)
    one = gaps.copy()
    one[1:, 2] = np.nan
    with pytest.raises(InvalidInput, match="^insufficient data: variable 2 has < 2 values$"):
        ov.GaussianImputer().fit(one)
    with pytest.raises(InvalidInput, match="^data must be a 2-D numeric array$"):
        ov.GaussianImputer().transform(np.ones(3))
    with pytest.raises(InvalidInput, match="^GaussianImputer is not fitted; call fit first$"):
        ov.GaussianImputer().transform(gaps)
    assert ov.GaussianImputer(components=None).fit(gaps).correlation_.shape == (3, 3)


# ---------------------------------------------------------------- UniformConditioning

def _anamorphosis():
    return ov.HermiteAnamorphosis().fit(np.random.default_rng(12).lognormal(0.0, 0.6, 400))


def test_uniform_conditioning_constructor_checks():
    h = _anamorphosis()
    for kw in ({"r_panel": 0.6}, {"r_panel": 0.0}, {"r_panel": np.nan}):
        with pytest.raises(InvalidInput, match=re.escape("invalid parameters: require 0 < r_panel ≤ r_smu ≤ 1")):
            ov.UniformConditioning(h, 0.5, **kw)
    for r in (0.0, 1.00001):
        with pytest.raises(InvalidInput, match=re.escape("invalid parameters: require 0 < r_smu ≤ 1")):
            ov.UniformConditioning(h, r)
    ov.UniformConditioning(h, 1.0000000000005)
    with pytest.raises(TypeError, match="r_smu"):
        ov.UniformConditioning(ov.HermiteAnamorphosis(), "x")
    with pytest.raises(InvalidInput, match="^HermiteAnamorphosis is not fitted; call fit first$"):
        ov.UniformConditioning(ov.HermiteAnamorphosis(), 0.5)
    with pytest.raises(TypeError, match="anamorphosis"):
        ov.UniformConditioning(ov.NormalScore(), 0.5)


def test_equal_coefficients_keep_the_panel_ratio_just_below_one():
    h = _anamorphosis()
    uc = ov.UniformConditioning(h, 0.8, r_panel=0.8)
    t = uc.panel_recovery(1.2, [1.2])
    # At s = 1 the blocks would all equal the panel grade; just below 1 half of them lie above it.
    assert 0.4 < np.asarray(t["tonnage"])[0] < 0.6
    # A panel estimate at least as variable as the anamorphosis takes the same capped ratio.
    free = ov.UniformConditioning(h, 0.8)
    cut = [0.5, 1.0, 2.0]
    same = free.panel_recovery(1.2, cut, estimate_variance=h.variance_ * 2)
    assert same.to_pyarrow().to_pydict() == uc.panel_recovery(1.2, cut).to_pyarrow().to_pydict()


def test_panel_recovery_errors_and_table():
    h = _anamorphosis()
    fixed, free = ov.UniformConditioning(h, 0.8, r_panel=0.5), ov.UniformConditioning(h, 0.8)
    for call, message in [
        (lambda: free.panel_recovery(1.0, [1.0]), "without r_panel, every panel needs its estimate variance"),
        (lambda: fixed.panel_recovery(1.0, [1.0], estimate_variance=0.1),
         "r_panel is fixed; estimate variances apply without it"),
        (lambda: free.panel_recovery(1.0, [1.0], estimate_variance=0.0), "estimate variances must be positive"),
        (lambda: fixed.panel_recovery(np.nan, [1.0]), "panel grades must be finite"),
    ]:
        with pytest.raises(InvalidInput, match="^invalid parameters: " + re.escape(message) + "$"):
            call()
    t = fixed.panel_recovery(1.0, [5.0, 0.0, 1.0])
    assert t.column_names == ["cutoff", "tonnage", "mean_grade", "metal", "benefit"]
    assert t.units == {"tonnage": "ratio"}
    tonnage, metal = np.asarray(t["tonnage"]), np.asarray(t["metal"])
    assert tonnage[1] == pytest.approx(1.0) and metal[1] == pytest.approx(1.0, rel=1e-6)
    assert tonnage[0] < tonnage[2] < 1.0
    with pytest.raises(InvalidInput, match="^cutoffs must be a 1-D numeric array$"):
        fixed.panel_recovery(1.0, 1.0)


def _panels(grades, variances=None, density=None):
    m = ov.BlockModel((0, 0, 0), (20, 20, 10), (len(grades), 1, 1), length_unit="m")
    m = m.with_column("grade", np.array(grades, float), unit="g/t")
    if variances is not None:
        m = m.with_column("var", np.array(variances, float))
    if density is not None:
        m = m.with_column("density", np.array(density, float), unit="t/m^3")
    return m


def test_grade_tonnage_sums_panel_recoveries_by_tonnage():
    h = _anamorphosis()
    uc = ov.UniformConditioning(h, 0.8, r_panel=0.5)
    panels = _panels([1.0, np.nan, 2.0], density=[2.5, 2.7, 3.0])
    t = uc.grade_tonnage(panels, "grade", [0.5, 1.5], density="density")
    assert t.column_names == ["cutoff", "tonnage", "mean_grade", "metal", "benefit"]
    assert t.units["cutoff"] == "g/t" and t.units["mean_grade"] == "g/t"
    tonnes = {"t": 1.0, "kt": 1e3, "Mt": 1e6}[t.units["tonnage"]]
    volume = 20 * 20 * 10
    expected_t = [volume * 2.5 * uc.panel_recovery(1.0, [c])["tonnage"][0]
                  + volume * 3.0 * uc.panel_recovery(2.0, [c])["tonnage"][0] for c in (0.5, 1.5)]
    np.testing.assert_allclose(np.asarray(t["tonnage"]) * tonnes, expected_t, rtol=1e-12)
    # Without a density every panel weighs its volume and the tonnage has no unit.
    plain = uc.grade_tonnage(panels, "grade", [0.5])
    assert "tonnage" not in plain.units
    assert plain["tonnage"][0] == pytest.approx(
        volume * (uc.panel_recovery(1.0, [0.5])["tonnage"][0] + uc.panel_recovery(2.0, [0.5])["tonnage"][0]))


def test_grade_tonnage_edges():
    h = _anamorphosis()
    uc = ov.UniformConditioning(h, 0.8)
    empty = uc.grade_tonnage(_panels([np.nan, np.nan], [np.nan, 0.1]), "grade", [1.0], estimate_variance="var")
    assert empty.to_pyarrow().to_pydict() == {"cutoff": [1.0], "tonnage": [0.0], "mean_grade": [None], "metal": [0.0],
                                 "benefit": [0.0]}
    with pytest.raises(InvalidInput, match="an estimated panel has no estimate variance"):
        uc.grade_tonnage(_panels([1.0, 2.0], [0.1, np.nan]), "grade", [1.0], estimate_variance="var")
    panels = _panels([1.0, 2.0], [0.1, 0.2])
    ppm = uc.grade_tonnage(panels, "grade", ["500 ppb"], estimate_variance="var")
    assert ppm["cutoff"][0] == pytest.approx(0.5)
    for lone in ("0.5 g/t", b"0.5"):
        with pytest.raises(TypeError, match="cutoffs"):
            uc.grade_tonnage(panels, "grade", lone, estimate_variance="var")
    for one in (0.5, np.float64(0.5)):
        assert uc.grade_tonnage(panels, "grade", one, estimate_variance="var").to_pyarrow().to_pydict() == \
            ppm.to_pyarrow().to_pydict()
    with pytest.raises(MissingColumn):
        uc.grade_tonnage(panels, "gold", [1.0], estimate_variance="var")
    with pytest.raises(TypeError, match="panels"):
        uc.grade_tonnage(np.zeros((2, 3)), "grade", [1.0])


def test_grade_tonnage_refuses_cutoffs_and_densities_it_cannot_sum():
    uc = ov.UniformConditioning(_anamorphosis(), 0.8, r_panel=0.5)
    panels = _panels([1.0, 2.0], density=[2.5, 2.7])
    cutoffs = "^invalid parameters: cutoffs must be finite$"
    densities = "^invalid parameters: density must be finite and >= 0$"
    for kw, message in [
        ({"cutoffs": [0.5, np.nan]}, cutoffs),
        ({"cutoffs": np.inf}, cutoffs),
        ({"cutoffs": [0.5], "density": np.nan}, densities),
        ({"cutoffs": [0.5], "density": np.inf}, densities),
        ({"cutoffs": [0.5], "density": -2.5}, densities),
        ({"cutoffs": [0.5], "density": np.array([2.5, -2.7])}, densities),
        ({"cutoffs": [0.5], "density": "grade_or_nothing"}, densities),
    ]:
        model = panels.with_column("grade_or_nothing", np.array([2.5, np.nan]))
        with pytest.raises(InvalidInput, match=message):
            uc.grade_tonnage(model, "grade", kw.pop("cutoffs"), **kw)
    # A density of 0 weighs its panel out.
    zero = uc.grade_tonnage(panels, "grade", [0.5], density=np.array([2.5, 0.0]))
    one = uc.grade_tonnage(_panels([1.0]), "grade", [0.5], density=2.5)
    assert zero["tonnage"][0] == pytest.approx(one["tonnage"][0], rel=1e-15)


def test_localized_grades_are_equal_probability_band_means():
    h = _anamorphosis()
    uc = ov.UniformConditioning(h, 0.8, r_panel=0.5)
    g = uc.localized_grades(1.3, 5)
    assert isinstance(g, np.ndarray) and g.dtype == np.float64 and g.shape == (5,)
    assert np.all(np.diff(g) > 0)
    # The top k bands hold the panel's metal above the tonnage k / n of its recovery curve: the
    # mean of all bands is the metal at cutoff 0 (the whole panel).
    assert g.mean() == pytest.approx(uc.panel_recovery(1.3, [0.0])["metal"][0], rel=1e-9)
    assert uc.localized_grades(1.3, 1)[0] == pytest.approx(g.mean(), rel=1e-12)
    assert uc.localized_grades(1.3, 0).shape == (0,)
    free = ov.UniformConditioning(h, 0.8)
    with pytest.raises(InvalidInput, match="without r_panel, every panel needs its estimate variance"):
        free.localized_grades(1.3, 3)
    assert free.localized_grades(1.3, 3, estimate_variance=0.05).shape == (3,)
    for bad in (-1, 2.5, "3"):
        with pytest.raises((TypeError, OverflowError), match="n_smu"):
            uc.localized_grades(1.3, bad)
    with pytest.raises(InvalidInput, match="n_smu is too large"):
        uc.localized_grades(1.3, 2 ** 62)


def test_a_million_localized_grades_ascend_across_the_quantile_break_points():
    uc = ov.UniformConditioning(_anamorphosis(), 0.8, r_panel=0.5)
    g = uc.localized_grades(1.0, 10**6)
    # Bands 24,249 and 975,750 hold the probabilities where the approximate quantile changes formula.
    assert np.all(np.diff(g) > 0)
    assert g.mean() == pytest.approx(uc.panel_recovery(1.0, [0.0])["metal"][0], rel=1e-9)


def test_localize_gives_each_panel_its_bands_by_rank():
    h = _anamorphosis()
    uc = ov.UniformConditioning(h, 0.8, r_panel=0.5)
    panels = _panels([1.3, np.nan])  # two panels of 20 x 20 x 10, the second unestimated
    smus = ov.BlockModel((0, 0, 0), (10, 10, 10), (4, 2, 1), length_unit="m")
    # Rows run x fastest: blocks 0, 1, 4, 5 lie in panel 0; 2, 3, 6, 7 in panel 1 (null ranks allowed there).
    rank = np.array([3.0, 1.0, np.nan, np.nan, 2.0, 0.5, np.nan, 7.0])
    smus = smus.with_column("rank", rank)
    out = uc.localize(smus, "rank", panels, "grade", name="au_loc")
    got = np.asarray(out["au_loc"])
    bands = uc.localized_grades(1.3, 4)
    np.testing.assert_array_equal(got[[5, 1, 4, 0]], bands)
    assert np.all(np.isnan(got[[2, 3, 6, 7]]))
    assert out.units.get("au_loc") == "g/t"
    assert "au_loc" not in smus.attributes.column_names  # the input is unchanged
    assert "localized" in uc.localize(smus, "rank", panels, "grade").attributes.column_names
    holed = smus.with_column("rank", np.where(np.arange(8) == 5, np.nan, rank))
    cases = [
        (lambda: uc.localize(holed, "rank", panels, "grade"), "a null rank in an estimated panel"),
        (lambda: uc.localize(ov.BlockModel((0, 0, 0), (8, 10, 10), (5, 2, 1)).with_column("rank", np.zeros(10)),
                             "rank", panels, "grade"),
         "selective blocks must nest in the panels: sizes dividing the panel sizes, grids aligned"),
        (lambda: ov.UniformConditioning(h, 0.8).localize(smus, "rank", _panels([1.3, np.nan], [np.nan, 0.1]),
                                                         "grade", estimate_variance="var"),
         "an estimated panel has no estimate variance"),
    ]
    for call, message in cases:
        with pytest.raises(InvalidInput, match="^invalid parameters: " + re.escape(message) + "$"):
            call()
    with pytest.raises(MissingColumn):
        uc.localize(smus, "nope", panels, "grade")
    with pytest.raises(TypeError, match="smus"):
        uc.localize(np.zeros((2, 3)), "rank", panels, "grade")
    with pytest.raises(TypeError, match="name"):
        uc.localize(smus, "rank", panels, "grade", name=None)


# ---------------------------------------------------------------- detrend and Trend

def _field(n=120, seed=31):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0, 100, (n, 2))
    return xy, 3.0 + 0.05 * xy[:, 0] - 0.02 * xy[:, 1] + 0.1 * rng.normal(size=n)


def test_polynomial_trend():
    xy, v = _field()
    t, res = ov.detrend(xy, v)
    assert t.degree == 1 and t.coefficients.shape == (4,)
    assert t.bandwidth is None and t.bandwidths is None and t.scores is None and t.categories is None
    basis = np.column_stack([np.ones(len(v)), xy])
    coef, *_ = np.linalg.lstsq(basis, v, rcond=None)
    np.testing.assert_allclose(t.coefficients[[0, 1, 2]], coef, rtol=1e-9)
    np.testing.assert_allclose(res, v - basis @ coef, atol=1e-10)
    np.testing.assert_allclose(t.predict(xy), v - res, atol=1e-12)
    assert abs(ov.detrend(xy, v, degree=0)[1].sum()) < 1e-9
    quad = ov.detrend(xy, v, degree=2)[0].coefficients
    assert quad.shape == (10,) and np.all(quad[[3, 6, 8, 9]] == 0.0)


@pytest.mark.parametrize("args,kw,error,message", [
    ((np.zeros((3, 2)), [1.0, 2.0, 3.0]), {}, InvalidInput, "insufficient data: need ≥ 4 samples for degree 1"),
    ((np.zeros((5, 2)), np.ones(5)), {"degree": 3}, InvalidInput, "invalid parameters: degree must be 0, 1, or 2"),
    ((np.zeros((5, 2)), np.ones(5)), {"weights": np.ones(5)}, InvalidInput, "weights and categorical need a bandwidth"),
    ((np.zeros((5, 2)), np.ones(5)), {"categorical": True}, InvalidInput, "weights and categorical need a bandwidth"),
    ((np.zeros((5, 2)), np.ones(5)), {"scheme": ov.Categories(["a"]), "bandwidth": 1.0}, InvalidInput,
     "scheme needs categorical=True"),
    ((np.zeros((5, 2)), np.ones(5)), {"bandwidth": "10"}, InvalidInput,
     "bandwidth must be a number or a sequence of numbers"),
    ((np.zeros((5, 2)), np.ones(5)), {"bandwidth": memoryview(b"\x01\x02")}, TypeError,
     "argument 'bandwidth': bytes cannot be read as real numbers"),
    ((np.zeros((5, 2)), np.ones(5)), {"bandwidth": [1.0, 0.0]}, InvalidInput,
     "invalid parameters: bandwidths must be positive"),
    ((np.zeros((5, 2)), np.ones(5)), {"bandwidth": []}, InvalidInput, "invalid parameters: bandwidths must be positive"),
    ((np.zeros((5, 2)), np.ones(5)), {"bandwidth": 1.0, "ratios": (0.0, 1.0)}, InvalidInput,
     "invalid parameters: ratios must be positive and angles finite"),
    ((np.zeros((5, 2)), ["a", None, "b", "a", "b"]), {"bandwidth": 1.0, "categorical": True}, InvalidInput,
     "values must not be null; drop missing values first"),
    ((np.zeros((5, 2)), np.ones(5)), {"bandwidth": 1.0, "rotation": [0.0, 0.0, 0.0]}, TypeError, "rotation"),
    ((np.zeros((5, 2)), np.ones(4)), {"bandwidth": 1.0}, InvalidInput, "values: expected 5 values, got 4"),
])
def test_detrend_errors(args, kw, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ov.detrend(*args, **kw)


def test_kernel_trend_is_a_windowed_gaussian_average_chosen_by_leave_one_out():
    xy, v = _field()
    t, res = ov.detrend(xy, v, bandwidth=[2.0, 15.0, 200.0])
    assert t.bandwidths.tolist() == [2.0, 15.0, 200.0] and t.scores.shape == (3,)
    assert t.bandwidth == t.bandwidths[np.argmin(t.scores)]
    h = t.bandwidth
    q = np.array([[50.0, 50.0], [10.0, 90.0]])
    d = np.linalg.norm(xy[None, :, :] - q[:, None, :], axis=2)
    k = np.where(d <= 4 * h, np.exp(-d ** 2 / (2 * h * h)), 0.0)
    np.testing.assert_allclose(t.predict(q), k @ v / k.sum(1), rtol=1e-12)
    np.testing.assert_allclose(res, v - t.predict(xy), atol=1e-12)
    assert np.isnan(ov.detrend(xy, v, bandwidth=1.0)[0].predict([[1e4, 1e4]])[0])
    assert t.degree is None and t.coefficients is None


def test_categorical_trend_gives_proportions():
    xy, v = _field()
    labels = np.where(v > np.median(v), "rich", "poor")
    t, res = ov.detrend(xy, labels, bandwidth=20.0, categorical=True)
    assert sorted(t.categories) == ["poor", "rich"]
    p = t.predict(np.vstack([xy[:5], [[1e4, 1e4]]])).to_pyarrow()
    assert p.column_names == t.categories
    rich, poor = p["rich"].to_pylist(), p["poor"].to_pylist()
    np.testing.assert_allclose(np.add(rich[:5], poor[:5]), 1.0)
    assert rich[5] is None and poor[5] is None
    np.testing.assert_allclose(np.asarray(res["rich"]) + np.asarray(res["poor"]), 0.0, atol=1e-12)
    scheme = ov.Categories(["rich", "poor"])
    assert ov.detrend(xy, labels, bandwidth=20.0, categorical=True, scheme=scheme)[0].categories == ["rich", "poor"]


# ---------------------------------------------------------------- decorrelation by transform class

def test_decorrelation_is_fitted_from_the_options_of_a_transform_object():
    probe = pytest.importorskip("_transforms_probe")
    x = _correlated(n=60)
    xy = np.column_stack([np.arange(60) % 10, np.arange(60) // 10]).astype(float)
    transforms = [probe.PCA(standardize=True), probe.MAF(1.0), probe.StepwiseConditional(classes=3),
                  probe.PPMT(iterations=4, candidates=8)]
    for kind, t in enumerate(transforms):
        assert probe.is_decorrelation_transform(t)
        got, factors = probe.fit_decorrelation(t, x, None, xy)
        assert got == kind
        own = t.fit_transform(x, xy) if kind == 1 else t.fit_transform(x)
        np.testing.assert_array_equal(factors, own)
    unfitted = probe.PCA()
    probe.fit_decorrelation(unfitted, x, np.ones(60), None)
    with pytest.raises(InvalidInput, match="^PCA is not fitted"):
        unfitted.components_
    for other in (None, 1.0, ov.PCA(), ov.NormalScore()):
        assert not probe.is_decorrelation_transform(other)
    for t, w, coords, message in [
        (probe.MAF(1.0), None, xy[:-1], "invalid parameters: coords length mismatch"),
        (probe.PPMT(marginal=False), np.ones(60), None, "invalid parameters: weights need the marginal step"),
        (ov.PCA(), None, None, "transform must be a PCA, MAF, StepwiseConditional or PPMT"),
    ]:
        with pytest.raises(InvalidInput, match="^" + re.escape(message) + "$"):
            probe.fit_decorrelation(t, x, w, coords)


# ---------------------------------------------------------------- sizes refused before allocating

def test_sizes_that_cannot_be_held_are_refused_before_allocating():
    wide = np.ones((2, 10**6))  # d × d matrices of 10^12 values
    many = np.arange(4 * 10**5)  # as many categories as samples: n × n indicators
    h = _anamorphosis()
    panels = ov.BlockModel((0, 0, 0), (1, 1, 1), (10**6, 1, 1)).with_column("g", np.ones(10**6))
    for call, name in [
        (lambda: ov.PCA().fit(wide), "data"),
        (lambda: ov.MAF(1.0).fit(wide, np.zeros((2, 2))), "data"),
        (lambda: ov.PPMT().fit(wide), "data"),
        (lambda: ov.GaussianImputer().fit(wide), "data"),
        (lambda: ov.detrend(np.column_stack([many, many]), many, bandwidth=1.0, categorical=True), "values"),
        (lambda: ov.UniformConditioning(h, 0.8, r_panel=0.5).grade_tonnage(panels, "g", np.linspace(0, 1, 10**6)),
         "cutoffs"),
    ]:
        with pytest.raises(InvalidInput, match="^" + name + " is too large: "):
            call()


def test_no_rows_keep_the_width_of_the_model():
    x = _correlated(n=60)
    xy = np.column_stack([np.arange(60) % 10, np.arange(60) // 10]).astype(float)
    for t in (ov.PCA().fit(x), ov.MAF(1.0).fit(x, xy), ov.StepwiseConditional().fit(x),
              ov.PPMT(iterations=3, candidates=5).fit(x)):
        assert t.transform(np.empty((0, 3))).shape == (0, 3)
        assert np.asarray(t.inverse_transform(np.empty((0, 3)))).shape == (0, 3)
    assert ov.GaussianImputer().fit(x).transform(np.empty((0, 3))).shape == (0, 3)
