"""Hulls, plan surfaces, outlines and unfolding of scattered points, checked against scipy and shapely."""
import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.spatial import ConvexHull

import orvanta as o
from orvanta.errors import InvalidInput

CUBE = np.array([[i & 1, (i >> 1) & 1, (i >> 2) & 1] for i in range(8)], float)


def _sheet(f, k=4, size=100.0):
    """A square surface over [0, size]^2 of k x k cells, z = f(x, y)."""
    g = np.linspace(0, size, k + 1)
    x, y = np.meshgrid(g, g)
    v = np.column_stack([x.ravel(), y.ravel(), f(x.ravel(), y.ravel())])
    at = lambda i, j: i * (k + 1) + j  # noqa: E731
    t = []
    for i in range(k):
        for j in range(k):
            t += [[at(i, j), at(i, j + 1), at(i + 1, j + 1)], [at(i, j), at(i + 1, j + 1), at(i + 1, j)]]
    return o.Mesh(v, np.array(t))


def _flat(z):
    return _sheet(lambda x, y: np.full_like(x, z))


# ---------------------------------------------------------------- convex hull

def _outward(mesh):
    v, t = mesh.coords, mesh.triangles
    c = v.mean(axis=0)
    n = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    return bool((np.einsum("ij,ij->i", n, v[t[:, 0]] - c) > 0).all())


def test_cube_corners_give_eight_vertices_and_twelve_outward_triangles():
    pts = np.vstack([[[0.5, 0.5, 0.5]], CUBE, CUBE[3:5], [[0.5, 0.5, 1.0]]])
    m = o.convex_hull(pts)
    assert (len(m.coords), len(m.triangles)) == (8, 12)
    assert m.is_closed and _outward(m) and m.volume == pytest.approx(1.0, abs=1e-15)
    assert sorted(map(tuple, m.coords)) == sorted(map(tuple, CUBE))
    np.testing.assert_array_equal(o.convex_hull(np.vstack([[[0.5, 0.5, 0.5]], CUBE])).coords, CUBE)
    assert m.crs is None and m.length_unit is None
    assert m.contains([[0.5, 0.5, 0.5]]).tolist() == [True]  # closed, so it answers inside tests


@pytest.mark.parametrize("pts, message", [
    (np.c_[CUBE[:, :2], np.zeros(8)], "points are collinear or coplanar"),
    (CUBE[:, :2], "points are collinear or coplanar"),
    (np.arange(12.0).reshape(4, 3), "points are collinear or coplanar"),
    (CUBE[:3], "points are collinear or coplanar"),
])
def test_hull_of_flat_clouds_fails(pts, message):
    with pytest.raises(InvalidInput, match=f"^Invalid mesh: {message}$"):
        o.convex_hull(pts)


def _slab(seed, thickness):
    p = np.random.default_rng(seed).uniform(0, 1, (400, 3))
    p[:, 2] *= thickness
    return p


# Slabs a hundred tolerances thick whose faces, left open where the tolerance cannot tell their folds
# apart, once came back as a mesh that was not closed.
@pytest.mark.parametrize("seed", [3, 5])
def test_hull_is_closed_or_refused(seed):
    with pytest.raises(InvalidInput, match="^Invalid mesh: the cloud is too thin or too small for the hull's tolerance$"):
        o.convex_hull(_slab(seed, 1e-7))
    assert o.convex_hull(_slab(seed, 1e-3)).is_closed


def test_hull_refuses_nan_and_empty_input():
    with pytest.raises(InvalidInput, match="finite"):
        o.convex_hull([[0.0, 0.0, math.nan]])
    with pytest.raises(InvalidInput, match="^Invalid mesh: no points$"):
        o.convex_hull(np.empty((0, 3)))


@pytest.mark.parametrize("seed, shape", [(1, "cube"), (2, "ball"), (3, "slab"), (10, "10 cm far out")])
def test_hull_matches_scipy(seed, shape):
    rng = np.random.default_rng(seed)
    pts = rng.uniform(-1, 1, (3000, 3))
    if shape == "10 cm far out":
        # Planes formed from the coordinates themselves rounded by more than the tolerance here.
        pts = rng.uniform(0, 0.1, (3000, 3)) + [500000.0, 7000000.0, 300.0]
    if shape == "ball":
        pts = pts / np.linalg.norm(pts, axis=1)[:, None] * rng.uniform(0.9, 1, (3000, 1))
    elif shape == "slab":
        pts = pts * [100.0, 50.0, 0.5] + [5e5, 7e6, 300.0]
    m = o.convex_hull(pts)
    ref = ConvexHull(pts)
    np.testing.assert_array_equal(m.coords, pts[np.sort(ref.vertices)])
    # Volumes of the far cloud are summed from coordinates near 7e6, by both.
    assert m.volume == pytest.approx(ref.volume, rel=1e-12 if shape != "10 cm far out" else 1e-8)
    assert m.is_closed and _outward(m)
    assert all(len(set(t)) == 3 for t in m.triangles.tolist())


def _hull_one_by_one(points):
    """Vertex rows and triangles of the hull built point after point, each tested against every face."""
    pts = [tuple(map(float, p)) for p in points]
    sub = lambda a, b: (a[0] - b[0], a[1] - b[1], a[2] - b[2])  # noqa: E731
    cross = lambda a, b: (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])  # noqa: E731
    dot = lambda a, b: a[0] * b[0] + a[1] * b[1] + a[2] * b[2]  # noqa: E731

    def plane(face):
        a = pts[face[0]]
        n = cross(sub(pts[face[1]], a), sub(pts[face[2]], a))
        length = math.sqrt(dot(n, n))
        n = tuple(c / length for c in n) if length else (math.nan,) * 3
        return (*n, dot(n, a))

    def farthest(key):
        best, at = -1.0, 0
        for i, p in enumerate(pts):
            if key(p) >= best:
                best, at = key(p), i
        return at

    f = min(range(len(pts)), key=lambda i: (pts[i][0], -i))
    e = farthest(lambda p: math.sqrt(dot(sub(p, pts[f]), sub(p, pts[f]))))
    fe = sub(pts[e], pts[f])
    d = farthest(lambda p: math.sqrt(dot(cross(sub(p, pts[f]), fe), cross(sub(p, pts[f]), fe))))
    m = cross(fe, sub(pts[d], pts[f]))
    lf = farthest(lambda p: abs(dot(sub(p, pts[f]), m)))
    tau = 1e-9 * math.sqrt(dot(fe, fe))
    # Planes and their tests on the points less the middle of their box.
    low, high = np.min(points, axis=0), np.max(points, axis=0)
    middle = tuple(float(c) for c in (low + high) / 2)
    pts = [sub(p, middle) for p in pts]
    centre = [sum(pts[k][a] for k in (f, e, d, lf)) / 4.0 for a in range(3)]
    faces = []
    for face in ([f, e, d], [f, d, lf], [f, lf, e], [e, lf, d]):
        nx, ny, nz, off = plane(face)
        if nx * centre[0] + ny * centre[1] + nz * centre[2] > off:
            face[1], face[2] = face[2], face[1]
        faces.append(tuple(face))
    planes = np.array([plane(fc) for fc in faces])
    for i, (x, y, z) in enumerate(pts):
        value = planes[:, 0] * x + planes[:, 1] * y + planes[:, 2] * z - planes[:, 3]
        corner = np.array([i in fc for fc in faces])
        seen = (value > tau) & ~corner
        if not seen.any():
            continue
        # A face the point lies above within the tolerance is seen as well when, across a horizon edge,
        # its far corner stands above the new face by more than the tolerance.
        while True:
            listed = {(fc[s], fc[(s + 1) % 3]) for fc, v in zip(faces, seen) if v for s in range(3)}
            taken = []
            for k, fc in enumerate(faces):
                if seen[k] or corner[k] or not value[k] > 0:
                    continue
                for s in range(3):
                    a, b, r = fc[s], fc[(s + 1) % 3], fc[(s + 2) % 3]
                    if (b, a) in listed and (a, b) not in listed:
                        nx, ny, nz, off = plane((b, a, i))
                        if nx * pts[r][0] + ny * pts[r][1] + nz * pts[r][2] - off > tau:
                            taken.append(k)
                            break
            if not taken:
                break
            seen[taken] = True
        edges = [(fc[s], fc[(s + 1) % 3]) for fc, v in zip(faces, seen) if v for s in range(3)]
        listed = set(edges)
        added = [(p, q, i) for p, q in edges if (q, p) not in listed]
        faces = [fc for fc, v in zip(faces, seen) if not v] + added
        planes = np.vstack([planes[~seen], [plane(fc) for fc in added]])
    used = sorted({k for fc in faces for k in fc})
    at = {k: j for j, k in enumerate(used)}
    return np.asarray(points, float)[used], np.array([[at[k] for k in fc] for fc in faces])


@pytest.mark.parametrize("seed, n, flatten", [(0, 200, 1e-7)])
def test_hull_of_nearly_flat_clouds_is_the_point_by_point_hull(seed, n, flatten):
    # Slivers at the tolerance let a later face see points that no earlier face of the batch saw.
    rng = np.random.default_rng(seed)
    pts = rng.random((n, 3))
    pts[:, 2] *= flatten
    v, t = _hull_one_by_one(pts)
    m = o.convex_hull(pts)
    np.testing.assert_array_equal(m.coords, v)
    np.testing.assert_array_equal(m.triangles, t)


# ---------------------------------------------------------------- vertical distance

def test_vertical_distance_to_a_surface():
    surf = _sheet(lambda x, y: 0.5 * x + 10)
    d = surf.vertical_distance([[10.0, 20.0, 20.0], [40.0, 1.0, 0.0], [math.nan, 1.0, 1.0], [150.0, 1.0, 1.0],
                                [10.0, 20.0, math.nan]])
    np.testing.assert_allclose(d[:2], [5.0, -30.0], rtol=0, atol=1e-12)
    assert np.isnan(d[2:]).all()
    # Two sheets over the same plan area: the higher one counts.
    two = o.Mesh(np.vstack([_flat(0).coords, _flat(5).coords]),
                 np.vstack([_flat(0).triangles, _flat(5).triangles + 25]))
    assert two.vertical_distance([[50.0, 50.0, 7.0]]).tolist() == [2.0]
    with pytest.raises(InvalidInput, match="^Invalid mesh: mesh has no triangles$"):
        o.Mesh(np.zeros((0, 3)), np.zeros((0, 3), int)).vertical_distance([[0.0, 0.0, 0.0]])
    with pytest.raises(InvalidInput, match="finite"):
        surf.vertical_distance([[0.0, math.inf, 0.0]])
    with pytest.raises(InvalidInput, match="mesh vertices"):
        surf_m = o.Mesh(surf.coords, surf.triangles, length_unit="m")
        surf_m.vertical_distance(o.PointSet([[1.0, 1.0, 1.0]], length_unit="ft"))


# ---------------------------------------------------------------- Unfold

def test_unfold_between_flat_walls():
    u = o.Unfold(_flat(0), _flat(10))
    out = u.transform([[30.0, 40.0, 5.0], [30.0, 40.0, 0.0], [30.0, 40.0, 15.0], [-5.0, 40.0, 5.0]])
    np.testing.assert_array_equal(out[:2], [[30.0, 40.0, 0.5], [30.0, 40.0, 0.0]])
    assert np.isnan(out[2:]).all()
    assert o.Unfold(_flat(0), _flat(10), extrapolate=True).transform([[30.0, 40.0, 15.0]])[0, 2] == 1.5
    assert u.transform(np.empty((0, 3))).shape == (0, 3)
    assert u.fit([[1.0, 2.0]]) is u
    np.testing.assert_array_equal(u.fit_transform([[1.0, 2.0, 3.0]]), u.transform([[1.0, 2.0, 3.0]]))
    flat_ref = o.Unfold(_flat(0), _flat(10), reference="footwall").transform([[30.0, 40.0, 5.0]])
    np.testing.assert_allclose(flat_ref, [[30.0, 40.0, 0.5]], rtol=0, atol=1e-12)


@pytest.mark.parametrize("mode, z, w", [("footwall", 5.0, 5.0), ("hangingwall", 5.0, -5.0), ("proportional", 2.5, 0.25)])
def test_unfold_modes(mode, z, w):
    assert o.Unfold(_flat(0), _flat(10), mode=mode).transform([[1.0, 1.0, z]])[0, 2] == w


def test_unfold_refuses_bad_arguments():
    with pytest.raises(InvalidInput, match="^mode must be 'proportional', 'footwall' or 'hangingwall', got Proportional$"):
        o.Unfold(_flat(0), _flat(1), mode="Proportional")
    with pytest.raises(InvalidInput, match="^reference must be 'footwall' or 'hangingwall', got top$"):
        o.Unfold(_flat(0), _flat(1), reference="top")
    with pytest.raises(TypeError, match="argument 'hangingwall'.*'list' object is not an instance of 'Mesh'"):
        o.Unfold(_flat(0), [1, 2])
    with pytest.raises(InvalidInput, match="^Invalid mesh: mesh has no triangles$"):
        o.Unfold(_flat(0), o.Mesh(np.zeros((0, 3)), np.zeros((0, 3), int)))
    u = o.Unfold(_flat(0), _flat(1))
    with pytest.raises(InvalidInput, match="coordinates need 2 or 3 columns, got 4"):
        u.fit(np.zeros((2, 4)))
    with pytest.raises(InvalidInput, match="finite"):
        u.transform([[0.0, math.inf, 0.0]])
    assert np.isnan(u.transform([[1.0, math.nan, 0.5]])).all()


def test_unfold_on_a_45_degree_reference_grows_by_sqrt2_and_refolds():
    fw = _sheet(lambda x, y: x)
    hw = _sheet(lambda x, y: x + 20)
    u = o.Unfold(fw, hw, reference="footwall")
    rng = np.random.default_rng(5)
    x = rng.uniform(1, 99, 500)
    y = rng.uniform(1, 99, 500)
    pts = np.column_stack([x, y, x + rng.uniform(0, 20, 500)])
    uvw = u.transform(pts)
    # u is the arc length along the slope from the west edge, offset to start at x = 0.
    np.testing.assert_allclose(uvw[:, 0], x * math.sqrt(2), rtol=0, atol=1e-9)
    np.testing.assert_allclose(uvw[:, 1], y, rtol=0, atol=1e-9)
    np.testing.assert_allclose(uvw[:, 2], (pts[:, 2] - x) / 20, rtol=0, atol=1e-12)
    np.testing.assert_allclose(u.inverse(uvw), pts, rtol=0, atol=1e-8)
    assert np.isnan(u.inverse([[math.nan, 1.0, 0.5], [5000.0, 1.0, 0.5]])).all()


def test_unfold_json_round_trip_transforms_identically():
    fw = _sheet(lambda x, y: 0.1 * x + 0.01 * y * y, k=6)
    hw = _sheet(lambda x, y: 40 + 0.2 * x, k=5)
    u = o.Unfold(fw, hw, mode="hangingwall", reference="hangingwall", extrapolate=True)
    text = u.to_json()
    doc = json.loads(text)
    assert list(doc) == ["type", "format", "mode", "extrapolate", "reference", "footwall", "hangingwall"]
    assert doc["type"] == "Unfold" and doc["format"] == 1 and doc["reference"] == "hangingwall"
    np.testing.assert_array_equal(doc["footwall"]["vertices"], fw.coords)
    np.testing.assert_array_equal(doc["hangingwall"]["triangles"], hw.triangles)
    r = o.Unfold.from_json(text)
    pts = np.random.default_rng(1).uniform([0, 0, 0], [100, 100, 80], (2000, 3))
    np.testing.assert_array_equal(r.transform(pts), u.transform(pts))
    np.testing.assert_array_equal(r.inverse(u.transform(pts)), u.inverse(u.transform(pts)))
    assert r.to_json() == text
    with pytest.raises(InvalidInput):
        o.Unfold.from_json(o.PolygonSelector([CUBE[:4]], closed=True).to_json())
    doc["reference"] = "Footwall"
    with pytest.raises(InvalidInput, match="unknown variant `Footwall`"):
        o.Unfold.from_json(json.dumps(doc))
    empty = {"type": "Unfold", "format": 1, "mode": "footwall", "extrapolate": True, "reference": None,
             "footwall": {"vertices": [], "triangles": []}, "hangingwall": [[], []]}
    with pytest.raises(InvalidInput, match="^Invalid mesh: mesh has no triangles$"):
        o.Unfold.from_json(json.dumps(empty))


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_unfolding_does_not_depend_on_the_number_of_workers():
    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta as o
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        g = np.linspace(0, 100, 41)
        x, y = np.meshgrid(g, g)
        v = np.column_stack([x.ravel(), y.ravel(), 5 * np.sin(x.ravel() / 15) + 0.1 * y.ravel()])
        t = []
        for i in range(40):
            for j in range(40):
                a = i * 41 + j
                t += [[a, a + 1, a + 42], [a, a + 42, a + 41]]
        fw = o.Mesh(v, np.array(t))
        hw = o.Mesh(v + [0, 0, 20], np.array(t))
        u = o.Unfold(fw, hw, reference="footwall")
        p = np.random.default_rng(2).uniform([0, 0, -5], [100, 100, 35], (100000, 3))
        h = hashlib.sha256()
        for arr in (u.transform(p), u.inverse(u.transform(p)), fw.vertical_distance(p)):
            h.update(np.ascontiguousarray(arr).tobytes())
        print(h.hexdigest())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64


# ---------------------------------------------------------------- plan surfaces

def _scatter(n, seed):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0, 100, (n, 2))
    return np.column_stack([xy, np.sin(xy[:, 0] / 17) * 10 + xy[:, 1] * 0.3])


def test_tin_triangles_match_scipy_delaunay():
    from scipy.spatial import Delaunay
    pts = _scatter(2000, 1)
    m = o._tin(pts)
    np.testing.assert_array_equal(m.coords, pts)
    ours = {tuple(sorted(t)) for t in m.triangles.tolist()}
    ref = {tuple(sorted(t)) for t in Delaunay(pts[:, :2]).simplices.tolist()}
    assert ours == ref
    # Counter-clockwise in plan, so the surface faces up.
    v = m.coords[m.triangles]
    cross = (v[:, 1, 0] - v[:, 0, 0]) * (v[:, 2, 1] - v[:, 0, 1]) - (v[:, 1, 1] - v[:, 0, 1]) * (v[:, 2, 0] - v[:, 0, 0])
    assert (cross > 0).all()


def test_tin_keeps_repeats_as_vertices_and_refuses_flat_plans():
    sq = [[0.0, 0.0, 1.0], [1.0, 0.0, 2.0], [1.0, 1.0, 3.0], [0.0, 1.0, 4.0], [1.0, 1.0, 9.0]]
    m = o._tin(sq)
    assert (len(m.coords), len(m.triangles)) == (5, 2)
    for bad in ([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0], [2.0, 2.0, 5.0]], [[1.0, 2.0, 3.0]] * 4):
        with pytest.raises(InvalidInput, match="^Invalid mesh: a surface needs three points not on one line in plan$"):
            o._tin(bad)
    with pytest.raises(InvalidInput, match="finite"):
        o._tin_residuals([[0.0, 0.0, math.nan], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])


def test_tin_residuals_match_linear_interpolation_without_the_point():
    from scipy.interpolate import LinearNDInterpolator
    pts = _scatter(400, 2)
    res = o._tin_residuals(pts)
    hull = set(ConvexHull(pts[:, :2]).vertices.tolist())
    checked = 0
    for i in range(0, 400, 7):
        if i in hull:
            continue
        rest = np.delete(pts, i, axis=0)
        est = LinearNDInterpolator(rest[:, :2], rest[:, 2])(pts[i, :2])[0]
        assert res[i] == pytest.approx(pts[i, 2] - est, abs=1e-9)
        checked += 1
    assert checked > 40


def test_tin_residuals_on_a_plane_and_for_a_repeated_position():
    pts = _scatter(300, 3)
    pts[:, 2] = 2 * pts[:, 0] + 3 * pts[:, 1] + 1
    pts = np.vstack([pts, pts[:1] + [0.0, 0.0, 4.0]])
    res = o._tin_residuals(pts)
    np.testing.assert_allclose(res[:-1], 0.0, rtol=0, atol=1e-9)
    assert res[-1] == pytest.approx(4.0, abs=1e-9)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_residuals_and_hull_do_not_depend_on_the_number_of_workers():
    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta as o
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        p = np.random.default_rng(4).uniform(0, 100, (20000, 3))
        hull = o.convex_hull(np.random.default_rng(5).normal(size=(200000, 3)))
        h = hashlib.sha256(o._tin_residuals(p).tobytes())
        h.update(hull.coords.tobytes())
        h.update(hull.triangles.tobytes())
        print(h.hexdigest())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64


# ---------------------------------------------------------------- outlines

def test_convex_outline_has_the_hull_vertices_and_buffers_like_shapely():
    import shapely
    pts = _scatter(500, 4)
    (ring,) = o._outline(pts)
    hull = shapely.MultiPoint(pts[:, :2]).convex_hull
    assert sorted(map(tuple, np.round(ring[:, :2], 9))) == sorted(map(tuple, np.round(hull.exterior.coords[:-1], 9)))
    assert shapely.Polygon(ring[:, :2]).exterior.is_ccw
    np.testing.assert_allclose(ring[:, 2], pts[:, 2].mean(), rtol=0, atol=1e-12)
    for buffer in (7.5, -12.0):
        rings = o._outline(pts, buffer=buffer)
        area = sum(shapely.Polygon(r[:, :2]).area for r in rings)
        assert area == pytest.approx(hull.buffer(buffer).area, rel=1e-3)


def test_concave_outline_follows_a_c():
    import shapely
    g = np.array([[x, y, 0.0] for x in range(11) for y in range(11) if not (x > 3 and 3 < y < 7)], float)
    (convex,) = o._outline(g, max_edge=50.0)
    assert shapely.Polygon(convex[:, :2]).area == pytest.approx(100.0)
    (concave,) = o._outline(g, max_edge=1.5)
    poly = shapely.Polygon(concave[:, :2])
    assert poly.is_valid and poly.area < 90 and not poly.contains(shapely.Point(8.0, 5.0))
    assert poly.contains(shapely.Point(2.0, 5.0))


def test_outline_in_a_tilted_plane():
    pts = _scatter(200, 5)
    flat = o._outline(pts)[0]
    same = o._outline(pts, plane=(90.0, 0.0))[0]
    assert len(same) == len(flat)
    np.testing.assert_allclose(np.sort(same[:, :2], axis=0), np.sort(flat[:, :2], axis=0), rtol=0, atol=1e-9)
    # A vertical plane facing north: the ring spans x and z, at the points' mean y.
    wall = o._outline(pts, plane=(90.0, 90.0))[0]
    np.testing.assert_allclose(wall[:, 1], pts[:, 1].mean(), rtol=0, atol=1e-9)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"buffer": -50.0}, InvalidInput, "^a buffer of -50 erases the outline$"),
    ({"max_edge": 0.0}, InvalidInput, "^max_edge must be positive$"),
    ({"max_edge": math.nan}, InvalidInput, "^max_edge must be positive$"),
    ({"buffer": math.inf}, InvalidInput, "^points and buffer must be finite$"),
    ({"buffer": None}, TypeError, "buffer"),
    ({"plane": [90.0, 0.0]}, TypeError, "plane"),
    ({"plane": (90.0,)}, TypeError, "plane"),
])
def test_outline_failures(kwargs, error, message):
    sq = [[0.0, 0.0, 0.0], [20.0, 0.0, 0.0], [20.0, 20.0, 0.0], [0.0, 20.0, 0.0]]
    with pytest.raises(error, match=message):
        o._outline(sq, **kwargs)


def test_outline_of_collinear_points():
    line = [[0.0, 0.0, 0.0], [1.0, 1.0, 0.0], [2.0, 2.0, 0.0]]
    with pytest.raises(InvalidInput, match="^an outline needs three points not on one line$"):
        o._outline(line)
    with pytest.raises(InvalidInput, match="^max_edge must be positive$"):
        o._outline(line, max_edge=-1.0)


# ---------------------------------------------------------------- data_spacing

GRID = np.array([[x, y, 0.0] for x in range(0, 100, 10) for y in range(0, 100, 10)], float)


def test_data_spacing_plan_form_and_hull():
    targets = [[45.0, 45.0, 0.0], [35.0, 55.0, 0.0], [500.0, 500.0, 0.0]]
    s = o.data_spacing(targets, GRID, None)
    assert s[:2] == pytest.approx([10.0, 10.0], rel=0.1)
    h = o.data_spacing(targets, GRID, None, hull=True)
    np.testing.assert_array_equal(h[:2], s[:2])
    assert np.isnan(h[2]) and not np.isnan(s[2])
    np.testing.assert_array_equal(o.data_spacing(targets, GRID, None, n=5), o.data_spacing(targets, GRID, None, n=[5]))
    assert not np.array_equal(o.data_spacing(targets, GRID, None, n=[4, 8]), s)
    with pytest.raises(InvalidInput, match="^n must be an int or a sequence of int$"):
        o.data_spacing(targets, GRID, None, n=2.5)
    with pytest.raises(TypeError, match="search"):
        o.data_spacing(targets, GRID, "x")
    with pytest.raises(TypeError, match="hull"):
        o.data_spacing(targets, GRID, None, hull="yes")
    with pytest.raises(InvalidInput, match="^an outline needs three points not on one line$"):
        o.data_spacing(targets, GRID[:10], None, hull=True)


def test_data_spacing_volume_form_composite_length_and_warning():
    with pytest.raises(InvalidInput, match="^composite_length is required unless data is a Drillholes$"):
        o.data_spacing([[0.0, 0.0, 0.0]], GRID, o.Search(20.0))
    collar = {"HOLE_ID": ["A", "B"], "X": [0.0, 10.0], "Y": [0.0, 0.0], "Z": [100.0, 100.0]}
    intervals = {"HOLE_ID": ["A", "A", "B", "B"], "FROM": [0.0, 2.0, 0.0, 3.0], "TO": [2.0, 4.0, 3.0, 7.0]}
    survey = {"HOLE_ID": ["A", "B"], "DEPTH": [0.0, 0.0], "AZIMUTH": [0.0, 0.0], "DIP": [90.0, 90.0]}
    dh = o.Drillholes(collar, survey, intervals)
    search = o.Search(15.0)
    targets = [[5.0, 0.0, 97.0]]
    # The median of 2, 2, 3 and 4 is 2.5.
    np.testing.assert_array_equal(o.data_spacing(targets, dh, search),
                                  o.data_spacing(targets, dh.samples(), search, composite_length=2.5))
    # Ten targets: four with five samples close by, six with none.
    corners = np.array([[0.0, 0.0, 0.0], [100.0, 0.0, 0.0], [0.0, 100.0, 0.0], [100.0, 100.0, 0.0]])
    data = np.vstack([c + [[0.0, 0.0, dz] for dz in range(5)] for c in corners])
    near = corners + np.sign([50.0, 50.0, 0.0] - corners) + [0.0, 0.0, 2.0]
    far = [[1000.0 + 100 * k, 0.0, 0.0] for k in range(6)]
    search = o.Search(5.0)
    with pytest.warns(UserWarning, match="^6 of 10 targets have fewer than 4 composites inside the search; enlarge it$"):
        o.data_spacing(np.vstack([near, far]), data, search, composite_length=1.0)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        o.data_spacing(np.vstack([near, far[:5], near[:1]]), data, search, composite_length=1.0)  # 5 of 10
        # The hull nulls the far targets, which then count in neither number.
        s = o.data_spacing(np.vstack([near, far]), data, search, composite_length=1.0, hull=True)
    assert np.isnan(s[4:]).all() and not np.isnan(s[:4]).any()
