"""read_mesh and write_mesh, checked against meshio, trimesh, plyfile and the gmsh API."""
import numpy as np
import pytest

import orvanta as o

meshio = pytest.importorskip("meshio")
trimesh = pytest.importorskip("trimesh")
plyfile = pytest.importorskip("plyfile")


def surface():
    """A small open surface with awkward numbers, a vertex and a face column."""
    v = np.array([[0.0, 0.0, 0.0], [1.5, -0.0, 0.1], [1.0, 1e-7, 2.0], [0.0, 1.0, 7000000.3], [0.5, 0.5, 1e21 / 1e18]])
    f = np.array([[0, 1, 2], [0, 2, 3], [2, 4, 3], [1, 4, 2]])
    return (o.Mesh(v, f).with_vertex_column("au", np.array([1.0, np.nan, 2.5, 3.0, 4.0]))
            .with_face_column("q", np.array([0.5, 1.0, np.nan, 2.0])))


def cube():
    v = np.array([[i & 1, (i >> 1) & 1, (i >> 2) & 1] for i in range(8)], float)
    f = [[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
         [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]]
    return o.Mesh(v, np.array(f))


def corners(points, triangles):
    return np.asarray(points, float)[np.asarray(triangles)]


def test_acceptance_paths_units_and_options(tmp_path):
    with pytest.raises(o.InvalidInput, match=r"^invalid mesh file: model\.ob: mesh files must be \.obj, \.stl, "
                                             r"\.dxf, \.ply, \.off or \.msh$"):
        o.read_mesh("model.ob")
    part = tmp_path / "PART.OBJ"
    part.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n")
    m = o.read_mesh(part, length_unit="ft")
    assert np.array_equal(m.triangles, [[0, 1, 2]]) and m.length_unit == "ft" and m.crs is None
    with pytest.raises(o.FileError):
        o.read_mesh(tmp_path / "none.obj", length_unit="parsec-ish")
    with pytest.raises(o.InvalidInput):
        o.read_mesh(part, length_unit="parsec-ish")

    o.write_mesh(tmp_path / "v.obj", o.Mesh(np.array([[1.0, 0.5, -0.0]] * 3), np.array([[0, 1, 2]])))
    assert (tmp_path / "v.obj").read_text().splitlines()[0] == "v 1 0.5 -0"

    # A closed mesh keeps its inside test; an open one simply has none.
    o.write_mesh(tmp_path / "c.stl", cube())
    closed = o.read_mesh(tmp_path / "c.stl")
    assert closed.contains(np.array([[0.5, 0.5, 0.5], [2.0, 0.5, 0.5]])).tolist() == [True, False]

    target = tmp_path / "keep.obj"
    target.write_text("old")
    with pytest.raises(o.InvalidInput, match=r"got '3DFACE'$"):
        o.write_mesh(target, cube(), dxf_entity="3DFACE")
    with pytest.raises(TypeError):
        o.write_mesh(target, o.PointSet(np.zeros((1, 3))))
    assert target.read_text() == "old"
    assert o.write_mesh(tmp_path / "a.obj", cube(), ascii=True) is None
    o.write_mesh(tmp_path / "b.obj", cube())
    assert (tmp_path / "a.obj").read_bytes() == (tmp_path / "b.obj").read_bytes()
    o.write_mesh(tmp_path / "p.stl", cube(), dxf_entity="polyface")
    assert (tmp_path / "p.stl").read_bytes() == (tmp_path / "c.stl").read_bytes()
    o.write_mesh(tmp_path / "out.dxf", cube())
    assert len(o.read_mesh(tmp_path / "out.dxf").triangles) == len(cube().triangles)


WRITTEN = [("obj", False), ("off", False), ("stl", False), ("stl", True), ("ply", False), ("ply", True),
           ("msh", False), ("msh", True)]


@pytest.mark.parametrize("ext,ascii", WRITTEN)
def test_meshio_reads_what_we_write(tmp_path, ext, ascii):
    # meshio wants data on every point and cannot read scalar face properties of binary PLY.
    m = o.Mesh(surface().coords, surface().triangles).with_vertex_column("au", np.arange(5.0))
    if ext == "msh":
        m = m.with_face_column("q", np.array([0.5, 1.0, -3.0, 2.0]))
    path = tmp_path / f"s.{ext}"
    o.write_mesh(path, m, ascii=ascii)
    theirs = meshio.read(path)
    tri = theirs.cells_dict["triangle"]
    ours = np.asarray(m.coords)
    expected = ours.astype(np.float32).astype(float) if ext == "stl" else ours
    # STL stores loose facets, which readers may weld or not: compare corners, triangle by triangle; an
    # ASCII STL holds the shortest digits of each 32-bit value, which a 64-bit reader takes as they stand.
    got = corners(theirs.points, tri)
    if ext == "stl":
        got = got.astype(np.float32).astype(float)
    assert np.array_equal(got, corners(expected, m.triangles))
    if ext != "stl":
        assert np.array_equal(np.asarray(theirs.points, float), ours)
        assert np.array_equal(tri, m.triangles)
    if ext in ("ply", "msh"):
        assert np.array_equal(theirs.point_data["au"], np.arange(5.0))
    if ext == "msh":
        assert np.array_equal(theirs.cell_data["q"][0], [0.5, 1.0, -3.0, 2.0])
    back = o.read_mesh(path)
    assert np.array_equal(corners(back.coords, back.triangles), corners(expected, m.triangles))


def test_plyfile_reads_our_properties(tmp_path):
    m = surface().with_vertex_column("Au ppm", np.array([1, 2, 3, 4, 5], dtype=np.int32))
    for ascii in (False, True):
        path = tmp_path / f"p{ascii}.ply"
        o.write_mesh(path, m, ascii=ascii)
        ply = plyfile.PlyData.read(str(path))
        vertex, face = ply["vertex"], ply["face"]
        assert np.array_equal(np.column_stack([vertex["x"], vertex["y"], vertex["z"]]), np.asarray(m.coords))
        assert np.array_equal(np.vstack(face["vertex_indices"]), m.triangles)
        assert np.array_equal(vertex["au"], np.array([1.0, np.nan, 2.5, 3.0, 4.0]), equal_nan=True)
        assert vertex["Au_ppm"].tolist() == [1, 2, 3, 4, 5]
        assert np.array_equal(face["q"], np.array([0.5, 1.0, np.nan, 2.0]), equal_nan=True)
        back = o.read_mesh(path)
        assert np.array_equal(np.asarray(back["Au_ppm"]), [1.0, 2, 3, 4, 5])


def test_ply_header_ends_at_its_own_line(tmp_path):
    # Files of other writers whose comments name the word, and our own property of that name.
    v = np.array([(0, 0, 0, 1.5), (1, 0, 0, 2.5), (0, 1, 0, 3.5)], dtype=[("x", "f8"), ("y", "f8"), ("z", "f8"), ("c", "f4")])
    f = np.empty(1, dtype=[("vertex_indices", "O"), ("q", "i4")])
    f[0] = (np.array([0, 1, 2], dtype=np.int32), 7)
    elements = [plyfile.PlyElement.describe(v, "vertex"), plyfile.PlyElement.describe(f, "face")]
    for text, order in ((True, "="), (False, "<"), (False, ">")):
        path = tmp_path / f"theirs{text}{order}.ply"
        plyfile.PlyData(elements, text=text, byte_order=order, comments=["written before end_header", "end_header"],
                        obj_info=["end_header"]).write(str(path))
        m, theirs = o.read_mesh(path), plyfile.PlyData.read(str(path))
        assert np.array_equal(m.coords, [[0, 0, 0], [1, 0, 0], [0, 1, 0]])
        assert np.array_equal(m.triangles, [[0, 1, 2]])
        assert np.array_equal(np.asarray(m["c"]), [1.5, 2.5, 3.5])
        # Read as plyfile reads it (which writes this list element's scalars in the machine's order).
        assert np.array_equal(np.asarray(m.face_attributes["q"]), theirs["face"]["q"])
    ours = surface().with_vertex_column("end_header", np.arange(5.0))
    for ascii in (False, True):
        path = tmp_path / f"ours{ascii}.ply"
        o.write_mesh(path, ours, ascii=ascii)
        back = o.read_mesh(path)
        assert np.array_equal(back.coords, ours.coords) and np.array_equal(back.triangles, ours.triangles)
        assert np.array_equal(np.asarray(back["end_header"]), np.arange(5.0))
        assert plyfile.PlyData.read(str(path))["vertex"]["end_header"].tolist() == [0, 1, 2, 3, 4]


def test_ply_writer_refuses_two_columns_of_one_property_name(tmp_path):
    # Both would be written as the property a_b, which a reader takes for one column.
    path = tmp_path / "m.ply"
    o.write_mesh(path, surface())
    before = path.read_bytes()
    m = surface().with_vertex_column("a b", np.zeros(5)).with_vertex_column("a_b", np.ones(5))
    with pytest.raises(o.InvalidInput, match=r'^invalid mesh file: columns "a b" and "a_b" share the PLY '
                                               r'property name "a_b"$'):
        o.write_mesh(path, m)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.ply"]


@pytest.mark.parametrize("ext,kw", [("obj", {}), ("off", {}), ("stl", {"binary": True}), ("stl", {"binary": False}),
                                    ("ply", {"binary": True}), ("ply", {"binary": False}),
                                    ("msh", {"file_format": "gmsh22", "binary": False}),
                                    ("msh", {"file_format": "gmsh", "binary": False}),
                                    ("msh", {"file_format": "gmsh", "binary": True})])
def test_files_meshio_writes_read_back_equal(tmp_path, ext, kw):
    rng = np.random.default_rng(3)
    points = rng.normal(size=(20, 3)) * 100
    tri = rng.integers(0, 20, size=(30, 3))
    path = tmp_path / f"m.{ext}"
    meshio.write(path, meshio.Mesh(points, [("triangle", tri)]), **kw)
    m = o.read_mesh(path)
    expected = points.astype(np.float32).astype(float) if ext == "stl" else points
    assert np.array_equal(corners(m.coords, m.triangles), corners(expected, tri))
    if ext != "stl":
        assert np.array_equal(m.triangles, tri)


@pytest.mark.parametrize("ext", ["obj", "stl", "ply", "off"])
def test_files_trimesh_writes_read_back_equal(tmp_path, ext):
    box = trimesh.creation.icosphere(subdivisions=2)
    path = tmp_path / f"t.{ext}"
    box.export(path)
    m = o.read_mesh(path)
    # trimesh stores binary STL and PLY positions as 32-bit floats.
    expected = box.vertices.astype(np.float32).astype(float) if ext in ("stl", "ply") else box.vertices
    # Text writers may round; ours reads their digits exactly as written.
    if ext in ("obj", "off"):
        assert np.allclose(corners(m.coords, m.triangles), corners(expected, box.faces), rtol=0, atol=1e-7)
    else:
        assert np.array_equal(corners(m.coords, m.triangles), corners(expected, box.faces))
    assert len(m.triangles) == len(box.faces)


@pytest.fixture
def gmsh_api():
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize(readConfigFiles=False, interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    yield gmsh
    gmsh.finalize()


@pytest.mark.parametrize("ascii", [True, False])
def test_gmsh_opens_our_msh(tmp_path, gmsh_api, ascii):
    gmsh = gmsh_api
    m = surface().with_face_column("physical", np.array(["top", "base", "top", "base"]))
    path = tmp_path / "s.msh"
    o.write_mesh(path, m, ascii=ascii)
    gmsh.open(str(path))
    tags, xyz, _ = gmsh.model.mesh.getNodes()
    assert np.array_equal(xyz.reshape(-1, 3)[np.argsort(tags)], np.asarray(m.coords))
    types, etags, enodes = gmsh.model.mesh.getElements(2)
    assert list(types) == [2]
    order = np.argsort(etags[0])
    assert np.array_equal(enodes[0].reshape(-1, 3)[order] - 1, m.triangles)
    names = {gmsh.model.getPhysicalName(d, t) for d, t in gmsh.model.getPhysicalGroups()}
    assert names == {"top", "base"}
    views = {gmsh.option.getString(f"View[{gmsh.view.getIndex(t)}].Name"): t for t in gmsh.view.getTags()}
    assert set(views) == {"au", "q"}
    kind, rows, data, _, _ = gmsh.view.getModelData(views["au"], 0)
    assert kind == "NodeData"
    assert dict(zip(np.asarray(rows).tolist(), np.concatenate(data).tolist())) == {1: 1.0, 3: 2.5, 4: 3.0, 5: 4.0}


def build_gmsh_square(gmsh, quads, order):
    gmsh.model.add("sq")
    gmsh.model.occ.addRectangle(0, 0, 0, 2, 1)
    gmsh.model.occ.synchronize()
    gmsh.model.addPhysicalGroup(2, [1], 11, name="plate")
    gmsh.option.setNumber("Mesh.MeshSizeMax", 0.4)
    if quads:
        gmsh.model.mesh.setRecombine(2, 1)
    gmsh.model.mesh.generate(2)
    if order == 2:
        gmsh.model.mesh.setOrder(2)


@pytest.mark.parametrize("version", ["2.2", "4.1"])
@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("quads,order", [(True, 1), (False, 2)])
def test_gmsh_written_fixtures(tmp_path, gmsh_api, version, binary, quads, order):
    gmsh = gmsh_api
    build_gmsh_square(gmsh, quads, order)
    gmsh.option.setNumber("Mesh.MshFileVersion", float(version))
    gmsh.option.setNumber("Mesh.Binary", int(binary))
    path = tmp_path / "g.msh"
    gmsh.write(str(path))
    if version == "2.2" and binary:
        with pytest.raises(o.InvalidInput, match=r"^invalid mesh file: MSH: version 2.2 binary is not read$"):
            o.read_mesh(path)
        return
    tags, xyz, _ = gmsh.model.mesh.getNodes()
    position = dict(zip(tags.tolist(), xyz.reshape(-1, 3)))
    expected = []
    for etype, _, nodes in zip(*gmsh.model.mesh.getElements(2)):
        n = gmsh.model.mesh.getElementProperties(etype)[3]
        for e in nodes.reshape(-1, n):
            if etype in (3, 10, 16):
                expected += [(e[0], e[1], e[2]), (e[0], e[2], e[3])]
            elif etype in (2, 9):
                expected.append((e[0], e[1], e[2]))
    m = o.read_mesh(path)
    want = np.array([[position[t] for t in tri] for tri in expected]).reshape(-1, 9)
    got = corners(m.coords, m.triangles).reshape(-1, 9)
    # Blocks may come in another order than the API lists them; each triangle keeps its corner order.
    got, want = got[np.lexsort(np.round(got, 9).T)], want[np.lexsort(np.round(want, 9).T)]
    if binary:
        assert np.array_equal(got, want)
    else:
        # gmsh prints 16 significant digits, one short of what every double needs to come back exactly.
        assert np.allclose(got, want, rtol=1e-15, atol=1e-15)
    assert set(np.asarray(m["physical"]).tolist()) == {"plate"}


def test_ascii_stl_must_end_with_endsolid(tmp_path):
    box = trimesh.creation.box()
    written = {"trimesh": trimesh.exchange.stl.export_stl_ascii(box).encode()}
    meshio.write(tmp_path / "m.stl", meshio.Mesh(box.vertices, [("triangle", box.faces)]), binary=False)
    written["meshio"] = (tmp_path / "m.stl").read_bytes()
    o.write_mesh(tmp_path / "o.stl", o.Mesh(box.vertices, box.faces), ascii=True)
    written["ours"] = (tmp_path / "o.stl").read_bytes()
    path = tmp_path / "x.stl"
    for name, data in written.items():
        last = data.rindex(b"endsolid")
        # A trailing name, blank lines, other line ends and NUL or DOS end-of-file padding are
        # allowed after it.
        for whole in [data, data[:last] + b"endsolid part 7", data + b"\n \n\t\n",
                      data.replace(b"\n", b"\r\n"), data.replace(b"\n", b"\r"), data + b"\x1a",
                      data + b"\0" * 300, data + b"\r\n\x1a\0\0"]:
            path.write_bytes(whole)
            assert len(o.read_mesh(path).triangles) == 12, name
        # Cut between facets, inside one, or inside the endsolid keyword.
        ends = [k + 1 for k in range(last) if data[k:k + 1] == b"\n"]
        for n in ends + [last - 20, last + 3, last + 7]:
            path.write_bytes(data[:n])
            with pytest.raises(o.InvalidInput, match="^invalid mesh file: ASCII STL ends before endsolid$"):
                o.read_mesh(path)
        # Anything else after it is named for what it is.
        for tail in [b"# exported by a tool\n", b"\x1aPADDING", b"\nvertex 0 0 0\n"]:
            path.write_bytes(data + tail)
            with pytest.raises(o.InvalidInput, match="^invalid mesh file: data after endsolid$"):
                o.read_mesh(path)
    for bad in [b"solid x\nendsolidx\n", b"solid a\nendsolid a\nsolid b\nfacet normal 0 0 1\n"]:
        path.write_bytes(bad)
        with pytest.raises(o.InvalidInput, match="ends before endsolid"):
            o.read_mesh(path)


def test_length_mismatch_names_the_mesh_count_first(tmp_path):
    # Two vertex elements: the later one's column covers only its own rows.
    path = tmp_path / "two.ply"
    xyz = "property float x\nproperty float y\nproperty float z\n"
    path.write_text(f"ply\nformat ascii 1.0\nelement vertex 2\n{xyz}element vertex 1\n{xyz}property float q\n"
                    "end_header\n0 0 0\n1 0 0\n0 1 0 5\n")
    with pytest.raises(o.InvalidInput, match="^expected 3 rows, found 1$"):
        o.read_mesh(path)


def test_binary_ply_reads_from_a_pipe_as_from_a_file(tmp_path):
    import os
    import threading
    v = np.arange(12.0).reshape(4, 3)
    f = np.array([[0, 1, 2], [0, 2, 3]], np.int32)

    def ply(vertices, faces):
        head = (f"ply\nformat binary_little_endian 1.0\nelement vertex {len(vertices)}\nproperty double x\n"
                f"property double y\nproperty double z\nelement face {len(faces)}\n"
                "property list uchar int vertex_indices\nend_header\n").encode()
        rows = b"".join(b"\x03" + r.astype("<i4").tobytes() for r in faces)
        return head + vertices.astype("<f8").tobytes() + rows

    def through_pipe(data):
        fifo = tmp_path / "pipe.ply"
        if fifo.exists():
            fifo.unlink()
        os.mkfifo(fifo)
        writer = threading.Thread(target=fifo.write_bytes, args=(data,))
        writer.start()
        try:
            return o.read_mesh(fifo)
        finally:
            writer.join()

    back = through_pipe(ply(v, f))
    np.testing.assert_array_equal(back.coords, v)
    np.testing.assert_array_equal(back.triangles, f)
    # No vertices: the faces' first index is the error, not the pipe's lack of places.
    with pytest.raises(o.InvalidInput, match="triangle index outside the vertices"):
        through_pipe(ply(np.empty((0, 3)), f))
