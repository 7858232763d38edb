"""Result classes of the estimators' cross-validation."""
from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class IndicatorCrossValidation:
    """Cross-validated distributions of multiple-indicator or multigaussian kriging, one row per sample."""

    values: np.ndarray
    mean: np.ndarray
    variance: np.ndarray
    thresholds: list
    cdf: np.ndarray
    own_cdf: np.ndarray

    def __len__(self):
        return len(self.values)

    @property
    def error(self):
        """Cross-validated mean minus the true value."""
        return self.mean - self.values


@dataclass(frozen=True)
class CategoricalCrossValidation:
    """Cross-validated category probabilities, one row per sample."""

    codes: np.ndarray
    probabilities: np.ndarray
    names: list

    def __len__(self):
        return len(self.codes)
