"""NumPy arrays that carry a unit."""
import numpy as np


class UnitArray(np.ndarray):
    """A NumPy array with a ``unit`` text, such as ``"g/t"`` or ``"m"``."""

    def __new__(cls, values, unit=None):
        obj = np.asarray(values).view(cls)
        obj.unit = None if unit is None else str(unit)
        return obj

    def __array_finalize__(self, obj):
        self.unit = getattr(obj, "unit", None)

    def __reduce__(self):
        return (UnitArray, (np.asarray(self), self.unit))

    def __repr__(self):
        return f"UnitArray({np.asarray(self)!r}, unit={self.unit!r})"
