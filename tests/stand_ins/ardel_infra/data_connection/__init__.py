"""Test-only stand-in for the infrastructure package's storage and chat clients."""
