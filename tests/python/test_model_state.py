"""Saved states of the estimators: `_state`/`_from_state` and the model Parquet files."""
import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import orvanta
from orvanta import DualKriging, InvalidInput, FileError, Search, Structure, Variogram, _Estimator


def vario():
    return Variogram([Structure("spherical", 1.0, 40.0)], nugget=0.1)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 100, (50, 2))
    values = np.sin(xy[:, 0] / 15) + 0.3 * rng.normal(size=50)
    targets = rng.uniform(0, 100, (20, 2))
    return xy, values, targets


def fitted_estimators(data):
    xy, values, _ = data
    xyz = np.column_stack([xy, np.zeros(len(xy))])
    table = orvanta.PointSet(xyz, {"d1": xy[:, 0] * 0.1, "d2": np.cos(xy[:, 1])})
    labels = np.where(xy[:, 0] < 50, "west", "east")
    holes = [f"h{i // 5}" for i in range(50)]
    return {
        "ordinary": _Estimator("ordinary", Search(1e9, max_samples=20), vario()).fit(
            xy, values, holes=holes, error_variance=np.full(50, 0.01)),
        "simple_domains": _Estimator("simple", Search(60.0, max_samples=12), vario(), mean=0.2).fit(
            xy, values, domains=labels),
        "external_drift": _Estimator("external_drift", Search(1e9, max_samples=20), vario(),
                                     drift=["d1", "d2"]).fit(table, values),
        "idw": _Estimator("inverse_distance", Search(30.0, max_samples=8), power=2.5).fit(xy, values),
        "block": _Estimator("block", [Search(20.0), Search(60.0)], vario(), size=(5, 5)).fit(xy, values),
    }


def predict_with(name, est, data):
    _, _, targets = data
    if name == "external_drift":
        t = orvanta.PointSet(np.column_stack([targets, np.zeros(len(targets))]),
                             {"d1": targets[:, 0] * 0.1, "d2": np.cos(targets[:, 1])})
        return est.predict(t, return_variance=True)
    if name == "simple_domains":
        return est.predict(targets, domains=np.where(targets[:, 0] < 50, "west", "east"), return_variance=True)
    return est.predict(targets, return_variance=True)


def test_estimator_state_round_trips_bit_for_bit(data):
    for name, est in fitted_estimators(data).items():
        meta, columns = est._state()
        back = _Estimator._from_state(meta, columns)
        assert type(back) is _Estimator
        assert back._state() == (meta, columns), name
        for a, b in zip(predict_with(name, est, data), predict_with(name, back, data)):
            assert a.tobytes() == b.tobytes(), name
        if name != "external_drift":
            cv, cv_back = est.cross_validate(), back.cross_validate()
            assert all(x.tobytes() == y.tobytes() for x, y in zip(cv, cv_back)), name


def test_estimator_state_layout(data):
    est = fitted_estimators(data)["external_drift"]
    meta, columns = est._state()
    assert meta.startswith('{"type":"_Estimator","format":1,"fitted":true,"method":{"ExternalDrift":')
    assert list(json.loads(meta)) == ["type", "format", "fitted", "method", "variogram", "search", "drift_data",
                                      "units"]
    assert [n for n, _ in columns] == ["x", "y", "z", "value", "hole", "error_variance", "domain", "drift_0",
                                       "drift_1"]
    d = dict(columns)
    assert d["hole"] == [None] * 50 and d["domain"] == [None] * 50
    assert d["z"] == [0.0] * 50
    holes = dict(fitted_estimators(data)["ordinary"]._state()[1])["hole"]
    assert holes[:6] == [0.0] * 5 + [1.0]


def test_unfitted_states(data):
    est = _Estimator("ordinary", Search(10.0), vario())
    est._set_units("g/t", None, "m")
    meta, columns = est._state()
    assert columns is None and json.loads(meta)["fitted"] is False
    back = _Estimator._from_state(meta, None)
    assert back._state() == (meta, None) and back._units == ("g/t", None, "m")
    with pytest.raises(InvalidInput, match="not fitted"):
        back.predict(data[2])
    dual = DualKriging(vario(), degree=1)
    meta, columns = dual._state()
    assert meta.startswith('{"type":"DualKriging","format":1,"fitted":false,"variogram":{')
    assert meta.endswith(',"degree":1}') and columns is None
    assert DualKriging._from_state(meta, None)._state() == (meta, None)


def test_dual_kriging_round_trip(data, tmp_path):
    xy, values, targets = data
    dual = DualKriging(vario(), degree=1).fit(xy, values)
    state = dual._state()
    back = DualKriging._from_state(*state)
    assert back._state() == state
    assert dual.predict(targets).tobytes() == back.predict(targets).tobytes()
    p = tmp_path / "dual.parquet"
    dual.to_parquet(p)
    again = DualKriging.from_parquet(str(p))
    assert again._state() == state
    assert dual.predict(targets).tobytes() == again.predict(targets).tobytes()


def test_from_parquet_with_little_free_memory_reads_the_same(data, tmp_path, monkeypatch):
    # Whole-column buffers are only taken when the free memory holds them; otherwise the file is
    # read group by group, with the same result.
    xy, values, targets = data
    est = DualKriging(vario(), degree=1).fit(xy, values)
    p = tmp_path / "est.parquet"
    est.to_parquet(p)
    monkeypatch.setattr(orvanta._memory, "available", lambda: 1000)
    again = DualKriging.from_parquet(str(p))
    assert again._state() == est._state()
    assert est.predict(targets).tobytes() == again.predict(targets).tobytes()


def test_restore_steps_and_their_errors(data):
    est = fitted_estimators(data)["ordinary"]
    meta, columns = est._state()
    short = [(n, v[:-1] if n == "z" else v) for n, v in columns]
    cases = [
        # the length test comes first, whatever the text
        ("not json", short, "columns differ in length"),
        (meta.replace('"_Estimator"', '"Other"'), short, "columns differ in length"),
        (meta.replace('"_Estimator"', '"Other"'), columns, 'expected a _Estimator, found "Other"'),
        (meta.replace('"format":1', '"format":2'), columns,
         r"format 2 is newer than this orvanta reads \(up to 1\); upgrade orvanta"),
        (meta, [], "missing column x"),
        (meta, [c for c in columns if c[0] != "domain"], "missing column domain"),
        (meta, [(n, [None] + v[1:] if n == "value" else v) for n, v in columns], "null in column value"),
        (meta, [(n, [2.5] + v[1:] if n == "hole" else v) for n, v in columns], "2.5 is not an index"),
        (meta, [(n, [-1.0] + v[1:] if n == "domain" else v) for n, v in columns], "-1 is not an index"),
        (meta.replace('"method":', '"method_":'), columns, "missing field `method`"),
    ]
    for text, cols, message in cases:
        with pytest.raises(InvalidInput, match=message):
            _Estimator._from_state(text, cols)
    # Not fitted: the columns are ignored after the length test; fitted without columns: no samples.
    unfitted = meta.replace('"fitted":true', '"fitted":1')
    assert _Estimator._from_state(unfitted, columns)._state()[1] is None
    assert _Estimator._from_state(meta, None)._state()[1] is None
    # Extra columns are ignored.
    assert _Estimator._from_state(meta, columns + [("extra", [1.0] * 50)])._state() == (meta, columns)
    with pytest.raises(TypeError, match="columns"):
        _Estimator._from_state(meta, "xyz")
    with pytest.raises(TypeError):
        _Estimator._from_state(1, None)


def test_nan_and_null_stay_apart(data, tmp_path):
    # A NaN is a value, which fit would refuse; a null is no value at all: each keeps its own error,
    # in a state and in a file written by another library.
    xy, values, _ = data
    est = _Estimator("nearest", Search(1e9)).fit(xy, values)
    meta, columns = est._state()
    for first, message in [(math.nan, "^values must be finite; drop missing values first$"),
                           (None, "^null in column value$")]:
        cols = [(n, [first] + v[1:] if n == "value" else v) for n, v in columns]
        with pytest.raises(InvalidInput, match=message):
            _Estimator._from_state(meta, cols)
        table = pa.table({n: pa.array(v, pa.float64()) for n, v in cols}).replace_schema_metadata({"orvanta": meta})
        pq.write_table(table, tmp_path / "nan.parquet", compression="zstd")
        assert pq.read_table(tmp_path / "nan.parquet").column("value").null_count == (first is None)
        with pytest.raises(InvalidInput, match=message):
            _Estimator.from_parquet(tmp_path / "nan.parquet", "_Estimator")
    # Nulls in the code columns are no code, and round-trip as nulls.
    p = tmp_path / "codes.parquet"
    est.to_parquet(p, "_Estimator")
    assert pq.read_table(p).column("hole").null_count == 50
    assert dict(_Estimator.from_parquet(p, "_Estimator")._state()[1])["hole"] == [None] * 50


def test_large_files_read_as_their_states_with_the_first_fault_in_sample_order(tmp_path):
    # Enough samples for the records to be filled in many stretches on several workers: the same
    # estimator as from the state, and the fault of the earliest sample, hole before domain.
    n = 100_000
    rng = np.random.default_rng(8)
    xy = rng.uniform(0, 1000, (n, 2))
    holes = [f"h{i // 7}" for i in range(n)]
    est = _Estimator("nearest", Search(20.0)).fit(xy, rng.normal(size=n), holes=holes)
    meta, columns = est._state()

    def changed(**at):
        cols = dict(columns)
        for name, places in at.items():
            cols[name] = list(cols[name])
            for row, v in places:
                cols[name][row] = v
        return list(cols.items())

    def from_file(cols):
        table = pa.table({n: pa.array(v, pa.float64()) for n, v in cols}).replace_schema_metadata({"orvanta": meta})
        pq.write_table(table, tmp_path / "e.parquet", compression="zstd", row_group_size=60_000)
        return _Estimator.from_parquet(tmp_path / "e.parquet", "_Estimator")

    assert from_file(columns)._state() == (meta, columns)
    cases = [
        (changed(hole=[(70_000, 1.5)], domain=[(40_000, -1.0)]), "^-1 is not an index$"),
        (changed(hole=[(65_537, 2.5), (99_999, -3.0)], domain=[(65_537, -1.0)]), "^2.5 is not an index$"),
        (changed(value=[(99_999, math.nan)]), "^values must be finite; drop missing values first$"),
        # What the last stretch alone holds still reaches the checks.
        (changed(error_variance=[(99_999, -1.0)]), "^error_variance must be >= 0$"),
        (changed(error_variance=[(99_999, 0.5)]), "^error_variance needs a kriging method$"),
        (changed(domain=[(99_999, 3.0)]), "^domain codes need their labels$"),
    ]
    for cols, message in cases:
        with pytest.raises(InvalidInput, match=message):
            _Estimator._from_state(meta, cols)
        with pytest.raises(InvalidInput, match=message):
            from_file(cols)


def test_records_of_an_earlier_read_leave_nothing_in_a_later_one(tmp_path):
    # A read's records are made in memory nobody wrote, which may be an earlier read's: a null code
    # there is still no code. The first file raises the heap's threshold for blocks of this size.
    rng = np.random.default_rng(9)

    def write(n, gaps):
        xy = rng.uniform(0, 1000, (n, 2))
        codes = [f"c{i % 3}" for i in range(n)]
        meta, columns = _Estimator("nearest", Search(20.0)).fit(xy, rng.normal(size=n), holes=codes,
                                                                domains=codes)._state()
        cols = [(k, [None if gaps and k in ("hole", "domain") and i % 2 else x for i, x in enumerate(v)])
                for k, v in columns]
        table = pa.table({k: pa.array(v, pa.float64()) for k, v in cols}).replace_schema_metadata({"orvanta": meta})
        path = tmp_path / f"{n}-{gaps}.parquet"
        pq.write_table(table, path, compression="zstd", row_group_size=30_000)
        return path, (meta, cols)

    files = [write(100_000, False), write(90_000, False), write(90_000, True)]
    for _ in range(3):
        for path, state in files:
            assert _Estimator.from_parquet(path, "_Estimator")._state() == state


def test_reading_a_file_asks_for_free_memory_on_the_callers_thread_alone(tmp_path, monkeypatch):
    # The probe is Python: called from a worker beside the decoding, it would run without the
    # interpreter's lock.
    import threading

    import orvanta._memory

    n = 20_000
    rng = np.random.default_rng(5)
    est = _Estimator("nearest", Search(20.0)).fit(rng.uniform(0, 1000, (n, 2)), rng.normal(size=n))
    est.to_parquet(tmp_path / "e.parquet", "_Estimator")
    threads = []
    probe = orvanta._memory.available

    def available():
        threads.append(threading.get_ident())
        return probe()

    monkeypatch.setattr(orvanta._memory, "available", available)
    for _ in range(5):
        assert _Estimator.from_parquet(tmp_path / "e.parquet", "_Estimator")._state() == est._state()
    assert threads and set(threads) == {threading.get_ident()}


def test_non_finite_parameters_round_trip():
    est = _Estimator("indicator", Search(10.0), vario(), threshold=math.inf)
    meta, _ = est._state()
    assert '"threshold":"inf"' in meta
    assert _Estimator._from_state(meta, None)._state()[0] == meta


def test_restored_estimator_runs_the_constructor_checks(data):
    xy, values, targets = data
    est = _Estimator("ordinary", Search(1e9, max_samples=20), vario()).fit(xy, values, domains=["a"] * 50)
    meta, columns = est._state()
    state = json.loads(meta)
    search = state["search"][0]
    cases = [
        (dict(state, variogram=None), "kriging needs a variogram"),
        (dict(state, search=[dict(search, min_samples=30)]), "min_samples"),
        (dict(state, search=[]), "search needs at least one Search"),
        (dict(state, search=[dict(search, sectors={"count": 0, "max_per_sector": 4})]), "sector"),
        ({k: v for k, v in state.items() if k != "domains"}, "domain codes need their labels"),
        (dict(state, variogram=dict(state["variogram"], nugget=-1.0)), "^nugget must be >= 0$"),
    ] + [
        # A power the constructor refuses: it would estimate 0.0 everywhere.
        (dict(state, method={"InverseDistance": bad}, variogram=None), "^power must be finite$")
        for bad in ("NaN", "inf", "-inf")
    ] + [
        # A simple-kriging mean the constructor refuses: it would estimate NaN everywhere.
        (dict(state, method={"Kriging": {"Simple": {"mean": bad}}}), "^mean must be finite$")
        for bad in ("NaN", "-inf")
    ] + [
        (dict(state, method={"Bayesian": {"degree": 0, "mean": ["inf"], "var": [1.0]}}),
         "^prior_mean must be finite$"),
        (dict(state, method={"Block": {"size": [10.0, "NaN", 1.0], "disc": {"nx": 4, "ny": 4, "nz": 1}}}),
         "^size must be finite on every axis$"),
        # No value is at or below a NaN threshold: it would estimate 0 everywhere.
        (dict(state, method={"Kriging": {"Indicator": {"threshold": "NaN"}}}), "^threshold must not be NaN$"),
    ]
    for text, message in cases:
        with pytest.raises(InvalidInput, match=message):
            _Estimator._from_state(json.dumps(text, separators=(",", ":")), columns)
    unfitted = dict(state, method={"InverseDistance": "NaN"}, variogram=None, fitted=False)
    with pytest.raises(InvalidInput, match="^power must be finite$"):
        _Estimator._from_state(json.dumps(unfitted), None)
    # One label: code 1 is the first without one, alone at the end or everywhere.
    for stored in ([0.0] * 49 + [1.0], [5.0] * 50):
        codes = [(n, stored if n == "domain" else v) for n, v in columns]
        with pytest.raises(InvalidInput, match="domain codes need their labels"):
            _Estimator._from_state(meta, codes)
    # The constructor's checks hold for an unfitted state as well.
    with pytest.raises(InvalidInput, match="^nugget must be >= 0$"):
        _Estimator._from_state(meta.replace('"nugget":0.1', '"nugget":-1.0').replace('"fitted":true', '"fitted":false'),
                               None)


def test_restored_samples_pass_the_fit_checks(data, tmp_path):
    # What fit refuses in its arguments is refused in stored columns, with fit's texts, for both
    # classes and both restore paths; a column named twice is refused rather than one of them chosen.
    xy, values, _ = data
    est = _Estimator("ordinary", Search(1e9, max_samples=20), vario()).fit(xy, values)
    idw = _Estimator("inverse_distance", Search(1e9)).fit(xy, values)
    dual = DualKriging(vario()).fit(xy, values)

    def changed(columns, name, first):
        return [(n, [first] + v[1:] if n == name else v) for n, v in columns]

    cases = [
        (est, "value", math.nan, "^values must be finite; drop missing values first$"),
        (est, "value", -math.inf, "^values must be finite; drop missing values first$"),
        (est, "x", math.inf, "^coordinates must be finite$"),
        (est, "z", math.nan, "^coordinates must be finite$"),
        (est, "error_variance", -1.0, "^error_variance must be >= 0$"),
        (est, "error_variance", math.nan, "^error_variance must be finite; drop missing values first$"),
        (idw, "error_variance", 0.5, "^error_variance needs a kriging method$"),
        (dual, "value", math.nan, "^values must be finite; drop missing values first$"),
        (dual, "y", -math.inf, "^coordinates must be finite$"),
        (dual, "error_variance", math.nan, "^error_variance must be finite; drop missing values first$"),
        (dual, "error_variance", math.inf, "^error_variance must be finite; drop missing values first$"),
        (dual, "error_variance", -1.0, "^error_variance must be >= 0$"),
    ]
    for model, name, first, message in cases:
        meta, columns = model._state()
        bad = changed(columns, name, first)
        with pytest.raises(InvalidInput, match=message):
            type(model)._from_state(meta, bad)
        p = tmp_path / "bad.parquet"
        pq.write_table(pa.table({n: pa.array(v, pa.float64()) for n, v in bad}).replace_schema_metadata(
            {"orvanta": meta}), p, compression="zstd")
        with pytest.raises(InvalidInput, match=message):
            _Estimator.from_parquet(p, "_Estimator") if model is not dual else DualKriging.from_parquet(p)
    meta, columns = dual._state()
    with pytest.raises(InvalidInput, match="^nugget must be >= 0$"):
        DualKriging._from_state(meta.replace('"nugget":0.1', '"nugget":-1.0'), columns)
    # A column named twice, the copy first or last: neither is taken.
    meta, columns = est._state()
    shifted = [(n, [c + 1.0 for c in v]) for n, v in columns if n == "x"]
    copy = [(n, v) for n, v in columns if n == "x"]  # only the summaries take an equal copy
    for doubled in [columns + shifted, shifted + columns, columns + copy]:
        with pytest.raises(InvalidInput, match="^column x appears twice$"):
            _Estimator._from_state(meta, doubled)
    names = [n for n, _ in columns] + ["x"]
    arrays = [pa.array(v, pa.float64()) for _, v in columns] + [pa.array(shifted[0][1], pa.float64())]
    p = tmp_path / "twice.parquet"
    pq.write_table(pa.Table.from_arrays(arrays, names=names).replace_schema_metadata({"orvanta": meta}), p,
                   compression="zstd")
    with pytest.raises(InvalidInput, match="^column x appears twice$"):
        _Estimator.from_parquet(p, "_Estimator")


def test_restored_samples_that_fit_accepts_restore(data, tmp_path):
    # Entries unusual enough to need a closer look, which the checks still accept: a positive error
    # variance under kriging, DualKriging's included.
    xy, values, _ = data
    est = _Estimator("ordinary", Search(1e9, max_samples=20), vario()).fit(xy, values)
    dual = DualKriging(vario()).fit(xy, values)
    for model, first in [(est, 0.5), (dual, 0.5)]:
        meta, columns = model._state()
        changed = [(n, [first] + v[1:] if n == "error_variance" else v) for n, v in columns]
        p = tmp_path / "ok.parquet"
        pq.write_table(pa.table({n: pa.array(v, pa.float64()) for n, v in changed}).replace_schema_metadata(
            {"orvanta": meta}), p, compression="zstd")
        cls = type(model)
        for restored in [cls._from_state(meta, changed),
                         cls.from_parquet(p, "_Estimator") if cls is _Estimator else cls.from_parquet(p)]:
            got = dict(restored._state()[1])["error_variance"]
            assert got[0] == first or (math.isnan(first) and math.isnan(got[0]))
            assert got[1:] == dict(columns)["error_variance"][1:]


def test_restored_sample_faults_report_the_first_in_order():
    # Enough samples for the records to be checked in several blocks side by side: the earliest
    # faulty sample is the one reported, and a domain code is only faulted once every sample passes.
    n = 150_000
    rng = np.random.default_rng(7)
    idw = _Estimator("inverse_distance", Search(1e9)).fit(rng.uniform(0, 100, (n, 2)), rng.normal(size=n))
    meta, columns = idw._state()

    def with_entries(**entries):
        return [(name, [entries[name][1] if i == entries[name][0] else v for i, v in enumerate(values)]
                 if name in entries else values) for name, values in columns]

    cases = [
        (dict(x=(140_000, math.nan), error_variance=(70_000, 0.5)), "^error_variance needs a kriging method$"),
        (dict(x=(140_000, math.nan), error_variance=(140_001, -1.0)), "^coordinates must be finite$"),
        (dict(y=(149_999, math.inf), domain=(3, 0.0)), "^coordinates must be finite$"),
        (dict(domain=(100_000, 0.0)), "^domain codes need their labels$"),
    ]
    for entries, message in cases:
        with pytest.raises(InvalidInput, match=message):
            _Estimator._from_state(meta, with_entries(**entries))


def test_model_parquet_file_from_outside(data, tmp_path):
    est = fitted_estimators(data)["ordinary"]
    p = tmp_path / "est.parquet"
    est.to_parquet(p, "_Estimator")
    f = pq.ParquetFile(p)
    assert list(f.metadata.metadata) == [b"ARROW:schema"]
    assert f.schema_arrow.metadata == {b"orvanta": est._state()[0].encode()}
    assert all(fld.type == pa.float64() and fld.nullable for fld in f.schema_arrow)
    col = f.metadata.row_group(0).column(0)
    assert col.compression == "ZSTD" and "BYTE_STREAM_SPLIT" in col.encodings
    assert f.schema.column(0).physical_type == "DOUBLE"
    assert "required group field_id=-1 arrow_schema {" in str(f.schema)
    assert f.metadata.format_version == "2.6" and not col.has_dictionary_page and col.statistics.has_min_max
    table = pq.read_table(p)
    meta, columns = est._state()
    assert [(n, table.column(n).to_pylist()) for n in table.column_names] == columns
    # An unfitted model: no column, no row.
    _Estimator("nearest", Search(5.0)).to_parquet(p, "_Estimator")
    assert pq.read_table(p).num_columns == 0 and pq.ParquetFile(p).metadata.num_rows == 0
    # A file written by pyarrow, the state only in the footer's key-value metadata.
    plain = pa.table({n: pa.array(v, pa.float64()) for n, v in columns})
    with pq.ParquetWriter(tmp_path / "a.parquet", plain.schema, store_schema=False, compression="zstd") as w:
        w.write_table(plain)
        w.add_key_value_metadata({"orvanta": meta})
    assert pq.ParquetFile(tmp_path / "a.parquet").metadata.metadata == {b"orvanta": meta.encode()}
    assert _Estimator.from_parquet(tmp_path / "a.parquet", "_Estimator")._state() == (meta, columns)
    # pyarrow writes an empty table as one row group of zero rows.
    empty = pa.table({n: pa.array([], pa.float64()) for n, _ in columns}).replace_schema_metadata({"orvanta": meta})
    pq.write_table(empty, tmp_path / "e.parquet")
    assert _Estimator.from_parquet(tmp_path / "e.parquet", "_Estimator")._state() == (meta, [(n, []) for n, _ in columns])
    assert orvanta.read_parquet(tmp_path / "e.parquet").num_rows == 0
    # Non-float64 columns and missing metadata.
    as32 = pa.table({n: pa.array(v, pa.float32()) if n == "x" else pa.array(v, pa.float64()) for n, v in columns})
    pq.write_table(as32.replace_schema_metadata({"orvanta": meta}), tmp_path / "c.parquet", compression="zstd")
    with pytest.raises(InvalidInput, match="^column x is not float64$"):
        _Estimator.from_parquet(tmp_path / "c.parquet", "_Estimator")
    pq.write_table(plain, tmp_path / "d.parquet", compression="none")
    with pytest.raises(InvalidInput, match="^invalid orvanta metadata: no orvanta metadata$"):
        _Estimator.from_parquet(tmp_path / "d.parquet", "_Estimator")


def test_parquet_names_paths_and_files(data, tmp_path):
    est = fitted_estimators(data)["simple_domains"]
    p = tmp_path / "named.parquet"
    name = 'a "b"'
    est.to_parquet(str(p), name)
    meta = pq.ParquetFile(p).schema_arrow.metadata[b"orvanta"].decode()
    assert json.loads(meta)["type"] == name and meta.startswith(r'{"type":"a \"b\"","format":1,')
    back = _Estimator.from_parquet(p, name)
    assert back._state()[1] == est._state()[1]
    assert json.loads(back._state()[0]) == dict(json.loads(est._state()[0]))
    for other in ["a", "_Estimator", 'a \\"b\\"']:
        with pytest.raises(InvalidInput, match="expected a "):
            _Estimator.from_parquet(p, other)
    with pytest.raises(InvalidInput, match='expected a DualKriging, found "a \\\\"b\\\\""'):
        DualKriging.from_parquet(p)
    with pytest.raises(FileError):
        DualKriging.from_parquet(tmp_path / "missing.parquet")
    with pytest.raises(FileError):
        est.to_parquet(tmp_path / "no" / "dir.parquet", "x")
    with pytest.raises(TypeError, match="path"):
        est.to_parquet(b"x.parquet", "x")
    with pytest.raises(TypeError, match="name"):
        est.to_parquet(p, 3)
    # A path is taken losslessly: a lone surrogate stands for the file-system byte it escapes.
    odd = str(tmp_path / "odd\udcff.parquet")
    est.to_parquet(odd, name)
    assert os.fsencode(odd) in [os.path.join(os.fsencode(tmp_path), f) for f in os.listdir(os.fsencode(tmp_path))]
    assert _Estimator.from_parquet(odd, name)._state()[1] == est._state()[1]
    with pytest.raises(FileError):
        DualKriging.from_parquet(str(tmp_path / "missing\udcff.parquet"))
    # A Parquet file of a container carries the same key and is refused.
    orvanta.write_parquet(tmp_path / "points.parquet", orvanta.PointSet(np.zeros((2, 3))))
    with pytest.raises(InvalidInput):
        DualKriging.from_parquet(tmp_path / "points.parquet")
    # A model file reads as a plain table too.
    assert orvanta.read_parquet(p).column_names[:3] == ["x", "y", "z"]


def test_unequal_columns_refused_before_the_file_is_touched(data, tmp_path):
    # Covariates kept in the text without the method that uses them still travel as columns; of another
    # length than the samples they cannot make a record batch, and an existing file stays as it was.
    est = fitted_estimators(data)["ordinary"]
    meta, columns = est._state()
    odd = _Estimator._from_state(meta.replace('"drift_data":[]', '"drift_data":[[1.0,2.0]]'), columns)
    assert [len(v) for n, v in odd._state()[1] if n == "drift_0"] == [2]
    p = tmp_path / "kept.parquet"
    est.to_parquet(p, "_Estimator")
    before = p.read_bytes()
    with pytest.raises(InvalidInput, match="^Invalid argument error: all columns in a record batch must have the "
                                           "specified row count$"):
        odd.to_parquet(p, "_Estimator")
    assert p.read_bytes() == before


def test_envelope_cases():
    meta, _ = DualKriging(vario())._state()
    body = meta[meta.index(',"fitted"'):]
    newer = r"format {} is newer than this orvanta reads \(up to 1\); upgrade orvanta"
    invalid = "missing or invalid format number"
    cases = [
        ('{"type":"DualKriging","format":0' + body, None),
        ('{"type":"DualKriging","format":2' + body, newer.format(2)),
        ('{"type":"DualKriging","format":18446744073709551615' + body, newer.format(18446744073709551615)),
        *[('{"type":"DualKriging","format":' + f + body, invalid)
          for f in ["18446744073709551616", "1.0", "1e0", "-1", "-0", '"1"', "true", "null"]],
        ('{"format":1' + body, "^expected a DualKriging, found null$"),
        ('{"type":"dualkriging","format":1' + body, '^expected a DualKriging, found "dualkriging"$'),
        ('{"type":["DualKriging"],"format":"x"' + body, r'^expected a DualKriging, found \["DualKriging"\]$'),
        ("[]", "^expected a JSON object$"),
        ('"DualKriging"', "^expected a JSON object$"),
        ("", "line 1 column"),
        (meta + "x", "line 1 column"),
        (" \n" + meta + "\t", None),
        # A repeated key keeps its later value, the type included.
        ('{"type":"_Estimator","type":"DualKriging","format":1' + body, None),
        ('{"type":"DualKriging","type":"_Estimator","format":1' + body, '^expected a DualKriging, found "_Estimator"$'),
    ]
    for text, message in cases:
        if message is None:
            assert DualKriging._from_state(text, None)._state()[0] == meta
        else:
            with pytest.raises(InvalidInput, match=message):
                DualKriging._from_state(text, None)
    # The length test precedes the envelope even when the text is no JSON at all.
    with pytest.raises(InvalidInput, match="^columns differ in length$"):
        DualKriging._from_state("not json", [("x", [1.0]), ("y", [])])


def test_estimator_and_dual_records():
    meta, _ = _Estimator("ordinary", Search(10.0), vario())._state()
    base = json.loads(meta)

    def text(**members):
        state = {k: v for k, v in {**base, **members}.items() if v is not ...}
        return json.dumps(state, separators=(",", ":"))

    cases = [
        (text(method=...), "^missing field `method`$"),
        (text(search=...), "^missing field `search`$"),
        (text(search=3), "^invalid type: integer `3`, expected a sequence\ in\ field\ `search`$"),
        (text(search=[3]), "^invalid type: integer `3`, expected struct Search in field `search\[0\]`$"),
        (text(units=["g/t"]), "^invalid length 1, expected a tuple of size 3 in field `units`$"),
        (text(method={"Block": [1]}), "^invalid type: sequence, expected struct variant in field `method`$"),
        (text(method={"Block": {"size": [1, 2, 3], "disc": [1, 2]}}),
         "^invalid length 2, expected struct Discretization with 3 elements in field `method.disc`$"),
        (text(method={"Kriging": {"Simple": {}}}), "^missing field `mean` in field `method`$"),
        (text(method="Foo"), "^unknown variant `Foo`, expected one of `Kriging`, `Universal`"),
    ]
    for t, message in cases:
        with pytest.raises(InvalidInput, match=message):
            _Estimator._from_state(t, None)
    # Optional members may be left out; a non-finite threshold is a text and reads back.
    loose = _Estimator._from_state(
        text(drift_data=..., units=..., method={"Kriging": {"Indicator": {"threshold": "-inf"}}}), None)
    state = json.loads(loose._state()[0])
    assert state["units"] == [None] * 3
    assert json.loads(_Estimator._from_state(text(variogram=..., method="Nearest"), None)._state()[0])["variogram"] is None
    assert state["method"] == {"Kriging": {"Indicator": {"threshold": "-inf"}}}
    dual = json.loads(DualKriging(vario())._state()[0])
    for member in ["variogram", "degree"]:
        with pytest.raises(InvalidInput, match=f"^missing field `{member}`$"):
            DualKriging._from_state(json.dumps({k: v for k, v in dual.items() if k != member}), None)


def test_files_and_restores_whatever_the_threads(tmp_path):
    # Affinity is set before the worker pool starts, in a fresh process per count; one row group and a
    # half, and a bad code far into the rows, which must be the error reported.
    code = textwrap.dedent(
        """
        import os, sys
        import numpy as np
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: int(sys.argv[1])]))
        import orvanta as o
        n = 1_100_000
        rng = np.random.default_rng(1)
        est = o._Estimator("nearest", o.Search(10.0)).fit(rng.uniform(0, 1e4, (n, 3)), rng.normal(size=n),
                                                         holes=np.arange(n) // 7)
        est.to_parquet(sys.argv[2], "_Estimator")
        back = o._Estimator.from_parquet(sys.argv[2], "_Estimator")
        meta, columns = back._state()
        assert (meta, columns) == est._state()
        columns = [(k, v if k != "hole" else v[:1_000_000] + [0.5] + v[1_000_001:]) for k, v in columns]
        columns = [(k, v if k != "domain" else v[:1_050_000] + [-2.0] + v[1_050_001:]) for k, v in columns]
        try:
            o._Estimator._from_state(meta, columns)
        except o.InvalidInput as e:
            print(e)
        """
    )
    outputs = []
    for count in ("1", "8"):
        out = tmp_path / f"t{count}.parquet"
        run = subprocess.run([sys.executable, "-c", code, count, str(out)], check=True, capture_output=True, text=True)
        assert run.stdout == "0.5 is not an index\n"
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1]
