"""Test-model writers, one module per framework, shared by tests, model source, demo and bench."""
