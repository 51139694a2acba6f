"""numpy.pad's name for each border mode of scipy.ndimage.

The moving filters and the Gaussian passes hand the mode's name to the
compiled code, which reads the border through it; the dask twins extend
their chunks as numpy.pad would (see ``halo``).
"""
from __future__ import annotations

#: The numpy.pad mode with each scipy.ndimage meaning.
NUMPY_PAD = {"constant": "constant", "nearest": "edge", "reflect": "symmetric", "mirror": "reflect", "wrap": "wrap"}
