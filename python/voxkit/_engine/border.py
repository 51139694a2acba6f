"""The padding of the moving filters: ``numpy.pad`` with scipy.ndimage's meaning of each border mode."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Sequence
import numpy as np


if TYPE_CHECKING:
    from numpy.typing import NDArray



#: The numpy.pad mode with each scipy.ndimage meaning.
NUMPY_PAD = {"constant": "constant", "nearest": "edge", "reflect": "symmetric", "mirror": "reflect", "wrap": "wrap"}


def pad_width(half: Sequence[int]) -> Any:
    return [(h, h) for h in half]


def pad(volume: NDArray[np.float32], half: Sequence[int], mode: str, cval: np.float32) -> NDArray[np.float32]:
    """``volume`` extended by ``half`` voxels on each side, as scipy.ndimage's ``mode`` sees it."""
    if mode == "constant":
        padded = np.pad(volume, pad_width(half), mode="constant", constant_values=cval)
    else:
        padded = np.pad(volume, pad_width(half), mode=NUMPY_PAD[mode])  # type: ignore[call-overload]
    result: NDArray[np.float32] = np.ascontiguousarray(padded, dtype=np.float32)
    return result
