"""Geostatistics and mineral-resource estimation."""
from . import _orvanta
from ._orvanta import *  # noqa: F401,F403

__all__ = list(getattr(_orvanta, "__all__", []))
__version__ = getattr(_orvanta, "__version__", "0.6.0")
