"""VTK XML files: read_vtk and write_vtk, checked from outside with vtk's own readers and writers."""

import struct

import numpy as np
import pyarrow as pa
import pytest

import orvanta as o
from orvanta import BlockModel, Mesh, PointSet, Polylines
from orvanta.errors import FileError, InvalidInput

vtk = pytest.importorskip("vtk")
from vtk.util.numpy_support import numpy_to_vtk, vtk_to_numpy  # noqa: E402

CUBE_V = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], float)
CUBE_F = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                   [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])


def vtk_read(path):
    r = vtk.vtkXMLGenericDataObjectReader()
    r.SetFileName(str(path))
    r.Update()
    return r.GetOutput()


def col(table, name):
    return pa.table(table)[name].to_pylist()


def write_text(path, text):
    path.write_text(text)
    return path


# ---- the file we write, byte for byte ----

def test_two_point_vtp_layout(tmp_path):
    path = tmp_path / "p.vtp"
    o.write_vtk(path, PointSet([[0.0, 0, 0], [1, 2, 3]], {"g": [1.5, 2.0]}))
    data = path.read_bytes()
    head, _, rest = data.partition(b'<AppendedData encoding="raw">\n_')
    text = head.decode()
    assert '<Piece NumberOfPoints="2" NumberOfVerts="2" NumberOfLines="0" NumberOfStrips="0" NumberOfPolys="0">' in text
    offsets = [int(s.split('"')[0]) for s in text.split('offset="')[1:]]
    assert offsets == [0, 24, 80, 104]
    assert "<CellData>\n</CellData>" in text and "<Verts>" in text
    assert rest.endswith(b"\n</AppendedData>\n</VTKFile>\n")
    block = rest[: -len(b"\n</AppendedData>\n</VTKFile>\n")]
    assert len(block) == 128
    assert struct.unpack("<Qdd", block[:24]) == (16, 1.5, 2.0)


def test_ascii_numbers_and_names(tmp_path):
    pts = PointSet([[0.5, 0, -0.0], [1e21, 1e-7, 2]],
                   {"a&b<c>": np.array([0.1, 2.0], dtype=np.float32), "k": pa.array([1.0, None]), "b": [True, False]})
    o.write_vtk(tmp_path / "p.vtu", pts, ascii=True)
    text = (tmp_path / "p.vtu").read_text()
    assert 'Name="a&amp;b&lt;c&gt;"' in text and 'type="Float32"' in text
    assert "\n0.1 2 \n" in text  # 32-bit digits, not the widened double's
    assert "\n0.5 0 -0 1000000000000000000000 0.0000001 2 \n" in text
    assert '<DataArray type="UInt8" Name="k_valid" NumberOfComponents="1" format="ascii">\n1 0 \n' in text
    assert "\n1 0 \n" in text.split('Name="b"')[1]
    assert "AppendedData" not in text and text.endswith("</UnstructuredGrid>\n</VTKFile>\n")
    back = o.read_vtk(tmp_path / "p.vtu")
    assert pa.table(back.attributes)["a&b<c>"].type == pa.float32() and col(back.attributes, "k") == [1.0, None]


# ---- refusals ----

@pytest.mark.parametrize("name, data, message", [
    ("p.vti", lambda: PointSet([[0.0, 0, 0]]), "VTK: .vti files hold block models"),
    ("p.vts", lambda: BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1)), "VTK: .vtr and .vts files are read only"),
    ("p.VTR", lambda: PointSet([[0.0, 0, 0]]), "VTK: .vtr and .vts files are read only"),
    ("p.vtp", lambda: BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1)), "VTK: block models go to .vti or .vtu"),
    ("p.vti", lambda: BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1)).with_column("au", [1.0]).subblock([], (2, 1, 1)),
     "VTK: sub-blocked models go to .vtu"),
    ("p.vtu", lambda: PointSet([[0.0, 0, 0]], {"s": ["x"]}), "column `s` is not numeric"),
    # One row, but every one of the grid's cells would be written.
    ("p.vti", lambda: BlockModel((0, 0, 0), (1, 1, 1), (2000, 2000, 1000),
                                 index=np.array([5], dtype=np.uint64)).with_column("g", [1.0]),
     "VTK: a grid of 4000000000 cells does not fit in the free memory"),
    ("p.vtu", lambda: BlockModel((0, 0, 0), (1, 1, 1), (2000, 2000, 1000)),
     "VTK: a model of 4000000000 blocks does not fit in the free memory"),
])
def test_write_refusals_leave_the_file(tmp_path, name, data, message):
    path = tmp_path / name
    path.write_bytes(b"old")
    with pytest.raises(InvalidInput, match="^" + message.replace(".", r"\.") + "$"):
        o.write_vtk(path, data())
    assert path.read_bytes() == b"old"


@pytest.mark.parametrize("name", ["model.vtk", "model.vtpx", "model", "model.", ".vtp", "archive.vtp.bak"])
def test_extension_refused_before_opening(tmp_path, name):
    path = str(tmp_path / name)
    with pytest.raises(InvalidInput, match=r"^VTK: .*: files must be \.vtp, \.vtu, \.vti, \.vtr or \.vts$"):
        o.write_vtk(path, PointSet([[0.0, 0, 0]]))
    with pytest.raises(InvalidInput, match=r"files must be \.vtp"):
        o.read_vtk(path)


def test_arguments(tmp_path):
    with pytest.raises(InvalidInput, match="^data must be a PointSet, Polylines, Mesh or BlockModel$"):
        o.write_vtk(tmp_path / "x.vtu", np.zeros((2, 3)))
    # The unit is resolved before the (missing) file is opened.
    with pytest.raises(InvalidInput, match="^unknown unit `parsec-ish`$"):
        o.read_vtk(tmp_path / "missing.vtu", length_unit="parsec-ish")
    with pytest.raises(FileError):
        o.read_vtk(tmp_path / "missing.vtu")
    with pytest.raises(TypeError, match="nodata"):
        o.read_vtk(tmp_path / "missing.vtu", nodata="-999")
    with pytest.raises(TypeError, match="nodata"):
        o.read_vtk(tmp_path / "missing.vtu", nodata=[-999, "NA"])
    # Every argument is converted before the unit is resolved.
    with pytest.raises(TypeError, match="nodata"):
        o.read_vtk(tmp_path / "missing.vtu", nodata=[-999, "NA"], length_unit="parsec-ish")
    assert o.write_vtk(tmp_path / "X.VTU", PointSet([[0.0, 0, 0]])) is None
    assert 'type="UnstructuredGrid"' in (tmp_path / "X.VTU").read_text(errors="replace")


# ---- round trips ----

def test_round_trips_of_every_container(tmp_path):
    pts = PointSet([[0.0, 0, 0], [1, 2, 3], [4, 5, 6]], {"au": pa.array([1.0, None, 3.0])}, length_unit="m")
    lines = Polylines([[[0, 0, 0], [1, 0, 0], [1, 1, 0]], [[5, 5, 5], [6, 6, 6]], [[9, 9, 9], [8, 8, 8]]],
                      closed=[True, False, False], features=[0, 0, 1], attributes={"name_id": [7.0, 8.0]})
    mesh = Mesh(CUBE_V, CUBE_F).with_face_column("f", np.arange(12.0)).with_vertex_column("v", np.arange(8.0))
    for ascii in (False, True):
        for ext in ("vtp", "vtu"):
            o.write_vtk(tmp_path / f"p.{ext}", pts, ascii=ascii)
            back = o.read_vtk(tmp_path / f"p.{ext}", length_unit="ft")
            assert isinstance(back, PointSet) and back.length_unit == "ft"
            assert np.array_equal(back.coords, pts.coords) and col(back.attributes, "au") == [1.0, None, 3.0]

            o.write_vtk(tmp_path / f"l.{ext}", lines, ascii=ascii)
            back = o.read_vtk(tmp_path / f"l.{ext}")
            assert isinstance(back, Polylines)
            assert back.closed.tolist() == [True, False, False] and back.feature.tolist() == [0, 0, 1]
            assert col(back.attributes, "name_id") == [7.0, 8.0] and "feature" not in back.attributes.column_names
            assert [p.tolist() for p in back.parts] == [p.tolist() for p in lines.parts]

            o.write_vtk(tmp_path / f"m.{ext}", mesh, ascii=ascii)
            back = o.read_vtk(tmp_path / f"m.{ext}")
            assert isinstance(back, Mesh) and back.is_closed and back.contains([[0.5, 0.5, 0.5]]).tolist() == [True]
            assert np.array_equal(back.triangles, CUBE_F) and col(back.face_attributes, "f") == list(range(12))
            assert col(back.vertex_attributes, "v") == list(range(8))
            pd = o.read_vtk(tmp_path / f"m.{ext}", point_data=True)
            assert isinstance(pd, PointSet) and len(pd) == 8 and pd.attributes.column_names == ["v"]


@pytest.mark.parametrize("rotation", [(0.0, 0.0, 0.0), (30.0, 0.0, 0.0), (30.0, 20.0, 10.0)])
def test_block_models_through_vti_and_vtu(tmp_path, rotation):
    regular = BlockModel((100, 200, 0), (10, 10, 5), (2, 3, 2), rotation=rotation).with_column("g", np.arange(12.0))
    masked = BlockModel((0, 0, 0), (2, 2, 2), (4, 1, 1), rotation=rotation,
                        index=np.array([0, 1, 3], dtype=np.uint64)).with_column("g", [1.0, 2.0, 4.0])
    for model in (regular, masked):
        for ext in ("vti", "vtu"):
            o.write_vtk(tmp_path / f"b.{ext}", model)
            back = o.read_vtk(tmp_path / f"b.{ext}")
            assert isinstance(back, BlockModel)
            assert list(back.count) == list(model.count) and np.array_equal(back.index, model.index)
            assert np.allclose(back.origin, model.origin) and np.allclose(back.size, model.size)
            assert np.allclose(back.coords, model.coords, atol=1e-6)
            assert col(back.attributes, "g") == col(model.attributes, "g")
            assert "vtkGhostType" not in back.attributes.column_names


def test_masked_vti_carries_ghosts_and_valid_arrays(tmp_path):
    masked = BlockModel((0, 0, 0), (1, 1, 1), (4, 1, 1), index=np.array([0, 1, 3], dtype=np.uint64))
    o.write_vtk(tmp_path / "m.vti", masked.with_column("g", [1.0, 2.0, 4.0]), ascii=True)
    text = (tmp_path / "m.vti").read_text()
    assert 'Name="g"' in text and "\n1 2 NaN 4 \n" in text and "\n1 1 0 1 \n" in text
    assert text.index('Name="vtkGhostType"') > text.index('Name="g_valid"') and "\n0 0 32 0 \n" in text
    assert 'WholeExtent="0 4 0 1 0 1" Origin="0 0 0" Spacing="1 1 1" Direction="' in text
    direction = text.split('Direction="')[1].split('"')[0].split()
    assert [float(v) for v in direction] == [1, 0, 0, 0, 1, 0, 0, 0, 1]


@pytest.mark.parametrize("ascii", [False, True])
def test_masked_vti_from_columns_without_nulls(tmp_path, ascii):
    # Columns from numpy promise no nulls; the hidden cells still become NaN with a "_valid" array.
    strict = BlockModel((0, 0, 0), (1, 1, 1), (4, 4, 1), attributes={"au": np.arange(16.0), "n": np.arange(16)})
    assert not pa.table(strict.attributes).schema.field("au").nullable
    keep = np.arange(16) % 3 != 0
    masked = strict.filter(keep)
    o.write_vtk(tmp_path / "m.vti", masked, ascii=ascii)
    loose = BlockModel((0, 0, 0), (1, 1, 1), (4, 4, 1),
                       attributes=pa.table({"au": np.arange(16.0), "n": np.arange(16)}))
    o.write_vtk(tmp_path / "loose.vti", loose.filter(keep), ascii=ascii)
    assert (tmp_path / "m.vti").read_bytes() == (tmp_path / "loose.vti").read_bytes()

    back = o.read_vtk(tmp_path / "m.vti")
    assert isinstance(back, BlockModel) and np.array_equal(back.index, masked.index)
    assert back.attributes.column_names == ["au", "n"] and col(back.attributes, "au") == col(masked.attributes, "au")

    d = vtk_read(tmp_path / "m.vti")
    assert d.IsA("vtkImageData") and d.GetDimensions() == (5, 5, 2)
    assert [d.IsCellVisible(i) for i in range(16)] == keep.astype(int).tolist()
    cells = d.GetCellData()
    assert vtk_to_numpy(cells.GetArray("vtkGhostType")).tolist() == np.where(keep, 0, 32).tolist()
    for name in ("au", "n"):
        values = vtk_to_numpy(cells.GetArray(name))
        assert np.array_equal(values[keep], np.arange(16.0)[keep]) and np.isnan(values[~keep]).all()
        assert vtk_to_numpy(cells.GetArray(name + "_valid")).tolist() == keep.astype(int).tolist()


GHOST_VTI = """<?xml version="1.0"?>
<VTKFile type="ImageData" version="1.0">
<ImageData WholeExtent="0 4 0 1 0 1" Spacing="2 2 2">
<Piece Extent="0 4 0 1 0 1">
<CellData>
<DataArray type="Float64" Name="g" format="ascii">1 2 3 -999</DataArray>
<DataArray type="UInt8" Name="vtkGhostType" format="ascii">{}</DataArray>
</CellData>
</Piece>
</ImageData>
</VTKFile>
"""


def test_ghost_cells_and_nodata(tmp_path):
    path = write_text(tmp_path / "g.vti", GHOST_VTI.format("0 32 33 1"))
    m = o.read_vtk(path)
    assert isinstance(m, BlockModel) and m.index.tolist() == [0, 3] and list(m.count) == [4, 1, 1]
    assert m.attributes.column_names == ["g"] and col(m.attributes, "g") == [1.0, None]
    assert col(o.read_vtk(path, nodata=[]).attributes, "g") == [1.0, -999.0]
    assert col(o.read_vtk(path, nodata=[1]).attributes, "g") == [None, -999.0]
    regular = o.read_vtk(write_text(tmp_path / "h.vti", GHOST_VTI.format("1 2 16 0")))
    assert len(regular) == 4 and regular.attributes.column_names == ["g"] and "masked" not in repr(regular)


# ---- hostile files: the mends ----

VTU = """<VTKFile type="UnstructuredGrid">
<UnstructuredGrid><Piece NumberOfPoints="3">
<Points><DataArray type="Float64" NumberOfComponents="3">0 0 0 1 0 0 0 1 0</DataArray></Points>
<Cells>
<DataArray type="Int64" Name="connectivity">{conn}</DataArray>
<DataArray type="Int64" Name="offsets">{offsets}</DataArray>
<DataArray type="UInt8" Name="types">5</DataArray>
</Cells>
</Piece></UnstructuredGrid></VTKFile>
"""


@pytest.mark.parametrize("conn, offsets, message", [
    ("0 1 2", "3", None),
    ("-1 1 2", "3", "cell point index outside the points"),
    ("nan 1 2", "3", "cell point index outside the points"),
    ("0.5 1 2", "3", "cell point index outside the points"),
    ("0 1 3", "3", "cell point index outside the points"),
    ("0 1 2", "-3", "cell offsets outside the connectivity"),
    ("0 1 2", "nan", "cell offsets outside the connectivity"),
    ("0 1 2", "2.5", "cell offsets outside the connectivity"),
    ("0 1 2", "4", "cell offsets outside the connectivity"),
])
def test_bad_cell_lists(tmp_path, conn, offsets, message):
    path = write_text(tmp_path / "c.vtu", VTU.format(conn=conn, offsets=offsets))
    if message is None:
        assert o.read_vtk(path).triangles.tolist() == [[0, 1, 2]]
    else:
        with pytest.raises(InvalidInput, match=f"^VTK: {message}$"):
            o.read_vtk(path)


def raw_cells_file(path, points, sections, cell_data=None, point_data=None, declared_points=None):
    """A PolyData (.vtp) or UnstructuredGrid (.vtu) file with raw appended arrays: `sections` maps a
    cell section name to (connectivity, its type, offsets, and for Cells the types)."""
    kind = "PolyData" if path.suffix == ".vtp" else "UnstructuredGrid"
    blocks, xml = [], []

    def array(name, dtype, values, components=1):
        data = np.asarray(values, dtype=dtype).tobytes()
        offset = sum(len(b) for b in blocks)
        blocks.append(struct.pack("<Q", len(data)) + data)
        vtk_type = {"<f8": "Float64", "<i8": "Int64", "<u8": "UInt64", "<i4": "Int32", "<u4": "UInt32",
                    "<i2": "Int16", "u1": "UInt8"}[dtype]
        return (f'<DataArray type="{vtk_type}" Name="{name}" NumberOfComponents="{components}" '
                f'format="appended" offset="{offset}"/>')

    xml.append(f'<Points>{array("p", "<f8", points, 3)}</Points>')
    for section, (conn, dtype, offsets, *types) in sections.items():
        body = array("connectivity", dtype, conn) + array("offsets", "<i8", offsets)
        if types:
            body += array("types", "u1", types[0])
        xml.append(f"<{section}>{body}</{section}>")
    if cell_data is not None:
        xml.append(f'<CellData>{array("c", "<f8", cell_data)}</CellData>')
    if point_data is not None:
        xml.append(f'<PointData>{array("h", "<f8", point_data)}</PointData>')
    declared = len(points) if declared_points is None else declared_points
    head = (f'<VTKFile type="{kind}" header_type="UInt64" byte_order="LittleEndian"><{kind}>'
            f'<Piece NumberOfPoints="{declared}" NumberOfCells="1" NumberOfPolys="1">{"".join(xml)}</Piece>'
            f'</{kind}><AppendedData encoding="raw">_')
    path.write_bytes(head.encode() + b"".join(blocks) + b"</AppendedData></VTKFile>")
    return path


TRIANGLES = np.array([[0, 1, 2], [0, 2, 3], [1, 3, 2]])
SQUARE = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], float)


@pytest.mark.parametrize("dtype", ["<i8", "<u8", "<i4", "<u4", "<i2"])
def test_raw_triangle_cells(tmp_path, dtype):
    offsets = [3, 6, 9]
    for suffix, section in ((".vtu", "Cells"), (".vtp", "Polys")):
        extra = ([5, 7, 5],) if section == "Cells" else ()
        path = tmp_path / f"t{suffix}"
        cells = {section: (TRIANGLES.ravel(), dtype, offsets, *extra)}
        m = o.read_vtk(raw_cells_file(path, SQUARE, cells, cell_data=[1.0, 2.0, 3.0]))
        assert m.triangles.tolist() == TRIANGLES.tolist() and col(m.face_attributes, "c") == [1.0, 2.0, 3.0]
        # A point index past the points is refused before the cell data are looked at.
        bad = TRIANGLES.ravel().copy()
        bad[7] = 4
        cells = {section: (bad, dtype, offsets, *extra)}
        with pytest.raises(InvalidInput, match="^VTK: cell point index outside the points$"):
            o.read_vtk(raw_cells_file(path, SQUARE, cells, cell_data=[1.0]))
        if dtype in ("<i8", "<i4", "<i2"):
            bad[7] = -1
            cells = {section: (bad, dtype, offsets, *extra)}
            with pytest.raises(InvalidInput, match="^VTK: cell point index outside the points$"):
                o.read_vtk(raw_cells_file(path, SQUARE, cells))
        # The offsets refused past the connectivity's end, after a first cell that is whole.
        cells = {section: (TRIANGLES.ravel()[:8], dtype, offsets, *extra)}
        with pytest.raises(InvalidInput, match="^VTK: cell offsets outside the connectivity$"):
            o.read_vtk(raw_cells_file(path, SQUARE, cells))
    # Cells of three points that are not all surfaces: the line is left out of the mesh.
    cells = {"Cells": (TRIANGLES.ravel(), dtype, offsets, [5, 4, 5])}
    m = o.read_vtk(raw_cells_file(tmp_path / "l.vtu", SQUARE, cells, cell_data=[1.0, 2.0, 3.0]))
    assert m.triangles.tolist() == [[0, 1, 2], [1, 3, 2]] and col(m.face_attributes, "c") == [1.0, 3.0]
    # Triangles, then a strip in a section of its own: polygons first, the strip's triangles after.
    cells = {"Polys": (TRIANGLES.ravel(), dtype, offsets), "Strips": ([0, 1, 3, 2], dtype, [4])}
    m = o.read_vtk(raw_cells_file(tmp_path / "s.vtp", SQUARE, cells, cell_data=[1.0, 2.0, 3.0, 4.0]))
    assert m.triangles.tolist() == TRIANGLES.tolist() + [[0, 1, 3], [3, 1, 2]]
    assert col(m.face_attributes, "c") == [1.0, 2.0, 3.0, 4.0, 4.0]


def test_raw_cell_file_failures_in_reading_order(tmp_path):
    # Points, cell lists and point table each broken: the first of them in reading order is raised.
    bad_cells = {"Cells": ([0, 1, 9], "<i8", [3], [5])}
    good_cells = {"Cells": ([0, 1, 2], "<i8", [3], [5])}
    cases = [
        (bad_cells, [1.0], 5, "12 point coordinates, expected 15"),
        (bad_cells, [1.0], None, "cell point index outside the points"),
        (good_cells, [1.0], None, "array `h` has 1 values, expected 4"),
        (good_cells, [1.0, 2.0, 3.0, 4.0], None, None),
    ]
    for cells, heights, declared, message in cases:
        path = raw_cells_file(tmp_path / "o.vtu", SQUARE, cells, point_data=heights, declared_points=declared)
        if message is None:
            assert col(o.read_vtk(path).vertex_attributes, "h") == heights
        else:
            with pytest.raises(InvalidInput, match=f"^VTK: {message}$"):
                o.read_vtk(path)


@pytest.mark.parametrize("extent, message", [
    ("0 1e9 0 1e9 0 1e9", "2^32 cells or more"),
    ("0 1e19 0 1e19 0 1e19", "2^32 cells or more"),
    ("0 1e9 0 3 0 0", "a grid of 1000000001 x 4 x 1 nodes does not fit in the free memory"),
    ("0 70000 0 70000 0 1", "2^32 cells or more"),
    ("0 5e9 0 0 0 0", "2^32 cells or more"),
    ("0 1 0 1", "`Extent` must hold 6 numbers"),
    # No nodes on one axis: an empty grid, however many layers the others claim.
    ("0 -1 0 1e18 0 1e18", None),
])
def test_grid_sizes_from_the_file_are_checked(tmp_path, extent, message):
    path = write_text(tmp_path / "big.vti",
                      f'<VTKFile type="ImageData"><ImageData WholeExtent="{extent}"><Piece/></ImageData></VTKFile>')
    if message is None:
        assert len(o.read_vtk(path)) == 0
        return
    with pytest.raises(InvalidInput, match=message.replace("^", r"\^")):
        o.read_vtk(path)


def test_point_sets_with_non_finite_coordinates_are_refused_as_the_constructor_refuses_them(tmp_path):
    with pytest.raises(InvalidInput) as made:
        PointSet([[0.0, 0.0, 0.0], [np.inf, 0.0, 0.0]])
    points = " ".join(["0 0 0", "1 nan 0", "2 0 inf"])
    files = {
        "p.vtp": '<VTKFile type="PolyData"><PolyData><Piece NumberOfPoints="3"><Points><DataArray type="Float64" '
                 f'NumberOfComponents="3">{points}</DataArray></Points></Piece></PolyData></VTKFile>',
    }
    cells = '<CellData><DataArray type="Float64" Name="g">1 2</DataArray></CellData>'
    for i, attrs in enumerate(['Origin="inf 0 0"', 'Spacing="1e308 1 1"', 'Direction="1 0 0 0 nan 0 0 0 1"']):
        files[f"g{i}.vti"] = (f'<VTKFile type="ImageData"><ImageData {attrs}><Piece Extent="0 2 0 1 0 1">{cells}'
                              "</Piece></ImageData></VTKFile>")
    for name, text in files.items():
        path = write_text(tmp_path / name, text)
        for point_data in (False, True):
            with pytest.raises(InvalidInput) as read:
                o.read_vtk(path, point_data=point_data)
            assert str(read.value) == str(made.value) == "coordinates must be finite", (name, point_data)


def test_several_pieces(tmp_path):
    path = write_text(tmp_path / "two.vtu", '<VTKFile type="UnstructuredGrid"><UnstructuredGrid>'
                      '<!-- <Piece/> --><Piece NumberOfPoints="0"/></UnstructuredGrid></VTKFile>')
    with pytest.raises(InvalidInput, match="^VTK: files must hold exactly one Piece$"):
        o.read_vtk(path)


# ---- outside: vtk reads what we write ----

def test_vtk_reads_our_files(tmp_path):
    pts = PointSet([[0.0, 0, 0], [1, 2, 3]], {"g": pa.array([1.5, None])})
    mesh = Mesh(CUBE_V, CUBE_F).with_face_column("f", np.arange(12.0))
    masked = BlockModel((10, 20, 30), (1, 2, 3), (3, 2, 1), rotation=(30.0, 0.0, 0.0),
                        index=np.array([0, 2, 5], dtype=np.uint64)).with_column("g", [1.0, 2.0, 3.0])
    for ascii in (False, True):
        o.write_vtk(tmp_path / "p.vtp", pts, ascii=ascii)
        d = vtk_read(tmp_path / "p.vtp")
        assert d.IsA("vtkPolyData") and d.GetNumberOfVerts() == 2
        assert np.array_equal(vtk_to_numpy(d.GetPoints().GetData()), pts.coords)
        g = vtk_to_numpy(d.GetPointData().GetArray("g"))
        assert g[0] == 1.5 and np.isnan(g[1])
        assert vtk_to_numpy(d.GetPointData().GetArray("g_valid")).tolist() == [1, 0]

        o.write_vtk(tmp_path / "m.vtu", mesh, ascii=ascii)
        d = vtk_read(tmp_path / "m.vtu")
        assert d.IsA("vtkUnstructuredGrid") and d.GetNumberOfCells() == 12
        assert all(d.GetCellType(i) == 5 for i in range(12))
        cells = [[d.GetCell(i).GetPointId(k) for k in range(3)] for i in range(12)]
        assert cells == CUBE_F.tolist()
        assert vtk_to_numpy(d.GetCellData().GetArray("f")).tolist() == list(range(12))

        o.write_vtk(tmp_path / "b.vti", masked, ascii=ascii)
        d = vtk_read(tmp_path / "b.vti")
        assert d.IsA("vtkImageData") and d.GetDimensions() == (4, 3, 2)
        assert [d.IsCellVisible(i) for i in range(6)] == [1, 0, 1, 0, 0, 1]
        assert np.allclose(d.GetOrigin(), (10, 20, 30)) and np.allclose(d.GetSpacing(), (1, 2, 3))
        # vtk places cell centres where the model does.
        for row, cell in enumerate([0, 2, 5]):
            c = d.GetCell(cell)
            bounds_center = np.mean([d.GetPoint(c.GetPointId(k)) for k in range(8)], axis=0)
            assert np.allclose(bounds_center, masked.coords[row])

        o.write_vtk(tmp_path / "b.vtu", masked, ascii=ascii)
        d = vtk_read(tmp_path / "b.vtu")
        assert d.GetNumberOfCells() == 3 and all(d.GetCellType(i) == 12 for i in range(3))
        for row in range(3):
            c = d.GetCell(row)
            assert np.allclose(np.mean([d.GetPoint(c.GetPointId(k)) for k in range(8)], axis=0), masked.coords[row])
            assert abs(vtk.vtkMeshQuality.HexVolume(c) - 6.0) < 1e-9


# ---- outside: we read what vtk writes ----

def configure(writer, mode):
    data_mode, encode, compress, header = mode
    {"ascii": writer.SetDataModeToAscii, "binary": writer.SetDataModeToBinary,
     "appended": writer.SetDataModeToAppended}[data_mode]()
    writer.SetEncodeAppendedData(encode)
    if compress:
        writer.SetCompressorTypeToZLib()
        writer.SetBlockSize(64)  # several zlib blocks per array
    else:
        writer.SetCompressorTypeToNone()
    (writer.SetHeaderTypeToUInt64 if header == 64 else writer.SetHeaderTypeToUInt32)()
    if data_mode != "ascii":
        writer.SetByteOrderToBigEndian()  # both byte orders: vtk writes little-endian by default


MODES = [("ascii", False, False, 32), ("binary", False, False, 32), ("binary", False, True, 64),
         ("appended", False, False, 64), ("appended", True, False, 32), ("appended", False, True, 32),
         ("appended", True, True, 64)]


def vtk_write(writer_cls, data, path, mode):
    w = writer_cls()
    w.SetFileName(str(path))
    w.SetInputData(data)
    configure(w, mode)
    assert w.Write() == 1
    return path


def add_array(attrs, name, values, components=1, cls=vtk.vtkDoubleArray):
    a = cls()
    a.SetName(name)
    a.SetNumberOfComponents(components)
    for v in np.asarray(values, dtype=float).ravel():
        a.InsertNextValue(int(v) if cls is vtk.vtkIntArray else v)
    attrs.AddArray(a)


@pytest.mark.parametrize("mode", MODES, ids=lambda m: "-".join(map(str, m)))
def test_vtk_written_fixtures(tmp_path, mode):
    # PolyData: a triangle strip, a quad polygon, a line; cell data in vtk's section order.
    pd = vtk.vtkPolyData()
    points = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [0, 2, 0], [5, 5, 5], [6, 5, 5]], float)
    pd.SetPoints(vtk.vtkPoints())
    pd.GetPoints().SetData(numpy_to_vtk(points, deep=True))
    polys, strips, lines = vtk.vtkCellArray(), vtk.vtkCellArray(), vtk.vtkCellArray()
    polys.InsertNextCell(4, [0, 1, 3, 2])
    strips.InsertNextCell(5, [0, 1, 2, 3, 4])
    lines.InsertNextCell(2, [5, 6])
    pd.SetPolys(polys)
    pd.SetStrips(strips)
    pd.SetLines(lines)
    add_array(pd.GetCellData(), "c", [10, 20, 30], cls=vtk.vtkIntArray)
    add_array(pd.GetPointData(), "vec", np.arange(21.0), components=3, cls=vtk.vtkFloatArray)
    m = o.read_vtk(vtk_write(vtk.vtkXMLPolyDataWriter, pd, tmp_path / "a.vtp", mode))
    # Cell data follows vtk's cell order, polygons before strips, whatever the order of the sections.
    assert m.triangles.tolist() == [[0, 1, 3], [0, 3, 2], [0, 1, 2], [2, 1, 3], [2, 3, 4]]
    assert col(m.face_attributes, "c") == [20.0, 20.0, 30.0, 30.0, 30.0]
    assert m.vertex_attributes.column_names == ["vec_0", "vec_1", "vec_2"]
    assert pa.table(m.vertex_attributes)["vec_1"].type == pa.float32()
    assert col(m.vertex_attributes, "vec_1")[:2] == [1, 4]

    # UnstructuredGrid: two voxels with a gap make a masked model.
    ug = vtk.vtkUnstructuredGrid()
    ug.SetPoints(vtk.vtkPoints())
    for x0 in (0, 4):
        ids = []
        for k in range(2):
            for j in range(2):
                for i in range(2):
                    ids.append(ug.GetPoints().InsertNextPoint(x0 + 2 * i, 3 * j, k))
        ug.InsertNextCell(vtk.VTK_VOXEL, 8, ids)
    add_array(ug.GetCellData(), "g", [1.0, 2.0])
    b = o.read_vtk(vtk_write(vtk.vtkXMLUnstructuredGridWriter, ug, tmp_path / "a.vtu", mode))
    assert isinstance(b, BlockModel) and list(b.count) == [3, 1, 1] and b.index.tolist() == [0, 2]
    assert list(b.size) == [2, 3, 1] and col(b.attributes, "g") == [1.0, 2.0]

    # ImageData with a rotated Direction: blocks keep their places.
    img = vtk.vtkImageData()
    img.SetExtent(1, 3, 0, 2, 0, 1)
    img.SetOrigin(10, 20, 30)
    img.SetSpacing(2, 3, 4)
    c, s = np.cos(np.radians(30)), np.sin(np.radians(30))
    img.SetDirectionMatrix(c, -s, 0, s, c, 0, 0, 0, 1)
    add_array(img.GetCellData(), "g", np.arange(4.0))
    ghosts = vtk.vtkUnsignedCharArray()
    ghosts.SetName("vtkGhostType")
    for v in (0, 32, 0, 0):
        ghosts.InsertNextValue(v)
    img.GetCellData().AddArray(ghosts)
    b = o.read_vtk(vtk_write(vtk.vtkXMLImageDataWriter, img, tmp_path / "a.vti", mode))
    assert isinstance(b, BlockModel) and list(b.count) == [2, 2, 1] and b.index.tolist() == [0, 2, 3]
    assert np.allclose(b.size, [2, 3, 4]) and col(b.attributes, "g") == [0.0, 2.0, 3.0]
    for row, cell in enumerate([0, 2, 3]):
        corner = img.GetCell(cell)
        centre = np.mean([img.GetPoint(corner.GetPointId(k)) for k in range(8)], axis=0)
        assert np.allclose(b.coords[row], centre)

    # RectilinearGrid with unequal steps: cell centres.
    rg = vtk.vtkRectilinearGrid()
    rg.SetDimensions(3, 2, 1)
    rg.SetXCoordinates(numpy_to_vtk(np.array([0.0, 1.0, 3.0]), deep=True))
    rg.SetYCoordinates(numpy_to_vtk(np.array([0.0, 1.0]), deep=True))
    rg.SetZCoordinates(numpy_to_vtk(np.array([0.0]), deep=True))
    add_array(rg.GetCellData(), "g", [5.0, 6.0])
    p = o.read_vtk(vtk_write(vtk.vtkXMLRectilinearGridWriter, rg, tmp_path / "a.vtr", mode))
    assert isinstance(p, PointSet) and p.coords.tolist() == [[0.5, 0.5, 0.0], [2.0, 0.5, 0.0]]

    # StructuredGrid on a lattice: a block model, flat along z (one unit thick).
    sg = vtk.vtkStructuredGrid()
    sg.SetDimensions(3, 2, 1)
    sg.SetPoints(vtk.vtkPoints())
    for j in range(2):
        for i in range(3):
            sg.GetPoints().InsertNextPoint(2 * i, 2 * j, 7)
    add_array(sg.GetCellData(), "g", [5.0, 6.0])
    b = o.read_vtk(vtk_write(vtk.vtkXMLStructuredGridWriter, sg, tmp_path / "a.vts", mode))
    assert isinstance(b, BlockModel) and list(b.size) == [2, 2, 1] and np.allclose(b.origin, [0, 0, 6.5])
    assert o.read_vtk(tmp_path / "a.vts", point_data=True).coords.shape == (6, 3)
