"""Core ML: CoreMLInferencer.predict and LoadedModel.predict against calling
the loaded model's own `predict` with the feed it receives. Off macOS Core ML
cannot predict, so on both sides the loaded model's `predict` is replaced by
a Python function that answers at once, as the tests do: the rows show what
the back-end adds to the model's call, not Core ML's speed."""
from __future__ import annotations

import os
import sys
import tempfile
from typing import List

import numpy as np

from harness import Row, compare, optional_import, skipped

# The test models are written by the tests package at the repository root.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def prediction(quick: bool) -> List[Row]:
    back_end = optional_import("orvane.frameworks.coreml_inferencer")
    if back_end is None:
        return [skipped("coreml predict", "orvane.frameworks.coreml_inferencer not available")]
    import orvane

    from tests.test_utils.model_writers import coreml as models

    answer = {"output": np.ones((1, 4, 6, 6), np.float32)}

    def answer_at_once(feed):
        return answer

    x = np.zeros(models.INPUT_SHAPE, np.float32)
    with tempfile.TemporaryDirectory(prefix="orvane_bench_") as folder:
        path = models.write_models(folder)[models.SINGLE_INPUT]
        inferencer = back_end.CoreMLInferencer(path, inference_hardware="cpu")
        loaded = orvane.load(path, framework_type="coreml", inference_hardware="cpu")
    model = inferencer._model
    for replaced in (model, loaded._LoadedModel__inferencer._model):
        replaced.predict = answer_at_once
    direct = lambda: model.predict({models.INPUT_NAME: x})  # noqa: E731
    label = "tiny conv 3x8x8, replaced model predict"
    number = 20000 if quick else 50000
    rows = [compare("coreml predict", f"{name} ({label})", call,
                    "the model's predict on the same input", direct, number=number, trials=9)
            for name, call in [("CoreMLInferencer.predict", lambda: inferencer.predict(x)),
                               ("LoadedModel.predict", lambda: loaded.predict(x))]]
    # The replaced predict costs about 0.1 us, so the ratio overstates what a
    # real prediction would see: the added time is the figure to read.
    for row in rows:
        row.note = f"adds {(row.subject_ms - row.baseline_ms) * 1000:.2f} us per call"
    return rows
