"""Hostile input for every public callable: no crash, no SystemError, no hang, no wrong result.

Each group of calls runs in a child interpreter, so a segfault or a hang is reported as the case
that caused it instead of taking pytest down. A case passes when the call either returns or raises
one of the clear exception classes; an argument given in another but equivalent form (byte order,
strides, read-only, another width, a list, a pandas / polars / pyarrow column) must give the same
result as the plain float64 form, or a clear error.
"""
import datetime
import json
import re
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

# The clear answers to bad input (InvalidInput and MissingColumn derive from ValueError and KeyError);
# OverflowError is the argument parser's own answer to a negative or too large integer.
# FileError (an OSError) is the clear answer to a path that names no file.
CLEAR = (TypeError, ValueError, KeyError, IndexError, OverflowError, OSError)
# Texts of the binding layer or of NumPy that name no argument: a refusal carrying one lets an
# internal reading show through instead of the argument's own error.
# Python's own conversion texts, and the binding's type names ('PyTuple', 'PyDict', ...), say how a value
# was read, not which argument is wrong or what it must be.
INTERNAL_TEXTS = ("failed to extract", "0-d array", "unsized object", "scalar index", "DTypePromotion",
                  "could not convert string to float", "invalid literal for int()", "float() argument must be",
                  "has no len()", "object is not iterable", "int too large to convert to float",
                  "cannot convert float NaN to integer", "sub-views are not implemented", "returned non-float",
                  "returned non-int")
BINDING_NAME = re.compile(r"'Py[A-Z]")


def internal_text(detail, case=""):
    """Whether a refusal's text shows an internal reading instead of the argument's own error."""
    detail = detail or ""
    if "capsule" in case:  # the host's own name of the type of the value given
        detail = detail.replace("'PyCapsule'", "")
    return any(text in detail for text in INTERNAL_TEXTS) or BINDING_NAME.search(detail) is not None
# Two threads mutating one object meet the borrow state instead of racing.
BORROW = ("Already borrowed", "Already mutably borrowed")
# Generous, since a loaded machine runs a group several times slower; a hang still shows.
# Sanitized builds are slower again: `./dev sanitize` stretches the limit.
GROUP_TIMEOUT = 90 * float(os.environ.get("ORVANTA_TIMEOUT_SCALE", "1"))


def group_timeout():
    """The limit stretched by the load the child starts under (parallel test workers, other builds)."""
    try:
        load = os.getloadavg()[0] / (os.cpu_count() or 1)
    except OSError:
        load = 1.0
    return GROUP_TIMEOUT * max(1.0, load)


# ---------------------------------------------------------------- argument batteries

def hostile_values():
    """Values wrong for nearly any argument, by label."""
    f = np.arange(6.0)
    return {
        "None": None,
        "str": "abc",
        "bytes": b"\x00\x01",
        "int_huge": 2**64,
        "int_neg": -1,
        "int_tera": 10**12,
        "float_nan": math.nan,
        "float_inf": math.inf,
        "float_neg_inf": -math.inf,
        "complex": 1 + 2j,
        "complex_numpy": np.complex128(1 + 2j),
        "float_zero": 0.0,
        "float_neg": -2.5,
        "float_denormal": 5e-324,
        "float_tiny": 1e-300,
        "float_huge": 1e300,
        "float_max": sys.float_info.max,
        "pair_tiny": (1e-300, 1e-300),
        "triple_tiny": (1e-300, 1e-300, 1e-300),
        "triple_huge": (1e300, 1e300, 1e300),
        "triple_nan": (math.nan, 0.0, 0.0),
        "triple_counts_huge": (2**40, 2**40, 2**40),
        "obj": object(),
        "dict": {"a": 1},
        "nested": [[[[[1.0]]]]],
        "deep": _deep_list(2000),
        "list_str": ["a", "b", "c"],
        "list_mixed": [1.0, "b", None],
        "arr_empty": np.empty(0),
        "arr_0d": np.array(1.0),
        "arr_0x3": np.empty((0, 3)),
        "arr_n": f,
        "arr_n4": np.ones((6, 4)),
        "arr_n3": np.ones((6, 3)),
        "arr_3d": np.ones((2, 3, 3)),
        "arr_nan": np.full(6, np.nan),
        "arr_inf_n3": np.full((6, 3), np.inf),
        "arr_object": np.array([1.0, "x", None] * 2, dtype=object),
        "arr_complex": f.astype(complex),
        "arr_bool": np.ones(6, bool),
        "arr_int8": f.astype(np.int8),
        "arr_f16": f.astype(np.float16),
        "arr_datetime": np.arange(6).astype("datetime64[s]"),
        "arr_str": np.array(["1", "2", "3", "4", "5", "6"]),
        "arr_struct": np.zeros(6, dtype=[("a", "f8"), ("b", "i4")]),
        "arr_u64_max": np.full(6, np.iinfo(np.uint64).max, dtype=np.uint64),
        "arr_huge_shape": np.broadcast_to(np.float64(1.0), (10**6, 10**6)),
        "arr_tera_1d": np.broadcast_to(np.float64(1.0), (10**12,)),
        "arr_tera_int": np.broadcast_to(np.int64(2), (10**12,)),
        "memview_bytes": memoryview(b"abcdefgh"),
        "bytearray": bytearray(b"bytes"),
        "arr_timedelta": np.arange(6).astype("timedelta64[s]"),
        "arr_masked": np.ma.masked_array(f, mask=[0, 0, 1, 0, 0, 0]),
        "arr_masked_int": np.ma.masked_array(np.arange(6), mask=[0, 0, 1, 0, 0, 0]),
        "arr_0d_int": np.array(3),
        "arr_bytes_text": np.array([b"1", b"2", b"7", b"4", b"5", b"6"]),
        "arr_object_bytes": np.array([b"1", b"2", b"7", b"4", b"5", b"6"], dtype=object),
        "list_bytes": [b"1"],
        "list_complex": [1 + 0j],
        "pa_binary": __import__("pyarrow").array([b"1", b"2", b"7"], type=__import__("pyarrow").binary()),
        "pa_timestamp": __import__("pyarrow").array(range(6), type=__import__("pyarrow").timestamp("s")),
        "pa_date": __import__("pyarrow").array(range(6), type=__import__("pyarrow").date32()),
        "pa_duration": __import__("pyarrow").array(range(6), type=__import__("pyarrow").duration("s")),
        # Times of day and dates that the host converts to numbers only by failing with its own text.
        "pa_time": __import__("pyarrow").array(range(6), type=__import__("pyarrow").time32("s")),
        "list_datetime": [datetime.datetime(2020, 1, 1 + i) for i in range(6)],
        "list_period": [__import__("pandas").Period("2020-01")] * 6,
        # Looks its keys up by name: a positional lookup fails with pandas' KeyError.
        "dataframe": __import__("pandas").DataFrame({"a": [0.0, 0.0, 0.0]}),
        "lying_sequence": LyingSequence(),
        "claims_billions": ClaimsBillions(),
        "failing_sequence": FailingSequence(),
        "bad_float": BadFloat(),
        "capsule_stream": __import__("pyarrow").table({"a": [1.0]}).__arrow_c_stream__(),
        "capsule_unnamed": _unnamed_capsule(),
        # One number as NumPy holds a text or raw bytes, and an integer past the float range.
        "arr_0d_str": np.array("abc"),
        "void": np.void(b"\x01\x02"),
        "int_past_float": 10**400,
        "list_int_past_float": [10**400, 0.0, 0.0],
        "generator": (x for x in [1.0, 2.0]),
        "memview_2d": memoryview(np.ones((6, 3))),
        "list_decimal_nan": [__import__("decimal").Decimal("NaN")] * 6,
        # Texts that read as a number or a quantity; each is also given as a 0-d array, which must be
        # read as the text is (run_group compares the two).
        "str_number": "1.5",
        "str_quantity": "40 m",
        # Character codes at any shape, whatever memory they view.
        "memview_bytes_2d": memoryview(bytearray(b"012345")).cast("B", (2, 3)),
        "memview_bytes_6x3": memoryview(bytearray(range(48, 66))).cast("B", (6, 3)),
        "memview_signed_bytes": memoryview(bytearray(b"012345")).cast("b"),
        "memview_chars": memoryview(bytearray(b"012345")).cast("c"),
        # Missing values of another library, which convert only by failing with the host's own text.
        "pa_null_float": __import__("pyarrow").scalar(None, __import__("pyarrow").float64()),
        "pa_null_int": __import__("pyarrow").scalar(None, __import__("pyarrow").int64()),
        "list_pa_null": [__import__("pyarrow").scalar(None, __import__("pyarrow").float64())] * 6,
        "list_bools": [[True, False, True]],
    }


def _unnamed_capsule():
    import ctypes
    make = ctypes.pythonapi.PyCapsule_New
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return make(ctypes.addressof(_CAPSULE_TARGET), None, None)


_CAPSULE_TARGET = __import__("ctypes").c_char(0)


class LyingSequence:
    """Claims an enormous length and holds nothing."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        raise IndexError(i)


# Items read by position from a ClaimsBillions during the current case.
_CLAIMED_READS = []


class ClaimsBillions:
    """Claims 2**62 items and hands out numbers: its length must be weighed before any item is read."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if not isinstance(i, (int, slice)):
            raise KeyError(i)  # a lookup by name finds nothing
        _CLAIMED_READS.append(i)
        if len(_CLAIMED_READS) > 3:
            raise IndexError(i)
        return 1.0

    def __iter__(self):
        for i in range(len(self)):
            yield self[i]


class FailingSequence:
    """Fails part way through, as a lazy source might."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 1:
            raise ValueError("source failed")
        return 1.0

    def __iter__(self):
        yield 1.0
        raise ValueError("source failed")


class BadFloat(float):
    """A float whose conversions fail."""

    def __float__(self):
        raise ValueError("no float")

    def __index__(self):
        raise ValueError("no index")


def _cube():
    """Unit cube, 12 triangles wound outward."""
    v = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
    f = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                  [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])
    return v, f


def _wall(z):
    """A tilted surface over [0, 60]^2."""
    g = np.array([0.0, 30.0, 60.0])
    x, y = np.meshgrid(g, g)
    v = np.column_stack([x.ravel(), y.ravel(), z + 0.2 * x.ravel()])
    t = [[i * 3 + j, i * 3 + j + 1, i * 3 + j + 4] for i in range(2) for j in range(2)]
    t += [[i * 3 + j, i * 3 + j + 4, i * 3 + j + 3] for i in range(2) for j in range(2)]
    return __import__("orvanta").Mesh(v, np.array(t))


def _deep_list(depth):
    out = [1.0]
    for _ in range(depth):
        out = [out]
    return out


def equivalent_forms(value):
    """The same numbers in other layouts and types; each must read as `value` does."""
    a = np.asarray(value, dtype=np.float64)
    if a.ndim == 0:
        return {}
    forms = {
        "big_endian": a.astype(">f8"),
        "little_endian": a.astype("<f8"),
        "read_only": _read_only(a),
        "list": a.tolist(),
        "tuple": tuple(map(tuple, a)) if a.ndim == 2 else tuple(a.tolist()),
        "strided": _strided(a),
        "negative_stride": a[::-1].copy()[::-1] if a.ndim >= 1 else a,
        "unaligned": _unaligned(a),
    }
    if np.array_equal(a.astype(np.float32), a):
        forms["float32"] = a.astype(np.float32)
    # What a binary file read into a buffer gives: a float64 view of a bytearray holds those numbers.
    if a.size:
        forms["float64_view_of_bytearray"] = memoryview(bytearray(np.ascontiguousarray(a).tobytes())).cast("d", a.shape)
    if a.ndim == 2:
        forms["fortran"] = np.asfortranarray(a)
        forms["negative_stride_cols"] = a[:, ::-1].copy()[:, ::-1]
    if np.all(a == np.round(a)) and np.all(np.abs(a) < 100):
        forms["int8"] = a.astype(np.int8)
        forms["int64_big_endian"] = a.astype(">i8")
        forms["uint16"] = np.abs(a).astype(np.uint16) if np.all(a >= 0) else a.astype(np.int16)
    if a.ndim == 1:
        import pandas as pd
        import polars as pl
        import pyarrow as pa
        forms["pandas"] = pd.Series(a)
        forms["polars"] = pl.Series(a)
        forms["pyarrow"] = pa.array(a)
        forms["pyarrow_chunked"] = pa.chunked_array([a[: len(a) // 2], a[len(a) // 2:]])
    return forms


def whole_forms(value):
    """One whole number as NumPy gives it: each must read as the plain integer does."""
    if not _is_whole(value):
        return {}
    return {"numpy_int": np.int64(value), "numpy_uint": np.uint8(value) if 0 <= value < 256 else np.int32(value),
            "zero_d_int": np.array(value), "zero_d_int_view": memoryview(np.array(value, np.int64))}


def _is_whole(value):
    return isinstance(value, int) and not isinstance(value, bool)


def unreal_forms(value):
    """The same numbers in forms that only look like numbers: each must be refused, not read."""
    import pyarrow as pa
    a = np.asarray(value, dtype=np.float64)
    kind = np.asarray(value).dtype.kind
    if kind not in "fiu":
        return {}  # flags
    forms = {"masked": np.ma.masked_array(a if kind == "f" else np.asarray(value), mask=np.zeros(a.shape, bool))}
    if a.ndim == 0:
        forms["complex_scalar"] = np.complex64(complex(float(a), 1.0))
        if _is_whole(value):
            # Read without its mask, a fully masked number would be its hidden value.
            forms["masked_hidden"] = np.ma.masked_array(value, mask=True)
            forms["bytes"] = bytes([value % 256])
            forms["bytearray"] = bytearray([value % 256])
            forms["bytes_view"] = memoryview(bytes([value % 256]))
        return forms
    forms["complex"] = a + 1j
    forms["bytes"] = bytes(range(48, 48 + a.size)) if a.size < 60 else b"0123"
    forms["bytes_view"] = memoryview(bytearray(forms["bytes"]))
    if 0 < a.size < 200:
        # The same character codes in the numbers' own shape are no numbers either.
        forms["bytes_view_shaped"] = memoryview(bytearray(bytes(48 + i % 10 for i in range(a.size)))).cast("B", a.shape)
    if a.ndim == 1 and a.size < 1000:
        texts = [(repr(v) if kind == "f" else str(int(v))).encode() for v in a.tolist()]
        forms["bytes_text"] = np.array(texts)
        forms["object_bytes"] = np.array(texts, dtype=object)
        forms["arrow_binary"] = pa.array(texts, type=pa.binary())
    if isinstance(value, (list, tuple)) and a.ndim == 1:
        forms["complex_items"] = type(value)(np.complex128(complex(v, 1.0)) for v in a.tolist())
        # Iterated, a mapping gives its keys: here the very numbers of the list.
        forms["mapping"] = {v: 0 for v in value}
    if np.all(np.isfinite(a)) and np.all(a == np.round(a)):
        forms["datetime"] = a.astype(np.int64).astype("datetime64[s]")
        forms["timedelta"] = a.astype(np.int64).astype("timedelta64[s]")
        if a.ndim == 1 and np.all(np.abs(a) < 2**31):
            whole = a.astype(np.int64).tolist()
            forms["arrow_timestamp"] = pa.array(whole, type=pa.timestamp("s"))
            forms["arrow_date"] = pa.array(whole, type=pa.date32())
            forms["arrow_duration"] = pa.array(whole, type=pa.duration("s"))
    return forms


def nullable_forms(value):
    """The same column with one null; a clear error or a result that treats the null as missing."""
    import pandas as pd
    import polars as pl
    import pyarrow as pa
    a = np.asarray(value, dtype=np.float64)
    if a.ndim != 1 or len(a) == 0:
        return {}
    with_null = [None] + a[1:].tolist()
    return {
        "pandas_null": pd.Series(with_null, dtype="Float64"),
        "polars_null": pl.Series(with_null, dtype=pl.Float64),
        "pyarrow_null": pa.array(with_null, type=pa.float64()),
    }


def _flat_numbers(value):
    try:
        return all(isinstance(v, (int, float)) for v in np.ravel(np.asarray(value, dtype=object)))
    except ValueError:  # ragged
        return False


def _read_only(a):
    b = a.copy()
    b.flags.writeable = False
    return b


def _strided(a):
    if a.ndim == 0:
        return a
    big = np.zeros((a.shape[0] * 2,) + a.shape[1:])
    big[::2] = a
    return big[::2]


def _unaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(np.float64).reshape(a.shape)
    out[...] = a
    return out


# ---------------------------------------------------------------- the callables

def _samples():
    rng = np.random.default_rng(3)
    xy = np.round(rng.uniform(0, 50, (30, 3)), 1)
    xy[:, 2] = 0.0
    values = np.round(np.sin(xy[:, 0] / 9) * 4 + xy[:, 1] / 10, 3)
    targets = np.array([[5.0, 5.0, 0.0], [25.0, 30.0, 0.0], [40.0, 12.0, 0.0]])
    holes = np.repeat(np.arange(10), 3)
    return xy, values, targets, holes


def _fitted_mik(est, coords, values):
    est.fit(coords, values)
    return est


def _state_calls(name, make):
    """`_state`, `_from_state`, `to_parquet` and `from_parquet` of the object `make` builds."""
    return {
        f"{name}._state": (lambda: make()._state, [], {}),
        f"{name}._from_state": (lambda: type(make())._from_state, list(make()._state()), {}),
        f"{name}.to_parquet": (lambda: make().to_parquet, [f"{name}.parquet"], {}),
        f"{name}.from_parquet": (lambda: (make().to_parquet(f"{name}_in.parquet"), type(make()).from_parquet)[1],
                                 [f"{name}_in.parquet"], {}),
    }


def _summary_states():
    """States of a SimulationSummary (units, groups, grade-tonnage curves, a kept realization) and a
    CategoricalSummary, as a simulator would leave them."""
    nan = float("nan")
    gt = {"cutoffs": [0.5], "groups": [0, None], "names": ["ox"], "tonnage": [[[1.0, 2.0, 0.0]], [[2.0, 2.0, 1.0]]],
          "metal": [[[1.0, 3.0, 0.0]], [[2.0, 4.0, 0.5]]]}
    meta = {"type": "SimulationSummary", "format": 1, "fitted": True, "n": 3, "cutoffs": [0.5],
            "quantiles": [0.05, 0.5, 0.95], "tolerances": [0.1], "realization_mean": [1.0, 2.0, 3.0],
            "realization_above": [[0.0, 1.0, 1.0]], "kept": [1], "grade_tonnage": gt, "groups": ["a", 2],
            "unit": "g/t", "tonnes": "t"}
    cols = [("mean", [1.0, 0.5]), ("variance", [0.5, 0.1]), ("p_above_0.5", [1.0, 0.0]), ("mean_above_0.5", [1.0, nan]),
            ("q0.05", [0.5, -1.0]), ("q0.5", [1.0, 0.4]), ("q0.95", [2.0, 1.0]), ("precision_0.1", [0.3, nan]),
            ("realization_1", [1.0, 0.5])]
    cat = {"type": "CategoricalSummary", "format": 1, "fitted": True, "n": 2, "categories": 2,
           "proportions": [[0.5, 0.5], [1.0, 0.0]], "kept": [0]}
    cat_cols = [("most_likely", [0.0, 0.0]), ("entropy", [1.0, 0.0]), ("probability_0", [0.5, 1.0]),
                ("probability_1", [0.5, 0.0]), ("realization_0", [1.0, 0.0])]
    return (json.dumps(meta), cols), (json.dumps(cat), cat_cols)


def _summaries():
    import orvanta as o

    (m, c), (cm, cc) = _summary_states()
    return o.SimulationSummary._from_state(m, c), o.CategoricalSummary._from_state(cm, cc)


def calls():
    """name -> (callable factory, positional args, keyword args). A factory builds a fresh target."""
    import orvanta as o

    xy, values, targets, holes = _samples()

    xyz = np.random.default_rng(2).uniform(0, 60, (1500, 3))
    field = np.sin(xyz[:, 0] / 6) + np.sin(xyz[:, 1] / 12) + np.sin(xyz[:, 2] / 3)

    def vario():
        return o.Variogram([o.Structure("spherical", 1.0, 30.0)], nugget=0.1)

    def table():
        return o.Table({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})

    def points():
        return o.PointSet(xy[:6], {"au": values[:6]})

    def blocks():
        return o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3))

    def fitted(method="ordinary", **kw):
        est = o._Estimator(method, o.Search(1e9, max_samples=30), vario() if method != "nearest" else None, **kw)
        return est.fit(xy, values)

    def exp():
        return o.experimental_variogram(xy, values, 5.0, 30.0)

    def drill():
        return o.Drillholes(*_drillhole_tables(), length_unit="m")
    square = np.array([[0.0, 0.0], [10.0, 0.0], [10.0, 10.0], [0.0, 10.0]])

    def raster():
        return o.BlockModel((0, 0, 0), (10, 10, 1), (3, 2, 1), attributes={"g": np.arange(6.0) * 40})

    def seismic():
        return o.BlockModel((0, 0, -20), (10, 10, 4), (3, 2, 5), attributes={"g": np.arange(30.0)})

    def lines():
        return o.Polylines([square, square / 2 + 2.5, square + 20], closed=True, features=[0, 0, 1],
                           attributes={"g": [1.0, 2.0]})

    cube_v, cube_f = _cube()

    def cube():
        return o.Mesh(cube_v, cube_f)

    def grid():
        return o.LocalGrid(scale=2.0, rotation=30.0, shift=(1.0, 2.0), z_shift=1.0)

    def walls():
        return _wall(0.0), _wall(30.0)

    def cats():
        return o.Categories(["a", "b"], mapping={"x": "a"}, other="o")

    files = _file_fixtures()
    def nscore():
        return o.NormalScore().fit(values)

    def hermite():
        return o.HermiteAnamorphosis(degree=12).fit(np.abs(values))

    rows = np.column_stack([values, xy[:, 0], np.sqrt(xy[:, 1] + 1.0)])
    gaps = rows.copy()
    gaps[::5, 1] = np.nan

    def pca():
        return o.PCA().fit(rows)

    def maf():
        return o.MAF(10.0).fit(rows, xy)

    def stepwise():
        return o.StepwiseConditional(classes=3).fit(rows)

    def ppmt():
        return o.PPMT(iterations=5, candidates=10).fit(rows)

    def assays():
        return o.Table({"a": rows[:, 0], "b": rows[:, 1], "w": np.linspace(1.0, 2.0, 30)})

    def uc():
        return o.UniformConditioning(o.HermiteAnamorphosis(degree=12).fit(np.abs(values) + 0.1), 0.8)

    def panels():
        return (o.BlockModel((0, 0, 0), (10, 10, 10), (3, 1, 1), length_unit="m")
                .with_column("g", np.array([1.0, np.nan, 2.0]), unit="g/t")
                .with_column("v", np.array([0.1, np.nan, 0.2])))

    def kde():
        return o.KernelDensity(lower=-10.0).fit(values)

    def mixture():
        return o.GaussianMixture(components=2).fit(xy[:, :2])

    def coreg2():
        return o.Coregionalization([[0.1, 0.0], [0.0, 0.1]], structures=[("spherical", 30.0, [[1.0, 0.5], [0.5, 1.0]])])

    def cokriging():
        ck = o.Cokriging(coreg2(), o.Search(30.0))
        ck.fit(xy, values, holes % 2)
        return ck

    def disjunctive():
        return o.DisjunctiveKriging(hermite(), vario(), o.Search(30.0)).fit(xy, np.abs(values))

    def mps_image():
        return o.BlockModel((0, 0, 0), (1, 1, 1), (8, 8, 1)).with_column("f", np.arange(64.0) // 2 % 2).with_column(
            "v", np.sin(np.arange(64.0)))

    def mps_targets():
        return o.BlockModel((0, 0, 0), (1, 1, 1), (6, 6, 1))

    def snesim():
        return o.SNESIM(mps_image(), "f", template_size=6, n_levels=1)

    def quilting():
        return o.ImageQuilting(mps_image(), "f", patch_size=4)

    def aniso_field():
        return o.LocalAnisotropy(xy, [[30.0, 0.0, 0.0]] * len(xy), [[0.5, 0.5]] * len(xy))

    def mv_fitted():
        return o.MultivariateSimulation(o.PCA(), [o.SGS(vario(), o.Search(1e9)), o.TurningBands(vario(), bands=20)]) \
            .fit(xy, np.column_stack([values, xy[:, 1]]), impute=True)

    comp = np.abs(xy[:8]) + 1.0
    pivot = np.array([[np.sqrt(0.5), -np.sqrt(0.5), 0.0], [np.sqrt(2 / 3) / 2, np.sqrt(2 / 3) / 2, -np.sqrt(2 / 3)]])

    return {
        # constructors and module functions
        "Table": (lambda: o.Table, [{"a": [1.0, 2.0, 3.0]}], {}),
        "read_csv": (lambda: o.read_csv, [files["csv"]], {"nodata": ["na", -1.0], "delimiter": ",", "units": {"a": "m"}}),
        "write_csv": (lambda: o.write_csv, [files["out"], {"a": np.arange(3.0)}], {}),
        "read_gslib": (lambda: o.read_gslib, [files["gslib"]], {"nodata": [-999.0], "units": {"a": "m"}}),
        "write_gslib": (lambda: o.write_gslib, [files["out"], {"a": np.arange(3.0)}], {"nodata": -1.0}),
        "read_mesh": (lambda: o.read_mesh, [files["mesh"]], {"length_unit": "m"}),
        "write_mesh": (lambda: o.write_mesh, [files["out_mesh"], cube()], {"ascii": True, "dxf_entity": "polyface"}),
        "read_parquet": (lambda: o.read_parquet, [files["points"]], {"units": {"au": "g/t"}, "length_unit": "ft"}),
        "write_parquet": (lambda: o.write_parquet, [files["out"], points()], {}),
        "write_parquet.table": (lambda: o.write_parquet, [files["out"], {"a": np.arange(3.0)}], {}),
        "read_vtk": (lambda: o.read_vtk, [files["vtu"]], {"point_data": False, "nodata": [-999.0], "length_unit": "m"}),
        "write_vtk": (lambda: o.write_vtk, [files["out_vtu"], points()], {"ascii": True}),
        "read_shapefile": (lambda: o.read_shapefile, [files["shp"]], {"nodata": ["na", -1.0], "length_unit": "m"}),
        "write_shapefile": (lambda: o.write_shapefile, [files["out"], lines()], {}),
        "_decode_geometries": (lambda: o._decode_geometries, [[None, o._encode_geometries(points(), 4326)[1][0]]], {}),
        "_encode_geometries": (lambda: o._encode_geometries, [lines(), 4326], {}),
        "read_geojson": (lambda: o.read_geojson, [files["geojson"]], {"nodata": ["na", -1.0], "length_unit": "m"}),
        "read_geotiff": (lambda: o.read_geotiff, [files["tif"]], {"nodata": -1.0, "length_unit": "m"}),
        "write_geotiff": (lambda: o.write_geotiff, [files["out_tif"], raster()], {"nodata": -1.0}),
        "read_jpeg": (lambda: o.read_jpeg, [files["jpg"]], {"length_unit": "m"}),
        "write_jpeg": (lambda: o.write_jpeg, [files["out_jpg"], raster()], {"quality": 90}),
        "read_segy": (lambda: o.read_segy, [files["sgy"]],
                      {"column": "a", "inline_byte": 189, "crossline_byte": 193, "x_byte": 181, "y_byte": 185,
                       "nodata": 0.0, "length_unit": "m"}),
        "write_segy": (lambda: o.write_segy, [files["out_sgy"], seismic(), "g"], {"nodata": -1.0}),
        "write_geojson": (lambda: o.write_geojson, [files["out"], lines()], {}),
        "BlockModelFile": (lambda: o.BlockModelFile, [files["blocks"]], {}),
        "BlockModelFile.chunks": (lambda: o.BlockModelFile(files["blocks"]).chunks, [],
                                  {"rows": 2, "columns": ["g"]}),
        "map_blocks": (lambda: o.map_blocks, [files["blocks"], files["mapped"], lambda c: {"h": np.zeros(len(c))}],
                       {"rows": 4, "keep": False}),
        "PointSet": (lambda: o.PointSet, [xy[:6], {"au": values[:6]}], {"crs": "EPSG:32719", "length_unit": "m"}),
        "PointSet.from_table": (lambda: o.PointSet.from_table, [{"X": [1.0, 2.0], "Y": [3.0, 4.0]}], {}),
        "BlockModel": (lambda: o.BlockModel, [(0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (2, 1, 3)],
                       {"rotation": (30.0, 0.0, 0.0), "attributes": {"g": np.arange(6.0)}, "length_unit": "m"}),
        "BlockModel.from_extents": (lambda: o.BlockModel.from_extents, [xy[:6]], {"size": [10, 10, 10]}),
        "BlockModel.subblocked": (lambda: o.BlockModel.subblocked,
                                  [(0, 0, 0), (10, 10, 10), (2, 1, 1), np.array([0, 1], dtype=np.uint64),
                                   np.array([[0, 0, 0, 1, 1, 1], [0, 0, 0, 0.5, 1, 1]])], {}),
        "Structure": (lambda: o.Structure, ["spherical", 1.0, 30.0], {}),
        "Variogram": (lambda: o.Variogram, [[o.Structure("spherical", 1.0, 30.0)]],
                      {"nugget": 0.1, "rotation": (30.0, 0.0, 0.0), "ratios": (0.5, 0.5), "length_unit": "m"}),
        "Variogram.fit": (lambda: o.Variogram.fit, [exp()], {}),
        "Transiogram": (lambda: o.Transiogram, [[0.25, 0.75], 10.0], {}),
        "experimental_variogram": (lambda: o.experimental_variogram, [xy, values, 5.0, 30.0],
                                   {"azimuth": 45.0, "tolerance": 30.0, "bandwidth": 20.0, "holes": holes}),
        "experimental_variograms": (lambda: o.experimental_variograms, [xy, [values, values ** 2], 5.0, 30.0], {}),
        "variogram_map": (lambda: o.variogram_map, [xy, values, 5.0, 30.0],
                          {"steps": 8, "tolerance": 30.0, "model": "exponential", "estimator": "matheron"}),
        "variogram_volume": (lambda: o.variogram_volume, [xyz, field, 2.0, 30.0], {"directions": 20}),
        "dissemination": (lambda: o.dissemination,
                          [o.experimental_variogram(xy, values, 5.0, 30.0, estimator="madogram"), exp()], {}),
        "block_correlation": (lambda: o.block_correlation, [vario(), [10.0, 10.0, 5.0]], {"discretization": (4, 4, 2)}),
        "experimental_transiogram": (lambda: o.experimental_transiogram,
                                     [xy, (values > 1).astype(np.int64), 5.0, 30.0], {}),
        "Search": (lambda: o.Search, [10.0], {"max_samples": 8, "min_samples": 2, "sectors": 4, "max_per_sector": 2,
                                             "max_per_hole": 3, "rotation": (30.0, 0.0, 0.0), "ratios": (0.5, 0.5),
                                             "high_grade": o.HighGrade(3.0, 5.0)}),
        "HighGrade": (lambda: o.HighGrade, [1.0, 5.0], {}),
        "_Estimator": (lambda: o._Estimator, ["ordinary", o.Search(10.0), vario()], {}),
        "DualKriging": (lambda: o.DualKriging, [vario()], {"degree": 1}),
        "Cokriging": (lambda: o.Cokriging, [coreg2(), o.Search(30.0)], {"means": [0.0, 1.0]}),
        "DisjunctiveKriging": (lambda: o.DisjunctiveKriging, [hermite(), vario(), o.Search(30.0)], {"order": 6}),
        "LocalAnisotropy": (lambda: o.LocalAnisotropy, [xy[:4], [[30.0, 0.0, 0.0]] * 4, [[0.5, 0.5]] * 4],
                            {"scales": 2.0}),
        "LocalAnisotropy.from_points": (lambda: o.LocalAnisotropy.from_points, [xy], {"k": 5, "ratios": (0.5, 0.5)}),
        "LocalAnisotropy.from_grid": (lambda: o.LocalAnisotropy.from_grid,
                                      [o.BlockModel((0, 0, 0), (10, 10, 10), (3, 3, 1), attributes={"g": np.arange(9.0)}),
                                       "g"], {"window": 1}),
        "LocalAnisotropy.from_mesh": (lambda: o.LocalAnisotropy.from_mesh, [cube(), targets],
                                      {"major": "strike", "ratios": (1.0, 0.5)}),
        "LocalAnisotropy.at": (lambda: aniso_field().at, [targets], {}),
        "LocalAnisotropy.smooth": (lambda: aniso_field().smooth, [20.0], {}),
        "local_variogram_parameters": (lambda: o.local_variogram_parameters, [xy, values, targets],
                                       {"variogram": vario(), "window": 30.0, "lag": 5.0, "min_pairs": 10}),
        "change_of_support": (lambda: o.change_of_support, [hermite(), vario(), [10.0, 10.0]],
                              {"discretization": (3, 3, 1)}),
        "compare": (lambda: o.compare, [values, values + 0.5], {}),
        "hole_distance": (lambda: o.hole_distance, [targets, xy, holes, 2], {"search": o.Search(30.0)}),
        "neighborhood_stats": (lambda: o.neighborhood_stats, [targets, xy, values],
                               {"k": 3, "radius": 20.0, "variogram": vario(), "holes": holes}),
        "Coregionalization": (lambda: o.Coregionalization,
                              [[[1.0, 0.2], [0.2, 0.5]]],
                              {"structures": [("exponential", 30.0, [[2.0, 0.8], [0.8, 1.0]])]}),
        "Coregionalization.intrinsic": (lambda: o.Coregionalization.intrinsic, [vario(), [[1.0, 0.5], [0.5, 2.0]]],
                                        {}),
        "_Estimator.simple": (lambda: o._Estimator, ["simple", o.Search(10.0), vario()], {"mean": 0.5}),
        "_Estimator.block": (lambda: o._Estimator, ["block", o.Search(10.0), vario()],
                             {"size": (4.0, 4.0, 1.0), "discretization": (2, 2, 1)}),
        "_Estimator.universal": (lambda: o._Estimator, ["universal", o.Search(10.0), vario()], {"degree": 1}),
        "_Estimator.idw": (lambda: o._Estimator, ["inverse_distance", o.Search(10.0)], {"power": 2.0}),
        "_unit_defaults": (lambda: o._unit_defaults, [], {}),
        "_conversion": (lambda: o._conversion, ["m", "ft"], {}),
        "_same_crs": (lambda: o._same_crs, [("a", "EPSG:4326"), ("b", "EPSG:4326")], {}),
        "_quantity": (lambda: o._quantity, ["10 m"], {}),
        "set_units": (lambda: o.set_units, [], {"columns": {"au": "g/t"}, "length": "m"}),
        "_restore_unit_defaults": (lambda: o._restore_unit_defaults, [{"au": "g/t"}, "m"], {}),
        "Polylines": (lambda: o.Polylines, [[square, square / 2 + 2.5, square + 20]],
                      {"closed": [True, True, False], "features": [0, 0, 1], "attributes": {"g": [1.0, 2.0]},
                       "crs": "EPSG:32719", "length_unit": "m"}),
        "Polylines.from_table": (lambda: o.Polylines.from_table,
                                 [{"ID": ["a", "a", "b", "b", "a"], "X": [0.0, 1.0, 2.0, 3.0, 1.0],
                                   "Y": [0.0, 0.0, 1.0, 1.0, 1.0]}], {"closed": False}),
        "Polylines.contains": (lambda: lines().contains, [xy[:6]], {"feature": 0}),
        "Polylines.locate": (lambda: lines().locate, [xy[:6]], {}),
        "Polylines.distance": (lambda: lines().distance, [xy[:6]], {"feature": 1, "signed": True}),
        "Polylines.filter": (lambda: lines().filter, [np.array([True, False])], {}),
        "Polylines.with_column": (lambda: lines().with_column, ["c", np.arange(2.0)], {"unit": "m"}),
        "Polylines.to_length_unit": (lambda: o.Polylines([square], length_unit="m").to_length_unit, ["ft"], {}),
        "Polylines.getitem": (lambda: lines().__getitem__, ["g"], {}),
        "Mesh": (lambda: o.Mesh, [cube_v, cube_f], {"crs": "EPSG:32719", "length_unit": "m"}),
        "Mesh.section": (lambda: cube().section, [(0.0, 0.0, 0.0), (0.0, 0.0, 1.0)], {"offsets": [0.25, 0.5]}),
        "Mesh.validate": (lambda: cube().validate, [], {"tolerance": 0.1}),
        "Mesh.repair": (lambda: cube().repair, [], {"tolerance": 0.1}),
        "Mesh.merge": (lambda: cube().merge, [o.Mesh(cube_v + 0.5, cube_f)], {}),
        "Mesh.overlap": (lambda: cube().overlap, [o.Mesh(cube_v + 0.5, cube_f)], {}),
        "Mesh.subtract": (lambda: cube().subtract, [o.Mesh(cube_v + 0.5, cube_f)], {}),
        "Mesh.cut": (lambda: cube().cut, [(0.0, 0.0, 0.5), (0.0, 0.0, 1.0)], {}),
        "Mesh.with_face_column": (lambda: cube().with_face_column, ["rock", np.arange(12.0)], {}),
        "Mesh.getitem": (lambda: cube().with_vertex_column("v", np.arange(8.0)).__getitem__, ["v"], {}),
        "smooth_classes": (lambda: o.smooth_classes, [blocks(), ["a", "b", "a", "a", "b", "b"]],
                           {"window": (3, 1, 3), "iterations": 2, "domains": [0, 0, 0, 1, 1, 1]}),
        "remove_small_units": (lambda: o.remove_small_units, [blocks(), [1, 2, 1, 1, 2, 2]],
                               {"min_blocks": 2, "connectivity": 26}),
        "contact_distance": (lambda: o.contact_distance, [blocks(), np.array([0, 1, 0, 1, 1, 0])],
                             {"target": 1, "signed": True}),
        "buffer_domains": (lambda: o.buffer_domains, [blocks(), [0.5, 1.5, 0.5, 1.5, 1.5, 0.5]],
                           {"distance": 5.0, "label": "c"}),
        "block_shell": (lambda: o.block_shell, [blocks().with_column("g", np.arange(6.0))], {"column": "g"}),
        "grid_surface": (lambda: o.grid_surface,
                         [o.BlockModel((0, 0), (10, 10), (3, 2)).with_column("z", np.arange(6.0)), "z"], {}),
        "vertical_proportions": (lambda: o.vertical_proportions, [xyz[:40], np.array(["a", "b"] * 20)],
                                 {"size": 10.0, "weights": np.linspace(0.5, 1.5, 40)}),
        "combine_proportions": (lambda: o.combine_proportions,
                                [xyz[:5], {"elevation": np.array([5.0, 25.0]), "weight": np.array([1.0, 2.0]),
                                           "a": np.array([0.3, 0.6]), "b": np.array([0.7, 0.4])},
                                 np.array([[0.5, 0.5]] * 5)], {}),
        "Mesh.contains": (lambda: cube().contains, [xyz[:6]], {}),
        "Mesh.winding_number": (lambda: cube().winding_number, [xyz[:6]], {}),
        "Mesh.distance": (lambda: cube().distance, [xyz[:6]], {"signed": True}),
        "PolygonSelector": (lambda: o.PolygonSelector, [[xyz[:3], xyz[3:7]]], {"closed": True, "z_min": 0.0, "z_max": 50.0}),
        "PolygonSelector.contains": (lambda: o.PolygonSelector([xyz[:4]], closed=True).contains, [xyz[:6]], {}),
        "PolygonSelector.from_json": (lambda: o.PolygonSelector.from_json,
                                      [o.PolygonSelector([xyz[:4]], closed=True, z_max=9.0).to_json()], {}),
        "point_in_polygon": (lambda: o.point_in_polygon, [xyz[:6], xy[:5]], {}),
        "assign_domain": (lambda: o.assign_domain, [xyz[:6]], {"coords": xyz[6:20], "domains": ["a", "b"] * 7,
                                                              "method": "majority", "n": 3}),
        "polygon_distance": (lambda: o.polygon_distance, [xyz[:6], xy[:5]], {"signed": True}),
        "convex_hull": (lambda: o.convex_hull, [xyz[:50]], {}),
        "_outline": (lambda: o._outline, [xyz[:40]], {"max_edge": 20.0, "buffer": 2.0, "plane": (30.0, 10.0)}),
        "_tin": (lambda: o._tin, [xyz[:40]], {}),
        "_tin_residuals": (lambda: o._tin_residuals, [xyz[:40]], {}),
        "data_spacing": (lambda: o.data_spacing, [targets, xy, None],
                         {"composite_length": 2.0, "holes": holes, "n": [4, 5], "hull": False}),
        "Mesh.vertical_distance": (lambda: walls()[0].vertical_distance, [xyz[:6]], {}),
        "Unfold": (lambda: o.Unfold, list(walls()), {"mode": "footwall", "reference": "footwall", "extrapolate": True}),
        "Unfold.transform": (lambda: o.Unfold(*walls(), reference="hangingwall").transform,
                             [xyz[:6] * [1.0, 1.0, 0.5] + np.outer(xyz[:6, 0], [0.0, 0.0, 0.2])], {}),
        "Unfold.inverse": (lambda: o.Unfold(*walls(), reference="footwall").inverse, [xyz[:6] / 60], {}),
        "Unfold.fit": (lambda: o.Unfold(*walls()).fit, [xyz[:6]], {}),
        "Unfold.from_json": (lambda: o.Unfold.from_json, [o.Unfold(*walls(), reference="footwall").to_json()], {}),
        "BlockModel.subblock": (lambda: o.BlockModel([0, 0, 0], [10, 10, 10], [3, 3, 3]).subblock,
                                [[(cube(), "inside", "a"), (cube(), "below", "b")], (2, 2, 2)],
                                {"column": "zone", "fill": "w"}),
        "BlockModel.from_meshes": (lambda: o.BlockModel.from_meshes,
                                   [[0, 0, 0], [10, 10, 10], [3, 3, 3], [(cube(), "inside", "a")], 2],
                                   {"rotation": (10.0, 0.0, 0.0), "column": "zone", "fill": "w", "length_unit": "m"}),
        "Mesh.proportion": (lambda: cube().proportion, [xyz[:6]], {"size": (1.0, 1.0, 1.0), "discretization": (2, 2, 1)}),
        "LocalGrid": (lambda: o.LocalGrid, [],
                      {"scale": 2.0, "rotation": 30.0, "shift": (1.0, 2.0), "z_shift": 1.0, "crs": "EPSG:32719"}),
        "LocalGrid.fit": (lambda: o.LocalGrid.fit, [xy[:6], xy[:6] * 2 + 5], {"z": False, "crs": "EPSG:32719"}),
        "LocalGrid.apply": (lambda: grid().apply, [xy[:6]], {}),
        "LocalGrid.residuals": (lambda: grid().residuals, [xy[:6], xy[:6]], {}),
        "LocalGrid.from_json": (lambda: o.LocalGrid.from_json, [grid().to_json()], {}),
        "Categories": (lambda: o.Categories, [["a", "b"]],
                       {"colors": ["r", "g", "b"], "mapping": {"x": "a"}, "other": "o"}),
        "Categories.from_values": (lambda: o.Categories.from_values, [["a", "b", "a", None]],
                                   {"weights": [1.0, 0.1, 1.0, 1.0], "min_share": 0.1, "mapping": {"c": "a"},
                                    "other": "rest", "colors": ["r", "g"]}),
        "Categories.encode": (lambda: cats().encode, [["a", "x", "q"]], {}),
        "Categories.decode": (lambda: cats().decode, [np.array([0.0, 2.0, np.nan])], {}),
        "Categories.lump": (lambda: cats().lump, [["b"]], {"into": "a"}),
        "Categories.shares": (lambda: cats().shares, [np.array([0.0, 1.0, 1.0])], {"weights": [1.0, 2.0, 3.0]}),
        "Categories.from_json": (lambda: o.Categories.from_json, [cats().to_json()], {}),
        "cell_declustering": (lambda: o.cell_declustering, [xy, values],
                              {"cell_size": None, "sizes": [5.0, 10.0], "offsets": 4, "minimize": True}),
        "polygon_declustering": (lambda: o.polygon_declustering, [xy, values], {"nodes": 500}),
        "despike": (lambda: o.despike, [xy, np.round(values)], {"radii": [2.0, 8.0], "seed": 1}),
        "spatial_bootstrap": (lambda: o.spatial_bootstrap, [xy, values, vario()],
                              {"weights": np.linspace(1.0, 2.0, 30), "n": 5, "seed": 2, "quantiles": [0.1, 0.9],
                               "cutoffs": [1.0]}),
        "affine_correction": (lambda: o.affine_correction, [np.abs(values), 0.5],
                              {"weights": np.linspace(1.0, 2.0, 30)}),
        "indirect_lognormal_correction": (lambda: o.indirect_lognormal_correction, [np.abs(values), 0.5],
                                          {"weights": np.linspace(1.0, 2.0, 30)}),
        "upscale": (lambda: o.upscale, [xy, values, (10.0, 10.0, 5.0)], {"origin": (-1.0, 2.0, 0.0)}),
        "downscale": (lambda: o.downscale, [(5.0, 5.0, 5.0), (10.0, 10.0, 10.0), 2.5, (2, 3, 1)], {}),
        "normal_cdf": (lambda: o.normal_cdf, [np.array([-1.0, 0.0, 2.5])], {}),
        "normal_ppf": (lambda: o.normal_ppf, [np.array([0.01, 0.5, 0.9])], {}),
        "NormalScore": (lambda: o.NormalScore, [], {"tails": (-10.0, 20.0), "reference": None}),
        "NormalScore.fit_transform": (lambda: o.NormalScore().fit_transform, [values],
                                      {"weights": np.linspace(1.0, 2.0, 30), "censored": np.zeros(30, bool),
                                       "seed": 3}),
        "NormalScore.transform": (lambda: nscore().transform, [values[:6]], {}),
        "NormalScore.inverse_transform": (lambda: nscore().inverse_transform, [np.array([-2.0, 0.0, 1.5])], {}),
        "HermiteAnamorphosis": (lambda: o.HermiteAnamorphosis, [], {"degree": 12}),
        "HermiteAnamorphosis.fit": (lambda: o.HermiteAnamorphosis(degree=12).fit, [np.abs(values)],
                                    {"weights": np.linspace(1.0, 2.0, 30)}),
        "HermiteAnamorphosis.transform": (lambda: hermite().transform, [values[:6]], {}),
        "HermiteAnamorphosis.block": (lambda: hermite().block, [0.6], {}),
        "HermiteAnamorphosis.grade_tonnage": (lambda: hermite().grade_tonnage, [np.array([0.5, 1.0, 3.0])], {}),
        "BoxCox": (lambda: o.BoxCox, [], {"lambda_": 0.5}),
        "BoxCox.fit_transform": (lambda: o.BoxCox().fit_transform, [np.abs(values) + 0.5], {}),
        "BoxCox.inverse_transform": (lambda: o.BoxCox(lambda_=0.5).inverse_transform, [values[:6]], {}),
        "KernelDensity": (lambda: o.KernelDensity, [], {"bandwidth": 0.5, "lower": -10.0, "upper": 20.0,
                                                        "log": False}),
        "KernelDensity.fit": (lambda: o.KernelDensity().fit, [values], {"weights": np.linspace(1.0, 2.0, 30)}),
        "KernelDensity.pdf": (lambda: kde().pdf, [values[:6]], {}),
        "KernelDensity.quantile": (lambda: kde().quantile, [np.array([0.1, 0.5, 0.9])], {}),
        "KernelDensity.sample": (lambda: kde().sample, [5], {"seed": 2}),
        "GaussianMixture": (lambda: o.GaussianMixture, [], {"components": 2, "max_components": 3, "seed": 1}),
        "GaussianMixture.fit": (lambda: o.GaussianMixture(max_components=2).fit, [xy[:, :2]],
                                {"weights": np.linspace(1.0, 2.0, 30)}),
        "GaussianMixture.pdf": (lambda: mixture().pdf, [xy[:6, :2]], {}),
        "GaussianMixture.predict": (lambda: mixture().predict, [xy[:6, :2]], {}),
        "GaussianMixture.sample": (lambda: mixture().sample, [5], {"seed": 2}),
        "detrend": (lambda: o.detrend, [xy, values],
                    {"degree": 1, "bandwidth": [5.0, 20.0], "rotation": (30.0, 0.0, 0.0), "ratios": (0.5, 1.0),
                     "weights": np.linspace(1.0, 2.0, 30), "categorical": False, "scheme": None}),
        "Trend.predict": (lambda: o.detrend(xy, values, bandwidth=10.0)[0].predict, [xy[:6]], {}),
        "PCA": (lambda: o.PCA, [], {"standardize": True}),
        "PCA.fit_transform": (lambda: o.PCA().fit_transform, [rows], {"weights": np.linspace(1.0, 2.0, 30)}),
        "PCA.inverse_transform": (lambda: pca().inverse_transform, [rows[:6]], {}),
        "MAF": (lambda: o.MAF, [10.0], {"tolerance": 5.0}),
        "MAF.fit_transform": (lambda: o.MAF(10.0).fit_transform, [rows, xy], {}),
        "MAF.transform": (lambda: maf().transform, [rows[:6]], {}),
        "StepwiseConditional": (lambda: o.StepwiseConditional, [], {"classes": 3}),
        "StepwiseConditional.fit_transform": (lambda: o.StepwiseConditional(classes=3).fit_transform, [rows],
                                              {"weights": np.linspace(1.0, 2.0, 30)}),
        "StepwiseConditional.inverse_transform": (lambda: stepwise().inverse_transform, [rows[:6]], {}),
        "PPMT": (lambda: o.PPMT, [], {"iterations": 5, "candidates": 10, "seed": 1, "marginal": True}),
        "PPMT.fit_transform": (lambda: o.PPMT(iterations=5, candidates=10).fit_transform, [assays()],
                               {"columns": ["a", "b"], "weights": "w"}),
        "PPMT.inverse_transform": (lambda: ppmt().inverse_transform, [rows[:6]], {"columns": None}),
        "GaussianImputer": (lambda: o.GaussianImputer, [], {"components": 1, "seed": 1, "spatial": vario(),
                                                             "neighbors": 4}),
        "GaussianImputer.fit_transform": (lambda: o.GaussianImputer(spatial=vario(), neighbors=4).fit_transform,
                                          [gaps], {"coords": xy, "weights": np.linspace(1.0, 2.0, 30)}),
        "GaussianImputer.transform": (lambda: o.GaussianImputer().fit(gaps).transform, [gaps[:6]], {"coords": None}),
        "UniformConditioning": (lambda: o.UniformConditioning, [hermite(), 0.8], {"r_panel": 0.5}),
        "UniformConditioning.panel_recovery": (lambda: uc().panel_recovery, [1.0, np.array([0.5, 1.0])],
                                               {"estimate_variance": 0.1}),
        "UniformConditioning.grade_tonnage": (lambda: uc().grade_tonnage, [panels(), "g", [0.5, "1 g/t"]],
                                              {"estimate_variance": "v", "density": 2.5}),
        "UniformConditioning.localized_grades": (lambda: uc().localized_grades, [1.0, 4],
                                                 {"estimate_variance": 0.1}),
        "UniformConditioning.localize": (lambda: uc().localize,
                                         [o.BlockModel((0, 0, 0), (5, 5, 5), (6, 2, 2)).with_column(
                                             "r", np.arange(24.0)), "r", panels(), "g"],
                                         {"estimate_variance": "v", "name": "loc"}),
        "NormalScore.from_json": (lambda: o.NormalScore.from_json, [nscore().to_json()], {}),
        "HermiteAnamorphosis.from_json": (lambda: o.HermiteAnamorphosis.from_json, [hermite().to_json()], {}),
        "BoxCox.from_json": (lambda: o.BoxCox.from_json, [o.BoxCox(lambda_=0.5).to_json()], {}),
        "KernelDensity.from_json": (lambda: o.KernelDensity.from_json, [kde().to_json()], {}),
        "GaussianMixture.from_json": (lambda: o.GaussianMixture.from_json, [mixture().to_json()], {}),
        "Declustering.from_json": (lambda: o.Declustering.from_json,
                                   [o.cell_declustering(xy, values, cell_size=10.0).to_json()], {}),
        "PCA.from_json": (lambda: o.PCA.from_json, [pca().to_json()], {}),
        "MAF.from_json": (lambda: o.MAF.from_json, [maf().to_json()], {}),
        "StepwiseConditional.from_json": (lambda: o.StepwiseConditional.from_json, [stepwise().to_json()], {}),
        "PPMT.from_json": (lambda: o.PPMT.from_json, [ppmt().to_json()], {}),
        "GaussianImputer.from_json": (lambda: o.GaussianImputer.from_json,
                                      [o.GaussianImputer().fit(gaps).to_json()], {}),
        "Trend.from_json": (lambda: o.Trend.from_json, [o.detrend(xy, values, bandwidth=10.0)[0].to_json()], {}),
        "UniformConditioning.from_json": (lambda: o.UniformConditioning.from_json, [uc().to_json()], {}),
        "_realization_variograms": (lambda: o._realization_variograms,
                                    [xy, np.vstack([values, values[::-1]]), 5.0, 30.0], {}),
        # methods
        "Table.__arrow_c_stream__": (lambda: table().__arrow_c_stream__, [table().__arrow_c_schema__()], {}),
        "Table.__arrow_c_array__": (lambda: table().__arrow_c_array__, [table().__arrow_c_schema__()], {}),
        "PointSet.__arrow_c_stream__": (lambda: points().__arrow_c_stream__, [None], {}),
        "BlockModel.__arrow_c_stream__": (lambda: blocks().__arrow_c_stream__, [None], {}),
        "Search._vary": (lambda: o.Search(10.0)._vary, [2.0, 8, 1], {}),
        "_Estimator._set_units": (lambda: fitted()._set_units, ["g/t", None, "m"], {}),
        "_Estimator._state": (lambda: fitted()._state, [], {}),
        "_Estimator._from_state": (lambda: o._Estimator._from_state, list(fitted()._state()), {}),
        "_Estimator.to_parquet": (lambda: fitted().to_parquet, ["est.parquet", "_Estimator"], {}),
        "_Estimator.from_parquet": (lambda: (fitted().to_parquet("est_in.parquet", "m"), o._Estimator.from_parquet)[1],
                                    ["est_in.parquet", "m"], {}),
        "SNESIM": (lambda: o.SNESIM, [mps_image(), "f"], {"template_size": 6, "n_levels": 1, "servo": 0.2,
                                                            "target_proportions": [0.5, 0.5]}),
        "SNESIM.fit": (lambda: snesim().fit, [xy[:6], np.arange(6.0) % 2], {}),
        "SNESIM.simulate": (lambda: snesim().simulate, [mps_targets()],
                            {"n": 3, "seed": 1, "keep": [0], "soft": np.full((36, 2), 0.5)}),
        "SNESIM._state": (lambda: snesim().fit(xy[:6], np.arange(6.0) % 2)._state, [], {}),
        "SNESIM._from_state": (lambda: o.SNESIM._from_state, list(snesim().fit(xy[:6], np.arange(6.0) % 2)._state()), {}),
        "SNESIM.to_parquet": (lambda: snesim().to_parquet, ["snesim.parquet"], {}),
        "SNESIM.from_parquet": (lambda: (snesim().to_parquet("snesim_in.parquet"), o.SNESIM.from_parquet)[1],
                                ["snesim_in.parquet"], {}),
        "ImageQuilting": (lambda: o.ImageQuilting, [mps_image(), "f"], {"patch_size": 4, "overlap": (1, 1, 0),
                                                                         "secondary": "v"}),
        "ImageQuilting.fit": (lambda: quilting().fit, [xy[:6], np.arange(6.0) % 2], {}),
        "ImageQuilting.simulate": (lambda: quilting().simulate, [mps_targets()],
                                   {"n": 3, "seed": 1, "keep": [0], "soft": np.full((36, 2), 0.5)}),
        "ImageQuilting._state": (lambda: quilting().fit(xy[:6], np.arange(6.0) % 2)._state, [], {}),
        "ImageQuilting._from_state": (lambda: o.ImageQuilting._from_state, list(quilting()._state()), {}),
        "ImageQuilting.to_parquet": (lambda: quilting().to_parquet, ["quilting.parquet"], {}),
        "ImageQuilting.from_parquet": (
            lambda: (quilting().to_parquet("quilting_in.parquet"), o.ImageQuilting.from_parquet)[1],
            ["quilting_in.parquet"], {}),
        "ImplicitModel": (lambda: o.ImplicitModel, ["rbf"],
                          {"kernel": "triharmonic", "smoothing": 0.1, "rotation": (10.0, 0.0, 0.0),
                           "ratios": (0.5, 0.5), "patch": 10}),
        "ImplicitModel.fit": (lambda: o.ImplicitModel(kernel="triharmonic").fit, [xyz[:60], field[:60]],
                              {"boundaries": xyz[:3] + 0.5, "planes": [[5.0, 5.0, 5.0, 30.0, 40.0]],
                               "lineations": [[8.0, 5.0, 2.0, 20.0, 100.0]], "cutoff": 0.5}),
        "ImplicitModel.predict": (lambda: o.ImplicitModel().fit(xyz[:60], field[:60]).predict, [targets], {"gradient": True}),
        "ImplicitModel.isosurface": (lambda: o.ImplicitModel().fit(xyz[:60], field[:60]).isosurface, [blocks()],
                                     {"isovalue": 0.5, "closed": True}),
        "ImplicitModel._state": (lambda: o.ImplicitModel().fit(xyz[:60], field[:60])._state, [], {}),
        "ImplicitModel._from_state": (lambda: o.ImplicitModel._from_state,
                                      list(o.ImplicitModel().fit(xyz[:60], field[:60])._state()), {}),
        "ImplicitModel.to_parquet": (lambda: o.ImplicitModel().fit(xyz[:60], field[:60]).to_parquet, ["implicit.parquet"], {}),
        "ImplicitModel.from_parquet": (
            lambda: (o.ImplicitModel().fit(xyz[:60], field[:60]).to_parquet("implicit_in.parquet"), o.ImplicitModel.from_parquet)[1],
            ["implicit_in.parquet"], {}),
        "SGS": (lambda: o.SGS, [vario(), [o.Search(20.0), o.Search(1e9)]], {"classes": 4}),
        "SGS.fit": (lambda: o.SGS(vario(), o.Search(1e9)).fit, [xy, values],
                    {"weights": np.linspace(1.0, 2.0, 30), "holes": holes, "trend": values, "domains": holes % 2,
                     "secondary": values ** 2, "correlation": 0.5}),
        "SGS.passes": (lambda: o.SGS(vario(), [o.Search(5.0, min_samples=2), o.Search(1e9)]).fit(xy, values).passes,
                       [targets], {"anisotropy": o.LocalAnisotropy(xy[:4], [[30.0, 0.0, 0.0]] * 4, [[0.5, 0.5]] * 4)}),
        "SGS.simulate": (lambda: o.SGS(vario(), o.Search(1e9)).fit(xy, values, trend=values).simulate,
                         [o.BlockModel((0, 0, -1), (10, 10, 2), (5, 5, 1))],
                         {"n": 3, "seed": 1, "cutoffs": [0.5], "quantiles": [0.5], "tolerances": [0.1], "keep": [0],
                          "trend": np.linspace(-1.0, 3.0, 25), "batch": 2, "groups": np.arange(25) % 3,
                          "grade_tonnage_cutoffs": [0.5, 1.0], "density": 2.7}),
        "SGS._state": (lambda: o.SGS(vario(), o.Search(1e9)).fit(xy, values)._state, [], {}),
        "SGS._from_state": (lambda: o.SGS._from_state,
                            list(o.SGS(vario(), o.Search(1e9)).fit(xy, values, domains=holes % 2)._state()), {}),
        "SGS.to_parquet": (lambda: o.SGS(vario(), o.Search(1e9)).fit(xy, values).to_parquet, ["sgs.parquet"], {}),
        "SGS.from_parquet": (
            lambda: (o.SGS(vario(), o.Search(1e9)).fit(xy, values).to_parquet("sgs_in.parquet"), o.SGS.from_parquet)[1],
            ["sgs_in.parquet"], {}),
        "SIS": (lambda: o.SIS, [[vario(), vario()], o.Search(40.0, max_samples=8)], {}),
        "SIS.fit": (lambda: o.SIS([vario(), vario()], o.Search(40.0)).fit, [xy, holes % 2],
                    {"holes": holes, "proportions": np.ones((30, 2))}),
        "SIS.simulate": (lambda: o.SIS([vario(), vario()], o.Search(40.0)).fit(xy, holes % 2).simulate, [targets],
                         {"n": 3, "seed": 1, "keep": [0, 2], "blocks": o.BlockModel((0, 0, -5), (50, 50, 10), (1, 1, 1))}),
        "SIS._state": (lambda: o.SIS([vario(), vario()], o.Search(40.0)).fit(xy, holes % 2)._state, [], {}),
        "SIS._from_state": (lambda: o.SIS._from_state,
                            list(o.SIS([vario(), vario()], o.Search(40.0)).fit(xy, holes % 2, holes=holes)._state()), {}),
        "SIS.to_parquet": (lambda: o.SIS([vario()], o.Search(40.0)).fit(xy, holes * 0).to_parquet, ["sis.parquet"], {}),
        "SIS.from_parquet": (
            lambda: (o.SIS([vario()], o.Search(40.0)).fit(xy, holes * 0).to_parquet("sis_in.parquet"), o.SIS.from_parquet)[1],
            ["sis_in.parquet"], {}),
        "Plurigaussian": (lambda: o.Plurigaussian, [[vario(), vario()]],
                          {"proportions": [0.2, 0.3, 0.5], "rule": (0, [0, (1, [1, 2])])}),
        # Each call refines the ranges it starts from, so repeated calls on one simulator move on: every
        # call here gets a fresh one.
        "Plurigaussian.fit_variograms": (
            lambda: lambda *a, **k: o.Plurigaussian(vario(), proportions=[0.5, 0.5]).fit_variograms(*a, **k),
            [[exp(), exp()]], {}),
        "Plurigaussian.indicator_variograms": (lambda: o.Plurigaussian(vario(), proportions=[0.5, 0.5]).indicator_variograms,
                                               [[0.0, 5.0, 10.0]], {}),
        "Plurigaussian.fit": (lambda: o.Plurigaussian(vario(), proportions=[1, 1]).fit, [xy, holes % 2],
                              {"holes": holes, "proportions": np.ones((30, 2))}),
        "Plurigaussian.simulate": (lambda: o.Plurigaussian(vario(), proportions=[1, 1]).fit(xy, holes % 2).simulate,
                                   [targets], {"n": 2, "seed": 1, "keep": True, "blocks": o.BlockModel((0, 0, -5), (50, 50, 10), (1, 1, 1))}),
        "Plurigaussian._state": (lambda: o.Plurigaussian(vario(), proportions=[1, 1]).fit(xy, holes % 2)._state, [], {}),
        "Plurigaussian._from_state": (lambda: o.Plurigaussian._from_state,
                                      list(o.Plurigaussian(vario(), proportions=[1, 1]).fit(xy, holes % 2)._state()), {}),
        "Plurigaussian.to_parquet": (lambda: o.Plurigaussian(vario(), proportions=[1, 1]).fit(xy, holes % 2).to_parquet,
                                     ["pgs.parquet"], {}),
        "Plurigaussian.from_parquet": (
            lambda: (o.Plurigaussian(vario(), proportions=[1, 1]).fit(xy, holes % 2).to_parquet("pgs_in.parquet"),
                     o.Plurigaussian.from_parquet)[1],
            ["pgs_in.parquet"], {}),
        "SimulationSummary.grade_tonnage": (lambda: _summaries()[0].grade_tonnage, [], {"probabilities": [0.1, 0.9]}),
        "SimulationSummary.relative_error": (lambda: _summaries()[0].relative_error, [],
                                             {"confidence": 0.9, "center": "median"}),
        "SimulationSummary.validate": (lambda: _summaries()[0].validate, [[1.0, 2.0]],
                                       {"data": None, "confidence": 0.9, "cutoff": "0.5 g/t", "probability": 0.5}),
        "SimulationSummary._state": (lambda: _summaries()[0]._state, [], {}),
        "SimulationSummary._from_state": (lambda: o.SimulationSummary._from_state, list(_summary_states()[0]), {}),
        "SimulationSummary.to_parquet": (lambda: _summaries()[0].to_parquet, ["summary.parquet"], {}),
        "SimulationSummary.from_parquet": (
            lambda: (_summaries()[0].to_parquet("summary_in.parquet"), o.SimulationSummary.from_parquet)[1],
            ["summary_in.parquet"], {}),
        "_summary_rows": (lambda: o._summary_rows, [xy, np.zeros((2, 30))],
                          {"blocks": None, "window": None, "groups": ["a", "b", 1] * 10}),
        "_summary_rows.window": (lambda: o._summary_rows, [xy, np.zeros((2, 30))],
                                 {"blocks": o.BlockModel((-1000, -1000, -1000), (3000, 3000, 3000), (1, 1, 1)),
                                  "window": [100.0, 100.0, 0.0]}),
        "CategoricalSummary._state": (lambda: _summaries()[1]._state, [], {}),
        "CategoricalSummary._from_state": (lambda: o.CategoricalSummary._from_state, list(_summary_states()[1]), {}),
        "CategoricalSummary.to_parquet": (lambda: _summaries()[1].to_parquet, ["categorical.parquet"], {}),
        "CategoricalSummary.from_parquet": (
            lambda: (_summaries()[1].to_parquet("categorical_in.parquet"), o.CategoricalSummary.from_parquet)[1],
            ["categorical_in.parquet"], {}),
        "DualKriging._state": (lambda: o.DualKriging(vario()).fit(xy, values)._state, [], {}),
        "DualKriging._from_state": (lambda: o.DualKriging._from_state,
                                    list(o.DualKriging(vario()).fit(xy, values)._state()), {}),
        "DualKriging.to_parquet": (lambda: o.DualKriging(vario()).fit(xy, values).to_parquet, ["dual.parquet"], {}),
        "DualKriging.from_parquet": (
            lambda: (o.DualKriging(vario()).fit(xy, values).to_parquet("dual_in.parquet"), o.DualKriging.from_parquet)[1],
            ["dual_in.parquet"], {}),
        "Coregionalization.cross_covariance": (
            lambda: o.Coregionalization.intrinsic(vario(), [[1.0, 0.5], [0.5, 2.0]]).cross_covariance,
            [0, 1, xy[:3], targets], {}),
        "BlockModel.getitem": (lambda: blocks().with_column("c", np.arange(6.0)).__getitem__, ["c"], {}),
        "VariogramSet.getitem": (lambda: o.experimental_variograms(xy, [values, values ** 2], 5.0, 30.0).__getitem__,
                                 [(0, 1)], {}),
        "HighGrade.eq": (lambda: o.HighGrade(1.0, 5.0).__eq__, [o.HighGrade(1.0, 5.0)], {}),
        "Table.column": (lambda: table().column, ["a"], {}),
        "Table.getitem": (lambda: table().__getitem__, ["a"], {}),
        "Table.with_column": (lambda: table().with_column, ["c", np.array([7.0, 8.0, 9.0])], {"unit": "g/t"}),
        "Table.with_columns": (lambda: table().with_columns, [{"c": [7.0, 8.0, 9.0]}], {}),
        "Table.with_units": (lambda: table().with_units, [{"a": "g/t"}], {}),
        "Table.convert_units": (lambda: table().with_units({"a": "g/t"}).convert_units, ["a"], {"to": "ppm"}),
        "Table.filter": (lambda: table().filter, [np.array([True, False, True])], {}),
        "PointSet.filter": (lambda: points().filter, [np.array([True, False] * 3)], {}),
        "PointSet.with_column": (lambda: points().with_column, ["c", np.arange(6.0)], {}),
        "PointSet.to_length_unit": (lambda: o.PointSet(xy[:6], length_unit="m").to_length_unit, ["ft"], {}),
        "PointSet.getitem": (lambda: points().__getitem__, ["au"], {}),
        "BlockModel.row_at": (lambda: blocks().row_at, [np.array([[1.0, 1.0, 1.0], [15.0, 5.0, 25.0]])], {}),
        "BlockModel.discretize": (lambda: blocks().discretize, [2], {}),
        "BlockModel.filter": (lambda: blocks().filter, [np.array([True, False] * 3)], {}),
        "BlockModel.with_column": (lambda: blocks().with_column, ["c", np.arange(6.0)], {}),
        "BlockModel.regularize": (lambda: blocks().with_column("g", np.arange(6.0)).regularize,
                                  [o.BlockModel((0, 0, 0), (20, 10, 10), (1, 1, 3))], {"min_fraction": 0.5}),
        "Variogram.gamma": (lambda: vario().gamma, [np.array([0.0, 5.0, 50.0])], {}),
        "Variogram.covariance": (lambda: vario().covariance, [np.array([0.0, 5.0, 50.0])], {}),
        "Variogram.gamma_between": (lambda: vario().gamma_between, [xy[:3], targets], {}),
        "Variogram.with_anisotropy": (lambda: vario().with_anisotropy, [(30.0, 0.0, 0.0), (0.5, 0.5)], {}),
        "Variogram.standardized": (lambda: vario().standardized, [], {"sill": 2.0}),
        "ExperimentalVariogram.fit": (lambda: exp().fit, ["spherical"],
                                      {"weighting": "count", "nugget": (0.0, 0.5), "sills": [(0.1, 5.0)],
                                       "ranges": [(1.0, 40.0)]}),
        "ExperimentalVariogram.nugget": (lambda: exp().nugget, [], {"lags": 3}),
        "Transiogram.matrix": (lambda: o.Transiogram([0.25, 0.75], 10.0).matrix, [5.0], {}),
        "Search.passes": (lambda: o.Search.passes, [o.Search(10.0), (1, 2)], {}),
        "Search.from_json": (lambda: o.Search.from_json, [o.Search(10.0).to_json()], {}),
        "Variogram.from_json": (lambda: o.Variogram.from_json, [vario().to_json()], {}),
        "_Estimator.fit": (lambda: o._Estimator("ordinary", o.Search(1e9, max_samples=30), vario()).fit,
                           [xy, values], {"holes": holes, "domains": np.where(xy[:, 0] < 25, "a", "b")}),
        "_Estimator.predict": (lambda: fitted().predict, [targets], {"return_variance": True}),
        "_Estimator.predict_block": (lambda: fitted("block", size=(4, 4, 1)).predict, [targets], {}),
        "_Estimator.predict_idw": (lambda: fitted("inverse_distance", power=2.0).predict, [targets], {}),
        "_Estimator.predict_domains": (
            lambda: o._Estimator("ordinary", o.Search(1e9, max_samples=30), vario())
            .fit(xy, values, domains=np.where(xy[:, 0] < 25, "a", "b")).predict,
            [targets], {"domains": ["a", "b", "a"]}),
        "_Estimator.cross_validate": (lambda: fitted().cross_validate, [], {"folds": 3}),
        "_Estimator.with_search": (lambda: fitted().with_search, [o.Search(20.0)], {}),
        "DualKriging.fit": (lambda: o.DualKriging(vario(), degree=1).fit, [xy, values], {}),
        "DualKriging.predict": (lambda: o.DualKriging(vario()).fit(xy, values).predict, [targets], {}),
        "Cokriging.fit": (lambda: o.Cokriging(coreg2(), o.Search(30.0)).fit, [xy, values, holes % 2],
                          {"holes": holes}),
        "Cokriging.predict": (lambda: cokriging().predict, [targets],
                              {"variable": 1, "return_variance": True, "anisotropy": aniso_field(),
                               "collocated": {0: [1.0, 2.0, 3.0]}}),
        "DisjunctiveKriging.fit": (lambda: o.DisjunctiveKriging(hermite(), vario(), o.Search(30.0)).fit,
                                   [xy, np.abs(values)], {}),
        "DisjunctiveKriging.predict": (lambda: disjunctive().predict, [targets], {}),
        "DisjunctiveKriging.predict_tonnage": (lambda: disjunctive().predict_tonnage, [targets, 1.0], {}),
        "_Estimator._declustering": (lambda: o._Estimator("ordinary", o.Search(30.0), vario())._declustering,
                                     [xy, values, targets], {}),
        "MultipleIndicatorKriging": (lambda: o.MultipleIndicatorKriging, [vario(), o.Search(1e9), [0.0, 1.0]],
                                     {"simple": True, "tails": (-10.0, 10.0), "interpolation": "linear",
                                      "upper_tail": ("power", 2.0)}),
        "MultipleIndicatorKriging.fit": (lambda: o.MultipleIndicatorKriging(vario(), o.Search(1e9), [0.0]).fit,
                                         [xy, values], {"weights": np.ones(len(values)), "holes": holes}),
        "MultipleIndicatorKriging.predict": (
            lambda: _fitted_mik(o.MultipleIndicatorKriging(vario(), o.Search(1e9), [0.0, 1.0]), xy, values).predict,
            [targets], {"cutoffs": [-5.0], "quantiles": [0.5], "diagnostics": True}),
        "MultipleIndicatorKriging.cross_validate": (
            lambda: _fitted_mik(o.MultipleIndicatorKriging(vario(), o.Search(1e9), [0.0]), xy, values).cross_validate,
            [], {"folds": 3}),
        "MultipleIndicatorKriging.localize": (
            lambda: _fitted_mik(o.MultipleIndicatorKriging(vario(), o.Search(1e9), [0.0]), xy, values).localize,
            [o.BlockModel((0, 0, -5), (5, 5, 10), (10, 10, 1)).with_column("r", np.arange(100.0)), "r",
             o.BlockModel((0, 0, -5), (25, 25, 10), (2, 2, 1))], {"variance_factor": 0.5, "name": "g"}),
        "CategoricalIndicatorKriging": (lambda: o.CategoricalIndicatorKriging, [[vario(), vario()], o.Search(1e9)],
                                        {"simple": False, "scheme": o.Categories(["a", "b"])}),
        "CategoricalIndicatorKriging.fit": (lambda: o.CategoricalIndicatorKriging(vario(), o.Search(1e9)).fit,
                                            [xy, (values > 0).astype(float)],
                                            {"weights": np.ones(len(values)), "holes": holes}),
        "CategoricalIndicatorKriging.predict": (
            lambda: o.CategoricalIndicatorKriging(vario(), o.Search(1e9)).fit(xy, (values > 0) * 1.0).predict,
            [targets], {"diagnostics": True}),
        "CategoricalIndicatorKriging.cross_validate": (
            lambda: o.CategoricalIndicatorKriging(vario(), o.Search(1e9)).fit(xy, (values > 0) * 1.0).cross_validate,
            [], {"folds": 3}),
        "MultigaussianKriging": (lambda: o.MultigaussianKriging, [vario(), o.Search(1e9)], {"tails": (-10.0, 10.0)}),
        "MultigaussianKriging.fit": (lambda: o.MultigaussianKriging(vario(), o.Search(1e9)).fit, [xy, values],
                                     {"weights": np.ones(len(values)), "holes": holes, "despike": True}),
        "MultigaussianKriging.predict": (
            lambda: o.MultigaussianKriging(vario(), o.Search(1e9)).fit(xy, values).predict,
            [targets], {"cutoffs": [0.5], "quantiles": [0.5], "diagnostics": True}),
        "MultigaussianKriging.cross_validate": (
            lambda: o.MultigaussianKriging(vario(), o.Search(1e9)).fit(xy, values).cross_validate, [], {"folds": 3}),
        **_state_calls("Cokriging", cokriging),
        **_state_calls("DisjunctiveKriging", disjunctive),
        **_state_calls("LocalAnisotropy", aniso_field),
        **_state_calls("MultipleIndicatorKriging", lambda: _fitted_mik(
            o.MultipleIndicatorKriging(vario(), o.Search(1e9), [0.0]), xy, values)),
        **_state_calls("MultigaussianKriging", lambda: o.MultigaussianKriging(vario(), o.Search(1e9)).fit(xy, values)),
        **_state_calls("CategoricalIndicatorKriging",
                       lambda: o.CategoricalIndicatorKriging(vario(), o.Search(1e9)).fit(xy, (values > 0) * 1.0)),
        **_state_calls("IndicatorSummary", lambda: _fitted_mik(
            o.MultipleIndicatorKriging(vario(), o.Search(1e9), [0.0]), xy, values).predict(targets, cutoffs=[-5.0])),
        **_state_calls("CategoricalIndicatorSummary", lambda: o.CategoricalIndicatorKriging(
            vario(), o.Search(1e9)).fit(xy, (values > 0) * 1.0).predict(targets)),
        "Drillholes": (lambda: o.Drillholes, list(_drillhole_tables()),
                       {"method": "balanced_tangential", "length_unit": "m"}),
        "Drillholes.at": (lambda: drill().at, [["A", "B"], np.array([5.0, 7.5])], {}),
        "Drillholes.composite": (lambda: drill().composite, [2.0, ["AU"]],
                                 {"domain": "ROCK", "residual": "merge", "min_fraction": 0.4, "categories": ["ROCK"]}),
        "Drillholes.runs": (lambda: drill().runs, ["AU"],
                            {"cutoff": 1.0, "min_length": 1.0, "max_dilution": 2.0, "edge": 0.5}),
        "Drillholes.mesh_intervals": (lambda: drill().mesh_intervals,
                                      [o.Mesh(cube_v * 40 + [-20, -20, 60], cube_f)], {"step": 0.5, "tolerance": 0.01}),
        "planned_drillholes": (lambda: o.planned_drillholes, [np.array([[0.0, 0, 0], [10, 10, -50]]), 5.0],
                               {"rotation": 30.0, "azimuth": 45.0, "dip": 60.0, "offset": (1.0, 2.0),
                                "topography": o.Mesh(cube_v * 40 + [-20, -20, 0], cube_f)}),
        "snap_to_surface": (lambda: o.snap_to_surface,
                            [drill(), o.BlockModel((-15, -15), (20, 20), (4, 4)).with_column("z", np.arange(16.0))],
                            {"column": "z"}),
        "merge_intervals": (lambda: o.merge_intervals, [_drillhole_tables()[2], _drillhole_tables()[2]],
                            {"hole": "HOLE_ID", "from_": "FROM", "to": "TO"}),
        "check_drillholes": (lambda: o.check_drillholes, list(_drillhole_tables()),
                             {"nodata": [-99.0], "max_deviation": 10.0, "tolerance": 0.01, "grades": ["ROCK"]}),
        "fix_drillholes": (lambda: o.fix_drillholes,
                           [o.check_drillholes(*_drillhole_tables())[0],
                            dict(zip(("collar", "survey", "intervals"), _drillhole_tables()))],
                           {"dip_sign": "negate", "text_values": "half", "overlaps": "keep"}),
        "closure": (lambda: o.closure, [comp], {"total": 100.0}),
        "clr": (lambda: o.clr, [comp], {}),
        "clr_inverse": (lambda: o.clr_inverse, [comp - 1.0], {}),
        "alr": (lambda: o.alr, [comp], {"reference": 1}),
        "alr_inverse": (lambda: o.alr_inverse, [comp[:, :2] - 1.0], {"reference": 0}),
        "ilr": (lambda: o.ilr, [comp], {"basis": pivot}),
        "ilr_inverse": (lambda: o.ilr_inverse, [comp[:, :2] - 1.0], {"basis": pivot}),
        "aitchison_distance": (lambda: o.aitchison_distance, [comp, comp[::-1]], {}),
        "partition_basis": (lambda: o.partition_basis, [[[1, 1, -1], [1, -1, 0]]], {}),
        "perturbation": (lambda: o.perturbation, [comp, comp[::-1]], {}),
        "powering": (lambda: o.powering, [comp, 0.5], {}),
        "aitchison_inner_product": (lambda: o.aitchison_inner_product, [comp, comp[::-1]], {}),
        "aitchison_norm": (lambda: o.aitchison_norm, [comp], {}),
        "composition_center": (lambda: o.composition_center, [comp], {"weights": np.arange(1.0, 9.0)}),
        "variation_matrix": (lambda: o.variation_matrix, [comp], {"weights": np.arange(1.0, 9.0)}),
        "total_variance": (lambda: o.total_variance, [comp], {"weights": np.arange(1.0, 9.0)}),
        "describe": (lambda: o.describe, [values], {"weights": np.abs(values), "quantiles": [0.1, 0.975]}),
        "grade_tonnage": (lambda: o.grade_tonnage, [values, [-np.inf, 0.5, 2.0]],
                          {"weights": np.abs(values) + 1, "density": 2.7,
                           "categories": np.array(["ox", "fr", "tr"])[holes % 3]}),
        "describe_by": (lambda: o.describe_by, [values, np.array(["ox", "fr", "tr"])[holes % 3]], {"weights": 2.0, "quantiles": [0.5]}),
        "replace_below_detection": (lambda: o.replace_below_detection, [np.where(comp > 45, 0.0, comp)],
                                    {"detection_limit": [2.0, 2.0, 0.5], "fraction": 0.5}),
        "capping": (lambda: o.capping, [values], {"weights": np.abs(values) + 1, "caps": [1.0, 3.0]}),
        "capping_report": (lambda: o.capping_report, [values, {"ox": 2.0, "tr": 1.5}],
                           {"domains": np.array(["ox", "fr", "tr"])[holes % 3], "weights": 2.0}),
        "Capping": (lambda: o.Capping, [], {"cap": {"ox": "2 g/t", 1: 3.0}}),
        "Capping.fit_transform": (lambda: o.Capping(quantile=0.9).fit_transform, [values],
                                  {"domains": holes % 3, "weights": np.abs(values) + 1}),
        "Capping.transform": (lambda: o.Capping(cv=0.5).fit(values, domains=holes % 3).transform, [values],
                              {"domains": holes % 4}),
        "Capping.from_json": (lambda: o.Capping.from_json,
                              [o.Capping(metal_removed=0.1).fit(values, domains=holes % 3).to_json()], {}),
        "domain_change": (lambda: o.domain_change, [holes % 3, holes % 2],
                          {"weights": 2.0, "density": np.abs(values) + 1, "grades": values,
                           "scheme": o.Categories(["0", "1", "2"])}),
        "compare_models": (lambda: o.compare_models, [blocks(), {"a": np.arange(6.0), "b": np.arange(6.0)[::-1]},
                                                      [0.0, 2.0]],
                           {"categories": ["x", "x", "y", "y", "z", "z"], "reference": "b", "density": 2.0}),
        "validate_model": (lambda: o.validate_model, [blocks(), np.arange(6.0), {"au": values, "d": holes % 2}, "au"],
                           {"weights": 1.0, "domain_column": ([0, 0, 1, 1, 0, 1], "d"), "density": 2.5,
                            "reference": np.arange(6.0) * 2}),
        "pairs": (lambda: o.pairs, [xy, xy[::-1] + 0.5, 5.0],
                  {"values": (values, values[::-1]), "unique": False, "holes": (holes, holes[::-1])}),
        "paired_bias": (lambda: o.paired_bias, [{"distance": np.abs(values), "value_a": values, "value_b": values[::-1]}, 4], {}),
        "duplicates": (lambda: o.duplicates, [o.PointSet(np.round(xy / 10) * 10, {"au": values})],
                       {"tolerance": 0.5, "merge": "mean", "weights": np.abs(values) + 1}),
        "swath": (lambda: o.swath, [xy, values, 10.0], {"azimuth": 30.0, "weights": np.abs(values) + 1, "density": 2.7}),
        "contact": (lambda: o.contact, [xy, values],
                    {"domains": np.where(xy[:, 0] < 25, "a", "b"), "holes": holes % 2, "inside": "a", "outside": "b",
                     "max_distance": 30.0, "bin": 5.0}),
        "h_scatter": (lambda: o.h_scatter, [xy, values, 10.0, 2.0],
                      {"azimuth": 45.0, "dip": 0.0, "angle_tolerance": 30.0, "other": values * 2}),
        "correlation": (lambda: o.correlation, [np.c_[xy[:, :2], values]], {"weights": np.abs(values), "method": "spearman"}),
        "domains": (lambda: o.domains, [o.PointSet(xy, {"au": values, "cu": values ** 2}), ["au", "cu"], 3],
                    {"method": "dual", "neighbors": 4, "realizations": 5, "seed": 1}),
        "uncertainty_curve": (lambda: o.uncertainty_curve, [np.abs(values) * 10 + 1, np.abs(values)],
                              {"bins": 3, "quantiles": [0.5, 0.9], "threshold": 0.5, "min_count": 1}),
        "soft_boundary": (lambda: o.soft_boundary, [xy, values],
                          {"domains": holes % 3, "target": 1, "buffer": 5.0, "weights": np.abs(values),
                           "quantiles": [0.5]}),
        "transition_matrix": (lambda: o.transition_matrix, [np.tile(np.arange(3.0), 10), np.array(["a", "b"])[holes % 2],
                                                            holes], {"lag": 1.0, "tolerance": 0.5}),
        "required_spacing": (lambda: o.required_spacing, [{"spacing": [10.0, 20.0, 30.0], "P90": [0.1, 0.2, 0.3]}],
                             {"column": "P90", "threshold": 0.25}),
        "TurningBands": (lambda: o.TurningBands, [vario()],
                         {"bands": 20, "step": 1.0, "search": o.Search(60.0, max_samples=8), "classes": 3}),
        "TurningBands.fit": (lambda: o.TurningBands(vario(), bands=20).fit, [xy, values],
                             {"weights": np.abs(values) + 1, "holes": holes, "domains": holes % 2}),
        "MultivariateSimulation": (lambda: o.MultivariateSimulation,
                                   [o.PCA(), [o.SGS(vario(), o.Search(1e9)), o.TurningBands(vario(), bands=20)]], {}),
        "MultivariateSimulation.fit": (
            lambda: o.MultivariateSimulation(o.PCA(), [o.SGS(vario(), o.Search(1e9)), o.TurningBands(vario(), bands=20)]).fit,
            [xy, np.column_stack([values, xy[:, 1]])], {"weights": np.abs(values) + 1, "holes": holes, "impute": True}),
        "MultivariateSimulation.simulate": (
            lambda: o.MultivariateSimulation(o.PCA(), [o.SGS(vario(), o.Search(1e9)), o.TurningBands(vario(), bands=20)])
            .fit(xy, np.column_stack([values, xy[:, 1]])).simulate,
            [targets], {"n": 3, "seed": 1, "cutoffs": [1.0], "quantiles": [0.5], "keep": True}),
        # iterations and burn_in stay at their defaults: a hostile 10**12 sweeps is slow by request.
        "gibbs": (lambda: o.gibbs, [xy[:12], np.column_stack([values[:12] - 1, np.full(12, np.inf)]), vario()],
                  {"seed": 3}),
        "localize": (lambda: o.localize,
                     [o.BlockModel((0, 0, 0), (5, 5, 1), (4, 2, 1)).with_column("r", np.arange(8.0)[::-1]), "r",
                      o.BlockModel((0, 0, 0), (10, 10, 1), (2, 1, 1)), np.abs(values[:24]).reshape(3, 8)],
                     {"name": "g"}),
        "object_training_image": (lambda: o.object_training_image,
                                  [o.BlockModel((0, 0, 0), (1, 1, 1), (12, 10, 1), crs="EPSG:32633"),
                                   [{"shape": "channel", "code": 1, "proportion": 0.2, "width": (1.0, 2.0)},
                                    {"shape": "ellipsoid", "code": 2, "proportion": 0.1, "radii": (3.0, 2.0)}]],
                                  {"background": 3, "column": "f", "seed": 2}),
        "correct_distribution": (lambda: o.correct_distribution, [values.reshape(3, 10), np.abs(values)],
                                 {"weights": np.abs(values) + 1, "strength": 0.5, "realizations": [0, 2]}),
        "select_realizations": (lambda: o.select_realizations, [values.reshape(6, 5), 2], {"seed": 1}),
        "_realization_seed": (lambda: o._realization_seed, [3, 4], {}),
        "training_image_consistency": (
            lambda: o.training_image_consistency,
            [o.BlockModel((0, 0, 0), (1, 1, 1), (4, 4, 6)).with_column("f", np.repeat([0.0, 1.0, 1.0] * 2, 16)), "f",
             np.array([[1.5, 1.5, z + 0.5] for z in range(6)]), np.array([0.0, 1.0, 1.0] * 2)],
            {"grid": o.BlockModel((0, 0, 0), (1, 1, 1), (4, 4, 6)), "categorical": True, "axis": "z",
             "pattern_length": 3, "n_classes": 4, "n_samples": 20, "seed": 1}),
        "TurningBands.simulate_to_parquet": (lambda: o.TurningBands(vario(), bands=20).fit(xy, values).simulate_to_parquet,
                                             [files["blocks"], files["out"]],
                                             {"n": 3, "seed": 1, "cutoffs": [0.5], "quantiles": [0.5], "keep": [0],
                                              "rows": 2, "discretization": (1, 1, 2)}),
        "DSS": (lambda: o.DSS, [vario(), [o.Search(30.0, max_samples=8), o.Search(60.0, max_samples=8)]], {}),
        "DSS.fit": (lambda: o.DSS(vario(), o.Search(60.0, max_samples=8)).fit, [xy, values],
                    {"weights": np.abs(values) + 1, "holes": holes, "secondary": values + xy[:, 0],
                     "correlation": 0.5}),
        "DSS.passes": (lambda: o.DSS(vario(), o.Search(60.0, max_samples=8)).fit(xy, values).passes, [targets], {}),
        "DSS.simulate": (lambda: o.DSS(vario(), o.Search(60.0, max_samples=8)).fit(xy, values).simulate, [targets],
                         {"n": 3, "seed": 2, "cutoffs": [0.5], "quantiles": [0.5], "tolerances": [0.1], "keep": [1],
                          "grade_tonnage_cutoffs": [0.5], "tonnage": 2.0}),
        "DSS._state": (lambda: o.DSS(vario(), o.Search(60.0)).fit(xy, values)._state, [], {}),
        "DSS._from_state": (lambda: o.DSS._from_state, list(o.DSS(vario(), o.Search(60.0)).fit(xy, values)._state()), {}),
        "DSS.to_parquet": (lambda: o.DSS(vario(), o.Search(60.0)).fit(xy, values).to_parquet, ["dss.parquet"], {}),
        "DSS.from_parquet": (
            lambda: (o.DSS(vario(), o.Search(60.0)).fit(xy, values).to_parquet("dss_in.parquet"), o.DSS.from_parquet)[1],
            ["dss_in.parquet"], {}),
        "TurningBands.simulate": (lambda: o.TurningBands(vario(), bands=20).fit(xy, values).simulate, [targets],
                                  {"n": 3, "seed": 2, "cutoffs": [0.5], "quantiles": [0.5], "tolerances": [0.1],
                                   "keep": True, "groups": ["a", "b", "a"]}),
        "TurningBands._state": (lambda: o.TurningBands(vario(), bands=20).fit(xy, values)._state, [], {}),
        "TurningBands._from_state": (lambda: o.TurningBands._from_state,
                                     list(o.TurningBands(vario(), bands=20).fit(xy, values)._state()), {}),
        "TurningBands.to_parquet": (lambda: o.TurningBands(vario(), bands=20).fit(xy, values).to_parquet, ["tb.parquet"], {}),
        "TurningBands.from_parquet": (
            lambda: (o.TurningBands(vario(), bands=20).fit(xy, values).to_parquet("tb_in.parquet"),
                     o.TurningBands.from_parquet)[1], ["tb_in.parquet"], {}),
        "MultivariateSimulation._state": (lambda: mv_fitted()._state, [], {}),
        "MultivariateSimulation._from_state": (lambda: o.MultivariateSimulation._from_state,
                                               list(mv_fitted()._state()), {}),
        "MultivariateSimulation.to_parquet": (lambda: mv_fitted().to_parquet, ["mv.parquet"], {}),
        "MultivariateSimulation.from_parquet": (
            lambda: (mv_fitted().to_parquet("mv_in.parquet"), o.MultivariateSimulation.from_parquet)[1],
            ["mv_in.parquet"], {}),
    }


def _file_fixtures():
    """Small files for the readers, in a directory of their own; writers write beside them."""
    import tempfile

    import orvanta as o

    d = tempfile.mkdtemp(prefix="orvanta-sweep-")
    files = {k: os.path.join(d, v) for k, v in [("csv", "t.csv"), ("gslib", "t.dat"), ("points", "p.parquet"),
                                                 ("blocks", "b.parquet"), ("out", "out"), ("mapped", "mapped.parquet"),
                                                 ("geojson", "g.geojson"), ("shp", "s.shp"),
                                                 ("mesh", "m.ply"), ("out_mesh", "out.msh"),
                                                 ("vtu", "t.vtu"), ("out_vtu", "out.vtu"),
                                                 ("tif", "r.tif"), ("out_tif", "out.tif"), ("jpg", "r.jpg"),
                                                 ("out_jpg", "out.jpg"), ("sgy", "c.sgy"), ("out_sgy", "out.sgy")]}
    with open(files["geojson"], "w") as f:
        f.write('{"type":"Feature","properties":{"a":1},"geometry":{"type":"LineString","coordinates":[[0,0],[1,1]]}}')
    with open(files["csv"], "w") as f:
        f.write("a,b\nNA,1\n-1,2\n3,\n")
    with open(files["gslib"], "w") as f:
        f.write("t\n1\na\n1\n-999\n")
    o.write_shapefile(files["shp"], o.PointSet(np.zeros((2, 3)), {"au": [1.0, 2.0]}))
    o.write_parquet(files["points"], o.PointSet(np.zeros((2, 3)), {"au": [1.0, 2.0]}))
    o.write_parquet(files["blocks"], o.BlockModel((0, 0, 0), (1, 1, 1), (2, 1, 3), attributes={"g": np.arange(6.0)}))
    o.write_mesh(files["mesh"], o.Mesh(np.eye(3), [[0, 1, 2]]).with_face_column("q", np.array([1.0])))
    o.write_vtk(files["vtu"], o.Mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]]))
    raster = o.BlockModel((0, 0, 0), (10, 10, 1), (3, 2, 1), attributes={"g": np.arange(6.0) * 40}, crs="EPSG:32633")
    o.write_geotiff(files["tif"], raster)
    o.write_jpeg(files["jpg"], raster)
    o.write_segy(files["sgy"], o.BlockModel((0, 0, -20), (10, 10, 4), (3, 2, 5), attributes={"g": np.arange(30.0)}), "g")
    return files


def _drillhole_tables():
    collar = {"HOLE_ID": np.array(["A", "B"]), "X": np.array([0.0, 50.0]), "Y": np.array([0.0, 0.0]),
              "Z": np.array([100.0, 90.0])}
    survey = {"HOLE_ID": np.array(["A", "A", "B"]), "DEPTH": np.array([0.0, 30.0, 0.0]),
              "AZIMUTH": np.array([10.0, 40.0, 0.0]), "DIP": np.array([60.0, 50.0, 90.0])}
    intervals = {"HOLE_ID": np.array(["A", "A", "A", "B", "B"]), "FROM": np.array([0.0, 2.0, 5.0, 0.0, 3.0]),
                 "TO": np.array([2.0, 5.0, 9.0, 3.0, 6.0]), "AU": np.array([0.5, 2.0, np.nan, 1.5, 3.0]),
                 "ROCK": np.array(["ox", "ox", "fr", "ox", "fr"])}
    return collar, survey, intervals


def _hammer(obj, *actions):
    """Runs the actions on one object from several threads at once; only a borrow conflict may fail."""
    errors = []

    def worker(action):
        for _ in range(20):
            try:
                action(obj)
            except RuntimeError as exc:
                if str(exc) not in BORROW:
                    errors.append(repr(exc))
            except BaseException as exc:  # noqa: BLE001
                errors.append(repr(exc))
    threads = [threading.Thread(target=worker, args=(a,)) for a in actions for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[:3]


class BadStream:
    """An Arrow producer that breaks its protocol in the way `how` names."""

    def __init__(self, how):
        self.how = how

    def __arrow_c_stream__(self, requested_schema=None):
        import pyarrow as pa
        if self.how == "none":
            return None
        if self.how == "raises":
            raise ValueError("producer failed")
        if self.how == "wrong_capsule":
            return pa.table({"a": [1.0]}).__arrow_c_schema__()
        if self.how == "failing_batches":
            def batches():
                yield pa.record_batch({"a": [1.0]})
                raise ValueError("source failed")
            reader = pa.RecordBatchReader.from_batches(pa.schema({"a": pa.float64()}), batches())
            return reader.__arrow_c_stream__(requested_schema)
        return 5


def arrow_tables():
    """Arrow inputs of unusual types and shapes, and producers that break the protocol."""
    import datetime
    import decimal

    import pyarrow as pa
    xs = pa.array([1.0, 2.0, 3.0])
    return {
        "no_columns": lambda: pa.table({}),
        "no_rows": lambda: pa.table({"X": pa.array([], pa.float64()), "Y": pa.array([], pa.float64())}),
        "nulls": lambda: pa.table({"X": xs, "Y": xs, "v": [1.0, None, 2.0], "s": ["a", None, "c"]}),
        "null_coordinate": lambda: pa.table({"X": [1.0, None, 3.0], "Y": xs}),
        "all_null_type": lambda: pa.table({"X": pa.nulls(3), "Y": xs}),
        "struct": lambda: pa.table({"X": xs, "Y": xs, "st": pa.array([{"a": 1}, None, {"a": 2}])}),
        "list": lambda: pa.table({"X": xs, "Y": xs, "l": pa.array([[1.0], None, []])}),
        "dictionary": lambda: pa.table({"X": xs, "Y": xs, "d": pa.array(["a", "b", "a"]).dictionary_encode()}),
        "large_string": lambda: pa.table({"X": xs, "Y": xs, "s": pa.array(["a", "b", None], pa.large_string())}),
        "timestamp": lambda: pa.table({"X": xs, "Y": xs, "t": pa.array([datetime.datetime(2020, 1, 1)] * 3)}),
        "decimal": lambda: pa.table({"X": xs, "Y": xs, "m": pa.array([decimal.Decimal("1.5")] * 3)}),
        "float16": lambda: pa.table({"X": pa.array(np.ones(3, np.float16)), "Y": xs}),
        "uint64_max": lambda: pa.table({"X": xs, "Y": xs, "u": pa.array([2**64 - 1] * 3, pa.uint64())}),
        "duplicate_names": lambda: pa.Table.from_arrays([xs, xs, xs], names=["X", "Y", "X"]),
        "chunked": lambda: pa.concat_tables([pa.table({"X": xs, "Y": xs})] * 3),
        "sliced": lambda: pa.table({"X": xs, "Y": xs, "s": ["a", "b", "c"]}).slice(1, 2),
        "binary": lambda: pa.table({"X": xs, "Y": xs, "b": pa.array([b"\xff", None, b""])}),
        "stream_none": lambda: BadStream("none"),
        "stream_raises": lambda: BadStream("raises"),
        "stream_wrong_capsule": lambda: BadStream("wrong_capsule"),
        "stream_failing_batches": lambda: BadStream("failing_batches"),
        "stream_not_capsule": lambda: BadStream("int"),
    }


def _reenter(obj, outer, inner, data, message):
    """`outer` reads an argument whose conversion calls `inner` on the same object: the inner call
    meets the borrow state, the outer one completes."""
    seen = []

    class Reentrant:
        def __array__(self, dtype=None, copy=None):
            try:
                inner(obj)
            except RuntimeError as exc:
                seen.append(str(exc))
            return np.asarray(data, dtype=dtype)

    outer(obj, Reentrant())
    assert seen == [message], seen


def _expect(got, want):
    assert got == want, got


def targeted():
    """Sizes and values aimed at one argument's meaning rather than its kind."""
    import orvanta as o

    xy, values, targets, holes = _samples()
    v = o.Variogram([o.Structure("spherical", 1.0, 30.0)], nugget=0.1)
    m = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3))
    huge_view = np.broadcast_to(np.float64(1.0), (10**6, 10**6))
    tera_rows = np.broadcast_to(np.float64(1.0), (10**12 // 3, 3))

    def est(method="ordinary", search=None, **kw):
        return o._Estimator(method, search or o.Search(1e9, max_samples=30), v, **kw)

    return {
        "grid_of_1e18_blocks": lambda: o.BlockModel((0, 0, 0), (1, 1, 1), (10**6, 10**6, 10**6)),
        "disjunctive_order_1e15": lambda: o.DisjunctiveKriging(
            o.HermiteAnamorphosis(degree=6).fit(np.abs(values)), v, o.Search(30.0), order=10**15
        ).fit(xy, np.abs(values)).predict(targets),
        "change_of_support_1e12_points": lambda: o.change_of_support(
            o.HermiteAnamorphosis(degree=6).fit(np.abs(values)), v, [10.0, 10.0], discretization=(10**6, 10**6, 1)),
        "empty_field_at_targets": lambda: o.LocalAnisotropy(np.empty((0, 3)), np.empty((0, 3)),
                                                            np.empty((0, 2))).at(targets),
        "local_variogram_1e13_lags": lambda: o.local_variogram_parameters(
            xy, values, targets, variogram=v, window=30.0, lag=1e-12, sectors=10**6),
        "grid_bounds_without_a_walk": lambda: _expect(
            o.BlockModel((0, 0, 0), (1, 1, 1), (10**6, 10**6, 10**6)).bounds, ([0.0] * 3, [1e6] * 3)),
        "grid_count_over_u64": lambda: o.BlockModel((0, 0, 0), (1, 1, 1), (2**63, 2**63, 4)),
        "grid_zero_count": lambda: o.BlockModel((0, 0, 0), (1, 1, 1), (0, 1, 1)),
        "grid_nan_size": lambda: o.BlockModel((0, 0, 0), (math.nan, 1, 1), (1, 1, 1)),
        "grid_tiny_size_from_extents": lambda: o.BlockModel.from_extents(xy, size=[1e-9, 1e-9, 1e-9]),
        "discretize_1e4": lambda: m.discretize(10**4),
        "discretize_per_axis_huge": lambda: m.discretize((10**6, 10**6, 10**6)),
        "discretize_zero": lambda: m.discretize(0),
        "row_at_tera_rows": lambda: m.row_at(tera_rows),
        "with_column_tera_rows": lambda: m.with_column("c", np.broadcast_to(np.float64(1.0), (10**12,))),
        "subblocked_huge_extents": lambda: o.BlockModel.subblocked(
            (0, 0, 0), (10, 10, 10), (2, 1, 1), np.array([0], dtype=np.uint64), huge_view),
        "table_tera_column": lambda: o.Table({"a": np.broadcast_to(np.float64(1.0), (10**12,))}),
        "pointset_tera_rows": lambda: o.PointSet(tera_rows),
        "gamma_tera": lambda: v.gamma(np.broadcast_to(np.float64(1.0), (10**12,))),
        "gamma_between_tera": lambda: v.gamma_between(tera_rows, tera_rows),
        "compare_tera": lambda: o.compare(*(2 * [np.broadcast_to(np.float64(1.0), (10**12,))])),
        "lag_count_1e13": lambda: o.experimental_variogram(xy, values, 1e-12, 30.0),
        "lag_zero": lambda: o.experimental_variogram(xy, values, 0.0, 30.0),
        "lag_nan": lambda: o.experimental_variogram(xy, values, math.nan, 30.0),
        "lag_inf_max": lambda: o.experimental_variogram(xy, values, 1.0, math.inf),
        "map_steps_1e12": lambda: o.variogram_map(xy, values, 5.0, 30.0, steps=10**12),
        "map_lags_1e13": lambda: o.variogram_map(xy, values, 1e-12, 30.0),
        "volume_directions_1e12": lambda: o.variogram_volume(xy, values, 5.0, 30.0, directions=10**12),
        "transiogram_lags_1e13": lambda: o.experimental_transiogram(xy, (values > 1).astype(int), 1e-12, 30.0),
        "transiogram_2e5_categories": lambda: o.Transiogram(np.full(200_000, 1 / 200_000), 10.0),
        "transiogram_matrix_1e10_entries": lambda: o.Transiogram(np.full(10**5, 1e-5), 10.0).matrix(5.0),
        "transiogram_matrix_nan": lambda: o.Transiogram([0.25, 0.75], 10.0).matrix(math.nan),
        "search_max_samples_1e12": lambda: est(search=o.Search(1e9, max_samples=10**12)).fit(xy, values)
        .predict(targets),
        "search_sectors_1e12": lambda: o.Search(10.0, sectors=10**12),
        "passes_1e6": lambda: o.Search.passes(o.Search(10.0), np.arange(1, 10**6)),
        "hole_distance_n_1e12": lambda: o.hole_distance(targets, xy, holes, 10**12),
        "hole_distance_many_n": lambda: o.hole_distance(targets, xy, holes, np.arange(1, 10**6)),
        "neighbors_k_1e12": lambda: o.neighborhood_stats(targets, xy, values, k=10**12),
        "folds_1e12": lambda: est().fit(xy, values).cross_validate(folds=10**12),
        "folds_zero": lambda: est().fit(xy, values).cross_validate(folds=0),
        "block_discretization_1e6": lambda: est("block", size=(4, 4, 1), discretization=(10**6, 10**6, 10**6))
        .fit(xy, values).predict(targets),
        "dual_degree_1e6": lambda: o.DualKriging(v, degree=10**6).fit(xy, values),
        "dual_duplicate_points": lambda: o.DualKriging(v).fit(np.zeros((30, 3)), values).predict(targets),
        "structure_range_zero": lambda: o.Structure("spherical", 1.0, 0.0).sill,
        "structure_range_nan": lambda: o.Structure("spherical", math.nan, 10.0),
        "variogram_no_structures": lambda: o.Variogram([]).gamma([1.0]),
        "variogram_1e5_structures": lambda: o.Variogram([o.Structure("spherical", 1.0, 30.0)] * 100_000),
        "fit_nan_values": lambda: est().fit(xy, np.where(np.arange(30) == 3, np.nan, values)),
        "predict_nan_target": lambda: est().fit(xy, values).predict(np.full((2, 3), np.nan)),
        "predict_inf_target": lambda: est().fit(xy, values).predict(np.full((2, 3), np.inf)),
        "fit_inf_coords": lambda: est().fit(np.full((30, 3), np.inf), values),
        "fit_one_sample": lambda: est().fit(xy[:1], values[:1]).predict(targets),
        "fit_empty": lambda: est().fit(np.empty((0, 3)), np.empty(0)).predict(targets),
        "predict_empty": lambda: est().fit(xy, values).predict(np.empty((0, 3))),
        "json_deep": lambda: o.Search.from_json("[" * 100_000 + "]" * 100_000),
        "json_huge_number": lambda: o.Search.from_json(o.Search(10.0).to_json().replace("16", "1" + "0" * 400)),
        "json_nul": lambda: o.Variogram.from_json("{\x00}"),
        "json_bad_utf8": lambda: o.Variogram.from_json(b"\xff\xfe".decode("latin-1")),
        "json_lone_surrogate": lambda: o.Variogram.from_json("\ud800"),
        "column_lone_surrogate": lambda: o.Table({"\ud800": [1.0]}),
        "table_ragged": lambda: o.Table({"a": [1.0, 2.0], "b": [1.0]}),
        "table_nested_lists": lambda: o.Table({"a": [[1.0], [2.0, [3.0]]]}),
        "table_huge_int": lambda: o.Table({"a": [2**70, 1]}),
        "table_bytes_key": lambda: o.Table({b"a": [1.0]}),
        "table_getitem_huge_index": lambda: o.Table({"a": [1.0]})[2**70],
        "table_getitem_slice": lambda: o.Table({"a": [1.0, 2.0]})[::-1],
        "pointset_getitem_neg_huge": lambda: o.PointSet(xy)[-(2**70)],
        "blocks_getitem_tuple": lambda: m[(1, 2, 3)],
        "units_lone_surrogate": lambda: o.Table({"a": [1.0]}).with_units({"a": "\ud800"}),
        "threads_fit_while_predicting": lambda: _hammer(
            est().fit(xy, values), lambda e: e.fit(xy, values), lambda e: e.predict(targets)),
        "threads_dual_fit_while_predicting": lambda: _hammer(
            o.DualKriging(v).fit(xy, values), lambda d: d.fit(xy, values), lambda d: d.predict(targets)),
        "threads_block_model_readers": lambda: _hammer(
            m, lambda b: b.to_table(), lambda b: b.coords, lambda b: b.row_at(targets)),
        "drift_tera_names": lambda: o._Estimator("external_drift", o.Search(10.0), v,
                                                 drift=np.broadcast_to(np.array("depth"), (10**12,))),
        "hole_distance_tera_ns": lambda: o.hole_distance(targets, xy, holes, np.broadcast_to(np.int64(2), (10**12,))),
        # Repeated names are kept as given (a point set's own table repeats "x" beside an attribute "x");
        # polars refuses them, so that table is not converted.
        **{f"arrow_{k}": (lambda t=t: read_everything(o.Table(t()))) for k, t in arrow_tables().items()
           if k != "duplicate_names"},
        "arrow_duplicate_names": lambda: o.Table(arrow_tables()["duplicate_names"]()).to_pyarrow().column_names,
        **{f"arrow_points_{k}": (lambda t=t: read_everything(o.PointSet.from_table(t())))
           for k, t in arrow_tables().items()},
        "reentrant_fit_in_fit": lambda: _reenter(est().fit(xy, values), lambda e, a: e.fit(xy, a),
                                                 lambda e: e.fit(xy, values), values, "Already borrowed"),
        "reentrant_predict_in_fit": lambda: _reenter(est().fit(xy, values), lambda e, a: e.fit(xy, a),
                                                     lambda e: e.predict(targets), values, "Already mutably borrowed"),
        "reentrant_fit_in_predict": lambda: _reenter(est().fit(xy, values), lambda e, a: e.predict(a),
                                                     lambda e: e.fit(xy, values), targets, "Already borrowed"),
        "reentrant_dual_fit_in_predict": lambda: _reenter(o.DualKriging(v).fit(xy, values), lambda d, a: d.predict(a),
                                                          lambda d: d.fit(xy, values), targets, "Already borrowed"),
        # A search grid sized from extents whose product underflows must still be built.
        **{f"scale_{k}_{m}": (lambda f=f, c=c: f(c)) for k, c in {
            "tiny": xy * 1e-300, "small": xy * 1e-120, "huge": xy * 1e300, "offset": xy + 1e15}.items()
           for m, f in {
               "predict": lambda c: est().fit(c, values).predict(c[:3]),
               "idw": lambda c: o._Estimator("inverse_distance", o.Search(1e308)).fit(c, values).predict(c[:3]),
               "cross_validate": lambda c: est().fit(c, values).cross_validate(),
               "hole_distance": lambda c: o.hole_distance(c[:3], c, holes, 2),
               "neighborhood_stats": lambda c: o.neighborhood_stats(c[:3], c, values, k=3),
               "dual": lambda c: o.DualKriging(v).fit(c, values).predict(c[:3]),
               "experimental": lambda c: o.experimental_variogram(c, values, 5.0, 30.0),
           }.items()},
        "pandas_nullable_coords": lambda: o.PointSet(__import__("pandas").DataFrame(
            {"x": [1.0, None], "y": [2.0, 3.0]}, dtype="Float64")),
        "polars_null_table": lambda: o.Table(__import__("polars").DataFrame({"a": [1.0, None], "s": ["x", None]})),
        "arrow_null_table": lambda: o.Table(__import__("pyarrow").table({"a": [1.0, None], "s": ["x", None]})),
    }


def instances():
    """Objects in edge states whose every getter and argument-free method is read."""
    import orvanta as o

    xy, values, targets, holes = _samples()
    v = o.Variogram([o.Structure("spherical", 1.0, 30.0)], nugget=0.1)
    m = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3))
    return {
        "empty_table": lambda: o.Table({"a": np.empty(0)}),
        "block_file": lambda: o.BlockModelFile(_file_fixtures()["blocks"]),
        "empty_points": lambda: o.PointSet(np.empty((0, 3))),
        "points_2d": lambda: o.PointSet(xy[:, :2], {"au": values}),
        "huge_grid": lambda: o.BlockModel((0, 0, 0), (1, 1, 1), (10**6, 10**6, 10**6)),
        "tera_grid": lambda: o.BlockModel((0, 0, 0), (1, 1, 1), (10**4, 10**4, 10**4)),
        "masked_grid": lambda: m.filter(np.array([True, False] * 3)),
        "empty_masked_grid": lambda: m.filter(np.zeros(6, bool)),
        "subblocked": lambda: o.BlockModel.subblocked((0, 0, 0), (10, 10, 10), (2, 1, 1),
                                                      np.array([0, 1], dtype=np.uint64),
                                                      np.array([[0, 0, 0, 1, 1, 1], [0, 0, 0, 0.5, 1, 1]])),
        "structure": lambda: o.Structure("spherical", 1.0, 30.0),
        "variogram": lambda: v,
        "nugget_only": lambda: o.Variogram([], nugget=0.5),
        "experimental": lambda: o.experimental_variogram(xy, values, 5.0, 30.0),
        "experimental_set": lambda: o.experimental_variograms(xy, [values, values ** 2], 5.0, 30.0),
        "map": lambda: o.variogram_map(xy, values, 5.0, 30.0, steps=8),
        "volume": lambda: o.variogram_volume(*calls()["variogram_volume"][1], directions=20),
        "transiogram": lambda: o.Transiogram([0.25, 0.75], 10.0),
        "search": lambda: o.Search(10.0, sectors=4, max_per_sector=2, rotation=(30, 10, 5), ratios=(0.5, 0.2),
                                   high_grade=o.HighGrade(3.0, 5.0)),
        "high_grade": lambda: o.HighGrade(3.0, 5.0),
        "estimator_unfitted": lambda: o._Estimator("ordinary", o.Search(10.0), v),
        "local_anisotropy": lambda: o.LocalAnisotropy(xy[:4], [[30.0, 0.0, 0.0]] * 4, [[0.5, 0.5]] * 4),
        "empty_local_anisotropy": lambda: o.LocalAnisotropy(np.empty((0, 3)), np.empty((0, 3)), np.empty((0, 2))),
        "cokriging_unfitted": lambda: o.Cokriging(
            o.Coregionalization([[0.1]], structures=[("spherical", 30.0, [[1.0]])]), o.Search(10.0)),
        "estimator_fitted": lambda: o._Estimator("ordinary", o.Search(10.0), v).fit(xy, values),
        "sgs_unfitted": lambda: o.SGS(v, o.Search(10.0)),
        "sgs_cosimulation": lambda: o.SGS(v, o.Search(1e9)).fit(xy, values, secondary=values[::-1]),
        "dual_unfitted": lambda: o.DualKriging(v),
        "mik_unfitted": lambda: o.MultipleIndicatorKriging(v, o.Search(10.0), [0.0]),
        "indicator_summary": lambda: _fitted_mik(o.MultipleIndicatorKriging(v, o.Search(1e9), [0.0, 1.0]), xy, values)
        .predict(np.vstack([targets, [[1e6, 1e6, 0.0]]]), cutoffs=[0.5], quantiles=[0.1, 0.9], diagnostics=True),
        "multigaussian_summary": lambda: o.MultigaussianKriging(v, o.Search(30.0)).fit(xy, values)
        .predict(np.vstack([targets, [[1e6, 1e6, 0.0]]]), cutoffs=[0.5], diagnostics=True),
        "cik_unfitted": lambda: o.CategoricalIndicatorKriging(v, o.Search(10.0)),
        "categorical_summary": lambda: o.CategoricalIndicatorKriging(v, o.Search(1e9), scheme=o.Categories(["a", "b"]))
        .fit(xy, np.where(values > 0, "a", "b")).predict(np.vstack([targets, [[1e6, 1e6, 0.0]]]), diagnostics=True),
        "mgk_unfitted": lambda: o.MultigaussianKriging(v, o.Search(10.0)),
        "drillholes": lambda: o.Drillholes(*_drillhole_tables()),
        "drillholes_no_intervals": lambda: o.Drillholes(*_drillhole_tables()[:2]),
        "empty_polylines": lambda: o.Polylines([]),
        "polylines_gaps": lambda: o.Polylines([xy[:3], xy[3:6]], closed=True, features=[0, 2]),
        "empty_mesh": lambda: o.Mesh(np.zeros((0, 3)), np.zeros((0, 3), int)),
        "open_mesh": lambda: o.Mesh(_cube()[0], _cube()[1][2:]),
        "unfold": lambda: o.Unfold(_wall(0.0), _wall(10.0), reference="hangingwall"),
        "mesh_report": lambda: o.Mesh(_cube()[0], _cube()[1][2:]).validate(tolerance=0.5),
        "local_grid": lambda: o.LocalGrid(rotation=45.0, crs="EPSG:32719"),
        "domains_result": lambda: o.domains(o.PointSet(xy, {"au": values}), ["au"], 2, neighbors=4, realizations=4),
        "categories": lambda: o.Categories(["1", "2"], colors=["r", "g"]),
        "normal_score_unfitted": lambda: o.NormalScore(),
        "normal_score_fitted": lambda: o.NormalScore(tails=(-10.0, 20.0)).fit(values),
        "box_cox_unfitted": lambda: o.BoxCox(),
        "hermite_unfitted": lambda: o.HermiteAnamorphosis(degree=0),
        "hermite_fitted": lambda: o.HermiteAnamorphosis(degree=5).fit(np.abs(values)),
        "kernel_density_unfitted": lambda: o.KernelDensity(),
        "kernel_density_log": lambda: o.KernelDensity(log=True).fit(np.abs(values) + 0.5),
        "mixture_unfitted": lambda: o.GaussianMixture(),
        "declustering": lambda: o.cell_declustering(xy, values, cell_size=10.0),
        "mixture_fitted": lambda: o.GaussianMixture(max_components=2).fit(xy[:, :2]),
        "capping_unfitted": lambda: o.Capping(quantile=0.5),
        "capping_fitted": lambda: o.Capping(cap={0: 1.0}).fit(values, domains=holes % 3),
        "pca_unfitted": lambda: o.PCA(),
        "pca_constant": lambda: o.PCA(standardize=True).fit(np.column_stack([values, np.ones(30)])),
        "maf_unfitted": lambda: o.MAF(float("nan")),
        "stepwise_unfitted": lambda: o.StepwiseConditional(),
        "ppmt_unfitted": lambda: o.PPMT(),
        "imputer_unfitted": lambda: o.GaussianImputer(components=None),
        "imputer_fitted": lambda: o.GaussianImputer().fit(np.column_stack([values, xy[:, 0]])),
        "uniform_conditioning": lambda: o.UniformConditioning(o.HermiteAnamorphosis(degree=5).fit(np.abs(values)), 1.0),
        "polynomial_trend": lambda: o.detrend(xy, values, degree=2)[0],
        "snesim_unfitted": lambda: o.SNESIM(o.BlockModel((0, 0, 0), (1, 1, 1), (4, 4, 1)).with_column(
            "f", np.arange(16.0) % 2), "f", template_size=4, n_levels=1),
        "quilting_restored_bare": lambda: o.ImageQuilting._from_state(json.dumps({
            "type": "ImageQuilting", "format": 1, "fitted": False, "patch_size": [2, 2, 1], "n_best": 1,
            "data_weight": 1.0, "soft_weight": 1.0, "secondary_weight": 1.0, "categorical": True,
            "ti_dims": [4, 4, 1]}), None),
        "categorical_trend": lambda: o.detrend(xy, np.where(values > 0, "a", "b"), bandwidth=10.0, categorical=True)[0],
        "plurigaussian_regions": lambda: o.Plurigaussian([v, v], regions=[([(-np.inf, 0.0), (0.0, 1.0)], 3)]),
        "simulation_summary": lambda: _summaries()[0],
        "categorical_simulation_summary": lambda: _summaries()[1],
        "empty_simulation_summary": lambda: o.SimulationSummary._from_state(json.dumps(
            {k: v for k, v in json.loads(_summary_states()[0][0]).items() if k != "groups"} | {"fitted": False}),
            None),
    }


def json_mutations():
    """Each member of each class's JSON replaced by values of every wrong kind, then read back."""
    import orvanta as o

    v = o.Variogram([o.Structure("spherical", 1.0, 30.0)], nugget=0.1, rotation=(30.0, 10.0, 0.0),
                    ratios=(0.5, 0.5))
    # Small fitted transforms: every member of their fitted models is mutated too.
    small = np.array([1.0, 2.5, 0.7, 3.2, 1.9, 4.4, 2.2, 0.9, 3.7, 1.4, 2.8, 5.1])
    rows = np.column_stack([small, np.arange(12.0) % 4, np.sqrt(small) + np.arange(12.0) // 4])
    sources = {
        "Structure": o.Structure("spherical", 1.0, 30.0),
        "Variogram": v,
        "Coregionalization": o.Coregionalization.intrinsic(v, [[1.0, 0.5], [0.5, 2.0]]),
        "Transiogram": o.Transiogram([0.25, 0.75], 10.0),
        "Search": o.Search(10.0, sectors=4, max_per_hole=2, rotation=(30.0, 0.0, 0.0), ratios=(0.5, 0.5),
                           high_grade=o.HighGrade(3.0, 5.0)),
        "HighGrade": o.HighGrade(3.0, 5.0),
        "LocalGrid": o.LocalGrid(scale=2.0, rotation=30.0, shift=(1.0, 2.0), z_shift=1.0, crs="EPSG:32719"),
        "Categories": o.Categories(["a", "b"], colors=["r", "g", "b"], mapping={"x": "a"}, other="o"),
        "Capping": o.Capping(cap={"a": "2 g/t", 3: 1.0}),
        "Capping.fitted": o.Capping(quantile=0.5).fit([1.0, 2.0, 5.0], domains=["a", "b", "a"]),
        "NormalScore": o.NormalScore(reference=o.KernelDensity().fit(small)).fit(small),
        "NormalScore.mixture": o.NormalScore(reference=o.GaussianMixture(components=1).fit(small[:, None])),
        "HermiteAnamorphosis": o.HermiteAnamorphosis(degree=3).fit(small),
        "BoxCox": o.BoxCox().fit(small),
        "KernelDensity": o.KernelDensity(bandwidth=0.5).fit(small),
        "GaussianMixture": o.GaussianMixture(components=1).fit(rows[:, :2]),
        "Declustering": o.cell_declustering(rows, small, cell_size=2.0),
        "PCA": o.PCA().fit(rows),
        "MAF": o.MAF(1.0).fit(rows, rows),
        "StepwiseConditional": o.StepwiseConditional(classes=2).fit(rows),
        "PPMT": o.PPMT(iterations=1, candidates=2).fit(rows[:, :2]),
        "GaussianImputer": o.GaussianImputer(spatial=v, neighbors=2).fit(rows[:, :2], coords=rows),
        "Trend": o.detrend(rows, small, degree=1)[0],
        "Trend.kernel": o.detrend(rows, np.where(small > 2, "a", "b"), bandwidth=2.0, categorical=True)[0],
        "UniformConditioning": o.UniformConditioning(o.HermiteAnamorphosis(degree=3).fit(small), 0.8, r_panel=0.5),
        "Unfold": o.Unfold(o.Mesh([[0.0, 0.0, 0.0], [9.0, 0.0, 1.0], [0.0, 9.0, 2.0]], [[0, 1, 2]]),
                           o.Mesh([[0.0, 0.0, 5.0], [9.0, 0.0, 5.0], [0.0, 9.0, 5.0]], [[0, 1, 2]]),
                           reference="footwall"),
    }
    bad = [None, -1, 0, 2**64, -(2**63) - 1, 1e308 * 10, "x", "", [], [[]], {}, True, 1.5, [1e400], "NaN",
           {"type": "Search"}, "Infinity", [None] * 3]
    cases = {}
    for cls_name, obj in sources.items():
        cls = getattr(o, cls_name.split(".")[0])
        original = obj.to_json()
        doc, mutated = json.loads(original), json.loads(original)
        for path in _json_paths(doc):
            # One member at a time: the copy is written once with a mark in its place, which each wrong
            # value's own text then replaces; the member is put back after.
            target = mutated
            for k in path[:-1]:
                target = target[k]
            kept, target[path[-1]] = target[path[-1]], _MARK
            marked = json.dumps(mutated)
            target[path[-1]] = kept
            # A document that already held the mark would have that text replaced too.
            assert marked.count(_MARK_TEXT) == 1, (cls_name, path)
            for i, value in enumerate(bad):
                text = marked.replace(_MARK_TEXT, json.dumps(value))
                cases[f"{cls_name}{path}={i}"] = (lambda cls=cls, text=text: read_everything(cls.from_json(text)))
        assert json.dumps(mutated) == json.dumps(doc)
        cases[f"{cls_name}.truncated"] = lambda cls=cls, t=original: _all_prefixes(cls, t)
    return cases


_MARK = "\0mutated\0"
_MARK_TEXT = json.dumps(_MARK)


def _all_prefixes(cls, text):
    """Every cut of a valid text is refused or read, never more."""
    for k in range(len(text)):
        try:
            cls.from_json(text[:k])
        except CLEAR:
            pass


def _json_paths(doc, prefix=()):
    if isinstance(doc, dict):
        items = doc.items()
    elif isinstance(doc, list):
        items = enumerate(doc)
    else:
        return
    for k, v in items:
        yield prefix + (k,)
        yield from _json_paths(v, prefix + (k,))


def read_everything(obj):
    """Every public getter, repr, len and argument-free method; a JSON text read back in."""
    out = [repr(obj)]
    try:
        out.append(len(obj))
    except TypeError:
        pass
    for name in sorted(k for k in dir(obj) if not k.startswith("_") or k == "__arrow_c_stream__"):
        try:
            value = getattr(obj, name)
            if callable(value) and name in ("to_table", "to_json", "to_regular", "to_pyarrow", "to_pandas",
                                            "to_polars", "__arrow_c_stream__", "paths", "samples"):
                value = value()
            if name == "to_json":
                type(obj).from_json(value)
            out.append(name)
        except CLEAR:
            pass
    return out


# ---------------------------------------------------------------- running one group in a child

def fingerprint(obj):
    """A comparable summary of a result: numbers compared to 1e-9, objects by their content."""
    if isinstance(obj, np.ndarray):
        if obj.dtype.kind in "fiub":
            # NaN as None: two NaN items never compare equal.
            return ["array", list(obj.shape),
                    [None if math.isnan(v) else v for v in np.round(obj.astype(float), 9).ravel().tolist()]]
        return ["array", list(obj.shape), [str(v) for v in obj.ravel().tolist()]]
    if isinstance(obj, float):
        return None if math.isnan(obj) else round(obj, 9)
    if isinstance(obj, (list, tuple)):
        return [fingerprint(v) for v in obj]
    if isinstance(obj, dict):
        return {str(k): fingerprint(v) for k, v in obj.items()}
    if isinstance(obj, (int, str, bool)) or obj is None:
        return obj
    if hasattr(obj, "predict"):
        try:
            return fingerprint(obj.predict(_samples()[2]))
        except ValueError:  # not fitted
            pass
    for attr in ("to_table", "to_json"):
        if hasattr(obj, attr):
            out = getattr(obj, attr)()
            return fingerprint(out if isinstance(out, str) else out.to_pyarrow().to_pydict())
    if hasattr(obj, "to_pyarrow"):
        return fingerprint(obj.to_pyarrow().to_pydict())
    out = {}
    for k in dir(obj):
        if k.startswith("_"):
            continue
        try:
            v = getattr(obj, k)
        except ValueError:  # a getter of an unfitted object
            continue
        if not callable(v):
            out[k] = fingerprint(v)
    return out or re.sub(r" at 0x[0-9a-f]+", "", repr(obj))


# Warnings that a value lost part of itself on its way in (an imaginary part, a mask).
_LOSSES = []


def _record_loss(message, category, *args, **kwargs):
    if issubclass(category, np.exceptions.ComplexWarning) or "masked element" in str(message):
        _LOSSES.append(f"{category.__name__}: {message}")


def _outcome(fn):
    _LOSSES.clear()
    _CLAIMED_READS.clear()
    try:
        out = "ok", fingerprint(fn())
    except CLEAR as exc:
        out = type(exc).__name__, str(exc)[:200]
    except BaseException as exc:  # noqa: BLE001 - reported to the parent as a fault
        out = "fault:" + type(exc).__name__, str(exc)[:200]
    if _LOSSES:
        return "fault:lost", _LOSSES[0][:200]
    if _CLAIMED_READS:
        return "fault:read", f"read {len(_CLAIMED_READS)} items of a claimed 2**62 before refusing: {out}"[:200]
    return out


def run_group(name, report):
    """Child side: every case of one callable, one JSON line before and after each."""
    import warnings
    # Dropping imaginary parts or masks is data loss: a reader that lets NumPy do it shows up as a fault.
    warnings.simplefilter("always")
    warnings.showwarning = _record_loss
    def emit(**line):
        report.write(json.dumps(line) + "\n")
        report.flush()

    if name in ("targeted", "getters", "json"):
        emit(case="baseline", kind="ok", detail=None, same=None)
        only = os.environ.get("ROBUST_ONLY")
        if name == "targeted":
            table = targeted()
        elif name == "json":
            table = json_mutations()
        else:
            table = {k: (lambda f=f: read_everything(f())) for k, f in instances().items()}
        for label, fn in table.items():
            if only and label != only:
                continue
            emit(start=label)
            kind, detail = _outcome(fn)
            emit(case=label, kind=kind, detail=detail if kind != "ok" else None, same=None)
        return
    factory, args, kwargs = calls()[name]

    def case(label, args_, kwargs_, expect=None, outcome=None):
        emit(start=label)
        kind, detail = _outcome(lambda: factory()(*args_, **kwargs_))
        # `outcome`: the (kind, detail) that this form must give, whatever it is.
        same = (None if expect is None or kind != "ok" else detail == expect) if outcome is None else (
            (kind, detail) == outcome)
        emit(case=label, kind=kind, detail=detail if kind != "ok" else None, same=same)
        return kind, detail

    kind, base = _outcome(lambda: factory()(*args, **kwargs))
    emit(case="baseline", kind=kind, detail=base if kind != "ok" else None, same=None)
    slots = [(i, v) for i, v in enumerate(args)] + list(kwargs.items())
    for slot, value in slots:
        def swap(new, slot=slot):
            a, k = list(args), dict(kwargs)
            if isinstance(slot, int):
                a[slot] = new
            else:
                k[slot] = new
            return a, k
        for label, bad in hostile_values().items():
            given = case(f"{slot}={label}", *swap(bad))
            if isinstance(bad, str):
                # A 0-d array of a text is read as the text is, in every slot.
                case(f"{slot}={label}~0d", *swap(np.array(bad)), outcome=given)
        numeric = (isinstance(value, np.ndarray) and value.dtype.kind in "fiu") or isinstance(value, float) or (
            isinstance(value, (list, tuple)) and _flat_numbers(value)) or _is_whole(value)
        if numeric and kind == "ok":
            for label, same in whole_forms(value).items():
                case(f"{slot}#{label}", *swap(same), expect=base)
            for label, same in equivalent_forms(value).items():
                case(f"{slot}~{label}", *swap(same), expect=base)
            for label, nullable in nullable_forms(value).items():
                case(f"{slot}?{label}", *swap(nullable))
            for label, unreal in unreal_forms(value).items():
                case(f"{slot}!{label}", *swap(unreal))
    # Extra keywords a callable does not take must be refused, not ignored or crash.
    case("unknown_keyword", args, dict(kwargs, no_such_option=1))
    case("too_many_positional", list(args) + [None] * 6, kwargs)
    # One object shared by several threads: each call must match the single-threaded one.
    if kind == "ok":
        fn = factory()
        results = []

        def worker():
            for _ in range(5):
                results.append(_outcome(lambda: fn(*args, **kwargs)))
        emit(start="threads")
        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        bad = [r for r in results if r != ("ok", base) and r not in [("fault:RuntimeError", b) for b in BORROW]]
        emit(case="threads", kind=bad[0][0] if bad else "ok", detail=bad[0][1] if bad else None,
             same=not bad)


def run_child(name):
    return run_children([name])[name]


def run_children(names):
    """The groups one after another in one child interpreter (its start costs more than most groups).

    Each group has the whole time limit from its own start. A child that crashes or hangs is charged
    to the group it was in; the groups after that one run in a fresh child.
    """
    import queue
    import time
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    results = {}
    pending = list(names)
    while pending:
        proc = subprocess.Popen([sys.executable, __file__, *pending], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)
        lines, errors = queue.Queue(), []

        def read_out():
            for line in proc.stdout:
                lines.put(line)
            lines.put(None)
        readers = [threading.Thread(target=read_out, daemon=True),
                   threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)]
        for reader in readers:
            reader.start()
        current, code = None, None
        deadline = time.monotonic() + group_timeout()
        while True:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                proc.kill()
                code = "timeout"
                break
            if line is None:
                break
            if not line.startswith("{"):
                continue
            record = json.loads(line)
            if "group" in record:
                current = record["group"]
                results[current] = ([], 0, "")
                deadline = time.monotonic() + group_timeout()
            elif current is not None:
                results[current][0].append(record)
        proc.wait()
        for reader in readers:
            reader.join()
        if code is None:
            code = proc.returncode
        err = errors[0] if errors and code != "timeout" else ""
        done = pending.index(current) + 1 if current is not None else 0
        if code != 0 or done == 0:
            # The group that was running when the child ended; with none begun, the first.
            at = max(done - 1, 0)
            results[pending[at]] = (results.get(pending[at], ([], 0, ""))[0], code, err)
            done = at + 1
        pending = pending[done:]
    return results


# Callables whose documented answer to an argument lacking an attribute is the host's AttributeError.
ATTRIBUTE_READERS = {}


def faults(lines, code, err, group=None):
    """Every case whose outcome is a crash, hang, internal fault, unclear error or wrong result."""
    found = []
    missing_attribute = ATTRIBUTE_READERS.get(group)
    open_case = None
    for line in lines:
        if "start" in line:
            open_case = line["start"]
            continue
        open_case = None
        kind = line["kind"]
        if kind == "fault:AttributeError" and missing_attribute and line["detail"].endswith(missing_attribute):
            continue
        if kind.startswith("fault:"):
            found.append(f"{line['case']}: {kind}: {line['detail']}")
        elif kind != "ok" and internal_text(line["detail"], line["case"]):
            found.append(f"{line['case']}: internal text: {line['detail']}")
        elif kind != "ok" and "is not an instance of" in (line["detail"] or "") and "argument '" not in line["detail"]:
            found.append(f"{line['case']}: a class's refusal that names no argument: {line['detail']}")
        elif (group == "json" and kind != "ok" and "untagged enum" in (line["detail"] or "")
              and "in field `" not in line["detail"]):
            found.append(f"{line['case']}: a restore's refusal that names no field: {line['detail']}")
        elif kind == "KeyError" and line["detail"] == "0":
            found.append(f"{line['case']}: a positional lookup's KeyError instead of the argument's error")
        elif kind == "ok" and "!" in line["case"]:
            found.append(f"{line['case']}: read as numbers")
        elif kind != "ok" and "#" in line["case"]:
            found.append(f"{line['case']}: a NumPy whole number refused: {kind}: {line['detail']}")
        elif line["same"] is False and line["case"].endswith("~0d"):
            found.append(f"{line['case']}: a 0-d array read unlike its item: {kind}: {line['detail']}")
        elif line["same"] is False:
            found.append(f"{line['case']}: result differs from the float64 form")
    if code == "timeout":
        found.append(f"{open_case}: hang")
    elif code != 0:
        found.append(f"{open_case}: crashed with status {code}: {err[-400:]}")
    return found


GROUPS = [
    "Drillholes", "Drillholes.at", "Drillholes.composite", "Drillholes.runs", "Drillholes.mesh_intervals",
    "planned_drillholes", "snap_to_surface", "merge_intervals", "check_drillholes",
    "fix_drillholes", "closure", "clr", "clr_inverse", "alr", "alr_inverse", "ilr", "ilr_inverse",
    "aitchison_distance", "partition_basis", "perturbation", "powering", "aitchison_inner_product", "aitchison_norm",
    "composition_center", "variation_matrix", "total_variance",
    "describe", "describe_by", "grade_tonnage", "replace_below_detection", "capping", "capping_report", "Capping",
    "Capping.fit_transform", "Capping.transform", "Capping.from_json", "domain_change", "compare_models",
    "validate_model",
    "pairs", "paired_bias", "duplicates", "swath", "contact", "h_scatter", "correlation",
    "domains", "uncertainty_curve", "required_spacing", "soft_boundary", "transition_matrix",
    "Table", "PointSet", "PointSet.from_table", "BlockModel", "BlockModel.from_extents", "BlockModel.subblocked",
    "Structure", "Variogram", "Variogram.fit", "Transiogram", "experimental_variogram", "experimental_variograms",
    "variogram_map", "variogram_volume", "experimental_transiogram", "dissemination", "block_correlation", "Search", "HighGrade", "_Estimator",
    "DualKriging", "compare", "hole_distance", "neighborhood_stats", "Table.column", "Table.getitem",
    "Table.with_column", "Table.with_columns", "Table.with_units", "Table.convert_units", "Table.filter",
    "PointSet.filter", "PointSet.with_column", "PointSet.to_length_unit", "PointSet.getitem", "BlockModel.row_at",
    "BlockModel.discretize", "BlockModel.filter", "BlockModel.with_column", "BlockModel.regularize",
    "Variogram.gamma", "Variogram.covariance", "Variogram.gamma_between", "Variogram.with_anisotropy",
    "Variogram.standardized", "ExperimentalVariogram.fit", "ExperimentalVariogram.nugget", "Transiogram.matrix",
    "Search.passes", "Search.from_json", "Variogram.from_json", "_Estimator.fit", "_Estimator.predict",
    "_Estimator.predict_block", "_Estimator.predict_idw", "_Estimator.cross_validate", "_Estimator.with_search",
    "DualKriging.fit", "DualKriging.predict", "Cokriging", "Cokriging.fit", "Cokriging.predict",
    "DisjunctiveKriging", "DisjunctiveKriging.fit", "DisjunctiveKriging.predict", "DisjunctiveKriging.predict_tonnage",
    "LocalAnisotropy", "LocalAnisotropy.from_points", "LocalAnisotropy.from_grid", "LocalAnisotropy.from_mesh",
    "LocalAnisotropy.at", "LocalAnisotropy.smooth", "local_variogram_parameters", "change_of_support",
    "_Estimator._declustering",
    "MultipleIndicatorKriging", "MultipleIndicatorKriging.fit",
    "MultipleIndicatorKriging.predict", "MultipleIndicatorKriging.cross_validate", "MultipleIndicatorKriging.localize",
    "CategoricalIndicatorKriging", "CategoricalIndicatorKriging.fit", "CategoricalIndicatorKriging.predict",
    "CategoricalIndicatorKriging.cross_validate", "MultigaussianKriging", "MultigaussianKriging.fit",
    "MultigaussianKriging.predict", "MultigaussianKriging.cross_validate", "Coregionalization", "Coregionalization.intrinsic",
    "Cokriging._state", "Cokriging._from_state", "Cokriging.to_parquet", "Cokriging.from_parquet",
    "DisjunctiveKriging._state", "DisjunctiveKriging._from_state", "DisjunctiveKriging.to_parquet", "DisjunctiveKriging.from_parquet",
    "LocalAnisotropy._state", "LocalAnisotropy._from_state", "LocalAnisotropy.to_parquet", "LocalAnisotropy.from_parquet",
    "MultipleIndicatorKriging._state", "MultipleIndicatorKriging._from_state", "MultipleIndicatorKriging.to_parquet", "MultipleIndicatorKriging.from_parquet",
    "MultigaussianKriging._state", "MultigaussianKriging._from_state", "MultigaussianKriging.to_parquet", "MultigaussianKriging.from_parquet",
    "CategoricalIndicatorKriging._state", "CategoricalIndicatorKriging._from_state", "CategoricalIndicatorKriging.to_parquet", "CategoricalIndicatorKriging.from_parquet",
    "IndicatorSummary._state", "IndicatorSummary._from_state", "IndicatorSummary.to_parquet", "IndicatorSummary.from_parquet",
    "CategoricalIndicatorSummary._state", "CategoricalIndicatorSummary._from_state", "CategoricalIndicatorSummary.to_parquet", "CategoricalIndicatorSummary.from_parquet",
    "Coregionalization.cross_covariance", "BlockModel.getitem", "VariogramSet.getitem", "HighGrade.eq",
    "Table.__arrow_c_stream__", "Table.__arrow_c_array__", "PointSet.__arrow_c_stream__",
    "BlockModel.__arrow_c_stream__", "Search._vary", "_Estimator._set_units",
    "_Estimator._state", "_Estimator._from_state", "_Estimator.to_parquet", "_Estimator.from_parquet",
    "DualKriging._state", "DualKriging._from_state", "DualKriging.to_parquet", "DualKriging.from_parquet",
    "ImplicitModel", "ImplicitModel.fit", "ImplicitModel.predict", "ImplicitModel.isosurface",
    "ImplicitModel._state", "ImplicitModel._from_state", "ImplicitModel.to_parquet", "ImplicitModel.from_parquet",
    "SNESIM", "SNESIM.fit", "SNESIM.simulate", "SNESIM._state", "SNESIM._from_state", "SNESIM.to_parquet",
    "SNESIM.from_parquet", "ImageQuilting", "ImageQuilting.fit", "ImageQuilting.simulate", "ImageQuilting._state",
    "ImageQuilting._from_state", "ImageQuilting.to_parquet", "ImageQuilting.from_parquet",
    "SGS", "SGS.fit", "SGS.passes", "SGS.simulate", "SGS._state", "SGS._from_state", "SGS.to_parquet", "SGS.from_parquet",
    "SIS", "SIS.fit", "SIS.simulate", "SIS._state", "SIS._from_state", "SIS.to_parquet", "SIS.from_parquet",
    "Plurigaussian", "Plurigaussian.fit_variograms", "Plurigaussian.indicator_variograms", "Plurigaussian.fit",
    "Plurigaussian.simulate", "Plurigaussian._state", "Plurigaussian._from_state", "Plurigaussian.to_parquet",
    "Plurigaussian.from_parquet",
    "_unit_defaults", "_conversion", "_same_crs", "_quantity", "set_units", "_restore_unit_defaults", "_realization_variograms",
    "_Estimator.predict_domains", "_Estimator.simple", "_Estimator.block", "_Estimator.universal", "_Estimator.idw",
    "Polylines", "Polylines.from_table", "Polylines.contains", "Polylines.locate", "Polylines.distance",
    "Polylines.filter", "Polylines.with_column", "Polylines.to_length_unit", "Polylines.getitem",
    "Mesh", "Mesh.section", "Mesh.validate", "Mesh.repair", "Mesh.with_face_column", "Mesh.getitem",
    "Mesh.merge", "Mesh.overlap", "Mesh.subtract", "Mesh.cut",
    "smooth_classes", "remove_small_units", "contact_distance", "buffer_domains", "block_shell", "grid_surface",
    "vertical_proportions", "combine_proportions",
    "Mesh.contains", "Mesh.winding_number", "Mesh.distance", "Mesh.proportion", "PolygonSelector",
    "PolygonSelector.contains", "PolygonSelector.from_json", "point_in_polygon", "polygon_distance", "assign_domain",
    "BlockModel.subblock", "BlockModel.from_meshes",
    "convex_hull", "_outline", "_tin", "_tin_residuals", "data_spacing", "Mesh.vertical_distance", "Unfold", "Unfold.transform", "Unfold.inverse", "Unfold.fit",
    "Unfold.from_json",
    "LocalGrid", "LocalGrid.fit", "LocalGrid.apply", "LocalGrid.residuals", "LocalGrid.from_json",
    "Categories", "Categories.from_values", "Categories.encode", "Categories.decode", "Categories.lump",
    "Categories.shares", "Categories.from_json",
    "read_csv", "write_csv", "read_gslib", "write_gslib", "read_mesh", "write_mesh", "read_parquet", "write_parquet", "write_parquet.table",
    "read_vtk", "write_vtk",
    "read_shapefile", "write_shapefile", "read_geojson", "write_geojson", "_decode_geometries", "_encode_geometries",
    "read_geotiff", "write_geotiff", "read_jpeg", "write_jpeg", "read_segy", "write_segy",
    "BlockModelFile", "BlockModelFile.chunks", "map_blocks",
    "cell_declustering", "polygon_declustering", "despike", "spatial_bootstrap", "affine_correction",
    "indirect_lognormal_correction", "upscale", "downscale", "normal_cdf", "normal_ppf",
    "NormalScore", "NormalScore.fit_transform", "NormalScore.transform", "NormalScore.inverse_transform",
    "HermiteAnamorphosis", "HermiteAnamorphosis.fit", "HermiteAnamorphosis.transform", "HermiteAnamorphosis.block",
    "HermiteAnamorphosis.grade_tonnage", "BoxCox", "BoxCox.fit_transform", "BoxCox.inverse_transform",
    "KernelDensity", "KernelDensity.fit", "KernelDensity.pdf", "KernelDensity.quantile", "KernelDensity.sample",
    "GaussianMixture", "GaussianMixture.fit", "GaussianMixture.pdf", "GaussianMixture.predict",
    "GaussianMixture.sample",
    "detrend", "Trend.predict", "PCA", "PCA.fit_transform", "PCA.inverse_transform", "MAF", "MAF.fit_transform",
    "MAF.transform", "StepwiseConditional", "StepwiseConditional.fit_transform",
    "StepwiseConditional.inverse_transform", "PPMT", "PPMT.fit_transform", "PPMT.inverse_transform",
    "GaussianImputer", "GaussianImputer.fit_transform", "GaussianImputer.transform", "UniformConditioning",
    "UniformConditioning.panel_recovery", "UniformConditioning.grade_tonnage",
    "UniformConditioning.localized_grades", "UniformConditioning.localize",
    "NormalScore.from_json", "HermiteAnamorphosis.from_json", "BoxCox.from_json", "KernelDensity.from_json",
    "GaussianMixture.from_json", "Declustering.from_json", "PCA.from_json", "MAF.from_json",
    "StepwiseConditional.from_json", "PPMT.from_json", "GaussianImputer.from_json", "Trend.from_json",
    "UniformConditioning.from_json",
    "MultivariateSimulation", "MultivariateSimulation.fit", "MultivariateSimulation.simulate",
    "gibbs", "localize", "object_training_image", "correct_distribution", "select_realizations", "_realization_seed",
    "training_image_consistency",
    "TurningBands", "TurningBands.fit", "DSS", "DSS.fit", "DSS.passes",
    "DSS.simulate", "DSS._state", "DSS._from_state", "DSS.to_parquet", "DSS.from_parquet",
    "TurningBands.simulate", "TurningBands.simulate_to_parquet", "TurningBands._state", "TurningBands._from_state",
    "TurningBands.to_parquet",
    "TurningBands.from_parquet",
    "MultivariateSimulation._state", "MultivariateSimulation._from_state", "MultivariateSimulation.to_parquet",
    "MultivariateSimulation.from_parquet",
    "SimulationSummary.grade_tonnage", "SimulationSummary.relative_error", "SimulationSummary.validate",
    "SimulationSummary._state", "SimulationSummary._from_state", "SimulationSummary.to_parquet",
    "SimulationSummary.from_parquet", "CategoricalSummary._state", "CategoricalSummary._from_state",
    "CategoricalSummary.to_parquet", "CategoricalSummary.from_parquet", "_summary_rows",
    "_summary_rows.window",
]


def test_every_public_name_is_swept():
    import orvanta as o

    assert sorted(GROUPS) == sorted(calls())
    swept = {name.split(".")[0] for name in GROUPS}
    # Result classes without a constructor are read through the instances of the getter sweep.
    assert set(o.__all__) - swept == {"__version__", "VariogramMap", "VariogramVolume", "MeshReport", "Domains"}
    assert {"map", "volume", "mesh_report", "declustering", "domains_result", "indicator_summary",
            "categorical_summary"} <= set(instances())


# Groups that share one child interpreter; a parallel worker is handed a whole chunk (`--dist loadgroup`).
SWEEP_CHUNK = 8
SWEEP_NAMES = GROUPS + ["targeted", "getters", "json"]


def _chunk_of(name):
    at = SWEEP_NAMES.index(name) // SWEEP_CHUNK * SWEEP_CHUNK
    return SWEEP_NAMES[at:at + SWEEP_CHUNK]


class _SweepsOnDemand(dict):
    def __init__(self, selected):
        super().__init__()
        self.selected = selected

    def __missing__(self, name):
        self.update(run_children([g for g in _chunk_of(name) if g in self.selected]))
        return self[name]


@pytest.fixture(scope="module")
def sweeps(request):
    """The children of the selected groups, a chunk of groups each."""
    from concurrent.futures import ThreadPoolExecutor
    names = [item.callspec.params["group"] for item in request.session.items
             if getattr(item, "originalname", None) == "test_hostile_input"]
    if os.environ.get("PYTEST_XDIST_WORKER"):
        # Each parallel worker sees every collected item but runs only the chunks it is handed, one
        # child at a time, side by side with the other workers.
        return _SweepsOnDemand(set(names))
    chunks = {}
    for name in names:
        chunks.setdefault(tuple(_chunk_of(name)), []).append(name)
    found = {}
    with ThreadPoolExecutor(4) as pool:
        for result in pool.map(run_children, chunks.values()):
            found.update(result)
    return found


@pytest.mark.parametrize("group", [
    pytest.param(name, marks=pytest.mark.xdist_group(f"sweep{i // SWEEP_CHUNK}")) for i, name in enumerate(SWEEP_NAMES)])
def test_hostile_input(sweeps, group):
    lines, code, err = sweeps[group]
    assert lines and lines[0]["case"] == "baseline", err[-400:]
    assert lines[0]["kind"] == "ok", lines[0]
    assert faults(lines, code, err, group) == []


if __name__ == "__main__":
    # A hostile text given as a path names a file: keep such files out of the working tree.
    import tempfile
    import orvanta
    # Each group starts as in a process of its own: the project's unit defaults as they were, and a
    # fresh working folder.
    defaults = orvanta._unit_defaults()
    for name in sys.argv[1:]:
        orvanta._restore_unit_defaults(*defaults)
        os.chdir(tempfile.mkdtemp(prefix="orvanta-sweep-"))
        sys.stdout.write(json.dumps({"group": name}) + "\n")
        sys.stdout.flush()
        run_group(name, sys.stdout)


# ---------------------------------------------------------------- answers of the mended cases

def test_oversized_work_is_refused_with_its_reason():
    import orvanta as o
    from orvanta import InvalidInput

    xy, values, targets, _ = _samples()
    tera = np.broadcast_to(np.float64(1.0), (10**12,))
    m = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3))
    with pytest.raises(InvalidInput, match=r"^an array of 1000000000000 values needs about 8000\.0 GB, above the [0-9.]+ [MG]B of free memory$"):
        o.Variogram([o.Structure("spherical", 1.0, 30.0)]).gamma(tera)
    with pytest.raises(InvalidInput, match=r"^an array of 1000000000000 values needs about 8000\.0 GB, above the [0-9.]+ [MG]B of free memory$"):
        m.with_column("c", tera)
    with pytest.raises(InvalidInput, match="^values: expected 6 values, got 7$"):
        m.with_column("c", np.arange(7.0))
    with pytest.raises(InvalidInput, match="^invalid geometry: too many cells$"):
        o.BlockModel((0, 0, 0), (1, 1, 1), (10**6, 10**6, 10**6)).coords
    est = o._Estimator("block", o.Search(1e9, max_samples=30), o.Variogram([o.Structure("spherical", 1.0, 30.0)]),
                       size=(4, 4, 1), discretization=(10**6, 10**6, 10**6)).fit(xy, values)
    for call in (lambda: est.predict(targets), est.cross_validate):
        with pytest.raises(InvalidInput, match="points per block does not fit in memory"):
            call()
    # A model whose centres are made a chunk at a time is still refused before its run starts.
    huge = o.BlockModel((0, 0, 0), (1, 1, 1), (10**5, 10**5, 10**5))
    ok = o._Estimator("ordinary", o.Search(1e9, max_samples=4), o.Variogram([o.Structure("spherical", 1.0, 30.0)]))
    ck = o.Cokriging(o.Coregionalization([[0.1, 0.0], [0.0, 0.2]], structures=[("spherical", 30.0, [[0.9, 0.5], [0.5, 0.8]])]),
                     o.Search(1e9, max_samples=4))
    ck.fit(xy, values, np.arange(len(values)) % 2)
    for call in (lambda: ok.fit(xy, values).predict(huge), lambda: ck.predict(huge)):
        with pytest.raises(InvalidInput, match="^invalid geometry: too many cells$"):
            call()


@pytest.mark.parametrize("rotation", [(0.0, 0.0, 0.0), (33.0, 10.0, 5.0), (-90.0, 45.0, 180.0)])
def test_bounds_of_a_regular_model_match_its_corners(rotation):
    import orvanta as o

    m = o.BlockModel((5.0, -3.0, 1.0), (2.5, 1.5, 0.7), (4, 3, 5), rotation=rotation)
    corners = np.asarray(m.corners).reshape(-1, 3)
    lo, hi = m.bounds
    np.testing.assert_array_equal(lo, corners.min(axis=0))
    np.testing.assert_array_equal(hi, corners.max(axis=0))


def test_error_texts_stay_readable():
    import orvanta as o
    from orvanta import InvalidInput

    with pytest.raises(InvalidInput) as overflow:
        o.Search.from_json('{"type":"Search","format":1,"radius":1' + "0" * 400 + "}")
    assert str(overflow.value).startswith("number overflow parsing")
    with pytest.raises(InvalidInput) as cut:  # the parser quotes a byte cut from a two-byte character
        o.Variogram.from_json("\u00ff")
    assert "\ufffd" in str(cut.value)


def test_complex_numbers_are_refused_not_truncated():
    import orvanta as o
    from orvanta import InvalidInput

    c = np.array([1 + 2j, 3.0, 4.0])
    v = o.Variogram([o.Structure("spherical", 1.0, 30.0)])
    with pytest.raises(TypeError, match="complex"):
        v.gamma(c)
    with pytest.raises(TypeError, match="complex"):
        o.HighGrade(np.complex128(1 + 2j), 5.0)
    with pytest.raises(InvalidInput, match="^column a is not a 1-D numeric array$"):
        o.Table({"a": c})
    with pytest.raises(InvalidInput, match="^values must be a 1-D numeric array$"):
        o.Table({"a": [1.0, 2.0, 3.0]}).with_column("b", c)


class _ClaimsBillions:
    """A sequence whose length claims 2**62 items; reading any item is a fault of the reader."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        raise AssertionError("read item by item before its count was compared")


def _lookalike_cases():
    import pandas as pd
    import orvanta as o
    from orvanta import InvalidInput

    xy, values, _, _ = _samples()
    frame = pd.DataFrame({"a": [0.0, 0.0, 0.0]})
    masked = np.ma.masked_array([1.0, 2.0, 1000.0], mask=[0, 0, 1])
    cube_v, cube_f = _cube()
    vario = o.Variogram([o.Structure("spherical", 1.0, 30.0)])
    blocks = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3))
    sgs = o.SGS(vario, o.Search(1e9)).fit(xy, values)
    sequence = "must be a sequence, not 'DataFrame'"
    real = "cannot be read as real numbers"
    return {
        # A frame where a tuple or short sequence is expected.
        "frame_origin": (lambda: o.BlockModel(frame, (10, 10, 10), (2, 1, 3)), TypeError,
                         f"argument 'origin': {sequence}"),
        "frame_normal": (lambda: o.Mesh(cube_v, cube_f).cut((0.0, 0.0, 0.5), frame), TypeError,
                         f"argument 'normal': {sequence}"),
        "frame_structures": (lambda: o.Variogram(frame), TypeError, f"argument 'structures': {sequence}"),
        "frame_keep": (lambda: sgs.simulate(xy[:3], n=2, keep=frame), InvalidInput,
                       "keep must be a bool or non-negative realization indices"),
        "frame_offsets": (lambda: o.Mesh(cube_v, cube_f).section((0.0, 0.0, 0.0), (0.0, 0.0, 1.0), offsets=frame),
                          TypeError, f"argument 'offsets': {sequence}"),
        # Values that only look like numbers, wherever numbers are read.
        "complex_item_origin": (lambda: o.BlockModel((np.complex128(1 + 9j), 0.0, 0.0), (10, 10, 10), (2, 1, 3)),
                                TypeError, "argument 'origin'"),
        "complex_array_size": (lambda: o.BlockModel((0, 0, 0), np.array([10, 10, 10]) + 1j, (2, 1, 3)), TypeError,
                               f"argument 'size': complex numbers {real}"),
        "complex_values": (lambda: o.describe(np.array([1.0, 2.0]) + 1j), TypeError,
                           f"argument 'values': complex numbers {real}"),
        "masked_values": (lambda: o.describe(masked), TypeError, f"argument 'values': masked arrays {real}"),
        "masked_origin": (lambda: o.BlockModel(np.ma.masked_array([0.0, 0, 0]), (10, 10, 10), (2, 1, 3)), TypeError,
                          f"argument 'origin': masked arrays {real}"),
        "masked_scalar": (lambda: vario.gamma(np.ma.masked_array(5.0)), TypeError, f"masked arrays {real}"),
        "datetime_values": (lambda: o.describe(np.arange(3).astype("datetime64[s]")), TypeError,
                            f"argument 'values': dates and durations {real}"),
        "timedelta_coords": (lambda: o.convex_hull(np.arange(9).reshape(3, 3).astype("timedelta64[s]")), TypeError,
                             f"argument 'coordinates': dates and durations {real}"),
        "bytes_cutoffs": (lambda: o.spatial_bootstrap(xy, values, vario, n=2, cutoffs=b"bytes"), TypeError,
                          f"argument 'cutoffs': bytes {real}"),
        "bytearray_quantiles": (lambda: o.describe(values, quantiles=bytearray(b"\x00")), TypeError,
                                f"argument 'quantiles': bytes {real}"),
        # A length that claims billions is compared before any item is read.
        "billions_domains": (lambda: o.remove_small_units(blocks, [1, 2, 1, 1, 2, 2], min_blocks=2,
                                                                  domains=_ClaimsBillions()),
                             InvalidInput, "domains: expected 6 values, got 4611686018427387904"),
        "billions_normal": (lambda: o.Mesh(cube_v, cube_f).cut((0.0, 0.0, 0.5), _ClaimsBillions()), TypeError,
                            "argument 'normal': expected a sequence of length 3, but got one of length 4611686018427387904"),
        "billions_fit_domains": (lambda: o.SGS(vario, o.Search(1e9)).fit(xy, values, domains=_ClaimsBillions()),
                                 InvalidInput, "domains: expected 30 values, got 4611686018427387904"),
        # Where the count is known, the slot's own length error answers the claim.
        "billions_origin": (lambda: o.BlockModel(_ClaimsBillions(), (10, 10, 10), (2, 1, 3)), InvalidInput,
                            "origin needs 2 or 3 values"),
        "billions_upscale_size": (lambda: o.upscale(xy, values, _ClaimsBillions()), InvalidInput,
                                  "size needs 2 or 3 values"),
        "billions_holes": (lambda: o.experimental_variogram(xy, values, 10.0, 50.0, holes=_ClaimsBillions()),
                           InvalidInput, "holes: expected 30 values, got 4611686018427387904"),
        "billions_column": (lambda: blocks.with_column("c", _ClaimsBillions()), InvalidInput,
                            "values: expected 6 values, got 4611686018427387904"),
        # Where it is not, the claim is weighed against free memory before anything is read.
        "billions_weights": (lambda: o.describe(values, weights=_ClaimsBillions()), InvalidInput,
                             "a sequence of 4611686018427387904 items needs"),
        # An argument of the wrong class is named with the class it needs.
        "snap_surface": (lambda: o.snap_to_surface(o.Drillholes(*_drillhole_tables(), length_unit="m"), "surface"),
                         TypeError, "argument 'surface': must be a Mesh or a 2D BlockModel, not 'str'"),
    }


def _sibling_cases():
    """The same rule where labels and counts are read, and in arrays of other libraries."""
    import pandas as pd
    import pyarrow as pa
    import orvanta as o

    xy, values, targets, holes = _samples()
    vario = o.Variogram([o.Structure("spherical", 1.0, 30.0)])
    blocks = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3))
    masked = np.ma.masked_array(holes, mask=np.arange(30) % 3 == 0)
    spelled = [b"1", b"2", b"7"]
    real, labels, whole = "cannot be read as real numbers", "cannot be read as labels", "cannot be read as whole numbers"
    sequence = "must be a sequence, not 'DataFrame'"
    mapping = sequence.replace("DataFrame", "dict")
    fitted = o._Estimator("ordinary", o.Search(1e9), vario).fit(xy, values, domains=holes % 2)
    image = o.BlockModel((0, 0, 0), (1, 1, 1), (8, 8, 1)).with_column("f", np.arange(64.0) // 2 % 2)
    return {
        # Numbers spelled in bytes, and dates that are no counts.
        "bytes_text_values": (lambda: o.describe(np.array(spelled)), f"argument 'values': bytes {real}"),
        "object_bytes_values": (lambda: o.describe(np.array(spelled, dtype=object)), f"argument 'values': bytes {real}"),
        "arrow_binary_values": (lambda: o.describe(pa.array(spelled, type=pa.binary())),
                                f"argument 'values': bytes {real}"),
        "arrow_timestamp_values": (lambda: o.describe(pa.array([1, 2], type=pa.timestamp("s"))),
                                   f"argument 'values': dates and durations {real}"),
        "arrow_date_values": (lambda: o.describe(pa.array([1, 2], type=pa.date32())),
                              f"argument 'values': dates and durations {real}"),
        "arrow_duration_weights": (lambda: o.describe(values[:2], weights=pa.array([1, 2], type=pa.duration("s"))),
                                   f"argument 'weights': dates and durations {real}"),
        # Bytes where whole numbers are read are no list of character codes.
        "bytes_counts": (lambda: o.hole_distance(targets, xy, holes, b"\x01\x02"), f"argument 'n': bytes {whole}"),
        "bytes_predict_domains": (lambda: fitted.predict(targets, domains=b"aba"), f"argument 'domains': bytes {labels}"),
        "bytearray_patch_size": (lambda: o.ImageQuilting(image, "f", patch_size=bytearray(b"\x04\x04\x01")),
                                 f"argument 'patch_size': bytes {whole}"),
        "masked_count": (lambda: o.GaussianMixture(components=np.ma.masked_array(2, mask=True)),
                         f"argument 'components': masked arrays {whole}"),
        # Label readers honour no mask silently.
        "masked_categories": (lambda: o.describe_by(np.arange(30.0), masked),
                              f"argument 'categories': masked arrays {labels}"),
        "masked_neighborhood_holes": (lambda: o.neighborhood_stats(targets, xy, values, k=3, holes=masked),
                                      f"argument 'holes': masked arrays {labels}"),
        "masked_variogram_holes": (lambda: o.experimental_variogram(xy, values, 10.0, 50.0, holes=masked),
                                   f"argument 'holes': masked arrays {labels}"),
        "masked_fit_holes": (lambda: o.SGS(vario, o.Search(1e9)).fit(xy, values, holes=masked),
                             f"argument 'holes': masked arrays {labels}"),
        "masked_fit_domains": (lambda: o._Estimator("ordinary", o.Search(1e9), vario).fit(
            xy, values, domains=np.ma.masked_array(holes % 2, mask=holes == 0)), f"argument 'domains': masked arrays {labels}"),
        "bytes_target": (lambda: o.contact_distance(blocks, [0, 1, 0, 1, 1, 0], target=[b"1"]),
                         f"argument 'target': bytes {labels}"),
        "complex_target": (lambda: o.contact_distance(blocks, [0, 1, 0, 1, 1, 0], target=[1 + 0j]),
                           f"argument 'target': complex numbers {labels}"),
        "timedelta_categories": (lambda: o.describe_by(values, (holes % 2).astype("timedelta64[s]")),
                                 f"argument 'categories': dates and durations {labels}"),
        "complex_domains": (lambda: o.remove_small_units(blocks, [1, 2, 1, 1, 2, 2], min_blocks=2,
                                                         domains=[1 + 0j] * 6), f"argument 'domains': complex numbers {labels}"),
        # A table is no list of labels or numbers (its iteration gives its column names).
        "frame_names": (lambda: o.Categories(pd.DataFrame({"ox": [1], "fr": [2]})), f"argument 'names': {sequence}"),
        "frame_encode": (lambda: o.Categories(["a", "b"]).encode(pd.DataFrame({"a": ["b", "b", "b"]})),
                         f"argument 'values': {sequence}"),
        "frame_quantiles": (lambda: o.describe(values, quantiles=pd.DataFrame({0.5: [9.0]})),
                            f"argument 'quantiles': {sequence}"),
        # Nor is a mapping, whose iteration gives its keys.
        "mapping_quantiles": (lambda: o.describe(values, quantiles={0.5: 9.0}),
                              f"argument 'quantiles': {mapping}"),
        "mapping_names": (lambda: o.Categories({"ox": 1, "fr": 2}),
                          f"argument 'names': {mapping}"),
        "mapping_categories": (lambda: o.describe_by(values, {i: 0 for i in range(30)}),
                               f"argument 'categories': {mapping}"),
        # Dates and durations in a list are no labels either, as they are none in an array.
        "timedelta_list_categories": (lambda: o.describe_by(values, [datetime.timedelta(seconds=i % 2) for i in range(30)]),
                                      f"argument 'categories': dates and durations {labels}"),
        "timestamp_list_holes": (lambda: o.experimental_variogram(
            xy, values, 10.0, 50.0, holes=[pd.Timestamp(2020, 1, 1 + i % 3) for i in range(30)]),
                                 f"argument 'holes': dates and durations {labels}"),
        "date_list_names": (lambda: o.Categories([datetime.date(2020, 1, 1)]), f"argument 'names': dates and durations {labels}"),
        # Bytes are no pair of spacings.
        "bytes_spacing": (lambda: o.planned_drillholes(targets, b"\x01\x02"), f"argument 'spacing': bytes {real}"),
        "bytearray_spacing": (lambda: o.planned_drillholes(targets, bytearray(b"\x01\x02")),
                              f"argument 'spacing': bytes {real}"),
    }


@pytest.mark.parametrize("case", list(_sibling_cases()))
def test_labels_counts_and_other_arrays_follow_the_numeric_rule(case):
    call, message = _sibling_cases()[case]
    with pytest.raises(TypeError) as raised:
        call()
    assert message in str(raised.value)


def _mapping_list_cases():
    """Lists read item by item: a mapping, whose iteration gives its keys, is refused as the readers' own
    non-lists are."""
    import pandas as pd
    import orvanta as o
    from orvanta import InvalidInput

    xy, values, _, _ = _samples()
    frame = pd.DataFrame({"a": values, "b": values ** 2})
    samples = o.PointSet(xy, {"au": values, "depth": xy[:, 1] * 0.1})
    vario = o.Variogram([o.Structure("spherical", 1.0, 30.0)])
    parts = np.abs(values[:12].reshape(4, 3)) + 0.5
    grid = o.BlockModel((0, 0, 0), (1, 1, 1), (12, 10, 1), crs="EPSG:32633")
    mapping = "must be a sequence, not 'dict'"

    def image(objects):
        return o.object_training_image(grid, objects, background=3, column="f", seed=2)
    return {
        "correlation_columns": (lambda: o.correlation(frame, columns={"a": 1, "b": 2}), TypeError,
                                f"argument 'columns': {mapping}"),
        "correlation_columns_frame": (lambda: o.correlation(frame, columns=frame), TypeError,
                                      "argument 'columns': must be a sequence, not 'DataFrame'"),
        "detection_limit": (lambda: o.replace_below_detection(parts, detection_limit={0.1: 0, 0.2: 0, 0.3: 0}),
                            TypeError, f"argument 'detection_limit': {mapping}"),
        "drift": (lambda: o._Estimator("external_drift", o.Search(1e9), vario, drift={"depth": 1}).fit(samples, "au"),
                  InvalidInput, "drift must be a column name or a sequence of names"),
        "radii": (lambda: image([{"shape": "ellipsoid", "code": 2, "proportion": 0.1, "radii": {3.0: 0, 2.0: 0}}]),
                  InvalidInput, "radii must be (major, semi-major, minor)"),
        "objects": (lambda: image({"shape": "ellipsoid"}), TypeError, f"argument 'objects': {mapping}"),
    }


@pytest.mark.parametrize("case", list(_mapping_list_cases()))
def test_list_readers_refuse_a_mapping(case):
    call, kind, message = _mapping_list_cases()[case]
    with pytest.raises(kind) as raised:
        call()
    assert message in str(raised.value)


def _named_text_cases():
    import orvanta as o
    from orvanta import InvalidInput

    xy, values, _, holes = _samples()
    vario = o.Variogram([o.Structure("spherical", 1.0, 30.0)])
    blocks = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3))
    cube_v, cube_f = _cube()
    real = "cannot be read as real numbers"

    def est(method, **options):
        return o._Estimator(method, o.Search(1e9), vario, **options)
    return {
        "complex_cell_size": (lambda: o.cell_declustering(xy, values, cell_size=1 + 2j), TypeError,
                              f"argument 'cell_size': complex numbers {real}"),
        "text_cell_size": (lambda: o.cell_declustering(xy, values, cell_size=[1.0]), TypeError,
                           "argument 'cell_size': must be a number or a text such as '150 ft', not 'list'"),
        "text_discretization": (lambda: o.Mesh(cube_v, cube_f).proportion(blocks, discretization="x"), TypeError,
                                "argument 'discretization': must be a whole number >= 0 or a sequence of three of "
                                "them, not 'str'"),
        "negative_discretization": (lambda: o.Mesh(cube_v, cube_f).proportion(blocks, discretization=-1), TypeError,
                                    "argument 'discretization': must be a whole number >= 0 or a sequence of three "
                                    "of them, not -1"),
        "text_closed": (lambda: o.Polylines([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], closed="x"), TypeError,
                        "argument 'closed': must be a bool or a sequence of bools, not 'str'"),
        "zero_d_origin": (lambda: o.BlockModel(np.array(0.0), (10, 10, 10), (2, 1, 3)), TypeError,
                          "argument 'origin': must be a sequence, not 'float'"),
        "zero_d_count": (lambda: o.Search(10.0, max_samples=np.array(2)).max_samples, None, None),
        "array_degree": (lambda: est("universal", degree=np.array([1, 2])), TypeError,
                         "argument 'degree': 'ndarray' object cannot be interpreted as an integer"),
        "struct_label": (lambda: o.buffer_domains(blocks, [0, 1, 0, 1, 1, 0], distance=10.0,
                                                  label=np.zeros(1, dtype=[("a", "f8")])), TypeError,
                         "argument 'label': structured values cannot be read as labels"),
        # Refusals that name their argument.
        "complex_triangles": (lambda: o.Mesh(np.eye(3), np.array([[0, 1, 2]]) + 0j), TypeError,
                              "argument 'triangles': complex numbers cannot be read as whole numbers"),
        "complex_mixture_data": (lambda: o.GaussianMixture(max_components=2).fit(xy[:, :2] + 1j), TypeError,
                                 f"argument 'data': complex numbers {real}"),
        "complex_censored": (lambda: o.NormalScore().fit_transform(values, censored=np.zeros(30) + 1j), TypeError,
                             f"argument 'censored': complex numbers {real}"),
        "complex_sis_categories": (lambda: o.SIS([vario, vario], o.Search(40.0)).fit(xy, holes % 2 + 1j), TypeError,
                                   "argument 'categories': complex numbers cannot be read as whole numbers"),
        "complex_mean": (lambda: est("simple", mean=1 + 2j), TypeError, "argument 'mean': must be real number"),
        "text_power": (lambda: est("inverse_distance", power="x"), TypeError, "argument 'power': must be real number"),
        "complex_size": (lambda: est("block", size=np.array([4.0, 4.0]) + 1j), TypeError,
                         f"argument 'size': complex numbers {real}"),
        # A `data` that holds no columns is named, whichever argument names a column in it.
        **{f"data_{case}": (call, InvalidInput,
                            f"data must be a container of columns to look up \"{column}\" in, not 'int'")
           for case, (call, column) in _data_lookup_calls().items()},
    }


def _data_lookup_calls():
    import orvanta as o

    xy, values, _, holes = _samples()
    blocks = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3))
    fitted = o.NormalScore().fit(values)
    return {
        "describe": (lambda: o.describe("au", data=5), "au"),
        "describe_weights": (lambda: o.describe(values, weights="w", data=5), "w"),
        "describe_by_weights": (lambda: o.describe_by(values, holes % 2, weights="w", data=5), "w"),
        "grade_tonnage_density": (lambda: o.grade_tonnage(values, [0.0], density="d", data=5), "d"),
        "validate_model_weights": (lambda: o.validate_model(blocks, np.arange(6.0), 5, values, weights="w"), "w"),
        "validate_model_domains": (lambda: o.validate_model(blocks, np.arange(6.0), 5, values,
                                                            domain_column=(np.zeros(6), "d")), "d"),
        "normal_score": (lambda: o.NormalScore().fit("au", data=5), "au"),
        "normal_score_weights": (lambda: o.NormalScore().fit(values, weights="w", data=5), "w"),
        "normal_score_inverse": (lambda: fitted.inverse_transform("s", data=5), "s"),
        "box_cox": (lambda: o.BoxCox().fit("au", data=5), "au"),
        "box_cox_transform": (lambda: o.BoxCox(lambda_=0.5).transform("au", data=5), "au"),
        "hermite": (lambda: o.HermiteAnamorphosis().fit("au", data=5), "au"),
        "hermite_weights": (lambda: o.HermiteAnamorphosis().fit(values, weights="w", data=5), "w"),
        "kernel_density": (lambda: o.KernelDensity().fit("au", data=5), "au"),
        "kernel_density_weights": (lambda: o.KernelDensity().fit(values, weights="w", data=5), "w"),
        "capping_weights": (lambda: o.capping(values, weights="w", data=5), "w"),
        "capping_report_domains": (lambda: o.capping_report(values, {}, domain_column="d", data=5), "d"),
        "capping_fit_domains": (lambda: o.Capping(cap=1.0).fit(values, domain_column="d", data=5), "d"),
        "capping_transform_domains": (lambda: o.Capping(cap=1.0).fit(values).transform(values, domain_column="d",
                                                                                      data=5), "d"),
        "domain_change_grades": (lambda: o.domain_change(holes % 2, holes % 3, grades="g", data=5), "g"),
        "correlation_columns": (lambda: o.correlation(5, columns=["a"]), "a"),
        "ppmt_columns": (lambda: o.PPMT().fit(5, columns=["a"]), "a"),
        "summary_validate": (lambda: _summaries()[0].validate("t", data=5), "t"),
    }


@pytest.mark.parametrize("case", list(_named_text_cases()))
def test_refusals_name_their_argument_without_internal_texts(case):
    call, kind, message = _named_text_cases()[case]
    if kind is None:  # a 0-d array is one number where one number is read
        assert call() == 2
        return
    with pytest.raises(kind) as raised:
        call()
    assert message in str(raised.value)
    assert not internal_text(str(raised.value))


@pytest.mark.parametrize("case", list(_lookalike_cases()))
def test_arguments_that_only_look_right_are_refused_by_name(case):
    call, kind, message = _lookalike_cases()[case]
    with pytest.raises(kind) as raised:
        call()
    assert message in str(raised.value)


def test_masked_describe_is_refused_not_read_with_its_mask_ignored():
    import orvanta as o

    with pytest.raises(TypeError, match="masked"):
        o.describe(np.ma.masked_array([1.0, 2.0, 1000.0], mask=[0, 0, 1]))
    # The plain values still read as before.
    assert o.describe(np.array([1.0, 2.0]))["mean"] == 1.5


def _wrong_answer_cases():
    import orvanta as o
    from orvanta import InvalidInput

    xy, values, _, holes = _samples()
    vario = o.Variogram([o.Structure("spherical", 1.0, 30.0)])
    t = o.Transiogram([0.25, 0.75], 10.0)
    blocks = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3))
    data = {"au": values, "d": holes % 2}
    lag = "transiogram lag must be finite and >= 0"
    return {
        "lag_negative": (lambda: t.matrix(-5.0), lag),
        "lag_inf": (lambda: t.matrix(np.inf), lag),
        "lag_neg_inf": (lambda: t.matrix(-np.inf), lag),
        "bootstrap_cutoffs": (lambda: o.spatial_bootstrap(xy, values, vario, n=2, cutoffs=[1.0, 1.0, 1.0]),
                              "cutoffs: column above 1 appears twice"),
        "bootstrap_quantiles": (lambda: o.spatial_bootstrap(xy, values, vario, n=2, quantiles=[0.5, 0.5]),
                                "quantiles: column P50 appears twice"),
        "describe_by_quantiles": (lambda: o.describe_by(values, holes % 2, quantiles=[0.9, 0.9]),
                                  "quantiles: column P90 appears twice"),
        "uncertainty_curve_quantiles": (lambda: o.uncertainty_curve(np.abs(values) * 10 + 1, np.abs(values),
                                                                    quantiles=[0.5, 0.5]),
                                        "quantiles: column P50 appears twice"),
        "angle_tolerance": (lambda: o.h_scatter(xy, values, 10.0, 2.0, azimuth=45.0, angle_tolerance=-1e9),
                            "angle_tolerance must be >= 0"),
        # The argument that is wrong is the one named.
        "swath_density": (lambda: o.swath(xy, values, 10.0, azimuth=30.0, density=np.nan),
                          "density must be finite and >= 0"),
        "grade_tonnage_density": (lambda: o.grade_tonnage(values, [0.0], density=-1.0),
                                  "density must be finite and >= 0"),
        "validate_density": (lambda: o.validate_model(blocks, np.arange(6.0), data, "au", density=-1.0),
                             "density must be finite and >= 0"),
        "compare_density": (lambda: o.compare_models(blocks, {"a": np.arange(6.0)}, [0.0], density=np.inf),
                            "density must be finite and >= 0"),
        "sizes": (lambda: o.cell_declustering(xy, values, sizes=[-np.inf, 10.0]), "sizes must be > 0"),
        "sizes_inf": (lambda: o.cell_declustering(xy, values, sizes=[np.inf, 10.0]), "sizes must be finite"),
        "powering": (lambda: o.powering([[1.0, 4.0]], 1e308), "alpha must leave every part positive and finite"),
        "validate_data": (lambda: o.validate_model(blocks, np.arange(6.0), 0, "au"),
                          "data must be a container of columns to look up \"au\" in, not 'int'"),
        "ppmt_data": (lambda: o.PPMT(iterations=5, candidates=10).fit_transform(True, weights="w"),
                      "data must be a container of columns to look up \"w\" in, not 'bool'"),
    }


@pytest.mark.parametrize("case", list(_wrong_answer_cases()))
def test_values_that_make_wrong_answers_are_refused_naming_the_argument(case):
    from orvanta import InvalidInput

    call, message = _wrong_answer_cases()[case]
    with pytest.raises(InvalidInput) as raised:
        call()
    assert message in str(raised.value)


def test_closure_and_kernel_trend_keep_their_ordinary_answers():
    import orvanta as o

    xy, values, _, _ = _samples()
    np.testing.assert_array_equal(o.closure([[1.0, 2.0, 1.0]], total=100.0), [[25.0, 50.0, 25.0]])
    # Weights whose sums overflow give the answers of ordinary weights, not infinities.
    _, plain = o.detrend(xy, values, bandwidth=[5.0, 20.0], weights=np.full(30, 1.0))
    _, huge = o.detrend(xy, values, bandwidth=[5.0, 20.0], weights=np.full(30, 1e308))
    _, power = o.detrend(xy, values, bandwidth=[5.0, 20.0], weights=np.full(30, 2.0**1020))
    assert np.all(np.isfinite(huge))
    np.testing.assert_allclose(huge, plain, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(power, plain)


def _own_words_cases():
    import datetime as dt

    import orvanta as o
    import pandas as pd
    import polars as pl
    import pyarrow as pa

    xy, values, _, _ = _samples()
    cube_v, cube_f = _cube()
    blocks = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3)).with_column("c", np.arange(6.0) % 2)
    real = "cannot be read as real numbers"
    return {
        # Items NumPy converts only by failing with its own text.
        "text_data": (lambda: o.GaussianMixture(components=2).fit("abc"), ValueError,
                      f"argument 'data': texts {real}"),
        "text_triangles": (lambda: o.Mesh(cube_v, "abc"), ValueError,
                           "argument 'triangles': texts cannot be read as whole numbers"),
        "arrow_times": (lambda: o.describe(pa.array([1, 2], pa.time32("s"))), TypeError,
                        f"argument 'values': 'datetime.time' objects {real}"),
        "polars_times": (lambda: o.describe(pl.Series([dt.time(1), dt.time(2)])), TypeError,
                         f"argument 'values': 'datetime.time' objects {real}"),
        "listed_datetimes": (lambda: o.describe([dt.datetime(2020, 1, 1), dt.datetime(2020, 1, 2)]), TypeError,
                             f"argument 'values': dates and durations {real}"),
        "listed_timestamps": (lambda: o.describe([pd.Timestamp("2020-01-01")] * 2), TypeError,
                              f"argument 'values': dates and durations {real}"),
        "listed_periods": (lambda: o.describe([pd.Period("2020-01")] * 2), TypeError,
                           f"argument 'values': 'Period' objects {real}"),
        # What can be neither indexed nor iterated where labels are read.
        "number_before": (lambda: o.domain_change(np.nan, [1, 2], scheme=o.Categories(["a"])), TypeError,
                          "argument 'before': must be a sequence, not 'float'"),
        "number_names": (lambda: o.Categories(np.nan), TypeError, "argument 'names': must be a sequence, not 'float'"),
        # What the argument must be, in plain words.
        "series_column_names": (lambda: o.correlation(pd.Series(values)), TypeError,
                                "argument 'data': a column name must be a str, not 'int'"),
        "list_rotation": (lambda: o.BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2), rotation=[1, 2, 3]), TypeError,
                          "argument 'rotation': must be a tuple, not 'list'"),
        "text_origin": (lambda: o.BlockModel(("a", 0, 0), (1, 1, 1), (2, 2, 2)), TypeError,
                        "argument 'origin': must be a number, not 'str'"),
        "list_window": (lambda: o.smooth_classes(blocks, "c", window=[3, 3, 1]), TypeError,
                        "argument 'window': must be a tuple, not 'list'"),
        "list_mapping": (lambda: o.Categories(["a"], mapping=[("x", "a")]), TypeError,
                         "argument 'mapping': must be a dict, not 'list'"),
        # A value of another class where one class of the module is read.
        "points_for_mesh": (lambda: o.write_mesh("unused.obj", o.PointSet(xy)), TypeError,
                            "argument 'mesh': 'PointSet' object is not an instance of 'Mesh'"),
        "number_for_mesh": (lambda: o.assign_domain(xy, mesh=5), TypeError,
                            "argument 'mesh': 'int' object is not an instance of 'Mesh'"),
    }


@pytest.mark.parametrize("case", list(_own_words_cases()))
def test_refusals_say_what_the_argument_must_be_in_our_own_words(case):
    call, kind, message = _own_words_cases()[case]
    with pytest.raises(kind) as raised:
        call()
    assert str(raised.value) == message


def _raw_text_cases():
    """Values whose refusal used to be a conversion's own text: each is refused naming its argument."""
    import decimal

    import orvanta as o
    from orvanta import InvalidInput

    xy, values, _, holes = _samples()
    cube_v, cube_f = _cube()
    blocks = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3))
    vario = o.Variogram([o.Structure("spherical", 1.0, 30.0)])
    scheme = o.Categories(["a", "b"])
    real = "cannot be read as real numbers"
    beyond = f"whole numbers beyond the float range {real}"
    sortable = "must be labels that can be sorted together"
    return {
        # One number given as a 0-d array of text (read as the text is), a NumPy void or an integer past
        # the float range.
        "text_0d_threshold": (lambda: o.HighGrade(np.array("abc"), 5.0), TypeError,
                              "argument 'threshold': must be real number, not str"),
        "text_0d_distance": (lambda: o.buffer_domains(blocks, [0, 1, 0, 1, 1, 0], distance=np.array("x")),
                             TypeError, "argument 'distance': must be real number, not str"),
        "void_lag": (lambda: o.MAF(np.void(b"\x01\x02")), TypeError, f"argument 'lag': structured values {real}"),
        "void_values": (lambda: o.describe(np.zeros(3, dtype=[("a", "f8"), ("b", "i4")])), TypeError,
                        f"argument 'values': structured values {real}"),
        "huge_threshold": (lambda: o.HighGrade(10**400, 5.0), OverflowError, f"argument 'threshold': {beyond}"),
        "huge_values": (lambda: o.describe([10**400]), OverflowError, f"argument 'values': {beyond}"),
        "huge_coords": (lambda: o.PointSet([[10**400, 0, 0]]), OverflowError, f"argument 'coordinates': {beyond}"),
        "huge_gamma": (lambda: vario.gamma([1.0, 10**400]), OverflowError, beyond),
        "huge_caps": (lambda: o.capping_report("au", {"0": 10**400}, domain_column="d",
                                               data={"au": values, "d": holes % 2}), OverflowError,
                      f"argument 'caps': {beyond}"),
        # Triangle indices that are no whole numbers.
        "nan_triangle": (lambda: o.Mesh(cube_v, [[0, 1, np.nan]]), ValueError, "triangles"),
        "inf_triangle": (lambda: o.Mesh(cube_v, [[0, 1, np.inf]]), (ValueError, OverflowError), "triangles"),
        "huge_triangle": (lambda: o.Mesh(cube_v, [[0, 1, 2**70]]), (ValueError, OverflowError), "triangles"),
        # What has no length where a length is read.
        "number_transition_categories": (lambda: o.transition_matrix(np.arange(30.0), np.nan, holes, lag=1.0,
                                                                     scheme=scheme), TypeError,
                                         "argument 'categories': must be a sequence, not 'float'"),
        # Labels that cannot be sorted with each other.
        "decimal_nan_classes": (lambda: o.buffer_domains(blocks, [decimal.Decimal("NaN"), decimal.Decimal(1)] * 3,
                                                         distance=1.0), InvalidInput, f"classes {sortable}"),
        "huge_label": (lambda: o.buffer_domains(blocks, [0, 1, 0, 1, 1, 0], distance=10.0, label=10**400),
                       OverflowError, "argument 'label': a number beyond the range of the classes' numbers"),
        "mixed_classes": (lambda: o.remove_small_units(blocks, [1, None, 1, 1, None, 1], min_blocks=2), TypeError,
                          f"argument 'classes': {sortable}"),
    }


@pytest.mark.parametrize("case", list(_raw_text_cases()))
def test_conversions_are_refused_in_our_words_naming_the_argument(case):
    call, kind, message = _raw_text_cases()[case]
    with pytest.raises(kind) as raised:
        call()
    assert message in str(raised.value)
    assert not internal_text(str(raised.value))


def test_what_has_no_length_or_several_dimensions_is_read_as_what_it_is():
    import orvanta as o

    cube_v, cube_f = _cube()
    scheme = o.Categories(["a", "b"])
    # An iterator of classes is read as they come, with a scheme as without one.
    given = o.domain_change(["a", "b", "b"], ["b", "b", "a"], scheme=scheme).to_pandas()
    listed = o.domain_change((x for x in ["a", "b", "b"]), ["b", "b", "a"], scheme=scheme).to_pandas()
    assert given.equals(listed)
    assert len(o.domain_change((x for x in []), [], scheme=scheme).to_pandas()) == 4
    # A memoryview of two dimensions is the array it views.
    mesh = o.Mesh(memoryview(cube_v), memoryview(cube_f.astype(np.int64)))
    np.testing.assert_array_equal(mesh.triangles, o.Mesh(cube_v, cube_f).triangles)
    np.testing.assert_array_equal(o.PointSet(memoryview(cube_v)).coords, cube_v)
    parts = np.array([[1.0, 2.0, 1.0], [3.0, 1.0, 4.0]])
    np.testing.assert_array_equal(o.closure(memoryview(parts), total=100.0), o.closure(parts, total=100.0))
    # One of no dimensions is the one number it holds.
    assert o.HighGrade(memoryview(np.array(3.0)), 5.0).threshold == 3.0


def _exact_reading_cases():
    """Values a reader took as something they are not: each is refused, naming the argument."""
    import pyarrow as pa
    import orvanta as o

    cube_v, _ = _cube()
    xy, values, _, _ = _samples()
    finer = np.array([[0, 1, np.longdouble(2) + np.longdouble(2) ** -60]], dtype=np.longdouble)
    booleans, texts = "booleans cannot be read as whole numbers", "texts cannot be read as whole numbers"
    missing = "missing values cannot be read as"
    return {
        # Indices are whole numbers: True is no vertex 1, "2" no vertex 2, a long double between two
        # whole numbers no vertex at all.
        "bool_triangles": (lambda: o.Mesh(cube_v, [[True, False, True]]), TypeError, f"argument 'triangles': {booleans}"),
        "bool_array_triangles": (lambda: o.Mesh(cube_v, np.array([[1, 0, 1]], bool)), TypeError,
                                 f"argument 'triangles': {booleans}"),
        "bool_item_triangles": (lambda: o.Mesh(cube_v, [[0, 1, True]]), TypeError, f"argument 'triangles': {booleans}"),
        "text_triangles": (lambda: o.Mesh(cube_v, np.array([["0", "1", "2"]])), ValueError,
                           f"argument 'triangles': {texts}"),
        "listed_text_triangles": (lambda: o.Mesh(cube_v, [["0", "1", "2"]]), ValueError, f"argument 'triangles': {texts}"),
        "finer_triangles": (lambda: o.Mesh(cube_v, finer), ValueError,
                            "argument 'triangles': numbers finer than float64 cannot be read as whole numbers"),
        "bool_codes": (lambda: o.Categories(["a", "b"]).decode([True, False]), TypeError, f"argument 'codes': {booleans}"),
        "text_codes": (lambda: o.Categories(["a", "b"]).shares(np.array(["0", "1"])), ValueError,
                       f"argument 'codes': {texts}"),
        "bool_transiogram": (lambda: o.experimental_transiogram(xy, values > 1, 5.0, 20.0), TypeError,
                             f"argument 'categories': {booleans}"),
        # Character codes are no numbers at any shape; a view is judged by its format, not its owner.
        "bytes_view_2d_coords": (lambda: o.PointSet(memoryview(bytearray(b"012345")).cast("B", (2, 3))), TypeError,
                                 "argument 'coordinates': bytes cannot be read as real numbers"),
        "signed_bytes_view_values": (lambda: o.describe(memoryview(bytearray(b"0123")).cast("b")), TypeError,
                                     "argument 'values': bytes cannot be read as real numbers"),
        # A missing value of another library is refused by name, not with the host's own text.
        "null_float_values": (lambda: o.describe(pa.scalar(None, pa.float64())), TypeError,
                              f"argument 'values': {missing} real numbers"),
        "null_int_values": (lambda: o.describe(pa.scalar(None, pa.int64())), TypeError,
                            f"argument 'values': {missing} real numbers"),
        "null_threshold": (lambda: o.HighGrade(pa.scalar(None, pa.float64()), 5.0), TypeError,
                           f"argument 'threshold': {missing} real numbers"),
        "null_components": (lambda: o.GaussianMixture(components=pa.scalar(None, pa.int64())), TypeError,
                            f"argument 'components': {missing} whole numbers"),
        "null_item_quantiles": (lambda: o.describe(values, quantiles=[pa.scalar(None, pa.float64())]), TypeError,
                                f"argument 'quantiles': {missing} real numbers"),
    }


@pytest.mark.parametrize("case", list(_exact_reading_cases()))
def test_readers_refuse_what_they_cannot_read_exactly(case):
    call, kind, message = _exact_reading_cases()[case]
    with pytest.raises(kind) as raised:
        call()
    assert str(raised.value) == message


def test_whole_indices_and_numeric_views_still_read():
    import orvanta as o

    cube_v, cube_f = _cube()
    plain = o.Mesh(cube_v, cube_f).triangles
    for same in (cube_f.astype(np.longdouble), cube_f.astype(float), cube_f.astype(np.uint8), cube_f.tolist()):
        np.testing.assert_array_equal(o.Mesh(cube_v, same).triangles, plain)
    # A float64 view of a bytearray, as a file read into a buffer gives, is the numbers it holds.
    raw = bytearray(np.array([1.0, 2.0, 6.0]).tobytes())
    assert o.describe(memoryview(raw).cast("d"))["mean"] == 3.0
    flat = bytearray(cube_v.tobytes())
    np.testing.assert_array_equal(o.PointSet(memoryview(flat).cast("d", cube_v.shape)).coords, cube_v)


def _zero_d_cases():
    import orvanta as o

    blocks = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3))
    return {
        "number_text_threshold": lambda v: o.HighGrade(v, 5.0),
        "quantity_radius": lambda v: o.Search(v),
        "number_text_distance": lambda v: o.buffer_domains(blocks, [0, 1, 0, 1, 1, 0], distance=v),
        "text_threshold": lambda v: o.HighGrade(v, 5.0),
    }


@pytest.mark.parametrize("case, text", [("number_text_threshold", "1.5"), ("quantity_radius", "40 m"),
                                        ("number_text_distance", "10 m"), ("text_threshold", "abc")])
def test_a_zero_d_array_is_read_as_its_item(case, text):
    call = _zero_d_cases()[case]

    def outcome(value):
        try:
            return "ok", repr(call(value))
        except (TypeError, ValueError) as exc:
            return type(exc).__name__, str(exc)
    assert outcome(np.array(text)) == outcome(text)
    assert outcome(memoryview(np.array(2.0))) == outcome(2.0)


def _label_cases():
    """Values that are no labels, wherever labels are read, and label refusals that name their argument."""
    import pandas as pd
    import orvanta as o

    xy, values, _, holes = _samples()
    blocks = o.BlockModel((0, 0, 0), (10, 10, 10), (2, 1, 3))
    vario = o.Variogram([o.Structure("spherical", 1.0, 30.0)])
    no_label = "labels must be strings, finite numbers or booleans, not "
    cases = {}
    others = [pd.Interval(0, 1), pd.Period("2020-01"), datetime.time(1, 2)]
    readers = {
        "smooth_classes": lambda c: o.smooth_classes(blocks, c),
        "remove_small_units": lambda c: o.remove_small_units(blocks, c, min_blocks=2),
        "contact_distance": lambda c: o.contact_distance(blocks, c),
        "buffer_domains": lambda c: o.buffer_domains(blocks, c, distance=1.0),
    }
    for reader, call in readers.items():
        for other in others:
            cases[f"{reader}_{type(other).__name__}"] = (
                lambda call=call, other=other: call([other, other, other] * 2), f"argument 'classes': {no_label}{other}")
        cases[f"{reader}_inf"] = (lambda call=call: call(np.array([0.0, np.inf] * 3)),
                                  f"argument 'classes': {no_label}inf")
    for other in others:
        cases[f"from_values_{type(other).__name__}"] = (lambda other=other: o.Categories.from_values([other] * 3),
                                                        f"argument 'values': {no_label}{other}")
    cases.update({
        "capping_domains": (lambda: o.Capping(cap={None: 3.0}), f"argument 'cap': {no_label}None"),
        "category_names": (lambda: o.Categories(["a", None]),
                           "argument 'names': names and mapping entries must not be null"),
        "category_name_object": (lambda: o.Categories(["a", pd.Interval(0, 1)]),
                                 f"argument 'names': {no_label}(0, 1]"),
        "category_mapping": (lambda: o.Categories(["a"], mapping={"x": None}),
                             "argument 'mapping': names and mapping entries must not be null"),
        "category_other": (lambda: o.Categories(["a"], other=float("nan")),
                           "argument 'other': names and mapping entries must not be null"),
        "fit_domains": (lambda: o.SGS(vario, o.Search(1e9)).fit(xy, values, domains=[None] * 30),
                        f"argument 'domains': {no_label}None"),
        "simulate_groups": (lambda: o.SGS(vario, o.Search(1e9)).fit(xy, values).simulate(
            xy[:3], n=2, groups=[object()] * 3), "argument 'groups': " + no_label),
    })
    return cases


@pytest.mark.parametrize("case", list(_label_cases()))
def test_one_label_rule_names_the_argument(case):
    from orvanta import InvalidInput

    call, message = _label_cases()[case]
    with pytest.raises(InvalidInput) as raised:
        call()
    assert str(raised.value).startswith(message)
