"""Writes the seed corpora of the GeoJSON, shapefile, dBASE, GeoPackage blob and DXF fuzz targets: small
files from our writers and from ezdxf (binary drawings, MESH entities).

Run after `./dev build`: `.venv/bin/python fuzz/make_gis_seeds.py`. Each seed is named by a hash of its
bytes, so a run adds nothing twice.
"""
import hashlib
import pathlib
import tempfile

import ezdxf
import numpy as np

import orvanta as o

root = pathlib.Path(__file__).resolve().parent / "corpus"
scratch = pathlib.Path(tempfile.mkdtemp())


def write(target, data):
    folder = root / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha256(data).hexdigest()[:16]).write_bytes(data)


square = np.array([[0, 0, 1], [4, 0, 1], [4, 4, 1], [0, 4, 1]], float)
lines = o.Polylines([square, square / 4 + 1, np.array([[9, 9, 0], [10, 10, 2]])], closed=[True, True, False],
                    features=[0, 0, 1])
rings = o.Polylines([square, square / 4 + 1], closed=True, features=[0, 0],
                    attributes={"name": ["a"], "v": [1.5], "ok": [True]})
points = o.PointSet([[1, 2, 3], [4, 5, 6]], {"v": [1.0, np.nan], "s": ["x", None]})

o.write_geojson(scratch / "p.geojson", points)
write("gis_geojson", (scratch / "p.geojson").read_bytes())
o.write_geojson(scratch / "r.geojson", rings)
write("gis_geojson", (scratch / "r.geojson").read_bytes())
write("gis_geojson", b'{"type":"FeatureCollection","crs":{"properties":{"name":"EPSG:32633"}},"features":['
                     b'{"type":"Feature","geometry":{"type":"MultiLineString","coordinates":[[[0,0],[1,1]]]},'
                     b'"properties":{"a":{"y":1,"x":[true,null]}}}]}')

for name, data in [("p", points), ("r", rings)]:
    o.write_shapefile(scratch / f"{name}.shp", data)
    rows = 2 if name == "p" else 1
    write("gis_shapefile", bytes([rows]) + (scratch / f"{name}.shp").read_bytes())
    write("gis_dbase", (scratch / f"{name}.dbf").read_bytes())

for data in [points, rings, o.Polylines([np.array([[0, 0, 0], [1, 1, 1]])])]:
    for blob in o._encode_geometries(data, 4326)[1]:
        if blob is not None:
            write("gis_geopackage_blob", blob)

mesh = o.Mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 1]], float), [[0, 1, 2], [1, 3, 2]])
for mode in ["3dface", "polyface"]:
    o.write_mesh(scratch / f"{mode}.dxf", mesh, dxf_entity=mode)
    write("mesh_dxf", (scratch / f"{mode}.dxf").read_bytes())
doc = ezdxf.new("R2000")
cage = doc.modelspace().add_mesh()
with cage.edit_data() as data:
    data.vertices = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    data.faces = [[0, 1, 2, 3]]
doc.modelspace().add_3dface([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)])
doc.saveas(scratch / "ez.dxf")
write("mesh_dxf", (scratch / "ez.dxf").read_bytes())
doc.saveas(scratch / "ez_bin.dxf", fmt="bin")
write("mesh_dxf", (scratch / "ez_bin.dxf").read_bytes())
