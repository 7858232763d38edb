"""Checks that a build writes the same VTK files, and reads VTK files to the same containers, as another.

`write DIR` writes a set of files covering every container, both encodings and the column kinds
(float32, integers, booleans, nulls, several components read back, masked and rotated block models),
plus files from vtk's own writer (raw, zlib, base64) where vtk is installed, and a digest of what every
file reads as. `compare DIR` does the same in a fresh folder and reports every file or reading that
differs from DIR's. Run `write` with the reference build, then `compare` with the build under test, on
1 and on 8 cores (taskset -c 0, taskset -c 0-7):

    /work/main/.venv/bin/python bench/vtk_same_output.py write /tmp/vtk-ref
    taskset -c 0 .venv/bin/python bench/vtk_same_output.py compare /tmp/vtk-ref
"""
import hashlib
import os
import pickle
import sys
import tempfile

import numpy as np

import orvanta as o


def containers():
    rng = np.random.default_rng(7)
    n = 2000
    v = rng.normal(size=(n, 3))
    t = rng.integers(0, n, size=(3 * n, 3))
    t = t[(t[:, 0] != t[:, 1]) & (t[:, 1] != t[:, 2]) & (t[:, 0] != t[:, 2])]
    grade = rng.normal(size=len(t))
    grade[::7] = np.nan
    mesh = (o.Mesh(v, t).with_face_column("grade", grade)
            .with_face_column("f32", rng.normal(size=len(t)).astype(np.float32))
            .with_vertex_column("k", rng.integers(-5, 5, size=n))
            .with_vertex_column("a&b<\"'>", rng.normal(size=n)))
    points = o.PointSet(v, {"x": rng.normal(size=n), "flag": rng.integers(0, 2, size=n).astype(bool),
                            "vtkGhostType": rng.integers(-3, 300, size=n).astype(float)})
    lines = o.Polylines([v[:5], v[5:9], v[9:30]], closed=[True, False, False], attributes={"id": [1.0, 2.0, 3.0]})
    model = o.BlockModel((1.0, 2.0, 3.0), (2.0, 3.0, 4.0), (6, 5, 4), rotation=(30.0, 0.0, 0.0),
                         attributes={"au": rng.normal(size=120), "cls": rng.integers(0, 3, size=120)})
    masked = o.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (4, 4, 4), index=np.arange(0, 64, 3, dtype=np.uint64),
                          attributes={"au": rng.normal(size=22).astype(np.float32)})
    return {"mesh": mesh, "points": points, "lines": lines, "model": model, "masked": masked}


def write_ours(folder, failures):
    written = []
    for name, data in containers().items():
        kinds = ["vtu"] + (["vtp"] if name in ("mesh", "points", "lines") else []) + (["vti"] if name in ("model", "masked") else [])
        for kind in kinds:
            for ascii in (False, True):
                path = os.path.join(folder, f"{name}_{'ascii' if ascii else 'raw'}.{kind}")
                try:
                    o.write_vtk(path, data, ascii=ascii)
                    written.append(path)
                except Exception as e:  # noqa: BLE001 - a refusal must stay the same refusal
                    failures[os.path.basename(path)] = f"{type(e).__name__}: {e}"
    return written


def write_vtk_peer(folder):
    try:
        import vtk
    except ImportError:
        return []
    written = []
    src = vtk.vtkSphereSource()
    src.SetThetaResolution(40)
    src.SetPhiResolution(30)
    src.Update()
    poly = src.GetOutput()
    arr = vtk.vtkFloatArray()
    arr.SetName("w")
    arr.SetNumberOfComponents(3)
    for i in range(poly.GetNumberOfPoints()):
        arr.InsertNextTuple3(i, -i, 0.5 * i)
    poly.GetPointData().AddArray(arr)
    grid = vtk.vtkUnstructuredGrid()
    grid.SetPoints(poly.GetPoints())
    grid.SetCells(vtk.VTK_TRIANGLE, poly.GetPolys())
    grid.GetPointData().AddArray(arr)
    for data, kind, writer in ((poly, "vtp", vtk.vtkXMLPolyDataWriter), (grid, "vtu", vtk.vtkXMLUnstructuredGridWriter)):
        for mode in ("raw", "zlib", "base64", "binary"):
            path = os.path.join(folder, f"peer_{mode}.{kind}")
            w = writer()
            w.SetFileName(path)
            w.SetInputData(data)
            if mode == "binary":
                w.SetDataModeToBinary()
            else:
                w.SetDataModeToAppended()
                w.SetEncodeAppendedData(mode == "base64")
            if mode == "zlib":
                w.SetCompressorTypeToZLib()
                w.SetBlockSize(4096)
            else:
                w.SetCompressorTypeToNone()
            w.Write()
            written.append(path)
    return written


def digest(value):
    """What a read gives, as comparable plain data."""
    out = {"type": type(value).__name__}
    for attr in ("vertices", "triangles", "coords", "parts", "closed"):
        if hasattr(value, attr):
            try:
                out[attr] = np.asarray(getattr(value, attr)).tobytes() if not callable(getattr(value, attr)) else None
            except Exception as e:  # noqa: BLE001
                out[attr] = repr(e)
    for attr in ("face_attributes", "vertex_attributes", "attributes"):
        if hasattr(value, attr):
            t = getattr(value, attr)
            t = t() if callable(t) else t
            try:
                import pyarrow as pa
                tab = pa.table(t) if not isinstance(t, pa.Table) else t
                out[attr] = [(f.name, str(f.type), f.nullable, tab.column(f.name).to_pylist()) for f in tab.schema]
            except Exception as e:  # noqa: BLE001
                out[attr] = repr(e)
    for attr in ("grid", "origin", "size", "count", "rotation", "index"):
        if hasattr(value, attr):
            try:
                a = getattr(value, attr)
                out[attr] = repr(a() if callable(a) else a)
            except Exception as e:  # noqa: BLE001
                out[attr] = repr(e)
    return out


def readings(paths):
    out = {}
    for path in paths:
        for point_data in (False, True):
            key = (os.path.basename(path), point_data)
            try:
                out[key] = digest(o.read_vtk(path, point_data=point_data))
            except Exception as e:  # noqa: BLE001
                out[key] = f"{type(e).__name__}: {e}"
    return out


def produce(folder):
    files = {}
    paths = write_ours(folder, files)
    peer = write_vtk_peer(folder)
    files.update({os.path.basename(p): hashlib.sha256(open(p, "rb").read()).hexdigest() for p in paths})
    return files, readings(paths + peer)


def main():
    mode, ref = sys.argv[1], sys.argv[2]
    if mode == "write":
        os.makedirs(ref, exist_ok=True)
        files, reads = produce(ref)
        with open(os.path.join(ref, "digest.pickle"), "wb") as f:
            pickle.dump((files, reads), f)
        print(f"{len(files)} files and {len(reads)} readings kept in {ref}")
        return
    with open(os.path.join(ref, "digest.pickle"), "rb") as f:
        ref_files, ref_reads = pickle.load(f)
    with tempfile.TemporaryDirectory() as tmp:
        files, reads = produce(tmp)
    bad = [k for k in ref_files if files.get(k) != ref_files[k]]
    bad += [k for k in ref_reads if reads.get(k) != ref_reads[k]]
    print(f"{len(os.sched_getaffinity(0))} cores: {len(files)} files, {len(reads)} readings; "
          + ("all equal" if not bad else f"DIFFERENT: {bad}"))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
