"""ImplicitModel: options, fit, prediction, report, isosurface, persistence, and outside checks."""
import json
import math
import re
import warnings

import numpy as np
import pytest

import orvanta as o
from orvanta.errors import InvalidInput

rng = np.random.default_rng(7)
XYZ = rng.uniform(0, 10, (60, 3))
VALS = np.sin(XYZ[:, 0] / 3) + 0.2 * XYZ[:, 1] - np.cos(XYZ[:, 2] / 4)


def sphere_samples(n=300, radius=4.0, centre=(5.0, 5.0, 5.0), seed=3):
    p = np.random.default_rng(seed).uniform(0, 10, (n, 3))
    return p, radius - np.linalg.norm(p - np.array(centre), axis=1)


@pytest.mark.parametrize("kwargs, message", [
    ({"kernel": "Biharmonic"}, 'kernel must be biharmonic, triharmonic or thin-plate, not "Biharmonic"'),
    ({"engine": "krige"}, 'engine must be rbf, kriging or gp, not "krige"'),
    # A combining mark would fuse with the quote or the letter before it; a format character shows nothing.
    ({"kernel": "r\u0301"}, 'kernel must be biharmonic, triharmonic or thin-plate, not "r\\u{301}"'),
    ({"engine": "\u0301gp\u200b"}, 'engine must be rbf, kriging or gp, not "\\u{301}gp\\u{200b}"'),
    ({"engine": "g\u00a0p\U0001F600"}, 'engine must be rbf, kriging or gp, not "g\\u{a0}p\U0001F600"'),
    ({"engine": "kriging", "smoothing": -1.0}, 'engine="kriging" needs a variogram'),
    ({"smoothing": float("nan")}, "smoothing must be >= 0"),
    ({"engine": "gp", "patch": 5}, 'patch applies to engine="rbf" only'),
    ({"engine": "gp", "ratios": (0.5, 0.5)}, 'engine="gp" learns its ranges; give rotation only'),
    ({"engine": "kriging", "variogram": o.Variogram([o.Structure("gaussian", 1.0, 5.0)]), "rotation": (0.0, 0.0, 0.0)},
     'engine="kriging" takes its anisotropy from the variogram'),
    ({"patch": 9}, "patch must be 0 (dense) or at least 10"),
    ({"ratios": (0.5, 0.0)}, "ratios must be > 0"),
])
def test_option_rules(kwargs, message):
    with pytest.raises(InvalidInput) as e:
        o.ImplicitModel(**kwargs)
    assert str(e.value) == message


def test_options_accepted_and_argument_types():
    for kw in ({"smoothing": -0.0}, {"patch": 0}, {"patch": 10}, {"engine": "gp", "rotation": (1.0, 2.0, 3.0)}):
        o.ImplicitModel(**kw)
    assert repr(o.ImplicitModel("gp")) == 'ImplicitModel(engine="gp")'
    for kw in ({"engine": None}, {"degree": None}, {"rotation": [0.0, 0.0, 0.0]}, {"degree": -1}):
        with pytest.raises((TypeError, OverflowError)):
            o.ImplicitModel(**kw)


@pytest.mark.parametrize("call, message", [
    (lambda m: m.fit(), "insufficient data: no constraints"),
    (lambda m: m.fit(XYZ, cutoff=1.0), "coords and values go together"),
    (lambda m: m.fit(cutoff=float("inf")), "cutoff must be finite"),
    (lambda m: m.fit(XYZ, VALS[:5]), "values: expected 60 values, got 5"),
    (lambda m: m.fit(XYZ, VALS, planes=[[1.0, 2.0, 3.0, 4.0]]), "planes must have shape (k, 5)"),
    (lambda m: m.fit(planes=[[0, 0, i, 10, 20] for i in range(3)]),
     "insufficient data: 6 structural constraints but no sample or boundary point: orientations fix the shape of "
     "the field, not its level, so no particular isovalue means anything. Add at least one logged sample or one "
     "boundary pick."),
    (lambda m: m.fit(XYZ, VALS, planes=[[1, 1, 1, 95, 0]]), "invalid parameter: dip must be between 0 and 90 degrees, got 95"),
    (lambda m: m.fit(XYZ, VALS, planes=[[1, 1, 1, 30, 0]]), "invalid parameter: the biharmonic kernel cannot take"),
])
def test_fit_errors(call, message):
    with pytest.raises(InvalidInput) as e:
        call(o.ImplicitModel())
    assert str(e.value).startswith(message)


def test_points_in_one_plane_say_why_the_default_drift_is_singular():
    g = np.random.default_rng(3)
    flat = np.c_[g.uniform(0, 10, (20, 2)), np.full(20, 4.0)]
    # Tilted, so that no coordinate is constant: the plane z = 4 + 0.5 x - 0.25 y.
    tilted = np.c_[flat[:, :2], 4.0 + 0.5 * flat[:, 0] - 0.25 * flat[:, 1]]
    values = np.sin(flat[:, 0]) + flat[:, 1] / 10
    for points in [flat, tilted]:
        with pytest.raises(InvalidInput, match="^singular system: RBF system not invertible: the points lie in one "
                                               "plane, so a degree-1 drift is not determined; use degree=0 or add "
                                               "points off the plane$"):
            o.ImplicitModel().fit(points, values)
        o.ImplicitModel(degree=0).fit(points, values)
    # Lineations placed off the plane but running along it (plunge 0 on the flat one) see no slope across it.
    with pytest.raises(InvalidInput, match="^singular system: RBF system not invertible: the points lie in one "
                                           "plane, so a degree-1 drift is not determined; add points off the plane$"):
        o.ImplicitModel(kernel="triharmonic").fit(flat, values, lineations=[[2, 3, 9, 0, 30], [5, 1, -2, 0, 120]])


def stored(model):
    meta, cols = model._state()
    return json.loads(meta), (dict(cols) if cols is not None else None)


def test_cutoff_coding_duplicates_and_chaining():
    m = o.ImplicitModel(degree=0)
    with pytest.warns(UserWarning):
        out = m.fit([[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 0, 0]], [1.0, 2.0, 3.0, 9.0], cutoff=2.0)
    assert out is m
    _, cols = stored(m)
    assert cols["value"] == [-1.0, 1.0, 1.0]
    assert m.predict([[1.0, 0.0, 0.0]])[0] == pytest.approx(1.0)


def test_failed_refit_leaves_the_model_unchanged():
    m = o.ImplicitModel().fit(XYZ, VALS)
    before, report, state = m.predict(XYZ[:5]), m.report, m._state()
    with pytest.raises(InvalidInput):
        m.fit(XYZ, VALS, planes=[[1, 1, 1, 95, 0]])
    np.testing.assert_array_equal(m.predict(XYZ[:5]), before)
    assert m.report == report and m._state() == state


def test_predict_errors_and_report():
    m = o.ImplicitModel()
    assert m.report is None
    with pytest.raises(InvalidInput, match="ImplicitModel is not fitted; call fit first"):
        m.predict(XYZ)
    m.fit(XYZ, VALS)
    assert m.report == {"solver": "dense", "patches": 1}
    with pytest.raises(InvalidInput, match='only engine="gp" has a variance'):
        m.predict(XYZ, gradient=True, variance=True)
    values, grads = m.predict(o.PointSet(XYZ[:4]), gradient=True)
    assert values.shape == (4,) and grads.shape == (4, 3)
    kriging = o.ImplicitModel("kriging", variogram=o.Variogram([o.Structure("gaussian", 1.0, 8.0)])).fit(XYZ, VALS)
    assert kriging.report is None


def test_solver_choice_by_rows():
    p = np.random.default_rng(1).uniform(0, 100, (2001, 3))
    v = np.sin(p[:, 0] / 10) + p[:, 2] / 50
    assert o.ImplicitModel().fit(p[:2000], v[:2000]).report == {"solver": "dense", "patches": 1}
    report = o.ImplicitModel().fit(p, v).report
    assert report["solver"] == "partition of unity" and report["patches"] > 1


# ---- outside checks: scipy's RBF interpolator, a numpy kriging solve ----

@pytest.mark.parametrize("kernel, scipy_kernel, degree, p", [
    ("biharmonic", "linear", 0, 1), ("biharmonic", "linear", 1, 1),
    ("triharmonic", "cubic", 1, 3), ("thin-plate", "thin_plate_spline", 1, 2),
])
@pytest.mark.parametrize("smoothing", [0.0, 0.3])
def test_rbf_matches_scipy(kernel, scipy_kernel, degree, p, smoothing):
    from scipy.interpolate import RBFInterpolator
    ratios = (0.5, 0.25)
    targets = np.random.default_rng(5).uniform(-2, 12, (200, 3))
    ours = o.ImplicitModel(kernel=kernel, degree=degree, smoothing=smoothing, rotation=(0.0, 0.0, 0.0),
                           ratios=ratios).fit(XYZ, VALS).predict(targets)
    # With zero angles the axes are north, east and down; the kernel is radial, so signs do not matter.
    def mapped(x):
        return np.column_stack([x[:, 1], x[:, 0] / ratios[0], x[:, 2] / ratios[1]])
    a = mapped(XYZ)
    s = np.max(np.abs(a - a.mean(axis=0)))
    ridge = smoothing * VALS.std() * s ** p
    theirs = RBFInterpolator(a, VALS, kernel=scipy_kernel, degree=degree, smoothing=ridge)(mapped(targets))
    np.testing.assert_allclose(ours, theirs, rtol=1e-8, atol=1e-8 * np.abs(theirs).max())


def test_partition_with_one_patch_equals_dense():
    dense = o.ImplicitModel(kernel="thin-plate", patch=0, smoothing=0.1).fit(XYZ, VALS)
    single = o.ImplicitModel(kernel="thin-plate", patch=60, smoothing=0.1).fit(XYZ, VALS)
    assert single.report == {"solver": "partition of unity", "patches": 1}
    targets = np.random.default_rng(6).uniform(-5, 15, (100, 3))
    np.testing.assert_allclose(single.predict(targets), dense.predict(targets), rtol=0, atol=1e-10)


def gaussian_cov(r, a=8.0):
    return np.exp(-3.0 * (r / a) ** 2)


def test_potential_field_matches_universal_kriging():
    vg = o.Variogram([o.Structure("gaussian", 1.0, 8.0)])
    np.testing.assert_allclose(vg.covariance(np.array([0.0, 3.0, 8.0])), gaussian_cov(np.array([0.0, 3.0, 8.0])))
    targets = np.random.default_rng(8).uniform(0, 10, (40, 3))
    ours = o.ImplicitModel("kriging", variogram=vg).fit(XYZ, VALS).predict(targets)
    n = len(XYZ)
    c = gaussian_cov(np.linalg.norm(XYZ[:, None] - XYZ[None], axis=2))
    f = np.column_stack([np.ones(n), XYZ])
    big = np.block([[c, f], [f.T, np.zeros((4, 4))]])
    for t, got in zip(targets, ours):
        rhs = np.concatenate([gaussian_cov(np.linalg.norm(XYZ - t, axis=1)), [1.0], t])
        lam = np.linalg.solve(big, rhs)[:n]
        assert got == pytest.approx(lam @ VALS, rel=1e-9, abs=1e-9)


def test_potential_field_with_planes_matches_difference_assembly():
    vg = o.Variogram([o.Structure("gaussian", 1.0, 8.0)])
    planes = np.array([[5.0, 5.0, 5.0, 30.0, 120.0], [2.0, 8.0, 3.0, 0.0, 0.0]])
    model = o.ImplicitModel("kriging", variogram=vg).fit(XYZ[:30], VALS[:30], planes=planes)
    # Directions as the model builds them: down-dip then strike.
    dirs, pos = [], []
    for x, y, z, dip, dd in planes:
        d, a = math.radians(dip), math.radians(dd)
        dirs += [[math.sin(a) * math.cos(d), math.cos(a) * math.cos(d), -math.sin(d)], [math.cos(a), -math.sin(a), 0.0]]
        pos += [[x, y, z]] * 2
    dirs, pos = np.array(dirs), np.array(pos)
    h = 1e-4

    def cov(p, q):
        return gaussian_cov(np.linalg.norm(p - q))

    def k(p, q, d):  # field at p with its derivative at q along d
        return (cov(p, q + h * d) - cov(p, q - h * d)) / (2 * h)

    def kk(q1, d1, q2, d2):
        return (k(q1 + h * d1, q2, d2) - k(q1 - h * d1, q2, d2)) / (2 * h)

    x = XYZ[:30]
    nv, nd = len(x), len(pos)
    m = np.zeros((nv + nd + 4, nv + nd + 4))
    for i in range(nv):
        for j in range(nv):
            m[i, j] = cov(x[i], x[j])
        for l in range(nd):
            m[i, nv + l] = m[nv + l, i] = k(x[i], pos[l], dirs[l])
        m[i, nv + nd:] = m[nv + nd:, i] = [1.0, *x[i]]
    for a_ in range(nd):
        for b in range(nd):
            m[nv + a_, nv + b] = kk(pos[a_], dirs[a_], pos[b], dirs[b])
        m[nv + a_, nv + nd + 1:] = m[nv + nd + 1:, nv + a_] = dirs[a_]
    w = np.linalg.solve(m, np.concatenate([VALS[:30], np.zeros(nd + 4)]))
    targets = np.random.default_rng(9).uniform(0, 10, (20, 3))
    want = [sum(w[i] * cov(t, x[i]) for i in range(nv)) + sum(w[nv + l] * k(t, pos[l], dirs[l]) for l in range(nd))
            + w[nv + nd] + w[nv + nd + 1:] @ t for t in targets]
    np.testing.assert_allclose(model.predict(targets), want, rtol=1e-6, atol=1e-6)
    _, g = model.predict(planes[:, :3], gradient=True)
    np.testing.assert_allclose(np.sum(g * dirs[::2], axis=1), 0.0, atol=1e-9)
    np.testing.assert_allclose(np.sum(g * dirs[1::2], axis=1), 0.0, atol=1e-9)


# ---- isosurface ----

def sphere_model(radius=4.0):
    p, v = sphere_samples(radius=radius)
    return o.ImplicitModel(kernel="triharmonic").fit(p, v)


def test_sphere_isosurface_against_trimesh_and_marching_cubes():
    import trimesh
    from skimage.measure import marching_cubes, mesh_surface_area
    radius = 4.0
    model = sphere_model(radius)
    blocks = o.BlockModel((0, 0, 0), (0.25, 0.25, 0.25), (40, 40, 40), crs="EPSG:32633", length_unit="m")
    mesh = model.isosurface(blocks)
    assert mesh.crs == "EPSG:32633" and mesh.length_unit == "m"
    tm = trimesh.Trimesh(mesh.coords, mesh.triangles, process=False)
    assert tm.is_watertight and tm.is_winding_consistent
    assert tm.volume > 0  # normals outward
    assert tm.volume == pytest.approx(4 / 3 * math.pi * radius ** 3, rel=0.02)
    values = model.predict(blocks).reshape(40, 40, 40)  # (k, j, i)
    verts, faces, _, _ = marching_cubes(values, 0.0, spacing=(0.25, 0.25, 0.25))
    assert tm.area == pytest.approx(mesh_surface_area(verts, faces), rel=0.02)


def test_closed_isosurface_caps_the_model_and_follows_its_rotation():
    import trimesh
    model = sphere_model()
    cut = o.BlockModel((5, 0, 0), (0.5, 0.5, 0.5), (10, 20, 20))  # the sphere's east half
    tm = trimesh.Trimesh(*(lambda m: (m.coords, m.triangles))(model.isosurface(cut, closed=True)), process=False)
    assert tm.is_watertight and tm.is_winding_consistent and tm.volume > 0
    flat = o.BlockModel((0, 0, 4.5), (1, 1, 1), (10, 10, 1))
    with pytest.raises(InvalidInput, match="invalid parameter: grid needs at least 2 nodes on every axis"):
        model.isosurface(flat)
    assert len(model.isosurface(flat, closed=True).triangles) > 0
    # A rotated model's mesh is the unrotated one turned about the grid origin.
    plain = model.isosurface(o.BlockModel((5, 5, 0), (0.5, 0.5, 0.5), (8, 8, 20)))
    turned = model.isosurface(o.BlockModel((5, 5, 0), (0.5, 0.5, 0.5), (8, 8, 20), rotation=(90.0, 0.0, 0.0)))
    assert len(plain.triangles) > 0 and len(turned.triangles) > 0
    d_plain = np.linalg.norm(plain.coords - [5, 5, 0], axis=1)
    d_turned = np.linalg.norm(turned.coords - [5, 5, 0], axis=1)
    assert np.allclose(np.sort(d_plain)[[0, -1]], np.sort(d_turned)[[0, -1]], atol=0.5)


def test_masked_model_stays_open_or_closes_along_its_mask():
    import trimesh
    model = sphere_model()
    n = 20
    i, j, k = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    keep = np.flatnonzero(((i + 0.5) * 0.5 < 6.0).ravel(order="F"))  # blocks west of x = 6
    masked = o.BlockModel((0, 0, 0), (0.5, 0.5, 0.5), (n, n, n), index=keep.astype(np.uint64))
    open_mesh = model.isosurface(masked)
    assert not trimesh.Trimesh(open_mesh.coords, open_mesh.triangles, process=False).is_watertight
    assert open_mesh.coords[:, 0].max() <= 6.0
    closed = trimesh.Trimesh(*(lambda m: (m.coords, m.triangles))(model.isosurface(masked, closed=True)),
                             process=False)
    assert closed.is_watertight and closed.is_winding_consistent and closed.volume > 0


def test_isosurface_refusals():
    model = sphere_model()
    sub = o.BlockModel((0, 0, 0), (5, 5, 5), (2, 2, 2)).subblock([], 2)
    with pytest.raises(InvalidInput, match="isosurface needs a regular or masked BlockModel"):
        model.isosurface(sub)
    with pytest.raises(InvalidInput, match="ImplicitModel is not fitted"):
        o.ImplicitModel().isosurface(o.BlockModel((0, 0, 0), (1, 1, 1), (3, 3, 3)))
    with pytest.raises(TypeError):
        model.isosurface(XYZ)


# ---- persistence ----

def every_kind():
    return o.ImplicitModel(kernel="triharmonic", rotation=(20.0, 10.0, 0.0), ratios=(0.8, 0.5)).fit(
        XYZ[:2], VALS[:2], boundaries=[[5.0, 5.0, 5.0]],
        planes=[[4.0, 4.0, 4.0, 30.0, 45.0]], lineations=[[7.0, 7.0, 3.0, 20.0, 200.0]])


def test_round_trip_with_every_constraint_kind(tmp_path):
    m = every_kind()
    meta, cols = stored(m)
    assert meta["fitted"] is True and meta["rotation"] == [20.0, 10.0, 0.0] and meta["patch"] is None
    assert [len(c) for c in cols.values()] == [5] * 8
    assert [cols[k][2] for k in ("value", "dip", "dip_direction", "plunge", "trend")] == [None] * 5
    targets = np.random.default_rng(2).uniform(0, 10, (30, 3))
    m.to_parquet(tmp_path / "m.parquet")
    back = o.ImplicitModel.from_parquet(tmp_path / "m.parquet")
    np.testing.assert_array_equal(back.predict(targets), m.predict(targets))
    again = o.ImplicitModel._from_state(*m._state())
    np.testing.assert_array_equal(again.predict(targets), m.predict(targets))
    vg = o.Variogram([o.Structure("cubic", 1.0, 12.0)], length_unit="m")
    k = o.ImplicitModel("kriging", variogram=vg).fit(XYZ, VALS, planes=[[4.0, 4.0, 4.0, 30.0, 45.0]])
    np.testing.assert_array_equal(o.ImplicitModel._from_state(*k._state()).predict(targets), k.predict(targets))


def test_default_state_text_and_unfitted_round_trip(tmp_path):
    m = o.ImplicitModel()
    assert m._state() == ('{"type":"ImplicitModel","format":1,"fitted":false,"engine":"rbf","kernel":"biharmonic",'
                          '"variogram":null,"degree":1,"smoothing":0.0,"rotation":null,"ratios":null,"patch":null}',
                          None)
    m.to_parquet(tmp_path / "u.parquet")
    with pytest.raises(InvalidInput, match="not fitted"):
        o.ImplicitModel.from_parquet(tmp_path / "u.parquet").predict(XYZ)
    meta, cols = o.ImplicitModel().fit(XYZ, VALS)._state()
    with pytest.raises(InvalidInput, match="not fitted"):
        o.ImplicitModel._from_state(meta, None).predict(XYZ)
    # A non-finite rotation angle is not refused at construction; it must come back as it was.
    odd = o.ImplicitModel("gp", rotation=(float("nan"), float("inf"), 0.0))
    assert json.loads(odd._state()[0])["rotation"] == ["NaN", "inf", 0.0]
    assert o.ImplicitModel._from_state(*odd._state())._state() == odd._state()


def test_restore_refusals():
    meta, cols = every_kind()._state()
    cols = dict(cols)

    def restore(meta_text=meta, **changes):
        c = {**cols, **changes}
        return o.ImplicitModel._from_state(meta_text, [(k, v) for k, v in c.items() if v is not ...])

    with pytest.raises(InvalidInput, match="^row 0 mixes constraint kinds$"):
        restore(dip=[1.0] + cols["dip"][1:])
    with pytest.raises(InvalidInput, match="^row 3 mixes constraint kinds$"):
        restore(dip_direction=cols["dip_direction"][:3] + [None] + cols["dip_direction"][4:])
    with pytest.raises(InvalidInput, match="^missing column trend$"):
        restore(trend=..., x=...)
    with pytest.raises(InvalidInput, match="^columns differ in length$"):
        restore(x=cols["x"][:3])
    bad = json.loads(meta)
    bad["patch"] = 5
    with pytest.raises(InvalidInput, match="^patch must be 0 \\(dense\\) or at least 10$"):
        o.ImplicitModel._from_state(json.dumps(bad), None)
    with pytest.raises(InvalidInput):
        o.ImplicitModel._from_state(meta.replace('"format":1', '"format":2'), None)
    with pytest.raises(InvalidInput):
        o.ImplicitModel._from_state(meta.replace("ImplicitModel", "DualKriging"), None)
    # Pairs and triples read as tuples: a short, a long and a non-array value each have their text.
    for member, value, message in [
        ("rotation", [1.0, 2.0], "invalid length 2, expected a tuple of size 3"),
        ("rotation", [1.0, 2.0, 3.0, 4.0], "invalid length 4, expected fewer elements in array"),
        ("rotation", [1.0, "x", 3.0, 4.0], 'invalid type: string "x", expected f64'),
        ("ratios", "0.5", 'invalid type: string "0.5", expected a tuple of size 2'),
        ("variogram", [], "invalid type: sequence, expected struct VariogramRepr"),
        ("engine", "rbff", "engine must be rbf, kriging or gp, not "),
    ]:
        bad = {**json.loads(meta), member: value}
        with pytest.raises(InvalidInput, match="^" + re.escape(message)):
            o.ImplicitModel._from_state(json.dumps(bad), None)


@pytest.mark.parametrize("path, value, message", [
    (("structures", 0, "range"), -5.0, "need sill >= 0 and range > 0"),
    (("structures", 0, "range"), "NaN", "need sill >= 0 and range > 0"),
    (("structures", 0, "range"), 0.0, "need sill >= 0 and range > 0"),
    (("structures", 0, "sill"), -1.0, "need sill >= 0 and range > 0"),
    (("nugget",), -0.5, "nugget must be >= 0"),
])
def test_restored_variogram_is_refused_as_variogram_refuses_it(path, value, message):
    vg = o.Variogram([o.Structure("cubic", 1.0, 12.0)], nugget=0.1)
    meta, cols = o.ImplicitModel("kriging", variogram=vg).fit(XYZ, VALS)._state()
    state = json.loads(meta)
    stored = state["variogram"]
    for key in path[:-1]:
        stored = stored[key]
    stored[path[-1]] = value
    # Refused before the refit, and without columns too.
    for columns in (cols, None):
        with pytest.raises(InvalidInput, match="^" + re.escape(message) + "$"):
            o.ImplicitModel._from_state(json.dumps(state), columns)


# ---- the Gaussian-process engine ----

def matern25(r):
    s = math.sqrt(45.0) * r  # the variogram's Matérn 2.5 at range 1: sklearn's with length scale 1/3
    return (1.0 + s + s * s / 3.0) * np.exp(-s)


def gp_inputs():
    p = np.random.default_rng(11).uniform(0, 10, (20, 3))
    v = np.sin(p[:, 0] / 2) + 0.3 * p[:, 1] - 0.2 * p[:, 2]
    return p[:18], v[:18], p[18:]


def residual_targets(p, v, picks):
    x = np.vstack([p, picks])
    y = np.concatenate([v, np.zeros(len(picks))])
    centred = np.column_stack([np.ones(len(x)), x - x.mean(axis=0)])
    b = np.linalg.solve(centred.T @ centred, centred.T @ y)
    drift = np.array([b[0] - b[1:] @ x.mean(axis=0), *b[1:]])
    return x, y - (drift[0] + x @ drift[1:]), drift


def scaled(x, ls):
    # Zero rotation: the three axes are north, east and down (signs do not change distances).
    return np.column_stack([x[:, 1] / ls[0], x[:, 0] / ls[1], x[:, 2] / ls[2]])


def test_gp_bound_matches_dense_numpy():
    p, v, picks = gp_inputs()
    model = o.ImplicitModel("gp").fit(p, v, boundaries=picks)
    rep = model.report
    assert rep["inducing"] == 20 and rep["observations"] == 20
    x, y, _ = residual_targets(p, v, picks)
    s2, t2, ls = rep["signal_variance"], rep["noise_variance"], rep["lengthscales"]
    u = scaled(x, ls)
    k = s2 * matern25(np.linalg.norm(u[:, None] - u[None], axis=2))
    kt = k + s2 * 1e-10 * np.eye(20)
    lam = t2 * np.array([1.0] * 18 + [0.01] * 2)
    q = k @ np.linalg.solve(kt, k)
    cov = q + np.diag(lam)
    sign, logdet = np.linalg.slogdet(cov)
    bound = -0.5 * (y @ np.linalg.solve(cov, y) + logdet + 20 * math.log(2 * math.pi)) \
        - 0.5 * np.sum((np.diag(k) - np.diag(q)) / lam)
    assert rep["elbo"] == pytest.approx(bound, rel=1e-9, abs=1e-9)


def test_gp_mean_matches_sklearn_with_its_hyper_parameters():
    from sklearn.gaussian_process import GaussianProcessRegressor
    from sklearn.gaussian_process.kernels import ConstantKernel, Matern
    p, v, picks = gp_inputs()
    model = o.ImplicitModel("gp").fit(p, v, boundaries=picks)
    rep = model.report
    x, r, drift = residual_targets(p, v, picks)
    ls = rep["lengthscales"]
    kernel = ConstantKernel(rep["signal_variance"], "fixed") * Matern([ls[1] / 3, ls[0] / 3, ls[2] / 3], "fixed", nu=2.5)
    alpha = rep["noise_variance"] * np.array([1.0] * 18 + [0.01] * 2)
    gpr = GaussianProcessRegressor(kernel, alpha=alpha, optimizer=None).fit(x, r)
    targets = np.random.default_rng(12).uniform(0, 10, (50, 3))
    want = gpr.predict(targets) + drift[0] + targets @ drift[1:]
    np.testing.assert_allclose(model.predict(targets), want, rtol=1e-6, atol=1e-6)


def test_gp_prediction_options_report_and_round_trip():
    p, v = sphere_samples(n=400)
    m = o.ImplicitModel("gp", rotation=(10.0, 0.0, 0.0)).fit(p, v, planes=[[5.0, 5.0, 9.0, 0.0, 0.0]])
    rep = m.report
    assert list(rep) == ["status", "iterations", "elbo", "gradient_norm", "inducing", "observations",
                         "signal_variance", "noise_variance", "lengthscales"]
    assert rep["status"] in ("converged", "maxIterations", "lineSearchStalled") and rep["inducing"] == 256
    assert rep["observations"] == 402
    values, variances = m.predict(p[:10], variance=True)
    np.testing.assert_array_equal(values, m.predict(p[:10]))
    assert np.all(variances >= 0) and np.all(variances < rep["signal_variance"])
    far = m.predict([[1e5, 1e5, 1e5]], variance=True)[1][0]
    assert far == pytest.approx(rep["signal_variance"])
    for kw in ({"gradient": True}, {"gradient": True, "variance": True}):
        with pytest.raises(InvalidInput, match='engine="gp" has no gradient'):
            m.predict(p[:2], **kw)
    back = o.ImplicitModel._from_state(*m._state())
    np.testing.assert_array_equal(back.predict(p[:20]), m.predict(p[:20]))
    assert back.report == rep
    tm = m.isosurface(o.BlockModel((0, 0, 0), (0.5, 0.5, 0.5), (20, 20, 20)))
    assert len(tm.triangles) > 0
