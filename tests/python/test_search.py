import decimal
import fractions
import json
import math

import numpy as np
import pytest

import orvanta
from orvanta import HighGrade, InvalidInput, Search


def test_default_search_json_text_and_round_trip():
    s = Search(100)
    assert s.to_json() == (
        '{"type":"Search","format":1,"min_samples":1,"max_samples":16,"radius":100.0,'
        '"max_per_hole":null,"octant":false,"anisotropy":null,"high_grade":null}'
    )
    back = Search.from_json(s.to_json())
    assert back.to_json() == s.to_json()
    assert repr(Search(150, sectors=6)) == (
        "Search(radius=150, max_samples=16, min_samples=1, octant=false, sectors=Some(6))"
    )


def test_ellipsoid_from_rotation_ratios_and_ranges():
    plain = Search(100)
    assert (plain.rotation, plain.ratios, plain.ranges) == (None, None, None)
    assert Search(100, rotation=(0, 0, 0)).rotation is None
    assert Search(100, rotation=(-0.0, 0, 0), ratios=(1, 1)).rotation is None
    s = Search(100, ratios=(0.5, 0.25))
    assert s.rotation == (0.0, 0.0, 0.0)
    assert s.ranges == (100.0, 50.0, 25.0)
    s = Search(ranges=(80, 40, 10))
    assert (s.radius, s.ratios, s.rotation) == (80, (0.5, 0.125), (0.0, 0.0, 0.0))
    assert Search(ranges=(100, 50, 7)).ranges == (100.0, 50.0, 100 * (7 / 100))
    iso = Search(ranges=(80, 80, 80))
    assert iso.radius == 80 and iso.ranges is None
    assert Search(100, rotation=(45, 0, 0)).ratios == (1.0, 1.0)
    assert Search(100, ratios=(2, 3)).ratios == (2.0, 3.0)
    assert Search(100, rotation=(360, 0, 0)).rotation == (360.0, 0.0, 0.0)
    assert math.isinf(Search(math.inf).radius)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(radius=10, ranges=(1, 1, 1)), "give radius or ranges, not both"),
        (dict(), "give radius or ranges"),
        (dict(ranges=(80, 40, 10), ratios=(1, 1)), "give ratios with radius, not with ranges"),
        (dict(ranges=(80, 0, 10)), "ranges must be > 0"),
        (dict(radius=100, ratios=(0.5, 0)), "invalid anisotropy: all ranges must be positive"),
        (dict(radius=0), "invalid parameters: need radius > 0 and 1 <= min_samples <= max_samples"),
        (dict(radius=100, max_per_sector=4), "max_per_sector needs octant or sectors"),
        (dict(radius=100, target_slope=1, target_efficiency=0.5),
         "give at most one of target_slope and target_efficiency"),
        (dict(radius=100, target_efficiency=1.5), "target_efficiency must be finite and <= 1"),
        (dict(radius=100, target_slope=0), "target_slope must be finite and > 0"),
        (dict(radius=100, soft=-1), "soft distances must be >= 0"),
        (dict(radius=100, soft={("a", "b"): -1}), "soft distances must be >= 0"),
        (dict(radius=100, soft={"a": 1}), "soft keys must be (target_domain, sample_domain) pairs"),
        (dict(radius=100, soft=[1]), "soft must be a distance or a dict {(target_domain, sample_domain): distance}"),
        (dict(radius=100, soft={("a", math.inf): 1}),
         "argument 'soft': labels must be strings, finite numbers or booleans, not inf"),
        (dict(radius="150 ft", length_unit="m"),
         "the variogram and search lengths are in m and ft; give them one length unit"),
        (dict(radius=[150]), "radius must be a number or text such as '150 ft'"),
        (dict(radius=100, high_grade="x"), "high_grade must be a HighGrade or (threshold, radius)"),
        (dict(radius=100, high_grade=(1, (10, 5, 5))), "high_grade must be a HighGrade or (threshold, radius)"),
        (dict(radius=100, high_grade=(1, np.array([10.0, 5.0, 5.0]))),
         "high_grade must be a HighGrade or (threshold, radius)"),
        (dict(radius=100, high_grade=(1, -1)), "high_grade needs a threshold, a radius >= 0 and ranges > 0"),
        (dict(radius=100, octant=True, sectors=4), "invalid parameters: give octant or sectors, not both"),
        (dict(radius=100, rotation=(math.nan, 0, 0)), "rotation must be finite"),
        (dict(radius=100, rotation=(0, math.inf, 0), ratios=(0.5, 0.5)), "rotation must be finite"),
        (dict(ranges=(80, 40, 10), rotation=(0, 0, -math.inf)), "rotation must be finite"),
    ],
)
def test_search_construction_errors(kwargs, message):
    with pytest.raises(InvalidInput) as err:
        Search(**kwargs)
    assert str(err.value) == message


def test_search_units_counts_and_calibration():
    s = Search("150 ft")
    assert (s.radius, s.length_unit) == (150, "ft")
    with pytest.raises(InvalidInput, match="^coordinates need a length unit such as m or ft, got mass"):
        Search("150 kg")
    with pytest.raises(InvalidInput) as err:
        Search("ft 150")
    assert str(err.value) == "radius: `ft 150` is not a number followed by a unit"
    # Anything the host turns into a float is a radius: NumPy scalars, fractions, decimals.
    for radius in (np.int64(150), np.float32(150), fractions.Fraction(300, 2), decimal.Decimal("150")):
        assert Search(radius).radius == 150
    assert Search(100, octant=True, max_per_sector=4).max_per_sector == 4
    assert Search(100, sectors=6).max_per_sector == 3
    assert Search(100, target_efficiency=-2).target_efficiency == -2
    assert Search(100, target_slope=0.9).target_slope == 0.9
    assert Search(100, target_slope=0.9).target_efficiency is None
    hg = Search(100, high_grade=(5, 20)).high_grade
    assert hg == HighGrade(5, 20)
    assert Search(100, high_grade=HighGrade(5, (10, 5, 5))).high_grade.ranges == (10.0, 5.0, 5.0)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(max_samples=1.5), TypeError),
        (dict(max_samples=-1), OverflowError),
        (dict(rotation=[0, 0, 0]), TypeError),
        (dict(length_unit=3), TypeError),
        (dict(octant=1), TypeError),
    ],
)
def test_search_argument_types_name_the_argument(kwargs, error):
    name = next(iter(kwargs))
    with pytest.raises(error, match=name):
        Search(100, **kwargs)


def test_soft_labels_read_back_as_given():
    s = Search(10, soft={("a", "b"): 20, (1, 2.0): 3, (True, None): 1, (2.5, float("nan")): 0})
    assert s.soft == {("a", "b"): 20.0, (1, 2): 3.0, (True, None): 1.0, (2.5, None): 0.0}
    text = s.to_json()
    doc = json.loads(text)
    assert doc["soft"]["pairs"][0] == {"target": "a", "sample": "b", "distance": 20.0}
    assert Search.from_json(text).soft == s.soft
    assert json.loads(Search(10, soft=5).to_json())["soft"] == {"all": 5.0}
    assert Search(10, soft=5).soft == 5.0
    assert Search(10, length_unit="m").to_json().endswith('"length_unit":"m"}')
    # Labels beyond the signed 64-bit range read back as floats, as fitted domain labels do.
    (target, sample), = Search(10, soft={(2**63, 2**63 - 1): 1}).soft
    assert (type(target), target, type(sample), sample) == (float, 2.0**63, int, 2**63 - 1)


def test_search_json_edge_cases():
    s = Search(math.inf, sectors=4, octant=False)
    doc = json.loads(s.to_json())
    assert doc["radius"] == "inf" and doc["sectors"] == {"count": 4, "max_per_sector": 4}
    assert math.isinf(Search.from_json(s.to_json()).radius)
    zero = '{"type":"Search","format":1,"min_samples":1,"max_samples":0,"radius":100.0,"octant":false}'
    # What the constructor refuses does not load either.
    with pytest.raises(InvalidInput, match=r"^invalid parameters: need radius > 0 and 1 <= min_samples <= max_samples$"):
        Search.from_json(zero)
    cases = [
        ('{"type":"Search","format":1,"min_samples":1,"max_samples":16,"radius":1}', "missing field `octant`"),
        ('{"type":"HighGrade","format":1}', 'expected a Search, found "HighGrade"'),
        ('{"type":"Search","format":2}', "format 2 is newer than this orvanta reads (up to 1); upgrade orvanta"),
        ('{"type":"Search"}', "missing or invalid format number"),
        ("[1]", "expected a JSON object"),
        ('{"type":"Search","format":1,"min_samples":1,"max_samples":16.0,"radius":1,"octant":false}',
         "invalid type: floating point `16.0`, expected usize in field `max_samples`"),
        ('{"type":"Search","format":1,"radius":"bad","soft":"all"}',
         "invalid type: unit variant, expected newtype variant"),
        ('{"type":"Search","format":1,"min_samples":1,"max_samples":16,"radius":null,"octant":false}',
         "data did not match any variant of untagged enum Float in field `radius`"),
    ]
    for text, message in cases:
        with pytest.raises(InvalidInput) as err:
            Search.from_json(text)
        assert str(err.value) == message
    with pytest.raises(InvalidInput):
        Search.from_json("{")
    deep = '{"type":"Search","format":1,"x":' + "[" * 5000 + "]" * 5000 + "}"
    with pytest.raises(InvalidInput, match="deeper"):
        Search.from_json(deep)


def test_restored_rotations_must_be_finite():
    # Each angle of the search's ellipsoid and of its high-grade ellipsoid, as the constructors ask.
    base = json.loads(Search(100, rotation=(30, 10, 5), ratios=(0.5, 0.25),
                             high_grade=HighGrade(2.0, (50, 20, 10), rotation=(10, 0, 0))).to_json())
    assert Search.from_json(json.dumps(base)).rotation == (30.0, 10.0, 5.0)
    for owner in (base["anisotropy"], base["high_grade"]["anisotropy"]):
        for key in ("azimuth", "dip", "rake"):
            saved = owner[key]
            for bad in ("NaN", "inf", "-inf"):
                owner[key] = bad
                with pytest.raises(InvalidInput, match=r"^rotation must be finite$"):
                    Search.from_json(json.dumps(base))
            owner[key] = saved
    with pytest.raises(InvalidInput, match=r"^rotation must be finite$"):
        HighGrade.from_json(json.dumps(base["high_grade"] | {"type": "HighGrade", "format": 1}
                                       | {"anisotropy": base["high_grade"]["anisotropy"] | {"dip": "NaN"}}))


def test_search_rotation_leaves_no_estimate_undefined():
    rng = np.random.default_rng(2)
    xy = rng.uniform(0, 100, (40, 2))
    v = rng.normal(size=40)
    model = orvanta.Variogram([orvanta.Structure("spherical", 1.0, 50.0)])
    est = orvanta._Estimator("ordinary", Search(40.0, rotation=(20.0, 0, 0)), model).fit(xy, v)
    assert np.isfinite(est.predict(xy[:5])).all()
    with pytest.raises(InvalidInput, match=r"^rotation must be finite$"):
        orvanta._Estimator("ordinary", Search(40.0, rotation=(float("nan"), 0, 0)), model)


def test_passes_and_vary():
    base = Search(ranges=(80, 40, 10))
    passes = Search.passes(base)
    assert [p.radius for p in passes] == [80, 160, 240]
    assert passes[1].ranges == (160.0, 80.0, 20.0)
    a, b = Search.passes(Search(100, sectors=4), (1, 2), max_samples=(16, 32))
    assert (a.max_per_sector, b.max_per_sector) == (4, 8)
    a, b = Search.passes(Search(100, sectors=4, max_per_sector=5), (1, 2), max_samples=(16, 32))
    assert (a.max_per_sector, b.max_per_sector) == (5, 5)
    soft = Search(100, soft={("a", "b"): 2}, length_unit="m")
    p = Search.passes(soft, (2,))[0]
    assert (p.soft, p.length_unit) == ({("a", "b"): 2.0}, "m")
    with pytest.raises(InvalidInput, match="^passes need at least one factor$"):
        Search.passes(base, ())
    with pytest.raises(InvalidInput, match="^max_samples: expected 2 values, got 1$"):
        Search.passes(base, (1, 2), max_samples=(16,))
    with pytest.raises(InvalidInput, match="^factors must be finite and > 0$"):
        Search.passes(base, (1, 0))
    with pytest.raises(TypeError, match="factors"):
        Search.passes(base, "12")
    with pytest.raises(TypeError, match="base"):
        Search.passes(HighGrade(1, 1))
    v = Search(100, min_holes=2)._vary(1.5, 24, None)
    assert (v.radius, v.max_samples, v.min_holes) == (150, 24, None)



# Arrays of integers are read whole; they must read as their lists do, and refuse what the lists refuse
# in the same words.
_INTEGER_ARRAYS = [
    *(np.array([1, 3, 2], dtype=t) for t in ("i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", ">i8", "<u4")),
    np.array([1, 9, 3, 9, 2], dtype=np.int64)[::2],
    __import__("array").array("l", [1, 3, 2]),
    memoryview(np.array([1, 3, 2], dtype=np.int16)),
]


@pytest.mark.parametrize("array", _INTEGER_ARRAYS, ids=lambda a: str(getattr(a, "dtype", type(a).__name__)))
def test_passes_read_integer_arrays_as_their_lists(array):
    base = Search(ranges=(80, 40, 10), min_samples=1)
    want = [p.to_json() for p in Search.passes(base, [1, 3, 2], min_samples=[1, 3, 2], max_samples=[1, 3, 2])]
    got = [p.to_json() for p in Search.passes(base, array, min_samples=array, max_samples=array)]
    assert got == want


def test_passes_refuse_integer_arrays_as_their_lists():
    base = Search(100)
    for name, values, dtype in (("min_samples", [1, -2], np.int64), ("max_samples", [5, -1], np.int16)):
        texts = []
        for given in (values, np.array(values, dtype=dtype)):
            with pytest.raises(Exception) as caught:
                Search.passes(base, (1, 2), **{name: given})
            texts.append((type(caught.value), str(caught.value)))
        assert texts[0] == texts[1], texts
    big = np.array([2**62 + 1, 2**53 + 1], dtype=np.int64)
    assert [p.radius for p in Search.passes(Search(1.0), big)] == [float(int(x)) for x in big]
    assert [p.radius for p in Search.passes(Search(1.0), np.array([2**64 - 1], np.uint64))] == [float(2**64 - 1)]


def test_high_grade():
    h = HighGrade(2.5, 50)
    assert repr(h) == 'HighGrade(2.5, 50, mode="drop")'
    assert h.to_json() == '{"type":"HighGrade","format":1,"threshold":2.5,"radius":50.0,"mode":"drop"}'
    assert (h.ranges, h.rotation, h.mode) == (None, None, "drop")
    own = HighGrade(2.5, (80, 40, 10), rotation=(30, 0, 0), mode="clamp")
    assert repr(own) == 'HighGrade(2.5, (80.0, 40.0, 10.0), rotation=(30.0, 0.0, 0.0), mode="clamp")'
    assert own.ranges == (80.0, 40.0, 10.0)
    assert HighGrade(1, (50, 50, 50)).rotation == (0.0, 0.0, 0.0)
    assert HighGrade(np.float64(2.5), np.int64(50)) == h
    assert "anisotropy" in HighGrade(1, (50, 50, 50)).to_json()
    for obj in (h, own, HighGrade(math.inf, 0)):
        assert HighGrade.from_json(obj.to_json()) == obj
    assert json.loads(HighGrade(math.inf, 0).to_json())["threshold"] == "inf"
    assert h != own and h != "x" and h == HighGrade(2.5, 50.0)
    rule = "high_grade needs a threshold, a radius >= 0 and ranges > 0"
    for args, kwargs, message in [
        ((2.5, 0), dict(rotation=(0, 0, 0)), rule),
        ((math.nan, 1), {}, rule),
        ((1, (80, 40, 0)), {}, rule),
        ((1, (80, 40)), {}, "radius must be a distance or (major, semi, minor)"),
        ((1, np.array([80.0, 40.0, 10.0])), {}, "radius must be a distance or (major, semi, minor)"),
        ((1, "80"), {}, "radius must be a distance or (major, semi, minor)"),
        ((1, -1), dict(mode="Clamp"), "mode must be 'drop' or 'clamp', not \"Clamp\""),
        ((1, 50), dict(rotation=(math.nan, 0, 0)), "rotation must be finite"),
        ((1, (80, 40, 10)), dict(rotation=(0, 0, math.inf)), "rotation must be finite"),
    ]:
        with pytest.raises(InvalidInput) as err:
            HighGrade(*args, **kwargs)
        assert str(err.value) == message
    with pytest.raises(TypeError, match="rotation"):
        HighGrade(1, 1, rotation=[0, 0, 0])
    with pytest.raises(TypeError, match="threshold"):
        HighGrade("1", 1)


def test_registration():
    names = orvanta.__all__
    assert names.index("Search") < names.index("HighGrade")
    assert Search.__module__ == "orvanta" and HighGrade.__module__ == "orvanta"
