"""The third stage: two feature matrices into a path and a time map.

`bands` holds the geometry of the bands that the trust figures read too;
`multiscale` finds the band by itself; `align` aligns two feature sets and
turns the path into a time map; `text` aligns a transcript's synthetic
speech with its recording and carries its boundaries through the path.
Reading the files and making their features is `velkalign.pipeline`'s.
"""
