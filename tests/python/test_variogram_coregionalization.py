"""Coregionalization: construction, evaluation, intrinsic models and fits from Python."""
import numpy as np
import pytest

import orvanta as ov
from orvanta.errors import InvalidInput

gs = pytest.importorskip("gstools")


@pytest.fixture(scope="module")
def two_variables():
    model = gs.Exponential(dim=2, var=1.0, len_scale=40.0)
    rng = np.random.default_rng(2)
    xy = rng.uniform(0, 500, (800, 2))
    f1 = gs.SRF(model, seed=1)((xy[:, 0], xy[:, 1]))
    f2 = gs.SRF(model, seed=2)((xy[:, 0], xy[:, 1]))
    return xy, f1, 0.6 * f1 + 0.8 * f2


def test_construction_and_reading_back():
    c = ov.Coregionalization([[1.0]], structures=[("spherical", 100.0, [[2.0]])])
    assert c.nvar == 1 and c.rotation == (0.0, 0.0, 0.0) and c.ratios == (1.0, 1.0)
    np.testing.assert_array_equal(c.nugget, [[1.0]])
    [(name, rng, sills)] = c.structures
    assert (name, rng) == ("spherical", 100.0) and sills.shape == (1, 1) and sills[0, 0] == 2.0
    two = ov.Coregionalization(
        [[1.0, 0.2], [0.2, 1.0]],
        structures=[("Matern", 50.0, [[2.0, 1.0], [1.0, 2.0]])],
        rotation=(0, 0, 0),
        ratios=(1, 0.5),
    )
    assert two.structures[0][0] == "matern" and two.ratios == (1.0, 0.5)


def test_cross_covariance_by_hand():
    c = ov.Coregionalization(
        [[1.0, 0.2], [0.2, 0.5]], structures=[("exponential", 30.0, [[2.0, 0.8], [0.8, 1.0]])], rotation=(90, 0, 0),
        ratios=(0.5, 1.0)
    )
    a = np.zeros((3, 2))
    b = np.array([[0.0, 0.0], [15.0, 0.0], [0.0, 15.0]])  # coincident, along the major axis (east), across it
    got = c.cross_covariance(0, 1, a, b)
    expected = [0.2 + 0.8, 0.8 * np.exp(-3 * 15 / 30), 0.8 * np.exp(-3 * 30 / 30)]
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    np.testing.assert_allclose(c.cross_covariance(1, 1, a, a), [1.5, 1.5, 1.5])


def _with_range(r):
    """A stored model whose one structure has range `r`."""
    text = ov.Coregionalization([[0.1]], structures=[("spherical", 30.0, [[1.0]])]).to_json()
    return text.replace('"range":30.0', '"range":' + r)


@pytest.mark.parametrize(
    "call, message",
    [
        # A structure's range as Structure takes it, in the constructor and in a stored model.
        *[(lambda r=r: ov.Coregionalization([[0.0]], structures=[("spherical", r, [[1.0]])]),
           "need sill >= 0 and range > 0") for r in (0.0, -5.0, float("nan"))],
        *[(lambda r=r: ov.Coregionalization.from_json(_with_range(r)), "need sill >= 0 and range > 0")
          for r in ("0.0", "-5.0", '"NaN"')],
        (
            lambda: ov.Coregionalization(
                [[1.0, 0.0], [0.0, 1.0]], structures=[("spherical", 1.0, np.eye(3).tolist())], ratios=(0.0, 0.0)
            ),
            "invalid parameters: structure 0 sills is not 2 x 2",
        ),
        (lambda: ov.Coregionalization([[1.0]], structures=[("nope", 1.0, [[1.0]])]), 'unknown model "nope"'),
        (
            lambda: ov.Coregionalization([[1.0]], structures=[("spherical", 1.0, [[1.0]])], ratios=(0.5, 0.0)),
            "invalid anisotropy: all ranges must be positive",
        ),
        (
            lambda: ov.Coregionalization([[1.0]], structures=[]).cross_covariance(1, 0, "x", None),
            "variable index out of range",
        ),
        (
            lambda: ov.Coregionalization([[1.0]], structures=[]).cross_covariance(0, 0, np.zeros((5, 2)), np.zeros((3, 2))),
            "b: expected 5 values, got 3",
        ),
    ],
)
def test_refusals(call, message):
    with pytest.raises(InvalidInput) as e:
        call()
    assert str(e.value).startswith(message)


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: ov.Coregionalization("ab", structures=[]), "nugget"),
        (lambda: ov.Coregionalization([[1.0]], structures=[("spherical", 1.0)]), "structures"),
        (lambda: ov.Coregionalization([[1.0]], structures=[], rotation=[0, 0, 0]), "rotation"),
        (lambda: ov.Coregionalization.intrinsic(3, [[1.0]]), "variogram"),
    ],
)
def test_argument_errors(call, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call()


def test_intrinsic_model_scales_one_shape():
    v = ov.Variogram([("spherical", 3.0, 10.0)], nugget=1.0)
    c = ov.Coregionalization.intrinsic(v, [[1.0, 0.5], [0.5, 2.0]])
    np.testing.assert_allclose(c.nugget, np.array([[1.0, 0.5], [0.5, 2.0]]) * 0.25)
    np.testing.assert_allclose(c.structures[0][2], np.array([[1.0, 0.5], [0.5, 2.0]]) * 0.75)


def test_fit_recovers_the_mixing(two_variables):
    xy, a, b = two_variables
    s = ov.experimental_variograms(xy, [a, b], 10.0, 200.0)
    fitted = ov.Coregionalization.fit(s, "exponential")
    [(name, rng, sills)] = fitted.structures
    assert name == "exponential" and 80.0 < rng < 200.0  # the field's practical range is 120
    corr = sills[0, 1] / np.sqrt(sills[0, 0] * sills[1, 1])
    assert abs(corr - 0.6) < 0.15
    # The same entries given as a matrix give the same model.
    matrix = [[s[0, 0], s[0, 1]], ["ignored", s[1, 1]]]
    again = ov.Coregionalization.fit(matrix, "exponential")
    np.testing.assert_array_equal(again.structures[0][2], sills)
    # With one variable the intrinsic fit is Variogram.fit.
    one = ov.experimental_variograms(xy, [a], 10.0, 200.0)
    intrinsic = ov.Coregionalization.fit(one, intrinsic=True)
    single = one[0, 0].fit()
    assert intrinsic.structures[0][1] == single.structures[0].range
    assert intrinsic.nugget[0, 0] == pytest.approx(single.nugget, rel=1e-12)
    no_nugget = ov.Coregionalization.fit(s, "exponential", nugget=False)
    np.testing.assert_array_equal(no_nugget.nugget, np.zeros((2, 2)))


@pytest.mark.parametrize("ranges", [None, [(1e9, 1e9)]])
def test_fit_keeps_the_cross_sills_of_a_range_far_beyond_the_lags(ranges):
    # A trend: the variograms still rise at the largest lag, the range runs away, and the sill column
    # of the design is some 1e-8 h beside the nugget's column of ones.
    x = np.arange(200.0)
    a = x / 50
    s = ov.experimental_variograms(np.c_[x, np.zeros(200), np.zeros(200)], [a, 2 * a], 5.0, 80.0)
    [(_, rng, sills)] = ov.Coregionalization.fit(s, ["spherical"], ranges=ranges).structures
    assert rng > 1e8
    # The cross variogram is twice the first direct one, the second four times it.
    assert sills[0, 0] > 0
    np.testing.assert_allclose(sills / sills[0, 0], [[1, 2], [2, 4]], rtol=1e-6)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(directions=[]), "a VariogramSet carries its own directions"),
        (dict(rotation=[None, None, None]), "rotation and ratios need directions"),
        (dict(weighting="Count"), 'unknown weighting "Count"'),
        (dict(ranges=[None, None]), "ranges: expected 1 values, got 2"),
    ],
)
def test_fit_refusals_on_a_set(two_variables, kwargs, message):
    xy, a, b = two_variables
    s = ov.experimental_variograms(xy[:100], [a[:100], b[:100]], 10.0, 100.0)
    with pytest.raises(InvalidInput) as e:
        ov.Coregionalization.fit(s, **kwargs)
    assert str(e.value).startswith(message)


def test_fit_refusals_on_matrices(two_variables):
    xy, a, b = two_variables
    s = ov.experimental_variograms(xy[:100], [a[:100], b[:100]], 10.0, 100.0)
    for bad in ([[s[0, 0]], [s[1, 1]]], []):
        with pytest.raises(InvalidInput, match="experimentals must be an nvar x nvar matrix"):
            ov.Coregionalization.fit(bad)
    with pytest.raises(InvalidInput, match="without directions, give one variogram per pair"):
        ov.Coregionalization.fit([[s[0, 0], 3], [None, s[1, 1]]])
    with pytest.raises(InvalidInput, match="with directions, give one variogram per direction"):
        ov.Coregionalization.fit([[s[0, 0], s[0, 1]], [None, s[1, 1]]], directions=[(0.0, 0.0)])
    with pytest.raises(InvalidInput, match="rotation: expected 3 values, got 2"):
        ov.Coregionalization.fit([[[s[0, 0]]]], directions=[(0.0, 0.0)], rotation=[None, None])
    empty_dirs = ov.experimental_variograms(xy[:100], [a[:100], b[:100]], 10.0, 100.0, directions=[])
    with pytest.raises(InvalidInput, match="invalid parameters: "):
        ov.Coregionalization.fit(empty_dirs)
    with pytest.raises(TypeError, match="argument 'nugget'"):
        ov.Coregionalization.fit(s, nugget=1)


def test_json_round_trip():
    c = ov.Coregionalization(
        [[1.0, 0.2], [0.2, 0.5]],
        structures=[("matern", 30.0, [[2.0, 0.8], [0.8, 1.0]]), ("spherical", 90.0, [[1.0, 0.0], [0.0, 1.0]])],
        rotation=(45.0, 0.0, 0.0),
        ratios=(0.5, 1.0),
    )
    text = c.to_json()
    assert text.startswith('{"type":"Coregionalization","format":1,"nvar":2,')
    back = ov.Coregionalization.from_json(text)
    assert back.to_json() == text and back.rotation == c.rotation and back.ratios == c.ratios
    np.testing.assert_array_equal(back.structures[1][2], c.structures[1][2])
    with pytest.raises(InvalidInput, match='expected a Coregionalization, found "Variogram"'):
        ov.Coregionalization.from_json(ov.Variogram([]).to_json())
    bad = text.replace('"nugget":[[1.0,0.2],[0.2,0.5]]', '"nugget":[[1.0,2.0],[2.0,0.5]]')
    with pytest.raises(InvalidInput):
        ov.Coregionalization.from_json(bad)
