"""Mesh and MeshReport: construction, measures, validation, repair, hole filling and sections."""
import numpy as np
import pytest
import trimesh

import orvanta
from orvanta import Mesh, MeshReport, Polylines
from orvanta.errors import InvalidInput, MissingColumn

CUBE_V = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])
TETRA_V = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]])
TETRA_F = np.array([[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]])


def box(lo, hi):
    v = CUBE_V * (np.array(hi) - np.array(lo)) + np.array(lo)
    return v, CUBE_F.copy()


def test_construction_repr_and_getters():
    empty = Mesh(np.zeros((0, 3)), np.zeros((0, 3), int))
    assert len(empty) == 0 and empty.bounds is None and not empty.is_closed
    assert repr(empty) == "Mesh(0 vertices, 0 triangles, open, 0 boundary edges)"
    t = Mesh(TETRA_V, TETRA_F, crs="EPSG:32722", length_unit="m")
    assert repr(t) == "Mesh(4 vertices, 4 triangles, closed)" and t.crs == "EPSG:32722"
    assert t.triangles.dtype == np.int64 and t.triangles.tolist() == TETRA_F.tolist()
    assert t.volume == pytest.approx(1 / 6) and Mesh(TETRA_V, TETRA_F[:, ::-1]).volume == pytest.approx(-1 / 6)
    tri = Mesh([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]])
    assert not tri.is_closed and repr(tri).endswith("open, 3 boundary edges)") and tri.coords[:, 2].tolist() == [0] * 3
    with pytest.raises(InvalidInput, match="^invalid geometry: volume needs a closed mesh$"):
        tri.volume
    assert Mesh(TETRA_V, np.vstack([TETRA_F, [[0, 0, 1]]])).is_closed


@pytest.mark.parametrize("triangles, message", [
    ([[0, 1, 2, 3]], "triangles must be (m, 3) non-negative indices"),
    ([[0, 1, -1]], "triangles must be (m, 3) non-negative indices"),
    ([0, 1, 2], "triangles must be an (m, 3) integer array"),
    ([[0, 1, 5]], "invalid geometry: triangle index outside the vertices"),
    # An index that is no whole number in range is refused, not cut to one.
    ([[0, 1, 2.9999]], "triangles must be (m, 3) non-negative indices"),
    ([[0, 1, -0.5]], "triangles must be (m, 3) non-negative indices"),
    ([[0, 1, float("nan")]], "triangles must be (m, 3) non-negative indices"),
    ([[0, 1, float("inf")]], "triangles must be (m, 3) non-negative indices"),
    (np.array([[0.0, 1.0, np.nan]]), "triangles must be (m, 3) non-negative indices"),
    (np.array([[0.0, 1.0, -np.inf]]), "triangles must be (m, 3) non-negative indices"),
    (np.array([[0.0, 1.0, 4294967296.0]]), "triangles must be (m, 3) non-negative indices"),
    (np.array([[0, 1, 2.5]], dtype=object), "triangles must be (m, 3) non-negative indices"),
    (np.array([[0, 1, 2**64 - 1]], dtype=np.uint64), "triangles must be (m, 3) non-negative indices"),
])
def test_bad_triangles(triangles, message):
    with pytest.raises(InvalidInput, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        Mesh(TETRA_V, triangles)


@pytest.mark.parametrize("triangles", [
    TETRA_F.astype(float), TETRA_F.astype(np.float32), TETRA_F.astype(np.uint32), TETRA_F.tolist(),
    [[float(i) for i in row] for row in TETRA_F], TETRA_F.astype(object), -0.0 + TETRA_F.astype(float),
])
def test_whole_valued_triangles_read_as_their_indices(triangles):
    t = Mesh(TETRA_V, triangles)
    assert t.triangles.dtype == np.int64 and t.triangles.tolist() == TETRA_F.tolist() and t.is_closed


def test_columns_and_subscript():
    m = Mesh(TETRA_V, TETRA_F).with_face_column("grade", [1.0, 2.0, 3.0, 4.0])
    assert m["grade"].tolist() == [1.0, 2.0, 3.0, 4.0] and m.face_attributes.column_names == ["grade"]
    both = m.with_vertex_column("grade", [0.0] * 4)
    with pytest.raises(InvalidInput, match="^grade is both a vertex and a face column; use vertex_attributes or "
                                           "face_attributes$"):
        both["grade"]
    with pytest.raises(MissingColumn):
        m["nothing"]
    with pytest.raises(InvalidInput, match="^values: expected 4 values, got 3$"):
        m.with_face_column("g", [1.0, 2.0, 3.0])
    assert "\n  grade: Float64" in repr(m)


def test_unit_changes():
    m = Mesh(TETRA_V, TETRA_F, length_unit="m")
    ft = m.to_length_unit("ft")
    assert ft.coords[1, 0] == pytest.approx(3.28083989501312, rel=1e-15) and ft.length_unit == "ft" and ft.is_closed
    with pytest.raises(InvalidInput, match="^declare the length unit of the coordinates before converting them$"):
        Mesh(TETRA_V, TETRA_F).to_length_unit("ft")


def test_validate_report():
    report = Mesh(TETRA_V, TETRA_F).validate()
    assert repr(report) == "MeshReport(0 problems, 1 shells, closed)"
    assert report.problems.num_rows == 0 and report.problems.column_names == ["kind", "face", "vertex", "edge", "other"]
    assert list(report.summary) == ["degenerate_faces", "duplicate_faces", "duplicate_vertices", "boundary_edges",
                                    "non_manifold_edges", "non_manifold_vertices", "inconsistent_edges", "shells",
                                    "inward_shells", "self_intersections", "is_closed"]
    flipped = TETRA_F.copy()
    flipped[2] = flipped[2][[0, 2, 1]]
    r = Mesh(TETRA_V, flipped).validate()
    rows = r.problems.to_pyarrow().to_pylist()
    assert [row["kind"] for row in rows] == ["inconsistent_winding"] * 3 and r.summary["inconsistent_edges"] == 3
    assert all(2 in (row["face"], row["other"]) for row in rows) and r.summary["is_closed"]
    tri = Mesh(TETRA_V[:3], [[0, 1, 2]]).validate().problems.to_pyarrow().to_pylist()
    assert tri == [{"kind": "boundary_edge", "face": 0, "vertex": k, "edge": k, "other": None} for k in range(3)]
    near = Mesh([[0, 0, 0], [0.001, 0, 0]], np.zeros((0, 3), int))
    assert near.validate().summary["duplicate_vertices"] == 0 and near.validate(tolerance=0.01).summary["duplicate_vertices"] == 1
    with pytest.raises(InvalidInput, match="^invalid geometry: tolerance must be finite and >= 0$"):
        near.validate(tolerance=float("nan"))
    with pytest.raises(TypeError):
        MeshReport()


def test_validate_decides_crossings_shallower_than_rounding_exactly():
    # Corners 2^-60 either side of a turned plane through the origin: every rounded side is 0. An edge through
    # the face's middle crosses it; an edge ending on the plane there only touches it.
    e = 2.0 ** -60
    face = [[3, 0, -1], [0, 3, -2], [-3, -3, 3]]
    for other, crossings in [([[e, 0, 0], [-e, 0, 0], [0, e, 0]], 1), ([[e, 0, 0], [0, 0, 0], [0, e, 0]], 0)]:
        assert Mesh(face + other, [[0, 1, 2], [3, 4, 5]]).validate().summary["self_intersections"] == crossings


def test_repair_nested_boxes_and_fill_holes():
    v1, f1 = box((0, 0, 0), (4, 4, 4))
    v2, f2 = box((1, 1, 1), (2, 2, 2))
    nested = Mesh(np.vstack([v1, v2]), np.vstack([f1, f2 + 8]))
    assert nested.validate().summary["inward_shells"] == 1
    fixed = nested.repair()
    assert fixed.volume == pytest.approx(63.0, rel=1e-15) and fixed.validate().summary["inward_shells"] == 0
    with pytest.raises(InvalidInput, match="^invalid geometry: tolerance must be finite and >= 0$"):
        nested.repair(tolerance=-1.0)
    holed = Mesh(CUBE_V, CUBE_F[2:]).with_face_column("rock", np.arange(10.0))
    filled = holed.fill_holes()
    assert filled.is_closed and filled.volume == pytest.approx(1.0) and len(filled.triangles) == 12
    assert np.isnan(filled["rock"][10:]).all() and filled["rock"][:10].tolist() == list(range(10))


def _rotated_to_least(t):
    k = t.index(min(t))
    return t[k:] + t[:k]


def _thin_rod_hull():
    # A right hull 1000 m long and a few micrometres across at survey coordinates: its volume is smaller
    # than the rounding of the products that sum it.
    from scipy.spatial.transform import Rotation
    r = np.random.default_rng(7185)
    w = 10 ** r.uniform(-5.7, -4.5)
    corners = np.array([[x, y, z] for x in (0, 1000) for y in (0, w) for z in (0, w)], float)
    t = r.uniform(0, 1000, 6)
    extra = np.column_stack([t, w + r.uniform(0.9, 1.1, 6) * 1e-6 * r.integers(0, 2, 6), r.uniform(0, w, 6)])
    cloud = Rotation.random(random_state=7185).apply(np.vstack([corners, extra]))
    return orvanta.convex_hull(cloud + [512345.6, 7012345.8, 1234.5])


@pytest.mark.parametrize("make, volume", [
    (_thin_rod_hull, None),
    (lambda: Mesh(*box((0, 0, 0), (1e-300, 1e-300, 1e-300))), 0.0),
    (lambda: Mesh(*box((0, 0, 0), (1e300, 1e300, 1e300))), float("inf")),
])
def test_shell_orientation_is_exact_for_thin_tiny_and_huge_shells(make, volume):
    out = make()
    inward = Mesh(out.coords, out.triangles[:, ::-1].copy())
    assert out.validate().summary["inward_shells"] == 0 and inward.validate().summary["inward_shells"] == 1
    assert out.repair().triangles.tolist() == out.triangles.tolist()
    fixed = inward.repair()
    assert fixed.validate().summary["inward_shells"] == 0
    assert sorted(map(_rotated_to_least, fixed.triangles.tolist())) == sorted(map(_rotated_to_least, out.triangles.tolist()))
    if volume is not None:
        assert out.volume == volume and inward.volume == -volume and fixed.volume == volume


@pytest.mark.parametrize("scale", [1e-300, 1e300])
def test_nesting_is_found_at_extreme_scales(scale):
    v1, f1 = box((0, 0, 0), (4, 4, 4))
    v2, f2 = box((1, 1, 1), (2, 2, 2))
    nested = Mesh(np.vstack([v1, v2]) * scale, np.vstack([f1, f2 + 8]))
    assert nested.validate().summary["inward_shells"] == 1
    assert nested.repair().validate().summary["inward_shells"] == 0
    assert nested.winding_number([[1.5 * scale] * 3, [3.0 * scale] * 3]).tolist() == pytest.approx([2.0, 1.0])
    cube = Mesh(*box((0, 0, 0), (scale, scale, scale)))
    assert cube.contains([[0.5 * scale] * 3, [2.0 * scale] * 3]).tolist() == [True, False]


SURVEY = np.array([512345.6, 7012345.8, 1234.5])


def _flat_double_cone_and_sphere():
    # The hull of a flat double cone at survey coordinates: thousands of long thin faces around two
    # apexes, whose boxes nearly all overlap; beside it the hull of a sphere of as many faces.
    from scipy.spatial.transform import Rotation
    r = np.random.default_rng(6201)
    a = r.uniform(0, 2 * np.pi, 10000)
    s, b, sd = r.uniform(0, 1, 5000), r.uniform(0, 2 * np.pi, 5000), r.choice([-1.0, 1.0], 5000)
    cloud = np.vstack([np.column_stack([500 * np.cos(a), 500 * np.sin(a), np.zeros(10000)]),
                       np.column_stack([500 * s * np.cos(b), 500 * s * np.sin(b), sd * 1e-3 * (1 - s)]),
                       [[0, 0, 1e-3], [0, 0, -1e-3]]])
    cone = orvanta.convex_hull(Rotation.random(random_state=6201).apply(cloud) + SURVEY)
    p = r.normal(size=(len(cone.triangles) // 2 + 2, 3))
    sphere = orvanta.convex_hull(500 * p / np.linalg.norm(p, axis=1)[:, None] + SURVEY)
    return cone, sphere


def _with_far_box(m):
    # A small far box makes it two shells, so the mesh is not one convex shell.
    cv, cf = box((0, 0, 0), (1, 1, 1))
    return Mesh(np.vstack([m.coords, cv + SURVEY + 5000]), np.vstack([m.triangles, cf + len(m.coords)]))


def _validate_seconds_per_face(m):
    import time
    t = time.perf_counter()
    report = m.validate().summary
    seconds = time.perf_counter() - t
    assert report["self_intersections"] == 0 and report["shells"] == 2
    return seconds / len(m.triangles)


@pytest.mark.serial
def test_validate_of_long_faces_around_apexes_costs_about_what_a_sphere_does():
    cone, sphere = _flat_double_cone_and_sphere()
    cone, sphere = _with_far_box(cone), _with_far_box(sphere)
    assert min(_validate_seconds_per_face(cone) for _ in range(3)) < 4 * min(
        _validate_seconds_per_face(sphere) for _ in range(3))


@pytest.mark.serial
def test_validate_of_a_dented_double_cone_costs_about_what_a_sphere_does():
    # One rim point pushed inward: the apex fans are no longer convex, nor is the shell, yet each fan
    # turns once round its axis and the other fan lies inside its cone. Paired rounds, by the median.
    cone, sphere = _flat_double_cone_and_sphere()
    v = np.array(cone.coords)
    far = np.argmax(np.linalg.norm(v - SURVEY, axis=1))
    v[far] = SURVEY + 0.9 * (v[far] - SURVEY)
    dented, sphere = _with_far_box(Mesh(v, cone.triangles)), _with_far_box(sphere)
    rounds = [(_validate_seconds_per_face(dented), _validate_seconds_per_face(sphere)) for _ in range(5)]
    assert np.median([d for d, _ in rounds]) < 4 * np.median([s for _, s in rounds])


@pytest.mark.serial
def test_validate_of_a_double_cone_with_rim_points_pushed_out_costs_about_what_a_sphere_does():
    # Twenty rim points pushed out by 10-30 %: the apex fans are no longer convex cones, and each fan's
    # long faces overlap the other fan's in boxes nearly all; they are joined by the arcs they fill
    # about the line through the apexes. Paired rounds, by the median.
    cone, sphere = _flat_double_cone_and_sphere()
    v = np.array(cone.coords)
    far = np.argsort(-np.linalg.norm(v - SURVEY, axis=1), kind="stable")[:20]
    v[far] = SURVEY + np.random.default_rng(27).uniform(1.1, 1.3, 20)[:, None] * (v[far] - SURVEY)
    pushed, sphere = _with_far_box(Mesh(v, cone.triangles)), _with_far_box(sphere)
    rounds = [(_validate_seconds_per_face(pushed), _validate_seconds_per_face(sphere)) for _ in range(5)]
    assert np.median([d for d, _ in rounds]) < 4 * np.median([s for _, s in rounds])


def test_booleans_take_inputs_wound_inward_as_the_solids_they_bound():
    a = Mesh(*box((0, 0, 0), (1, 1, 1)))
    v, f = box((0.5, 0.5, 0.5), (1.5, 1.5, 1.5))
    b_out, b_in = Mesh(v, f), Mesh(v, f[:, ::-1].copy())
    a_in = Mesh(a.coords, a.triangles[:, ::-1].copy())
    want = {"merge": 1.875, "overlap": 0.125, "subtract": 0.875}  # an eighth shared
    for first, second in [(a, b_in), (b_in, a), (a_in, b_in)]:
        for op, volume in want.items():
            r = getattr(first, op)(second)
            assert r.is_closed and r.volume == pytest.approx(volume, rel=1e-12), op
            report = r.validate().summary
            assert report["inconsistent_edges"] == 0 and report["inward_shells"] == 0, op
    assert a.subtract(b_in).triangles.tolist() == a.subtract(b_out).triangles.tolist()


def test_section_of_a_box():
    cube = Mesh(CUBE_V, CUBE_F, crs="EPSG:32722")
    s = cube.section([0, 0, 0], [0, 0, 1], offsets=[0.5])
    assert isinstance(s, Polylines) and len(s) == 1 and s.closed.tolist() == [True] and len(s.coords) == 8
    assert s["offset"].tolist() == [0.5] and s.area().tolist() == [1.0] and s.crs == "EPSG:32722"
    assert len(cube.section([0, 0, 0.5], [0, 0, 1])) == 1
    with pytest.raises(InvalidInput, match="^invalid geometry: origin must be finite and normal finite and non-zero$"):
        cube.section([0, 0, 0], [0, 0, 0])
    with pytest.raises(InvalidInput, match="^invalid geometry: offsets must be finite$"):
        cube.section([0, 0, 0], [0, 0, 1], offsets=[float("nan")])


def _sphere(subdivisions=3):
    s = trimesh.creation.icosphere(subdivisions=subdivisions, radius=5.0)
    return np.asarray(s.vertices), np.asarray(s.faces)


def _outside_fixtures():
    v, f = _sphere()
    rng = np.random.default_rng(5)
    stretched = v * np.array([1.0, 2.0, 0.5]) + rng.normal(0, 0.05, v.shape)
    open_ = f[rng.permutation(len(f))[: len(f) - 7]]
    doubled = np.vstack([f, f[:3][:, [0, 2, 1]]])
    return {"sphere": (v, f), "stretched": (stretched, f), "open": (v, open_), "doubled": (v, doubled)}


@pytest.mark.parametrize("name", ["sphere", "stretched", "open", "doubled"])
def test_measures_and_topology_match_trimesh_and_vtk(name):
    vtk = pytest.importorskip("vtk")
    from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray

    v, f = _outside_fixtures()[name]
    ours = Mesh(v, f)
    tm = trimesh.Trimesh(v, f, process=False)
    assert ours.area == pytest.approx(tm.area, rel=1e-12)
    assert ours.is_closed == tm.is_watertight
    if ours.is_closed:
        assert ours.volume == pytest.approx(tm.volume, rel=1e-12)

    poly = vtk.vtkPolyData()
    pts = vtk.vtkPoints()
    pts.SetData(numpy_to_vtk(np.ascontiguousarray(v), deep=True))
    poly.SetPoints(pts)
    cells = vtk.vtkCellArray()
    cells.SetData(3, numpy_to_vtkIdTypeArray(np.ascontiguousarray(f.ravel()).astype(np.int64), deep=True))
    poly.SetPolys(cells)

    def feature_edges(boundary, non_manifold):
        fe = vtk.vtkFeatureEdges()
        fe.SetInputData(poly)
        fe.SetBoundaryEdges(boundary)
        fe.SetNonManifoldEdges(non_manifold)
        fe.SetFeatureEdges(False)
        fe.SetManifoldEdges(False)
        fe.Update()
        return fe.GetOutput().GetNumberOfLines()

    summary = ours.validate().summary
    assert summary["boundary_edges"] == feature_edges(True, False)
    assert summary["non_manifold_edges"] == feature_edges(False, True)

    normal = np.array([0.3, -0.2, 1.0])
    offsets = np.linspace(-2.0, 2.0, 5)
    lines = ours.section([0.1, 0.2, 0.0], normal, offsets=offsets)
    lengths = lines.length()
    for k, offset in enumerate(offsets):
        plane = vtk.vtkPlane()
        unit = normal / np.linalg.norm(normal)
        plane.SetOrigin(*(np.array([0.1, 0.2, 0.0]) + offset * unit))
        plane.SetNormal(*unit)
        cutter = vtk.vtkCutter()
        cutter.SetInputData(poly)
        cutter.SetCutFunction(plane)
        cutter.Update()
        out = cutter.GetOutput()
        p = np.array([out.GetPoint(i) for i in range(out.GetNumberOfPoints())])
        total = 0.0
        for c in range(out.GetNumberOfCells()):
            ids = [out.GetCell(c).GetPointId(j) for j in range(out.GetCell(c).GetNumberOfPoints())]
            total += np.linalg.norm(np.diff(p[ids], axis=0), axis=1).sum()
        ours_k = lengths[lines["offset"] == offset].sum()
        assert ours_k == pytest.approx(total, rel=1e-9, abs=1e-9)


def test_repair_matches_trimesh_winding_and_volume():
    v, f = _sphere(2)
    rng = np.random.default_rng(2)
    scrambled = f.copy()
    flip = rng.random(len(f)) < 0.3
    scrambled[flip] = scrambled[flip][:, [0, 2, 1]]
    fixed = Mesh(v, scrambled).repair()
    tm = trimesh.Trimesh(fixed.coords, fixed.triangles, process=False)
    assert tm.is_winding_consistent and tm.is_watertight
    assert fixed.volume == pytest.approx(trimesh.Trimesh(v, f, process=False).volume, rel=1e-12)
    assert fixed.validate().problems.num_rows == 0


def test_validation_does_not_depend_on_thread_count():
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent(
        """
        import os, sys, json, numpy as np, trimesh, orvanta
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        a = trimesh.creation.icosphere(subdivisions=4, radius=5.0)
        v = np.vstack([a.vertices, a.vertices + [3.0, 0.5, 0.2]])
        f = np.vstack([a.faces, a.faces + len(a.vertices)])
        report = orvanta.Mesh(v, f).validate()
        print(json.dumps([report.summary, report.problems.to_pyarrow().to_pylist()]))
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and '"self_intersection"' in runs[0]
