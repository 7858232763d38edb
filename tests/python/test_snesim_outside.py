"""SNESIM checked from outside: a C++ program writes realizations and their categorical summary, numpy
recomputes the summary and compares the facies proportions with the training image's."""

import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

_root = pathlib.Path(__file__).resolve().parents[2]
_program = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/simulation/snesim_outside"


@pytest.fixture(scope="module")
def out():
    if not _program.exists():
        pytest.skip("the SNESIM test program is not built")
    return json.loads(subprocess.run([str(_program)], capture_output=True, text=True, check=True).stdout)


def test_same_realizations_on_one_and_eight_workers(out):
    assert out["one_thread"] == out["eight_threads"]
    r = np.array(out["one_thread"])
    assert len({tuple(x) for x in r}) == len(r)


def test_proportions_follow_the_training_image(out):
    ti = np.array(out["ti"])
    r = np.array(out["one_thread"])
    want = np.bincount(ti.astype(int), minlength=3) / ti.size
    got = np.array([np.mean(r == c) for c in range(3)])
    np.testing.assert_allclose(got, want, atol=0.03)
    np.testing.assert_allclose(out["proportions"], [np.bincount(x.astype(int), minlength=3) / x.size for x in r],
                               rtol=0, atol=0)


def test_hard_data_on_every_realization(out):
    side = out["side"]
    xyz = np.array(out["hard_xyz"]).reshape(-1, 3)
    nodes = np.floor(xyz[:, 1]).astype(int) * side + np.floor(xyz[:, 0]).astype(int)
    r = np.array(out["one_thread"])
    assert (r[:, nodes] == np.array(out["hard_codes"])).all()


def test_categorical_summary_matches_numpy(out):
    r = np.array(out["one_thread"]).astype(int)
    p = np.stack([(r == c).mean(axis=0) for c in range(3)])
    np.testing.assert_array_equal(out["probabilities"], p)
    np.testing.assert_array_equal(out["most_likely"], p.argmax(axis=0))
    with np.errstate(divide="ignore", invalid="ignore"):
        h = -np.where(p > 0, p * np.log(p), 0.0).sum(axis=0) / np.log(3)
    np.testing.assert_allclose(out["entropy"], h, rtol=1e-12, atol=1e-15)
