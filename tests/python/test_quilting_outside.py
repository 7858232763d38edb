"""Quilting seams and candidate costs checked from outside: a C++ program writes them, numpy and scipy
recompute them."""

import json
import os
import pathlib
import subprocess

import numpy as np
import pytest
import scipy.sparse
from scipy.sparse.csgraph import maximum_flow

_root = pathlib.Path(__file__).resolve().parents[2]
_program = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/simulation/quilting_outside"


@pytest.fixture(scope="module")
def out():
    if not _program.exists():
        pytest.skip("the quilting test program is not built")
    return json.loads(subprocess.run([str(_program)], capture_output=True, text=True, check=True).stdout)


def _numpy_cut(m):
    rows, cols = m.shape
    e = m.copy()
    for r in range(1, rows):
        prev = e[r - 1]
        for c in range(cols):
            e[r, c] = m[r, c] + prev[max(c - 1, 0) : min(c + 1, cols - 1) + 1].min()
    path = [int(np.argmin(e[-1]))]
    for r in range(rows - 2, -1, -1):
        lo = max(path[-1] - 1, 0)
        path.append(lo + int(np.argmin(e[r, lo : min(path[-1] + 1, cols - 1) + 1])))
    return path[::-1]


def test_boundary_cut_matches_a_numpy_dynamic_programme(out):
    assert len(out["cuts"]) == 20
    for case in out["cuts"]:
        m = np.array(case["m"]).reshape(case["rows"], case["cols"])
        assert _numpy_cut(m) == [int(c) for c in case["path"]]


def test_graph_cut_flow_matches_scipy_and_the_cut_is_minimal(out):
    flows = []
    for g in out["graphs"]:
        n = g["nodes"]
        tails = np.array(g["tails"], dtype=np.int64)
        heads = np.array(g["heads"], dtype=np.int64)
        caps = np.array(g["caps"])
        assert np.all(caps == np.round(caps))
        # Parallel edges add up; scipy wants one entry per pair of nodes.
        graph = scipy.sparse.csr_matrix((caps.astype(np.int32), (tails, heads)), shape=(n, n))
        graph.sum_duplicates()
        expected = maximum_flow(graph, g["source"], g["sink"]).flow_value
        assert g["flow"] == expected
        # The reported sides form a cut whose capacity is the flow.
        sink = np.array(g["sink_side"], dtype=bool)
        assert not sink[g["source"]] and sink[g["sink"]]
        across = ~sink[tails] & sink[heads]
        assert caps[across].sum() == expected
        flows.append(expected)
    assert any(f > 0 for f in flows)


def _brute_force_costs(case):
    tx, ty, tz = case["dims"]
    px, py, pz = case["patch"]
    arrays = [np.array(case["ti"]).reshape(tz, ty, tx), np.array(case["secondary"]).reshape(tz, ty, tx)]
    out = np.zeros((tz - pz + 1, ty - py + 1, tx - px + 1))
    for t in case["terms"]:
        v = np.array(t["values"]).reshape(pz, py, px)
        w = np.array(t["weights"]).reshape(pz, py, px)
        active = ~np.isnan(v) & (w > 0)
        a = arrays[t["array"]]
        for z0 in range(out.shape[0]):
            for y0 in range(out.shape[1]):
                for x0 in range(out.shape[2]):
                    window = a[z0 : z0 + pz, y0 : y0 + py, x0 : x0 + px]
                    if t["categorical"]:
                        mis = (window != v).astype(float)
                    else:
                        mis = ((window - v) * t["inv_range"]) ** 2
                    mis = np.where(np.isnan(window), 1.0, mis)
                    out[z0, y0, x0] += (w * mis)[active].sum()
    return out.ravel()


def test_direct_costs_match_a_numpy_brute_force(out):
    for case in out["costs"]:
        got = np.array(case["direct"])
        want = _brute_force_costs(case)
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


def test_screened_costs_equal_direct_ones_on_every_survivor(out):
    dropped = 0
    for case in out["costs"]:
        direct = np.array(case["direct"])
        screened = np.array(case["screened"])
        kept = np.isfinite(screened)
        assert np.array_equal(screened[kept], direct[kept])
        cheapest = np.argsort(direct, kind="stable")[: case["n_best"]]
        assert kept[cheapest].all()
        dropped += int((~kept).sum())
    assert dropped > 0
