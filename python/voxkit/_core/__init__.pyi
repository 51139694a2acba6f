"""Type information of the compiled module voxkit._core: one submodule per concept, each with its stub.

The submodules are attributes of the extension module, not packages of their own: use them as
``_core.<concept>.<name>`` after ``from voxkit import _core``. The test-only helpers (``_force_isa``) and
``_in_default_fp`` are in ``environment``.
"""
from . import eigen as eigen
from . import environment as environment
from . import gaussian as gaussian
from . import moving as moving
from . import vessel as vessel
