"""Our Parquet files read by pyarrow, polars, pandas and DuckDB, and theirs read by us."""

import datetime as dt
import decimal
import io
import os
import pathlib
import subprocess
import sys
import textwrap

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

# The probe of the build under test (plain or sanitized), not a copy left beside the tests.
_root = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))
import _io_probe as probe  # noqa: E402
from orvanta.errors import FileError, InvalidInput  # noqa: E402


class Stream:
    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


def ours(path):
    return pa.table(Stream(probe.read_parquet(str(path))))


def ours_batches(path, rows, columns=None):
    return pa.table(Stream(probe.read_batches(str(path), rows, columns))).to_batches()


def sample_table(n=2000):
    unit = {"unit": "g/t"}
    return pa.table(
        {
            "au": pa.array([i * 0.25 if i % 7 else None for i in range(n)], pa.float64()),
            "f32": pa.array([float(i % 13) for i in range(n)], pa.float32()),
            "i64": pa.array([(i * 7919) % 1000 - 500 for i in range(n)], pa.int64()),
            "i8": pa.array([i % 100 - 50 for i in range(n)], pa.int8()),
            "u16": pa.array([i % 60000 for i in range(n)], pa.uint16()),
            "u32": pa.array([4_000_000_000 + i for i in range(n)], pa.uint32()),
            "u64": pa.array([2**63 + i for i in range(n)], pa.uint64()),
            "flag": pa.array([None if i % 11 == 0 else i % 3 == 0 for i in range(n)]),
            "rock": pa.array([["ox", "fr", "tr", None][i % 4] for i in range(n)]),
            "big": pa.array(["t" * (i % 50) for i in range(n)], pa.large_string()),
            "bin": pa.array([bytes([i % 256]) * (i % 5) for i in range(n)], pa.binary()),
            "day": pa.array([dt.date(2020, 1, 1) + dt.timedelta(days=i) for i in range(n)]),
            "ts": pa.array([i * 1_000_003 for i in range(n)], pa.timestamp("us", tz="UTC")),
            "ns": pa.array([i for i in range(n)], pa.timestamp("ns")),
            "dur": pa.array([i for i in range(n)], pa.duration("ms")),
            "dec": pa.array([decimal.Decimal(i) / 100 - 5 for i in range(n)], pa.decimal128(9, 2)),
            "fsb": pa.array([i.to_bytes(3, "little") for i in range(n)], pa.binary(3)),
        }
    ).replace_schema_metadata({"project": "x"}).cast(
        pa.schema(
            [pa.field("au", pa.float64(), metadata=unit)]
            + [f for f in pa.schema([("f32", pa.float32())])]
            + [
                pa.field(n_, t)
                for n_, t in [
                    ("i64", pa.int64()), ("i8", pa.int8()), ("u16", pa.uint16()), ("u32", pa.uint32()),
                    ("u64", pa.uint64()), ("flag", pa.bool_()), ("rock", pa.string()), ("big", pa.large_string()),
                    ("bin", pa.binary()), ("day", pa.date32()), ("ts", pa.timestamp("us", tz="UTC")),
                    ("ns", pa.timestamp("ns")), ("dur", pa.duration("ms")), ("dec", pa.decimal128(9, 2)),
                    ("fsb", pa.binary(3)),
                ]
            ],
            metadata={"project": "x"},
        )
    )


def nested_table():
    point = pa.struct([pa.field("x", pa.float64(), nullable=False), pa.field("y", pa.float64(), nullable=False),
                       pa.field("z", pa.float64(), nullable=False)])
    geometry = pa.list_(pa.list_(point))
    return pa.table(
        {
            "name": ["a", "b", "c", None],
            "geometry": pa.array(
                [[[{"x": 0.0, "y": 1.0, "z": 2.0}, {"x": 3.0, "y": 4.0, "z": 5.0}]], [], None,
                 [[{"x": 6.0, "y": 7.0, "z": 8.0}], [], [{"x": 9.0, "y": 1.0, "z": 1.0}]]],
                geometry,
            ),
            "closed": pa.array([[False], [], None, [True, None, False]], pa.list_(pa.bool_())),
            "rec": pa.array([{"a": 1, "b": "p"}, None, {"a": None, "b": None}, {"a": 4, "b": "q"}],
                            pa.struct([("a", pa.int32()), ("b", pa.string())])),
            "tags": pa.array([["u", None], None, [], ["v"]], pa.large_list(pa.string())),
        }
    )


def test_pyarrow_reads_our_file_equal_with_units_metadata_and_settings(tmp_path):
    path = tmp_path / "t.parquet"
    table = sample_table()
    probe.write_parquet(str(path), table, '{"kind":"x"}')
    back = pq.read_table(path)
    assert back.equals(table.replace_schema_metadata({**table.schema.metadata, b"orvanta": b'{"kind":"x"}'}))
    assert back.schema.field("au").metadata == {b"unit": b"g/t"}
    assert back.schema.metadata[b"orvanta"] == b'{"kind":"x"}'
    assert back.schema.metadata[b"project"] == b"x"

    meta = pq.ParquetFile(path).metadata
    assert meta.num_row_groups == 1 and meta.format_version == "2.6"
    # Only the stored Arrow schema goes to the file's key-value pairs.
    assert set(meta.metadata) == {b"ARROW:schema"}
    columns = {meta.row_group(0).column(i).path_in_schema: meta.row_group(0).column(i) for i in range(meta.num_columns)}
    for name, col in columns.items():
        assert col.compression == "ZSTD"
        assert col.is_stats_set, name
    assert "BYTE_STREAM_SPLIT" in columns["au"].encodings and not columns["au"].has_dictionary_page
    assert "BYTE_STREAM_SPLIT" in columns["f32"].encodings
    assert columns["rock"].has_dictionary_page and "RLE_DICTIONARY" in columns["rock"].encodings
    stats = columns["au"].statistics
    assert (stats.min, stats.max, stats.null_count) == (0.25, 499.75, 286)
    assert (columns["i64"].statistics.min, columns["i64"].statistics.max) == (-500, 499)
    assert columns["u64"].statistics.min == 2**63
    assert (columns["rock"].statistics.min, columns["rock"].statistics.max) == ("fr", "tr")
    # We read our own file back the same.
    assert ours(path).equals(back)


def test_index_column_is_delta_encoded_and_pages_are_v2(tmp_path):
    path = tmp_path / "i.parquet"
    table = pa.table({"__orvanta_index": pa.array(range(0, 3000, 3), pa.uint64())})
    probe.write_parquet(str(path), table, None)
    col = pq.ParquetFile(path).metadata.row_group(0).column(0)
    assert col.encodings[0] == "DELTA_BINARY_PACKED" and not col.has_dictionary_page
    assert pq.read_table(path).equals(table)
    # The first page header: a Thrift struct whose field 1 (page type) is 3, DATA_PAGE_V2.
    with open(path, "rb") as f:
        f.seek(col.data_page_offset)
        head = f.read(2)
    assert head[0] == 0x15 and head[1] == 3 << 1


def test_nested_lists_and_structs_round_trip(tmp_path):
    path = tmp_path / "n.parquet"
    table = nested_table()
    probe.write_parquet(str(path), table, None)
    assert pq.read_table(path).equals(table)
    assert ours(path).equals(table)


@pytest.mark.parametrize(
    "options",
    [
        {"data_page_version": "1.0", "compression": "none"},
        {"data_page_version": "2.0", "compression": "zstd"},
        {"data_page_version": "1.0", "compression": "zstd", "use_dictionary": False},
        {"data_page_version": "2.0", "compression": "none", "store_schema": False},
        {"data_page_version": "1.0", "compression": "zstd", "use_dictionary": False,
         "column_encoding": {"i64": "DELTA_BINARY_PACKED", "rock": "DELTA_LENGTH_BYTE_ARRAY",
                             "big": "DELTA_BYTE_ARRAY", "au": "BYTE_STREAM_SPLIT", "u32": "DELTA_BINARY_PACKED",
                             "flag": "RLE"}},
        {"data_page_version": "2.0", "compression": "none", "use_dictionary": False,
         "column_encoding": {"bin": "DELTA_BYTE_ARRAY", "dec": "BYTE_STREAM_SPLIT", "i8": "DELTA_BINARY_PACKED",
                             "f32": "BYTE_STREAM_SPLIT", "flag": "RLE"}},
        {"data_page_version": "1.0", "compression": "none", "data_page_size": 512, "row_group_size": 700},
    ],
)
def test_pyarrow_files_read_back_equal(tmp_path, options):
    path = tmp_path / "p.parquet"
    table = sample_table()
    pq.write_table(table, path, **options)
    expected = pq.read_table(path)
    assert ours(path).equals(expected)
    nested = tmp_path / "nested.parquet"
    pq.write_table(nested_table(), nested, **{k: v for k, v in options.items() if k != "column_encoding"})
    assert ours(nested).equals(pq.read_table(nested))


def test_files_of_polars_pandas_and_duckdb_read_back_equal(tmp_path):
    polars = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    table = pa.table({"x": [1.0, 2.5, None], "n": [1, None, 3], "s": ["a", "b", None], "l": [[1, 2], [], None]})

    pl_path = tmp_path / "pl.parquet"
    polars.from_arrow(table).write_parquet(pl_path, compression="zstd")
    assert ours(pl_path).equals(pq.read_table(pl_path))

    pd_path = tmp_path / "pd.parquet"
    table.drop_columns("l").to_pandas().to_parquet(pd_path, compression="zstd")
    assert ours(pd_path).equals(pq.read_table(pd_path))

    dd_path = tmp_path / "dd.parquet"
    con = duckdb.connect()
    con.register("t", table)
    con.execute(f"COPY t TO '{dd_path}' (FORMAT parquet, COMPRESSION zstd)")
    theirs = pq.read_table(dd_path)
    mine = ours(dd_path)
    assert mine.column_names == theirs.column_names
    for name in theirs.column_names:
        assert mine.column(name).to_pylist() == theirs.column(name).to_pylist()


def test_duckdb_and_polars_read_our_files(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    polars = pytest.importorskip("polars")
    path = tmp_path / "o.parquet"
    table = nested_table()
    probe.write_parquet(str(path), table, None)
    rows = duckdb.sql(f"SELECT name, len(closed) AS k FROM '{path}' ORDER BY name NULLS LAST").fetchall()
    assert rows == [("a", 1), ("b", 0), ("c", None), (None, 3)]
    assert polars.read_parquet(path).to_arrow().column("tags").to_pylist() == table.column("tags").to_pylist()


def test_projection_and_batches_across_row_groups(tmp_path):
    path = tmp_path / "b.parquet"
    table = sample_table(2500)
    pq.write_table(table, path, row_group_size=1000, compression="zstd")
    batches = ours_batches(path, 900, [8, 0])
    assert [b.num_rows for b in batches] == [900, 900, 700]
    assert batches[0].schema.names == ["au", "rock"]
    assert pa.Table.from_batches(batches).equals(table.select(["au", "rock"]))


def test_row_group_split_and_byte_identical_files_whatever_the_threads(tmp_path):
    table = pa.table({"v": pa.array(range(1048577), pa.float64()), "k": pa.array(range(1048577), pa.int64())})
    path = tmp_path / "big.parquet"
    probe.write_parquet(str(path), table, None)
    meta = pq.ParquetFile(path).metadata
    assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == [1048576, 1]
    back = ours(path)
    assert back.num_rows == 1048577 and back.column("v").num_chunks == 1 and back.equals(table)

    # Affinity is set before the worker pool starts, in a fresh process per count.
    code = textwrap.dedent(
        """
        import os, sys
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: int(sys.argv[1])]))
        sys.path[:0] = sys.argv[3:5]
        import _io_probe, test_parquet
        _io_probe.write_parquet(sys.argv[2], test_parquet.sample_table(300000), None)
        """
    )
    outputs = []
    for count in ("1", "8"):
        out = tmp_path / f"t{count}.parquet"
        subprocess.run(
            [sys.executable, "-c", code, count, str(out), os.path.dirname(probe.__file__), os.path.dirname(__file__)],
            check=True,
        )
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1]


def test_empty_batch_keeps_schema_and_metadata(tmp_path):
    path = tmp_path / "e.parquet"
    table = sample_table(0)
    table = table.replace_schema_metadata({**table.schema.metadata, "orvanta": "old"})
    probe.write_parquet(str(path), table, "{}")
    assert pq.read_schema(path).metadata == {b"project": b"x", b"orvanta": b"{}"}
    meta = pq.ParquetFile(path).metadata
    assert meta.num_row_groups == 0
    back = ours(path)
    assert back.num_rows == 0 and back.schema.equals(pq.read_schema(path)) and back.schema.metadata[b"orvanta"] == b"{}"


def test_errors(tmp_path):
    table = pa.table({"x": [1.0, 2.0]})
    with pytest.raises(FileError, match=r"No such file or directory \(os error 2\)"):
        probe.write_parquet(str(tmp_path / "missing" / "f.parquet"), table, None)
    with pytest.raises(FileError):
        probe.read_parquet(str(tmp_path / "absent.parquet"))
    if os.path.exists("/dev/full"):
        with pytest.raises(FileError, match=r"No space left on device \(os error 28\)"):
            probe.write_parquet("/dev/full", table, None)
    bad = tmp_path / "bad.parquet"
    bad.write_bytes(b"not parquet at all")
    with pytest.raises(InvalidInput, match="Parquet error"):
        probe.read_parquet(str(bad))
    snappy = tmp_path / "s.parquet"
    pq.write_table(table, snappy, compression="snappy")
    with pytest.raises(InvalidInput, match="codec SNAPPY is not built in"):
        probe.read_parquet(str(snappy))


def test_damaged_files_fail_cleanly(tmp_path):
    path = tmp_path / "d.parquet"
    probe.write_parquet(str(path), nested_table(), None)
    data = path.read_bytes()
    footer_len = int.from_bytes(data[-8:-4], "little")
    cases = [
        data[:-8] + (2**31).to_bytes(4, "little") + b"PAR1",       # footer longer than the file
        data[:20] + b"\xff" * 40 + data[60:],                       # damaged pages
        data[: len(data) - 8 - footer_len] + b"\x19\xfc" + b"\xff" * (footer_len - 2) + data[-8:],  # huge list sizes
        data[: len(data) - 8 - footer_len // 2] + data[-8:],        # truncated footer
    ]
    for k in range(0, footer_len, max(1, footer_len // 60)):
        at = len(data) - 8 - footer_len + k
        cases.append(data[:at] + bytes([data[at] ^ 0x5A]) + data[at + 1:])
    for i, case in enumerate(cases):
        path.write_bytes(case)
        try:
            probe.read_parquet(str(path))
        except InvalidInput as e:
            assert "error" in str(e)
        else:
            # Flipped footer bytes may still form a valid file; the fixed damages never do.
            assert i >= 4, i


def test_types_stored_in_another_form_read_back_as_themselves(tmp_path):
    table = pa.table(
        {
            "d64": pa.array([dt.date(2020, 1, 2), None], pa.date64()),
            "t32": pa.array([5, None], pa.time32("s")),
            "ts": pa.array([7, 8], pa.timestamp("s", tz="UTC")),
            "cat": pa.array(["a", "b"]).dictionary_encode(),
        }
    )
    path = tmp_path / "c.parquet"
    probe.write_parquet(str(path), table, None)
    assert ours(path).equals(table)
    theirs = pq.read_table(path)
    assert all(theirs.column(n).cast(table.schema.field(n).type).equals(table.column(n)) for n in table.column_names)


def test_peer_types_rebuilt_from_the_stored_schema(tmp_path):
    polars = pytest.importorskip("polars")
    table = pa.table(
        {
            "cat": pa.array(["ox", None, "fr", "ox"]).dictionary_encode(),
            "code": pa.array([3, 3, None, 4], pa.int16()).dictionary_encode(),
            "pair": pa.array([[1, 2], None, [3, None], [5, 6]], pa.list_(pa.int64(), 2)),
            "inner": pa.array([{"p": [1.0, 2.0]}, None, {"p": None}, {"p": [3.0, 4.0]}],
                              pa.struct([("p", pa.list_(pa.float64(), 2))])),
            "dur": pa.array([1, None, 3, 4], pa.duration("ms")),
            "d256": pa.array([decimal.Decimal("1.5"), None, decimal.Decimal("-2.25"), decimal.Decimal(10) ** 39],
                             pa.decimal256(45, 2)),
            "small256": pa.array([decimal.Decimal("1.5"), None, None, decimal.Decimal("-2.25")], pa.decimal256(10, 2)),
            # Seconds are stored as milliseconds at every depth, not only at the top.
            "stamps": pa.array([[1, 2], None, [], [3]], pa.list_(pa.timestamp("s"))),
            "clock": pa.array([{"t": 5}, None, {"t": None}, {"t": 7}], pa.struct([("t", pa.time32("s"))])),
        }
    )
    path = tmp_path / "peer.parquet"
    pq.write_table(table, path, compression="zstd")
    # What was written, types and all (pyarrow itself reads dictionaries of numbers as plain values).
    assert ours(path).equals(table)
    # Without a stored schema, wide decimals still need 256 bits.
    bare = tmp_path / "bare.parquet"
    pq.write_table(table.select(["d256"]), bare, compression="zstd", store_schema=False)
    assert ours(bare).column("d256").type == pa.decimal256(45, 2)
    assert ours(bare).column("d256").to_pylist() == table.column("d256").to_pylist()
    # polars' categorical columns.
    pl_path = tmp_path / "cat.parquet"
    frame = polars.DataFrame({"rock": ["ox", "fr", "ox", None]}, schema={"rock": polars.Categorical})
    frame.write_parquet(pl_path)
    back = ours(pl_path).column("rock")
    assert back.type == pa.dictionary(pa.uint32(), pa.large_string())
    assert back.to_pylist() == ["ox", "fr", "ox", None]


def test_fixed_size_list_of_another_length_is_refused(tmp_path):
    path = tmp_path / "f.parquet"
    pq.write_table(pa.table({"pair": pa.array([[1, 2], [3, 4]], pa.list_(pa.int64(), 2))}), path,
                   compression="none", use_dictionary=False)
    data = path.read_bytes()
    # The stored schema's list size, 2, edited to 3: the values no longer fit it.
    entry = pq.ParquetFile(path).metadata.metadata[b"ARROW:schema"]
    raw = bytearray(__import__("base64").b64decode(entry))
    at = raw.index(b"\x02\x00\x00\x00", 8)
    raw[at] = 3
    edited = __import__("base64").b64encode(bytes(raw))
    assert len(edited) == len(entry)
    path.write_bytes(data.replace(entry, edited))
    with pytest.raises(InvalidInput, match="fixed-size list holds another number of elements"):
        probe.read_parquet(str(path))


def test_polars_and_duckdb_small_constant_text_columns(tmp_path):
    polars = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    frame = polars.DataFrame({"rock": ["andesite"] * 5, "au": [1.0, 2.0, 3.0, 4.0, 5.0]})
    path = tmp_path / "pl.parquet"
    frame.write_parquet(path)
    assert ours(path).equals(pq.read_table(path))
    for n in (1, 7, 9, 1000):
        dd = tmp_path / f"dd{n}.parquet"
        duckdb.sql(f"COPY (SELECT 'andesite' AS rock, i * 0.5 AS au FROM range({n}) t(i)) TO '{dd}' (FORMAT parquet, COMPRESSION zstd)")
        assert ours(dd).equals(pq.read_table(dd))


def test_fixed_width_columns_are_written_with_a_dictionary(tmp_path):
    n = 300
    table = pa.table(
        {
            "h": pa.array([float(i % 3) for i in range(n)], pa.float16()),
            "i": pa.array([i % 5 for i in range(n)], pa.int32()),
            "b": pa.array([bytes([i % 4]) * 3 for i in range(n)], pa.binary(3)),
            "dec": pa.array([decimal.Decimal(i % 6) for i in range(n)], pa.decimal128(20, 2)),
            "f": pa.array([float(i) for i in range(n)], pa.float32()),
            "g": pa.array([float(i) for i in range(n)], pa.float64()),
            "__orvanta_index": pa.array(range(n), pa.int64()),
            "flag": pa.array([i % 2 == 0 for i in range(n)]),
        }
    )
    path = tmp_path / "d.parquet"
    probe.write_parquet(str(path), table, None)
    meta = pq.ParquetFile(path).metadata.row_group(0)
    with_dictionary = {meta.column(k).path_in_schema for k in range(meta.num_columns) if meta.column(k).has_dictionary_page}
    # Booleans have no dictionary encoding in Parquet.
    assert with_dictionary == {"h", "i", "b", "dec"}
    assert ours(path).equals(table)
    assert pq.read_table(path).equals(table)


def test_several_dictionary_columns_open_in_peers(tmp_path):
    # Each dictionary field needs its own id in the stored schema, or pyarrow refuses the file.
    table = pa.table(
        {
            "rock": pa.DictionaryArray.from_arrays(pa.array([0, 1, None], pa.int8()), pa.array(["ox", "fr"])),
            "code": pa.array([2.5, None, 2.5]).dictionary_encode(),
        }
    )
    path = tmp_path / "two.parquet"
    probe.write_parquet(str(path), table, None)
    assert ours(path).equals(table)
    theirs = pq.read_table(path)
    assert theirs.column("rock").type == table.schema.field("rock").type
    assert theirs.to_pylist() == table.to_pylist()
    # pandas' empty categorical is a dictionary of nulls.
    empty = tmp_path / "empty.parquet"
    pa.table({"c": pa.array([], pa.string())}).to_pandas().astype("category").to_parquet(empty)
    assert ours(empty).num_rows == 0
    # Dictionaries and view columns whose texts are all empty hold no bytes at all.
    blank = tmp_path / "blank.parquet"
    texts = pa.table({"e": ["", None, ""], "v": pa.array(["", None, ""], pa.string_view())})
    pq.write_table(texts, blank, compression="zstd")
    assert ours(blank).equals(texts)


def test_list_views_read_as_lists(tmp_path):
    # A stored schema naming list views is whole, not damaged: their values read as lists.
    path = tmp_path / "views.parquet"
    values = [[1, None], None, []]
    pq.write_table(pa.table({"v": pa.array(values, pa.list_view(pa.int32())),
                             "w": pa.array(values, pa.large_list_view(pa.int32()))}), path, compression="zstd")
    back = ours(path)
    assert back.schema.types == [pa.list_(pa.int32()), pa.large_list(pa.int32())]
    assert back.column("v").to_pylist() == back.column("w").to_pylist() == values


def test_damaged_arrow_schema_entry_is_an_error(tmp_path):
    path = tmp_path / "m.parquet"
    table = pa.table({"x": [1.0, 2.0]}).replace_schema_metadata({"orvanta": '{"kind": "block_model"}'})
    pq.write_table(table, path)
    data = path.read_bytes()
    entry = pq.ParquetFile(path).metadata.metadata[b"ARROW:schema"]
    raw = __import__("base64").b64decode(entry)
    damaged = [
        b"!" * len(entry),                                                         # not base64
        __import__("base64").b64encode(raw[:8] + b"\xff" * (len(raw) - 8)),        # flatbuffer offsets out of range
        __import__("base64").b64encode(raw[:4] + b"\xff\xff\x00\x00" + raw[8:]),  # length beyond the bytes
    ]
    for bad in damaged:
        assert len(bad) == len(entry)
        path.write_bytes(data.replace(entry, bad))
        with pytest.raises(InvalidInput, match="Parquet error"):
            probe.read_parquet(str(path))


def test_column_name_that_is_not_utf8_is_refused(tmp_path):
    path = tmp_path / "n.parquet"
    pq.write_table(pa.table({"au_x": [1.0]}), path, store_schema=False)
    path.write_bytes(path.read_bytes().replace(b"au_x", b"au\xffx"))
    with pytest.raises(InvalidInput, match="not valid UTF-8"):
        probe.read_parquet(str(path))
    import orvanta

    with pytest.raises(InvalidInput, match="not valid UTF-8"):
        orvanta.read_parquet(str(path))


@pytest.mark.parametrize("page_version", ["1.0", "2.0"])
def test_repetition_levels_continuing_an_empty_list_are_refused(tmp_path, page_version):
    path = tmp_path / "l.parquet"
    table = pa.table({"v": pa.array([[1], [2, 3], [], [4]], pa.list_(pa.int64()))})
    pq.write_table(table, path, compression="none", use_dictionary=False, data_page_version=page_version)
    assert ours(path).equals(table)
    data = path.read_bytes()
    assert data.count(b"\x03\x04") == 1
    # Repetition levels 0 0 1 0 0 become 0 0 0 0 1: the last value would continue the empty list.
    path.write_bytes(data.replace(b"\x03\x04", b"\x03\x08"))
    with pytest.raises(InvalidInput, match="repetition levels continue a list that holds no element"):
        probe.read_parquet(str(path))


def test_struct_fields_whose_levels_disagree_are_refused_whole_and_in_batches(tmp_path):
    point = pa.struct([pa.field("x", pa.float64(), nullable=False), pa.field("y", pa.float64(), nullable=False)])
    table = pa.table({"s": pa.array([{"x": 1.0, "y": 2.0}, None, {"x": 3.0, "y": 4.0}, {"x": 5.0, "y": 6.0}], point)})
    path = tmp_path / "s.parquet"
    pq.write_table(table, path, compression="none", use_dictionary=False)
    assert ours(path).equals(table)
    y = pq.ParquetFile(path).metadata.row_group(0).column(1)
    data = bytearray(path.read_bytes())
    # The definition levels of y alone, 1 0 1 1 made 1 1 0 1: the struct is null at another row for y
    # than for x, and y's values would move to other rows.
    at = data.index(b"\x03\x0d", y.data_page_offset, y.data_page_offset + y.total_compressed_size)
    data[at + 1] = 0x0B
    path.write_bytes(bytes(data))
    message = "the fields of a struct disagree on its levels"
    with pytest.raises(InvalidInput, match=message):
        ours(path)
    for rows in (1, 3):
        with pytest.raises(InvalidInput, match=message):
            ours_batches(path, rows)


def peer_encoded_table(n=40000):
    # Nulls begin after the first pages of some columns, and only in the last row group of another.
    return pa.table(
        {
            "x": pa.array([i * 0.5 for i in range(n)], pa.float64()),
            "late": pa.array([None if i > n // 2 and i % 5 == 0 else float(i) for i in range(n)], pa.float64()),
            "last": pa.array([None if i >= n - 100 and i % 2 else i for i in range(n)], pa.int64()),
            "k": pa.array([i % 7 for i in range(n)], pa.int32()),
            "hole": pa.array([f"DH-{i % 300}" if i % 13 else None for i in range(n)]),
            "name": pa.array([f"é{i}" for i in range(n)], pa.large_string()),
            "raw": pa.array([bytes([i % 256]) * (i % 3) for i in range(n)], pa.binary()),
            "flag": pa.array([i % 3 == 0 for i in range(n)]),
            "list": pa.array([[i, None] if i % 4 else None for i in range(n)], pa.list_(pa.int64())),
        }
    )


def read_with_threads(path, count):
    # Affinity is set before the worker pool starts, in a fresh process per count.
    code = textwrap.dedent(
        """
        import os, sys
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: int(sys.argv[1])]))
        sys.path[:0] = sys.argv[3:5]
        import pyarrow as pa, _io_probe, test_parquet
        table = pa.table(test_parquet.Stream(_io_probe.read_parquet(sys.argv[2])))
        with pa.OSFile(sys.argv[2] + ".arrow", "wb") as sink, pa.ipc.new_file(sink, table.schema) as w:
            w.write_table(table)
        """
    )
    subprocess.run([sys.executable, "-c", code, str(count), str(path), os.path.dirname(probe.__file__),
                    os.path.dirname(__file__)], check=True)
    return pa.ipc.open_file(str(path) + ".arrow").read_all()


@pytest.mark.parametrize(
    "options",
    [
        {"data_page_version": "1.0", "compression": "zstd"},
        {"data_page_version": "2.0", "compression": "zstd", "use_dictionary": False},
        {"data_page_version": "1.0", "compression": "none", "use_dictionary": ["hole", "k"]},
    ],
)
def test_peer_files_read_the_same_on_one_and_eight_threads(tmp_path, options):
    path = tmp_path / "p.parquet"
    table = peer_encoded_table()
    pq.write_table(table, path, row_group_size=15000, data_page_size=16384, **options)
    assert pq.ParquetFile(path).metadata.num_row_groups == 3
    expected = pq.read_table(path)
    for count in (1, 8):
        got = read_with_threads(path, count)
        assert got.schema == expected.schema
        assert got.equals(expected), count


@pytest.mark.parametrize("dictionary", [False, True])
@pytest.mark.parametrize(
    "values, row, message",
    [
        # Bytes that are not UTF-8 at all, and a value that starts inside a character its neighbour began.
        (["aQ", None, "ok"], None, "invalid UTF-8 sequence in Utf8 array"),
        (["aQ", None, "Rb"], 4, "Utf8 offset 4 splits a character"),
    ],
)
def test_text_that_is_not_utf8_is_refused_with_its_row_in_the_group(tmp_path, values, row, message, dictionary):
    path = tmp_path / "u.parquet"
    # Six clean rows fill the first row group; the damage lies in the second (in its dictionary, when
    # there is one).
    column = ["clean"] * 6 + [None, "x"] + values
    pq.write_table(pa.table({"s": column}), path, row_group_size=6, compression="none", use_dictionary=dictionary,
                   write_statistics=False)
    data = bytearray(path.read_bytes())
    at = data.index(b"aQ")
    data[at + 1] = 0xC3
    if row is not None:
        data[data.index(b"Rb")] = 0xA9
    path.write_bytes(bytes(data))
    with pytest.raises(InvalidInput, match=message):
        probe.read_parquet(str(path))


@pytest.mark.parametrize(
    "text_group, zstd_group, message",
    [
        # Groups go in order: a text refused in the first group comes before damage in the second...
        (0, 1, "invalid UTF-8 sequence in Utf8 array"),
        # ...and a group that fails to decode comes before what its own or later groups' texts hold,
        # whatever the columns' order.
        (1, 0, "damaged ZSTD data"),
        (0, 0, "damaged ZSTD data"),
        (1, 1, "damaged ZSTD data"),
    ],
)
def test_whole_read_reports_the_first_damage_going_through_the_row_groups(tmp_path, text_group, zstd_group, message):
    path = tmp_path / "o.parquet"
    s = ["clean"] * 12
    s[6 * text_group + 2] = "aQ"
    pq.write_table(pa.table({"s": s, "x": [i * 1.5 for i in range(12)]}), path, row_group_size=6,
                   compression={"s": "none", "x": "zstd"}, use_dictionary=False, write_statistics=False)
    data = bytearray(path.read_bytes())
    data[data.index(b"aQ") + 1] = 0xC3
    chunk = pq.ParquetFile(path).metadata.row_group(zstd_group).column(1)
    at = data.index(b"\x28\xb5\x2f\xfd", chunk.data_page_offset, chunk.data_page_offset + chunk.total_compressed_size)
    data[at : at + 4] = bytes(4)
    path.write_bytes(bytes(data))
    with pytest.raises(InvalidInput, match=message):
        probe.read_parquet(str(path))


def test_batches_written_apart_or_joined_give_the_same_bytes_on_one_and_eight_threads(tmp_path):
    # Two row groups cut across batches that also cross page boundaries.
    code = textwrap.dedent(
        """
        import os, sys
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: int(sys.argv[1])]))
        import numpy as np, pyarrow as pa, orvanta
        n = 1_200_000
        rng = np.random.default_rng(3)
        table = pa.table({
            "x": rng.uniform(0, 1e6, n).round(2),
            "k": rng.integers(0, 40, n),
            "id": rng.integers(-10**12, 10**12, n),
            "__orvanta_index": np.arange(n, dtype=np.int64) * 3,
            "f": pa.array(np.where(rng.random(n) < 0.1, np.nan, rng.random(n)).astype(np.float32), from_pandas=True),
            "s": pa.array(np.char.add("DH-", (np.arange(n) % 977).astype(str))).filter(pa.array(np.ones(n, bool))),
            "b": rng.random(n) < 0.3,
        })
        parts = pa.Table.from_batches(table.to_batches(max_chunksize=300_001))
        assert parts.column(0).num_chunks == 4
        orvanta.write_parquet(sys.argv[2] + ".parts", parts)
        orvanta.write_parquet(sys.argv[2] + ".joined", table.combine_chunks())
        """
    )
    outputs = []
    for count in ("1", "8"):
        out = tmp_path / f"t{count}.parquet"
        subprocess.run([sys.executable, "-c", code, count, str(out)], check=True)
        outputs += [pathlib.Path(str(out) + ".parts").read_bytes(), pathlib.Path(str(out) + ".joined").read_bytes()]
    assert all(o == outputs[0] for o in outputs[1:])
    meta = pq.ParquetFile(io.BytesIO(outputs[0])).metadata
    assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == [1048576, 151424]


@pytest.mark.parametrize("dictionary_limit", [None, 3000])
def test_dictionary_texts_read_whole_equal_pyarrow(tmp_path, dictionary_limit):
    # ASCII dictionaries with empty, short, 16-byte and long values, nulls, pages without any value and,
    # under a small dictionary limit, chunks whose later pages fall back to plain values.
    n = 30000
    stems = ["", "a", "b" * 15, "c" * 16, "d" * 17, "e" * 40]
    distinct = 900 if dictionary_limit else 7

    def text(i):
        return stems[i % 6] + ("" if i % 6 == 0 and i % 4 else str(i % distinct))

    table = pa.table(
        {
            "s": pa.array([None if i % 11 == 3 else text(i) for i in range(n)]),
            "large": pa.array([text(i * 7) for i in range(n)], pa.large_string()),
            "raw": pa.array([text(i * 5).encode() for i in range(n)], pa.binary()),
            "late": pa.array([text(i) if i > n - 50 else None for i in range(n)]),
        }
    )
    path = tmp_path / "d.parquet"
    options = {"dictionary_pagesize_limit": dictionary_limit} if dictionary_limit else {}
    pq.write_table(table, path, row_group_size=7000, data_page_size=4096, compression="zstd", **options)
    # 900 distinct values of about 20 bytes overflow a 3000-byte dictionary within the first page.
    assert pq.ParquetFile(path).metadata.row_group(0).column(0).has_dictionary_page
    assert ours(path).equals(pq.read_table(path))
    assert ours(path).equals(table)


@pytest.mark.parametrize("version", ["1.0", "2.0"])
def test_compressed_plain_pages_read_whole_equal_pyarrow(tmp_path, version):
    # Plain values of many pages per chunk: without nulls (required or not), with a null now and then
    # and with nulls in most rows, of 8 and 4 bytes.
    n = 50000
    table = pa.table(
        {
            "x": pa.array([i * 0.25 for i in range(n)], pa.float64()),
            "req": pa.array([i * 7 - 3 for i in range(n)], pa.int64()),
            "i32": pa.array([i * 3 for i in range(n)], pa.int32()),
            "few": pa.array([None if i % 997 == 5 else float(i) for i in range(n)], pa.float64()),
            "many": pa.array([None if i % 3 else i for i in range(n)], pa.int64()),
        },
        schema=pa.schema([("x", pa.float64()), pa.field("req", pa.int64(), nullable=False), ("i32", pa.int32()),
                          ("few", pa.float64()), ("many", pa.int64())]),
    )
    path = tmp_path / "p.parquet"
    pq.write_table(table, path, row_group_size=20000, data_page_size=8192, compression="zstd", use_dictionary=False,
                   data_page_version=version)
    assert ours(path).equals(pq.read_table(path))
    assert ours(path).equals(table)


@pytest.mark.parametrize("version, split", [("1.0", False), ("2.0", False), ("1.0", True)])
def test_large_columns_with_nulls_and_zeros_read_exactly(tmp_path, version, split):
    # Columns of several huge pages: nulls in every row, in the first or last rows, one now and then,
    # and on a group's last row alone (its page decompressed in place with the levels before it leaves
    # bytes past the group's values); the values under nulls are zeros. Pages of zeros after pages with
    # a null, and a column of zeros alone, read as zeros.
    import numpy as np

    n = 400_000
    rows = np.arange(n)
    values = rows * 0.5 + 1.0
    masks = {"all": np.ones(n, bool), "lead": rows < 150_000, "tail": rows >= 250_000, "few": rows % 997 == 5,
             "group_end": rows % 300_000 == 299_999, "none": np.zeros(n, bool)}
    table = pa.table({name: pa.array(values, mask=mask) for name, mask in masks.items()})
    # Pages of 1,024 rows: even pages of values with one null, odd pages of zeros between nulls.
    page = rows // 1024
    zero_pages = pa.array(np.where(page % 2 == 0, values, 0.0),
                          mask=((page % 2 == 0) & (rows % 1024 == 500)) | ((page % 2 == 1) & (rows % 2 == 1)))
    table = table.append_column("zero_pages", zero_pages).append_column("zeros", pa.array(np.zeros(n)))
    path = tmp_path / "p.parquet"
    pq.write_table(table, path, row_group_size=300_000, data_page_size=1, write_batch_size=1024, compression="zstd",
                   use_dictionary=False, data_page_version=version, use_byte_stream_split=split)
    read = ours(path)
    assert read.equals(table)
    for name in table.column_names:
        for chunk in read.column(name).chunks:
            under = np.frombuffer(chunk.buffers()[1], np.float64, len(chunk), chunk.offset * 8)
            valid = chunk.is_valid().to_numpy(zero_copy_only=False)
            assert not under[~valid].any(), name


@pytest.mark.parametrize("chunked", [False, True])
def test_dictionaries_keep_texts_apart_and_give_up_at_the_limit(tmp_path, chunked):
    # Texts that differ only in a trailing zero byte or across the seven/eight byte mark; integers
    # at and one past the count of distinct values a dictionary holds; texts past its byte size.
    texts = ["", "\0", "a", "a\0", "abcdefg", "abcdefg\0", "abcdefgh", "\0\0\0\0\0\0\0", "\0" * 8, "zz", "é"]
    n = 131073
    table = pa.table(
        {
            "s": pa.array([texts[(i * 7) % len(texts)] for i in range(n)]),
            "maybe": pa.array([None if i % 5 == 0 else texts[i % len(texts)] for i in range(n)]),
            "b": pa.array([texts[i % len(texts)].encode() for i in range(n)], pa.binary()),
            "at": pa.array([(i % 131072) * 1_000_003 - 7 for i in range(n)], pa.int64()),
            "past": pa.array([i * 1_000_003 - 7 for i in range(n)], pa.int64()),
            "wide": pa.array([f"{i:09d}" for i in range(n)]),
        }
    )
    if chunked:
        table = pa.Table.from_batches(table.to_batches(max_chunksize=40_000))
    import orvanta

    path = tmp_path / "d.parquet"
    orvanta.write_parquet(path, table)
    meta = pq.ParquetFile(path).metadata.row_group(0)
    columns = {meta.column(k).path_in_schema: meta.column(k) for k in range(meta.num_columns)}
    assert {k for k, c in columns.items() if c.has_dictionary_page} == {"s", "maybe", "b", "at"}
    assert pq.read_table(path).equals(table.combine_chunks())
    for name in table.column_names:
        present = [v for v in table.column(name).to_pylist() if v is not None]
        stats = columns[name].statistics
        assert (stats.min, stats.max) == (min(present), max(present)), name
