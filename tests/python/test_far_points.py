"""Neighbour searches between finite points so far apart that their squared distances overflow: answered
where the answer is sure, otherwise refused naming the argument; never a crash, never "no neighbour"."""
import numpy as np
import pytest

import orvanta as o
from orvanta import InvalidInput

NEAR = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
TOO_FAR = "lie too far .*squared distances overflow"
VARIO = o.Variogram([o.Structure("spherical", 1.0, 30.0)])


@pytest.mark.parametrize("method", ["nearest", "majority"])
@pytest.mark.parametrize("target", [[1e155, 0, 0], [0, -1e200, 0], [0, 0, 1.7e308]])
def test_assign_domain_refuses_targets_beyond_overflowing_distance(method, target):
    with pytest.raises(InvalidInput, match="^Domain assignment failed: targets lie too far from coords: their "
                                           "squared distances overflow$"):
        o.assign_domain([target], coords=NEAR, domains=["a", "b", "a"], method=method)


def test_assign_domain_answers_where_distances_stay_finite():
    # 1e154 away the squared distance is finite: all three tie, the label order decides.
    assert o.assign_domain([[1e154, 0, 0]], coords=NEAR, domains=["b", "a", "b"], method="nearest", n=1)[0] == ["a"]
    # A far sample does not matter while the n nearest are near; it does once it is among them.
    coords, labels = NEAR + [[1e300, 0, 0]], ["a", "b", "a", "c"]
    assert o.assign_domain([[0.9, 0, 0]], coords=coords, domains=labels, n=3)[0] == ["b"]
    with pytest.raises(InvalidInput, match=TOO_FAR):
        o.assign_domain([[0.9, 0, 0]], coords=coords, domains=labels, n=4)


def test_pairs_far_points_have_no_partner_within_a_finite_reach():
    a = [[0.0, 0, 0], [1e300, 0, 0], [5.0, 0, 0]]
    b = [[0.5, 0, 0], [-1e300, 0, 0], [5.2, 0, 0]]
    for unique in (True, False):
        got = o.pairs(a, b, 1.0, unique=unique).to_pandas()
        assert got[["a", "b"]].values.tolist() == [[0, 0], [2, 2]]
        with pytest.raises(InvalidInput, match="a and b lie too far apart for max_distance"):
            o.pairs(a, b, 1e200, unique=unique)


def test_data_spacing_far_target_has_no_data_within_a_finite_radius():
    with pytest.warns(UserWarning):
        got = o.data_spacing([[0.0, 0, 0], [1e300, 0, 0]], NEAR, o.Search(10.0), composite_length=1.0)
    assert np.isfinite(got[0]) and np.isnan(got[1])


def test_soft_boundary_far_points_are_outside_a_finite_buffer():
    coords = [[0.0, 0, 0], [1.0, 0, 0], [1e300, 0, 0], [2.0, 0, 0]]
    kw = dict(domains=["in", "in", "out", "out"], target="in")
    added, _ = o.soft_boundary(coords, [1.0, 2.0, 3.0, 4.0], buffer=1.5, **kw)
    assert added.tolist() == [False, True]
    added, _ = o.soft_boundary(coords, [1.0, 2.0, 3.0, 4.0], buffer=np.inf, **kw)
    assert added.tolist() == [True, True]
    with pytest.raises(InvalidInput, match="coords lie too far apart for buffer"):
        o.soft_boundary(coords, [1.0, 2.0, 3.0, 4.0], buffer=1e200, **kw)


@pytest.mark.parametrize("call", [
    lambda far: o.data_spacing([[0.0, 0, 0], [far, 0, 0]], NEAR, o.Search(1e200), composite_length=1.0),
    lambda far: o.data_spacing([[0.0, 0, 0], [far, 0, 0]], NEAR, None, n=1),
    lambda far: o.despike(NEAR + [[far, 0, 0]], [1.0, 1.0, 1.0, 1.0]),
    lambda far: o.polygon_declustering(NEAR + [[far, 0, 0]], [1.0, 2.0, 3.0, 4.0], nodes=100),
    lambda far: o.neighborhood_stats([[far, 0, 0]], NEAR, [1.0, 2.0, 3.0], k=2),
    lambda far: o.LocalAnisotropy(NEAR, [[0, 0, 0]] * 3, [[1, 1]] * 3).at([[far, 0, 0]]),
    # Kriging and the nearest-sample estimate: a far target, a radius whose square overflows, a far sample.
    lambda far: o._Estimator("ordinary", o.Search(1e299), VARIO).fit(NEAR, [1.0, 2.0, 3.0]).predict([[far, 0, 0]]),
    lambda far: o._Estimator("nearest", o.Search(np.inf), None).fit(NEAR, [1.0, 2.0, 3.0]).predict([[far, 0, 0]]),
    lambda far: o._Estimator("ordinary", o.Search(np.inf, octant=True), VARIO).fit(
        NEAR + [[far, 0, 0]], [1.0, 2.0, 3.0, 4.0]).predict([[0.5, 0, 0]]),
    lambda far: o.GaussianImputer(spatial=o.Variogram([o.Structure("spherical", 1.0, 30.0)]), neighbors=2).fit_transform(
        np.array([[1.0, 2.0], [2.0, np.nan], [3.0, 1.0], [4.0, 5.0]]), coords=NEAR + [[far, 0, 0]]),
])
def test_searches_refuse_points_beyond_overflowing_distance(call):
    with pytest.raises(InvalidInput, match=TOO_FAR):
        call(1e300)
    call(1e100)  # far, but squared distances stay finite


def test_contact_distance_between_blocks_beyond_overflowing_distance():
    with pytest.raises(InvalidInput, match="^Invalid grid parameters: model: blocks lie too far apart"):
        o.contact_distance(o.BlockModel([0, 0, 0], [1e155, 1, 1], [3, 1, 1]), [1, 2, 1])
    near = o.contact_distance(o.BlockModel([0, 0, 0], [1e150, 1, 1], [3, 1, 1]), [1, 2, 1])
    np.testing.assert_allclose(near, [1e150] * 3, rtol=1e-15)


SQUARE = [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]
TETRA = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]])


@pytest.mark.parametrize("call, want", [
    # A far target's distance to its nearest hole, to its two nearest, and through an ellipsoid whose
    # scaled offset alone overflows (2 x 1e154 along its semi-major axis).
    (lambda far: o.hole_distance([[far, 0, 0]], NEAR, [1, 2, 3], [1, 2]), lambda far: [[far - 1, far - 0.5]]),
    (lambda far: o.hole_distance([[0.5, 0, 0]], [[0.0, 0, 0], [far, 0, 0]], [1, 2], [2]), lambda far: [[far / 2]]),
    (lambda far: o.hole_distance([[far, 0, 0]], [[0.0, 0, 0]], [1], 1, search=o.Search(np.inf, ratios=(0.5, 0.5))),
     lambda far: [2 * far]),
    (lambda far: o.polygon_distance([[far, 0.5]], SQUARE), lambda far: [far - 1]),
    (lambda far: o.polygon_distance([[-far, 0.5]], SQUARE, signed=True), lambda far: [far]),
    # A long edge whose squared length overflows: the nearest point lies on it, not at a corner.
    (lambda far: o.polygon_distance([[0.5, 0.2]], [[0, 0], [far, 0], [far, far]]), lambda far: [0.2]),
    (lambda far: o.Polylines([np.array([[0, 0], [far, 0], [far, far]])], closed=[True]).distance([[0.5, 0.2]]),
     lambda far: [0.2]),
    # A mesh: a far point, and a mesh so large that the triangle test's products overflow near it.
    (lambda far: o.convex_hull(TETRA).distance([[far, 0, 0], [0, -far, 0]]), lambda far: [far - 1, far]),
    (lambda far: o.convex_hull(TETRA * far).distance([[2 * far, 0.1 * far, 0.1 * far], [0.1 * far] * 3]),
     lambda far: [1.02 ** 0.5 * far, 0.1 * far]),
])
@pytest.mark.parametrize("far", [1e154, 1e155, 1e300])
def test_far_distances_are_finite_and_right(call, want, far):
    np.testing.assert_allclose(call(far), want(far), rtol=1e-14)


def test_kriging_answers_while_far_samples_are_not_needed():
    est = o._Estimator("ordinary", o.Search(np.inf, max_samples=3), VARIO)
    got = est.fit(NEAR + [[1e300, 0, 0]], [1.0, 2.0, 3.0, 4.0]).predict([[0.5, 0, 0], [0.2, 0.3, 0]])
    want = o._Estimator("ordinary", o.Search(np.inf), VARIO).fit(NEAR, [1.0, 2.0, 3.0]).predict([[0.5, 0, 0], [0.2, 0.3, 0]])
    assert got.tobytes() == want.tobytes()


def test_local_anisotropy_refuses_targets_whose_offsets_overflow():
    # The nearest of (-1e308, 1.6) is the third location; the first is no answer.
    field = o.LocalAnisotropy([[1e308, y, 0] for y in (0, 1, 2)], [[0, 0, 0], [10, 0, 0], [20, 0, 0]], [[1, 1]] * 3)
    assert field.at([[1e308, 1.6, 0]]).angles.tolist() == [[20.0, 0.0, 0.0]]
    with pytest.raises(InvalidInput, match="^invalid parameters: targets lie too far from the field's locations"):
        field.at([[-1e308, 1.6, 0]])
