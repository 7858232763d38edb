"""Writes the seed corpus of the JSON record targets from the Python classes' own `to_json` output.

Run with the built package importable: `.venv/bin/python fuzz/make_seed_corpus.py`. The seeds of the
engine-only records, the Arrow producers, units and coordinate systems are small hand-written files.
"""
import hashlib
import pathlib

import numpy as np

import orvanta as ov

root = pathlib.Path(__file__).resolve().parent / "corpus"


def write(target, text):
    folder = root / target
    folder.mkdir(parents=True, exist_ok=True)
    data = text.encode()
    (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


structures = [
    ov.Structure("spherical", 2.0, 100.0),
    ov.Structure("matern", 1.0, 50.0, order=2.5),
    ov.Structure("power", 1.0, 1.0, exponent=1.5),
    ov.Structure("gaussian", 0.5, 1e-6),
]
for s in structures:
    write("json_structure", s.to_json())
variograms = [
    ov.Variogram([("spherical", 2.0, 10.0)], nugget=0.5),
    ov.Variogram(structures[:2], nugget=0.1, rotation=(30, 10, -5), ratios=(0.5, 0.25)),
    ov.Variogram([("exponential", 1.0, 40.0)], length_unit="m"),
    ov.Variogram([]),
]
for v in variograms:
    write("json_variogram", v.to_json())
write("json_coregionalization", ov.Coregionalization([[1.0]], structures=[("spherical", 100.0, [[2.0]])]).to_json())
write(
    "json_coregionalization",
    ov.Coregionalization([[0.1, 0.0], [0.0, 0.2]], structures=[("exponential", 40.0, [[1.0, 0.5], [0.5, 1.0]])]).to_json(),
)
for t in [ov.Transiogram([0.5, 0.5], 10.0), ov.Transiogram((0.2, 0.3, 0.5), 4.0)]:
    write("json_transiogram", t.to_json())
for s in [
    ov.Search(100.0),
    ov.Search(50.0, min_samples=2, max_samples=12, octant=True, max_per_hole=3, rotation=(45, 0, 0), ratios=(0.5, 0.5)),
    ov.Search(150, sectors=6, high_grade=ov.HighGrade(5.0, 20.0), soft=15.0, length_unit="m"),
]:
    write("json_search", s.to_json())
for h in [ov.HighGrade(5.0, 20.0), ov.HighGrade(1.0, 10.0, mode="clamp")]:
    write("json_high_grade", h.to_json())
# Repeated keys: the later value stands in the variogram records, the search records refuse them; and
# non-finite numbers as texts.
write("json_variogram", '{"type":"Variogram","format":1,"nugget":"x","structures":[],"nugget":0.5}')
write("json_search", ov.Search(float("inf")).to_json()[:-1] + ',"radius":5}')
write("json_high_grade", '{"type":"HighGrade","format":1,"threshold":"-inf","radius":"NaN","mode":{"clamp":null}}')
for g in [ov.LocalGrid(), ov.LocalGrid(scale=0.9996, rotation=-12.5, shift=(500000.0, 7200000.5), z_shift=-3.0, crs="EPSG:32750")]:
    write("json_local_grid", g.to_json())
for c in [
    ov.Categories(["ore"]),
    ov.Categories(["oxide", "fresh"], colors=["#ff0000", "#00ff00", "#808080"], mapping={"ox": "oxide", "fr": "fresh"}, other="rest"),
]:
    write("json_categories", c.to_json())
# The saved states of the kriging variants, distribution estimators, summaries and local anisotropy.
rng = np.random.default_rng(5)
xy = rng.uniform(0, 100, (12, 2))
grades = np.abs(np.sin(xy[:, 0] / 20)) + 0.1
vario = ov.Variogram([("spherical", 1.0, 40.0)], nugget=0.1)
anam = ov.HermiteAnamorphosis()
anam.fit(grades)
coreg = ov.Coregionalization([[0.1, 0.0], [0.0, 0.2]], structures=[("spherical", 40.0, [[1.0, 0.5], [0.5, 1.0]])])
mik = ov.MultipleIndicatorKriging(vario, [ov.Search(30.0, max_samples=8), ov.Search(1e9)], [0.3, 0.6],
                                  tails=(0.0, 2.0), upper_tail=("hyperbolic", 1.5))
mik.fit(xy, grades)
cik = ov.CategoricalIndicatorKriging([vario, vario], ov.Search(1e9), scheme=ov.Categories(["lo", "hi"]))
cik.fit(xy, np.where(grades > 0.6, "hi", "lo"), domains=np.where(xy[:, 0] < 50, "w", "e"))
for m in [
    ov.DisjunctiveKriging(anam, vario, ov.Search(60.0, max_samples=8, octant=True), order=6),
    ov.Cokriging(coreg, ov.Search(1e9), means=[0.5, 1.0]),
    ov.Cokriging(coreg, ov.Search(50.0, high_grade=ov.HighGrade(1.0, 10.0))),
    mik,
    ov.MultigaussianKriging(vario, ov.Search(1e9), tails=(-1.0, 3.0)),
    cik,
    mik.predict(xy[:3], cutoffs=[0.5], quantiles=[0.1, 0.9]),
    cik.predict(xy[:3], domains="w"),
    ov.LocalAnisotropy(xy[:2], [[10.0, 0.0, 0.0]] * 2, [[0.5, 0.5]] * 2),
]:
    write("json_estimator_states", m._state()[0])
# The fitted models of the transform classes: the first character picks the model ('0' + its number).
import json  # noqa: E402

import numpy as np  # noqa: E402

small = np.array([1.0, 2.5, 0.7, 3.2, 1.9, 4.4, 2.2, 0.9, 3.7, 1.4, 2.8, 5.1, 1.1, 2.0, 3.0, 0.5])
rows = np.column_stack([small, np.arange(16.0) % 4, np.sqrt(small) + np.arange(16.0) // 4])
hermite = ov.HermiteAnamorphosis(degree=4).fit(small)
fitted = [
    (0, ov.NormalScore().fit(small)),
    (1, hermite),
    (2, ov.KernelDensity(lower=0.0).fit(small)),
    (3, ov.GaussianMixture(components=2).fit(rows[:, :2])),
    (4, ov.PCA().fit(rows)),
    (5, ov.MAF(1.0).fit(rows, rows)),
    (6, ov.StepwiseConditional(classes=2).fit(rows)),
    (7, ov.PPMT(iterations=2, candidates=3).fit(rows[:, :2])),
    (8, ov.GaussianImputer(spatial=ov.Variogram([("spherical", 1.0, 3.0)]), neighbors=2).fit(rows[:, :2], coords=rows)),
    (9, ov.detrend(rows, small, degree=1)[0]),
    (9, ov.detrend(rows, np.where(small > 2, "a", "b"), bandwidth=2.0, categorical=True)[0]),
    (10, ov.UniformConditioning(hermite, 0.8, r_panel=0.5)),
    (10, ov.UniformConditioning(hermite, 0.9)),
]
for kind, obj in fitted:
    doc = json.loads(obj.to_json())
    model = doc.get("fitted", {k: v for k, v in doc.items() if k not in ("type", "format")})
    if isinstance(model, list):  # [model, count] or [model, BIC list]
        model = model[0]
    write("json_transforms", chr(48 + kind) + json.dumps(model, separators=(",", ":")))
for bandwidth in ('"Silverman"', '{"Scott":null}', '{"Given":0.5}'):
    write("json_transforms", ";" + bandwidth)

# The saved states of the simulators and simulation summaries: the meta text, then a zero byte and
# the columns as [[name, [number or null, ...]], ...] (non-finite numbers as texts); no zero byte when
# the columns are None.
import math  # noqa: E402


def column_entry(x):
    if x is None or math.isfinite(x):
        return x
    return "NaN" if math.isnan(x) else ("inf" if x > 0 else "-inf")


def write_state(meta, columns):
    text = meta
    if columns is not None:
        text += "\0" + json.dumps([[n, [column_entry(x) for x in v]] for n, v in columns], separators=(",", ":"))
    write("json_simulation_states", text)


rng = np.random.default_rng(9)
sxyz = np.column_stack([np.round(rng.uniform(0, 50, (24, 2)), 2), np.zeros(24)])
sval = np.abs(rng.normal(1.0, 0.5, 24))
cats = np.arange(24) % 3
svario = ov.Variogram([ov.Structure("spherical", 1.0, 20.0)], nugget=0.1)
ssearch = ov.Search(40.0, max_samples=8)
nodes = ov.BlockModel((0, 0, 0), (10, 10, 1), (5, 5, 1))


def image(values, nx, ny):
    return ov.BlockModel((0, 0, 0), (1, 1, 1), (nx, ny, 1)).with_column("f", np.asarray(values, float).ravel())


stripes = image(((np.arange(12) // 2) % 2)[None, :].repeat(12, axis=0), 12, 12).with_column(
    "v", np.sin(np.arange(144) / 7.0))
sgs = ov.SGS(svario, [ov.Search(20.0, min_samples=2), ov.Search(1e9)], classes=4)
sgs_fitted = ov.SGS(svario, ssearch).fit(sxyz, sval, holes=np.arange(24) // 3, domains=["a", "b"] * 12,
                                         secondary=sval[::-1])
dss = ov.DSS(svario, ssearch)
bands = ov.TurningBands(svario, bands=20, search=ssearch, classes=4)
sis = ov.SIS([svario] * 3, ssearch)
sis_fitted = ov.SIS([svario] * 3, ssearch).fit(sxyz[:, :2], cats, holes=np.arange(24) // 4)
pgs = ov.Plurigaussian(svario, proportions=[0.2, 0.5, 0.3])
snesim = ov.SNESIM(stripes, "f", template_size=8, n_levels=1)
snesim_values = ov.SNESIM(stripes, "v", template_size=8, n_levels=1)
zones = ov.SNESIM({1: (image(np.zeros(16), 4, 4), "f"), "1": (image(np.ones(16), 4, 4), "f")}, None,
                  template_size=4, n_levels=1)
quilting = ov.ImageQuilting(stripes, "f", patch_size=(4, 4, 1), secondary="v")
mv_rows = np.column_stack([sval, 0.8 * sval + rng.normal(0, 0.2, 24)])
mv_rows[3, 1] = np.nan
multivariate = ov.MultivariateSimulation(ov.StepwiseConditional(), [ov.SGS(svario, ssearch), ov.TurningBands(svario, bands=20)])
mv_fitted = ov.MultivariateSimulation(ov.MAF(lag=20.0), [ov.SGS(svario, ssearch), ov.TurningBands(svario, bands=20)]).fit(
    sxyz, mv_rows, impute=True)
summary = sgs_fitted.simulate(nodes, n=4, seed=1, cutoffs=[0.5, 1.0], quantiles=[0.5], keep=[1], domains="a",
                              secondary=np.ones(25))
categorical = sis_fitted.simulate(nodes, n=3, seed=2, keep=True)
# `fit` returns the object itself, so each state is taken before the next fit.
states = [s._state() for s in (sgs, sgs_fitted, dss, bands, sis, sis_fitted, pgs, snesim, snesim_values, zones,
                                quilting, multivariate, mv_fitted, summary, categorical)]
states += [s._state() for s in (dss.fit(sxyz, sval), ov.TurningBands(svario).fit(sxyz, sval, trend=sval),
                                ov.Plurigaussian(svario, proportions=[0.5, 0.5]).fit(sxyz[:, :2], cats % 2),
                                snesim.fit([[2.5, 2.5]], [1.0]), quilting.fit([[2.5, 3.5]], [1.0]))]
for state in states:
    write_state(*state)
# A summary with non-finite entries, and an SGS state with its columns dropped.
meta, cols = summary._state()
write_state(meta, [(n, [math.nan, math.inf] + list(v[2:])) for n, v in cols])
write_state(sgs_fitted._state()[0], None)

# The classes' own `to_json` texts, read back through the classes: the first character picks the class
# ('A' + its place in the target's list).
CLASSES = ["NormalScore", "HermiteAnamorphosis", "BoxCox", "Declustering", "KernelDensity", "GaussianMixture",
           "PCA", "MAF", "PPMT", "GaussianImputer", "StepwiseConditional", "Trend", "UniformConditioning",
           "Capping", "Categories", "LocalGrid", "PolygonSelector", "Unfold"]


def sheet(z, k=2, size=100.0):
    g = np.linspace(0, size, k + 1)
    x, y = np.meshgrid(g, g)
    v = np.column_stack([x.ravel(), y.ravel(), np.full(x.size, z)])
    t = []
    for i in range(k):
        for j in range(k):
            a, b, c, d = i * (k + 1) + j, i * (k + 1) + j + 1, (i + 1) * (k + 1) + j + 1, (i + 1) * (k + 1) + j
            t += [[a, b, c], [a, c, d]]
    return ov.Mesh(v, np.array(t))


domains = np.where(small > 2, "hi", "lo")
objects = [
    ov.NormalScore(), ov.NormalScore(tails=(0.0, 6.0)).fit(small), hermite, ov.HermiteAnamorphosis(),
    ov.BoxCox(), ov.BoxCox().fit(small), ov.cell_declustering(rows, small, cell_size=2.0),
    ov.KernelDensity(lower=0.0).fit(small), ov.GaussianMixture(components=2).fit(rows[:, :2]), ov.PCA(),
    ov.PCA(standardize=True).fit(rows), ov.MAF(1.0).fit(rows, rows), ov.PPMT(iterations=2, candidates=3).fit(rows[:, :2]),
    ov.GaussianImputer(), ov.StepwiseConditional(classes=2).fit(rows), ov.detrend(rows, small, degree=1)[0],
    ov.UniformConditioning(hermite, 0.8, r_panel=0.5), ov.Capping(quantile=0.9).fit(small, domains=domains),
    ov.Capping(cap=3.0), ov.Categories(["ore", "waste"], mapping={"o": "ore"}), ov.LocalGrid(rotation=10.0, shift=(5.0, 6.0)),
    ov.PolygonSelector([[[0.0, 0.0], [10.0, 0.0], [10.0, 10.0]]], closed=True, z_min=-5.0),
    ov.Unfold(sheet(0.0), sheet(10.0), mode="footwall", reference="footwall"),
]
for obj in objects:
    write("json_class_texts", chr(65 + CLASSES.index(type(obj).__name__)) + obj.to_json())

# A large member that no record knows, nested and of every kind: the reader must check it and skip it
# without building it.
unknown = ',"unknown":[' + ",".join(f'[{i},{i * 0.5},"s{i}",{{"k":null,"t":true}}]' for i in range(2000)) + "]}"
for folder in sorted(root.glob("json_*")):
    # The first object seed of each target, envelope or not, that has no such member yet.
    seeds = sorted(p for p in folder.iterdir()
                   if p.read_bytes().startswith(b'{"') and b'"unknown":' not in p.read_bytes()
                   and b"\0" not in p.read_bytes())
    if seeds:
        write(folder.name, seeds[0].read_text()[:-1] + unknown)
