"""Reads the lines that the package logger "Orvane" writes to its log file
while a block runs. The file is where the logger's file handler writes; its
handlers are rebuilt whenever the logging configuration is re-applied, so the
path is looked up anew."""
import logging
import os
import re
from typing import List, Tuple

LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] - Orvane - (\w+) - (.*)$")


def orvane_log_path() -> str:
    for handler in logging.getLogger("Orvane").handlers:
        if hasattr(handler, "baseFilename"):
            return handler.baseFilename
    raise AssertionError("the Orvane logger has no log file")


class OrvaneLog:
    """`with OrvaneLog() as log: ...` then `log.lines()`: (level, message) pairs."""

    def __enter__(self) -> "OrvaneLog":
        path = orvane_log_path()
        self.start = os.path.getsize(path) if os.path.exists(path) else 0
        return self

    def __exit__(self, *exc_info) -> None:
        return None

    def lines(self) -> List[Tuple[str, str]]:
        with open(orvane_log_path(), encoding="utf8") as log:
            log.seek(self.start)
            return [LINE.match(line).groups() for line in log.read().splitlines()]
