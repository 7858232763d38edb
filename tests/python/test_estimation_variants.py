import json
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import _peak
import orvanta as o
from orvanta import InvalidInput
from orvanta._units import UnitArray

gstools = pytest.importorskip("gstools")

NUGGET = np.array([[0.1, 0.02], [0.02, 0.2]])
SILLS = np.array([[0.9, 0.5], [0.5, 0.8]])
RANGE = 40.0


def coreg(**kw):
    return o.Coregionalization(NUGGET.tolist(), structures=[("spherical", RANGE, SILLS.tolist())], **kw)


def fitted(ck, *args, **kw):
    ck.fit(*args, **kw)
    return ck


def global_search(**kw):
    return o.Search(1e9, max_samples=1000, **kw)


@pytest.fixture(scope="module")
def two_variables():
    rng = np.random.default_rng(11)
    xy = rng.uniform(0, 100, (40, 2))
    variables = np.repeat([0.0, 1.0], 20)
    values = np.sin(xy[:, 0] / 20) + 0.2 * rng.normal(size=40) + variables
    targets = rng.uniform(0, 100, (12, 2))
    secondary = rng.normal(size=12)
    return xy, values, variables, targets, secondary


def spherical(h):
    r = np.minimum(h / RANGE, 1.0)
    return 1 - 1.5 * r + 0.5 * r**3


def cross_cov(i, j, p, q):
    h = np.hypot(*(p - q).T) if p.ndim > 1 else np.hypot(*(p - q))
    return NUGGET[i, j] * (h == 0) + SILLS[i, j] * spherical(h)


def numpy_cokriging(points, variables, values, target, v0, means=None):
    """Ordinary cokriging (one unbiasedness row per variable present) or simple cokriging."""
    n = len(points)
    c = np.array([[cross_cov(variables[i], variables[j], points[i], points[j]) for j in range(n)] for i in range(n)])
    b = np.array([cross_cov(variables[i], v0, points[i], target) for i in range(n)])
    c00 = NUGGET[v0, v0] + SILLS[v0, v0]
    if means is not None:
        w = np.linalg.solve(c, b)
        return means[v0] + w @ (values - np.asarray(means)[variables]), c00 - w @ b
    present = sorted(set(variables))
    k = len(present)
    a = np.zeros((n + k, n + k))
    a[:n, :n] = c
    rhs = np.zeros(n + k)
    rhs[:n] = b
    for r, var in enumerate(present):
        a[:n, n + r] = a[n + r, :n] = variables == var
        rhs[n + r] = var == v0
    w = np.linalg.solve(a, rhs)
    return w[:n] @ values, c00 - w @ rhs


@pytest.mark.parametrize("means", [None, [0.3, 1.2]])
def test_cokriging_matches_a_numpy_system_with_the_collocated_rows(two_variables, means):
    xy, values, variables, targets, secondary = two_variables
    ck = o.Cokriging(coreg(), global_search(), means=means)
    assert ck.fit(xy, values, variables) is None
    e, s2 = ck.predict(targets, variable=0, return_variance=True, collocated={1: secondary})
    for t in range(len(targets)):
        pts = np.vstack([xy, targets[t]])
        var = np.append(variables.astype(int), 1)
        val = np.append(values, secondary[t])
        be, bv = numpy_cokriging(pts, var, val, targets[t], 0, means)
        assert abs(e[t] - be) < 1e-9 and abs(s2[t] - bv) < 1e-9
    # Without collocated values only the samples count.
    plain = ck.predict(targets[:3], variable=1)
    for t in range(3):
        assert abs(plain[t] - numpy_cokriging(xy, variables.astype(int), values, targets[t], 1, means)[0]) < 1e-9


def test_cokriging_refusals(two_variables):
    xy, values, variables, targets, secondary = two_variables
    ck = o.Cokriging(coreg(), global_search())
    with pytest.raises(InvalidInput, match="^Cokriging is not fitted; call fit first$"):
        ck.predict("not targets", collocated={5: "nothing"})
    cases = [
        (lambda: o.Cokriging(coreg(), global_search(), means=[1.0]), "need one mean per variable"),
        (lambda: o.Cokriging(coreg(), global_search(), means=[1.0, np.nan]), "means must be finite"),
        (lambda: o.Cokriging(coreg(), global_search(), means=[np.inf, 1.0]), "means must be finite"),
        (lambda: ck.fit(xy[:2], [1, 2], [1.5, 0]), "variables must be variable indices"),
        (lambda: ck.fit(xy[:2], [1, 2], [-1, 0]), "variables must be variable indices"),
        (lambda: ck.fit(xy[:2], [1, 2], [2, 0]), "variable index out of range"),
        (lambda: ck.fit(xy[:2], [1, 2], [0]), "variables: expected 2 values, got 1"),
        (lambda: o.Cokriging(coreg(), global_search(target_slope=0.9)), "Cokriging does not take target_slope"),
    ]
    for call, message in cases:
        with pytest.raises(InvalidInput, match=message):
            call()
    ck.fit(xy, values, variables)
    fitted_cases = [
        (lambda: ck.predict(targets, variable=2), "variable index out of range"),
        (lambda: ck.predict(targets, collocated={2: secondary}), "variable index out of range"),
        (lambda: ck.predict(targets, collocated={1: secondary[:3]}), "collocated: expected 12 values, got 3"),
        (lambda: fitted(o.Cokriging(coreg(), o.Search(1e9, high_grade=o.HighGrade(1.0, 5.0, mode="clamp"))),
                        xy, values, variables).predict(targets), "cokriging does not clamp high grades; use mode drop"),
    ]
    for call, message in fitted_cases:
        with pytest.raises(InvalidInput, match=message):
            call()
    with pytest.raises(TypeError, match="'collocated'"):
        ck.predict(targets, collocated={"a": secondary})
    # 2.0 is index 2 of a three-variable model.
    three = o.Coregionalization(np.eye(3).tolist(), structures=[("spherical", RANGE, np.eye(3).tolist())])
    o.Cokriging(three, global_search()).fit(xy[:3], [1, 2, 3], [2.0, 0, 1])


def test_cokriging_duplicates_units_and_a_failed_refit(two_variables):
    xy, values, variables, targets, _ = two_variables
    ck = o.Cokriging(coreg(), global_search())
    same = np.array([[0.0, 0.0], [0.0, 0.0], [0.0, 0.0], [50.0, 0.0]])
    with pytest.warns(UserWarning) as record:
        ck.fit(same, UnitArray([1.0, 2.0, 3.0, 4.0], "g/t"), [0, 0, 1, 0], holes=["a", "b", "c", "d"])
    assert len(record) == 1 and "b" in str(record[0].message)
    e, v = ck.predict([[0.0, 0.0]], return_variance=True)
    assert e[0] == pytest.approx(1.0) and e.unit == "g/t" and v.unit == "(g/t)^2"
    with pytest.raises(InvalidInput):
        ck.fit(xy, UnitArray(values, "%"), np.full(len(xy), 7.0))
    # The failed fit keeps the earlier samples and their unit together.
    assert ck.predict([[0.0, 0.0]]).unit == "g/t"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ck.fit(same[[0, 2]], [1.0, 3.0], [0, 1])


def test_cokriging_bits_do_not_depend_on_how_the_targets_are_taken():
    """A BlockModel's centres worked out a chunk at a time against the same centres as an array taken in
    slices, past a run's chunk of targets, with a collocated column, with and without a local field."""
    rng = np.random.default_rng(5)
    xyz = rng.uniform(0, 1000, (1500, 3))
    xyz[:, 2] /= 10
    variables = (rng.uniform(size=len(xyz)) < 0.5).astype(int)
    v = np.sin(xyz[:, 0] / 120) + rng.normal(0, 0.2, len(xyz)) + variables
    lmc = o.Coregionalization(NUGGET.tolist(), structures=[("spherical", 150.0, SILLS.tolist())])
    ck = o.Cokriging(lmc, o.Search(30.0, max_samples=8, min_samples=3))
    ck.fit(xyz, v, variables)
    model = o.BlockModel((-150, 0, 0), (5.0, 5.0, 25.0), (240, 200, 4))
    centres = np.asarray(model.coords)
    secondary = np.cos(centres[:, 0] / 50)
    g = np.linspace(0, 1000, 5)
    locations = np.array(np.meshgrid(g, g, [50.0], indexing="ij")).reshape(3, -1).T
    angles = np.column_stack([np.arange(len(locations)) * 17.0 % 180, np.zeros(len(locations)),
                              np.zeros(len(locations))])
    field = o.LocalAnisotropy(locations, angles, [[0.5, 0.5]] * len(locations))
    step = 50_000
    for kw in ({}, {"anisotropy": field}):
        e, s = ck.predict(model, return_variance=True, collocated={1: secondary}, **kw)
        parts = [ck.predict(centres[i:i + step], return_variance=True, collocated={1: secondary[i:i + step]}, **kw)
                 for i in range(0, len(centres), step)]
        assert e.tobytes() == np.concatenate([p[0] for p in parts]).tobytes()
        assert s.tobytes() == np.concatenate([p[1] for p in parts]).tobytes()
        estimated = np.isfinite(np.asarray(e)).sum()
        assert 1000 < estimated < len(centres)


_COKRIGING_PEAK = r"""
import numpy as np, orvanta as o
rng = np.random.default_rng(2)
xyz = rng.uniform(0, 1000, (3000, 3)); xyz[:, 2] /= 10
v = np.sin(xyz[:, 0] / 120) + rng.normal(0, 0.2, len(xyz))
lmc = o.Coregionalization([[.1, .02], [.02, .2]], structures=[("spherical", 150., [[.9, .5], [.5, .8]])])
ck = o.Cokriging(lmc, o.Search(80.0, max_samples=4))
ck.fit(xyz, v, (rng.uniform(size=len(xyz)) < .5).astype(int))
field = o.LocalAnisotropy([[500.0, 500.0, 50.0]], [[30.0, 0.0, 0.0]], [[0.5, 0.5]])
model = o.BlockModel((0, 0, 0), (10.0, 10.0, 1.0), (100, 100, 100))
ck.predict(o.BlockModel((0, 0, 0), (10.0, 10.0, 10.0), (10, 10, 10)), anisotropy=field)  # workers started
for kw in ({}, {"anisotropy": field}):
    base = start()
    out = ck.predict(model, **kw)
    print(grown(base))
    del out
"""


@_peak.measured
def test_cokriging_peak_memory_follows_the_output():
    n = 1_000_000
    # The estimates are 8 bytes a target; the rest is a list of the targets' positions and a working set
    # of a few MB, with or without a local field, whatever the number of targets.
    for grown in _peak.run(_COKRIGING_PEAK):
        assert grown < 8 * n + 30 * n


def test_stored_search_with_no_sectors_is_refused_when_read():
    # Refused as the constructor refuses it, before any class can run with it.
    text = json.loads(o.Search(1e9, max_samples=8, sectors=4).to_json())
    text["sectors"]["count"] = 0
    with pytest.raises(InvalidInput, match="^invalid parameters: sectors need count >= 2 and max_per_sector >= 1$"):
        o.Search.from_json(json.dumps(text))


def test_disjunctive_kriging_of_degree_one_is_simple_kriging_of_the_grades(two_variables):
    xy, values, _, targets, _ = two_variables
    grades = values + 3.0
    anam = o.HermiteAnamorphosis(degree=1).fit(grades)
    c0 = anam.coefficients_[0]
    vario = o.Variogram([o.Structure("spherical", 1.0, RANGE)])
    dk = o.DisjunctiveKriging(anam, vario, global_search(), order=1).fit(xy, grades)
    model = gstools.Spherical(dim=2, var=1.0, len_scale=RANGE)
    sk = gstools.krige.Simple(model, xy.T, grades, mean=c0, exact=False)
    np.testing.assert_allclose(dk.predict(targets), sk(targets.T, return_var=False), atol=1e-8)


def test_disjunctive_kriging_cases(two_variables, monkeypatch):
    xy, values, _, targets, _ = two_variables
    grades = np.exp(values)
    anam = o.HermiteAnamorphosis(degree=12).fit(grades)
    vario = o.Variogram([o.Structure("spherical", 1.0, RANGE)])
    with pytest.raises(InvalidInput, match="HermiteAnamorphosis is not fitted; call fit first"):
        o.DisjunctiveKriging(o.HermiteAnamorphosis(), vario, global_search())
    with pytest.raises(InvalidInput, match="DisjunctiveKriging does not take target_slope"):
        o.DisjunctiveKriging(anam, vario, global_search(target_slope=0.9))
    dk = o.DisjunctiveKriging(anam, vario, o.Search(30, max_samples=12, min_samples=2))
    with pytest.raises(InvalidInput, match="^DisjunctiveKriging is not fitted; call fit first$"):
        dk.predict("nothing")
    dk.fit(o.PointSet(xy, attributes={"au": UnitArray(grades, "g/t")}), "au")
    far = np.vstack([targets, [[1e4, 1e4]]])
    g = dk.predict(far)
    assert g.unit == "g/t" and np.isnan(g[-1]) and np.all(np.isfinite(g[:-1]))
    # A failed refit keeps the earlier samples and their unit together.
    with pytest.raises(InvalidInput, match="values must be finite"):
        dk.fit(xy, UnitArray(np.full(len(xy), np.nan), "%"))
    np.testing.assert_array_equal(dk.predict(far), g)
    assert dk.predict(far).unit == "g/t"
    lo, hi = grades.min(), grades.max()
    for cutoff, expected in ((0.0, 1.0), (1e9, 0.0)):
        p = dk.predict_tonnage(far, cutoff)
        assert p.unit == "ratio" and np.isnan(p[-1]) and np.all(p[:-1] == expected)
    mid = dk.predict_tonnage(far, float(np.median(grades)))
    assert np.all((mid[:-1] >= 0) & (mid[:-1] <= 1)) and lo < np.median(grades) < hi
    zero = o.DisjunctiveKriging(anam, vario, global_search(), order=0).fit(xy, grades)
    np.testing.assert_array_equal(zero.predict(targets), np.full(len(targets), anam.coefficients_[0]))
    clamp = o.Search(1e9, high_grade=o.HighGrade(2.0, 5.0, mode="clamp"))
    with pytest.raises(InvalidInput, match="disjunctive kriging does not clamp high grades; use mode drop"):
        o.DisjunctiveKriging(anam, vario, clamp).fit(xy, grades).predict(targets)
    o.DisjunctiveKriging(anam, vario, o.Search(1e9, high_grade=o.HighGrade(2.0, 5.0))).fit(xy, grades).predict(targets)
    # targets x (order + 1) factors are checked against the free memory before any is made.
    monkeypatch.setattr(o._memory, "available", lambda: 1000)
    with pytest.raises(InvalidInput, match=r"of 12 targets with 21 factors each needs about 0\.002 MB, above the 0\.001 MB of free memory$"):
        dk.predict(targets)


def test_disjunctive_kriging_refuses_a_model_without_a_sill_and_a_nan_cutoff(two_variables):
    xy, values, _, targets, _ = two_variables
    grades = np.exp(values)
    anam = o.HermiteAnamorphosis(degree=12).fit(grades)
    sill = "^invalid parameters: the variogram needs a finite, positive sill$"
    for vario in (o.Variogram([o.Structure("power", 1.0, 1.0, exponent=1.5)]),
                  o.Variogram([o.Structure("spherical", 1.0, RANGE), o.Structure("power", 0.5, 1.0)], nugget=0.1),
                  o.Variogram([o.Structure("spherical", 0.0, RANGE)])):
        with pytest.raises(InvalidInput, match=sill):
            o.DisjunctiveKriging(anam, vario, global_search())
    dk = o.DisjunctiveKriging(anam, o.Variogram([o.Structure("spherical", 1.0, RANGE)]), global_search()).fit(xy, grades)
    with pytest.raises(InvalidInput, match="^invalid parameters: cutoff must not be NaN$"):
        dk.predict_tonnage(targets, float("nan"))
    # An infinite cutoff lies beyond every value of the anamorphosis: nothing above +inf, all above -inf.
    assert np.all(dk.predict_tonnage(targets, float("inf")) == 0.0)
    assert np.all(dk.predict_tonnage(targets, -float("inf")) == 1.0)


def test_local_anisotropy_construction_and_lookup():
    xy = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0], [10.0, 10.0]])
    angles = [[30, 0, 0]] * 4
    cases = [
        (lambda: o.LocalAnisotropy(xy, [1, 2, 3], [[0.5, 1]] * 4), "angles must be a 2-D numeric array"),
        (lambda: o.LocalAnisotropy(xy, [[1, 2]] * 4, [[0.5, 1]] * 4), "angles must have shape \\(n, 3\\)"),
        (lambda: o.LocalAnisotropy(xy, angles, [[0.5, 1, 1]] * 4), "ratios must have shape \\(n, 2\\)"),
        (lambda: o.LocalAnisotropy(xy, angles[:3], [[0.5, 1]] * 3),
         "invalid parameters: coords, angles and ratios need equal lengths"),
        (lambda: o.LocalAnisotropy(xy, angles, [[0.0, 1]] * 4), "invalid parameters: ratios must be in \\(0, 1\\]"),
        (lambda: o.LocalAnisotropy(xy, angles, [[1.5, 1]] * 4), "invalid parameters: ratios must be in \\(0, 1\\]"),
        (lambda: o.LocalAnisotropy(xy, angles, [[0.5, 1]] * 4, scales=[1, 2, 3]), "scales: expected 4 values, got 3"),
        (lambda: o.LocalAnisotropy(xy, angles, [[0.5, 1]] * 4, scales=0.0), "invalid parameters: scales must be positive"),
    ]
    for call, message in cases:
        with pytest.raises(InvalidInput, match=message):
            call()
    f = o.LocalAnisotropy(xy, angles, [[0.5, 1]] * 4)
    assert len(f) == 4 and repr(f) == "LocalAnisotropy(4 locations)"
    np.testing.assert_array_equal(f.scales, np.ones(4))
    np.testing.assert_array_equal(f.coords[:, 2], 0)
    assert o.LocalAnisotropy(xy, angles, [[0.5, 1]] * 4, scales=2.0).scales.tolist() == [2.0] * 4
    varied = o.LocalAnisotropy(xy, [[0, 0, 0], [10, 0, 0], [20, 0, 0], [30, 0, 0]], [[0.5, 1]] * 4)
    at = varied.at([[5.0, 0.0], [9.0, 9.0]])  # the first target is equidistant from locations 0 and 1
    assert len(at) == 2 and at.angles[:, 0].tolist() == [0.0, 30.0]
    np.testing.assert_array_equal(at.coords[:, :2], [[5, 0], [9, 9]])
    empty = o.LocalAnisotropy(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 2)))
    assert repr(empty) == "LocalAnisotropy(0 locations)" and empty.angles.shape == (0, 0) and empty.scales.shape == (0,)


def test_local_anisotropy_derived_fields_and_smoothing():
    rng = np.random.default_rng(3)
    pts = np.column_stack([rng.uniform(0, 100, 50), rng.uniform(0, 5, 50), np.zeros(50)])
    derived = o.LocalAnisotropy.from_points(pts, k=10)
    assert len(derived) == 50
    fixed = o.LocalAnisotropy.from_points(pts, k=10, ratios=[0.5, 0.25])
    assert np.all(fixed.ratios == [0.5, 0.25])
    for ratios in ((0.0, 0.5), (1.5, 0.5), (0.5, float("nan"))):
        with pytest.raises(InvalidInput, match="^invalid parameters: ratios must be in \\(0, 1\\]$"):
            o.LocalAnisotropy.from_points(pts, k=10, ratios=ratios)
    with pytest.raises(TypeError, match="'ratios'"):
        o.LocalAnisotropy.from_points(pts, ratios=[0.5, 0.5, 0.5])
    with pytest.raises(InvalidInput, match="need at least 3 points and k >= 3"):
        o.LocalAnisotropy.from_points(pts[:2])

    mesh = o.Mesh([[0, 0, 0], [100, 0, 0], [0, 100, 50]], [[0, 1, 2]])
    targets = [[10.0, 10.0, 5.0], [50.0, 20.0, 10.0]]
    on_mesh = o.LocalAnisotropy.from_mesh(mesh, targets)
    assert np.all(on_mesh.ratios == [1.0, 0.2])
    with pytest.raises(InvalidInput, match='^major must be dip or strike, not "Dip"$'):
        o.LocalAnisotropy.from_mesh(mesh, targets, major="Dip")
    with pytest.raises(InvalidInput, match="^invalid parameters: ratios must be in"):
        o.LocalAnisotropy.from_mesh(mesh, targets, ratios=(1.0, 0.0))
    with pytest.raises(TypeError, match="'ratios'"):
        o.LocalAnisotropy.from_mesh(mesh, targets, ratios=[1.0, 0.2])

    model = o.BlockModel((0, 0, 0), (10, 10, 10), (6, 6, 1), attributes={"g": np.arange(36.0) ** 1.5})
    grid_field = o.LocalAnisotropy.from_grid(model, "g", window=1)
    assert len(grid_field) == 36
    with pytest.raises(o.MissingColumn):
        o.LocalAnisotropy.from_grid(model, "missing")
    with pytest.raises(InvalidInput, match="^invalid parameters: ratios must be in"):
        o.LocalAnisotropy.from_grid(model, "g", ratios=(2.0, 0.5))

    for radius in (0, -1, float("nan")):
        with pytest.raises(InvalidInput, match="^radius must be positive$"):
            derived.smooth(radius)
    before = derived.angles.copy()
    smoothed = derived.smooth(20.0)
    assert len(smoothed) == 50 and np.array_equal(derived.angles, before)


def test_grid_field_of_one_gradient_has_no_semi_anisotropy():
    # Window 0 sums one gradient: a rank-one tensor whose two smaller eigenvalues are rounding noise.
    model = o.BlockModel((0, 0, 0), (10, 10, 5), (4, 4, 4))
    i = np.arange(64)
    x, y, z = i % 4, (i // 4) % 4, i // 16
    for field in (0.3 * x + 0.7 * y + 1.1 * z, np.exp(0.2 * x - 0.3 * y + 0.5 * z)):
        f = o.LocalAnisotropy.from_grid(model.with_column("v", field), "v", window=0)
        np.testing.assert_array_equal(f.ratios, np.tile([1.0, 0.05], (64, 1)))
    # Two gradient directions within a window still give a semi ratio below 1.
    mixed = o.LocalAnisotropy.from_grid(model.with_column("v", (x - 1.5) ** 2 + 0.1 * z), "v", window=1)
    assert np.all(mixed.ratios[:, 0] < 1.0)


def test_anisotropy_option_equals_a_rotated_model(two_variables):
    """A constant field gives every target the anisotropy a rotated model has everywhere."""
    xy, values, variables, targets, secondary = two_variables
    field = o.LocalAnisotropy(xy, [[30, 0, 0]] * len(xy), [[0.4, 1]] * len(xy))
    base = o.Variogram([o.Structure("spherical", 1.0, RANGE)], nugget=0.1)
    turned = o.Variogram([o.Structure("spherical", 1.0, RANGE)], nugget=0.1, rotation=(30, 0, 0), ratios=(0.4, 1))
    local = o._Estimator("ordinary", global_search(), base).fit(xy, values).predict(targets, anisotropy=field)
    plain = o._Estimator("ordinary", global_search(), turned).fit(xy, values).predict(targets)
    np.testing.assert_allclose(local, plain, atol=1e-9)
    with pytest.raises(TypeError, match="'anisotropy'"):
        o._Estimator("ordinary", global_search(), base).fit(xy, values).predict(targets, anisotropy=3)

    ck = fitted(o.Cokriging(coreg(), global_search()), xy, values, variables)
    ck_turned = fitted(o.Cokriging(coreg(rotation=(30, 0, 0), ratios=(0.4, 1)), global_search()), xy, values, variables)
    np.testing.assert_allclose(ck.predict(targets, anisotropy=field, collocated={1: secondary}),
                               ck_turned.predict(targets, collocated={1: secondary}), atol=1e-9)

    # Directions read in each sample's frame: azimuth 0 of the frame is azimuth 30 of the map.
    local_ev = o.experimental_variogram(xy, values, 5.0, 50.0, azimuth=0.0, tolerance=30, anisotropy=field)
    map_ev = o.experimental_variogram(xy, values, 5.0, 50.0, azimuth=30.0, tolerance=30, method="pairs")
    np.testing.assert_allclose(local_ev.gammas, map_ev.gammas, atol=1e-12, equal_nan=True)
    np.testing.assert_array_equal(local_ev.counts, map_ev.counts)
    with pytest.raises(InvalidInput, match="^anisotropy takes neither holes nor other$"):
        o.experimental_variogram(xy, values, 5.0, 50.0, other=values, anisotropy=field)
    with pytest.raises(InvalidInput, match='^anisotropy needs method="pairs"$'):
        o.experimental_variogram(xy, values, 5.0, 50.0, method="grid", anisotropy=field)


def test_local_variogram_parameters_find_a_known_rotation():
    # gstools turns its main axis counterclockwise from east: 60 degrees there is azimuth 30.
    model = gstools.Spherical(dim=2, var=1.0, len_scale=[40.0, 10.0], angles=np.deg2rad(60))
    srf = gstools.SRF(model, seed=20260101)
    rng = np.random.default_rng(5)
    xy = rng.uniform(0, 200, (1500, 2))
    values = srf(xy.T)
    grid = o.BlockModel((40, 40, 0), (40, 40, 1), (3, 3, 1))
    vario = o.Variogram([o.Structure("spherical", 1.0, 40.0)], ratios=(0.5, 1))
    field = o.local_variogram_parameters(xy, values, grid, variogram=vario, window=50.0, lag=5.0, max_lag=40.0,
                                         sectors=8, min_pairs=200)
    assert isinstance(field, o.LocalAnisotropy) and len(field) == 9
    azimuth = np.median(np.mod(field.angles[:, 0], 180.0))
    assert abs(azimuth - 30.0) < 10.0
    cases = [
        (dict(window=0.0, lag=5.0), "invalid parameters: window, lag and max_lag must be positive"),
        (dict(window=50.0, lag=5.0, sectors=0), "invalid parameters: sectors must be at least 1"),
        (dict(window=50.0, lag=5.0, anisotropy=o.LocalAnisotropy(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 2)))),
         "invalid parameters: the anisotropy field is empty"),
    ]
    for kw, message in cases:
        with pytest.raises(InvalidInput, match=message):
            o.local_variogram_parameters(xy, values, grid, variogram=vario, **kw)
    with pytest.raises(InvalidInput, match="values: expected 1500 values, got 3"):
        o.local_variogram_parameters(xy, values[:3], grid, variogram=vario, window=50.0, lag=5.0)
    with pytest.raises(TypeError, match="variogram"):
        o.local_variogram_parameters(xy, values, grid, window=50.0, lag=5.0)


@pytest.mark.parametrize("size", [[np.nan, 10, 5], [np.inf, 10], [10, 10, -np.inf]])
def test_a_block_size_that_is_not_finite_is_refused(size):
    # Each would answer with the value of a point (or of no block at all).
    rng = np.random.default_rng(9)
    anam = o.HermiteAnamorphosis(degree=10).fit(np.exp(rng.normal(size=300)))
    vario = o.Variogram([o.Structure("spherical", 1.0, 50.0)])
    cube = o.convex_hull(np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], float))
    calls = [
        lambda: o.block_correlation(vario, size),
        lambda: o.change_of_support(anam, vario, size),
        lambda: o.downscale([0.0, 0.0, 0.0], size, 1.0, (1, 1, 1)),
        lambda: cube.proportion([[0.5, 0.5, 0.5]], size=(size + [1.0])[:3]),
    ]
    for call in calls:
        with pytest.raises(InvalidInput, match="^size must be finite on every axis$"):
            call()


def test_change_of_support(monkeypatch):
    rng = np.random.default_rng(9)
    anam = o.HermiteAnamorphosis(degree=10).fit(np.exp(rng.normal(size=300)))
    vario = o.Variogram([o.Structure("spherical", 1.0, 50.0)])
    r, block = o.change_of_support(anam, vario, [10.0, 10.0])
    assert 0 < r < 1 and isinstance(block, o.HermiteAnamorphosis)
    np.testing.assert_allclose(block.coefficients_, anam.block(r).coefficients_, rtol=1e-15)
    # Far apart, only the 400 points' own pairs correlate: r is about sqrt(1 / 400).
    assert o.change_of_support(anam, vario, [1e4, 1e4], discretization=(20, 20, 1))[0] < 0.06
    assert o.change_of_support(anam, vario, [0.01, 0.01])[0] > 0.99
    with pytest.raises(InvalidInput, match="HermiteAnamorphosis is not fitted; call fit first"):
        o.change_of_support(o.HermiteAnamorphosis(), vario, [10.0, 10.0])
    with pytest.raises(InvalidInput, match="invalid parameters: block size must be positive on every axis"):
        o.change_of_support(anam, vario, [10.0, -1.0])
    with pytest.raises(InvalidInput, match="size needs 2 or 3 values"):
        o.change_of_support(anam, vario, [1.0, 2.0, 3.0, 4.0])
    monkeypatch.setattr(o._memory, "available", lambda: 10**6)
    with pytest.raises(InvalidInput, match="a block discretisation of 1000000 points"):
        o.change_of_support(anam, vario, [10.0, 10.0], discretization=(1000, 1000, 1))


def test_weight_declustering_with_an_estimator(two_variables):
    xy, values, _, targets, _ = two_variables
    coords = np.vstack([xy, xy[:1]])
    vals = np.append(values, values[0] + 1.0)
    est = o._Estimator("ordinary", global_search(), o.Variogram([o.Structure("spherical", 1.0, RANGE)]))
    with pytest.warns(UserWarning):
        d = est._declustering(coords, vals, targets)
    w = d.weights
    assert len(w) == len(coords) and w[0] == w[-1]
    assert np.mean(w) == pytest.approx(1.0, abs=1e-12)
    assert d.mean == pytest.approx(np.mean(w * vals), abs=1e-12)
    # Nearest: a sample's weight counts the targets it is nearest to.
    nearest = o._Estimator("nearest", global_search())._declustering(xy, values, targets)
    counts = np.bincount(np.argmin(np.hypot(*(targets[:, None, :] - xy[None]).transpose(2, 0, 1)), axis=1),
                         minlength=len(xy))
    np.testing.assert_allclose(nearest.weights, counts * len(xy) / len(targets), atol=1e-12)
    with pytest.raises(InvalidInput, match="weight declustering needs an estimator linear in the data"):
        o._Estimator("moving_median", global_search())._declustering(xy, values, targets)
    with pytest.raises(InvalidInput, match="^insufficient data: no target was estimated$"):
        o._Estimator("nearest", o.Search(1.0))._declustering(xy, values, [[1e4, 1e4]])


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_registration_order():
    names = o.__all__
    # Each run of names sits together, in this order, between its neighbours of the fixed order.
    runs = [
        ["experimental_transiogram"], ["change_of_support", "block_correlation"], ["hole_distance"],
        ["neighborhood_stats", "Cokriging", "DisjunctiveKriging"], ["Drillholes"],
        ["LocalGrid", "LocalAnisotropy", "local_variogram_parameters"], ["describe"],
    ]
    flat = [names.index(n) for run in runs for n in run]
    assert flat == sorted(flat)
    for run in runs:
        assert [names.index(n) for n in run] == list(range(names.index(run[0]), names.index(run[0]) + len(run)))
    for cls in (o.Cokriging, o.DisjunctiveKriging, o.LocalAnisotropy):
        assert cls.__module__ == "orvanta"


def test_results_do_not_depend_on_the_number_of_workers(tmp_path):
    script = tmp_path / "run.py"
    script.write_text(
        "import os, sys, numpy as np, orvanta as o\n"
        "os.sched_setaffinity(0, {int(c) for c in sys.argv[1].split(',')})\n"
        "rng = np.random.default_rng(4)\n"
        "xy = rng.uniform(0, 500, (1500, 2)); v = np.exp(rng.normal(size=1500)); t = rng.uniform(0, 500, (3000, 2))\n"
        "c = o.Coregionalization([[0.1, 0.0], [0.0, 0.1]], structures=[('spherical', 80.0, [[1.0, 0.6], [0.6, 1.0]])])\n"
        "s = o.Search(60, max_samples=12, min_samples=2, octant=True)\n"
        "ck = o.Cokriging(c, s); ck.fit(xy, v, np.arange(1500) % 2)\n"
        "e, var = ck.predict(t, return_variance=True, collocated={1: rng.normal(size=3000)})\n"
        "a = o.HermiteAnamorphosis(degree=10).fit(v)\n"
        "dk = o.DisjunctiveKriging(a, o.Variogram([o.Structure('spherical', 1.0, 80.0)]), s).fit(xy, v)\n"
        "lv = o.local_variogram_parameters(xy, v, t[:40], variogram=o.Variogram([o.Structure('spherical', 1.0, 80.0)],"
        " ratios=(0.5, 1)), window=120.0, lag=10.0, min_pairs=50)\n"
        "sm = o.LocalAnisotropy.from_points(xy, k=12).smooth(40.0)\n"
        "g = o.Variogram([o.Structure('spherical', 1.0, 80.0)])\n"
        "ok = o._Estimator('ordinary', s, g).fit(xy, v)\n"
        "local = [ck.predict(t, anisotropy=sm), ok.predict(t, anisotropy=sm), ok._declustering(xy, v, t).weights]\n"
        "out = np.concatenate([e, var, dk.predict(t), dk.predict_tonnage(t, 1.5), lv.angles.ravel(), lv.ratios.ravel(),"
        " lv.scales, sm.angles.ravel(), sm.ratios.ravel()] + local)\n"
        "sys.stdout.write(out.tobytes().hex())\n"
    )
    cpus = sorted(os.sched_getaffinity(0))
    runs = [subprocess.run([sys.executable, str(script), ",".join(map(str, chosen))], capture_output=True, text=True,
                           check=True).stdout for chosen in (cpus[:1], cpus[:8])]
    assert runs[0] == runs[1] and len(runs[0]) > 0
