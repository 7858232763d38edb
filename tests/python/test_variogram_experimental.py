"""experimental_variogram, ExperimentalVariogram and the variogram fits, checked against gstools and scipy."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orvanta as ov
from orvanta._units import UnitArray
from orvanta.errors import InvalidInput

gs = pytest.importorskip("gstools")
scipy_optimize = pytest.importorskip("scipy.optimize")

FT = 0.3048


def in_feet(xy, z=None):
    attributes = None if z is None else {"au": UnitArray(np.asarray(z, dtype=float), "g/t")}
    return ov.PointSet(np.asarray(xy, dtype=float), attributes, length_unit="ft")


@pytest.fixture(scope="module")
def samples():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 300, (250, 2))
    z = np.sin(xy[:, 0] / 40) + np.cos(xy[:, 1] / 55) + 0.3 * rng.normal(size=250)
    return xy, z


def gstools_reference(xy, z, width, max_lag, azimuth=None, tolerance=22.5):
    k = int(np.ceil(max_lag / width))
    edges = np.arange(k + 1) * width
    edges[-1] = max_lag
    kwargs = {}
    if azimuth is not None:
        a = np.radians(azimuth)  # clockwise from north
        kwargs = dict(direction=[[np.sin(a), np.cos(a)]], angles_tol=np.radians(tolerance))
    _, g, n = gs.vario_estimate((xy[:, 0], xy[:, 1]), z, edges, mesh_type="unstructured", return_counts=True, **kwargs)
    g, n = np.ravel(g), np.ravel(n)
    keep = n > 0
    return (np.arange(k) + 0.5)[keep] * width, g[keep], n[keep]


@pytest.mark.parametrize("azimuth", [None, 30.0])
def test_agrees_with_gstools_and_converts_quantities(samples, azimuth):
    xy, z = samples
    ev = ov.experimental_variogram(in_feet(xy, z), "au", "10 m", 200, azimuth=azimuth)
    assert ev.length_unit == "ft" and ev.unit == "g/t"
    lags, gammas, counts = gstools_reference(xy, z, 10 / FT, 200.0, azimuth)
    np.testing.assert_allclose(ev.lags, lags, rtol=1e-13)
    np.testing.assert_allclose(ev.gammas, gammas, rtol=1e-12)
    np.testing.assert_array_equal(ev.counts, counts)
    assert ev.counts.dtype == np.float64 and ev.covariances is None
    assert repr(ev) == f"ExperimentalVariogram({len(lags)} lags)"
    # "max_lag" as a text is converted the same way.
    same = ov.experimental_variogram(in_feet(xy), z, 10 / FT, f"{200 * FT} m", azimuth=azimuth)
    np.testing.assert_allclose(same.gammas, ev.gammas, rtol=1e-12)


def test_estimators_and_cross_variogram_by_hand():
    # Three collinear samples: pairs at distances 1, 1 and 2.
    xy = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
    z = np.array([1.0, 3.0, 4.0])
    ev = ov.experimental_variogram(xy, z, 1.0, 2.5)
    np.testing.assert_array_equal(ev.counts, [2.0, 1.0])
    np.testing.assert_allclose(ev.gammas, [((1 - 3) ** 2 + (3 - 4) ** 2) / 4, (1 - 4) ** 2 / 2])
    cov = ov.experimental_variogram(xy, z, 1.0, 2.5, estimator="covariance")
    assert cov.covariances is not None and len(cov.covariances) == len(cov.lags)
    # Cross-variogram with itself is the direct variogram.
    cross = ov.experimental_variogram(xy, z, 1.0, 2.5, other=z)
    np.testing.assert_allclose(cross.gammas, ev.gammas)
    mado = ov.experimental_variogram(xy, z, 1.0, 2.5, estimator="madogram")
    np.testing.assert_allclose(mado.gammas, [(2 + 1) / 4, 3 / 2])
    assert ov.experimental_variogram(xy, z, 1.0, 2.5, estimator="cressie_hawkins").gammas.shape == (2,)


def test_downhole_pairs_stay_in_their_hole():
    xyz = np.array([[0, 0, 0], [0, 0, -1], [0, 0, -2], [5, 0, 0], [5, 0, -1]], dtype=float)
    z = np.array([1.0, 2.0, 4.0, 10.0, 30.0])
    ev = ov.experimental_variogram(xyz, z, 1.0, 2.5, holes=["a", "a", "a", "b", "b"])
    assert ev.counts.sum() == 4  # three pairs in hole a, one in hole b
    assert ev.counts[0] == 0 or ev.lags[0] > 0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(lag=10, max_lag=10), "need 0 < lag < max_lag"),
        (dict(lag=0), "need 0 < lag < max_lag"),
        (dict(lag=float("nan")), "need 0 < lag < max_lag"),
        (dict(lag="10 m"), "lag is in m, but the data have no unit to convert it to; declare theirs"),
        (dict(estimator="Matheron"), 'unknown estimator "Matheron"'),
        (dict(estimator="cressie hawkins"), 'unknown estimator "cressie hawkins"'),
        (dict(method="GRID"), 'unknown method "GRID"; use "pairs" or "grid"'),
        (dict(method="grid"), 'method="grid" needs a regular or masked BlockModel'),
        (dict(values=np.r_[np.nan, np.zeros(4)]), "values must be finite; drop missing values first"),
        (dict(values=np.zeros(4)), "values: expected 5 values, got 4"),
        (dict(other=np.zeros(3)), "other: expected 5 values, got 3"),
        (dict(holes=[1, 1, 1, 2, 2], other=np.zeros(5)), "holes does not take other"),
        (dict(other_coords=np.zeros((5, 2))), "other_coords needs other"),
        (dict(holes=[1, 1, 1, 2, 2], method="grid"), 'method="grid" takes neither holes nor other_coords'),
        (dict(values=np.ones(5)), None),  # constant values are fine for matheron
        (dict(values=np.ones(5), estimator="covariance"), "insufficient data: values are constant"),
        (dict(values=np.r_[-1.0, np.ones(4)], estimator="pairwise-relative"),
         "invalid parameters: pairwise-relative needs non-negative values"),
        (dict(values=np.arange(5.0), other=np.arange(5.0), estimator="correlogram"), "invalid parameters"),
    ],
)
def test_function_refusals(kwargs, message):
    args = dict(coords=np.arange(10.0).reshape(5, 2), values=np.arange(5.0), lag=1.0, max_lag=5.0)
    args.update(kwargs)
    if message is None:
        ov.experimental_variogram(**args)
        return
    with pytest.raises(InvalidInput) as e:
        ov.experimental_variogram(**args)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize(
    "kwargs, argument",
    [(dict(dip=None), "dip"), (dict(standardize=1), "standardize"), (dict(estimator=3), "estimator")],
)
def test_function_argument_errors(kwargs, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        ov.experimental_variogram(np.zeros((3, 2)), np.zeros(3), 1.0, 2.0, **kwargs)


def test_cross_covariance_at_other_points():
    rng = np.random.default_rng(1)
    xy = rng.uniform(0, 100, (200, 2))
    z = rng.normal(size=200)
    moved = ov.experimental_variogram(xy, z, 5.0, 50.0, other=z, other_coords=xy + 0.01, estimator="covariance")
    assert moved.covariances is not None and len(moved.covariances) == len(moved.lags)
    with pytest.raises(InvalidInput, match="invalid parameters: the cross-variogram needs co-located values"):
        ov.experimental_variogram(xy, z, 5.0, 50.0, other=z, other_coords=xy)
    with pytest.raises(InvalidInput, match="other: expected 199 values, got 200"):
        ov.experimental_variogram(xy, z, 5.0, 50.0, other=z, other_coords=xy[:199], estimator="covariance")


def test_block_model_grid_and_pairs_agree():
    rng = np.random.default_rng(8)
    g = rng.normal(size=8 * 8 * 4)
    regular = ov.BlockModel([0.0, 0.0, 0.0], [10.0, 10.0, 5.0], [8, 8, 4], attributes={"g": g}, length_unit="m")
    on_grid = ov.experimental_variogram(regular, "g", 10.0, 60.0, azimuth=45.0)
    by_pairs = ov.experimental_variogram(regular, "g", 10.0, 60.0, azimuth=45.0, method="pairs")
    centres = ov.experimental_variogram(np.asarray(regular.coords), g, 10.0, 60.0, azimuth=45.0)
    np.testing.assert_array_equal(on_grid.counts, by_pairs.counts)
    np.testing.assert_allclose(on_grid.gammas, by_pairs.gammas, rtol=1e-12)
    np.testing.assert_array_equal(by_pairs.gammas, centres.gammas)
    assert on_grid.length_unit == "m"
    keep = np.sort(rng.choice(256, 150, replace=False)).astype(np.uint64)
    masked = ov.BlockModel([0.0, 0.0, 0.0], [10.0, 10.0, 5.0], [8, 8, 4], attributes={"g": g[keep]}, index=keep)
    m_grid = ov.experimental_variogram(masked, "g", 10.0, 60.0)
    m_pairs = ov.experimental_variogram(masked, "g", 10.0, 60.0, method="pairs")
    np.testing.assert_array_equal(m_grid.counts, m_pairs.counts)
    np.testing.assert_allclose(m_grid.gammas, m_pairs.gammas, rtol=1e-12)
    with pytest.raises(InvalidInput, match="values: expected 150 values, got 256"):
        ov.experimental_variogram(masked, g, 10.0, 60.0)


def test_class_cannot_be_instantiated():
    with pytest.raises(TypeError):
        ov.ExperimentalVariogram()


# ---- fits ----


def objective(v, ev):
    return float(np.sum(ev.counts * (v.gamma(ev.lags) - ev.gammas) ** 2))


SHAPES = {
    "spherical": lambda x: np.where(x < 1, 1.5 * x - 0.5 * x**3, 1.0),
    "exponential": lambda x: 1 - np.exp(-3 * x),
    "gaussian": lambda x: 1 - np.exp(-3 * x**2),
}


@pytest.mark.parametrize("model", sorted(SHAPES))
def test_fit_is_no_worse_than_scipy(samples, model):
    xy, z = samples
    ev = ov.experimental_variogram(in_feet(xy, z), "au", 10.0, 200.0)
    fitted = ev.fit(model)
    assert isinstance(fitted, ov.Variogram) and fitted.length_unit == "ft" and fitted.unit == "g/t"
    assert repr(fitted) == repr(ov.Variogram.fit(ev, model))
    # A bounded nugget takes the exact-sill path from the start.
    exact = ev.fit(model, nugget=(0.0, np.inf))

    lags, gam, n = ev.lags, ev.gammas, ev.counts
    shape = SHAPES[model]

    def residuals(p):
        nugget, sill, a = p
        return np.sqrt(n) * (nugget + sill * shape(lags / a) - gam)

    lo, hi = lags.min() / 2, 1.5 * lags.max()
    best = np.inf
    for a0 in np.geomspace(lo * 1.01, hi * 0.99, 8):
        for s0 in (0.5, 1.0, 2.0):
            r = scipy_optimize.least_squares(residuals, [0.1, s0, a0], bounds=([0, 0, lo], [np.inf, np.inf, hi]))
            best = min(best, float(np.sum(r.fun**2)))
    assert objective(exact, ev) <= best * (1 + 1e-9)
    assert objective(fitted, ev) <= best * (1 + 1e-9)


def test_fit_options_reach_the_engine(samples):
    xy, z = samples
    ev = ov.experimental_variogram(xy, z, 10.0, 200.0)
    fixed = ev.fit(nugget=0.0, ranges=[(50.0, 60.0)])
    assert fixed.nugget == 0.0 and 50.0 <= fixed.structures[0].range <= 60.0
    two = ov.Variogram.fit(ev, ["Spherical", "exponential"], weighting="count/gamma", ranges=[None, (50, 300)])
    assert [s.model for s in two.structures] == ["spherical", "exponential"]
    assert 50 <= two.structures[1].range <= 300 and two.structures[0].range < two.structures[1].range
    m = ev.fit("matern")
    assert '"order":1.5' in m.to_json()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda ev: ev.fit(weighting="Count"),
         'unknown weighting "Count"; use uniform, count, count/gamma or count/distance'),
        (lambda ev: ev.fit(["spherical", "nope"], sills=[None]), "sills: expected 2 values, got 1"),
        (lambda ev: ev.fit("nope", weighting="bad"), 'unknown model "nope"'),
        (lambda ev: ev.fit(sills=(0.5, 1.0)), "sills: expected 1 values, got 2"),
        (lambda ev: ev.fit(["spherical"] * 4), "invalid parameters: fit one to three structures, got 4"),
        (lambda ev: ev.fit([]), "invalid parameters: fit one to three structures, got 0"),
        (lambda ev: ev.nugget(lags=1), "model fitting failed: the nugget needs at least two lags"),
    ],
)
def test_fit_refusals(samples, call, message):
    xy, z = samples
    ev = ov.experimental_variogram(xy, z, 10.0, 200.0)
    with pytest.raises(InvalidInput) as e:
        call(ev)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize(
    "kwargs, argument",
    [
        (dict(nugget=[0, 0.5]), "nugget"),
        (dict(sills="ab"), "sills"),
        (dict(model=3), "model"),
        (dict(weighting=None), "weighting"),
    ],
)
def test_fit_argument_errors(samples, kwargs, argument):
    xy, z = samples
    ev = ov.experimental_variogram(xy, z, 10.0, 200.0)
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        ev.fit(**kwargs)
    with pytest.raises(TypeError, match="argument 'experimental'"):
        ov.Variogram.fit(xy)


@pytest.mark.parametrize("k", [2, 3, 5])
def test_nugget_estimate_matches_bounded_least_squares(samples, k):
    xy, z = samples
    ev = ov.experimental_variogram(xy, z, 10.0, 200.0)
    h, g, w = ev.lags[:k], ev.gammas[:k], np.sqrt(ev.counts[:k])
    ref = scipy_optimize.lsq_linear(np.c_[np.ones(k), h] * w[:, None], g * w, bounds=(0, np.inf), tol=1e-14)
    assert ev.nugget(lags=k) == pytest.approx(ref.x[0], rel=1e-9, abs=1e-12)
    if k == 3:
        assert ev.nugget() == ev.nugget(lags=3)


THREADS_SCRIPT = textwrap.dedent(
    """
    import os, sys
    os.sched_setaffinity(0, set(list(os.sched_getaffinity(0))[: int(sys.argv[1])]))
    import numpy as np, orvanta as ov
    rng = np.random.default_rng(11)
    xy = rng.uniform(0, 1000, (3000, 3))
    z = rng.normal(size=3000)
    ev = ov.experimental_variogram(xy, z, 20.0, 400.0, azimuth=40.0, dip=10.0)
    fit = ev.fit(["spherical", "exponential"])
    rows = ov._realization_variograms(xy[:500], rng.normal(size=(16, 500)), 20.0, 400.0)
    sys.stdout.write(ev.gammas.tobytes().hex() + ev.counts.tobytes().hex() + fit.to_json())
    sys.stdout.write("".join(r[0].gammas.tobytes().hex() for r in rows))
    m = ov.variogram_map(xy, z, 20.0, 300.0)
    vol = ov.variogram_volume(xy[:1500], z[:1500], 40.0, 400.0, directions=30)
    sys.stdout.write(m.gammas.tobytes().hex() + m.ranges.tobytes().hex())
    sys.stdout.write(vol.gammas.tobytes().hex() + repr((vol.rotation, vol.ranges)))
    """
)


def test_same_results_on_one_and_eight_threads():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs more than one CPU")
    runs = [
        subprocess.run([sys.executable, "-c", THREADS_SCRIPT, str(k)], capture_output=True, text=True, check=True).stdout
        for k in (1, 8)
    ]
    assert runs[0] == runs[1] and len(runs[0]) > 100
