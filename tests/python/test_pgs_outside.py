"""Plurigaussian thresholds and bivariate probabilities, k-medoids selection and distribution
correction from the engine, recomputed with scipy and numpy."""

import itertools
import json
import os
import pathlib
import subprocess

import numpy as np
import pytest
from scipy.spatial.distance import cdist
from scipy.stats import multivariate_normal, norm

_root = pathlib.Path(__file__).resolve().parents[2]
_build = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build"))
_program = _build / "src/orvanta/simulation/simulation_pgs_outside"


@pytest.fixture(scope="module")
def out():
    if not _program.exists():
        pytest.skip("the plurigaussian test program is not built")
    return json.loads(subprocess.run([str(_program)], capture_output=True, text=True, check=True).stdout)


def test_thresholds_are_normal_quantiles_of_cumulative_proportions(out):
    for case in out["thresholds"]:
        p = np.array(case["proportions"])
        edges = norm.ppf(np.concatenate([[0.0], np.cumsum(p) / p.sum()]))
        edges[-1] = np.inf
        np.testing.assert_allclose(case["low"], edges[:-1], rtol=0, atol=1e-8)
        np.testing.assert_allclose(case["high"], edges[1:], rtol=0, atol=1e-8)


def test_bivariate_normal_integral(out):
    for a, b, rho, ours in out["bivariate"]:
        mvn = multivariate_normal(mean=[0, 0], cov=[[1, rho], [rho, 1]], abseps=1e-10, releps=1e-10)
        assert abs(ours - mvn.cdf([a, b])) < 1e-6, (a, b, rho)


def _cost(d, medoids):
    return d[:, list(medoids)].min(axis=1).sum()


def test_kmedoids_distances_and_optimum(out):
    for case in out["kmedoids"]:
        x = np.array(case["rows"])
        m = len(x)
        d = np.array(case["distances"]).reshape(m, m)
        np.testing.assert_allclose(d, cdist(x, x), rtol=1e-12, atol=1e-12)
        chosen = case["medoids"]
        assert len(set(chosen)) == case["n"]
        cost = _cost(d, chosen)
        # No single exchange of a medoid for another row lowers the cost.
        for j, c in itertools.product(range(len(chosen)), range(m)):
            if c in chosen:
                continue
            swapped = list(chosen)
            swapped[j] = c
            assert _cost(d, swapped) >= cost * (1 - 1e-12)
        if case["clustered"]:
            best = min(_cost(d, s) for s in itertools.combinations(range(m), case["n"]))
            assert cost == pytest.approx(best, rel=1e-12)
        # Output order: cluster sizes descending.
        sizes = [0] * len(chosen)
        for i in range(m):
            sizes[int(np.argmin(d[i, chosen]))] += 1
        assert sizes == sorted(sizes, reverse=True)


def test_correction_follows_numpy_interp(out):
    c = out["correction"]
    v, w = np.array(c["values"]), np.array(c["weights"])
    keep = w > 0
    order = np.argsort(v[keep], kind="stable")
    vs, ws = v[keep][order], w[keep][order]
    positions = (np.cumsum(ws) - 0.5 * ws) / w.sum()
    np.testing.assert_allclose(c["quantiles"], np.interp(c["p"], positions, vs), rtol=1e-12, atol=1e-12)
    row = np.array(c["row"])
    finite = ~np.isnan(row)
    m = finite.sum()
    targets = np.interp((np.arange(m) + 0.5) / m, positions, vs)
    expected = row.copy()
    idx = np.flatnonzero(finite)
    expected[idx[np.argsort(row[finite], kind="stable")]] = targets
    np.testing.assert_allclose(c["corrected"], expected, rtol=1e-12, atol=1e-12, equal_nan=True)
