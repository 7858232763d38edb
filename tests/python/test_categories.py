"""Categories: construction, encoding, lumping, observed schemes, shares and JSON."""
import math
import os
import re

import numpy as np
import pandas as pd
import pytest

import orvanta
from orvanta import Categories
from orvanta.errors import InvalidInput

TIMEOUT_SCALE = float(os.environ.get("ORVANTA_TIMEOUT_SCALE", "1"))


@pytest.mark.parametrize("args, kwargs, message", [
    ([[]], {}, "invalid categories: need at least one name"),
    ([["a", "other", "b"]], {"other": "other"}, "invalid categories: other must be the last name"),
    ([[1, 1.0]], {}, "invalid categories: names must be distinct"),
    ([["a"]], {"colors": ["r", "g"]}, "invalid categories: need 1 colors, one per name"),
    ([["a", "b"]], {"mapping": {"x": "c"}}, "invalid categories: mapping sends x to c, not a name"),
    ([["a", "b"]], {"mapping": {"a": "b"}}, "invalid categories: mapping key a is a name"),
    ([["a", None]], {}, "argument 'names': names and mapping entries must not be null"),
    ([["a"]], {"other": math.nan}, "argument 'other': names and mapping entries must not be null"),
])
def test_construction_errors(args, kwargs, message):
    with pytest.raises(InvalidInput, match=f"^{message}$"):
        Categories(*args, **kwargs)


def test_construction_and_protocols():
    c = Categories(["a", "b"], other="other")
    assert c.names == ["a", "b", "other"] and len(c) == 3 and c.other == "other" and c.colors is None
    assert repr(c) == 'Categories(["a", "b", "other"], other="other")'
    assert repr(Categories(["a", "b"])) == 'Categories(["a", "b"])'
    assert Categories([1, 2.0, "3"]).names == ["1", "2", "3"] and Categories("abc").names == ["a", "b", "c"]
    assert Categories([], other="x").names == ["x"]
    assert Categories(["a", "b"], mapping={1: "a", "1": "b", 2.0: "a"}).mapping == {"1": "b", "2": "a"}
    assert Categories(["a"]) == Categories(["a"]) and Categories(["a"]) != ["a"]
    with pytest.raises(TypeError):
        Categories(["a"]) < Categories(["a"])
    with pytest.raises(TypeError, match="colors"):
        Categories(["a"], colors="r")
    with pytest.raises(TypeError, match="mapping"):
        Categories(["a"], mapping=[("x", "a")])


def test_encode_decode():
    c = Categories(["1"])
    assert np.isnan(c.encode([1, 1.0, "1", None])).tolist() == [False, False, False, True]
    with pytest.raises(InvalidInput, match=r"^2 labels are not categories: q \(2 rows\), r \(1 row\); known labels are a$"):
        Categories(["a"]).encode(["q", "q", "r"])
    assert Categories(["a"], other="z").encode(["q", "a"]).tolist() == [1.0, 0.0]
    abc = Categories(["a", "b", "c"])
    assert abc.decode([2, math.nan]) == ["c", None]
    with pytest.raises(InvalidInput, match="^2.5 is not a code$"):
        abc.decode([2.5])
    with pytest.raises(InvalidInput, match="^-1 is not a code$"):
        abc.decode([-1.0])
    with pytest.raises(InvalidInput, match="^invalid categories: code 7 is not below 3$"):
        abc.decode([7])


def test_lump():
    c = Categories(["a", "b"], other="other").lump(["b"], into="ab")
    assert c.names == ["a", "ab", "other"] and c.mapping == {"b": "ab"}
    with pytest.raises(InvalidInput, match="^invalid categories: cannot lump other into other$"):
        Categories(["a"], other="other").lump(["other"])
    with pytest.raises(TypeError, match="names"):
        Categories(["a"]).lump("a")


def test_from_values():
    assert Categories.from_values(["10", "9", 9, None]).names == ["9", "10"]
    lumped = Categories.from_values(["x", "x", "y"], min_share=0.5)
    assert lumped.names == ["x", "other"] and lumped.mapping == {"y": "other"}
    assert Categories.from_values(["x", "x", "y"]).other is None
    assert Categories.from_values(["a", "b"], weights=[0.0, 1.0]).names == ["a", "b"]
    coloured = Categories.from_values(["a", "b"], colors=["r", "g"])
    assert coloured.colors == ["r", "g"]
    with pytest.raises(InvalidInput, match="^invalid categories: need 2 colors, one per name$"):
        Categories.from_values(["a", "b"], colors=["r"])
    with pytest.raises(InvalidInput, match=r"^invalid categories: min_share must be in \[0, 1\]$"):
        Categories.from_values(["a"], min_share=1.5)
    with pytest.raises(InvalidInput, match="^invalid categories: weights must be finite and >= 0$"):
        Categories.from_values(["a"], weights=[-1.0])
    with pytest.raises(InvalidInput, match="^invalid categories: no labels with positive weight$"):
        Categories.from_values([None, None])


def test_from_values_counts_texts_whatever_objects_carry_them():
    # One shared str object many times, thousands of distinct but equal str objects, a generator,
    # numbers that share a text with strings, and missing entries.
    shared = "".join(["s", "h"])
    many = ["".join(["m", "x"]) for _ in range(6000)]
    values = [shared] * 3000 + many + [1, 1.0, "1", True, "true", None, float("nan")] + ["a"] * 2
    c = Categories.from_values(iter(values), min_share=0.0003)
    assert c.names == ["1", "mx", "sh", "other"] and c.mapping == {"a": "other", "true": "other"}
    assert Categories.from_values(values, min_share=0.0003) == c
    # Exactly 3000 rows of 9007 present ones carry "sh": a share equal to min_share is kept.
    assert Categories.from_values(values, min_share=3000 / 9007).names == ["mx", "sh", "other"]
    assert Categories.from_values(values, min_share=3001 / 9007).names == ["mx", "other"]
    weighted = Categories.from_values(values, weights=[0.0] * 9000 + [1.0] * 9, min_share=0.4)
    assert weighted.names == ["1", "other"]
    assert weighted.mapping == {"a": "other", "mx": "other", "sh": "other", "true": "other"}
    with pytest.raises(InvalidInput, match="^argument 'values': labels must be strings, finite numbers or booleans, "
                                           "not inf$"):
        Categories.from_values([shared, shared, float("inf")])


@pytest.mark.parametrize("values", [
    np.array([5, -3, 5, 0, 127, -128, 0], np.int8),
    np.array([65535, 9, 9, 0], np.uint16),
    np.array([70000, -9, 70000, 12], np.int32),
    # Beyond the signed range an item reads as a float: the first two share one text.
    np.array([2**64 - 1, 2**64 - 2, 2**63, 3, 2**63], np.uint64),
    np.array([2**62, -(2**62), 7, 7, 10, 1], np.int64)[::2],
    np.array([3, 1, 2, 1], ">i8"),
], ids=["int8", "uint16", "int32", "uint64 beyond int64", "strided int64", "big-endian int64"])
def test_integer_arrays_give_the_labels_their_items_give(values):
    # NumPy scalars one by one, and the same as Python ints, beyond 64 bits included.
    items = list(values)
    for kw in ({}, {"weights": np.linspace(0.5, 2.0, len(items)), "min_share": 0.2}):
        want = Categories.from_values(items, **kw)
        assert Categories.from_values(values, **kw) == want
        assert Categories.from_values([int(v) for v in items], **kw) == want
    scheme = Categories.from_values(items)
    assert scheme.encode(values).tobytes() == scheme.encode(items).tobytes()


@pytest.mark.serial
def test_integer_labels_are_read_no_slower_than_their_texts():
    import time

    ints = np.random.default_rng(2).integers(0, 50, 400_000)
    texts = [str(v) for v in ints.tolist()]

    def best(values):
        times = []
        for _ in range(3):
            start = time.process_time()
            Categories.from_values(values)
            times.append(time.process_time() - start)
        return min(times)

    assert Categories.from_values(ints) == Categories.from_values(texts)
    assert best(ints) < best(texts)


_INTEGER_DTYPES = ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8"]


@pytest.mark.parametrize("order", ["<", ">"])
@pytest.mark.parametrize("dtype", _INTEGER_DTYPES)
def test_integer_labels_in_either_byte_order_read_as_the_native_array(dtype, order):
    info = np.iinfo(dtype)
    native = np.array([info.max, 0, info.min, 7, info.max, 1, 7, info.min + 1], dtype)
    values = native.astype(order + dtype)
    for step in (1, -1):
        got, want = values[::step], native[::step]
        scheme = Categories.from_values(want)
        # The labels are the numbers themselves (as the same Python ints give), not their bytes turned.
        assert Categories.from_values(got) == scheme == Categories.from_values(want.tolist())
        assert scheme.encode(got).tobytes() == scheme.encode(want).tobytes()
        by = orvanta.describe_by(np.arange(8.0), got).to_pandas()
        assert by.equals(orvanta.describe_by(np.arange(8.0), want).to_pandas())
        assert by["category"].tolist()[:-1] == sorted({str(v) for v in want.tolist()})


def test_text_labels_in_either_byte_order_read_alike():
    native = np.array(["ox", "fresh", "ox", "tr\u00e9s", ""])
    swapped = native.astype(native.dtype.newbyteorder())
    a = orvanta.describe_by(np.arange(5.0), swapped).to_pandas()
    assert a.equals(orvanta.describe_by(np.arange(5.0), native).to_pandas())
    assert a["category"].tolist() == ["", "fresh", "ox", "tr\u00e9s", "all"]


@pytest.mark.serial
@pytest.mark.parametrize("dtype", [">i8", ">u4"])
def test_integer_labels_of_the_other_byte_order_read_at_native_speed(dtype):
    import time

    # Read item by item they took 3.6 to 6.9 s; in place, as native ones, 0.03 s.
    values = np.random.default_rng(3).integers(0, 50, 2_000_000).astype(dtype)
    scheme = Categories.from_values(values.astype(values.dtype.newbyteorder("=")))
    for read in (Categories.from_values, scheme.encode):
        start = time.process_time()
        read(values)
        assert time.process_time() - start < 0.6 * TIMEOUT_SCALE


def _datetime_time_column():
    import datetime

    return pd.Series([datetime.time(1, 2), datetime.time(3, 4), datetime.time(1, 2)])


@pytest.mark.parametrize("make, refused", [
    (lambda: pd.Series(pd.period_range("2020-01", periods=3, freq="M")), "2020-01"),
    (lambda: pd.period_range("2020-01", periods=3, freq="D"), "2020-01-01"),
    (lambda: pd.Series(pd.interval_range(0, 3)), "(0, 1]"),
    (lambda: pd.cut(pd.Series([0.5, 1.5, 2.5]), [0, 1, 2, 3]), "(0, 1]"),
    (_datetime_time_column, "01:02:00"),
    (lambda: [_datetime_time_column()[0]] * 3, "01:02:00"),
    (lambda: pd.Series(["a", "b", "a"], dtype="category"), None),
    (lambda: pd.Series(["a", "b", "a"], dtype="string"), None),
    (lambda: pd.Series([1, 2, 1], dtype="Int64"), None),
    (lambda: pd.Series([3, 2, 3], dtype="int32"), None),
], ids=["period", "period index", "interval", "cut", "time", "time list", "categorical",
        "string", "nullable int", "int32"])
def test_both_label_readers_take_or_refuse_a_pandas_kind_alike(make, refused):
    values = np.array([1.0, 2.0, 3.0])
    readers = [("values", lambda: Categories.from_values(make())),
               ("values", lambda: Categories(["a", "b", "1", "2", "3"]).encode(make())),
               ("categories", lambda: orvanta.describe_by(values, make()))]
    if refused is None:
        names = Categories.from_values(make()).names
        assert list(orvanta.describe_by(values, make())["category"])[:-1] == sorted(names)
        return
    for name, read in readers:
        with pytest.raises(InvalidInput) as info:
            read()
        assert str(info.value) == (f"argument '{name}': labels must be strings, finite numbers or booleans, "
                                   f"not {refused}")


def test_shares_match_grouped_weight_sums():
    rng = np.random.default_rng(4)
    labels = rng.choice(["ox", "tr", "fr", "cv"], 5000)
    weights = rng.uniform(0, 3, 5000)
    c = Categories.from_values(labels)
    codes = c.encode(labels)
    codes[::17] = np.nan
    shares = c.shares(codes, weights=weights)
    frame = pd.DataFrame({"name": labels, "w": weights})[~np.isnan(codes)]
    expected = frame.groupby("name")["w"].sum() / frame["w"].sum()
    np.testing.assert_allclose(shares, expected.reindex(c.names).to_numpy(), rtol=1e-12)
    assert Categories(["a", "b", "c"]).shares([0, 0, 1]).tolist() == pytest.approx([2 / 3, 1 / 3, 0])
    with pytest.raises(InvalidInput, match="^invalid categories: no codes with positive weight$"):
        Categories(["a"]).shares([math.nan])
    with pytest.raises(InvalidInput, match="^expected 2 rows, found 1$"):
        Categories(["a"]).shares([0, 0], weights=[1.0])


def test_weights_near_the_top_of_the_range_give_the_shares_of_ordinary_ones():
    labels, codes = ["a", "a", "b", "b", "b"], [0, 0, 1, 1, 1]
    for w in (1.0, 1e308, 2.0**1023, 5e-324):
        # Totals past the float range would lump "b" for NaN shares, or keep "a" at a share of 0.4.
        ws = np.full(5, w)
        assert Categories.from_values(labels, weights=ws, min_share=0.45).names == ["b", "other"]
        assert Categories(["a", "b"]).shares(codes, weights=ws).tolist() == [0.4, 0.6]
    # A missing label's weight sets no scale: the present weights keep their shares.
    assert Categories.from_values(labels + [None], weights=[2.0**-1000] * 5 + [1e308], min_share=0.45).names == [
        "b", "other"]
    assert Categories(["a", "b"]).shares(codes + [math.nan], weights=[2.0**-1000] * 5 + [1e308]).tolist() == [0.4, 0.6]


def test_json_round_trip():
    c = Categories(["a", "b"], colors=["r", "g", "0.6"], mapping={"x": "a"}, other="rest")
    text = c.to_json()
    assert text == ('{"type":"Categories","format":1,"names":["a","b","rest"],"colors":["r","g","0.6"],'
                    '"mapping":{"x":"a"},"other":"rest"}')
    assert Categories.from_json(text) == c
    with pytest.raises(InvalidInput, match="^invalid categories: names must be distinct$"):
        Categories.from_json('{"type":"Categories","format":1,"names":["a","a"]}')
    with pytest.raises(InvalidInput, match="expected a Categories"):
        Categories.from_json('{"type":"LocalGrid","format":1,"names":["a"]}')


@pytest.mark.parametrize("cls, first_line", [
    (orvanta.Categories, "Named categories with integer codes: a code is the index of its name."),
    (orvanta.LocalGrid, "Similarity transform from a local mine grid to projected coordinates: "
                        "``projected = shift + scale * R(rotation) @ local`` in xy and ``z + z_shift``."),
    (orvanta.Polylines, "Lines and polygons with one attribute row per feature."),
    (orvanta.Mesh, "Triangulated surface or solid with per-vertex and per-face attributes."),
    (orvanta.MeshReport, "Problems found by `Mesh.validate`."),
])
def test_class_docstrings(cls, first_line):
    assert cls.__doc__.split("\n\n")[0] == first_line


@pytest.mark.parametrize("members, message", [
    # The mapping is checked in ascending key order, so key a is met before x.
    ('"names":["a","b"],"mapping":{"x":"a","a":"b"}', "invalid categories: mapping key a is a name"),
    ('"names":["a","b"],"mapping":{"x":"z"}', "invalid categories: mapping sends x to z, not a name"),
    ('"names":["c","a"],"other":"c"', "invalid categories: other must be the last name"),
    ('"names":[]', "invalid categories: need at least one name"),
    ('"colors":null', "missing field `names`"),
    ('"names":["a"],"colors":["r","g"]', "invalid categories: need 1 colors, one per name"),
])
def test_categories_text_is_refused_with_the_constructors_reason(members, message):
    with pytest.raises(InvalidInput, match="^" + re.escape(message) + "$"):
        Categories.from_json('{"type":"Categories","format":1,' + members + "}")


def test_categories_text_takes_other_as_the_last_name():
    assert Categories.from_json('{"type":"Categories","format":1,"names":["a","b"],"other":"c"}').to_json() == \
        '{"type":"Categories","format":1,"names":["a","b","c"],"colors":null,"mapping":{},"other":"c"}'
