import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orvanta
from orvanta import InvalidInput, Search, Structure, Variogram, compare, hole_distance, neighborhood_stats


def test_compare_against_numpy():
    assert compare([1, 2, 3], [1, 2, np.nan]) == {
        "n": 2, "mean_error": 0.0, "rmse": 0.0, "correlation": 1.0, "slope": 1.0}
    rng = np.random.default_rng(3)
    e, t = rng.normal(size=50), rng.normal(size=50)
    got = compare(e, t)
    assert list(got) == ["n", "mean_error", "rmse", "correlation", "slope"]
    assert got["n"] == 50
    assert got["mean_error"] == pytest.approx(np.mean(e - t), abs=1e-12)
    assert got["rmse"] == pytest.approx(np.sqrt(np.mean((e - t) ** 2)), abs=1e-12)
    assert got["correlation"] == pytest.approx(np.corrcoef(e, t)[0, 1], abs=1e-12)
    assert got["slope"] == pytest.approx(np.polyfit(e, t, 1)[0], abs=1e-12)
    empty = compare([np.nan, np.nan], [1, 2])
    assert empty["n"] == 0 and all(math.isnan(empty[k]) for k in ("mean_error", "rmse", "correlation", "slope"))
    with pytest.raises(InvalidInput, match="^invalid parameters: 5 estimates for 4 true values$"):
        compare(np.ones(5), np.ones(4))
    with pytest.raises(InvalidInput, match="^estimate must be a 1-D numeric array$"):
        compare(np.ones((2, 2)), np.ones(4))


def brute_hole_distance(targets, coords, holes, n):
    out = []
    for t in targets:
        best = {}
        for p, h in zip(coords, holes):
            d = np.linalg.norm(p - t)
            best[h] = min(best.get(h, np.inf), d)
        ds = sorted(best.values())
        out.append(np.mean(ds[:n]) if len(ds) >= n else np.inf)
    return np.array(out)


def test_hole_distance_against_brute_force():
    rng = np.random.default_rng(5)
    coords = rng.uniform(0, 100, (40, 3))
    holes = np.repeat([f"H{i}" for i in range(8)], 5)
    targets = rng.uniform(0, 100, (12, 3))
    one = hole_distance(targets, coords, holes, 2)
    assert one.shape == (12,)
    np.testing.assert_allclose(one, brute_hole_distance(targets, coords, holes, 2), rtol=1e-12)
    two = hole_distance(targets, coords, holes, [1, 3])
    assert two.shape == (12, 2)
    np.testing.assert_allclose(two[:, 1], brute_hole_distance(targets, coords, holes, 3), rtol=1e-12)
    assert np.all(np.isinf(hole_distance(targets, coords, holes, 9)))
    near = hole_distance(targets, coords, holes, 8, search=Search(1e-3))
    assert np.all(np.isinf(near))
    with pytest.raises(InvalidInput, match="^invalid parameters: n must be at least 1$"):
        hole_distance(targets, coords, holes, 0)
    # NumPy integers are counts, one or in a sequence; floats, texts and negative numbers are not.
    np.testing.assert_array_equal(hole_distance(targets, coords, holes, np.int64(2)), one)
    np.testing.assert_array_equal(hole_distance(targets, coords, holes, np.array([1, 3])), two)
    for bad in (2.5, "3", -1, [1, -1], [np.float64(2)]):
        with pytest.raises(InvalidInput, match="^n must be a positive integer or a sequence of them$"):
            hole_distance(targets, coords, holes, bad)
    with pytest.raises(InvalidInput, match="^give one of domains or domain_column$"):
        hole_distance(targets, coords, holes, 1, domains=(["a"] * 12, ["a"] * 40), domain_column="d")



def test_hole_distance_reads_integer_arrays_as_their_lists():
    rng = np.random.default_rng(6)
    coords = rng.uniform(0, 100, (30, 3))
    holes = np.repeat(np.arange(6), 5)
    targets = rng.uniform(0, 100, (5, 3))
    want = hole_distance(targets, coords, holes, [3, 1, 2])
    arrays = [np.array([3, 1, 2], dtype=t) for t in ("i1", "u1", "i2", "u4", "i8", "u8", ">i4")]
    arrays += [np.array([3, 0, 1, 0, 2])[::2], __import__("array").array("q", [3, 1, 2])]
    for array in arrays:
        np.testing.assert_array_equal(hole_distance(targets, coords, holes, array), want)
    for bad in ([1, -1], [0, 2]):
        texts = []
        for form in (list, np.array):
            with pytest.raises(InvalidInput) as caught:
                hole_distance(targets, coords, holes, form(bad))
            texts.append(str(caught.value))
        assert texts[0] == texts[1], texts

def test_hole_distance_by_domain():
    coords = np.array([[0.0, 0, 0], [10, 0, 0], [100, 0, 0]])
    holes = ["A", "B", "C"]
    targets = np.array([[0.0, 0, 0], [100, 0, 0], [50, 0, 0]])
    d = hole_distance(targets, coords, holes, 1, domains=(["x", "y", "z"], ["x", "x", "y"]))
    np.testing.assert_allclose(d, [0.0, 0.0, np.inf])
    with pytest.raises(InvalidInput, match="^domains must be two 1-D sequences of labels$"):
        hole_distance(targets, coords, holes, 1, domains=(["x"], ["x", "x", "y"]))
    # Labels given as a tuple, or one side alone, are not the pair the argument takes.
    for bad, words in [(("x",) * 3, "a tuple of 3 items"), ((["x", "y", "z"],), "a tuple of 1 item"),
                       ((), "a tuple of 0 items")]:
        with pytest.raises(TypeError, match=r"^argument 'domains': needs a pair \(target_domains, sample_domains\), "
                                            f"not {words}$"):
            hole_distance(targets, coords, holes, 1, domains=bad)


def test_neighborhood_stats():
    if not hasattr(orvanta, "Table"):
        pytest.skip("the Table class is not in this build")
    coords = np.array([[0.0, 0, 0], [3, 4, 0], [6, 8, 0]])
    values = np.array([1.0, 2.0, 4.0])
    t = neighborhood_stats(np.array([[0.0, 0, 0], [30, 40, 0]]), coords, values, k=2, radius=6)
    assert t.column_names == ["n_within", "n_holes", "nearest_dist", "mean_dist_knn", "max_dist_knn",
                              "value_mean", "value_var", "value_min", "value_max", "value_idw"]
    assert list(t["n_within"]) == [2.0, 0.0] and list(t["n_holes"]) == [2.0, 0.0]
    assert t["value_idw"][0] == 1.0 and t["mean_dist_knn"][0] == 2.5
    assert t["value_var"][0] == pytest.approx(0.25)
    with pytest.raises(InvalidInput, match="^values must be finite; drop missing values first$"):
        neighborhood_stats(coords, coords, [1.0, np.nan, 2.0])


def _neighborhood_reference(targets, coords, values, k, radius, holes):
    """The statistics from every distance and a stable sort, one target at a time."""
    rows = []
    for t in targets:
        dx, dy, dz = coords[:, 0] - t[0], coords[:, 1] - t[1], coords[:, 2] - t[2]
        d = np.sqrt(dx * dx + dy * dy + dz * dz)
        inside = d <= radius
        order = np.argsort(d, kind="stable")[:min(k, len(d))]
        near, vals = d[order], values[order]
        total = sum_d = 0.0
        for x, v in zip(near, vals):
            sum_d += x
            total += v
        mean = total / len(near)
        ss = 0.0
        for v in vals:
            ss += (v - mean) * (v - mean)
        idw, sw, swv = None, 0.0, 0.0
        for x, v in zip(near, vals):
            if x < 1e-12:
                idw = v
                break
            w = 1.0 / (x * x)
            swv += w * v
            sw += w
        if idw is None:
            idw = swv / sw if sw > 0 else mean
        rows.append([float(inside.sum()), float(len(set(holes[inside]))), near[0], sum_d / len(near), near[-1],
                     mean, ss / len(near), vals.min(), vals.max(), idw])
    return np.array(rows)


def _neighborhood_case():
    # A lattice given twice over, so that distances tie everywhere, at the k-th neighbour and at the
    # radius too; targets on lattice points, at cell centres, on edges and anywhere.
    g = np.stack(np.meshgrid(np.arange(9.0), np.arange(8.0), np.arange(3.0), indexing="ij"), -1).reshape(-1, 3) * 10
    coords = np.concatenate([g, g])
    values = (np.arange(len(coords)) * 7 % 13).astype(float)
    holes = (np.arange(len(coords)) // 5) % 40
    rng = np.random.default_rng(4)
    targets = np.concatenate([g[::7], g[::11] + 5, g[::13] + [5, 0, 0], rng.uniform(-10, 90, (40, 3))])
    return targets, coords, values, holes


@pytest.mark.parametrize("k,radius", [(1, 0.0), (6, 10.0), (7, np.sqrt(200.0)), (24, 25.0), (1000, np.inf)])
def test_neighborhood_stats_equal_the_full_sort_bit_for_bit(k, radius):
    targets, coords, values, holes = _neighborhood_case()
    t = neighborhood_stats(targets, coords, values, k=k, radius=radius, holes=holes)
    got = np.column_stack([np.asarray(t[name], dtype=float) for name in t.column_names])
    want = _neighborhood_reference(targets, coords, values, k, radius, holes)
    assert got.tobytes() == want.tobytes()


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_neighborhood_stats_do_not_depend_on_the_number_of_workers():
    code = textwrap.dedent(
        """
        import hashlib, os, sys, numpy as np, orvanta as o
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        rng = np.random.default_rng(8)
        xyz = np.round(rng.uniform(0, 200, (20000, 3)))
        v = rng.normal(size=20000)
        t = o.neighborhood_stats(np.round(rng.uniform(0, 200, (30000, 3))), xyz, v, k=12, radius=9.0,
                                 holes=np.arange(20000) // 7)
        print(hashlib.sha256(b"".join(np.asarray(t[c], dtype=float).tobytes() for c in t.column_names)).hexdigest())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64


@pytest.mark.parametrize("radius", [np.nan, -1.0, -np.inf])
def test_neighborhood_stats_refuse_a_radius_that_is_no_distance(radius):
    coords = np.array([[0.0, 0, 0], [3, 4, 0]])
    with pytest.raises(InvalidInput, match="^invalid parameters: radius must not be negative or NaN$"):
        neighborhood_stats(coords, coords, [1.0, 2.0], radius=radius)
    with pytest.raises(InvalidInput, match="^invalid parameters: radius must not be negative or NaN$"):
        neighborhood_stats(np.zeros((0, 3)), coords, [1.0, 2.0], radius=radius)


def test_registration_order():
    names = orvanta.__all__
    order = ["hole_distance", "compare", "Search", "HighGrade", "_Estimator", "DualKriging", "neighborhood_stats"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    for cls in (orvanta.Search, orvanta.HighGrade, orvanta._Estimator, orvanta.DualKriging):
        assert cls.__module__ == "orvanta"
