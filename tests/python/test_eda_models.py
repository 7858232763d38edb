"""Domain change, model comparison and block-model validation."""
import math

import numpy as np
import pandas as pd
import pytest

import orvanta as o
from orvanta.errors import InvalidInput


def test_domain_change_without_and_with_scheme():
    t = o.domain_change(["A", "A", "B"], ["A", "B", "B"])
    assert t.column("from").tolist() == ["A", "A", "B", "B"] and t.column("to").tolist() == ["A", "B", "A", "B"]
    assert t.column("tonnage").tolist() == [1.0, 1.0, 0.0, 1.0] and t.column_names == ["from", "to", "tonnage"]
    # Weights x density per block; a NaN grade adds tonnage but no metal.
    t = o.domain_change([0, 1, np.nan, 1], [1, 1, 0, 1], weights=2.0, density=[1.0, 2.0, 3.0, 1.0],
                        grades=[1.0, np.nan, 5.0, 3.0], scheme=o.Categories(["x", "y", "z"]))
    assert t.column("from").tolist() == ["x"] * 3 + ["y"] * 3 + ["z"] * 3
    assert t.column("tonnage").tolist() == [0, 2.0, 0, 0, 6.0, 0, 0, 0, 0]
    assert t.column("metal").tolist() == [0, 2.0, 0, 0, 6.0, 0, 0, 0, 0]
    assert t.column("mean_grade")[4] == 3.0 and math.isnan(t.column("mean_grade")[0])
    with pytest.raises(InvalidInput, match="^after: expected 3 values, got 4$"):
        o.domain_change(["a", "b", "c"], ["a", "b", "c", "d"])
    with pytest.raises(InvalidInput, match="^3 is not a code of the scheme$"):
        o.domain_change([0, 3], [0, 0], scheme=o.Categories(["a", "b", "c"]))
    with pytest.raises(InvalidInput, match="^1.5 is not a code of the scheme$"):
        o.domain_change([0, 1.5], [0, 0], scheme=o.Categories(["a", "b", "c"]))
    with pytest.raises(TypeError, match="scheme"):
        o.domain_change([0], [0], scheme=["a"])
    # Labels are encoded by the scheme; None leaves the block out.
    t = o.domain_change(["x", "y", None], ["y", "y", "x"], scheme=o.Categories(["x", "y"]))
    assert t.column("tonnage").tolist() == [0.0, 1.0, 0.0, 1.0]
    # A BlockModel's volumes are the default weights.
    bm = o.BlockModel((0, 0, 0), (2, 1, 1), (2, 1, 1)).with_column("b", ["a", "b"]).with_column("c", ["b", "b"])
    assert o.domain_change("b", "c", density=3.0, data=bm).column("tonnage").tolist() == [0.0, 6.0, 0.0, 6.0]


def test_domain_change_matches_pandas_crosstab():
    rng = np.random.default_rng(2)
    n = 500
    df = pd.DataFrame({"b": rng.choice(["ox", "tr", "fr"], n), "a": rng.choice(["ox", "tr", "fr", "wa"], n),
                       "w": rng.uniform(1, 3, n)})
    t = o.domain_change(df.b, df.a, weights=df.w.to_numpy())
    ref = df.groupby(["b", "a"]).w.sum()
    for f, to, tonnage in zip(t.column("from"), t.column("to"), t.column("tonnage")):
        assert tonnage == pytest.approx(ref.get((f, to), 0.0), rel=1e-12)


def blocks(n=6):
    return o.BlockModel((0, 0, 0), (10, 10, 10), (n, 1, 1), length_unit="m")


def test_compare_models_rows_and_reference():
    bm = blocks().with_column("a", np.arange(6.0)).with_column("b", np.full(6, 2.0))
    t = o.compare_models(bm, ["a", "b", ("c", np.arange(6.0) * 2)], [0.0, 1.0])
    assert len(t) == 6 and set(t.column("category").tolist()) == {"all"}
    assert t.column("model").tolist() == ["a", "b", "c"] * 2
    assert t.column("tonnage_diff")[:3].tolist() == [0.0, 0.0, 0.0]
    assert t.column("metal_diff")[2] == pytest.approx(1.0)
    assert t.units == {"tonnage_diff": "ratio", "grade_diff": "ratio", "metal_diff": "ratio"}
    # A dict's arrays win over same-named columns; the reference is chosen by name.
    t = o.compare_models(bm, {"a": np.full(6, 4.0), "b": "b"}, [3.0], reference="b")
    assert t.column("model").tolist() == ["a", "b"] and t.column("tonnage")[0] == 6000.0
    # The reference has nothing at or above 3: the other model's difference is null.
    assert math.isnan(t.column("tonnage_diff")[0])
    with pytest.raises(InvalidInput, match='^reference "z" is not one of the models$'):
        o.compare_models(bm, ["a"], [0.0], reference="z")
    with pytest.raises(InvalidInput, match="^model must be a BlockModel$"):
        o.compare_models(o.PointSet(np.zeros((1, 3))), ["a"], [0.0])
    with pytest.raises(InvalidInput, match="reference must be one of the models"):
        o.compare_models(bm, [], [0.0])
    with pytest.raises(InvalidInput, match="^columns must be a sequence of names or a dict$"):
        o.compare_models(bm, 5, [0.0])


def test_compare_models_against_pandas_with_categories_and_units():
    rng = np.random.default_rng(4)
    n = 40
    bm = blocks(n)
    cats = rng.choice(["w", "e"], n)
    a, b = rng.lognormal(size=n), rng.lognormal(size=n)
    bm = bm.with_column("a", a).with_column("b", b).with_units({"a": "g/t", "b": "g/t"})
    t = o.compare_models(bm, ["a", "b"], [0.0, "1000 ppb"], categories=cats, density="2.5 t/m^3", reference="b")
    assert t.units["cutoff"] == "g/t" and t.units["mean_grade"] == "g/t" and t.units["tonnage"] in ("t", "kt", "Mt")
    scale = {"t": 1.0, "kt": 1e-3, "Mt": 1e-6}[t.units["tonnage"]]
    df = pd.DataFrame({"c": cats, "a": a, "b": b, "t": 2500.0})
    rows = []
    for name, g in [*sorted(df.groupby("c")), ("all", df)]:
        for cut in (0.0, 1.0):
            ref = g[g.b >= cut].t.sum()
            for m in ("a", "b"):
                rows.append((name, cut, m, g[g[m] >= cut].t.sum(), g[g[m] >= cut].t.sum() / ref - 1))
    assert t.column("category").tolist() == [r[0] for r in rows]
    assert t.column("model").tolist() == [r[2] for r in rows]
    np.testing.assert_allclose(t.column("tonnage"), [r[3] * scale for r in rows], rtol=1e-12)
    np.testing.assert_allclose(t.column("tonnage_diff"), [r[4] for r in rows], rtol=1e-12, atol=1e-15)


def test_validate_model_against_pandas():
    rng = np.random.default_rng(8)
    nb, ns = 30, 50
    g, r, dom = rng.lognormal(size=nb), rng.lognormal(size=nb), rng.choice(["10", "2"], nb)
    bm = blocks(nb).with_column("g", g).with_column("dom", dom).with_column("r", r).with_units({"g": "g/t"})
    samples = {"au": rng.lognormal(size=ns) * 1000, "dom": rng.choice(["10", "2"], ns), "w": rng.uniform(0.5, 2, ns)}
    samples["au"][::7] = np.nan
    data = o.Table(samples).with_units({"au": "ppb"})
    t = o.validate_model(bm, "g", data, "au", weights="w", domain_column="dom", density=2.0, reference="r")
    assert t.column("domain").tolist() == ["10"] * 4 + ["2"] * 4 + ["all"] * 4
    assert t.column("source").tolist() == ["naive", "declustered", "model", "reference"] * 3
    assert t.units["mean"] == "g/t" and t.units["variance"] == "(g/t)^2" and t.units["cv"] == "ratio"
    s = pd.DataFrame({"v": samples["au"] / 1000, "d": samples["dom"], "w": samples["w"]}).dropna()
    b = pd.DataFrame({"g": g, "r": r, "d": dom, "t": 2000.0})

    def wstats(v, w):
        m = np.average(v, weights=w)
        return m, np.average((v - m) ** 2, weights=w)

    for k, key in enumerate(["10", "2", None]):
        ss = s if key is None else s[s.d == key]
        bb = b if key is None else b[b.d == key]
        want = [wstats(ss.v, np.ones(len(ss))), wstats(ss.v, ss.w), wstats(bb.g, bb.t), wstats(bb.r, bb.t)]
        for j, (mean, var) in enumerate(want):
            row = 4 * k + j
            assert t.column("mean")[row] == pytest.approx(mean, rel=1e-12)
            assert t.column("variance")[row] == pytest.approx(var, rel=1e-12)
            assert t.column("mean_diff")[row] == pytest.approx(mean / want[1][0] - 1, rel=1e-9, abs=1e-15)
            assert t.column("variance_ratio")[row] == pytest.approx(var / want[1][1], rel=1e-9)
        assert math.isnan(t.column("tonnage")[4 * k]) and t.column("n")[4 * k] == len(ss)
        assert t.column("P50")[4 * k] == pytest.approx(np.quantile(ss.v, 0.5, method="hazen"), rel=1e-12)


def test_validate_model_rows_and_errors():
    bm = blocks(4).with_column("g", [1.0, 2.0, 3.0, 4.0]).with_column("d", ["a", "a", "b", "b"])
    t = o.validate_model(bm, "g", {"v": [1.0, 3.0]}, "v")
    assert t.column("source").tolist() == ["naive", "model"] and t.column("domain").tolist() == ["all", "all"]
    assert t.column("mean_diff")[0] == 0.0 and t.column("variance_ratio")[0] == 1.0
    assert t.units == {"cv": "ratio", "mean_diff": "ratio", "variance_ratio": "ratio"}
    # A domain only among the blocks has model rows without a comparison.
    t = o.validate_model(bm, "g", {"v": [1.0, 3.0], "s": ["a", "a"]}, "v", domain_column=("d", "s"))
    assert t.column("domain").tolist() == ["a", "a", "b", "all", "all"]
    assert math.isnan(t.column("mean_diff")[2]) and math.isnan(t.column("variance_ratio")[2])
    with pytest.raises(InvalidInput, match="^model must be a BlockModel$"):
        o.validate_model(o.PointSet(np.zeros((1, 3))), [1.0], {"v": [1.0]}, "v")
    with pytest.raises(InvalidInput, match="^domain_column must be a column name or a pair$"):
        o.validate_model(bm, "g", {"v": [1.0]}, "v", domain_column=5)
    with pytest.raises(InvalidInput, match="^domain_column must give a 1-D sequence of one label per sample$"):
        o.validate_model(bm, "g", {"v": [1.0]}, "v", domain_column=("d", ["a", "b"]))
    with pytest.raises(InvalidInput):
        o.validate_model(bm.with_units({"g": "g/t"}), "g", o.Table({"v": [1.0]}).with_units({"v": "m"}), "v")


def test_eda_names_in_registration_order():
    mine = ["validate_model", "describe", "domain_change", "describe_by", "grade_tonnage", "compare_models",
            "capping_report", "capping", "Capping"]
    positions = [o.__all__.index(n) for n in mine]
    assert positions == sorted(positions)


def test_categories_compare_by_value():
    a = o.Categories(["D1", "D2", "D3"])
    assert a == o.Categories(["D1", "D2", "D3"]) and not a != o.Categories(["D1", "D2", "D3"])
    assert a != o.Categories(["D2", "D1", "D3"])
    assert o.Categories(["a", "b"], colors=["r", "g"]) != o.Categories(["a", "b"])
    assert o.Categories(["a"], mapping={"x": "a"}) != o.Categories(["a"])
    assert (a == ["D1", "D2", "D3"]) is False and (a != ["D1", "D2", "D3"]) is True
    with pytest.raises(TypeError):
        a < a  # noqa: B015
