"""Group labels of the simulators' summary rows."""

import os
import pathlib
import sys
import math

import numpy as np
import pytest

from orvanta.errors import InvalidInput

_root = pathlib.Path(__file__).resolve().parents[2]
# The test-only probe modules of the build under test.
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))

probe = pytest.importorskip("_simulation_probe")


def test_numbers_before_texts_and_missing_rows_in_no_group():
    rows, labels = probe.group_labels(None, ["b", 2, "a", 1.0, None], 5)
    assert labels == [1, 2, "a", "b"]
    assert type(labels[0]) is int  # 1.0 reads as an integer
    assert rows == [3, 1, 2, 0, None]


def test_equal_keys_merge_under_the_first_label_in_row_order():
    rows, labels = probe.group_labels(None, [True, 1, 0, False], 4)
    assert labels == [0, True]
    assert type(labels[1]) is bool
    assert rows == [1, 1, 0, 0]


def test_texts_sort_by_bytes_and_floats_by_value():
    rows, labels = probe.group_labels(None, ["2", "10", "é", "Z", 2.5, -0.5, np.nan], 7)
    assert labels == [-0.5, 2.5, "10", "2", "Z", "é"]
    assert rows == [3, 2, 5, 4, 1, 0, None]


def test_arrow_like_objects_are_read_through_to_pylist():
    class Column:
        def to_pylist(self):
            return ["x", "y", "x"]

    assert probe.group_labels(None, Column(), 3) == ([0, 1, 0], ["x", "y"])


@pytest.mark.parametrize(
    "groups, message",
    [
        ("rock", 'groups names column "rock"; that needs a container'),
        (5, "groups must be a sequence of labels or a column name"),
        (["a", "b"], "groups: expected 3 values, got 2"),
        (["a", math.inf, "b"], "argument 'groups': labels must be strings, finite numbers or booleans, not inf"),
        (["a", [1], "b"], "argument 'groups': labels must be strings, finite numbers or booleans, not [1]"),
    ],
)
def test_group_refusals(groups, message):
    with pytest.raises(InvalidInput) as e:
        probe.group_labels(None, groups, 3)
    assert str(e.value) == message


def test_a_stated_length_beyond_free_memory_is_refused_before_reading(monkeypatch):
    import orvanta._memory

    monkeypatch.setattr(orvanta._memory, "available", lambda: 10**9)
    with pytest.raises(InvalidInput, match=r"^groups needs about [0-9.]+ [MG]B, above the 1\.0+ GB of free memory$"):
        probe.group_labels(None, range(10**15), 10**15)
