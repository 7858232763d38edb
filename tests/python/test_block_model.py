"""BlockModel: construction, layout queries, row lookup, layout changes, units and CRS."""
import math

import numpy as np
import pandas as pd
import pyarrow as pa
import pyproj
import pytest

import _peak
import orvanta
from orvanta import BlockModel, PointSet
from orvanta._units import UnitArray
from orvanta.errors import InvalidInput


@pytest.fixture(autouse=True)
def restore_defaults():
    saved = orvanta._unit_defaults()
    yield
    orvanta._restore_unit_defaults(*saved)


def grid_400():
    return BlockModel((0, 0, 0), (5, 5, 2.5), (10, 10, 4))


def test_repr_and_getters_of_a_regular_grid():
    m = grid_400()
    assert repr(m) == (
        "BlockModel(regular, 400 of 400 cells, count [10, 10, 4], size [5.0, 5.0, 2.5], rotation [0.0, 0.0, 0.0])"
    )
    assert len(m) == 400 and m.origin == [0, 0, 0] and m.size == [5, 5, 2.5] and m.count == [10, 10, 4]
    assert m.rotation == [0, 0, 0] and m.index is None and m.extents is None
    assert m.bounds == ([0.0, 0.0, 0.0], [50.0, 50.0, 10.0])
    assert np.all(m.volumes == 62.5)
    c = m.coords
    assert c.shape == (400, 3) and c[0].tolist() == [2.5, 2.5, 1.25] and c[11].tolist() == [7.5, 7.5, 1.25]
    corners = m.corners
    assert corners.shape == (400, 8, 3)
    assert corners[0, 0].tolist() == [0, 0, 0] and corners[0, 7].tolist() == [5, 5, 2.5]
    assert corners[0, 1].tolist() == [5, 0, 0] and corners[0, 4].tolist() == [0, 0, 2.5]


def test_two_dimensional_defaults():
    m = BlockModel((0, 0), (10, 10), (5, 4))
    assert m.origin == [0, 0, 0] and m.size == [10, 10, 1] and m.count == [5, 4, 1] and len(m) == 20
    assert m.attributes.num_rows == 20 and m.crs is None and m.length_unit is None


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        (((0, 0, 0, 0), (1, 1), (1, 1)), {}, "origin needs 2 or 3 values"),
        (((0, 0), (1,), (1, 1)), {}, "size needs 2 or 3 values"),
        (((0, 0), (1, 1), (1, 1, 1, 1)), {}, "count needs 2 or 3 values"),
        (((0, 0), (1, 1), (0, 1)), {"attributes": [1]}, "invalid geometry: cell counts must be positive"),
        (((0, 0), (0, 1), (1, 1)), {}, "invalid geometry: cell sizes must be positive"),
        (((0, 0), (math.nan, 1), (1, 1)), {}, "invalid geometry: cell sizes must be positive"),
        (((0, 0, 0), (1, 1, 1), (2**32, 2**32, 2)), {}, "invalid geometry: too many cells"),
        (((0, 0), (1, 1), (5, 4)), {"attributes": {"a": np.zeros(19)}}, "expected 20 rows, found 19"),
        (((0, 0), (1, 1), (5, 4)), {"index": np.array([3, 3], dtype=np.uint64)},
         "invalid geometry: mask index must be strictly increasing"),
        (((0, 0), (1, 1), (5, 4)), {"index": np.array([0, 20], dtype=np.uint64)},
         "invalid geometry: mask index outside the grid"),
    ],
)
def test_constructor_errors(args, kwargs, text):
    with pytest.raises(InvalidInput) as info:
        BlockModel(*args, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"origin": "00"}, TypeError),
        ({"rotation": [0, 0, 0]}, TypeError),
        ({"rotation": None}, TypeError),
        ({"rotation": (0, 0)}, ValueError),
        ({"count": (-1, 2)}, OverflowError),
        ({"index": np.array([0, 1], dtype=np.int64)}, TypeError),
    ],
)
def test_binding_errors_name_the_parameter(kwargs, error):
    args = {"origin": (0, 0), "size": (1, 1), "count": (2, 2)}
    args.update(kwargs)
    with pytest.raises(error, match=f"'{next(iter(kwargs))}'"):
        BlockModel(**args)


@pytest.mark.parametrize(
    "build, name",
    [
        (lambda: BlockModel((0, 0, 0, 0), (1, 1), (1, 1), rotation=None), "rotation"),
        (lambda: BlockModel((0, 0, 0, 0), "11", (1, 1)), "size"),
        (lambda: BlockModel((0, 0), (1, 1), (1, 1, 1, 1), index=np.array([0], dtype=np.int64)), "index"),
        (lambda: BlockModel((0, 0), (1, 1), (1, 1), crs=5, length_unit="kg"), "crs"),
        (lambda: BlockModel.subblocked((0, 0, 0, 0), (1, 1), (1, 1), np.array([0], dtype=np.int64), [[0, 0, 0, 1, 1, 1]]),
         "parent"),
    ],
)
def test_argument_kinds_are_checked_before_values(build, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        build()


def test_masked_model():
    m = BlockModel((0, 0), (1, 1), (5, 4), index=np.array([2, 5, 7], dtype=np.uint64)[::1])
    assert len(m) == 3 and m.index.dtype == np.uint64 and m.index.tolist() == [2, 5, 7]
    assert repr(m).startswith("BlockModel(masked, 3 of 20 cells,")
    assert m.row_at([[2.5, 0.5], [0.5, 0.5], [2.5, 1.5], [5.5, 1.5]]).tolist() == [0, -1, 2, -1]
    strided = BlockModel((0, 0), (1, 1), (5, 4), index=np.array([9, 1, 7, 0], dtype=np.uint64)[::-2])
    assert strided.index.tolist() == [0, 1]


def test_row_at_half_open_cells_and_rotation():
    m = grid_400()
    rows = m.row_at(np.array([[0, 0, 0], [50, 10, 5], [49.999, 49.999, 9.999], [2.5, 2.5, 1.25], [-1e-9, 0, 0]]))
    assert rows.dtype == np.int64 and rows.tolist() == [0, -1, 399, 0, -1]
    assert m.row_at(PointSet([[7.5, 7.5, 1.25]])).tolist() == [11]
    assert m.row_at(m).tolist() == list(range(400))
    rotated = BlockModel((100, 200, 0), (10, 10, 10), (3, 3, 1), rotation=(30.0, 0.0, 0.0))
    assert rotated.row_at(rotated.coords).tolist() == list(range(9))
    with pytest.raises(InvalidInput, match="coordinates must be finite"):
        m.row_at([[math.nan, 0, 0]])


def test_subblocked_model():
    extents = np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1], [0, 0, 0, 1, 1, 1]])
    m = BlockModel.subblocked((0, 0, 0), (10, 10, 10), (2, 1, 1), np.array([0, 0, 1], dtype=np.uint64), extents,
                              subgrid=(2, 1, 1))
    assert repr(m).startswith("BlockModel(sub-blocked, 3 sub-blocks in 2 cells,")
    assert m.extents.tolist() == extents.tolist() and m.index.tolist() == [0, 0, 1]
    assert m.volumes.tolist() == [500, 500, 1000]
    assert m.coords.tolist() == [[2.5, 5, 5], [7.5, 5, 5], [15, 5, 5]]
    assert m.row_at([[6, 1, 1], [4, 1, 1], [19, 1, 1]]).tolist() == [1, 0, 2]
    as_table = orvanta.Table({k: extents[:, i] for i, k in enumerate(["u0", "v0", "w0", "u1", "v1", "w1"])})
    again = BlockModel.subblocked((0, 0, 0), (10, 10, 10), (2, 1, 1), np.array([0, 0, 1], dtype=np.uint64), as_table)
    assert again.extents.tolist() == extents.tolist()
    for empty in ([], (), np.empty((0, 6))):  # no rows: no sub-blocks, no error
        assert len(BlockModel.subblocked((0, 0, 0), (10, 10, 10), (2, 1, 1), np.empty(0, dtype=np.uint64), empty)) == 0
    with pytest.raises(InvalidInput, match=r"^column s is not numeric$"):
        BlockModel.subblocked((0, 0, 0), (1, 1, 1), (1, 1, 1), np.zeros(1, dtype=np.uint64), orvanta.Table({"s": ["x"]}))
    for parent, ext, sub, text in [
        ([1, 0], extents[:2], None, "invalid geometry: parent indices must be sorted"),
        ([0], [[0, 0, 0, 1, 1]], None, "extents must have shape (n, 6)"),
        ([0], [[0, 0, 0, 1, 1, 1, 1]], None, "extents must have shape (n, 6)"),
        ([0], [[0.5, 0, 0, 0.5, 1, 1]], None, "invalid geometry: extents must satisfy 0 <= min < max <= 1"),
        ([0], [[0, 0, 0, 0.3, 1, 1]], (4, 4, 8), "invalid geometry: corners must lie on the sub-grid"),
    ]:
        with pytest.raises(InvalidInput) as info:
            BlockModel.subblocked((0, 0, 0), (10, 10, 10), (2, 1, 1), np.array(parent, dtype=np.uint64), ext,
                                  subgrid=sub)
        assert str(info.value) == text


def test_from_extents_sizes_in_units():
    pts = np.array([[0, 0, 0], [100, 100, 50]])
    m = BlockModel.from_extents(pts, size=["10 m", "30 ft", 5])
    assert m.size == pytest.approx([10.0, 9.144, 5.0]) and m.length_unit == "m"
    assert m.origin == [0, 0, 0] and m.count[0] == 11
    ft = BlockModel.from_extents(pts, size=[10, 10, 10], length_unit="ft")
    assert ft.size == [10, 10, 10] and ft.length_unit == "ft"
    flat = BlockModel.from_extents(pts, size=[10, 10, None])
    assert flat.count[2] == 1 and flat.size[2] == pytest.approx(50 * 1.000000001)
    mixed = BlockModel.from_extents(pts, size=[10, "3 ft"])
    assert mixed.length_unit == "ft" and mixed.size[:2] == [10.0, 3.0]
    with pytest.raises(InvalidInput) as info:
        BlockModel.from_extents(pts, size=[10, "3 ft"], length_unit="kg")
    assert "coordinates need a length unit" in str(info.value)
    buffered = BlockModel.from_extents(pts, size=[10, 10, 10], buffer="5 m", snap=True)
    assert buffered.origin == [-10, -10, -10] and buffered.length_unit == "m"


def test_from_extents_errors():
    pts = np.array([[0, 0, 0], [100, 100, 50]])
    for kwargs, text in [
        ({}, "invalid geometry: no points to size the grid from"),
        ({"size": [10]}, "size needs dx, dy and an optional dz"),
        ({"size": [None, 10, 10]}, "size needs dx, dy and an optional dz"),
        ({"size": ["big", 10]}, None),
        ({"size": [10, 10], "buffer": -1}, "invalid geometry: buffer and snap must be non-negative"),
        ({"size": [10, 10], "snap": [1, 2, 3, 4]}, "snap needs 2 or 3 values"),
        ({"size": [10, 10], "buffer": [1]}, "buffer needs 2 or 3 values"),
    ]:
        objects = () if not kwargs else (pts,)
        kwargs = dict(kwargs) or {"size": [10, 10]}
        with pytest.raises(InvalidInput) as info:
            BlockModel.from_extents(*objects, **kwargs)
        if text:
            assert str(info.value) == text
    with pytest.raises(InvalidInput, match=r"^size: "):
        BlockModel.from_extents(pts, size=["big", 10])
    with pytest.raises(TypeError):
        BlockModel.from_extents(pts, size="10 m")


def test_from_extents_crs_agreement_and_objects():
    a = PointSet([[0, 0, 0]], crs="EPSG:32719")
    b = PointSet([[10, 10, 10]], crs="EPSG:32720")
    with pytest.raises(InvalidInput) as info:
        BlockModel.from_extents(a, b, size=[1, 1, 1])
    assert str(info.value) == "the grid and objects are in CRS EPSG:32719 and another object in EPSG:32720; give them one CRS"
    m = BlockModel.from_extents(a, np.array([[10, 10, 10]]), size=[1, 1, 1])
    assert m.crs == "EPSG:32719" and m.count == [11, 11, 11]  # the far point needs a cell of its own
    inner = BlockModel((0, 0, 0), (5, 5, 5), (2, 2, 2))
    around = BlockModel.from_extents(inner, size=[5, 5, 5])
    assert around.count == [2, 2, 2] and around.origin == [0, 0, 0]


def test_discretize_counts():
    flat = BlockModel((0, 0), (4, 4), (2, 1))
    d = flat.discretize(4)
    assert d.count == [8, 4, 1] and len(d) == 32 and d["block"].tolist()[:5] == [0, 0, 0, 0, 1]
    assert grid_400().discretize(2).count == [20, 20, 8]
    assert flat.discretize((2, 3)).count == [4, 3, 1]
    with pytest.raises(InvalidInput, match=r"^n needs 2 or 3 values$"):
        flat.discretize((2, 3, 4, 5))
    with pytest.raises(InvalidInput, match=r"^invalid geometry: discretization must be positive$"):
        flat.discretize(0)
    with pytest.raises(OverflowError):
        flat.discretize(-1)
    with pytest.raises(TypeError):
        flat.discretize(2.5)
    with pytest.raises(InvalidInput, match="too many cells"):
        grid_400().discretize(1 << 20)


def test_regularize_conserves_metal():
    rng = np.random.default_rng(7)
    grade = rng.uniform(0, 5, 8 * 8 * 4)
    fine = BlockModel((0, 0, 0), (5, 5, 2.5), (8, 8, 4), attributes={"au": UnitArray(grade, "g/t")})
    coarse = BlockModel((0, 0, 0), (10, 10, 5), (4, 4, 2))
    out = fine.regularize(coarse)
    assert out.attributes.column_names == ["au", "fraction"] and out.units["fraction"] == "ratio"
    expected = grade.reshape(2, 2, 4, 2, 4, 2).mean(axis=(1, 3, 5)).ravel()
    assert np.allclose(out["au"], expected, rtol=1e-13)
    fine_metal = float(np.sum(fine.volumes * grade))
    coarse_metal = float(np.sum(out.volumes * out["fraction"] * out["au"]))
    assert coarse_metal == pytest.approx(fine_metal, rel=1e-12)
    shifted = BlockModel((5, 0, 0), (10, 10, 5), (4, 4, 2))
    partial = fine.regularize(shifted, min_fraction=0.75)
    assert np.isnan(partial["au"][3]) and partial["fraction"][3] == 0.5


def test_regularize_keeps_every_carried_value_on_all_cores():
    # Neighbouring target rows are carried by different workers; a value lost to another worker's
    # write comes back null while its fraction stays 1.
    n = 200_003
    grade = np.arange(n, dtype=float) % 97
    fine = BlockModel((0, 0, 0), (1, 1, 1), (n, 1, 1), attributes={"au": UnitArray(grade, "g/t")})
    for run in range(25):
        out = fine.regularize(fine)
        assert not np.isnan(out["au"]).any(), f"run {run}: rows {np.flatnonzero(np.isnan(out['au']))[:6]}"
        assert np.array_equal(out["au"], grade) and (out["fraction"] == 1.0).all()


_VOTED_PEAK = r"""
import numpy as np, pyarrow as pa, orvanta as o
rng = np.random.default_rng(3)
zones = pa.DictionaryArray.from_arrays(rng.integers(0, 5, 2_000_000).astype(np.int32), list("abcde"))
table = pa.table({"rock": rng.integers(0, 10, 2_000_000).astype(np.int32), "zone": zones})
source = o.BlockModel((0, 0, 0), (5.0, 5.0, 5.0), (200, 200, 50), attributes=table)
del zones, table
target = o.BlockModel((0, 0, 0), (10.0, 10.0, 10.0), (100, 100, 25))
source.regularize(o.BlockModel((0, 0, 0), (10.0, 10.0, 10.0), (4, 4, 4)))  # workers started
base = start()
out = source.regularize(target)
print(grown(base))
"""


@_peak.measured
def test_regularize_voted_columns_grow_with_the_targets_not_the_source():
    (growth,) = _peak.run(_VOTED_PEAK)
    # 250,000 targets: an int32 and a dictionary column, the fraction and a row number per column
    # while voting (36 B a target, 9 MB), and one chunk of overlap lists. A table over the 2,000,000
    # source rows of each column would add 16 B or more a source row (64 MB).
    assert growth < 24e6


def test_regularize_errors():
    m = grid_400()
    with pytest.raises(InvalidInput, match=r"^invalid geometry: min_fraction must be in \[0, 1\]$"):
        m.regularize(m, min_fraction=1.5)
    with pytest.raises(InvalidInput, match=r"^invalid geometry: min_fraction must be in \[0, 1\]$"):
        m.regularize(m, min_fraction=math.nan)
    rotated = BlockModel((0, 0, 0), (5, 5, 2.5), (10, 10, 4), rotation=(10.0, 0.0, 0.0))
    with pytest.raises(InvalidInput, match=r"^invalid geometry: models must share the rotation$"):
        m.regularize(rotated)
    m_m = BlockModel((0, 0), (1, 1), (2, 2), length_unit="m")
    m_ft = BlockModel((0, 0), (1, 1), (2, 2), length_unit="ft")
    with pytest.raises(InvalidInput) as info:
        m_m.regularize(m_ft)
    assert str(info.value) == "source blocks are in m and target blocks in ft; convert one with to_length_unit('m')"
    with pytest.raises(TypeError, match="'list' object is not an instance of 'BlockModel'"):
        m.regularize([1])


def test_filter_to_regular_and_attributes():
    m = BlockModel((0, 0), (1, 1), (2, 2), attributes={"v": [1.0, 2.0, 3.0, 4.0]})
    kept = m.filter(np.array([True, False, False, True]))
    assert repr(kept) == "BlockModel(masked, 2 of 4 cells, count [2, 2, 1], size [1.0, 1.0, 1.0], rotation [0.0, 0.0, 0.0])\n  v: Float64"
    assert kept.index.tolist() == [0, 3] and kept["v"].tolist() == [1.0, 4.0]
    empty = m.filter(np.zeros(4, dtype=bool))
    assert len(empty) == 0 and empty.bounds is None
    back = kept.to_regular()
    assert len(back) == 4 and np.isnan(back["v"][1])
    with pytest.raises(InvalidInput, match=r"^expected 4 rows, found 3$"):
        m.filter(np.ones(3, dtype=bool))
    assert m.with_column("g", UnitArray([1, 2, 3, 4], "%")).units == {"g": "%"}
    t = pa.table(m)
    assert t.column_names == ["x", "y", "z", "v"] and t.column("x").to_pylist() == [0.5, 1.5, 0.5, 1.5]


def test_to_crs_and_length_unit():
    m = BlockModel((300000, 6300000, 0), (100, 100, 10), (3, 2, 1), crs="EPSG:32719", length_unit="m",
                   attributes={"au": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
    same = m.to_crs("EPSG:32719")
    assert isinstance(same, BlockModel) and same.crs == "EPSG:32719"
    geo = m.to_crs("EPSG:4326")
    assert isinstance(geo, PointSet) and geo["au"].tolist() == [1, 2, 3, 4, 5, 6]
    c = m.coords
    lon, lat = pyproj.Transformer.from_crs(32719, 4326, always_xy=True).transform(c[:, 0], c[:, 1])
    assert np.allclose(geo.coords[:, 0], lon, atol=1e-9) and np.allclose(geo.coords[:, 1], lat, atol=1e-9)
    ft = BlockModel((0, 0, 0), (1, 1, 1), (2, 2, 2), length_unit="m").to_length_unit("ft")
    assert ft.size == pytest.approx([1 / 0.3048] * 3) and ft.count == [2, 2, 2] and ft.length_unit == "ft"


def test_built_from_a_pandas_frame():
    df = pd.DataFrame({"au": [0.1, 0.2, 0.3, 0.4], "rock": ["a", "b", "a", "c"]})
    m = BlockModel((0, 0), (1, 1), (2, 2), attributes=pa.table(df), crs="EPSG:32719")
    assert m.attributes.column_names == ["au", "rock"] and m["rock"].tolist() == ["a", "b", "a", "c"]
    assert m.to_table().column_names == ["x", "y", "z", "au", "rock"]


def test_arrays_outlive_the_model_and_are_writable():
    m = grid_400()
    c, corners, v = m.coords, m.corners, m.volumes
    del m
    import gc

    gc.collect()
    c[0, 0] = -1.0
    assert c.flags.writeable and c[0, 0] == -1.0 and corners[399, 7].tolist() == [50, 50, 10] and v.sum() == 25000.0


def test_row_lookup_does_not_depend_on_thread_count():
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        m = orvanta.BlockModel((0, 0, 0), (1, 1, 1), (200, 200, 50), rotation=(33.0, 10.0, 5.0))
        pts = np.random.default_rng(1).uniform(-20, 220, (200000, 3))
        print(hashlib.sha256(m.row_at(pts).tobytes() + m.coords.tobytes()).hexdigest())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64


def test_table_method_docstrings():
    assert BlockModel.to_table.__doc__ == "Attributes preceded by centroid `x`, `y`, `z`."
    assert PointSet.to_table.__doc__ == "Attributes preceded by `x`, `y`, `z`."
    assert not BlockModel.__arrow_c_stream__.__doc__ and not PointSet.__arrow_c_stream__.__doc__


def test_member_order():
    assert [k for k in BlockModel.__dict__ if not k.startswith("__")] == [
        "subblocked", "from_meshes", "from_extents", "to_crs", "to_length_unit", "row_at", "with_units",
        "convert_units", "with_attributes", "filter", "with_column", "with_columns", "discretize", "regularize",
        "subblock", "to_regular",
        "to_table", "origin", "size", "count", "rotation", "crs", "length_unit", "index", "extents", "volumes",
        "bounds", "coords", "corners", "attributes", "units",
    ]
