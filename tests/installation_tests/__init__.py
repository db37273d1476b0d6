"""Installation check: the package imports and runs in a fresh virtual environment."""
