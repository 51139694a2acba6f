"""The dask layer: the ``_dask`` twin of each filter, computed chunk by chunk with the in-memory
filter's bits whatever the chunking. ``builder`` extends the chunks and maps a block function over
them; the other modules hold the twins of one family each.

Nothing in the package but ``voxkit/__init__.py`` imports it.
"""
