"""LocalGrid: parameters, fitting, moving containers and arrays, JSON."""
import math

import numpy as np
import pytest
from skimage.transform import SimilarityTransform

import orvanta
from orvanta import BlockModel, LocalGrid, Mesh, PointSet, Polylines
from orvanta.errors import InvalidInput


def test_parameters_and_repr():
    assert repr(LocalGrid()) == "LocalGrid(scale=1, rotation=0, shift=(0, 0), z_shift=0, crs=none)"
    g = LocalGrid(scale=0.5, rotation=90, shift=(100, 200), z_shift=10, crs="EPSG:32722")
    assert (g.scale, g.rotation, g.shift, g.z_shift, g.crs) == (0.5, 90.0, (100.0, 200.0), 10.0, "EPSG:32722")
    for bad in (0.0, -2.0, math.nan, math.inf):
        with pytest.raises(InvalidInput, match="^scale must be positive$"):
            LocalGrid(scale=bad)
    with pytest.raises(InvalidInput, match="^rotation, shift and z_shift must be finite$"):
        LocalGrid(rotation=math.nan)
    with pytest.raises(TypeError, match="shift"):
        LocalGrid(shift=[1, 2])


def test_fit_of_two_control_points():
    g = LocalGrid.fit([(0, 0, 0), (0, 10, 0)], [(1000, 2000, 100), (1010, 2000, 100)])
    assert g.scale == pytest.approx(1) and g.rotation == pytest.approx(90) and g.z_shift == 100
    assert g.shift == pytest.approx((1000, 2000))
    assert LocalGrid.fit([(0, 0, 0), (0, 10, 0)], [(1000, 2000, 100), (1010, 2000, 100)], z=False).z_shift == 0


@pytest.mark.parametrize("local, projected, message", [
    ([(0, 0, 0), (0, 0, 5)], [(0, 0, 0), (1, 0, 0)],
     "invalid geometry: need at least two control points at distinct local positions"),
    ([(0, 0, 0)], [(1, 1, 1)], "invalid geometry: need at least two control points at distinct local positions"),
    ([(0, 0, 0), (1, 0, 0)], [(5, 5, 0), (5, 5, 9)],
     "invalid geometry: need at least two control points at distinct projected positions"),
    ([(0, 0, 0)] * 3, [(0, 0, 0)] * 4, "expected 3 rows, found 4"),
])
def test_fit_errors(local, projected, message):
    with pytest.raises(InvalidInput, match=f"^{message}$"):
        LocalGrid.fit(local, projected)


def test_fit_matches_scikit_image_similarity():
    rng = np.random.default_rng(11)
    local = rng.uniform(0, 500, (25, 3))
    theta = math.radians(-35.0)
    matrix = 1.7 * np.array([[math.cos(theta), -math.sin(theta)], [math.sin(theta), math.cos(theta)]])
    projected = local.copy()
    projected[:, :2] = local[:, :2] @ matrix.T + [350000.0, 6500000.0] + rng.normal(0, 0.5, (25, 2))
    projected[:, 2] += 12.0
    g = LocalGrid.fit(local, projected)
    if hasattr(SimilarityTransform, "from_estimate"):
        ref = SimilarityTransform.from_estimate(local[:, :2], projected[:, :2])
    else:
        ref = SimilarityTransform()
        assert ref.estimate(local[:, :2], projected[:, :2])
    assert g.scale == pytest.approx(ref.scale, rel=1e-9)
    assert math.radians(g.rotation) == pytest.approx((-ref.rotation) % (2 * math.pi), rel=1e-9)
    assert g.shift == pytest.approx(tuple(ref.translation), rel=1e-9)
    np.testing.assert_allclose(g.apply(local)[:, :2], ref(local[:, :2]), rtol=1e-9)
    residuals = g.residuals(local, projected)
    np.testing.assert_allclose(residuals, projected - g.apply(local), atol=1e-6)
    with pytest.raises(InvalidInput, match="^local and projected need the same number of points$"):
        g.residuals(local, projected[:3])


def test_apply_and_inverse_of_containers():
    g = LocalGrid(rotation=90, shift=(100, 200), z_shift=10, crs="EPSG:32722")
    np.testing.assert_allclose(g.apply([[0, 1, 5]]), [[101, 200, 15]], atol=1e-12)
    assert g.apply([[0, 0]]).tolist() == [[100.0, 200.0, 10.0]]
    ps = PointSet([[0, 1, 5]], {"a": [1.0]}, length_unit="m")
    moved = g.apply(ps)
    assert moved.crs == "EPSG:32722" and moved.length_unit == "m" and moved["a"].tolist() == [1.0]
    back = g.inverse(moved)
    assert back.crs is None
    np.testing.assert_allclose(back.coords, [[0, 1, 5]], atol=1e-12)
    with pytest.raises(InvalidInput, match="^invalid geometry: the coordinates are already in EPSG:32722$"):
        g.apply(moved)
    lines = Polylines([[[0, 0], [1, 0], [1, 1]]], closed=True, crs="EPSG:4326")
    with pytest.raises(InvalidInput, match="^invalid geometry: the coordinates are in EPSG:4326, not EPSG:32722$"):
        g.inverse(lines)
    assert g.apply(Polylines([[[0, 0], [1, 0], [1, 1]]], closed=True)).area().tolist() == pytest.approx([0.5])
    mesh = g.apply(Mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], [[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]]))
    assert isinstance(mesh, Mesh) and mesh.is_closed and mesh.volume == pytest.approx(1 / 6)
    model = BlockModel((0, 0, 0), (2, 3, 4), (2, 2, 2), rotation=(350.0, 0.0, 0.0))
    turned = LocalGrid(rotation=20, scale=2).apply(model)
    assert isinstance(turned, BlockModel) and turned.rotation[0] == pytest.approx(10)
    assert turned.size == pytest.approx((4, 6, 4))
    dipping = BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2), rotation=(0.0, 10.0, 0.0))
    LocalGrid(scale=1.0000000000001).apply(dipping)
    with pytest.raises(InvalidInput, match="^invalid geometry: a dipping or raked block model needs a local grid of "
                                           "scale 1$"):
        LocalGrid(scale=1.001).apply(dipping)


def test_json_round_trip_runs_the_constructor_checks():
    g = LocalGrid.fit([(0, 0, 0), (0, 10, 0)], [(1000, 2000, 100), (1010, 2000, 100)], crs="EPSG:32722")
    back = LocalGrid.from_json(g.to_json())
    assert (back.scale, back.rotation, back.shift, back.z_shift, back.crs) == (g.scale, g.rotation, g.shift,
                                                                                g.z_shift, g.crs)
    assert g.to_json().startswith('{"type":"LocalGrid","format":1,"scale":')
    with pytest.raises(InvalidInput, match="^scale must be positive$"):
        LocalGrid.from_json('{"type":"LocalGrid","format":1,"scale":0,"rotation":0,"shift":[0,0],"z_shift":0}')
    with pytest.raises(InvalidInput, match="^missing field `z_shift`$"):
        LocalGrid.from_json('{"type":"LocalGrid","format":1,"scale":1,"rotation":0,"shift":[0,0]}')
    with pytest.raises(InvalidInput, match="^format 2 is newer"):
        LocalGrid.from_json('{"type":"LocalGrid","format":2,"scale":1,"rotation":0,"shift":[0,0],"z_shift":0}')
