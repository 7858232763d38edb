"""Geostatistics and mineral-resource estimation."""
from . import _orvanta
from ._orvanta import *  # noqa: F401,F403
from ._orvanta import __all__ as _native_all
from . import errors
from .errors import FileError, InvalidInput, MissingColumn

__version__ = _orvanta.__version__
__all__ = list(_native_all)
