"""The first stage: what a caller gives, read as samples and fragments.

`audio` decodes a recording (header checks, pipes, MP3 encoder delays, level
checks, resampling); `transcripts` turns a text or a subtitle file into
fragments; `synthesis` speaks those fragments, through a registry of
synthesizers, keeping where every fragment and word begins.
"""
