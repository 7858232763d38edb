"""Mesh inside tests, winding numbers, distances and block proportions, checked against vtk and trimesh."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import trimesh

import orvanta
from orvanta import BlockModel, Mesh, PointSet
from orvanta.errors import InvalidInput

CUBE_V = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])
NEEDS_SOLID = "^mesh is not closed; this needs a solid$"


def _solids():
    ico = trimesh.creation.icosphere(subdivisions=3, radius=5.0)
    torus = trimesh.creation.torus(major_radius=4.0, minor_radius=1.5, major_sections=48, minor_sections=24)
    flipped = np.asarray(ico.faces).copy()
    flipped[17] = flipped[17][[0, 2, 1]]
    return {"icosphere": (np.asarray(ico.vertices), np.asarray(ico.faces)),
            "torus": (np.asarray(torus.vertices), np.asarray(torus.faces)),
            "one flipped face": (np.asarray(ico.vertices), flipped)}


def _vtk_polydata(v, f):
    vtk = pytest.importorskip("vtk")
    from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray

    pts = vtk.vtkPoints()
    pts.SetData(numpy_to_vtk(np.ascontiguousarray(v), deep=True))
    cells = vtk.vtkCellArray()
    cells.SetData(3, numpy_to_vtkIdTypeArray(np.ascontiguousarray(f.ravel()).astype(np.int64), deep=True))
    poly = vtk.vtkPolyData()
    poly.SetPoints(pts)
    poly.SetPolys(cells)
    return vtk, poly


@pytest.mark.parametrize("name", ["icosphere", "torus", "one flipped face"])
def test_inside_tests_and_distances_match_vtk_and_trimesh(name):
    v, f = _solids()[name]
    mesh = Mesh(v, f)
    rng = np.random.default_rng(11)
    pts = rng.uniform(v.min(0) - 1, v.max(0) + 1, size=(3000, 3))
    pts = np.vstack([pts, v[:20] * 0.5, v[::9]])  # some inside, some exactly on vertices

    vtk, poly = _vtk_polydata(v, f)
    locator = vtk.vtkCellLocator()
    locator.SetDataSet(poly)
    locator.BuildLocator()
    closest, cell_id, sub_id, d2 = [0.0] * 3, vtk.reference(0), vtk.reference(0), vtk.reference(0.0)
    expected_distance = []
    for p in pts:
        locator.FindClosestPoint(p, closest, cell_id, sub_id, d2)
        expected_distance.append(np.sqrt(float(d2)))
    distance = mesh.distance(pts)
    np.testing.assert_allclose(distance, expected_distance, rtol=0, atol=1e-9)

    clear = distance > 1e-6
    vtk_points = vtk.vtkPoints()
    for p in pts[clear]:
        vtk_points.InsertNextPoint(*p)
    probe = vtk.vtkPolyData()
    probe.SetPoints(vtk_points)
    select = vtk.vtkSelectEnclosedPoints()
    select.SetInputData(probe)
    select.SetSurfaceData(poly)
    select.CheckSurfaceOff()
    select.SetTolerance(1e-9)
    select.Update()
    by_vtk = np.array([select.IsInside(i) for i in range(int(clear.sum()))], bool)
    ours = mesh.contains(pts)
    assert (ours[clear] == by_vtk).all()
    assert (ours[clear] == trimesh.Trimesh(v, f, process=False).contains(pts[clear])).all()
    assert 100 < ours.sum() < len(pts) - 100

    signed = mesh.distance(pts, signed=True)
    np.testing.assert_array_equal(np.abs(signed), distance)
    assert (signed[clear & ours] < 0).all() and (signed[clear & ~ours] > 0).all()
    winding = mesh.winding_number(pts[clear])
    np.testing.assert_array_equal(np.abs(winding) > 0.5, ours[clear])


def test_open_and_empty_meshes():
    open_ = Mesh(CUBE_V, CUBE_F[2:])
    for call in (lambda: open_.contains([[0.5, 0.5, 0.5]]),
                 lambda: open_.proportion([[0.5, 0.5, 0.5]], size=[1, 1, 1]),
                 lambda: open_.distance([[0.5, 0.5, 0.5]], signed=True)):
        with pytest.raises(InvalidInput, match=NEEDS_SOLID):
            call()
    assert 0.0 < open_.winding_number([[0.5, 0.5, 0.5]])[0] < 1.0
    assert open_.distance([[0.5, 0.5, 2.0]])[0] == pytest.approx(1.0)

    empty = Mesh(np.zeros((0, 3)), np.zeros((0, 3), int))
    for _ in range(2):  # the build error is kept and given again
        with pytest.raises(InvalidInput, match="^Invalid mesh: mesh has no triangles$"):
            empty.distance([[0.0, 0.0, 0.0]])
    w = empty.winding_number([[1.0, 2.0, 3.0]])
    assert w[0] == 0.0 and np.signbit(w[0])

    cube = Mesh(CUBE_V, CUBE_F)
    with pytest.raises(InvalidInput, match="^coordinates must be finite$"):
        cube.contains([[np.nan, 0, 0]])
    on_surface = cube.distance([[0.5, 0.5, 1.0]], signed=True)[0]
    assert on_surface == 0.0
    # New columns keep the geometry's structures: the answers stay the same.
    tagged = cube.with_face_column("rock", np.arange(12.0))
    np.testing.assert_array_equal(tagged.distance([[0.5, 0.5, 0.25]], signed=True), [-0.25])
    assert tagged.contains([[0.5, 0.5, 0.5]]).tolist() == [True]


def test_units_and_crs_of_points_are_checked():
    cube = Mesh(CUBE_V, CUBE_F, length_unit="m")
    feet = PointSet([[0.5, 0.5, 0.5]], length_unit="ft")
    for method in (cube.contains, cube.distance, lambda p: cube.proportion(p, size=[1, 1, 1])):
        with pytest.raises(InvalidInput, match="^mesh vertices are in m and (points|targets) in ft"):
            method(feet)
    assert cube.winding_number(feet)[0] == pytest.approx(1.0)


def test_proportions():
    cube = Mesh(CUBE_V * 10, CUBE_F)
    centres = [[10.0, 5.0, 5.0], [5.0, 5.0, 5.0], [30.0, 5.0, 5.0]]
    np.testing.assert_array_equal(cube.proportion(centres, size=[2, 2, 2]), [0.5, 1.0, 0.0])
    one = cube.proportion([[9.8, 5.0, 5.0]], size=[2, 2, 2], discretization=1)
    assert one.tolist() == [1.0]
    assert cube.proportion([[9.8, 5.0, 5.0]], size=[2, 2, 2], discretization=0).tolist() == [1.0]
    # 4 x 4 x 1 samples: the share moves in steps of 1/16 along x only.
    sixteen = cube.proportion([[9.6, 5.0, 5.0]], size=[2, 2, 2], discretization=[4, 4, 1])
    assert sixteen.tolist() == [12 / 16]
    with pytest.raises(InvalidInput, match="^give size for plain centroids$"):
        cube.proportion(centres)
    with pytest.raises(InvalidInput, match="^discretization too fine$"):
        cube.proportion(centres, size=[1, 1, 1], discretization=[2**16, 2**16, 2])
    with pytest.raises(InvalidInput, match="^invalid geometry: too many cells$"):
        cube.proportion(BlockModel([0, 0, 0], [1, 1, 1], [10**5] * 3))
    three = "^argument 'discretization': must be a whole number >= 0 or a sequence of three of them, not "
    with pytest.raises(TypeError, match=three + "'list'$"):
        cube.proportion(centres, size=[1, 1, 1], discretization=[1, 2])
    with pytest.raises(TypeError, match=three + "-1$"):
        cube.proportion(centres, size=[1, 1, 1], discretization=-1)


def test_block_proportions_of_a_sphere_give_its_volume():
    s = trimesh.creation.icosphere(subdivisions=4, radius=5.0)
    sphere = Mesh(np.asarray(s.vertices), np.asarray(s.faces))
    model = BlockModel([-6, -6, -6], [1, 1, 1], [12, 12, 12])
    share = sphere.proportion(model, discretization=6)
    assert share.shape == (1728,) and share.min() == 0.0 and share.max() == 1.0
    assert share.sum() == pytest.approx(s.volume, rel=5e-3)
    # A rotated model measures its true blocks: the total stays the volume.
    centre = BlockModel([0, 0, 0], [1, 1, 1], [16, 16, 16], rotation=(45, 0, 0)).coords.mean(0)
    turned = BlockModel(-centre, [1, 1, 1], [16, 16, 16], rotation=(45, 0, 0))
    share_turned = sphere.proportion(turned, discretization=6)
    assert share_turned.sum() == pytest.approx(s.volume, rel=5e-3)
    # Fixed-size boxes at the centres of the same model give the same as its own blocks.
    np.testing.assert_array_equal(sphere.proportion(model, size=[1, 1, 1], discretization=6), share)


def test_results_do_not_depend_on_thread_count():
    code = textwrap.dedent(
        """
        import os, sys, numpy as np, trimesh, orvanta
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        s = trimesh.creation.icosphere(subdivisions=4, radius=5.0)
        m = orvanta.Mesh(s.vertices, s.faces)
        p = np.random.default_rng(2).uniform(-6, 6, (20000, 3))
        model = orvanta.BlockModel([-6, -6, -6], [1, 1, 1], [12, 12, 12])
        out = [m.contains(p), m.distance(p, signed=True), m.winding_number(p[:2000]), m.proportion(model)]
        sub = model.subblock([(m, "inside", "ore")], 3, fill="waste")
        names, conf = orvanta.assign_domain(p[:3000], coords=p[3000:6000], domains=[str(i % 4) for i in range(3000)],
                                            method="majority", n=6)
        out += [sub.extents, np.array(sub["domain"].tolist()), np.array(names), conf]
        sys.stdout.write("".join(a.tobytes().hex() for a in out))
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0]) > 0
