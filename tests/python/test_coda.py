"""Closure and log-ratio coordinates against composition-stats."""
import numpy as np
import pytest

import orvanta as o
from orvanta.errors import InvalidInput

cs = pytest.importorskip("composition_stats")


@pytest.fixture
def parts():
    rng = np.random.default_rng(11)
    return rng.lognormal(0, 1, (40, 5))


def pivot_basis(d):
    """clr weights of the pivot balances: balance j-1 sets the first j parts against part j."""
    rows = []
    for j in range(1, d):
        c = np.sqrt(j / (j + 1))
        rows.append([c / j] * j + [-c] + [0.0] * (d - j - 1))
    return np.array(rows)


def test_forward_transforms_equal_composition_stats(parts):
    np.testing.assert_allclose(o.closure(parts), cs.closure(parts), rtol=0, atol=1e-12)
    np.testing.assert_allclose(o.closure(parts, total=100.0), 100 * cs.closure(parts), rtol=1e-13)
    np.testing.assert_allclose(o.clr(parts), cs.clr(parts), rtol=0, atol=1e-12)
    np.testing.assert_allclose(o.alr(parts), cs.alr(parts, denominator_idx=4), rtol=0, atol=1e-12)
    np.testing.assert_allclose(o.alr(parts, reference=1), cs.alr(parts, denominator_idx=1), rtol=0, atol=1e-12)
    basis = pivot_basis(5)
    np.testing.assert_allclose(o.ilr(parts), cs.ilr(parts, basis=cs.clr_inv(basis)), rtol=0, atol=1e-12)
    # Any orthonormal basis given as `basis`, here a rotated one (composition-stats takes it as compositions).
    q, _ = np.linalg.qr(np.random.default_rng(2).normal(size=(4, 4)))
    rotated = q @ basis
    np.testing.assert_allclose(o.ilr(parts, basis=rotated), cs.ilr(parts, basis=cs.clr_inv(rotated)), rtol=0, atol=1e-12)


def test_inverses_round_trip(parts):
    closed = cs.closure(parts)
    np.testing.assert_allclose(o.clr_inverse(o.clr(parts)), closed, rtol=1e-12)
    np.testing.assert_allclose(o.clr_inverse(cs.clr(parts)), cs.clr_inv(cs.clr(parts)), rtol=1e-12)
    np.testing.assert_allclose(o.alr_inverse(o.alr(parts)), closed, rtol=1e-12)
    np.testing.assert_allclose(o.alr_inverse(o.alr(parts, reference=2), reference=2), closed, rtol=1e-12)
    np.testing.assert_allclose(o.ilr_inverse(o.ilr(parts)), closed, rtol=1e-12)
    basis = pivot_basis(5)[::-1]
    np.testing.assert_allclose(o.ilr_inverse(o.ilr(parts, basis=basis), basis=basis), closed, rtol=1e-12)
    # Large coordinates do not overflow.
    np.testing.assert_allclose(o.alr_inverse([[1000.0]]), [[1.0, 0.0]])


@pytest.mark.parametrize("call, kind, message", [
    (lambda: o.clr([[1.0, 0.0]]), InvalidInput, "invalid composition: all parts must be positive and finite"),
    (lambda: o.clr([[1.0, np.nan]]), InvalidInput, "invalid composition: all parts must be positive and finite"),
    (lambda: o.alr([[5.0]]), InvalidInput, "invalid composition: need ≥ 2 parts"),
    (lambda: o.alr([[1.0, 2.0]], reference=2), InvalidInput, "invalid parameters: reference 2 is not one of 2 parts"),
    (lambda: o.alr([[1.0, 2.0]], reference=-1), OverflowError, "reference"),
    (lambda: o.alr_inverse([[0.5, 0.5]], reference=3), InvalidInput, "reference 3 is not one of 3 parts"),
    (lambda: o.ilr([[1.0, 0.0, 3.0]], basis=[[1.0, 0, 0, -1]]), InvalidInput,
     "invalid parameters: the basis has 4 parts, the composition 3"),
    (lambda: o.ilr_inverse([[1.0, 2.0]], basis=np.ones((3, 2))), InvalidInput, "expected 3 coordinates, got 2"),
    (lambda: o.clr_inverse(np.zeros((1, 0))), InvalidInput, "invalid parameters: empty coordinates"),
    (lambda: o.clr([1.0, 2.0]), InvalidInput, "compositions must be a 2-D numeric array"),
    (lambda: o.closure([[1.0]], total=None), TypeError, "total"),
])
def test_errors(call, kind, message):
    with pytest.raises(kind) as e:
        call()
    assert message in str(e.value)


def test_no_rows_runs_no_check():
    assert o.alr(np.zeros((0, 3)), reference=99).shape == (0, 0)
    assert o.clr(o.Table({"a": [1.0, 3.0], "b": [3.0, 1.0]})).shape == (2, 2)


def test_aitchison_geometry_equals_composition_stats(parts):
    rng = np.random.default_rng(12)
    other = rng.lognormal(0, 1, parts.shape)
    d = o.aitchison_distance(parts, other)
    np.testing.assert_allclose(d, np.linalg.norm(cs.clr(parts) - cs.clr(other), axis=1), rtol=0, atol=1e-12)
    np.testing.assert_allclose(d, np.linalg.norm(o.ilr(parts) - o.ilr(other), axis=1), rtol=0, atol=1e-12)
    np.testing.assert_allclose(o.perturbation(parts, other), cs.perturb(parts, other), rtol=0, atol=1e-12)
    np.testing.assert_allclose(o.powering(parts, 0.5), cs.power(parts, 0.5), rtol=0, atol=1e-12)
    np.testing.assert_allclose(o.aitchison_inner_product(parts, other),
                               np.sum(cs.clr(parts) * cs.clr(other), axis=1), rtol=0, atol=1e-12)
    np.testing.assert_allclose(o.aitchison_norm(parts), np.linalg.norm(cs.clr(parts), axis=1), rtol=0, atol=1e-12)
    assert o.aitchison_norm(np.zeros((0, 3))).shape == (0,)


def test_partition_basis_builds_orthonormal_balances(parts):
    signs = [[1, 1, 1, -1, -1], [1, -1, -1, 0, 0], [0, 1, -1, 0, 0], [0, 0, 0, 1, -1]]
    basis = o.partition_basis(signs)
    assert basis.shape == (4, 5)
    np.testing.assert_allclose(basis @ basis.T, np.eye(4), atol=1e-15)
    np.testing.assert_allclose(basis.sum(axis=1), 0, atol=1e-15)
    np.testing.assert_allclose(basis[0], [np.sqrt(6 / 5) / 3] * 3 + [-np.sqrt(6 / 5) / 2] * 2)
    np.testing.assert_allclose(o.ilr(parts, basis=basis), cs.ilr(parts, basis=cs.clr_inv(basis)), rtol=0, atol=1e-12)


@pytest.mark.parametrize("call, kind, message", [
    (lambda: o.aitchison_distance([[1.0, 2.0]], [[1.0, 2.0], [2.0, 1.0]]), InvalidInput, "b: expected 1 values, got 2"),
    (lambda: o.aitchison_distance([[1.0, 2.0]], [[1.0, 2.0, 3.0]]), InvalidInput, "invalid parameters: length mismatch"),
    (lambda: o.perturbation([[1.0, 2.0]], [[1.0, 2.0, 3.0]]), InvalidInput, "invalid parameters: 2 parts against 3"),
    (lambda: o.powering([[1.0, 4.0]], np.nan), InvalidInput, "invalid parameters: alpha must leave every part"),
    (lambda: o.powering([[1.0, 4.0]], 1e308), InvalidInput, "invalid parameters: alpha must leave every part"),
    (lambda: o.powering([[0.0, 4.0]], 2.0), InvalidInput, "invalid composition: all parts must be positive and finite"),
    (lambda: o.closure([[1.0, 2.0]], total=np.nan), InvalidInput, "total must be finite and > 0"),
    (lambda: o.closure([[1.0, 2.0]], total=np.inf), InvalidInput, "total must be finite and > 0"),
    (lambda: o.closure([[1.0, 2.0]], total=0.0), InvalidInput, "total must be finite and > 0"),
    (lambda: o.closure([[1.0, 2.0]], total=-1.0), InvalidInput, "total must be finite and > 0"),
    (lambda: o.powering([[1.0, 4.0]], "2"), TypeError, "alpha"),
    (lambda: o.partition_basis([[1, -1], [1, -1]]), InvalidInput, "a partition of D parts has D - 1 rows of D signs"),
    (lambda: o.partition_basis([[1, 1, 0], [1, -1, 0]]), InvalidInput, "at least one 1 and one -1"),
    (lambda: o.partition_basis([[1, -1, 0], [1, 0, -1]]), InvalidInput, "balances overlap"),
    (lambda: o.partition_basis([[1, -1, 300], [1, -1, 0]]), OverflowError, "signs"),
    (lambda: o.partition_basis("1-1"), TypeError, "signs"),
    (lambda: o.partition_basis(["1-", [1, 1]]), TypeError, "signs"),
])
def test_geometry_errors(call, kind, message):
    with pytest.raises(kind) as e:
        call()
    assert message in str(e.value)


def test_set_statistics(parts):
    from scipy.stats import gmean
    np.testing.assert_allclose(o.composition_center(parts), cs.closure(gmean(parts, axis=0)), rtol=1e-12)
    w = np.random.default_rng(3).uniform(0, 2, len(parts))
    np.testing.assert_allclose(o.composition_center(parts, weights=w),
                               cs.closure(gmean(cs.closure(parts), axis=0, weights=np.repeat(w[:, None], 5, axis=1))), rtol=1e-12)
    t = o.variation_matrix(parts, weights=w)
    logs = np.log(parts)
    want = [[np.cov(logs[:, a] - logs[:, b], aweights=w, bias=True) for b in range(5)] for a in range(5)]
    np.testing.assert_allclose(t, want, rtol=1e-12, atol=1e-15)
    assert (np.diag(t) == 0).all() and (t == t.T).all()
    total = o.total_variance(parts, weights=w)
    assert isinstance(total, float)
    assert total == pytest.approx(np.cov(cs.clr(parts).T, aweights=w, bias=True).trace(), rel=1e-12)


def test_set_statistics_of_equal_huge_weights_are_those_of_no_weights(parts):
    for f in (o.composition_center, o.variation_matrix, o.total_variance):
        plain = f(parts)
        for w in (2.0**1000, 1e308):  # their total is past the float range
            np.testing.assert_allclose(f(parts, weights=np.full(len(parts), w)), plain, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("call, kind, message", [
    (lambda: o.composition_center(np.zeros((0, 3))), InvalidInput, "need rows of at least 2 parts each"),
    (lambda: o.variation_matrix([[1.0, 2.0]], weights=[1.0, 2.0]), InvalidInput, "2 weights for 1 rows"),
    (lambda: o.total_variance([[1.0, 2.0]], weights=[0.0]), InvalidInput, "weights must be non-negative with a positive sum"),
    (lambda: o.total_variance([[1.0, 2.0]], weights=[np.nan]), InvalidInput, "weights must be finite"),
    # weights are read first
    (lambda: o.total_variance("x", weights=[np.inf]), InvalidInput, "weights must be finite"),
])
def test_set_errors(call, kind, message):
    with pytest.raises(kind) as e:
        call()
    assert message in str(e.value)


def test_replace_below_detection_values_errors_and_units():
    from orvanta._units import UnitArray

    got = o.replace_below_detection([[0.0, 5.0, 5.0], [1.0, 9.0, 3.0]], detection_limit=1)
    np.testing.assert_allclose(got, [[0.65, 4.675, 4.675], [1.0, 9.0, 3.0]], rtol=1e-15)
    assert not isinstance(got, UnitArray)
    # The detected parts keep the row's total and their ratios.
    x = np.array([[0.0, 2.0, 6.0, 0.5]])
    got = o.replace_below_detection(x, detection_limit=[0.1, 0.1, 0.1, 1.0], fraction=0.5)
    assert got.sum() == pytest.approx(x.sum(), rel=1e-15)
    assert got[0, 2] / got[0, 1] == pytest.approx(3.0, rel=1e-15)
    assert got[0, 0] == 0.05 and got[0, 3] == 0.5
    ppm = UnitArray(np.array([[0.0, 5.0], [2.0, 3.0]]), unit="ppm")
    got = o.replace_below_detection(ppm, detection_limit="10 ppb")
    assert isinstance(got, UnitArray) and got.unit == "ppm"
    assert got[0, 0] == pytest.approx(0.0065, rel=1e-12)
    t = o.Table({"cu": [0.0, 2.0], "au": [3.0, 0.0]}).with_units({"cu": "%", "au": "g/t"})
    got = o.replace_below_detection(t, detection_limit=["0.1 %", "500 ppb"])
    assert not isinstance(got, UnitArray)
    np.testing.assert_allclose(got, [[0.065, 2.935], [1.675, 0.325]], rtol=1e-12)
    # An empty matrix runs no row, so its limits are not checked.
    assert o.replace_below_detection(np.empty((0, 3)), detection_limit=[1.0]).shape == (0, 0)
    for kwargs, message in [
        ({"detection_limit": [1, 1]}, "invalid parameters: 2 detection limits for 3 parts"),
        ({"detection_limit": 1, "fraction": 1.0}, "invalid parameters: fraction must be in (0, 1) and limits non-negative"),
        ({"detection_limit": object()}, "detection_limit must be numbers or texts such as '0.01 g/t'"),
        ({"detection_limit": "0.01 g/t"},
         "detection_limit is in g/t, but the data have no unit to convert it to; declare theirs"),
        ({"detection_limit": 20}, "invalid composition: the replacements would exceed the row total"),
    ]:
        with pytest.raises(InvalidInput) as e:
            o.replace_below_detection([[0.0, 5.0, 5.0]], **kwargs)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="detection_limit"):
        o.replace_below_detection([[1.0, 2.0]])
    with pytest.raises(InvalidInput, match="parts must be non-negative and finite"):
        o.replace_below_detection([[-1.0, 2.0]], detection_limit=0.1)


def test_compositional_functions_keep_their_slot():
    names = o.__all__
    start = names.index("closure")
    assert names[start:start + 17] == [
        "closure", "clr", "clr_inverse", "alr", "alr_inverse", "ilr", "ilr_inverse", "aitchison_distance",
        "partition_basis", "replace_below_detection", "perturbation", "powering", "aitchison_inner_product",
        "aitchison_norm", "composition_center", "variation_matrix", "total_variance"]


def test_replace_below_detection_equals_multiplicative_replacement(parts):
    x = cs.closure(parts)
    x[::3, 1] = 0.0
    x[::4, 4] = 0.0
    x = cs.closure(x)
    delta = 1e-3
    # Limits below every detected part: only the zeros are replaced, by fraction x limit = delta.
    got = o.replace_below_detection(x, detection_limit=2 * delta, fraction=0.5)
    np.testing.assert_allclose(got, cs.multiplicative_replacement(x, delta=delta), rtol=0, atol=1e-12)
