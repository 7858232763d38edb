"""TurningBands.simulate_to_parquet: block-model files summarized chunk by chunk into new ones."""

import errno
import os
import subprocess
import sys
import textwrap

import numpy as np
import polars as pl
import pyarrow.parquet as pq
import pytest

import orvanta as o
import orvanta._memory
from orvanta._units import UnitArray
from orvanta.errors import FileError, InvalidInput, MissingColumn

NULLS = ("trend column tr has nulls; fill them first (a kernel trend is null beyond four bandwidths "
               "of its data)")


def vario():
    return o.Variogram([o.Structure("spherical", 1.0, 40.0)])


def data(n=40, seed=1):
    g = np.random.default_rng(seed)
    xyz = np.c_[g.uniform(0, 100, (n, 2)), g.uniform(0, 20, n)]
    values = np.exp(np.sin(xyz[:, 0] / 20) + 0.3 * g.standard_normal(n))
    return xyz, values


def model(count=(10, 8, 4), masked=False):
    m = o.BlockModel((0, 0, 0), (10, 10, 5), count, length_unit="m", crs="EPSG:32633")
    if masked:
        # A truncated masked file would still read back: only a finished stream may reach `out`.
        m = m.filter(np.arange(len(m.coords)) % 7 != 3)
    n = len(m.coords)
    return m.with_column("au", np.arange(n) * 0.01).with_column("tr", 1.0 + np.arange(n) / n)


def fitted(unit="g/t", **fit):
    xyz, v = data()
    values = UnitArray(v, unit) if unit else v
    return o.TurningBands(vario(), bands=40, search=o.Search(60.0, max_samples=6)).fit(xyz, values, **fit)


@pytest.fixture
def files(tmp_path):
    src = tmp_path / "in.parquet"
    o.write_parquet(str(src), model(masked=True))
    return src, tmp_path / "out.parquet"


def test_output_columns_units_and_values_match_simulate(files):
    src, out = files
    tb = fitted()
    m = model(masked=True)
    kw = dict(n=6, seed=4, cutoffs=[0.5, 1.0], quantiles=[0.1, 0.9], keep=[3, 1])
    rows = -(-len(m.coords) // 3)  # three chunks
    result = tb.simulate_to_parquet(src, out, rows=rows, **kw)

    table = pq.read_table(out)
    assert table.column_names == ["au", "tr", "mean", "variance", "p_above_0.5", "mean_above_0.5", "p_above_1",
                                  "mean_above_1", "q0.1", "q0.9", "realization_1", "realization_3",
                                  "__orvanta_index"]  # the masked layout's own column, last
    units = {f.name: (f.metadata or {}).get(b"unit") for f in table.schema if f.name != "__orvanta_index"}
    assert units == {"au": None, "tr": None, "mean": b"g/t", "variance": b"(g/t)^2", "p_above_0.5": b"ratio",
                     "mean_above_0.5": b"g/t", "p_above_1": b"ratio", "mean_above_1": b"g/t", "q0.1": b"g/t",
                     "q0.9": b"g/t", "realization_1": b"g/t", "realization_3": b"g/t"}
    assert pl.read_parquet(out).columns == table.column_names
    back = o.read_parquet(str(out))
    assert (back.length_unit, back.crs) == ("m", "EPSG:32633")
    np.testing.assert_array_equal(back.index, m.index)

    s = tb.simulate(m, blocks=m, **kw)
    frame = pl.read_parquet(out)
    np.testing.assert_allclose(frame["mean"].to_numpy(), np.asarray(s.mean), rtol=0, atol=1e-12)
    np.testing.assert_allclose(frame["variance"].to_numpy(), np.asarray(s.variance), rtol=0, atol=1e-12)
    np.testing.assert_allclose(frame["p_above_1"].to_numpy(), np.asarray(s.probability_above)[:, 1], atol=1e-12)
    np.testing.assert_allclose(frame["mean_above_0.5"].to_numpy(), np.asarray(s.mean_above)[:, 0], atol=1e-12)
    np.testing.assert_allclose(frame["q0.9"].to_numpy(), np.asarray(s.quantile_values)[:, 1], atol=1e-12)
    np.testing.assert_allclose(frame["realization_3"].to_numpy(), np.asarray(s.realizations)[1], atol=1e-12)
    assert list(result) == ["realization_mean", "realization_above"]
    np.testing.assert_allclose(result["realization_mean"], np.asarray(s.realization_mean), atol=1e-12)
    np.testing.assert_allclose(result["realization_above"], np.asarray(s.realization_above), atol=1e-12)


def test_totals_are_the_means_of_the_kept_realizations(files):
    src, out = files
    r = fitted(unit=None).simulate_to_parquet(src, out, n=4, cutoffs=[1.0], keep=True, rows=50,
                                              discretization=(2, 2, 1))
    frame = pl.read_parquet(out)
    assert frame.height == len(model(masked=True).coords)
    assert all(f.metadata is None or b"unit" not in f.metadata for f in pq.read_table(out).schema)
    values = np.stack([frame[f"realization_{k}"].to_numpy() for k in range(4)])
    np.testing.assert_allclose(r["realization_mean"], values.mean(axis=1), rtol=1e-12)
    np.testing.assert_allclose(r["realization_above"][:, 0], (values >= 1.0).mean(axis=1), rtol=1e-12)
    # Without cutoffs the fractions have no column.
    r = fitted().simulate_to_parquet(src, out, n=3)
    assert r["realization_above"].shape == (3, 0)


def test_domains_by_labels_or_column(tmp_path):
    m = model()
    labels = np.where(np.asarray(m.coords)[:, 0] < 50, "west", "east")
    src, out = tmp_path / "in.parquet", tmp_path / "out.parquet"
    o.write_parquet(str(src), m.with_column("zone", labels))
    xyz, _ = data()
    tb = fitted(domains=np.where(xyz[:, 0] < 50, "west", "east"))
    by_labels = tb.simulate_to_parquet(src, out, n=3, domains=labels, rows=100)
    first = pl.read_parquet(out)["mean"].to_numpy()
    by_column = tb.simulate_to_parquet(src, out, n=3, domain_column="zone", rows=70)
    np.testing.assert_array_equal(pl.read_parquet(out)["mean"].to_numpy(), first)
    np.testing.assert_allclose(by_labels["realization_mean"], by_column["realization_mean"], rtol=1e-12)
    # One label for every block.
    tb.simulate_to_parquet(src, out, n=2, domains="west")
    with pytest.raises(InvalidInput, match=r"domains: expected 320 values, got 319"):
        tb.simulate_to_parquet(src, tmp_path / "other.parquet", n=2, domains=labels[:-1])
    with pytest.raises(InvalidInput, match=r"fitted with domains; simulate_to_parquet needs domains too"):
        tb.simulate_to_parquet(src, tmp_path / "other.parquet", n=2)
    with pytest.raises(MissingColumn):
        tb.simulate_to_parquet(src, tmp_path / "other.parquet", n=2, domain_column="nope")
    with pytest.raises(InvalidInput, match="fitted without domains; simulate_to_parquet takes none"):
        fitted().simulate_to_parquet(src, tmp_path / "other.parquet", n=2, domains="west")
    assert not (tmp_path / "other.parquet").exists()


def test_trend_column(tmp_path):
    xyz, v = data()
    trend = 1.0 + xyz[:, 0] / 100
    tb = fitted(trend=trend)
    m = model()
    src, out = tmp_path / "in.parquet", tmp_path / "out.parquet"
    o.write_parquet(str(src), m)
    tb.simulate_to_parquet(src, out, n=3, trend="tr", rows=100)
    s = tb.simulate(m, n=3, trend="tr", blocks=m)
    np.testing.assert_allclose(pl.read_parquet(out)["mean"].to_numpy(), np.asarray(s.mean), atol=1e-12)

    # A null in a later chunk fails there, after earlier chunks went to the writer: no output is left.
    tr = 1.0 + np.arange(len(m.coords)) / len(m.coords)
    nulls = np.where(np.arange(len(tr)) == 250, np.nan, tr)
    o.write_parquet(str(src), m.with_column("tr", nulls))
    with pytest.raises(InvalidInput, match=NULLS.replace("(", r"\(").replace(")", r"\)")):
        tb.simulate_to_parquet(src, out.with_name("late.parquet"), n=2, trend="tr", rows=100)
    assert sorted(os.listdir(tmp_path)) == ["in.parquet", "out.parquet"]


@pytest.mark.parametrize(
    "make, kwargs, error, message",
    [
        (fitted, {"domains": "a", "domain_column": "au"}, InvalidInput, "give one of domains or domain_column"),
        (lambda: o.TurningBands(vario()), {}, InvalidInput, "simulator is not fitted; call fit first"),
        (fitted, {"trend": "tr"}, InvalidInput, "trend needs trend at fit"),
        (lambda: fitted(trend=np.ones(40)), {}, InvalidInput, "fitted with a trend: give trend, its column"),
        (fitted, {"discretization": (2, 0, 1)}, InvalidInput, "discretization must be positive"),
        (fitted, {"discretization": [2, 2, 2]}, TypeError, "discretization"),
        (fitted, {"rows": 0}, InvalidInput, "invalid orvanta metadata: chunks need at least one row"),
        (fitted, {"n": 0}, InvalidInput, "invalid parameters: need at least one realization"),
        (fitted, {"n": -1}, OverflowError, "n"),
        (fitted, {"quantiles": "0.5"}, TypeError, "Can't extract `str` to `Vec`"),
        (fitted, {"quantiles": [1.5]}, InvalidInput, r"quantiles must be in \[0, 1\]"),
        (fitted, {"keep": "all"}, InvalidInput, "keep must be a bool or realization indices"),
        (fitted, {"keep": [3], "n": 3}, InvalidInput, "keep lists realization 3, but there are 3; indices start at 0"),
        (fitted, {"cutoffs": 0.5}, InvalidInput, "cutoffs must be numbers or texts such as '0.5 g/t'"),
        (fitted, {"cutoffs": [np.nan, 0.5]}, InvalidInput,
         "cutoffs must not be NaN and tonnes must be non-negative"),
        (fitted, {"n": 10**12}, InvalidInput, "the bands of 1000000000000 realizations needs"),
        (fitted, {"discretization": (2**40, 2**40, 2**40)}, InvalidInput, "above the .* GB budget"),
    ],
)
def test_refusals_leave_no_output(files, make, kwargs, error, message):
    src, out = files
    with pytest.raises(error, match=message):
        make().simulate_to_parquet(src, out, **{"n": 2, **kwargs})
    assert os.listdir(src.parent) == ["in.parquet"]


@pytest.mark.parametrize(
    "make, kwargs, message",
    [
        # Values of every realization at the 40 data: 20000 x 1616 bytes.
        (fitted, {"n": 20000}, r"^the bands of 20000 realizations needs about 32\.3 MB, above the 10\.0 MB of free memory$"),
        # One band and 8 data leave the realizations small, but every kept one adds a named unit.
        (lambda: o.TurningBands(vario(), bands=1).fit(data(8)[0], UnitArray(data(8)[1], "g/t")),
         {"n": 60000, "keep": True},
         r"^the units of 60000 realization columns needs about 12\.0 MB, above the 10\.0 MB of free memory$"),
    ],
)
def test_realizations_beyond_the_memory_available_are_refused(files, monkeypatch, make, kwargs, message):
    src, out = files
    tb = make()
    monkeypatch.setattr(o._memory, "available", lambda: 10_000_000)
    with pytest.raises(InvalidInput, match=message):
        tb.simulate_to_parquet(src, out, **kwargs)
    assert os.listdir(src.parent) == ["in.parquet"]


def test_paths(files):
    src, out = files
    tb = fitted()
    # The method's own refusal, its text standing alone; links to the input are the input too.
    os.link(src, src.with_name("hard.parquet"))
    os.symlink(src, src.with_name("soft.parquet"))
    for same in (str(src), src.with_name("hard.parquet"), src.with_name("soft.parquet")):
        with pytest.raises(InvalidInput, match=r"^out must not be the input file$"):
            tb.simulate_to_parquet(src, same, n=2)
    os.remove(src.with_name("soft.parquet"))
    with pytest.raises(FileError):
        tb.simulate_to_parquet(src.with_name("missing.parquet"), out, n=2)
    with pytest.raises(FileError):
        tb.simulate_to_parquet(src, src.parent / "no" / "out.parquet", n=2)
    # An existing output is replaced whole, and only on success.
    out.write_bytes(b"old")
    with pytest.raises(InvalidInput):
        tb.simulate_to_parquet(src, out, n=0)
    assert out.read_bytes() == b"old"
    tb.simulate_to_parquet(src, out, n=2)
    assert pq.read_table(out).num_rows == len(model(masked=True).coords)
    assert sorted(os.listdir(src.parent)) == ["hard.parquet", "in.parquet", "out.parquet"]


def test_write_failure_under_a_file_size_limit(tmp_path):
    # The limit only binds the child: its input is written first, then every write past 64 KiB fails.
    script = textwrap.dedent(f"""
        import os, resource, signal
        import numpy as np
        import orvanta as o
        from orvanta._units import UnitArray
        d = {str(tmp_path)!r}
        m = o.BlockModel((0, 0, 0), (1, 1, 1), (100, 100, 4)).with_column("au", np.arange(40000.0))
        o.write_parquet(os.path.join(d, "in.parquet"), m)
        g = np.random.default_rng(1)
        tb = o.TurningBands(o.Variogram([o.Structure("spherical", 1.0, 40.0)]), bands=20).fit(
            g.uniform(0, 100, (30, 3)), g.uniform(1, 2, 30))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))
        try:
            tb.simulate_to_parquet(os.path.join(d, "in.parquet"), os.path.join(d, "out.parquet"), n=2, keep=True,
                                   rows=5000)
        except Exception as e:
            print(type(e).__name__, e)
        print(sorted(os.listdir(d)))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.strip().splitlines()
    assert lines[0] == f"FileError File too large (os error {errno.EFBIG})", lines
    assert lines[1] == "['in.parquet']"


def test_large_file_in_three_chunks_matches_simulate(tmp_path):
    m = o.BlockModel((0, 0, 0), (1, 1, 1), (250, 200, 50))
    src, out = tmp_path / "in.parquet", tmp_path / "out.parquet"
    o.write_parquet(str(src), m)
    g = np.random.default_rng(3)
    xyz = g.uniform(0, [250, 200, 50], (60, 3))
    tb = o.TurningBands(vario(), bands=12, search=o.Search(60.0, max_samples=4)).fit(xyz, g.lognormal(0, 0.4, 60))
    r = tb.simulate_to_parquet(src, out, n=2, seed=9, rows=1_000_000, cutoffs=[1.0])
    meta = pq.ParquetFile(out).metadata
    assert meta.num_rows == 2_500_000
    s = tb.simulate(m, n=2, seed=9, blocks=m, cutoffs=[1.0])
    mean = pq.read_table(out, columns=["mean"]).column(0).to_numpy()
    np.testing.assert_allclose(mean, np.asarray(s.mean), rtol=0, atol=1e-12)
    np.testing.assert_allclose(r["realization_mean"], np.asarray(s.realization_mean), atol=1e-12)
    np.testing.assert_allclose(r["realization_above"], np.asarray(s.realization_above), atol=1e-12)


def test_one_core_gives_the_same_file_values(files):
    src, out = files
    fitted().simulate_to_parquet(src, out, n=5, seed=2, quantiles=[0.5], keep=[4], rows=40)
    script = textwrap.dedent(f"""
        import os, sys
        os.sched_setaffinity(0, {{0}})
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_sim_stream import fitted
        fitted().simulate_to_parquet({str(src)!r}, {str(out.with_name("one.parquet"))!r}, n=5, seed=2,
                                     quantiles=[0.5], keep=[4], rows=40)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert pq.read_table(out.with_name("one.parquet")).equals(pq.read_table(out))
