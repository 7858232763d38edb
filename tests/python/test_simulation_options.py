"""The simulate options the simulator classes share, and the per-target domains, trend and secondary."""

import os
import pathlib
import sys
import numpy as np
import pytest

from orvanta.errors import InvalidInput

_root = pathlib.Path(__file__).resolve().parents[2]
# The test-only probe modules of the build under test.
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))

probe = pytest.importorskip("_simulation_probe")


@pytest.mark.parametrize(
    "keep, expected",
    [
        (None, ("none", [])),
        (True, ("all", [])),
        (False, ("none", [])),
        ([], ("indices", [])),
        ([4, 0, 2], ("indices", [4, 0, 2])),
        (np.array([3, 1], dtype=np.int64), ("indices", [3, 1])),
        ((5,), ("indices", [5])),
    ],
)
def test_keep_forms(keep, expected):
    assert probe.keep_selection(keep) == expected


@pytest.mark.parametrize(
    "keep, message",
    [
        ("all", "keep must be a bool or realization indices"),
        (1, "keep must be a bool or non-negative realization indices"),
        ([0, -1], "keep must be a bool or non-negative realization indices"),
        ([0, 1.0], "keep must be a bool or non-negative realization indices"),
        ([True], "keep must be a bool or non-negative realization indices"),
        ([2**64], "keep must be a bool or non-negative realization indices"),
        ({"a": 1}, "keep must be a bool or non-negative realization indices"),
    ],
)
def test_keep_refusals(keep, message):
    with pytest.raises(InvalidInput) as e:
        probe.keep_selection(keep)
    assert str(e.value) == message


def test_sizes_are_checked_against_free_memory_before_reading(monkeypatch):
    import orvanta._memory

    monkeypatch.setattr(orvanta._memory, "available", lambda: 10**9)
    # Lazy or broadcast inputs state sizes far beyond what they hold; nothing is built for them.
    with pytest.raises(InvalidInput, match=r"^keep needs about 8000000\.0 GB, above the 1\.0 GB of free memory$"):
        probe.keep_selection(range(10**15))
    simulated = np.broadcast_to(np.array(["u"]), (10**6, 10**6))
    with pytest.raises(InvalidInput, match=r"^domains needs about 4000\.0 GB, above the 1\.0 GB of free memory$"):
        probe.target_domains(["u"], None, simulated, None, 10**6, 10**6)
    assert probe.keep_selection(range(3)) == ("indices", [0, 1, 2])


def test_target_domains_one_row_or_one_per_realization():
    assert probe.target_domains(["u", "v"], None, ["v", "u"], None, 2, 5) == [[1, 0]]
    assert probe.target_domains(["u", "v"], None, "u", None, 2, 5) == [[0, 0]]
    simulated = np.array([["u", "v"], ["v", "v"], ["u", "u"]])
    assert probe.target_domains(["u", "v"], None, simulated, None, 2, 3) == [[0, 1], [1, 1], [0, 0]]
    assert probe.target_domains(None, None, None, None, 2, 3) is None


@pytest.mark.parametrize(
    "fitted, domains, column, n, message",
    [
        (["u"], "u", "rock", 1, "give one of domains or domain_column"),
        (["u", "v"], np.array([["u", "v"], ["v", "v"]]), None, 3, "domains: expected 3 realizations of domains, got 2"),
        # the first row holding an unknown label ends the call
        (["u", "v"], np.array([["u", "v"], ["w", "v"]]), None, 2, "domain w has no samples"),
        (["u"], None, None, 1, "fitted with domains; simulate needs domains too"),
        (None, ["u", "u"], None, 1, "fitted without domains; simulate takes none"),
    ],
)
def test_target_domain_refusals(fitted, domains, column, n, message):
    with pytest.raises(InvalidInput) as e:
        probe.target_domains(fitted, None, domains, column, 2, n)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "fitted, trend, outcome",
    [
        (False, None, None),
        (True, [0.5, 1.5], [0.5, 1.5]),
        (False, [0.5, 1.5], "trend at the targets needs trend at fit"),
        (True, None, "fitted with a trend; give trend at the targets"),
        (True, [0.5], "trend: expected 2 values, got 1"),
        (True, [0.5, np.nan], "trend must be finite; drop missing values first"),
    ],
)
def test_trend_at_targets(fitted, trend, outcome):
    if isinstance(outcome, str):
        with pytest.raises(InvalidInput) as e:
            probe.trend_at_targets(fitted, None, 2, trend)
        assert str(e.value) == outcome
    else:
        assert probe.trend_at_targets(fitted, None, 2, trend) == outcome


@pytest.mark.parametrize(
    "fitted, secondary, outcome",
    [
        (False, None, None),
        (True, [1.0, 2.0], [[1.0, 2.0]]),
        (True, np.arange(6.0).reshape(3, 2), [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]),
        (True, np.ones((1, 2)), [[1.0, 1.0]]),
        (False, [1.0, 2.0], "secondary at the targets needs secondary at fit"),
        (True, None, "fitted with a secondary; give secondary at the targets"),
        (True, np.ones((2, 2)), "secondary: expected 3 realizations, got 2"),
        (True, np.ones((3, 1)), "secondary: expected 2 values, got 1"),
        (True, [1.0, np.inf], "secondary must be finite at every target"),
        (True, np.ones((3, 2, 1)), "secondary must be a 1-D numeric array"),
    ],
)
def test_secondary_at_targets(fitted, secondary, outcome):
    if isinstance(outcome, str):
        with pytest.raises(InvalidInput) as e:
            probe.secondary_at_targets(fitted, None, 2, 3, secondary)
        assert str(e.value) == outcome
    else:
        assert probe.secondary_at_targets(fitted, None, 2, 3, secondary) == outcome


@pytest.mark.parametrize("available, budget", [(1000, 700), (1009, 700), (19, 7), (0, 0), (2**64 - 1, 7 * ((2**64 - 1) // 10))])
def test_memory_budget_is_seventy_percent_of_the_probe(monkeypatch, available, budget):
    import orvanta._memory

    monkeypatch.setattr(orvanta._memory, "available", lambda: available)
    assert probe.memory_budget() == budget


@pytest.mark.parametrize("result, error", [(-1, OverflowError), (1.5e9, TypeError), (None, TypeError)])
def test_memory_budget_raises_the_probe_failure(monkeypatch, result, error):
    import orvanta._memory

    monkeypatch.setattr(orvanta._memory, "available", lambda: result)
    with pytest.raises(error):
        probe.memory_budget()


def test_memory_budget_probes_each_call(monkeypatch):
    import orvanta._memory

    assert probe.memory_budget() > 0  # the real probe on this machine
    monkeypatch.setattr(orvanta._memory, "available", lambda: 10)
    assert probe.memory_budget() == 7
