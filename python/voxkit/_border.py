"""Border modes: their names, checks, and padding as scipy.ndimage extends a volume.

Everything the package knows about modes is here: the moving filters pad
with :func:`pad`, the dask functions extend chunks with ``NUMPY_PAD`` (see
``_halo``), and the Gaussian passes take the mode's name.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Sequence, Tuple

import numpy as np

from . import _checks

if TYPE_CHECKING:
    from numpy.typing import NDArray

#: The modes of the moving filters; "nan" leaves the border voxels NaN.
MODES: Tuple[str, ...] = ("nan", "constant", "nearest", "reflect", "mirror", "wrap")
#: The modes of the Gaussian derivatives, which see a value everywhere.
GAUSSIAN_MODES: Tuple[str, ...] = tuple(m for m in MODES if m != "nan")
#: The numpy.pad mode with each scipy.ndimage meaning.
NUMPY_PAD = {"constant": "constant", "nearest": "edge", "reflect": "symmetric", "mirror": "reflect", "wrap": "wrap"}


def check_mode(mode: Any, allowed: Sequence[str] = MODES) -> str:
    if not isinstance(mode, str) or mode not in allowed:
        raise ValueError("mode: expected one of %s, got %r" % (", ".join(repr(m) for m in allowed), mode))
    return mode


def check_cval64(cval: Any) -> float:
    """The fill value of mode "constant" for the Gaussian passes: a double, as scipy extends its line buffer.

    Any real number, also one beyond float32's range: nothing is rounded to
    float32, so nothing overflows or warns.
    """
    try:
        if np.iscomplexobj(cval):
            raise TypeError
        return _checks.real_number(cval)
    except (TypeError, ValueError):
        raise TypeError("cval: expected a real number, got %r" % (cval,)) from None


def to_float32(value: float) -> np.float32:
    """``value`` rounded to float32 without a warning: beyond float32's range it is an infinity, as a cast makes it."""
    with np.errstate(over="ignore", under="ignore"):
        return np.float32(value)


def check_cval(cval: Any) -> np.float32:
    """The fill value of mode "constant", rounded to float32 as the volume is (beyond float32's range: an infinity)."""
    return to_float32(check_cval64(cval))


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

