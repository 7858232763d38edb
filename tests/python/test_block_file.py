"""Block-model files and containers in Parquet, seen from outside."""

import json
import os
import pathlib
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

# The probe of the build under test (plain or sanitized), not a copy left beside the tests.
_root = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))
import _io_probe as probe  # noqa: E402
import orvanta as o  # noqa: E402
from orvanta.errors import FileError, InvalidInput  # noqa: E402
from test_parquet import Stream  # noqa: E402


def grades(n):
    schema = pa.schema([pa.field("au", pa.float64(), metadata={"unit": "g/t"}), pa.field("rock", pa.string())])
    return pa.table({"au": [i * 0.5 for i in range(n)], "rock": [["ox", "fr"][i % 2] for i in range(n)]}, schema=schema)


def test_masked_file_read_by_pyarrow_and_in_chunks(tmp_path):
    path = tmp_path / "m.parquet"
    cells = [3 * i for i in range(2500)]
    probe.write_masked_blocks(str(path), grades(2500), cells, [100, 100, 1], 700)

    table = pq.read_table(path)
    assert table.column_names == ["au", "rock", "__orvanta_index"]
    assert table.column("__orvanta_index").to_pylist() == cells
    assert table.schema.field("au").metadata == {b"unit": b"g/t"}
    assert not table.schema.field("__orvanta_index").nullable
    entry = json.loads(table.schema.metadata[b"orvanta"])
    assert entry == {"count": [100, 100, 1], "crs": "EPSG:32633", "kind": "block_model", "layout": "masked",
                     "length_unit": "m", "origin": [0.0, 0.0, 0.0], "rotation": [0.0, 0.0, 0.0], "size": [1.0, 1.0, 1.0]}
    meta = pq.ParquetFile(path).metadata
    assert meta.num_row_groups == 4  # each chunk forms its own row groups
    index = meta.row_group(0).column(2)
    assert index.encodings[0] == "DELTA_BINARY_PACKED"

    chunks = probe.block_chunks(str(path), 1000)
    assert [c[0][0] for c in chunks] == [0, 3000, 6000]
    assert [len(c[0]) for c in chunks] == [1000, 1000, 500]
    attrs = pa.table(Stream(chunks[1][1]))
    assert attrs.column_names == ["au", "rock"]
    assert attrs.column("au").to_pylist() == [i * 0.5 for i in range(1000, 2000)]
    assert b"orvanta" not in (attrs.schema.metadata or {})

    kind, whole, crs, unit, whole_cells = probe.read_contents(str(path))
    assert (kind, crs, unit, whole_cells) == ("masked", "EPSG:32633", "m", cells)
    assert pa.table(Stream(whole)).equals(grades(2500))


def test_regular_file_errors_and_whole_read(tmp_path):
    path = tmp_path / "r.parquet"
    table = grades(6000)
    probe.write_masked_blocks(str(path), table, list(range(6000)), [20, 30, 10], 1000, True)
    kind, whole, _, _, cells = probe.read_contents(str(path))
    assert kind == "regular" and cells == list(range(6000))
    assert pq.read_table(path).column_names == ["au", "rock"]

    bad = str(tmp_path / "bad.parquet")
    with pytest.raises(InvalidInput, match="^invalid orvanta metadata: a regular file needs all 6000 cells, got 4000$"):
        probe.write_masked_blocks(bad, grades(4000), list(range(4000)), [20, 30, 10], 1000, True)
    with pytest.raises(InvalidInput, match="^invalid orvanta metadata: no blocks were written$"):
        probe.write_masked_blocks(bad, grades(0), [], [20, 30, 10], 1000)
    with pytest.raises(InvalidInput, match="masked cells must increase across chunks"):
        probe.write_masked_blocks(bad, grades(4), [5, 6, 1, 2], [20, 30, 10], 2)
    # A failed write leaves no file behind.
    assert sorted(f.name for f in tmp_path.iterdir()) == ["r.parquet"]
    with pytest.raises(FileError, match=r"\(os error 2\)"):
        probe.block_chunks(str(tmp_path / "none.parquet"), 10)
    with pytest.raises(FileError):
        probe.write_masked_blocks(str(tmp_path / "no" / "dir.parquet"), grades(1), [0], [1, 1, 1], 1)
    with pytest.raises(InvalidInput, match="^invalid orvanta metadata: chunks need at least one row$"):
        probe.block_chunks(str(path), 0)
    plain = tmp_path / "plain.parquet"
    pq.write_table(grades(3), plain, compression="zstd")
    with pytest.raises(InvalidInput, match="^invalid orvanta metadata: not a block model file$"):
        probe.block_chunks(str(plain), 10)


def test_polylines_kind_keeps_the_attribute_first_layout(tmp_path):
    point = pa.struct([pa.field("x", pa.float64(), nullable=False), pa.field("y", pa.float64(), nullable=False),
                       pa.field("z", pa.float64(), nullable=False)])
    table = pa.table(
        {
            "name": ["road", "creek"],
            "geometry": pa.array([[[{"x": 0.0, "y": 0.0, "z": 0.0}, {"x": 1.0, "y": 2.0, "z": 0.0}]], []],
                                 pa.list_(pa.list_(point))),
            "closed": pa.array([[False], []], pa.list_(pa.bool_())),
        }
    )
    path = tmp_path / "l.parquet"
    probe.write_polylines(str(path), table, "EPSG:4326", None)
    stored = pq.read_table(path)
    assert stored.schema.metadata[b"orvanta"] == b'{"crs":"EPSG:4326","kind":"polylines","length_unit":null}'
    assert stored.column_names == ["name", "geometry", "closed"]
    kind, back, crs, unit, _ = probe.read_contents(str(path))
    assert (kind, crs, unit) == ("polylines", "EPSG:4326", None)
    assert pa.table(Stream(back)).equals(table)


def test_contents_of_other_files(tmp_path):
    path = tmp_path / "t.parquet"
    table = pa.table({"x": [1.0], "y": [2.0], "z": [3.0], "au": [4.0]})
    probe.write_parquet(str(path), table, '{"kind":"points","crs":4326,"length_unit":"ft"}')
    kind, back, crs, unit, _ = probe.read_contents(str(path))
    assert (kind, crs, unit) == ("points", None, "ft")
    assert pa.table(Stream(back)).column_names == ["x", "y", "z", "au"]
    probe.write_parquet(str(path), table, '{"kind":"Points"}')
    with pytest.raises(InvalidInput, match='^invalid orvanta metadata: unknown kind "Points"$'):
        probe.read_contents(str(path))
    pq.write_table(table, path, compression="zstd")
    assert probe.read_contents(str(path))[0] == "table"


def _block_file_by_pyarrow(path, table, entry, row_group_size):
    meta = {"kind": "block_model", "crs": None, "origin": [0.0, 0.0, 0.0], "size": [1.0, 1.0, 1.0],
            "rotation": [0.0, 0.0, 0.0], **entry}
    pq.write_table(table.replace_schema_metadata({"orvanta": json.dumps(meta)}), path, compression="zstd",
                   row_group_size=row_group_size)


def test_failed_chunk_fails_every_later_step(tmp_path):
    path = tmp_path / "r.parquet"
    n = 4000
    _block_file_by_pyarrow(path, pa.table({"au": pa.array(range(n), pa.float64())}),
                           {"count": [n, 1, 1], "layout": "regular"}, 1000)
    # The first page header of the first row group made unreadable.
    offset = pq.ParquetFile(path).metadata.row_group(0).column(0).data_page_offset
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(b"\xff" * 8)
    chunks = o.BlockModelFile(path).chunks(rows=1000)
    with pytest.raises(InvalidInput) as first:
        next(chunks)
    # Later row groups are intact, but their rows would land on the failed chunk's cells.
    for _ in range(3):
        with pytest.raises(InvalidInput) as again:
            next(chunks)
        assert str(again.value) == str(first.value)


def test_block_files_refused_at_open_or_chunk_as_the_whole_read_refuses_them(tmp_path):
    # A regular file whose rows contradict its grid: refused when the chunks are opened.
    regular = tmp_path / "r.parquet"
    _block_file_by_pyarrow(regular, pa.table({"au": pa.array(range(24), pa.float64())}),
                           {"count": [10**4, 10**4, 10**4], "layout": "regular"}, 1000)
    with pytest.raises(InvalidInput) as whole:
        o.read_parquet(regular)
    assert str(whole.value) == "expected 1000000000000 rows, found 24"
    blocks = o.BlockModelFile(regular)
    with pytest.raises(InvalidInput) as opened:
        blocks.chunks(rows=10)
    assert str(opened.value) == str(whole.value)
    out = tmp_path / "out.parquet"
    with pytest.raises(InvalidInput) as mapped:
        o.map_blocks(regular, out, lambda c: {"h": np.zeros(len(c))}, rows=10)
    assert str(mapped.value) == str(whole.value)
    assert not out.exists()

    # Masked cells that go back between chunks: each chunk is valid alone, the model is not.
    masked = tmp_path / "m.parquet"
    table = pa.table({"au": pa.array([1.0] * 6), "__orvanta_index": pa.array([5, 6, 7, 1, 2, 3], pa.uint64())})
    _block_file_by_pyarrow(masked, table, {"count": [10, 1, 1], "layout": "masked"}, 3)
    with pytest.raises(InvalidInput) as whole:
        o.read_parquet(masked)
    assert str(whole.value) == "invalid geometry: mask index must be strictly increasing"
    chunks = o.BlockModelFile(masked).chunks(rows=3)
    assert list(next(chunks).index) == [5, 6, 7]
    with pytest.raises(InvalidInput) as streamed:
        next(chunks)
    assert str(streamed.value) == str(whole.value)


def test_block_file_reaching_past_the_float_range_is_refused_at_open_as_the_whole_read_refuses_it(tmp_path):
    path = tmp_path / "far.parquet"
    _block_file_by_pyarrow(path, pa.table({"au": pa.array([1.0, 2.0])}),
                           {"count": [2, 1, 1], "layout": "regular", "size": [1.5e308, 1.0, 1.0]}, 2)
    with pytest.raises(InvalidInput) as whole:
        o.read_parquet(path)
    assert str(whole.value) == "invalid geometry: far corner must be finite"
    with pytest.raises(InvalidInput) as opened:
        o.BlockModelFile(path)
    assert str(opened.value) == str(whole.value)


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), float("-inf")])
def test_point_file_with_non_finite_coordinates_is_refused_as_the_constructor_refuses_it(tmp_path, bad):
    path = tmp_path / "p.parquet"
    probe.write_parquet(str(path), pa.table({"x": [1.0, 2.0], "y": [0.0, bad], "z": [0.0, 0.0]}), '{"kind":"points"}')
    with pytest.raises(InvalidInput) as built:
        o.PointSet([[1.0, 0.0, 0.0], [2.0, bad, 0.0]])
    with pytest.raises(InvalidInput) as read:
        o.read_parquet(path)
    assert str(read.value) == str(built.value) == "coordinates must be finite"


_PEAK = r"""
import sys, orvanta as o
def hwm():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024
chunks = o.BlockModelFile(sys.argv[1]).chunks(rows=int(sys.argv[2]))
base = hwm()
rows = 0
for c in chunks:
    rows += len(c)
    del c  # the caller's previous chunk is not the reader's memory
print(rows, hwm() - base)
"""


@pytest.mark.serial
@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="peak memory read from /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's shadow memory and quarantine")
def test_chunk_memory_follows_rows_not_row_groups(tmp_path):
    import subprocess

    path = tmp_path / "big.parquet"
    n, k = 1 << 20, 8  # one row group of 64 MiB of incompressible values
    rng = np.random.default_rng(7)
    o.write_parquet(path, o.BlockModel([0, 0, 0], [1, 1, 1], [n, 1, 1],
                                       attributes={f"c{j}": rng.random(n) for j in range(k)}))
    data = n * k * 8

    def growth(rows):
        out = subprocess.run([sys.executable, "-c", _PEAK, str(path), str(rows)], capture_output=True, text=True,
                             check=True)
        got, grew = map(int, out.stdout.split())
        assert got == n
        return grew

    small, whole = growth(1000), growth(n)
    # A step decodes a page or so per column, never the row group; a whole-file step holds the batch.
    assert small < data / 3
    assert whole > data


@pytest.mark.parametrize(
    "options",
    [
        {"data_page_version": "1.0", "data_page_size": 256, "row_group_size": 700, "compression": "zstd"},
        {"data_page_version": "2.0", "data_page_size": 256, "row_group_size": 900, "compression": "none",
         "use_dictionary": False},
    ],
)
def test_batches_decoded_page_by_page_equal_the_file(tmp_path, options):
    from test_parquet import nested_table, ours_batches, sample_table

    # Small pages: batches start and end inside pages, and lists run across page ends.
    nested = nested_table()
    tables = {"flat": sample_table(2000), "nested": pa.concat_tables([nested] * 300).combine_chunks()}
    for name, table in tables.items():
        path = tmp_path / f"{name}.parquet"
        pq.write_table(table, path, **options)
        expected = pq.read_table(path)
        for rows in (1, 333, 5000):
            batches = ours_batches(path, rows)
            assert [b.num_rows for b in batches[:-1]] == [rows] * (len(batches) - 1)
            assert pa.Table.from_batches(batches).equals(expected), (name, rows)


def _thrift(fields):
    # Compact protocol: a struct of {field id: (type, value)}; types i32 5, i64 6, binary 8, list 9, struct 12.
    def varint(v):
        out = bytearray()
        while True:
            out.append((v & 0x7F) | (0x80 if v > 0x7F else 0))
            v >>= 7
            if not v:
                return bytes(out)

    def value(t, v):
        if t in (5, 6):
            return varint((v << 1) ^ (v >> 63))
        if t == 8:
            return varint(len(v)) + v.encode()
        if t == 9:
            return bytes([len(v[1]) << 4 | v[0]]) + b"".join(value(v[0], x) for x in v[1])
        return _thrift(v)

    out, last = bytearray(), 0
    for fid in sorted(fields):
        out += bytes([(fid - last) << 4 | fields[fid][0]]) + value(*fields[fid])
        last = fid
    return bytes(out) + b"\0"


def _list_file_in_pages(path, records, page_levels):
    """An optional list of optional int64 in v1 pages of `page_levels` levels each: records run across pages."""
    rep, dfn, values = [], [], []
    for r in records:
        if not r:
            rep.append(0)
            dfn.append(0 if r is None else 1)
        for j, v in enumerate(r or []):
            rep.append(int(j > 0))
            dfn.append(2 if v is None else 3)
            values += [] if v is None else [v]

    def levels(lv):
        run = b"".join(b"\x02" + bytes([x]) for x in lv)  # one RLE run per level
        return len(run).to_bytes(4, "little") + run

    body, taken = bytearray(), 0
    for a in range(0, len(rep), page_levels):
        b = min(a + page_levels, len(rep))
        present = dfn[a:b].count(3)
        page = levels(rep[a:b]) + levels(dfn[a:b]) + b"".join(v.to_bytes(8, "little", signed=True)
                                                               for v in values[taken:taken + present])
        taken += present
        body += _thrift({1: (5, 0), 2: (5, len(page)), 3: (5, len(page)),
                         5: (12, {1: (5, b - a), 2: (5, 0), 3: (5, 3), 4: (5, 3)})}) + page
    meta = {1: (5, 2), 2: (9, (5, [0, 3])), 3: (9, (8, ["l", "list", "element"])), 4: (5, 0), 5: (6, len(rep)),
            6: (6, len(body)), 7: (6, len(body)), 9: (6, 4)}
    schema = [{4: (8, "schema"), 5: (5, 1)}, {3: (5, 1), 4: (8, "l"), 5: (5, 1), 6: (5, 3)},
              {3: (5, 2), 4: (8, "list"), 5: (5, 1)}, {1: (5, 2), 3: (5, 1), 4: (8, "element")}]
    group = {1: (9, (12, [{2: (6, 4), 3: (12, meta)}])), 2: (6, len(body)), 3: (6, len(records))}
    footer = _thrift({1: (5, 1), 2: (9, (12, schema)), 3: (6, len(records)), 4: (9, (12, [group]))})
    path.write_bytes(b"PAR1" + body + footer + len(footer).to_bytes(4, "little") + b"PAR1")


def test_batches_cut_lists_between_records_that_run_across_pages(tmp_path):
    from test_parquet import ours, ours_batches

    records = [list(range(9)), None, [], [1, None, 3], [None], [4] * 7, [5, 6], None, list(range(11)), [7]]
    path = tmp_path / "l.parquet"
    _list_file_in_pages(path, records, 4)
    assert pq.read_table(path).column("l").to_pylist() == records  # the file is sound
    assert ours(path).column("l").to_pylist() == records
    for rows in (1, 2, 3, 4, 10):
        batches = ours_batches(path, rows)
        assert [b.num_rows for b in batches] == [min(rows, len(records) - s) for s in range(0, len(records), rows)]
        assert pa.Table.from_batches(batches).column("l").to_pylist() == records, rows


def test_empty_texts_after_a_batch_boundary(tmp_path):
    from test_parquet import ours, ours_batches

    # Pages of empty texts only, the second starting a batch: their values have no bytes at all.
    table = pa.table({"s": pa.array(["a"] * 10 + [""] * 10), "v": pa.array(["b"] * 10 + [""] * 10, pa.string_view())})
    path = tmp_path / "e.parquet"
    pq.write_table(table, path, data_page_size=1, write_batch_size=10, compression="none")
    assert ours(path).equals(table)
    assert pa.Table.from_batches(ours_batches(path, 10)).equals(table)
