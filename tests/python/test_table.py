import datetime
import decimal
import math
import sys

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import orvanta
from orvanta import InvalidInput, MissingColumn, Table
from orvanta._units import UnitArray


def test_dict_table_has_nulls_and_repr():
    t = Table({"a": [1.0, float("nan")], "s": ["x", None]})
    assert repr(t) == "Table(2 rows)\n  a: Float64\n  s: Utf8"
    assert len(t) == t.num_rows == 2
    assert t.column_names == ["a", "s"]
    assert t._dtypes() == ["Float64", "Utf8"]
    p = pa.table(t)
    assert p.column("a").null_count == 1 and p.column("s").null_count == 1
    assert p.schema.field("a").nullable and p.schema.field("s").nullable
    a = t["a"]
    assert a.dtype == np.float64 and a[0] == 1.0 and math.isnan(a[1])
    assert list(t.column("s")) == ["x", None]
    assert t.units == {}


def test_class_surface():
    assert Table.__module__ == "orvanta"
    assert Table.__text_signature__ == "(data)"
    assert Table.__doc__.startswith("Columnar attribute table; exchanges data with pyarrow, polars and pandas\n")
    assert "Table" in orvanta.__all__
    assert Table.filter.__doc__ == "Rows where `mask` is true."
    assert Table._dtypes.__doc__ == "Arrow type of each column, for display."
    assert Table.units.__doc__.startswith("Units of the columns that have one")
    assert Table.column.__doc__ is None and Table.column.__text_signature__ == "($self, name)"
    assert Table.convert_units.__text_signature__ == "($self, column, *, to)"

    class Sub(Table):
        pass

    s = Sub({"a": [1.0]})
    assert type(s) is Sub and len(s) == 1
    assert type(s.filter(np.array([True]))) is Table


def test_dict_path_kinds_and_errors():
    t = Table({"a": [1, 2, 3], "f": np.array([1.5, np.nan], dtype=np.float32)[[0, 1, 0]],
               "b": [True, False, True], "g": UnitArray(np.array([1.0, 2.0, np.inf]), "g/t")})
    schema = pa.table(t).schema
    assert schema.field("a").type == pa.int64() and not schema.field("a").nullable
    assert schema.field("f").type == pa.float32() and schema.field("f").nullable
    assert schema.field("b").type == pa.bool_()
    assert schema.field("g").metadata == {b"unit": b"g/t"}
    assert t.units == {"g": "g/t"}
    g = t["g"]
    assert isinstance(g, UnitArray) and g.unit == "g/t" and g[2] == np.inf
    # Strided input is read element by element.
    assert list(Table({"x": np.arange(10.0)[::3]})["x"]) == [0.0, 3.0, 6.0, 9.0]
    # Integers keep their width and sign, whatever the byte order or stride.
    ints = {"i8": np.array([-128, 5], np.int8), "u16": np.array([65535, 0], np.uint16),
            "be": np.array([7, -8], ">i4"), "st": np.arange(4, dtype=np.uint64)[::2]}
    got = pa.table(Table(ints))
    assert [f.type for f in got.schema] == [pa.int8(), pa.uint16(), pa.int32(), pa.uint64()]
    assert got.to_pydict() == {"i8": [-128, 5], "u16": [65535, 0], "be": [7, -8], "st": [0, 2]}

    cases = [
        ({"k": [1.0, None]}, "column k is not a 1-D array of text"),
        ({"k": "abc"}, "column k is not a 1-D array of text"),
        ({"k": 3.0}, "column k is not a 1-D numeric array"),
        ({"k": np.int64(3)}, "column k is not a 1-D numeric array"),
        ({"k": [[1.0, 2.0], [3.0, 4.0]]}, "column k is not a 1-D numeric array"),
        ({"k": [1.0, 2.0], "m": [1.0]}, "Invalid argument error: all columns in a record batch must have the same length"),
        ({}, "Invalid argument error: must either specify a row count or at least one column"),
        ({1: "x"}, "column 1 is not a 1-D array of text"),
    ]
    for data, message in cases:
        with pytest.raises(InvalidInput) as e:
            Table(data)
        assert str(e.value) == message
    with pytest.raises(TypeError):
        Table({1: [1.0]})
    for bad in ([1, 2], np.zeros(3), None):
        with pytest.raises(InvalidInput, match="^expected an Arrow-compatible table or a dict of arrays$"):
            Table(bad)


def test_dict_subclass_with_stream_is_read_as_dict():
    class Both(dict):
        def __arrow_c_stream__(self, requested_schema=None):
            raise AssertionError("not called")

    assert Table(Both(a=[1.0])).column_names == ["a"]


def test_pyarrow_round_trip_keeps_types_nulls_and_metadata():
    fields = [
        pa.field("g", pa.float64(), metadata={"unit": "g/t"}),
        pa.field("i", pa.int64(), nullable=False),
        pa.field("u8", pa.uint8()),
        pa.field("h", pa.float16()),
        pa.field("s", pa.string()),
        pa.field("ls", pa.large_string()),
        pa.field("sv", pa.string_view()),
        pa.field("bin", pa.binary()),
        pa.field("cat", pa.dictionary(pa.int32(), pa.string())),
        pa.field("d32", pa.date32()),
        pa.field("d64", pa.date64()),
        pa.field("ts", pa.timestamp("ns", tz="UTC")),
        pa.field("tm", pa.time64("us")),
        pa.field("dur", pa.duration("ms")),
        pa.field("dec", pa.decimal128(10, 2)),
        pa.field("lst", pa.list_(pa.int32())),
        pa.field("llst", pa.large_list(pa.string())),
        pa.field("st", pa.struct([("x", pa.float64()), ("y", pa.string())])),
        pa.field("fsb", pa.binary(3)),
        pa.field("n", pa.null()),
        pa.field("map", pa.map_(pa.string(), pa.int64())),
        pa.field("fsl", pa.list_(pa.float32(), 2)),
        pa.field("d256", pa.decimal256(40, 2)),
        pa.field("t32", pa.time32("s")),
        pa.field("lbin", pa.large_binary()),
        pa.field("bv", pa.binary_view()),
    ]
    data = [
        [0.5, None, 2.0], [1, 2, 3], [7, None, 255], np.array([1.5, 2, 3], dtype=np.float16),
        ["a", None, "é"], ["x", "yy", None], ["short", None, "a much longer text than twelve"],
        [b"\x00\xff", None, b""], pa.array(["ore", "waste", None]).dictionary_encode(),
        [datetime.date(2020, 2, 29), None, datetime.date(1969, 12, 31)],
        [datetime.date(2020, 1, 1), None, datetime.date(2000, 1, 1)],
        [0, None, 1_700_000_000_000_000_000], [0, 1, None], [5, None, -5],
        [decimal.Decimal("1.25"), None, decimal.Decimal("-3.50")], [[1, 2], None, []],
        [["a"], [], None], [{"x": 1.0, "y": "p"}, None, {"x": None, "y": None}], [b"abc", None, b"xyz"],
        [None, None, None],
        [{"a": 1}, None, {}], [[1, 2], [3, 4], None], [decimal.Decimal("1.5"), None, decimal.Decimal("-2.25")],
        [1, None, 3], [b"x", None, b"yy"], [b"x", None, b"a long binary value over twelve"],
    ]
    arrays = [pa.array(d, type=f.type) if not isinstance(d, pa.Array) else d for d, f in zip(data, fields)]
    src = pa.Table.from_arrays(arrays, schema=pa.schema(fields, metadata={"origin": "test"}))
    t = Table(src)
    assert t.num_rows == 3
    back = pa.table(t)
    assert back.equals(src, check_metadata=True)
    assert t.units == {"g": "g/t"}
    assert "cat: Dictionary(Int32, Utf8)" in repr(t)
    # Kept through a filter and a round trip through a sliced batch.
    mask = np.array([True, False, True])
    kept = pa.table(t.filter(mask))
    assert kept.schema.equals(src.schema, check_metadata=True)
    assert kept.to_pylist() == [src.slice(0, 1).to_pylist()[0], src.slice(2, 1).to_pylist()[0]]
    sliced = Table(src.slice(1, 2))
    assert pa.table(sliced).equals(src.slice(1, 2))
    # Column reads: numbers as floats, everything else as texts.
    assert np.isnan(t["g"][1]) and t["g"].unit == "g/t"
    assert list(t["dec"]) == [1.25, pytest.approx(float("nan"), nan_ok=True), -3.5]
    assert list(t["cat"]) == ["ore", "waste", None]
    assert list(t["d32"]) == ["2020-02-29", None, "1969-12-31"]
    assert list(t["lst"]) == ["[1, 2]", None, "[]"]
    assert list(t["map"]) == ["{a: 1}", None, "{}"]
    assert t["d256"][2] == -2.25
    assert list(t["t32"]) == ["00:00:01", None, "00:00:03"]


def test_polars_round_trip_with_views_categoricals_dates_decimals():
    df = pl.DataFrame({
        "s": ["a", None, "a text longer than twelve bytes"],
        "c": pl.Series(["x", "y", "x"], dtype=pl.Categorical),
        "d": [datetime.date(2020, 1, 1), None, datetime.date(1969, 12, 31)],
        "dt": [datetime.datetime(2020, 1, 1, 12), None, datetime.datetime(1999, 1, 1)],
        "dec": pl.Series([decimal.Decimal("1.25"), None, decimal.Decimal("-3.50")], dtype=pl.Decimal(10, 2)),
        "l": [[1, 2], None, []],
        "st": [{"a": 1, "b": "x"}, None, {"a": 3, "b": None}],
        "b": [True, None, False],
        "u": pl.Series([1, 2, 3], dtype=pl.UInt64),
    })
    t = Table(df)
    assert t._dtypes()[0] == "Utf8View"
    for out in (pl.DataFrame(t), pl.from_arrow(pa.table(t)), t.to_polars()):
        assert out.schema == df.schema
        assert out.equals(df)
    assert pl.DataFrame(t.filter(np.array([True, False, True]))).equals(df.filter(pl.Series([True, False, True])))


def test_pandas_round_trip():
    pdf = pd.DataFrame({
        "x": [1.0, 2.0, None],
        "s": ["a", None, "c"],
        "c": pd.Categorical(["u", "v", "u"]),
        "t": pd.to_datetime(["2020-01-01", None, "2021-06-01"]),
        "i": pd.array([1, None, 3], dtype="Int64"),
    })
    t = Table(pdf)
    out = t.to_pandas()
    pd.testing.assert_frame_equal(out, pd.DataFrame(pa.Table.from_pandas(pdf, preserve_index=False).to_pandas()))
    assert list(t["i"][[0, 2]]) == [1.0, 3.0] and np.isnan(t["i"][1])


def test_streams_keep_order_and_zero_rows_stream_one_batch():
    schema = pa.schema([pa.field("v", pa.int64())])
    batches = [pa.record_batch([pa.array([i, i + 1])], schema=schema) for i in (0, 10, 20)]
    reader = pa.RecordBatchReader.from_batches(schema, batches)
    t = Table(reader)
    assert list(t["v"]) == [0, 1, 10, 11, 20, 21]
    empty = Table(pa.RecordBatchReader.from_batches(schema, []))
    assert len(empty) == 0 and empty.column_names == ["v"]

    zero = Table({"a": np.zeros(0)})
    got = list(pa.RecordBatchReader.from_stream(zero))
    assert len(got) == 1 and got[0].num_rows == 0
    whole = list(pa.RecordBatchReader.from_stream(t))
    assert len(whole) == 1 and whole[0].num_rows == 6


def test_table_without_columns():
    t = Table(pa.RecordBatchReader.from_batches(pa.schema([]), [pa.RecordBatch.from_pydict({}).slice(0, 0)]))
    assert len(t) == 0
    assert repr(t) == "Table(0 rows)"
    assert t.column_names == [] and t._dtypes() == [] and t.units == {}
    assert repr(Table({"a": [1.0]})).startswith("Table(1 rows)")
    empty = Table({"a": np.zeros(0), "b": np.zeros(0, np.float32)})
    assert len(empty) == 0 and empty.column_names == ["a", "b"]
    assert empty["a"].tolist() == [] and pa.table(empty).schema.field("b").type == pa.float32()


def test_requested_schema_casts_or_fails():
    t = Table({"a": [1.0, 2.0], "s": ["x", None]})
    wanted = pa.schema([pa.field("a", pa.float32()), pa.field("s", pa.large_string())])
    got = pa.table(pa.RecordBatchReader.from_stream(t, schema=wanted))
    assert got.schema.field("a").type == pa.float32() and got.schema.field("s").type == pa.large_string()
    assert got.column("s").to_pylist() == ["x", None]
    schema_capsule, array_capsule = t.__arrow_c_array__(wanted.__arrow_c_schema__())
    batch = pa.RecordBatch._import_from_c_capsule(schema_capsule, array_capsule)
    assert batch.schema == wanted
    bad = pa.schema([pa.field("a", pa.date32()), pa.field("s", pa.string())])
    with pytest.raises(Exception, match="Casting from Float64 to Date32 not supported"):
        t.__arrow_c_stream__(bad.__arrow_c_schema__())
    with pytest.raises(TypeError, match="requested_schema"):
        t.__arrow_c_stream__(5)
    # Columns are matched by position: a request naming them otherwise would mislabel values.
    reordered = pa.schema([pa.field("s", pa.string()), pa.field("a", pa.float64())])
    renamed = pa.schema([pa.field("b", pa.float64()), pa.field("t", pa.string())])
    for wrong in (reordered, renamed):
        with pytest.raises(Exception, match="not supported"):
            t.__arrow_c_stream__(wrong.__arrow_c_schema__())
        with pytest.raises(Exception, match="not supported"):
            t.__arrow_c_array__(wrong.__arrow_c_schema__())
    assert pa.schema(t) == pa.schema([pa.field("a", pa.float64(), nullable=False), pa.field("s", pa.string())])


def test_filter_and_column_errors():
    t = Table({"grade": [1.0, 2.0, 3.0], "x": [0.0, 1.0, 2.0]})
    assert list(t.filter(np.array([True, False, True, False])[:3])["grade"]) == [1.0, 3.0]
    assert list(t.filter(np.array([True, True, False, False, True, True])[::2])["grade"]) == [1.0, 3.0]
    assert len(Table({"a": np.zeros(0)}).filter(np.zeros(0, dtype=bool))) == 0
    with pytest.raises(InvalidInput, match=r"^mask has 2 values, the table 3 rows$"):
        t.filter(np.array([True, False]))
    with pytest.raises(TypeError, match="mask"):
        t.filter(np.array([1, 0, 1]))
    with pytest.raises(TypeError, match="mask"):
        t.filter([True, False, True])
    with pytest.raises(MissingColumn) as e:
        t["zzzz"]
    assert str(e.value).startswith('no column "zzzz"') and str(e.value).endswith("; columns: grade, x")
    with pytest.raises(TypeError, match="name"):
        t.column(3)


def test_to_pandas_without_pandas(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    t = Table({"a": [1.0]})
    with pytest.raises(ImportError) as e:
        t.to_pandas()
    assert str(e.value) == ("Table.to_pandas needs pandas pyarrow: pip install pandas pyarrow or conda install "
                            "-c conda-forge pandas pyarrow")
    assert isinstance(e.value.__cause__, ImportError)


def test_malformed_foreign_arrays_are_refused():
    class Producer:
        def __init__(self, batch):
            self.batch = batch

        def __arrow_c_array__(self, requested_schema=None):
            return self.batch.__arrow_c_array__()

    offsets = pa.py_buffer(np.array([0, 5, 2], dtype=np.int32).tobytes())
    broken = pa.Array.from_buffers(pa.string(), 2, [None, offsets, pa.py_buffer(b"abcde")])
    with pytest.raises(InvalidInput, match="^expected an Arrow-compatible table or a dict of arrays$"):
        Table(Producer(pa.RecordBatch.from_arrays([broken], names=["s"])))
    indices = pa.array([0, 7], type=pa.int8())
    bad_dict = pa.DictionaryArray.from_buffers(pa.dictionary(pa.int8(), pa.string()), 2, indices.buffers(),
                                               pa.array(["a"]))
    with pytest.raises(InvalidInput):
        Table(Producer(pa.RecordBatch.from_arrays([bad_dict], names=["c"])))
    class WrongCapsule:
        def __arrow_c_stream__(self, requested_schema=None):
            return pa.schema([]).__arrow_c_schema__()

    with pytest.raises(InvalidInput, match="^expected an Arrow-compatible table or a dict of arrays$"):
        Table(WrongCapsule())
    # A stream producer whose batches are broken fails while reading, with the reason.
    schema = pa.schema([pa.field("s", pa.string())])
    reader = pa.RecordBatchReader.from_batches(schema, [pa.RecordBatch.from_arrays([broken], schema=schema)])
    with pytest.raises(InvalidInput, match="offsets are not monotonically increasing"):
        Table(reader)


def test_missing_column_hint():
    t = Table({"grade": [1.0], "x": [2.0]})
    with pytest.raises(MissingColumn) as e:
        t["grde"]
    assert str(e.value) == 'no column "grde" (did you mean "grade"?); columns: grade, x'
    with pytest.raises(MissingColumn) as e:
        t.column('q"\n')
    assert str(e.value) == 'no column "q\\"\\n"; columns: grade, x'
    with pytest.raises(MissingColumn) as e:
        Table(pa.table({"X": [1.0]}))["x"]
    assert "(did you mean \"X\"?)" in str(e.value)


def test_with_column_values_and_units():
    t = Table({"grade": UnitArray(np.array([1.0, 2.0, 3.0]), "g/t"), "x": [0.0, 1.0, 2.0]})
    replaced = t.with_column("grade", [5.0, np.nan, np.inf])
    assert replaced.column_names == ["grade", "x"] and replaced.units == {}
    g = pa.table(replaced).column("grade")
    assert g.to_pylist() == [5.0, None, math.inf]
    assert t.units == {"grade": "g/t"}  # the original is unchanged
    texts = t.with_column("name", np.array(["a", "b", "c"]))
    assert texts._dtypes()[-1] == "Utf8"
    assert pa.table(t.with_column("name", ["a", None, "c"])).column("name").to_pylist() == ["a", None, "c"]
    assert t.with_column("au", UnitArray(np.array([1.0, 2.0, 3.0]), "ppm")).units == {"grade": "g/t", "au": "ppm"}
    assert t.with_column("au", [1.0, 2.0, 3.0], unit="%").units["au"] == "%"
    assert Table({"a": np.zeros(0)}).with_column("s", [])._dtypes() == ["Float64", "Utf8"]
    cases = [
        (["a", 1.0, "c"], "values must be a 1-D numeric array"),
        ("abc", "values must be a 1-D numeric array"),
        ([1.0, 2.0], "values: expected 3 values, got 2"),
        ([], "values: expected 3 values, got 0"),
        (["a"], "values: expected 3 values, got 1"),
    ]
    for values, message in cases:
        with pytest.raises(InvalidInput) as e:
            t.with_column("v", values)
        assert str(e.value) == message
    with pytest.raises(InvalidInput, match="unknown unit `furlongs`"):
        t.with_column("v", [1.0, 2.0, 3.0], unit="furlongs")

    class BrokenUnit(np.ndarray):
        @property
        def unit(self):
            raise RuntimeError("unit lookup failed")

    # The carried unit is looked up even when an explicit unit wins; its failure is reported.
    with pytest.raises(RuntimeError, match="unit lookup failed"):
        t.with_column("v", np.array([1.0, 2.0, 3.0]).view(BrokenUnit), unit="m")


def test_with_columns_and_with_units():
    t = Table({"a": [1.0, 2.0], "b": ["x", "y"]})
    other = pa.table({"b": pa.array([3, 4], type=pa.int32()), "c": [True, False]},
                     schema=pa.schema([pa.field("b", pa.int32(), metadata={"unit": "m"}), pa.field("c", pa.bool_())]))
    merged = t.with_columns(other)
    assert merged.column_names == ["a", "b", "c"] and merged._dtypes() == ["Float64", "Int32", "Boolean"]
    assert merged.units == {"b": "m"}
    assert t.with_columns({"d": [0.0, 1.0]}).column_names == ["a", "b", "d"]
    # The table's row count comes first, then the array's length.
    with pytest.raises(InvalidInput, match="^expected 2 rows, found 3$"):
        t.with_columns({"d": [0.0, 1.0, 2.0]})

    u = t.with_units({"a": "g/t"})
    assert u.units == {"a": "g/t"}
    assert u.with_units({"a": None}).units == {}
    assert t.with_units({}).units == {}
    with pytest.raises(InvalidInput, match="^column `grade` not found$"):
        t.with_units({"grade": "g/t"})
    with pytest.raises(InvalidInput, match="unknown unit"):
        t.with_units({"a": "nonsense"})
    with pytest.raises(TypeError, match="units"):
        t.with_units({"a": 3})


def test_convert_units():
    t = Table({"tonnes": UnitArray(np.array([1.5, np.nan, 2.0]), "kt"), "n": [1.0, 2.0, 3.0]})
    out = t.convert_units("tonnes", to="t")
    assert out.units == {"tonnes": "t"} and out.column_names == ["tonnes", "n"]
    assert pa.table(out).column("tonnes").to_pylist() == [1500.0, None, 2000.0]
    ints = Table(pa.table({"i": pa.array([1, 2], type=pa.int32())},
                          schema=pa.schema([pa.field("i", pa.int32(), metadata={"unit": "m"})])))
    same = ints.convert_units("i", to="m")
    assert same._dtypes() == ["Float64"] and list(same["i"]) == [1.0, 2.0]
    with pytest.raises(InvalidInput, match="cannot convert"):
        t.convert_units("tonnes", to="m")
    with pytest.raises(InvalidInput, match="^column `n` has no unit$"):
        t.convert_units("n", to="t")
    with pytest.raises(InvalidInput, match="^column `zz` not found$"):
        t.convert_units("zz", to="t")
    with pytest.raises(TypeError):
        t.convert_units("tonnes", "t")


def test_new_tables_take_the_project_default_units():
    saved = orvanta._unit_defaults()
    try:
        orvanta.set_units(columns={"au": "g/t"})
        t = orvanta.Table({"au": [1.0], "cu": [2.0]})
        assert t.units == {"au": "g/t"}
    finally:
        orvanta._restore_unit_defaults(*saved)


def test_with_columns_units_and_empty_data():
    from orvanta import set_units
    from orvanta._units import UnitArray

    t = Table({"a": [1.0, 2.0], "b": [3.0, 4.0]}).with_units({"a": "g/t"})
    same = t.with_columns(pa.table({}))
    assert same.column_names == ["a", "b"] and same.units == {"a": "g/t"}
    assert t.with_columns({"a": [5.0, 6.0]}).units == {}  # replaced values drop the unit
    assert t.with_columns({"c": UnitArray(np.array([1.0, 2.0]), "m")}).units == {"a": "g/t", "c": "m"}
    saved = orvanta._unit_defaults()
    set_units(columns={"zz": "m"})
    try:
        assert "zz" not in t.with_columns({"zz": [1.0, 2.0]}).units
    finally:
        orvanta._restore_unit_defaults(*saved)
    assert len(Table({"a": np.empty(0)}).with_columns({"b": np.empty(0)})) == 0
    for data, message in (({"x": np.ones((2, 2), bool)}, "column x is not a 1-D array of booleans"),
                          ({5: np.ones((2, 2))}, "column 5 is not a 1-D numeric array")):
        with pytest.raises(InvalidInput, match="^" + message + "$"):
            Table(data)


def test_pandas_schema_entry_is_dropped_once_columns_or_types_change(tmp_path):
    df = pd.DataFrame({"N": np.array([1, 2], np.int64), "S": ["0.5", "NS"]})
    t = Table(df)
    # Unchanged, pandas' entry stays and gives the frame back with its dtypes.
    assert b"pandas" in pa.table(t).schema.metadata
    pd.testing.assert_frame_equal(pa.table(t).to_pandas(), df)
    changed = {
        "type": t.with_column("S", [0.5, np.nan]),
        "added": t.with_column("W", [1.0, 2.0]),
        "name": Table(pa.table(t).rename_columns(["M", "S"])),
    }
    for what, table in changed.items():
        got = pa.table(table)
        assert b"pandas" not in (got.schema.metadata or {}), what
        assert got.to_pandas().columns.tolist() == got.column_names, what
    assert pa.table(changed["type"]).to_pandas()["S"].dtype == np.float64
    orvanta.write_parquet(str(tmp_path / "t.parquet"), changed["type"])
    assert pd.read_parquet(tmp_path / "t.parquet")["S"].dtype == np.float64
    # A text grade column made numbers by fix_drillholes reads back as numbers.
    collar = pd.DataFrame({"HOLE_ID": ["A"], "X": [0.0], "Y": [0.0], "Z": [0.0]})
    assays = pd.DataFrame({"HOLE_ID": ["A", "A"], "FROM": [0.0, 1.0], "TO": [1.0, 2.0], "CU": ["<0.01", "0.5"]})
    flags, _, _ = orvanta.check_drillholes(collar, None, assays, grades=["CU"])
    fixed, _ = orvanta.fix_drillholes(flags, {"intervals": assays}, text_values="half")
    assert pa.table(fixed["intervals"]).to_pandas()["CU"].tolist() == [0.005, 0.5]
