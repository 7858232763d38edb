"""Unit functions of the module and the project-wide unit defaults."""
import subprocess
import sys
import textwrap

import pint
import pytest

import orvanta
from orvanta.errors import InvalidInput

ureg = pint.UnitRegistry()


@pytest.fixture(autouse=True)
def restore_defaults():
    saved = orvanta._unit_defaults()
    yield
    orvanta._restore_unit_defaults(*saved)


def test_registered_in_order_after_table():
    names = ["_conversion", "_same_crs", "_quantity", "set_units", "_unit_defaults", "_restore_unit_defaults"]
    positions = [orvanta.__all__.index(n) for n in names]
    assert positions == sorted(positions) and positions[-1] - positions[0] == len(names) - 1
    assert orvanta.set_units.__text_signature__ == "(*, columns=None, length=None)"
    assert orvanta._conversion.__text_signature__ == "(from, to)"
    assert orvanta._unit_defaults.__text_signature__ == "()"
    for call in (lambda: orvanta._unit_defaults(1), lambda: orvanta._unit_defaults(x=1)):
        with pytest.raises(TypeError, match="takes no (keyword )?arguments"):
            call()


@pytest.mark.parametrize("a, b", [("ft", "m"), ("m", "m"), ("oz", "g"), ("km", "mi"), ("lb", "kg")])
def test_conversion_agrees_with_pint(a, b):
    expected = ureg.Quantity(1, a.replace("oz", "troy_ounce")).to(b).magnitude
    assert orvanta._conversion(a, b) == pytest.approx(expected, rel=1e-14)


def test_conversion_and_quantity_errors():
    assert orvanta._conversion("ft", "m") == 0.3048
    with pytest.raises(InvalidInput, match=r"^cannot convert length \(m\) to mass \(kg\)$"):
        orvanta._conversion("m", "kg")
    with pytest.raises(TypeError, match="from"):
        orvanta._conversion(1, "m")
    assert orvanta._quantity("150 ft") == (150.0, "ft")
    with pytest.raises(InvalidInput, match=r"^`150` has no unit$"):
        orvanta._quantity("150")
    with pytest.raises(InvalidInput, match=r"^`ft` is not a number followed by a unit$"):
        orvanta._quantity("ft")


def test_same_crs():
    assert orvanta._same_crs(("points", None), ("blocks", "EPSG:32719")) is None
    assert orvanta._same_crs(("points", "EPSG:32719"), ("blocks", "epsg:32719")) is None
    with pytest.raises(InvalidInput) as info:
        orvanta._same_crs(("points", "EPSG:32719"), ("blocks", "EPSG:32720"))
    assert str(info.value) == "points are in CRS EPSG:32719 and blocks in EPSG:32720; give them one CRS"
    for bad in (["points", None], ("points",), ("points", 5)):
        with pytest.raises(TypeError, match="'a'"):
            orvanta._same_crs(bad, ("b", None))


def test_defaults_start_empty_in_a_fresh_process():
    code = "import orvanta; print(orvanta._unit_defaults())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "({}, None)"


def test_set_units_merges_and_orders_columns():
    # A unit is kept as the parser reads it, without the spaces around it.
    orvanta.set_units(columns={"zn": "%", "au": " g / t "}, length="ft")
    assert orvanta._unit_defaults() == ({"au": "g / t", "zn": "%"}, "ft")
    orvanta.set_units(columns={"zn": None, "cu": None}, length=None)
    assert orvanta._unit_defaults() == ({"au": "g / t"}, "ft")
    orvanta.set_units()
    assert orvanta._unit_defaults() == ({"au": "g / t"}, "ft")


def test_defaults_round_trip_any_column_name():
    orvanta._restore_unit_defaults({"a\x00b": "m", "é": "ft"}, None)
    assert orvanta._unit_defaults() == ({"a\x00b": "m", "é": "ft"}, None)


def test_invalid_length_changes_nothing():
    orvanta.set_units(columns={"au": "g/t"}, length="m")
    before = orvanta._unit_defaults()
    with pytest.raises(InvalidInput, match="coordinates need a length unit such as m or ft"):
        orvanta.set_units(length="kg", columns={"cu": "%"})
    assert orvanta._unit_defaults() == before


def test_invalid_column_unit_keeps_length():
    with pytest.raises(InvalidInput, match="unknown unit"):
        orvanta.set_units(length="m", columns={"au": "g/t", "cu": "furlongs per fortnight"})
    columns, length = orvanta._unit_defaults()
    assert length == "m" and "cu" not in columns


@pytest.mark.parametrize(
    "kwargs, name",
    [({"columns": ["au"]}, "columns"), ({"columns": {1: "g/t"}}, "columns"), ({"columns": {"au": 3}}, "columns"),
     ({"length": 5}, "length")],
)
def test_argument_types_fail_before_any_change(kwargs, name):
    before = orvanta._unit_defaults()
    with pytest.raises(TypeError, match=f"'{name}'"):
        orvanta.set_units(**kwargs)
    assert orvanta._unit_defaults() == before


@pytest.mark.parametrize("columns, length, message", [
    ({}, "2", "unknown unit"),
    ({}, "kg", "coordinates need a length unit such as m or ft"),
    ({"au": "not a unit"}, None, "unknown unit"),
    ({"au": "g/t", "cu": "furlongs per fortnight"}, "ft", "unknown unit"),
    ({"au": "g/t"}, "2", "unknown unit"),
])
def test_restore_refuses_an_unknown_unit_before_any_change(columns, length, message):
    orvanta.set_units(columns={"zn": "%"}, length="m")
    before = orvanta._unit_defaults()
    with pytest.raises(InvalidInput, match=message):
        orvanta._restore_unit_defaults(columns, length)
    assert orvanta._unit_defaults() == before
    assert orvanta.PointSet([[0.0, 0.0]]).length_unit == "m"


def test_restore_checks_argument_types_first():
    before = orvanta._unit_defaults()
    with pytest.raises(TypeError, match="'columns'"):
        orvanta._restore_unit_defaults({"au": None}, "2")
    with pytest.raises(TypeError, match="'length'"):
        orvanta._restore_unit_defaults({"au": "nonsense"}, 3)
    assert orvanta._unit_defaults() == before


def test_python_side_context_manager_round_trip():
    orvanta.set_units(columns={"au": "g/t"})
    saved = orvanta._unit_defaults()
    orvanta.set_units(columns={"au": "ppm"}, length="ft")
    orvanta._restore_unit_defaults(*saved)
    assert orvanta._unit_defaults() == saved


def test_defaults_are_safe_across_threads():
    code = textwrap.dedent(
        """
        import threading, orvanta
        def work(i):
            for _ in range(200):
                orvanta.set_units(columns={f"c{i}": "g/t"}, length="m")
                orvanta._unit_defaults()
        ts = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        [t.start() for t in ts]; [t.join() for t in ts]
        print(len(orvanta._unit_defaults()[0]))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "8"
