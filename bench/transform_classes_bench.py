"""Transform classes from Python against numpy, scipy and scikit-learn, in one run.

- `NormalScore().fit_transform` of N values against numpy `argsort` + scipy `ndtri` of the rank
  probabilities (no ties, no weights: the peer computes less);
- `KernelDensity.pdf` of P points with C centres against `scipy.stats.gaussian_kde.pdf`;
- `GaussianMixture(components=3).fit` of M rows of 3 variables against sklearn's `GaussianMixture`
  (full covariances, k-means start); iteration counts differ, so the ratio is per fit;
- `PCA().fit_transform` of R rows of 10 variables against sklearn's `PCA` (full SVD solver).

    .venv/bin/python bench/transform_classes_bench.py                  # N = 10^7, P = 10^5, C = 10^4, M = R = 10^6
    .venv/bin/python bench/transform_classes_bench.py --scale 0.1      # smaller
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import median_time  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    import orvanta as ov
    from scipy import special, stats
    from sklearn.decomposition import PCA
    from sklearn.mixture import GaussianMixture

    rng = np.random.default_rng(1)
    n = int(10**7 * args.scale)
    x = rng.lognormal(size=n)

    def peer_scores():
        order = np.argsort(x, kind="stable")
        p = np.empty(n)
        p[order] = (np.arange(n) + 0.5) / n
        return special.ndtri(p)

    ours = median_time(lambda: ov.NormalScore().fit_transform(x), 3)
    peer = median_time(peer_scores, 3)
    print(f"NormalScore n={n}: orvanta {ours:.3f} s, numpy+scipy {peer:.3f} s, ratio {peer / ours:.2f}")

    c, p = int(10**4 * args.scale), int(10**5 * args.scale)
    centres = rng.normal(size=c)
    points = np.linspace(-4, 4, p)
    kd = ov.KernelDensity(bandwidth=0.2).fit(centres)
    kde = stats.gaussian_kde(centres, bw_method=0.2 / np.std(centres, ddof=1))
    ours = median_time(lambda: kd.pdf(points), 3)
    peer = median_time(lambda: kde.pdf(points), 3)
    print(f"KernelDensity.pdf {p} points x {c} centres: orvanta {ours:.3f} s, scipy {peer:.3f} s, "
          f"ratio {peer / ours:.2f}")

    m = int(10**6 * args.scale)
    rows = np.vstack([rng.normal(loc, 1.0, (m // 3, 3)) for loc in (0.0, 4.0, 8.0)])
    ours = median_time(lambda: ov.GaussianMixture(components=3).fit(rows), 1)
    peer = median_time(lambda: GaussianMixture(3, covariance_type="full", random_state=0).fit(rows), 1)
    print(f"GaussianMixture {len(rows)} x 3: orvanta {ours:.3f} s, sklearn {peer:.3f} s, ratio {peer / ours:.2f}")

    r = int(10**6 * args.scale)
    table = rng.normal(size=(r, 10)) @ rng.normal(size=(10, 10))
    ours = median_time(lambda: ov.PCA().fit_transform(table), 3)
    peer = median_time(lambda: PCA(svd_solver="full").fit_transform(table), 3)
    print(f"PCA {r} x 10: orvanta {ours:.3f} s, sklearn {peer:.3f} s, ratio {peer / ours:.2f}")


if __name__ == "__main__":
    main()
