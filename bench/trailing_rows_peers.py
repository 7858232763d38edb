"""The mesh, vector-file, geometry and simulation rows against their peers, in one run.

Each area's script measures its rows side by side in fresh processes pinned to 1 and to 4 cores,
ours and the peer alternating, medians of `--repeat` runs, with CPU time and peak memory, and prints
each ratio (ours / the peer's, below 1: ours faster). This script runs them one after another with
the same settings:

- binary PLY read against trimesh, binary PLY write against meshio and trimesh, binary Gmsh MSH write
  against meshio (`mesh_files_peers.py`);
- VTK `.vtu`/`.vtp` reads (raw appended and zlib) and writes against vtk's XML reader and writer
  (`vtk_peers.py`);
- the union of two spheres against manifold3d, `convex_hull` against scipy's ConvexHull (a box, points
  on a sphere, a mesh's vertices) and `Mesh` construction against trimesh (`mesh_boolean_peers.py`);
- GeoJSON and shapefile reads against pyogrio (`gis_peers.py --pinned-only`, `--shapefile`);
- the SGS random path, 200 x 200 nodes and 20 realizations, against geone where it is installed
  (`simulation_peers.py --random-row`), and conditional turning bands against gstools
  (`simulation_peers.py --tb-conditional`).

    .venv/bin/python bench/trailing_rows_peers.py                 # every row, full sizes
    .venv/bin/python bench/trailing_rows_peers.py --only vtk      # the scripts whose name holds "vtk"
    .venv/bin/python bench/trailing_rows_peers.py --repeat 5 --cores 1,4
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# (script, its own arguments, whether it takes the list of core counts); every one takes --repeat. The
# SGS row runs on 1 and 4 cores by itself.
SCRIPTS = [
    ("mesh_files_peers.py", [], True),
    ("vtk_peers.py", [], True),
    ("mesh_boolean_peers.py", [], True),
    ("gis_peers.py", ["--pinned-only"], True),
    ("gis_peers.py", ["--shapefile"], True),
    ("simulation_peers.py", ["--random-row"], False),
    ("simulation_peers.py", ["--tb-conditional"], True),
]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--cores", default="1,4", help="comma-separated core counts")
    p.add_argument("--only", default="", help="only the scripts whose name holds this text")
    args = p.parse_args()
    failed = []
    for script, extra, cores in SCRIPTS:
        if args.only not in script:
            continue
        print(f"==== {script} {' '.join(extra)}", flush=True)
        cmd = [sys.executable, os.path.join(HERE, script), *extra, "--repeat", str(args.repeat)]
        if cores:
            cmd += ["--cores", args.cores]
        if subprocess.run(cmd).returncode != 0:
            failed.append(script)
    if failed:
        sys.exit("failed: " + ", ".join(failed))


if __name__ == "__main__":
    main()
