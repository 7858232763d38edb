import math
import re
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orvanta as o
from orvanta import InvalidInput


def collar(ids=("A", "B"), x=(0.0, 50.0), y=(0.0, 0.0), z=(100.0, 90.0)):
    return {"HOLE_ID": np.array(ids, dtype=object), "X": np.array(x, float), "Y": np.array(y, float),
            "Z": np.array(z, float)}


def survey(ids, depth, azimuth, dip):
    return {"HOLE_ID": np.array(ids, dtype=object), "DEPTH": np.array(depth, float),
            "AZIMUTH": np.array(azimuth, float), "DIP": np.array(dip, float)}


def intervals(ids, frm, to, **cols):
    out = {"HOLE_ID": np.array(ids, dtype=object), "FROM": np.array(frm, float), "TO": np.array(to, float)}
    out.update({k: np.asarray(v) for k, v in cols.items()})
    return out


NO_SURVEY = survey([], [], [], [])


# ---------------------------------------------------------------- desurvey from outside

def reference_desurvey(md, inc, azi, method):
    """The three methods written out in numpy from the textbook formulas (inclination from vertical)."""
    inc, azi = np.radians(inc), np.radians(azi)
    pos = [np.zeros(3)]
    i1, a1, d1 = inc[0], azi[0], 0.0
    for i2, a2, d2 in zip(inc, azi, md):
        dmd = d2 - d1
        if dmd > 0:
            if method == "tangential":
                w1, w2 = dmd, 0.0
            elif method == "balanced_tangential":
                w1 = w2 = dmd / 2
            else:
                cb = np.clip(np.cos(i2 - i1) - np.sin(i1) * np.sin(i2) * (1 - np.cos(a2 - a1)), -1, 1)
                b = np.arccos(cb)
                rf = 1.0 if b < 1e-9 else 2 / b * np.tan(b / 2)
                w1 = w2 = dmd / 2 * rf
            step = np.array([w1 * np.sin(i1) * np.sin(a1) + w2 * np.sin(i2) * np.sin(a2),
                             w1 * np.sin(i1) * np.cos(a1) + w2 * np.sin(i2) * np.cos(a2),
                             -(w1 * np.cos(i1) + w2 * np.cos(i2))])
            pos.append(pos[-1] + step)
        i1, a1, d1 = i2, a2, d2
    return np.array(pos)


def random_surveys(rng, holes, stations):
    ids, depth, az, inc = [], [], [], []
    for h in range(holes):
        d = np.sort(rng.uniform(1, 400, stations))
        ids += [f"H{h}"] * stations
        depth += list(d)
        az += list(np.cumsum(rng.normal(0, 15, stations)) % 360)
        inc += list(np.clip(20 + np.cumsum(rng.normal(0, 5, stations)), 0, 80))
    return ids, np.array(depth), np.array(az), np.array(inc)


@pytest.mark.parametrize("method", ["minimum_curvature", "tangential", "balanced_tangential"])
def test_desurvey_matches_references_on_random_surveys(method):
    wellpathpy = pytest.importorskip("wellpathpy")
    rng = np.random.default_rng(5)
    ids, depth, az, inc = random_surveys(rng, 12, 15)
    holes = sorted(set(ids))
    c = collar(holes, np.zeros(12), np.zeros(12), np.zeros(12))
    s = {"HOLE_ID": np.array(ids, dtype=object), "DEPTH": depth, "AZIMUTH": az, "INC": inc}
    paths = o.Drillholes(c, s, inclination="INC", method=method).paths().to_pandas()
    for h in holes:
        sel = np.array(ids) == h
        got = paths[paths.HOLE_ID == h][["x", "y", "z"]].to_numpy()
        # The first survey's direction holds from the collar down to it.
        md = np.concatenate([[0.0], depth[sel]])
        i = np.concatenate([[inc[sel][0]], inc[sel]])
        a = np.concatenate([[az[sel][0]], az[sel]])
        want = reference_desurvey(md, i, a, method)
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9 * np.abs(want).max())
        if method == "minimum_curvature":
            dev = wellpathpy.deviation(md=md, inc=i, azi=a).minimum_curvature()
            peer = np.column_stack([dev.easting, dev.northing, -dev.depth])
            np.testing.assert_allclose(got, peer, rtol=1e-9, atol=1e-9 * np.abs(peer).max())


def test_ninety_degree_dogleg_and_vertical_extension():
    s = survey(["A", "A"], [0, 100], [0, 0], [90, 0])
    ends = {m: o.Drillholes(collar(["A"], [0], [0], [0]), s, method=m).paths()["y"][-1]
            for m in ("minimum_curvature", "tangential", "balanced_tangential")}
    assert ends["minimum_curvature"] == pytest.approx(200 / math.pi, rel=1e-12)
    assert ends["tangential"] == pytest.approx(0, abs=1e-12) and ends["balanced_tangential"] == pytest.approx(50)
    # No survey: vertical down to the deepest interval end.
    d = o.Drillholes(collar(["B"], [5], [6], [100]), NO_SURVEY, intervals(["B", "B"], [0, 100], [100, 120]))
    p = d.paths()
    assert p["depth"].tolist() == [0, 120] and p["z"].tolist() == [100, -20] and p["x"].tolist() == [5, 5]


# ---------------------------------------------------------------- construction

def test_construction_rules():
    c = {"HOLE_ID": np.array([7, 8, 9, 7]), "X": [1.0, 2.0, np.nan, 4.0], "Y": [0.0, 0.0, 0.0, 0.0],
         "Z": [0.0, 0.0, 0.0, 0.0]}
    import pyarrow as pa
    c["X"] = pa.array([1.0, 2.0, None, 4.0])
    s = survey(["7", "8", "8"], [10, 10, 20], [0, 0, 0], [45, -45, -45])
    d = o.Drillholes(pa.table(c), s)
    # Integer ids join text ids; the null x leaves hole 9 out; the later row of 7 wins.
    assert d.holes == ["7", "8"] and len(d) == 2 and d.crs is None and d.interval_columns is None
    p = d.paths().to_pandas()
    assert p[p.HOLE_ID == "7"].x.tolist()[0] == 4.0
    assert p[p.HOLE_ID == "7"].z.iloc[-1] < 0 < p[p.HOLE_ID == "8"].z.iloc[-1]  # dip 45 down, -45 up
    assert repr(d) == "Drillholes(2 holes, 0 intervals)"
    order = o.Drillholes(collar(["DH2", "DH10", "DH1"], [0, 0, 0], [0, 0, 0], [0, 0, 0]), NO_SURVEY)
    assert order.holes == ["DH1", "DH10", "DH2"]
    empty = o.Drillholes(collar([], [], [], []), NO_SURVEY)
    assert len(empty) == 0 and empty.holes == []
    inc = o.Drillholes(collar(), {"HOLE_ID": ["A"], "DEPTH": [10.0], "AZIMUTH": [0.0], "INC": [0.0]},
                       intervals(["A", "Z"], [0, 0], [5, 50], AU=[1.0, 2.0]), inclination="INC")
    assert inc.interval_columns == ("HOLE_ID", "FROM", "TO")
    assert repr(inc) == "Drillholes(2 holes, 2 intervals)\n  HOLE_ID: Utf8\n  FROM: Float64\n  TO: Float64\n  AU: Float64"


@pytest.mark.parametrize("kwargs, tables, message", [
    ({"method": "Tangential"}, None,
     "method must be minimum_curvature, tangential or balanced_tangential, got Tangential"),
    ({"dip": None}, (collar(), NO_SURVEY), "give the dip or inclination column"),
    ({"hole": "hole_id"}, None, "column hole_id not found"),
    ({"length_unit": "parsec-ish", "at": "MD"}, None, "column MD not found"),
])
def test_construction_errors(kwargs, tables, message):
    tables = tables or (collar(), survey(["A"], [10], [0], [60]))
    with pytest.raises(InvalidInput, match="^" + message + "$"):
        o.Drillholes(*tables, **kwargs)


def test_column_readers_cast_and_refuse():
    s = {"HOLE_ID": ["A", "A"], "DEPTH": ["12.5", "abc"], "AZIMUTH": [0.0, 0.0], "DIP": [90.0, 90.0]}
    d = o.Drillholes(collar(), s)
    assert d.paths()["depth"].tolist()[:2] == [0.0, 12.5]  # the text abc is absent: its row is dropped
    with pytest.raises(InvalidInput, match="^column HOLE_ID not found$"):
        o.Drillholes({"hole_id": ["A"], "X": [0.0], "Y": [0.0], "Z": [0.0]}, s)
    with pytest.raises(TypeError):
        o.Drillholes(collar(), s, hole=3)


# ---------------------------------------------------------------- at, samples

@pytest.fixture
def holes():
    s = survey(["A", "A", "A", "B"], [0, 30, 80, 0], [10, 40, 70, 0], [60, 50, 30, 90])
    iv = intervals(["A", "A", "A", "B", "B", "C", "A"], [0, 2, 5, 0, 3, 0, 9], [2, 5, 9, 3, 6, 4, 12],
                   AU=[0.5, 2.0, np.nan, 1.5, 3.0, 9.0, 1.0], ROCK=np.array(["ox", "ox", "fr", "ox", "fr", "ox", None],
                                                                            dtype=object))
    return o.Drillholes(collar(), s, iv, length_unit="m")


def test_at_matches_interpolation_of_the_stations(holes):
    p = holes.paths().to_pandas()
    a = p[p.HOLE_ID == "A"]
    exact = holes.at(["A"] * len(a), a.depth.to_numpy())
    np.testing.assert_array_equal(exact, a[["x", "y", "z"]].to_numpy())
    depths = np.random.default_rng(1).uniform(0, a.depth.max(), 200)
    got = holes.at(["A"] * 200, depths)
    for k, axis in enumerate("xyz"):
        np.testing.assert_allclose(got[:, k], np.interp(depths, a.depth, a[axis]), rtol=0, atol=1e-12 * 100)
    # Beyond the ends: along the end segments.
    below = holes.at(["B", "B"], [-3.0, 10.0])
    assert below.tolist() == [[50.0, 0.0, 93.0], [50.0, 0.0, 80.0]]
    assert holes.at([], []).shape == (0, 0)


@pytest.mark.parametrize("args, error, message", [
    ((["A", "B", "A"], [1.0, 2.0]), InvalidInput, "^depths: expected 3 values, got 2$"),
    ((["A"], [np.nan]), InvalidInput, "^depths must be finite; drop missing values first$"),
    ((["a "], [1.0]), InvalidInput, '^unknown hole "a "$'),
    (("A", [1.0]), TypeError, "Can't extract `str` to `Vec`"),
])
def test_at_errors(holes, args, error, message):
    with pytest.raises(error, match=message):
        holes.at(*args)


def test_samples_keep_rows_of_known_holes_with_their_units(holes):
    s = holes.samples()
    t = s.to_table().to_pandas()
    assert t.HOLE_ID.tolist() == ["A", "A", "A", "B", "B", "A"] and s.length_unit == "m"
    np.testing.assert_array_equal(s.coords[0], holes.at(["A"], [1.0])[0])
    with pytest.raises(InvalidInput, match="^no interval table was given$"):
        o.Drillholes(collar(), NO_SURVEY).samples()
    nan = o.Drillholes(collar(), survey(["A", "A"], [0, 10], [0, 0], [90, 90]),
                       intervals(["A"], [np.nan], [4.0])).samples()
    assert np.isnan(nan.coords).all()


# ---------------------------------------------------------------- composites

def random_holes(rng, n_holes=20, n=60, gaps=True):
    ids, frm, to, au, dom = [], [], [], [], []
    for h in range(n_holes):
        d = 0.0
        for _ in range(n):
            d += rng.uniform(0, 0.5) if gaps and rng.random() < 0.2 else 0.0
            length = rng.uniform(0.1, 2.0)
            ids.append(f"H{h}")
            frm.append(d)
            to.append(d + length)
            au.append(np.nan if rng.random() < 0.1 else rng.lognormal())
            dom.append("ox" if rng.random() < 0.7 else "fr")
            d += length
    c = collar(sorted(set(ids)), rng.uniform(0, 100, n_holes), rng.uniform(0, 100, n_holes), np.full(n_holes, 50.0))
    iv = intervals(ids, frm, to, AU=au, DOM=np.array(dom, dtype=object))
    return c, iv


@pytest.mark.parametrize("kw", [{}, {"domain": "DOM", "residual": "merge"}, {"residual": "merge", "min_fraction": 2}])
def test_composites_and_runs_conserve_metal(kw):
    rng = np.random.default_rng(8)
    c, iv = random_holes(rng)
    d = o.Drillholes(c, NO_SURVEY, iv)
    metal = np.nansum(iv["AU"] * (iv["TO"] - iv["FROM"]))
    comp = d.composite(2.5, ["AU"], **kw).to_table().to_pandas()
    assert (comp.AU * comp.AU_length).sum() == pytest.approx(metal, rel=1e-9)
    r = d.runs("AU", cutoff=1.2, min_length=2.0, max_dilution=1.0, edge=0.3).to_pandas()
    assert (r.AU * r.length).sum() == pytest.approx(metal, rel=1e-9)
    assert r.groupby("HOLE_ID").ore.apply(lambda s: (s.to_numpy()[1:] != s.to_numpy()[:-1]).all()).all()


def test_composite_cases():
    c = collar(["DH2", "DH10", "DH1"], [0, 10, 20], [0, 0, 0], [0, 0, 0])
    iv = intervals(["DH2", "DH10", "DH1", "DH1", "DH1", "X"], [0, 0, 0, 1.5, 3, 0], [3, 3, 1.5, 3, 4, 9],
                   AU=[1.0, 2.0, 3.0, np.nan, 5.0, 7.0],
                   LITH=np.array(["ox", "fr", "fr", "ox", None, "ox"], dtype=object),
                   DOM=np.array(["a", None, "b", "b", "", "a"], dtype=object))
    import pyarrow as pa
    table = pa.table(iv).cast(pa.schema([f.with_metadata({"unit": "g/t"}) if f.name == "AU" else f
                                         for f in pa.table(iv).schema]))
    d = o.Drillholes(c, NO_SURVEY, table, length_unit="ft")
    p = d.composite("0.9144 m", ["AU"], categories=["LITH"], domain="DOM")  # 3 ft
    t = p.to_table().to_pandas()
    assert t.HOLE_ID.tolist() == ["DH1", "DH1", "DH10", "DH2"]
    assert t.DOM.tolist() == ["b", "", "", "a"]
    assert t["from"].tolist() == pytest.approx([0.0, 3.0, 0.0, 0.0]) and t.length.tolist() == pytest.approx([3, 1, 3, 3])
    assert t.AU.tolist() == [3.0, 5.0, 2.0, 1.0] and t.AU_length.tolist() == pytest.approx([1.5, 1.0, 3.0, 3.0])
    # Equal lengths of fr and ox: fr appears first in the column, so it has the smaller code.
    assert list(p["LITH"]) == ["fr", None, "fr", "ox"]
    assert p.units == {"AU": "g/t", "from": "ft", "to": "ft", "length": "ft", "AU_length": "ft"}
    assert p.length_unit == "ft"
    np.testing.assert_allclose(p.coords[0], [20, 0, -1.5])
    # length None: one composite per domain run; a composite without AU is dropped.
    whole = d.composite(None, ["AU"], domain="DOM").to_table().to_pandas()
    assert whole.length.tolist() == [3.0, 1.0, 3.0, 3.0]
    # Without grades every composite is kept, labelled or not.
    assert len(d.composite(1.0, [], categories=["LITH"])) == 10


@pytest.mark.parametrize("args, kwargs, message", [
    ((1.0, ["AU"]), {"residual": "Keep"}, "residual must be keep, drop or merge, got Keep"),
    ((0.0, ["AU"]), {}, "Compositing error: composite length must be a positive number, got 0"),
    ((1.0, ["AU"]), {"min_fraction": -0.5}, "Compositing error: minimum fraction must be a non-negative number, got -0.5"),
    ((1.0, ["AU"]), {"intervals": intervals(["A", "A"], [0, 4], [5, 6])},
     "Compositing error: target intervals must be finite, non-empty and non-overlapping"),
    ((1e-12, ["AU"]), {}, "Compositing error: composite length is too small for the interval depths"),
    ((1.0, ["AU"]), {"categories": ["LITH"]}, "column LITH not found"),
    # The interval table's columns are read before the targets are converted.
    ((1.0, ["AU"]), {"categories": ["LITH"], "intervals": object()}, "column LITH not found"),
    (("2 m", ["AU"]), {}, "length is in m, but the data have no unit to convert it to; declare theirs"),
])
def test_composite_errors(args, kwargs, message):
    d = o.Drillholes(collar(), NO_SURVEY, intervals(["A", "A"], [0, 5], [5, 1e6], AU=[1.0, 2.0]))
    with pytest.raises(InvalidInput, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        d.composite(*args, **kwargs)
    pa = pytest.importorskip("pyarrow")
    nan = o.Drillholes(collar(), NO_SURVEY, pa.table(intervals(["A"], [np.nan], [1.0], AU=[1.0])))
    with pytest.raises(InvalidInput, match="^Compositing error: interval depths must be finite numbers$"):
        nan.composite(1.0, ["AU"])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        d.composite(1.0, "AU")


def test_composite_targets_and_empty_results():
    d = o.Drillholes(collar(), NO_SURVEY, intervals(["A", "A", "B"], [1, 8, 0], [7, 9, 1], AU=[1.0, 3.0, 1.0]))
    t = d.composite(1.0, ["AU"], intervals=intervals(["A", "A"], [5, 0], [10, 5])).to_table().to_pandas()
    assert t[["from", "to", "length"]].values.tolist() == [[1, 5, 4], [5, 9, 3]]  # B has no targets
    assert t.AU.tolist() == pytest.approx([1.0, 5 / 3])
    none = o.Drillholes(collar(), NO_SURVEY, intervals(["Q"], [0], [1], AU=[1.0])).composite(-1, ["AU"])
    assert len(none) == 0 and none.to_table().column_names[:4] == ["x", "y", "z", "HOLE_ID"]


# ---------------------------------------------------------------- runs

def test_runs_cases():
    iv = intervals(["A"] * 4 + ["Z"], [0, 10, 12, 20, 0], [10, 12, 20, 22, 5], AU=[2.0, 0.0, 2.0, np.nan, 9.0],
                   ROCK=np.array(["q", "s", "q", "q", "q"], dtype=object))
    d = o.Drillholes(collar(), NO_SURVEY, iv)
    t = d.runs("AU", cutoff=1.0, min_length=3.0).to_pandas()
    assert t[["from", "to", "length", "ore"]].values.tolist() == [[0, 20, 20, True]]
    assert t.AU.tolist() == pytest.approx([36 / 20])
    cat = d.runs(None, category="ROCK", ore=["q"]).to_pandas()
    assert list(cat.columns) == ["HOLE_ID", "from", "to", "length", "ore"] and cat.ore.tolist() == [True, False, True]


@pytest.mark.parametrize("args, kwargs, message", [
    (("AU",), {}, "give a grade and cutoff, or a category and its ore values"),
    (("AU",), {"category": "ROCK", "cutoff": 1.0}, "give the ore values of the category"),
    (("AU",), {"cutoff": float("inf")}, "cutoff must be a finite number"),
    (("AU",), {"cutoff": 1.0, "min_length": -1}, "Compositing error: minimum length must be a non-negative number, got -1"),
    (("AU",), {"cutoff": "1 ppm"}, "cutoff is in ppm, but the data have no unit to convert it to; declare theirs"),
])
def test_runs_errors(args, kwargs, message):
    d = o.Drillholes(collar(), NO_SURVEY, intervals(["A", "A"], [0, 9.5], [10, 12], AU=[1.0, 2.0],
                                                    ROCK=np.array(["q", "s"], dtype=object)))
    with pytest.raises(InvalidInput, match="^" + message + "$"):
        d.runs(*args, **kwargs)
    with pytest.raises(InvalidInput, match="^Compositing error: samples overlap at 9.5 to 10$"):
        d.runs("AU", cutoff=1.0)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        d.runs(None, category="ROCK", ore="q")


# ---------------------------------------------------------------- table libraries and threads

def test_pyarrow_polars_and_pandas_give_equal_results():
    pa = pytest.importorskip("pyarrow")
    pl = pytest.importorskip("polars")
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(2)
    c, iv = random_holes(rng, 5, 20)
    s = survey(["H0", "H0", "H3"], [0, 50, 10], [10, 30, 200], [70, 60, 80])
    base = [pa.table({k: pa.array(v, from_pandas=True) for k, v in t.items()}) for t in (c, s, iv)]
    outs = []
    for make in (lambda t: t, pl.from_arrow, lambda t: t.to_pandas()):
        d = o.Drillholes(*map(make, base))
        flags, summary, details = o.check_drillholes(*map(make, base))
        outs.append((d.paths().to_pandas(), d.composite(2, ["AU"], domain="DOM").to_table().to_pandas(),
                     d.runs("AU", cutoff=1.0).to_pandas(), d.samples().to_table().to_pandas(),
                     o.merge_intervals(make(base[2]), make(base[2])).to_pandas(), summary.to_pandas(),
                     details.to_pandas(), *(t.to_pandas() for t in flags.values())))
    for other in outs[1:]:
        for a, b in zip(outs[0], other):
            pd.testing.assert_frame_equal(a, b)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_results_do_not_depend_on_the_number_of_workers():
    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta as o, trimesh
        sys.path.insert(0, sys.argv[2])
        from test_drillholes import random_holes, random_surveys
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        rng = np.random.default_rng(3)
        c, iv = random_holes(rng, 300, 30)
        ids, depth, az, inc = random_surveys(rng, 300, 8)
        s = {"HOLE_ID": np.array(ids, dtype=object), "DEPTH": depth, "AZIMUTH": az, "INC": inc}
        d = o.Drillholes(c, s, iv, inclination="INC")
        h = hashlib.sha256()
        for t in (d.paths(), d.composite(1.5, ["AU"], domain="DOM").to_table(), d.runs("AU", cutoff=1.0, edge=0.2),
                  o.merge_intervals(iv, {"HOLE_ID": iv["HOLE_ID"], "FROM": iv["FROM"], "TO": iv["TO"]}),
                  *o.check_drillholes(c, s, iv, inclination="INC")[1:],
                  d.mesh_intervals(o.Mesh(trimesh.creation.icosphere(3, 60.0).vertices + [50, 50, 0],
                                          trimesh.creation.icosphere(3, 60.0).faces), step=0.5)):
            h.update(t.to_pandas().to_csv().encode())
        print(h.hexdigest())
        """
    )
    here = os.path.dirname(__file__)
    runs = [subprocess.run([sys.executable, "-c", code, n, here], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64


# ---------------------------------------------------------------- merge_intervals

def split_reference(left, right):
    """Pure-Python split at the union of boundaries: (hole, from, to, left row, right row)."""
    rows = []
    for h in sorted(set(left["HOLE_ID"]) | set(right["HOLE_ID"])):
        def side(t):
            return [(i, f, e) for i, (hh, f, e) in enumerate(zip(t["HOLE_ID"], t["FROM"], t["TO"]))
                    if hh == h and math.isfinite(f) and e > f]
        ls, rs = side(left), side(right)
        bounds = sorted({v for _, f, e in ls + rs for v in (f, e)})
        for lo, hi in zip(bounds, bounds[1:]):
            m = (lo + hi) / 2
            li = next((i for i, f, e in ls if f <= m < e), None)
            ri = next((i for i, f, e in rs if f <= m < e), None)
            if li is not None or ri is not None:
                rows.append((h, lo, hi, li, ri))
    return rows


def test_merge_intervals_matches_a_python_split():
    rng = np.random.default_rng(6)

    def table(n_holes, col):
        ids, f, t = [], [], []
        for h in range(n_holes):
            d = 0.0
            for _ in range(rng.integers(1, 8)):
                d += float(rng.integers(0, 3))
                length = float(rng.integers(1, 4))
                ids.append(f"H{h}")
                f.append(d)
                t.append(d + length)
                d += length
        return {"HOLE_ID": ids, "FROM": f, "TO": t, col: list(rng.normal(size=len(ids)))}

    left, right = table(6, "AU"), table(8, "CU")
    out = o.merge_intervals(left, right).to_pandas()
    want = split_reference(left, right)
    assert list(zip(out.HOLE_ID, out.FROM, out.TO)) == [w[:3] for w in want]
    au = [left["AU"][w[3]] if w[3] is not None else None for w in want]
    assert [None if pd_isnull(v) else v for v in out.AU] == au
    cu = [right["CU"][w[4]] if w[4] is not None else None for w in want]
    assert [None if pd_isnull(v) else v for v in out.CU] == cu


def pd_isnull(v):
    return v is None or (isinstance(v, float) and math.isnan(v))


def test_merge_intervals_columns_and_invalid_rows():
    left = {"HOLE_ID": ["A", "A", "A", "A", "B"], "FROM": [0.0, 5.0, 8.0, np.nan, 0.0], "TO": [10.0, 5.0, 3.0, 4.0, 1.0],
            "AU": [1.0, 2.0, 3.0, 4.0, 5.0], "DEPTH": [1.0] * 5}
    right = {"HOLE_ID": ["A", "A"], "FROM": [2.0, 6.0], "TO": [4.0, 8.0], "LITH": ["x", "y"], "AU": [9.0, 9.0],
             "DEPTH": [2.0, 2.0]}
    t = o.merge_intervals(left, right)
    assert t.column_names == ["HOLE_ID", "FROM", "TO", "AU", "DEPTH", "LITH", "AU_right", "DEPTH_right"]
    p = t.to_pandas()
    assert list(zip(p.FROM, p.TO)) == [(0, 2), (2, 4), (4, 6), (6, 8), (8, 10), (0, 1)]
    assert list(t["LITH"]) == [None, "x", None, "y", None, None] and p.AU.tolist() == [1, 1, 1, 1, 1, 5]
    gap = o.merge_intervals({"HOLE_ID": ["A"], "FROM": [0.0], "TO": [5.0]}, {"HOLE_ID": ["A"], "FROM": [7.0], "TO": [9.0]})
    assert gap.to_pandas()[["FROM", "TO"]].values.tolist() == [[0, 5], [7, 9]]


@pytest.mark.parametrize("left, right, want", [
    # An interval running to +inf, alone in its hole: the hole comes back.
    ({"HOLE_ID": ["A"], "FROM": [0.0], "TO": [np.inf], "AU": [1.5]}, {"HOLE_ID": ["B"], "FROM": [0.0], "TO": [1.0]},
     [("A", 0, np.inf, 1.5), ("B", 0, 1, None)]),
    ({"HOLE_ID": ["A"], "FROM": [0.0], "TO": [np.inf], "AU": [1.5]}, {"HOLE_ID": ["A"], "FROM": [2.0], "TO": [4.0]},
     [("A", 0, 2, 1.5), ("A", 2, 4, 1.5), ("A", 4, np.inf, 1.5)]),
    ({"HOLE_ID": ["A"], "FROM": [0.0], "TO": [3.0], "AU": [1.5]}, {"HOLE_ID": ["A"], "FROM": [3.0], "TO": [np.inf]},
     [("A", 0, 3, 1.5), ("A", 3, np.inf, None)]),
    # Two ends whose sum overflows.
    ({"HOLE_ID": ["A"], "FROM": [1e308], "TO": [1.7e308], "AU": [1.5]},
     {"HOLE_ID": ["A"], "FROM": [1.5e308], "TO": [1.7e308]},
     [("A", 1e308, 1.5e308, 1.5), ("A", 1.5e308, 1.7e308, 1.5)]),
])
def test_merge_intervals_keeps_pieces_running_to_infinity_or_between_huge_ends(left, right, want):
    p = o.merge_intervals(left, right).to_pandas()
    got = [(h, f, t, None if pd_isnull(a) else a) for h, f, t, a in zip(p.HOLE_ID, p.FROM, p.TO, p.AU)]
    assert got == want


def test_samples_and_composites_between_huge_depths_sit_halfway():
    # A vertical hole whose depths overflow when two of them are added: midpoints are still halfway.
    iv = intervals(["A"], [1e308], [1.6e308], AU=[2.0])
    dh = o.Drillholes(collar(["A"], [0.0], [0.0], [0.0]), NO_SURVEY, iv)
    want = [[0.0, 0.0, -1.3e308]]
    np.testing.assert_allclose(np.asarray(dh.samples().coords), want, rtol=1e-12)
    np.testing.assert_allclose(np.asarray(dh.composite(1e308, ["AU"]).coords), want, rtol=1e-12)


ULP = 2.0 ** -52


@pytest.mark.parametrize("left, right, want", [
    # A one-ulp piece whose start has an odd last bit: its midpoint rounds to its end.
    ({"HOLE_ID": ["A"], "FROM": [1 + ULP], "TO": [1 + 2 * ULP], "AU": [1.5]}, {"HOLE_ID": ["B"], "FROM": [0.0], "TO": [1.0]},
     [("A", 1 + ULP, 1 + 2 * ULP, 1.5), ("B", 0, 1, None)]),
    # Three touching one-ulp intervals keep their own values.
    ({"HOLE_ID": ["A"] * 3, "FROM": [1 + ULP, 1 + 2 * ULP, 1 + 3 * ULP], "TO": [1 + 2 * ULP, 1 + 3 * ULP, 1 + 4 * ULP],
      "AU": [1.0, 2.0, 3.0]}, {"HOLE_ID": ["A"], "FROM": [0.0], "TO": [2.0]},
     [("A", 0, 1 + ULP, None), ("A", 1 + ULP, 1 + 2 * ULP, 1.0), ("A", 1 + 2 * ULP, 1 + 3 * ULP, 2.0),
      ("A", 1 + 3 * ULP, 1 + 4 * ULP, 3.0), ("A", 1 + 4 * ULP, 2, None)]),
    # The smallest pieces there are, next to 0 and beside a huge depth.
    ({"HOLE_ID": ["A"], "FROM": [5e-324], "TO": [1e-323], "AU": [4.0]}, {"HOLE_ID": ["A"], "FROM": [0.0], "TO": [5e-324]},
     [("A", 0, 5e-324, None), ("A", 5e-324, 1e-323, 4.0)]),
    ({"HOLE_ID": ["A"], "FROM": [np.nextafter(1e300, 2e300)], "TO": [np.nextafter(np.nextafter(1e300, 2e300), 2e300)],
      "AU": [6.0]}, {"HOLE_ID": ["A"], "FROM": [0.0], "TO": [np.nextafter(1e300, 2e300)]},
     [("A", 0, np.nextafter(1e300, 2e300), None),
      ("A", np.nextafter(1e300, 2e300), np.nextafter(np.nextafter(1e300, 2e300), 2e300), 6.0)]),
])
def test_merge_intervals_keeps_pieces_one_ulp_long(left, right, want):
    p = o.merge_intervals(left, right).to_pandas()
    got = [(h, f, t, None if pd_isnull(a) else a) for h, f, t, a in zip(p.HOLE_ID, p.FROM, p.TO, p.AU)]
    assert got == want


def test_composite_targets_shorter_than_the_tolerance_are_refused():
    d = o.Drillholes(collar(), NO_SURVEY, intervals(["A"], [0.0], [10.0], AU=[1.0]))
    for to, text in ([5.0 + 1e-10, "5.0000000001"], [5.0 + 1e-9, "5.000000001"]):
        with pytest.raises(InvalidInput, match=re.escape(
                "Compositing error: intervals: a target interval must be longer than 0.000000001, got 5 to " + text)):
            d.composite(1.0, ["AU"], intervals=intervals(["A", "A"], [0.0, 5.0], [1.0, to]))
    kept = d.composite(1.0, ["AU"], intervals=intervals(["A"], [5.0], [5.0 + 1e-8])).to_table().to_pandas()
    assert kept[["from", "to"]].values.tolist() == [[5.0, 5.0 + 1e-8]]


INF = float("inf")


@pytest.mark.parametrize("method", ["minimum_curvature", "tangential", "balanced_tangential"])
@pytest.mark.parametrize("srv", [
    survey(["V"], [0.0], [0.0], [90.0]),                                    # vertical, one station
    survey(["V", "V", "V"], [0.0, 3.0, 8.0], [30.0, 45.0, 60.0], [70.0, 60.0, 55.0]),   # curved, shorter than the hole
    survey(["V", "V"], [0.0, 40.0], [0.0, 0.0], [90.0, 90.0]),               # vertical, surveyed past the intervals
])
def test_infinite_interval_ends_leave_finite_positions_alone(method, srv):
    col = collar(["V"], [50.0], [0.0], [90.0])
    finite = intervals(["V", "V"], [0.0, 2.0], [2.0, 5.0], AU=[1.0, 3.0])
    both = intervals(["V", "V", "V", "V"], [-INF, 0.0, 2.0, 5.0], [0.0, 2.0, 5.0, INF], AU=[4.0, 1.0, 3.0, 2.0])
    plain = o.Drillholes(col, srv, finite, method=method)
    wide = o.Drillholes(col, srv, both, method=method)
    got = np.asarray(wide.samples().coords)
    assert got[1:3].tolist() == np.asarray(plain.samples().coords).tolist()
    depths = [0.0, 1.0, 2.5, 5.0, 7.0, 1e6]
    assert np.asarray(wide.at(["V"] * 6, depths)).tolist() == np.asarray(plain.at(["V"] * 6, depths)).tolist()
    paths = wide.paths().to_pandas()
    assert not paths[["x", "y", "z"]].isna().any().any()
    assert paths.depth.iloc[-1] == INF
    # The ends at +-inf lie at infinity along the components the hole moves, nowhere else.
    assert not np.isnan(got).any()
    assert got[3].tolist() == paths[["x", "y", "z"]].iloc[-1].tolist()
    assert got[3][2] == -INF and got[0][2] == INF
    if np.all(srv["DIP"] == 90.0):
        assert got[3].tolist() == [50.0, 0.0, -INF] and got[0].tolist() == [50.0, 0.0, INF]


def test_vertical_hole_to_infinity_keeps_its_finite_positions():
    d = o.Drillholes({"HOLE_ID": ["V"], "X": [50.], "Y": [0.], "Z": [90.]},
                     {"HOLE_ID": ["V"], "DEPTH": [0.], "AZIMUTH": [0.], "DIP": [90.]},
                     {"HOLE_ID": ["V", "V"], "FROM": [0., 5.], "TO": [5., INF], "AU": [1., 2.]})
    assert np.asarray(d.samples().coords).tolist() == [[50.0, 0.0, 87.5], [50.0, 0.0, -INF]]
    assert np.asarray(d.at(["V"], [2.5])).tolist() == [[50.0, 0.0, 87.5]]
    assert d.paths().to_pandas()[["depth", "x", "y", "z"]].values.tolist() == [
        [0.0, 50.0, 0.0, 90.0], [5.0, 50.0, 0.0, 85.0], [INF, 50.0, 0.0, -INF]]


def test_merge_intervals_overlaps_name_the_first_five_holes():
    ids = [f"DH{k}" for k in range(7) for _ in range(2)]
    left = {"HOLE_ID": ids, "FROM": [0.0, 5.0] * 7, "TO": [10.0, 15.0] * 7}
    msg = ("^overlapping intervals in 7 holes, resolve them before merging: "
           + "; ".join(f"left DH{k}: 0-10 and 5-15" for k in range(5)) + "$")
    with pytest.raises(InvalidInput, match=msg):
        o.merge_intervals(left, {"HOLE_ID": [], "FROM": [], "TO": []})
    right = {"HOLE_ID": ["A", "A"], "FROM": [3.0, 0.0], "TO": [6.0, 4.0]}
    with pytest.raises(InvalidInput, match="^overlapping intervals in 1 holes, resolve them before merging: "
                                           "right A: 0-4 and 3-6$"):
        o.merge_intervals({"HOLE_ID": ["A"], "FROM": [0.0], "TO": [1.0]}, right)


# ---------------------------------------------------------------- check_drillholes / fix_drillholes

def faulty_tables(rng, n_holes=40):
    ids = [f"DH{k}" for k in range(n_holes)]
    c = {"HOLE_ID": ids + ["DH3", "DH7"], "X": list(rng.uniform(0, 100, n_holes + 2)),
         "Y": list(rng.uniform(0, 100, n_holes + 2)), "Z": list(rng.uniform(0, 10, n_holes)) + [-99.0, 5.0],
         "LEN": [50.0] * (n_holes + 2)}
    s_ids, depth, az, dip = [], [], [], []
    for h in ids:
        for d in (0.0, 20.0, 40.0):
            s_ids.append(h)
            depth.append(d)
            az.append(float(rng.uniform(0, 10)))
            dip.append(60.0)
    s_ids += ["DH1", " dh2", "XX"]
    depth += [20.0, 50.0, 10.0]
    az += [5.0, 5.0, 5.0]
    dip += [60.0, 60.0, 60.0]
    iv_ids, frm, to, au = [], [], [], []
    for h in ids:
        d = 0.0
        for _ in range(5):
            length = float(rng.uniform(1, 5))
            iv_ids.append(h)
            frm.append(d)
            to.append(d + length)
            au.append(f"{rng.lognormal():.3f}")
            d += length
    iv_ids += ["DH5", "DH6", "DH8"]
    frm += [1.0, 3.0, -1.0]
    to += [2.0, 2.0, 70.0]
    au += ["NS", "<0.01", "-999"]
    return (c, {"HOLE_ID": s_ids, "DEPTH": depth, "AZIMUTH": az, "DIP": dip},
            {"HOLE_ID": iv_ids, "FROM": frm, "TO": to, "AU": au})


def test_check_drillholes_against_pandas_references():
    pd = pytest.importorskip("pandas")
    c, s, iv = faulty_tables(np.random.default_rng(9))
    flags, summary, details = o.check_drillholes(c, s, iv, max_depth="LEN")
    cf, sf, vf = (flags[k].to_pandas() for k in ("collar", "survey", "intervals"))
    cd, sd, ivd = pd.DataFrame(c), pd.DataFrame(s), pd.DataFrame(iv)
    assert (cf.duplicate == cd.HOLE_ID.duplicated()).all()
    assert (sf.duplicate == sd.duplicated(["HOLE_ID", "DEPTH"])).all()
    assert (cf.sentinel == cd.Z.eq(-99)).all()
    # Overlap: a row starting before the end of the last row of its hole (sorted by from, to) that
    # was not itself an overlap.
    overlap = pd.Series(False, index=ivd.index)
    for _, g in ivd[ivd.TO > ivd.FROM].sort_values(["FROM", "TO"], kind="stable").groupby("HOLE_ID"):
        end = g.TO.iloc[0]
        for i, row in g.iloc[1:].iterrows():
            if end - 1e-6 > row.FROM:
                overlap[i] = True
            else:
                end = row.TO
    assert (vf.overlap == overlap).all()
    assert (vf.inverted == (ivd.FROM >= ivd.TO)).all() and (vf.out_of_range == (ivd.FROM < 0)).all()
    assert (vf.past_depth == (ivd.TO > 50 + 1e-6)).all()
    assert (sf.past_depth == (sd.DEPTH > 50 + 1e-6)).all()
    assert sf.id_mismatch.tolist()[-2] and not sf.no_collar.tolist()[-2] and sf.no_collar.tolist()[-1]
    assert vf.text_values.sum() == 2 and vf.sentinel.sum() == 1
    counts = summary.to_pandas().set_index(["table", "check"])
    for table, frame in (("collar", cf), ("survey", sf), ("intervals", vf)):
        for col in frame.columns:
            assert counts.loc[(table, col), "rows"] == frame[col].sum()
    d = details.to_pandas()
    assert d.check.tolist() == ["text_values", "text_values", "id_mismatch"]
    assert d.suggestion.tolist()[-1] == "DH2" and d.value.tolist()[:2] == ["NS", "<0.01"]
    assert flags["survey"].to_pyarrow().schema.metadata[b"id_mismatch"] == b'{" dh2":"DH2"}'

    # Re-checking the fixed tables flags no duplicate, inverted, out-of-range or overlapping row.
    fixed, log = o.fix_drillholes(flags, {"collar": c, "survey": s, "intervals": iv})
    again, _, _ = o.check_drillholes(fixed["collar"], fixed["survey"], fixed["intervals"], max_depth="LEN")
    for name, t in again.items():
        frame = t.to_pandas()
        for col in ("duplicate", "inverted", "out_of_range", "overlap"):
            if col in frame:
                assert not frame[col].any(), (name, col)
    assert fixed["intervals"].to_pandas().AU.dtype == np.float64
    assert log.column_names == ["table", "check", "action", "rows"]


def test_check_drillholes_collar_only_and_dip_sign():
    flags, summary, details = o.check_drillholes(collar())
    assert list(flags) == ["collar"]
    t = flags["collar"]
    assert t.column_names == ["duplicate", "missing", "out_of_range", "sentinel", "text_values"]
    meta = t.to_pyarrow().schema.metadata
    assert meta[b"sentinels"] == b"-99.0,-999.0,-9999.0,1e21" and meta[b"text_values"] == b"[]"
    assert details.column_names == ["table", "row", "hole", "check", "column", "value", "suggestion"]
    assert len(details) == 0 and summary.to_pandas().rows.sum() == 0

    s = survey(["A", "B", "C"], [0, 0, 0], [0, 0, 0], [-60, -60, 60])
    _, _, d = o.check_drillholes(collar(["A", "B", "C"], [0, 1, 2], [0, 0, 0], [0, 0, 0]), s)
    assert d.to_pandas()[["check", "hole", "value", "suggestion"]].values.tolist() == [["dip_sign", "C", "60.0", "-60.0"]]
    s_inc = {"HOLE_ID": ["A", "B", "C"], "DEPTH": [0.0] * 3, "AZIMUTH": [0.0] * 3, "INC": [150.0, 150.0, 30.0]}
    f, _, d = o.check_drillholes(collar(["A", "B", "C"], [0, 1, 2], [0, 0, 0], [0, 0, 0]), s_inc, inclination="INC")
    assert d.to_pandas()[["value", "suggestion"]].values.tolist() == [["30.0", "150.0"]]
    assert f["survey"].to_pyarrow().schema.metadata[b"inclination"] == b"INC"
    with pytest.raises(InvalidInput, match="^give the dip or inclination column$"):
        o.check_drillholes(collar(), s, dip=None)
    with pytest.raises(InvalidInput, match="^column CU not found in any table$"):
        o.check_drillholes(collar(), grades=["CU"])
    assert o.check_drillholes(collar(), nodata=[])[0]["collar"].to_pyarrow().schema.metadata[b"sentinels"] == b""


WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"


def test_check_drillholes_id_suggestions_and_number_texts_match_python():
    rng = np.random.default_rng(5)
    words = ["DH-1", "ΟΔΟΣ", "Straße", "İzmir", "dh-2", "DH-2", "ǅemal", "ΣΑΣ", "Ab", "AB"]
    collar_ids = words + ["K" + str(k) for k in range(5)]
    rows = []
    for _ in range(300):
        w = collar_ids[rng.integers(len(collar_ids))]
        w = [w, w.upper(), w.lower(), w.title()][rng.integers(4)]
        pad = lambda: "".join(rng.choice(list(WHITE_SPACE), rng.integers(0, 3)))
        rows.append(pad() + w + pad())
    n = len(collar_ids)
    c = collar(collar_ids, np.zeros(n), np.zeros(n), np.zeros(n))
    iv = intervals(rows, np.arange(len(rows)), np.arange(len(rows)) + 1.0)
    flags, _, details = o.check_drillholes(c, None, iv)
    by_form = {}
    for cid in collar_ids:
        by_form.setdefault(cid.strip(WHITE_SPACE).lower(), set()).add(cid)
    want = []
    for r in rows:
        match = by_form.get(r.strip(WHITE_SPACE).lower(), set())
        want.append(next(iter(match)) if r not in collar_ids and len(match) == 1 else None)
    d = details.to_pandas()
    got = [None] * len(rows)
    for row, sug in zip(d.row, d.suggestion):
        got[row] = sug
    assert got == want and any(want) and list(flags["intervals"]["id_mismatch"]) == [w is not None for w in want]

    # Number texts: Python's repr with its exponent written without plus sign or leading zeros.
    values = [60.0, -99.0, 0.25, 1e21, 2.5e-5, -1e16, 1e16 * 0.999, 1e-4, 9.99e-5, 123456789.125, 0.1 + 0.2,
              float("inf"), float("-inf")] + list(rng.standard_normal(20) * 10.0 ** rng.integers(-8, 22, 20))
    text = lambda v: re.sub(r"e([+-])0*(\d)", lambda m: "e" + ("-" if m.group(1) == "-" else "") + m.group(2), repr(v))
    meta = o.check_drillholes(c, nodata=values)[0]["collar"].to_pyarrow().schema.metadata[b"sentinels"]
    assert meta.decode() == ",".join(text(float(v)) for v in values)


def test_check_drillholes_interval_forms_and_fault_order():
    c = collar()
    iv = intervals(["A", "B"], [0, 0], [1, 1])
    forms = [(iv, ["intervals"]), ({"assay": iv, "geo": intervals(["A"], [0], [2])}, ["assay", "geo"]),
             ({"HOLE_ID": ["A"], "FROM": [0.0], "TO": [1.0]}, ["intervals"]), ({}, [])]
    for arg, names in forms:
        flags, _, _ = o.check_drillholes(c, None, arg)
        assert list(flags) == ["collar"] + names
        assert flags["collar"].column_names[5:] == ["no_" + n for n in names]
    # Tables are read in order: a missing collar column comes before an unreadable survey, and a
    # missing survey column before an unreadable interval table.
    with pytest.raises(InvalidInput, match="^column X not found$"):
        o.check_drillholes({"HOLE_ID": ["A"]}, object())
    with pytest.raises(InvalidInput, match="^column DEPTH not found$"):
        o.check_drillholes(c, {"HOLE_ID": ["A"], "AZIMUTH": [0.0], "DIP": [60.0]}, object())
    with pytest.raises(TypeError):
        o.check_drillholes(c, None, {1: iv})


@pytest.mark.parametrize("kwargs, message", [
    ({"overlaps": "drop"}, 'overlaps must be one of keep_first, keep, got "drop"'),
    ({"missing": "Drop"}, 'missing must be one of drop, keep, got "Drop"'),
])
def test_fix_drillholes_rules_and_errors(kwargs, message):
    c = collar()
    flags, _, _ = o.check_drillholes(c)
    with pytest.raises(InvalidInput, match="^" + message + "$"):
        o.fix_drillholes(flags, {"collar": c}, **kwargs)
    with pytest.raises(InvalidInput, match='^no flags for table "survey"$'):
        o.fix_drillholes(flags, {"survey": c})
    with pytest.raises(InvalidInput, match='^flags of "collar" do not list their text_values$'):
        o.fix_drillholes({"collar": flags["collar"].to_pandas()}, {"collar": c})
    with pytest.raises(InvalidInput, match='^flags of "collar" have 2 rows, the table 1$'):
        o.fix_drillholes(flags, {"collar": collar(["A"], [0], [0], [0])})


def test_integer_hole_ids_join_their_text_form():
    d = o.Drillholes({"HOLE_ID": np.array([7, 8]), "X": [0.0, 10], "Y": [0.0, 0], "Z": [0.0, 0]},
                     {"HOLE_ID": ["7", "8"], "DEPTH": [100.0, 100], "AZIMUTH": [90.0, 90], "DIP": [0.0, 0]})
    assert d.holes == ["7", "8"]
    # The survey applies: both holes run 100 east, level.
    p = d.paths().to_pandas()
    ends = p[p.depth == 100.0]
    assert ends.HOLE_ID.tolist() == ["7", "8"]
    np.testing.assert_allclose(ends[["x", "y", "z"]].to_numpy(), [[100, 0, 0], [110, 0, 0]], atol=1e-9)


def test_fix_drillholes_refuses_values_the_column_type_cannot_hold():
    pa = pytest.importorskip("pyarrow")
    # Survey ids 7 and 8 as integers against collar ids " 7" and "8": the rename to " 7" has no integer.
    c = {"HOLE_ID": [" 7", "8"], "X": [0.0, 1], "Y": [0.0, 0], "Z": [0.0, 0]}
    s = {"HOLE_ID": np.array([7, 8]), "DEPTH": [0.0, 0], "AZIMUTH": [0.0, 0], "DIP": [60.0, 60]}
    flags, _, _ = o.check_drillholes(c, s)
    # A negated dip has no unsigned value.
    dips = pa.table({"DIP": pa.array([60, 45], pa.uint32())})
    dip_flags = pa.table({"dip_sign": [True, False]}).replace_schema_metadata({"dip": "DIP"})
    cases = [
        ((flags, {"survey": s}), {}, "Cast error: Cannot cast string ' 7' to value of Int64 type"),
        (({"survey": dip_flags}, {"survey": dips}), {"dip_sign": "negate"},
         "Cast error: Can't cast value -60.0 to type UInt32"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(InvalidInput) as e:
            o.fix_drillholes(*args, **kwargs)
        assert str(e.value) == message
    # Values the type holds are written back in it.
    out, _ = o.fix_drillholes({"survey": dip_flags}, {"survey": pa.table({"DIP": pa.array([-60, 45], pa.int16())})},
                              dip_sign="negate")
    got = out["survey"].to_pyarrow().column("DIP")
    assert got.type == pa.int16() and got.to_pylist() == [60, 45]


def test_fix_drillholes_rows_not_changed_keep_their_values():
    pa = pytest.importorskip("pyarrow")
    # Only the flagged rows are written: a dip text that reads as no number, a text's own spelling and
    # an integer beyond float precision stay as they were.
    big = 2**62 + 1
    dip_flags = pa.table({"dip_sign": [True, False, False, False]}).replace_schema_metadata({"dip": "DIP"})
    cases = [
        (pa.array(["60", "abc", "45.50", None]), ["-60.0", "abc", "45.50", None]),
        (pa.array([60, -big, 45, None], pa.int64()), [-60, -big, 45, None]),
    ]
    for dips, want in cases:
        out, _ = o.fix_drillholes({"s": dip_flags}, {"s": pa.table({"DIP": dips})}, dip_sign="negate")
        got = out["s"].to_pyarrow().column("DIP")
        assert got.type == dips.type and got.to_pylist() == want
    ids = pa.array([big, 7, 7], pa.int64())
    id_flags = pa.table({"id_mismatch": [True, True, False]}).replace_schema_metadata(
        {"hole": "HOLE_ID", "id_mismatch": '{"7": "8"}'})
    out, _ = o.fix_drillholes({"s": id_flags}, {"s": pa.table({"HOLE_ID": ids})})
    assert out["s"].to_pyarrow().column("HOLE_ID").to_pylist() == [big, 8, 7]


@pytest.mark.parametrize("key, text, message", [
    ("text_values", '{"AU": 1}', "invalid type: map, expected a sequence at line 1 column 1"),
    ("text_values", '[\n  "AU",\n  5]', "invalid type: integer `5`, expected a string at line 3 column 3"),
    # Columns count bytes, a byte order mark and a two-byte letter included, as the syntax errors do.
    ("text_values", '\ufeff["é", 5]', "invalid type: integer `5`, expected a string at line 1 column 11"),
    ("text_values", '["AU", "CU"',
     "syntax error while parsing array - unexpected end of input; expected ']' at line 1 column 12"),
    ("id_mismatch", ' ["a"]', "invalid type: sequence, expected a map at line 1 column 2"),
    ("id_mismatch", '{"a": "A",\n "b [x]": {"c": 1}}', "invalid type: map, expected a string at line 2 column 11"),
])
def test_fix_drillholes_metadata_shape_errors_name_line_and_column(key, text, message):
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"HOLE_ID": ["a", "b"], "AU": ["1", "2"]})
    meta = {key: text, "hole": "HOLE_ID"}
    flags = pa.table({key: [True, False]}).replace_schema_metadata(meta)
    with pytest.raises(InvalidInput) as e:
        o.fix_drillholes({"t": flags}, {"t": table}, sentinels="keep")
    assert str(e.value) == message


def test_fix_drillholes_conversions():
    pa = pytest.importorskip("pyarrow")
    iv = pa.table({"HOLE_ID": ["A"] * 6, "FROM": [0.0, 1, 2, 3, 4, 5], "TO": [1.0, 2, 3, 4, 5, 6],
                   "AU": ["<0.02", "0.5", " 7 ", "NS", "<abc", None],
                   "N": pa.array([-99, 1, 2, 3, 4, 5], pa.int64()), "F": [-99.00005, -99.0002, 1, 1, 1, 1]})
    c = collar(["A"], [0], [0], [0])
    flags, _, _ = o.check_drillholes(c, None, iv, grades=["AU"], nodata=[-99])
    for rule, first in (("half", 0.01), ("limit", 0.02), ("null", None)):
        out, _ = o.fix_drillholes(flags, {"intervals": iv}, text_values=rule, sentinels="keep")
        au = list(out["intervals"]["AU"])
        assert au[0] == first if first is not None else math.isnan(au[0])
        assert au[1:3] == [0.5, 7.0] and all(math.isnan(v) for v in au[3:])
    # A text column declared without nulls takes them once converted.
    strict = pa.table({"HOLE_ID": ["A", "A"], "FROM": [0.0, 1.0], "TO": [1.0, 2.0], "AU": ["0.5", "NS"]},
                      schema=pa.schema([("HOLE_ID", pa.string()), ("FROM", pa.float64()), ("TO", pa.float64()),
                                        pa.field("AU", pa.string(), nullable=False)]))
    sf, _, _ = o.check_drillholes(c, None, strict, grades=["AU"])
    got = o.fix_drillholes(sf, {"intervals": strict}, sentinels="keep")[0]["intervals"].to_pyarrow()
    assert got.schema.field("AU").nullable and got.column("AU").to_pylist() == [0.5, None]
    out, log = o.fix_drillholes(flags, {"intervals": iv}, text_values="keep")
    got = out["intervals"].to_pyarrow()
    assert got.column("N").type == pa.int64() and got.column("N").to_pylist()[0] is None
    assert got.column("F").to_pylist()[:2] == [None, -99.0002]
    assert got.column("AU").to_pylist()[3] == "NS" and all(f.nullable for f in got.schema)
    s = pa.table({"HOLE_ID": ["A", "a "], "DEPTH": [0.0, 0.0], "AZIMUTH": [0.0, 0.0],
                  "DIP": pa.array([-60, 60], pa.int64())})
    cc = collar(["A", "B"], [0, 1], [0, 0], [0, 0])
    f, _, _ = o.check_drillholes(cc, s)
    out, _ = o.fix_drillholes(f, {"survey": s}, dip_sign="negate")
    sv = out["survey"].to_pyarrow()
    assert sv.column("DIP").to_pylist() == [60, 60] and sv.column("DIP").type == pa.int64()
    assert sv.column("HOLE_ID").to_pylist() == ["A", "A"]
    keep = {k: "keep" for k in ("missing", "duplicates", "inverted", "out_of_range", "overlaps", "sentinels",
                                "deviation", "no_collar", "past_depth", "dip_sign", "id_mismatch", "text_values")}
    same, log = o.fix_drillholes(f, {"survey": s}, **keep)
    assert len(log) == 0 and same["survey"].to_pyarrow().equals(s)


def test_check_drillholes_skips_non_finite_sentinels():
    # An infinite sentinel's tolerance would be infinite: every value a sentinel, no interval usable.
    iv = {"HOLE_ID": np.array(["A", "A"], dtype=object), "FROM": np.array([0.0, 1.0]), "TO": np.array([2.0, 3.0])}
    for nodata in ([np.inf], [-np.inf, np.nan], [np.inf, 100.0]):
        flags, _, _ = o.check_drillholes(collar(["A"], [0], [0], [100]), None, iv, nodata=nodata)
        vf, cf = flags["intervals"], flags["collar"]
        assert list(vf["overlap"]) == [False, True], nodata
        assert not any(vf["sentinel"]) and list(cf["sentinel"]) == [nodata[-1] == 100.0], nodata
