"""Hulls, plan surfaces, outlines and unfolding of scattered points, checked against scipy and shapely."""
import json
import math
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from scipy.spatial import ConvexHull

import _peak
import orvanta as o
from orvanta.errors import InvalidInput

TIMEOUT_SCALE = float(os.environ.get("ORVANTA_TIMEOUT_SCALE", "1"))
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


def _heights_above_faces(mesh, pts):
    """The largest height of any point above any face, in floating point, and the points and faces
    within a margin of the tolerance, whose heights are then worked out exactly."""
    v, t = mesh.coords, mesh.triangles
    a = v[t[:, 0]]
    n = np.cross(v[t[:, 1]] - a, v[t[:, 2]] - a)
    n /= np.linalg.norm(n, axis=1)[:, None]
    return (pts @ n.T) - np.einsum("ij,ij->i", n, a)[None, :]


def _within_tolerance_exactly(mesh, pts, tau):
    """Every point on or below every face, or above it by no more than tau, checked exactly where the
    rounded heights come near tau."""
    from fractions import Fraction as F

    v, t = mesh.coords, mesh.triangles
    # A few million heights at a time, rows in order: the same pairs in the same order as the whole
    # matrix, without holding a large cloud's gigabyte of them.
    step = max(1, 4_000_000 // max(len(t), 1))
    for i, f in ((lo + i, f) for lo in range(0, len(pts), step)
                 for i, f in zip(*np.nonzero(_heights_above_faces(mesh, pts[lo:lo + step]) > tau / 2))):
        a, b, c = (tuple(map(F, v[k])) for k in t[f])
        p = tuple(map(F, pts[i]))
        u = [b[k] - a[k] for k in range(3)]
        w = [c[k] - a[k] for k in range(3)]
        n = [u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]]
        above = sum(n[k] * (p[k] - a[k]) for k in range(3))
        if above > 0 and above * above > F(tau) ** 2 * sum(x * x for x in n):
            return False
    return True


def _tolerance(pts):
    """The hull's tolerance: 1e-9 of the distance from the point of least x to the farthest point."""
    f = pts[max(np.flatnonzero(pts[:, 0] == pts[:, 0].min()))]
    return 1e-9 * np.linalg.norm(pts - f, axis=1).max()


def _expect_hull_of(pts, m):
    assert m.is_closed and _outward(m)
    assert all(len(set(t)) == 3 for t in m.triangles.tolist())
    # The vertices are points of the cloud in ascending input order.
    rows = {tuple(p): i for i, p in reversed(list(enumerate(pts.tolist())))}
    at = [rows[tuple(p)] for p in m.coords.tolist()]
    assert at == sorted(at) and len(set(at)) == len(at)
    assert _within_tolerance_exactly(m, pts, _tolerance(pts))


# Slabs tens to thousands of tolerances thick were refused, or came back with points far above a face,
# where the tolerance could not tell their nearly parallel faces apart.
@pytest.mark.parametrize("n, thickness, seeds", [(1000, 1e-6, [1]), (10000, 1e-6, range(5)), (1000, 1e-7, range(5)),
                                                 (1000, 5e-9, range(3))])
def test_thin_slabs_are_built_with_every_point_inside(n, thickness, seeds):
    for seed in seeds:
        pts = np.random.default_rng(seed).uniform(0, 1, (n, 3)) * [1, 1, thickness]
        _expect_hull_of(pts, o.convex_hull(pts))


def test_turned_thin_slab_holds_every_point():
    # Points on the two faces of a slab 1e-8 thick, turned: point 515 once lay 256 tolerances above a face.
    r = np.random.default_rng(3)
    u = r.uniform(0, 1, (1000, 3))
    u[:, 2] = r.integers(0, 2, 1000) * 1e-8
    q, _ = np.linalg.qr(r.normal(size=(3, 3)))
    pts = u @ q.T
    _expect_hull_of(pts, o.convex_hull(pts))


def _noisy_box(n, seed, edges):
    """A 3 x 2 x 1 box's corners and n points on its edges or faces, pushed out by 0 to 7 units of 2^-46
    (about 1e-13), every coordinate on a grid that an exact shift by a few tens keeps."""
    r = np.random.default_rng(seed)
    size = np.array([3.0, 2.0, 1.0])
    pts = np.ldexp(np.floor(np.ldexp(r.uniform(0, 1, (n, 3)) * size, 30)), -30)
    axis = r.integers(0, 3, n)
    for a in range(3):
        for b in ([a, (a + 1) % 3] if edges else [a]):
            high = r.integers(0, 2, n).astype(bool)
            push = np.ldexp(r.integers(0, 8, n).astype(float), -46)
            pts[axis == a, b] = np.where(high, size[b] + push, -push)[axis == a]
    return np.vstack([CUBE * size, pts])


def _flat_sided(name):
    """Clouds whose hull is a box or prism but whose points on its sides lie off them by rounding."""
    from scipy.spatial.transform import Rotation

    if name.startswith("block model"):
        bm = o.BlockModel((500000.0, 7000000.0, 300.0), (5, 5, 2.5), (40, 40, 20), rotation=(float(name.split()[-1]), 0, 0))
        return np.asarray(bm.coords), 8
    if name == "turned grid":
        g = np.stack(np.meshgrid(*[np.arange(50.0)] * 3), -1).reshape(-1, 3) * 3.7
        return Rotation.from_euler("zyx", [20, 10, 5], degrees=True).apply(g) + [500000, 7000000, 300], 8
    if name == "arc":
        t = np.linspace(0.001, 0.999, 1000)
        return np.vstack([CUBE, np.column_stack([t, -1e-13 * np.sin(np.pi * t), -1e-13 * np.sin(np.pi * t)])]), 8
    if name.startswith("box"):
        pts = _noisy_box(100_000, 1, "edges" in name)
        return (Rotation.from_euler("zyx", [20, 10, 5], degrees=True).apply(pts) if "turned" in name else pts), 8
    xy = np.random.default_rng(1).uniform(0, 1000, (20000, 2))  # a prism with a tilted top
    pts = np.vstack([np.column_stack([xy, 300 + 0.1 * xy[:, 0] + 0.05 * xy[:, 1]]), np.column_stack([xy, np.zeros(20000)])])
    return pts, len(ConvexHull(pts).vertices)


# Points on the sides of a box, off them by rounding, were vertices with sliver faces between them.
@pytest.mark.parametrize("name", ["block model 15", "block model 33.3", "turned grid", "arc", "tilted prism", "box edges",
                                  "box edges turned", "box faces", "box faces turned"])
def test_points_within_the_tolerance_of_a_side_are_not_vertices(name):
    pts, most = _flat_sided(name)
    m = o.convex_hull(pts)
    _expect_hull_of(pts, m)
    if most == 8:
        assert (len(m.coords), len(m.triangles)) == (8, 12)
    assert len(m.coords) <= most
    assert m.validate().summary["self_intersections"] == 0


def test_flat_sides_of_a_large_hull_lose_their_inner_vertices():
    # A ball of radius 1.3 cut by the cube [-1, 1]^3: points on the sphere, and points lying exactly on the
    # cube's faces, whose vertices inside a face are removed in place; the sets beside the face that holds
    # the first starting corner kept them.
    s = np.random.default_rng(2).normal(size=(45000, 3))
    s = 1.3 * s / np.linalg.norm(s, axis=1)[:, None]
    s = s[(np.abs(s) <= 1).all(1)][:15000]
    r = np.random.default_rng(2)
    b = r.uniform(-1, 1, (180000, 3))
    axis = r.integers(0, 3, len(b))
    b[np.arange(len(b)), axis] = r.choice([-1.0, 1.0], len(b))
    pts = np.vstack([s, b[(b ** 2).sum(1) <= 1.69][:60000]])
    m, peer = o.convex_hull(pts), ConvexHull(pts).vertices
    assert len(m.coords) <= len(peer) + 20
    assert m.is_closed and _outward(m) and m.validate().summary["self_intersections"] == 0
    # Every point lies in the hull of the peer's vertices (within its rounding, far below the tolerance).
    assert _within_tolerance_exactly(m, pts[peer], _tolerance(pts))


@pytest.mark.parametrize("thickness, at", [(1e-3, 0.0), (1e-5, 0.0), (1e-5, [500000.0, 7000000.0, 300.0])])
def test_turned_thin_slab_hull_has_no_self_intersections(thickness, at):
    # Faces that only share a corner were reported as crossing where rounding put an end across a plane.
    from scipy.spatial.transform import Rotation

    r = np.random.default_rng(1)
    n = 100000
    pts = Rotation.random(random_state=1).apply(
        np.column_stack([r.uniform(0, 1000, n), r.uniform(0, 1000, n), r.uniform(0, thickness, n)])) + at
    m = o.convex_hull(pts)
    _expect_hull_of(pts, m)
    assert m.validate().summary["self_intersections"] == 0


def _distance_to_hull(mesh, q):
    """The distance from each point of q to the hull (0 inside): to the nearest face when the point lies
    above some face's plane. Worked on differences to the point, so survey coordinates lose nothing."""
    v, t = mesh.coords, mesh.triangles
    out = np.zeros(len(q))
    for i, p in enumerate(q):
        a, b, c = v[t[:, 0]] - p, v[t[:, 1]] - p, v[t[:, 2]] - p
        n = np.cross(b - a, c - a)
        n /= np.linalg.norm(n, axis=1)[:, None]
        h = -np.einsum("ij,ij->i", n, a)
        if h.max() <= 0:
            continue
        # The foot inside a triangle leaves the height; else the nearest edge.
        inside = np.ones(len(t), bool)
        best = np.full(len(t), np.inf)
        for s, e in ((a, b), (b, c), (c, a)):
            d = e - s
            inside &= np.einsum("ij,ij->i", np.cross(d, n), -s) <= 0
            u = np.clip(-np.einsum("ij,ij->i", s, d) / np.einsum("ij,ij->i", d, d), 0, 1)
            best = np.minimum(best, np.linalg.norm(s + u[:, None] * d, axis=1))
        out[i] = np.where(inside, np.abs(h), best).min()
    return out


def _farthest_left_out(pts, m):
    """The farthest of scipy's vertices that are not ours from our hull, in tolerances: the farthest
    point of the cloud from a hull is a vertex of the cloud's hull."""
    ours = set(map(tuple, m.coords.tolist()))
    lacked = [k for k in ConvexHull(pts).vertices if tuple(pts[k].tolist()) not in ours]
    return _distance_to_hull(m, pts[lacked]).max(initial=0.0) / _tolerance(pts)


# The distance in tolerances is worked in floating point from differences of about 1e3 m, which rounds
# by about 1e-13 m, 1e-7 of a tolerance here: 1e-5 of one is room enough.
WITHIN = 1 + 1e-5


def test_point_beside_a_nearly_flat_edge_is_a_vertex():
    # Within the tolerance of both planes beside the edge, half a metre (3.5e5 tolerances) from the hull.
    p = np.array([[0, 0, 0], [1000, 0, 0], [1000, 1000, 0], [0, 1000, 0], [500, 500, 1e-3], [500, 500, -1e-3],
                  [500, -0.5, 0]], float)
    m = o.convex_hull(p)
    assert len(m.coords) == len(ConvexHull(p).vertices) == 7
    assert [500, -0.5, 0] in m.coords.tolist()


def _turned(pts, seed=None, degrees=None):
    from scipy.spatial.transform import Rotation

    turn = Rotation.from_euler("zyx", degrees, degrees=True) if degrees else Rotation.random(random_state=seed)
    return turn.apply(pts)


def test_turned_slab_and_lens_hold_every_point_within_the_tolerance_by_distance():
    # Each left a point thousands of tolerances out, within the tolerance of the planes of the faces
    # beside it.
    r = np.random.default_rng(1)
    n = 100000
    slab = _turned(np.column_stack([r.uniform(0, 1000, n), r.uniform(0, 1000, n), r.uniform(0, 1e-5, n)]), seed=1)
    r = np.random.default_rng(2)
    x, y = r.uniform(-1, 1, (2, 3 * n))
    x, y = x[x * x + y * y < 1][:n], y[x * x + y * y < 1][:n]
    z = 1.5e-3 * (1 - x * x - y * y) * r.uniform(-1, 1, len(x))
    lens = _turned(np.column_stack([500 * x, 300 * y, z]), degrees=(40, 25, 11)) + [500000.0, 7000000.0, 300.0]
    for pts in (slab, lens):
        m = o.convex_hull(pts)
        assert _farthest_left_out(pts, m) <= WITHIN
        assert m.is_closed and _outward(m)


@pytest.mark.parametrize("thickness", [5e-6, 3e-5, 1e-3, 1.4e-2])
def test_thin_turned_slabs_hold_every_point_within_the_tolerance_by_distance(thickness):
    # From 3.5 to 1e4 tolerances thick, at the origin and at survey coordinates.
    for seed in range(3):
        r = np.random.default_rng(seed)
        n = 20000
        flat = np.column_stack([r.uniform(0, 1000, n), r.uniform(0, 1000, n), r.uniform(0, thickness, n)])
        for at in (0.0, [500000.0, 7000000.0, 300.0]):
            pts = _turned(flat, seed=seed + 10) + at
            m = o.convex_hull(pts)
            assert _farthest_left_out(pts, m) <= WITHIN, (seed, at)
            _expect_hull_of(pts, m)
    # On a grid of 2^-29 an exact translate to survey coordinates gives the same hull.
    pts = np.round(_turned(flat, seed=10) * 2.0 ** 29) / 2.0 ** 29
    shift = np.array([2.0 ** 19, 2.0 ** 22, 256.0])
    a, b = o.convex_hull(pts), o.convex_hull(pts + shift)
    np.testing.assert_array_equal(a.triangles, b.triangles)
    np.testing.assert_array_equal(a.coords + shift, b.coords)


def test_only_clouds_flat_or_straight_within_the_tolerance_are_refused():
    rng = np.random.default_rng(2)
    flat = rng.uniform(0, 1, (3000, 3)) * [1, 1, 1e-10]
    straight = np.c_[flat[:, :1], flat[:, :1] + flat[:, 2:] * 0.1, flat[:, 2:]]
    for pts in (flat, straight):
        with pytest.raises(InvalidInput, match="^Invalid mesh: points are collinear or coplanar$"):
            o.convex_hull(pts)
    assert o.convex_hull(flat * [1, 1, 50]).is_closed


def test_hull_of_a_tiny_or_huge_cloud_is_the_scaled_hull():
    # At 1e-150 and 1e150 the flatness test's norms under- or overflowed and the cloud was refused as flat.
    rng = np.random.default_rng(4)
    pts = rng.uniform(0, 1, (2000, 3)) * [1, 1, 1e-6]
    flat = pts * [1, 1, 1e-4]
    unit = o.convex_hull(pts)
    for power in (-500, 500):
        m = o.convex_hull(np.ldexp(pts, power))
        np.testing.assert_array_equal(m.triangles, unit.triangles)
        np.testing.assert_array_equal(m.coords, np.ldexp(unit.coords, power))
        with pytest.raises(InvalidInput, match="^Invalid mesh: points are collinear or coplanar$"):
            o.convex_hull(np.ldexp(flat, power))
    # Coordinates up to 2^1023 either side of 0, whose differences overflow, were refused as flat.
    centred = o.convex_hull(pts - 0.5)
    m = o.convex_hull(np.ldexp(pts - 0.5, 1024))
    np.testing.assert_array_equal(m.triangles, centred.triangles)
    np.testing.assert_array_equal(m.coords, np.ldexp(centred.coords, 1024))


@pytest.mark.parametrize("size", [1.0, 1000.0, 1e5])
def test_hull_of_a_cloud_sorted_by_coordinates(size):
    # With the first point the least, the search for the starting corners read past the cloud once
    # the ties it allows reached 1, from a cloud about 1000 wide on.
    pts = np.random.default_rng(0).uniform(0, size, (100, 3))
    pts = pts[np.lexsort(pts.T[::-1])]
    m = o.convex_hull(pts)
    _expect_hull_of(pts, m)
    assert len(m.coords) == len(ConvexHull(pts).vertices)


def test_hull_of_an_exact_translate_is_the_translate():
    # A slab about 1e-6 thick on a grid fine enough in z, coarse enough that adding the shift is exact.
    pts = np.ldexp(np.floor(np.random.default_rng(6).uniform(0, 2 ** 30, (5000, 3))), -30)
    pts[:, 2] = np.ldexp(np.floor(pts[:, 2] * 2 ** 24), -44)
    shift = np.array([524288.0, 7340032.0, 256.0])
    a, b = o.convex_hull(pts), o.convex_hull(pts + shift)
    assert ((pts + shift) - shift == pts).all()
    np.testing.assert_array_equal(a.triangles, b.triangles)
    np.testing.assert_array_equal(a.coords + shift, b.coords)
    # Points within the tolerance of a box's edges or faces, whose vertices are found again and removed.
    shift = np.array([32.0, -64.0, 16.0])
    for edges in (True, False):
        pts = _noisy_box(50_000, 2, edges)
        a, b = o.convex_hull(pts), o.convex_hull(pts + shift)
        assert ((pts + shift) - shift == pts).all() and len(a.coords) == 8
        np.testing.assert_array_equal(a.triangles, b.triangles)
        np.testing.assert_array_equal(a.coords + shift, b.coords)


def _near_an_edge(n, seed, turned):
    """A cube's corners and n points within 1e-14 outside one of its edges, the whole turned or not."""
    r = np.random.default_rng(seed)
    pts = np.r_[CUBE, np.c_[r.uniform(0, 1, n), -r.uniform(0, 1e-14, (n, 2))]]
    if turned:
        pts = pts @ np.linalg.qr(r.normal(size=(3, 3)))[0].T
    return pts


@pytest.mark.parametrize("n, turned, seconds", [(200_000, False, 2), (20_000, True, 5)])
def test_points_crowding_an_edge_build_quickly_and_stay_within_the_tolerance(n, turned, seconds):
    # Such points made faces flat at every corner; each round dropped their middle points and built the
    # whole hull again: 200,000 took 4 s, and 20,000 turned 20 s.
    pts = _near_an_edge(n, 1, turned)
    start = time.perf_counter()
    m = o.convex_hull(pts)
    assert time.perf_counter() - start < seconds * TIMEOUT_SCALE
    _expect_hull_of(pts, m)


@pytest.mark.parametrize("n, seed, turned", [(30_000, 3, False), (100_000, 21, False), (100_000, 4, False),
                                             (100_000, 2, True), (200_000, 21, True)])
def test_edges_of_a_cube_without_its_corners_give_the_cut_corners(n, seed, turned):
    # A point a hair from the long edge of a thin face was measured twice the tolerance away from it, so
    # one point in the middle of a cube's edge stayed a vertex; turned, a point within rounding of a
    # needle face, whose rounding bound is many tolerances, was taken as lying more than the tolerance
    # above it.
    r = np.random.default_rng(seed)
    axis = r.integers(0, 3, n)
    pts = r.integers(0, 2, (n, 3)).astype(float)
    pts[np.arange(n), axis] = r.uniform(0.0, 1.0, n)
    across = np.ones((n, 3), bool)
    across[np.arange(n), axis] = False
    pts += np.where(across, np.where(pts > 0.5, 1.0, -1.0) * r.uniform(0.0, 1e-13, (n, 3)), 0.0)
    if turned:
        pts = _turned(pts, degrees=(31, 17, 9))
    m = o.convex_hull(pts)
    assert (len(m.coords), len(m.triangles)) == (24, 44)
    _expect_hull_of(pts, m)
    assert _farthest_left_out(pts, m) <= WITHIN


def test_hull_reads_any_layout_of_array_alike():
    # Arrays are read where they lie: strided, reversed and column-major views, a 2-D slice of a wider
    # table, read-only memory and other number types give the hull of the same points.
    pts = np.random.default_rng(8).normal(size=(5000, 3))
    want = o.convex_hull(pts)
    wide = np.zeros((5000, 5))
    wide[:, 1:4] = pts
    ro = pts.copy()
    ro.flags.writeable = False
    for given in (np.asfortranarray(pts), wide[:, 1:4], pts[::-1][::-1], np.repeat(pts, 2, axis=0)[::2], ro,
                  pts.tolist(), o.PointSet(pts)):
        m = o.convex_hull(given)
        np.testing.assert_array_equal(m.coords, want.coords)
        np.testing.assert_array_equal(m.triangles, want.triangles)
    backwards = o.convex_hull(pts[::-1])
    assert backwards.volume == pytest.approx(want.volume, rel=1e-12)
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        o.convex_hull(np.where(np.arange(5000)[:, None] == 4321, np.inf, pts))
    assert len(o.convex_hull(np.float32(pts)).coords) > 0


_HULL_PEAK = r"""
import numpy as np, orvanta as o
pts = np.random.default_rng(5).uniform(0, 1, (2_000_000, 3)) * [1000, 600, 300]
o.convex_hull(pts[:1000])  # workers started
base = start()
m = o.convex_hull(pts)
print(grown(base), len(m.coords))
"""


@_peak.measured
def test_hull_of_a_large_box_copies_only_the_points_near_its_surface():
    # The whole cloud was copied (24 bytes a point, 48 MB here) before the hull began.
    grown, vertices = _peak.run(_HULL_PEAK)
    assert 8 < vertices < 1000
    assert grown < 12e6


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
        d = np.random.default_rng(5).normal(size=(200000, 3))
        h = hashlib.sha256(o._tin_residuals(p).tobytes())
        for hull in (o.convex_hull(d), o.convex_hull(d[:100000] / np.linalg.norm(d[:100000], axis=1)[:, None])):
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
