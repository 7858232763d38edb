"""Values that would give an answer where none is meaningful are refused, naming what is wrong."""
import json

import numpy as np
import pytest

import orvanta as o
from orvanta import InvalidInput


def _samples():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 50, (30, 2))
    return xy, np.sin(xy[:, 0] / 9) + xy[:, 1] / 10


def _drillhole_tables():
    collar = {"HOLE_ID": np.array(["A", "B"]), "X": np.array([0.0, 50.0]), "Y": np.array([0.0, 0.0]),
              "Z": np.array([100.0, 90.0])}
    survey = {"HOLE_ID": np.array(["A", "A", "B"]), "DEPTH": np.array([0.0, 30.0, 0.0]),
              "AZIMUTH": np.array([10.0, 40.0, 0.0]), "DIP": np.array([60.0, 50.0, 90.0])}
    intervals = {"HOLE_ID": np.array(["A", "A", "B"]), "FROM": np.array([0.0, 2.0, 0.0]),
                 "TO": np.array([2.0, 5.0, 3.0])}
    return collar, survey, intervals


def _sgs():
    rng = np.random.default_rng(3)
    xyz = rng.uniform(0, 40, (20, 3))
    xyz[:, 2] = 5.0
    return o.SGS(o.Variogram([o.Structure("spherical", 1.0, 30.0)]), o.Search(60.0, max_samples=8)).fit(
        xyz, rng.normal(2.0, 0.3, 20))


def _value_cases():
    xy, v = _samples()
    nan, inf = np.nan, np.inf
    vario = lambda **kw: o.experimental_variogram(xy, v, 5.0, 30.0, **kw)  # noqa: E731
    several = lambda **kw: o.experimental_variograms(xy, [v, 2 * v], 5.0, 30.0, **kw)  # noqa: E731
    hs = lambda **kw: o.h_scatter(xy, v, 10.0, 2.0, **kw)  # noqa: E731
    curve = o.uncertainty_curve(np.abs(v) * 10 + 1, np.abs(v))
    checks = lambda **kw: o.check_drillholes(*_drillhole_tables(), **kw)  # noqa: E731
    grid = o.BlockModel((0, 0, 0), (10, 10, 10), (4, 4, 1))
    gt = lambda **kw: _sgs().simulate(grid, n=2, grade_tonnage_cutoffs=[1.0], **kw)  # noqa: E731
    bandwidth, azimuth, dip = "bandwidth must be finite and >= 0", "azimuth must be finite", "dip must be finite"
    deviation, tolerance = "max_deviation must be finite and >= 0", "tolerance must be finite and >= 0"
    density, tonnage = "density must be finite and >= 0", "tonnage must be finite and >= 0"
    return {
        "variogram_bandwidth_negative": (lambda: vario(azimuth=0.0, bandwidth=-5.0), bandwidth),
        "variogram_bandwidth_nan": (lambda: vario(azimuth=0.0, bandwidth=nan), bandwidth),
        "variogram_bandwidth_inf": (lambda: vario(azimuth=0.0, bandwidth=inf), bandwidth),
        "variogram_azimuth_nan": (lambda: vario(azimuth=nan), azimuth),
        "variogram_azimuth_inf": (lambda: vario(azimuth=inf), azimuth),
        "variogram_dip_nan": (lambda: vario(azimuth=0.0, dip=nan), dip),
        "variogram_tolerance_nan": (lambda: vario(azimuth=0.0, tolerance=nan), "tolerance must be finite"),
        # Without an azimuth the cone's angles are not used, but a value that names no cone is still no answer.
        "variogram_dip_nan_omnidirectional": (lambda: vario(dip=nan), dip),
        "variogram_tolerance_inf_omnidirectional": (lambda: vario(tolerance=inf), "tolerance must be finite"),
        # A negative half-angle is no wider cone.
        "variogram_tolerance_negative": (lambda: vario(azimuth=0.0, tolerance=-90.0), "tolerance must be >= 0"),
        "variogram_tolerance_negative_omnidirectional": (lambda: vario(tolerance=-1.0), "tolerance must be >= 0"),
        "variograms_tolerance_negative": (lambda: several(directions=[(0.0, 0.0)], tolerance=-10.0),
                                          "tolerance must be >= 0"),
        "variograms_tolerance_nan_omnidirectional": (lambda: several(tolerance=nan), "tolerance must be finite"),
        "variograms_direction_nan": (lambda: several(directions=[(0.0, 0.0), (nan, 0.0)]),
                                     "directions must be finite"),
        "variograms_bandwidth": (lambda: several(directions=[(0.0, 0.0)], bandwidth=-1.0), bandwidth),
        "swath_azimuth_nan": (lambda: o.swath(xy, v, 10.0, azimuth=nan), azimuth),
        "swath_azimuth_inf": (lambda: o.swath(xy, v, 10.0, azimuth=-inf), azimuth),
        "h_scatter_azimuth_nan": (lambda: hs(azimuth=nan), azimuth),
        "h_scatter_azimuth_inf": (lambda: hs(azimuth=inf), azimuth),
        "h_scatter_dip_nan": (lambda: hs(azimuth=0.0, dip=nan), dip),
        "h_scatter_angle_tolerance_inf": (lambda: hs(azimuth=0.0, angle_tolerance=inf),
                                          "angle_tolerance must be finite"),
        "h_scatter_dip_nan_omnidirectional": (lambda: hs(dip=nan), dip),
        "h_scatter_angle_tolerance_nan_omnidirectional": (lambda: hs(angle_tolerance=nan),
                                                          "angle_tolerance must be >= 0"),
        "h_scatter_angle_tolerance_negative_omnidirectional": (lambda: hs(angle_tolerance=-1.0),
                                                               "angle_tolerance must be >= 0"),
        # No pair is an infinite distance apart.
        "h_scatter_lag_inf": (lambda: o.h_scatter(xy, v, inf, 2.0), "lag must be finite and > 0"),
        "transiogram_lag_inf": (lambda: o.experimental_transiogram(xy, (xy[:, 0] > 25).astype(float), inf, 30.0),
                                "invalid transiogram parameters"),
        "required_spacing_nan": (lambda: o.required_spacing(curve, threshold=nan), "threshold must be finite"),
        "required_spacing_inf": (lambda: o.required_spacing(curve, threshold=inf), "threshold must be finite"),
        "check_deviation_nan": (lambda: checks(max_deviation=nan), deviation),
        "check_deviation_negative": (lambda: checks(max_deviation=-1.0), deviation),
        "check_tolerance_nan": (lambda: checks(tolerance=nan), tolerance),
        "check_tolerance_negative": (lambda: checks(tolerance=-1e-6), tolerance),
        "simulate_density_negative": (lambda: gt(density=-1.0), density),
        "simulate_density_nan": (lambda: gt(density=nan), density),
        "simulate_density_inf": (lambda: gt(density=inf), density),
        "simulate_tonnage_inf": (lambda: gt(tonnage=inf), tonnage),
        "simulate_tonnage_column": (lambda: gt(tonnage=np.r_[np.ones(15), -1.0]), tonnage),
    }


@pytest.mark.parametrize("case", list(_value_cases()))
def test_values_without_a_meaningful_answer_are_refused_by_name(case):
    call, message = _value_cases()[case]
    with pytest.raises(InvalidInput) as raised:
        call()
    assert message in str(raised.value)


def test_the_refused_arguments_keep_their_ordinary_answers():
    xy, v = _samples()
    # Zero is a distance, and the edges of the accepted ranges still answer.
    assert len(o.experimental_variogram(xy, v, 5.0, 30.0, azimuth=0.0, bandwidth=0.0).lags) >= 0
    o.check_drillholes(*_drillhole_tables(), max_deviation=0.0, tolerance=0.0)
    o.h_scatter(xy, v, 10.0, 2.0, azimuth=-720.0, dip=-90.0)
    o.swath(xy, v, 10.0, azimuth=1e6)
    grid = o.BlockModel((0, 0, 0), (10, 10, 10), (4, 4, 1))
    _sgs().simulate(grid, n=1, grade_tonnage_cutoffs=[1.0], density=0.0)


_CORNER = "invalid geometry: far corner must be finite"


def _grid_cases():
    edge = o.BlockModel((1e308, 0, 0), (1e307, 1, 1), (2, 1, 1))
    return {
        "constructor": lambda: o.BlockModel((1.7e308, 0, 0), (1e308, 1, 1), (2, 2, 1)),
        "constructor_rotated": lambda: o.BlockModel((0, 0, 0), (1.5e308, 1.5e308, 1), (1, 1, 1),
                                                    rotation=(45, 0, 0)),
        "from_extents": lambda: o.BlockModel.from_extents(np.array([[1.7e308, 0, 0], [1.75e308, 0, 0]]),
                                                          size=[1e308, 1, 1]),
        "local_grid_apply": lambda: o.LocalGrid(scale=1.5).apply(edge),
        "to_length_unit": lambda: o.BlockModel((0, 0, 0), (1e302, 1, 1), (2, 1, 1),
                                               length_unit="km").to_length_unit("mm"),
        # One cell whose size itself leaves the float range: an overflow, not a sign.
        "to_length_unit_size": lambda: o.BlockModel((0, 0, 0), (1.5e308, 1, 1), (1, 1, 1),
                                                    length_unit="m").to_length_unit("ft"),
    }


@pytest.mark.parametrize("case", list(_grid_cases()))
def test_a_grid_reaching_past_the_float_range_is_refused_wherever_one_is_made(case):
    with pytest.raises(InvalidInput, match=_CORNER):
        _grid_cases()[case]()


def test_a_grid_at_the_edge_of_the_float_range_is_still_made():
    m = o.BlockModel((1e308, 0, 0), (1e307, 1, 1), (2, 1, 1))
    assert np.all(np.isfinite(np.asarray(m.coords)))


def test_local_grid_refuses_an_array_moved_past_the_float_range_as_it_refuses_points():
    g = o.LocalGrid(scale=1e10)
    far = np.array([[1.0, 2.0, 0.0], [1e300, 0.0, 0.0]])
    with pytest.raises(InvalidInput) as points:
        g.apply(o.PointSet(far))
    with pytest.raises(InvalidInput) as array:
        g.apply(far)
    assert str(array.value) == str(points.value)
    with pytest.raises(InvalidInput) as back:
        o.LocalGrid(scale=1e-10).inverse(far)
    assert str(back.value) == str(points.value)
    np.testing.assert_array_equal(g.inverse(g.apply(far[:1])), far[:1])


def _restore_with(obj, edit):
    state = json.loads(obj.to_json())
    edit(state)
    return type(obj).from_json(json.dumps(state))


def test_high_grade_restore_refuses_an_ellipsoid_the_constructor_cannot_make():
    h = o.HighGrade(2.0, (10.0, 5.0, 2.0), rotation=(30.0, 0.0, 0.0))
    assert _restore_with(h, lambda s: None).ranges == h.ranges
    for major in ("inf", 2.0):
        def edit(s, major=major):
            s["anisotropy"]["major"] = major
        with pytest.raises(InvalidInput, match="high_grade needs a threshold, a radius >= 0 and ranges > 0"):
            _restore_with(h, edit)
    with pytest.raises(InvalidInput, match="high_grade needs"):
        _restore_with(h, lambda s: s.update(radius="inf"))


def _pca_inverse(s):
    return s["fitted"][0]["map"]["inverse"][0]


def _ppmt_dewhiten(s):
    return s["fitted"]["dewhiten"][0]


@pytest.mark.parametrize("make, entries", [
    (lambda: o.PCA(), _pca_inverse),
    (lambda: o.PCA(standardize=True), _pca_inverse),
    (lambda: o.PPMT(iterations=3, candidates=5), _ppmt_dewhiten),
])
def test_restored_linear_maps_refuse_an_inverse_that_does_not_undo_the_forward_map(make, entries):
    rng = np.random.default_rng(1)
    data = rng.normal(size=(50, 3)) * [1.0, 10.0, 1e6]
    model = make().fit(data)
    back = _restore_with(model, lambda s: None)
    np.testing.assert_array_equal(back.inverse_transform(back.transform(data)),
                                  model.inverse_transform(model.transform(data)))
    for bad in (1e308, entries(json.loads(model.to_json()))[0] + 0.5):
        def edit(s, bad=bad):
            entries(s)[0] = bad
        with pytest.raises(InvalidInput, match="undoes"):
            _restore_with(model, edit)


def test_kernel_trend_of_equal_tiny_weights_answers_as_no_weights():
    xy, v = _samples()
    widths = [3.0, 6.0, 12.0, 24.0]
    plain, plain_residuals = o.detrend(xy, v, bandwidth=widths)
    for tiny in (5e-324, 2.0**-1070, 1e-310, 1e-300):
        trend, residuals = o.detrend(xy, v, bandwidth=widths, weights=np.full(30, tiny))
        assert trend.bandwidth == plain.bandwidth
        if tiny in (5e-324, 2.0**-1070):
            # A power of two changes no bit of a ratio of sums.
            np.testing.assert_array_equal(trend.scores, plain.scores)
            np.testing.assert_array_equal(residuals, plain_residuals)
        else:
            np.testing.assert_allclose(trend.scores, plain.scores, rtol=1e-13, atol=0)
            np.testing.assert_allclose(residuals, plain_residuals, rtol=0, atol=1e-13)


def test_kernel_trend_of_weights_far_apart_is_finite():
    x = np.column_stack([np.arange(10.0) * 10, np.zeros(10)])
    values = np.sin(np.arange(10.0))
    for small in (1e-200, 5e-324):
        w = np.full(10, small)
        w[0] = 1e200
        trend, residuals = o.detrend(x, values, bandwidth=[15.0], weights=w)
        assert np.all(np.isfinite(residuals)) and np.all(np.isfinite(trend.scores))
        # The last three are reached by the small weights only, all equal: the trend of equal weights.
        _, alike = o.detrend(x, values, bandwidth=[15.0], weights=np.r_[0.0, np.ones(9)])
        np.testing.assert_allclose(residuals[-3:], alike[-3:], rtol=0, atol=1e-15)
        assert np.all(np.isfinite(trend.predict(np.array([[95.0, 0.0], [5.0, 0.0]]))))
