"""Helpers of the tests package: detection utilities, downloads, conversion scripts and the
local model source."""
