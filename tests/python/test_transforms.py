"""Transform classes and functions: normal distribution, kernel densities and Box-Cox."""
import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy import special, stats

import orvanta as ov
from orvanta import InvalidInput, MissingColumn
from orvanta._units import UnitArray


def test_transforms_are_registered_between_containers_and_variograms_in_order():
    names = ov.__all__
    built = ["NormalScore", "HermiteAnamorphosis", "BoxCox", "PPMT", "GaussianImputer", "KernelDensity",
             "GaussianMixture", "PCA", "MAF", "StepwiseConditional", "UniformConditioning", "Trend", "Declustering",
             "detrend", "cell_declustering", "polygon_declustering", "despike", "spatial_bootstrap", "affine_correction", "indirect_lognormal_correction",
             "upscale", "downscale", "normal_cdf", "normal_ppf"]
    at = [names.index(n) for n in built]
    assert at == sorted(at) and at[-1] - at[0] == len(built) - 1
    assert names.index("BlockModel") < at[0] and at[-1] < names.index("Structure")
    assert ov.KernelDensity.__module__ == "orvanta"
    assert ov.normal_ppf.__text_signature__ == "(p)"


# ---------------------------------------------------------------- normal_cdf, normal_ppf

def test_normal_functions_match_scipy():
    x = np.concatenate([np.linspace(-9, 9, 2001), [-np.inf, np.inf, np.nan]])
    np.testing.assert_allclose(ov.normal_cdf(x), special.ndtr(x), rtol=0, atol=1e-15)
    p = np.concatenate([np.linspace(1e-12, 1 - 1e-12, 4001), [1e-10, 0.02424, 0.02426, 0.97574, 0.97576]])
    np.testing.assert_allclose(ov.normal_ppf(p), special.ndtri(p), rtol=1.2e-9)


@pytest.mark.parametrize("fn,arg,expected", [
    ("normal_cdf", [0.0], [0.5]),
    ("normal_ppf", [0.5], [0.0]),
    ("normal_ppf", [0.0], [-7.94135]),
    ("normal_ppf", [1.0], [7.94144]),
    ("normal_ppf", [np.nan], [np.nan]),
    ("normal_cdf", [], []),
])
def test_normal_function_edges(fn, arg, expected):
    got = getattr(ov, fn)(arg)
    assert got.dtype == np.float64 and got.shape == (len(expected),)
    np.testing.assert_allclose(got, expected, atol=1e-5)


def test_normal_ppf_clamps_probabilities_outside_the_unit_interval():
    assert ov.normal_ppf([0.5])[0] == 0.0
    assert ov.normal_ppf([1.5])[0] == ov.normal_ppf([1.0])[0]
    assert ov.normal_ppf([-3.0])[0] == ov.normal_ppf([0.0])[0]


@pytest.mark.parametrize("fn,name", [("normal_cdf", "x"), ("normal_ppf", "p")])
@pytest.mark.parametrize("bad", [0.5, np.zeros((2, 2))])
def test_normal_functions_refuse_non_vectors(fn, name, bad):
    with pytest.raises(InvalidInput, match=f"^{name} must be a 1-D numeric array$"):
        getattr(ov, fn)(bad)


# ---------------------------------------------------------------- KernelDensity

def test_kernel_density_pdf_matches_gaussian_kde_with_weights():
    rng = np.random.default_rng(4)
    v = rng.lognormal(0.0, 0.5, 300)
    w = rng.uniform(0.2, 2.0, 300)
    width = 0.23
    kd = ov.KernelDensity(bandwidth=width).fit(v, weights=w)
    kde = stats.gaussian_kde(v, bw_method=1.0, weights=w)
    kde.set_bandwidth(width / np.sqrt(kde.covariance[0, 0]))
    x = np.linspace(-1, 6, 301)
    np.testing.assert_allclose(kd.pdf(x), kde.pdf(x), rtol=0, atol=1e-10)
    assert kd.bandwidth_ == width


def test_kernel_density_default_width_is_silverman():
    v = np.random.default_rng(1).normal(size=500)
    s = np.std(v)
    iqr = np.quantile(v, 0.75) - np.quantile(v, 0.25)
    expected = 0.9 * min(s, iqr / 1.34) * 500 ** -0.2
    assert ov.KernelDensity().fit(v).bandwidth_ == pytest.approx(expected, rel=0.01)
    assert ov.KernelDensity(bandwidth="scott").fit(v).bandwidth_ == pytest.approx(1.06 * s * 500 ** -0.2)


@pytest.mark.parametrize("bw", ["Scott", 0, -1.0, np.inf, "wide", [1.0]])
def test_kernel_density_refuses_bad_bandwidths(bw):
    with pytest.raises(InvalidInput, match=r"^bandwidth must be 'silverman', 'scott' or a positive width$"):
        ov.KernelDensity(bandwidth=bw)


@pytest.mark.parametrize("opts,values,message", [
    ({}, [1.0], "insufficient data: fewer than 2 values"),
    ({"lower": 5, "upper": 1}, [2.0, 3.0], "invalid parameters: lower must be below upper"),
    ({"lower": 0}, [-1.0, 3.0], "invalid parameters: values must lie within lower and upper"),
    ({"log": True}, [0.0, 1.0, 2.0], "invalid parameters: log space needs positive values"),
    ({}, [2.0, 2.0, 2.0], "the bandwidth must be positive; are the values constant?"),
])
def test_kernel_density_fit_errors(opts, values, message):
    kd = ov.KernelDensity(**opts)
    with pytest.raises(InvalidInput, match=re.escape(message)):
        kd.fit(values)
    with pytest.raises(InvalidInput, match="^KernelDensity is not fitted; call fit first$"):
        kd.pdf([1.0])


def _fitted_model(kd):
    return json.loads(kd.to_json())["fitted"]


@pytest.mark.parametrize("opts,values,weights,expected", [
    # Weights whose total overflows are normalised relative to the largest one.
    ({"bandwidth": 1.0}, [1.0, 3.0, 2.0], [1e308, 1e308, 5e307], [0.4, 0.2, 0.4]),
    ({"bandwidth": 1.0, "lower": 0.0}, [1.0, 2.0, 3.0], [1.7e308] * 3, [1 / 3] * 3),
    # A width far wider than the bounds leaves no mass between them to divide by.
    ({"bandwidth": 0.1, "lower": 1e-300, "upper": 5e-300}, [2e-300, 3e-300], None,
     "invalid parameters: no kernel mass lies within the bounds"),
])
def test_kernel_density_extreme_fits_refuse_or_stay_finite(opts, values, weights, expected):
    kd = ov.KernelDensity(**opts)
    if isinstance(expected, str):
        with pytest.raises(InvalidInput, match=f"^{re.escape(expected)}$"):
            kd.fit(values, weights=weights)
        with pytest.raises(InvalidInput, match="not fitted"):
            kd.pdf([1.0])
        return
    kd.fit(values, weights=weights)
    model = _fitted_model(kd)
    assert model["weights"] == expected
    assert 0.0 < model["mass"] <= 1.0
    x = np.linspace(0.0, 4.0, 9)
    assert np.all(np.isfinite(kd.pdf(x))) and kd.pdf([2.0])[0] > 0
    assert np.all(np.isfinite(kd.cdf(x)))


def test_kernel_density_ordinary_weights_divide_by_the_plain_total():
    # Totals that stay finite are summed in the given order and divided directly, bit for bit.
    rng = np.random.default_rng(8)
    v = rng.normal(size=40)
    w = rng.uniform(0.0, 3.0, 40) * 1e300
    total = 0.0
    for x in w:
        total += x
    model = _fitted_model(ov.KernelDensity(bandwidth=0.4).fit(v, weights=w))
    order = np.argsort(v, kind="stable")
    assert model["weights"] == (w[order] / total).tolist()
    assert model["centers"] == v[order].tolist()


def test_kernel_density_given_width_fits_constant_values():
    assert ov.KernelDensity(bandwidth=0.1).fit([2.0, 2.0, 2.0]).pdf([2.0])[0] > 0
    assert ov.KernelDensity(bandwidth=2).fit([1.0, 2.0]).bandwidth_ == 2.0


def test_kernel_density_bounds_reflect_and_clip():
    kd = ov.KernelDensity(lower=0, upper=10).fit([0.5, 1.0, 2.0, 9.5, 4.0])
    assert kd.pdf([-1.0, 10.5]).tolist() == [0.0, 0.0]
    assert kd.cdf([-1.0, 0.0]).tolist() == [0.0, 0.0]
    assert kd.cdf([10.0, 50.0]).tolist() == [1.0, 1.0]
    assert kd.pdf([0.0])[0] > 0
    # The mirrored kernels keep the whole mass inside the bounds.
    x = np.linspace(0, 10, 20001)
    assert np.trapezoid(kd.pdf(x), x) == pytest.approx(1.0, abs=1e-6)
    draws = kd.sample(2000, seed=3)
    assert draws.min() >= 0 and draws.max() <= 10
    np.testing.assert_array_equal(draws, kd.sample(2000, seed=3))
    assert kd.sample(0).shape == (0,)


def test_kernel_density_quantile_inverts_cdf():
    kd = ov.KernelDensity(log=True).fit(np.random.default_rng(2).lognormal(1.0, 0.7, 200))
    p = np.array([0.01, 0.3, 0.5, 0.9, 0.999])
    np.testing.assert_allclose(kd.cdf(kd.quantile(p)), p, atol=1e-9)
    assert kd.quantile([]).shape == (0,)
    for bad in ([0.5, 1.0], [0.0]):
        with pytest.raises(InvalidInput, match=r"^p must be in \(0, 1\)$"):
            kd.quantile(bad)
    with pytest.raises(InvalidInput, match="^x must be finite; drop missing values first$"):
        kd.pdf([np.nan])
    # The log density's width is in log units.
    assert kd.bandwidth_ < 0.5


def test_kernel_density_reads_columns_and_checks_arguments_in_order():
    data = {"au": [1.0, 2.0, 4.0, 3.0], "w": [1.0, 1.0, 2.0, 0.5]}
    a = ov.KernelDensity(bandwidth=0.5).fit("au", weights="w", data=data)
    b = ov.KernelDensity(bandwidth=0.5).fit(data["au"], weights=data["w"])
    np.testing.assert_array_equal(a.pdf([2.5]), b.pdf([2.5]))
    with pytest.raises(InvalidInput, match='^values names column "au"; that needs a container$'):
        ov.KernelDensity().fit("au")
    with pytest.raises(MissingColumn):
        ov.KernelDensity().fit("cu", data=data)
    with pytest.raises(InvalidInput, match="^weights: expected 4 values, got 3$"):
        ov.KernelDensity().fit(data["au"], weights=[1.0, 1.0, 1.0])
    # Arguments of `sample` are converted before the not-fitted check.
    with pytest.raises(OverflowError, match="n"):
        ov.KernelDensity().sample(-1)


def test_kernel_density_refuses_a_sample_too_large_before_allocating():
    kd = ov.KernelDensity().fit([1.0, 2.0, 3.0])
    with pytest.raises(InvalidInput, match="^n is too large"):
        kd.sample(2**62)


# ---------------------------------------------------------------- BoxCox

def test_box_cox_matches_scipy_and_picks_the_least_skewed_lambda():
    x = np.random.default_rng(5).lognormal(0.3, 0.8, 400)
    bc = ov.BoxCox().fit(x)
    grid = np.arange(-20, 21) / 10.0
    skews = [abs(stats.skew(stats.boxcox(x, lmbda=lam))) for lam in grid]
    assert bc.lambda_ == grid[int(np.argmin(skews))]
    for lam in (bc.lambda_, 0.0, -1.3, 2.0):
        np.testing.assert_allclose(ov.BoxCox(lambda_=lam).transform(x), stats.boxcox(x, lmbda=lam),
                                   rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(bc.inverse_transform(bc.fit_transform(x)), x, rtol=1e-12)


def test_box_cox_of_a_symmetric_log_sample_is_the_log():
    assert ov.BoxCox().fit([np.exp(-1), 1.0, np.e]).lambda_ == 0.0


def test_box_cox_inverse_carries_the_fitted_unit_and_never_goes_negative():
    bc = ov.BoxCox(lambda_=0.5).fit(UnitArray([1.0, 4.0, 9.0], "g/t"))
    back = bc.inverse_transform([0.0, 2.0, -5.0])
    assert isinstance(back, UnitArray) and back.unit == "g/t"
    np.testing.assert_allclose(np.asarray(back), [1.0, 4.0, 0.0])
    assert not isinstance(ov.BoxCox(lambda_=0.5).inverse_transform([1.0]), UnitArray)


def test_failed_box_cox_refit_keeps_the_old_lambda_and_unit():
    bc = ov.BoxCox().fit(UnitArray([1.0, 2.0, 7.0], "g/t"))
    before = bc.lambda_
    with pytest.raises(InvalidInput, match="requires strictly positive values"):
        bc.fit(UnitArray([1.0, -2.0, 7.0], "ppm"))
    assert bc.lambda_ == before
    assert bc.inverse_transform([1.0]).unit == "g/t"


def test_box_cox_errors_and_order_of_checks():
    with pytest.raises(InvalidInput, match="^BoxCox is not fitted; call fit first$"):
        ov.BoxCox().lambda_
    # transform reads its argument before the not-fitted check; inverse_transform the other way round.
    with pytest.raises(InvalidInput, match="^values must be finite"):
        ov.BoxCox().transform([np.nan])
    with pytest.raises(InvalidInput, match="^BoxCox is not fitted"):
        ov.BoxCox().inverse_transform([np.nan])
    with pytest.raises(InvalidInput, match="^insufficient data: no values$"):
        ov.BoxCox().fit([])
    with pytest.raises(TypeError, match="lambda_"):
        ov.BoxCox(lambda_="half")


def test_reentrant_fit_from_a_column_lookup_is_refused():
    bc = ov.BoxCox()

    class Data(dict):
        def __getitem__(self, key):
            bc.fit([1.0, 2.0])
            return super().__getitem__(key)

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        bc.fit("au", data=Data(au=[1.0, 2.0, 3.0]))
    assert bc.fit([1.0, 2.0, 3.0]) is bc


# ---------------------------------------------------------------- GaussianMixture

def _two_clusters(n=400, seed=6):
    rng = np.random.default_rng(seed)
    a = rng.multivariate_normal([0.0, 0.0], [[1.0, 0.5], [0.5, 1.0]], n // 2)
    b = rng.multivariate_normal([6.0, 3.0], [[0.5, -0.2], [-0.2, 0.8]], n - n // 2)
    return np.vstack([a, b])


def test_mixture_bic_matches_sklearn_with_our_parameters():
    from sklearn.mixture import GaussianMixture as Peer

    x = _two_clusters()
    gm = ov.GaussianMixture(max_components=4).fit(x)
    k = int(np.argmin(list(gm.bic_.values()))) + 1
    assert sorted(gm.bic_) == [1, 2, 3, 4] and k == 2 and gm.means_.shape == (2, 2)
    peer = Peer(n_components=k, covariance_type="full")
    peer.weights_ = gm.proportions_
    peer.means_ = gm.means_
    peer.covariances_ = gm.covariances_
    peer.precisions_cholesky_ = np.stack([np.linalg.cholesky(np.linalg.inv(c)) for c in gm.covariances_])
    assert peer.bic(x) == pytest.approx(gm.bic_[k], rel=1e-6)
    np.testing.assert_allclose(gm.pdf(x[:20]), np.exp(peer.score_samples(x[:20])), rtol=1e-9)
    np.testing.assert_array_equal(gm.predict(x), peer.predict(x))
    assert gm.predict(x).dtype == np.int64


def test_mixture_choice_stops_when_a_count_runs_out_of_rows():
    x = _two_clusters(10)
    gm = ov.GaussianMixture().fit(x)
    assert sorted(gm.bic_) == [1, 2, 3]
    fixed = ov.GaussianMixture(components=1).fit(x)
    assert list(fixed.bic_) == [1]


def test_mixture_of_one_variable_and_missing_entries():
    v = np.random.default_rng(3).normal(size=200)
    gm = ov.GaussianMixture(components=1).fit(v)
    assert gm.means_.shape == (1, 1) and gm.covariances_.shape == (1, 1, 1)
    assert gm.means_[0, 0] == pytest.approx(v.mean())
    x = _two_clusters()
    x[::7, 1] = np.nan
    gm2 = ov.GaussianMixture(components=2).fit(x)
    with pytest.raises(InvalidInput, match="rows must have 2 finite values"):
        gm2.pdf([[0.0, np.nan]])
    assert gm2.predict([[6.0, np.nan]])[0] in (0, 1)
    draws = gm2.sample(50, seed=2)
    assert draws.shape == (50, 2)
    np.testing.assert_array_equal(draws, gm2.sample(50, seed=2))
    assert gm2.sample(0).shape == (0, 0)


@pytest.mark.parametrize("opts,data,message", [
    ({"components": 0}, _two_clusters(), "invalid parameters: components must be ≥ 1"),
    ({"max_components": 0}, _two_clusters(), "invalid parameters: max_components must be ≥ 1"),
    ({}, [[1.0, np.inf], [2.0, 3.0]], "infinite value"),
    ({}, np.zeros((0, 2)), "ragged/empty rows"),
])
def test_mixture_fit_errors_keep_the_old_model(opts, data, message):
    gm = ov.GaussianMixture(**opts)
    with pytest.raises(InvalidInput, match=re.escape(message)):
        gm.fit(data)
    with pytest.raises(InvalidInput, match="^GaussianMixture is not fitted; call fit first$"):
        gm.proportions_


def test_mixture_refuses_a_sample_too_large_before_allocating():
    gm = ov.GaussianMixture(components=1).fit(_two_clusters())
    with pytest.raises(InvalidInput, match="^n is too large"):
        gm.sample(2**61)
    with pytest.raises(OverflowError, match="n"):
        ov.GaussianMixture().sample(-1)


# ---------------------------------------------------------------- reference distributions, NormalScore

def test_untied_normal_scores_match_rank_quantiles():
    x = np.random.default_rng(8).lognormal(size=257)
    scores = ov.NormalScore().fit_transform(x)
    rank = stats.rankdata(x)
    np.testing.assert_allclose(scores, special.ndtri((rank - 0.5) / len(x)), rtol=0, atol=1e-8)


def test_tied_values_get_exact_scores_at_fit_and_their_mean_later():
    ns = ov.NormalScore()
    scores = ns.fit_transform([3.0, 1.0, 2.0, 2.0])
    np.testing.assert_allclose(scores, special.ndtri([0.875, 0.125, 0.375, 0.625]), atol=1e-8)
    assert ns.transform([2.0]).tolist() == [0.0]
    values, table_scores = ns.table_
    assert values.tolist() == [1.0, 2.0, 2.0, 3.0] and table_scores.shape == (4,)


def test_normal_score_tails_and_clamps():
    clamp = ov.normal_ppf([1e-15])[0]
    bare = ov.NormalScore().fit([5.0, 10.0, 20.0])
    assert bare.transform([1.0])[0] == pytest.approx(clamp)
    assert bare.inverse_transform([-3.0])[0] == 5.0
    ns = ov.NormalScore(tails=(0.0, 100.0)).fit([5.0, 10.0, 20.0])
    assert ns.transform([0.0])[0] == pytest.approx(clamp)
    assert 0.0 < ns.inverse_transform([-3.0])[0] < 5.0
    last = ns.table_[1][-1]
    assert last < ns.transform([60.0])[0] < -clamp
    with pytest.raises(TypeError, match="tails"):
        ov.NormalScore(tails=[0.0, 100.0])


def test_normal_score_single_value_and_weights():
    one = ov.NormalScore().fit([4.0])
    assert one.transform([1.0, 9.0]).tolist() == [0.0, 0.0]
    assert one.inverse_transform([-2.0, 2.0]).tolist() == [4.0, 4.0]
    weighted = ov.NormalScore().fit_transform([1.0, 2.0], weights=[3.0, 1.0])
    np.testing.assert_allclose(weighted, special.ndtri([0.375, 0.875]), atol=1e-8)
    assert ov.NormalScore().fit([1.0, 2.0, 3.0], weights=[2.0, -0.5, 1.0]).table_[0].shape == (3,)
    with pytest.raises(InvalidInput, match="^invalid parameters: weights sum ≤ 0$"):
        ov.NormalScore().fit([1.0, 2.0], weights=[1.0, -1.0])
    with pytest.raises(InvalidInput, match="^weights must be a 1-D numeric array$"):
        ov.NormalScore().fit([1.0, 2.0], weights=1.0)
    with pytest.raises(InvalidInput, match="^insufficient data: no values$"):
        ov.NormalScore().fit([])


def test_weighted_fits_of_equal_huge_weights_answer_as_no_weights():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 50, (30, 2))
    v = np.sin(xy[:, 0] / 9) + xy[:, 1] / 10
    variogram = ov.Variogram([ov.Structure("spherical", 1.0, 20.0)])
    fits = {
        "normal score": lambda w: ov.NormalScore().fit_transform(v, weights=w),
        "hermite": lambda w: ov.HermiteAnamorphosis().fit_transform(v, weights=w),
        "mixture": lambda w: ov.GaussianMixture(components=2).fit(np.column_stack([v, xy[:, 0]]), weights=w).means_,
        "bootstrap": lambda w: ov.spatial_bootstrap(xy, v, variogram, n=5, weights=w).column("mean"),
    }
    for name, fit in fits.items():
        plain = fit(None)
        for w in (2.0**1000, 1e308):  # their total is past the float range
            np.testing.assert_allclose(fit(np.full(30, w)), plain, rtol=1e-12, err_msg=name)


def test_censored_ties_are_shuffled_by_seed_within_their_run():
    plain = np.sort(ov.NormalScore().fit_transform([1.0, 1.0, 1.0]))
    runs = {tuple(ov.NormalScore().fit_transform([1.0, 1.0, 1.0], censored=[True] * 3, seed=s)) for s in range(12)}
    assert all(sorted(r) == pytest.approx(plain) for r in runs) and len(runs) > 1
    a = ov.NormalScore().fit_transform([1.0] * 5, censored=[True] * 5, seed=4)
    np.testing.assert_array_equal(a, ov.NormalScore().fit_transform([1.0] * 5, censored=[True] * 5, seed=4))
    # The uncensored 1.0 at input position 2 splits the run: positions 0, 1 stay below it, 3, 4 above.
    split = ov.NormalScore().fit_transform([1.0] * 5, censored=[True, True, False, True, True], seed=9)
    assert max(split[:2]) < split[2] < min(split[3:])
    with pytest.raises(InvalidInput, match="^censored: expected 3 values, got 2$"):
        ov.NormalScore().fit([1.0, 2.0, 3.0], censored=[True, False])
    with pytest.raises(InvalidInput, match="^censored must be a 1-D boolean array$"):
        ov.NormalScore().fit([1.0, 2.0], censored=[[True, False]])


def test_normal_score_units_follow_the_last_successful_fit():
    pts = ov.PointSet(np.zeros((3, 3)), {"au": UnitArray([1.0, 2.0, 3.0], "g/t")})
    ns = ov.NormalScore().fit("au", data=pts)
    back = ns.inverse_transform([0.0])
    assert isinstance(back, UnitArray) and back.unit == "g/t"
    with pytest.raises(InvalidInput):
        ns.fit(UnitArray([np.nan, 1.0], "ppm"))
    assert ns.inverse_transform([0.0]).unit == "g/t"
    ns.fit([1.0, 2.0])
    assert not isinstance(ns.inverse_transform([0.0]), UnitArray)


def test_not_fitted_comes_before_argument_checks():
    for call in (lambda ns: ns.transform("no such column"), lambda ns: ns.inverse_transform(np.nan),
                 lambda ns: ns.table_):
        with pytest.raises(InvalidInput, match="^NormalScore is not fitted; call fit first$"):
            call(ov.NormalScore())


def test_reference_distributions():
    rng = np.random.default_rng(11)
    kd = ov.KernelDensity(lower=0.0).fit(rng.lognormal(size=30))
    ns = ov.NormalScore(reference=kd)
    values, scores = ns.fit([]).table_
    assert len(scores) == 401
    np.testing.assert_allclose(scores, np.linspace(-5, 5, 401), atol=1e-12)
    np.testing.assert_allclose(values, kd.quantile(ov.normal_cdf(scores)), rtol=1e-9)
    before = ns.transform([0.7])
    kd.fit(rng.lognormal(size=30) * 10)  # the copy taken at construction is not reached
    ns.fit([0.5, 1.0])
    np.testing.assert_array_equal(ns.transform([0.7]), before)
    with pytest.raises(InvalidInput, match="^with a reference, give the weights to the reference's fit$"):
        ns.fit([1.0, 2.0], weights=[1.0, 1.0])
    with pytest.raises(InvalidInput, match="^reference does not take censored values$"):
        ns.fit([1.0, 2.0], censored=[False, False])
    one = ov.GaussianMixture(components=1).fit(rng.normal(3.0, 2.0, 400))
    mid = ov.NormalScore(reference=one).fit([3.0]).table_[0][200]
    assert mid == pytest.approx(one.means_[0, 0], abs=1e-9)


@pytest.mark.parametrize("make,message", [
    (lambda: ov.KernelDensity(), "^KernelDensity is not fitted; call fit first$"),
    (lambda: ov.GaussianMixture(), "^GaussianMixture is not fitted; call fit first$"),
    (lambda: ov.GaussianMixture(components=1).fit(_two_clusters()), "^reference needs a one-variable GaussianMixture$"),
    (lambda: [1.0, 2.0], "^reference must be a KernelDensity or a GaussianMixture$"),
    (lambda: ov.NormalScore(), "^reference must be a KernelDensity or a GaussianMixture$"),
])
def test_bad_references(make, message):
    with pytest.raises(InvalidInput, match=message):
        ov.NormalScore(reference=make())


# ---------------------------------------------------------------- HermiteAnamorphosis, recovery table

def _grades(n=300, seed=12):
    return np.random.default_rng(seed).lognormal(0.0, 0.6, n)


def test_hermite_fit_mean_variance_and_round_trip():
    z = _grades()
    h = ov.HermiteAnamorphosis(degree=40).fit(z)
    assert h.mean_ == pytest.approx(z.mean(), rel=1e-9)
    assert h.variance_ == pytest.approx(float(np.sum(h.coefficients_[1:] ** 2)))
    assert h.coefficients_.shape == (41,)
    inner = np.quantile(z, [0.1, 0.5, 0.9])
    np.testing.assert_allclose(h.inverse_transform(h.transform(inner)), inner, rtol=1e-6)
    y = h.fit_transform(z)
    assert y.shape == z.shape and abs(np.mean(y)) < 0.1
    lo, hi = h.inverse_transform([-50.0, 50.0])
    assert h.inverse_transform([-5.0])[0] == lo and h.inverse_transform([5.0])[0] == hi
    assert h.transform([lo - 10.0])[0] == h.transform([lo])[0]


def test_hermite_block_and_grade_tonnage():
    h = ov.HermiteAnamorphosis().fit(_grades())
    same = h.block(1.0)
    np.testing.assert_array_equal(same.coefficients_, h.coefficients_)
    b = h.block(0.7)
    np.testing.assert_allclose(b.coefficients_, h.coefficients_ * 0.7 ** np.arange(31), rtol=1e-15)
    assert b.mean_ == h.mean_ and b.variance_ < h.variance_
    for r in (0.0, 1.5, np.nan):
        with pytest.raises(InvalidInput, match=r"^r must be in \(0, 1\]$"):
            ov.HermiteAnamorphosis().block(r)
    lo, hi = h.inverse_transform([-50.0, 50.0])
    t = h.grade_tonnage([hi + 1.0, lo, 1.0, lo])
    assert t.column_names == ["cutoff", "tonnage", "mean_grade", "metal", "benefit"]
    tonnage, metal, grade = (np.asarray(t[c]) for c in ("tonnage", "metal", "mean_grade"))
    assert tonnage[0] == 0.0 and metal[0] == 0.0 and np.isnan(grade[0])
    assert tonnage[1] == 1.0 and metal[1] == pytest.approx(h.mean_) and tonnage[3] == 1.0
    assert 0 < tonnage[2] < 1 and grade[2] > 1.0
    with pytest.raises(InvalidInput, match="^cutoffs must be finite"):
        ov.HermiteAnamorphosis().grade_tonnage([np.inf])


def test_recovery_table_units():
    h = ov.HermiteAnamorphosis().fit(UnitArray(_grades(), "g/t"))
    t = h.grade_tonnage([0.5, 1.0])
    assert t.units == {"cutoff": "g/t", "tonnage": "ratio", "mean_grade": "g/t", "metal": "g/t", "benefit": "g/t"}
    empty = ov.HermiteAnamorphosis().fit(_grades()).grade_tonnage([])
    assert empty.num_rows == 0 and empty.units == {"tonnage": "ratio"}
    assert isinstance(h.inverse_transform([0.0]), UnitArray) and h.block(0.5).inverse_transform([0.0]).unit == "g/t"


@pytest.mark.parametrize("degree,values,kw,message", [
    (0, [1.0, 2.0], {}, "invalid parameters: degree must be ≥ 1"),
    (30, [], {}, "insufficient data: no values"),
    (30, [1.0, 2.0], {"weights": [1.0, -1.0]}, "invalid parameters: weights sum ≤ 0"),
    (30, [1.0, 2.0], {"weights": [1.0]}, "weights: expected 2 values, got 1"),
])
def test_hermite_fit_errors(degree, values, kw, message):
    with pytest.raises(InvalidInput, match=re.escape(message)):
        ov.HermiteAnamorphosis(degree=degree).fit(values, **kw)


def test_failed_hermite_refit_keeps_model_and_unit():
    h = ov.HermiteAnamorphosis().fit(UnitArray(_grades(), "g/t"))
    before = h.coefficients_
    with pytest.raises(InvalidInput):
        h.fit(UnitArray([], "ppm"))
    np.testing.assert_array_equal(h.coefficients_, before)
    assert h.inverse_transform([0.0]).unit == "g/t"
    with pytest.raises(InvalidInput, match="^HermiteAnamorphosis is not fitted; call fit first$"):
        ov.HermiteAnamorphosis().transform("nothing")


# ---------------------------------------------------------------- declustering

def _clustered(seed=13):
    rng = np.random.default_rng(seed)
    spread = rng.uniform(0, 100, (60, 2))
    cluster = rng.normal([20.0, 20.0], 3.0, (40, 2))
    xy = np.vstack([spread, cluster])
    values = np.concatenate([rng.lognormal(0.0, 0.5, 60), rng.lognormal(1.0, 0.5, 40)])
    return xy, values


def _pandas_cell_weights(xy, values, size, offsets):
    import pandas as pd

    n = len(values)
    total = np.zeros(n)
    for k in range(offsets):
        d = (k / offsets) * size
        cells = pd.DataFrame(np.floor((xy - d) / size).astype(np.int64), columns=["i", "j"])
        counts = cells.groupby(["i", "j"])["i"].transform("size").to_numpy()
        occupied = cells.drop_duplicates().shape[0]
        total += (1.0 / counts) * (n / occupied) / offsets
    return total, float(np.sum(total * values) / np.sum(total))


def test_cell_declustering_matches_a_pandas_group_by():
    xy, values = _clustered()
    result = ov.cell_declustering(xy, values, cell_size=12.5, offsets=7)
    weights, mean = _pandas_cell_weights(xy, values, 12.5, 7)
    np.testing.assert_allclose(result.weights, weights, rtol=1e-12)
    assert result.mean == pytest.approx(mean, rel=1e-12)
    assert result.cell_size == 12.5 and result.sizes.shape == (0,) and result.means.shape == (0,)
    assert repr(result) == f"Declustering(mean={mean:.6f}, cell_size=12.5, n=100)"
    assert result.mean < values.mean()  # the high-grade cluster weighs less


def test_cell_declustering_scan():
    xy, values = _clustered()
    pts = ov.PointSet(np.column_stack([xy, np.zeros(100)]), {"au": values})
    scan = ov.cell_declustering(pts, "au")
    extent = max(np.ptp(xy[:, 0]), np.ptp(xy[:, 1]))
    assert scan.sizes.shape == (30,) and scan.sizes[-1] == pytest.approx(extent / 2)
    kept = int(np.argmin(scan.means))
    assert scan.cell_size == scan.sizes[kept] and scan.mean == scan.means[kept]
    assert scan.weights.sum() == pytest.approx(100)
    high = ov.cell_declustering(xy, values, sizes=[5.0, 10.0, 20.0], minimize=False)
    assert high.cell_size == high.sizes[int(np.argmax(high.means))]
    ties = ov.cell_declustering(xy, values, sizes=[10.0, 10.0], minimize=False)
    assert ties.cell_size == 10.0 and ties.means[0] == ties.means[1]
    # A given size ignores `sizes`, even an invalid one.
    assert ov.cell_declustering(xy, values, cell_size=10.0, sizes="nonsense").cell_size == 10.0


def test_cell_size_quantities_follow_the_coordinates_unit():
    xy, values = _clustered()
    pts = ov.PointSet(np.column_stack([xy, np.zeros(100)]), {"au": values}, length_unit="m")
    assert ov.cell_declustering(pts, "au", cell_size="50 ft").cell_size == pytest.approx(15.24)
    with pytest.raises(InvalidInput, match="no unit to convert it to"):
        ov.cell_declustering(xy, values, cell_size="50 ft")


@pytest.mark.parametrize("fn,xy,values,kw,message", [
    ("cell_declustering", np.zeros((3, 3)), [1.0, 2.0, 3.0], {}, "invalid parameters: cell_size must be > 0"),
    ("cell_declustering", np.zeros((0, 3)), [], {}, "insufficient data: no samples"),
    ("polygon_declustering", np.zeros((0, 3)), [], {}, "insufficient data: no samples"),
    ("cell_declustering", _clustered()[0], _clustered()[1], {"sizes": []}, "invalid parameters: no candidate sizes"),
    ("cell_declustering", _clustered()[0], _clustered()[1], {"offsets": 0, "cell_size": 5.0},
     "invalid parameters: n_offsets must be > 0"),
    ("cell_declustering", _clustered()[0], _clustered()[1], {"cell_size": np.nan}, "cell_size must be > 0"),
    ("cell_declustering", np.zeros((10, 3)), np.ones(9), {}, "values: expected 10 values, got 9"),
    ("polygon_declustering", np.zeros((2, 3)), "au", {}, 'values names column "au"; that needs a container'),
    ("cell_declustering", _clustered()[0], _clustered()[1], {"offsets": 10**12}, "offsets is too large"),
    ("polygon_declustering", _clustered()[0], _clustered()[1], {"nodes": 10**12}, "nodes must be at most"),
])
def test_declustering_errors(fn, xy, values, kw, message):
    with pytest.raises(InvalidInput, match=re.escape(message)):
        getattr(ov, fn)(xy, values, **kw)


def test_polygon_declustering():
    xy, values = _clustered()
    result = ov.polygon_declustering(xy, values, nodes=4000)
    assert result.weights.sum() == pytest.approx(100) and result.cell_size == 0.0
    assert result.weights[60:].mean() < result.weights[:60].mean()
    same_place = ov.polygon_declustering(np.zeros((3, 3)), [1.0, 2.0, 6.0])
    assert same_place.weights.tolist() == [1.0, 1.0, 1.0] and same_place.mean == 3.0
    # Samples on a line own the nodes nearer to them than to their neighbours: 5, 50 and 45 of 100.
    halves = ov.polygon_declustering(np.array([[0.0, 0.0], [1.0, 0.0], [10.0, 0.0]]), [1.0, 2.0, 3.0], nodes=100)
    np.testing.assert_allclose(halves.weights, [0.15, 1.5, 1.35], atol=1e-12)
    with pytest.raises(TypeError):
        ov.Declustering()
    with pytest.raises(TypeError, match="offsets"):
        ov.cell_declustering(xy, values, offsets=None)


# ---------------------------------------------------------------- support corrections

def test_affine_correction_keeps_the_weighted_mean_and_shrinks_the_variance():
    z = np.random.default_rng(14).lognormal(size=200)
    w = np.random.default_rng(15).uniform(0.5, 2.0, 200)
    out = ov.affine_correction(z, 0.36, weights=w)
    m = np.average(z, weights=w)
    np.testing.assert_allclose(out, (z - m) * 0.6 + m, rtol=1e-14)
    assert ov.affine_correction(z, 1.0).tolist() == pytest.approx(z.tolist())


def test_indirect_lognormal_correction_reaches_the_lognormal_variance_ratio():
    z = np.random.default_rng(16).lognormal(0.0, 0.8, 500)
    f = 0.4
    out = ov.indirect_lognormal_correction(z, f)
    assert out.mean() == pytest.approx(z.mean(), rel=1e-12)
    assert out.min() >= 0 and out.var() < z.var()
    # Power law: the order of the values is kept.
    np.testing.assert_array_equal(np.argsort(out), np.argsort(z))
    assert ov.indirect_lognormal_correction([2.0, 2.0], 0.5).tolist() == [2.0, 2.0]


@pytest.mark.parametrize("fn,values,f,kw,message", [
    ("affine_correction", [1.0, 2.0], 1.5, {}, "invalid parameters: variance reduction factor must be in [0, 1], got 1.5"),
    ("indirect_lognormal_correction", [1.0, 2.0], np.nan, {}, "variance reduction factor must be in [0, 1], got NaN"),
    ("affine_correction", [], 0.5, {}, "insufficient data: no values"),
    ("affine_correction", [1.0, 2.0], 0.5, {"weights": [1.0]}, "invalid parameters: weights length mismatch"),
    ("affine_correction", [1.0, 2.0], 0.5, {"weights": [1.0, -1.0]}, "invalid parameters: weights must be ≥ 0"),
    ("indirect_lognormal_correction", [-1.0, 2.0], 0.5, {},
     "requires non-negative values with a positive mean"),
    ("affine_correction", [1.0, np.nan], 0.5, {}, "values must be finite; drop missing values first"),
])
def test_support_correction_errors(fn, values, f, kw, message):
    with pytest.raises(InvalidInput, match=re.escape(message)):
        getattr(ov, fn)(values, f, **kw)


# ---------------------------------------------------------------- despike

def test_despike_spreads_ties_by_neighbourhood_rank():
    xy = np.array([[0.0, 0.0], [1.0, 0.0], [50.0, 0.0], [51.0, 0.0], [100.0, 0.0]])
    # The tie at 0.5: the sample next to the 3.0 ranks highest, the one next to the 0.2 lowest.
    values = np.array([0.2, 0.5, 0.5, 3.0, 0.5])
    out = ov.despike(xy, values, radii=[1.5])
    step = (3.0 - 0.5) * 1e-4 / 3  # the gap to the next distinct value, over the tie size
    assert out[0] == 0.2 and out[3] == 3.0
    assert out[1] == 0.5 and out[4] == pytest.approx(0.5 + step, rel=1e-15) and out[2] == pytest.approx(0.5 + 2 * step)
    assert np.unique(out).size == 5
    untied = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
    np.testing.assert_array_equal(ov.despike(xy, untied), untied)
    np.testing.assert_array_equal(ov.despike(xy, values, radii=[8.0, 1.5]), ov.despike(xy, values, radii=[1.5, 8.0]))


def test_despike_single_distinct_value_and_seeds():
    xy = np.random.default_rng(17).uniform(0, 10, (8, 2))
    flat = ov.despike(xy, np.full(8, 3.0), radii=[])
    np.testing.assert_allclose(np.sort(flat), 3.0 + 3.0 * 1e-4 * np.arange(8) / 8, rtol=1e-15)
    zeros = ov.despike(xy, np.zeros(8), radii=[], seed=5)
    np.testing.assert_allclose(np.sort(zeros), 1e-4 * np.arange(8) / 8, atol=1e-18)
    np.testing.assert_array_equal(zeros, ov.despike(xy, np.zeros(8), radii=[], seed=5))
    orders = {tuple(np.argsort(ov.despike(xy, np.zeros(8), radii=[], seed=s))) for s in range(6)}
    assert len(orders) > 1


def test_despike_forms_and_units():
    rng = np.random.default_rng(18)
    xyz = rng.uniform(0, 10, (12, 3))
    au = np.round(rng.uniform(0, 2, 12), 0)
    cu = np.round(rng.uniform(0, 2, 12), 0)
    pts = ov.PointSet(xyz, {"au": UnitArray(au, "g/t"), "cu": UnitArray(cu, "%")})
    table = ov.despike(pts, ["au", "cu"])
    assert table.column_names == ["au", "cu"] and table.units == {"au": "g/t", "cu": "%"}
    both = ov.despike(xyz, np.column_stack([au, cu]))
    assert both.shape == (12, 2)
    np.testing.assert_array_equal(both[:, 0], np.asarray(table["au"]))
    one = ov.despike(pts, "au")
    assert isinstance(one, UnitArray) and one.unit == "g/t" and one.shape == (12,)
    # One variable ranks by its own values only, whatever its form.
    np.testing.assert_array_equal(np.asarray(one), ov.despike(xyz, au))


@pytest.mark.parametrize("values,kw,message", [
    (np.array([1.0, np.nan, 2.0]), {}, "values must be finite; drop missing values first"),
    (np.array([[1.0, 2.0], [np.nan, 1.0], [2.0, 2.0]]), {}, "invalid parameters: values must be finite"),
    (np.array([1.0, 1.0, 2.0]), {"radii": [-1.0]}, "invalid parameters: radii must be finite and non-negative"),
    (np.array([1.0, 1.0]), {}, "values: expected 3 values, got 2"),
])
def test_despike_errors(values, kw, message):
    with pytest.raises(InvalidInput, match=re.escape(message)):
        ov.despike(np.zeros((3, 2)) + np.arange(3)[:, None], values, **kw)
    with pytest.raises(InvalidInput, match="insufficient data: no samples"):
        ov.despike(np.zeros((0, 3)), [])


# ---------------------------------------------------------------- upscale, downscale

def test_upscale_matches_a_pandas_group_by():
    import pandas as pd

    rng = np.random.default_rng(19)
    xyz = rng.uniform(-20, 60, (500, 3))
    values = rng.lognormal(size=500)
    size, origin = (10.0, 7.5, 5.0), (-3.0, 1.0, 2.0)
    centers, means, counts = ov.upscale(xyz, values, size, origin=origin)
    idx = np.floor((xyz - origin) / size).astype(np.int64)
    frame = pd.DataFrame({"i": idx[:, 0], "j": idx[:, 1], "k": idx[:, 2], "v": values})
    ref = frame.groupby(["i", "j", "k"])["v"].agg(["mean", "size"]).reset_index()
    ref_centers = np.asarray(origin) + (ref[["i", "j", "k"]].to_numpy() + 0.5) * size
    order = np.lexsort((ref_centers[:, 2], ref_centers[:, 1], ref_centers[:, 0]))
    np.testing.assert_allclose(centers, ref_centers[order], rtol=1e-12)
    np.testing.assert_allclose(means, ref["mean"].to_numpy()[order], rtol=1e-12)
    np.testing.assert_array_equal(counts, ref["size"].to_numpy()[order].astype(float))


def test_upscale_edges():
    xy = np.array([[10.0, 0.0], [-0.001, 0.0], [12.0, 3.0]])
    centers, means, counts = ov.upscale(xy, [1.0, 2.0, 4.0], (10, 10))
    np.testing.assert_array_equal(centers, [[-5.0, 5.0, 0.5], [15.0, 5.0, 0.5]])
    assert means.tolist() == [2.0, 2.5] and counts.tolist() == [1.0, 2.0]
    same = ov.upscale(xy, [1.0, 2.0, 4.0], (10, 10), origin=(0, 0))
    np.testing.assert_array_equal(same[0], centers)
    for size in ((10, 0, 5), (10, np.nan, 5)):
        with pytest.raises(InvalidInput, match=r"^invalid parameters: block_size must be > 0$"):
            ov.upscale(xy, [1.0, 2.0, 4.0], size)
    # One block of all the samples, centred at infinity.
    with pytest.raises(InvalidInput, match=r"^invalid parameters: block_size must be finite$"):
        ov.upscale(xy, [1.0, 2.0, 4.0], (np.inf, 10))
    with pytest.raises(InvalidInput, match="^size needs 2 or 3 values$"):
        ov.upscale(xy, [1.0, 2.0, 4.0], (1, 2, 3, 4))
    with pytest.raises(InvalidInput, match="^origin must not be NaN$"):
        ov.upscale(xy, [1.0, 2.0, 4.0], (10, 10), origin=(np.nan, 0.0))
    for bad in (10.0, "10"):
        with pytest.raises(TypeError, match="size"):
            ov.upscale(xy, [1.0, 2.0, 4.0], bad)
    with pytest.raises(TypeError, match="origin"):
        ov.upscale(xy, [1.0, 2.0, 4.0], (10, 10), origin=None)


def test_downscale():
    centers, values = ov.downscale((5, 5, 5), (10, 10, 10), 2.5, (2, 2, 1))
    np.testing.assert_array_equal(centers, [[2.5, 2.5, 5], [2.5, 7.5, 5], [7.5, 2.5, 5], [7.5, 7.5, 5]])
    assert values.tolist() == [2.5] * 4
    with pytest.raises(TypeError):
        ov.downscale((5, 5, 5), (10, 10, 10), 2.5, [2, 2, 2])
    with pytest.raises(InvalidInput, match="refine must be ≥ 1 per axis"):
        ov.downscale((5, 5, 5), (10, 10, 10), 2.5, (2, 0, 1))
    with pytest.raises(InvalidInput, match="makes more cells than"):
        ov.downscale((5, 5), (10, 10), 2.5, (2**40, 2**40, 1))


# ---------------------------------------------------------------- spatial_bootstrap

def test_spatial_bootstrap_columns_units_and_seeds():
    rng = np.random.default_rng(20)
    xyz = rng.uniform(0, 100, (40, 3))
    au = rng.lognormal(size=40)
    pts = ov.PointSet(xyz, {"au": UnitArray(au, "g/t")})
    v = ov.Variogram([ov.Structure("spherical", 0.8, 30.0)], nugget=0.2)
    t = ov.spatial_bootstrap(pts, "au", v, n=60, seed=4, quantiles=[0.1, 0.5, 0.025], cutoffs=[1.5, 2.0])
    assert t.column_names == ["mean", "P10", "P50", "P2.5", "above 1.5", "above 2"]
    assert t.num_rows == 60
    assert t.units == {"mean": "g/t", "P10": "g/t", "P50": "g/t", "P2.5": "g/t", "above 1.5": "ratio",
                       "above 2": "ratio"}
    above = np.asarray(t["above 1.5"])
    assert above.min() >= 0 and above.max() <= 1
    # Realization k does not depend on how many follow it.
    first = ov.spatial_bootstrap(pts, "au", v, n=30, seed=4, quantiles=[0.1, 0.5, 0.025], cutoffs=[1.5, 2.0])
    np.testing.assert_array_equal(np.asarray(first["mean"]), np.asarray(t["mean"])[:30])
    only_mean = ov.spatial_bootstrap(xyz, au, v, n=0)
    assert only_mean.column_names == ["mean"] and only_mean.num_rows == 0


def test_pure_nugget_bootstrap_spreads_like_the_classical_bootstrap():
    rng = np.random.default_rng(21)
    xyz = rng.uniform(0, 100, (200, 3))
    z = rng.normal(size=200)
    t = ov.spatial_bootstrap(xyz, z, ov.Variogram([], nugget=1.0), n=400, seed=1)
    spread = np.std(np.asarray(t["mean"]))
    assert spread == pytest.approx(np.std(z) / np.sqrt(200), rel=0.2)
    long = ov.spatial_bootstrap(xyz, z, ov.Variogram([ov.Structure("gaussian", 1.0, 1e5)], nugget=1e-6), n=100, seed=1)
    assert np.std(np.asarray(long["mean"])) > 3 * spread


@pytest.mark.parametrize("kw,message", [
    ({"quantiles": [1.5]}, "invalid parameters: quantiles must be within [0, 1]"),
    ({"weights": [1.0, -1.0, 1.0]}, "weights must match values, be >= 0 and sum above 0"),
    ({"cutoffs": [np.nan]}, "invalid parameters: cutoffs must not be NaN"),
])
def test_spatial_bootstrap_errors(kw, message):
    xyz = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [5.0, 0.0, 0.0]])
    v = ov.Variogram([], nugget=1.0)
    with pytest.raises(InvalidInput, match=re.escape(message)):
        ov.spatial_bootstrap(xyz, [1.0, 2.0, 3.0], v, **kw)
    with pytest.raises(TypeError, match="quantiles"):
        ov.spatial_bootstrap(xyz, [1.0, 2.0, 3.0], v, quantiles=None)
    assert ov.spatial_bootstrap(xyz, [1.0, 2.0, 3.0], ov.Variogram([], nugget=1.0), n=2,
                                weights=[1.0, -0.0, 1.0]).num_rows == 2


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_results_do_not_depend_on_the_number_of_workers():
    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta as o
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        rng = np.random.default_rng(5)
        xyz = rng.uniform(0, 100, (400, 3))
        z = np.round(rng.lognormal(size=400), 1)
        rows = np.column_stack([z, rng.normal(size=400)])
        rows[::9, 1] = np.nan
        v = o.Variogram([o.Structure("spherical", 0.9, 40.0)], nugget=0.1)
        h = hashlib.sha256()
        for a in (o.GaussianMixture(max_components=3, seed=2).fit(rows).means_, o.despike(xyz, z),
                  np.asarray(o.spatial_bootstrap(xyz, z, v, n=40, seed=3, quantiles=[0.5])["P50"]),
                  o.polygon_declustering(xyz, z, nodes=5000).weights,
                  o.NormalScore(reference=o.KernelDensity().fit(z)).fit(z).table_[0],
                  o.GaussianImputer(components=2, seed=1).fit_transform(rows),
                  o.GaussianImputer(spatial=v).fit_transform(rows, coords=xyz),
                  o.detrend(xyz, z, bandwidth=[5.0, 20.0])[1],
                  np.asarray(o.UniformConditioning(o.HermiteAnamorphosis().fit(z + 0.1), 0.7, r_panel=0.4)
                             .grade_tonnage(o.BlockModel((0, 0, 0), (10, 10, 10), (30, 1, 1))
                                            .with_column("g", z[:30] + 0.1), "g", [1.0, 2.0])["metal"]),
                  np.asarray(o.UniformConditioning(o.HermiteAnamorphosis().fit(z + 0.1), 0.7, r_panel=0.4)
                             .localize(o.BlockModel((0, 0, 0), (5, 5, 10), (60, 2, 1)).with_column("r", z[:120]), "r",
                                       o.BlockModel((0, 0, 0), (10, 10, 10), (30, 1, 1))
                                       .with_column("g", z[:30] + 0.1), "g")["localized"])):
            h.update(np.ascontiguousarray(a).tobytes())
        print(h.hexdigest())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64
