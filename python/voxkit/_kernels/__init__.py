"""The kernel layer: one typed wrapper per compiled call (``compiled``), and the NumPy references beside
them: the Gaussian weights (``weights``), scikit-image's two-pass Hessian (``twopass``), the 2-D
Hessian and its 2x2 eigen-analysis (``planar``), the 3x3 eigen-solver on blocks and its screens
(``tensor``) and the vesselness measures (``measures``).

Imports only the base layer.
"""
