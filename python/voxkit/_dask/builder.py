"""The one twin builder: a dask twin derived from a public function and its declaration.

``frangi_dask = twin(frangi)`` is the whole definition of a twin. From the
function it takes the signature (less ``out``, ``threads`` and ``progress``:
one thread per task, a lazy result) and from its declaration the work on a
block, the halo and the docstring's notes and example. A :class:`Filter`
declaration gives a :class:`~voxkit._base.declarations.Plan`, mapped over the
chunks by ``_chunks.plan_map``; a :class:`Measure` runs the multi-scale
driver on each block, after a survey layer where the measure needs one
(``_vessel_graph``). Every argument is checked, as the in-memory function
checks it, before the graph is built.
"""
from __future__ import annotations

import functools
import inspect
from typing import Any, Callable, Dict

from .._base import checks as _checks
from .._base import declarations as _declarations
from .._base import runtime as _runtime
from .._engine import halo as _halo
from .._engine import multiscale as _multiscale
from . import chunks as _chunks
from . import vessel_graph as _vessel_graph


def _filter_graph(declaration: _declarations.Filter, arguments: Dict[str, Any]) -> Any:
    volume = _halo.as_dask_image(arguments.pop("volume"), "volume")
    plan = declaration.plan(volume, **arguments)
    return plan.finish(_chunks.plan_map(volume, plan, declaration.name))


def _measure_graph(measure: _declarations.Measure, arguments: Dict[str, Any]) -> Any:
    setup = _checks.check_setup(
        _halo.as_dask_image(arguments["volume"], "volume"), arguments["sigmas"], arguments[measure.polarity], measure.polarity,
        spacing=arguments["spacing"], mode=arguments["mode"], cval=arguments["cval"], truncate=arguments["truncate"],
        kernels=arguments["kernels"], scale_normalize=arguments["scale_normalize"], lazy=True,
    )
    _checks.planar_form(measure.name, measure.planar, setup.volume.ndim)
    if measure.normalize:
        setup = setup._replace(normalize=True)
    own = measure.own(setup.volume.ndim, **{p.name: arguments[p.name] for p in measure.own_arguments()})
    wanted = _checks.scale_map(arguments["return_scale"], measure.name, measure.radius_per_scale, setup.volume.ndim)
    return_direction = _checks.flag(arguments.get("return_direction", False), "return_direction")
    survey = measure.survey(own)
    params = functools.partial(_multiscale.scale_params_of, measure.scale_params, own, len(setup.scales))
    response, scale, peaks, direction = _vessel_graph.vessel_dask(
        measure.name, setup, measure.name, params, survey, wanted.wanted, return_direction
    )
    scale = _multiscale.as_radius(scale, wanted.factor) if wanted.wanted else None
    extra = measure.extra(own, [])
    if extra is not None and survey is not None:
        from dask.delayed import delayed

        extra = delayed(measure.extra)(own, peaks)
    return _multiscale.returned(response, scale, extra, direction)


def _docstring(function: Callable[..., Any], declaration: Any) -> str:
    name = declaration.name
    lines = [
        ":func:`%s` of a dask volume, chunk by chunk: the same bits whatever the chunking." % name,
        "",
        "    Arguments as in :func:`%s`, but ``out``, ``threads`` and ``progress``" % name,
        "    (one thread per task); the result is lazy: dask arrays where :func:`%s`" % name,
        "    returns NumPy arrays.",
    ]
    if declaration.notes:
        lines += ["", "    " + declaration.notes.strip()]
    lines += ["", "    Examples", "    --------", declaration.example.strip("\n"), "    "]
    return "\n".join(lines)


def twin(function: Callable[..., Any]) -> Callable[..., Any]:
    """The dask twin of ``function``, a public function marked with its declaration (``declared``)."""
    declaration = function.__declaration__  # type: ignore[attr-defined]
    written = inspect.signature(function)
    signature = written.replace(
        parameters=[p for p in written.parameters.values() if p.name not in _declarations.TWIN_DROPS],
        return_annotation="Any",
    )
    graph: Callable[[Any, Dict[str, Any]], Any]
    graph = _measure_graph if isinstance(declaration, _declarations.Measure) else _filter_graph

    def lazy(*args: Any, **kwargs: Any) -> Any:
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        return graph(declaration, dict(bound.arguments))

    lazy.__name__ = lazy.__qualname__ = declaration.name + "_dask"
    lazy.__module__ = __name__.rsplit(".", 1)[0] + ".twins"
    lazy.__doc__ = _docstring(function, declaration)
    lazy.__signature__ = signature  # type: ignore[attr-defined]
    return _runtime.default_fp(lazy)
