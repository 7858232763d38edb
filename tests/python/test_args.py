"""Argument readers shared by every Python-facing class, driven through the test-only probe module."""
import importlib
import math
import os
import pathlib
import sys
import warnings

import numpy as np
import pytest

import orvanta
from orvanta.errors import InvalidInput, MissingColumn

_root = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))
probe = pytest.importorskip("_args_probe")


# ---- coordinates and targets ----

def test_coordinate_forms():
    assert probe.coords([[0, 0], [1, 2]], "any") == [(0, 0, 0), (1, 2, 0)]
    # Items at odd addresses (a float64 view one byte into a byte buffer) read soundly.
    u = np.zeros(145, np.uint8)[1:].view(np.float64).reshape(6, 3)
    u[:] = np.arange(18.0).reshape(6, 3) - 4.5
    assert probe.coords(u, "any") == [tuple(r) for r in u.tolist()]
    assert probe.numeric("matrix", u).tolist() == u.tolist()
    assert probe.numeric("vector", u[::-1, 1]) == u[::-1, 1].tolist()
    assert probe.coords(np.zeros((0, 3)), "any") == []
    reversed_view = np.arange(9.0).reshape(3, 3)[::-1, ::-1]
    assert probe.coords(reversed_view, "any") == [tuple(r) for r in reversed_view.tolist()]


@pytest.mark.parametrize(
    "value, mode, text",
    [
        ([1.0, 2.0, 3.0], "any", "coordinates must be a 2-D array of shape (n, 2) or (n, 3)"),
        (np.zeros((5, 4)), "any", "coordinates need 2 or 3 columns, got 4"),
        (np.zeros((5, 1)), "any", "coordinates need 2 or 3 columns, got 1"),
        ([[0, 0, math.inf]], "any", "coordinates must be finite"),
        ([[0, 0, math.nan]], "finite", "coordinates must be finite"),
        ([[0, 0, math.nan]], "target", "coordinates must be finite"),
    ],
)
def test_coordinate_errors(value, mode, text):
    with pytest.raises(InvalidInput) as info:
        probe.coords(value, mode)
    assert str(info.value) == text


def test_nan_passes_the_plain_reader_and_numpy_errors_pass_through():
    assert math.isnan(probe.coords([[0, 0, math.nan]], "any")[0][2])
    with pytest.raises(ValueError):
        probe.coords([["a", "b"]], "any")


def _dup_coords():
    c = np.array([[i, i + 0.5, 1.0] for i in range(8)])
    c[0] = c[3] = (10, 20, 5)
    c[1] = c[4] = c[6] = (0, 0, 0.5)
    return c


def test_duplicate_locations_keep_first_and_warn():
    with pytest.warns(UserWarning) as record:
        kept = probe.drop_duplicates(_dup_coords())
    assert kept == [0, 1, 2, 5, 7]
    assert [str(w.message) for w in record] == [
        "2 locations hold several samples; kept the first of each: rows 0, 3 at (10, 20, 5); rows 1, 4, 6 at (0, 0, 0.5)"
    ]


def test_duplicate_warning_raises_under_error_filter():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="2 locations hold several samples"):
            probe.drop_duplicates(_dup_coords())


def test_duplicates_by_domain_holes_and_signed_zero():
    coords = [[0, 0, 0.0], [0, 0, -0.0], [1500, 0.25, -3]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert probe.drop_duplicates(coords, None, ["a", "b", "a"]) == [0, 1, 2]
    with pytest.warns(UserWarning) as record:
        assert probe.drop_duplicates(coords + [[1500, 0.25, -3]], ["DH1", "DH1", "DH2", "DH3"]) == [0, 2]
    assert str(record[0].message).endswith("holes DH1, DH1 at (0, 0, 0); holes DH2, DH3 at (1500, 0.25, -3)")


def test_many_duplicate_locations_are_summarised():
    coords = np.repeat(np.arange(25.0)[:, None] * [1, 0, 0], 2, axis=0)
    with pytest.warns(UserWarning) as record:
        kept = probe.drop_duplicates(coords)
    assert kept == list(range(0, 50, 2))
    text = str(record[0].message)
    assert text.startswith("25 locations hold several samples; kept the first of each: rows 0, 1 at (0, 0, 0); ")
    assert text.count(" at (") == 20 and text.endswith("; and 5 more")


def test_no_duplicates_no_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert probe.drop_duplicates(np.zeros((0, 3))) == []
        assert probe.drop_duplicates([[0, 0], [0, 1]]) == [0, 1]


# ---- numeric vectors, matrices and per-row values ----

def test_vectors():
    assert probe.numeric("vector", [1, 2, 3]) == [1.0, 2.0, 3.0]
    assert probe.numeric("vector", np.arange(6.0)[::-2]) == [5.0, 3.0, 1.0]
    assert probe.numeric("optional_finite", None) is None
    for bad in (5.0, [[1, 2]]):
        with pytest.raises(InvalidInput, match=r"^weights must be a 1-D numeric array$"):
            probe.numeric("vector", bad, "weights")
    for bad in ([1.0, math.nan], [1.0, math.inf]):
        with pytest.raises(InvalidInput, match=r"^weights must be finite; drop missing values first$"):
            probe.numeric("finite", bad, "weights")


@pytest.mark.parametrize(
    "value, expected",
    [(2, [2.0] * 4), (True, [1.0] * 4), ("2.5", [2.5] * 4), ("grade", [1.0, 2.0, 3.0, 4.0]), ([4, 3, 2, 1], [4.0, 3.0, 2.0, 1.0])],
)
def test_per_row_values(value, expected):
    data = {"grade": np.array([1.0, 2.0, 3.0, 4.0])}
    assert probe.per_row(data, value, 4, "weights") == expected


@pytest.mark.parametrize("name", ["nan", "inf", "Infinity", "0x10", "1e", "."])
def test_per_row_texts_outside_decimal_notation_name_columns(name):
    data = {name: np.array([7.0, 8.0])}
    assert probe.per_row(data, name, 2, "weights") == [7.0, 8.0]


def test_per_row_plain_number_texts():
    assert probe.per_row(None, " -1.5e2 ", 2, "weights") == [-150.0, -150.0]
    assert probe.per_row(None, "+3", 1, "weights") == [3.0]
    assert probe.per_row(None, "1e400", 1, "weights") == [math.inf]


def test_per_row_quantity_texts_convert_or_refuse():
    assert probe.per_row(None, "10 ft", 2, "weights", "m") == pytest.approx([3.048, 3.048])
    assert probe.per_row(None, "3 m", 2, "weights", "carried") == [3.0, 3.0]
    with pytest.raises(InvalidInput) as info:
        probe.per_row(None, "3 m", 2, "weights")
    assert str(info.value) == "weights is in m, but the data have no unit to convert it to; declare theirs"
    with pytest.raises(InvalidInput, match=r"^weights: expected 4 values, got 3$"):
        probe.per_row(None, [1, 2, 3], 4, "weights")
    with pytest.raises(InvalidInput) as info:
        probe.per_row(None, "grade", 4, "weights")
    assert str(info.value) == 'weights names column "grade"; that needs a container'


def test_matrices_and_rows():
    assert probe.numeric("matrix", [[1, 2], [3, 4]]).tolist() == [[1, 2], [3, 4]]
    with pytest.raises(InvalidInput, match=r"^extents must be a 2-D numeric array$"):
        probe.numeric("matrix", [1, 2], "extents")
    with pytest.raises(InvalidInput, match=r"^data must have 2 columns$"):
        probe.numeric("check_rows", [[math.nan, 1, 2], [1, 2, 3]], None, 2)
    with pytest.raises(InvalidInput, match=r"^data must be finite$"):
        probe.numeric("check_rows", [[math.nan, 1, 2]], None, 3)
    out = probe.numeric("columns", [[1, 2, 3], [4, 5, 6]])
    assert out.shape == (3, 2) and out.flags.c_contiguous and out.flags.writeable
    assert out.tolist() == [[1, 4], [2, 5], [3, 6]]
    assert probe.numeric("matrix", np.zeros((0, 0))).shape == (0, 0)


def test_xyz_counts_and_indices():
    assert probe.numeric("xyz", (10, 20), "origin", 0.0) == [10, 20, 0]
    with pytest.raises(InvalidInput, match=r"^origin needs 2 or 3 values$"):
        probe.numeric("xyz", [1], "origin", 0.0)
    assert probe.numeric("counts", [4, 5], "count") == [4, 5, 1]
    assert probe.numeric("u32", [0.0, 3.0, 4294967294.0]) == [0, 3, 4294967294]
    for bad, shown in [(3.5, "3.5"), (-1.0, "-1"), (math.nan, "NaN"), (4294967295.0, "4294967295")]:
        with pytest.raises(InvalidInput) as info:
            probe.numeric("u32", [0.0, bad])
        assert str(info.value) == f"{shown} is not an index"


# ---- labels, hole ids, domains, columns ----

@pytest.mark.parametrize(
    "value, kind, text",
    [
        (None, "missing", None), (math.nan, "missing", None), (True, "bool", "true"), (np.bool_(False), "bool", "false"),
        (7, "int", "7"), (7.0, "int", "7"), (np.int64(7), "int", "7"), (-0.0, "int", "0"), (2.5, "float", "2.5"),
        (1e16, "float", "1e16"), ("7", "text", "7"), (2**70, "float", "1.1805916207174113e21"),
    ],
)
def test_labels(value, kind, text):
    assert probe.labels("label", value) == (kind, text)


@pytest.mark.parametrize("value, shown", [(math.inf, "inf"), ([1], "[1]"), ({}, "{}")])
def test_label_errors(value, shown):
    with pytest.raises(InvalidInput) as info:
        probe.labels("label", value)
    assert str(info.value) == f"labels must be strings, finite numbers or booleans, not {shown}"


def test_label_sequences_and_names():
    pa = pytest.importorskip("pyarrow")
    assert probe.labels("sequence", pa.array(["a", None, "b"])) == ["a", None, "b"]
    for bad in ("abc", 5):
        with pytest.raises(InvalidInput, match=r"^names must be a sequence of labels$"):
            probe.labels("sequence", bad)
    assert probe.labels("category", ["a", 1, 2.5, True]) == ["a", "1", "2.5", "true"]
    for bad in (["a", None], [math.nan]):
        with pytest.raises(InvalidInput, match=r"^argument 'names': names and mapping entries must not be null$"):
            probe.labels("category", bad)
    assert probe.labels("group_items", [None, 1]) == [("missing", None), ("int", "1")]
    with pytest.raises(InvalidInput) as info:
        probe.labels("domain_items", [1, math.nan])
    assert str(info.value) == "argument 'domains': labels must be strings, finite numbers or booleans, not nan"


def test_list_reading_stops_at_first_failure():
    asked = []

    def gen():
        for x in ["a", None, "c"]:
            asked.append(x)
            yield x

    with pytest.raises(InvalidInput):
        probe.labels("category", gen())
    assert asked == ["a", None]

    def failing():
        yield "a"
        yield "b"
        raise RuntimeError("source broke")

    with pytest.raises(RuntimeError, match="source broke"):
        probe.labels("category", failing())
    assert probe.labels("category", []) == []


def test_hole_ids():
    assert probe.columns("holes", ["DH1", "DH2", "DH1"], 3) == (["DH1", "DH2", "DH1"], [0, 1, 0])
    assert probe.columns("holes", [101, 102], 2) == (["101", "102"], [0, 1])
    assert probe.columns("holes", None, 2) is None
    with pytest.raises(InvalidInput, match=r"^holes must be a 1-D sequence of ids$"):
        probe.columns("holes", "DH1", 1)
    with pytest.raises(InvalidInput, match=r"^holes: expected 3 values, got 2$"):
        probe.columns("holes", ["a", "b"], 3)


def test_categorical_ids_are_judged_by_the_kind_of_their_items():
    import pandas as pd
    assert probe.columns("holes", pd.Series([3, 1, 3]).astype("category"), 3) == (["3", "1", "3"], [0, 1, 0])
    assert probe.columns("holes", pd.Categorical(["b", "a", "b"]), 3) == (["b", "a", "b"], [0, 1, 0])
    durations = pd.Series(pd.to_timedelta([1, 2, 1], unit="s")).astype("category")
    with pytest.raises(TypeError, match="dates and durations cannot be read as labels"):
        probe.columns("holes", durations, 3)


def test_domains():
    data = {"dom": np.array([1, 1, 2])}
    assert probe.columns("domains", data, None, "dom", 3) == ([0, 0, 1], [("int", "1"), ("int", "2")])
    codes, _ = probe.columns("domains", None, [1, 1.0, "1", True], None, 4)
    assert codes == [0, 0, 1, 2]
    with pytest.raises(InvalidInput, match=r"^give one of domains or domain_column$"):
        probe.columns("domains", data, [1, 2, 3], "dom", 3)
    with pytest.raises(InvalidInput, match=r"^domains: expected 3 values, got 2$"):
        probe.columns("domains", None, [1, 2], None, 3)
    with pytest.raises(InvalidInput,
                       match=r"^argument 'domains': labels must be strings, finite numbers or booleans, not None$"):
        probe.columns("domains", None, [1, None], None, 2)
    with pytest.raises(InvalidInput, match=r"^domains must be a sequence of labels$"):
        probe.columns("domains", None, "ab", None, 2)
    # Where a caller takes one label for every item: a text, or any value that cannot be iterated.
    assert probe.columns("domains_one", None, "ab", None, 3) == ([0, 0, 0], [("text", "ab")])
    assert probe.columns("domains_one", None, np.int64(7), None, 2) == ([0, 0], [("int", "7")])
    assert probe.columns("domains_one", None, ["ab", "c"], None, 2) == ([0, 1], [("text", "ab"), ("text", "c")])
    with pytest.raises(InvalidInput,
                       match=r"^argument 'domains': labels must be strings, finite numbers or booleans, not nan$"):
        probe.columns("domains_one", None, math.nan, None, 2)
    with pytest.raises(InvalidInput, match=r"^domains: expected 3 values, got 1$"):
        probe.columns("domains_one", None, ["ab"], None, 3)


def test_column_lookup():
    data = {"grade": [1, 2], "gold": [3, 4]}
    assert probe.columns("resolve", data, "grade") == [1, 2]
    assert probe.columns("resolve", data, [5, 6]) == [5, 6]
    with pytest.raises(MissingColumn) as info:
        probe.columns("lookup", data, "grde")
    assert str(info.value) == 'no column "grde" (did you mean "grade"?); columns: grade, gold'
    with pytest.raises(InvalidInput) as info:
        probe.columns("lookup", 5, "grade")
    assert str(info.value) == 'weights names column "grade"; that needs a container'
    with pytest.raises(MissingColumn) as info:
        probe.columns("lookup", {1: [0], "gold": [1]}, "grade")
    assert str(info.value).startswith('no column "grade"; columns:')
    assert probe.columns("pair", data, ("grade", [1, 2, 3]), {"x": 0}) == ([1, 2], [1, 2, 3])
    with pytest.raises(InvalidInput, match=r"^values must be a column name or a pair$"):
        probe.columns("pair", data, ["grade", "gold"], data)


# ---- enums ----

def test_enums_read_in_variant_order():
    assert probe.enums("PerAxis", 10) == "One(10.0)"
    assert probe.enums("PerAxis", (1, 2, 3)) == "Each([1.0, 2.0, 3.0])"
    assert probe.enums("PerAxis", np.array([1.5, 2.0])) == "Each([1.5, 2.0])"
    assert probe.enums("Limit", 0.5) == "Fixed(0.5)"
    assert probe.enums("Limit", (0.1, 0.9)) == "Between(0.1, 0.9)"
    assert probe.enums("Closed", False) == "All(False)"
    assert probe.enums("Closed", [True, False]) == "Each([True, False])"
    assert probe.enums("Snap", True) == "Flag(True)"
    assert probe.enums("Snap", 1) == "Step(One(1.0))"
    assert probe.enums("Buffer", "5 m") == "One(Text('5 m'))"
    assert probe.enums("Buffer", [1, "2 ft"]) == """Each(['Number(1.0)', "Text('2 ft')"])"""
    assert probe.enums("float_pair", ("NaN", 2))[1] == 2.0


def test_enum_errors_name_the_argument_and_its_forms():
    with pytest.raises(TypeError, match="^argument 'value': must be a number or a sequence of numbers, not 'str'$"):
        probe.enums("PerAxis", "10")
    with pytest.raises(TypeError, match="^argument 'value': must be a number or a tuple of two numbers, not 'list'$"):
        probe.enums("Limit", [0.1, 0.9])
    with pytest.raises(TypeError, match="^argument 'value': complex numbers cannot be read as real numbers$"):
        probe.enums("Buffer", [1.0, 2j])
    with pytest.raises(InvalidInput, match=r"^abc is not a number$"):
        probe.enums("float_pair", ("abc", 2))


# ---- quantities ----

def test_quantity_readers():
    assert probe.quantity("extract_in_unit", 0.5, "g/t") == 0.5
    assert probe.quantity("extract_in_unit", "150 ft", "m") == pytest.approx(45.72)
    assert probe.quantity("extract_in_unit", "1 %", "g/t") == pytest.approx(10000.0)
    assert probe.quantity("extract_in_unit", np.float32(2.0), None) == 2.0
    assert probe.quantity("extract_in_unit", True, None) == 1.0
    assert probe.quantity("extract_quantity", "150 ft") == (150.0, "ft")
    assert probe.quantity("is_text", "2 m") is True
    assert probe.quantity("is_text", "grade") is False


@pytest.mark.parametrize(
    "op, value, unit, text",
    [
        ("extract_in_unit", "150 ft", None, "cutoff is in ft, but the data have no unit to convert it to; declare theirs"),
        ("extract_in_unit", "2 m", "g/t", "cutoff: cannot convert length (m) to grade (g/t)"),
        ("extract_quantity", None, None, "cutoff must be a number or text such as '150 ft'"),
        ("extract_quantity", [1], None, "cutoff must be a number or text such as '150 ft'"),
        ("extract_quantity", "ft", None, "cutoff: `ft` is not a number followed by a unit"),
        ("list", 0.5, "g/t", "cutoff must be numbers or texts such as '0.5 g/t'"),
    ],
)
def test_quantity_errors(op, value, unit, text):
    with pytest.raises(InvalidInput) as info:
        probe.quantity(op, value, unit)
    assert str(info.value) == text


def test_quantity_lists():
    assert probe.quantity("list", [0.5, 1.0], "g/t") == [0.5, 1.0]
    assert probe.quantity("list", ["1 %", 1], "g/t") == pytest.approx([10000.0, 1.0])
    assert probe.quantity("list", "0.5 g/t", "g/t") == [0.5]
    assert probe.quantity("list", [], "g/t") == []
    with pytest.raises(TypeError, match="^argument 'cutoff': must be a number or a text such as '150 ft', not 'NoneType'$"):
        probe.quantity("extract", None)


def test_size_and_buffer_entries():
    got = probe.quantity("size_entries", [10, 10, None], None, ["5 m"] * 3)
    assert got == [(10.0, None), (10.0, None), (5.0, "m"), (5.0, "m"), (5.0, "m")]
    with pytest.raises(InvalidInput, match=r"^size: "):
        probe.quantity("size_entries", ["big"], None, [])


# ---- state columns, shaped rows, gathers, elements ----

def test_state_columns():
    cols = [("idx", [0, 1, 4294967294]), ("g", [1.0, None]), ("drift_0", [1.0]), ("drift_1", [2.0])]
    assert probe.state("read", None) is False
    assert probe.state("index", cols, "idx") == [0, 1, 4294967294]
    assert probe.state("column", cols, "g") == [1.0, None]
    assert probe.state("drift", cols, "x", 2) == 2
    assert probe.state("drift", cols, "x", 0) == 0
    for columns, op, name, text in [
        (cols, "float", "g", "null in column g"),
        (cols, "float", "h", "missing column h"),
        ([("i", [0, 4294967295])], "index", "i", "4294967295 is not an index"),
        ([("i", [1.5])], "index", "i", "1.5 is not an index"),
    ]:
        with pytest.raises(InvalidInput) as info:
            probe.state(op, columns, name)
        assert str(info.value) == text
    with pytest.raises(InvalidInput, match=r"^missing column drift_2$"):
        probe.state("drift", cols + [("drift_3", [0.0])], "x", 4)
    # A stored count far beyond the columns present is refused by the first missing one, not by memory.
    with pytest.raises(InvalidInput, match=r"^missing column drift_2$"):
        probe.state("drift", cols, "x", 10**15)
    with pytest.raises(TypeError):
        probe.state("read", "abc")
    assert probe.state("index", [("i", [-0.0])], "i") == [0]


def test_shaped_rows():
    assert probe.shaped("pairs", []) == []
    with pytest.raises(InvalidInput, match=r"^ratios must have shape \(n, 2\)$"):
        probe.shaped("pairs", [[1, 2, 3]])
    assert probe.shaped("polygon", [[1, 2, 3]]) == [(1, 2)]
    with pytest.raises(InvalidInput, match=r"^polygon must be \(n, 2\)$"):
        probe.shaped("polygon", [[1]])
    with pytest.raises(InvalidInput, match=r"^angles must have shape \(n, 3\)$"):
        probe.shaped("angles", [[1, 2]])
    nan = math.nan
    assert probe.shaped("soft", [[0.2, 0.3, 0.5], [nan] * 3, []], 3) == [[0.2, 0.3, 0.5], None, []]
    with pytest.raises(InvalidInput, match=r"^soft row 1 has some probabilities missing; give all or none$"):
        probe.shaped("soft", [[0.2, 0.3, 0.5], [0.2, nan, 0.8]], 3)
    rows = [[0, 1, 2, 3], [10, 11, 12, 13], [20, 21, 22, 23]]
    assert probe.shaped("transpose", rows, 1, 3) == [[1, 11, 21], [2, 12, 22]]
    assert probe.shaped("transpose", rows, 3, 1) == []


def test_gathers():
    assert probe.gather("by_index", [2, 0, 2], [5, 6, 7]) == [7, 5, 7]
    assert probe.gather("by_index", [], [5]) == []
    assert probe.gather("kept", 0, [False, True, False]) == [0, 2]
    assert probe.gather("kept", 0, [True, True]) == []


def test_element_readers():
    assert probe.elements("nodata", ["-99", -99]) == ["-99", -99.0]
    with pytest.raises(InvalidInput, match=r"^nodata must hold numbers or strings$"):
        probe.elements("nodata", [None])
    assert probe.elements("triangles", [[0, 1, 2], [0, 1, 4294967295]]) == [(0, 1, 2), (0, 1, 4294967295)]
    for bad in ([[0, 1, -1]], [[0, 1, 2, 3]], [[0, 1, 4294967296]]):
        with pytest.raises(InvalidInput, match=r"^triangles must be \(m, 3\) non-negative indices$"):
            probe.elements("triangles", bad)
    assert probe.elements("triangles", np.zeros((0, 3), dtype=int)) == []
    data = {"d": np.array([1.0, 2.0, 3.0]), "s": np.array([1.0, math.nan, 3.0])}
    assert probe.elements("drift", data, ["d"], 3, [0, 2]) == [[1.0, 3.0]]
    with pytest.raises(InvalidInput, match=r"^drift must be finite; drop missing values first$"):
        probe.elements("drift", data, ["s"], 3, [0])
    with pytest.raises(InvalidInput, match=r"^drift: expected 4 values, got 3$"):
        probe.elements("drift", data, ["d"], 4, [0])
    assert len(probe.elements("soft", data, ["s"], 3)[0]) == 3


def test_model_columns_for_comparison():
    model = {"a": np.array([1.0, 2.0]), "b": np.array([3.0, 4.0])}
    units, cols = probe.elements("model_columns", model, ["a", "b"], 2)
    assert cols == [("a", [1.0, 2.0]), ("b", [3.0, 4.0])] and units == [None, None]
    from orvanta._units import UnitArray

    units, cols = probe.elements("model_columns", model, {"m1": "a", "m2": UnitArray([5, 6], "g/t")}, 2)
    assert cols == [("m1", [1.0, 2.0]), ("m2", [5.0, 6.0])] and units == [None, "g/t"]
    with pytest.raises(TypeError):
        probe.elements("model_columns", model, [("a", "b", "c")], 2)


# ---- units carried by values ----

def test_carried_units():
    from orvanta._units import UnitArray

    class Lookup:
        units = {"au": "g/t"}

    assert probe.units("carried", UnitArray([1.0], "g/t")) == "g/t"
    assert probe.units("carried", "2 m") == "m"
    assert probe.units("carried", "au", Lookup()) == "g/t"
    assert probe.units("carried", "au", {"au": [1]}) is None
    assert probe.units("carried", [1, 2]) is None


def test_cokriging_units_and_crs_check():
    est, var = probe.units("cokriging", (np.zeros(2), np.ones(2)), "%")
    assert (est.unit, var.unit) == ("%", "(%)^2")
    assert probe.units("cokriging", np.zeros(2), "%").unit == "%"
    plain = np.zeros(2)
    assert probe.units("cokriging", plain, None) is plain

    class Other:
        crs = "EPSG:32720"

    probe.units("same_crs", Other(), None)
    probe.units("same_crs", np.zeros(2), "EPSG:32719")
    with pytest.raises(InvalidInput) as info:
        probe.units("same_crs", Other(), "EPSG:32719")
    assert str(info.value) == "points are in CRS EPSG:32719 and blocks in EPSG:32720; give them one CRS"


# ---- units of grade-tonnage tables ----

def _gt_table():
    return {
        "cutoff": [0.0, 0.5, 1.0],
        "tonnage": [3e6, 2.5e6, 1e6],
        "mean_grade": [1.0, 1.2, 2.0],
        "metal": [3e6, 3e6, 2e6],
        "benefit": [1e6, 1e6, 1e6],
        "tonnage_diff": [1.0, 1.0, 1.0],
    }


def test_grade_tonnage_units_rescale_by_median():
    out = probe.units("grade_tonnage", _gt_table(), ("t", "g/t", ["tonnage_diff", "grade_diff"]))
    assert out.units == {"cutoff": "g/t", "tonnage": "Mt", "mean_grade": "g/t", "metal": "t metal",
                         "benefit": "t metal", "tonnage_diff": "ratio"}
    assert out["tonnage"].tolist() == pytest.approx([3.0, 2.5, 1.0])
    # t times g/t is grams of metal: 3e6 g is 3 t.
    assert out["metal"].tolist() == pytest.approx([3.0, 3.0, 2.0])
    assert out["benefit"].tolist() == pytest.approx([1.0, 1.0, 1.0])


@pytest.mark.parametrize(
    "grade, metal",
    [("%", {"kg metal", "t metal", "kt metal"}), ("oz/t", {"oz metal", "koz metal", "Moz metal"})],
)
def test_grade_tonnage_metal_candidates(grade, metal):
    out = probe.units("grade_tonnage", _gt_table(), ("t", grade, []))
    assert out.units["metal"] in metal


def test_grade_tonnage_without_usable_units():
    out = probe.units("grade_tonnage", _gt_table(), ("m3", "m", []))
    assert out.units == {} and out["tonnage"].tolist() == [3e6, 2.5e6, 1e6]
    only_mass = probe.units("grade_tonnage", _gt_table(), ("kg", None, []))
    assert only_mass.units == {"tonnage": "kt"} and only_mass["metal"].tolist() == [3e6, 3e6, 2e6]


def test_same_length_unit_and_crs():
    class Other:
        length_unit = "ft"
        crs = "EPSG:32719"

    with pytest.raises(InvalidInput) as info:
        probe.units("same_unit_and_crs", Other(), ("m", None))
    assert str(info.value) == "mesh vertices are in m and points in ft; convert one with to_length_unit('m')"
    with pytest.raises(InvalidInput) as info:
        probe.units("same_unit_and_crs", Other(), ("ft", "EPSG:32720"))
    assert str(info.value) == "mesh vertices are in CRS EPSG:32720 and points in EPSG:32719; give them one CRS"
    for other in (np.zeros((2, 3)), Other()):
        probe.units("same_unit_and_crs", other, (None, None))
    probe.units("same_unit_and_crs", Other(), ("ft", "epsg:32719"))
    with pytest.raises(InvalidInput):
        probe.units("same_unit_and_crs", Other(), ("feet", None))


def test_lone_values_of_quantity_lists_follow_each_callers_rule():
    # Callers documented with "one number is one cutoff or size" take a number as a list of one and
    # refuse a lone text (never one quantity, never a list of characters); the others keep the shared
    # rule: a lone text is one quantity and a lone number is refused.
    rng = np.random.default_rng(3)
    xy, values = rng.uniform(0, 100, (12, 2)), rng.uniform(1, 2, 12)
    v = orvanta.Variogram([orvanta.Structure("spherical", 1.0, 40.0)])
    mik = orvanta.MultipleIndicatorKriging(v, orvanta.Search(1e9), [1.5])
    mgk = orvanta.MultigaussianKriging(v, orvanta.Search(1e9))
    mik.fit(xy, values)
    mgk.fit(xy, values)
    bm = orvanta.BlockModel((0, 0, 0), (10, 10, 10), (3, 1, 1)).with_column("a", [1.0, 2.0, 3.0])
    number_is_one = {
        "MultipleIndicatorKriging.predict": lambda c: list(mik.predict(xy[:2], cutoffs=c).cutoffs),
        "MultigaussianKriging.predict": lambda c: list(mgk.predict(xy[:2], cutoffs=c).cutoffs),
        "cell_declustering": lambda c: orvanta.cell_declustering(xy, values, sizes=c).sizes.tolist(),
        "grade_tonnage": lambda c: orvanta.grade_tonnage([1.0, 2.0], c).column("cutoff").tolist(),
    }
    for name, call in number_is_one.items():
        assert call(5.0) == [5.0], name
        assert call(np.float64(5.0)) == [5.0], name
        assert call([5.0, 6.0]) == [5.0, 6.0], name
        assert call(np.array([5.0, 6.0])[::-1]) == [6.0, 5.0], name
        for text in ("5.0", "50 ft", b"5"):
            with pytest.raises(TypeError, match=r"^argument '(cutoffs|sizes)': Can't extract `str` to `Vec`$"):
                call(text)
    text_is_one = {
        "compare_models": lambda c: orvanta.compare_models(bm, ["a"], c).column("cutoff").tolist(),
        "spatial_bootstrap": lambda c: orvanta.spatial_bootstrap(xy, values, v, n=2, cutoffs=c).column_names[1:],
    }
    for name, call in text_is_one.items():
        assert call(np.array([5.0, 6.0])) in ([5.0, 6.0], ["above 5", "above 6"]), name
        with pytest.raises(InvalidInput, match="^cutoffs must be numbers or texts such as '0.5 g/t'$"):
            call(5.0)
        # The lone text is read as one quantity, whose unit the data cannot take.
        with pytest.raises(InvalidInput, match="^cutoffs is in ft, but the data have no unit"):
            call("50 ft")
    assert probe.quantity("list_number_is_one", 0.5, "g/t") == [0.5]
    with pytest.raises(TypeError, match="^argument 'cutoff': "):
        probe.quantity("list_number_is_one", "0.5 g/t", "g/t")


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda s: orvanta.cell_declustering(np.zeros((2, 3)), s[:, 0]), "values must be a 1-D numeric array"),
        (lambda s: orvanta.describe(s[:, 0]), "values must be a 1-D numeric array"),
        (lambda s: orvanta.cell_declustering(s, [1.0, 2.0]), "coordinates must be a 2-D array of shape (n, 2) or (n, 3)"),
        (lambda s: orvanta.Polylines([[[0, 0], [1, 1]]]).distance(s), "coordinates must be a 2-D array of shape (n, 2) or (n, 3)"),
        (lambda s: orvanta.cell_declustering([[0, 0], [1]], [1.0, 2.0]), "coordinates must be a 2-D array of shape (n, 2) or (n, 3)"),
    ],
)
def test_texts_where_numbers_are_read_are_refused_by_the_reader(call, text):
    # NumPy's own ValueError (a text that is no number, ragged rows) becomes the reader's refusal.
    with pytest.raises(InvalidInput) as info:
        call(np.array([["a", "b", "c"], ["d", "e", "f"]]))
    assert str(info.value) == text


def test_long_float_arrays_are_refused_from_their_length_without_a_python_object_per_item(monkeypatch):
    # A float64 array is copied through its buffer, and the summary's size is checked from the lengths
    # before the lists are read: no Python float per item is ever made (tracemalloc sees those).
    import tracemalloc
    import orvanta._memory
    monkeypatch.setattr(orvanta._memory, "available", lambda: 10**9)
    rng = np.random.default_rng(5)
    xy, values = rng.uniform(0, 100, (12, 2)), rng.uniform(1, 2, 12)
    v = orvanta.Variogram([orvanta.Structure("spherical", 1.0, 40.0)])
    thresholds = np.linspace(1, 2, 10**7)
    many = np.broadcast_to(0.5, (10**8,))
    pd = pytest.importorskip("pandas")
    series = pd.Series(thresholds)
    mgk = orvanta.MultigaussianKriging(v, orvanta.Search(1e9))
    mgk.fit(xy, values)
    tracemalloc.start()
    try:
        mik = orvanta.MultipleIndicatorKriging(v, orvanta.Search(1e9), thresholds)
        mik.fit(xy, values)
        few = orvanta.MultipleIndicatorKriging(v, orvanta.Search(1e9), [1.5])
        few.fit(xy, values)
        from_series = orvanta.MultipleIndicatorKriging(v, orvanta.Search(1e9), series)
        from_series.fit(xy, values)
        calls = [
            lambda: from_series.predict(xy[:5]),
            lambda: mik.predict(xy[:5]),
            lambda: few.predict(xy[:5], quantiles=many),
            lambda: few.predict(xy[:5], cutoffs=many),
            lambda: mgk.predict(xy[:5], quantiles=many),
            lambda: mgk.predict(xy[:5], cutoffs=many),
        ]
        for call in calls:
            with pytest.raises(InvalidInput, match=r"^a summary at \d+ thresholds, .* needs about .*, above the .* of free memory$"):
                call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 10**7


def test_sizes_from_user_numbers_are_checked_against_available_memory(monkeypatch):
    import orvanta._memory
    monkeypatch.setattr(orvanta._memory, "available", lambda: 10**8)
    rng = np.random.default_rng(5)
    xy, values = rng.uniform(0, 100, (12, 2)), rng.uniform(1, 2, 12)
    v = orvanta.Variogram([orvanta.Structure("spherical", 1.0, 40.0)])
    mik = orvanta.MultipleIndicatorKriging(v, orvanta.Search(1e9), np.linspace(1, 2, 10**6))
    mik.fit(xy, values)
    mgk = orvanta.MultigaussianKriging(v, orvanta.Search(1e9))
    mgk.fit(xy, values)
    hole = {"HOLE_ID": np.array(["A"], object), "X": [0.0], "Y": [0.0], "Z": [0.0]}
    no_survey = {"HOLE_ID": np.array([], object), "DEPTH": [], "AZIMUTH": [], "DIP": []}
    assays = {"HOLE_ID": np.array(["A"], object), "FROM": [0.0], "TO": [100.0], "AU": [1.0]}
    calls = [
        lambda: mik.predict(xy[:5]),
        lambda: mik.cross_validate(),
        lambda: mgk.predict(xy[:5], quantiles=np.linspace(0, 1, 10**6)),
        lambda: mgk.predict(xy[:5], cutoffs=np.linspace(0, 1, 10**6)),
        lambda: orvanta.HermiteAnamorphosis(degree=10**9).fit(values),
        lambda: orvanta.grade_tonnage(values, np.broadcast_to(1.0, (3 * 10**8,))),
        lambda: orvanta.grade_tonnage(values, np.linspace(0, 2, 10**6)),
        lambda: orvanta.Drillholes(hole, no_survey, assays).composite(1e-6, ["AU"]),
    ]
    for call in calls:
        with pytest.raises(InvalidInput, match=r" needs about [0-9.]+ [MG]B, above the 100\.0+ MB of free memory$"):
            call()
    # Work rather than memory: a declustering scan visits every sample per size and grid origin.
    with pytest.raises(InvalidInput, match="^sizes has too many entries: 100000000 sizes of 25 grid origins"):
        orvanta.cell_declustering(xy, values, sizes=np.broadcast_to(1.0, (10**8,)))
    # Ordinary sizes still run under the same probe.
    assert len(mgk.predict(xy[:5], quantiles=[0.5]).mean) == 5


def test_unit_setters_keep_the_unit_as_the_parser_reads_it():
    o = orvanta
    defaults = o._unit_defaults()
    try:
        o.set_units(columns={"au": " g/t "}, length="m ")
        assert o._unit_defaults() == ({"au": "g/t"}, "m")
        o._restore_unit_defaults({"au": "%  "}, " ft")
        assert o._unit_defaults() == ({"au": "%"}, "ft")
    finally:
        o._restore_unit_defaults(*defaults)
    ps = o.PointSet([[0.0, 0.0, 0.0]], length_unit="m ")
    assert ps.length_unit == "m"
    assert ps.to_length_unit(" ft").length_unit == "ft"
    table = o.Table({"a": [1.0]}).with_units({"a": "g/t "})
    assert table.units == {"a": "g/t"}
    assert table.convert_units("a", to="ppm ").units == {"a": "ppm"}
