"""read_segy and write_segy: arguments, byte positions, units, and the files as segyio sees them."""
import numpy as np
import pytest

import orvanta as o
from orvanta.errors import FileError, InvalidInput

segyio = pytest.importorskip("segyio")

BYTE_MESSAGE = "SEG-Y: {} is {}; a 4-byte number starts at a byte from 1 to 237 of the 240-byte trace header"


@pytest.fixture(autouse=True)
def unit_defaults():
    saved = o._unit_defaults()
    yield
    o._restore_unit_defaults(*saved)


def cube(nx=4, ny=3, nz=5):
    values = np.arange(nx * ny * nz, dtype=float) * 0.5 - 3
    values[7] = np.nan
    m = o.BlockModel((350000.0, 6400000.0, -100.0), (25.0, 12.5, 4.0), (nx, ny, nz), attributes={"amp": values})
    return m, values


def their_cube(path, samples):
    """A cube written by segyio with the line numbers at bytes 9 and 21 instead of 189 and 193."""
    n_il, n_xl, ns = samples.shape
    spec = segyio.spec()
    spec.ilines = list(range(10, 10 + 2 * n_il, 2))
    spec.xlines = list(range(1, 1 + n_xl))
    spec.samples = list(range(ns))
    spec.format = 5
    spec.sorting = 2
    with segyio.create(str(path), spec) as f:
        t = 0
        for a, il in enumerate(spec.ilines):
            for b, xl in enumerate(spec.xlines):
                f.header[t] = {segyio.TraceField.FieldRecord: il, segyio.TraceField.CDP: xl,
                               segyio.TraceField.CDP_X: 1000 + 50 * a, segyio.TraceField.CDP_Y: 2000 + 20 * b,
                               segyio.TraceField.TRACE_SAMPLE_INTERVAL: 2000}
                f.trace[t] = samples[a, b]
                t += 1
        f.bin.update(hdt=2000, format=5)


def test_signatures_and_first_lines():
    assert o.read_segy.__text_signature__ == ('(path, *, column="amplitude", inline_byte=189, crossline_byte=193, '
                                              'x_byte=181, y_byte=185, nodata=None, length_unit=None)')
    assert o.write_segy.__text_signature__ == "(path, model, column, *, nodata=0.0)"
    assert o.read_segy.__doc__.splitlines()[0] == "Reads a post-stack SEG-Y cube as a 3D BlockModel."
    assert o.write_segy.__doc__.splitlines()[0] == "Writes one column of a BlockModel as SEG-Y revision 1."


def test_segy_as_segyio_sees_it_and_back(tmp_path):
    p = tmp_path / "cube.sgy"
    m, values = cube()
    assert o.write_segy(p, m, "amp", nodata=-99.0) is None
    with segyio.open(str(p), iline=189, xline=193) as f:
        assert f.bin[segyio.BinField.Format] == 5
        assert segyio.tools.dt(f) == 4000
        assert list(f.ilines) == [1, 2, 3, 4] and list(f.xlines) == [1, 2, 3]
        h = f.header[1]  # inline 1, crossline 2
        scalar = h[segyio.TraceField.SourceGroupScalar]
        factor = 1 / -scalar if scalar < 0 else scalar or 1
        assert (h[segyio.TraceField.CDP_X] * factor, h[segyio.TraceField.CDP_Y] * factor) == (350012.5, 6400018.75)
        # One trace per column, crosslines fastest, top cell first; the null went out as nodata.
        expected = np.nan_to_num(values.reshape(5, 3, 4), nan=-99.0)[::-1]
        for t in range(12):
            i, j = divmod(t, 3)
            assert np.array_equal(f.trace[t], expected[:, j, i].astype(np.float32))
        assert f.trace[10][-1] == -99.0

    back = o.read_segy(p, column="amp", nodata=-99.0)
    assert back.count == [4, 3, 5] and back.length_unit is None and back.crs is None
    assert np.allclose(back.origin, (350000.0, 6400000.0, -100.0)) and np.allclose(back.size, (25.0, 12.5, 4.0))
    assert np.array_equal(np.asarray(back["amp"]), values.astype(np.float32), equal_nan=True)
    # Without column the samples land in "amplitude".
    assert o.read_segy(p).attributes.column_names == ["amplitude"]


def test_segyio_cube_with_line_numbers_elsewhere(tmp_path):
    rng = np.random.default_rng(3)
    samples = rng.standard_normal((3, 2, 6)).astype(np.float32)
    samples[1, 1, 2] = -5.0
    samples[2, 0, 4] = np.nan
    p = tmp_path / "theirs.sgy"
    their_cube(p, samples)
    # At the default bytes every trace sits at inline 0, crossline 0.
    with pytest.raises(InvalidInput, match="only post-stack cubes"):
        o.read_segy(p)
    m = o.read_segy(p, inline_byte=9, crossline_byte=np.int64(21), length_unit="m")
    assert m.count == [3, 2, 6] and m.length_unit == "m"
    assert np.allclose(m.size, (50.0, 20.0, 2.0)) and np.allclose(m.origin, (975.0, 1990.0, -11.0))
    got = np.asarray(m["amplitude"]).reshape(6, 2, 3)
    assert np.array_equal(got[::-1].transpose(2, 1, 0), samples, equal_nan=True)
    # nodata=None reads as if absent; a number adds its samples to the NaN ones.
    for kw in ({}, {"nodata": None}):
        assert np.isnan(np.asarray(o.read_segy(p, inline_byte=9, crossline_byte=21, **kw)["amplitude"])).sum() == 1
    assert np.isnan(np.asarray(o.read_segy(p, inline_byte=9, crossline_byte=21, nodata=-5)["amplitude"])).sum() == 2


@pytest.mark.parametrize("kw, message", [
    ({"inline_byte": 0}, BYTE_MESSAGE.format("inline_byte", 0)),
    ({"crossline_byte": 238}, BYTE_MESSAGE.format("crossline_byte", 238)),
    ({"x_byte": 10**6}, BYTE_MESSAGE.format("x_byte", 10**6)),
    # Only the first one out of range is reported.
    ({"inline_byte": 0, "y_byte": 0}, BYTE_MESSAGE.format("inline_byte", 0)),
    ({"x_byte": 238, "y_byte": 0}, BYTE_MESSAGE.format("x_byte", 238)),
])
def test_byte_positions_are_checked_before_the_file_is_opened(tmp_path, kw, message):
    with pytest.raises(InvalidInput) as info:
        o.read_segy(tmp_path / "missing.sgy", **kw)
    assert str(info.value) == message
    # 237 passes the check and the missing file is reported.
    with pytest.raises(FileError):
        o.read_segy(tmp_path / "missing.sgy", **{k: 237 for k in kw})


@pytest.mark.parametrize("kw, error, name", [
    ({"x_byte": -1}, OverflowError, "x_byte"),
    ({"inline_byte": 2**64}, OverflowError, "inline_byte"),
    ({"crossline_byte": 1.5}, TypeError, "crossline_byte"),
    ({"y_byte": True}, TypeError, "y_byte"),
    ({"y_byte": None}, TypeError, "y_byte"),
    ({"column": None}, TypeError, "column"),
    ({"column": 3}, TypeError, "column"),
    ({"nodata": "x"}, TypeError, "nodata"),
    ({"length_unit": 5}, TypeError, "length_unit"),
    # Arguments are converted in order: column before the byte positions.
    ({"column": None, "inline_byte": 0}, TypeError, "column"),
])
def test_reader_argument_errors_name_the_argument(tmp_path, kw, error, name):
    with pytest.raises(error, match=name):
        o.read_segy(tmp_path / "missing.sgy", **kw)


def test_length_unit_is_resolved_after_the_read(tmp_path):
    p = tmp_path / "c.sgy"
    o.write_segy(p, cube()[0], "amp")
    with pytest.raises(InvalidInput, match="length"):
        o.read_segy(p, length_unit="kg")
    with pytest.raises(FileError):
        o.read_segy(tmp_path / "missing.sgy", length_unit="kg")
    o.set_units(length="ft")
    assert o.read_segy(p).length_unit == "ft"
    assert o.read_segy(p, length_unit="m").length_unit == "m"


@pytest.mark.parametrize("call, error, name", [
    (lambda p, m: o.write_segy(p, m), TypeError, "column"),
    (lambda p, m: o.write_segy(p, m, "amp", nodata=None), TypeError, "nodata"),
    (lambda p, m: o.write_segy(p, m, 3), TypeError, "column"),
    (lambda p, m: o.write_segy(p, o.PointSet([[0.0, 0, 0]]), "amp"), TypeError, "model"),
    (lambda p, m: o.write_segy(p, m, "amp", 1.0), TypeError, "positional"),
    (lambda p, m: o.write_segy(p, m, "gold"), InvalidInput, "^SEG-Y: the model has no column `gold`$"),
])
def test_writer_errors(tmp_path, call, error, name):
    with pytest.raises(error, match=name):
        call(tmp_path / "out.sgy", cube()[0])
    assert list(tmp_path.iterdir()) == []
    # The column may also be given by keyword.
    assert o.write_segy(tmp_path / "ok.sgy", model=cube()[0], column="amp") is None


def test_a_refused_write_keeps_the_old_file(tmp_path):
    p = tmp_path / "c.sgy"
    o.write_segy(p, cube()[0], "amp")
    before = p.read_bytes()
    tall = o.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 70.0), (2, 2, 1), attributes={"amp": np.ones(4)})
    with pytest.raises(InvalidInput, match="cell height"):
        o.write_segy(p, tall, "amp")
    assert p.read_bytes() == before and list(tmp_path.iterdir()) == [p]
