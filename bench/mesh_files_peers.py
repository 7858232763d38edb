"""Mesh file reading and writing against meshio, trimesh and gmsh.

The default run prints the rows that are measured side by side in fresh processes pinned to 1 and to 4
cores (ratio = our time / the peer's, below 1: ours faster), each side alternating with the others, each
figure the median of `--repeat` runs:

- binary PLY read of about `--triangles` triangles (a file we wrote) against trimesh;
- binary Gmsh MSH 4.1 read of the same surface (a file we wrote) against meshio;
- binary PLY write against meshio and trimesh;
- binary Gmsh MSH write against meshio.

Each worker does the work twice: the memory figure (peak resident growth, MB) is the first run's, the
times the second's. Beside the wall-clock ratio the CPU-time ratio is given: our writers sync the file
before it takes the target's name, which no peer does, so the sync's wait decides the wall-clock ratio
of a write on a busy disk.

    .venv/bin/python bench/mesh_files_peers.py                     # the pinned rows, 10^6 triangles
    .venv/bin/python bench/mesh_files_peers.py --rows ply          # only rows whose name holds "ply"
    .venv/bin/python bench/mesh_files_peers.py --formats           # the in-process table below

With `--formats`: a height-field surface of about `--triangles` triangles (default 10^6) is written and read as binary STL,
binary PLY, OBJ and binary Gmsh MSH by `write_mesh`/`read_mesh` and by each peer that handles the
format (trimesh has no MSH, gmsh only MSH); each figure is the median of `--repeat` runs in this
process. The peak memory of one `read_mesh` is measured in a fresh process and given as a multiple of
the file size.

    .venv/bin/python bench/mesh_files_peers.py                   # 10^6 triangles
    .venv/bin/python bench/mesh_files_peers.py --triangles 100000
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import child_pinned, installed, interleaved_medians, median_time, twice_measured  # noqa: E402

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


def formats_table(a):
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


# ---------------------------------------------------------------- pinned rows
# Each side: setup(folder, triangles) -> run, a callable doing the work once. Setup is not timed.


def _ply_read():
    def ours(folder, n):
        import orvanta as o

        return lambda: o.read_mesh(str(folder / "ours.ply"))

    def trimesh(folder, n):
        import trimesh as tm

        return lambda: tm.load(str(folder / "ours.ply"), process=False)

    return {"ours": ours, "trimesh": trimesh}


def _msh_read():
    def ours(folder, n):
        import orvanta as o

        return lambda: o.read_mesh(str(folder / "ours.msh"))

    def meshio(folder, n):
        import meshio as mio

        return lambda: mio.read(str(folder / "ours.msh"))

    return {"ours": ours, "meshio": meshio}


def _write(ext):
    def ours(folder, n):
        import orvanta as o

        v, f = surface(n)
        m = o.Mesh(v, f)
        return lambda: o.write_mesh(str(folder / f"out_ours.{ext}"), m)

    def meshio(folder, n):
        import meshio as mio

        v, f = surface(n)
        m = mio.Mesh(v, [("triangle", f)])
        kw = {"binary": True} | ({"file_format": "gmsh"} if ext == "msh" else {})
        return lambda: mio.write(str(folder / f"out_meshio.{ext}"), m, **kw)

    def trimesh(folder, n):
        import trimesh as tm

        v, f = surface(n)
        m = tm.Trimesh(v, f, process=False)
        return lambda: m.export(str(folder / f"out_trimesh.{ext}"))

    return {"ours": ours, "meshio": meshio} | ({"trimesh": trimesh} if ext == "ply" else {})


ROWS = {"ply read": _ply_read(), "msh read": _msh_read(), "ply write": _write("ply"), "msh write": _write("msh")}


def worker(row, side, folder, n):
    run = ROWS[row][side](pathlib.Path(folder), int(n))
    print(json.dumps(twice_measured(run, lambda out: None)))


def pinned(threads, row, side, folder, n):
    out = subprocess.run([sys.executable, __file__, "--worker", row, side, str(folder), str(n)], check=True,
                         capture_output=True, text=True, **child_pinned(threads)).stdout
    return json.loads(out.strip().splitlines()[-1])


def pinned_rows(a):
    import orvanta as o

    cores = [int(c) for c in a.cores.split(",")]
    rows = [r for r in ROWS if a.rows in r]
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"{a.triangles} triangles; {a.repeat} runs each; load average {' '.join(load)} on {os.cpu_count()} cores",
          flush=True)
    with tempfile.TemporaryDirectory(prefix="orvanta-mesh-bench-") as tmp:
        folder = pathlib.Path(tmp)
        v, f = surface(a.triangles)
        for ext in ("ply", "msh"):
            o.write_mesh(str(folder / f"ours.{ext}"), o.Mesh(v, f))
        print(f"ours.ply {(folder / 'ours.ply').stat().st_size / 1e6:.0f} MB, ours.msh "
              f"{(folder / 'ours.msh').stat().st_size / 1e6:.0f} MB; ratio = ours / peer, wall-clock then CPU time",
              flush=True)
        for row in rows:
            sides = [s for s in ROWS[row] if s == "ours" or installed(s)]
            for threads in cores:
                med, _ = interleaved_medians(sides, a.repeat,
                                             lambda s: pinned(threads, row, s, folder, a.triangles))
                us = med["ours"]
                line = (f"{row:<10} {threads} core{'s' if threads > 1 else ' '}: ours {us['seconds']:6.3f} s "
                        f"(cpu {us['cpu']:6.3f}) {us['peak_mb']:5.0f} MB")
                for s in sides[1:]:
                    p = med[s]
                    line += (f" | {s} {p['seconds']:6.3f} s ratio {us['seconds'] / p['seconds']:5.2f}"
                             f" cpu {us['cpu'] / max(p['cpu'], 1e-9):5.2f}"
                             f" memory {p['peak_mb']:.0f} MB ({us['peak_mb'] / max(p['peak_mb'], 1.0):.2f})")
                missing = [s for s in ROWS[row] if s not in sides]
                if missing:
                    line += " | not installed: " + ", ".join(missing)
                print(line, flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(*sys.argv[2:6])
        return
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--triangles", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--cores", default="1,4", help="comma-separated core counts of the pinned rows")
    p.add_argument("--rows", default="", help="only the pinned rows whose name holds this text")
    p.add_argument("--formats", action="store_true", help="the in-process table of every format instead")
    a = p.parse_args()
    if a.formats:
        formats_table(a)
    else:
        pinned_rows(a)


if __name__ == "__main__":
    main()
