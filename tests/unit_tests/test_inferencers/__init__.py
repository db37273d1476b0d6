"""The per-framework inferencer suites and the shared checks they derive from."""
