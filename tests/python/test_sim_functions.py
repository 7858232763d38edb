"""The simulation module functions: realization seeds, representative realizations, correction to a
reference distribution, the bounded Gibbs sampler, localization, object training images and
training-image consistency."""
import itertools
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy import stats

import orvanta as o
from orvanta import InvalidInput, MissingColumn
from test_sim_summary import simulate as summary_of  # a SimulationSummary of fixed realizations


def splitmix64(x):
    m = (1 << 64) - 1
    z = (x + 0x9E3779B97F4A7C15) & m
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & m
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & m
    return z ^ (z >> 31)


def vario(sill=1.0, rng=10.0, nugget=0.0):
    return o.Variogram([o.Structure("spherical", sill, rng)], nugget=nugget)


# ---------------------------------------------------------------- _realization_seed

def test_realization_seed_follows_the_seeding_rule():
    golden = {(0, 0): 12035550249420947055, (0, 1): 627405149472732430, (42, 3): 18036798128018490698}
    for (seed, k), want in golden.items():
        assert o._realization_seed(seed, k) == want
    top = 2**64 - 1
    for seed, k in [(top, top), (top, 0), (7, top), (123456789, 99)]:
        assert o._realization_seed(seed, k) == splitmix64(splitmix64(seed) ^ k)
    with pytest.raises(OverflowError, match="argument 'k'"):
        o._realization_seed(0, -1)
    with pytest.raises(OverflowError, match="argument 'seed'"):
        o._realization_seed(2**64, 0)


# ---------------------------------------------------------------- gibbs

def test_gibbs_at_one_site_is_a_truncated_normal():
    lo, hi = 0.3, 1.7
    draws = [o.gibbs([[1.0, 2.0]], [[lo, hi]], vario(), iterations=3, burn_in=2, seed=s)[0] for s in range(1500)]
    assert all(lo <= d <= hi for d in draws)
    assert stats.kstest(draws, stats.truncnorm(lo, hi).cdf).pvalue > 0.01


def test_gibbs_correlation_is_the_covariance_over_the_total_sill():
    # y0 is held above a, y1 is free: E[y1] = rho E[y0 | y0 > a] = rho phi(a) / (1 - Phi(a)).
    sill, rng, h, a = 2.0, 10.0, 3.0, 0.5
    rho = 1 - (1.5 * h / rng - 0.5 * (h / rng) ** 3)
    pts = np.array([[0.0, 0.0], [h, 0.0]])
    bounds = [[a, np.inf], [-np.inf, np.inf]]
    draws = np.array([o.gibbs(pts, bounds, vario(sill, rng), iterations=10, burn_in=10, seed=s)
                      for s in range(3000)])
    assert (draws[:, 0] >= a).all()
    want = rho * stats.norm.pdf(a) / stats.norm.sf(a)
    assert abs(draws[:, 1].mean() - want) < 0.06
    # The pair's correlation against rejection sampling of the untruncated pair.
    z = np.random.default_rng(0).multivariate_normal([0, 0], [[1, rho], [rho, 1]], 400_000)
    z = z[z[:, 0] > a]
    assert abs(np.corrcoef(draws.T)[0, 1] - np.corrcoef(z.T)[0, 1]) < 0.06


def test_gibbs_runs_one_sweep_at_least_and_repeats_with_its_seed():
    # Two nearly coincident sites: after one sweep the second follows the first; without any sweep
    # they would be independent draws.
    pts = np.array([[0.0, 0.0, 0.0], [0.01, 0.0, 0.0]])
    bounds = np.array([[-np.inf, np.inf]] * 2)
    for s in range(20):
        y = o.gibbs(pts, bounds, vario(rng=100.0), iterations=0, burn_in=0, seed=s)
        assert abs(y[0] - y[1]) < 0.2
    a = o.gibbs(pts, bounds, vario(), seed=5)
    assert a.dtype == np.float64 and a.shape == (2,)
    np.testing.assert_array_equal(a, o.gibbs(pts, bounds, vario(), seed=5))
    assert not np.array_equal(a, o.gibbs(pts, bounds, vario(), seed=6))


@pytest.mark.parametrize("coords, bounds, variogram, kind, message", [
    (np.empty((0, 3)), np.empty((0, 2)), None, InvalidInput, "insufficient data: no sites"),
    ([[0.0, 0.0]], [[1.0, 0.0]], None, InvalidInput, "invalid parameters: bound hi < lo"),
    ([[0.0, 0.0]], [[0.0, 1.0, 2.0]], None, InvalidInput, "bounds must have shape (n, 2)"),
    (np.zeros((4, 2)) + np.arange(4)[:, None], np.zeros((3, 2)), None, InvalidInput,
     "bounds: expected 4 values, got 3"),
    ([[0.0, 0.0]], [[np.nan, 1.0]], None, InvalidInput, "bounds must not be NaN"),
    ([[0.0, 0.0]], [[0.0, np.nan]], None, InvalidInput, "bounds must not be NaN"),
    ([[0.0, 0.0]], [[0.0, 1.0]], o.Variogram([o.Structure("power", 1.0, 10.0, exponent=1.5)]), InvalidInput,
     "finite positive sill"),
    ([[0.0, 0.0]], [[0.0, 1.0]], o.Variogram([o.Structure("spherical", 0.0, 10.0)]), InvalidInput,
     "finite positive sill"),
    ([[np.nan, 0.0]], [[0.0, 1.0]], None, InvalidInput, "coordinates must be finite"),
    ([[0.0, 0.0]], [[0.0, 1.0]], "spherical", TypeError, "argument 'variogram'"),
])
def test_gibbs_refusals(coords, bounds, variogram, kind, message):
    with pytest.raises(kind) as err:
        o.gibbs(coords, bounds, vario() if variogram is None else variogram)
    assert message in str(err.value)


def test_gibbs_option_arguments_are_unsigned_integers():
    for name in ("iterations", "burn_in", "seed"):
        with pytest.raises(OverflowError, match=f"argument '{name}'"):
            o.gibbs([[0.0, 0.0]], [[0.0, 1.0]], vario(), **{name: -1})
    with pytest.raises(TypeError, match="argument 'iterations'"):
        o.gibbs([[0.0, 0.0]], [[0.0, 1.0]], vario(), iterations=2.5)


# ---------------------------------------------------------------- select_realizations

def clustered_realizations():
    """Twelve realizations of five targets in clusters of 5, 4 and 3; target 4 is NaN in one row."""
    rng = np.random.default_rng(3)
    centres = np.array([[0.0, 0, 0, 0, 0], [10, 10, 0, 0, 5], [0, 0, 10, 10, -5]])
    members = [0, 1, 0, 2, 0, 1, 0, 2, 0, 1, 2, 1]
    rows = centres[members] + rng.normal(0, 1.0, (12, 5))
    rows[3, 4] = np.nan
    return rows


def brute_force_medoids(rows, n):
    finite = np.isfinite(rows).all(axis=0)
    x = rows[:, finite]
    d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))
    best = min(itertools.combinations(range(len(x)), n), key=lambda c: d[:, list(c)].min(axis=1).sum())
    owner = np.array(best)[d[:, list(best)].argmin(axis=1)]
    sizes = {m: int((owner == m).sum()) for m in best}
    return sorted(best, key=lambda m: (-sizes[m], m))


def test_select_realizations_matches_brute_force_kmedoids():
    rows = clustered_realizations()
    for n in (1, 2, 3):
        got = o.select_realizations(rows, n, seed=4)
        assert got.dtype == np.int64
        assert list(got) == brute_force_medoids(rows, n)
    # Ignoring the target that is NaN in one row matters: rescaling it changes nothing.
    scaled = rows.copy()
    scaled[:, 4] *= 1000
    assert list(o.select_realizations(scaled, 3)) == brute_force_medoids(rows, 3)


@pytest.mark.parametrize("rows, n, message", [
    (np.ones((4, 3)), 0, "invalid parameters: n must be in 1..=4, got 0"),
    (np.ones((4, 3)), 5, "invalid parameters: n must be in 1..=4, got 5"),
    (np.array([[np.nan, 1.0], [1.0, np.nan]]), 1, "insufficient data: no target is finite in every realization"),
    (np.array([[1e300, 0.0], [-1e300, 0.0]]), 1,
     "invalid parameters: distances between realizations overflow; rescale the values"),
    (np.ones(4), 1, "realizations must be a 2-D numeric array"),
])
def test_select_realizations_refusals(rows, n, message):
    with pytest.raises(InvalidInput) as err:
        o.select_realizations(rows, n)
    assert str(err.value) == message


def test_select_realizations_of_a_summary_indexes_its_kept_list():
    rows = clustered_realizations()
    summary = summary_of(rows, keep=[11, 0, 3, 5, 7, 8, 10, 1, 2, 4])
    kept = np.array(summary.kept)
    got = o.select_realizations(summary, 3, seed=4)
    assert list(got) == brute_force_medoids(rows[kept], 3)
    np.testing.assert_array_equal(np.asarray(summary.realizations)[got], rows[kept[got]])


def test_functions_refuse_a_summary_without_kept_realizations():
    summary = summary_of(clustered_realizations())
    for call in (lambda: o.select_realizations(summary, 1), lambda: o.correct_distribution(summary, [1.0, 2.0])):
        with pytest.raises(InvalidInput) as err:
            call()
        assert str(err.value) == "the summary holds no realizations; simulate with keep="


# ---------------------------------------------------------------- correct_distribution

def rank_mapped(row, reference, weights=None, strength=1.0):
    """The rank mapping through numpy.interp over the reference's cumulative mid-positions."""
    ref = np.asarray(reference, float)
    w = np.ones_like(ref) if weights is None else np.asarray(weights, float)
    keep = ~np.isnan(ref)
    ref, w = ref[keep], w[keep]
    order = np.argsort(ref, kind="stable")
    ref, w = ref[order], w[order]
    pos = (np.cumsum(w) - w / 2) / w.sum()
    out = np.array(row, float)
    finite = np.flatnonzero(~np.isnan(out))
    ranked = finite[np.argsort(out[finite], kind="stable")]
    m = len(ranked)
    q = np.interp((np.arange(m) + 0.5) / m, pos, ref)
    out[ranked] = (q - out[ranked]) * strength + out[ranked]
    return out


def test_correct_distribution_is_the_rank_mapping_onto_the_reference():
    rng = np.random.default_rng(7)
    reference = rng.lognormal(0, 1, 40)
    weights = rng.uniform(0.2, 3.0, 40)
    rows = rng.normal(0, 1, (3, 25))
    rows[1, [2, 9]] = np.nan
    rows[2, [4, 5, 6]] = 0.25  # ties keep target order
    for w in (None, weights):
        for strength in (1.0, 0.35):
            got = o.correct_distribution(rows, reference, weights=w, strength=strength)
            want = np.array([rank_mapped(r, reference, w, strength) for r in rows])
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    got = o.correct_distribution(rows, reference)
    assert np.isnan(got[1, [2, 9]]).all()
    assert got[2, 4] < got[2, 5] < got[2, 6]


def test_correct_distribution_of_equal_weights_at_either_end_of_the_range_answers_as_no_weights():
    rng = np.random.default_rng(7)
    reference = rng.lognormal(0, 1, 40)
    rows = rng.normal(0, 1, (2, 25))
    plain = o.correct_distribution(rows, reference)
    # Powers of two keep every bit; other weights round once where they are scaled.
    for w in (5e-324, 2.0**-1070, 2.0**1000):
        np.testing.assert_array_equal(o.correct_distribution(rows, reference, weights=np.full(40, w)), plain)
    for w in (1e-310, 1e308):
        np.testing.assert_allclose(o.correct_distribution(rows, reference, weights=np.full(40, w)), plain, rtol=1e-13)


def test_correct_distribution_shapes_strength_and_selection():
    values = [3.0, np.nan, 1.0, 2.0]
    one = o.correct_distribution(values, [10.0, 20.0, 30.0])
    assert one.shape == (4,)
    np.testing.assert_allclose(one, rank_mapped(values, [10.0, 20.0, 30.0]))
    two = o.correct_distribution([values, values], [10.0, 20.0, 30.0])
    assert two.shape == (2, 4)
    np.testing.assert_array_equal(o.correct_distribution(values, [10.0, 20.0], strength=0.0), values)
    rows = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    got = o.correct_distribution(rows, [0.0, 100.0], realizations=[2, 0])
    np.testing.assert_array_equal(got[1], rows[1])
    np.testing.assert_allclose(got[[0, 2]], [[0.0, 100.0], [0.0, 100.0]])
    np.testing.assert_allclose(o.correct_distribution(values, [10.0, 20.0], realizations=[0]),
                               rank_mapped(values, [10.0, 20.0]))


def test_correct_distribution_of_a_summary_corrects_its_kept_realizations():
    rows = np.random.default_rng(2).normal(0, 1, (5, 8))
    summary = summary_of(rows, keep=[4, 1], unit="g/t")
    got = o.correct_distribution(summary, [1.0, 2.0, 4.0], strength=0.5)
    assert type(got) is np.ndarray and got.shape == (2, 8)
    np.testing.assert_allclose(got, [rank_mapped(rows[k], [1.0, 2.0, 4.0], strength=0.5) for k in (1, 4)])
    np.testing.assert_array_equal(np.asarray(summary.realizations), rows[[1, 4]])  # unchanged


def test_correct_distribution_drops_nan_reference_values_with_their_weights():
    got = o.correct_distribution([1.0, 2.0, 3.0, 4.0], [1.0, np.nan, 5.0, 9.0], weights=[1.0, 50.0, 1.0, 6.0])
    np.testing.assert_allclose(got, rank_mapped([1.0, 2.0, 3.0, 4.0], [1.0, 5.0, 9.0], [1.0, 1.0, 6.0]))


def test_correct_distribution_reads_fitted_distributions():
    rng = np.random.default_rng(11)
    data = rng.lognormal(0, 0.5, 200)
    row = rng.normal(0, 1, 30)
    p = (np.argsort(np.argsort(row)) + 0.5) / len(row)
    kde = o.KernelDensity(lower=0.0).fit(data)
    # Weights of the wrong length are not read for a fitted distribution.
    got = o.correct_distribution(row, kde, weights=[1.0])
    np.testing.assert_allclose(got, kde.quantile(p), rtol=1e-12)
    mixture = o.GaussianMixture(components=2).fit(data[:, None])
    got = o.correct_distribution(row, mixture)
    cdf = lambda x: sum(w * stats.norm.cdf(x, m, s) for w, m, s in mixture_parts(mixture))
    np.testing.assert_allclose([cdf(v) for v in got], p, atol=1e-6)
    # An unfitted density is read as reference values, and that reading's error is reported.
    with pytest.raises(TypeError, match="^argument 'reference': 'orvanta.KernelDensity' objects cannot be read as real"):
        o.correct_distribution(row, o.KernelDensity())


def mixture_parts(mixture):
    return [(w, m[0], math.sqrt(c[0][0]))
            for w, m, c in zip(mixture.proportions_, mixture.means_, mixture.covariances_)]


@pytest.mark.parametrize("values, reference, kwargs, kind, message", [
    ([1.0, 2.0], [np.nan, np.nan], {}, InvalidInput, "invalid parameters: the reference needs values"),
    ([1.0, 2.0], [1.0, np.inf], {}, InvalidInput, "invalid parameters: reference values must be finite"),
    ([1.0, 2.0], [1.0, 2.0], {"weights": [1.0, -1.0]}, InvalidInput,
     "invalid parameters: weights must be finite and non-negative"),
    ([1.0, 2.0], [1.0, 2.0], {"weights": [0.0, 0.0]}, InvalidInput, "invalid parameters: weights must not sum to 0"),
    ([1.0, 2.0], [1.0, 2.0], {"weights": [1.0, np.nan]}, InvalidInput,
     "weights must be finite; drop missing values first"),
    ([1.0, 2.0], [1.0, 2.0, 3.0], {"weights": [1.0, 1.0]}, InvalidInput, "weights: expected 3 values, got 2"),
    ([1.0, 2.0], [1.0, 2.0], {"strength": 1.5}, InvalidInput, "invalid parameters: strength must be in [0, 1]"),
    ([1.0, 2.0], [1.0, 2.0], {"strength": np.nan}, InvalidInput, "invalid parameters: strength must be in [0, 1]"),
    ([[1.0, 2.0], [np.inf, 1.0]], [1.0, 2.0], {"realizations": [0]}, InvalidInput,
     "invalid parameters: realizations must be finite or NaN"),
    ([1.0, 2.0], [1.0, 2.0], {"realizations": [1]}, InvalidInput, "invalid parameters: realization index out of range"),
    (np.ones((2, 2, 2)), [1.0, 2.0], {}, InvalidInput, "values must be a 2-D numeric array"),
    ([1.0, 2.0], [[1.0, 2.0]], {}, InvalidInput, "reference must be a 1-D numeric array"),
    ([1.0, 2.0], [1.0, 2.0], {"realizations": "0"}, TypeError, "argument 'realizations': Can't extract `str` to `Vec`"),
    ([1.0, 2.0], [1.0, 2.0], {"realizations": [-1]}, OverflowError, "argument 'realizations'"),
    ([1.0, 2.0], [1.0, 2.0], {"strength": "high"}, TypeError, "argument 'strength'"),
])
def test_correct_distribution_refusals(values, reference, kwargs, kind, message):
    with pytest.raises(kind) as err:
        o.correct_distribution(values, reference, **kwargs)
    assert str(err.value) == message if kind is InvalidInput else message in str(err.value)


# ---------------------------------------------------------------- localize

def localize_case():
    # Panels of 10 x 10 over x in [0, 20); selective blocks of 5 x 5 over x in [0, 25): the last
    # column of blocks lies outside every panel.
    panels = o.BlockModel((0, 0, 0), (10, 10, 1), (2, 1, 1))
    smus = o.BlockModel((0, 0, 0), (5, 5, 1), (5, 2, 1))
    rank = np.array([3.0, 1, 4, 1, 5, 9, 2, 6, 5, 3])  # ties: row order
    smus = smus.with_column("rank", rank).with_column("localized", np.zeros(10))
    reals = np.random.default_rng(5).lognormal(0, 1, (4, 10))
    return smus, panels, rank, reals


def localize_by_hand(smus, panels, rank, reals):
    centres = np.asarray(smus.coords)
    panel = np.where(centres[:, 0] < 20, (centres[:, 0] // 10).astype(int), -1)
    n = len(reals)
    out = np.full(len(rank), np.nan)
    for p in (0, 1):
        blocks = np.flatnonzero(panel == p)
        pool = np.sort(reals[:, blocks].ravel())
        bands = pool.reshape(len(blocks), n).mean(axis=1)
        order = blocks[np.argsort(rank[blocks], kind="stable")]
        out[order] = bands
    return out


def test_localize_matches_the_ranked_bands_and_replaces_its_column():
    smus, panels, rank, reals = localize_case()
    out = o.localize(smus, "rank", panels, reals)
    got = np.asarray(out["localized"], float)
    want = localize_by_hand(smus, panels, rank, reals)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    assert np.isnan(got[4]) and np.isnan(got[9])
    assert out.attributes.column_names == smus.attributes.column_names  # replaced, not added
    again = o.localize(out, "rank", panels, reals, name="g2")
    assert again.attributes.column_names == smus.attributes.column_names + ["g2"]
    assert smus["localized"].sum() == 0  # the input is unchanged


def test_localize_refusals():
    smus, panels, rank, reals = localize_case()
    with pytest.raises(MissingColumn):
        o.localize(smus, "nope", panels, reals)
    with pytest.raises(InvalidInput, match="not numeric"):
        o.localize(smus.with_column("t", np.array(list("abcdefghij"))), "t", panels, reals)
    with pytest.raises(InvalidInput, match="every realization needs one value per selective block"):
        o.localize(smus, "rank", panels, reals[:, :9])
    with pytest.raises(InvalidInput, match="need at least one realization"):
        o.localize(smus, "rank", panels, np.empty((0, 10)))
    bad = reals.copy()
    bad[0, 0] = np.nan
    with pytest.raises(InvalidInput, match="realizations must be finite"):
        o.localize(smus, "rank", panels, bad)
    with pytest.raises(InvalidInput, match="^transform error: "):
        o.localize(smus, "rank", o.BlockModel((0, 0, 0), (7, 10, 1), (2, 1, 1)), reals)
    for args, name in [((reals, "rank", panels, reals), "smus"), ((smus, 3, panels, reals), "ranking"),
                       ((smus, "rank", "panels", reals), "panels")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            o.localize(*args)


# ---------------------------------------------------------------- object_training_image

def test_object_image_covers_proportions_over_the_background():
    grid = o.BlockModel((0, 0, 0), (1, 1, 1), (60, 50, 1), crs="EPSG:32633", length_unit="m")
    sets = [{"shape": "ellipsoid", "code": 2, "proportion": 0.2, "radii": ((4, 8), 3)},
            {"shape": "channel", "code": 1, "proportion": 0.25, "width": (2, 4), "azimuth": 30.0,
             "amplitude": 5.0, "wavelength": 20.0}]
    image = o.object_training_image(grid, sets, background=7, column="f", seed=3)
    codes = np.asarray(image["f"])
    assert codes.dtype == np.float64 and len(codes) == 3000
    assert set(np.unique(codes)) <= {1.0, 2.0, 7.0}
    assert (codes == 1).mean() >= 0.25
    assert (codes == 2).any() and (codes == 7).any()
    assert (image.crs, image.length_unit) == ("EPSG:32633", "m")
    np.testing.assert_array_equal(codes, o.object_training_image(grid, sets, background=7, column="f", seed=3)["f"])
    assert not np.array_equal(codes, o.object_training_image(grid, sets, background=7, column="f", seed=4)["f"])


def test_object_image_without_objects_is_background_and_regular():
    masked = o.BlockModel((0, 0, 0), (2, 2, 2), (4, 3, 2), index=np.array([0, 5, 7], np.uint64))
    image = o.object_training_image(masked, [], background=4)
    assert repr(image).startswith("BlockModel(regular, 24 of 24 cells")
    np.testing.assert_array_equal(image["facies"], np.full(24, 4.0))


def one_layer():
    return o.BlockModel((0, 0, 0), (1, 1, 1), (20, 20, 1))


def two_layers():
    return o.BlockModel((0, 0, 0), (1, 1, 1), (20, 20, 2))


def channel(**kw):
    return {"shape": "channel", "code": 1, "proportion": 0.1, "width": 2.0, **kw}


def ellipsoid(**kw):
    return {"shape": "ellipsoid", "code": 1, "proportion": 0.1, "radii": (3.0, 2.0, 1.0), **kw}


@pytest.mark.parametrize("grid, obj, message", [
    (one_layer, {"code": 1, "proportion": 0.1}, 'an object set needs "shape"'),
    (one_layer, {"shape": 3}, "shape must be a string"),
    (one_layer, {"shape": 'ch"an'}, "shape must be 'channel' or 'ellipsoid', got \"ch\\\"an\""),
    (one_layer, channel(dip=3.0),
     'a channel set takes code, proportion, width, thickness, azimuth, wavelength, amplitude; not "dip"'),
    (one_layer, ellipsoid(width=3.0), 'a ellipsoid set takes code, proportion, radii, azimuth, dip, rake; not "width"'),
    (one_layer, {"shape": "channel", "proportion": 0.1, "width": 2.0}, 'an object set needs "code"'),
    (one_layer, channel(code=256), "code must be an integer 0 to 254"),
    (one_layer, channel(code=1.0), "code must be an integer 0 to 254"),
    (one_layer, channel(code=np.ma.masked_array(2, mask=True)), "code must be an integer 0 to 254"),
    (one_layer, channel(code=b"\x02"), "code must be an integer 0 to 254"),
    (one_layer, channel(code=255), "invalid parameters: object set 0 has code 255; codes are 0 to 254"),
    (one_layer, {"shape": "channel", "code": 1, "width": 2.0}, 'an object set needs "proportion"'),
    (one_layer, channel(proportion="half"), "proportion must be a number"),
    (one_layer, channel(proportion=1.0), "invalid parameters: the proportion of object set 0 must be above 0 and below 1, got 1"),
    (one_layer, {"shape": "channel", "code": 1, "proportion": 0.1}, 'an object set needs "width"'),
    (two_layers, channel(), 'an object set needs "thickness"'),
    (one_layer, channel(amplitude=2.0), 'an object set needs "wavelength"'),
    (one_layer, channel(width=[4, 8]), "width must be a number or a (min, max) pair"),
    (one_layer, channel(width=(8.0, 4.0)), "invalid parameters: width of object set 0 is the range (8, 4); give it as (min, max)"),
    (one_layer, channel(width=0.0), "invalid parameters: width of object set 0 must be above 0, got Fixed(0.0)"),
    (one_layer, {"shape": "ellipsoid", "code": 1, "proportion": 0.1}, 'an ellipsoid set needs "radii"'),
    (one_layer, ellipsoid(radii=5.0), "radii must be (major, semi-major, minor)"),
    (one_layer, ellipsoid(radii=(5.0, "a")), "each radius must be a number or a (min, max) pair"),
    (one_layer, ellipsoid(radii=(5.0, 3.0, 2.0, 1.0)), "radii must be (major, semi-major) or (major, semi-major, minor)"),
    (two_layers, ellipsoid(radii=(10.0, 6.0)), "radii must be (major, semi-major, minor) on a 3D grid"),
    (one_layer, ellipsoid(dip=(1.0, 2.0, 3.0)), "dip must be a number or a (min, max) pair"),
])
def test_object_set_refusals(grid, obj, message):
    with pytest.raises(InvalidInput) as err:
        o.object_training_image(grid(), [ellipsoid(), obj])
    assert str(err.value) == message.replace("object set 0", "object set 1")


def test_object_set_defaults_by_grid():
    for grid, obj in [(one_layer(), channel()), (two_layers(), channel(thickness=1.5)),
                      (one_layer(), ellipsoid(radii=(10, 6))), (two_layers(), ellipsoid())]:
        image = o.object_training_image(grid, [obj], seed=1)
        assert (np.asarray(image["facies"]) == 1).mean() >= 0.1


def test_object_training_image_argument_errors():
    grid = one_layer()
    with pytest.raises(TypeError, match="argument 'objects': Can't extract `str` to `Vec`"):
        o.object_training_image(grid, "channel")
    with pytest.raises(TypeError, match="argument 'objects'"):
        o.object_training_image(grid, [channel(), 3])
    with pytest.raises(TypeError, match="argument 'grid'"):
        o.object_training_image(np.zeros((3, 3)), [])
    with pytest.raises(OverflowError, match="argument 'background'"):
        o.object_training_image(grid, [], background=256)
    with pytest.raises(InvalidInput, match="invalid parameters: the background code must be 0 to 254, got 255"):
        o.object_training_image(grid, [], background=255)


# ---------------------------------------------------------------- training_image_consistency

def layered_image(nz=24):
    """Codes repeating 0, 0, 1, 2, 2, 2 down every column of an 8 x 8 grid."""
    cycle = np.array([0, 0, 1, 2, 2, 2], float)
    k = np.repeat(np.arange(nz), 64)
    return o.BlockModel((0, 0, 0), (1, 1, 1), (8, 8, nz)).with_column("f", cycle[k % 6])


def vertical_holes(codes_of_depth, xs=(0.5, 3.5, 6.5), nz=24):
    coords, values = [], []
    for x in xs:
        for k in range(nz):
            coords.append([x, x, k + 0.5])
            values.append(codes_of_depth(k))
    return np.array(coords), np.array(values, float)


def test_consistency_of_data_drawn_from_the_image():
    ti = layered_image()
    cycle = [0, 0, 1, 2, 2, 2]
    coords, values = vertical_holes(lambda k: cycle[k % 6])
    res = o.training_image_consistency(ti, "f", coords, values, n_samples=50, seed=2)
    assert list(res) == ["distance", "p_value", "reference", "unseen", "n_events", "n_cells", "proportions",
                         "data_proportions"]
    assert type(res["n_events"]) is int and type(res["n_cells"]) is int
    assert res["n_cells"] == 72 and res["unseen"] == 0.0
    assert res["distance"] < 0.05
    ref = res["reference"]
    assert ref.dtype == np.float64 and len(ref) == 50 and (np.diff(ref) >= 0).all()
    np.testing.assert_allclose(res["proportions"], [2 / 6, 1 / 6, 3 / 6])
    np.testing.assert_allclose(res["data_proportions"], [2 / 6, 1 / 6, 3 / 6])
    # Data whose sequence the image never shows.
    other = o.training_image_consistency(ti, "f", *vertical_holes(lambda k: [2, 1, 0][k % 3]), n_samples=50)
    assert other["unseen"] > 0.5 and other["distance"] > 0.5 and other["p_value"] < 0.05


def test_consistency_of_a_continuous_image_and_named_values():
    ti = layered_image()
    coords, values = vertical_holes(lambda k: [0, 0, 1, 2, 2, 2][k % 6] + 0.1 * (k % 2))
    points = o.PointSet(coords, {"v": values})
    res = o.training_image_consistency(ti, "f", points, "v", categorical=False, n_classes=3, n_samples=20)
    assert res["proportions"] is None and res["data_proportions"] is None
    assert res["n_cells"] == 72 and 0 <= res["distance"] <= 1
    with pytest.raises(MissingColumn):
        o.training_image_consistency(ti, "f", points, "w")


def test_consistency_axis_follows_the_grid():
    flat = o.BlockModel((0, 0, 0), (1, 1, 1), (8, 24, 1)).with_column("f", np.tile([0.0, 1.0, 1.0], 64))
    coords = np.array([[2.5, y + 0.5] for y in range(24)])
    values = np.array([[0.0, 1.0, 1.0][y % 3] for y in range(24)])
    assert o.training_image_consistency(flat, "f", coords, values, n_samples=5)["unseen"] == 0.0
    with pytest.raises(InvalidInput, match="the grid has 1 cells along z, fewer than pattern_length 4"):
        o.training_image_consistency(flat, "f", coords, values, axis="z")
    # The grid given, not the image, decides the default axis.
    with pytest.raises(InvalidInput, match="the grid has 1 cells along z"):
        o.training_image_consistency(layered_image(), "f", coords, values, grid=flat, axis="z")
    with pytest.raises(InvalidInput, match="the training image has 1 cells along z"):
        o.training_image_consistency(flat, "f", coords, values, grid=layered_image())


@pytest.mark.parametrize("kwargs, message", [
    ({"axis": "X"}, 'axis must be "x", "y" or "z", got "X"'),
    ({"axis": "xy"}, 'axis must be "x", "y" or "z", got "xy"'),
    ({"pattern_length": 1}, "invalid parameters: pattern_length must be at least 2, got 1"),
    ({"n_samples": 0}, "invalid parameters: n_samples must be at least 1"),
    ({"categorical": False, "n_classes": 1}, "invalid parameters: n_classes must be 2 to 254, got 1"),
    ({"column": "g"}, "invalid parameters: no column g"),
    ({"values": np.ones(3)}, "invalid parameters: 72 coordinates but 3 values"),
])
def test_consistency_refusals(kwargs, message):
    ti = layered_image()
    coords, values = vertical_holes(lambda k: 0)
    column = kwargs.pop("column", "f")
    values = kwargs.pop("values", values)
    with pytest.raises(InvalidInput) as err:
        o.training_image_consistency(ti, column, coords, values, **kwargs)
    assert str(err.value) == message


def test_consistency_categorical_ignores_n_classes():
    coords, values = vertical_holes(lambda k: [0, 0, 1, 2, 2, 2][k % 6])
    res = o.training_image_consistency(layered_image(), "f", coords, values, n_classes=1, n_samples=5)
    assert res["unseen"] == 0.0


# ---------------------------------------------------------------- worker count

@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_results_do_not_depend_on_the_number_of_workers():
    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta as o
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        rng = np.random.default_rng(8)
        rows = rng.normal(0, 1, (60, 400)) + rng.integers(0, 4, 60)[:, None]
        h = hashlib.sha256()
        h.update(o.select_realizations(rows, 5, seed=2).tobytes())
        h.update(o.correct_distribution(rows, rng.lognormal(0, 1, 300), weights=rng.uniform(0, 1, 300)).tobytes())
        grid = o.BlockModel((0, 0, 0), (1, 1, 1), (80, 60, 4))
        sets = [{"shape": "channel", "code": 1, "proportion": 0.2, "width": (2.0, 5.0), "thickness": 2.0,
                 "amplitude": 4.0, "wavelength": 30.0},
                {"shape": "ellipsoid", "code": 2, "proportion": 0.1, "radii": (6.0, 3.0, 1.5), "dip": (0.0, 20.0)}]
        image = o.object_training_image(grid, sets, seed=5)
        h.update(np.asarray(image["facies"]).tobytes())
        coords = np.array([[x + 0.5, y + 0.5, z + 0.5] for x in (3, 40, 71) for y in (5, 33) for z in range(4)])
        res = o.training_image_consistency(image, "facies", coords, np.asarray(image["facies"])[:24],
                                           pattern_length=2, n_samples=300, seed=4)
        h.update(res["reference"].tobytes() + repr((res["distance"], res["p_value"])).encode())
        panels = o.BlockModel((0, 0, 0), (10, 10, 1), (30, 30, 1))
        smus = o.BlockModel((0, 0, 0), (2, 2, 1), (150, 150, 1)).with_column("r", rng.normal(0, 1, 22500))
        h.update(np.asarray(o.localize(smus, "r", panels, rng.lognormal(0, 1, (20, 22500)))["localized"]).tobytes())
        print(h.hexdigest())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64
