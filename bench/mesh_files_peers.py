"""Mesh file reading and writing against meshio, trimesh and gmsh, in MB/s of the file written.

A height-field surface of about `--triangles` triangles (default 10^6) is written and read as binary STL,
binary PLY, OBJ and binary Gmsh MSH by `write_mesh`/`read_mesh` and by each peer that handles the
format (trimesh has no MSH, gmsh only MSH); each figure is the median of `--repeat` runs in this
process. The peak memory of one `read_mesh` is measured in a fresh process and given as a multiple of
the file size.

    .venv/bin/python bench/mesh_files_peers.py                   # 10^6 triangles
    .venv/bin/python bench/mesh_files_peers.py --triangles 100000
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import median_time  # noqa: E402

FORMATS = [("stl", "binary STL"), ("ply", "binary PLY"), ("obj", "OBJ"), ("msh", "binary MSH")]


def surface(triangles):
    n = int(np.sqrt(triangles / 2)) + 1
    x, y = np.meshgrid(np.arange(n, dtype=float) * 2.5 + 350000.0, np.arange(n, dtype=float) * 2.5 + 7000000.0)
    z = 400.0 + 30.0 * np.sin(x / 97.0) * np.cos(y / 61.0)
    v = np.column_stack([x.ravel(), y.ravel(), z.ravel()])
    i = np.arange(n - 1)
    a = (i[:, None] * n + i[None, :]).ravel()
    f = np.concatenate([np.column_stack([a, a + 1, a + n + 1]), np.column_stack([a, a + n + 1, a + n])])
    return v, f


def peak_ratio(path):
    """Peak resident memory added by one read_mesh, over the file size (VmHWM: ru_maxrss would carry
    the parent's peak over the exec)."""
    code = ("import sys, orvanta as o\n"
            "def hwm():\n"
            "    for line in open('/proc/self/status'):\n"
            "        if line.startswith('VmHWM:'):\n"
            "            return int(line.split()[1]) * 1024\n"
            "base = hwm()\n"
            "m = o.read_mesh(sys.argv[1])\n"
            "print(hwm() - base)\n")
    out = subprocess.run([sys.executable, "-c", code, str(path)], check=True, capture_output=True, text=True)
    return int(out.stdout.strip()) / os.path.getsize(path)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--triangles", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()

    import gmsh
    import meshio
    import trimesh

    import orvanta as o

    v, f = surface(a.triangles)
    ours = o.Mesh(v, f)
    peer_mesh = meshio.Mesh(v, [("triangle", f)])
    tri = trimesh.Trimesh(v, f, process=False)
    folder = tempfile.mkdtemp(prefix="orvanta-mesh-bench-")
    gmsh.initialize(readConfigFiles=False, interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("Mesh.Binary", 1)
    print(f"{len(f)} triangles, {len(v)} vertices; MB/s of the file written (ours, peer, ours/peer)")
    print(f"{'format':<11} {'step':<6} {'peer':<8} {'ours':>9} {'peer':>9} {'ratio':>7}")
    try:
        for ext, label in FORMATS:
            path = os.path.join(folder, f"ours.{ext}")
            t_write = median_time(lambda: o.write_mesh(path, ours), a.repeat)
            t_read = median_time(lambda: o.read_mesh(path), a.repeat)
            mb = os.path.getsize(path) / 1e6
            peers = {}
            ppath = os.path.join(folder, f"peer.{ext}")
            kw = {"binary": True} if ext in ("stl", "ply", "msh") else {}
            if ext == "msh":
                kw["file_format"] = "gmsh"
            peers["meshio"] = (median_time(lambda: meshio.write(ppath, peer_mesh, **kw), a.repeat),
                               median_time(lambda: meshio.read(path), a.repeat))
            if ext != "msh":
                peers["trimesh"] = (median_time(lambda: tri.export(ppath), a.repeat),
                                    median_time(lambda: trimesh.load(path, process=False), a.repeat))
            else:
                def gmsh_read():
                    gmsh.clear()
                    gmsh.open(path)
                gmsh_read()
                gpath = os.path.join(folder, "gmsh.msh")
                peers["gmsh"] = (median_time(lambda: gmsh.write(gpath), a.repeat), median_time(gmsh_read, a.repeat))
            for name, (pw, pr) in peers.items():
                for step, ot, pt in (("write", t_write, pw), ("read", t_read, pr)):
                    print(f"{label:<11} {step:<6} {name:<8} {mb / ot:9.1f} {mb / pt:9.1f} {pt / ot:7.2f}")
            print(f"{label:<11} peak read memory {peak_ratio(path):.2f} x the file size ({mb:.0f} MB)")
    finally:
        gmsh.finalize()


if __name__ == "__main__":
    main()
