#!/usr/bin/env python3
"""Writes the golden fixtures of the transforms tests from scipy, numpy, pandas and scikit-learn.

Run from the repository root:  .venv/bin/python tests/tools/make_transforms_fixtures.py
"""
import json
import math
import pathlib

import numpy as np
from numpy.polynomial import hermite_e
from scipy import integrate, special, stats

OUT = pathlib.Path(__file__).resolve().parents[1] / "data" / "transforms"


def number(v):
    v = float(v)
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return v


def numbers(a):
    return [number(v) for v in np.asarray(a, dtype=float).ravel()]


def write(name, payload):
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / name).write_text(json.dumps(payload, indent=1) + "\n")


def hermite_normalised(n, y):
    """H_n = (-1)^n He_n / sqrt(n!)."""
    c = np.zeros(n + 1)
    c[n] = 1.0
    return (-1) ** n * hermite_e.hermeval(y, c) / math.sqrt(math.factorial(n))


def g(y):
    return math.exp(-y * y / 2) / math.sqrt(2 * math.pi)


def normal_functions():
    xs = np.concatenate([np.linspace(-8, 8, 41), [-37.5, -20.0, 1e-300, 0.3, 6.1]])
    ps = np.concatenate([np.linspace(1e-15, 1e-3, 7), np.linspace(0.001, 0.999, 37),
                         1 - np.linspace(1e-15, 1e-3, 7)])
    ys = [-3.7, -1.2, 0.0, 0.4, 2.5]
    herm = [[hermite_normalised(n, y) for n in range(13)] for y in ys]
    return {"cdf_x": numbers(xs), "cdf": numbers(special.ndtr(xs)),
            "quantile_p": numbers(ps), "quantile": numbers(special.ndtri(ps)),
            "hermite_y": ys, "hermite": [numbers(r) for r in herm]}


def anamorphosis():
    rng = np.random.default_rng(11)
    z = np.exp(rng.normal(0.0, 0.8, 25))
    w = rng.uniform(0.5, 2.0, 25)
    degree = 10
    order = np.argsort(z, kind="stable")
    wn = w / w.sum()
    cum = np.cumsum(wn[order])
    y = np.concatenate([[-np.inf], special.ndtri(np.minimum(cum, 1 - 1e-12))])
    y[-1] = np.inf
    coeffs = np.zeros(degree + 1)
    for k, idx in enumerate(order):
        a, b = y[k], y[k + 1]
        for n in range(degree + 1):
            val, _ = integrate.quad(lambda t: hermite_normalised(n, t) * g(t), a, b, epsabs=1e-14, epsrel=1e-13)
            coeffs[n] += z[idx] * val
    # Recoveries of that expansion above Gaussian cutoffs, by quadrature of the expansion's density.
    ycuts = [-1.0, -0.3, 0.2, 0.9, 1.6]

    def phi(t):
        return sum(coeffs[i] * hermite_normalised(i, t) for i in range(degree + 1))

    metal = [integrate.quad(lambda t: phi(t) * g(t), yc, np.inf, epsabs=1e-13, epsrel=1e-12)[0] for yc in ycuts]
    return {"values": numbers(z), "weights": numbers(w), "degree": degree, "coefficients": numbers(coeffs),
            "cutoff_y": ycuts, "cutoff_z": [number(phi(t)) for t in ycuts], "metal": numbers(metal),
            "tonnage": numbers(1 - special.ndtr(ycuts))}


def weighted_midpoint_quantile(v, w, p):
    mid = np.cumsum(w) - w / 2
    return float(np.interp(p, mid, v))


def kernel_density():
    from scipy.optimize import brentq
    from sklearn.neighbors import KernelDensity

    rng = np.random.default_rng(5)
    cases = []
    for log in (False, True):
        x = np.concatenate([rng.normal(3.0, 1.0, 40), rng.normal(7.0, 0.5, 20)])
        if log:
            x = np.exp(x / 3)
        w = rng.uniform(0.2, 3.0, x.size)
        c = np.log(x) if log else x
        order = np.argsort(c, kind="stable")
        cs, ws = c[order], w[order] / w.sum()
        mean = np.sum(ws * cs)
        sd = math.sqrt(np.sum(ws * (cs - mean) ** 2))
        neff = 1 / np.sum(ws ** 2)
        iqr = weighted_midpoint_quantile(cs, ws, 0.75) - weighted_midpoint_quantile(cs, ws, 0.25)
        h = neff ** -0.2 * 0.9 * min(sd, iqr / 1.34)
        kde = KernelDensity(kernel="gaussian", bandwidth=h).fit(c[:, None], sample_weight=w)
        grid = np.linspace(c.min() - 1, c.max() + 1, 23)
        pdf = np.exp(kde.score_samples(grid[:, None]))
        xs = np.exp(grid) if log else grid
        if log:
            pdf = pdf / xs

        def cdf(t):
            return float(np.sum(ws * special.ndtr((t - cs) / h)))

        ps = [0.001, 0.05, 0.3, 0.5, 0.77, 0.99]
        qs = [brentq(lambda t: cdf(t) - p, c.min() - 20 * h, c.max() + 20 * h, xtol=1e-14, rtol=1e-15) for p in ps]
        if log:
            qs = np.exp(qs)
        cases.append({"log": log, "values": numbers(x), "weights": numbers(w), "bandwidth": h,
                      "x": numbers(xs), "pdf": numbers(pdf), "cdf": [cdf(t) for t in grid],
                      "p": ps, "quantile": numbers(qs)})
    return cases


def mixtures():
    from scipy.stats import multivariate_normal
    from sklearn.mixture import GaussianMixture

    rng = np.random.default_rng(8)
    # A fixed three-component mixture in two variables: densities and posteriors.
    props = np.array([0.2, 0.5, 0.3])
    means = np.array([[0.0, 1.0], [3.0, -1.0], [-2.0, 4.0]])
    covs = np.array([[[1.0, 0.3], [0.3, 0.5]], [[2.0, -0.4], [-0.4, 1.0]], [[0.7, 0.0], [0.0, 1.5]]])
    rows = rng.normal(0.5, 2.5, (12, 2))
    gm = GaussianMixture(3, covariance_type="full")
    gm.weights_, gm.means_, gm.covariances_ = props, means, covs
    gm.precisions_cholesky_ = np.array([np.linalg.cholesky(np.linalg.inv(c)) for c in covs])
    pdf = sum(p * multivariate_normal(m, c).pdf(rows) for p, m, c in zip(props, means, covs))
    evaluation = {"proportions": numbers(props), "means": [numbers(m) for m in means],
                  "covariances": [numbers(c) for c in covs], "rows": [numbers(r) for r in rows],
                  "log_density": numbers(gm.score_samples(rows)), "pdf": numbers(pdf),
                  "posterior": [numbers(r) for r in gm.predict_proba(rows)]}
    # A fit on three separated clusters; the peer runs to a tight fixed point.
    x = np.concatenate([rng.multivariate_normal(m, c, s) for m, c, s in zip(means * 2.0, covs, (150, 300, 200))])
    rng.shuffle(x)
    peer = GaussianMixture(3, covariance_type="full", tol=1e-13, reg_covar=0.0, max_iter=10000, random_state=0).fit(x)
    order = np.argsort(peer.means_[:, 0])
    fit = {"rows": [numbers(r) for r in x], "proportions": numbers(peer.weights_[order]),
           "means": [numbers(m) for m in peer.means_[order]],
           "covariances": [numbers(c) for c in peer.covariances_[order]],
           "log_likelihood": float(peer.score(x) * x.shape[0])}
    return {"evaluation": evaluation, "fit": fit}


def box_cox():
    rng = np.random.default_rng(3)
    x = np.exp(rng.normal(1.0, 0.7, 60)) + 0.05
    lambdas = [i / 10 for i in range(-20, 21)]
    skews = [abs(float(stats.skew(stats.boxcox(x, lmbda=lam)))) for lam in lambdas]
    transforms = {str(lam): numbers(stats.boxcox(x, lmbda=lam)) for lam in (-1.3, 0.0, 0.5, 2.0)}
    return {"values": numbers(x), "lambdas": lambdas, "abs_skew": skews,
            "chosen": lambdas[int(np.argmin(skews))], "transforms": transforms}


def declustering():
    import pandas as pd

    rng = np.random.default_rng(21)
    spread = rng.uniform(0, 100, (300, 3))
    cluster = rng.normal([30, 60, 50], 4, (500, 3))
    xyz = np.concatenate([spread, cluster])
    values = np.concatenate([rng.lognormal(0, 0.5, 300), rng.lognormal(1, 0.5, 500)])
    sizes, n_offsets = [3.0, 10.0, 25.0, 60.0], 4
    runs = []
    for size in sizes:
        total = np.zeros(len(xyz))
        for o in range(n_offsets):
            d = (o / n_offsets) * size
            keys = np.floor((xyz - d) / size).astype(np.int64)
            frame = pd.DataFrame(keys, columns=["i", "j", "k"])
            counts = frame.groupby(["i", "j", "k"])["i"].transform("size").to_numpy()
            cells = frame.drop_duplicates().shape[0]
            total += (1.0 / counts) * (len(xyz) / cells) / n_offsets
        runs.append({"size": size, "weights": numbers(total), "mean": float(np.sum(total * values) / np.sum(total))})
    return {"coords": [numbers(p) for p in xyz], "values": numbers(values), "n_offsets": n_offsets, "runs": runs}


def trends():
    rng = np.random.default_rng(17)
    xyz = rng.uniform(-50, 50, (80, 3))
    v = 2 + 0.3 * xyz[:, 0] - 0.1 * xyz[:, 1] + 0.002 * xyz[:, 0] * xyz[:, 2] + rng.normal(0, 0.5, 80)
    basis = np.column_stack([np.ones(80), xyz, xyz ** 2, xyz[:, 0] * xyz[:, 1], xyz[:, 0] * xyz[:, 2],
                             xyz[:, 1] * xyz[:, 2]])
    coeffs = np.linalg.lstsq(basis, v, rcond=None)[0]
    # Kernel trend: transformed coordinates along the anisotropy axes, then a truncated Gaussian
    # Nadaraya-Watson average in numpy.
    az, dip, rake = np.radians([30.0, 20.0, 10.0])
    ratios = (0.5, 0.25)
    a1 = np.array([np.sin(az) * np.cos(dip), np.cos(az) * np.cos(dip), -np.sin(dip)])
    a2 = np.array([np.sin(az) * np.sin(dip) * np.sin(rake) - np.cos(az) * np.cos(rake),
                   np.cos(az) * np.sin(dip) * np.sin(rake) + np.sin(az) * np.cos(rake), np.cos(dip) * np.sin(rake)])
    a3 = np.array([np.sin(az) * np.sin(dip) * np.cos(rake) + np.cos(az) * np.sin(rake),
                   np.cos(az) * np.sin(dip) * np.cos(rake) - np.sin(az) * np.sin(rake), np.cos(dip) * np.cos(rake)])

    def tr(p):
        return np.column_stack([p @ a1, (p @ a2) / ratios[0], (p @ a3) / ratios[1]])

    rows = np.column_stack([v, np.sin(xyz[:, 0] / 20)])
    w = rng.uniform(0.5, 2.0, 80)
    w[3] = 0.0
    t = tr(xyz)

    def smooth(q, h, leave=None):
        d2 = np.sum((t - q) ** 2, axis=1)
        k = np.exp(-0.5 * d2 / h ** 2) * w
        k[d2 > (4 * h) ** 2] = 0
        if leave is not None:
            k[leave] = 0
        return None if k.sum() <= 0 else (k @ rows) / k.sum()

    means = (w @ rows) / w.sum()
    bandwidths = [2.0, 8.0, 20.0, 60.0]
    scores = []
    for h in bandwidths:
        terms = [w[i] * np.sum((rows[i] - (lambda e: means if e is None else e)(smooth(t[i], h, i))) ** 2)
                 for i in range(80)]
        scores.append(float(np.sum(terms) / w.sum()))
    best = bandwidths[int(np.argmin(scores))]
    targets = rng.uniform(-60, 60, (15, 3))
    preds = [smooth(q, best) for q in tr(targets)]
    return {"coords": [numbers(p) for p in xyz], "values": numbers(v), "coeffs": numbers(coeffs),
            "rows": [numbers(r) for r in rows], "weights": numbers(w), "rotation": [30.0, 20.0, 10.0],
            "ratios": list(ratios), "bandwidths": bandwidths, "scores": scores, "chosen": best,
            "targets": [numbers(p) for p in targets],
            "predictions": [None if p is None else numbers(p) for p in preds]}


def signed_eigh(m):
    """Eigenpairs in decreasing order, each vector's first largest-magnitude entry made non-negative."""
    lam, vec = np.linalg.eigh(m)
    order = np.argsort(-lam, kind="stable")
    lam, vec = lam[order], vec[:, order]
    for k in range(vec.shape[1]):
        if vec[np.argmax(np.abs(vec[:, k])), k] < 0:
            vec[:, k] = -vec[:, k]
    return lam, vec


def decorrelation():
    from scipy.spatial import cKDTree
    from sklearn.decomposition import PCA

    rng = np.random.default_rng(23)
    n = 60
    mix = np.array([[1.0, 0.6, 0.2, 0.0], [0.0, 0.8, -0.4, 0.3], [0.0, 0.0, 0.5, 0.9], [0.0, 0.0, 0.0, 0.4]])
    rows = rng.normal(size=(n, 4)) @ mix + np.array([5.0, -2.0, 0.5, 10.0])
    weights = rng.uniform(0.2, 2.0, n)
    skl = PCA().fit(rows)
    w = weights / weights.sum()
    mean = w @ rows
    cov = (rows - mean).T @ ((rows - mean) * w[:, None])
    sd = np.sqrt(np.diag(cov))
    lam_w, vec_w = signed_eigh(cov)
    lam_s, vec_s = signed_eigh(cov / np.outer(sd, sd))

    # MAF over a numpy pair list: whiten, variogram matrix of the pairs at the lag, ordered by gamma.
    xyz = rng.uniform(0, 20, (n, 3))
    lag, tol = 4.0, 1.5
    m0 = rows.mean(axis=0)
    c0 = np.cov(rows.T, bias=True)
    lam, e = signed_eigh(c0)
    whiten = np.diag(1 / np.sqrt(lam)) @ e.T
    z = (rows - m0) @ whiten.T
    pairs = [(i, j) for i, j in sorted(cKDTree(xyz).query_pairs(lag + tol + 1e-9))
             if abs(np.linalg.norm(xyz[i] - xyz[j]) - lag) <= tol]
    diff = np.array([z[i] - z[j] for i, j in pairs])
    gamma = diff.T @ diff / (2 * len(pairs))
    g, v = signed_eigh(gamma)
    g, v = g[::-1], v[:, ::-1]
    return {"rows": [numbers(r) for r in rows], "weights": numbers(weights), "coords": [numbers(p) for p in xyz],
            "sklearn_variance": numbers(skl.explained_variance_ * (n - 1) / n),
            "sklearn_components": [numbers(c) for c in skl.components_],
            "weighted_eigenvalues": numbers(lam_w), "weighted_components": [numbers(c) for c in vec_w.T],
            "standardized_eigenvalues": numbers(lam_s), "standardized_components": [numbers(c) for c in vec_s.T],
            "lag": lag, "tolerance": tol, "pairs": len(pairs), "maf_gammas": numbers(g),
            "maf_forward": [numbers(r) for r in v.T @ whiten]}


def change_of_support():
    from scipy.optimize import brentq

    # Spherical structure (sill 0.7, range 12) over a nugget of 0.3, on a 10 × 8 × 4 block in 4 × 3 × 2 points.
    nugget, sill, a = 0.3, 0.7, 12.0
    size, disc = np.array([10.0, 8.0, 4.0]), (4, 3, 2)
    axes = [(-s / 2) + s / n * (np.arange(n) + 0.5) for s, n in zip(size, disc)]
    pts = np.array([[x, y, z] for x in axes[0] for y in axes[1] for z in axes[2]])
    total = 0.0
    for p in pts:
        for q in pts:
            h = np.linalg.norm(p - q) / a
            total += sill * (1 - 1.5 * h + 0.5 * h ** 3) if h < 1 else 0.0
    cbar = total / len(pts) ** 2 / (nugget + sill)
    phi = np.array([2.0, -1.2, 0.3, -0.1, 0.05])
    target = sum(phi[i] ** 2 * cbar ** i for i in range(1, 5))
    r = brentq(lambda r: sum(phi[i] ** 2 * r ** (2 * i) for i in range(1, 5)) - target, 0, 1, xtol=1e-15)
    tails = []
    for u in [-2.5, -0.3, 0.0, 1.1, 3.0]:
        vals = [integrate.quad(lambda t: hermite_normalised(k, t) * g(t), u, np.inf, epsabs=1e-13, epsrel=1e-13)[0]
                for k in range(6)]
        tails.append({"u": u, "integrals": numbers(vals)})
    return {"nugget": nugget, "sill": sill, "range": a, "size": numbers(size), "discretization": list(disc),
            "block_correlation": cbar, "coefficients": numbers(phi), "r": r, "tails": tails}


def proportion_curve():
    import pandas as pd

    rng = np.random.default_rng(31)
    heights = rng.uniform(-25, 60, 300)
    heights[heights > 40] += 30  # leaves empty slices to bridge
    codes = np.where(rng.uniform(size=300) < 0.3 + heights / 300, 0, rng.integers(1, 3, 300))
    weights = rng.uniform(0, 2, 300)
    size = 7.5
    df = pd.DataFrame({"slice": np.floor(heights / size), "code": codes, "w": weights})
    sums = df.pivot_table(index="slice", columns="code", values="w", aggfunc="sum", fill_value=0.0).sort_index()
    sums = sums.reindex(columns=[0, 1, 2], fill_value=0.0)
    return {"heights": numbers(heights), "codes": [int(c) for c in codes], "weights": numbers(weights),
            "size": size, "elevations": numbers((sums.index.to_numpy() + 0.5) * size),
            "slice_weights": numbers(sums.sum(axis=1)),
            "proportions": [numbers(r) for r in sums.div(sums.sum(axis=1), axis=0).to_numpy()]}


def main():
    write("proportions.json", proportion_curve())
    write("change_of_support.json", change_of_support())
    write("decorrelation.json", decorrelation())
    write("normal.json", {"functions": normal_functions(), "anamorphosis": anamorphosis()})
    write("kernel_density.json", kernel_density())
    write("mixture.json", mixtures())
    write("box_cox.json", box_cox())
    write("declustering.json", declustering())
    write("trends.json", trends())


if __name__ == "__main__":
    main()
