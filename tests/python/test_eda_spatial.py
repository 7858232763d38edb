"""Pairs between sample sets, swaths, contact profiles, duplicates, correlation, paired bias, h-scatter."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree
from scipy.stats import spearmanr

import orvanta as o
from orvanta.errors import InvalidInput, MissingColumn


def column(table, name):
    return table.to_pandas()[name].to_numpy()


# ---------------------------------------------------------------- pairs

def test_nearest_pairs_equal_kdtree_query():
    rng = np.random.default_rng(4)
    a, b = rng.uniform(0, 100, (3000, 3)), rng.uniform(0, 100, (2000, 3))
    t = o.pairs(a, b, 1e9, unique=False)
    assert t.column_names == ["a", "b", "distance"]
    d, j = cKDTree(b).query(a)
    np.testing.assert_array_equal(column(t, "a"), np.arange(3000))
    np.testing.assert_array_equal(column(t, "b"), j)
    np.testing.assert_allclose(column(t, "distance"), d, rtol=1e-14)
    # Within a radius: exactly the samples of a whose nearest b is that close.
    near = o.pairs(a, b, 5.0, unique=False)
    np.testing.assert_array_equal(column(near, "a"), np.flatnonzero(d <= 5.0))


def test_unique_pairs_equal_greedy_over_all_close_pairs():
    rng = np.random.default_rng(12)
    a, b = rng.uniform(0, 100, (2500, 3)), rng.uniform(0, 100, (2500, 3))
    close = cKDTree(a).sparse_distance_matrix(cKDTree(b), 6.0, output_type="ndarray")
    close = np.sort(close, order=["v", "i", "j"])
    used_a, used_b, expected = set(), set(), []
    for i, j, dist in close:
        if i not in used_a and j not in used_b:
            used_a.add(i)
            used_b.add(j)
            expected.append((i, j))
    expected.sort()
    t = o.pairs(a, b, 6.0).to_pandas()
    assert list(zip(t.a, t.b)) == expected


def test_unique_pairs_closest_first_and_value_columns():
    a = np.array([[1.0, 0], [-2, 0], [50, 50]])
    b = o.PointSet(np.array([[0.0, 0], [-2, 3]]), {"au": [7.0, 8.0]})
    pa = o.PointSet(a, {"au": [1.0, 2.0, 3.0]})
    t = o.pairs(pa, b, 5.0, values="au").to_pandas()
    assert list(t.columns) == ["a", "b", "distance", "value_a", "value_b"]
    assert t.values.tolist() == [[0, 0, 1.0, 1.0, 7.0], [1, 1, 3.0, 2.0, 8.0]]
    t2 = o.pairs(a, b, 5.0, values=(np.array([np.nan, 2.0, 3.0]), "au"), unique=False).to_pandas()
    assert t2[["a", "b"]].values.tolist() == [[1, 0]]
    with pytest.raises(InvalidInput, match="^values must be a column name or a pair$"):
        o.pairs(pa, b, 5.0, values=[[1.0, 2, 3], [1.0, 2]])
    empty = o.pairs(a, np.zeros((0, 3)), 5.0, values=(np.ones(3), np.ones(0)))
    assert empty.num_rows == 0 and len(empty.column_names) == 5


def test_pairs_refuse_other_length_unit_or_crs():
    xyz = np.zeros((2, 3))
    ps = lambda **kw: o.PointSet(xyz, **kw)
    cases = [
        (ps(length_unit="m"), ps(length_unit="ft"),
         "samples of a are in m and samples of b in ft; convert one with to_length_unit('m')"),
        (ps(crs="EPSG:32719"), ps(crs="EPSG:32720"),
         "samples of a are in CRS EPSG:32719 and samples of b in EPSG:32720; give them one CRS"),
    ]
    for a, b, message in cases:
        with pytest.raises(InvalidInput) as e:
            o.pairs(a, b, 5.0)
        assert str(e.value) == message
    # Undeclared on either side, or declared alike: paired as they stand.
    for a, b in ((ps(length_unit="m"), xyz), (xyz, ps(crs="EPSG:32719")), (ps(length_unit="ft"), ps(length_unit="ft"))):
        assert o.pairs(a, b, 5.0).num_rows == 2


@pytest.mark.serial
def test_unique_pairs_memory_grows_with_points_not_candidates():
    # 4,000 x 4,000 samples all within max_distance: 16 million candidate pairs, which listed would take
    # close to a gigabyte.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        import orvanta as o
        rng = np.random.default_rng(3)
        a, b = rng.uniform(0, 100, (4000, 3)), rng.uniform(0, 100, (4000, 3))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        t = o.pairs(a, b, 1e4)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        assert t.num_rows == 4000, t.num_rows
        print(grown)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert int(out.stdout) < 100_000, out.stdout  # kilobytes


def test_pairs_holes_share_one_numbering():
    a = o.PointSet(np.array([[0.0, 0, 0], [10, 0, 0]]), {"hole": ["A", "B"]})
    b = o.PointSet(np.array([[0.0, 0, 0], [10, 0, 0]]), {"hole": ["A", "C"]})
    t = o.pairs(a, b, 1.0, holes="hole").to_pandas()
    assert t[["a", "b"]].values.tolist() == [[1, 1]]
    with pytest.raises(InvalidInput, match="^holes: expected 2 values, got 1$"):
        o.pairs(a, b, 1.0, holes=(["A", "B"], ["A"]))
    for holes in ((None, "hole"), ("hole", None)):
        with pytest.raises(InvalidInput, match="^holes must be a 1-D sequence of ids$"):
            o.pairs(a, b, 1.0, holes=holes)


@pytest.mark.parametrize("kwargs, message", [
    ({"max_distance": -1.0}, "invalid input: max_distance must be finite and >= 0"),
    ({"max_distance": np.nan}, "invalid input: max_distance must be finite and >= 0"),
    ({"max_distance": 1.0, "values": (np.ones(2), np.array([np.inf]))}, "invalid input: values must be finite or NaN"),
    ({"max_distance": 1.0, "values": (np.ones(3), np.ones(1))}, "invalid input: expected 2 values, got 3"),
])
def test_pairs_errors(kwargs, message):
    with pytest.raises(InvalidInput) as e:
        o.pairs(np.zeros((2, 2)), np.zeros((1, 2)), **kwargs)
    assert str(e.value) == message


# ---------------------------------------------------------------- swath and contact

def test_swath_matches_pandas_groupby():
    rng = np.random.default_rng(5)
    xy = rng.uniform(-50, 150, (500, 2))
    v, w, rho = rng.lognormal(size=500), rng.uniform(0, 2, 500), rng.uniform(2, 3, 500)
    v[::17] = np.nan
    t = o.swath(xy, v, 20.0, axis="x", weights=w, density=rho).to_pandas()
    assert list(t.columns) == ["center", "n", "mean", "tonnage", "metal"]
    df = pd.DataFrame({"k": np.floor(xy[:, 0] / 20.0), "v": v, "w": w, "t": w * rho}).dropna()
    g = df.assign(vw=df.v * df.w, m=df.v * df.t).groupby("k")
    ref = pd.DataFrame({"center": (g.size().index + 0.5) * 20.0, "n": g.size().values,
                        "mean": (g.vw.sum() / g.w.sum()).values, "tonnage": g.t.sum().values, "metal": g.m.sum().values})
    pd.testing.assert_frame_equal(t, ref, check_dtype=False, rtol=1e-12)
    # Azimuth 0 follows north (y).
    north = o.swath(xy, v, 20.0, azimuth=0.0).to_pandas()
    assert north.n.sum() == np.isfinite(v).sum()
    np.testing.assert_allclose(north.center, (np.unique(np.floor(xy[np.isfinite(v), 1] / 20.0)) + 0.5) * 20.0)


def test_swath_means_of_equal_weights_at_either_end_of_the_range_are_those_of_no_weights():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 50, (30, 2))
    v = np.sin(xy[:, 0] / 9) + xy[:, 1] / 10
    plain = o.swath(xy, v, 10.0, azimuth=30.0).column("mean")
    for w in (5e-324, 2.0**-1070, 2.0**1000, 1e-310, 1e306):
        got = o.swath(xy, v, 10.0, azimuth=30.0, weights=np.full(30, w)).column("mean")
        # Powers of two keep every bit; other weights round once where they are scaled.
        np.testing.assert_allclose(got, plain, rtol=0 if w in (5e-324, 2.0**-1070, 2.0**1000) else 1e-13)
    # The tonnage of a slice of these would be beyond the float range.
    with pytest.raises(o.InvalidInput, match="the tonnage of a slice overflows the float range"):
        o.swath(xy, v, 10.0, azimuth=30.0, weights=np.full(30, 1e308))


def test_swath_of_blocks_adds_up_to_grade_tonnage():
    bm = o.BlockModel((0, 0, 0), (5, 5, 2), (8, 6, 3), length_unit="m")
    g = np.random.default_rng(2).lognormal(size=bm.num_rows if hasattr(bm, "num_rows") else 144)
    bm = bm.with_column("au", g)
    s = o.swath(bm, "au", 10.0, azimuth=30.0, density=2.7).to_pandas()
    total = o.grade_tonnage("au", [-np.inf], density=2.7, data=bm).to_pandas()
    assert s.tonnage.sum() == pytest.approx(total.tonnage[0], rel=1e-12)
    assert s.metal.sum() == pytest.approx(total.metal[0], rel=1e-12)
    ft = o.PointSet(np.array([[0.0, 0, 0], [40.0, 0, 0]]), {"au": [1.0, 2.0]}, length_unit="ft")
    # 10 m is 32.8 ft: the second sample falls in the second slice.
    assert o.swath(ft, "au", "10 m", axis="x").to_pandas().n.tolist() == [1, 1]


@pytest.mark.parametrize("kwargs, message", [
    ({}, "give one of azimuth or axis"),
    ({"azimuth": 0.0, "axis": "x"}, "give one of azimuth or axis"),
    ({"axis": "X"}, "axis must be 'x', 'y' or 'z'"),
    ({"axis": "xy"}, "axis must be 'x', 'y' or 'z'"),
    ({"axis": "x", "density": [1.0, -1.0]}, "invalid input: density must be finite and >= 0"),
])
def test_swath_errors(kwargs, message):
    with pytest.raises(InvalidInput) as e:
        o.swath(np.zeros((2, 3)), [1.0, 2.0], 1.0, **kwargs)
    assert str(e.value) == message


def test_contact_profile_and_labels():
    z = np.arange(15.0)
    coords = np.c_[np.zeros(15), np.zeros(15), z]
    dom = np.where(z <= 3, 1, 2)
    t = o.contact(coords, z, domains=dom, holes=np.zeros(15), inside=1, outside=2, max_distance=10.0, bin=4.0)
    t = t.to_pandas()
    assert list(t.columns) == ["distance", "mean", "n"]
    assert t.distance.tolist() == [-6.0, -2.0, 2.0, 6.0, 9.0]
    assert t.n.tolist() == [1, 3, 3, 4, 3]
    pts = o.PointSet(coords, {"dom": dom.astype(float), "hole": ["H"] * 15})
    with pytest.raises(InvalidInput, match="^no sample in domain 1$"):
        o.contact(pts, z, domain_column="dom", holes="hole", inside=1, outside=2, max_distance=10.0, bin=4.0)
    ok = o.contact(pts, z, domain_column="dom", holes="hole", inside=1.0, outside=2.0, max_distance=10.0, bin=4.0)
    assert ok.num_rows == 5
    with pytest.raises(InvalidInput, match="^invalid input: inside and outside must differ$"):
        o.contact(coords, z, domains=dom, holes=np.zeros(15), inside=1, outside="1", max_distance=10.0, bin=4.0)
    with pytest.raises(InvalidInput, match="^domains must be a 1-D sequence of labels$"):
        o.contact(coords, z, domains=dom[:-1], holes=np.zeros(15), inside=1, outside=2, max_distance=10.0, bin=4.0)
    for extra in ({}, {"domains": dom, "domain_column": "dom"}):
        with pytest.raises(InvalidInput, match="^give one of domains or domain_column$"):
            o.contact(pts, z, holes="hole", inside=1, outside=2, max_distance=10.0, bin=4.0, **extra)
    with pytest.raises(MissingColumn):
        o.contact(pts, z, domain_column="nope", holes="hole", inside=1, outside=2, max_distance=10.0, bin=4.0)


# ---------------------------------------------------------------- duplicates

def test_groups_equal_connected_components_of_close_pairs():
    rng = np.random.default_rng(8)
    p = np.round(rng.uniform(0, 30, (600, 3)), 1)
    for tol in (0.0, 0.5, 1.3):
        report, group = o.duplicates(p, tolerance=tol)
        pairs = cKDTree(p).query_pairs(tol, output_type="ndarray")
        graph = coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(600, 600))
        _, labels = connected_components(graph, directed=False)
        sizes = np.bincount(labels)
        # Number the components with two or more members by their first row.
        firsts = [np.flatnonzero(labels == c)[0] for c in range(sizes.size) if sizes[c] > 1]
        order = {labels[f]: k for k, f in enumerate(sorted(firsts))}
        expected = np.array([order.get(c, -1) for c in labels])
        np.testing.assert_array_equal(group, expected)
        assert report.to_pandas().n.tolist() == [int(sizes[labels[f]]) for f in sorted(firsts)]


def test_duplicates_report_and_merge():
    report, group = o.duplicates(np.array([[0.0, 0], [0, 0], [5, 5]]))
    assert report.to_pandas().values.tolist() == [[0, 2, 0.0, 0.0, 0.0, 0.0]]
    assert group.dtype == np.int64 and group.tolist() == [0, 0, -1]
    r, g = o.duplicates(np.eye(3))
    assert r.num_rows == 0 and len(r.column_names) == 6 and g.tolist() == [-1, -1, -1]
    pts = o.PointSet(np.array([[0.0, 0, 0], [9, 9, 9], [0, 0, 0.5], [0, 0, 0]]),
                     {"au": np.array([1, 7, 3, 2], dtype=np.int32), "hole": ["a", "b", "c", "d"],
                      "cu": [np.nan, 1.0, np.nan, np.nan]},
                     crs="EPSG:32633", length_unit="m")
    m = o.duplicates(pts, tolerance=0.5, merge="mean", weights=[1.0, 1.0, 2.0, 1.0])
    t = m.attributes.to_pandas() if hasattr(m, "attributes") else m.to_table().to_pandas()
    assert t["au"].tolist() == [2.25, 7.0]
    assert t["hole"].tolist() == ["a", "b"]
    assert pd.isna(t["cu"][0]) and t["n"].tolist() == [3, 1]
    assert m.crs == "EPSG:32633" and m.length_unit == "m"
    assert o.duplicates(pts, tolerance=0.5, merge="max").to_table().to_pandas()["au"].tolist() == [3.0, 7.0]


def test_duplicates_mean_with_equal_weights_is_the_plain_mean():
    # 19 groups of two to four copies and some lone points; equal weights of any size give the plain mean.
    rng = np.random.default_rng(12)
    sites = rng.uniform(0, 1000, (25, 3))
    xyz = np.repeat(sites, np.r_[rng.integers(2, 5, 19), np.ones(6, int)], axis=0)
    au = rng.lognormal(0.0, 1.0, len(xyz))
    au[3] = np.nan
    pts = o.PointSet(xyz, {"au": au})
    plain = o.duplicates(pts, merge="mean").to_table().to_pandas()["au"].to_numpy()
    for w in (5e-324, 1.0, 1.7e308):
        got = o.duplicates(pts, merge="mean", weights=np.full(len(xyz), w)).to_table().to_pandas()["au"].to_numpy()
        # A power of two scales exactly; 1.7e308 is scaled to a weight that is not one.
        np.testing.assert_allclose(got, plain, rtol=1e-15 if w == 1.7e308 else 0)


@pytest.mark.parametrize("args, kwargs, message", [
    ([np.zeros((2, 3))], {"tolerance": -1.0}, "invalid input: tolerance must be >= 0"),
    ([np.zeros((2, 3))], {"merge": "mean"}, "merge needs a PointSet"),
    ([np.zeros((2, 3))], {"merge": "Mean"}, "merge must be 'mean', 'first' or 'max'"),
    ([np.zeros((2, 3))], {"weights": [1.0, 1.0]}, "weights are only used with merge='mean'"),
    ([o.PointSet(np.zeros((2, 3)), {"g": [1.0, 2.0]})], {"merge": "first", "weights": 1.0},
     "weights are only used with merge='mean'"),
    ([o.PointSet(np.zeros((2, 3)), {"n": [1.0, 2.0]})], {"merge": "first"}, "coords already have a column 'n'"),
    ([o.PointSet(np.zeros((2, 3)), {"g": [1.0, 2.0]})], {"merge": "mean", "weights": [1.0, -1.0]},
     "column g: invalid input: weights must be finite and >= 0"),
])
def test_duplicates_errors(args, kwargs, message):
    with pytest.raises(InvalidInput) as e:
        o.duplicates(*args, **kwargs)
    assert str(e.value) == message


# ---------------------------------------------------------------- correlation

def test_correlation_against_numpy_and_scipy():
    rng = np.random.default_rng(6)
    x = rng.normal(size=(300, 4))
    x[:, 1] += x[:, 0]
    x[:, 3] = np.round(x[:, 3])  # ties
    w = rng.uniform(0, 2, 300)
    c = o.correlation(x, weights=w, method="covariance")
    np.testing.assert_allclose(c, np.cov(x.T, aweights=w, bias=True), rtol=1e-12, atol=1e-14)
    cov = np.cov(x.T, aweights=w)
    np.testing.assert_allclose(o.correlation(x, weights=w), cov / np.sqrt(np.outer(np.diag(cov), np.diag(cov))),
                               rtol=1e-12)
    np.testing.assert_allclose(o.correlation(x, method="spearman"), spearmanr(x).statistic, rtol=1e-12)
    # Long columns with many ties, both zeros among them.
    big = np.round(rng.normal(size=(20000, 3)), 1)
    big[::7, 0] = -0.0
    np.testing.assert_allclose(o.correlation(big, method="spearman"), spearmanr(big).statistic, rtol=1e-12)
    # Pairwise deletion: the NaN of column 0 leaves the other pairs untouched.
    y = x.copy()
    y[5, 0] = np.nan
    s = o.correlation(y, method="spearman")
    keep = np.arange(300) != 5
    assert s[0, 1] == pytest.approx(spearmanr(y[keep, 0], y[keep, 1]).statistic, rel=1e-12)
    assert s[2, 3] == pytest.approx(spearmanr(x[:, 2], x[:, 3]).statistic, rel=1e-12)


def test_correlation_of_equal_weights_at_either_end_of_the_range_answers_as_no_weights():
    rng = np.random.default_rng(6)
    x = rng.normal(size=(40, 3))
    x[:, 1] += x[:, 0]
    x[:, 2] = np.round(x[:, 2])  # ties, ranked by their weights
    x[3, 2] = np.nan  # a pair over fewer rows
    for method in ("pearson", "spearman", "covariance"):
        plain = o.correlation(x, method=method)
        # Powers of two keep every bit; other weights round once where they are scaled.
        for w in (5e-324, 2.0**-1070, 2.0**1000):
            np.testing.assert_array_equal(o.correlation(x, weights=np.full(40, w), method=method), plain)
        for w in (1e-310, 1e-300, 1e300, 1e308):
            np.testing.assert_allclose(o.correlation(x, weights=np.full(40, w), method=method), plain, rtol=1e-13)


def test_correlation_columns_and_errors():
    t = o.Table({"a": [1.0, 2.0, 3.0], "b": [3.0, 2.0, 1.0], "c": [1.0, 1.0, 2.0]})
    np.testing.assert_array_equal(o.correlation(t, columns=["b", "a"]), [[1.0, -1.0], [-1.0, 1.0]])
    assert o.correlation({"a": [1.0, 2.0], "b": [2.0, 1.0]}).shape == (2, 2)
    with pytest.raises(TypeError, match="columns"):
        o.correlation(t, columns="a")
    with pytest.raises(InvalidInput, match="^method must be 'pearson', 'spearman' or 'covariance'$"):
        o.correlation(object(), method="kendall")
    with pytest.raises(TypeError, match="method"):
        o.correlation(t, method=None)
    with pytest.raises(MissingColumn):
        o.correlation(t, columns=["zz"])
    # One row of a million columns asks for a 10^12-entry matrix: refused before allocating.
    with pytest.raises(InvalidInput, match=r"^a correlation matrix of 1000000 columns needs about 8000\.0 GB, above the [0-9.]+ [MG]B of free memory$"):
        o.correlation(np.zeros((1, 10**6)))


# ---------------------------------------------------------------- paired bias and h-scatter

def test_paired_bias_bins():
    pairs = {"distance": [0.5, 1.5, 2.0, 100.0], "value_a": [1.0, 2.0, 4.0, 1.0], "value_b": [2.0, 2.0, 2.0, 1.0]}
    t = o.paired_bias(pairs, [0.0, 1.0, 2.0, 3.0]).to_pandas()
    assert list(t.columns) == ["from", "to", "n", "mean_a", "mean_b", "bias"]
    assert t.n.tolist() == [1, 1, 1]
    assert t.bias.tolist()[:2] == [1.0, 0.0]
    four = o.paired_bias(pairs, 4).to_pandas()
    assert four["from"].tolist() == [0.0, 25.0, 50.0, 75.0] and four.to.iloc[-1] == 100.0
    assert four.n.tolist() == [3, 0, 0, 1] and four.mean_a.isna().tolist() == [False, True, True, False]
    flat = o.paired_bias({"distance": [np.nan, 0.0], "value_a": [1.0, 1.0], "value_b": [1.0, 1.0]}, np.int64(2))
    assert flat.to_pandas().to.tolist() == [0.5, 1.0]
    # The pairs of `pairs` with values feed it directly.
    p = o.pairs(np.array([[0.0, 0], [3, 0]]), np.array([[0.5, 0], [3, 0]]), 1.0, values=(np.array([1.0, 2]), np.array([2.0, 2])))
    assert o.paired_bias(p, 2).to_pandas().n.tolist() == [1, 1]


@pytest.mark.parametrize("pairs, bins, message", [
    ({"distance": [1.0], "value_a": [1.0]}, 2, "pairs need a 'value_b' column; give pairs values"),
    ({"value_a": [1.0]}, 2, "pairs need a 'distance' column; give pairs values"),
    ({"distance": [1.0], "value_a": [1.0], "value_b": [1.0]}, 0, "bins must be positive"),
    ({"distance": [1.0], "value_a": [1.0], "value_b": [1.0]}, 10**9, "bins must be at most 100000000"),
    ({"distance": [1.0], "value_a": [1.0], "value_b": [1.0]}, [0.0, 1.0, 1.0],
     "invalid input: edges must be at least 2 finite increasing values"),
    ({"distance": [np.inf], "value_a": [1.0], "value_b": [1.0]}, 2,
     "invalid input: edges must be at least 2 finite increasing values"),
])
def test_paired_bias_errors(pairs, bins, message):
    with pytest.raises(InvalidInput) as e:
        o.paired_bias(pairs, bins)
    assert str(e.value) == message


def test_h_scatter_directions():
    head, tail, r = o.h_scatter(np.array([[10.0, 0], [0, 0]]), [2.0, 1.0], 10.0, 0.0)
    assert tail.tolist() == [1.0, 2.0] and head.tolist() == [2.0, 1.0]
    head, tail, r = o.h_scatter(np.array([[10.0, 0], [0, 0]]), [2.0, 1.0], 10.0, 0.0, azimuth=90.0)
    assert (head.tolist(), tail.tolist()) == ([2.0], [1.0]) and np.isnan(r) and isinstance(r, float)
    rng = np.random.default_rng(9)
    xy = rng.uniform(0, 100, (300, 2))
    v = xy[:, 0] + rng.normal(size=300)
    head, tail, r = o.h_scatter(xy, v, 10.0, 2.0, other=2 * v)
    d = np.linalg.norm(xy[:, None] - xy[None], axis=2)
    assert head.size == np.count_nonzero(np.abs(d - 10.0) <= 2.0)
    assert r == pytest.approx(np.corrcoef(head, tail)[0, 1], rel=1e-12)
    with pytest.raises(InvalidInput, match="^invalid input: lag must be positive and tolerance >= 0$"):
        o.h_scatter(xy, v, 0.0, 1.0)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_results_do_not_depend_on_the_number_of_workers():
    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta as o
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        rng = np.random.default_rng(3)
        a, b = rng.uniform(0, 100, (20000, 3)), rng.uniform(0, 100, (20000, 3))
        v = rng.lognormal(size=20000)
        h = hashlib.sha256()
        for t in (o.pairs(a, b, 3.0), o.pairs(a, b, 3.0, unique=False)):
            h.update(t.to_pandas().to_csv().encode())
        for arr in (*o.h_scatter(a[:3000], v[:3000], 10.0, 1.0)[:2], o.correlation(np.c_[a, v], method="spearman")):
            h.update(np.ascontiguousarray(arr).tobytes())
        print(h.hexdigest())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64


def test_registered_in_the_area_order():
    order = ["pairs", "paired_bias", "duplicates", "describe", "describe_by", "grade_tonnage", "swath", "contact",
             "h_scatter", "correlation"]
    names = [n for n in o.__all__ if n in order]
    assert names == order
