"""The sparse Gaussian-process bound and its gradient against a dense numpy evaluation of the same formulas.

Ours (bench/gp_bound_bench.cpp, built by `./dev bench`): the collapsed bound without and with its gradient
at fixed hyper-parameters on `--n` value observations and `--m` inducing points, Matern 2.5 shape, on one
thread and on every thread (it also reports whether both runs gave identical bits). numpy: the same bound
and gradient with whole m x n matrices in memory (BLAS on one thread and on every thread). The script
checks that both give the same bound (1e-8 relative) at the same point before it prints the times.

    .venv/bin/python bench/gp_bound_peers.py                  # n = 5,000, m = 256
    .venv/bin/python bench/gp_bound_peers.py --n 2000 --m 128
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np
from scipy.linalg import solve_triangular
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads, engine_program, median_time  # noqa: E402

ALPHA = np.array([0.8191725133961645, 0.6710436067037893, 0.5497004779019703])
THETA = np.array([0.0, np.log(40.0), np.log(30.0), np.log(20.0), np.log(0.01)])
LN2PI = 1.8378770664093453
# Axes of the anisotropy at zero angles: the first along north (y), the second along east (x), then z.
AXES = [1, 0, 2]
K = 3.0 * np.sqrt(5.0)  # Matern 2.5 at unit range: the scaled distance r enters as t = 3 sqrt(5) r


def recurrence(count, offset):
    t = (np.arange(count, dtype=np.float64) + offset)[:, None] * ALPHA
    return 100.0 * (t - np.floor(t))


def problem(n, m):
    x = recurrence(n, 1)
    y = np.sin(x[:, 0] / 9) + np.cos(x[:, 1] / 13) + (x[:, 2] - 50) / 40
    return recurrence(m, 7919), x, y


def covariance(u, sig2):
    """sigma^2 rho(r) and, per axis a, d/d ln l_a = -sigma^2 q(r) u_a^2 (u already scaled)."""
    t = K * np.sqrt((u * u).sum(-1))
    e = np.exp(-t)
    value = sig2 * (1.0 + t + t * t / 3.0) * e
    minus_q = K * K / 3.0 * (1.0 + t) * e
    return value, sig2 * minus_q[..., None] * u * u


def bound(z, x, y, theta, with_gradient):
    sig2, tau2, ell = np.exp(theta[0]), np.exp(theta[4]), np.exp(theta[1:4])
    n, m = len(x), len(z)
    z, x = z[:, AXES], x[:, AXES]
    kzz, dzz = covariance((z[:, None, :] - z[None, :, :]) / ell, sig2)
    np.fill_diagonal(kzz, sig2)
    for eps in (1e-10, 1e-8, 1e-6, 1e-4):
        kt = kzz + sig2 * eps * np.eye(m)
        try:
            lz = np.linalg.cholesky(kt)
            break
        except np.linalg.LinAlgError:
            continue
    else:
        raise np.linalg.LinAlgError("inducing covariance")
    kzx, dzx = covariance((z[:, None, :] - x[None, :, :]) / ell, sig2)
    lam = np.full(n, tau2)
    sl = np.sqrt(lam)
    aw = solve_triangular(lz, kzx / sl, lower=True)
    yt = y / sl
    b = np.eye(m) + aw @ aw.T
    c = aw @ yt
    lb = np.linalg.cholesky(b)
    v = solve_triangular(lb, c, lower=True)
    w = solve_triangular(lb, v, lower=True, trans="T")
    logdet = 2.0 * np.log(np.diag(lb)).sum()
    s_t = (sig2 / lam).sum() - (aw * aw).sum()
    f = -0.5 * ((yt * yt).sum() + n * LN2PI + np.log(lam).sum() + logdet - v @ v) - 0.5 * s_t
    if not with_gradient:
        return f, None
    binv = solve_triangular(lb, solve_triangular(lb, np.eye(m), lower=True), lower=True, trans="T")
    cm = np.eye(m) - 0.5 * (np.outer(w, w) + b + binv)
    lzinv = solve_triangular(lz, np.eye(m), lower=True)
    gzz = lzinv.T @ cm @ lzinv
    baw = binv @ aw
    r = yt - w @ aw
    adj = solve_triangular(lz, np.outer(w, r) + aw - baw, lower=True, trans="T") / sl
    g = np.empty(5)
    g[0] = (gzz * kt).sum() + (adj * kzx).sum() - 0.5 * (sig2 / lam).sum()
    g[1:4] = np.einsum("ik,ika->a", gzz, dzz) + np.einsum("ij,ija->a", adj, dzx)
    g[4] = 0.5 * (sig2 / lam + (aw * baw).sum(0) + r * r - 1.0 - (aw * aw).sum(0)).sum()
    return f, g


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", type=int, default=5000)
    p.add_argument("--m", type=int, default=256)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    out = subprocess.run([str(engine_program("gp_bound_bench")), str(a.n), str(a.m), str(a.repeat)],
                         capture_output=True, text=True, check=True).stdout
    ours = json.loads(out)
    z, x, y = problem(a.n, a.m)
    f, g = bound(z, x, y, THETA, True)
    rel = abs(f - ours["bound"]) / abs(f)
    grel = np.abs(g - np.array(ours["gradient"])).max() / np.abs(g).max()
    print(f"bound {ours['bound']:.12g} (numpy {f:.12g}, relative difference {rel:.1e}); "
          f"gradient largest relative difference {grel:.1e}; "
          f"identical on 1 and {ours['threads']} threads: {ours['identical_across_threads']}")
    if not rel <= 1e-8:
        sys.exit("the bounds differ by more than 1e-8 relative")
    threads = all_threads()
    for what, flag in (("bound", False), ("bound+gradient", True)):
        key = "bound" if not flag else "gradient"
        for t_ours, label in ((1, "1"), (threads, "all")):
            with threadpool_limits(t_ours):
                peer = median_time(lambda: bound(z, x, y, THETA, flag), a.repeat)
            mine = ours[f"seconds_{key}_{label}"]
            print(f"{what} n={a.n} m={a.m}, {t_ours} thread(s): ours {mine:.4f} s, numpy {peer:.4f} s, "
                  f"ratio ours/numpy {mine / peer:.2f}")


if __name__ == "__main__":
    main()
