"""The package's version: the installed distribution's, which pyproject.toml sets."""
from importlib.metadata import PackageNotFoundError, version

try:
    __version__: str = version("voxkern")
except PackageNotFoundError:  # pragma: no cover - running from a source tree
    __version__ = "0+unknown"
