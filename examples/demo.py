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
