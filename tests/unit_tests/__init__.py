"""Unit check suites: the shared inferencer checks and the per-framework suites built on them."""
