"""Each filter declared once: the record that its public function and its dask twin both read.

A declaration says what a filter is beyond its formulas: its name, the
arguments of its signature, how its work runs on a block of a volume (the
derivative orders and combine step, the halo it needs, the layout of its
result), whether a 2-D image takes it, and what its dask twin's docstring
adds. The public function keeps its written signature, for ``help()`` and the
type checkers, and :func:`declared` checks it against the declaration when
the module is imported. The twin is derived from the two in the dask layer
(``_dask.builder.twin``): signature, docstring, halo and all.

Two kinds: a :class:`Filter` (one pass of kernels over the volume, then a
combine step: the Gaussian family, the Hessian, the moving statistics), and a
:class:`Measure` (a vesselness measure of the Hessian's eigenvalues, the
maximum over scales, with an optional survey of the whole volume first).
"""
from __future__ import annotations

import inspect
from typing import (
    Any,
    Callable,
    Dict,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
)

F = TypeVar("F", bound=Callable[..., Any])

# The arguments of an in-memory call that its dask twin does not take: one
# thread per task, no progress, a lazy result.
TWIN_DROPS = ("out", "threads", "progress")

# The arguments every vesselness measure takes, after its own and its polarity.
MEASURE_ARGUMENTS = (
    "spacing", "mode", "cval", "truncate", "kernels", "scale_normalize", "return_scale", "threads", "progress",
)


def _same(value: Any) -> Any:
    return value


def split(kind: Any, count: int, stacked: Any) -> Any:
    """A stacked result as the named tuple ``kind`` of its ``count`` components (a plan's ``finish``)."""
    return kind(*(stacked[i] for i in range(count)))


class Plan(NamedTuple):
    """A filter's work on a checked volume, as its dask twin maps it over the chunks.

    ``compute(block, out, **params)`` fills ``out`` (of shape ``stack +
    block.shape``) from a float32 block; it is module-level, so that it
    pickles by reference, and ``params`` are checked and picklable. Each
    chunk is extended by ``reach`` voxels per axis; beyond the faces as
    ``mode`` pads (``cval`` for "constant"), unless the filter is not
    ``separable`` (a product between two passes), where the block ends at
    the face and ``compute`` applies the mode itself, except for "wrap".
    ``merge`` (bytes, 0 for none) merges chunks into whole rows, then
    planes, while one extended block's result stays within it. ``finish``
    turns the lazy ``stack + shape`` result into what the twin returns.
    With ``pads`` every chunk is extended by ``reach`` on every axis and
    beyond the faces by ``numpy.pad`` for the mode, also along axes the
    reach spans, for kernels that apply no mode themselves (the moving
    filters); otherwise the layout is ``_engine.halo.gaussian_layout``'s.
    """

    compute: Callable[..., None]
    params: Dict[str, Any]
    reach: Tuple[int, ...]
    mode: str
    cval: Any
    stack: Tuple[int, ...] = ()
    separable: bool = True
    merge: int = 0
    finish: Callable[[Any], Any] = _same
    pads: bool = False


class Filter(NamedTuple):
    """A filter of one pass over the volume: its name, its plan and its twin's docstring.

    ``plan(volume, ...)`` takes the filter's arguments (those of its
    signature but ``out``, ``threads`` and ``progress``), the volume as a
    float32 dask array, checks them as the in-memory function does and
    returns the :class:`Plan`. ``twin`` adds to the derived docstring: the
    paragraph after the first line (``notes``) and the example.
    """

    name: str
    plan: Callable[..., Plan]
    planar: bool
    example: str
    notes: str = ""

    def arguments(self) -> List[inspect.Parameter]:
        return list(inspect.signature(self.plan).parameters.values())


class Measure(NamedTuple):
    """A vesselness measure: the multi-scale driver's fold of the Hessian's eigenvalues, declared once.

    - ``name``: the filter's name, and the compiled measure's (the fold and
      its 2-D form, ``_kernels.measures``).
    - ``polarity``: the flag that selects dark structures (True negates the
      volume), e.g. "black_ridges".
    - ``own(ndim, **arguments)``: the measure's own arguments (its
      signature's, in order, before the polarity) checked, as a picklable
      record.
    - ``survey(own)``: what the scales' parameters need of the whole volume
      first, ``(kind, params)`` of ``_kernels.measures.survey``, or None.
    - ``scale_params(own, peaks, scales)``: each scale's fold parameters,
      from the survey's peak per scale (module-level: the twins hand it to
      the tasks).
    - ``extra(own, peaks)``: what the call returns after the scale map
      (Frangi's gamma with ``return_gamma=True``), or None.
    - ``normalize``: True where the measure's own normalisation cancels the
      scale normalisation (Meijering's division by each scale's maximum):
      the derivatives are then always normalised, which gives the same
      bits either way; None keeps ``scale_normalize`` as given.
    - ``planar``: whether a 2-D image takes the measure (its 2-D form).
    - ``radius_per_scale``: the radius of a solid structure (a tube, a
      ball; a line or a disc of a 2-D image) per unit of the scale at which
      its centre responds most, ``(2-D, 3-D)``: ``sqrt(d)`` for the
      ``sigma**2``-normalised Hessian across ``d`` directions (a tube's 2, a
      ball's 3, a 2-D line's 1, a disc's 2), what ``return_scale="radius"``
      multiplies the scale map by. None where the best scale does not follow
      the radius (a measure normalised by each scale's maximum is 1, or
      nearly, at the centre of a lone structure at many scales).
    - ``direction``: whether it takes ``return_direction`` (the structure's
      direction at the best scale, after ``return_scale`` in the signature).
    """

    name: str
    polarity: str
    own: Callable[..., Any]
    survey: Callable[[Any], Optional[Tuple[str, Tuple[float, ...]]]]
    scale_params: Callable[[Any, Sequence[float], int], List[Tuple[float, ...]]]
    extra: Callable[[Any, Sequence[float]], Any]
    normalize: Optional[bool]
    planar: bool
    example: str
    notes: str = ""
    radius_per_scale: Optional[Tuple[float, float]] = None
    direction: bool = False

    def own_arguments(self) -> List[inspect.Parameter]:
        return list(inspect.signature(self.own).parameters.values())[1:]

    def arguments(self) -> List[str]:
        own = [p.name for p in self.own_arguments()]
        shared = [a for a in MEASURE_ARGUMENTS if a not in TWIN_DROPS]
        if self.direction:
            shared.insert(shared.index("return_scale") + 1, "return_direction")
        return ["volume", "sigmas"] + own + [self.polarity] + shared


def _described(parameters: Sequence[inspect.Parameter]) -> List[Tuple[str, Any, Any]]:
    return [(p.name, p.kind, p.default) for p in parameters]


def declared(declaration: Any) -> Callable[[F], F]:
    """Mark a public function as the one of ``declaration``, checking its written signature against it."""

    def mark(function: F) -> F:
        if function.__name__ != declaration.name:
            raise TypeError("%s is declared as %r" % (function.__name__, declaration.name))
        written = [p for p in inspect.signature(function).parameters.values() if p.name not in TWIN_DROPS]
        if isinstance(declaration, Measure):
            names = [p.name for p in written]
            own = {p.name: p.default for p in written}
            expected = declaration.arguments()
            defaults_differ = [
                p.name for p in declaration.own_arguments() if own.get(p.name, p.default) != p.default
            ]
            # Keyword-only arguments in any order (frangi lists return_scale
            # among its own); the positional ones in the declared order.
            positional = [p.name for p in written if p.kind is not inspect.Parameter.KEYWORD_ONLY]
            if positional != expected[: len(positional)] or sorted(names) != sorted(expected) or defaults_differ:
                raise TypeError(
                    "%s: its signature %s does not match its declaration's %s" % (function.__name__, names, expected)
                )
        elif _described(written) != _described(declaration.arguments()):
            raise TypeError(
                "%s: its signature %s does not match its plan's %s"
                % (function.__name__, [p.name for p in written], [p.name for p in declaration.arguments()])
            )
        function.__declaration__ = declaration  # type: ignore[attr-defined]
        return function

    return mark
