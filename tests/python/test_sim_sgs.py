"""The SGS class: construction, fit, passes and simulate."""

import json
import math
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pyarrow as pa
import pytest

import orvanta as o
from orvanta.errors import InvalidInput


def variogram(range_=40.0, **kw):
    return o.Variogram([o.Structure("spherical", 1.0, range_)], **kw)


def samples(n=30, seed=0):
    rng = np.random.default_rng(seed)
    xyz = rng.uniform(0, 100, (n, 3))
    xyz[:, 2] = 0.0
    return xyz, rng.normal(size=n)


def fitted(**kw):
    xyz, val = samples()
    return o.SGS(variogram(), o.Search(60.0, max_samples=12)).fit(xyz, val, **kw)


# ---- constructor ----


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: o.SGS(variogram(length_unit="m"), o.Search(10.0, length_unit="ft")),
         "the variogram and search lengths are in m and ft; give them one length unit"),
        (lambda: o.SGS(variogram(), o.Search(10.0, target_slope=1.0)),
         "SGS does not take target_slope or target_efficiency"),
        (lambda: o.SGS(variogram(), []), "search needs at least one Search"),
        (lambda: o.SGS(variogram(), "near"), "search must be a Search or a sequence of Search"),
    ],
)
def test_constructor_refusals(build, message):
    with pytest.raises(InvalidInput, match=message):
        build()


def test_constructor_argument_types():
    with pytest.raises(TypeError, match="variogram"):
        o.SGS("spherical", o.Search(10.0))
    with pytest.raises((TypeError, OverflowError), match="argument 'classes'"):
        o.SGS(variogram(), o.Search(10.0), classes=-1)
    assert "classes=10" in repr(o.SGS(variogram(), o.Search(10.0)))


# ---- fit and correlation ----


def test_correlation_from_secondary_given_and_cleared():
    xyz, val = samples()
    rng = np.random.default_rng(5)
    sec = val + 0.3 * rng.normal(size=val.size)
    s = o.SGS(variogram(), o.Search(60.0))
    assert s.correlation is None
    with pytest.raises(InvalidInput, match="^correlation needs secondary$"):
        s.fit(xyz, val, correlation=0.5)
    s.fit(xyz, val, secondary=sec)
    # The estimate is the correlation of the two normal scores: strongly positive, short of 1.
    assert 0.8 < s.correlation < 1.0
    assert s.fit(xyz, val, secondary=sec, correlation=0.5) is s
    assert s.correlation == 0.5
    s.fit(xyz, val)
    assert s.correlation is None


@pytest.mark.parametrize("rho", [1.5, float("nan")])
def test_correlation_outside_unit_interval(rho):
    xyz, val = samples()
    s = o.SGS(variogram(), o.Search(60.0))
    with pytest.raises(InvalidInput, match=r"^invalid parameters: correlation .* outside \[-1, 1\]$") as e:
        s.fit(xyz, val, secondary=val, correlation=rho)
    if rho == 1.5:
        assert "1.5" in str(e.value)


def test_classes_checked_only_with_a_trend():
    xyz, val = samples()
    s = o.SGS(variogram(), o.Search(60.0), classes=0)
    s.fit(xyz, val)
    with pytest.raises(InvalidInput, match=r"^transform error: .*classes must be in 1..=65535$"):
        s.fit(xyz, val, trend=val)


def test_fit_length_unit_against_variogram():
    xyz, val = samples()
    s = o.SGS(variogram(length_unit="m"), o.Search(60.0))
    with pytest.raises(InvalidInput, match=r"^the variogram and search lengths are in m and samples in ft; convert one with to_length_unit\('m'\)$"):
        s.fit(o.PointSet(xyz, length_unit="ft"), val)


def test_failed_fit_changes_nothing():
    """A fit that fails keeps the samples, correlation, unit, length unit and CRS of the last good fit."""
    xyz, val = samples()
    s = o.SGS(variogram(), o.Search(60.0))
    s.fit(o.PointSet(xyz, crs="EPSG:32633", length_unit="m"), val, secondary=val, correlation=0.25)
    targets = np.array([[50.0, 50.0, 0.0], [10.0, 90.0, 0.0]])
    before = s.passes(targets)
    bad = o.PointSet(xyz, crs="EPSG:4326", length_unit="ft")
    with pytest.raises(InvalidInput):
        s.fit(bad, np.full(val.size, np.nan))
    assert s.correlation == 0.25
    np.testing.assert_array_equal(s.passes(targets), before)
    # The CRS and length unit are still those of the good fit: the targets of the failed one are refused.
    with pytest.raises(InvalidInput, match="CRS"):
        s.simulate(o.PointSet(targets, crs="EPSG:4326"), n=1, secondary=[0.0, 0.0])
    with pytest.raises(InvalidInput, match="samples are in m and targets in ft"):
        s.simulate(o.PointSet(targets, length_unit="ft"), n=1, secondary=[0.0, 0.0])
    s.simulate(o.PointSet(targets, crs="EPSG:32633", length_unit="m"), n=1, secondary=[0.0, 0.0])


# ---- passes ----


def test_passes_first_second_and_none():
    xyz = np.array([[0.0, 0, 0], [1.0, 0, 0], [2.0, 0, 0], [100.0, 0, 0]])
    s = o.SGS(variogram(), [o.Search(5.0, min_samples=3), o.Search(20.0, min_samples=1)])
    s.fit(xyz, [0.1, 0.2, 0.3, 0.4])
    got = s.passes(np.array([[1.0, 1.0, 0.0], [95.0, 0.0, 0.0], [50.0, 0.0, 0.0]]))
    assert got.dtype == np.float64
    assert got[:2].tolist() == [1.0, 2.0] and math.isnan(got[2])


def test_passes_errors():
    s = o.SGS(variogram(), o.Search(60.0))
    with pytest.raises(InvalidInput, match="^simulator is not fitted; call fit first$"):
        s.passes(np.zeros((1, 3)))
    xyz, val = samples()
    s.fit(xyz, val, domains=["a"] * 15 + ["b"] * 15)
    with pytest.raises(InvalidInput, match="^fitted with domains; passes needs domains too$"):
        s.passes(np.zeros((1, 3)))
    with pytest.raises(InvalidInput, match="^give one of domains or domain_column$"):
        s.passes(np.zeros((1, 3)), domains="a", domain_column="d")
    assert s.passes(np.array([[50.0, 50.0, 0.0]]), domains="b").tolist() == [1.0]


# ---- persistence ----


def test_state_round_trip_through_json_and_parquet(tmp_path):
    xyz, val = samples()
    s = o.SGS(variogram(length_unit="m"), [o.Search(20.0, min_samples=3), o.Search(1e9)], classes=4)
    unfitted = s._state()
    assert unfitted[1] is None and '"fitted":false' in unfitted[0]
    assert o.SGS._from_state(*unfitted)._state() == unfitted
    s.fit(o.PointSet(xyz, crs="EPSG:32633", length_unit="m"), val, weights=np.linspace(1, 2, val.size),
          holes=np.arange(val.size) // 3, trend=val, domains=[1, "b"] * 15, secondary=val[::-1])
    state = s._state()
    names = [name for name, _ in state[1]]
    assert names == ["x", "y", "z", "value", "weight", "hole", "trend", "domain", "secondary"]
    back = o.SGS._from_state(*state)
    assert back._state() == state and back.correlation == s.correlation
    s.to_parquet(str(tmp_path / "sgs.parquet"))
    assert o.SGS.from_parquet(str(tmp_path / "sgs.parquet"))._state() == state
    targets = np.array([[10.0, 10.0, 0.0], [60.0, 40.0, 0.0]])
    np.testing.assert_array_equal(back.passes(targets, domains="b"), s.passes(targets, domains="b"))
    # A restored simulator draws the same realizations.
    kw = dict(n=2, seed=3, keep=True, domains="b", trend=[0.5, -0.2], secondary=[0.1, 0.3])
    np.testing.assert_array_equal(realizations(back.simulate(targets, **kw)),
                                  realizations(s.simulate(o.PointSet(targets, length_unit="m"), **kw)))


def test_state_search_form_and_refusals():
    xyz, val = samples()
    meta, cols = o.SGS(variogram(), o.Search(60.0)).fit(xyz, val, secondary=val)._state()

    def edited(**members):
        d = json.loads(meta)
        d.update(members)
        return json.dumps(d)

    one_search = json.loads(meta)["search"][0]
    assert o.SGS._from_state(edited(search=one_search), cols)._state() == (meta, cols)
    for text, message in [
        (edited(search=[1, one_search]), "^data did not match any variant of untagged enum Form$"),
        (edited(domains=[None]), "^domain labels must be strings, finite numbers or booleans"),
        (edited(correlation=2.0), r"^invalid parameters: correlation 2 outside \[-1, 1\]$"),
        (edited(correlation=None), "needs its correlation"),
    ]:
        with pytest.raises(InvalidInput, match=message):
            o.SGS._from_state(text, cols)
    bad = [(n, [None] + v[1:]) if n == "value" else (n, v) for n, v in cols]
    with pytest.raises(InvalidInput, match="null in column value"):
        o.SGS._from_state(meta, bad)
    # Without columns the fit members are kept as read, and the simulator is not fitted.
    unfitted = json.loads(o.SGS(variogram(), o.Search(60.0))._state()[0])
    back = o.SGS._from_state(json.dumps({**unfitted, "fitted": True, "correlation": 0.5, "domains": ["a"]}), None)
    assert back._state()[1] is None and back.correlation == 0.5
    with pytest.raises(InvalidInput, match="^simulator is not fitted"):
        back.simulate([[0.0, 0.0, 0.0]], n=1)


# ---- simulate ----


def grid(nx=12, ny=10):
    return o.BlockModel((0, 0, -0.5), (100 / nx, 100 / ny, 1), (nx, ny, 1))


def realizations(summary):
    return np.asarray(summary.realizations)


def test_path_choice_and_refusals():
    s = fitted()
    bm = grid()
    shared = realizations(s.simulate(bm, n=3, seed=2, keep=True))
    np.testing.assert_array_equal(realizations(s.simulate(bm, n=3, seed=2, keep=True, path="shared")), shared)
    random = realizations(s.simulate(bm, n=3, seed=2, keep=True, path="random"))
    assert random.shape == shared.shape and not np.array_equal(random, shared)
    points = o.PointSet(np.asarray(bm.coords))
    np.testing.assert_array_equal(realizations(s.simulate(points, n=3, seed=2, keep=True)), random)
    sub = o.BlockModel.subblocked((0, 0, -0.5), (50, 50, 1), (2, 1, 1), np.array([0, 1], dtype=np.uint64),
                                  np.array([[0, 0, 0, 1, 1, 1], [0, 0, 0, 0.5, 1, 1]]))
    np.testing.assert_array_equal(
        realizations(s.simulate(sub, n=2, seed=2, keep=True)),
        realizations(s.simulate(np.asarray(sub.coords), n=2, seed=2, keep=True)))
    field = o.LocalAnisotropy(np.zeros((1, 3)), [[30.0, 0.0, 0.0]], [[0.5, 0.5]])
    octant = o.SGS(variogram(), o.Search(60.0, octant=True)).fit(*samples())
    for call, blocker in [
        (lambda: s.simulate(points, path="shared"), "targets that are not a regular or masked BlockModel"),
        (lambda: s.simulate(bm, path="shared", anisotropy=field), "local anisotropy"),
        (lambda: octant.simulate(bm, path="shared"), "octant or sector searches"),
    ]:
        with pytest.raises(InvalidInput, match=f"^path='shared' does not support {blocker}; use path='random'$"):
            call()
    assert s.simulate(bm, n=2, anisotropy=field).n == 2
    with pytest.raises(InvalidInput, match="^path must be 'shared' or 'random', got Shared$"):
        s.simulate(bm, path="Shared")
    with pytest.raises(InvalidInput, match="^simulator is not fitted; call fit first$"):
        o.SGS(variogram(), o.Search(1.0)).simulate(bm)


def test_batch_never_changes_the_summary():
    s = fitted()
    bm = grid()
    kw = dict(n=10, seed=5, keep=True, quantiles=[0.1, 0.9], cutoffs=[0.0])
    whole = s.simulate(bm, **kw)
    for batch in (0, 3):
        other = s.simulate(bm, batch=batch, **kw)
        for name in ("mean", "variance", "quantile_values", "probability_above", "realizations"):
            np.testing.assert_array_equal(np.asarray(getattr(other, name)), np.asarray(getattr(whole, name)))


def test_memory_budget_refusal_and_probe_errors(monkeypatch):
    import orvanta._memory

    s = fitted()
    bm = grid(10, 10)  # 100 nodes need 3600 bytes: a budget of 7 x (5141 // 10) = 3598 is short, 3605 is not
    monkeypatch.setattr(orvanta._memory, "available", lambda: 5141)
    # Figures as fine as it takes to show the need above the budget.
    message = (r"^invalid parameters: this run needs about 0\.004 MB for 100 nodes with one realization in flight, "
               r"above the 0\.003 MB budget; drop quantiles and tolerances, keep fewer realizations or simulate "
               r"fewer nodes$")
    for kw in ({}, {"batch": 5}):
        with pytest.raises(InvalidInput, match=message):
            s.simulate(bm, n=4, **kw)
    assert s.simulate(bm, n=4, path="random").n == 4  # the random path has no plan
    monkeypatch.setattr(orvanta._memory, "available", lambda: 5150)
    assert s.simulate(bm, n=4).n == 4
    # Keeping every one of a huge n is counted by the plan, not listed first.
    with pytest.raises(InvalidInput, match=r"^invalid parameters: this run needs about 800000\.0 GB for 100 nodes"):
        s.simulate(bm, n=10**12, keep=True)
    monkeypatch.setattr(orvanta._memory, "available", lambda: "lots")
    with pytest.raises(TypeError):
        s.simulate(bm, n=4)


def test_need_one_realization_after_the_argument_checks():
    s = fitted()
    with pytest.raises(InvalidInput, match="^keep must be a bool or realization indices$"):
        s.simulate(grid(), n=0, keep="all")
    for path in ("shared", "random"):
        with pytest.raises(InvalidInput, match="^invalid parameters: need at least one realization$"):
            s.simulate(grid(), n=0, path=path)


def test_secondary_rows_and_simulated_domains():
    xyz, val = samples()
    rng = np.random.default_rng(9)
    s = o.SGS(variogram(), o.Search(60.0)).fit(xyz, val, secondary=val + 0.5 * rng.normal(size=val.size))
    bm = grid()
    m = len(np.asarray(bm.coords))
    row = rng.normal(size=m)
    rows = np.vstack([row, rng.normal(size=m), row])
    for path in ("shared", "random"):
        one = realizations(s.simulate(bm, n=3, keep=True, secondary=row, path=path))
        each = realizations(s.simulate(bm, n=3, keep=True, secondary=rows, path=path))
        np.testing.assert_array_equal(each[[0, 2]], one[[0, 2]])
        assert not np.array_equal(each[1], one[1])
    d = o.SGS(variogram(), o.Search(60.0)).fit(xyz, val, domains=(xyz[:, 0] > 50).astype(int))
    labels = (np.asarray(bm.coords)[:, 0] > 50).astype(int)
    two = np.vstack([labels, 1 - labels])
    with pytest.raises(InvalidInput, match="does not support simulated domains"):
        d.simulate(bm, n=2, domains=two, path="shared")
    assert d.simulate(bm, n=2, domains=two).n == 2
    with pytest.raises(InvalidInput, match="^domains: expected 3 realizations of domains, got 2$"):
        d.simulate(bm, n=3, domains=two)


def test_fit_during_simulate_is_refused():
    s = fitted()
    big = o.BlockModel((0, 0, 0), (1, 1, 1), (60, 60, 4))
    xyz, val = samples()
    done = threading.Event()
    errors = []

    def run():
        try:
            s.simulate(big, n=40, path="random")
        finally:
            done.set()

    worker = threading.Thread(target=run)
    worker.start()
    while not done.is_set():
        try:
            s.fit(xyz, val)
        except RuntimeError as e:
            errors.append(str(e))
            break
    worker.join()
    assert errors == ["Already borrowed"]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_summaries_do_not_depend_on_the_number_of_threads():
    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta as o
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        rng = np.random.default_rng(0)
        xyz = rng.uniform(0, 100, (30, 3)); xyz[:, 2] = 0
        s = o.SGS(o.Variogram([o.Structure("spherical", 1.0, 40.0)]), o.Search(60.0, max_samples=12))
        s.fit(xyz, rng.normal(size=30))
        bm = o.BlockModel((0, 0, -0.5), (5, 5, 1), (20, 20, 1))
        h = hashlib.sha256()
        for path in ("shared", "random"):
            r = s.simulate(bm, n=12, seed=4, path=path, batch=5, quantiles=[0.5], keep=[3, 1])
            for a in (r.mean, r.variance, r.quantile_values, r.realizations):
                h.update(np.ascontiguousarray(a, dtype=np.float64).tobytes())
        print(h.hexdigest())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64


@pytest.mark.parametrize("path", ["shared", "random"])
def test_summary_rows_average_the_node_realizations(path):
    s = fitted()
    bm = grid(12, 10)
    centres = np.asarray(bm.coords)
    nodes = realizations(s.simulate(bm, n=3, seed=8, keep=True, path=path))
    labels = np.where(centres[:, 0] < 50, "west", "east")
    by_group = s.simulate(bm, n=3, seed=8, keep=True, path=path, groups=labels)
    assert by_group.groups == ["east", "west"]
    expected = np.column_stack([nodes[:, labels == g].mean(axis=1) for g in ("east", "west")])
    np.testing.assert_allclose(realizations(by_group), expected, rtol=1e-12)
    coarse = o.BlockModel((0, 0, -0.5), (50, 100, 1), (2, 1, 1))
    by_block = s.simulate(bm, n=3, seed=8, keep=True, path=path, blocks=coarse)
    np.testing.assert_allclose(realizations(by_block), expected[:, ::-1], rtol=1e-12)
    # Every node is above the lowest cutoff: 2 t/m3 over the 100 x 100 x 1 m model, metal from each mean.
    for rows in ({}, {"groups": labels}):
        gt = s.simulate(bm, n=3, seed=8, path=path, grade_tonnage_cutoffs=[-1e9], density=2.0, **rows)
        curve = pa.table(gt.grade_tonnage(probabilities=[0.5])).to_pandas()
        assert curve["tonnage"].tolist() == pytest.approx([20000.0], rel=1e-12)
        assert curve["metal"][0] == pytest.approx(20000.0 * np.median(nodes.mean(axis=1)), rel=1e-9)
    with pytest.raises(InvalidInput, match="^give one of window or groups$"):
        s.simulate(bm, path=path, window=(20, 20), groups=labels)
