"""Ordinary kriging of a 1,000,000-block model from Python.

Prints the predict time, an upper bound of the Python layer's share (the time of the same call when
every target's search comes back empty, which leaves argument reading, target extraction and result
building), and how far another Python thread got while predict ran.
"""
import threading
import time

import numpy as np

import orvanta

rng = np.random.default_rng(0)
samples = rng.uniform(0, 1000, (50000, 3))
values = rng.lognormal(0, 0.5, len(samples))
variogram = orvanta.Variogram([orvanta.Structure("spherical", 1.0, 150.0)], nugget=0.1)
blocks = orvanta.BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (100, 100, 100))


def timed(estimator):
    start = time.perf_counter()
    estimates = estimator.predict(blocks)
    return time.perf_counter() - start, estimates


full = orvanta._Estimator("ordinary", orvanta.Search(60, max_samples=16), variogram).fit(samples, values)
empty = orvanta._Estimator("ordinary", orvanta.Search(1e-6, max_samples=16), variogram).fit(samples, values)

ticks = 0
done = threading.Event()


def count():
    global ticks
    while not done.is_set():
        ticks += 1


counter = threading.Thread(target=count)
counter.start()
t_full, estimates = timed(full)
done.set()
counter.join()
t_empty, _ = timed(empty)
print(f"predict of {len(estimates)} blocks: {t_full:.2f} s, {np.isfinite(estimates).mean():.1%} estimated")
print(f"Python layer and empty searches: {t_empty:.3f} s = {t_empty / t_full:.1%} of the full call")
print(f"another Python thread counted to {ticks} meanwhile")
