"""Helpers of the tests package: model source and writers, child interpreters, conversions."""
