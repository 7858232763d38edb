"""Soft-boundary statistics and along-hole transition matrices."""
import numpy as np
import pandas as pd
import pytest

import orvanta as o
from orvanta.errors import InvalidInput

STATS = ["kind", "n", "mean", "variance", "std", "cv", "min", "max"]


def test_soft_boundary_adds_nearby_samples_of_other_domains():
    xyz = np.array([[0, 0, 0], [1, 0, 0], [3, 0, 4], [6, 0, 0], [1, 1, 0.0]])
    values = np.array([1.0, np.nan, 10.0, 20.0, 4.0])
    added, table = o.soft_boundary(xyz, values, domains=["a", "a", "b", "b", "c"], target="a",
                                   buffer=np.sqrt(20.0), quantiles=[0.5])
    assert added.dtype == bool and added.tolist() == [True, False, True]
    t = table.to_pandas()
    assert list(t.columns) == STATS + ["P50"] and t["kind"].tolist() == ["hard", "soft"]
    assert t["n"].tolist() == [1, 3] and t["mean"].tolist() == [1.0, 5.0]
    # Default quantiles, given or as None.
    for kw in ({}, {"quantiles": None}):
        _, t = o.soft_boundary(xyz, values, domains=[1, 1, 2, 2, 3], target="1", buffer=1.0, **kw)
        assert list(t.to_pandas().columns) == STATS + ["P10", "P25", "P50", "P75", "P90"]


def test_soft_boundary_labels_columns_and_block_volumes():
    points = o.PointSet(np.array([[0, 0, 0], [5, 0, 0], [50, 0, 0.0]]), {"au": [1.0, 2.0, 3.0], "dom": np.array(["p", "q", "q"])})
    added, t = o.soft_boundary(points, "au", domain_column="dom", target="p", buffer=10.0)
    assert added.tolist() == [True, False] and t.to_pandas()["n"].tolist() == [1, 2]
    every = o.PointSet(np.zeros((2, 3)), {"au": [1.0, 2.0]})
    added, t = o.soft_boundary(every, "au", domains=["x", "x"], target="x", buffer=1.0)
    assert added.shape == (0,)
    t = t.to_pandas()
    assert t.iloc[0, 1:].tolist() == t.iloc[1, 1:].tolist()
    m = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 1))
    m = m.with_column("au", [1.0, 3.0]).with_column("dom", ["a", "b"])
    _, t = o.soft_boundary(m, "au", domain_column="dom", target="a", buffer=100.0, quantiles=[0.5])
    assert t.to_pandas()["mean"].tolist() == [1.0, 2.0]


def test_soft_boundary_errors():
    xyz = np.zeros((3, 3))
    with pytest.raises(InvalidInput, match=r"^give one of domains or domain_column$"):
        o.soft_boundary(xyz, [1.0, 2.0, 3.0], target="a", buffer=1.0)
    with pytest.raises(InvalidInput, match=r"^domains must be a 1-D sequence of labels$"):
        o.soft_boundary(xyz, [1.0, 2.0, 3.0], domains=["a"], target="a", buffer=1.0)
    with pytest.raises(InvalidInput, match=r"^no sample in domain 1$"):
        o.soft_boundary(xyz, [1.0, 2.0, 3.0], domains=[1.0, 2.0, 2.0], target=1, buffer=1.0)
    with pytest.raises(InvalidInput, match=r"^invalid input: buffer must be positive$"):
        o.soft_boundary(xyz, [1.0, 2.0, 3.0], domains=[1, 2, 2], target=1, buffer=0.0)
    # Plain arguments are converted before any column is read.
    for kw in ({"buffer": "far"}, {"buffer": 1.0, "quantiles": "P50"}):
        with pytest.raises(TypeError, match="buffer" if "far" in kw.values() else "quantiles"):
            o.soft_boundary(xyz, "missing", domains=[1, 2, 2], target=1, **kw)
    with pytest.raises(TypeError):
        o.soft_boundary(xyz, [1.0, 2.0, 3.0], domains=[1, 2, 2], buffer=1.0)
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(TypeError, match="target"):
        o.soft_boundary(xyz, [1.0, 2.0, 3.0], domains=[1, 2, 2], target=deep, buffer=1.0)


def test_transition_matrix_against_pandas():
    rng = np.random.default_rng(3)
    n = 400
    holes = np.repeat([f"H{i}" for i in range(8)], n // 8)
    depth = np.tile(np.arange(n // 8, dtype=float), 8)
    order = rng.permutation(n)
    rock = rng.choice(["clay", "sand", "shale"], n)
    t = o.transition_matrix(depth[order], rock[order], holes[order], lag=1.0).to_pandas()
    assert list(t.columns) == ["from", "to", "count", "frequency"] and len(t) == 9
    df = pd.DataFrame({"hole": holes, "depth": depth, "rock": rock})
    below = df.assign(depth=df["depth"] - 1.0)
    pairs = df.merge(below, on=["hole", "depth"], suffixes=("_from", "_to"))
    ref = pairs.groupby(["rock_from", "rock_to"]).size()
    ref = ref.reindex(pd.MultiIndex.from_product([["clay", "sand", "shale"]] * 2), fill_value=0)
    assert t["count"].tolist() == ref.tolist()
    assert t["from"].tolist() == [a for a, _ in ref.index] and t["to"].tolist() == [b for _, b in ref.index]
    freq = ref / ref.groupby(level=0).transform("sum")
    np.testing.assert_allclose(t["frequency"], freq.to_numpy(), rtol=1e-12)


def test_transition_matrix_schemes_and_errors():
    t = o.transition_matrix([0.0, 1.0, 2.0], ["sand", "clay", "sand"], ["A"] * 3, lag=1.0).to_pandas()
    assert t["count"].tolist() == [0, 1, 1, 0] and t["frequency"].tolist() == [0.0, 1.0, 1.0, 0.0]
    scheme = o.Categories(["a", "b", "c"])
    t = o.transition_matrix([0.0, 1.0, np.nan], [0, 2, np.nan], ["A"] * 3, lag=1.0, scheme=scheme).to_pandas()
    assert len(t) == 9 and t.loc[2, "count"] == 1 and t["frequency"].isna().sum() == 6
    data = o.Table({"d": [0.0, 1.0], "r": ["a", "b"], "h": ["A", "A"]})
    assert o.transition_matrix("d", "r", "h", lag=1.0, data=data, scheme=scheme).to_pandas()["count"].sum() == 1
    for bad, text in ((3.0, "3"), (1.5, "1.5")):
        with pytest.raises(InvalidInput, match=rf"^{text} is not a code of the scheme$"):
            o.transition_matrix([0.0], [bad], ["A"], lag=1.0, scheme=scheme)
    with pytest.raises(InvalidInput, match=r"^depth: expected 4 values, got 5$"):
        o.transition_matrix([0.0] * 5, ["a"] * 4, ["A"] * 4, lag=1.0)
    with pytest.raises(InvalidInput, match=r"lag must be positive and tolerance >= 0$"):
        o.transition_matrix([0.0], ["a"], ["A"], lag=0.0)
    with pytest.raises(TypeError, match="scheme"):
        o.transition_matrix([0.0], ["a"], ["A"], lag=1.0, scheme="abc")
