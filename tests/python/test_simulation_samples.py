"""Conditioning data of the continuous simulators: its persisted columns and their reading back."""

import os
import pathlib
import sys
import math

import pytest

from orvanta.errors import InvalidInput

_root = pathlib.Path(__file__).resolve().parents[2]
# The test-only probe modules of the build under test.
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))

probe = pytest.importorskip("_simulation_probe")

N = 6


def base_columns(**extra):
    cols = {
        "x": [float(i) for i in range(N)],
        "y": [0.5 * i for i in range(N)],
        "z": [0.0] * N,
        "value": [1.0, 2.5, 0.3, 4.0, 1.7, 2.2],
        "weight": [None] * N,
        "hole": [None] * N,
    }
    cols.update(extra)
    return list(cols.items())


def round_trip(columns, classes=10, labels=None):
    return probe.conditioning_round_trip(columns, classes, labels)


def test_full_record_round_trips_in_column_order():
    cols = base_columns(
        weight=[1.0, 0.5, 2.0, 1.0, 1.5, 0.25],
        hole=[0.0, 0.0, 1.0, 1.0, 2.0, 2.0],
        domain=[0.0, 1.0, 0.0, 1.0, 0.0, 1.0],
        secondary=[0.1, 0.2, 0.3, 0.4, 0.5, 0.6],
    )
    out = round_trip(cols, labels=2)
    assert [name for name, _ in out] == ["x", "y", "z", "value", "weight", "hole", "domain", "secondary"]
    assert dict(out) == dict(cols)


def test_absent_fields_write_null_weight_and_hole_and_omit_optional_columns():
    out = round_trip(base_columns())
    assert [name for name, _ in out] == ["x", "y", "z", "value", "weight", "hole"]
    assert dict(out)["weight"] == [None] * N
    assert dict(out)["hole"] == [None] * N


def test_missing_hole_column_means_no_holes():
    cols = [c for c in base_columns() if c[0] != "hole"]
    assert dict(round_trip(cols))["hole"] == [None] * N


@pytest.mark.parametrize(
    "change, labels, message",
    [
        ({"value": None}, None, "missing column value"),
        ({"weight": None}, None, "missing column weight"),
        ({"y": None}, None, "missing column y"),
        ({"z": [0.0] * (N - 1)}, None, "x, y and z differ in length"),
        ({"value": [1.0, None, 0.3, 4.0, 1.7, 2.2]}, None, "null in column value"),
        ({"value": [1.0] * (N - 1)}, None, "value: expected 6 values, got 5"),
        # a damaged weight or hole column is refused, not read as "no weights" / "no holes"
        ({"weight": [1.0, None, 1.0, 1.0, 1.0, 1.0]}, None, "null in column weight"),
        ({"hole": [0.0, None, 1.0, 1.0, 2.0, 2.0]}, None, "null in column hole"),
        ({"weight": [1.0] * (N + 1)}, None, "weight: expected 6 values, got 7"),
        ({"hole": [0.0] * (N - 2)}, None, "hole: expected 6 values, got 4"),
        ({"hole": [0.0, 1.5, 1.0, 1.0, 2.0, 2.0]}, None, "1.5 is not an index"),
        ({"hole": [0.0, -1.0, 1.0, 1.0, 2.0, 2.0]}, None, "-1 is not an index"),
        ({"trend": [0.1, None, 0.3, 0.4, 0.5, 0.6]}, None, "null in column trend"),
        ({"secondary": [None] * N}, None, "null in column secondary"),
        ({"domain": [0.0, 1.0, 0.0, 1.0, 0.0, 4294967295.0]}, 2, "4294967295 is not an index"),
        ({"domain": [0.0, 1.0, 0.0, 1.0, 0.0, math.nan]}, 2, "NaN is not an index"),
        ({"domain": [0.0] * (N - 1)}, 1, "domain: expected 6 values, got 5"),
        ({"domain": [0.0, 1.0, 0.0, 1.0, 0.0, 2.0]}, 2, "domain codes need their labels"),
        ({"domain": [0.0] * N}, None, "domain codes need their labels"),
        ({}, 2, "domain labels need a domain column"),
    ],
)
def test_damaged_columns_are_refused(change, labels, message):
    cols = dict(base_columns())
    for name, values in change.items():
        if values is None:
            del cols[name]
        else:
            cols[name] = values
    with pytest.raises(InvalidInput) as e:
        round_trip(list(cols.items()), labels=labels)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "change, message",
    [
        ({"value": [math.inf, 2.5, 0.3, 4.0, 1.7, 2.2]}, "non-finite value in column value"),
        ({"weight": [1.0, math.nan, 1.0, 1.0, 1.0, 1.0]}, "non-finite value in column weight"),
        ({"trend": [0.1, 0.2, -math.inf, 0.4, 0.5, 0.6]}, "non-finite value in column trend"),
        # a fit refuses such points, so restoring them would build a record no fit could
        ({"x": [0.0, math.nan, 2.0, 3.0, 4.0, 5.0]}, "coordinates must be finite"),
        ({"z": [0.0, 0.0, 0.0, math.inf, 0.0, 0.0]}, "coordinates must be finite"),
        # the restored record passes the same trial transform as a fit, with its engine prefix
        ({"weight": [0.0] * N}, "transform error: invalid parameters: weights sum \u2264 0"),
    ],
)
def test_restored_values_must_be_usable(change, message):
    with pytest.raises(InvalidInput) as e:
        round_trip(base_columns(**change))
    assert str(e.value) == message


def test_empty_record_round_trips():
    cols = [(k, []) for k in ("x", "y", "z", "value", "weight", "hole")]
    assert round_trip(cols) == cols


# ---- reading a fit's arguments ----

XYZ = [[0.0, 0, 0], [1.0, 0, 0], [0.0, 0, 0], [2.0, 0, 0]]


def test_reader_keeps_first_of_duplicates_per_domain():
    # the probe module does not know the container classes: arrays stand in for them here
    with pytest.warns(UserWarning, match="holes a, c at"):
        cols, labels = probe.read_samples(
            XYZ, [1.0, 2.0, 3.0, 4.0], weights=[1.0, 1.0, 5.0, 2.0], holes=["a", "b", "c", "a"],
            domains=["u", "v", "u", "v"],
        )
    cols = dict(cols)
    # row 2 repeats row 0 in the same domain and is dropped; hole codes follow first appearance
    assert cols["value"] == [1.0, 2.0, 4.0]
    assert cols["weight"] == [1.0, 1.0, 2.0]
    assert cols["hole"] == [0.0, 1.0, 0.0]
    assert cols["domain"] == [0.0, 1.0, 1.0]
    assert labels == ['"u"', '"v"']


def test_reader_keeps_shared_locations_in_different_domains():
    cols, labels = probe.read_samples(XYZ, [1.0, 2.0, 3.0, 4.0], domains=["u", "v", "v", "v"])
    assert dict(cols)["value"] == [1.0, 2.0, 3.0, 4.0]
    assert dict(cols)["domain"] == [0.0, 1.0, 1.0, 1.0]
    with_trend = dict(probe.read_samples(XYZ[1:], [2.0, 3.0, 4.0], trend=[0.1, 0.2, 0.3], secondary=[5.0, 6.0, 7.0])[0])
    assert with_trend["trend"] == [0.1, 0.2, 0.3]
    assert with_trend["secondary"] == [5.0, 6.0, 7.0]
    assert probe.read_samples(XYZ[1:], [2.0, 3.0, 4.0])[1] is None


@pytest.mark.parametrize(
    "values, kw, message",
    [
        ("grade", {}, 'values names column "grade"; that needs a container'),
        ([1.0, math.nan, 3.0, 4.0], {}, "values must be finite; drop missing values first"),
        ([1.0, 2.0, 3.0], {}, "values: expected 4 values, got 3"),
        ([1.0, 2.0, 3.0, 4.0], {"domains": "u", "domain_column": "rock"}, "give one of domains or domain_column"),
        ([1.0, 2.0, 3.0, 4.0], {"weights": [1.0, 2.0]}, "weights: expected 4 values, got 2"),
        ([1.0, 2.0, 3.0, 4.0], {"weights": [1.0, 2.0, math.inf, 1.0]}, "weights must be finite; drop missing values first"),
        ([1.0, 2.0, 3.0, 4.0], {"trend": [1.0, 2.0, 3.0, math.nan]}, "trend must be finite; drop missing values first"),
        ([1.0, 2.0, 3.0, 4.0], {"secondary": [1.0]}, "secondary: expected 4 values, got 1"),
        ([1.0, 2.0, 3.0, 4.0], {"holes": ["a", "b"]}, "holes: expected 4 values, got 2"),
        ([1.0, 2.0, 3.0, 4.0], {"domains": ["u", "v"]}, "domains: expected 4 values, got 2"),
        # the trial transform refuses what a simulation could not use
        ([1.0, 2.0, 3.0, 4.0], {"trend": [0.1, 0.2, 0.3, 0.4], "classes": 0},
         "transform error: invalid parameters: classes must be in 1..=65535"),
    ],
)
def test_reader_refusals(values, kw, message):
    coords = [[0.0, 0, 0], [1.0, 0, 0], [2.0, 0, 0], [3.0, 0, 0]]
    with pytest.raises(InvalidInput) as e:
        probe.read_samples(coords, values, **kw)
    assert str(e.value) == message


def test_one_domain_label_stands_for_every_sample():
    cols, labels = probe.read_samples(XYZ[1:], [2.0, 3.0, 4.0], domains="u")
    assert dict(cols)["domain"] == [0.0, 0.0, 0.0]
    assert labels == ['"u"']


# ---- target domains onto the fitted ones ----

@pytest.mark.parametrize(
    "fitted, targets, expected",
    [
        (None, None, None),
        (["u", "v"], ["v", "u", "v"], [1, 0, 1]),
        (["u", "v"], "v", [1, 1, 1]),
        ([1, 2], [2.0, 1, 1.0], [1, 0, 0]),  # labels compare as numbers: 2.0 is 2
    ],
)
def test_target_domains_map_to_fitted_codes(fitted, targets, expected):
    assert probe.match_domains(fitted, targets, 3) == expected


@pytest.mark.parametrize(
    "fitted, targets, message",
    [
        (None, ["u"] * 3, "fitted without domains; simulate takes none"),
        (["u"], None, "fitted with domains; simulate needs domains too"),
        (["u", "v"], ["u", "w", "x"], "domain w has no samples"),
        (["u", "v"], ["u", "v"], "domains: expected 3 values, got 2"),
    ],
)
def test_target_domain_refusals(fitted, targets, message):
    with pytest.raises(InvalidInput) as e:
        probe.match_domains(fitted, targets, 3)
    assert str(e.value) == message
