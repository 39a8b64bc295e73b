"""Helpers shared by the reliability tests: heap accounting and the
allocation fault shim."""
