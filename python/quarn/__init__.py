"""Quarn from Python: steer acquisition programs over their JSON API
(Client, Setup) and read the files they write (read_series, read_built).
The client needs the standard library only; the readers' arrays need numpy."""

from ._files import CutWarning, FormatError
from .client import Client, Error, Refused, Unreachable
from .readers import DEMO, BuiltEvent, BuiltEvents, Series, read_built, read_series
from .setups import Setup, SetupError, SetupFailed

__all__ = [
    "Client",
    "Error",
    "Refused",
    "Unreachable",
    "Setup",
    "SetupError",
    "SetupFailed",
    "CutWarning",
    "FormatError",
    "DEMO",
    "BuiltEvent",
    "BuiltEvents",
    "Series",
    "read_built",
    "read_series",
]
