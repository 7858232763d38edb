"""Block-model files and containers in Parquet, seen from outside."""

import json
import os
import pathlib
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

# The probe of the build under test (plain or sanitized), not a copy left beside the tests.
_root = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))
import _io_probe as probe  # noqa: E402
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
