"""voxkit in napari: the filters as dock widgets, their results as layers.

Installed with ``pip install "voxkern[napari]"``, which registers the plugin
through the ``napari.manifest`` entry point (the manifest is ``napari.yaml``
beside this file). napari then lists four widgets under Plugins > voxkit:
vesselness, the Gaussian filters, the feature stack and the moving
statistics; ``voxkit.napari._widgets`` holds them. See docs/napari.md.

This package imports nothing of napari itself, and voxkit does not import
it: ``import voxkit`` works without napari installed.
"""
