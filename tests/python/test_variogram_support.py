"""dissemination and block_correlation: against numpy forms of the same quantities."""
import math

import numpy as np
import pytest

import orvanta as o


def spherical_covariance(h, sill, a):
    h = np.asarray(h) / a
    return np.where(h < 1, sill * (1 - 1.5 * h + 0.5 * h ** 3), 0.0)


def numpy_block_correlation(nugget, sill, a, size, disc):
    axes = [(-s / 2) + s / n * (np.arange(n) + 0.5) for s, n in zip(size, disc)]
    pts = np.array([[x, y, z] for x in axes[0] for y in axes[1] for z in axes[2]])
    total = 0.0
    for p in pts:
        for q in pts:
            total += float(spherical_covariance(np.linalg.norm(p - q), sill, a))
    return total / len(pts) ** 2 / (nugget + sill)


@pytest.mark.parametrize("size, disc", [((10.0, 8.0, 4.0), (4, 3, 2)), ((25.0, 5.0, 1.0), (4, 4, 1)),
                                        ((3.0, 3.0, 3.0), (1, 1, 1))])
def test_block_correlation_against_a_double_loop(size, disc):
    v = o.Variogram([o.Structure("spherical", 0.7, 12.0)], nugget=0.3)
    got = o.block_correlation(v, list(size), discretization=disc)
    assert got == pytest.approx(numpy_block_correlation(0.3, 0.7, 12.0, size, disc), abs=1e-12)


def test_block_correlation_cases():
    sph = o.Variogram([o.Structure("spherical", 0.6, 30.0)], nugget=0.4)
    assert o.block_correlation(o.Variogram([], nugget=1.0), [5.0, 5.0]) == 0.0
    # Two extents: the block is 1.0 high; the default discretisation is 4 × 4 × 1.
    assert o.block_correlation(sph, (6.0, 4.0)) == o.block_correlation(sph, [6.0, 4.0, 1.0], discretization=(4, 4, 1))
    assert o.block_correlation(sph, [6.0, 4.0], discretization=(1, 1, 1)) == pytest.approx(0.6)
    assert o.block_correlation(sph, [6.0, 4.0], discretization=(0, 0, 0)) == pytest.approx(0.6)
    long = o.Variogram([o.Structure("spherical", 1.0, 1e7)])
    assert o.block_correlation(long, [10.0, 10.0, 10.0]) == pytest.approx(1.0, abs=1e-5)
    assert math.isnan(o.block_correlation(o.Variogram([]), [1.0, 1.0]))
    with pytest.raises(o.InvalidInput, match="size needs 2 or 3 values"):
        o.block_correlation(sph, [1.0, 2.0, 3.0, 4.0])
    with pytest.raises(o.InvalidInput, match="the discretization has too many points"):
        o.block_correlation(sph, [1.0, 1.0], discretization=(2 ** 32, 2 ** 32, 2))
    for bad in [[4, 4, 1], (4, 4), (4, -1, 1), (4, 4.5, 1), "441"]:
        with pytest.raises(TypeError, match="discretization"):
            o.block_correlation(sph, [1.0, 1.0], discretization=bad)
    for bad in ["ab", 3.0]:
        with pytest.raises(TypeError, match="size"):
            o.block_correlation(sph, bad)
    with pytest.raises(TypeError, match="variogram"):
        o.block_correlation("spherical", [1.0, 1.0])


def test_dissemination():
    rng = np.random.default_rng(4)
    xy = rng.uniform(0, 60, (300, 2))
    values = np.sin(xy[:, 0] / 7) + rng.normal(0, 0.3, 300) ** 3
    m = o.experimental_variogram(xy, values, 5.0, 30.0, estimator="madogram")
    g = o.experimental_variogram(xy, values, 5.0, 30.0)
    d = o.dissemination(m, g)
    assert d.dtype == np.float64 and d.shape == g.gammas.shape
    np.testing.assert_allclose(d, math.sqrt(math.pi) * m.gammas / np.sqrt(g.gammas), rtol=1e-15)
    with pytest.raises(o.InvalidInput, match="the madogram and the variogram need the same lags and pairs"):
        o.dissemination(m, o.experimental_variogram(xy, values, 4.0, 30.0))
    with pytest.raises(TypeError, match="madogram"):
        o.dissemination(None, g)
    # Constant values: γ is 0 at every lag.
    flat = np.ones(300)
    d0 = o.dissemination(o.experimental_variogram(xy, flat, 5.0, 30.0, estimator="madogram"),
                         o.experimental_variogram(xy, flat, 5.0, 30.0))
    assert np.isnan(d0).all()
