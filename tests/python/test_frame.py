import importlib
import importlib.util
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest

import orvanta
import orvanta.errors
from orvanta import _orvanta

_root = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", _root / "build")) / "src/orvanta/py"))
probe = pytest.importorskip("_frame_probe")


def fresh_module():
    spec = importlib.util.find_spec("orvanta._orvanta")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_module_identity():
    assert orvanta.__version__ == "0.6.0"
    assert _orvanta.__doc__ == ""
    assert _orvanta.__all__[0] == "__version__"
    assert orvanta.__all__ == list(_orvanta.__all__)


# The start-up order, step by step; each step's names in the order that step adds them.
REGISTRATION_ORDER = [
    "Table",
    "_conversion", "_same_crs", "_quantity", "set_units", "_unit_defaults", "_restore_unit_defaults",
    "PointSet", "Polylines", "BlockModel",
    "BlockModelFile", "map_blocks", "write_parquet", "read_parquet", "read_csv", "write_csv", "read_gslib",
    "write_gslib", "read_mesh", "write_mesh", "read_shapefile", "write_shapefile", "read_geojson", "write_geojson",
    "read_vtk", "write_vtk", "_decode_geometries", "_encode_geometries", "read_geotiff", "write_geotiff",
    "read_jpeg", "write_jpeg", "read_segy", "write_segy",
    "NormalScore", "HermiteAnamorphosis", "BoxCox", "PPMT", "GaussianImputer", "KernelDensity", "GaussianMixture",
    "PCA", "MAF", "StepwiseConditional", "UniformConditioning", "Trend", "Declustering", "detrend",
    "cell_declustering", "polygon_declustering", "despike", "spatial_bootstrap", "affine_correction",
    "indirect_lognormal_correction", "upscale", "downscale", "normal_cdf", "normal_ppf",
    "Structure", "Variogram", "ExperimentalVariogram", "VariogramSet", "VariogramMap", "VariogramVolume",
    "Coregionalization", "Transiogram", "experimental_variogram", "experimental_variograms", "dissemination",
    "_realization_variograms", "variogram_map", "variogram_volume", "experimental_transiogram",
    "change_of_support", "block_correlation",
    "hole_distance", "compare", "Search", "HighGrade", "_Estimator", "DualKriging", "neighborhood_stats",
    "Cokriging", "DisjunctiveKriging",
    "MultipleIndicatorKriging", "IndicatorSummary",
    "planned_drillholes", "snap_to_surface", "Drillholes", "merge_intervals", "check_drillholes", "fix_drillholes",
    "closure", "clr", "clr_inverse", "alr", "alr_inverse", "ilr", "ilr_inverse", "aitchison_distance",
    "partition_basis", "replace_below_detection", "perturbation", "powering", "aitchison_inner_product",
    "aitchison_norm", "composition_center", "variation_matrix", "total_variance",
    "_outline", "_tin", "_tin_residuals", "smooth_classes", "remove_small_units", "contact_distance",
    "buffer_domains", "Mesh", "MeshReport", "PolygonSelector", "Unfold", "point_in_polygon", "polygon_distance",
    "assign_domain", "block_shell", "convex_hull", "grid_surface",
    "LocalGrid",
    "LocalAnisotropy", "local_variogram_parameters",
    "ImplicitModel",
    "MultivariateSimulation", "SGS", "DSS", "TurningBands", "SIS", "Plurigaussian", "gibbs", "localize",
    "object_training_image", "correct_distribution", "select_realizations", "_realization_seed", "_summary_rows",
    "SimulationSummary", "CategoricalSummary", "ImageQuilting",
    "SNESIM",
    "domains", "Domains", "uncertainty_curve", "required_spacing", "pairs", "data_spacing", "paired_bias",
    "validate_model", "duplicates", "describe", "domain_change", "transition_matrix", "describe_by", "grade_tonnage",
    "compare_models", "capping_report", "swath", "contact", "soft_boundary", "capping", "Capping", "h_scatter",
    "correlation",
    "Categories", "vertical_proportions", "combine_proportions",
    "CategoricalIndicatorKriging", "CategoricalIndicatorSummary",
    "MultigaussianKriging",
    "training_image_consistency",
]


def test_all_follows_the_registration_order_of_the_rows_built():
    # Rows not built yet are absent; every name present stands in its place, and nothing else is.
    assert len(REGISTRATION_ORDER) == 177 and len(set(REGISTRATION_ORDER)) == 177
    built = set(_orvanta.__all__)
    assert _orvanta.__all__ == ["__version__"] + [n for n in REGISTRATION_ORDER if n in built]


def test_fresh_module_object_shares_classes_and_makes_new_functions():
    again = fresh_module()
    assert again.__all__ == _orvanta.__all__
    assert again is not _orvanta
    for name in _orvanta.__all__[1:]:
        a, b = getattr(_orvanta, name), getattr(again, name)
        if isinstance(a, type):
            assert a is b
            assert a.__module__ == "orvanta"
        else:
            assert a is not b


@pytest.mark.parametrize(
    "kind, cls, text",
    [
        ("core", orvanta.errors.InvalidInput, "expected 3 rows, found 5"),
        ("nogil", orvanta.errors.InvalidInput, "invalid geometry: raised without the lock"),
        ("file", orvanta.errors.FileError, "No such file or directory (os error 2)"),
        ("column", orvanta.errors.MissingColumn, "no column gold; columns: au"),
    ],
)
def test_engine_errors_reach_python_with_their_exact_text(kind, cls, text):
    with pytest.raises(cls) as info:
        probe.raise_engine(kind)
    assert type(info.value) is cls
    assert info.value.args == (text,)
    assert str(info.value) == text


def test_internal_fault_is_system_error():
    with pytest.raises(SystemError, match="broken invariant"):
        probe.raise_engine("fault")


def test_error_classes_are_looked_up_at_each_raise(monkeypatch):
    class Replacement(Exception):
        pass

    monkeypatch.setattr(orvanta.errors, "InvalidInput", Replacement)
    with pytest.raises(Replacement, match="expected 3 rows"):
        probe.raise_engine("core")

    monkeypatch.setattr(orvanta.errors, "InvalidInput", 42)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'type'"):
        probe.raise_engine("core")

    monkeypatch.setattr(orvanta.errors, "InvalidInput", dict)
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        probe.raise_engine("core")

    monkeypatch.delattr(orvanta.errors, "InvalidInput")
    with pytest.raises(AttributeError):
        probe.raise_engine("core")


def test_unimportable_errors_module_surfaces_the_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "orvanta.errors", None)
    with pytest.raises(ImportError):
        probe.raise_engine("core")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.echo(), "echo() missing 1 required positional argument: 'a'"),
        (lambda: probe.echo(1, 2, 3), "echo() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: probe.echo(1, a=2), "echo() got multiple values for argument 'a'"),
        (lambda: probe.raise_engine(zzz=1), "raise_engine() got an unexpected keyword argument 'zzz'"),
        (lambda: probe.echo(1, 2, "x"), "echo() takes from 1 to 2 positional arguments but 3 were given"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_arguments_follow_the_text_signature():
    assert probe.echo(1) == (1, Ellipsis, Ellipsis, None)
    assert probe.echo(1, b=2, c=3, depth=4) == (1, 2, 3, {"depth": 4})
    assert probe.echo.__text_signature__ == '(a, b=None, *, c="x, y", **options)'


def test_class_objects():
    Counter, Sealed = probe.Counter, probe.Sealed
    assert Counter.__module__ == "orvanta" and Counter.__qualname__ == "Counter"
    assert Counter.__text_signature__ == "()"
    assert Sealed.__doc__ == "Made only by the module."
    with pytest.raises(TypeError):
        Sealed()
    with pytest.raises(TypeError):
        type("Sub", (Counter,), {})
    c = Counter()
    with pytest.raises(AttributeError):
        c.extra = 1
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(c)
    assert probe.sealed_tag(probe.make_sealed()) == 7
    with pytest.raises(TypeError, match=r"^argument 'obj': 'None' is not an instance of 'Sealed'$"):
        probe.sealed_tag(None)
    with pytest.raises(TypeError, match=r"^argument 'obj': 'list' object is not an instance of 'Sealed'$"):
        probe.sealed_tag([])


def test_borrow_conflicts_fail_at_once():
    c = probe.Counter()
    assert c.bump() == 1
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.read(lambda: c.bump())
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.bump(lambda: c.read())
    # the bump above changed the value before its callback failed
    assert c.read(lambda: c.read()) == 2  # readers share
    assert c.bump() == 3  # every borrow was given back


def test_second_interpreter_is_refused():
    code = textwrap.dedent(
        """
        import orvanta._orvanta
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import orvanta._orvanta")
        except Exception as e:
            print("refused:", e)
        else:
            print("loaded")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "refused:" in out and "one interpreter per process" in out


_TRIANGLE = ([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])


@pytest.mark.parametrize("call, message", [
    (lambda: orvanta.write_geotiff("unused.tif", None), "argument 'model': 'None' is not an instance of 'BlockModel'"),
    (lambda: orvanta.Coregionalization.intrinsic(None, [[1.0]]),
     "argument 'variogram': 'None' is not an instance of 'Variogram'"),
    (lambda: orvanta.Mesh(*_TRIANGLE).merge(None), "argument 'other': 'None' is not an instance of 'Mesh'"),
    (lambda: orvanta.Variogram.fit(None), "argument 'experimental': 'None' is not an instance of 'ExperimentalVariogram'"),
    (lambda: orvanta.SIS([None], orvanta.Search(10)), "argument 'variograms': 'None' is not an instance of 'Variogram'"),
    (lambda: orvanta.SGS(None, orvanta.Search(10)), "argument 'variogram': 'None' is not an instance of 'Variogram'"),
    (lambda: orvanta.Unfold(None, None), "argument 'footwall': 'None' is not an instance of 'Mesh'"),
    # The host's own types name None by its type, as any other value.
    (lambda: orvanta.HighGrade(1, 1, mode=None), "argument 'mode': 'NoneType' object is not an instance of 'str'"),
    (lambda: orvanta.Mesh(*_TRIANGLE).merge([]), "argument 'other': 'list' object is not an instance of 'Mesh'"),
])
def test_none_where_a_class_is_expected_is_named_none(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


# The summary each class's docstring opens with, its line breaks read as spaces.
_FIRST_SENTENCES = {
    "Categories": "Named categories with integer codes: a code is the index of its name.",
    "PointSet": "Scattered samples: coordinates plus an attribute table.",
    "Polylines": "Lines and polygons with one attribute row per feature.",
    "BlockModel": "Regular or masked grid of blocks, 2D or 3D, optionally rotated.",
    "HighGrade": "High-grade restriction of a Search: samples above `threshold` are left out (`mode=\"drop\"`) or "
                 "capped at `threshold` (`mode=\"clamp\"`) beyond `radius` of the target.",
    "DualKriging": "Global dual kriging with a polynomial drift of `degree` (no search).",
    "Search": "Neighborhood: `radius` is in meters along the major axis of the search ellipsoid (`rotation` "
              "azimuth, dip, rake and `ratios` semi/major, minor/major), or of the variogram's anisotropy when "
              "no ellipsoid is given.",
    "TurningBands": "Turning-bands simulation conditioned by kriging; same conventions as SGS, trend and domains "
                    "included.",
    "Plurigaussian": "Plurigaussian simulation: facies from thresholding independent latent Gaussian fields "
                     "through a truncation rule.",
    "MultivariateSimulation": "Several correlated variables simulated through independent factors.",
    "DSS": "Direct sequential simulation: SGS in data units, with no normal-score transform of the kriged field.",
    "SGS": "Sequential Gaussian simulation.",
    "SIS": "Sequential indicator simulation of categories `0..k`, one indicator variogram per category.",
    "NormalScore": "Normal-score transform through the (weighted) empirical CDF, or through a smooth reference "
                   "distribution.",
    "HermiteAnamorphosis": "Gaussian anamorphosis expanded in Hermite polynomials.",
    "UniformConditioning": "Uniform conditioning of panel estimates to recoveries of the selective blocks (SMUs) "
                           "inside them.",
    "PCA": "Principal components of the covariance (`standardize=True`: correlation) matrix, by decreasing "
           "variance.",
    "PPMT": "Projection-pursuit multivariate transform to independent Gaussians.",
    "Unfold": "Coordinates in the frame of a layer between two surfaces.",
    "ImplicitModel": "Implicit scalar field fitted to samples, boundary picks and structural readings; its level "
                     "sets are geological surfaces.",
    "Mesh": "Triangulated surface or solid with per-vertex and per-face attributes.",
    "Variogram": "Nugget plus nested structures sharing one anisotropy.",
}


@pytest.mark.parametrize("name", sorted(_FIRST_SENTENCES))
def test_class_docstrings_open_with_their_summary(name):
    doc = " ".join(getattr(orvanta, name).__doc__.split())
    assert doc.startswith(_FIRST_SENTENCES[name])
    # The summary is a sentence of its own, followed by more text or nothing.
    assert doc[len(_FIRST_SENTENCES[name]):][:1] in ("", " ")
