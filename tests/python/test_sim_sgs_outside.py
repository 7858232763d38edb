"""SGS against gstools' simple kriging: with standard-normal data the normal-score transform is the
identity at the data, so the E-type and the variance of many realizations approach the simple-kriging
mean and variance with mean 0."""

import numpy as np
import pytest

import orvanta as o

gs = pytest.importorskip("gstools")
stats = pytest.importorskip("scipy.stats")


@pytest.mark.parametrize("path", ["shared", "random"])
def test_etype_and_variance_match_simple_kriging(path):
    rng = np.random.default_rng(4)
    m = 60
    xy = rng.uniform(0, 100, (m, 2))
    # Standard-normal quantiles at the plotting positions the transform uses: scores equal the values.
    values = rng.permutation(stats.norm.ppf((np.arange(m) + 0.5) / m))
    model = o.BlockModel((0, 0, -0.5), (5, 5, 1), (20, 20, 1))
    sgs = o.SGS(o.Variogram([o.Structure("spherical", 1.0, 40.0)]), o.Search(1e9, max_samples=24))
    sgs.fit(np.column_stack([xy, np.zeros(m)]), values)
    summary = sgs.simulate(model, n=400, seed=7, path=path)

    centres = np.asarray(model.coords)
    krige = gs.krige.Simple(gs.Spherical(dim=2, var=1.0, len_scale=40.0), xy.T, values, mean=0.0)
    mean, variance = krige((centres[:, 0], centres[:, 1]), mesh_type="unstructured")
    assert np.mean(np.abs(np.asarray(summary.mean) - mean)) < 0.1
    assert abs(np.mean(summary.variance) / np.mean(variance) - 1) < 0.15


def test_shared_path_etype_at_every_node_with_a_full_neighbourhood():
    """With every datum and node in each neighbourhood, SGS draws from the simple-kriging conditional
    law exactly, so the E-type of 400 realizations is within 0.1 of the kriged mean at every node."""
    rng = np.random.default_rng(5)
    m = 60
    xy = rng.uniform(0, 100, (m, 2))
    values = rng.permutation(stats.norm.ppf((np.arange(m) + 0.5) / m))
    model = o.BlockModel((0, 0, -0.5), (10, 10, 1), (10, 10, 1))
    sgs = o.SGS(o.Variogram([o.Structure("spherical", 1.0, 40.0)]), o.Search(1e9, max_samples=200))
    sgs.fit(np.column_stack([xy, np.zeros(m)]), values)
    summary = sgs.simulate(model, n=400, seed=7, path="shared")

    centres = np.asarray(model.coords)
    krige = gs.krige.Simple(gs.Spherical(dim=2, var=1.0, len_scale=40.0), xy.T, values, mean=0.0)
    mean, variance = krige((centres[:, 0], centres[:, 1]), mesh_type="unstructured")
    assert np.max(np.abs(np.asarray(summary.mean) - mean)) < 0.1
    assert abs(np.mean(summary.variance) / np.mean(variance) - 1) < 0.1
