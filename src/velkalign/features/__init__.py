"""The second stage: samples into the MFCC frames the alignment compares.

`mfcc` holds the settings, the frames in velk's layout and their
normalisation.
"""
