"""SNESIM: training images and options, hard data, soft probabilities, domains, runs and persisted state."""

import json
import math
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import orvanta as o
from orvanta.errors import InvalidInput


def image(values, nx, ny, name="f"):
    return o.BlockModel((0, 0, 0), (1, 1, 1), (nx, ny, 1)).with_column(name, np.asarray(values, float).ravel())


def stripes(nx=24, ny=24):
    """Vertical stripes two cells wide: codes 0 and 1 in equal shares."""
    codes = np.zeros((ny, nx))
    codes[:, (np.arange(nx) // 2) % 2 == 1] = 1
    return image(codes, nx, ny)


def grid(nx=12, ny=12):
    return o.BlockModel((0, 0, 0), (1, 1, 1), (nx, ny, 1))


def quick(ti, column="f", **kw):
    return o.SNESIM(ti, column, **{"template_size": 8, "n_levels": 1, **kw})


def message(excinfo):
    return str(excinfo.value)


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize(
    "make, text",
    [
        (lambda ti: o.SNESIM({"a": (ti, "f")}, "f"), "give column with one training image; a dict names each image's column"),
        (lambda ti: o.SNESIM({}, ""), "give column with one training image; a dict names each image's column"),
        (lambda ti: o.SNESIM({}), "ti is an empty dict; give at least one training image"),
        (lambda ti: o.SNESIM({None: (ti, "f")}), "argument 'ti': labels must be strings, finite numbers or booleans, not None"),
        (lambda ti: o.SNESIM({math.nan: (ti, "f")}), "argument 'ti': labels must be strings, finite numbers or booleans, not nan"),
        (lambda ti: o.SNESIM({"a": [ti, "f"]}), "ti[a] must be a (BlockModel, column) pair"),
        (lambda ti: o.SNESIM({"a": (ti, "f", 1)}), "ti[a] must be a (BlockModel, column) pair"),
        (lambda ti: o.SNESIM({"a": (ti, 3)}), "ti[a] must be a (BlockModel, column) pair"),
        (lambda ti: o.SNESIM(ti), "give the column of ti holding the codes"),
        (lambda ti: o.SNESIM([ti]), "ti must be a BlockModel or a dict {domain: (BlockModel, column)}"),
        (lambda ti: o.SNESIM(ti, "f", angle_step=0.0, template_size=0),
         "invalid parameters: angle_step is 0; it must be a finite number of degrees above 0"),
        (lambda ti: o.SNESIM(ti, "f", angle_step=math.nan), "invalid parameters: angle_step is NaN; it must be"),
        (lambda ti: o.SNESIM(ti, "f", template_size=0), "invalid parameters: template_size must be at least 1"),
        (lambda ti: o.SNESIM(ti, "f", n_levels=17), "invalid parameters: n_levels is 17; at most 16"),
        (lambda ti: o.SNESIM(ti, "f", servo=1.0), "invalid parameters: servo is 1; it must be in [0, 1)"),
        (lambda ti: o.SNESIM(ti, "f", target_proportions=[0.5, 0.49]),
         "invalid parameters: target proportions sum to 0.99; they must sum to 1"),
        (lambda ti: o.SNESIM(ti.with_column("g", np.full(ti.count[0] * ti.count[1], 2.5)), "g", categorical=True),
         "invalid parameters: training image column g holds 2.5; categorical codes are integers 0 to 254"),
        (lambda ti: o.SNESIM({"a": (ti, "f"), "b": (ti.with_column("v", np.linspace(0, 1, 576)), "v")}),
         "invalid parameters: training images 0 and 1 differ in kind; give all categorical or all continuous images"),
    ],
)
def test_construction_refusals(make, text):
    with pytest.raises(InvalidInput) as e:
        make(stripes())
    assert message(e).startswith(text)


def test_argument_types_fail_in_the_binding_layer():
    with pytest.raises(TypeError, match="template_size"):
        o.SNESIM(stripes(), "f", template_size="big")
    with pytest.raises(OverflowError, match="min_replicates"):
        o.SNESIM(stripes(), "f", min_replicates=2**32)


def test_kinds_of_training_image():
    ti = stripes()
    codes = o.SNESIM(ti, "f", target_proportions=[0.5, 0.499999])
    assert codes.categorical and codes.n_classes == 0
    assert repr(codes) == "SNESIM(template_size=40, n_levels=3, categorical=true, fitted=false)"
    # A column that is not all codes falls back to values, cut into classes at its quartiles.
    v = np.random.default_rng(1).normal(size=576)
    values = quick(ti.with_column("v", v), "v")
    assert not values.categorical
    state = json.loads(values._state()[0])
    np.testing.assert_allclose(state["cutoffs"], np.quantile(v.astype(np.float32), [0.25, 0.5, 0.75]), rtol=0,
                               atol=0.02)
    s = values.simulate(grid(6, 6), n=3)
    assert s.mean.shape == (36,) and np.all((s.mean >= v.min() - 1e-6) & (s.mean <= v.max() + 1e-6))
    with pytest.raises(InvalidInput, match="^soft probabilities need a categorical training image$"):
        values.simulate(grid(6, 6), soft=np.full((36, 4), 0.25))


# ---------------------------------------------------------------- fit

def test_fit_checks_codes_and_keeps_the_object_on_failure():
    ti = image(np.arange(36) % 3, 6, 6)
    s = quick(ti)
    for bad, shown in ((3.0, "3"), (1.5, "1.5"), (-1.0, "-1")):
        with pytest.raises(InvalidInput) as e:
            s.fit([[0.5, 0.5, 0.5]], [bad])
        assert message(e) == f"category {shown} is not in the training image, whose codes are 0 to 2"
    assert "fitted=false" in repr(s)
    with pytest.raises(InvalidInput, match="values must be finite"):
        s.fit([[0.5, 0.5, 0.5]], [math.nan])
    with pytest.raises(InvalidInput, match="values: expected 2 values, got 1"):
        s.fit([[0.5, 0.5], [1.5, 0.5]], [1.0])
    assert s.fit(o.PointSet([[0.5, 0.5]]).with_column("c", [2.0]), "c") is s and "fitted=true" in repr(s)


def test_hard_data_are_honoured_and_proportions_follow_the_image():
    ti = stripes(30, 30)
    s = quick(ti, template_size=12, n_levels=2)
    cells = np.array([[3.5, 4.5, 0.5], [9.5, 0.5, 0.5], [0.5, 11.5, 0.5]])
    s.fit(cells, [1.0, 0.0, 1.0])
    r = s.simulate(grid(), n=6, seed=5, keep=True)
    rows = [4 * 12 + 3, 0 * 12 + 9, 11 * 12 + 0]
    assert np.all(r.realizations[:, rows] == [1, 0, 1])
    np.testing.assert_array_equal(r.probabilities[rows], [[0, 1], [1, 0], [0, 1]])
    unconditional = quick(ti, template_size=12, n_levels=2).simulate(grid(20, 20), n=8, seed=2)
    assert abs(unconditional.probabilities[:, 1].mean() - 0.5) < 0.05
    values = quick(ti.with_column("v", np.random.default_rng(2).normal(size=900)), "v")
    kept = values.fit(cells[:2], [0.123456789, -0.5]).simulate(grid(), n=3, seed=4, keep=True).realizations
    assert np.all(kept[:, rows[:2]] == [0.123456789, -0.5])


# ---------------------------------------------------------------- simulate arguments

@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"soft": "f"}, "soft must be a 2-D numeric array"),
        ({"soft": ["p0", "p1", "p2"]}, "soft names 3 columns; give 2, one per category in code order"),
        ({"soft": np.full((144, 3), 0.3)}, "soft must have shape (144, 2): one row per target, one column per category"),
        ({"soft": np.full((143, 2), 0.5)}, "soft must have shape (144, 2): one row per target, one column per category"),
        ({"soft": np.vstack([np.full((5, 2), 0.5), [[0.2, math.nan]], np.full((138, 2), 0.5)])},
         "soft row 5 has some probabilities missing; give all or none"),
        ({"domains": "a"}, "domains pick a training image per domain; give ti as a dict {domain: (model, column)}"),
        ({"domains": "a", "domain_column": "d"}, "give one of domains or domain_column"),
        ({"n": 0}, "invalid parameters: need at least one realization"),
    ],
)
def test_simulate_refusals(kwargs, text):
    s = quick(stripes())
    targets = grid().with_column("p0", np.full(144, 0.5)).with_column("p1", np.full(144, 0.5))
    with pytest.raises(InvalidInput) as e:
        s.simulate(targets, **kwargs)
    assert message(e) == text


def test_targets_must_be_a_regular_or_masked_block_model():
    s = quick(stripes())
    sub = o.BlockModel.subblocked((0, 0, 0), (10, 10, 10), (2, 1, 1), np.array([0, 1], dtype=np.uint64),
                                  np.array([[0, 0, 0, 1, 1, 1]] * 2), subgrid=(2, 1, 1))
    for targets in (sub, o.PointSet([[0.5, 0.5]]), np.zeros((3, 3))):
        with pytest.raises(InvalidInput, match=r"^SNESIM simulates on a regular or masked BlockModel$"):
            s.simulate(targets)
    masked = grid().filter(np.arange(144) % 2 == 0)
    assert s.simulate(masked, n=2).probabilities.shape == (72, 2)


def test_soft_probabilities_as_columns_or_rows():
    s = quick(stripes())
    p = np.tile([0.9, 0.1], (144, 1))
    p[7] = math.nan  # no information at that target
    targets = grid().with_column("p0", p[:, 0]).with_column("p1", p[:, 1])
    by_rows = s.simulate(targets, n=4, seed=3, soft=p)
    for names in (["p0", "p1"], ("p0", "p1"), np.array(["p0", "p1"])):
        by_names = s.simulate(targets, n=4, seed=3, soft=names)
        np.testing.assert_array_equal(by_rows.probabilities, by_names.probabilities)
    plain = s.simulate(targets, n=4, seed=3)
    assert by_rows.probabilities[:, 0].mean() > plain.probabilities[:, 0].mean()


def zoned():
    zeros, ones = image(np.zeros(64), 8, 8), image(np.ones(64), 8, 8)
    return quick({1: (zeros, "f"), "1": (ones, "f")}, None)


def test_domains_pick_the_image_of_each_target():
    s = zoned()
    # The integer 1 and the float 1.0 are one domain; the text "1" is another.
    r = s.simulate(grid(), n=2, domains=[1.0] * 72 + ["1"] * 72)
    np.testing.assert_array_equal(r.most_likely, np.where(np.arange(144) < 72, 0, 1))
    assert s.simulate(grid(), n=1, domains="1").most_likely.tolist() == [1] * 144
    with pytest.raises(InvalidInput) as e:
        s.simulate(grid(), domains=["x"] * 144)
    assert message(e) == 'domain "x" has no training image; ti has 1, "1"'
    with pytest.raises(InvalidInput, match="^SNESIM has a training image per domain; give domains or domain_column$"):
        s.simulate(grid())
    by_column = s.simulate(grid().with_column("d", np.ones(144)), n=1, domain_column="d")
    assert by_column.most_likely.tolist() == [0] * 144


def test_local_anisotropy_makes_template_classes():
    s = quick(stripes())
    xy = np.array([[0.0, 0.0], [12.0, 12.0]])
    field = o.LocalAnisotropy(xy, [[0, 0, 0], [45, 0, 0]], [[1, 1], [1, 1]])
    s.simulate(grid(), n=1)
    assert s.n_classes == 1
    s.simulate(grid(), n=1, anisotropy=field)
    assert s.n_classes == 2


def test_a_fit_during_a_simulate_meets_the_borrow():
    s = quick(stripes(40, 40), template_size=30, n_levels=3)
    seen = []

    def run():
        try:
            s.simulate(grid(120, 120), n=200)
        except RuntimeError as e:  # the fit came first
            seen.append(str(e))

    t = threading.Thread(target=run)
    t.start()
    time.sleep(0.05)
    while t.is_alive():
        try:
            s.fit([[0.5, 0.5]], [1.0])
        except RuntimeError as e:
            seen.append(str(e))
            break
    t.join()
    assert seen == ["Already borrowed"]


# ---------------------------------------------------------------- persisted state

def test_state_members_by_kind_of_image():
    ti = stripes(6, 6)
    codes = json.loads(quick(ti)._state()[0])
    assert codes["ti_dims"] == [6, 6, 1] and len(codes["ti_codes"]) == 36
    assert "ti_values" not in codes and "zone_images" not in codes and "cutoffs" not in codes
    assert codes["target_proportions"] is None and codes["fitted"] is False
    v = np.linspace(0, 1, 36)
    v[3] = math.nan
    values = json.loads(quick(ti.with_column("v", v), "v")._state()[0])
    assert values["ti_codes"] == [] and values["ti_values"][3] is None and len(values["cutoffs"]) == 3
    # 32-bit cells in their own shortest digits.
    assert values["ti_values"][1] == float(str(np.float32(v[1])))
    zones = json.loads(zoned()._state()[0])
    assert "ti_dims" not in zones and [z["zone"] for z in zones["zone_images"]] == [1, "1"]
    assert all("values" not in z for z in zones["zone_images"])


@pytest.mark.parametrize("build", ["codes", "values", "zones"])
def test_restored_simulators_draw_the_same_realizations(build, tmp_path):
    if build == "codes":
        s = quick(stripes(), servo=0.3).fit([[2.5, 2.5]], [1.0])
    elif build == "values":
        s = quick(stripes().with_column("v", np.random.default_rng(2).normal(size=576)), "v").fit([[2.5, 2.5]], [9.0])
    else:
        s = zoned().fit([[2.5, 2.5]], [1.0])
    kw = {"domains": 1} if build == "zones" else {}
    first = s.simulate(grid(), n=3, seed=4, keep=True, **kw)
    s.to_parquet(str(tmp_path / "s.parquet"))
    for again in (o.SNESIM._from_state(*s._state()), o.SNESIM.from_parquet(str(tmp_path / "s.parquet"))):
        assert repr(again) == repr(s) and again.n_classes == 0
        assert again._state()[0] == s._state()[0]
        np.testing.assert_array_equal(again.simulate(grid(), n=3, seed=4, keep=True, **kw).realizations,
                                      first.realizations)


def test_damaged_states_are_refused():
    s = quick(stripes(6, 6)).fit([[0.5, 0.5], [1.5, 0.5]], [1.0, 0.0])
    meta, cols = s._state()
    state = json.loads(meta)

    def restore(change=None, columns=cols):
        d = dict(state)
        if change:
            change(d)
        return o.SNESIM._from_state(json.dumps(d), columns)

    cases = [
        (lambda d: d.pop("servo"), "missing field `servo`"),
        (lambda d: d.update(min_replicates=2**32), "4294967296"),
        (lambda d: d.update(ti_values=["NaN"] * 36), "expected f32"),
        (lambda d: d.update(ti_codes=d["ti_codes"][:-1]), "expected 36 rows, found 35"),
        (lambda d: (d.pop("ti_codes"), d.update(zone_images=None)), "invalid type: null, expected a sequence"),
        (lambda d: d.pop("ti_codes"), "invalid parameters: give at least one training image"),
        (lambda d: d.update(template_size=0), "invalid parameters: template_size must be at least 1"),
    ]
    for change, text in cases:
        with pytest.raises(InvalidInput) as e:
            restore(change)
        assert text in message(e)
    with pytest.raises(InvalidInput, match="^expected a JSON object$"):
        o.SNESIM._from_state(json.dumps([1]), None)
    value = dict(cols)
    for bad, text in (([1.0, None], "null in column value"),
                      ([1.0, 7.0], "category 7 is not in the training image, whose codes are 0 to 1")):
        with pytest.raises(InvalidInput) as e:
            restore(columns=[(k, bad if k == "value" else v) for k, v in value.items()])
        assert message(e) == text
    with pytest.raises(InvalidInput, match="^missing column value$"):
        restore(columns=[(k, v) for k, v in value.items() if k != "value"])
    zones = json.loads(zoned()._state()[0])
    for label, text in ((1.0, "zone 1 appears twice"), ([1], "zone [1] is not a string, finite number or boolean"),
                        (None, "zone null is not a string, finite number or boolean")):
        zones["zone_images"][1]["zone"] = label
        with pytest.raises(InvalidInput) as e:
            o.SNESIM._from_state(json.dumps(zones), None)
        assert message(e) == text
    # Without angle_step the default stands.
    assert json.loads(restore(lambda d: d.pop("angle_step"))._state()[0])["angle_step"] == 10.0


# ---------------------------------------------------------------- threads

@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_summaries_do_not_depend_on_the_number_of_workers():
    code = textwrap.dedent(
        """
        import os, sys, hashlib, numpy as np, orvanta as o
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        codes = (np.arange(900) // 2 % 3).astype(float)
        ti = o.BlockModel((0, 0, 0), (1, 1, 1), (30, 30, 1)).with_column("f", codes)
        targets = o.BlockModel((0, 0, 0), (1, 1, 1), (16, 16, 1))
        h = hashlib.sha256()
        s = o.SNESIM(ti, "f", template_size=10, n_levels=2).fit([[3.5, 3.5]], [2.0])
        r = s.simulate(targets, n=12, seed=9, keep=[0, 5])
        for a in (r.probabilities, r.most_likely, r.entropy, r.proportions, r.realizations):
            h.update(np.ascontiguousarray(a).tobytes())
        v = o.SNESIM(ti.with_column("v", np.sin(np.arange(900.0))), "v", template_size=10, n_levels=1)
        c = v.simulate(targets, n=6, seed=1)
        h.update(np.ascontiguousarray(c.mean).tobytes() + np.ascontiguousarray(c.variance).tobytes())
        print(h.hexdigest())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True, check=True).stdout
            for n in ("1", "all")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64
