"""End-to-end check suite: loading, prediction and benchmarking through the manager."""
