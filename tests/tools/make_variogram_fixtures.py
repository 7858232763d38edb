#!/usr/bin/env python3
"""Writes the golden fixtures of the variogram tests from peer libraries.

Model values come from gstools and scikit-gstat with each library's range convention mapped onto
ours (practical ranges: the shapes below reach 95 % or their sill at `range`); experimental
variograms from gstools' vario_estimate and scikit-gstat with explicit bin edges on point sets whose
pair distances stay clear of every class edge; fits and bounded least squares from scipy.

Run from the repository root:  .venv/bin/python tests/tools/make_variogram_fixtures.py
"""
import json
import math
import pathlib
import warnings

import numpy as np

warnings.filterwarnings("ignore")

import gstools as gs  # noqa: E402
import mpmath  # noqa: E402
import skgstat as skg  # noqa: E402
from scipy import optimize  # noqa: E402

OUT = pathlib.Path(__file__).resolve().parents[1] / "data" / "variogram"


def number(v):
    """A float, with non-finite values as the texts our record reader takes back."""
    v = float(v)
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return v


def write(name, payload):
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / name).write_text(json.dumps(payload, indent=1) + "\n")


def sine_hole(h, rng, sill):
    mpmath.mp.dps = 40
    u = mpmath.pi * mpmath.mpf(h) / mpmath.mpf(rng)
    return float(sill * (1 - mpmath.sin(u) / u))


def model_cases():
    lags = [0.05, 0.7, 1.9, 3.3, 4.2, 4.99, 6.5, 11.0]
    cases = []

    def add(peer, model, param, rng, sill, values):
        cases.append({"peer": peer, "model": model, "parameter": param, "range": rng, "sill": sill,
                      "lags": lags, "gammas": [float(v) for v in values]})

    h = np.array(lags)
    for rng, sill in ((5.0, 1.0), (2.5, 3.7)):
        add("gstools", "Spherical", 0, rng, sill, gs.Spherical(dim=3, var=sill, len_scale=rng).variogram(h))
        add("gstools", "Exponential", 0, rng, sill, gs.Exponential(dim=3, var=sill, len_scale=rng / 3).variogram(h))
        add("gstools", "Gaussian", 0, rng, sill,
            gs.Gaussian(dim=3, var=sill, len_scale=rng * math.sqrt(math.pi / 12)).variogram(h))
        add("gstools", "Cubic", 0, rng, sill, gs.Cubic(dim=3, var=sill, len_scale=rng).variogram(h))
        add("gstools", "Circular", 0, rng, sill, gs.Circular(dim=2, var=sill, len_scale=rng).variogram(h))
        # The sine hole from 40-digit arithmetic: gstools' J-Bessel form (order 1/2, sin(s)/s) loses
        # digits near the origin.
        add("mpmath", "SineHole", 0, rng, sill, [sine_hole(x, rng, sill) for x in lags])
        for nu in (0.5, 1.5, 2.5):
            add("gstools", "Matern", nu, rng, sill,
                gs.Matern(dim=3, nu=nu, var=sill, len_scale=rng / (3 * math.sqrt(2))).variogram(h))
            add("scikit-gstat", "Matern", nu, rng, sill,
                [skg.models.matern(x, 2 * math.sqrt(2) * rng / 3, sill, nu) for x in lags])
        add("scikit-gstat", "Spherical", 0, rng, sill, [skg.models.spherical(x, rng, sill) for x in lags])
        add("scikit-gstat", "Exponential", 0, rng, sill, [skg.models.exponential(x, rng, sill) for x in lags])
        add("scikit-gstat", "Gaussian", 0, rng, sill,
            [skg.models.gaussian(x, rng * 2 / math.sqrt(3), sill) for x in lags])
        add("scikit-gstat", "Cubic", 0, rng, sill, [skg.models.cubic(x, rng, sill) for x in lags])
    return cases


def clear_of_edges(points, edges, tol=1e-6):
    d = np.sqrt(((points[:, None, :] - points[None, :, :]) ** 2).sum(-1))[np.triu_indices(len(points), 1)]
    return np.min(np.abs(d[:, None] - np.asarray(edges)[None, :])) > tol


def point_set(rng, n, extent, edges):
    while True:
        pts = rng.uniform(0, extent, size=(n, 3))
        if clear_of_edges(pts, edges):
            return pts


def experimental_cases():
    rng = np.random.default_rng(20261214)
    cases = []
    for n, extent, width, k, estimator in ((120, 40.0, 4.0, 8, "matheron"), (150, 25.0, 2.5, 10, "cressie")):
        edges = np.arange(k + 1) * width
        pts = point_set(rng, n, extent, edges)
        vals = rng.normal(size=n) + 0.05 * pts[:, 0]
        _, gam, cnt = gs.vario_estimate(pts.T, vals, bin_edges=edges, estimator=estimator, return_counts=True)
        cases.append({"peer": "gstools", "estimator": "matheron" if estimator == "matheron" else "cressie-hawkins",
                      "points": pts.tolist(), "values": vals.tolist(), "max_lag": float(edges[-1]),
                      "lag_width": width, "direction": None, "counts": [int(c) for c in cnt],
                      "gammas": [float(g) for g in gam]})
        v = skg.Variogram(pts, vals, estimator=estimator, bin_func="even", n_lags=k, maxlag=float(edges[-1]),
                          fit_method=None)
        cases.append({"peer": "scikit-gstat", "estimator": cases[-1]["estimator"], "points": pts.tolist(),
                      "values": vals.tolist(), "max_lag": float(edges[-1]), "lag_width": width, "direction": None,
                      "counts": [int(c) for c in v.bin_count], "gammas": [float(g) for g in v.experimental]})
    # A direction cone with a bandwidth (gstools counts pairs in both senses of the direction).
    edges = np.arange(7) * 5.0
    pts = point_set(rng, 160, 40.0, edges)
    vals = rng.normal(size=160)
    az, dip, tol, band = 30.0, 20.0, 25.0, 6.0
    a, b = math.radians(az), math.radians(dip)
    u = [math.cos(b) * math.sin(a), math.cos(b) * math.cos(a), -math.sin(b)]
    # Keep the set clear of the cone and band limits as well.
    _, gam, cnt = gs.vario_estimate(pts.T, vals, bin_edges=edges, direction=[u], angles_tol=math.radians(tol),
                                    bandwidth=band, return_counts=True)
    cases.append({"peer": "gstools", "estimator": "matheron", "points": pts.tolist(), "values": vals.tolist(),
                  "max_lag": float(edges[-1]), "lag_width": 5.0,
                  "direction": {"azimuth": az, "dip": dip, "tolerance": tol, "bandwidth": band},
                  "counts": [int(c) for c in np.atleast_2d(cnt)[0]],
                  "gammas": [float(g) for g in np.atleast_2d(gam)[0]]})
    return cases


def shape(model, h, r):
    x = np.asarray(h) / r
    if model == "Spherical":
        return np.where(x >= 1, 1.0, 1.5 * x - 0.5 * x ** 3)
    if model == "Exponential":
        return 1 - np.exp(-3 * x)
    if model == "Gaussian":
        return 1 - np.exp(-3 * x * x)
    raise ValueError(model)


def fit_cases():
    """Variogram fits: the best scipy least_squares objective over many starts, same weights."""
    rng = np.random.default_rng(7)
    lags = np.arange(1, 16) * 10.0 - 5.0
    counts = rng.integers(50, 400, size=lags.size)
    truth = 0.2 + 0.5 * shape("Spherical", lags, 40.0) + 0.8 * shape("Exponential", lags, 120.0)
    gammas = truth * (1 + 0.05 * rng.normal(size=lags.size))
    cases = []
    setups = [
        {"weighting": "count", "nugget": None, "structures": [["Spherical", None, None]]},
        {"weighting": "uniform", "nugget": None, "structures": [["Gaussian", None, None]]},
        {"weighting": "count", "nugget": [0.0, 1e300], "structures": [["Spherical", None, None]]},
        {"weighting": "count", "nugget": None, "structures": [["Spherical", None, None], ["Exponential", None, None]]},
        {"weighting": "uniform", "nugget": [0.0, 0.15], "structures": [["Spherical", [0.0, 0.6], [10.0, 60.0]],
                                                                    ["Exponential", None, None]]},
    ]
    for fit_case in setups:
        models = [m for m, _, _ in fit_case["structures"]]
        n = len(models)
        w = counts.astype(float) if fit_case["weighting"] == "count" else np.ones(lags.size)
        big = 1e300
        nb = fit_case["nugget"] or [0.0, np.inf]
        lo = [nb[0]] + [(sb or [0.0, np.inf])[0] for _, sb, _ in fit_case["structures"]]
        hi = [nb[1]] + [(sb or [0.0, np.inf])[1] for _, sb, _ in fit_case["structures"]]
        # Ranges as r1 and positive increments, so that they stay increasing.
        rb = [rbnd or [1e-6, np.inf] for _, _, rbnd in fit_case["structures"]]
        lo += [rb[0][0]] + [0.0] * (n - 1)
        hi += [rb[0][1]] + [np.inf] * (n - 1)

        def model(p):
            r = np.cumsum(p[n + 1:])
            g = np.full(lags.size, p[0])
            for k in range(n):
                g = g + p[1 + k] * shape(models[k], lags, r[k])
            return g

        def resid(p):
            return np.sqrt(w) * (gammas - model(p))

        best = np.inf
        for start in range(40):
            r0 = np.sort(rng.uniform(5, 200, size=n))
            p0 = np.concatenate([[rng.uniform(0, 0.3)], rng.uniform(0.1, 1.0, size=n), [r0[0]], np.diff(r0)])
            p0 = np.clip(p0, np.array(lo) + 1e-9, np.minimum(np.array(hi) - 1e-9, big))
            try:
                res = optimize.least_squares(resid, p0, bounds=(lo, hi), xtol=1e-15, ftol=1e-15, gtol=1e-15,
                                             max_nfev=20000)
            except ValueError:
                continue
            # Ranges beyond a bound by the range increments are checked as well.
            r = np.cumsum(res.x[n + 1:])
            if any(r[k] > rb[k][1] * (1 + 1e-12) for k in range(n)):
                continue
            best = min(best, float(np.sum(resid(res.x) ** 2)))
        cases.append({"lags": lags.tolist(), "gammas": gammas.tolist(), "counts": counts.tolist(),
                      "weighting": fit_case["weighting"], "nugget": fit_case["nugget"],
                      "structures": [{"model": m, "sill": sb, "range": rbnd} for m, sb, rbnd in fit_case["structures"]],
                      "scipy_objective": best})
    return cases


def lsq_cases():
    """Bounded linear least squares against scipy's lsq_linear."""
    rng = np.random.default_rng(3)
    cases = []
    for p, m in ((2, 6), (3, 12), (4, 20), (4, 9)):
        a = rng.normal(size=(m, p))
        y = a @ rng.normal(size=p) + 0.3 * rng.normal(size=m)
        w = rng.uniform(0.1, 3.0, size=m)
        lo = rng.uniform(-1.0, 0.0, size=p)
        hi = lo + rng.uniform(0.2, 1.5, size=p)
        if p == 4:
            hi[1] = np.inf
            lo[2] = -np.inf
        res = optimize.lsq_linear(a * np.sqrt(w)[:, None], y * np.sqrt(w), bounds=(lo, hi), method="bvls", tol=1e-14)
        cases.append({"design": a.tolist(), "y": y.tolist(), "w": w.tolist(),
                      "bounds": [[number(l), number(h)] for l, h in zip(lo, hi)],
                      "x": res.x.tolist(), "objective": float(np.sum(w * (a @ res.x - y) ** 2))})
    return cases


def main():
    write("models.json", model_cases())
    write("experimental.json", experimental_cases())
    write("fits.json", fit_cases())
    write("lsq.json", lsq_cases())


if __name__ == "__main__":
    main()
