"""Filters declared once: the written signatures checked against their declarations, the twins derived."""
import inspect

import numpy as np
import pytest

import voxkit
from voxkit._base import declarations
from voxkit._engine import multiscale
from voxkit._filters import vesselness

DECLARED = [n for n in voxkit.__all__ if hasattr(getattr(voxkit, n), "__declaration__")]


def test_the_measures_are_declared():
    assert {"frangi", "sato", "meijering", "blobness"} <= set(DECLARED)


@pytest.mark.parametrize("name", DECLARED)
def test_a_twin_takes_its_functions_arguments_but_out_threads_and_progress(name):
    written = inspect.signature(getattr(voxkit, name)).parameters.values()
    twin = inspect.signature(getattr(voxkit, name + "_dask")).parameters.values()
    expected = [(p.name, p.kind, p.default) for p in written if p.name not in ("out", "threads", "progress")]
    assert [(p.name, p.kind, p.default) for p in twin] == expected
    assert getattr(voxkit, name + "_dask").__name__ == name + "_dask"
    assert ":func:`%s`" % name in getattr(voxkit, name + "_dask").__doc__


def _sato(return_scale_default=False):
    def sato(volume, sigmas=range(1, 10, 2), *, black_ridges=True, spacing=None, mode="reflect", cval=0.0,
             truncate=4.0, kernels="exact", scale_normalize=True, return_scale=return_scale_default,
             return_direction=False, threads=None, progress=None):
        raise AssertionError("not called")

    return sato


def test_a_signature_that_differs_from_its_declaration_is_refused_at_import():
    declarations.declared(vesselness.SATO)(_sato())  # the written signature as declared

    def meijering(volume, sigmas=range(1, 10, 2), *, alpha=0.5, black_ridges=True, spacing=None, mode="reflect",
                  cval=0.0, truncate=4.0, kernels="exact", scale_normalize=True, return_scale=False,
                  return_direction=False, threads=None, progress=None):
        raise AssertionError("not called")

    with pytest.raises(TypeError, match=r"^meijering: its signature .* does not match its declaration's"):
        declarations.declared(vesselness.MEIJERING)(meijering)  # alpha's default is not the declared None
    with pytest.raises(TypeError, match=r"^sato is declared as 'frangi'"):
        declarations.declared(vesselness.FRANGI)(_sato())
    with pytest.raises(TypeError, match=r"^sato: its signature"):
        declarations.declared(vesselness.SATO._replace(polarity="black_blobs"))(_sato())


def test_a_measure_without_a_2d_form_refuses_an_image_before_any_work():
    three_d_only = vesselness.SATO._replace(planar=False)
    image = np.ones((9, 9), np.float32)
    with pytest.raises(ValueError, match=r"^volume: sato has no 2-D form; expected a 3-D \(z, y, x\) volume$"):
        multiscale.run(
            three_d_only, image, [1.0], {}, True, spacing=None, mode="reflect", cval=0.0, truncate=4.0,
            kernels="exact", scale_normalize=True, return_scale=False, threads=1, progress=None,
        )
    volume = np.zeros((4, 5, 6), np.float32)
    found = multiscale.run(
        three_d_only, volume, [1.0], {}, True, spacing=None, mode="reflect", cval=0.0, truncate=4.0,
        kernels="exact", scale_normalize=True, return_scale=False, threads=1, progress=None,
    )
    assert np.array_equal(found.view(np.uint32), voxkit.sato(volume, [1.0]).view(np.uint32))
