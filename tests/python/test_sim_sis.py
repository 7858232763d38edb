"""SIS: construction, fit, simulate and the persisted state."""

import json
import math
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orvanta as o
from orvanta.errors import InvalidInput


def vario(rng=20.0):
    return o.Variogram([o.Structure("spherical", 1.0, rng)])


def search(**kw):
    return o.Search(60.0, max_samples=12, **kw)


def samples(n=40, k=3, seed=1):
    rng = np.random.default_rng(seed)
    xy = np.round(rng.uniform(0, 50, (n, 2)), 2)
    return xy, np.arange(n) % k


def fitted(k=3, **kw):
    xy, c = samples(k=k)
    return o.SIS([vario()] * k, search()).fit(xy, c, **kw)


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("variograms, text", [
    ("abc", "Can't extract `str` to `Vec`"),
    (vario(), "variograms"),
    ([vario(), 3.0], "variograms"),
])
def test_constructor_refuses_what_is_not_a_sequence_of_variograms(variograms, text):
    with pytest.raises(TypeError, match=text):
        o.SIS(variograms, search())


def test_constructor_refuses_calibrated_and_soft_searches_calibration_first():
    with pytest.raises(TypeError, match="search"):
        o.SIS([vario()], [search()])
    with pytest.raises(InvalidInput, match=r"^SIS does not take target_slope or target_efficiency"):
        o.SIS([vario()], search(target_slope=0.9, soft={("a", "b"): 10}))
    with pytest.raises(InvalidInput, match=r"^SIS does not take domains; Search.soft works with SGS"):
        o.SIS([vario()], search(soft={("a", "b"): 10}))


def test_no_variograms_refuse_every_sample_and_the_run():
    s = o.SIS([], search())
    with pytest.raises(InvalidInput, match="^every category needs a variogram$"):
        s.fit([[0.0, 0.0]], [0])
    s.fit(np.zeros((0, 2)), [])
    with pytest.raises(InvalidInput, match="^invalid parameters: need at least one category$"):
        s.simulate([[1.0, 1.0]], n=2)


# ---------------------------------------------------------------- fit

@pytest.mark.parametrize("coords, cats, kw, text", [
    ([[0, 0], [1, 1]], [0, -1], {}, "categories must be non-negative integers"),
    ([[0, 0]], 1, {}, "categories must be non-negative integers"),
    ([[0, 0], [1, 1]], [0, 3], {}, "every category needs a variogram"),
    ([[0, 0], [1, 1], [2, 2]], [0, 1], {}, "categories: expected 3 values, got 2"),
    ([[0, 0], [1, 1]], [0, 1], {"proportions": np.ones((3, 3))}, "proportions: expected 2 values, got 3"),
    ([[0, 0], [1, 1]], [0, 1], {"proportions": np.ones((2, 2))}, r"proportions must have shape \(n, 3\)"),
    ([[0, 0], [1, 1]], [0, 1], {"proportions": [[1, 1, 1], [1, np.nan, 1]]},
     "proportions must be finite and non-negative"),
    ([[0, 0], [1, 1]], [0, 1], {"proportions": [[1, 1, 1], [1, -1, 1]]},
     "proportions must be finite and non-negative"),
    ([[0, 0], [1, 1]], [0, 1], {"proportions": [[1, 1, 1], [0, 0, 0]]}, "proportions must not all be zero"),
])
def test_fit_refusals_leave_the_simulator_as_it_was(coords, cats, kw, text):
    s = fitted()
    before = s._state()
    with pytest.raises(InvalidInput, match=f"^{text}$"):
        s.fit(np.asarray(coords, dtype=float), cats, **kw)
    assert s._state() == before


def test_fit_takes_float_codes_and_drops_duplicates_before_checking_codes():
    s = o.SIS([vario()] * 3, search())
    s.fit([[0.0, 0.0], [5.0, 5.0]], np.array([1.0, 2.0]))
    assert json.loads(s._state()[0])["fitted"]
    # The sample of code 3 shares the first sample's location, so it is dropped unchecked.
    with pytest.warns(UserWarning):
        s.fit([[0.0, 0.0], [5.0, 5.0], [0.0, 0.0]], [1, 2, 3], holes=["a", "b", "c"])
    cols = dict(s._state()[1])
    assert cols["category"] == [1.0, 2.0]
    assert cols["hole"] == [0.0, 1.0]


def test_fit_reads_column_names_of_a_container():
    xy, c = samples()
    pts = o.PointSet(np.column_stack([xy, np.zeros(len(xy))]), {"facies": c.astype(float), "dh": np.arange(40) // 4})
    s = o.SIS([vario()] * 3, search()).fit(pts, "facies", holes="dh")
    cols = dict(s._state()[1])
    assert cols["category"] == [float(v) for v in c]
    assert cols["hole"] == [float(v) for v in np.arange(40) // 4]


# ---------------------------------------------------------------- simulate

def test_simulate_refusals():
    s = o.SIS([vario()] * 3, search())
    with pytest.raises(InvalidInput, match="^simulator is not fitted; call fit first$"):
        s.simulate([[1.0, 1.0]])
    with pytest.raises(TypeError, match="blocks"):
        fitted().simulate([[1.0, 1.0]], blocks=[1, 2])
    with pytest.raises(InvalidInput, match="^give local proportions at both fit and simulate, or at neither$"):
        fitted().simulate([[1.0, 1.0]], proportions=[[1, 1, 1]])
    xy, c = samples()
    with_rows = o.SIS([vario()] * 3, search()).fit(xy, c, proportions=np.ones((40, 3)))
    with pytest.raises(InvalidInput, match="^give local proportions at both fit and simulate, or at neither$"):
        with_rows.simulate([[1.0, 1.0]])
    with pytest.raises(InvalidInput, match="^invalid parameters: need at least one realization$"):
        fitted().simulate([[1.0, 1.0]], n=0)
    with pytest.raises(InvalidInput, match="^insufficient data: no conditioning data$"):
        o.SIS([vario()] * 3, search()).fit(np.zeros((0, 2)), []).simulate([[1.0, 1.0]], n=1)
    hg = o.Search(60.0, max_samples=12, high_grade=o.HighGrade(1.0, 5.0, mode="clamp"))
    with pytest.raises(InvalidInput, match="^invalid parameters: categories cannot be clamped"):
        o.SIS([vario()] * 3, hg).fit(xy, c).simulate([[1.0, 1.0]], n=1)
    with pytest.raises(InvalidInput, match="keep lists realization 5, but there are 2"):
        fitted().simulate([[1.0, 1.0]], n=2, keep=[5])
    with pytest.raises(InvalidInput, match="^a summary of 1000000000000000 realizations of 3 categories needs"):
        fitted().simulate([[1.0, 1.0]], n=10**15)


def test_simulate_honours_the_data_and_reproduces_their_proportions():
    # Codes in unequal shares over a dense grid of samples; far targets sit between them.
    rng = np.random.default_rng(4)
    gx, gy = np.meshgrid(np.arange(0, 100, 5.0), np.arange(0, 100, 5.0))
    xy = np.column_stack([gx.ravel(), gy.ravel()])
    c = rng.choice(3, size=len(xy), p=[0.5, 0.3, 0.2])
    s = o.SIS([vario(15.0)] * 3, o.Search(40.0, max_samples=16)).fit(xy, c)
    tx, ty = np.meshgrid(np.arange(2.5, 100, 5.0), np.arange(2.5, 100, 5.0))
    targets = np.column_stack([np.concatenate([tx.ravel(), xy[:5, 0]]), np.concatenate([ty.ravel(), xy[:5, 1]])])
    summ = s.simulate(targets, n=20, seed=3, keep=True)
    data_share = np.bincount(c, minlength=3) / len(c)
    assert np.abs(np.asarray(summ.proportions).mean(axis=0) - data_share).max() < 0.03
    # Targets at sample locations take the sample's code in every realization.
    real = np.asarray(summ.realizations)
    assert (real[:, -5:] == c[:5]).all()


def test_local_proportions_steer_the_categories_where_data_are_far():
    xy = np.array([[0.0, 0.0], [1000.0, 1000.0]])
    c = [0, 1]
    s = o.SIS([vario(5.0)] * 2, o.Search(10.0, max_samples=8)).fit(xy, c, proportions=[[1, 1], [1, 1]])
    targets = np.column_stack([np.arange(200.0, 400.0, 2.0), np.full(100, 500.0)])
    rows = np.tile([1.0, 4.0], (len(targets), 1))  # kept as given: 0.2, 0.8 once normalised
    summ = s.simulate(targets, n=30, seed=1, proportions=rows)
    assert abs(np.asarray(summ.probabilities)[:, 1].mean() - 0.8) < 0.03


def test_blocks_take_the_category_of_their_largest_volume():
    xy, c = samples()
    s = o.SIS([vario()] * 3, search()).fit(xy, c)
    model = o.BlockModel((0, 0, -0.5), (10, 10, 1), (5, 5, 1))
    nodes = np.column_stack([np.repeat(np.arange(1.0, 50.0, 2.5), 20), np.tile(np.arange(1.0, 50.0, 2.5), 20)])
    by_node = s.simulate(nodes, n=4, seed=2, keep=True)
    by_block = s.simulate(nodes, n=4, seed=2, keep=True, blocks=model)
    real, blk = np.asarray(by_node.realizations), np.asarray(by_block.realizations)
    assert blk.shape == (4, 25)
    row = (np.floor(nodes[:, 1] / 10) * 5 + np.floor(nodes[:, 0] / 10)).astype(int)
    for r in range(4):
        counts = np.zeros((25, 3))
        np.add.at(counts, (row, real[r].astype(int)), 1.0)
        assert (blk[r] == counts.argmax(axis=1)).all()


def test_fit_during_simulate_on_another_thread_is_refused():
    import threading

    xy, c = samples(n=300)
    s = o.SIS([vario()] * 3, o.Search(60.0, max_samples=40)).fit(xy, c)
    targets = np.random.default_rng(0).uniform(0, 50, (1500, 2))
    errors = []
    started = threading.Event()

    def run():
        started.set()
        s.simulate(targets, n=16)

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    for _ in range(2000):
        try:
            s.fit(xy, c)
        except RuntimeError as e:
            errors.append(str(e))
            break
    t.join()
    assert errors == ["Already borrowed"]


# ---------------------------------------------------------------- persistence

def test_parquet_round_trip_keeps_parameters_samples_holes_and_local_proportions(tmp_path):
    xy, c = samples()
    rows = np.random.default_rng(2).uniform(0.1, 2.0, (40, 3))
    s = o.SIS([vario(10.0), vario(20.0), vario(30.0)], search()).fit(
        xy, c, holes=np.arange(40) // 4, proportions=rows)
    s.to_parquet(tmp_path / "sis.parquet")
    back = o.SIS.from_parquet(tmp_path / "sis.parquet")
    assert back._state() == s._state()
    cols = dict(back._state()[1])
    assert list(cols)[:5] == ["x", "y", "z", "category", "hole"]
    np.testing.assert_array_equal(np.array([cols[f"proportion_{j}"] for j in range(3)]).T, rows)
    # The restored model still wants its proportions at simulate.
    with pytest.raises(InvalidInput, match="^give local proportions at both"):
        back.simulate([[1.0, 1.0]], n=1)
    unfitted = o.SIS([vario()], search())
    assert o.SIS._from_state(*unfitted._state())._state() == unfitted._state()
    # No samples, but proportions given: the empty proportion columns come back as proportions.
    empty = o.SIS([vario()] * 3, search()).fit(np.zeros((0, 2)), [], proportions=np.zeros((0, 3)))
    assert o.SIS._from_state(*empty._state())._state() == empty._state()


def _restore(s, edit):
    meta, cols = s._state()
    cols = dict(cols)
    edit(cols)
    return o.SIS._from_state(meta, list(cols.items()))


@pytest.mark.parametrize("edit, text", [
    (lambda c: c.__setitem__("category", [2.5] + c["category"][1:]), "2.5 is not an index"),
    (lambda c: c.__setitem__("category", [3.0] + c["category"][1:]), "category out of range"),
    (lambda c: c.__setitem__("category", [None] + c["category"][1:]), "null in column category"),
    (lambda c: c.__setitem__("hole", [None] + c["hole"][1:]), "null in column hole"),
    (lambda c: c.__setitem__("proportion_0", [None] + c["proportion_0"][1:]), "null in column proportion_0"),
    (lambda c: c.__setitem__("proportion_2", [None] * 40), "null in column proportion_2"),
    (lambda c: c.pop("proportion_1"), "missing column proportion_1"),
    (lambda c: c.__setitem__("proportion_1", [-1.0] + c["proportion_1"][1:]),
     "proportions must be finite and non-negative"),
    (lambda c: c.__setitem__("x", [math.inf] + c["x"][1:]), "coordinates must be finite"),
])
def test_restored_rows_are_checked(edit, text):
    s = fitted(holes=np.arange(40) // 4, proportions=np.ones((40, 3)))
    with pytest.raises(InvalidInput, match=f"^{text}$"):
        _restore(s, edit)


def test_null_columns_restore_as_absent():
    s = fitted(holes=np.arange(40) // 4, proportions=np.ones((40, 3)))

    def blank(c):
        c["hole"] = [None] * 40
        for j in range(3):
            c[f"proportion_{j}"] = [None] * 40

    back = _restore(s, blank)
    cols = dict(back._state()[1])
    assert cols["hole"] == [None] * 40 and "proportion_0" not in cols
    back.simulate([[1.0, 1.0]], n=1)


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset")
def test_summary_is_bitwise_the_same_on_one_core_and_on_all():
    code = textwrap.dedent(
        """
        import hashlib, numpy as np, orvanta as o
        rng = np.random.default_rng(6)
        xy = rng.uniform(0, 60, (60, 2))
        s = o.SIS([o.Variogram([o.Structure("spherical", 1.0, r)]) for r in (10.0, 20.0, 30.0)],
                  o.Search(30.0, max_samples=10)).fit(xy, rng.integers(0, 3, 60))
        m = s.simulate(rng.uniform(0, 60, (400, 2)), n=19, seed=8, keep=True)
        h = hashlib.sha256()
        for a in (m.probabilities, m.most_likely, m.entropy, m.proportions, m.realizations):
            h.update(np.ascontiguousarray(a).tobytes())
        print(h.hexdigest())
        """
    )
    runs = [subprocess.run(prefix + [sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
            for prefix in (["taskset", "-c", "0"], [])]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64



def test_realizations_keep_their_recorded_bits():
    """Runs with and without local proportions, nodes on the data and a per-hole limit, against their
    bits as first recorded."""
    import hashlib

    rng = np.random.default_rng(21)
    xyz = np.round(rng.uniform(0, 200, (300, 3)), 1)
    codes = rng.integers(0, 3, len(xyz))
    holes = np.arange(len(xyz)) // 10
    vg = [o.Variogram([o.Structure("spherical", 0.2, r)], nugget=0.02) for r in (40.0, 60.0, 80.0)]
    targets = np.vstack([rng.uniform(0, 200, (3000, 3)), xyz[:20]])
    rows = rng.uniform(0.1, 1.0, (len(targets), 3))
    digests = []
    for local in (False, True):
        kw = {"proportions": rng.uniform(0.1, 1.0, (len(xyz), 3))} if local else {}
        s = o.SIS(vg, o.Search(50.0, max_samples=12, max_per_hole=4)).fit(xyz, codes, holes=holes, **kw)
        m = s.simulate(targets, n=3, seed=5, keep=True, **({"proportions": rows} if local else {}))
        h = hashlib.sha256()
        for a in (m.probabilities, m.realizations):
            h.update(np.ascontiguousarray(a).tobytes())
        digests.append(h.hexdigest())
    assert digests == ["36a4f5aab4812fbeb1012698a900f5b662bd4106c91d8b55a216414ffb1d73d5",
                       "99ed5079c7e8edccc198b35b943347c9b889862798731d05a0b317301ec9cc02"]


_SIS_BUDGET = r"""
import resource, numpy as np, orvanta as o
from orvanta.errors import InvalidInput
def kb(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":")) * 1024
rng = np.random.default_rng(3)
s = o.SIS([o.Variogram([o.Structure("spherical", 0.2, 150.0)])] * 3, o.Search(60.0, max_samples=8))
s.fit(rng.uniform(0, 1000, (300, 3)), rng.integers(0, 3, 300))
s.simulate(o.BlockModel((0, 0, 0), (100.0, 100.0, 100.0), (10, 10, 10)), n=1)  # workers started
model = o.BlockModel((0, 0, 0), (10.0, 10.0, 10.0), (100, 100, 30))
# Room for the list of nodes and about 51 MB besides: a budget of about 36 MB at the check, short of the
# 44 MB a realization of 300,000 nodes holds.
room = 24 * len(model) + 51_000_000
_, hard = resource.getrlimit(resource.RLIMIT_DATA)
resource.setrlimit(resource.RLIMIT_DATA, (kb("VmData") + room, hard))
try:
    s.simulate(model, n=1)
    print("ran")
except (InvalidInput, MemoryError) as e:
    print(type(e).__name__, e)
"""


@pytest.mark.serial
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the data-segment limit as Linux counts it")
@pytest.mark.skipif("asan" in __import__("os").environ.get("LD_PRELOAD", ""), reason="the sanitizer's shadow memory")
def test_a_path_the_memory_cannot_hold_is_refused_up_front():
    out = subprocess.run([sys.executable, "-c", _SIS_BUDGET], capture_output=True, text=True, check=True).stdout
    assert out.startswith("InvalidInput invalid parameters: a random path of 300000 nodes needs about "), out
