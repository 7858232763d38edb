"""Mesh booleans and plane cuts checked against manifold3d, trimesh and VTK."""

import numpy as np
import pytest

import orvanta as o

manifold3d = pytest.importorskip("manifold3d")
trimesh = pytest.importorskip("trimesh")
vtk = pytest.importorskip("vtk")
from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray  # noqa: E402


def _rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q


def _box(rng):
    m = trimesh.creation.box(extents=rng.uniform(0.8, 2.0, 3))
    return m.vertices @ _rotation(rng).T + rng.uniform(-0.5, 0.5, 3), np.asarray(m.faces)


def _icosphere(rng):
    m = trimesh.creation.icosphere(subdivisions=3, radius=rng.uniform(0.6, 1.2))
    return m.vertices @ _rotation(rng).T + rng.uniform(-0.5, 0.5, 3), np.asarray(m.faces)


def _manifold(v, f):
    return manifold3d.Manifold(manifold3d.Mesh64(vert_properties=np.ascontiguousarray(v, dtype=np.float64),
                                                 tri_verts=np.ascontiguousarray(f, dtype=np.uint32)))


def _polydata(mesh):
    pts = vtk.vtkPoints()
    pts.SetData(numpy_to_vtk(np.ascontiguousarray(mesh.coords), deep=True))
    tri = np.asarray(mesh.triangles, dtype=np.int64)
    cells = vtk.vtkCellArray()
    offsets = np.arange(0, 3 * len(tri) + 1, 3, dtype=np.int64)
    cells.SetData(numpy_to_vtkIdTypeArray(offsets, deep=True), numpy_to_vtkIdTypeArray(tri.ravel().copy(), deep=True))
    pd = vtk.vtkPolyData()
    pd.SetPoints(pts)
    pd.SetPolys(cells)
    return pd


def _feature_edges(mesh):
    fe = vtk.vtkFeatureEdges()
    fe.SetInputData(_polydata(mesh))
    fe.BoundaryEdgesOn()
    fe.NonManifoldEdgesOn()
    fe.FeatureEdgesOff()
    fe.ManifoldEdgesOff()
    fe.Update()
    return fe.GetOutput().GetNumberOfCells()


SHAPES = [(_box, _box), (_box, _icosphere), (_icosphere, _icosphere)]


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("shapes", SHAPES, ids=["boxes", "box-sphere", "spheres"])
def test_boolean_volumes_match_manifold3d_and_results_are_watertight(seed, shapes):
    rng = np.random.default_rng(seed)
    (va, fa), (vb, fb) = shapes[0](rng), shapes[1](rng)
    a, b = o.Mesh(va, fa), o.Mesh(vb, fb)
    ma, mb = _manifold(va, fa), _manifold(vb, fb)
    results = {"merge": (a.merge(b), ma + mb), "overlap": (a.overlap(b), ma ^ mb), "subtract": (a.subtract(b), ma - mb)}
    for name, (ours, theirs) in results.items():
        assert ours.volume == pytest.approx(theirs.volume(), rel=1e-9, abs=1e-12), name
        if len(ours.triangles):
            assert ours.is_closed
            assert trimesh.Trimesh(ours.coords, ours.triangles, process=False).is_watertight, name
            assert _feature_edges(ours) == 0, name
    # Inclusion and exclusion.
    assert results["merge"][0].volume + results["overlap"][0].volume == pytest.approx(a.volume + b.volume, rel=1e-12)
    assert results["subtract"][0].volume + results["overlap"][0].volume == pytest.approx(a.volume, rel=1e-12)


def _vtk_clip_volume(mesh, origin, normal):
    plane = vtk.vtkPlane()
    plane.SetOrigin(*origin)
    plane.SetNormal(*(-np.asarray(normal)))  # VTK keeps the side its normal points to
    planes = vtk.vtkPlaneCollection()
    planes.AddItem(plane)
    clip = vtk.vtkClipClosedSurface()
    clip.SetInputData(_polydata(mesh))
    clip.SetClippingPlanes(planes)
    clip.Update()
    tri = vtk.vtkTriangleFilter()
    tri.SetInputData(clip.GetOutput())
    tri.Update()
    mass = vtk.vtkMassProperties()
    mass.SetInputData(tri.GetOutput())
    mass.Update()
    return mass.GetVolume()


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("shape", [_box, _icosphere], ids=["box", "sphere"])
def test_cut_volume_matches_trimesh_and_vtk(seed, shape):
    rng = np.random.default_rng(100 + seed)
    v, f = shape(rng)
    mesh = o.Mesh(v, f)
    origin = rng.uniform(-0.3, 0.3, 3)
    normal = rng.normal(size=3)
    ours = mesh.cut(origin, normal)
    assert ours.is_closed
    assert _feature_edges(ours) == 0
    theirs = trimesh.Trimesh(v, f).slice_plane(origin, -normal, cap=True)
    assert ours.volume == pytest.approx(theirs.volume, rel=1e-9)
    assert ours.volume == pytest.approx(_vtk_clip_volume(mesh, origin, normal), rel=1e-9)


CUBE_V = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])


def test_python_methods_carry_columns_and_report_failures():
    from orvanta.errors import InvalidInput

    cube = o.Mesh(CUBE_V, CUBE_F).with_face_column("rock", np.arange(12.0)).with_vertex_column("v", np.ones(8))
    other = o.Mesh(CUBE_V + 0.5, CUBE_F).with_face_column("zone", np.full(12, 7.0)).with_vertex_column("v", np.full(8, 2.0))
    merged = cube.merge(other)
    assert merged.volume == pytest.approx(2 - 0.125, rel=1e-12)
    rock, zone = merged.face_attributes["rock"], merged.face_attributes["zone"]
    # Each face has exactly one mesh's value; vertices made where the surfaces cross have none.
    assert (np.isnan(rock) != np.isnan(zone)).all()
    v = merged.vertex_attributes["v"]
    assert np.isnan(v).sum() == 6 and (v == 1).sum() == 7 and (v == 2).sum() == 7
    assert len(cube.overlap(o.Mesh(CUBE_V + 5, CUBE_F)).triangles) == 0

    half = cube.cut((0, 0, 0.5), (0, 0, 1))
    assert half.is_closed and half.volume == pytest.approx(0.5, rel=1e-15)
    assert np.isnan(half.face_attributes["rock"]).sum() == 6  # the cap

    with pytest.raises(InvalidInput, match="^Invalid mesh: origin must be finite and normal finite and non-zero$"):
        cube.cut((0, 0, 0), (0, 0, 0))
    with pytest.raises(InvalidInput, match="^Invalid mesh: mesh is not closed; this needs a solid$"):
        cube.merge(o.Mesh(CUBE_V, CUBE_F[2:]))
    with pytest.raises(InvalidInput, match="^Invalid mesh: the result meets itself along an edge, so it is not a solid$"):
        cube.merge(o.Mesh(CUBE_V + [1, 1, 0], CUBE_F))
    with pytest.raises(InvalidInput, match="give them one CRS"):
        o.Mesh(CUBE_V, CUBE_F, crs="EPSG:32719").subtract(o.Mesh(CUBE_V, CUBE_F, crs="EPSG:32633"))
    with pytest.raises(TypeError, match="other"):
        cube.merge("cube")
    with pytest.raises(TypeError, match="origin"):
        cube.cut((0, 0), (0, 0, 1))
