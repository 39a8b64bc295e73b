"""The fourth stage: how far an alignment can be trusted, and the warnings
that say so (`diagnostics`)."""
