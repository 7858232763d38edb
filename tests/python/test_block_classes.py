import numpy as np
import pytest
from scipy import ndimage
from scipy.spatial import cKDTree

import orvanta as o
from orvanta import InvalidInput, MissingColumn


def grid(nx, ny, nz, **kw):
    return o.BlockModel((0, 0, 0), (10, 10, 5), (nx, ny, nz), **kw)


def test_smooth_classes_keeps_the_callers_labels():
    m = grid(3, 3, 3)
    labels = np.array(["ore"] * 27, dtype=object)
    labels[13] = "waste"
    out = o.smooth_classes(m, labels, window=(3, 3, 3))
    assert list(out) == ["ore"] * 27
    ints = np.full(27, 7)
    ints[13] = 2
    out = o.smooth_classes(m, ints.reshape(27, 1), window=(3, 3, 3))
    assert out.dtype.kind == "i" and (out == 7).all()
    # No pass: the same labels, with the distinct labels' dtype.
    same = o.smooth_classes(m, ints, iterations=0)
    assert same.dtype == np.unique(ints).dtype and (same == ints).all()


def test_smooth_classes_reads_columns_and_domains():
    m = grid(3, 1, 1).with_column("rock", np.array([1.0, 2.0, 1.0])).with_column("dom", np.array([0.0, 1.0, 0.0]))
    assert list(o.smooth_classes(m, "rock", window=(3, 1, 1))) == [1.0, 1.0, 1.0]
    assert list(o.smooth_classes(m, "rock", window=(3, 1, 1), domain_column="dom")) == [1.0, 2.0, 1.0]
    assert list(o.smooth_classes(m, "rock", window=(3, 1, 1), domains=["a", "b", "a"])) == [1.0, 2.0, 1.0]


def test_labels_of_other_libraries_read_as_their_values():
    import pandas as pd
    import polars as pl
    import pyarrow as pa

    m = grid(3, 2, 1)
    texts, ints = ["a", "b", "a", "a", "b", "a"], [1, 2, 1, 1, 2, 1]
    readers = {
        "smooth_classes": lambda c: list(o.smooth_classes(m, c, window=(3, 3, 1))),
        "remove_small_units": lambda c: list(o.remove_small_units(m, c, min_blocks=2)),
        "contact_distance": lambda c: list(o.contact_distance(m, c)),
        "buffer_domains": lambda c: list(o.buffer_domains(m, c, distance=10.0)),
    }
    for name, read in readers.items():
        for plain in (texts, ints):
            want = read(plain)
            for given in (pa.array(plain), pa.chunked_array([plain[:2], plain[2:]]), pl.Series(plain),
                          pd.Series(plain), pd.Series(plain, dtype="category")):
                assert read(given) == want, (name, type(given).__name__, plain[0])


@pytest.mark.parametrize("call, error, text", [
    (lambda m: o.smooth_classes(m, [1] * 6, window=(3, 3, 2)), InvalidInput,
     "Invalid grid parameters: window sizes must be odd"),
    (lambda m: o.smooth_classes(m, [1] * 5), InvalidInput, "Invalid grid parameters: one class per block"),
    (lambda m: o.smooth_classes(m, [1] * 6, domains=[1] * 6, domain_column="x"), InvalidInput,
     "give one of domains or domain_column"),
    (lambda m: o.smooth_classes(m, [1] * 6, window=None), TypeError, "window"),
    (lambda m: o.smooth_classes(m, [1] * 6, window=(3, 3)), TypeError, "window"),
    (lambda m: o.smooth_classes(m, "nope"), MissingColumn, "nope"),
    (lambda m: o.remove_small_units(m, [1] * 6, min_blocks=2, connectivity=18), InvalidInput,
     "Invalid grid parameters: connectivity must be 6 or 26"),
    (lambda m: o.remove_small_units(m, [1] * 6, min_volume=-1.0), InvalidInput,
     "Invalid grid parameters: min volume must be finite and not negative"),
    (lambda m: o.remove_small_units(m, "missing"), InvalidInput, "give one of min_volume or min_blocks"),
    (lambda m: o.remove_small_units(m, [1] * 6, min_blocks=1, min_volume=1.0), InvalidInput,
     "give one of min_volume or min_blocks"),
    (lambda m: o.contact_distance(m, [1] * 7), InvalidInput, "Invalid grid parameters: one class per block"),
    (lambda m: o.buffer_domains(m, [1] * 6, distance=float("nan")), InvalidInput, "distance must not be negative"),
    (lambda m: o.buffer_domains(m, [1] * 6, distance=-1.0), InvalidInput, "distance must not be negative"),
    (lambda m: o.smooth_classes(None, [1] * 6), TypeError, "BlockModel"),
])
def test_refusals(call, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        call(grid(2, 3, 1))


def binary_field(shape, p, seed):
    return (np.random.default_rng(seed).random(shape) < p).astype(np.int64)


@pytest.mark.parametrize("connectivity, rank", [(6, 1), (26, 3)])
def test_remove_small_units_against_connected_components(connectivity, rank):
    nz, ny, nx = 5, 12, 14
    field = binary_field((nz, ny, nx), 0.18, seed=connectivity)
    structure = ndimage.generate_binary_structure(3, rank)
    # The background is one unit, so each small unit of 1 has only background around it.
    assert ndimage.label(field == 0, structure)[1] == 1
    units, count = ndimage.label(field == 1, structure)
    sizes = ndimage.sum(np.ones_like(field), units, range(1, count + 1))
    small = np.isin(units, 1 + np.flatnonzero(sizes < 3))
    assert small.any() and (field.astype(bool) & ~small).any()
    expected = np.where(small, 0, field)
    out = o.remove_small_units(grid(nx, ny, nz), field.ravel(), min_blocks=3, connectivity=connectivity)
    assert out.dtype.kind == "i"
    np.testing.assert_array_equal(out, expected.ravel())
    # Volumes: each block is 500, so a minimum of 1500 is three blocks; a minimum of 0 keeps everything.
    np.testing.assert_array_equal(
        o.remove_small_units(grid(nx, ny, nz), field.ravel(), min_volume=1500.0, connectivity=connectivity),
        expected.ravel())
    np.testing.assert_array_equal(o.remove_small_units(grid(nx, ny, nz), field.ravel(), min_volume=0.0), field.ravel())


def test_remove_small_units_ties_go_to_the_first_label():
    # The lone "m" touches one "z" and one "b": equal volumes go to "b", first in sorted order.
    out = o.remove_small_units(grid(5, 1, 1), ["z", "z", "m", "b", "b"], min_blocks=2)
    assert list(out) == ["z", "z", "b", "b", "b"]
    # Another domain all round: the block keeps its label.
    out = o.remove_small_units(grid(5, 1, 1), ["z", "z", "m", "b", "b"], min_blocks=2, domains=[0, 0, 1, 2, 2])
    assert list(out) == ["z", "z", "m", "b", "b"]


def test_contact_distance_matches_nearest_neighbour_queries():
    m = o.BlockModel((100, 200, 50), (10, 8, 5), (9, 7, 4), rotation=(30, 10, 5))
    classes = np.random.default_rng(3).choice(["a", "b", "c"], m.count[0] * m.count[1] * m.count[2])
    xyz = np.asarray(m.coords)
    expected = np.empty(len(xyz))
    for c in "abc":
        mine = classes == c
        expected[mine] = cKDTree(xyz[~mine]).query(xyz[mine])[0]
    np.testing.assert_allclose(o.contact_distance(m, classes), expected, rtol=0, atol=1e-12)
    # With a target: inside (negative) to the nearest block outside, outside to the nearest target block.
    inside = classes == "b"
    signed = o.contact_distance(m, classes, target="b")
    assert signed.dtype == np.float64
    np.testing.assert_allclose(signed[inside], -cKDTree(xyz[~inside]).query(xyz[inside])[0], rtol=0, atol=1e-12)
    np.testing.assert_allclose(signed[~inside], cKDTree(xyz[inside]).query(xyz[~inside])[0], rtol=0, atol=1e-12)
    np.testing.assert_array_equal(o.contact_distance(m, classes, target="b", signed=False), np.abs(signed))
    assert np.isnan(o.contact_distance(m, classes, target="nothing")).all()
    # A target that cannot be compared with the labels matches none of them.
    assert np.isnan(o.contact_distance(m, classes, target=np.arange(3))).all()


def test_contact_distance_on_sub_blocks():
    m = o.BlockModel.subblocked((0, 0, 0), (10, 10, 10), (1, 1, 1), np.array([0, 0], dtype=np.uint64),
                                np.array([[0, 0, 0, 0.5, 1, 1], [0.5, 0, 0, 1, 1, 1]]))
    np.testing.assert_array_equal(o.contact_distance(m, [3, 4]), [5.0, 5.0])
    assert np.isnan(o.contact_distance(m, [3, 3])).all()


def test_buffer_domains_relabels_both_sides_of_a_contact():
    m = grid(6, 1, 1)  # centroids 10 apart
    classes = [1, 1, 1, 2, 2, 2]
    out = o.buffer_domains(m, classes, distance=10.0)
    assert out.dtype.kind == "U"
    assert list(out) == ["1", "1", "contact", "contact", "2", "2"]
    assert list(o.buffer_domains(m, classes, distance=25.0, label=0)) == [1, 0, 0, 0, 0, 2]
    assert list(o.buffer_domains(m, classes, distance=5.0, label=0)) == classes
    # With a target only its contacts count; a target no block carries changes nothing.
    three = [1, 1, 2, 2, 3, 3]
    assert list(o.buffer_domains(m, three, distance=10.0, label=0, target=3)) == [1, 1, 2, 0, 0, 3]
    assert list(o.buffer_domains(m, three, distance=10.0, label=0, target=9)) == three


def test_contact_distances_do_not_depend_on_the_number_of_classes():
    # A fifth class far from a cluster of four changes no distance inside the cluster: the searches
    # for few and for many classes give the same values, ties on the regular lattice included.
    nx, ny, nz = 300, 10, 4
    cluster = [i + nx * (j + ny * k) for k in range(nz) for j in range(ny) for i in range(10)]
    m = o.BlockModel((0, 0, 0), (10, 10, 10), (nx, ny, nz),
                     index=np.array(cluster + [nx * ny * nz - 1], dtype=np.uint64))
    four = np.random.default_rng(1).integers(0, 4, len(cluster) + 1)
    four[-1] = four[0]
    five = four.copy()
    five[-1] = 4
    np.testing.assert_array_equal(o.contact_distance(m, five)[:-1], o.contact_distance(m, four)[:-1])
    for target in range(4):
        for signed in (True, False):
            np.testing.assert_array_equal(o.contact_distance(m, five, target=target, signed=signed)[:-1],
                                          o.contact_distance(m, four, target=target, signed=signed)[:-1])


def test_registered_in_the_area_order():
    geometry = ["smooth_classes", "remove_small_units", "contact_distance", "buffer_domains", "Mesh", "MeshReport",
                "block_shell", "grid_surface"]
    assert [n for n in o.__all__ if n in geometry] == geometry
    categories = ["Categories", "vertical_proportions", "combine_proportions"]
    start = o.__all__.index("Categories")
    assert o.__all__[start:start + 3] == categories
