"""Drill holes against meshes and surfaces: intervals inside a solid, collars on topography, planned holes."""
import re
import threading
import warnings

import numpy as np
import pyarrow as pa
import pytest
import trimesh

import orvanta as o
from orvanta import InvalidInput

NO_SURVEY = {"HOLE_ID": np.array([], object), "DEPTH": np.array([]), "AZIMUTH": np.array([]), "DIP": np.array([])}


def holes(ids, xyz, ends, hole="HOLE_ID", survey=NO_SURVEY, **kw):
    """Vertical holes (unless surveyed) collared at `xyz`, each desurveyed down to its interval end."""
    xyz = np.asarray(xyz, float)
    collar = {hole: np.array(ids, object), "X": xyz[:, 0], "Y": xyz[:, 1], "Z": xyz[:, 2]}
    iv = {hole: np.array(ids, object), "FROM": np.zeros(len(ids)), "TO": np.asarray(ends, float)}
    if hole != "HOLE_ID":
        survey = {hole if k == "HOLE_ID" else k: v for k, v in survey.items()}
    return o.Drillholes(collar, survey, iv, hole=hole, **kw)


def cube_mesh(centre=(0, 0, -10), size=10.0, **kw):
    b = trimesh.creation.box(extents=(size, size, size))
    return o.Mesh(b.vertices + np.asarray(centre, float), b.faces, **kw)


def rows(table):
    return pa.table(table).to_pydict()


def message(text):
    return "^" + re.escape(text) + "$"


# ---------------------------------------------------------------- mesh_intervals

def test_vertical_hole_through_a_cube_and_hole_that_misses():
    d = holes(["A", "B"], [[0, 0, 0], [50, 0, 0]], [20, 20], hole="BHID")
    t = d.mesh_intervals(cube_mesh(crs="EPSG:32633"), step=1.0, tolerance=0.01)
    r = rows(t)
    assert list(r) == ["BHID", "FROM", "TO", "INSIDE"]
    assert pa.table(t).schema.field("FROM").nullable is False
    assert r["BHID"] == ["A", "A", "A", "B"] and r["INSIDE"] == [False, True, False, False]
    assert r["FROM"][0] == 0 and r["FROM"][1] == r["TO"][0] and r["FROM"][2] == r["TO"][1] and r["TO"][2] == 20
    assert 5 <= r["TO"][0] <= 5.01 and 15 <= r["TO"][1] <= 15.01
    assert (r["FROM"][3], r["TO"][3]) == (0, 20)
    # Both crossings inside one step, both samples outside: no inside row.
    assert rows(d.mesh_intervals(cube_mesh(), step=30))["INSIDE"] == [False, False]


@pytest.mark.parametrize("step", [0.3, 1, 7.0, 0.0, -1.0, float("nan")])
def test_rows_tile_every_hole_whatever_the_step(step):
    d = holes(["A", "B"], [[0, 0, 0], [3, 3, -8]], [17.5, 4.25])
    r = rows(d.mesh_intervals(cube_mesh(), step=step))
    for h, end in (("A", 17.5), ("B", 4.25)):
        k = [i for i, x in enumerate(r["HOLE_ID"]) if x == h]
        assert r["FROM"][k[0]] == 0 and r["TO"][k[-1]] == end
        assert all(r["FROM"][b] == r["TO"][a] and r["INSIDE"][b] != r["INSIDE"][a] for a, b in zip(k, k[1:]))


def test_mesh_intervals_errors():
    d = holes(["A"], [[0, 0, 0]], [20])
    box = trimesh.creation.box(extents=(10, 10, 10))
    cases = [
        (lambda: d.mesh_intervals(o.Mesh(box.vertices, box.faces[:-1])), InvalidInput,
         "mesh is not closed; this needs a solid"),
        (lambda: d.mesh_intervals(box), TypeError, "argument 'mesh': 'Trimesh' object is not an instance of 'Mesh'"),
        (lambda: d.mesh_intervals(cube_mesh(), step="1"), TypeError,
         "argument 'step': must be a number, not 'str'"),
        (lambda: d.mesh_intervals(cube_mesh(), step=1e-9), InvalidInput,
         'step 0.000000001 needs more than 10000000 samples down hole "A"; give a larger step'),
        (lambda: holes(["A"], [[0, 0, 0]], [np.inf]).mesh_intervals(cube_mesh()), InvalidInput,
         'hole "A" ends at depth inf; its last station depth must be finite'),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=message(text)):
            call()
    # A mesh with a CRS and holes without one pass; a zero tolerance still ends; integers are numbers.
    assert rows(d.mesh_intervals(cube_mesh(crs="EPSG:4326"), step=2, tolerance=0))["INSIDE"] == [False, True, False]


def test_mesh_intervals_match_trimesh_contains_at_the_sample_depths():
    rng = np.random.default_rng(7)
    torus = trimesh.creation.torus(30.0, 12.0, major_sections=48, minor_sections=24)
    mesh = o.Mesh(torus.vertices, torus.faces)
    n = 60
    ids = [f"H{i:02d}" for i in range(n)]
    collar_xyz = np.column_stack([rng.uniform(-45, 45, n), rng.uniform(-45, 45, n), np.full(n, 30.0)])
    survey = {"HOLE_ID": np.array(ids * 2, object), "DEPTH": np.r_[np.zeros(n), np.full(n, 60.0)],
              "AZIMUTH": rng.uniform(0, 360, 2 * n), "DIP": rng.uniform(50, 90, 2 * n)}
    d = holes(ids, collar_xyz, rng.uniform(40, 80, n), survey=survey)
    step = 0.7
    r = rows(d.mesh_intervals(mesh, step=step, tolerance=1e-3))
    hole_col, frm, to, inside = (np.array(r[k]) for k in ("HOLE_ID", "FROM", "TO", "INSIDE"))
    checked = 0
    for h in ids:
        k = hole_col == h
        end = to[k][-1]
        depths = np.r_[np.arange(0.0, end, step), end]
        pts = d.at([h] * len(depths), depths)
        # The row holding each sample depth: FROM <= depth < TO, the last row holding the end itself.
        idx = np.minimum(np.searchsorted(frm[k], depths, side="right") - 1, k.sum() - 1)
        clear = mesh.distance(pts) > 1e-6
        np.testing.assert_array_equal(inside[k][idx][clear], torus.contains(pts[clear]), err_msg=h)
        checked += clear.sum()
    assert checked > 3000 and inside.any() and not inside.all()


# ---------------------------------------------------------------- planned_drillholes

def test_planned_holes_cases():
    d = o.planned_drillholes(np.array([[0, 0, 0], [0, 0, -100.0]]), 25)
    assert d.holes == ["P0001"] and d.crs is None and d.interval_columns == ("HOLE_ID", "FROM", "TO")
    p = rows(d.paths())
    assert p["depth"] == [0, 100] and p["z"] == [0, -100] and p["x"] == [0, 0]
    # The interval table: one row per hole, FROM 0 to the hole length, no nulls.
    sampled = pa.table(d.samples().to_table())
    assert sampled.column_names == ["x", "y", "z", "HOLE_ID", "FROM", "TO"] and sampled["TO"].to_pylist() == [100]
    assert sampled["FROM"].to_pylist() == [0]
    targets = o.PointSet(np.array([[0, 0, -10.0], [30, 0, -10], [0, 60, -20], [26, 49, -5]]), crs="EPSG:32633")
    same = [rows(o.planned_drillholes(targets, s).paths()) for s in (25, (25, 25), [25, 25])]
    assert same[0] == same[1] == same[2]
    # Across (east) first, then along (north): x=0 at y=0 and y=50, then x=25 at y=0 and y=50.
    assert same[0]["HOLE_ID"][::2] == ["P0001", "P0002", "P0003", "P0004"]
    np.testing.assert_allclose(np.c_[same[0]["x"], same[0]["y"]][::2], [(0, 0), (0, 50), (25, 0), (25, 50)],
                               atol=1e-9)
    assert set(same[0]["z"]) == {-5, -20}
    wide = rows(o.planned_drillholes(targets, (25, 50)).paths())
    # 25 apart along (north), 50 across (east).
    np.testing.assert_allclose(np.c_[wide["x"], wide["y"]][::2], [(0, 0), (0, 50), (50, 0), (50, 50)], atol=1e-9)
    assert o.planned_drillholes(targets, 25).crs is None
    block = o.planned_drillholes(o.BlockModel((0, 0, 0), (10, 10, 10), (1, 1, 1)), 25)
    assert rows(block.paths())["depth"] == [0, 10]


@pytest.mark.parametrize("args, kwargs, error, text", [
    (([[0, 0, 0]], "25"), {}, InvalidInput, "spacing must be a number or (along, across)"),
    (([[0, 0, 0]], (1, 2, 3)), {}, InvalidInput, "spacing must be a number or (along, across)"),
    # Bytes hold character codes, however they are wrapped.
    (([[0, 0, 0]], b"\x19\x19"), {}, TypeError, "argument 'spacing': bytes cannot be read as real numbers"),
    (([[0, 0, 0]], bytearray(b"\x19\x19")), {}, TypeError, "argument 'spacing': bytes cannot be read as real numbers"),
    (([[0, 0, 0]], memoryview(b"\x19\x19")), {}, TypeError, "argument 'spacing': bytes cannot be read as real numbers"),
    (([[0, 0, 0]], memoryview(bytearray(b"\x19\x19"))), {}, TypeError,
     "argument 'spacing': bytes cannot be read as real numbers"),
    (([[0, 0, 0]], memoryview(b"\x00\x19\x19")[1:].cast("c")), {}, TypeError,
     "argument 'spacing': bytes cannot be read as real numbers"),
    (([[0, 0, 0]], 25), {"offset": [5, 5]}, TypeError, "argument 'offset': 'list' object is not an instance of 'tuple'"),
    (([[0, 0, 0]], 25), {"topography": 1}, TypeError, "argument 'topography': 'int' object is not an instance of 'Mesh'"),
    (([[0, 0, 0]], 25), {"dip": "x"}, TypeError, None),
    (([[0, 0, np.nan]], 25), {}, InvalidInput, "coordinates must be finite"),
    ((np.empty((0, 3)), 25), {}, InvalidInput, "targets are empty"),
    (([[0, 0, 0]], 25), {"topography": o.Mesh(np.zeros((0, 3)), np.zeros((0, 3), int))}, InvalidInput, None),
    (([[0, 0, 0], [0, 0, -1]], 0), {}, InvalidInput, "Invalid collar data: spacing must be positive"),
    (([[0, 0, 0], [0, 0, -1]], (25, np.nan)), {}, InvalidInput, "Invalid collar data: spacing must be positive"),
    (([[0, 0, 0], [0, 0, -1]], 25), {"dip": 0}, InvalidInput, "Invalid collar data: dip must be in (0, 90]"),
    (([[0, 0, 0], [0, 0, -1]], 25), {"dip": 95}, InvalidInput, "Invalid collar data: dip must be in (0, 90]"),
    (([[0, 0, np.inf], [0, 0, -1]], 25), {}, InvalidInput, "coordinates must be finite"),
    (([[0, 0, 0], [0, 0, -1]], 25), {"offset": (np.inf, 0)}, InvalidInput,
     "Invalid collar data: targets, angles and offset must be finite"),
    (([[0, 0, 0], [0, 0, -1]], 25), {"rotation": np.inf}, InvalidInput,
     "Invalid collar data: targets, angles and offset must be finite"),
    ((np.array([[0, 0], [30, 0.0]]), 25), {}, InvalidInput,
     "no hole reaches below its collar; targets need height or topography above them"),
])
def test_planned_holes_errors(args, kwargs, error, text):
    with pytest.raises(error, match=None if text is None else message(text)):
        o.planned_drillholes(*args, **kwargs)


def test_planned_holes_on_topography_and_warning():
    flat = o.Mesh([[-10, -10, 20], [40, -10, 20], [40, 40, 20], [-10, 40, 20]], [[0, 1, 2], [0, 2, 3]])
    targets = np.array([[0, 0, -10], [25, 0, -10], [100, 0, -30], [100, 25, -30], [100, 50, -30.0]])
    warning = message("3 collars lie off the topography and stay at the targets' top")
    with pytest.warns(UserWarning, match=warning):
        d = o.planned_drillholes(targets, 25, topography=flat)
    p = rows(d.paths())
    assert p["z"][0::2] == [20, 20, -10, -10, -10] and p["depth"][1::2] == [50, 50, 20, 20, 20]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=warning):
            o.planned_drillholes(targets, 25, topography=flat)
    # (n, 2) targets under a topography: holes from the surface down to 0.
    under = o.planned_drillholes(targets[:2, :2], 25, topography=flat)  # no warning: every collar is on it
    assert rows(under.paths())["depth"] == [0, 20, 0, 20]
    # Inclined: the collar slides back up-dip so the hole still meets the node at the targets' top.
    wide = o.Mesh([[-99, -99, 20], [99, -99, 20], [99, 99, 20], [-99, 99, 20]], [[0, 1, 2], [0, 2, 3]])
    tilted = rows(o.planned_drillholes(np.array([[10, 0, -10.0], [20, 0, -20]]), 25, azimuth=90, dip=45,
                                       topography=wide).paths())
    assert tilted["x"][0] == pytest.approx(-20) and tilted["z"][0] == 20
    assert tilted["x"][1] == pytest.approx(20) and tilted["z"][1] == pytest.approx(-20)


# ---------------------------------------------------------------- snap_to_surface

def tilted_plane(crs=None):
    """z = 100 + x / 10 over [-50, 50]^2."""
    v = [[-50, -50, 95], [50, -50, 105], [50, 50, 105], [-50, 50, 95]]
    return o.Mesh(v, [[0, 1, 2], [0, 2, 3]], crs=crs)


def test_snap_moves_each_hole_with_its_collar():
    survey = {"HOLE_ID": np.array(["A", "A", "DH1", "DH2"], object), "DEPTH": np.array([0, 30.0, 0, 0]),
              "AZIMUTH": np.array([0, 40.0, 0, 0]), "DIP": np.array([60, 70.0, 90, 90])}
    d = holes(["A", "B", "DH1", "DH2"], [[10, 0, 80], [0, 0, 100], [200, 0, 0], [0, 300, 0]], [50, 20, 10, 10],
              hole="BHID", survey=survey)
    with pytest.warns(UserWarning, match=message("2 holes lie off the surface and keep their elevation: DH1, DH2")):
        moved, report = o.snap_to_surface(d, tilted_plane(crs="EPSG:32633"), column="ignored")
    r = rows(report)
    assert list(r) == ["hole", "z_before", "z_after", "shift"] and r["hole"] == ["A", "B", "DH1", "DH2"]
    assert r["z_before"] == [80, 100, 0, 0] and r["z_after"][:2] == pytest.approx([101, 100]) and r["z_after"][2:] == [0, 0]
    assert r["shift"][0] == pytest.approx(21) and r["shift"][1] == 0 and r["shift"][2:] == [None, None]
    before, after = pa.table(d.paths()), pa.table(moved.paths())
    assert after.column_names[0] == "BHID" and moved.interval_columns == d.interval_columns
    assert moved.length_unit == d.length_unit and moved.crs is None
    for c in ("BHID", "depth", "x", "y"):
        assert after[c].to_pylist() == before[c].to_pylist()
    shift = np.repeat([21, 0, 0, 0], np.unique(before["BHID"].to_numpy(), return_counts=True)[1])
    np.testing.assert_allclose(after["z"].to_numpy() - before["z"].to_numpy(), shift, atol=1e-9)
    with pytest.warns(UserWarning, match=message("1 holes lie off the surface and keep their elevation: DH1")):
        o.snap_to_surface(holes(["A", "DH1"], [[0, 0, 0], [200, 0, 0]], [5, 5]), tilted_plane())


def test_snap_onto_a_block_model_surface():
    model = o.BlockModel((0, 0), (10, 10), (3, 3))
    centres = model.coords
    elev = np.full(9, 50.0)
    elev[4] = np.nan  # the middle cell lends no vertex
    model = model.with_column("elev", elev)
    d = holes(["A", "B"], [centres[0], centres[4]], [5, 5])
    with pytest.warns(UserWarning, match=message("1 holes lie off the surface and keep their elevation: B")):
        _, report = o.snap_to_surface(d, model, column="elev")
    assert rows(report)["z_after"] == [50, centres[4][2]]
    with pytest.raises(InvalidInput, match=message("a block model surface needs column=")):
        o.snap_to_surface(d, model)


def test_snap_errors():
    d = holes(["A"], [[0, 0, 0]], [5])
    cases = [
        (lambda: o.snap_to_surface(tilted_plane(), tilted_plane()), TypeError,
         "argument 'drillholes': 'Mesh' object is not an instance of 'Drillholes'"),
        (lambda: o.snap_to_surface(d, tilted_plane(), column=3), TypeError, None),
        (lambda: o.snap_to_surface(d, 5), TypeError, "argument 'surface': must be a Mesh or a 2D BlockModel, not 'int'"),
        # A crs attribute that is no text counts as none.
        (lambda: o.snap_to_surface(d, type("S", (), {"crs": 3})()), TypeError,
         "argument 'surface': must be a Mesh or a 2D BlockModel, not 'S'"),
        # The warning naming a hole off the surface cannot carry a NUL to the host.
        (lambda: o.snap_to_surface(holes(["A\0B"], [[500, 0, 0]], [5]), tilted_plane()), ValueError,
         "embedded null character"),
        (lambda: o.snap_to_surface(d, o.PointSet(np.zeros((1, 3)))), TypeError,
         "argument 'surface': must be a Mesh or a 2D BlockModel, not 'PointSet'"),
        (lambda: o.snap_to_surface(d, o.Mesh(np.zeros((0, 3)), np.zeros((0, 3), int))), InvalidInput, None),
        (lambda: o.snap_to_surface(d, o.BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2)).with_column("z", np.ones(8)),
                                   column="z"), InvalidInput, None),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=None if text is None else message(text)):
            call()


# ---------------------------------------------------------------- Mesh text form and distance tree

def test_mesh_text_form_lists_vertex_then_face_columns():
    m = cube_mesh().with_face_column("rock", ["ox"] * 12).with_vertex_column("grade", np.arange(8.0))
    assert repr(m) == "Mesh(8 vertices, 12 triangles, closed)\n  grade: Float64\n  rock: Utf8"
    box = trimesh.creation.box()
    assert repr(o.Mesh(box.vertices, box.faces[:-2])) == "Mesh(8 vertices, 10 triangles, open, 4 boundary edges)"


def test_distance_tree_is_built_once_and_shared_by_threads():
    empty = o.Mesh(np.zeros((0, 3)), np.zeros((0, 3), int))
    texts = []
    for _ in range(2):
        with pytest.raises(InvalidInput) as e:
            empty.distance([[0.0, 0, 0]])
        texts.append(str(e.value))
    assert texts[0] == texts[1] == "Invalid mesh: mesh has no triangles"
    sphere = trimesh.creation.icosphere(5, 10.0)
    m = o.Mesh(sphere.vertices, sphere.faces)
    pts = np.random.default_rng(1).uniform(-15, 15, (2000, 3))
    out = [None] * 8

    def run(i):
        out[i] = m.distance(pts, signed=True)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in out:
        np.testing.assert_array_equal(r, out[0])
    # A copy made while or after the tree is built answers the same.
    np.testing.assert_array_equal(m.with_vertex_column("g", np.zeros(len(sphere.vertices))).distance(pts, signed=True),
                                  out[0])
