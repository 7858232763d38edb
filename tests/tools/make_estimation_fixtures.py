"""Golden fixtures for the estimation engine tests, computed with independent libraries.

Writes into tests/data/estimation/:
- kriging_samples.csv: conditioning samples (x, y, z, value);
- kriging_targets.csv: per target, global-neighbourhood ordinary and universal (linear drift) kriging
  estimates and variances from pykrige and from gstools, for a nugget + spherical variogram;
- search_samples.csv, search_neighbours.csv: samples and, per target, every sample within the
  anisotropic search ellipsoid, found with scipy's cKDTree on the transformed coordinates, refiltered
  with d^2 <= r^2 and sorted by (distance, index). Targets with a sample within 1e-9 of the radius
  are flagged, since rounding may put such a sample on either side.

Run: .venv/bin/python tests/tools/make_estimation_fixtures.py
"""

from pathlib import Path

import gstools as gs
import numpy as np
from pykrige.ok3d import OrdinaryKriging3D
from pykrige.uk3d import UniversalKriging3D
from scipy.spatial import cKDTree

OUT = Path(__file__).resolve().parents[1] / "data" / "estimation"
NUGGET, PSILL, RANGE = 0.1, 0.9, 40.0


def write(path, header, rows):
    with open(path, "w") as f:
        f.write(",".join(header) + "\n")
        for row in rows:
            f.write(",".join(repr(float(v)) if not isinstance(v, str) else v for v in row) + "\n")


def kriging_fixtures(rng):
    n = 60
    x, y = rng.uniform(0, 100, n), rng.uniform(0, 100, n)
    z = rng.uniform(0, 10, n)
    v = np.sin(x / 15) + 0.02 * y + 0.05 * z + rng.normal(0, 0.2, n)
    write(OUT / "kriging_samples.csv", ["x", "y", "z", "value"], zip(x, y, z, v))
    tx, ty = rng.uniform(-10, 110, 30), rng.uniform(-10, 110, 30)
    tz = rng.uniform(0, 10, 30)

    params = {"psill": PSILL, "range": RANGE, "nugget": NUGGET}
    ok = OrdinaryKriging3D(x, y, z, v, variogram_model="spherical", variogram_parameters=params)
    ok_e, ok_v = ok.execute("points", tx, ty, tz, backend="vectorized")
    uk = UniversalKriging3D(x, y, z, v, variogram_model="spherical", variogram_parameters=params,
                            drift_terms=["regional_linear"])
    uk_e, uk_v = uk.execute("points", tx, ty, tz, backend="vectorized")

    model = gs.Spherical(dim=3, var=PSILL, len_scale=RANGE, nugget=NUGGET)
    gok = gs.krige.Ordinary(model, cond_pos=[x, y, z], cond_val=v, exact=True)
    gok_e, gok_v = gok([tx, ty, tz], mesh_type="unstructured", return_var=True)
    guk = gs.krige.Universal(model, cond_pos=[x, y, z], cond_val=v, drift_functions="linear", exact=True)
    guk_e, guk_v = guk([tx, ty, tz], mesh_type="unstructured", return_var=True)

    write(OUT / "kriging_targets.csv",
          ["x", "y", "z", "pykrige_ok", "pykrige_ok_var", "pykrige_uk", "pykrige_uk_var", "gstools_ok",
           "gstools_ok_var", "gstools_uk", "gstools_uk_var"],
          zip(tx, ty, tz, ok_e, ok_v, uk_e, uk_v, gok_e, gok_v, guk_e, guk_v))


def scaled_rotation(azimuth, dip, rake, major, semi, minor):
    a, b, g = np.radians([azimuth, dip, rake])
    a1 = [np.sin(a) * np.cos(b), np.cos(a) * np.cos(b), -np.sin(b)]
    a2 = [-np.cos(a) * np.cos(g) + np.sin(a) * np.sin(b) * np.sin(g),
          np.sin(a) * np.cos(g) + np.cos(a) * np.sin(b) * np.sin(g), np.cos(b) * np.sin(g)]
    a3 = [np.cos(a) * np.sin(g) + np.sin(a) * np.sin(b) * np.cos(g),
          -np.sin(a) * np.sin(g) + np.cos(a) * np.sin(b) * np.cos(g), np.cos(b) * np.cos(g)]
    return np.array([np.array(a1) / major, np.array(a2) / semi, np.array(a3) / minor])


def search_fixtures(rng):
    n, radius = 800, 35.0
    pts = np.column_stack([rng.uniform(0, 100, n), rng.uniform(0, 100, n), rng.uniform(0, 20, n)])
    pts = np.round(pts, 1)  # ties in distance are common on a lattice of tenths
    write(OUT / "search_samples.csv", ["x", "y", "z"], pts)
    m = scaled_rotation(30, 15, 10, 1.0, 0.5, 0.25)
    frame = (pts - pts[0]) @ m.T
    tree = cKDTree(frame)
    rows = []
    for t in np.column_stack([rng.uniform(-20, 120, 40), rng.uniform(-20, 120, 40), rng.uniform(-5, 25, 40)]):
        ft = (t - pts[0]) @ m.T
        cand = tree.query_ball_point(ft, radius * (1 + 1e-6))
        d2 = ((frame[cand] - ft) ** 2).sum(axis=1)
        near_edge = bool(np.any(np.abs(np.sqrt(d2) - radius) < 1e-9 * radius))
        keep = sorted((float(d), i) for d, i in zip(d2, cand) if d <= radius * radius)
        rows.append([*map(repr, map(float, t)), "1" if near_edge else "0", " ".join(str(i) for _, i in keep)])
    with open(OUT / "search_neighbours.csv", "w") as f:
        f.write("x,y,z,near_edge,neighbours\n")
        for r in rows:
            f.write(",".join(r) + "\n")


if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20261214)
    kriging_fixtures(rng)
    search_fixtures(rng)
