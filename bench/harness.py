"""Side-by-side timing: each comparison runs two callables in alternating
trials and reports the median ratio with its spread."""
from __future__ import annotations

import dataclasses
import gc
import statistics
import time
from typing import Callable, List, Optional


@dataclasses.dataclass
class Row:
    group: str
    subject: str
    baseline: str
    ratio: float
    spread: str
    subject_ms: float
    baseline_ms: float
    note: str = ""


def time_call(call: Callable[[], object], number: int) -> float:
    """Milliseconds per call, over `number` back-to-back calls."""
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(number):
            call()
        return (time.perf_counter() - start) * 1000.0 / number
    finally:
        gc.enable()


def compare(group: str, subject: str, subject_call: Callable[[], object], baseline: str,
            baseline_call: Callable[[], object], number: int = 1, trials: int = 7,
            note: str = "") -> Row:
    """Runs both callables `trials` times, alternating so drift hits both
    alike; the ratio is subject / baseline per trial, reported as the median
    with the lowest and highest trial."""
    subject_call()
    baseline_call()
    subject_times: List[float] = []
    baseline_times: List[float] = []
    for _ in range(trials):
        subject_times.append(time_call(subject_call, number))
        baseline_times.append(time_call(baseline_call, number))
    ratios = sorted(s / b for s, b in zip(subject_times, baseline_times))
    return Row(group, subject, baseline, statistics.median(ratios),
               f"{ratios[0]:.2f}-{ratios[-1]:.2f}", statistics.median(subject_times),
               statistics.median(baseline_times), note)


def format_table(rows: List[Row]) -> str:
    header = ["group", "subject", "baseline", "ratio", "spread (min-max)", "subject ms",
              "baseline ms", "note"]
    lines = [header] + [[r.group, r.subject, r.baseline, f"{r.ratio:.3f}", r.spread,
                         f"{r.subject_ms:.4f}", f"{r.baseline_ms:.4f}", r.note] for r in rows]
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    out = ["| " + " | ".join(cell.ljust(w) for cell, w in zip(line, widths)) + " |"
           for line in lines]
    out.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(out)


def skipped(group: str, reason: str) -> Row:
    return Row(group, "(skipped)", "", float("nan"), "", float("nan"), float("nan"), reason)


def optional_import(path: str) -> Optional[object]:
    import importlib
    try:
        return importlib.import_module(path)
    except Exception:  # noqa: BLE001 - a missing piece only skips its rows
        return None
