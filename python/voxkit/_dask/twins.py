"""The dask twins, each derived from its in-memory function and its declaration in one line."""
from __future__ import annotations

from .._filters import vesselness as _vesselness
from .builder import twin

frangi_dask = twin(_vesselness.frangi)
sato_dask = twin(_vesselness.sato)
meijering_dask = twin(_vesselness.meijering)
blobness_dask = twin(_vesselness.blobness)
