"""The last stage: results into files.

`writing` writes a time map (CSV, JSON) and replaces an output file only
once it is whole; `formats` is the registry of a text alignment's formats,
one module each; `plot` draws an alignment.
"""
