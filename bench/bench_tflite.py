"""TFLite rows: what `TFLiteInferencer.predict` (and the public entry's
`LoadedModel.predict`) add to calling the interpreter's `set_tensor`,
`invoke` and `get_tensor` directly, on the very interpreter the back-end
holds, so only the call path differs."""
from __future__ import annotations

import importlib.util
import os
import sys
import tempfile
import threading
from typing import List

import numpy as np

from harness import Row, compare, optional_import, skipped

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def prediction(quick: bool) -> List[Row]:
    back_end = optional_import("orvane.frameworks.tflite_inferencer")
    # TensorFlow (for the converter) is needed only in the child that writes the models.
    if back_end is None or importlib.util.find_spec("tensorflow") is None:
        return [skipped("tflite", "TFLite back-end or TensorFlow's converter not available")]
    sys.path.insert(0, ROOT)
    from tests.test_utils.model_writers import tflite as tflite_models

    import orvane
    rows = []
    with tempfile.TemporaryDirectory(prefix="orvane_bench_") as folder:
        paths = tflite_models.write_models(folder)
        for label, name, shape, number in [
                ("tiny conv 8x8", tflite_models.TINY_CONV, (1, 8, 8, 3), 2000),
                ("3-layer conv 64x64", tflite_models.SMALL_CONV, (1, 64, 64, 3), 50)]:
            batch = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
            inferencer = back_end.TFLiteInferencer(paths[name], inference_hardware="cpu")
            interpreter = inferencer.tflite_interpreter
            input_index = inferencer._input_ids[0]
            output_indices = list(inferencer._output_ids)

            def direct():
                interpreter.set_tensor(input_index, batch)
                interpreter.invoke()
                return [interpreter.get_tensor(index) for index in output_indices]

            baseline = "set_tensor/invoke/get_tensor"
            rows.append(compare("tflite", f"TFLiteInferencer.predict ({label})",
                                lambda: inferencer.predict(batch), baseline, direct,
                                number=number))
            loaded = orvane.load(paths[name], framework_type="tflite", inference_hardware="cpu")
            rows.append(compare("tflite", f"LoadedModel.predict ({label})",
                                lambda: loaded.predict(batch), baseline, direct, number=number))
            if name == tflite_models.TINY_CONV:
                # predict holds the interpreter's lock for the whole call; a caller sharing
                # the interpreter between threads would otherwise hold one of its own.
                lock = threading.Lock()

                def direct_locked():
                    with lock:
                        return direct()

                rows.append(compare("tflite", f"TFLiteInferencer.predict, lock inside ({label})",
                                    lambda: inferencer.predict(batch),
                                    f"{baseline} under a threading.Lock", direct_locked,
                                    number=number))
    return rows
