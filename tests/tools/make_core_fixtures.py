"""Writes the reference fixtures of the core C++ tests into tests/data/core/.

Run with the development environment's interpreter: .venv/bin/python tests/tools/make_core_fixtures.py
The values come from pint (unit factors) and pyproj (UTM projections and Helmert datum changes), so the
C++ tests compare against independent implementations without needing Python at test time.
"""

import csv
import itertools
import pathlib

import pint
import pyproj

OUT = pathlib.Path(__file__).resolve().parents[1] / "data" / "core"

# Our unit names and the same units written for pint, grouped by kind.
OZ = "troy_ounce"
UNIT_GROUPS = {
    "length": {"m": "meter", "mm": "millimeter", "cm": "centimeter", "km": "kilometer", "ft": "foot",
               "in": "inch", "yd": "yard", "mi": "mile"},
    "mass": {"t": "metric_ton", "kt": "1000 * metric_ton", "Mt": "1000000 * metric_ton", "g": "gram",
             "mg": "milligram", "kg": "kilogram", "oz": OZ, "ozt": OZ, "koz": f"1000 * {OZ}",
             "Moz": f"1000000 * {OZ}", "lb": "pound", "klb": "1000 * pound", "Mlb": "1000000 * pound",
             "st": "short_ton"},
    "grade": {"g/t": "gram / metric_ton", "ppm": "ppm", "ppb": "1e-3 * ppm", "%": "percent",
              "kg/t": "kilogram / metric_ton", "oz/t": f"{OZ} / short_ton", "lb/st": "pound / short_ton"},
    "angle": {"rad": "radian", "deg": "degree", "\u00b0": "degree"},
    "ratio": {"ratio": "dimensionless", "ratio%": "percent"},
}
for code in ("USD", "BRL", "EUR", "CAD", "AUD"):
    UNIT_GROUPS[code] = {code: code, f"k{code}": f"1000 * {code}", f"M{code}": f"1000000 * {code}"}


def unit_factors():
    ureg = pint.UnitRegistry()
    for code in ("USD", "BRL", "EUR", "CAD", "AUD"):
        ureg.define(f"{code} = [currency_{code}]")
    rows = []
    for kind, units in UNIT_GROUPS.items():
        for (a, pa), (b, pb) in itertools.product(units.items(), repeat=2):
            factor = ureg.Quantity(pa).to(ureg.Quantity(pb).units).magnitude / ureg.Quantity(pb).magnitude
            rows.append((kind, a, b, repr(float(factor))))
    with open(OUT / "unit_factors_pint.csv", "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["kind", "from", "to", "factor"])
        w.writerows(rows)


UTM_CASES = [
    # geographic code, UTM code, longitudes and latitudes spread over the zone
    ("EPSG:4326", "EPSG:32719", [-69.0, -70.0, -66.5, -71.9], [-23.0, -0.5, -45.0, -79.0]),
    ("EPSG:4326", "EPSG:32720", [-63.0, -61.2, -65.8], [-10.0, -33.3, -55.0]),
    ("EPSG:4326", "EPSG:32633", [15.0, 12.5, 17.9], [0.5, 45.0, 83.0]),
    ("EPSG:4326", "EPSG:32601", [-177.0, -179.5, -174.2], [10.0, 51.0, 65.0]),
    ("EPSG:4326", "EPSG:32760", [177.0, 179.9, 174.1], [-10.0, -41.0, -70.0]),
    ("EPSG:4326", "EPSG:32631", [3.0, 0.2, 5.7], [52.0, 1.0, 70.0]),
    ("EPSG:4674", "EPSG:31983", [-45.0, -43.5, -47.8], [-23.0, -5.0, -30.0]),
    ("EPSG:4269", "EPSG:26915", [-93.0, -95.5, -90.1], [45.0, 30.0, 60.0]),
    ("EPSG:4258", "EPSG:25832", [9.0, 6.3, 11.7], [48.0, 55.0, 38.0]),
    ("EPSG:7844", "EPSG:7855", [147.0, 144.2, 149.9], [-35.0, -10.0, -43.0]),
]


def utm():
    rows = []
    for geo, proj, lons, lats in UTM_CASES:
        fwd = pyproj.Transformer.from_crs(geo, proj, always_xy=True)
        for lon, lat in zip(lons, lats):
            e, n = fwd.transform(lon, lat)
            rows.append((geo, proj, repr(lon), repr(lat), repr(e), repr(n)))
    with open(OUT / "utm_pyproj.csv", "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["geographic", "utm", "lon", "lat", "easting", "northing"])
        w.writerows(rows)


# Source and target datums: a, inverse flattening, and the seven parameters to WGS 84
# (dx, dy, dz in metres, rx, ry, rz in arc-seconds, ds in ppm, position-vector convention).
WGS84 = (6378137.0, 298.257223563, 0, 0, 0, 0, 0, 0, 0)
SAD69 = (6378160.0, 298.25, -67.35, 3.88, -38.22, 0, 0, 0, 0)
ROTATED = (6378388.0, 297.0, 112.5, -48.2, 31.7, 0.52, -0.31, 0.84, 1.25)
OTHER = (6377397.155, 299.1528128, 582.0, 105.0, 414.0, -1.04, -0.35, 3.08, 8.3)
HELMERT_CASES = [("sad69_wgs84", SAD69, WGS84), ("rotated_wgs84", ROTATED, WGS84),
                 ("wgs84_rotated", WGS84, ROTATED), ("rotated_other", ROTATED, OTHER)]
POINTS = [(-69.0, -23.0, 0.0), (-45.5, -12.25, 1500.0), (10.0, 50.0, 300.0), (151.2, -33.9, 40.0),
          (-120.0, 70.0, -25.0), (179.0, 5.0, 0.0)]


def helmert_pipeline(src, dst):
    def helmert(p, sign):
        names = ("x", "y", "z", "rx", "ry", "rz", "s")
        return " ".join(f"+{k}={sign * v!r}" for k, v in zip(names, p[2:]))
    return (
        "+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad "
        f"+step +proj=cart +a={src[0]!r} +rf={src[1]!r} "
        f"+step +proj=helmert {helmert(src, 1)} +convention=position_vector "
        f"+step +proj=helmert {helmert(dst, -1)} +convention=position_vector "
        f"+step +inv +proj=cart +a={dst[0]!r} +rf={dst[1]!r} "
        "+step +proj=unitconvert +xy_in=rad +xy_out=deg"
    )


def helmert():
    rows = []
    for name, src, dst in HELMERT_CASES:
        t = pyproj.Transformer.from_pipeline(helmert_pipeline(src, dst))
        for lon, lat, h in POINTS:
            x, y, _ = t.transform(lon, lat, h)
            rows.append((name, *map(repr, src), *map(repr, dst), repr(lon), repr(lat), repr(h), repr(x), repr(y)))
    with open(OUT / "helmert_pyproj.csv", "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["case"] + [f"src_{k}" for k in ("a", "rf", "dx", "dy", "dz", "rx", "ry", "rz", "ds")]
                   + [f"dst_{k}" for k in ("a", "rf", "dx", "dy", "dz", "rx", "ry", "rz", "ds")]
                   + ["lon", "lat", "h", "out_lon", "out_lat"])
        w.writerows(rows)


if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    unit_factors()
    utm()
    helmert()
