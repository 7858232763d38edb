"""Domains by ensemble spatial clustering, and the uncertainty-by-spacing curve."""
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

import orvanta as o
from orvanta.errors import InvalidInput, MissingColumn


def three_clusters(seed=0, n=60):
    """Three separated blobs with distinct values; the true blob of each sample."""
    rng = np.random.default_rng(seed)
    truth = np.repeat(np.arange(3), n)
    xyz = rng.uniform(0, 10, (3 * n, 3)) + np.c_[truth * 100.0, np.zeros((3 * n, 2))]
    au = truth * 4.0 + rng.normal(0, 0.4, 3 * n)
    cu = -truth * 1.5 + rng.normal(0, 0.3, 3 * n)
    return o.PointSet(xyz, {"AU": au, "CU": cu}), truth


@pytest.mark.parametrize("method", ["consensus", "dual", "autocorrelation"])
def test_three_separated_clusters_match_the_truth(method):
    from sklearn.metrics import adjusted_rand_score

    points, truth = three_clusters()
    d = o.domains(points, ["AU", "CU"], 3, method=method, neighbors=8, realizations=20, seed=5)
    assert adjusted_rand_score(truth, d.labels) >= 0.95
    # Codes follow the increasing mean of the first column.
    assert [np.mean(points["AU"][d.labels == c]) for c in range(3)] == sorted(
        np.mean(points["AU"][d.labels == c]) for c in range(3))
    assert d.scheme.names == ["D1", "D2", "D3"]
    assert d.spatial_entropy == 0.0 and d.wcss < 0.2
    assert (d.agreement is None) == (method == "autocorrelation")
    assert repr(d) == f"Domains(k=3, wcss={d.wcss:.3f}, spatial_entropy=0.000)"


def test_missing_values_get_no_domain_and_no_agreement():
    points, _ = three_clusters(n=10)
    au = points["AU"].copy()
    au[[0, 7]] = np.nan
    d = o.domains(points.with_column("AU", au), ["AU", "CU"], 3, neighbors=4, realizations=6)
    assert np.isnan(d.labels[[0, 7]]).all() and np.array_equal(np.isnan(d.agreement), np.isnan(d.labels))
    assert set(d.labels[~np.isnan(d.labels)]) <= {0.0, 1.0, 2.0}
    one = o.domains(points, ["CU"], 1, method="dual", neighbors=3, realizations=3)
    assert np.all(one.labels == 0) and np.all(one.agreement == 1.0) and one.wcss == pytest.approx(1.0)


def test_drillholes_are_clustered_at_their_interval_midpoints():
    rng = np.random.default_rng(2)
    holes = [f"H{i}" for i in range(6)]
    collar = {"HOLE_ID": np.array(holes), "X": np.arange(6) * 40.0, "Y": np.zeros(6), "Z": np.full(6, 100.0)}
    survey = {"HOLE_ID": np.array(holes), "DEPTH": np.zeros(6), "AZIMUTH": np.zeros(6), "DIP": np.full(6, 90.0)}
    ids = np.repeat(holes, 10)
    frm = np.tile(np.arange(10.0) * 2, 6)
    au = np.where(np.repeat(np.arange(6), 10) < 3, 1.0, 8.0) + rng.normal(0, 0.1, 60)
    intervals = {"HOLE_ID": ids, "FROM": frm, "TO": frm + 2, "AU": au}
    dh = o.Drillholes(collar, survey, intervals)
    d = o.domains(dh, ["AU"], 3)
    assert d.labels.shape == (60,) and set(d.labels) <= {0.0, 1.0, 2.0}
    two = o.domains(dh, ["AU"], 2)
    assert np.array_equal(two.labels, (au > 4).astype(float))


def test_argument_and_input_errors():
    points, _ = three_clusters(n=5)
    with pytest.raises(InvalidInput, match=r"^method must be 'consensus', 'autocorrelation' or 'dual'$"):
        o.domains({"AU": [1]}, ["AU"], 2, method="kmeans")
    for data in ({"AU": [1.0, 2.0]}, o.Table({"AU": [1.0, 2.0]})):
        with pytest.raises(InvalidInput, match=r"^data must be a PointSet or Drillholes$"):
            o.domains(data, ["AU"], 2)
    with pytest.raises(TypeError):
        o.domains(points, "AU", 2)
    with pytest.raises(OverflowError):
        o.domains(points, ["AU"], -1)
    with pytest.raises(OverflowError):
        o.domains(points, ["AU"], 2, neighbors=-3)
    with pytest.raises(InvalidInput, match=r"^invalid input: neighbors and realizations must be positive$"):
        o.domains(points, ["AU"], 2, neighbors=0)
    with pytest.raises(InvalidInput, match=r"^invalid input: k must be between 1 and the 15 samples without NaN"):
        o.domains(points, ["AU"], 16)
    with pytest.raises(MissingColumn):
        o.domains(points, ["ZN"], 2)
    with pytest.raises(InvalidInput, match=r"needs more memory than the machine has$"):
        o.domains(points, ["AU"], 2, realizations=2**62)
    with pytest.raises(TypeError):
        o.Domains()


def test_huge_neighbour_counts_saturate_to_every_sample():
    points, truth = three_clusters(n=8)
    for method in ("consensus", "dual", "autocorrelation"):
        d = o.domains(points, ["AU", "CU"], 3, method=method, neighbors=2**64 - 1, realizations=4)
        assert set(d.labels) == {0.0, 1.0, 2.0}


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_one_seed_gives_the_same_labels_on_any_thread_count():
    code = textwrap.dedent(
        """
        import hashlib, os, sys, numpy as np, orvanta as o
        if sys.argv[1] == "1":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        rng = np.random.default_rng(4)
        xyz = rng.uniform(0, 100, (3000, 3))
        au = np.sin(xyz[:, 0] / 20) + rng.normal(0, 0.5, 3000)
        cu = np.cos(xyz[:, 1] / 30) + rng.normal(0, 0.5, 3000)
        p = o.PointSet(xyz, {"AU": au, "CU": cu})
        for m in ("consensus", "dual", "autocorrelation"):
            d = o.domains(p, ["AU", "CU"], 4, method=m, neighbors=10, realizations=24, seed=9)
            a = d.agreement if d.agreement is not None else np.zeros(1)
            digest = hashlib.sha256(d.labels.tobytes() + a.tobytes()).hexdigest()
            print(m, digest, d.wcss.hex(), d.spatial_entropy.hex())
        """
    )
    runs = [subprocess.run([sys.executable, "-c", code, n], capture_output=True, text=True,
                           check=True).stdout for n in ("1", "all")]
    assert runs[0] == runs[1] and runs[0].count("\n") == 3


def test_uncertainty_curve_bins_and_columns():
    s = [10.0, 20.0, 30.0, 40.0]
    u = [0.1, 0.2, 0.3, 0.4]
    t = o.uncertainty_curve(s, u, bins=2, quantiles=[0.5], threshold=0.25, min_count=1).to_pandas()
    assert list(t.columns) == ["spacing", "n", "P50", "share"]
    assert t["spacing"].tolist() == [15.0, 35.0] and t["n"].tolist() == [2, 2] and t["share"].tolist() == [1.0, 0.0]
    np.testing.assert_allclose(t["P50"], [0.15, 0.35], atol=1e-12)
    edges = o.uncertainty_curve(s, u, bins=[0, 25, 50], min_count=1).to_pandas()
    assert list(edges.columns) == ["spacing", "n", "P50", "P90", "share"] and edges["n"].tolist() == [2, 2]
    by_name = o.uncertainty_curve("S", "U", data={"S": s + [np.nan], "U": u + [0.5]}, bins=4, min_count=1)
    assert by_name.to_pandas()["n"].tolist() == [1, 1, 1, 1]
    assert len(o.uncertainty_curve(s, u, bins=2)) == 0  # default min_count 8 drops both bins


def test_uncertainty_curve_against_pandas():
    rng = np.random.default_rng(1)
    s = rng.uniform(5, 60, 500)
    u = s / 100 + rng.normal(0, 0.05, 500)
    edges = [0, 20, 40, 60]
    t = o.uncertainty_curve(s, u, bins=edges, quantiles=[0.5], threshold=0.2).to_pandas()
    df = pd.DataFrame({"s": s, "u": u, "bin": pd.cut(s, edges, right=False)})
    g = df.groupby("bin", observed=True)
    np.testing.assert_allclose(t["spacing"], g["s"].mean(), rtol=1e-12)
    assert t["n"].tolist() == g.size().tolist()
    np.testing.assert_allclose(t["share"], g["u"].apply(lambda x: (x <= 0.2).mean()), rtol=1e-12)
    medians = np.maximum.accumulate(g["u"].median().to_numpy())
    np.testing.assert_allclose(t["P50"], medians, rtol=1e-12)


def test_uncertainty_curve_errors():
    with pytest.raises(InvalidInput, match=r"^invalid input: bins must be positive$"):
        o.uncertainty_curve([1.0], [1.0], bins=0)
    with pytest.raises(InvalidInput, match=r"^invalid input: bins must be at most 100000000$"):
        o.uncertainty_curve([1.0], [1.0], bins=10**12)
    with pytest.raises(InvalidInput, match="bins"):
        o.uncertainty_curve([1.0], [1.0], bins=2.5)
    with pytest.raises(InvalidInput, match=r"^invalid input: probabilities must be in \[0, 1\]$"):
        o.uncertainty_curve([], [], quantiles=[2.0])
    with pytest.raises(TypeError, match="quantiles"):
        o.uncertainty_curve([1.0], [1.0], quantiles="P50")
    with pytest.raises(InvalidInput, match=r"^invalid input: no finite spacing and uncertainty pairs$"):
        o.uncertainty_curve([np.nan], [1.0])


def test_required_spacing_interpolates_and_warns_beyond_the_range():
    curve = {"spacing": [10.0, 20.0, 30.0], "P90": [0.1, 0.2, 0.3]}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert o.required_spacing(curve, threshold=0.25) == 25.0
        assert np.isnan(o.required_spacing(curve, threshold=0.05))
    with pytest.warns(UserWarning, match=r"^P90 stays at or below 0.3 up to the largest spacing 30; "
                                         r"the required spacing lies beyond the tested range$"):
        assert o.required_spacing(curve, threshold=0.3) == 30.0
    table = o.uncertainty_curve([10.0, 20.0, 30.0, 40.0], [0.1, 0.2, 0.3, 0.4], bins=2, min_count=1)
    assert o.required_spacing(table, column="P50", threshold=0.25) == pytest.approx(25.0)
    assert o.required_spacing(pd.DataFrame(curve), threshold=0.25) == 25.0
    with pytest.raises(InvalidInput, match=r"^curve needs a 'spacing' column$"):
        o.required_spacing({"P90": [0.1]})
    with pytest.raises(InvalidInput, match=r"^curve needs a 'P50' column$"):
        o.required_spacing(curve, column="P50")
