"""The convex hull leaves no point of the cloud farther than the tolerance outside, decided exactly, on
thin rims, rods, cones and lifted planes; and builds the slow ones of them quickly."""
import statistics
import time

import numpy as np
import pytest
from scipy.spatial import ConvexHull

import orvanta as o
from _hull_measure import (SURVEY, distances_to_hull, double_cone, flat_cone, lacked_vertices, lens, lifted_plane,
                           rim_with_apexes, rod_edges, round_rod, square_rod, square_with_a_point_beyond, terrain,
                           two_circles)
from test_point_surfaces import TIMEOUT_SCALE, _expect_hull_of, _tolerance


def _holds_every_point(pts, m):
    """No point of the cloud beyond the tolerance by the exact distance; closed, outward, its vertices
    points of the cloud in ascending input order. The shape is checked against our vertices and the
    measured points alone: a point's height above a face is largest at a vertex of the cloud's hull."""
    lacked, _ = lacked_vertices(pts, m)
    far = distances_to_hull(m, pts[lacked], _tolerance(pts)).max(initial=0.0)
    assert far <= 1.0, f"a point {far:.6g} tolerances outside"
    ours = set(map(tuple, m.coords.tolist()))
    keep = [k for k, p in enumerate(pts.tolist()) if tuple(p) in ours]
    keep = np.union1d(lacked, keep + [np.flatnonzero(pts[:, 0] == pts[:, 0].min()).max()]).astype(np.int64)
    assert _tolerance(pts[keep]) == _tolerance(pts)
    _expect_hull_of(pts[keep], m)


def test_the_distance_is_exact_to_the_last_bit():
    # A unit cube's hull at survey coordinates and points a few units of the last place beyond a face, an
    # edge and a corner, at its centre and just inside a face.
    cube = np.array([[i & 1, (i >> 1) & 1, (i >> 2) & 1] for i in range(8)], float) + SURVEY
    m = o.convex_hull(cube)
    ulp = np.spacing(SURVEY)
    q = np.array([[0.5, 0.5, 1.0], [0.5, 1.0, 1.0], [1.0, 1.0, 1.0], [0.5, 0.5, 0.5], [0.5, 0.5, 1.0]]) + SURVEY
    q[0, 2] += ulp[2]  # above the top face by one unit of its last place
    q[1, 1:] += 3 * ulp[1:]  # beyond the edge by three units of each
    q[2] += 2 * ulp  # beyond the corner
    q[4, 2] -= ulp[2]  # just inside
    got = distances_to_hull(m, q, 1.0)
    want = [ulp[2], np.hypot(3 * ulp[1], 3 * ulp[2]), np.linalg.norm(2 * ulp), 0.0, 0.0]
    np.testing.assert_allclose(got, want, rtol=1e-15, atol=0)


@pytest.mark.parametrize("turned", [False, True])
def test_a_point_metres_beyond_an_edge_of_a_flat_square_is_a_vertex(turned):
    # Turned, the point 2.5 m (1.8e6 tolerances) beyond an edge was dropped; the apex 5 tolerances high
    # is a vertex too.
    pts = square_with_a_point_beyond(turned)
    m = o.convex_hull(pts)
    assert len(m.coords) == 6
    _holds_every_point(pts, m)


# Seeds 200-239 left a point outside on 17 of 40 such clouds, 5.7e6 tolerances (10 m) on seed 216.
@pytest.mark.parametrize("seed", [200, 203, 208, 216, 229, 235])
@pytest.mark.parametrize("at", [0.0, SURVEY], ids=["origin", "survey"])
def test_drill_hole_collars_on_a_turned_plane(seed, at):
    pts = lifted_plane(seed, at=at)
    _holds_every_point(pts, o.convex_hull(pts))


@pytest.mark.parametrize("seed, lifted, size", [(1, 1, (1500.0, 900.0)), (2, 3, (300.0, 200.0)), (3, 40, (1500.0, 900.0)),
                                                (4, 12, (5000.0, 50.0)), (5, 200, (1000.0, 1000.0))])
@pytest.mark.parametrize("at", [0.0, SURVEY], ids=["origin", "survey"])
def test_lifted_planes(seed, lifted, size, at):
    # From one to 200 points lifted 1 to 10 tolerances off planes of several shapes.
    pts = lifted_plane(seed, n=20_000, lifted=lifted, at=at, size=size)
    _holds_every_point(pts, o.convex_hull(pts))


def test_rim_of_two_circles_a_few_tolerances_apart():
    # Every point is on the true hull: 102 of 2,000 were left out, up to 0.068 m.
    pts = two_circles()
    _holds_every_point(pts, o.convex_hull(pts))


@pytest.mark.parametrize("make", [lambda: rim_with_apexes(2000, seed=2), lambda: double_cone(40_000, seed=2),
                                  lambda: flat_cone(2000), lambda: flat_cone(2000, seed=7) + SURVEY],
                         ids=["rim", "cone", "flat cone", "flat cone survey"])
def test_double_cone(make):
    # A circle of radius 500 m with apexes 1e-4 above and below, bare or with points on its sloping
    # sides: points 2,906 and 99 tolerances outside.
    pts = make()
    _holds_every_point(pts, o.convex_hull(pts))


@pytest.mark.parametrize("at", [0.0, SURVEY], ids=["origin", "survey"])
def test_square_rod(at):
    # 1000 m long, 5e-5 square.
    pts = square_rod(at=at)
    _holds_every_point(pts, o.convex_hull(pts))


@pytest.mark.parametrize("at", [0.0, SURVEY], ids=["origin", "survey"])
def test_round_rod(at):
    # 1000 m long, 5e-5 across: 1.19 tolerances outside at survey coordinates.
    pts = round_rod(10_000, seed=3, at=at)
    _holds_every_point(pts, o.convex_hull(pts))


def _seconds(run, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def _times_peers(run, peer, rounds=7):
    """The median over rounds of run's time over peer's, each pair timed back to back: both meet the same
    load on a busy machine, and a round that one of them loses to a neighbour does not decide."""
    ratios = []
    for _ in range(rounds):
        other = _seconds(peer)
        ratios.append(_seconds(run) / other)
    return statistics.median(ratios)


# The round rod took 24-50 s (scipy 0.33 s) and the double cone 36-42 s (scipy 12 s).
@pytest.mark.serial
@pytest.mark.parametrize("make", [lambda: round_rod(40_000), lambda: double_cone(40_000, seed=2)], ids=["rod", "cone"])
def test_thin_rods_and_cones_build_in_scipys_time(make):
    pts = make()
    peer = _seconds(lambda: ConvexHull(pts))
    assert _seconds(lambda: o.convex_hull(pts)) < 2 * peer * TIMEOUT_SCALE


# 0.07 s at 1,000 points and 5.1-5.7 s at 5,000; later 0.04 s at 5,000 and 3.99 s at 40,000, an apex taken
# last seeing most of the rim. n log n is about 5.8x and 10x.
@pytest.mark.serial
@pytest.mark.parametrize("small_n, large_n, ratio", [(1000, 5000, 15), (5000, 40_000, 12)], ids=["5k", "40k"])
def test_time_on_a_rim_with_apexes_grows_with_its_points(small_n, large_n, ratio):
    small_pts, large_pts = rim_with_apexes(small_n), rim_with_apexes(large_n)
    small = _seconds(lambda: o.convex_hull(small_pts), repeat=3)
    large = _seconds(lambda: o.convex_hull(large_pts), repeat=3)
    assert large < (ratio * small + 0.05) * TIMEOUT_SCALE


# 12 us a point at 7,500 points and 115 at 60,000: each point of a pool that an apex over the rim sees was
# tried on its new faces one after another, thousands of them.
@pytest.mark.serial
def test_time_a_point_on_a_flat_cone_does_not_grow_with_its_points():
    small_pts, large_pts = flat_cone(5000), flat_cone(40_000)
    small = _seconds(lambda: o.convex_hull(small_pts), repeat=3) / len(small_pts)
    large = _seconds(lambda: o.convex_hull(large_pts), repeat=3) / len(large_pts)
    assert large < 2 * small * TIMEOUT_SCALE


# 1.8 and 2.65 times scipy's time on the lenses and 1.4-1.5 on the ground: the walks of the filter's sample
# hull started from faces far from a thin body's points and ran long.
@pytest.mark.serial
@pytest.mark.parametrize("make", [lambda: lens(n=200_000, at=0.0, thickness=2e-5),
                                  lambda: lens(n=200_000, at=0.0, thickness=5e-4), lambda: terrain(250_000)],
                         ids=["lens 2e-5", "lens 5e-4", "terrain"])
def test_thin_bodies_at_the_origin_build_in_scipys_time(make):
    pts = make()
    peer = _seconds(lambda: ConvexHull(pts), repeat=3)
    assert _seconds(lambda: o.convex_hull(pts), repeat=3) < 1.25 * peer * TIMEOUT_SCALE


# 10.6-11 times scipy's time: points on a thin rod's edges lie nearly on a line with the long faces' edges,
# and each such test fell to the full expansion of the orientation determinant (about 1.1 us); the bounded
# stage before it takes about 0.2 us. Still about four times scipy's, hence the loose factor.
@pytest.mark.serial
def test_points_on_a_rods_edges_at_the_origin_build_within_a_few_times_scipys_time():
    pts = rod_edges(20_000)
    assert _times_peers(lambda: o.convex_hull(pts), lambda: ConvexHull(pts)) < 7 * TIMEOUT_SCALE
