"""Transiogram and experimental_transiogram."""
import json
import math

import numpy as np
import pytest

import orvanta as ov
from orvanta.errors import InvalidInput


def test_matrix_closed_form():
    t = ov.Transiogram([0.5, 0.5], 10.0)
    np.testing.assert_array_equal(t.matrix(0.0), np.eye(2))
    off = 0.5 * (1 - math.exp(-1))
    np.testing.assert_allclose(t.matrix(10.0), [[1 - off, off], [off, 1 - off]], rtol=1e-15)
    three = ov.Transiogram((0.2, 0.3, 0.5), 4.0).matrix(2.0)
    np.testing.assert_allclose(three.sum(axis=1), 1.0)
    assert three.shape == (3, 3) and three.dtype == np.float64


def test_json_round_trip():
    t = ov.Transiogram([0.5, 0.5], 10.0)
    text = t.to_json()
    assert list(json.loads(text)) == ["type", "format", "proportions", "range"]
    back = ov.Transiogram.from_json(text)
    assert back.to_json() == text
    np.testing.assert_array_equal(back.matrix(3.0), t.matrix(3.0))
    with pytest.raises(InvalidInput, match='expected a Transiogram, found "Variogram"'):
        ov.Transiogram.from_json(ov.Variogram([]).to_json())
    with pytest.raises(InvalidInput, match="range must be positive"):
        ov.Transiogram.from_json('{"type": "Transiogram", "format": 1, "proportions": [1.0], "range": -1.0}')


@pytest.mark.parametrize(
    "args, message",
    [
        (([], 10.0), "invalid parameters: no categories"),
        (([1.0], 0.0), "invalid parameters: range must be positive"),
        (([0.3, 0.3, 0.3], 1.0), "invalid parameters: proportions must sum to 1 (got 0.8999999999999999)"),
    ],
)
def test_constructor_refusals(args, message):
    with pytest.raises(InvalidInput) as e:
        ov.Transiogram(*args)
    assert str(e.value) == message


def test_experimental_transiogram_by_hand():
    # Four samples on a line, categories 0 0 2 0: class [1, 1.5] holds the pairs (0,1), (1,2), (2,3)
    # and class [0, 1) none, so only the class centred at 1.5 is reported.
    xy = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0], [3.0, 0.0]])
    lags, probs, counts = ov.experimental_transiogram(xy, [0, 0, 2, 0], 1.0, 1.5)
    np.testing.assert_array_equal(lags, [1.5])
    assert probs.shape == (1, 3, 3) and counts.dtype == np.float64
    last = probs[-1]
    # Ends of category 0 in the class: 1 (with 0), 2 (with 0 and 2), 3 (with 2) -> 4 ends, 2 with 2.
    np.testing.assert_allclose(last[0], [0.5, 0.0, 0.5])
    np.testing.assert_array_equal(last[1], [0.0, 0.0, 0.0])
    np.testing.assert_allclose(last[2], [1.0, 0.0, 0.0])
    assert counts[-1] == 3.0
    for row in probs.reshape(-1, 3):
        assert row.sum() == pytest.approx(1.0) or row.sum() == 0.0


def test_experimental_transiogram_from_a_column_and_empty_result():
    points = ov.PointSet(np.array([[0.0, 0.0, 0.0], [100.0, 0.0, 0.0]]), {"rock": np.array([0.0, 1.0])})
    lags, probs, counts = ov.experimental_transiogram(points, "rock", 1.0, 5.0)
    assert lags.shape == (0,) and probs.shape == (0,) and counts.shape == (0,)


@pytest.mark.parametrize(
    "categories, message",
    [
        ([0, 1.5, 2], "categories must be non-negative integer codes"),
        ([0, -1, 2], "categories must be non-negative integer codes"),
        ([0, float("nan"), 2], "categories must be non-negative integer codes"),
        ([0, 1], "categories: expected 3 values, got 2"),
        ([[0, 1, 2]], "categories must be a 1-D numeric array"),
        ([], "categories: expected 3 values, got 0"),
    ],
)
def test_experimental_transiogram_refusals(categories, message):
    with pytest.raises(InvalidInput) as e:
        ov.experimental_transiogram(np.zeros((3, 2)), categories, 1.0, 5.0)
    assert str(e.value) == message


def test_engine_parameter_errors():
    with pytest.raises(InvalidInput, match="invalid parameters: invalid transiogram parameters"):
        ov.experimental_transiogram(np.zeros((0, 2)), np.zeros(0), 1.0, 5.0)
    with pytest.raises(InvalidInput, match="invalid parameters: invalid transiogram parameters"):
        ov.experimental_transiogram(np.arange(6.0).reshape(3, 2), [0, 1, 0], 0.0, 5.0)
