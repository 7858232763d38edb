"""ImageQuilting: options, training and secondary images, hard data, soft probabilities, runs and state."""

import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orvanta as o
from orvanta.errors import InvalidInput


def image(values, nx, ny, **columns):
    m = o.BlockModel((0, 0, 0), (1, 1, 1), (nx, ny, 1)).with_column("f", np.asarray(values, float).ravel())
    for name, v in columns.items():
        m = m.with_column(name, np.asarray(v, float).ravel())
    return m


def stripes(nx=24, ny=24):
    codes = ((np.arange(nx) // 3) % 2)[None, :].repeat(ny, axis=0)
    return image(codes, nx, ny, v=np.sin(np.arange(nx * ny) / 7.0))


def grid(nx=12, ny=12):
    return o.BlockModel((0, 0, 0), (1, 1, 1), (nx, ny, 1))


def quick(ti=None, column="f", **kw):
    return o.ImageQuilting(stripes() if ti is None else ti, column, **{"patch_size": (6, 6, 1), **kw})


def message(excinfo):
    return str(excinfo.value)


# ---------------------------------------------------------------- construction

def test_patch_and_overlap_forms():
    assert "patch_size=[20, 20, 20]" in repr(quick(patch_size=20))
    assert "patch_size=[8, 8, 1]" in repr(quick(patch_size=np.array([8, 8, 1]), overlap=(4, 4, 3)))
    for bad in ((20, 20), -1, 2.5, "20", (1, 2, "x")):
        with pytest.raises(InvalidInput, match="^patch_size must be an int or three ints$"):
            quick(patch_size=bad)
    with pytest.raises(InvalidInput, match="^overlap must be an int or three ints$"):
        quick(overlap=[1, 1])


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"patch_size": (0, 20, 20)}, "patch_size is [0, 20, 20]; it must be at least 1 cell along every axis"),
        ({"patch_size": 8, "overlap": 5}, "overlap is [5, 5, 5], more than half of patch_size [8, 8, 8] along an axis"),
        ({"n_best": 0}, "n_best must be at least 1"),
        ({"data_weight": -1.0}, "data_weight is -1; it must be finite and at least 0"),
        ({"soft_weight": math.nan}, "soft_weight is NaN; it must be finite and at least 0"),
        ({"secondary_weight": math.inf}, "secondary_weight is inf; it must be finite and at least 0"),
    ],
)
def test_option_refusals(kwargs, text):
    with pytest.raises(InvalidInput) as e:
        quick(**kwargs)
    assert message(e) == "invalid parameters: " + text


def test_training_image_kinds_and_argument_types():
    codes = quick()
    assert codes.categorical
    values = quick(column="v")
    assert not values.categorical
    with pytest.raises(InvalidInput, match="categorical codes are integers 0 to 254"):
        quick(column="v", categorical=True)
    with pytest.raises(TypeError, match="ti"):
        o.ImageQuilting(o.PointSet([[0, 0]]), "f")
    with pytest.raises(TypeError, match="n_best"):
        quick(n_best=1.5)
    ti = o.BlockModel((0, 0, 0), (1, 1, 1), (100, 100, 1)).with_column("f", np.arange(10000.0) % 3)
    assert repr(o.ImageQuilting(ti, "f", patch_size=20)) == (
        "ImageQuilting(ti=[100, 100, 1], categorical=true, patch_size=[20, 20, 20], n_best=10, fitted=false)")


# ---------------------------------------------------------------- fit and simulate

def test_fit_checks_codes_and_drops_repeated_locations():
    s = quick(image(np.arange(144) % 3, 12, 12))
    for bad, shown in ((2.5, "2.5"), (7.0, "7")):
        with pytest.raises(InvalidInput) as e:
            s.fit([[0.5, 0.5]], [bad])
        assert message(e) == f"invalid parameters: hard datum {shown} is not a code of the training image (0 to 2)"
    assert "fitted=false" in repr(s)
    with pytest.warns(UserWarning):
        s.fit([[0.5, 0.5], [0.5, 0.5], [3.5, 0.5]], [1.0, 2.0, 0.0])
    assert json.loads(s._state()[0])["data"] == [[[0.5, 0.5, 0.0], [3.5, 0.5, 0.0]], [1.0, 0.0]]


def test_hard_data_are_honoured_and_proportions_follow_the_image():
    s = quick(patch_size=(6, 6, 1))
    # The last datum lies outside the targets and is ignored; two data in one block keep the first.
    s.fit([[2.5, 3.5], [7.5, 0.5], [7.6, 0.6], [50.0, 50.0]], [1.0, 0.0, 1.0, 1.0])
    r = s.simulate(grid(), n=6, seed=2, keep=True)
    rows = [3 * 12 + 2, 7]
    assert np.all(r.realizations[:, rows] == [1, 0])
    free = quick().simulate(grid(24, 24), n=8, seed=1)
    assert abs(free.probabilities[:, 1].mean() - 0.5) < 0.05
    values = quick(column="v").fit([[4.5, 4.5]], [0.123456789]).simulate(grid(), n=4, seed=1, keep=True)
    assert values.mean.shape == (144,) and np.all(np.abs(values.mean) <= 1.0 + 1e-6)
    # A continuous datum comes back as the very value given, not its 32-bit image.
    assert np.all(values.realizations[:, 4 * 12 + 4] == 0.123456789)


@pytest.mark.parametrize(
    "make, kwargs, text",
    [
        (lambda: quick(), {"soft": "f"}, "soft must be a 2-D numeric array"),
        (lambda: quick(column="v", secondary="f"), {"soft": np.full((144, 2), 0.5)},
         "soft probabilities need a categorical training image"),
        (lambda: quick(), {"secondary": np.zeros(144)},
         "give secondary both to ImageQuilting, as a column of the training image, and to simulate, at the targets, "
         "or to neither"),
        (lambda: quick(secondary="v"), {},
         "give secondary both to ImageQuilting, as a column of the training image, and to simulate, at the targets, "
         "or to neither"),
        (lambda: quick(secondary="v"), {"secondary": np.zeros(143)}, "secondary: expected 144 values, got 143"),
        (lambda: quick(), {"soft": np.full((144, 2), -1.0)},
         "invalid parameters: soft probabilities at node 0 are [-1.0, -1.0]; give 2, finite, at least 0 and not all 0"),
        (lambda: quick(), {"n": 0}, "invalid parameters: need at least one realization"),
    ],
)
def test_simulate_refusals(make, kwargs, text):
    with pytest.raises(InvalidInput) as e:
        make().simulate(grid(), **kwargs)
    assert message(e) == text


def test_targets_must_be_a_regular_or_masked_block_model():
    with pytest.raises(InvalidInput, match="^targets must be a BlockModel$"):
        quick().simulate(o.PointSet([[0, 0]]))
    sub = o.BlockModel.subblocked((0, 0, 0), (10, 10, 10), (2, 1, 1), np.array([0, 1], dtype=np.uint64),
                                  np.array([[0, 0, 0, 1, 1, 1]] * 2), subgrid=(2, 1, 1))
    with pytest.raises(InvalidInput, match="^targets must be a regular or masked BlockModel$"):
        quick().simulate(sub)


def test_soft_and_secondary_steer_the_realizations():
    s = quick()
    soft = np.tile([0.05, 0.95], (144, 1))
    soft[0] = math.nan
    plain = s.simulate(grid(), n=6, seed=3)
    steered = s.simulate(grid(), n=6, seed=3, soft=soft, keep=True)
    assert steered.probabilities[:, 1].mean() > plain.probabilities[:, 1].mean()
    targets = grid().with_column("p0", soft[:, 0]).with_column("p1", soft[:, 1])
    named = s.simulate(targets, n=6, seed=3, soft=["p0", "p1"], keep=True)
    np.testing.assert_array_equal(named.realizations, steered.realizations)
    with_secondary = quick(secondary="v")
    sec = np.sin(np.arange(144) / 7.0)
    sec[5] = math.nan  # unknown there
    r = with_secondary.simulate(targets.with_column("s", sec), n=3, secondary="s")
    assert r.probabilities.shape == (144, 2)


# ---------------------------------------------------------------- persisted state

def test_state_round_trips(tmp_path):
    s = quick(secondary="v", overlap=2).fit([[2.5, 3.5]], [1.0])
    meta, cols = s._state()
    state = json.loads(meta)
    assert state["fitted"] is True and state["patch_size"] == [6, 6, 1] and state["overlap"] == [2, 2, 2]
    assert state["secondary"] == "v" and [c[0] for c in cols] == ["ti", "secondary"]
    target = grid().with_column("s", np.cos(np.arange(144.0)))
    first = s.simulate(target, n=3, seed=1, secondary="s", keep=True)
    s.to_parquet(str(tmp_path / "q.parquet"))
    for again in (o.ImageQuilting._from_state(meta, cols), o.ImageQuilting.from_parquet(str(tmp_path / "q.parquet"))):
        assert repr(again) == repr(s) and again._state()[0] == meta
        np.testing.assert_array_equal(again.simulate(target, n=3, seed=1, secondary="s", keep=True).realizations,
                                      first.realizations)
    values = quick(column="v")
    again = o.ImageQuilting._from_state(*values._state())
    np.testing.assert_array_equal(again.simulate(grid(), n=2).mean, values.simulate(grid(), n=2).mean)


def test_restored_states_without_image_or_damaged():
    meta, cols = quick()._state()
    state = json.loads(meta)
    bare = o.ImageQuilting._from_state(json.dumps({**state, "fitted": False}), None)
    for call in (lambda: bare.simulate(grid()), lambda: bare.fit([[0.5, 0.5]], [1.0])):
        with pytest.raises(InvalidInput, match="^no training image$"):
            call()
    restored = o.ImageQuilting._from_state(json.dumps({k: v for k, v in state.items() if k not in ("secondary", "data")}),
                                           cols)
    assert "fitted=false" in repr(restored)
    cases = [
        ({**state, "data_weight": "NaN"}, cols, "expected f64"),
        ({**state, "data": [[[0, 0, 0]], [1], []]}, cols, "invalid length 3"),
        ({**state, "data": [[[0, 0, 0]]]}, cols, "invalid length 1"),
        ({**state, "data": [[[0, 0, 0], [1, 1, 1]], [1]]}, cols, "data: expected 2 values, got 1"),
        ({**state, "ti_dims": [24, 23, 1]}, cols, "expected 552 rows, found 576"),
        ({k: v for k, v in state.items() if k != "n_best"}, cols, "missing field `n_best`"),
        (state, [("x", cols[0][1])], "missing column ti"),
    ]
    for st, c, text in cases:
        with pytest.raises(InvalidInput) as e:
            o.ImageQuilting._from_state(json.dumps(st), c)
        assert text in message(e)


# ---------------------------------------------------------------- threads

@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_summaries_do_not_depend_on_the_number_of_workers():
    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta as o
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        codes = ((np.arange(40) // 3) % 3)[None, :].repeat(40, axis=0).ravel().astype(float)
        ti = o.BlockModel((0, 0, 0), (1, 1, 1), (40, 40, 1)).with_column("f", codes)
        ti = ti.with_column("v", np.sin(np.arange(1600.0) / 9))
        targets = o.BlockModel((0, 0, 0), (1, 1, 1), (30, 30, 1))
        h = hashlib.sha256()
        q = o.ImageQuilting(ti, "f", patch_size=(8, 8, 1)).fit([[3.5, 3.5]], [2.0])
        r = q.simulate(targets, n=10, seed=9, keep=[1, 4])
        for a in (r.probabilities, r.most_likely, r.entropy, r.proportions, r.realizations):
            h.update(np.ascontiguousarray(a).tobytes())
        c = o.ImageQuilting(ti, "v", patch_size=(8, 8, 1)).simulate(targets, n=6, seed=1)
        h.update(np.ascontiguousarray(c.mean).tobytes() + np.ascontiguousarray(c.variance).tobytes())
        print(h.hexdigest())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64
