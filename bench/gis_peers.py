"""GeoJSON, GeoPackage blobs and DXF meshes against pyogrio, shapely and ezdxf, timed in one process.

- `write_geojson` and `read_geojson` of `--points` points with 10 numeric properties, against pyogrio's
  raw GeoJSON writer and reader;
- `_decode_geometries` and `_encode_geometries` of `--blobs` point blobs, against `shapely.from_wkb` and
  `shapely.to_wkb` (ours carry the GeoPackage header besides the WKB);
- `write_mesh` and `read_mesh` of `--faces` triangles as 3DFACE entities, against ezdxf.

    .venv/bin/python bench/gis_peers.py                                  # 10^6 points and blobs, 10^5 faces
    .venv/bin/python bench/gis_peers.py --points 100000 --blobs 100000 --faces 10000
"""
import argparse
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import median_time  # noqa: E402


def show(name, ours, peer, peer_name):
    print(f"{name:<34} ours {ours:8.3f} s   {peer_name} {peer:8.3f} s   ratio {peer / ours:6.2f}x")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--points", type=int, default=1_000_000)
    p.add_argument("--blobs", type=int, default=1_000_000)
    p.add_argument("--faces", type=int, default=100_000)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()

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


if __name__ == "__main__":
    main()
