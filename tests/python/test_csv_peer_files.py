"""CSV files that pyarrow and polars wrote from random tables, read back cell for cell.

The files are long enough to be read in several stretches, and two columns only meet the cell that
decides their type in the last row, so every earlier stretch must hold its cells as that type."""

import numpy as np
import pyarrow as pa
import pytest

import orvanta as o

pl = pytest.importorskip("polars")
pacsv = pytest.importorskip("pyarrow.csv")

ROWS = 250_000
TEXTS = ["DH-1", "1.5", "-3", "a,b", 'q"q', "line\nfeed", "café", "  x ", "", "NA", "true", "2024-01-31"]


def source_table(seed=7):
    rng = np.random.default_rng(seed)
    n = ROWS

    def nulls(p):
        return rng.random(n) < p

    # Floats of every kind the number parser meets: full precision, short decimals, whole numbers,
    # exponents both ways, halves.
    f = rng.standard_normal(n) * 10.0 ** rng.integers(-12, 24, n)
    kind = rng.integers(0, 5, n)
    f = np.where(kind == 1, np.round(rng.uniform(-1e6, 1e6, n), 2), f)
    f = np.where(kind == 2, np.round(rng.uniform(-1e4, 1e4, n)), f)
    f = np.where(kind == 3, 0.5, f)
    f = np.where(kind == 4, -1.0, f)
    ints = np.where(rng.random(n) < 0.5, rng.integers(-(2**63), 2**63 - 1, n), rng.integers(-1000, 1000, n))
    seconds = rng.integers(-(10**9), 7 * 10**9, n)
    late_numbers = [f"{v:.{d}f}" for v, d in zip(rng.uniform(-1e3, 1e3, n), rng.integers(0, 4, n))]
    late_numbers[-1] = "word"
    late_dates = (np.datetime64("2000-01-01") + rng.integers(0, 20000, n)).astype(str).tolist()
    late_dates[-1] = "2024-01-31 10:00:00.5"
    return pa.table({
        "f": pa.array(f, mask=nulls(0.05)),
        "i": pa.array(ints, mask=nulls(0.05)),
        "s": pa.array([TEXTS[k] for k in rng.integers(0, len(TEXTS), n)], mask=nulls(0.05)),
        "b": pa.array(rng.random(n) < 0.5, mask=nulls(0.1)),
        "d": pa.array(rng.integers(-20000, 80000, n).astype("datetime64[D]"), mask=nulls(0.1)),
        "ts": pa.array(seconds.astype("datetime64[s]"), mask=nulls(0.1)),
        "tms": pa.array((seconds * 1000 + rng.integers(0, 1000, n)).astype("datetime64[ms]"), mask=nulls(0.1)),
        "tns": pa.array((seconds * 10**9 + rng.integers(0, 10**9, n)).astype("datetime64[ns]"), mask=nulls(0.1)),
        "late_text": pa.array(late_numbers),
        "late_time": pa.array(late_dates),
    })


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("peer_csv")
    table = source_table()
    pacsv.write_csv(table, folder / "pyarrow.csv")
    pl.from_arrow(table).write_csv(folder / "polars.csv")
    return table, folder


def as_nanoseconds(column):
    return column.cast(pa.timestamp("ns")).cast(pa.int64()).to_numpy(zero_copy_only=False)


@pytest.mark.parametrize("writer", ["pyarrow", "polars"])
@pytest.mark.parametrize("nodata", [[], ["0.5", -1.0]])
def test_peer_files_read_cell_for_cell(files, writer, nodata):
    src, folder = files
    path = folder / f"{writer}.csv"
    assert path.stat().st_size > 16 << 20  # several stretches
    ours = pa.table(o.read_csv(path, nodata=nodata))
    assert ours.num_rows == ROWS
    types = {name: ours.schema.field(name).type for name in ours.column_names}
    assert [types[n] for n in ("f", "i", "s", "b", "d", "late_text")] == [
        pa.float64(), pa.float64(), pa.string(), pa.bool_(), pa.date32(), pa.string()]
    assert all(pa.types.is_timestamp(types[n]) for n in ("ts", "tms", "tns"))
    assert types["tns"].unit == "ns" and types["late_time"] == pa.timestamp("ms")

    # Numbers: the nearest float of each text, bit for bit; listed values null.
    for name in ("f", "i"):
        expected = src[name].cast(pa.float64(), safe=False).to_numpy(zero_copy_only=False)
        valid = src[name].is_valid().to_numpy(zero_copy_only=False)
        if nodata:
            valid &= (expected != 0.5) & (expected != -1.0)
        got = ours[name]
        np.testing.assert_array_equal(got.is_valid().to_numpy(zero_copy_only=False), valid)
        assert got.to_numpy(zero_copy_only=False)[valid].tobytes() == expected[valid].tobytes()

    # Texts as written, the empty one null; booleans and dates as they were.
    assert ours["s"].to_pylist() == [None if v == "" else v for v in src["s"].to_pylist()]
    assert ours["b"].to_pylist() == src["b"].to_pylist()
    assert ours["d"].to_pylist() == src["d"].to_pylist()
    for name in ("ts", "tms", "tns"):
        np.testing.assert_array_equal(ours[name].is_valid(), src[name].is_valid())
        valid = src[name].is_valid().to_numpy(zero_copy_only=False)
        np.testing.assert_array_equal(as_nanoseconds(ours[name])[valid], as_nanoseconds(src[name])[valid])

    # The columns decided by their last cell hold every earlier cell as that type; in text, a cell
    # equal to a listed text or reading as a listed number is null.
    def listed(text):
        return bool(nodata) and (text == "0.5" or (text != "word" and float(text) == -1.0))

    assert ours["late_text"].to_pylist() == [None if listed(v) else v for v in src["late_text"].to_pylist()]
    expected_times = np.array(src["late_time"].to_pylist(), dtype="datetime64[ms]").astype(np.int64)
    np.testing.assert_array_equal(ours["late_time"].cast(pa.int64()).to_numpy(), expected_times)


def test_arrow_tables_are_written_batch_by_batch_as_their_joined_table(files, tmp_path):
    src, _ = files
    # Batches of uneven sizes, an empty one and cuts inside validity bytes among them.
    cuts = [0, 0, 5, 4101, 4101, 100_003, ROWS]
    chunked = pa.Table.from_batches([b for lo, hi in zip(cuts, cuts[1:]) for b in src.slice(lo, hi - lo).to_batches()],
                                    schema=src.schema)
    assert chunked.column("f").num_chunks > 2
    o.write_csv(tmp_path / "joined.csv", o.Table(chunked))
    expected = (tmp_path / "joined.csv").read_bytes()
    for name, table in [("pyarrow", chunked), ("polars", pl.from_arrow(chunked, rechunk=False))]:
        o.write_csv(tmp_path / f"{name}.csv", table)
        assert (tmp_path / f"{name}.csv").read_bytes() == expected, name
    # No batches at all: the header alone.
    o.write_csv(tmp_path / "empty.csv", pa.Table.from_batches([], schema=src.schema))
    assert (tmp_path / "empty.csv").read_text() == ",".join(src.column_names) + "\n"
