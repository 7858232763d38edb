"""Writes the seed corpora of the mesh-reader fuzz targets: small files from our writers and meshio, and
hand-written ones for the forms no writer makes (2.x MSH, quads, OBJ groups and negative indices).

Run after `./dev build`: `.venv/bin/python fuzz/make_mesh_seeds.py`. Each seed is named by a hash of its
bytes, so a run adds nothing twice.
"""
import hashlib
import pathlib
import tempfile

import meshio
import numpy as np

import orvanta as o

root = pathlib.Path(__file__).resolve().parent / "corpus"
scratch = pathlib.Path(tempfile.mkdtemp())


def write(fmt, data):
    folder = root / f"mesh_{fmt}"
    folder.mkdir(parents=True, exist_ok=True)
    assert len(data) < 16384, (fmt, len(data))
    (folder / hashlib.sha256(data).hexdigest()[:16]).write_bytes(data)


v = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0.5, 0.5, 1]], float)
f = np.array([[0, 1, 2], [0, 2, 3], [0, 1, 4], [1, 2, 4]])
mesh = (o.Mesh(v, f).with_vertex_column("au", np.array([1.0, np.nan, 2, 3, 4]))
        .with_face_column("physical", np.array(["a", "b", "a", "c"])).with_face_column("q", np.arange(4.0)))
for fmt in ("obj", "stl", "off", "ply", "msh"):
    for ascii in (False, True):
        path = scratch / f"m.{fmt}"
        o.write_mesh(path, mesh, ascii=ascii)
        write(fmt, path.read_bytes())
    path = scratch / f"meshio.{fmt}"
    meshio.write(path, meshio.Mesh(v, [("triangle", f)]))
    write(fmt, path.read_bytes())

write("obj", b"v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\ng left wall\nf 1/1/1 2//2 3 4\ng\nf -4 -3 -1\n")
write("off", b"COFF\n# c\n4 2 0\n0 0 0 1 1 1 1\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n3 0 1 2 9 9 9\n")
write("ply", b"ply\nformat binary_big_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
             b"property float z\nelement face 1\nproperty list uchar int vertex_index\nend_header\n"
             + np.array([0, 0, 0, 1, 0, 0, 0, 1, 0], ">f4").tobytes() + b"\x03" + np.array([0, 1, 2], ">i4").tobytes())
write("msh", b"$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n1\n2 5 \"top\"\n$EndPhysicalNames\n"
             b"$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 1 1 0\n4 0 1 0\n$EndNodes\n$Elements\n2\n1 3 2 5 1 1 2 3 4\n"
             b"2 1 0 1 2\n$EndElements\n$ElementData\n1\n\"v\"\n1\n0\n3\n0\n2\n1\n1 1.5 2\n$EndElementData\n")


def le(fmt, *values):
    return np.array(values, dtype=f"<{fmt}").tobytes()


# Binary 4.1 blocks of every kind the reader takes at once: scattered and parametric nodes, triangles on
# a physical group, a quadrangle, a dropped line, a 6-node triangle, and data after a second $Elements.
write("msh", b"$MeshFormat\n4.1 1 8\n" + le("i4", 1) + b"\n$EndMeshFormat\n$Entities\n" + le("u8", 0, 0, 1, 0)
      + le("i4", 1) + le("f8", 0, 0, 0, 1, 1, 0) + le("u8", 1) + le("i4", -7) + le("u8", 0) + b"\n$EndEntities\n"
      + b"$Nodes\n" + le("u8", 2, 6, 1, 10**12) + le("i4", 2, 1, 0) + le("u8", 4, 1, 2, 3, 4)
      + le("f8", 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0) + le("i4", 2, 1, 1) + le("u8", 2, 10**12, 6)
      + le("f8", 2, 0, 0, .1, .2, 2, 1, 0, .3, .4) + b"\n$EndNodes\n$Elements\n" + le("u8", 4, 6, 1, 60)
      + le("i4", 2, 1, 2) + le("u8", 2, 1, 1, 2, 3, 2, 1, 3, 4) + le("i4", 2, 1, 3) + le("u8", 1, 3, 1, 2, 10**12, 6)
      + le("i4", 1, 1, 1) + le("u8", 1, 4, 6, 2) + le("i4", 2, 1, 9) + le("u8", 1, 60, 1, 2, 3, 4, 6, 10**12)
      + b"\n$EndElements\n$Elements\n" + le("u8", 1, 1, 61, 61) + le("i4", 2, 1, 2) + le("u8", 1, 61, 4, 3, 2)
      + b"\n$EndElements\n$ElementData\n1\n\"q\"\n0\n3\n0\n1\n2\n" + le("i4", 1) + le("f8", 1.5) + le("i4", 61)
      + le("f8", 2.5) + b"\n$EndElementData\n")
