"""The engine layer: the drivers that run the kernels over a volume, with no argument checks of their
own. The separable passes of the Gaussian family (``separable``), the Hessian's passes
(``derivatives``), the multi-scale driver of the vesselness filters (``multiscale``), the moving
windows (``windows``), borders (``border``), halos of chunks (``halo``) and ``out=`` (``outputs``).

Imports only the base and kernel layers.
"""
