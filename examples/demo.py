"""The main orvanta workflow, as far as it is built."""
import orvanta

print("orvanta", orvanta.__version__)

# ---- Point sets and block models from a pandas DataFrame ----
import numpy as np
import pandas as pd
import pyarrow as pa

from orvanta._units import UnitArray

rng = np.random.default_rng(0)
samples = pd.DataFrame(
    {
        "X": rng.uniform(300000, 300500, 50),
        "Y": rng.uniform(6300000, 6300500, 50),
        "Z": rng.uniform(0, 100, 50),
        "au": rng.lognormal(0, 1, 50),
        "rock": rng.choice(["andesite", "diorite"], 50),
    }
)
orvanta.set_units(columns={"au": "g/t"}, length="m")
points = orvanta.PointSet.from_table(pa.table(samples), z="Z", crs="EPSG:32719")
print(points)
print("bounds", points.bounds, "units", points.units)

blocks = orvanta.BlockModel.from_extents(points, size=["25 m", "25 m", "10 m"], snap=True)
print(blocks)
rows = blocks.row_at(points)
grade = np.full(len(blocks), np.nan)
for row, value in zip(rows, samples["au"]):
    grade[row] = value if np.isnan(grade[row]) else max(grade[row], value)
blocks = blocks.with_column("au_max", UnitArray(grade, "g/t"))
coarse = blocks.regularize(orvanta.BlockModel(blocks.origin, [50, 50, 20], [6, 6, 6], crs="EPSG:32719", length_unit="m"))
print(coarse)
print(pa.table(points).schema.field("au").metadata)

# ---- Variography: an experimental variogram by direction and a fitted nested model ----
import numpy as np

rng = np.random.default_rng(7)
xy = rng.uniform(0.0, 500.0, (600, 2))
grade = np.sin(xy[:, 0] / 60.0) + 0.5 * np.cos((xy[:, 0] + xy[:, 1]) / 90.0) + 0.2 * rng.normal(size=600)
experimental = orvanta.experimental_variogram(xy, grade, 15.0, 250.0, azimuth=45.0, tolerance=30.0)
print(experimental)
model = experimental.fit("gaussian", nugget=(0.0, 1.0))
print("fitted:", model)
for lag, gamma, fitted in zip(experimental.lags[:5], experimental.gammas[:5], model.gamma(experimental.lags[:5])):
    print(f"  lag {lag:6.1f}  experimental {gamma:.3f}  model {fitted:.3f}")
directions = [(azimuth, 0.0) for azimuth in (0.0, 45.0, 90.0, 135.0)]
by_direction = [orvanta.experimental_variogram(xy, grade, 15.0, 250.0, azimuth=a, tolerance=22.5) for a, _ in directions]
print("anisotropic:", orvanta.Variogram.fit_directional(by_direction, directions, "gaussian"))

# --- Estimation: kriging a rotated block model from drill-hole samples --------------------------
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

# The nugget from the downhole variogram, then a spherical model fitted to the all-pairs variogram.
nugget = orvanta.experimental_variogram(points, grade, 2.0, 12.0, holes=np.array(holes)).nugget()
experimental = orvanta.experimental_variogram(points, grade, 8.0, 200.0)
variogram = experimental.fit("spherical", nugget=nugget, ranges=[(20.0, 250.0)])
print("fitted variogram:", variogram)

# Octant search with two passes: a tight one, then the same ellipsoid doubled.
search = orvanta.Search(ranges=(80, 60, 25), rotation=(30, 0, 0), octant=True, max_samples=24, min_samples=8)
passes = orvanta.Search.passes(search, (1, 2), max_samples=(24, 32))
print("passes:", *passes, sep="\n  ")

# A block model of 10 x 10 x 5 m blocks rotated 30 degrees about the vertical.
blocks = orvanta.BlockModel((-48.0, 120.0, 0.0), (10.0, 10.0, 5.0), (40, 30, 20), rotation=(30.0, 0.0, 0.0))
print(blocks)

kriging = orvanta._Estimator("ordinary", passes, variogram).fit(points, grade, holes=np.array(holes))
if hasattr(orvanta, "Table"):
    table = kriging.predict(blocks, diagnostics=True)
    print(table)
    estimates = np.asarray(table["value"])
    filled = np.asarray(table["pass"])
    print(f"pass 1 filled {np.sum(filled == 1)} blocks, pass 2 {np.sum(filled == 2)}")
else:
    estimates, variances = kriging.predict(blocks, return_variance=True)
print(f"{np.isfinite(estimates).sum()} of {len(estimates)} blocks estimated, mean {np.nanmean(estimates):.3f}")
blocks = blocks.with_column("grade", estimates)

# Leave-one-out cross-validation at the samples.
cv, cv_var = kriging.cross_validate()
ok = np.isfinite(cv)
error = cv[ok] - grade[ok]
print(f"cross-validation: {ok.sum()} samples, mean error {error.mean():+.4f}, "
      f"RMSE {np.sqrt(np.mean(error**2)):.4f}, correlation {np.corrcoef(cv[ok], grade[ok])[0, 1]:.3f}, "
      f"mean standardised squared error {np.mean(error**2 / cv_var[ok]):.3f}")

# ---- Simulation: 50 sequential Gaussian realizations of the block model and their grade-tonnage curve ----
# The simulator works on normal scores: the fitted variogram scaled to a unit sill.
sgs = orvanta.SGS(variogram.standardized(), orvanta.Search(150.0, max_samples=16))
sgs.fit(points, grade, holes=np.array(holes))
simulated = sgs.simulate(blocks, n=50, seed=1, cutoffs=[1.0], grade_tonnage_cutoffs=[0.5, 1.0, 1.5, 2.0],
                         density=2.7)
print(simulated)
print(f"E-type mean {np.mean(simulated.mean):.3f} against kriged {np.nanmean(estimates):.3f}; "
      f"P(grade >= 1) above 0.5 in {np.sum(simulated.probability_above[:, 0] > 0.5)} blocks")
curve = pa.table(simulated.grade_tonnage(probabilities=[0.1, 0.5, 0.9])).to_pandas()
print("grade-tonnage (P10, P50, P90 of the 50 realizations):")
print(curve.drop(columns="category").to_string(index=False, float_format=lambda x: f"{x:,.3f}"))
