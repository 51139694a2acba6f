"""voxkit's filters as napari widgets.

Four magicgui function widgets, each a ``MagicFactory`` that napari's
manifest (``napari.yaml``) names: :data:`vesselness`, :data:`gaussian_filters`,
:data:`feature_stack` and :data:`moving_statistics`. Calling a widget runs it
on its current values, as clicking Run does: the layer is checked at once (a
layer the filters cannot take is refused with a ``ValueError`` that says
why), then the filter runs in a napari thread worker, which the call returns
already started. Its results come back as layers of their own, named after
the input layer and the filter; a run again replaces those layers' data
instead of adding copies.

- **Spacing.** With "spacing from the layer's scale" on (the default), the
  layer's ``scale`` is passed as ``spacing=``, so sigmas and radii are in
  the layer's units; results take the input layer's ``scale`` and
  ``translate`` either way.
- **Progress and cancel.** The in-memory calls get ``progress=``, a callable
  that moves a progress bar in napari's activity dock. The bar's Cancel (or
  ``worker.quit()``) makes that callable raise at voxkit's next report,
  which stops voxkit's call: a call stopped so returns nothing, and no layer
  is added or changed.
- **Lazy layers.** A dask-backed layer (a Zarr store or a lazily loaded
  stack; any chunked array is wrapped as a dask array) goes to the
  filter's ``_dask`` twin, and the result layer stays lazy: napari computes
  the chunks it shows, the same bits as the in-memory call.
- **Axes.** 2-D (y, x) and 3-D (z, y, x) layers. A layer with a time or
  channel axis (4-D or more), an RGB layer and a multiscale layer are
  refused: split them into layers first.

Only voxkit's public API is used here.
"""
# napari, magicgui and superqt come with the napari extra; where they are not
# installed a type checker sees them as Any.
# mypy: disable-error-code="import"
import importlib
import inspect
import re
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
from magicgui import magic_factory
from napari.layers import Image
from napari.qt.threading import FunctionWorker, create_worker
from napari.types import LayerDataTuple
from napari.utils import cancelable_progress
from superqt.utils import ensure_main_thread

import voxkit

Report = Callable[[float], None]
Layers = List[Tuple[Any, Dict[str, Any], str]]

# The progress bar's steps: voxkit reports fractions.
STEPS = 100

VESSELNESS = ("frangi", "sato", "meijering", "blobness", "jerman")
# The Gaussian widget's filters: its label of each and voxkit's function.
GAUSSIAN = {
    "gaussian": "gaussian",
    "gradient magnitude": "gaussian_gradient_magnitude",
    "laplace": "gaussian_laplace",
    "difference of gaussians": "difference_of_gaussians",
    "hessian eigenvalues": "hessian_eigenvalues",
    "structure tensor eigenvalues": "structure_tensor",
}
STATISTICS = ("average", "variance")
FOOTPRINTS = ("ball", "box")
GAUSSIAN_MODES = ("reflect", "constant", "nearest", "mirror", "wrap")
MODES = GAUSSIAN_MODES + ("nan",)
POLARITIES = ("bright", "dark")
OUTPUTS = ("one layer", "a layer per channel")

# voxkit.features' own defaults: the common seven scales and the six features.
_FEATURE_DEFAULTS = inspect.signature(voxkit.features).parameters
FEATURE_SCALES = tuple(_FEATURE_DEFAULTS["sigmas"].default)
FEATURES = tuple(_FEATURE_DEFAULTS["names"].default)
FEATURE_SIGMAS = ", ".join("%g" % sigma for sigma in FEATURE_SCALES)

SPACING_TIP = "Pass the layer's scale as spacing=: sigmas and radii in the layer's units (off: in pixels)"


class Stopped(Exception):
    """Raised by the progress callable of a cancelled run: it stops voxkit's call."""


# ---- the layer in, the layers out ---------------------------------------------


def volume_of(image: Any) -> Tuple[Any, bool]:
    """The layer's array as the filters take it, and whether it is lazy (a dask array).

    ValueError, in words a napari user acts on, for what the filters cannot
    take: no layer, a multiscale, an RGB layer, and any number of axes but 2
    or 3.
    """
    if image is None:
        raise ValueError("image: no image layer is chosen; open an image first")
    name = repr(image.name)
    if getattr(image, "multiscale", False):
        raise ValueError(
            "image: %s is a multiscale layer; the filters take one array: open one level of it as a layer" % name
        )
    data = image.data
    if getattr(image, "rgb", False):
        raise ValueError(
            "image: %s is an RGB layer of shape %s; filter its channels one by one (right-click the layer: "
            "Split RGB)" % (name, tuple(data.shape))
        )
    if data.ndim not in (2, 3):
        raise ValueError(
            "image: %s has %d axes, shape %s; the filters take 2-D (y, x) and 3-D (z, y, x) images, so split "
            "a time or channel axis into layers first (right-click the layer: Split Stack)"
            % (name, data.ndim, tuple(data.shape))
        )
    if isinstance(data, np.ndarray):
        return data, False
    # Typed loosely: dask's own typing varies by version. napari brings dask.
    da: Any = importlib.import_module("dask.array")
    if isinstance(data, da.Array):
        return data, True
    chunks = getattr(data, "chunks", None)
    if chunks is not None:  # a chunked store (Zarr, HDF5): read lazily, chunk by chunk
        return da.from_array(data, chunks=chunks), True
    return np.asarray(data), False


def spacing_of(image: Any, use_scale: bool) -> Optional[Tuple[float, ...]]:
    return tuple(float(s) for s in image.scale) if use_scale else None


def numbers(text: str, name: str) -> List[float]:
    """The numbers of a text such as "1, 2, 3" (commas or spaces between them)."""
    words = [w for w in re.split(r"[\s,;]+", str(text).strip()) if w]
    try:
        found = [float(w) for w in words]
    except ValueError:
        found = []
    if not found:
        raise ValueError("%s: expected numbers separated by commas, such as '1, 2, 3', got %r" % (name, text))
    return found


def limits(data: Any) -> Optional[Tuple[float, float]]:
    """The finite range of an in-memory result, for its contrast limits (None when there is none)."""
    if not isinstance(data, np.ndarray):
        return None  # lazy: napari estimates its range from what it shows
    finite = np.isfinite(data)
    if not finite.any():
        return None
    low = float(np.min(data, where=finite, initial=np.inf))
    high = float(np.max(data, where=finite, initial=-np.inf))
    return (low, high) if low < high else None


class Source:
    """What the result layers take from the input layer, read in the main thread."""

    def __init__(self, image: Any) -> None:
        self.name = str(image.name)
        self.scale = tuple(float(s) for s in image.scale)
        self.translate = tuple(float(t) for t in image.translate)

    def layer(self, data: Any, title: str, call: str, lead: int = 0, **style: Any) -> Tuple[Any, Dict[str, Any], str]:
        """A result as a layer-data tuple: named "<input> <title>", on the input's grid.

        ``lead`` leading axes of its own (channels, eigenvalues) get scale 1
        and translate 0. ``call`` is recorded in the layer's metadata.
        """
        meta: Dict[str, Any] = {
            "name": "%s %s" % (self.name, title),
            "scale": (1.0,) * lead + self.scale,
            "translate": (0.0,) * lead + self.translate,
            "metadata": {"voxkit": call},
        }
        found = limits(data)
        if found is not None:
            meta["contrast_limits"] = found
        meta.update(style)
        return (data, meta, "image")


class Code(str):
    """Text that stands for an argument as written: shown without quotes."""

    def __repr__(self) -> str:
        return str(self)


def described(name: str, lazy: bool, args: Sequence[Any], kwargs: Dict[str, Any]) -> str:
    """The call as text, for the layer's metadata: voxkit.frangi(image, [1.0, 2.0], spacing=...)."""
    words = ["image"] + [repr(a) for a in args] + ["%s=%r" % item for item in kwargs.items()]
    return "voxkit.%s%s(%s)" % (name, "_dask" if lazy else "", ", ".join(words))


def call(name: str, data: Any, lazy: bool, report: Optional[Report], *args: Any, **kwargs: Any) -> Any:
    """voxkit's ``name`` on the data: its ``_dask`` twin for a lazy array, else the in-memory call with ``progress=``.

    The function is looked up on voxkit at each call.
    """
    if lazy:
        return getattr(voxkit, name + "_dask")(data, *args, **kwargs)
    return getattr(voxkit, name)(data, *args, progress=report, **kwargs)


def part(report: Report, start: float, stop: float) -> Report:
    """The progress of one step of a run, from ``start`` to ``stop`` of the whole."""
    return lambda fraction: report(start + (stop - start) * fraction)


# ---- the worker ---------------------------------------------------------------


def _advance(bar: Any, fraction: float) -> None:
    if bar.disable:  # closed: napari's bar widget handles events as it moves, the worker's end too
        return
    steps = min(STEPS, int(fraction * STEPS))
    if steps > bar.n:
        bar.update(steps - bar.n)


# voxkit calls the progress callable in the worker's thread; the bar is
# moved in the main thread, where its widget lives.
advance = ensure_main_thread(_advance)


def worker_for(title: str, compute: Callable[[Report], Layers]) -> Any:
    """A napari thread worker, not started, that returns ``compute(report)``, the result layers.

    ``report(fraction)`` moves a cancelable progress bar (the worker's
    ``pbar``) in the activity dock. Once the bar's Cancel is clicked or the
    worker is asked to quit, ``report`` raises :class:`Stopped`: voxkit's
    call stops at its next report, and the worker returns None, which adds
    no layer.
    """
    bar = cancelable_progress(total=STEPS, desc=title)
    running: List[Any] = []

    def report(fraction: float) -> None:
        if bar.is_canceled or running[0].abort_requested:
            raise Stopped("%s: cancelled at %d%%" % (title, int(100 * fraction)))
        advance(bar, fraction)

    def work() -> Optional[Layers]:
        try:
            layers = compute(report)
        except Stopped:
            return None
        advance(bar, 1.0)
        return layers

    worker = create_worker(work, _start_thread=False)
    worker.pbar = bar
    worker.finished.connect(bar.close)
    running.append(worker)
    return worker


def starter(widget: Any) -> Callable[[Any], None]:
    """What the widget does with the worker a call returned: starts it, with Run off until it ends.

    magicgui emits ``called`` after napari has connected the worker's
    ``returned`` signal to the viewer, so no result is missed.
    """

    def enable() -> None:
        try:
            widget.call_button.enabled = True
        except RuntimeError:  # the widget was closed meanwhile
            pass

    def start(worker: Any) -> None:
        if widget.call_button is not None:
            widget.call_button.enabled = False
            worker.finished.connect(enable)
        worker.start()

    return start


def init(widget: Any) -> None:
    widget.called.connect(starter(widget))


def factory(function: Callable[..., Any], init_more: Optional[Callable[[Any], None]] = None, **options: Any) -> Any:
    """The MagicFactory of a widget function: Run starts its worker."""

    def widget_init(widget: Any) -> None:
        init(widget)
        if init_more is not None:
            init_more(widget)

    common: Dict[str, Any] = {
        "image": {"label": "image"},
        "use_scale": {"label": "spacing from the layer's scale", "tooltip": SPACING_TIP},
    }
    return magic_factory(function, call_button="Run", widget_init=widget_init, **common, **options)


# ---- the widgets --------------------------------------------------------------


def vesselness_widget(
    image: Image,
    method: str = "frangi",
    sigmas: str = "1, 2, 3",
    structures: str = "bright",
    scale_map: bool = True,
    radius: bool = False,
    use_scale: bool = True,
    mode: str = "reflect",
) -> FunctionWorker[List[LayerDataTuple]]:
    """Frangi, Sato, Meijering or Jerman vesselness, or blobness, over several scales, and the scale map.

    ``structures``: "bright" tubes or blobs on a dark background, or "dark"
    ones (voxkit's ``black_ridges``, ``black_blobs``). The scale map is the
    sigma of each pixel's strongest response; with ``radius`` it is the
    structure's radius instead (voxkit's ``return_scale="radius"``, which
    frangi, sato and blobness offer).
    """
    data, lazy = volume_of(image)
    source = Source(image)
    scales = numbers(sigmas, "sigmas")
    polarity = "black_blobs" if method == "blobness" else "black_ridges"
    as_radius = bool(scale_map and radius)
    kwargs = {polarity: structures == "dark", "spacing": spacing_of(image, use_scale), "mode": mode,
              "return_scale": "radius" if as_radius else bool(scale_map)}
    text = described(method, lazy, [scales], kwargs)

    def compute(report: Report) -> Layers:
        found = call(method, data, lazy, report, scales, **kwargs)
        response, scale = found if scale_map else (found, None)
        layers = [source.layer(response, method, text, colormap="magma")]
        if scale is not None:
            layers.append(source.layer(scale, method + (" radius" if as_radius else " scale"), text,
                                       colormap="viridis"))
        return layers

    return worker_for("%s of %s" % (method, source.name), compute)


def gaussian_filters_widget(
    image: Image,
    method: str = "gaussian",
    sigma: float = 1.0,
    high_sigma: float = 1.6,
    rho: float = 1.0,
    use_scale: bool = True,
    mode: str = "reflect",
) -> FunctionWorker[List[LayerDataTuple]]:
    """One of the Gaussian filters at ``sigma``.

    The difference of Gaussians is the image smoothed at ``sigma`` less the
    image smoothed at ``high_sigma``; the structure tensor's products of
    derivatives at ``sigma`` are smoothed at ``rho``, and its eigenvalues
    are those of ``voxkit.hessian_eigen``. Eigenvalues, largest first, come
    as one layer with a leading axis of 3 (2 for a 2-D image).
    """
    data, lazy = volume_of(image)
    source = Source(image)
    kwargs = {"spacing": spacing_of(image, use_scale), "mode": mode}
    name = GAUSSIAN[method]
    args: List[float] = [sigma]
    if name == "difference_of_gaussians":
        args.append(high_sigma)
    elif name == "structure_tensor":
        args.append(rho)
    text = described(name, lazy, args, kwargs)
    if name == "structure_tensor":
        text += " and its eigenvalues, voxkit.hessian_eigen%s(tensor%s)" % (
            ("_dask", "") if lazy else ("", ", vectors=False"))

    def compute(report: Report) -> Layers:
        if name != "structure_tensor":
            result = call(name, data, lazy, report, *args, **kwargs)
        elif lazy:
            result = voxkit.hessian_eigen_dask(call(name, data, lazy, None, *args, **kwargs))[0]
        else:
            tensor = call(name, data, lazy, part(report, 0.0, 0.8), *args, **kwargs)
            result = voxkit.hessian_eigen(tensor, vectors=False, progress=part(report, 0.8, 1.0))
        return [source.layer(result, method, text, lead=result.ndim - data.ndim)]

    return worker_for("%s of %s" % (method, source.name), compute)


def show_relevant(widget: Any) -> None:
    """The Gaussian widget shows high sigma and rho only for the filters that take them."""

    def update(method: str) -> None:
        widget.high_sigma.visible = method == "difference of gaussians"
        widget.rho.visible = method == "structure tensor eigenvalues"

    widget.method.changed.connect(update)
    update(widget.method.value)


def feature_stack_widget(
    image: Image,
    sigmas: str = FEATURE_SIGMAS,
    features: Sequence[str] = FEATURES,
    output: str = "one layer",
    use_scale: bool = True,
    mode: str = "reflect",
) -> FunctionWorker[List[LayerDataTuple]]:
    """voxkit.features: the chosen features at each scale, as pixel classifiers train on them.

    ``output``: "one layer" with the channels along a leading axis (their
    names in the layer's metadata, ``channels``), or "a layer per
    channel", each named after its channel.
    """
    data, lazy = volume_of(image)
    source = Source(image)
    scales = numbers(sigmas, "sigmas")
    names = [str(f) for f in features]
    if not names:
        raise ValueError("features: choose at least one feature")
    kwargs = {"spacing": spacing_of(image, use_scale), "mode": mode}
    text = described("features", lazy, [scales, names], kwargs)

    def compute(report: Report) -> Layers:
        stack, channels = call("features", data, lazy, report, scales, names, **kwargs)
        if output == "one layer":
            layer = source.layer(stack, "features", text, lead=1)
            layer[1]["metadata"]["channels"] = list(channels)
            return [layer]
        return [source.layer(stack[i], channel, text) for i, channel in enumerate(channels)]

    return worker_for("features of %s" % source.name, compute)


def moving_statistics_widget(
    image: Image,
    statistic: str = "average",
    footprint: str = "ball",
    radius: float = 2.0,
    use_scale: bool = True,
    mode: str = "reflect",
) -> FunctionWorker[List[LayerDataTuple]]:
    """The moving average or variance over a ball or a box.

    The ball is ``voxkit.ball(radius, spacing)``, in the layer's units with
    its scale; the box is that ball's bounding box. "nan" mode leaves NaN
    where the footprint does not fit inside the image.
    """
    data, lazy = volume_of(image)
    source = Source(image)
    spacing = spacing_of(image, use_scale)
    weights = voxkit.ball(radius, spacing, ndim=data.ndim)
    shape = "voxkit.ball(%r, %r, ndim=%d)" % (radius, spacing, data.ndim)
    if footprint == "box":
        weights = voxkit.box(weights.shape, ndim=data.ndim)
        shape = "voxkit.box(%r, ndim=%d)" % (tuple(weights.shape), data.ndim)
    kwargs = {"mode": mode}
    text = described(statistic, lazy, [Code(shape)], kwargs)

    def compute(report: Report) -> Layers:
        result = call(statistic, data, lazy, report, weights, **kwargs)
        return [source.layer(result, "%s (%s)" % (statistic, footprint), text)]

    return worker_for("%s of %s" % (statistic, source.name), compute)


vesselness = factory(
    vesselness_widget,
    method={"label": "filter", "choices": VESSELNESS},
    sigmas={"tooltip": "The scales, Gaussian standard deviations (in the layer's units with its scale)"},
    structures={"choices": POLARITIES, "tooltip": "Bright structures on a dark background, or dark ones"},
    scale_map={"label": "scale map", "tooltip": "Also the sigma of each pixel's strongest response"},
    radius={"label": "scale map as radius",
            "tooltip": "The scale map as the structure's radius (frangi, sato and blobness)"},
    mode={"choices": GAUSSIAN_MODES},
)
gaussian_filters = factory(
    gaussian_filters_widget,
    show_relevant,
    method={"label": "filter", "choices": tuple(GAUSSIAN)},
    sigma={"min": 0.0, "max": 1e4, "step": 0.1},
    high_sigma={"label": "high sigma", "min": 0.0, "max": 1e4, "step": 0.1},
    rho={"min": 0.0, "max": 1e4, "step": 0.1, "tooltip": "The scale the structure tensor's products are smoothed at"},
    mode={"choices": GAUSSIAN_MODES},
)
feature_stack = factory(
    feature_stack_widget,
    sigmas={"tooltip": "The scales (in the layer's units with its scale)"},
    features={"widget_type": "Select", "choices": FEATURES},
    output={"choices": OUTPUTS},
    mode={"choices": GAUSSIAN_MODES},
)
moving_statistics = factory(
    moving_statistics_widget,
    statistic={"choices": STATISTICS},
    footprint={"choices": FOOTPRINTS},
    radius={"min": 0.0, "max": 1e4, "step": 0.5,
            "tooltip": "The ball's radius (in the layer's units with its scale); the box holds that ball"},
    mode={"choices": MODES},
)
