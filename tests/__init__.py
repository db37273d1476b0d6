"""The shipped checks: suites, their runners, the installation check and the benchmark tool."""
