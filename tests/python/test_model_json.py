"""The JSON texts of the parameter classes as an outside reader sees them: one envelope, record number
forms, escapes, repeated keys and the shared reader's error texts."""

import json
import math
import subprocess
import sys
import textwrap

import pytest

import orvanta as ov
from orvanta import InvalidInput


def _pairs(text):
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


def test_structure_text_and_record_number_forms():
    assert ov.Structure("spherical", 1, 100).to_json() == (
        '{"type":"Structure","format":1,"model":"Spherical","sill":1.0,"range":100.0}'
    )
    tiny_huge = ov.Structure("spherical", 1e-6, 1e16).to_json()
    assert tiny_huge.endswith('"sill":1e-6,"range":1e+16}')
    assert ov.Structure("spherical", 0.00001, 2.5e20).to_json().endswith('"sill":0.00001,"range":2.5e+20}')
    doc = json.loads(tiny_huge)
    assert (doc["sill"], doc["range"]) == (1e-6, 1e16)
    assert ov.Structure.from_json(tiny_huge).to_json() == tiny_huge


def test_every_class_writes_the_envelope_first_and_reads_its_own_text():
    objects = [
        ov.Structure("matern", 2.0, 5.0, order=2.5),
        ov.Variogram([("spherical", 1.0, 10.0)], nugget=0.1, rotation=(30.0, 0.0, 0.0), ratios=(0.5, 0.5)),
        ov.Coregionalization([[1.0, 0.2], [0.2, 0.5]], structures=[("spherical", 90.0, [[1.0, 0.0], [0.0, 1.0]])]),
        ov.Transiogram([0.25, 0.75], 10.0),
        ov.Search(100, sectors=4, length_unit="m"),
        ov.HighGrade(2.5, 50),
    ]
    for obj in objects:
        cls = type(obj)
        text = obj.to_json()
        members = [k for k, _ in _pairs(text)]
        assert members[:2] == ["type", "format"] and len(set(members)) == len(members), text
        assert json.loads(text)["type"] == cls.__name__ and json.loads(text)["format"] == 1
        assert " " not in text and "\n" not in text
        assert cls.from_json(text).to_json() == text
        # Member order in the text does not matter to the readers.
        shuffled = json.dumps(dict(reversed(list(json.loads(text).items()))))
        assert cls.from_json(shuffled).to_json() == text


def test_method_docstrings():
    params = "JSON of the parameters and, once fitted, the fitted state."
    reads = "Reads `to_json` output; raises InvalidInput on another class's JSON\nor a newer format."
    cases = [
        (ov.Structure, params, reads),
        (ov.Variogram, "JSON of the model.", reads),
        (ov.Coregionalization, params, reads),
        (ov.Transiogram, "JSON of the model.", reads),
        (ov.Search, params, reads),
        (ov.HighGrade, None, None),
        (ov.Categories, None, reads),
        (ov.LocalGrid, None, None),
        (ov.PolygonSelector, "JSON of the rings and the elevation window.", reads),
        (ov.Unfold, "JSON of the surfaces and options.", reads),
        (ov.Capping, params, reads),
    ] + [(getattr(ov, name), params, reads) for name in (
        "NormalScore", "HermiteAnamorphosis", "BoxCox", "Declustering", "KernelDensity", "GaussianMixture",
        "StepwiseConditional", "UniformConditioning", "MAF", "PCA", "PPMT", "Trend", "GaussianImputer")]
    for cls, to_doc, from_doc in cases:
        assert (cls.to_json.__doc__, cls.to_json.__text_signature__) == (to_doc, "($self)"), cls
        assert (cls.from_json.__doc__, cls.from_json.__text_signature__) == (from_doc, "(text)"), cls


def test_texts_are_escaped_as_python_json_reads_them():
    odd = 'q"b\\c\td\x1f\x7f'
    s = ov.Search(10, soft={(odd, "é"): 2.0})
    text = s.to_json()
    assert '"target":"q\\"b\\\\c\\td\\u001f\x7f"' in text
    assert '"sample":"é"' in text
    pair = json.loads(text)["soft"]["pairs"][0]
    assert (pair["target"], pair["sample"], pair["distance"]) == (odd, "é", 2.0)
    assert ov.Search.from_json(text).soft == s.soft


def test_non_finite_numbers_are_texts_that_read_back():
    s = ov.Search(math.inf, soft=math.inf)
    doc = json.loads(s.to_json())
    assert doc["radius"] == "inf" and doc["soft"] == {"all": "inf"}
    back = ov.Search.from_json(s.to_json())
    assert math.isinf(back.radius) and back.soft == math.inf
    h = ov.HighGrade(-math.inf, math.inf)
    assert json.loads(h.to_json())["threshold"] == "-inf"
    assert ov.HighGrade.from_json(h.to_json()) == h


def _text(cls, **members):
    return json.dumps({"type": cls.__name__, "format": 1, **members})


@pytest.mark.parametrize(
    "cls, text, check",
    [
        # The later of two equal keys stands, even where the earlier would not read.
        (ov.Structure, '{"type":"Structure","format":1,"model":"Spherical","sill":"x","range":9,"sill":2}',
         lambda s: (s.sill, s.range) == (2.0, 9.0)),
        (ov.Variogram, '{"type":"Variogram","format":1,"nugget":5,"structures":[],"nugget":0.5}',
         lambda v: v.nugget == 0.5),
        (ov.Transiogram, '{"type":"Transiogram","format":1,"range":-1,"proportions":[1],"range":4}',
         lambda t: json.loads(t.to_json())["range"] == 4.0),
        (ov.Coregionalization,
         '{"type":"Coregionalization","format":1,"nvar":3,"nugget":[[1]],"structures":[],"nvar":1}',
         lambda c: json.loads(c.to_json())["nvar"] == 1),
        (ov.Structure, '{"type":"Search","format":1,"type":"Structure","model":"Cubic","sill":1,"range":2}',
         lambda s: s.model == "cubic"),
    ],
)
def test_repeated_keys_keep_the_later_value(cls, text, check):
    assert check(cls.from_json(text))


@pytest.mark.parametrize(
    "cls, text, message",
    [
        # Search records refuse a member given twice.
        (ov.Search, '{"type":"Search","format":1,"min_samples":1,"max_samples":8,"radius":5,"octant":false,'
         '"radius":6}', "duplicate field `radius`"),
        (ov.Search, '{"type":"Search","format":1,"min_samples":1,"max_samples":8,"radius":5,"octant":false,'
         '"soft":null,"soft":{"all":1}}', "duplicate field `soft`"),
        (ov.Search, '{"type":"Search","format":1,"min_samples":1,"max_samples":8,"radius":5,"octant":false,'
         '"calibration":{"slope":0.9,"slope":0.8}}', "invalid value: map, expected map with a single key in field `calibration`"),
        (ov.HighGrade, '{"type":"HighGrade","format":1,"threshold":1,"radius":5,"threshold":2}',
         "duplicate field `threshold`"),
        # So do the Capping records, the fitted one included; a restored cap passes the constructor's test.
        (ov.Capping, '{"type":"Capping","format":1,"cap":5,"cap":6}', "duplicate field `cap`"),
        (ov.Capping, '{"type":"Capping","format":1,"cv":null,"quantile":0.5,"cv":0.2}', "duplicate field `cv`"),
        (ov.Capping, '{"type":"Capping","format":1,"quantile":0.5,"fitted":{"domains":null,"caps":[1],'
         '"removed":[0],"caps":[2]}}', "duplicate field `caps` in field `fitted`"),
        (ov.Capping, '{"type":"Capping","format":1,"cap":"inf"}', "caps must be finite"),
        (ov.Capping, '{"type":"Capping","format":1,"cap":[["a",1],["b","-inf"]]}', "caps must be finite"),
        # A restored Search or HighGrade passes its constructor's checks, with their texts.
        (ov.Search, '{"type":"Search","format":1,"min_samples":9,"max_samples":8,"radius":5,"octant":false}',
         "invalid parameters: need radius > 0 and 1 <= min_samples <= max_samples"),
        (ov.Search, '{"type":"Search","format":1,"min_samples":1,"max_samples":8,"radius":"NaN","octant":false}',
         "invalid parameters: need radius > 0 and 1 <= min_samples <= max_samples"),
        (ov.Search, '{"type":"Search","format":1,"min_samples":1,"max_samples":8,"radius":5,"octant":false,'
         '"calibration":{"slope":-1}}', "target_slope must be finite and > 0"),
        (ov.Search, '{"type":"Search","format":1,"min_samples":1,"max_samples":8,"radius":5,"octant":false,'
         '"high_grade":{"threshold":"NaN","radius":1,"mode":"drop"}}',
         "high_grade needs a threshold, a radius >= 0 and ranges > 0"),
        (ov.HighGrade, '{"type":"HighGrade","format":1,"threshold":1,"radius":-5}',
         "high_grade needs a threshold, a radius >= 0 and ranges > 0"),
        (ov.HighGrade, '{"type":"HighGrade","format":1,"threshold":1,"radius":5,"mode":{"drop":0}}',
         "invalid type: integer `0`, expected unit variant in field `mode`"),
        (ov.Search, '{"type":"Search","format":1,"min_samples":1,"max_samples":8,"radius":"nan","octant":false}',
         "nan is not a number in field `radius`"),
        (ov.Structure, '{"type":"Structure","format":1,"model":"Spherical","sill":"NaN","range":3,"sill":null}',
         "invalid type: null, expected f64 in field `sill`"),
        (ov.Structure, '{"type":"Structure","format":1,"model":"spherical","sill":1,"range":3}',
         "unknown variant `spherical`, expected one of `Spherical`, `Exponential`, `Gaussian`, `Cubic`, "
         "`PentaSpherical`, `Circular`, `SineHole`, `Matern`, `Power` in field `model`"),
        (ov.Structure, '{"type":"Structure","format":1,"model":"Matern","sill":1,"range":3}',
         "invalid type: unit variant, expected struct variant in field `model`"),
        # A wrong type names the member it was found in, through lists and nested records.
        (ov.Variogram, '{"type":"Variogram","format":1,"nugget":0,"structures":[{"model":"Cubic","sill":[1.0],'
         '"range":3}]}', "invalid type: sequence, expected f64 in field `structures[0].sill`"),
        (ov.Variogram, '{"type":"Variogram","format":1,"nugget":0,"structures":[],"anisotropy":'
         '{"azimuth":0,"dip":0,"rake":0,"pitch":0,"major":1,"semi":1,"minor":1}}', "duplicate field `rake` in field `anisotropy`"),
        (ov.Transiogram, '{"type":"Transiogram","format":1,"proportions":[0.5,0.6],"range":1}',
         "invalid parameters: proportions must sum to 1 (got 1.1000)"),
        (ov.Coregionalization, '{"type":"Coregionalization","format":1,"nvar":2,"nugget":[[1,0],[0,1],[0,0]],'
         '"structures":[]}', "invalid parameters: nvar 2 but a 3-row nugget"),
        (ov.Coregionalization, '{"type":"Coregionalization","format":1,"nvar":1,"nugget":[[1]],"structures":['
         '{"model":"Cubic","range":5,"sills":[[1]]},{"model":"Cubic","range":5,"sills":[[-0.25]]}]}',
         "invalid parameters: structure 1 sills is not positive semi-definite: smallest eigenvalue -0.250"),
        (ov.Transiogram, '{"type":"Transiogram","format":1,"proportions":[0.3,0.6],"range":1}',
         "invalid parameters: proportions must sum to 1 (got 0.9000)"),
    ],
)
def test_reader_error_texts(cls, text, message):
    with pytest.raises(InvalidInput) as err:
        cls.from_json(text)
    assert str(err.value) == message


def test_capping_numbers_in_shortest_form():
    cases = [(5, '"cap":5,'), (2.5, '"cap":2.5,'), (1e16, '"cap":1e+16,'), (-0.0, '"cap":-0,'), (0.1, '"cap":0.1,')]
    for cap, member in cases:
        text = ov.Capping(cap=cap).to_json()
        assert member in text
        assert ov.Capping.from_json(text).to_json() == text
    per_domain = ov.Capping(cap={"a": 3.0, 7: 0.25}).to_json()
    assert '"cap":[["a",3],[7,0.25]]' in per_domain
    assert '"quantile":0.9,' in ov.Capping(quantile=0.9).to_json()


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: ov.DualKriging._from_state("\ud800", None), "meta"),
        (lambda: ov.Search.from_json('{"type":"\udcff"}'), "text"),
        (lambda: ov.HighGrade.from_json('{"type":"\udcff"}'), "text"),
        (lambda: ov.Capping.from_json('{"type":"\udcff"}'), "text"),
        (lambda: ov.Capping(cap="5 g\udcff"), "cap"),
        (lambda: ov.Structure("\ud800", 1.0, 2.0), "model"),
        (lambda: ov._Estimator("nearest", ov.Search(1.0)).to_parquet("x.parquet", "\ud800"), "name"),
        # Not a surrogate the file system's encoding escapes (those are taken, as bytes).
        (lambda: ov.DualKriging.from_parquet("\ud800.parquet"), "path"),
    ],
)
def test_unencodable_text_argument_is_named(call, name):
    # A lone surrogate cannot become UTF-8: the error names the argument and keeps the encoder's reason.
    with pytest.raises(UnicodeError) as err:
        call()
    assert isinstance(err.value, ValueError)
    assert str(err.value).startswith(f"argument '{name}': 'utf-8' codec can't encode character")
    assert isinstance(err.value.__cause__, UnicodeEncodeError)



@pytest.mark.serial
def test_large_unknown_member_is_skipped_without_building_it():
    # 3 x 10^6 numbers (6 MB of text) in a member no reader knows, in a class's JSON and in a model
    # state: reading them must cost about their text, not a tree of values.
    code = textwrap.dedent(
        """
        import resource, sys
        import orvanta as ov
        filler = ',"zz":[' + ",".join(["1"] * 3_000_000) + "]}"
        search = ov.Search(10.0).to_json()
        meta, _ = ov.DualKriging(ov.Variogram([ov.Structure("spherical", 1.0, 10.0)]))._state()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        assert ov.Search.from_json(search[:-1] + filler).to_json() == search
        assert ov.DualKriging._from_state(meta[:-1] + filler, None)._state()[0] == meta
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
        """
    )
    run = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert int(run.stdout) < 200, run.stdout
