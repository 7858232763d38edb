"""Structure and Variogram: construction, reading back, evaluation, reshaping and JSON."""
import json
import math

import numpy as np
import pytest

import orvanta as ov
from orvanta.errors import InvalidInput


def sph(h, sill, a):
    """Spherical semivariance by its closed form."""
    x = np.minimum(np.asarray(h, dtype=float) / a, 1.0)
    return sill * (1.5 * x - 0.5 * x**3)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("Spherical", "spherical"),
        ("PENTA-spherical", "pentaspherical"),
        ("Sine Hole", "sinehole"),
        ("sine_hole", "sinehole"),
        ("Hole", "sinehole"),
        ("matern", "matern"),
        ("Power", "power"),
    ],
)
def test_model_names_are_cleaned(name, expected):
    assert ov.Structure(name, 1.0, 10.0).model == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ov.Structure("foo", -1, 10), "need sill >= 0 and range > 0"),
        (lambda: ov.Structure("spherical", 1, 0), "need sill >= 0 and range > 0"),
        (lambda: ov.Structure("spherical", float("nan"), 1), "need sill >= 0 and range > 0"),
        (lambda: ov.Structure("Foo Bar", 1, 10), 'unknown model "foobar"'),
        (lambda: ov.Structure('a"b\tc', 1, 10), 'unknown model "a\\"b\\tc"'),
        (lambda: ov.Structure("spherical", float("inf"), 10), "sill must be finite"),
        (
            lambda: ov.Structure("matern", 1, 10, order=0.1),
            "invalid parameters: Matern order must be finite and greater than 0.25, got 0.1",
        ),
        (
            lambda: ov.Structure("power", 1, 10, exponent=float("nan")),
            "invalid parameters: power exponent must be finite and positive, got NaN",
        ),
        (lambda: ov.Variogram([("spherical", 1.0, 10.0)], nugget=-0.1), "nugget must be >= 0"),
        (lambda: ov.Variogram([], nugget=float("nan")), "nugget must be finite"),
        (lambda: ov.Variogram([], nugget=float("inf")), "nugget must be finite"),
        (lambda: ov.Variogram(("spherical", 1.0, 10.0)), "structures are Structure or (model, sill, range) tuples"),
        (lambda: ov.Variogram([["spherical", 1.0, 10.0]]), "structures are Structure or (model, sill, range) tuples"),
        (lambda: ov.Variogram([("spherical", "x", 10.0)]), "structures are Structure or (model, sill, range) tuples"),
        (lambda: ov.Variogram([("spherical", 1.0, [1])]), "range must be a number or text such as '150 ft'"),
        (lambda: ov.Variogram([("spherical", -1.0, 10.0)]), "need sill >= 0 and range > 0"),
        (lambda: ov.Variogram([("spherical", math.inf, 10.0)]), "sill must be finite"),
        (
            lambda: ov.Variogram([("spherical", 1.0, "10 m")], length_unit="ft"),
            "the variogram and search lengths are in ft and m; give them one length unit",
        ),
        (
            lambda: ov.Variogram([("spherical", 1.0, "10 m"), ("gaussian", 1.0, "150 ft")]),
            "the variogram and search lengths are in m and ft; give them one length unit",
        ),
        (lambda: ov.Variogram([("spherical", 1.0, 10.0)], length_unit="g/t"), "coordinates need a length unit"),
        (lambda: ov.Variogram([], ratios=(0.5, 0)), "invalid anisotropy: all ranges must be positive"),
        (lambda: ov.Variogram([], rotation=(math.nan, 0, 0)), "rotation must be finite"),
        (lambda: ov.Variogram([]).with_anisotropy((0, math.inf, 0), (1, 1)), "rotation must be finite"),
        (lambda: ov.Variogram([]).standardized(), "standardizing needs positive sills"),
        (lambda: ov.Variogram([("spherical", 1.0, 10.0)]).standardized(sill=0), "standardizing needs positive sills"),
        (lambda: ov.Variogram([("spherical", 1.0, 10.0)]).standardized(sill=math.inf), "standardizing needs positive sills"),
        (lambda: ov.Variogram([("spherical", 1.0, 10.0)]).gamma(5.0), "h must be a 1-D numeric array"),
        (lambda: ov.Variogram([("spherical", 1.0, 10.0)]).covariance([[1.0]]), "h must be a 1-D numeric array"),
        (
            lambda: ov.Variogram([("spherical", 1.0, 10.0)]).gamma_between(np.zeros((3, 3)), np.zeros((2, 3))),
            "b: expected 3 values, got 2",
        ),
    ],
)
def test_invalid_input_messages(call, message):
    with pytest.raises(InvalidInput) as e:
        call()
    assert str(e.value).startswith(message)


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: ov.Variogram("spherical"), "structures"),
        (lambda: ov.Variogram([], rotation=[1, 2, 3]), "rotation"),
        (lambda: ov.Variogram([], rotation=(1, 2)), "rotation"),
        (lambda: ov.Variogram([], nugget=None), "nugget"),
        (lambda: ov.Variogram([], length_unit=3), "length_unit"),
        (lambda: ov.Structure(1, 1, 1), "model"),
        (lambda: ov.Structure("spherical", "1", 1), "sill"),
        (lambda: ov.Variogram([]).standardized(sill=None), "sill"),
    ],
)
def test_argument_errors_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call()


def test_structure_reprs_and_parameters():
    assert repr(ov.Structure("spherical", 1, 100)) == 'Structure("spherical", sill=1, range=100)'
    assert repr(ov.Structure("spherical", 0.00001, 0.5)) == 'Structure("spherical", sill=0.00001, range=0.5)'
    # The order is shown only by to_json; other shapes ignore it.
    assert repr(ov.Structure("matern", 1, 10, order=2.5)) == 'Structure("matern", sill=1, range=10)'
    assert json.loads(ov.Structure("matern", 1, 10).to_json())["model"] == {"Matern": {"order": 1.5}}
    assert json.loads(ov.Structure("matern", 1, 10, order=2.5).to_json())["model"] == {"Matern": {"order": 2.5}}
    assert json.loads(ov.Structure("spherical", 1, 10, order=3).to_json())["model"] == "Spherical"
    assert ov.Structure("spherical", 0, 10).sill == 0.0


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({}, 'Variogram(nugget=0, structures=[], rotation=(0.0, 0.0, 0.0), ratios=(1.0, 1.0))'),
        (
            {"structures": [("spherical", 1.0, 10.0)], "nugget": 0.5, "rotation": (45, 0.00001, 0)},
            'Variogram(nugget=0.5, structures=[Structure("spherical", sill=1, range=10)], '
            "rotation=(45.0, 1e-5, 0.0), ratios=(1.0, 1.0))",
        ),
        (
            {"structures": [("gaussian", 2.0, 1e21), ("cubic", 1.0, 3.0)], "ratios": (0.5, 1e16)},
            'Variogram(nugget=0, structures=[Structure("gaussian", sill=2, range=1000000000000000000000), '
            'Structure("cubic", sill=1, range=3)], rotation=(0.0, 0.0, 0.0), ratios=(0.5, 1e16))',
        ),
        (
            {"structures": [("spherical", 1.0, 10.0)], "rotation": (-0.0, 0.00002, 1.5e-7)},
            'Variogram(nugget=0, structures=[Structure("spherical", sill=1, range=10)], '
            "rotation=(-0.0, 2e-5, 1.5e-7), ratios=(1.0, 1.0))",
        ),
    ],
)
def test_variogram_reprs(kwargs, text):
    kwargs = dict(kwargs)
    structures = kwargs.pop("structures", [])
    assert repr(ov.Variogram(structures, **kwargs)) == text


def test_variogram_reads_back_its_parts():
    v = ov.Variogram(
        [ov.Structure("exponential", 2.0, 30.0), ("spherical", 1.0, "120 m")],
        nugget=0.25,
        rotation=(30, 10, 5),
        ratios=(0.5, 0.25),
    )
    assert v.length_unit == "m" and v.unit is None
    assert v.nugget == 0.25 and v.sill == 3.25
    assert v.rotation == (30.0, 10.0, 5.0) and v.ratios == (0.5, 0.25)
    assert [(s.model, s.sill, s.range) for s in v.structures] == [("exponential", 2.0, 30.0), ("spherical", 1.0, 120.0)]
    assert v.structures[0] is not v.structures[0]
    iso = ov.Variogram([("spherical", 1.0, 10.0)], rotation=(0, 0, 0), ratios=(1, 1))
    assert iso.rotation == (0.0, 0.0, 0.0) and iso.ratios == (1.0, 1.0)
    assert json.loads(iso.to_json())["anisotropy"] is None
    assert json.loads(ov.Variogram([], rotation=(30, 0, 0)).to_json())["anisotropy"]["azimuth"] == 30.0


def test_evaluation_against_closed_forms():
    v = ov.Variogram([("spherical", 2.0, 10.0)], nugget=0.5)
    h = np.array([0.0, 2.5, 5.0, 10.0, 20.0])
    g = v.gamma(h)
    assert g.dtype == np.float64 and g.shape == (5,)
    np.testing.assert_allclose(g[1:], 0.5 + sph(h[1:], 2.0, 10.0), rtol=1e-15)
    assert g[0] == 0.0
    np.testing.assert_allclose(v.covariance(h), 2.5 - np.r_[0.0, 0.5 + sph(h[1:], 2.0, 10.0)], rtol=1e-15)
    assert ov.Variogram([("spherical", 2.0, 10.0)]).gamma([5.0])[0] == 1.375
    # Non-finite and negative lags are evaluated, not refused.
    assert list(v.gamma([-1.0, float("nan")])) == [0.0, 0.0]
    # Far beyond a vanishing range the Matérn shapes give the sill, not an overflow.
    for order in (0.5, 1.5, 2.5):
        far = ov.Variogram([ov.Structure("matern", 1.0, 1e-200, order=order)], nugget=0.5)
        assert far.gamma([1.0, 100.0]).tolist() == [1.5, 1.5]
        assert far.covariance([100.0]).tolist() == [0.0]


def test_gamma_between_honours_anisotropy():
    v = ov.Variogram([("exponential", 1.0, 100.0)], rotation=(90, 0, 0), ratios=(0.25, 1.0))
    a = np.zeros((2, 2))
    b = np.array([[50.0, 0.0], [0.0, 50.0]])  # along the major axis (east), then across it (north)
    g = v.gamma_between(a, b)
    expected = 1 - np.exp(-3 * np.array([50.0, 200.0]) / 100.0)
    np.testing.assert_allclose(g, expected, rtol=1e-12)
    # Three columns give the same answer as two with z = 0.
    np.testing.assert_array_equal(v.gamma_between(np.zeros((2, 3)), np.c_[b, np.zeros(2)]), g)


def test_standardized_and_with_anisotropy():
    v = ov.Variogram([("spherical", 3.0, "10 ft")], nugget=1.0, rotation=(20, 0, 0), ratios=(0.5, 1.0))
    s = v.standardized()
    assert s.nugget == 0.25 and s.structures[0].sill == 0.75
    assert s.length_unit == "ft" and s.unit is None and s.rotation == v.rotation
    assert v.standardized(sill=2.0).sill == 2.0
    iso = v.with_anisotropy((0, 0, 0), (1, 1))
    assert iso.rotation == (0.0, 0.0, 0.0) and iso.ratios == (1.0, 1.0)
    assert iso.nugget == 1.0 and iso.length_unit == "ft" and iso.structures[0].range == 10.0
    turned = v.with_anisotropy((45.0, 0.0, 0.0), (0.3, 0.2))
    assert turned.rotation == (45.0, 0.0, 0.0) and turned.ratios == (0.3, 0.2)


def test_json_round_trip_keeps_everything():
    v = ov.Variogram(
        [("matern", 1.0, "25 m"), ov.Structure("power", 0.5, 10.0, exponent=1.5), ("hole", 0.1, 7.0)],
        nugget=0.1,
        rotation=(45.0, 0.00001, 3.0),
        ratios=(0.5, 0.2),
    )
    text = v.to_json()
    parsed = json.loads(text)
    assert list(parsed)[:2] == ["type", "format"] and parsed["type"] == "Variogram" and parsed["format"] == 1
    assert parsed["length_unit"] == "m" and "unit" not in parsed
    w = ov.Variogram.from_json(text)
    assert repr(w) == repr(v) and w.to_json() == text and w.length_unit == "m"
    s = ov.Structure("matern", 2.0, 5.0, order=2.5)
    assert ov.Structure.from_json(s.to_json()).to_json() == s.to_json()


@pytest.mark.parametrize(
    "cls, text, message",
    [
        (ov.Variogram, ov.Structure("spherical", 1, 1).to_json(), 'expected a Variogram, found "Structure"'),
        (ov.Structure, "[1, 2]", "expected a JSON object"),
        (ov.Structure, '{"format": 1}', "expected a Structure, found null"),
        (ov.Variogram, '{"type": "Variogram"}', "missing or invalid format number"),
        (ov.Variogram, '{"type": "Variogram", "format": -1}', "missing or invalid format number"),
        (
            ov.Variogram,
            '{"type": "Variogram", "format": 2}',
            "format 2 is newer than this orvanta reads (up to 1); upgrade orvanta",
        ),
        (ov.Variogram, '{"type": "Variogram", "format": 1, "structures": []}', "missing field `nugget`"),
        # Stored models pass the constructors' checks.
        (
            ov.Variogram,
            '{"type": "Variogram", "format": 1, "nugget": -1.0, "structures": []}',
            "nugget must be >= 0",
        ),
        (
            ov.Variogram,
            '{"type": "Variogram", "format": 1, "nugget": 0.0, '
            '"structures": [{"model": "Spherical", "sill": 1.0, "range": 0.0}]}',
            "need sill >= 0 and range > 0",
        ),
        (
            ov.Variogram,
            '{"type": "Variogram", "format": 1, "nugget": 0.0, "structures": [], "length_unit": "kg"}',
            "coordinates need a length unit",
        ),
        (ov.Variogram, '{"type": "Variogram", "format": 1, "nugget": "NaN", "structures": []}', "nugget must be finite"),
        (
            ov.Variogram,
            '{"type": "Variogram", "format": 1, "nugget": 0.0, "structures": [], "anisotropy": '
            '{"azimuth": "NaN", "dip": 0.0, "rake": 0.0, "major": 1.0, "semi": 1.0, "minor": 1.0}}',
            "rotation must be finite",
        ),
        (
            ov.Variogram,
            '{"type": "Variogram", "format": 1, "nugget": 0.0, '
            '"structures": [{"model": "Spherical", "sill": "inf", "range": 1.0}]}',
            "sill must be finite",
        ),
        (
            ov.Structure,
            '{"type": "Structure", "format": 1, "model": "Spherical", "sill": "inf", "range": 3.0}',
            "sill must be finite",
        ),
        (
            ov.Structure,
            '{"type": "Structure", "format": 1, "model": "Spherical", "sill": -2.0, "range": 3.0}',
            "need sill >= 0 and range > 0",
        ),
        (
            ov.Structure,
            '{"type": "Structure", "format": 1, "model": {"Power": {"exponent": 0.0}}, "sill": 1.0, "range": 3.0}',
            "invalid parameters: power exponent must be finite and positive",
        ),
    ],
)
def test_from_json_refusals(cls, text, message):
    with pytest.raises(InvalidInput) as e:
        cls.from_json(text)
    assert str(e.value).startswith(message)


def test_from_json_refuses_text_that_is_not_json():
    with pytest.raises(InvalidInput):
        ov.Variogram.from_json("{not json")


def test_classes_are_registered_in_order():
    area = [
        "Structure", "Variogram", "ExperimentalVariogram", "VariogramSet", "VariogramMap", "VariogramVolume",
        "Coregionalization", "Transiogram", "experimental_variogram", "experimental_variograms", "dissemination",
        "_realization_variograms", "variogram_map", "variogram_volume", "experimental_transiogram",
    ]
    names = ov.__all__
    start = names.index("Structure")
    assert names[start : start + len(area)] == area
    assert start > names.index("BlockModel")
    assert ov.Variogram.__module__ == "orvanta" and ov.Structure.__module__ == "orvanta"
    assert ov.Variogram.__doc__.startswith("Nugget plus nested structures")


def test_gamma_between_reads_containers():
    v = ov.Variogram([("spherical", 2.0, 10.0)])
    a = ov.PointSet(np.zeros((2, 3)))
    b = ov.PointSet(np.array([[5.0, 0.0, 0.0], [20.0, 0.0, 0.0]]))
    np.testing.assert_allclose(v.gamma_between(a, b), [1.375, 2.0])
    with pytest.raises(InvalidInput, match="coordinates must be finite"):
        v.gamma_between(np.array([[np.nan, 0.0]]), np.zeros((1, 2)))
