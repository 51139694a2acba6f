"""Border modes: checks, and padding by a footprint's half-extents."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from ._typing import MODES, NUMPY_PAD

if TYPE_CHECKING:
    from numpy.typing import NDArray


def check_mode(mode: Any, allowed: Sequence[str] = MODES) -> str:
    if not isinstance(mode, str) or mode not in allowed:
        raise ValueError("mode: expected one of %s, got %r" % (", ".join(repr(m) for m in allowed), mode))
    return mode


def check_cval(cval: Any) -> np.float32:
    """The fill value of mode "constant", rounded to float32 as the volume is."""
    try:
        if isinstance(cval, (str, bytes)) or np.ndim(cval) != 0:
            raise TypeError
        return np.float32(cval)
    except (TypeError, ValueError):
        raise TypeError("cval: expected a real number, got %r" % (cval,)) from None


def check_cval64(cval: Any) -> float:
    """The fill value of mode "constant" for the Gaussian passes: a double, as scipy extends its line buffer."""
    check_cval(cval)
    return float(cval)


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


GAUSSIAN_MODES = tuple(m for m in MODES if m != "nan")
