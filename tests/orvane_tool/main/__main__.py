"""Runs the benchmark tool when this folder is run as a program."""
import os
import sys

# Run as a folder, Python puts this folder first on the search path; the
# tool's modules live one level up.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from main import main  # noqa: E402

main()
