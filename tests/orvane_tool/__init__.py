"""The benchmark tool: a command line that benchmarks model files across
frameworks and batch sizes in child processes, records every result in a text
log and a CSV table, checks that table for regressions between versions, plots
it and reports to a chat channel.

Run it as a program: ``python tests/orvane_tool/main <sub-command> ...``. Its
modules import one another by their bare names, with this folder as the search
root.
"""
