"""GeoJSON, GeoPackage blobs and DXF meshes against pyogrio, shapely and ezdxf.

Timed in one process:

- `write_geojson` and `read_geojson` of `--points` points with 10 numeric properties, against pyogrio's
  raw GeoJSON writer and reader;
- `_decode_geometries` and `_encode_geometries` of `--blobs` point blobs, against `shapely.from_wkb` and
  `shapely.to_wkb` (ours carry the GeoPackage header besides the WKB);
- `write_mesh` and `read_mesh` of `--faces` triangles as 3DFACE entities, against ezdxf.

Timed in fresh processes pinned to the first 1 and 4 cores (`--cores`), ours and the peer alternating,
medians of `--repeat` runs (ratio = our time / the peer's, below 1 ours faster; CPU time beside the wall
time, which a busy machine distorts less):

- `read_geojson` of `--polygons` polygons (rings of 16 positions) with five properties (two numbers,
  an integer, two texts), a file pyogrio wrote, against `pyogrio.raw.read` of the same file. Each
  process reads twice: the memory figure is the first read's peak resident growth, the times the
  second's. Both sides report the feature count and a property's sum, checked equal.

    .venv/bin/python bench/gis_peers.py                                  # 10^6 points and blobs, 10^5 faces
    .venv/bin/python bench/gis_peers.py --points 100000 --blobs 100000 --faces 10000
    .venv/bin/python bench/gis_peers.py --pinned-only                    # only the pinned rows
    .venv/bin/python bench/gis_peers.py --shapefile          # shapefile read in pinned processes (see there)
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import child_pinned, interleaved_medians, median_time, twice_measured  # noqa: E402


def show(name, ours, peer, peer_name):
    print(f"{name:<34} ours {ours:8.3f} s   {peer_name} {peer:8.3f} s   ratio {peer / ours:6.2f}x")


# ---------------------------------------------------------------- pinned rows


def polygons_file(path, count):
    """`count` 16-gons on a 1 km grid of UTM-sized coordinates, with five properties, by pyogrio."""
    import pyogrio.raw
    import shapely

    rng = np.random.default_rng(7)
    angles = np.linspace(0, 2 * np.pi, 16, endpoint=False)
    centres = np.column_stack([500000 + 1000 * (np.arange(count) % 1000), 6.5e6 + 1000 * (np.arange(count) // 1000)])
    radii = rng.uniform(100, 400, (count, 16))
    xy = centres[:, None, :] + radii[..., None] * np.stack([np.cos(angles), np.sin(angles)], axis=-1)
    rings = np.concatenate([xy, xy[:, :1]], axis=1)
    wkb = shapely.to_wkb(shapely.polygons(rings))
    fields = {
        "au": rng.lognormal(0, 1, count),
        "cu": rng.normal(0, 1, count),
        "id": np.arange(count, dtype=np.int64),
        "rock": np.array(["granite", "basalt", "schist", "gneiss"], dtype=object)[rng.integers(0, 4, count)],
        "hole": np.array([f"DH-{k % 5000:05d}" for k in range(count)], dtype=object),
    }
    pyogrio.raw.write(str(path), wkb, list(fields.values()), list(fields), driver="GeoJSON", geometry_type="Polygon",
                      crs="EPSG:32633")


def _geojson_read(path):
    def ours():
        import orvanta as o

        def run():
            lines = o.read_geojson(path)
            return len(lines), float(np.sum(lines["id"]))

        return run

    def pyogrio():
        import pyogrio.raw

        def run():
            _, _, _, fields = pyogrio.raw.read(path)[:4]
            return len(fields[0]), float(np.sum(fields[2]))

        return run

    return {"ours": ours, "pyogrio": pyogrio}


PINNED_ROWS = {"GeoJSON read polygons": _geojson_read}


def pinned_worker(row, side, path):
    run = PINNED_ROWS[row](path)[side]()
    print(json.dumps(twice_measured(run)))


def pinned(threads, row, side, path):
    cores = sorted(os.sched_getaffinity(0))[:threads]
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "GDAL_NUM_THREADS"):
        env[var] = str(threads)
    out = subprocess.run([sys.executable, __file__, "--worker", row, side, str(path)], check=True, env=env,
                         capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, cores)).stdout
    return json.loads(out.strip().splitlines()[-1])


def pinned_rows(a, folder):
    path = os.path.join(folder, "polygons.geojson")
    start = time.perf_counter()
    polygons_file(path, a.polygons)
    print(f"{a.polygons} polygons written by pyogrio in {time.perf_counter() - start:.1f} s: "
          f"{os.path.getsize(path) / 1e6:.0f} MB; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs",
          flush=True)
    for row in PINNED_ROWS:
        for threads in [int(c) for c in a.cores.split(",")]:
            med, runs = interleaved_medians(["ours", "pyogrio"], a.repeat,
                                            lambda side: pinned(threads, row, side, path))
            o, q = med["ours"], med["pyogrio"]
            same = runs["ours"][0]["check"] == runs["pyogrio"][0]["check"]
            print(f"{row} {threads} core{'s' if threads > 1 else ' '}: ours {o['seconds']:6.3f} s (CPU {o['cpu']:6.3f}) "
                  f"{o['peak_mb']:5.0f} MB | pyogrio {q['seconds']:6.3f} s (CPU {q['cpu']:6.3f}) {q['peak_mb']:5.0f} MB | "
                  f"ratio {o['seconds'] / q['seconds']:5.2f}, CPU {o['cpu'] / q['cpu']:5.2f}, "
                  f"memory {o['peak_mb'] / max(q['peak_mb'], 1.0):5.2f}{'' if same else ' | ANSWERS DIFFER'}",
                  flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        pinned_worker(*sys.argv[2:5])
        return
    p = argparse.ArgumentParser()
    p.add_argument("--points", type=int, default=1_000_000)
    p.add_argument("--blobs", type=int, default=1_000_000)
    p.add_argument("--faces", type=int, default=100_000)
    p.add_argument("--polygons", type=int, default=100_000)
    p.add_argument("--cores", default="1,4", help="comma-separated core counts of the pinned rows")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--pinned-only", action="store_true", help="only the rows timed in pinned processes")
    a = p.parse_args()
    if a.pinned_only:
        with tempfile.TemporaryDirectory() as folder:
            pinned_rows(a, folder)
        return

    import ezdxf
    import pyogrio.raw
    import shapely

    import orvanta as o

    d = tempfile.mkdtemp()
    rng = np.random.default_rng(1)
    xyz = rng.uniform(0, 1000, (a.points, 3))
    props = {f"p{k}": rng.normal(size=a.points) for k in range(10)}
    pts = o.PointSet(xyz, props)
    ours_path, peer_path = os.path.join(d, "o.geojson"), os.path.join(d, "p.geojson")
    wkb = shapely.to_wkb(shapely.points(xyz))
    names, cols = list(props), list(props.values())
    ours = median_time(lambda: o.write_geojson(ours_path, pts), a.repeat)
    peer = median_time(lambda: pyogrio.raw.write(peer_path, wkb, cols, names, driver="GeoJSON",
                                                 geometry_type="Point Z"), a.repeat)
    show(f"GeoJSON write {a.points} points", ours, peer, "pyogrio")
    ours = median_time(lambda: o.read_geojson(ours_path), a.repeat)
    peer = median_time(lambda: pyogrio.raw.read(peer_path), a.repeat)
    show(f"GeoJSON read {a.points} points", ours, peer, "pyogrio")

    bpts = o.PointSet(xyz[: a.blobs] if a.blobs <= a.points else rng.uniform(0, 1000, (a.blobs, 3)))
    blobs = o._encode_geometries(bpts, 4326)[1]
    geoms = shapely.points(bpts.coords)
    raw = shapely.to_wkb(geoms)
    ours = median_time(lambda: o._encode_geometries(bpts, 4326), a.repeat)
    peer = median_time(lambda: shapely.to_wkb(geoms), a.repeat)
    show(f"blob encode {a.blobs}", ours, peer, "shapely")
    ours = median_time(lambda: o._decode_geometries(blobs), a.repeat)
    peer = median_time(lambda: shapely.get_coordinates(shapely.from_wkb(raw), include_z=True), a.repeat)
    show(f"blob decode {a.blobs}", ours, peer, "shapely")

    v = rng.uniform(0, 100, (3 * a.faces, 3))
    mesh = o.Mesh(v, np.arange(3 * a.faces).reshape(-1, 3))
    ours_dxf, peer_dxf = os.path.join(d, "o.dxf"), os.path.join(d, "p.dxf")

    def ezdxf_write():
        doc = ezdxf.new("R2000")
        msp = doc.modelspace()
        for t in range(a.faces):
            msp.add_3dface([v[3 * t], v[3 * t + 1], v[3 * t + 2], v[3 * t + 2]])
        doc.saveas(peer_dxf)

    ours = median_time(lambda: o.write_mesh(ours_dxf, mesh), a.repeat)
    peer = median_time(ezdxf_write, 1)
    show(f"DXF write {a.faces} 3DFACE", ours, peer, "ezdxf")
    ours = median_time(lambda: o.read_mesh(ours_dxf), a.repeat)
    peer = median_time(lambda: [e.dxf.vtx0 for e in ezdxf.readfile(peer_dxf).modelspace()], 1)
    show(f"DXF read {a.faces} 3DFACE", ours, peer, "ezdxf")

    with tempfile.TemporaryDirectory() as folder:
        pinned_rows(a, folder)


# ---------------------------------------------------------------- shapefile read, pinned processes
# `gis_peers.py --shapefile [--polygons N --cores 1,4 --repeat 3 --before DIR]`: `read_shapefile` of N
# 16-gons with five attributes (two numbers, an integer, two texts), a set pyogrio wrote, against
# `pyogrio.raw.read` of the same set; with `--before`, also the orvanta package found in DIR (an
# earlier build) for a before/after figure. Every run is a fresh process pinned to the first 1 or 4
# cores, the sides alternating, medians of the rounds; each process reads twice, the memory figure
# being the first read's peak resident growth and the times (wall and CPU) the second's. The sides'
# feature counts and sums of `id` are checked equal.


def shapefile_polygons(path, count):
    import pyogrio.raw
    import shapely

    rng = np.random.default_rng(7)
    angles = np.linspace(0, 2 * np.pi, 16, endpoint=False)
    k = np.arange(count)
    centres = np.column_stack([500000 + 1000 * (k % 1000), 6.5e6 + 1000 * (k // 1000)])
    radii = rng.uniform(100, 400, (count, 16))
    xy = centres[:, None, :] + radii[..., None] * np.stack([np.cos(angles), np.sin(angles)], axis=-1)
    rings = np.concatenate([xy, xy[:, :1]], axis=1)
    fields = {
        "au": rng.lognormal(0, 1, count),
        "cu": rng.normal(0, 1, count),
        "id": k.astype(np.int64),
        "rock": np.array(["granite", "basalt", "schist", "gneiss"], dtype=object)[rng.integers(0, 4, count)],
        "hole": np.array([f"DH-{i % 5000:05d}" for i in range(count)], dtype=object),
    }
    pyogrio.raw.write(str(path), shapely.to_wkb(shapely.polygons(rings)), list(fields.values()), list(fields),
                      driver="ESRI Shapefile", geometry_type="Polygon", crs="EPSG:32633")


def shapefile_read_sides(path):
    def ours():
        import orvanta as o

        def run():
            lines = o.read_shapefile(path)
            return len(lines), float(np.sum(lines["id"]))

        return run

    def pyogrio():
        import pyogrio.raw

        def run():
            fields = pyogrio.raw.read(path)[3]
            return len(fields[0]), float(np.sum(fields[2]))

        return run

    return {"ours": ours, "before": ours, "pyogrio": pyogrio}


def shapefile_worker(side, path):
    print(json.dumps(twice_measured(shapefile_read_sides(path)[side]())))


def shapefile_pinned(threads, side, path, before):
    kw = child_pinned(threads)
    if side == "before":
        kw["env"]["PYTHONPATH"] = before + os.pathsep + kw["env"].get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, __file__, "--shapefile-worker", side, str(path)], check=True,
                         capture_output=True, text=True, **kw).stdout
    return json.loads(out.strip().splitlines()[-1])


def shapefile_main(argv):
    if argv[0] == "--shapefile-worker":
        shapefile_worker(*argv[1:3])
        return
    p = argparse.ArgumentParser(prog="gis_peers.py --shapefile")
    p.add_argument("--polygons", type=int, default=100_000)
    p.add_argument("--cores", default="1,4")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--before", default=None, help="a folder holding an earlier build's orvanta package")
    a = p.parse_args(argv[1:])
    sides = ["ours", "pyogrio"] + (["before"] if a.before else [])
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "polygons.shp")
        shapefile_polygons(path, a.polygons)
        size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
        print(f"shapefile of {a.polygons} polygons: {size / 1e6:.0f} MB; {a.repeat} rounds; load average "
              f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs", flush=True)
        for threads in [int(c) for c in a.cores.split(",")]:
            med, runs = interleaved_medians(sides, a.repeat,
                                            lambda side: shapefile_pinned(threads, side, path, a.before))
            o, q = med["ours"], med["pyogrio"]
            line = (f"shapefile read {threads} core{'s' if threads > 1 else ' '}: ours {o['seconds']:6.3f} s "
                    f"(CPU {o['cpu']:6.3f}) {o['peak_mb']:5.0f} MB | pyogrio {q['seconds']:6.3f} s (CPU {q['cpu']:6.3f}) "
                    f"{q['peak_mb']:5.0f} MB | ratio {o['seconds'] / q['seconds']:5.2f}, CPU {o['cpu'] / q['cpu']:5.2f}, "
                    f"memory {o['peak_mb'] / max(q['peak_mb'], 1.0):5.2f}")
            if a.before:
                b = med["before"]
                line += (f" | before {b['seconds']:6.3f} s (CPU {b['cpu']:6.3f}) {b['peak_mb']:5.0f} MB, after / before "
                         f"{o['seconds'] / b['seconds']:5.2f}, CPU {o['cpu'] / b['cpu']:5.2f}")
            if any(runs[side][0]["check"] != runs["ours"][0]["check"] for side in sides):
                line += " | ANSWERS DIFFER"
            print(line, flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ("--shapefile", "--shapefile-worker"):
        shapefile_main(sys.argv[1:])
    else:
        main()
