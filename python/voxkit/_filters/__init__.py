"""The filter layer: one public function per filter, which checks its arguments (through
``_base.checks``) and hands them to a driver. Moving statistics (``moving``), footprints
(``elements``), the Hessian and its eigen-analysis (``hessian``), the Gaussian family and the
feature stack (``gaussian``), vesselness and blobness (``vesselness``).

Imports the layers below; nothing below imports it.
"""
