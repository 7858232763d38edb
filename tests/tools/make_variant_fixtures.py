"""Golden fixtures for the kriging variants, computed with independent libraries.

Writes into tests/data/estimation/:
- variant_samples.csv: samples (x, y, z, value, variable, gaussian);
- variant_indicator.csv: per target, the raw ordinary indicator kriging values of three thresholds from
  pykrige (global neighbourhood, shared spherical variogram) and the simple ones from a numpy solve;
- variant_cokriging.csv: per target, ordinary and simple cokriging estimates and variances of variable 0
  under a two-variable linear model of coregionalization, from numpy solves;
- variant_gaussian.csv: per target, gstools simple kriging (mean 0) of the Gaussian values;
- variant_hermite.csv: per target, disjunctive-kriging factors 0..6 from numpy solves of the
  correlogram powers with numpy's hermite_e polynomials;
- variant_summary.csv: a multiple-indicator distribution (Global classes, a hyperbolic upper tail)
  summarised by numpy and scipy's quad;
- field_points.csv: per point of a cloud, the principal axes of its 8 nearest points (scipy's cKDTree,
  numpy's eigh): major axis, second axis and ratios;
- field_grid.csv: per cell of a 6 x 5 x 4 grid, the least-change axes of the structure tensor of
  numpy's gradient over a one-cell window (eigh): major axis, second axis and ratios;
- field_srf.csv: a gstools random field (exponential, ranges 40 and 8, major axis 60 degrees east of
  north) at scattered points, whose rotation the local variogram fits recover.

Run: .venv/bin/python tests/tools/make_variant_fixtures.py
"""

from math import factorial, sqrt
from pathlib import Path

import gstools as gs
import numpy as np
from numpy.polynomial import hermite_e
from pykrige.ok3d import OrdinaryKriging3D
from scipy.integrate import quad
from scipy.spatial import cKDTree

OUT = Path(__file__).resolve().parents[1] / "data" / "estimation"
NUGGET, PSILL, RANGE = 0.1, 0.9, 40.0
THRESHOLDS = [0.0, 0.5, 1.0]


def write(path, header, rows):
    with open(path, "w") as f:
        f.write(",".join(header) + "\n")
        for row in rows:
            f.write(",".join(repr(float(v)) for v in row) + "\n")


def spherical_cov(h, nugget=NUGGET, psill=PSILL, rng_=RANGE):
    h = np.asarray(h, dtype=float)
    s = np.where(h < rng_, 1.5 * h / rng_ - 0.5 * (h / rng_) ** 3, 1.0)
    return np.where(h == 0, nugget + psill, psill * (1 - s))


def dist(a, b):
    return np.sqrt(((a[:, None, :] - b[None, :, :]) ** 2).sum(-1))


def main():
    rng = np.random.default_rng(20261220)
    n = 40
    pts = np.column_stack([rng.uniform(0, 100, n), rng.uniform(0, 100, n), rng.uniform(0, 10, n)])
    value = np.sin(pts[:, 0] / 15) + 0.01 * pts[:, 1] + rng.normal(0, 0.3, n)
    variable = (np.arange(n) % 3 == 0).astype(float)  # every third sample is of variable 1
    gaussian = rng.normal(0, 1, n)
    write(OUT / "variant_samples.csv", ["x", "y", "z", "value", "variable", "gaussian"],
          np.column_stack([pts, value, variable, gaussian]))
    targets = np.column_stack([rng.uniform(0, 100, 12), rng.uniform(0, 100, 12), rng.uniform(0, 10, 12)])

    # Indicators: pykrige's ordinary kriging of each indicator, numpy's simple kriging about p.
    params = {"psill": PSILL, "range": RANGE, "nugget": NUGGET}
    c = spherical_cov(dist(pts, pts))
    c0 = spherical_cov(dist(pts, targets))
    w_simple = np.linalg.solve(c, c0)
    rows = []
    cols = []
    for t in THRESHOLDS:
        ind = (value <= t).astype(float)
        ok = OrdinaryKriging3D(pts[:, 0], pts[:, 1], pts[:, 2], ind, variogram_model="spherical",
                               variogram_parameters=params)
        est, _ = ok.execute("points", targets[:, 0], targets[:, 1], targets[:, 2], backend="vectorized")
        p = ind.mean()
        cols.append(np.asarray(est))
        cols.append(p + w_simple.T @ (ind - p))
    for k in range(len(targets)):
        rows.append(list(targets[k]) + [col[k] for col in cols])
    write(OUT / "variant_indicator.csv",
          ["x", "y", "z"] + [f"{kind}{j}" for j in range(3) for kind in ("ordinary", "simple")], rows)

    # Cokriging of variable 0 under nugget N and one spherical structure with sills S.
    nug = np.array([[0.1, 0.02], [0.02, 0.2]])
    sill = np.array([[0.9, 0.5], [0.5, 0.8]])
    means = np.array([0.3, -0.2])
    var = variable.astype(int)

    def cross(a_pts, a_var, b_pts, b_var):
        h = dist(a_pts, b_pts)
        s = np.where(h < RANGE, 1.5 * h / RANGE - 0.5 * (h / RANGE) ** 3, 1.0)
        return np.where(h == 0, nug[a_var][:, b_var], 0.0) + sill[a_var][:, b_var] * (1 - s)

    a = cross(pts, var, pts, var)
    rows = []
    for t in targets:
        b = cross(pts, var, t[None, :], np.array([0]))[:, 0]
        c_tt = nug[0, 0] + sill[0, 0]
        big = np.zeros((n + 2, n + 2))
        big[:n, :n] = a
        for i in range(n):
            big[i, n + var[i]] = big[n + var[i], i] = 1
        rhs = np.concatenate([b, [1.0, 0.0]])
        y = np.linalg.solve(big, rhs)
        ok_e = y[:n] @ value
        ok_v = c_tt - y[:n] @ b - y[n]
        w = np.linalg.solve(a, b)
        sk_e = means[0] + w @ (value - means[var])
        sk_v = c_tt - w @ b
        rows.append(list(t) + [ok_e, ok_v, sk_e, sk_v])
    write(OUT / "variant_cokriging.csv", ["x", "y", "z", "ordinary", "ordinary_var", "simple", "simple_var"], rows)

    # Simple kriging about 0 of the Gaussian values.
    model = gs.Spherical(dim=3, var=PSILL, len_scale=RANGE, nugget=NUGGET)
    sk = gs.krige.Simple(model, cond_pos=[pts[:, 0], pts[:, 1], pts[:, 2]], cond_val=gaussian, mean=0, exact=True)
    est, kvar = sk([targets[:, 0], targets[:, 1], targets[:, 2]], mesh_type="unstructured", return_var=True)
    write(OUT / "variant_gaussian.csv", ["x", "y", "z", "mean", "variance"],
          np.column_stack([targets, est, kvar]))

    # Disjunctive-kriging factors: H_k(y) = (-1)^k He_k(y) / sqrt(k!).
    order = 6
    sub = pts[:15]
    r = spherical_cov(dist(sub, sub)) / (NUGGET + PSILL)
    h = np.array([[(-1) ** k * hermite_e.hermeval(g, [0] * k + [1]) / sqrt(factorial(k)) for k in range(order + 1)]
                  for g in gaussian[:15]])
    rows = []
    for t in targets:
        r0 = spherical_cov(dist(sub, t[None, :]))[:, 0] / (NUGGET + PSILL)
        f = [1.0] + [np.linalg.solve(r ** k, r0 ** k) @ h[:, k] for k in range(1, order + 1)]
        rows.append(list(t) + f)
    write(OUT / "variant_hermite.csv", ["x", "y", "z"] + [f"f{k}" for k in range(order + 1)], rows)

    # A multiple-indicator distribution: thresholds (1, 2, 4), corrected cdf (0.2, 0.5, 0.9), Global classes
    # over equally weighted data, a hyperbolic upper tail of exponent 1.5 on [4, upper].
    data = np.array([0.3, 0.8, 1.2, 1.5, 1.9, 2.5, 3.0, 3.8, 5.0, 9.0])
    t = [1.0, 2.0, 4.0]
    cdf = [0.2, 0.5, 0.9]
    lower, upper = 0.3, 9.0
    masses = [cdf[0], cdf[1] - cdf[0], cdf[2] - cdf[1], 1 - cdf[2]]
    bounds = [lower] + t + [upper]
    w_exp = 1.5

    def tail_density(z):
        a, b = bounds[3], bounds[4]
        return w_exp * a ** w_exp * z ** (-w_exp - 1) / (1 - (a / b) ** w_exp)

    def moments(cut):
        p, m, s = 0.0, 0.0, 0.0
        for k in range(3):
            inside = data[(data > bounds[k]) & (data <= bounds[k + 1])] if k else data[data <= bounds[1]]
            above = inside[inside > cut]
            p += masses[k] * len(above) / len(inside)
            m += masses[k] * above.sum() / len(inside)
            s += masses[k] * (above ** 2).sum() / len(inside)
        lo = max(cut, bounds[3])
        if lo < upper:
            p += masses[3] * quad(tail_density, lo, upper)[0]
            m += masses[3] * quad(lambda z: z * tail_density(z), lo, upper)[0]
            s += masses[3] * quad(lambda z: z * z * tail_density(z), lo, upper)[0]
        return p, m, s

    rows = []
    for cut in [-1.0, 1.5, 3.0, 6.0]:
        p_all, mean, second = moments(-np.inf)
        p, m, _ = moments(cut)
        rows.append([cut, mean, second - mean ** 2, p, m / p])
    write(OUT / "variant_summary.csv", ["cutoff", "mean", "variance", "probability_above", "mean_above"], rows)


    fields(rng)


def fields(rng):
    n, k = 60, 8
    pts = np.column_stack([rng.uniform(0, 100, n), rng.uniform(0, 30, n), rng.uniform(0, 5, n)])
    _, nearest = cKDTree(pts).query(pts, k=k)
    rows = []
    for i in range(n):
        q = pts[nearest[i]]
        d = q - q.mean(axis=0)
        lam, vec = np.linalg.eigh(d.T @ d)  # ascending
        ratios = np.clip(np.sqrt(np.maximum(lam[1::-1], 0) / lam[2]), 0.05, 1)
        rows.append(list(pts[i]) + list(vec[:, 2]) + list(vec[:, 1]) + list(ratios))
    write(OUT / "field_points.csv", ["x", "y", "z", "mx", "my", "mz", "sx", "sy", "sz", "semi", "minor"], rows)

    shape, h = (6, 5, 4), (2.0, 3.0, 1.5)
    i, j, kk = np.meshgrid(*[np.arange(c) for c in shape], indexing="ij")
    v = np.sin(0.5 * i + 0.3 * j) + 0.2 * kk ** 2 + 0.1 * rng.normal(size=shape)
    g = np.stack(np.gradient(v, *h), axis=-1)  # central inside, one-sided at the faces
    outer = g[..., :, None] * g[..., None, :]
    rows = []
    for kz in range(shape[2]):
        for jy in range(shape[1]):
            for ix in range(shape[0]):
                win = outer[max(ix - 1, 0):ix + 2, max(jy - 1, 0):jy + 2, max(kz - 1, 0):kz + 2]
                t = win.reshape(-1, 3, 3).sum(axis=0)
                lam, vec = np.linalg.eigh(t)
                semi = np.clip(np.sqrt(max(lam[0], 0) / lam[1]), 0.05, 1)
                minor = np.clip(np.sqrt(max(lam[0], 0) / lam[2]), 0.05, 1)
                rows.append([ix, jy, kz, v[ix, jy, kz]] + list(vec[:, 0]) + list(vec[:, 1]) + [semi, minor])
    write(OUT / "field_grid.csv", ["i", "j", "k", "value", "mx", "my", "mz", "sx", "sy", "sz", "semi", "minor"],
          rows)


    # gstools turns the main axis counterclockwise from x: 30 degrees is azimuth 60.
    model = gs.Exponential(dim=2, var=1.0, len_scale=[40.0, 8.0], angles=np.radians(30.0))
    xy = rng.uniform(0, 200, (1500, 2))
    value = gs.SRF(model, seed=20261214)((xy[:, 0], xy[:, 1]), mesh_type="unstructured")
    write(OUT / "field_srf.csv", ["x", "y", "value"], np.column_stack([xy, value]))


if __name__ == "__main__":
    main()
