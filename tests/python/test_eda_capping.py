"""Capping: the candidate-cap table, the report per domain and the Capping transform."""
import json
import math
import re

import numpy as np
import pandas as pd
import pytest

import orvanta as o
from orvanta._units import UnitArray
from orvanta.errors import InvalidInput


def test_capping_table_rows():
    t = o.capping([1, 2, 3, 4], caps=[3])
    assert t.column("cap").tolist() == [3.0] and t.column("fraction").tolist() == [0.25]
    assert t.column("metal_removed")[0] == pytest.approx(0.1, rel=1e-14) and t.column("mean").tolist() == [2.25]
    v = np.random.default_rng(1).lognormal(size=200)
    d = o.capping(v)
    p = [0.9, 0.95, 0.975, 0.99, 0.995, 0.999]
    np.testing.assert_allclose(d.column("cap"), np.quantile(v, p, method="hazen"), rtol=0, atol=1e-12)
    assert o.capping(v, caps=[5, 2, 5]).column("cap").tolist() == [5.0, 2.0, 5.0]
    # A NaN cap caps nothing; its "cap" is null (NaN on the Python side), also beside weights whose
    # total is beyond the float range.
    n = o.capping([1.0, 2.0], caps=[np.nan])
    assert math.isnan(n.column("cap")[0]) and n.column("metal_removed").tolist() == [0.0]
    for w in (None, [1e308] * 3):
        t = o.capping([1.0, 2.0, 5.0], weights=w, caps=[np.nan, 3.0])
        assert math.isnan(t.column("cap")[0]) and t.column("cap")[1] == 3.0
        assert t.column("fraction").tolist() == [0.0, 1 / 3]
        assert t.column("metal_removed")[0] == 0.0 and t.column("mean")[0] == pytest.approx(8 / 3, rel=1e-15)


def test_capping_report_against_pandas_groupby():
    rng = np.random.default_rng(5)
    n = 300
    df = pd.DataFrame({"v": rng.lognormal(size=n), "w": rng.uniform(0.5, 2.0, n),
                       "d": rng.choice([10, 2, 7], n)})
    df.loc[::17, "v"] = np.nan
    caps = {10: 2.0, "2": 1.5}  # keys matched as text; domain 7 is not capped
    t = o.capping_report(df.v.to_numpy(), caps, domains=df.d.to_numpy(), weights=df.w.to_numpy())
    assert t.column("domain").tolist() == ["10", "2", "7", "all"]
    cap_of = {10: 2.0, 2: 1.5, 7: np.inf}
    df["c"] = np.minimum(df.v, df.d.map(cap_of))
    df["removed"] = (df.v - df.c).clip(lower=0) * df.w

    def stats(g, col):
        g = g[g[col].notna()]
        m = np.average(g[col], weights=g.w)
        sd = np.sqrt(np.average((g[col] - m) ** 2, weights=g.w))
        return m, sd, sd / m, g[col].max()

    groups = [g for _, g in sorted(df.groupby("d"), key=lambda kv: str(kv[0]))] + [df]
    for row, g in enumerate(groups):
        assert t.column("n")[row] == g.v.notna().sum()
        assert t.column("n_capped")[row] == (g.v > g.c).sum()
        np.testing.assert_allclose([t.column(k)[row] for k in ("mean", "std", "cv", "max")], stats(g, "v"), rtol=1e-12)
        np.testing.assert_allclose([t.column(k)[row] for k in ("mean_capped", "std_capped", "cv_capped", "max_capped")],
                                   stats(g, "c"), rtol=1e-12)
        assert t.column("metal_removed")[row] == pytest.approx(g.removed.sum(), rel=1e-12)
    caps_col = t.column("cap")
    assert caps_col[:2].tolist() == [2.0, 1.5] and math.isnan(caps_col[2]) and math.isnan(caps_col[3])


def test_capping_report_rows_and_errors():
    t = o.capping_report([1.0, 7.0, 3.0], {1: 5.0}, domains=[1, 1, 2])
    assert t.column("domain").tolist() == ["1", "2", "all"]
    assert t.column("n_capped").tolist() == [1, 0, 1] and t.column("metal_removed").tolist() == [2.0, 0.0, 2.0]
    # A domain with only NaN values has no row.
    t = o.capping_report({"v": [1.0, np.nan], "d": ["a", "b"]}["v"], {}, domain_column="d",
                         data={"v": [1.0, np.nan], "d": ["a", "b"]})
    assert t.column("domain").tolist() == ["a", "all"]
    with pytest.raises(InvalidInput, match="^no value in domain 3$"):
        o.capping_report([1.0, 2.0], {3: 1.0}, domains=[1, 2])
    for kwargs in ({}, {"domains": [1, 2], "domain_column": "d"}):
        with pytest.raises(InvalidInput, match="^give one of domains or domain_column$"):
            o.capping_report([1.0, 2.0], {}, data={"d": [1, 2]}, **kwargs)
    with pytest.raises(TypeError, match="caps"):
        o.capping_report(object(), [(1, 2.0)], domains=[1])
    with pytest.raises(InvalidInput, match="caps must not be NaN"):
        o.capping_report([1.0], {1: np.nan}, domains=[1])


def test_capping_constructor_rules():
    for kwargs in ({}, {"cap": 10, "quantile": 0.99}):
        with pytest.raises(InvalidInput, match="^give one of cap, quantile, metal_removed or cv$"):
            o.Capping(**kwargs)
    o.Capping(quantile=None, cv=0.5)
    with pytest.raises(InvalidInput, match="^caps must be finite$"):
        o.Capping(cap=np.inf)
    with pytest.raises(InvalidInput, match="^give every cap in one unit$"):
        o.Capping(cap={"a": "2 g/t", "b": "300 ppb"})
    o.Capping(cap={"a": 5, "b": "2 g/t"})  # a plain number beside a unit is accepted
    with pytest.raises(InvalidInput, match="^argument 'cap': labels must be strings, finite numbers or booleans, not None$"):
        o.Capping(cap={None: 1.0})
    with pytest.raises(InvalidInput, match="^cap must be a number or text such as '150 ft'$"):
        o.Capping(cap=[1.0])


def test_capping_fit_transform_and_getters():
    v = np.array([1.0, 9.0, 4.0, 20.0, np.nan, 3.0])
    d = [1, 1, 2, 2, 2, 3]
    c = o.Capping(cap=5)
    out = c.fit_transform(v, domains=d)
    np.testing.assert_array_equal(out, [1.0, 5.0, 4.0, 5.0, np.nan, 3.0])
    assert c.caps_ == {1: 5.0, 2: 5.0, 3: 5.0}
    assert c.metal_removed_[1] == pytest.approx(1 - 3 / 5) and c.metal_removed_[3] == 0.0
    # Unseen domains and NaN pass through the transform unchanged.
    np.testing.assert_array_equal(c.transform([7.0, 7.0, np.nan], domains=[1, 9, 2]), [5.0, 7.0, np.nan])
    c = o.Capping(cap={1: 10.0, 2.0: 8.0})  # the float key 2.0 is the integer domain 2
    c.fit(v, domains=d)
    assert c.caps_ == {1: 10.0, 2: 8.0, 3: math.inf}
    with pytest.raises(InvalidInput, match="^caps per domain need domains or domain_column$"):
        c.fit(v)
    with pytest.raises(InvalidInput, match='^no value in domain "x"$'):
        o.Capping(cap={"x": 1.0}).fit(v, domains=d)
    with pytest.raises(InvalidInput, match="^no value in domain 3$"):
        o.Capping(cap={3: 1.0}).fit([1.0, 2.0], domains=[1, 2])
    # A failed fit keeps the earlier fitted state.
    assert c.caps_ == {1: 10.0, 2: 8.0, 3: math.inf}
    with pytest.raises(InvalidInput, match="^fitted with domains; transform needs domains too$"):
        c.transform(v)
    plain = o.Capping(quantile=1.0).fit(v)
    assert plain.caps_ == 20.0 and plain.metal_removed_ == 0.0
    with pytest.raises(InvalidInput, match="^fitted without domains; transform takes none$"):
        plain.transform(v, domains=d)


def test_capping_rules_per_domain():
    rng = np.random.default_rng(3)
    v = rng.lognormal(size=400)
    d = np.where(np.arange(400) < 200, "a", "b")
    v[d == "b"] *= 3
    q = o.Capping(quantile=0.9).fit(v, domains=d)
    for k in ("a", "b"):
        assert q.caps_[k] == pytest.approx(np.quantile(v[d == k], 0.9, method="hazen"), rel=1e-12)
    m = o.Capping(metal_removed=0.05).fit(v, domains=d)
    for k in ("a", "b"):
        assert m.metal_removed_[k] == pytest.approx(0.05, abs=1e-9) and m.metal_removed_[k] <= 0.05
    cv = o.Capping(cv=0.6).fit(v, domains=d)
    for k in ("a", "b"):
        x = np.minimum(v[d == k], cv.caps_[k])
        assert x.std() / x.mean() == pytest.approx(0.6, abs=1e-9)
    with pytest.raises(InvalidInput, match="metal_removed must be in \\[0, 1\\) and cv > 0"):
        o.Capping(metal_removed=1.0).fit(v)
    # A domain of NaN values only is not capped and has no metal removed.
    n = o.Capping(quantile=0.5).fit([1.0, 2.0, np.nan], domains=["a", "a", "b"])
    assert n.caps_["b"] == math.inf and math.isnan(n.metal_removed_["b"])


def test_capping_units():
    ppm = UnitArray(np.array([1.0, 8.0]), unit="ppm")
    c = o.Capping(cap="5 g/t")
    out = c.fit_transform(ppm)
    assert isinstance(out, UnitArray) and out.unit == "ppm" and out.tolist() == [1.0, 5.0]
    with pytest.raises(InvalidInput, match="^the caps are in g/t, but the values have no unit to convert them to$"):
        o.Capping(cap="5 g/t").fit([1.0])
    with pytest.raises(InvalidInput, match="^cap: "):
        o.Capping(cap="5 g/t").fit(UnitArray(np.array([1.0]), unit="m"))
    # Fitted caps apply as numbers to values of any unit.
    assert c.transform(UnitArray(np.array([9.0]), unit="%")).tolist() == [5.0]


def test_capping_json_round_trip():
    c = o.Capping(quantile=0.99)
    text = c.to_json()
    assert text == ('{"type":"Capping","format":1,"cap":null,"quantile":0.99,"metal_removed":null,"cv":null,'
                    '"fitted":null}')
    assert o.Capping.from_json(text).to_json() == text
    with pytest.raises(InvalidInput, match="^Capping is not fitted; call fit first$"):
        o.Capping.from_json(text).transform([1.0])
    f = o.Capping(cap={"a": "2 g/t", 7: 1.0}).fit(UnitArray(np.array([4.0, 1.0, 0.0]), unit="g/t"),
                                                  domains=["a", 7, "b"])
    # Domain b's values average 0, so its fraction removed is NaN: written "NaN" and read back.
    assert '"removed":[0.5,0,"NaN"]' in f.to_json()
    back = o.Capping.from_json(f.to_json())
    assert back.to_json() == f.to_json() and back.caps_ == f.caps_
    assert math.isnan(back.metal_removed_["b"])
    np.testing.assert_array_equal(back.transform([5.0, 5.0], domains=[7, "a"]), [1.0, 2.0])
    with pytest.raises(InvalidInput, match="expected a Capping"):
        o.Capping.from_json(o.Categories(["a"]).to_json())
    # Fitted caps that do not match the fitted domains are refused.
    doc = json.loads(f.to_json())
    doc["fitted"]["caps"] = [1.0]
    with pytest.raises(InvalidInput, match="one per fitted domain"):
        o.Capping.from_json(json.dumps(doc))
    doc["fitted"] = {"domains": None, "caps": [], "removed": []}
    with pytest.raises(InvalidInput, match="one per fit without domains"):
        o.Capping.from_json(json.dumps(doc))


def test_restored_fitted_caps_must_be_finite_as_given_ones():
    one = o.Capping(cap=5).fit([1.0, 7.0, 3.0])
    per_domain = o.Capping(quantile=0.5).fit([1.0, 7.0, 3.0, 4.0], domains=["a", "a", "b", "b"])
    for fitted, at in ((one, 0), (per_domain, 1)):
        for bad in ("-inf", "NaN", "inf"):
            doc = json.loads(fitted.to_json())
            doc["fitted"]["caps"][at] = bad
            with pytest.raises(InvalidInput, match="^caps must be finite$"):
                o.Capping.from_json(json.dumps(doc))
    # Fractions removed that fits make stay readable: a domain of mean zero gives NaN, and caps below
    # zero give infinities of either sign.
    for cap, values, removed in ((5.0, [0.0, 0.0], "NaN"), (-1.0, [0.0], "inf"), (-1e10, [-1e-300], "-inf")):
        fitted = o.Capping(cap=cap).fit(values)
        assert json.loads(fitted.to_json())["fitted"]["removed"] == [removed]
        back = o.Capping.from_json(fitted.to_json())
        assert back.to_json() == fitted.to_json()
        assert repr(back.metal_removed_) == repr(fitted.metal_removed_)


def test_capping_concurrent_use_is_refused():
    c = o.Capping(quantile=0.5).fit([1.0, 2.0, 3.0])
    seen = []

    class Sneaky:
        """Values whose reading calls back into the Capping being fitted."""

        def __array__(self, dtype=None, copy=None):
            # A read while a fit holds the object, and a second fit.
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                c.transform([1.0])
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                c.fit([1.0])
            seen.extend([True, True])
            return np.array([1.0, 2.0], dtype=dtype)

    c.fit(Sneaky())
    assert seen == [True, True] and c.caps_ == 1.5

    class Refit:
        """Values of a transform whose reading fits the same Capping."""

        def __array__(self, dtype=None, copy=None):
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                c.fit([1.0])
            seen.append(True)
            return np.array([9.0], dtype=dtype)

    assert c.transform(Refit()).tolist() == [1.5] and len(seen) == 3


def test_capping_record_reads_as_written_elsewhere():
    head = '{"type":"Capping","format":1,'
    # A fitted record also reads from its array form.
    fitted = o.Capping(cap=2.0).fit([1.0, 3.0])
    doc = json.loads(fitted.to_json())
    doc["fitted"] = [None, doc["fitted"]["caps"], doc["fitted"]["removed"]]
    assert o.Capping.from_json(json.dumps(doc)).to_json() == fitted.to_json()
    caps = o.Capping.from_json(head + '"cap":[["ox",2.5],[4,4]]}')
    assert json.loads(caps.to_json())["cap"] == [["ox", 2.5], [4, 4]]
    assert json.loads(o.Capping.from_json(head + '"cap":[]}').to_json())["cap"] == []
    # The choice error names where the cap failed: the member, the pair or the cap within it.
    for cap, field in [('"x"', "cap"), ("true", "cap"), ("{}", "cap"), ('[["a",1,2]]', "cap[0]"),
                       ('[["a","b"]]', "cap[0][1]"), ("[1]", "cap[0]"), ('[["a",1],"x"]', "cap[1]")]:
        with pytest.raises(InvalidInput, match=f"^data did not match any variant of untagged enum Given in field "
                                               f"`{re.escape(field)}`$"):
            o.Capping.from_json(head + '"cap":' + cap + "}")
    for fitted_text, message in [('{"removed":[0.1]}', "missing field `caps` in field `fitted`"),
                                 ('[null,[1.0]]', "invalid length 2, expected struct FittedCaps with 3 elements in field `fitted`"),
                                 ('"x"', 'invalid type: string "x", expected struct FittedCaps in field `fitted`')]:
        with pytest.raises(InvalidInput, match="^" + re.escape(message) + "$"):
            o.Capping.from_json(head + '"fitted":' + fitted_text + "}")
    with pytest.raises(InvalidInput, match="^give one of cap, quantile, metal_removed or cv$"):
        o.Capping.from_json(head[:-1] + "}").fit([1.0])


def test_capping_restore_checks_its_cap_unit():
    record = json.loads(o.Capping(cap="2 g/t").to_json())
    for bad in ("furlong", "", "2"):
        record["cap_unit"] = bad
        with pytest.raises(InvalidInput, match="^cap_unit: "):
            o.Capping.from_json(json.dumps(record))
    record["cap_unit"] = " g/t "
    assert json.loads(o.Capping.from_json(json.dumps(record)).to_json())["cap_unit"] == "g/t"
