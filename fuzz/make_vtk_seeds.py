"""Writes the seed corpus of the VTK reader's fuzz target: small files from vtk's writers in every
encoding and from orvanta's writer, each prefixed with the byte that names its kind.

Run from a venv holding the test dependencies: `.venv/bin/python fuzz/make_vtk_seeds.py`.
"""
import hashlib
import pathlib
import tempfile

import numpy as np
import vtk
from vtk.util.numpy_support import numpy_to_vtk

import orvanta as o

root = pathlib.Path(__file__).resolve().parent / "corpus" / "vtk"
scratch = pathlib.Path(tempfile.mkdtemp())
KINDS = {"vtp": 0, "vtu": 1, "vti": 2, "vtr": 3, "vts": 4}


def seed(path):
    data = bytes([KINDS[path.suffix[1:]]]) + path.read_bytes()
    assert len(data) < 16384, (path, len(data))
    root.mkdir(parents=True, exist_ok=True)
    (root / hashlib.sha256(data).hexdigest()[:16]).write_bytes(data)


def cell_array(attrs, name, values):
    a = vtk.vtkDoubleArray()
    a.SetName(name)
    for v in values:
        a.InsertNextValue(v)
    attrs.AddArray(a)


def datasets():
    pd = vtk.vtkPolyData()
    pd.SetPoints(vtk.vtkPoints())
    pd.GetPoints().SetData(numpy_to_vtk(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], float), deep=True))
    polys, lines = vtk.vtkCellArray(), vtk.vtkCellArray()
    polys.InsertNextCell(4, [0, 1, 3, 2])
    lines.InsertNextCell(2, [0, 3])
    pd.SetPolys(polys)
    pd.SetLines(lines)
    cell_array(pd.GetCellData(), "c", [1, 2])
    yield "vtp", vtk.vtkXMLPolyDataWriter, pd
    ug = vtk.vtkUnstructuredGrid()
    ug.SetPoints(vtk.vtkPoints())
    ids = [ug.GetPoints().InsertNextPoint(i, j, k) for k in range(2) for j in range(2) for i in range(2)]
    ug.InsertNextCell(vtk.VTK_VOXEL, 8, ids)
    cell_array(ug.GetCellData(), "g", [1])
    yield "vtu", vtk.vtkXMLUnstructuredGridWriter, ug
    img = vtk.vtkImageData()
    img.SetExtent(0, 2, 0, 1, 0, 1)
    img.SetDirectionMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1)
    cell_array(img.GetCellData(), "g", [1, 2])
    ghosts = vtk.vtkUnsignedCharArray()
    ghosts.SetName("vtkGhostType")
    ghosts.InsertNextValue(0)
    ghosts.InsertNextValue(32)
    img.GetCellData().AddArray(ghosts)
    yield "vti", vtk.vtkXMLImageDataWriter, img
    rg = vtk.vtkRectilinearGrid()
    rg.SetDimensions(3, 2, 1)
    rg.SetXCoordinates(numpy_to_vtk(np.array([0.0, 1.0, 3.0]), deep=True))
    rg.SetYCoordinates(numpy_to_vtk(np.array([0.0, 1.0]), deep=True))
    rg.SetZCoordinates(numpy_to_vtk(np.array([0.0]), deep=True))
    cell_array(rg.GetCellData(), "g", [1, 2])
    yield "vtr", vtk.vtkXMLRectilinearGridWriter, rg
    sg = vtk.vtkStructuredGrid()
    sg.SetDimensions(2, 2, 1)
    sg.SetPoints(vtk.vtkPoints())
    for j in range(2):
        for i in range(2):
            sg.GetPoints().InsertNextPoint(i, j, 0)
    yield "vts", vtk.vtkXMLStructuredGridWriter, sg


for kind, cls, data in datasets():
    for mode in ("ascii", "binary", "appended"):
        for compress in (False, True):
            for encode in (False, True):
                w = cls()
                path = scratch / f"s.{kind}"
                w.SetFileName(str(path))
                w.SetInputData(data)
                getattr(w, f"SetDataModeTo{mode.capitalize()}")()
                w.SetEncodeAppendedData(encode)
                (w.SetCompressorTypeToZLib if compress else w.SetCompressorTypeToNone)()
                (w.SetHeaderTypeToUInt64 if encode else w.SetHeaderTypeToUInt32)()
                if compress and mode == "binary":
                    w.SetByteOrderToBigEndian()
                w.Write()
                seed(path)

lines = o.Polylines([[[0, 0, 0], [1, 0, 0], [1, 1, 0]]], closed=[True])
for ascii in (False, True):
    for name, data in [("p.vtp", o.PointSet([[0.0, 0, 0], [1, 2, 3]], {"g": [1.5, 2.0]})), ("l.vtu", lines),
                       ("m.vti", o.BlockModel((0, 0, 0), (1, 1, 1), (4, 1, 1),
                                              index=np.array([0, 1, 3], dtype=np.uint64)).with_column("g", [1.0, 2, 3]))]:
        o.write_vtk(scratch / name, data, ascii=ascii)
        seed(scratch / name)
