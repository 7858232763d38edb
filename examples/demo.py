"""The main orvanta workflow, as far as it is built."""
import orvanta

print("orvanta", orvanta.__version__)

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
