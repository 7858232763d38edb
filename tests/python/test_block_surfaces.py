import numpy as np
import pytest

import orvanta as o
from orvanta import InvalidInput, MissingColumn


def exposed_faces(occ, size):
    """Faces between filled and empty cells (the outside empty), and their total area; occ is (nz, ny, nx)."""
    padded = np.pad(occ.astype(np.int8), 1)
    dx, dy, dz = size
    area_of = {2: dy * dz, 1: dx * dz, 0: dx * dy}  # array axis 2 is x
    count = area = 0
    for axis in range(3):
        n = int(np.count_nonzero(np.diff(padded, axis=axis)))
        count += n
        area += n * area_of[axis]
    return count, area


def test_one_block_gives_a_closed_box():
    m = o.BlockModel((0, 0, 0), (2, 3, 4), (1, 1, 1)).with_column("au", np.array([1.5]))
    shell = o.block_shell(m, column="au")
    assert shell.coords.shape == (24, 3) and shell.triangles.shape == (12, 3)
    np.testing.assert_array_equal(shell["value"], np.full(12, 1.5))
    assert shell.area == pytest.approx(2 * (6 + 8 + 12))
    np.testing.assert_array_equal(shell.bounds, [[0, 0, 0], [2, 3, 4]])
    # Triangles wound outward: the divergence theorem gives the box's volume.
    v = shell.coords[shell.triangles]
    assert np.einsum("ij,ij->i", v[:, 0], np.cross(v[:, 1], v[:, 2])).sum() / 6 == pytest.approx(24.0)
    assert shell.crs is None
    assert "value" not in o.block_shell(m).face_attributes.column_names


@pytest.mark.parametrize("rotation", [(0, 0, 0), (35, 20, -10)])
def test_shell_faces_match_the_exposed_cell_faces(rotation):
    rng = np.random.default_rng(4)
    nx, ny, nz = 9, 7, 5
    occ = rng.random((nz, ny, nx)) < 0.6
    size = (5.0, 4.0, 2.5)
    m = o.BlockModel((100, 50, 10), size, (nx, ny, nz), rotation=rotation, index=np.flatnonzero(occ.ravel()).astype(np.uint64))
    values = np.arange(len(m), dtype=float)
    shell = o.block_shell(m.with_column("v", values), column="v")
    count, area = exposed_faces(occ, size)
    assert len(shell.triangles) == 2 * count
    assert shell.area == pytest.approx(area, rel=1e-12)
    # Each face carries its own block's value; blocks with every face covered carry none.
    assert set(np.unique(shell["value"])) <= set(values)


def test_block_shell_refusals():
    m = o.BlockModel((0, 0, 0), (1, 1, 1), (2, 1, 1)).with_column("g", np.array([1.0, np.nan]))
    with pytest.raises(InvalidInput, match="column must be finite; drop missing values first"):
        o.block_shell(m, column="g")
    with pytest.raises(MissingColumn):
        o.block_shell(m, column="nope")
    with pytest.raises(TypeError, match="column"):
        o.block_shell(m, column=3)
    off = o.BlockModel.subblocked((0, 0, 0), (1, 1, 1), (20, 1, 1), np.arange(20, dtype=np.uint64),
                                  np.array([[0, 0, 0, 1, 1, 1]] * 18 + [[0, 0, 0, 0.5, 1, 1]] * 2))
    with pytest.raises(InvalidInput, match="^Invalid grid parameters: 2 of 20 blocks don't sit on a regular "
                                           "lattice; this model can't be drawn as a shell$"):
        o.block_shell(off)
    assert o.block_shell.__doc__.endswith("A sub-blocked model counts each row\nas a whole cell at its centroid, and "
                                          "one whose blocks do not sit on one lattice (more than one row in\ntwenty "
                                          "off it) is refused.")


def test_grid_surface():
    m = o.BlockModel((0, 0), (10, 10), (2, 2), crs="EPSG:32719", length_unit="m")
    m = m.with_column("z", np.array([1.0, 2.0, 3.0, 4.0]))
    s = o.grid_surface(m, "z")
    np.testing.assert_array_equal(s.triangles, [[0, 1, 3], [0, 3, 2]])
    np.testing.assert_array_equal(s.coords, [[5, 5, 1], [15, 5, 2], [5, 15, 3], [15, 15, 4]])
    assert s.crs == "EPSG:32719" and s.length_unit == "m"
    hole = o.grid_surface(m.with_column("z", np.array([1.0, np.nan, 3.0, 4.0])), "z")
    np.testing.assert_array_equal(hole.triangles, [[0, 2, 1]])
    assert len(hole.coords) == 3


@pytest.mark.parametrize("model, error, text", [
    (o.BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2)), InvalidInput,
     "Invalid mesh: needs a regular or masked 2D block model"),
    (o.BlockModel.subblocked((0, 0, 0), (1, 1, 1), (1, 1, 1), np.array([0], dtype=np.uint64),
                             np.array([[0, 0, 0, 1, 1, 1.0]])), InvalidInput,
     "Invalid mesh: needs a regular or masked 2D block model"),
])
def test_grid_surface_refusals(model, error, text):
    model = model.with_column("z", np.zeros(len(model)))
    with pytest.raises(error, match=text):
        o.grid_surface(model, "z")


def test_grid_surface_needs_a_column():
    m = o.BlockModel((0, 0), (10, 10), (2, 2))
    with pytest.raises(MissingColumn):
        o.grid_surface(m, "z")
    with pytest.raises(TypeError, match="column"):
        o.grid_surface(m, None)
