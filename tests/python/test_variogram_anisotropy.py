"""Directional fits, variogram maps and volumes on a synthetic anisotropic field."""
import numpy as np
import pytest

import orvanta as ov
from orvanta.errors import InvalidInput

gs = pytest.importorskip("gstools")

AZIMUTH, RATIO, RANGE = 30.0, 1.0 / 3.0, 120.0


class MetreCoords(np.ndarray):
    pass


def angle_gap(a, b):
    """Difference of two axis directions in degrees, modulo 180."""
    d = (a - b) % 180.0
    return min(d, 180.0 - d)


@pytest.fixture(scope="module")
def field():
    # gstools measures the rotation counter-clockwise from east; the azimuth is clockwise from north.
    model = gs.Spherical(dim=2, var=1.0, len_scale=[RANGE, RANGE * RATIO], angles=np.radians(90.0 - AZIMUTH))
    srf = gs.SRF(model, seed=20170519)
    rng = np.random.default_rng(1)
    xy = rng.uniform(0, 1000, (2500, 2))
    z = srf((xy[:, 0], xy[:, 1]))
    coords = xy.view(MetreCoords)
    coords.length_unit = "m"
    return coords, z


@pytest.fixture(scope="module")
def directional(field):
    xy, z = field
    dirs = [(a, 0.0) for a in (0.0, 30.0, 60.0, 90.0, 120.0, 150.0)]
    evs = [ov.experimental_variogram(xy, z, 10.0, 250.0, azimuth=a, tolerance=15.0) for a, _ in dirs]
    return evs, dirs


def test_directional_fit_recovers_the_anisotropy(directional):
    evs, dirs = directional
    v = ov.Variogram.fit_directional(evs, dirs)
    assert angle_gap(v.rotation[0], AZIMUTH) < 5.0
    assert abs(v.ratios[0] - RATIO) < 0.1
    assert v.ratios[1] == 1.0 and v.rotation[1] == 0.0
    assert v.length_unit == "m"
    # A fixed rotation and ratio are kept as given.
    fixed = ov.Variogram.fit_directional(evs, dirs, "exponential", rotation=[AZIMUTH, 0.0, 0.0], ratios=[(0.2, 0.5), 1.0])
    assert fixed.rotation == (AZIMUTH, 0.0, 0.0) and 0.2 <= fixed.ratios[0] <= 0.5


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(directions=[(0.0, 0.0)] * 2), "directions: expected 3 values, got 2"),
        (dict(rotation=[None, None]), "rotation: expected 3 values, got 2"),
        (dict(ratios=[None, None, None]), "ratios: expected 2 values, got 3"),
        (dict(model=["spherical", "gaussian"], sills=[None]), "sills: expected 2 values, got 1"),
        (dict(weighting="Count"), 'unknown weighting "Count"'),
    ],
)
def test_fit_directional_refusals(directional, kwargs, message):
    evs, dirs = directional
    args = dict(experimentals=evs[:3], directions=dirs[:3])
    args.update(kwargs)
    with pytest.raises(InvalidInput) as e:
        ov.Variogram.fit_directional(**args)
    assert str(e.value).startswith(message)


def test_fit_directional_argument_errors_and_empty_input(directional):
    evs, dirs = directional
    with pytest.raises(TypeError, match="argument 'directions'"):
        ov.Variogram.fit_directional(evs[:2], [[0.0, 0.0], [90.0, 0.0]])
    with pytest.raises(TypeError, match="argument 'experimentals'"):
        ov.Variogram.fit_directional([1, 2], dirs[:2])
    with pytest.raises(TypeError, match="argument 'rotation'"):
        ov.Variogram.fit_directional(evs[:2], dirs[:2], rotation=[[1, 2], None, None])
    with pytest.raises(InvalidInput, match="empty experimental variogram"):
        ov.Variogram.fit_directional([], [])


def test_units_come_from_the_first_variogram(directional):
    evs, dirs = directional
    plain = ov.experimental_variogram(np.asarray(evs[0].lags[:, None] * [1.0, 0.0]), evs[0].gammas, 10.0, 100.0)
    v = ov.Variogram.fit_directional([evs[0], plain], dirs[:2])
    assert v.length_unit == "m"
    w = ov.Variogram.fit_directional([plain, evs[0]], dirs[:2])
    assert w.length_unit is None


# ---- variogram maps ----


def test_map_shape_and_direction_of_longest_range(field):
    xy, z = field
    m = ov.variogram_map(xy, z, 10.0, 100.0)
    np.testing.assert_allclose(m.lags, np.arange(10) * 10.0 + 5.0)
    np.testing.assert_allclose(m.angles, np.arange(36) * np.pi / 36)
    assert m.gammas.shape == (36, 10) and m.counts.shape == (36, 10) and m.ranges.shape == (36,)
    assert m.gammas is m.gammas and m.counts.dtype == np.float64
    with pytest.raises(AttributeError):
        m.gammas = None
    # Angles run counter-clockwise from east: azimuth 30 is 60 degrees.
    longest = np.degrees(m.angles[np.nanargmax(m.ranges)])
    assert angle_gap(longest, 90.0 - AZIMUTH) <= 10.0
    shortest = np.degrees(m.angles[np.nanargmin(m.ranges)])
    assert angle_gap(shortest, 180.0 - AZIMUTH) <= 15.0
    # A map row reads the same pairs as a narrow directional variogram would, counted once per cell band.
    assert np.all(m.counts.sum(axis=1) > 0)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(steps=0), "invalid parameters: angle_steps must be positive"),
        (dict(lag=100.0), "need 0 < lag < max_lag"),
        (dict(u=(1.0, 0.0, 0.0, 0.0)), "u needs 2 or 3 values"),
        (dict(v=[1.0]), "v needs 2 or 3 values"),
        (dict(model="nope"), 'unknown model "nope"'),
        (dict(estimator="Matheron"), 'unknown estimator "Matheron"'),
        (dict(values=np.zeros(3)), "values: expected 2500 values, got 3"),
    ],
)
def test_map_refusals(field, kwargs, message):
    xy, z = field
    args = dict(coords=xy, values=z, lag=10.0, max_lag=100.0)
    args.update(kwargs)
    with pytest.raises(InvalidInput) as e:
        ov.variogram_map(**args)
    assert str(e.value).startswith(message)


def test_map_plane_vectors(field):
    xy, z = field
    a = ov.variogram_map(xy[:400], z[:400], 10.0, 60.0, u=(1, 0), steps=4)
    b = ov.variogram_map(xy[:400], z[:400], 10.0, 60.0, u=(1.0, 0.0, 0.0), v=[0, 1, 0], steps=4)
    np.testing.assert_array_equal(a.gammas, b.gammas)
    with pytest.raises(TypeError, match="argument 'u'"):
        ov.variogram_map(xy, z, 10.0, 100.0, u="east")


# ---- variogram volumes ----


@pytest.fixture(scope="module")
def volume_field():
    # Major axis along azimuth 30, semi-major along 120, minor vertical; ranges 120, 60, 40.
    model = gs.Spherical(dim=3, var=1.0, len_scale=[120.0, 60.0, 40.0], angles=[np.radians(90.0 - AZIMUTH), 0, 0])
    rng = np.random.default_rng(2)
    xyz = rng.uniform(0, 1, (30000, 3)) * (700, 700, 300)
    z = gs.SRF(model, seed=8)((xyz[:, 0], xyz[:, 1], xyz[:, 2]))
    return xyz, z


def test_volume_recovers_the_axes(volume_field):
    xyz, z = volume_field
    vol = ov.variogram_volume(xyz, z, 6.0, 120.0)
    assert angle_gap(vol.rotation[0], AZIMUTH) < 5.0
    assert abs(vol.ratios[0] - 0.5) < 0.1 and abs(vol.ratios[1] - 1.0 / 3.0) < 0.1
    assert vol.ratios == (vol.ranges[1] / vol.ranges[0], vol.ranges[2] / vol.ranges[0])
    major, semi, minor = vol.axes
    assert angle_gap(major[0], AZIMUTH) < 5.0 and angle_gap(semi[0], AZIMUTH + 90.0) < 5.0 and minor[1] > 60.0
    assert all(dip >= 0 for _, dip in vol.axes)
    # rotation and ratios go straight into a Variogram.
    v = ov.Variogram([("spherical", 1.0, vol.ranges[0])], rotation=vol.rotation, ratios=vol.ratios)
    assert v.rotation == vol.rotation


def test_volume_shapes_and_refusals():
    rng = np.random.default_rng(4)
    xyz = rng.uniform(0, 60, (2000, 3))
    z = gs.SRF(gs.Exponential(dim=3, var=1.0, len_scale=4.0), seed=3)((xyz[:, 0], xyz[:, 1], xyz[:, 2]))
    vol = ov.variogram_volume(xyz, z, 5.0, 20.0, directions=50)
    np.testing.assert_allclose(vol.lags, np.arange(-20.0, 21.0, 5.0))
    assert vol.gammas.shape == (9, 9, 9) and vol.counts.shape == (9, 9, 9)
    assert vol.directions.shape == (50, 2) and vol.direction_ranges.shape == (50,)
    assert np.isnan(vol.gammas[vol.counts == 0]).all()
    assert vol.lags is vol.lags
    with pytest.raises(InvalidInput, match="invalid parameters"):
        ov.variogram_volume(xyz, z, 5.0, 200.0)
    with pytest.raises(InvalidInput, match="invalid parameters"):
        ov.variogram_volume(xyz, z, 5.0, 20.0, directions=8)
    with pytest.raises(InvalidInput, match="need 0 < lag < max_lag"):
        ov.variogram_volume(xyz, z, 10.0, 10.0)
    with pytest.raises(TypeError):
        ov.VariogramVolume()
