"""Saved states of the simulators and summaries: round trips, record forms and what a restore refuses."""

import json
import math
import re
from decimal import Decimal

import numpy as np
import pytest
from scipy import stats

import orvanta as o
from orvanta.errors import InvalidInput

COMPACT = {"separators": (",", ":")}


def vario(range_=40.0):
    return o.Variogram([o.Structure("spherical", 1.0, range_)])


def points(n=24, seed=0):
    rng = np.random.default_rng(seed)
    xyz = rng.uniform(0, 60, (n, 3))
    xyz[:, 2] = 0.0
    return xyz


TARGETS = np.array([[5.0, 5.0, 0.0], [30.0, 20.0, 0.0], [55.0, 40.0, 0.0], [12.0, 50.0, 0.0]])


def grid(n=8):
    return o.BlockModel((0, 0, 0), (1, 1, 1), (n, n, 1))


def stripes(nx=12, ny=12):
    codes = ((np.arange(nx) // 2) % 2)[None, :].repeat(ny, axis=0).ravel().astype(float)
    values = np.sin(np.arange(nx * ny) / 5.0)
    return o.BlockModel((0, 0, 0), (1, 1, 1), (nx, ny, 1)).with_column("f", codes).with_column("v", values)


def values(n=24, seed=0):
    return np.random.default_rng(seed + 1).normal(size=n)


# Each entry: (unfitted builder, fitter, simulate call). A summary has no unfitted form.
SIMULATORS = {
    "SGS": (lambda: o.SGS(vario(), [o.Search(15.0, min_samples=3), o.Search(1e9)], classes=4),
            lambda m: m.fit(points(), values(), trend=values(seed=4), domains=["a", "b"] * 12),
            lambda m: m.simulate(TARGETS, n=3, seed=7, keep=True, trend=[0.1] * 4, domains="b")),
    "DSS": (lambda: o.DSS(vario(), o.Search(60.0)),
            lambda m: m.fit(points(), values(), secondary=values(seed=9)),
            lambda m: m.simulate(TARGETS, n=3, seed=7, keep=True, secondary=[0.0, 0.5, -0.5, 1.0])),
    "TurningBands": (lambda: o.TurningBands(vario(), bands=40, search=o.Search(60.0)),
                     lambda m: m.fit(points(), values(), holes=np.arange(24) // 4),
                     lambda m: m.simulate(TARGETS, n=3, seed=7, keep=True)),
    "SIS": (lambda: o.SIS([vario(), vario(20.0)], o.Search(60.0, max_samples=8)),
            lambda m: m.fit(points(), np.arange(24) % 2),
            lambda m: m.simulate(TARGETS, n=3, seed=7, keep=True)),
    "Plurigaussian": (lambda: o.Plurigaussian([vario(), vario(25.0)], proportions=[0.3, 0.5, 0.2],
                                              rule=(0, [0, (1, [1, 2])])),
                      lambda m: m.fit(points(), np.arange(24) % 3),
                      lambda m: m.simulate(TARGETS, n=3, seed=7, keep=True)),
    "SNESIM": (lambda: o.SNESIM(stripes(), "v", template_size=6, n_levels=1, cutoffs=[0.0]),
               lambda m: m.fit([[2.5, 2.5]], [0.7]),
               lambda m: m.simulate(grid(), n=3, seed=7, keep=True)),
    "ImageQuilting": (lambda: o.ImageQuilting(stripes(), "f", patch_size=(4, 4, 1)),
                      lambda m: m.fit([[2.5, 3.5]], [1.0]),
                      lambda m: m.simulate(grid(), n=3, seed=7, keep=True)),
    "MultivariateSimulation": (
        lambda: o.MultivariateSimulation(o.PCA(), [o.SGS(vario(), o.Search(60.0)),
                                                  o.TurningBands(vario(), bands=40, search=o.Search(60.0))]),
        lambda m: m.fit(points(), np.c_[values(), values() + values(seed=2)]),
        lambda m: m.simulate(TARGETS, n=3, seed=7, keep=True)),
}

SUMMARIES = {
    "SimulationSummary": lambda: o.SGS(vario(), o.Search(60.0)).fit(points(), values()).simulate(
        o.BlockModel((0, 0, 0), (10, 10, 10), (3, 3, 1)), n=4, seed=2, cutoffs=[0.0, 0.5], quantiles=[0.25],
        tolerances=[0.1], keep=[1, 3], grade_tonnage_cutoffs=[-1e9, 0.0], density=2.7),
    "CategoricalSummary": lambda: o.SIS([vario(), vario()], o.Search(60.0)).fit(points(), np.arange(24) % 2)
    .simulate(TARGETS, n=4, seed=2, keep=[0, 2]),
}


def _arrays(result):
    """Every realization of a summary, or of each summary of a multivariate run, as arrays."""
    results = result if isinstance(result, list) else [result]
    return [np.asarray(r.realizations) for r in results]


def _comparable(state):
    """The state with NaN made equal to itself, a null kept apart from a NaN."""
    text, columns = state
    if columns is None:
        return text, None
    return text, [(name, ["NaN" if v is not None and math.isnan(v) else v for v in values])
                  for name, values in columns]


def _restored(cls, model, tmp_path):
    state = model._state()
    back = cls._from_state(*state)
    assert _comparable(back._state()) == _comparable(state)
    path = tmp_path / "m.parquet"
    assert model.to_parquet(str(path)) is None
    read = cls.from_parquet(str(path))
    assert _comparable(read._state()) == _comparable(state)
    return state, (back, read)


@pytest.mark.parametrize("fitted", [False, True], ids=["unfitted", "fitted"])
@pytest.mark.parametrize("name", list(SIMULATORS))
def test_simulator_states_round_trip_and_simulate_identically(name, fitted, tmp_path):
    build, fit, simulate = SIMULATORS[name]
    cls = getattr(o, name)
    model = fit(build()) if fitted else build()
    (text, columns), restored = _restored(cls, model, tmp_path)
    # The training-image simulators carry their image as columns even before `fit`.
    if name not in ("ImageQuilting",):
        assert json.loads(text)["fitted"] is fitted and (columns is not None) is fitted
    try:
        expected = _arrays(simulate(model))
    except InvalidInput as e:
        assert not fitted and "not fitted" in str(e)
        for again in restored:
            with pytest.raises(InvalidInput, match="not fitted"):
                simulate(again)
        return
    for again in restored:
        for a, b in zip(_arrays(simulate(again)), expected):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("name", list(SUMMARIES))
def test_summary_states_round_trip(name, tmp_path):
    summary = SUMMARIES[name]()
    (text, columns), restored = _restored(getattr(o, name), summary, tmp_path)
    assert json.loads(text)["fitted"] is True and columns
    for again in restored:
        np.testing.assert_array_equal(np.asarray(again.realizations), np.asarray(summary.realizations))
        np.testing.assert_array_equal(np.asarray(again.mean if name == "SimulationSummary" else again.entropy),
                                      np.asarray(summary.mean if name == "SimulationSummary" else summary.entropy))
    if name == "SimulationSummary":
        for again in restored:
            assert again.grade_tonnage().to_pyarrow().equals(summary.grade_tonnage().to_pyarrow())


# ---- the shortest records, written by hand ----

VARIOGRAM = {"nugget": 0.0, "structures": [{"model": "Spherical", "sill": 1.0, "range": 40.0}], "anisotropy": None}
SEARCH = {"min_samples": 1, "max_samples": 16, "radius": 60.0, "max_per_hole": None, "octant": False,
          "anisotropy": None, "high_grade": None}


@pytest.mark.parametrize(
    "cls, record, required",
    [
        ("SGS", {"variogram": VARIOGRAM, "search": [SEARCH], "classes": 10, "coords_crs": None},
         ["variogram", "search"]),
        ("TurningBands", {"variogram": VARIOGRAM, "bands": 300, "step": None, "search": None, "classes": 10,
                          "coords_crs": None}, ["variogram", "bands"]),
    ],
)
def test_shortest_records_restore_and_write_back_byte_for_byte(cls, record, required):
    text = json.dumps({"type": cls, "format": 1, "fitted": False, **record}, **COMPACT)
    assert getattr(o, cls)._from_state(text, None)._state() == (text, None)
    # Only the required members: the defaults give the same record.
    bare = json.dumps({"type": cls, "format": 1, **{k: record[k] for k in required}})
    assert getattr(o, cls)._from_state(bare, None)._state() == (text, None)
    # The model built by its constructor writes the same text.
    built = o.SGS(vario(), o.Search(60.0)) if cls == "SGS" else o.TurningBands(vario())
    assert built._state() == (text, None)


# ---- reading the records ----

def _state_of(cls):
    build = {"SGS": lambda: o.SGS(vario(), o.Search(60.0)), "DSS": lambda: o.DSS(vario(), o.Search(60.0)),
             "TurningBands": lambda: o.TurningBands(vario()),
             "SIS": lambda: o.SIS([vario(), vario()], o.Search(60.0, length_unit="m")),
             "ImageQuilting": lambda: o.ImageQuilting(stripes(), "f", patch_size=(4, 4, 1)),
             "SimulationSummary": SUMMARIES["SimulationSummary"]}[cls]
    return build()._state()


NO_OCTANT = {k: v for k, v in SEARCH.items() if k != "octant"}
TONNAGE = {"cutoffs": [0.0], "groups": [None], "names": [], "tonnage": [[[1.0] * 4]], "metal": [[[1.0] * 4]]}


@pytest.mark.parametrize(
    "cls, change, message",
    [
        # A malformed search pass: the choice of one search or a list drops the element's own error.
        ("SGS", {"search": [SEARCH, NO_OCTANT]}, "data did not match any variant of untagged enum Form"),
        ("SGS", {"search": NO_OCTANT}, "data did not match any variant of untagged enum Form"),
        ("DSS", {"search": [SEARCH, NO_OCTANT]}, "missing field `octant`"),
        ("DSS", {"search": SEARCH}, "invalid type: map, expected a sequence in field `search`"),
        ("SGS", {"search": SEARCH}, None),
        ("SGS", {"variogram": [0.0, VARIOGRAM["structures"]]}, None),
        # Members are read in ascending key order: "classes" before "variogram".
        ("SGS", {"variogram": None, "classes": "x"}, 'invalid type: string "x", expected usize'),
        ("SGS", {"variogram": None}, "invalid type: null, expected struct Variogram"),
        ("SGS", {"classes": 2.5}, "invalid type: floating point `2.5`, expected usize"),
        ("SGS", {"correlation": "NaN"}, 'invalid type: string "NaN", expected f64'),
        ("DSS", {"correlation": "NaN"}, 'invalid type: string "NaN", expected f64'),
        ("DSS", {"classes": 5}, None),
        ("TurningBands", {"step": "nan"}, 'invalid type: string "nan", expected f64'),
        ("TurningBands", {"search": [SEARCH]}, "invalid type: sequence, expected struct Search"),
        ("TurningBands", {"correlation": 0.5}, None),
        # The indicator search is the engine's record: its array form reads, a lone variogram does not.
        ("SIS", {"search": [1, 16, 60.0, None, False]}, None),
        ("SIS", {"variograms": VARIOGRAM}, "invalid type: map, expected a sequence in field `variograms`"),
        # Soft boundaries keyed by code would be dropped by the run: refused as the constructor does.
        ("SIS", {"search": {**SEARCH, "soft": {"pairs": [[0, 1, 5.0]]}}}, "SIS does not take domains"),
        ("ImageQuilting", {"data": [[], [], []]}, "invalid length 3, expected fewer elements in array"),
        ("ImageQuilting", {"data": [[]]}, "invalid length 1, expected a tuple of size 2"),
        ("ImageQuilting", {"data": [[[1.0, 2.0, 0.0, 4.0]], [1.0]]}, "invalid length 4, expected fewer elements"),
        ("ImageQuilting", {"data_weight": "NaN"}, 'invalid type: string "NaN", expected f64'),
        ("SimulationSummary", {"tolerances": ["inf"]}, 'invalid type: string "inf", expected f64'),
        ("SimulationSummary", {"tolerances": None}, "invalid type: null, expected a sequence"),
        ("SimulationSummary", {"grade_tonnage": [TONNAGE[k] for k in TONNAGE]}, None),
        ("SimulationSummary", {"grade_tonnage": [TONNAGE[k] for k in list(TONNAGE)[:4]]},
         "invalid length 4, expected struct TonnageMeta with 5 elements"),
        ("SimulationSummary", {"grade_tonnage": {**TONNAGE, "groups": [4294967296]}},
         "invalid value: integer `4294967296`, expected u32"),
    ],
)
def test_record_forms_and_reading_errors(cls, change, message):
    meta, columns = _state_of(cls)
    text = json.dumps({**json.loads(meta), **change})
    if message is None:
        getattr(o, cls)._from_state(text, columns)
    else:
        with pytest.raises(InvalidInput, match="^" + message.replace("[", r"\[")):
            getattr(o, cls)._from_state(text, columns)


def _factor_search(kind):
    """The stored search of the SGS (first) or turning-bands (second) factor."""
    if kind == "sgs":
        return lambda state: state["factors"][0]["sgs"][1][0]
    return lambda state: state["factors"][1]["bands"][1]["search"]


_NEED = "invalid parameters: need radius > 0 and 1 <= min_samples <= max_samples"
_CALIBRATES = (" does not take target_slope or target_efficiency; they calibrate the ordinary, simple, indicator, "
               "universal, external-drift and block kriging estimators")


def _set(get, **members):
    return lambda state: get(state).update(members)


def _first_cell(name, bad):
    return lambda columns: [(n, [bad] + v[1:] if n == name else v) for n, v in columns]


# What the constructor, `fit` or a run refuses, edited into a saved state: (class, edit of the JSON,
# edit of the columns, message).
RESTORE_REFUSALS = [
    *[("MultivariateSimulation", _set(_factor_search(kind), **change), None, _NEED)
      for kind in ("sgs", "bands")
      for change in ({"radius": "NaN"}, {"radius": -1.0}, {"min_samples": 0}, {"max_samples": 0},
                     {"min_samples": 20, "max_samples": 16})],
    ("MultivariateSimulation", _set(_factor_search("sgs"), calibration={"slope": 0.9}), None, "SGS" + _CALIBRATES),
    ("MultivariateSimulation", _set(_factor_search("bands"), calibration={"efficiency": 0.5}), None,
     "TurningBands" + _CALIBRATES),
    *[("SNESIM", None, _first_cell(axis, bad), "coordinates must be finite")
      for axis in "xyz" for bad in (math.nan, math.inf)],
    *[("ImageQuilting", lambda state, change=change: state.update(change), None, message) for change, message in [
        ({"n_best": 0}, "invalid parameters: n_best must be at least 1"),
        ({"patch_size": [0, 4, 1]}, "invalid parameters: patch_size is [0, 4, 1]; it must be at least 1 cell along "
                                    "every axis"),
        ({"overlap": [3, 1, 0]}, "invalid parameters: overlap is [3, 1, 0], more than half of patch_size [4, 4, 1] "
                                 "along an axis"),
        ({"data_weight": -1.0}, "invalid parameters: data_weight is -1; it must be finite and at least 0"),
        ({"secondary_weight": -0.5}, "invalid parameters: secondary_weight is -0.5; it must be finite and at least 0"),
    ]],
    *[("SimulationSummary", lambda state, path=path, bad=bad: _put(state["grade_tonnage"], path, bad), None,
       "invalid parameters: cutoffs must not be NaN and tonnes must be non-negative")
      for path, bad in [(("cutoffs", 1), "NaN"), (("tonnage", 0, 1, 2), -1.0), (("tonnage", 0, 0, 0), "NaN")]],
]


def _put(doc, path, value):
    for key in path[:-1]:
        doc = doc[key]
    doc[path[-1]] = value


def _restore_refusal_model(cls):
    if cls == "SimulationSummary":
        return SUMMARIES[cls]()
    build, fit, _ = SIMULATORS[cls]
    model = build()
    fit(model)
    return model


@pytest.mark.parametrize("case", range(len(RESTORE_REFUSALS)))
def test_restore_refuses_what_the_constructor_fit_or_a_run_would(case):
    cls, edit_state, edit_columns, message = RESTORE_REFUSALS[case]
    meta, columns = _restore_refusal_model(cls)._state()
    state = json.loads(meta)
    if edit_state:
        edit_state(state)
    with pytest.raises(InvalidInput, match="^" + re.escape(message) + "$"):
        getattr(o, cls)._from_state(json.dumps(state), edit_columns(columns) if edit_columns else columns)


@pytest.mark.parametrize("cls", ["SGS", "DSS", "TurningBands"])
def test_domain_labels_of_mixed_kinds_are_written_back_in_order(cls):
    meta, _ = _state_of(cls)
    state = json.loads(meta)
    labelled = json.dumps({**state, "domains": ["ore", 2, True, 2.5]}, **COMPACT)
    written = json.loads(getattr(o, cls)._from_state(labelled, None)._state()[0])
    labels = written["domains"]
    assert labels == ["ore", 2, True, 2.5] and [type(x) for x in labels] == [str, int, bool, float]
    # In its place among the members: after the options, before the CRS.
    keys = list(written)
    assert keys.index("domains") == keys.index("coords_crs") - 1
    with pytest.raises(InvalidInput, match="^invalid type: map, expected a sequence in field `domains`$"):
        getattr(o, cls)._from_state(json.dumps({**state, "domains": {}}), None)


@pytest.mark.parametrize("name", list(SIMULATORS) + list(SUMMARIES))
def test_parquet_methods_docstrings_and_the_note_on_their_path(name):
    cls = getattr(o, name)
    to_doc = ("Writes arrays as Parquet columns and parameters as JSON in the file\n"
              "metadata; `from_parquet` reads it back.")
    if name == "ImageQuilting":
        to_doc = ("Writes the training image as a Parquet column, and parameters and\n"
                  "hard data as JSON in the file metadata; `from_parquet` reads it back.")
    assert cls.to_parquet.__doc__ == to_doc
    assert cls.from_parquet.__doc__ == ("Reads `to_parquet` output; raises InvalidInput on another class's file\n"
                                        "or a newer format.")
    model = SIMULATORS[name][0]() if name in SIMULATORS else SUMMARIES[name]()
    for bad in [b"x.parquet", 3]:
        for call in [model.to_parquet, cls.from_parquet]:
            with pytest.raises(TypeError, match="^argument 'path': ") as caught:
                call(bad)
            assert caught.value.__notes__ == ["while processing 'path'"]


def test_sgs_without_variogram_and_search_names_the_variogram_first():
    with pytest.raises(InvalidInput, match="^missing field `variogram`$"):
        o.SGS._from_state('{"type":"SGS","format":1}', None)


@pytest.mark.parametrize("cls", ["SGS", "DSS"])
def test_empty_search_restores_and_is_refused_at_simulate(cls):
    model = getattr(o, cls)(vario(), o.Search(60.0)).fit(points(), values())
    meta, columns = model._state()
    back = getattr(o, cls)._from_state(json.dumps({**json.loads(meta), "search": []}), columns)
    for use in (lambda: back.simulate(TARGETS, n=2), lambda: back.passes(TARGETS)):
        with pytest.raises(InvalidInput, match="^search needs at least one Search$"):
            use()


def test_restored_sgs_without_search_is_refused_as_a_multivariate_factor():
    meta, _ = o.SGS(vario(), o.Search(60.0))._state()
    empty = o.SGS._from_state(json.dumps({**json.loads(meta), "search": []}), None)
    # Its factor could be neither simulated nor read back from the multivariate state.
    with pytest.raises(InvalidInput, match="^search needs at least one Search$"):
        o.MultivariateSimulation(o.PCA(), [empty, o.SGS(vario(), o.Search(60.0))])


@pytest.mark.parametrize("step", [math.inf, math.nan])
def test_turning_bands_non_finite_step_restores_and_is_refused_where_the_original_is(step):
    model = o.TurningBands(vario(), bands=20, step=step).fit(points(), values())
    meta, columns = model._state()
    assert json.loads(meta)["step"] == ("inf" if step == math.inf else "NaN")
    back = o.TurningBands._from_state(meta, columns)
    assert back._state()[0] == meta
    messages = []
    for m in (model, back):
        with pytest.raises(InvalidInput, match="band step") as e:
            m.simulate(TARGETS, n=1)
        messages.append(str(e.value))
    assert messages[0] == messages[1]


def test_sis_without_variograms_restores_and_is_refused_at_simulate():
    meta, columns = o.SIS([vario(), vario()], o.Search(60.0)).fit(points(), np.arange(24) % 2)._state()
    text = json.dumps({**json.loads(meta), "variograms": []})
    # Every stored code is out of range of no categories.
    with pytest.raises(InvalidInput, match="^category out of range$"):
        o.SIS._from_state(text, columns)
    back = o.SIS._from_state(text, [(name, []) for name, _ in columns])
    with pytest.raises(InvalidInput, match="need at least one category"):
        back.simulate(TARGETS, n=2)


@pytest.mark.parametrize(
    "cls, change, columns",
    [
        # 2^32 x 2^32 wraps to 0 cells, the size of the empty image given.
        ("SNESIM", {"ti_dims": [2**32, 2**32, 1], "ti_codes": []}, None),
        ("SNESIM", {"ti_dims": [2**63, 2, 1], "ti_codes": []}, None),
        ("SNESIM", {"ti_dims": [2**20, 2**20, 2**10]}, None),
        ("SNESIM", {"zone_images": [{"zone": "a", "dims": [2**32, 2**32, 1], "codes": []}]}, None),
        ("ImageQuilting", {"ti_dims": [2**32, 2**32, 1]}, [("ti", [])]),
        ("ImageQuilting", {"ti_dims": [2**20, 2**20, 2**10]}, "same"),
    ],
)
def test_declared_sizes_are_checked_against_the_cells(cls, change, columns):
    model = (o.SNESIM(stripes(), "f", template_size=4, n_levels=1) if cls == "SNESIM"
             else o.ImageQuilting(stripes(), "f", patch_size=(4, 4, 1)))
    meta, own = model._state()
    state = json.loads(meta)
    if "zone_images" in change:
        state = {k: v for k, v in state.items() if not k.startswith("ti_")}
    with pytest.raises(InvalidInput):
        getattr(o, cls)._from_state(json.dumps({**state, **change}), own if columns == "same" else columns)


@pytest.mark.parametrize("rows, cols", [(2**32, 2**32), (2**63, 2), (2**32 + 1, 2**32 - 1), (3, 2)])
def test_declared_matrix_shapes_are_checked_against_the_entries(rows, cols):
    simulators = [o.SGS(vario(), o.Search(60.0)), o.SGS(vario(), o.Search(60.0))]
    meta, columns = o.MultivariateSimulation(o.PCA(), simulators).fit(
        points(), np.c_[values(), values(seed=3)])._state()
    state = json.loads(meta)
    forward = state["decorrelation"]["pca"]["map"]["forward"]
    forward[1:] = [rows, cols]
    with pytest.raises(InvalidInput, match="components, found 4$"):
        o.MultivariateSimulation._from_state(json.dumps(state), columns)


# ---- numbers against numpy and scipy ----

def test_training_image_values_carry_the_shortest_float32_digits():
    rng = np.random.default_rng(11)
    cells = (rng.normal(size=144) * 10.0 ** rng.integers(-9, 9, 144)).astype(np.float32)
    cells[[3, 50]] = [np.float32(0.1), np.float32(16777217.0)]
    image = o.BlockModel((0, 0, 0), (1, 1, 1), (12, 12, 1)).with_column("v", cells.astype(float))
    image = image.with_column("v", np.where(np.arange(144) == 7, np.nan, cells.astype(float)))
    meta, _ = o.SNESIM(image, "v", template_size=4, n_levels=1, cutoffs=[0.0])._state()
    written = json.loads(meta, parse_float=str, parse_int=str)["ti_values"]
    assert written[7] is None
    for i, text in enumerate(written):
        if i != 7:
            assert Decimal(text) == Decimal(str(cells[i])), (i, text, str(cells[i]))
    # And the restored image holds the same 32-bit values.
    again = o.SNESIM._from_state(meta, None)
    assert again._state()[0] == meta


def test_coregionalization_message_gives_the_smallest_eigenvalue():
    rng = np.random.default_rng(5)
    for _ in range(20):
        a = rng.normal(size=(3, 3))
        sills = (a + a.T) / 2
        smallest = np.linalg.eigvalsh(sills)[0]
        if smallest > -1e-3:
            continue
        record = {"type": "Coregionalization", "format": 1, "nvar": 3, "nugget": np.zeros((3, 3)).tolist(),
                  "structures": [{"model": "Spherical", "range": 10.0, "sills": sills.tolist()}],
                  "anisotropy": None}
        with pytest.raises(InvalidInput) as e:
            o.Coregionalization.from_json(json.dumps(record))
        assert str(e.value) == ("invalid parameters: structure 0 sills is not positive semi-definite: "
                                f"smallest eigenvalue {smallest:.3f}")


def _expected_regions(tree, proportions, fields):
    """Depth first, one region per facies leaf, each field's interval as cumulative proportions."""
    out = []

    def total(node):
        return proportions[node] if isinstance(node, int) else sum(total(c) for c in node[1])

    def walk(node, box):
        if isinstance(node, int):
            out.append((node, [tuple(b) for b in box]))
            return
        field, children = node
        low, high = box[field]
        shares = [total(c) for c in children]
        start = low
        for k, (child, share) in enumerate(zip(children, shares)):
            end = high if k == len(children) - 1 else start + (high - low) * share / sum(shares)
            walk(child, [(start, end) if f == field else box[f] for f in range(fields)])
            start = end

    walk(tree, [(0.0, 1.0)] * fields)
    return out


def test_truncation_bounds_are_normal_quantiles_of_the_cumulative_proportions():
    rng = np.random.default_rng(8)
    tree = (0, [0, (1, [1, (0, [2, 3])]), 4])
    for _ in range(5):
        proportions = rng.dirichlet(np.ones(5))
        p = o.Plurigaussian([vario(), vario()], proportions=proportions.tolist(), rule=tree)
        regions = json.loads(p._state()[0])["rule"]["regions"]
        expected = _expected_regions(tree, proportions, 2)
        assert [r["facies"] for r in regions] == [f for f, _ in expected]
        for r, (_, box) in zip(regions, expected):
            for (low, high), (p_low, p_high) in zip(r["bounds"], box):
                for got, cumulative in ((low, p_low), (high, p_high)):
                    if cumulative <= 0.0:
                        assert got == "-inf"
                    elif cumulative >= 1.0:
                        assert got == "inf"
                    else:
                        want = stats.norm.ppf(cumulative)
                        assert abs(got - want) <= 1.2e-9 * abs(want), (got, want)


@pytest.mark.parametrize("cls, member, text, message", [
    ("SimulationSummary", "unit", "2", "unit: "),
    ("SimulationSummary", "unit", "furlong", "unit: "),
    ("SimulationSummary", "unit", "", "unit: "),
    ("SimulationSummary", "tonnes", "g/t", "tonnes: `g/t` is no unit of mass"),
    ("SimulationSummary", "tonnes", "parsec", "tonnes: "),
    ("SGS", "unit", "furlong", "unit: "),
    ("SGS", "length_unit", "g/t", "length_unit: "),
    ("TurningBands", "length_unit", "kg", "length_unit: "),
])
def test_restored_units_are_checked_as_the_setters_check_them(cls, member, text, message):
    made = SUMMARIES[cls]() if cls in SUMMARIES else {"SGS": lambda: o.SGS(vario(), o.Search(60.0)),
                                                      "TurningBands": lambda: o.TurningBands(vario(), bands=50)}[cls]()
    meta, columns = made._state()
    record = json.loads(meta)
    record[member] = text
    with pytest.raises(InvalidInput) as raised:
        getattr(o, cls)._from_state(json.dumps(record), columns)
    assert str(raised.value).startswith(message)
    # The same member as the parser reads it, spaces around it, is kept without them.
    record[member] = {"unit": " g/t ", "tonnes": "kt ", "length_unit": "m "}[member]
    back = getattr(o, cls)._from_state(json.dumps(record), columns)
    assert json.loads(back._state()[0])[member] == record[member].strip()


def test_a_fitted_unit_is_kept_as_its_restore_reads_it():
    from orvanta._units import UnitArray

    xyz = points()
    v = np.random.default_rng(2).lognormal(size=len(xyz))
    fits = {
        "SGS": lambda u: o.SGS(vario(), o.Search(60.0)).fit(xyz, UnitArray(v, u)),
        "DSS": lambda u: o.DSS(vario(), o.Search(60.0)).fit(xyz, UnitArray(v, u)),
        "TurningBands": lambda u: o.TurningBands(vario(), bands=20).fit(xyz, UnitArray(v, u)),
        "SimulationSummary": lambda u: o.TurningBands(vario(), bands=20).fit(xyz, UnitArray(v, u)).simulate(
            xyz[:4], n=2, seed=1, grade_tonnage_cutoffs=[0.5], tonnage=UnitArray(np.ones(4), "kt ")),
        "NormalScore": lambda u: o.NormalScore().fit(UnitArray(v, u)),
        "BoxCox": lambda u: o.BoxCox().fit(UnitArray(v, u)),
        "HermiteAnamorphosis": lambda u: o.HermiteAnamorphosis().fit(UnitArray(v, u)),
    }
    for name, fit in fits.items():
        # A unit the parser does not read would make the model's own state unreadable.
        with pytest.raises(InvalidInput, match="^argument 'values': unknown unit `furlong`"):
            fit("furlong")
        model, cls = fit(" g / t "), getattr(o, name)
        if hasattr(model, "_state"):
            meta, columns = model._state()
            again = cls._from_state(meta, columns)._state()[0]
        else:
            meta = model.to_json()
            again = cls.from_json(meta).to_json()
        record = json.loads(meta)
        record = record.get("params", record)
        assert record["unit"] == "g / t", (name, record)
        if name == "SimulationSummary":
            assert record["tonnes"] == "kt"
        assert again == meta, name
