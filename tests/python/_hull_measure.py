"""How far a convex hull leaves points out, decided exactly, and the thin clouds that measure it.

`farthest_left_out(pts, mesh)` is the largest distance, in tolerances, from our hull to any point of the
cloud: by convexity the farthest point is a vertex of the cloud's true hull, so it measures scipy's
vertices that our hull lacks (every point not ours where scipy refuses the cloud). The distance of a point
is 0 inside and otherwise its least distance to a face it lies strictly above; it is decided on the
integers the coordinates are after one power-of-two scaling, so nothing rounds. Floating point only picks
the pairs of point and face worth deciding: orientations whose rounding bound cannot tell the side, and
the faces within a generous margin of the nearest.

The clouds are shared by tests/python/test_hull_containment.py and bench/hull_peers.py.
"""
import math
from fractions import Fraction

import numpy as np
from scipy.spatial import ConvexHull, QhullError

from test_point_surfaces import _tolerance, _turned

SURVEY = np.array([500000.0, 7000000.0, 300.0])
# Shewchuk's first bound on orient3d's rounding, (7 + 56 eps) eps, doubled for numpy's order of sums.
_ORIENT_BOUND = 2 * (7 + 56 * 2.0 ** -53) * 2.0 ** -53


def lacked_vertices(pts, mesh):
    """Indices of the points to measure: scipy's hull vertices that are not ours, or, where scipy refuses
    the cloud, every point that is not ours (a jiggled hull's vertices prove nothing). Second: scipy's
    vertex count, None where it refused."""
    ours = set(map(tuple, mesh.coords.tolist()))
    try:
        peer = ConvexHull(pts).vertices
        count = len(peer)
    except QhullError:
        peer, count = np.arange(len(pts)), None
    return np.array([k for k in peer if tuple(pts[k].tolist()) not in ours], dtype=np.int64), count


def _scale_of(*arrays):
    """The power of two that makes every coordinate an integer."""
    x = np.concatenate([np.ravel(a) for a in arrays])
    x = x[x != 0]
    return 0 if len(x) == 0 else max(0, int(53 - np.frexp(x)[1].min()))


def _sub(p, q):
    return (p[0] - q[0], p[1] - q[1], p[2] - q[2])


def _dot(p, q):
    return p[0] * q[0] + p[1] * q[1] + p[2] * q[2]


def _cross(u, w):
    return (u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0])


def _above(p, a, b, c):
    return _dot(_sub(p, a), _cross(_sub(b, a), _sub(c, a))) > 0


def squared_distance_to_triangle(p, a, b, c):
    """The exact squared distance from p to the triangle abc, all of them integer or Fraction triples."""
    n = _cross(_sub(b, a), _sub(c, a))
    nn = _dot(n, n)
    if nn and all(_dot(_cross(_sub(y, x), _sub(p, x)), n) >= 0 for x, y in ((a, b), (b, c), (c, a))):
        s = _dot(_sub(p, a), n)
        return Fraction(s * s, nn)
    best = None
    for x, y in ((a, b), (b, c), (c, a)):
        e, g = _sub(y, x), _sub(p, x)
        t, length = _dot(g, e), _dot(e, e)
        if t <= 0 or length == 0:
            d = Fraction(_dot(g, g))
        elif t >= length:
            h = _sub(p, y)
            d = Fraction(_dot(h, h))
        else:
            d = Fraction(_dot(g, g) * length - t * t, length)
        best = d if best is None or d < best else best
    return best


def _float_pairs(q, v, t):
    """For points q and the faces t of vertices v: the pairs (point, face) where the point may lie strictly
    above the face, whether the rounded orientation leaves that in doubt, the rounded distance to the
    triangle and an allowance for its rounding."""
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    u, w = b - a, c - a
    n = np.cross(u, w)
    nabs = np.column_stack([np.abs(u[:, 1] * w[:, 2]) + np.abs(u[:, 2] * w[:, 1]),
                            np.abs(u[:, 2] * w[:, 0]) + np.abs(u[:, 0] * w[:, 2]),
                            np.abs(u[:, 0] * w[:, 1]) + np.abs(u[:, 1] * w[:, 0])])
    nlen = np.linalg.norm(n, axis=1)
    step = max(1, 1_000_000 // len(t))
    out = []
    for lo in range(0, len(q), step):
        d = q[lo:lo + step, None, :] - a[None, :, :]
        det = np.einsum("pfk,fk->pf", d, n)
        err = _ORIENT_BOUND * np.einsum("pfk,fk->pf", np.abs(d), nabs) + 1e-300
        i, f = np.nonzero(det > -err)
        if len(i) == 0:
            continue
        det, err = det[i, f], err[i, f]
        doubt = det <= err
        p = q[lo + i]
        corners = (a[f] - p, b[f] - p, c[f] - p)
        nf = n[f] / np.maximum(nlen[f], 1e-300)[:, None]
        inside = np.ones(len(i), bool)
        edge = np.full(len(i), np.inf)
        for s, e in ((corners[0], corners[1]), (corners[1], corners[2]), (corners[2], corners[0])):
            g = e - s
            inside &= np.einsum("ij,ij->i", np.cross(g, nf), -s) <= 0
            x = np.clip(-np.einsum("ij,ij->i", s, g) / np.maximum(np.einsum("ij,ij->i", g, g), 1e-300), 0, 1)
            edge = np.minimum(edge, np.linalg.norm(s + x[:, None] * g, axis=1))
        height = np.abs(det) / np.maximum(nlen[f], 1e-300)
        slack = np.where(inside & (nlen[f] > 0), err / np.maximum(nlen[f], 1e-300), 0.0)
        out.append((lo + i, f, doubt, np.where(inside & (nlen[f] > 0), height, edge), slack))
    if not out:
        return (np.empty(0, np.int64),) * 2 + (np.empty(0, bool),) + (np.empty(0),) * 2
    return tuple(np.concatenate(parts) for parts in zip(*out))


def distances_to_hull(mesh, q, tau, margin=1.0):
    """The distance of each point of q from the closed convex mesh, in units of tau. A point whose rounded
    distance, give or take its rounding allowance and `margin` tau, could lie either side of tau, or
    could be the farthest, is decided exactly (the square root of the exact ratio, rounded once); the
    others keep their rounded distance. Exactly decided, a point takes every face whose rounded distance
    lies within that margin of the nearest face's; the rest cannot be the nearest."""
    v, t = np.asarray(mesh.coords, float), np.asarray(mesh.triangles)
    q = np.asarray(q, float).reshape(-1, 3)
    out = np.zeros(len(q))
    i, f, doubt, dist, slack = _float_pairs(q, v, t)
    if len(i) == 0:
        return out
    order = np.lexsort((dist, i))
    i, f, doubt, dist, slack = i[order], f[order], doubt[order], dist[order], slack[order]
    starts = np.flatnonzero(np.r_[True, i[1:] != i[:-1]])
    ends = np.r_[starts[1:], len(i)]
    low = np.minimum.reduceat(dist - slack, starts) - margin * tau
    high = np.minimum.reduceat(np.where(doubt, np.inf, dist + slack), starts) + margin * tau
    out[i[starts]] = np.minimum.reduceat(np.where(doubt, np.inf, dist), starts)
    undecided = ((low <= tau) & (high > tau)) | (high >= low.max()) | ~np.isfinite(high)
    scale = _scale_of(v, q)
    whole = lambda x: tuple(int(c) for c in np.ldexp(x, scale))  # noqa: E731  exact: a power of two
    corners = {}
    tau2 = Fraction(tau) ** 2 * 4 ** scale
    for lo, hi, reach in zip(starts[undecided], ends[undecided], high[undecided]):
        rows = np.arange(lo, hi)
        reach = min(reach, (dist[rows] + slack[rows]).min() + margin * tau)
        p = whole(q[i[lo]])
        best = None
        for r in rows[dist[rows] - slack[rows] <= reach]:
            if f[r] not in corners:
                corners[f[r]] = tuple(whole(v[k]) for k in t[f[r]])
            a, b, c = corners[f[r]]
            if doubt[r] and not _above(p, a, b, c):
                continue
            d = squared_distance_to_triangle(p, a, b, c)
            best = d if best is None or d < best else best
        out[i[lo]] = 0.0 if best is None else math.sqrt(best / tau2)
    return out


def farthest_left_out(pts, mesh):
    """The farthest point of the cloud from our hull in tolerances (exactly decided), and scipy's vertex
    count (None where it refuses the cloud)."""
    lacked, count = lacked_vertices(pts, mesh)
    return distances_to_hull(mesh, pts[lacked], _tolerance(pts)).max(initial=0.0), count


# ---------------------------------------------------------------- clouds


def square_with_a_point_beyond(turned):
    """A 1000 m square, an apex 5 tolerances high, one point 2.5 m beyond an edge; turned or not."""
    p = np.array([[0, 0, 0], [1000, 0, 0], [1000, 1000, 0], [0, 1000, 0], [440, 926, 7.5e-6], [10, 1002.5, 0]], float)
    return _turned(p, degrees=[5, 5, 5]) if turned else p


def lifted_plane(seed, n=30_000, lifted=12, at=0.0, size=(1500.0, 900.0)):
    """Drill-hole collars on flat ground: n points on a turned plane, `lifted` of them 1 to 10 tolerances
    (1.7e-6 each) above it."""
    from scipy.spatial.transform import Rotation

    r = np.random.default_rng(seed)
    x = np.column_stack([r.uniform(0, size[0], n), r.uniform(0, size[1], n), np.zeros(n)])
    x[:lifted, 2] = r.uniform(1, 10, lifted) * 1.7e-6
    return Rotation.random(random_state=seed).apply(x) + at


def _circle(angles, radius):
    return np.column_stack([radius * np.cos(angles), radius * np.sin(angles)])


def two_circles(n=2000, apart=3e-6, seed=1):
    """A rim: two circles of radius 500 m `apart` (a few tolerances) one above the other, every point on
    the true hull, turned."""
    r = np.random.default_rng(seed)
    pts = np.column_stack([_circle(r.uniform(0, 2 * np.pi, n), 500.0), np.where(np.arange(n) % 2, apart, 0.0)])
    return _turned(pts, seed=seed)


def rim_with_apexes(n=5000, height=1e-4, seed=1):
    """A circle of radius 500 m and two apexes `height` above and below its centre, turned."""
    r = np.random.default_rng(seed)
    pts = np.vstack([np.column_stack([_circle(r.uniform(0, 2 * np.pi, n - 2), 500.0), np.zeros(n - 2)]),
                     [[0, 0, height], [0, 0, -height]]])
    return _turned(pts, seed=seed)


def double_cone(n=20_000, height=1e-4, seed=1):
    """Points on a double cone: rim radius 500 m, apexes `height` above and below, a tenth of the points
    on the rim and the rest on the two sloping sides, turned."""
    r = np.random.default_rng(seed)
    along = np.where(np.arange(n) < n // 10, 1.0, r.uniform(0, 1, n))
    side = np.where(r.integers(0, 2, n) > 0, 1.0, -1.0)
    pts = np.column_stack([_circle(r.uniform(0, 2 * np.pi, n), 1.0) * (500.0 * along)[:, None],
                           side * height * (1 - along)])
    return _turned(np.vstack([pts, [[0, 0, height], [0, 0, -height]]]), seed=seed)


def flat_cone(n=20_000, height=1e-4, seed=6201, radius=500.0):
    """A circle of n points, radius 500 m, with n / 2 points on the two sloping sides of a double cone
    whose apexes are `height` above and below its centre (both taken), turned."""
    r = np.random.default_rng(seed)
    rim = np.column_stack([_circle(r.uniform(0, 2 * np.pi, n), radius), np.zeros(n)])
    along, angle, up = r.uniform(0, 1, n // 2), r.uniform(0, 2 * np.pi, n // 2), r.choice([-1.0, 1.0], n // 2)
    sides = np.column_stack([_circle(angle, 1.0) * (radius * along)[:, None], up * height * (1 - along)])
    return _turned(np.vstack([rim, sides, [[0, 0, height], [0, 0, -height]]]), seed=seed)


def square_rod(n=20_000, across=5e-5, seed=1, at=SURVEY):
    """Points filling a rod 1000 m long of square section `across` wide, turned, at survey coordinates."""
    r = np.random.default_rng(seed)
    return _turned(r.uniform(0, 1, (n, 3)) * [1000.0, across, across], seed=seed) + at


def round_rod(n=40_000, across=5e-5, seed=1, at=0.0):
    """Points on the surface of a rod 1000 m long and `across` wide, turned."""
    r = np.random.default_rng(seed)
    pts = np.column_stack([r.uniform(0, 1000, n), _circle(r.uniform(0, 2 * np.pi, n), across / 2)])
    return _turned(pts, seed=seed) + at


def thin_slab(thickness, seed=0, n=20_000, at=0.0):
    """Points filling a 1000 m square slab `thickness` thick, turned."""
    r = np.random.default_rng(seed)
    flat = np.column_stack([r.uniform(0, 1000, n), r.uniform(0, 1000, n), r.uniform(0, thickness, n)])
    return _turned(flat, seed=seed + 10) + at


def lens(seed=2, n=100_000, at=SURVEY, thickness=3e-3):
    """A lens 1000 x 600 m, at most `thickness` thick in its middle, turned, at survey coordinates."""
    r = np.random.default_rng(seed)
    x, y = r.uniform(-1, 1, (2, 3 * n))
    x, y = x[x * x + y * y < 1][:n], y[x * x + y * y < 1][:n]
    z = thickness / 2 * (1 - x * x - y * y) * r.uniform(-1, 1, len(x))
    return _turned(np.column_stack([500 * x, 300 * y, z]), degrees=(40, 25, 11)) + at


def box_edges(n=40_000, size=(1000.0, 600.0, 400.0), seed=3, at=0.0):
    """A box's eight corners and n points on its twelve edges, turned."""
    r = np.random.default_rng(seed)
    corners = np.array([[i & 1, (i >> 1) & 1, (i >> 2) & 1] for i in range(8)], float)
    edges = [(a, b) for a in range(8) for b in range(a + 1, 8) if bin(a ^ b).count("1") == 1]
    pick, t = r.integers(0, 12, n), r.uniform(0, 1, n)[:, None]
    ends = np.array(edges)[pick]
    pts = np.vstack([corners, corners[ends[:, 0]] * (1 - t) + corners[ends[:, 1]] * t]) * size
    return _turned(pts, seed=seed) + at


def rod_edges(n=20_000, across=1e-4, seed=4, at=0.0):
    """Points on the four long edges of a rod 1000 m long and `across` square, turned."""
    r = np.random.default_rng(seed)
    corner = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], float)[r.integers(0, 4, n)] * across
    return _turned(np.column_stack([r.uniform(0, 1000, n), corner]), seed=seed) + at


def terrain(n=250_000, relief=2e-6, seed=5, at=0.0, size=(1500.0, 900.0)):
    """Nearly flat ground: n points on a turned plane, each up to `relief` above it."""
    r = np.random.default_rng(seed)
    x = np.column_stack([r.uniform(0, size[0], n), r.uniform(0, size[1], n), r.uniform(0, relief, n)])
    return _turned(x, seed=seed) + at