"""The base layer: every argument check and its message, the floating-point guard, the thread rule,
progress plumbing and the types of the public signatures.

It imports nothing of the package but the compiled module's environment
calls; every other layer imports it.
"""
