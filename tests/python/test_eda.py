"""Weighted summary statistics: describe and describe_by."""
import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import orvanta as o
from orvanta.errors import InvalidInput, MissingColumn

KEYS = ["n", "mean", "variance", "std", "cv", "min", "max", "P10", "P25", "P50", "P75", "P90"]


def test_describe_skips_nan_and_keeps_key_order():
    d = o.describe([1, 2, 3, np.nan])
    assert list(d) == KEYS
    assert d["n"] == 3 and isinstance(d["n"], int)
    assert d["mean"] == 2.0 and d["min"] == 1.0 and d["max"] == 3.0


def test_unweighted_quantiles_equal_numpy_hazen():
    rng = np.random.default_rng(7)
    for n in (1, 2, 5, 101):
        v = rng.lognormal(size=n)
        p = [0.0, 0.01, 0.1, 0.333, 0.5, 0.9, 0.999, 1.0]
        d = o.describe(v, quantiles=p)
        got = [d[k] for k in list(d)[7:]]
        np.testing.assert_allclose(got, np.quantile(v, p, method="hazen"), rtol=0, atol=1e-12)


def test_weighted_moments_equal_numpy():
    rng = np.random.default_rng(1)
    v, w = rng.normal(5, 2, 200), rng.uniform(0, 3, 200)
    d = o.describe(v, weights=w)
    assert d["mean"] == pytest.approx(np.average(v, weights=w), abs=1e-12)
    assert d["variance"] == pytest.approx(np.cov(v, aweights=w, bias=True), abs=1e-12)
    assert d["cv"] == pytest.approx(math.sqrt(d["variance"]) / d["mean"], rel=1e-14)
    # Weight 0 counts in n, min and max only.
    d0 = o.describe([1.0, 3.0, 100.0], weights=[1, 1, 0], quantiles=[1.0])
    assert (d0["n"], d0["mean"], d0["max"], d0["P100"]) == (3, 2.0, 100.0, 3.0)


@pytest.mark.parametrize("probabilities, keys", [
    ([], []), ([0.975], ["P97.5"]), ([1, 0, 0.00001], ["P100", "P0", "P0.001"]),
])
def test_quantile_keys(probabilities, keys):
    d = o.describe([1.0, 2.0], quantiles=probabilities)
    assert list(d)[7:] == list(dict.fromkeys(keys))
    t = o.describe_by([1.0, 2.0], ["a", "b"], quantiles=probabilities)
    assert t.column_names[8:] == keys


@pytest.mark.parametrize("call, kind, message", [
    (lambda: o.describe([1, np.inf]), InvalidInput, "invalid input: values must be finite or NaN"),
    (lambda: o.describe([np.nan]), InvalidInput, "invalid input: no valid values with positive weight"),
    (lambda: o.describe([1, 2], weights=[0, 0]), InvalidInput, "invalid input: no valid values with positive weight"),
    (lambda: o.describe([1, 2], weights=[1, -1]), InvalidInput, "invalid input: weights must be finite and >= 0"),
    (lambda: o.describe([1, 2], quantiles=[1.5]), InvalidInput, "invalid input: probabilities must be in [0, 1]"),
    (lambda: o.describe([1, 2], quantiles=None), TypeError, "quantiles"),
    (lambda: o.describe([1, 2], quantiles="0.5"), TypeError, "quantiles"),
    # quantiles is read before anything else
    (lambda: o.describe("nope", quantiles=None), TypeError, "quantiles"),
    (lambda: o.describe("nope", data={"a": [1.0]}), MissingColumn, "nope"),
    (lambda: o.describe_by([1, 2, 3], [1, 2]), InvalidInput, "categories must be a 1-D sequence of labels"),
    (lambda: o.describe_by([1, 2], [1, 2], weights=[1, 0]), InvalidInput, "no valid values with positive weight"),
])
def test_errors(call, kind, message):
    with pytest.raises(kind, match=None) as e:
        call()
    assert message in str(e.value)


def test_describe_by_matches_pandas_groupby():
    rng = np.random.default_rng(4)
    v = rng.gamma(2.0, size=300)
    v[::17] = np.nan
    cats = rng.choice(["ox", "fr", "tr"], size=300)
    t = o.describe_by(v, cats, quantiles=[0.5])
    df = pd.DataFrame({"v": v, "c": cats}).dropna()
    g = df.groupby("c")["v"]
    assert t.column("category").tolist() == ["fr", "ox", "tr", "all"]
    np.testing.assert_array_equal(t.column("n"), list(g.count()) + [len(df)])
    np.testing.assert_allclose(t.column("mean"), list(g.mean()) + [df.v.mean()], rtol=1e-13)
    np.testing.assert_allclose(t.column("variance"), list(g.var(ddof=0)) + [df.v.var(ddof=0)], rtol=1e-12)
    np.testing.assert_allclose(t.column("max"), list(g.max()) + [df.v.max()])
    np.testing.assert_allclose(t.column("P50"), list(g.median()) + [df.v.median()], rtol=1e-13)


def test_describe_by_rows_and_labels():
    # Byte order of the label texts; a NaN label is a category; a category of NaN values has no row.
    t = o.describe_by([1.0, 5.0, 3.0, np.nan], [2, 10, 2, 7])
    assert t.column("category").tolist() == ["10", "2", "all"]
    t = o.describe_by([1.0, 2.0], [1.0, np.nan])
    assert t.column("category").tolist() == ["1.0", "nan", "all"]
    # A category named "all" keeps its own row before the overall row.
    t = o.describe_by([1.0, 3.0], ["all", "b"])
    assert t.column("category").tolist() == ["all", "b", "all"]
    assert t.column("n").tolist() == [1, 1, 2]
    # A zero mean gives an infinite cv: a null in the table, a float in the dict.
    assert math.isinf(o.describe([-1.0, 1.0])["cv"])
    assert np.isnan(o.describe_by([-1.0, 1.0], ["a", "a"]).column("cv")).all()


@pytest.mark.parametrize("cats", [
    np.array([3, -2, 3, 0, 127, -128] * 5, np.int8),
    np.array([70000, 9, 9, 65535, 0, 9] * 5, np.uint32),
    np.array([2**64 - 1, 2**64 - 2, 2**63, 3, 0, 3] * 5, np.uint64),
    (np.arange(60, dtype=np.int64) * 7 % 4 - 2)[::2],
    np.array([3, 1, 2, 11, 3, 1] * 5, ">i4"),
], ids=["int8", "uint32", "uint64 beyond int64", "strided int64", "big-endian int32"])
def test_describe_by_and_holes_read_integer_labels_as_their_digits(cats):
    # The same table as the labels written out as text, uint64 beyond the signed range included.
    v = np.sin(np.arange(30.0))
    texts = cats.astype(str)
    t, u = o.describe_by(v, cats), o.describe_by(v, texts)
    assert t.column_names == u.column_names and t.column("category").tolist() == u.column("category").tolist()
    for name in t.column_names[1:]:
        assert np.asarray(t.column(name), dtype=float).tobytes() == np.asarray(u.column(name), dtype=float).tobytes()
    xyz = np.stack([np.arange(30.0) % 5, np.arange(30.0) // 5, np.zeros(30)], axis=1)
    a = o.neighborhood_stats(xyz + 0.5, xyz, v, k=4, radius=3.0, holes=cats)
    b = o.neighborhood_stats(xyz + 0.5, xyz, v, k=4, radius=3.0, holes=texts)
    for name in a.column_names:
        assert np.asarray(a.column(name), dtype=float).tobytes() == np.asarray(b.column(name), dtype=float).tobytes()


def test_block_model_data_weighs_by_volume():
    # Two sub-blocks of one parent, a quarter and three quarters of it.
    bm = o.BlockModel.subblocked((0, 0, 0), (10, 10, 10), (1, 1, 1), np.array([0, 0], dtype=np.uint64),
                                 np.array([[0, 0, 0, 1, 1, 0.25], [0, 0, 0.25, 1, 1, 1]]))
    bm = bm.with_column("g", np.array([1.0, 4.0]))
    vol = np.array([250.0, 750.0])
    d = o.describe("g", data=bm)
    assert d["mean"] == pytest.approx(np.average([1.0, 4.0], weights=vol)) == 3.25
    assert o.describe_by("g", [1, 1], data=bm).column("mean").tolist() == [3.25, 3.25]
    pts = o.PointSet(np.array([[0.0, 0, 0], [1, 0, 0]]), {"g": [1.0, 4.0]})
    assert o.describe("g", data=pts)["mean"] == 2.5
    assert o.describe("g", data=pts, weights=[3, 1])["mean"] == 1.75
    t = o.describe_by("g", "c", data={"g": [1.0, 4.0], "c": ["a", "b"]}, weights=2.0)
    assert t.column("mean").tolist() == [1.0, 4.0, 2.5]


def test_describe_by_reads_text_arrays_like_lists():
    # NumPy text arrays are read from their buffer; lists, object arrays and pandas go through str.
    rng = np.random.default_rng(8)
    names = np.array(["b", "a", "é", "日本", "\U0001F600", "a b", "Z"])
    cats = names[rng.integers(0, names.size, 500)]
    v = rng.lognormal(size=500)
    want = o.describe_by(v, cats.tolist()).to_pandas()
    for given in (cats, cats.astype(object), pd.Series(cats), cats[::-1][::-1], np.asarray(cats, dtype="U12")):
        pd.testing.assert_frame_equal(o.describe_by(v, given).to_pandas(), want)
    assert want["category"].tolist() == sorted(names.tolist(), key=lambda s: s.encode()) + ["all"]
    with pytest.raises(InvalidInput, match="categories must be a 1-D sequence of labels"):
        o.describe_by([1.0, 2.0], np.array(["a", "\ud800"]))
    with pytest.raises(InvalidInput, match="categories must be a 1-D sequence of labels"):
        o.describe_by([1.0, 2.0], np.array([["a"], ["b"]]))


def test_unweighted_quantiles_equal_the_sorted_weighted_ones():
    # Unit weights select the entries near each probability; any other equal weight sorts them all.
    # Both give the same positions, hence the same numbers to the bit, ties and signed zeros included.
    rng = np.random.default_rng(9)
    v = np.round(rng.normal(size=3001), 1)
    v[::7] = -0.0
    v[::11] = 0.0
    cats = rng.choice(["p", "q"], size=v.size)
    p = [0, 0.0001, 0.1, 0.25, 0.5, 0.75, 0.9, 0.9999, 1]
    ones = o.describe_by(v, cats, quantiles=p).to_pandas()
    twos = o.describe_by(v, cats, weights=2.0, quantiles=p).to_pandas()
    q = ones.iloc[:, 8:].to_numpy()
    np.testing.assert_array_equal(q.view(np.int64), twos.iloc[:, 8:].to_numpy().view(np.int64))
    for k, c in enumerate(["p", "q"]):
        np.testing.assert_allclose(q[k], np.quantile(v[cats == c], p, method="hazen"), rtol=0, atol=1e-12)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_describe_by_and_coordinates_do_not_depend_on_the_number_of_workers():
    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta as o
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        rng = np.random.default_rng(3)
        v = rng.lognormal(size=200000)
        v[::13] = np.nan
        cats = np.array(["c%02d" % i for i in range(40)])[rng.integers(0, 40, v.size)]
        w = rng.uniform(0.5, 2.0, v.size)
        h = hashlib.sha256()
        for t in (o.describe_by(v, cats), o.describe_by(v, cats, weights=w)):
            h.update(t.to_pandas().to_csv(float_format="%.17g").encode())
        comp = rng.uniform(0.1, 10.0, (100000, 5))
        for arr in (o.closure(comp), o.clr(comp), o.ilr(comp), o.alr(comp), o.ilr_inverse(o.ilr(comp))):
            h.update(np.ascontiguousarray(arr).tobytes())
        print(h.hexdigest())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64


# 20,000 groups of 10 values took 28 times as long as 20 groups of 10,000 in describe_by and
# capping_report (a table of 65,536 buckets made for each group's quantiles), 7-8 times in grade_tonnage
# (a map looked up per value) and in Capping's fit per domain; now 1.0-1.6 times. Blast-hole databases
# hold about ten samples a hole.
@pytest.mark.serial
def test_grouped_statistics_cost_per_value_not_per_group():
    code = textwrap.dedent(
        """
        import json, os, time
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        import numpy as np
        import orvanta as o
        rng = np.random.default_rng(5)
        v = rng.lognormal(size=200_000)
        v[::50] = np.nan

        def best(run):
            times = []
            for _ in range(3):
                start = time.perf_counter()
                run()
                times.append(time.perf_counter() - start)
            return min(times)

        seconds = {}
        for groups in (20, 20_000):
            labels = rng.integers(0, groups, v.size)
            caps = {int(c): 2.0 for c in np.unique(labels)}
            seconds[groups] = {
                "describe_by": best(lambda: o.describe_by(v, labels)),
                "capping_report": best(lambda: o.capping_report(v, caps, domains=labels)),
                "grade_tonnage": best(lambda: o.grade_tonnage(v, [0.5, 1.0], categories=labels)),
                "Capping.fit": best(lambda: o.Capping(quantile=0.9).fit(v, domains=labels)),
            }
        print(json.dumps(seconds))
        """
    )
    seconds = json.loads(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                        check=True).stdout)
    few, many = seconds["20"], seconds["20000"]
    scale = float(os.environ.get("ORVANTA_TIMEOUT_SCALE", "1"))
    for name in few:
        assert many[name] < (3 * few[name] + 0.02) * scale, (name, few[name], many[name])


def test_duplicate_quantile_keys():
    d = o.describe([1.0, 2.0], quantiles=[0.1, 0.1000000001])
    assert list(d)[7:] == ["P10"]
    # A table cannot hold two columns of one name.
    for p in ([0.1, 0.1000000001], [0.0000001, 0.0]):
        with pytest.raises(InvalidInput, match=r"^quantiles: column P(10|0) appears twice$"):
            o.describe_by([1.0, 2.0], ["a", "a"], quantiles=p)


def test_grade_tonnage_at_or_above_each_cutoff():
    t = o.grade_tonnage([1, 2, 3], [2, -np.inf])
    assert t.column_names == ["cutoff", "tonnage", "mean_grade", "metal"]
    assert t.column("tonnage").tolist() == [2, 3] and t.column("metal").tolist() == [5, 6]
    assert t.column("cutoff").tolist() == [2, -np.inf]
    # Nothing above the cutoff: tonnage 0, mean grade null.
    t = o.grade_tonnage([1.0, np.nan], [5.0])
    assert t.column("tonnage").tolist() == [0.0] and np.isnan(t.column("mean_grade")[0])


def test_grade_tonnage_mean_grades_of_equal_weights_at_either_end_of_the_range_are_those_of_no_weights():
    v = np.random.default_rng(3).lognormal(0, 1, 30)
    cats = np.arange(30) % 2
    cutoffs = [0.5, 1.0, 2.0]
    plain = o.grade_tonnage(v, cutoffs, categories=cats).column("mean_grade")
    with pytest.raises(InvalidInput, match="the total tonnage overflows the float range"):
        o.grade_tonnage(v, cutoffs, weights=np.full(30, 1e308), categories=cats)
    for w in (5e-324, 2.0**-1070, 2.0**1000, 1e-310, 1e306):
        t = o.grade_tonnage(v, cutoffs, weights=np.full(30, w), categories=cats)
        # Powers of two keep every bit; other weights round once where they are scaled.
        np.testing.assert_allclose(t.column("mean_grade"), plain, rtol=0 if w in (5e-324, 2.0**-1070, 2.0**1000) else 1e-13)
        if w == 5e-324:  # the tonnage is still the sum of the weights, exact among the subnormals
            n_above = [np.sum(v[cats == c] >= x) for c in (0, 1) for x in cutoffs] + [np.sum(v >= x) for x in cutoffs]
            assert t.column("tonnage").tolist() == [k * 5e-324 for k in n_above]


def test_grade_tonnage_takes_one_number_as_one_cutoff_and_refuses_a_lone_text():
    for cutoff in (2, 2.0, np.float64(2.0)):
        t = o.grade_tonnage([1, 2, 3], cutoff)
        assert t.column("cutoff").tolist() == [2.0] and t.column("metal").tolist() == [5.0]
    for text in ("0.5 g/t", "2"):
        with pytest.raises(TypeError, match="argument 'cutoffs': Can't extract `str` to `Vec`"):
            o.grade_tonnage([1, 2, 3], text)
    with pytest.raises(InvalidInput, match="cutoffs must be numbers or texts such as '0.5 g/t'"):
        o.grade_tonnage([1, 2, 3], object())


def test_grade_tonnage_by_category_matches_pandas():
    rng = np.random.default_rng(5)
    v = rng.lognormal(0, 1, 500)
    v[::23] = np.nan
    w, d = rng.uniform(1, 3, 500), rng.uniform(2.5, 3.0, 500)
    cats = rng.choice(["b", "a", "c"], 500)
    cutoffs = [0.5, -np.inf, 2.0]
    t = o.grade_tonnage(v, cutoffs, weights=w, density=d, categories=cats)
    df = pd.DataFrame({"v": v, "t": w * d, "c": cats}).dropna()
    want = []
    for name, g in list(df.groupby("c")) + [("all", df)]:
        for c in cutoffs:
            s = g[g.v >= c]
            want.append((name, c, s.t.sum(), (s.v * s.t).sum()))
    assert t.column("category").tolist() == [x[0] for x in want]
    np.testing.assert_allclose(t.column("tonnage"), [x[2] for x in want], rtol=1e-12)
    np.testing.assert_allclose(t.column("metal"), [x[3] for x in want], rtol=1e-12)
    np.testing.assert_allclose(t.column("mean_grade"), [x[3] / x[2] for x in want], rtol=1e-12)


def test_grade_tonnage_units_and_block_volumes():
    bm = o.BlockModel((0, 0, 0), (10, 10, 10), (3, 1, 1), length_unit="m")
    bm = bm.with_column("au", np.array([1.0, 2.0, 3.0])).with_units({"au": "g/t"})
    t = o.grade_tonnage("au", [0.5, "2000 ppb"], data=bm, density="2.7 t/m^3")
    assert t.units == {"cutoff": "g/t", "tonnage": "kt", "mean_grade": "g/t", "metal": "kg metal"}
    assert t.column("cutoff").tolist() == [0.5, 2.0]
    np.testing.assert_allclose(t.column("tonnage"), [8.1, 5.4])  # 1000 m^3 blocks at 2.7 t/m^3, in kt
    np.testing.assert_allclose(t.column("metal"), [16.2, 13.5])
    # Without a density unit there is no mass: the grade unit alone.
    assert o.grade_tonnage("au", [0.5], data=bm).units == {"cutoff": "g/t", "mean_grade": "g/t"}


@pytest.mark.parametrize("call, kind, message", [
    (lambda: o.grade_tonnage([1.0], [np.nan]), InvalidInput, "cutoffs must not be NaN"),
    (lambda: o.grade_tonnage([1.0, 2.0], [0], density=[1.0, -1.0]), InvalidInput, "density must be finite and >= 0"),
    (lambda: o.grade_tonnage([1.0, np.inf], [0]), InvalidInput, "values must be finite or NaN"),
    (lambda: o.grade_tonnage([1.0, 2.0], [0], weights=[0, 0]), InvalidInput, "no valid values with positive weight"),
    (lambda: o.grade_tonnage([1.0, 2.0], [0], categories=["a"]), InvalidInput,
     "categories must be a 1-D sequence of labels"),
])
def test_grade_tonnage_errors(call, kind, message):
    with pytest.raises(kind) as e:
        call()
    assert message in str(e.value)


def test_numbers_near_the_top_of_the_range():
    big = 1e308
    # Sums of the parts, values or weights would overflow; the results are those of smaller numbers.
    assert o.closure([[big, big, big / 2]]).tolist() == [[0.4, 0.4, 0.2]]
    assert o.clr([[big, big, big / 2]]) == pytest.approx(o.clr([[2.0, 2.0, 1.0]]), rel=1e-15)
    d = o.describe([big, -big])
    assert d["P50"] == 0.0 and d["P25"] == -big and d["mean"] == 0.0
    assert o.describe([1.0, 3.0], weights=[big, big]) == o.describe([1.0, 3.0])
    assert o.describe([big, big])["mean"] == big
    # Ordinary numbers keep their results to the last bit (the scaling is by powers of two).
    v, w = [0.1, 0.7, 2.9, 3.3], [0.3, 1.1, 0.2, 2.0]
    ref = np.average(v, weights=w)
    assert o.describe(v, weights=w)["mean"] == pytest.approx(ref, rel=1e-15)
    assert o.describe(v, weights=np.array(w) * 2.0**900) == o.describe(v, weights=w)


def test_weights_near_the_top_of_the_range_give_the_ratios_of_smaller_ones():
    v = [1.0, 2.0, 5.0]
    xyz = np.c_[[0.0, 1.0, 2.0], np.zeros(3), np.zeros(3)]
    for w in ([1e308] * 3, [1e306] * 3):
        assert o.capping(v, weights=w, caps=[3.0]).column("fraction").tolist() == pytest.approx([1 / 3], rel=1e-15)
    big = [1e306] * 3
    assert o.grade_tonnage(v, [1.5], weights=big, density=[2.0] * 3).column("tonnage").tolist() == [4e306]
    assert o.swath(xyz, v, 10.0, axis="x", weights=big).column("metal").tolist() == [8e306]
    change = o.domain_change(["a", "b", "a"], ["a", "a", "b"], weights=big, grades=v).to_pandas()
    assert change["mean_grade"].tolist()[:3] == [1.0, 5.0, 2.0] and change["metal"][1] == 5e306
    report = o.capping_report(v, {"a": 3.0, "b": 4.0}, domains=["a", "b", "a"], weights=big).to_pandas()
    assert report["metal_removed"].tolist() == [2e306, 0.0, 2e306]
    # A fit needs only the relative metal removed, which the overflowing total does not touch.
    fitted = o.Capping(quantile=0.5).fit(np.array(v), weights=np.full(3, 1e308))
    plain_fit = o.Capping(quantile=0.5).fit(np.array(v))
    assert fitted.caps_ == plain_fit.caps_ and fitted.metal_removed_ == pytest.approx(plain_fit.metal_removed_)
    curve = o.vertical_proportions(xyz[:, ::-1], ["a", "b", "a"], size=1.5, weights=[1e307] * 3).to_pandas()
    plain = o.vertical_proportions(xyz[:, ::-1], ["a", "b", "a"], size=1.5).to_pandas()
    assert curve[["a", "b"]].equals(plain[["a", "b"]]) and curve["weight"].tolist() == [2e307, 1e307]


@pytest.mark.parametrize("call, message", [
    # Totals beyond the float range are refused, never shown as missing or infinite.
    (lambda: o.grade_tonnage(np.ones(200), [0.0], weights=[1e306] * 200), "the total tonnage overflows"),
    (lambda: o.grade_tonnage([1.0, 2.0], [0.0], weights=[1e308] * 2, density=[2.0] * 2),
     r"the tonnage \(weights times density\) overflows"),
    (lambda: o.swath(np.c_[np.arange(200.0), np.zeros(200), np.zeros(200)], np.ones(200), 1000.0, axis="x",
                     weights=[1e306] * 200), "the tonnage of a slice overflows"),
    (lambda: o.swath(np.zeros((2, 3)), [1.0, 2.0], 10.0, axis="x", weights=[1e308] * 2, density=[2.0] * 2),
     r"the tonnage \(weights times density\) overflows"),
    (lambda: o.capping_report([1.0, 2.0, 5.0], {"a": 3.0}, domains=["a"] * 3, weights=[1e308] * 3),
     "the metal removed overflows"),
    (lambda: o.domain_change(["a", "b"], ["a", "a"], weights=[1e308] * 2, density=[2.0] * 2),
     r"the tonnage \(weights times density\) overflows"),
    (lambda: o.domain_change(["a", "a"], ["a", "a"], weights=[1e308] * 2), "the total tonnage overflows"),
    (lambda: o.vertical_proportions(np.zeros((2, 3)), ["a", "b"], size=1.0, weights=[1e308] * 2),
     "the weight of a slice overflows"),
    # Blocks of 1000 m3 weighed by volume times density.
    (lambda: o.validate_model(o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 1)).with_column("au", np.array([1.0, 2.0])),
                              "au", o.PointSet(np.array([[5.0, 5, 5], [15, 5, 5]]), {"au": np.array([1.0, 2.0])}),
                              "au", density=[1e305] * 2), "the total tonnage overflows"),
    (lambda: o.compare_models(o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 1)).with_column("au", np.array([1.0, 2.0])),
                              ["au", "au"], [0.0], density=[1e306] * 2),
     r"the tonnage \(weights times density\) overflows"),
])
def test_totals_beyond_the_range_are_refused(call, message):
    with pytest.raises(InvalidInput, match=message):
        call()


@pytest.mark.serial
def test_a_total_beyond_the_range_is_refused_before_the_curves_are_summed():
    # A sum at each of 4000 cutoffs takes a second or so; the refusal needs one pass over the values.
    import time
    n = 100_000
    v = np.random.default_rng(3).lognormal(size=n)
    cutoffs = np.linspace(0.0, 3.0, 4000)
    bm = o.BlockModel((0, 0, 0), (10, 10, 10), (n, 1, 1)).with_column("a", v)

    def seconds(call, refused):
        start = time.perf_counter()
        if refused:
            with pytest.raises(InvalidInput, match="overflows the float range"):
                call()
        else:
            call()
        return time.perf_counter() - start

    for make, fits, beyond in (
        (lambda w: lambda: o.grade_tonnage(v, cutoffs, weights=np.full(n, w)), 1e300, 1e306),
        # The second model's metal is beyond the range: the first model's curves are not made.
        (lambda g: lambda: o.compare_models(bm, ["a", ("b", v * g)], cutoffs), 1e290, 1e302),
    ):
        work = seconds(make(fits), False)
        assert seconds(make(beyond), True) < work / 5


@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan])
def test_non_finite_parameters_are_refused(value):
    with pytest.raises(InvalidInput, match="^lambda_ must be finite$"):
        o.BoxCox(lambda_=value)
    xy, v = np.arange(8.0).reshape(4, 2), np.arange(4.0)
    with pytest.raises(InvalidInput, match="^invalid parameters: cell_size must be (finite|> 0)$"):
        o.cell_declustering(xy, v, cell_size=value)
    with pytest.raises(InvalidInput, match="^invalid parameters: sizes must be (finite|> 0)$"):
        o.cell_declustering(xy, v, sizes=[1.0, value])
