import numpy as np
import pandas as pd
import pytest

import orvanta as o
from orvanta import InvalidInput, MissingColumn


def samples(n=400, seed=5):
    rng = np.random.default_rng(seed)
    xyz = rng.uniform([0, 0, -35], [100, 100, 62], (n, 3))
    labels = rng.choice(["sand", "clay", "silt"], n)
    weights = rng.uniform(0.1, 2.0, n)
    return xyz, labels, weights


def test_curve_matches_weighted_shares_per_slice():
    xyz, labels, weights = samples()
    curve = o.vertical_proportions(xyz, labels, size=10.0, weights=weights).to_pandas()
    df = pd.DataFrame({"slice": np.floor(xyz[:, 2] / 10.0), "cat": labels, "w": weights})
    sums = df.pivot_table(index="slice", columns="cat", values="w", aggfunc="sum", fill_value=0.0).sort_index()
    total = sums.sum(axis=1)
    assert list(curve.columns) == ["elevation", "weight", "clay", "sand", "silt"]
    np.testing.assert_allclose(curve["elevation"], (sums.index + 0.5) * 10.0, rtol=0, atol=1e-12)
    np.testing.assert_allclose(curve["weight"], total, rtol=1e-12)
    for c in ["clay", "sand", "silt"]:
        np.testing.assert_allclose(curve[c], sums[c] / total, rtol=0, atol=1e-12)


def test_curve_labels_heights_and_scheme():
    # Planar coordinates: every sample at height 0.
    flat = o.vertical_proportions(np.zeros((3, 2)), ["a", "b", "b"], size=5.0).to_pandas()
    assert flat["elevation"].tolist() == [2.5] and flat["b"].tolist() == [pytest.approx(2 / 3)]
    # A missing label is skipped even with a NaN height; the scheme orders columns and keeps absent ones.
    scheme = o.Categories(["z", "b", "a"])
    t = o.vertical_proportions(np.zeros((3, 3)), ["a", None, "b"], size=1.0, elevation=[0.5, np.nan, 0.5],
                               scheme=scheme)
    assert t.column_names == ["elevation", "weight", "z", "b", "a"]
    assert t.to_pandas().iloc[0].tolist() == [0.5, 2.0, 0.0, 0.5, 0.5]
    # Column names for labels and heights.
    pts = o.PointSet(np.zeros((2, 3)), {"rock": np.array([1.0, 2.0]), "h": np.array([3.0, 13.0])})
    assert len(o.vertical_proportions(pts, "rock", size=10.0, elevation="h")) == 2


@pytest.mark.parametrize("kwargs, text", [
    ({"size": 0.0}, "invalid parameters: size must be positive"),
    ({"size": 1.0, "elevation": [0.0, np.nan, 1.0]}, "invalid parameters: heights must be finite"),
    ({"size": 1.0, "weights": [0.0, 0.0, 0.0]}, "insufficient data: no sample with a positive weight"),
    ({"size": 1.0, "scheme": o.Categories(["a"])}, "label is not a category: b"),
])
def test_curve_refusals(kwargs, text):
    with pytest.raises(InvalidInput, match=text):
        o.vertical_proportions(np.zeros((3, 3)), ["a", "b", "a"], **kwargs)


def test_curve_needs_one_height_per_label():
    with pytest.raises(InvalidInput, match="^categories: expected 2 values, got 3$"):
        o.vertical_proportions(np.zeros((3, 3)), ["a", "b"], size=1.0)
    with pytest.raises(TypeError, match="Categories"):
        o.vertical_proportions(np.zeros((2, 3)), ["a", "b"], size=1.0, scheme="a")


def curve_at(curve, z):
    cats = [c for c in curve.columns if c not in ("elevation", "weight")]
    return np.array([np.interp(z, curve["elevation"], curve[c]) for c in cats]).T


def test_combination_with_areal_proportions():
    xyz, labels, weights = samples()
    table = o.vertical_proportions(xyz, labels, size=10.0, weights=weights)
    curve = table.to_pandas()
    cats = ["clay", "sand", "silt"]
    glob = (curve[cats].to_numpy() * curve["weight"].to_numpy()[:, None]).sum(0) / curve["weight"].sum()
    targets = np.column_stack([np.zeros(6), np.zeros(6), [-60, -30, 0, 17.5, 40, 90]])
    # Areal proportions equal to the global ones give back the curve; a NaN row gives the curve alone.
    areal = np.tile(glob, (6, 1))
    areal[2] = np.nan
    out = o.combine_proportions(targets, table, areal).to_pandas()
    assert list(out.columns) == cats
    np.testing.assert_allclose(out.to_numpy(), curve_at(curve, targets[:, 2]), rtol=0, atol=1e-12)
    # Otherwise curve times areal over global, rescaled.
    a = np.array([[0.2, 0.3, 0.5]] * 6)
    q = curve_at(curve, targets[:, 2]) * a / glob
    out = o.combine_proportions(targets, table, o.Table(dict(zip(cats, a.T)))).to_pandas()
    np.testing.assert_allclose(out.to_numpy(), q / q.sum(1, keepdims=True), rtol=0, atol=1e-12)
    # Heights from a column of the targets.
    pts = o.PointSet(targets, {"h": targets[:, 2]})
    np.testing.assert_array_equal(o.combine_proportions(pts, table, a, elevation="h").to_pandas().to_numpy(),
                                  out.to_numpy())


def test_weights_near_the_top_of_the_range_give_the_proportions_of_smaller_ones():
    xyz, labels, _ = samples()
    plain = o.vertical_proportions(xyz, labels, size=10.0)
    cats = ["clay", "sand", "silt"]
    targets = np.column_stack([np.zeros(3), np.zeros(3), [-30, 0, 40]])
    a = np.array([[0.2, 0.3, 0.5]] * 3)
    # Each slice's weight fits; their sum, which weighs the global proportions, would not.
    big = o.vertical_proportions(xyz, labels, size=10.0, weights=np.full(len(labels), 1e306))
    assert big.to_pandas()["weight"].sum() == np.inf
    np.testing.assert_allclose(big.to_pandas()[cats].to_numpy(), plain.to_pandas()[cats].to_numpy(), rtol=1e-14)
    np.testing.assert_allclose(o.combine_proportions(targets, big, a).to_pandas().to_numpy(),
                               o.combine_proportions(targets, plain, a).to_pandas().to_numpy(), rtol=1e-14)


def test_combination_refusals():
    curve = {"elevation": np.array([5.0, 15.0]), "weight": np.array([1.0, 1.0]),
             "a": np.array([1.0, 0.0]), "b": np.array([0.0, 1.0])}
    pts = np.zeros((2, 3))
    with pytest.raises(MissingColumn):
        o.combine_proportions(pts, curve, o.Table({"a": np.ones(2)}))
    with pytest.raises(InvalidInput, match="invalid parameters: areal proportions need 2 categories"):
        o.combine_proportions(pts, curve, np.ones((2, 3)))
    with pytest.raises(InvalidInput, match="^areal: expected 2 values, got 3$"):
        o.combine_proportions(pts, curve, np.ones((3, 2)))
    with pytest.raises(InvalidInput, match="slice heights must be finite and increasing"):
        o.combine_proportions(pts, dict(curve, elevation=np.array([5.0, 5.0])), np.ones((2, 2)))
    with pytest.raises(InvalidInput, match="column a is not numeric"):
        o.combine_proportions(pts, dict(curve, a=np.array(["x", "y"], dtype=object)), np.ones((2, 2)))
    # An extra column is one more category.
    out = o.combine_proportions(pts, dict(curve, c=np.array([0.0, 0.0])), np.full((2, 3), np.nan))
    assert out.column_names == ["a", "b", "c"]
