"""Simulation engine results checked from outside: a C++ program writes them, numpy recomputes them."""

import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

_root = pathlib.Path(__file__).resolve().parents[2]
_program = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/simulation/simulation_outside"


@pytest.fixture(scope="module")
def out():
    if not _program.exists():
        pytest.skip("the simulation test program is not built")
    return json.loads(subprocess.run([str(_program)], capture_output=True, text=True, check=True).stdout)


def _spherical_cov(h, nugget, sill, a):
    x = np.minimum(h / a, 1.0)
    c = sill * (1 - 1.5 * x + 0.5 * x**3)
    return np.where(h == 0, nugget + sill, c)


def test_conditional_sgs_matches_simple_kriging_of_the_scores(out):
    xyz = np.array(out["data_xyz"]).reshape(-1, 3)
    y = np.array(out["data_scores"])
    x0 = np.array(out["node_xyz"])
    nugget, sill, a = out["model"]
    d = np.linalg.norm(xyz[:, None, :] - xyz[None, :, :], axis=2)
    c = _spherical_cov(d, nugget, sill, a)
    c0 = _spherical_cov(np.linalg.norm(xyz - x0, axis=1), nugget, sill, a)
    w = np.linalg.solve(c, c0)
    mean, var = w @ y, nugget + sill - w @ c0
    z = np.array(out["node_values"])
    n = z.size
    assert abs(z.mean() - mean) < 3 * np.sqrt(var / n)
    assert abs(z.var() - var) < 3 * var * np.sqrt(2 / n)


def test_summary_accumulator_matches_numpy(out):
    r = np.array(out["realizations"])
    np.testing.assert_allclose(out["mean"], r.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(out["variance"], r.var(axis=0), rtol=1e-12)
    for k, c in enumerate(out["cutoffs"]):
        above = r >= c
        np.testing.assert_allclose(out["probability_above"][k], above.mean(axis=0), rtol=1e-12)
        with np.errstate(invalid="ignore"):
            want = np.where(above, r, 0).sum(axis=0) / above.sum(axis=0)
        np.testing.assert_allclose(out["mean_above"][k], want, rtol=1e-12)
    for k, q in enumerate(out["quantiles"]):
        np.testing.assert_allclose(out["quantile_values"][k], np.quantile(r, q, axis=0), rtol=1e-12)
    m = r.mean(axis=0)
    for k, t in enumerate(out["tolerances"]):
        within = (np.abs(r - m) <= np.abs(m) * t).mean(axis=0)
        np.testing.assert_allclose(out["precision"][k], within, rtol=1e-12)
    np.testing.assert_allclose(out["realization_mean"], r.mean(axis=1), rtol=1e-12)


def test_fft3_matches_numpy(out):
    x = (np.array(out["fft_in_re"]) + 1j * np.array(out["fft_in_im"])).reshape(5, 4, 3)
    y = (np.array(out["fft_out_re"]) + 1j * np.array(out["fft_out_im"])).reshape(5, 4, 3)
    np.testing.assert_allclose(y, np.fft.fftn(x), atol=1e-12)


def test_lattice_windows_match_scipy_convolution(out):
    ndimage = pytest.importorskip("scipy.ndimage")
    v = np.array(out["window_values"]).reshape(4, 5, 7)
    have = ~np.isnan(v)
    kernel = np.ones((1, 5, 3))
    sums = ndimage.convolve(np.where(have, v, 0.0), kernel, mode="constant", cval=0.0)
    counts = ndimage.convolve(have.astype(float), kernel, mode="constant", cval=0.0)
    with np.errstate(invalid="ignore"):
        want = np.where(counts > 0, sums / counts, np.nan)
    np.testing.assert_allclose(np.array(out["window_means"]).reshape(4, 5, 7), want, rtol=1e-12, atol=1e-12)


def test_turning_bands_reproduce_the_variogram(out):
    gs = pytest.importorskip("gstools")
    sill, a = out["tb_model"]
    x, y = np.meshgrid(np.arange(40.0), np.arange(40.0))
    edges = np.arange(0.0, 16.0, 2.0)
    gammas = []
    for field in out["tb_fields"]:
        centres, gamma = gs.vario_estimate((x.ravel(), y.ravel()), np.array(field), edges)
        gammas.append(gamma)
    gamma = np.mean(gammas, axis=0)
    h = centres / a
    model = sill * np.where(h < 1, 1.5 * h - 0.5 * h**3, 1.0)
    # Below the range the estimate follows the model within 5 % of the sill.
    assert np.all(np.abs(gamma - model) < 0.05 * sill), (gamma, model)


def test_shuffles_place_entries_uniformly(out):
    stats = pytest.importorskip("scipy.stats")
    counts = np.bincount(np.array(out["shuffle_positions"], dtype=int), minlength=10)
    assert counts.sum() == 20000
    assert stats.chisquare(counts).pvalue > 1e-3


def test_gibbs_at_one_site_is_truncated_normal(out):
    stats = pytest.importorskip("scipy.stats")
    x = np.array(out["gibbs_half_line"])
    assert x.min() >= 0
    # One site: its correlation is 1 + 1e-9, so the draw is a normal of that variance cut at 0.
    law = stats.truncnorm(0.0, np.inf, scale=np.sqrt(1 + 1e-9))
    assert stats.kstest(x, law.cdf).pvalue > 1e-3
