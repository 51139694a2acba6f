"""voxkit: voxkern's computations for everyday use.

The compiled computations live in the private module ``voxkit._core``: the
kernels of voxkern, run with the interpreter lock released, interruptible with
Ctrl-C and reporting progress.
"""
