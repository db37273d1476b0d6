"""The project's own tests of the runtime, its suites and its tools, apart from `tests`."""
