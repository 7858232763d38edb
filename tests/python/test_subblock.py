"""BlockModel.subblock and from_meshes: labels by prioritized solids, surfaces and polygon prisms."""
import numpy as np
import pytest
import trimesh

from orvanta import BlockModel, Mesh, Polylines
from orvanta.errors import InvalidInput

CUBE_V = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])


def box(lo, hi, **kw):
    return Mesh(CUBE_V * (np.array(hi) - np.array(lo)) + np.array(lo), CUBE_F, **kw)


def plane(z, **kw):
    return Mesh([[-50, -50, z], [50, -50, z], [-50, 50, z], [50, 50, z]], [[0, 1, 2], [1, 3, 2]], **kw)


def test_halves_and_carried_columns():
    model = BlockModel([0, 0, 0], [1, 1, 1], [1, 1, 1]).with_column("au", [3.0])
    out = model.subblock([(box([-1, -1, -1], [0.5, 2, 2]), "inside", "A"),
                          (box([0.5, -1, -1], [2, 2, 2]), "inside", "B")], (2, 1, 1))
    assert out.extents.tolist() == [[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1]]
    assert out["domain"].tolist() == ["A", "B"] and out["au"].tolist() == [3.0, 3.0]
    with pytest.raises(InvalidInput, match="^Invalid grid parameters: model is already sub-blocked$"):
        out.subblock([], 2)
    with pytest.raises(InvalidInput, match="^Invalid grid parameters: sub-grid counts must be positive$"):
        model.subblock([], 0)
    with pytest.raises(InvalidInput, match="^n needs 2 or 3 values$"):
        model.subblock([], [1, 2, 3, 4])
    # A model whose rows cannot be held is refused up front, not answered with a bare MemoryError.
    for call in (lambda: BlockModel([0, 0, 0], [1, 1, 1], [10**5] * 3).subblock([], 2),
                 lambda: BlockModel.from_meshes([0, 0, 0], [1, 1, 1], [10**5] * 3, [], 2)):
        with pytest.raises(InvalidInput, match="^invalid geometry: too many cells$"):
            call()


def test_surfaces_polylines_and_fill():
    model = BlockModel([0, 0, 0], [1, 1, 1], [2, 1, 1])
    topo = plane(0.5)
    out = model.subblock([(topo, "above", "air"), (topo, "below", "rock")], (1, 1, 2))
    assert out["domain"].tolist() == ["rock", "air", "rock", "air"]
    # A centre exactly on the surface is neither; the fill takes it.
    out = model.subblock([(topo, "above", "air"), (topo, "below", "rock")], 1, fill="contact", column="zone")
    assert out["zone"].tolist() == ["contact", "contact"]
    west = Polylines([[[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]], closed=True)
    out = model.subblock([(west, "inside", "west")], (1, 1, 1))
    assert out.extents.tolist() == [[0, 0, 0, 1, 1, 1]] and out.index.tolist() == [0]
    # An open surface is fine below; inside needs a solid.
    open_mesh = Mesh(CUBE_V * 3 - 1, CUBE_F[2:])
    assert len(model.subblock([(open_mesh, "below", "x")], 1)) == 2


@pytest.mark.parametrize("entry, message", [
    ("polylines_below", "Polylines take rule 'inside', got \"below\""),
    ("capital", "rule must be 'inside', 'below' or 'above', got \"Inside\""),
    ("open_inside", "mesh is not closed; this needs a solid"),
    ("empty_below", "Invalid mesh: mesh has no triangles"),
])
def test_rule_errors(entry, message):
    lines = Polylines([[[0, 0, 0], [1, 0, 0], [1, 1, 0]]], closed=True)
    triples = {"polylines_below": (lines, "below", "a"), "capital": (box([0, 0, 0], [1, 1, 1]), "Inside", "a"),
               "open_inside": (Mesh(CUBE_V, CUBE_F[2:]), "inside", "a"),
               "empty_below": (Mesh(np.zeros((0, 3)), np.zeros((0, 3), int)), "below", "a")}
    with pytest.raises(InvalidInput, match="^" + message.replace("(", r"\(") + "$"):
        BlockModel([0, 0, 0], [1, 1, 1], [1, 1, 1]).subblock([triples[entry]], 2)


def test_crs_and_argument_order():
    model = BlockModel([0, 0, 0], [1, 1, 1], [1, 1, 1], crs="EPSG:32719")
    with pytest.raises(InvalidInput, match="^blocks are in CRS EPSG:32719 and domain meshes in EPSG:32720"):
        model.subblock([(box([0, 0, 0], [1, 1, 1], crs="EPSG:32720"), "inside", "a")], 2)
    with pytest.raises(TypeError):
        model.subblock([(box([0, 0, 0], [1, 1, 1]), "inside")], 2)
    with pytest.raises(TypeError):
        model.subblock([("not a mesh", "inside", "a")], 2)
    # The grid's own error comes before anything about the sub-grid or the meshes.
    with pytest.raises(InvalidInput, match="count"):
        BlockModel.from_meshes([0, 0, 0], [1, 1, 1], [0, 1, 1], [("x", "bad", "a")], 0)


def test_from_meshes_gives_a_sphere_volume():
    s = trimesh.creation.icosphere(subdivisions=4, radius=5.0)
    sphere = Mesh(np.asarray(s.vertices), np.asarray(s.faces), length_unit="m")
    out = BlockModel.from_meshes([-6, -6, -6], [2, 2, 2], [6, 6, 6], [(sphere, "inside", "ore")], 8,
                                 fill="waste", length_unit="m")
    ore = out["domain"] == "ore"
    assert repr(out).split("\n")[1:] == ["  domain: Utf8"]  # only the label column
    assert out.volumes[ore].sum() == pytest.approx(s.volume, rel=0.01)
    assert out.volumes.sum() == pytest.approx(12.0 ** 3)
    assert out.length_unit == "m"


def test_from_extents_holds_meshes_polylines_and_drillholes():
    from orvanta import Drillholes

    mesh = box([2, 3, 4], [7, 9, 12])
    grid = BlockModel.from_extents(mesh, size=[1, 1, 1])
    assert grid.origin == [2, 3, 4] and grid.count == [6, 7, 9]  # far faces fall in a last cell
    lines = Polylines([[[-5, 0, 0], [5, 20, 1]]])
    grid = BlockModel.from_extents(lines, mesh, size=[5, 5, 5])
    assert grid.origin == [-5, 0, 0] and grid.count == [3, 5, 3]
    collar = {"HOLE_ID": np.array(["A"]), "X": np.array([0.0]), "Y": np.array([0.0]), "Z": np.array([100.0])}
    survey = {"HOLE_ID": np.array(["A", "A"]), "DEPTH": np.array([0.0, 40.0]), "AZIMUTH": np.array([0.0, 0.0]),
              "DIP": np.array([90.0, 90.0])}
    intervals = {"HOLE_ID": np.array(["A"]), "FROM": np.array([0.0]), "TO": np.array([40.0]),
                 "AU": np.array([1.0])}
    holes = Drillholes(collar, survey, intervals)
    grid = BlockModel.from_extents(holes, size=[10, 10, 10])
    lo, hi = grid.bounds
    assert lo[2] <= 60.0 and hi[2] >= 100.0  # collar to the end of the vertical hole
