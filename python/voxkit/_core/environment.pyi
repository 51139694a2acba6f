"""voxkit._core.environment: what the computations run under.

The helpers with a leading underscore are voxkit's own and its tests': ``_force_isa`` (tests only) and
``_in_default_fp`` (voxkit's Python arithmetic under the default floating-point environment)."""
from typing import Callable, Optional, TypeVar

_T = TypeVar("_T")

def default_threads() -> int: ...
def _force_isa(isa: Optional[str]) -> None: ...
def _in_default_fp(fn: Callable[[], _T]) -> _T: ...
