import math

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


def test_registration_order():
    names = orvanta.__all__
    order = ["hole_distance", "compare", "Search", "HighGrade", "_Estimator", "DualKriging", "neighborhood_stats"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    for cls in (orvanta.Search, orvanta.HighGrade, orvanta._Estimator, orvanta.DualKriging):
        assert cls.__module__ == "orvanta"
