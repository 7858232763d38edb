"""Pattern divergences of the training-image consistency checked from outside: a C++ program writes
pattern codes and their divergences, numpy recounts the codes and scipy recomputes the divergences."""

import json
import os
import pathlib
import subprocess

import numpy as np
import pytest
from scipy.spatial.distance import jensenshannon

_root = pathlib.Path(__file__).resolve().parents[2]
_program = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/simulation/consistency_outside"


@pytest.fixture(scope="module")
def out():
    if not _program.exists():
        pytest.skip("the consistency test program is not built")
    return json.loads(subprocess.run([str(_program)], capture_output=True, text=True, check=True).stdout)


def test_divergence_matches_scipy_jensen_shannon_squared(out):
    seen = []
    for case in out["cases"]:
        data = np.array(case["data"], dtype=np.uint64)
        image = np.array(case["image"], dtype=np.uint64)
        codes = np.union1d(data, image)
        p = np.array([np.count_nonzero(data == c) for c in codes], dtype=float)
        q = np.array([np.count_nonzero(image == c) for c in codes], dtype=float)
        want = jensenshannon(p, q, base=2) ** 2
        assert abs(case["divergence"] - want) <= 1e-12
        seen.append(case["divergence"])
    # The run holds identical frequencies, disjoint ones and values between.
    assert seen[-2] == 0 and abs(seen[-1] - 1) <= 1e-12
    assert any(0.05 < d < 0.95 for d in seen)
