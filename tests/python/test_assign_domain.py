"""assign_domain: nearest and majority labels against scipy and scikit-learn, the solid method and its checks."""
import numpy as np
import pytest
from scipy.spatial import cKDTree

from orvanta import Mesh, PointSet, assign_domain
from orvanta.errors import InvalidInput

CUBE_V = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])


def _data():
    rng = np.random.default_rng(21)
    samples = rng.uniform(0, 100, (400, 3))
    labels = np.array(["ox", "tr", "fr"])[rng.integers(0, 3, 400)]
    targets = rng.uniform(0, 100, (1500, 3))
    return samples, labels, targets


def test_nearest_and_majority_match_scipy_and_sklearn():
    from sklearn.neighbors import KNeighborsClassifier

    samples, labels, targets = _data()
    names, conf = assign_domain(targets, coords=samples, domains=list(labels))
    _, idx = cKDTree(samples).query(targets, k=1)
    assert names == labels[idx].tolist()
    assert isinstance(conf, np.ndarray) and conf.dtype == np.float64 and conf.min() > 0

    n = 5
    names, conf = assign_domain(targets, coords=samples, domains=labels, method="majority", n=n)
    knn = KNeighborsClassifier(n_neighbors=n).fit(samples, labels)
    proba = knn.predict_proba(targets)
    tie_free = np.sort(proba, axis=1)[:, -1] > np.sort(proba, axis=1)[:, -2]
    assert tie_free.sum() > 800
    assert (np.array(names)[tie_free] == knn.predict(targets)[tie_free]).all()
    np.testing.assert_allclose(conf[tie_free], proba.max(axis=1)[tie_free], rtol=0, atol=1e-15)


def test_ranked_votes_and_label_column():
    samples = [[1.0, 0, 0], [2.0, 0, 0], [3.0, 0, 0], [4.0, 0, 0], [5.0, 0, 0], [9.0, 0, 0]]
    labels = ["A", "B", "C", "B", "C", "D"]
    names, conf = assign_domain([[0.0, 0, 0]], coords=samples, domains=labels, method="majority", n=5)
    assert names == ["B"] and conf.tolist() == [0.4]
    table = PointSet(samples).with_column("rock", labels)
    names, conf = assign_domain(PointSet([[0.0, 0, 0], [8.0, 0, 0]]), coords=table, domain_column="rock", n=1)
    assert names == ["A", "D"] and conf.tolist() == [1.0, 1.0]


def test_solid_method():
    cube = Mesh(CUBE_V, CUBE_F)
    names, conf = assign_domain([[0.5, 0.5, 0.5], [2.0, 0.5, 0.5]], method="solid", mesh=cube, n=0)
    assert names == ["inside", "outside"] and conf.tolist() == [1.0, 1.0]
    with pytest.raises(InvalidInput, match="^Domain assignment failed: Wireframe required for point-in-solid$"):
        assign_domain([[0.0, 0, 0]], method="solid")
    with pytest.raises(InvalidInput, match="^Invalid mesh: mesh is not closed; this needs a solid$"):
        assign_domain([[0.0, 0, 0]], method="solid", mesh=Mesh(CUBE_V, CUBE_F[2:]))


@pytest.mark.parametrize("kwargs, message", [
    ({"method": "vote"}, "unknown method vote"),
    ({"coords": [[0.0, 0, 0]], "domains": ["a"], "domain_column": "rock"}, "give one of domains or domain_column"),
    ({"coords": [[0.0, 0, 0]], "domains": ["a", None]}, "domains must not be null"),
    ({"coords": [[0.0, 0, 0]]}, "give both coords and domains"),
    ({"domains": ["a"]}, "give both coords and domains"),
    ({}, "Domain assignment failed: No samples available"),
    ({"coords": [[0.0, 0, 0]], "domains": ["a"], "n": 0}, "Domain assignment failed: n must be at least 1"),
])
def test_argument_checks(kwargs, message):
    with pytest.raises(InvalidInput, match=f"^{message}$"):
        assign_domain([[0.0, 0, 0]], **kwargs)


def test_units_are_checked():
    targets = PointSet([[0.0, 0, 0]], length_unit="m")
    with pytest.raises(InvalidInput, match="^samples are in ft and targets in m"):
        assign_domain(targets, coords=PointSet([[1.0, 0, 0]], length_unit="ft"), domains=["a"])
    with pytest.raises(InvalidInput, match="^mesh vertices are in ft and targets in m"):
        assign_domain(targets, method="solid", mesh=Mesh(CUBE_V, CUBE_F, length_unit="ft"))
