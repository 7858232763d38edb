"""The main orvanta workflow, as far as it is built."""
import orvanta

print("orvanta", orvanta.__version__)

# --- Estimation: kriging a rotated block model from drill-hole samples --------------------------
import numpy as np

rng = np.random.default_rng(42)

# Samples every 2 m down 24 inclined holes (plain points, one hole id per sample).
collars = rng.uniform([0, 0, 100], [400, 300, 100], (24, 3))
points, holes = [], []
for h, collar in enumerate(collars):
    azimuth, dip = np.radians(rng.uniform(0, 360)), np.radians(rng.uniform(55, 80))
    direction = np.array([np.sin(azimuth) * np.cos(dip), np.cos(azimuth) * np.cos(dip), -np.sin(dip)])
    depth = np.arange(1.0, 120.0, 2.0)
    points.append(collar + depth[:, None] * direction)
    holes += [f"DH{h:02d}"] * len(depth)
points = np.vstack(points)
trend = np.sin(points[:, 0] / 90.0) + 0.5 * np.cos(points[:, 1] / 60.0)
grade = np.exp(0.6 * trend + 0.25 * rng.normal(size=len(points)))
print(f"{len(points)} samples in {len(collars)} holes, mean grade {grade.mean():.3f}")

# An experimental variogram on 4 m lags and a spherical model fitted to it by least squares.
sub = rng.choice(len(points), min(1200, len(points)), replace=False)
d = np.linalg.norm(points[sub, None, :] - points[None, sub, :], axis=2)
g = 0.5 * (grade[sub, None] - grade[None, sub]) ** 2
lags = np.arange(2.0, 160.0, 4.0)
gamma = np.array([g[(d > lo - 2) & (d <= lo + 2)].mean() for lo in lags])


def spherical(h, nugget, sill, rng_):
    r = np.minimum(h / rng_, 1.0)
    return nugget + sill * (1.5 * r - 0.5 * r**3)


best = min(
    ((n, s, a) for n in np.linspace(0, gamma.max(), 21) for s in np.linspace(0.01, 1.5 * gamma.max(), 31)
     for a in np.arange(20.0, 400.0, 10.0)),
    key=lambda p: np.sum((spherical(lags, *p) - gamma) ** 2),
)
variogram = orvanta.Variogram([orvanta.Structure("spherical", best[1], best[2])], nugget=best[0])
print(f"fitted variogram: nugget {best[0]:.4f}, sill {best[1]:.4f}, range {best[2]:.0f} m")

# Octant search with two passes: a tight one, then the same ellipsoid doubled.
search = orvanta.Search(ranges=(150, 100, 40), rotation=(30, 0, 0), octant=True, max_samples=24, min_samples=4)
passes = orvanta.Search.passes(search, (1, 2), max_samples=(24, 32))
print("passes:", *passes, sep="\n  ")

# A block model of 10 x 10 x 5 m blocks rotated 30 degrees about the vertical.
nx, ny, nz = 40, 30, 20
i, j, k = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
local = np.column_stack([(i.ravel() + 0.5) * 10, (j.ravel() + 0.5) * 10, (k.ravel() + 0.5) * 5])
angle = np.radians(30)
turn = np.array([[np.cos(angle), -np.sin(angle), 0], [np.sin(angle), np.cos(angle), 0], [0, 0, 1]])
centres = local @ turn.T + np.array([60.0, -120.0, -20.0])

kriging = orvanta._Estimator("ordinary", passes, variogram).fit(points, grade, holes=np.array(holes))
if hasattr(orvanta, "Table"):
    table = kriging.predict(centres, diagnostics=True)
    print(table)
    estimates = np.asarray(table["value"])
    filled = np.asarray(table["pass"])
    print(f"pass 1 filled {np.sum(filled == 1)} blocks, pass 2 {np.sum(filled == 2)}")
else:
    estimates, variances = kriging.predict(centres, return_variance=True)
print(f"{np.isfinite(estimates).sum()} of {len(centres)} blocks estimated, mean {np.nanmean(estimates):.3f}")

# Leave-one-out cross-validation at the samples.
cv, cv_var = kriging.cross_validate()
ok = np.isfinite(cv)
error = cv[ok] - grade[ok]
print(f"cross-validation: {ok.sum()} samples, mean error {error.mean():+.4f}, "
      f"RMSE {np.sqrt(np.mean(error**2)):.4f}, correlation {np.corrcoef(cv[ok], grade[ok])[0, 1]:.3f}, "
      f"mean standardised squared error {np.mean(error**2 / cv_var[ok]):.3f}")
