"""DXF meshes: our drawings audited and read by ezdxf, and drawings ezdxf writes read back."""

import ezdxf
import numpy as np
import pytest

import orvanta as o


def pairs(path):
    lines = path.read_bytes().decode().split("\r\n")
    return [(int(lines[i]), lines[i + 1]) for i in range(0, len(lines) - 1, 2)]


def grid_mesh(n):
    """n triangles that share no vertex."""
    v = np.arange(9.0 * n).reshape(3 * n, 3)
    return o.Mesh(v, np.arange(3 * n).reshape(n, 3))


@pytest.mark.parametrize("mode", ["3dface", "polyface"])
def test_written_drawings_audit_cleanly_and_read_back(tmp_path, mode):
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 1.5]])
    m = o.Mesh(v, [[0, 1, 2], [1, 3, 2], [0, 2, 3], [3, 1, 0]]).with_face_column(
        "layer", np.array(["B", "A", "B", "Ü"], dtype=object))
    path = tmp_path / "m.dxf"
    o.write_mesh(path, m, dxf_entity=mode)
    doc = ezdxf.readfile(path)
    auditor = doc.audit()
    assert not auditor.errors and not auditor.fixes
    assert doc.dxfversion == "AC1015"
    msp = list(doc.modelspace())
    if mode == "3dface":
        assert [e.dxf.layer for e in msp] == ["B", "A", "B", "Ü"]
        for e, t in zip(msp, m.triangles):
            np.testing.assert_array_equal([e.dxf.vtx0, e.dxf.vtx1, e.dxf.vtx2, e.dxf.vtx3], v[[*t, t[2]]])
    else:
        assert [e.dxf.layer for e in msp] == ["B", "A", "Ü"]
        faces = [[tuple(p.dxf.location) for p in f] for f in msp[0].faces()]
        assert len(faces) == 2
        np.testing.assert_array_equal(np.array(faces[1])[:3], v[[0, 2, 3]])
    back = o.read_mesh(path)
    np.testing.assert_array_equal(back.coords[back.triangles], v[m.triangles] if mode == "3dface"
                                  else v[m.triangles[[0, 2, 1, 3]]])
    assert list(back["layer"]) == (["B", "A", "B", "Ü"] if mode == "3dface" else ["B", "B", "A", "Ü"])


def test_polyface_handles_and_splits(tmp_path):
    path = tmp_path / "one.dxf"
    o.write_mesh(path, grid_mesh(1), dxf_entity="polyface")
    p = pairs(path)
    seed = int(p[[k for k, (c, val) in enumerate(p) if val == "$HANDSEED"][0] + 1][1], 16)
    start = [k for k, (c, val) in enumerate(p) if c == 2 and val == "ENTITIES"][0]
    end = [k for k, (c, val) in enumerate(p) if k > start and val == "ENDSEC"][0]
    handles = [int(val, 16) for c, val in p[start:end] if c == 5]
    assert len(handles) == 6 and handles == list(range(handles[0], handles[0] + 6)) and seed == handles[0] + 6
    assert (71, "3") in p[start:end] and (72, "1") in p[start:end]

    big = tmp_path / "big.dxf"
    o.write_mesh(big, grid_mesh(11000), dxf_entity="polyface")
    p = pairs(big)
    heads = [k for k, pair in enumerate(p) if pair == (100, "AcDbPolyFaceMesh")]
    counts = [(int(dict(p[k:k + 10])[71]), int(dict(p[k:k + 10])[72])) for k in heads]
    assert counts == [(32766, 10922), (3 * 78, 78)]
    doc = ezdxf.readfile(big)
    assert not doc.audit().errors


def test_layer_names_with_line_breaks_are_refused(tmp_path):
    m = grid_mesh(1).with_face_column("layer", np.array(["a\nb"], dtype=object))
    with pytest.raises(o.InvalidInput, match="line break"):
        o.write_mesh(tmp_path / "x.dxf", m)
    assert not (tmp_path / "x.dxf").exists()


def test_drawings_written_by_ezdxf(tmp_path):
    doc = ezdxf.new("R2000")
    msp = doc.modelspace()
    msp.add_3dface([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], dxfattribs={"layer": "quad"})
    msp.add_3dface([(5, 5, 5), (6, 5, 5), (6, 6, 5), (6, 6, 5)], dxfattribs={"layer": "tri"})
    pf = msp.add_polyface(dxfattribs={"layer": "pf"})
    pf.append_face([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)])
    path = tmp_path / "ez.dxf"
    doc.saveas(path)
    m = o.read_mesh(path)
    assert list(m["layer"]) == ["quad", "quad", "tri", "pf", "pf"]
    np.testing.assert_array_equal(m.coords[m.triangles[:2]], [[[0, 0, 0], [1, 0, 0], [1, 1, 0]],
                                                                [[0, 0, 0], [1, 1, 0], [0, 1, 0]]])
    # The quad's corners are shared with the polyface's.
    assert len(m.coords) == 7

    # A MESH entity (ASCII only) comes after every other face.
    doc = ezdxf.new("R2000")
    mesh = doc.modelspace().add_mesh(dxfattribs={"layer": "cage"})
    with mesh.edit_data() as data:
        data.vertices = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
        data.faces = [[0, 1, 2, 3]]
    doc.modelspace().add_3dface([(9, 9, 9), (8, 9, 9), (8, 8, 9)])
    doc.saveas(tmp_path / "mesh.dxf")
    m = o.read_mesh(tmp_path / "mesh.dxf")
    assert list(m["layer"]) == ["0", "cage", "cage"]
    doc.saveas(tmp_path / "bin.dxf", fmt="bin")
    b = o.read_mesh(tmp_path / "bin.dxf")
    assert list(b["layer"]) == ["0"]
    np.testing.assert_array_equal(b.coords[b.triangles[0]], [[9, 9, 9], [8, 9, 9], [8, 8, 9]])


def face_record_drawing(records, positions=4):
    doc = ezdxf.new("R2000")
    doc.modelspace().add_3dface([(0, 0, 0), (1, 0, 0), (1, 1, 0)])
    lines = []
    for k in range(positions):
        lines += ["0", "VERTEX", "8", "L", "10", str(k), "20", "0", "30", "0", "70", "192"]
    for r in records:
        lines += ["0", "VERTEX", "8", "L", "10", "0", "20", "0", "30", "0", "70", "128"]
        for code, i in zip((71, 72, 73, 74), r):
            lines += [str(code), str(i)]
    body = "\n".join(["0", "POLYLINE", "8", "L", "66", "1", "70", "64", *lines, "0", "SEQEND"])
    return ("0\nSECTION\n2\nENTITIES\n" + body + "\n0\nENDSEC\n0\nEOF\n").encode()


@pytest.mark.parametrize("records, triangles", [([(1, -2, 3)], 1), ([(1, 2, 3, 1)], 1), ([(1, 1, 2)], 0),
                                                ([(1, 2, 3, 4)], 2)])
def test_polyface_face_records(tmp_path, records, triangles):
    path = tmp_path / "f.dxf"
    path.write_bytes(face_record_drawing(records))
    assert len(o.read_mesh(path).triangles) == triangles


def test_polyface_index_beyond_the_vertices(tmp_path):
    path = tmp_path / "f.dxf"
    path.write_bytes(face_record_drawing([(1, 2, 5)]))
    with pytest.raises(o.InvalidInput, match="^invalid mesh file: polyface face index out of range$"):
        o.read_mesh(path)


@pytest.mark.parametrize("faces, ok", [(["4", "0", "1", "2", "3"], True), (["3", "0", "1", "4"], False),
                                       (["5", "0", "1", "2"], False)])
def test_mesh_entity_face_lists(tmp_path, faces, ok):
    verts = []
    for x, y in [(0, 0), (1, 0), (1, 1), (0, 1)]:
        verts += ["10", str(x), "20", str(y), "30", "0"]
    ent = ["0", "MESH", "8", "M", "100", "AcDbSubDMesh", "71", "2", "92", "4", *verts, "93", str(len(faces))]
    for f in faces:
        ent += ["90", f]
    path = tmp_path / "mesh.dxf"
    path.write_text("\n".join(["0", "SECTION", "2", "ENTITIES", *ent, "0", "ENDSEC", "0", "EOF", ""]))
    if ok:
        assert o.read_mesh(path).triangles.tolist() == [[0, 1, 2], [0, 2, 3]]
    else:
        with pytest.raises(o.InvalidInput, match="^invalid mesh file: malformed MESH entity$"):
            o.read_mesh(path)


def test_code_page_of_older_drawings(tmp_path):
    text = ("0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1015\n9\n$DWGCODEPAGE\n3\nANSI_1252\n0\nENDSEC\n"
            "0\nSECTION\n2\nENTITIES\n0\n3DFACE\n8\nS\xe9\n10\n0\n20\n0\n30\n0\n11\n1\n21\n0\n31\n0\n12\n0\n22\n1\n32\n0\n"
            "13\n0\n23\n1\n33\n0\n0\nENDSEC\n0\nEOF\n")
    path = tmp_path / "cp.dxf"
    path.write_bytes(text.encode("latin-1"))
    assert list(o.read_mesh(path)["layer"]) == ["Sé"]
    path.write_bytes(text.replace("AC1015", "AC1024").encode("utf-8"))
    assert list(o.read_mesh(path)["layer"]) == ["Sé"]


@pytest.mark.parametrize("mode", ["3dface", "polyface"])
def test_layer_names_beyond_the_code_page_read_back(tmp_path, mode):
    names = ["α→β", "😀 x", "€"]
    m = grid_mesh(3).with_face_column("layer", np.array(names, dtype=object))
    path = tmp_path / "u.dxf"
    o.write_mesh(path, m, dxf_entity=mode)
    assert list(o.read_mesh(path)["layer"]) == names


def test_unpaired_surrogate_escapes_read_as_replacement(tmp_path):
    def drawing(layer):
        return ("0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1015\n9\n$DWGCODEPAGE\n3\nANSI_1252\n0\nENDSEC\n"
                "0\nSECTION\n2\nENTITIES\n0\n3DFACE\n8\n" + layer + "\n10\n0\n20\n0\n30\n0\n11\n1\n21\n0\n31\n0\n"
                "12\n0\n22\n1\n32\n0\n13\n0\n23\n1\n33\n0\n0\nENDSEC\n0\nEOF\n")
    path = tmp_path / "s.dxf"
    for layer, read in [("\\U+D83D\\U+DE00", "😀"), ("a\\U+D83Db", "a\ufffdb"), ("\\U+DE00\\U+D83D", "\ufffd\ufffd"),
                        ("\\U+D83D\\U+0041", "\ufffdA"), ("\\U+00e9\\U+12", "é\\U+12")]:
        path.write_bytes(drawing(layer).encode("ascii"))
        assert list(o.read_mesh(path)["layer"]) == [read], layer


def ezdxf_drawing(tmp_path):
    """An R2000 drawing from ezdxf: two 3DFACEs and a polyface, so a cut can fall between faces."""
    doc = ezdxf.new("R2000")
    msp = doc.modelspace()
    msp.add_3dface([(0, 0, 0), (1, 0, 0), (1, 1, 0)], dxfattribs={"layer": "a"})
    msp.add_3dface([(5, 5, 5), (6, 5, 5), (6, 6, 5)], dxfattribs={"layer": "b"})
    pf = msp.add_polyface(dxfattribs={"layer": "pf"})
    pf.append_face([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)])
    path = tmp_path / "ez.dxf"
    doc.saveas(path)
    return doc, path


@pytest.mark.parametrize("content, message", [
    (b"", "it does not begin with 0 SECTION"),
    (b"hello\n", "line 1 is not a group code"),
    (bytes(np.random.default_rng(5).integers(0, 256, 4000, dtype=np.uint8)), "is not a group code"),
    (b"  0\nLINE\n  0\nEOF\n", "it does not begin with 0 SECTION"),
    (b"999\nnote\n0\nSECTION\n2\nENTITIES\n0\nENDSEC\n", "DXF drawing does not end: no 0 EOF"),
    (b"0\nSECTION\n2\nHEADER\n0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\nEOF\n",
     "DXF section HEADER does not end: no 0 ENDSEC"),
    (b"0\nSECTION\n2\nENTITIES\n0\nEOF\n", "DXF section ENTITIES does not end: no 0 ENDSEC"),
])
def test_foreign_and_unfinished_content_is_refused(tmp_path, content, message):
    path = tmp_path / "x.dxf"
    path.write_bytes(content)
    with pytest.raises(o.InvalidInput, match="^invalid mesh file: .*" + message):
        o.read_mesh(path)


def test_ezdxf_drawings_in_other_encodings_or_line_ends_are_refused(tmp_path):
    _, path = ezdxf_drawing(tmp_path)
    text = path.read_bytes().decode()
    for name, content in [("utf16", text.encode("utf-16")), ("utf16le", text.encode("utf-16-le")),
                          ("cr", text.replace("\n", "\r").encode())]:
        bad = tmp_path / f"{name}.dxf"
        bad.write_bytes(content)
        with pytest.raises(o.InvalidInput, match="^invalid mesh file: not a DXF drawing"):
            o.read_mesh(bad)


def test_cut_drawings_are_refused(tmp_path):
    _, path = ezdxf_drawing(tmp_path)
    data = path.read_bytes()
    assert len(o.read_mesh(path).triangles) == 4
    entities = data.index(b"ENTITIES")
    endsec = data.index(b"ENDSEC", entities)
    cut = tmp_path / "cut.dxf"
    # Cuts at every line end from the ENTITIES section on, at some before it, and inside lines of it.
    ends = [k + 1 for k in range(len(data) - 1) if data[k:k + 1] == b"\n"]
    cuts = {n for k, n in enumerate(ends) if n > entities or k % 10 == 0} | set(range(entities, endsec, 7))
    for n in sorted(cuts):
        cut.write_bytes(data[:n])
        with pytest.raises(o.InvalidInput, match="does not begin|does not end|not a group code"):
            o.read_mesh(cut)
    # Trailing bytes after EOF are no part of the drawing.
    cut.write_bytes(data + b"\n\n")
    assert len(o.read_mesh(cut).triangles) == 4


def test_cut_binary_drawings_are_refused(tmp_path):
    doc, _ = ezdxf_drawing(tmp_path)
    path = tmp_path / "bin.dxf"
    doc.saveas(path, fmt="bin")
    data = path.read_bytes()
    assert len(o.read_mesh(path).triangles) == 4
    start = data.index(b"ENTITIES")
    cut = tmp_path / "cut.dxf"
    for n in [*range(start, data.index(b"ENDSEC", start), 3), *range(len(data) - 40, len(data))]:
        cut.write_bytes(data[:n])
        with pytest.raises(o.InvalidInput, match="does not end|truncated"):
            o.read_mesh(cut)


@pytest.mark.parametrize("mode", ["3dface", "polyface"])
def test_layer_names_keep_their_blanks(tmp_path, mode):
    names = ["top ", " lead", " both  ", "top"]
    m = grid_mesh(4).with_face_column("layer", np.array(names, dtype=object))
    path = tmp_path / "b.dxf"
    o.write_mesh(path, m, dxf_entity=mode)
    assert list(o.read_mesh(path)["layer"]) == names
    assert [e.dxf.layer for e in ezdxf.readfile(path).modelspace()] == names

    doc = ezdxf.new("R2000")
    for k, name in enumerate(names):
        doc.modelspace().add_3dface([(k, 0, 0), (k, 1, 0), (k, 1, 1)], dxfattribs={"layer": name})
    doc.saveas(path)
    assert list(o.read_mesh(path)["layer"]) == names


def test_mesh_entity_values_are_trimmed(tmp_path):
    doc = ezdxf.new("R2018")
    mesh = doc.modelspace().add_mesh(dxfattribs={"layer": "x"})
    with mesh.edit_data() as data:
        data.vertices = [(0, 0, 0), (1, 0, 0), (1, 1, 0)]
        data.faces = [[0, 1, 2]]
    path = tmp_path / "m.dxf"
    doc.saveas(path)
    lines = path.read_text(encoding="utf-8").split("\n")
    start = lines.index("MESH")
    at = start + lines[start:].index("  8") + 1
    assert lines[at] == "x"
    lines[at] = "\u00a0 cage\t\u3000"
    at = start + lines[start:].index(" 92") + 1
    lines[at] = "  " + lines[at] + " "
    path.write_text("\n".join(lines), encoding="utf-8")
    m = o.read_mesh(path)
    assert list(m["layer"]) == ["cage"] and m.triangles.tolist() == [[0, 1, 2]]


def test_polyface_triangles_that_repeat_a_vertex_keep_their_count(tmp_path):
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 1.0]])
    tri = np.array([[0, 1, 2], [0, 0, 1], [1, 3, 2], [2, 3, 3], [3, 2, 1], [1, 1, 1]])
    m = o.Mesh(v, tri).with_face_column("layer", np.array(["A", "A", "A", "A", "B", "B"], dtype=object))
    path = tmp_path / "p.dxf"
    o.write_mesh(path, m, dxf_entity="polyface")
    doc = ezdxf.readfile(path)
    assert not doc.audit().errors
    msp = list(doc.modelspace())
    # No empty polyface is left after a layer's last triangle.
    assert [e.dxftype() for e in msp] == ["POLYLINE", "3DFACE"] * 3
    assert sum(len(list(e.faces())) if e.dxftype() == "POLYLINE" else 1 for e in msp) == len(tri)
    back = o.read_mesh(path)
    np.testing.assert_array_equal(back.coords[back.triangles], v[tri])
    assert list(back["layer"]) == ["A", "A", "A", "A", "B", "B"]
