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
