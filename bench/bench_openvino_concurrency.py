"""OpenVINO prediction from several threads on one loaded model: each call
runs on an infer request of the back-end's pool. Rows: eight threads against
one thread doing the same calls, and one thread's pooled call against the
compiled model's own call."""
from __future__ import annotations

import tempfile
import threading
from typing import List

import numpy as np

from bench_runtime import write_models
from harness import Row, compare, optional_import, skipped

THREADS = 8


def concurrency(quick: bool) -> List[Row]:
    back_end = optional_import("orvane.frameworks.openvino_inferencer")
    openvino = optional_import("openvino")
    if back_end is None or openvino is None:
        return [skipped("openvino threads", "orvane.frameworks.openvino_inferencer not available")]
    rows = []
    with tempfile.TemporaryDirectory(prefix="orvane_bench_") as folder:
        tiny, conv = write_models(folder)
        for label, onnx_path, batch, calls in [
                ("tiny Relu", tiny, np.ones((1, 8), np.float32), 4000),
                ("3-layer conv 64x64", conv, np.ones((1, 3, 64, 64), np.float32), 80)]:
            xml_path = onnx_path[:-len(".onnx")] + ".xml"
            openvino.save_model(openvino.convert_model(onnx_path), xml_path, compress_to_fp16=False)
            model = back_end.OpenVinoInferencer(xml_path)
            calls = calls // 4 if quick else calls

            def one_thread():
                for _ in range(calls):
                    model.predict(batch)

            def eight_threads():
                share = calls // THREADS
                threads = [threading.Thread(target=lambda: [model.predict(batch) for _ in range(share)])
                           for _ in range(THREADS)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()

            rows.append(compare("openvino threads", f"predict, {THREADS} threads ({label}, {calls} calls)",
                                eight_threads, "the same calls on one thread", one_thread,
                                trials=5, note="below 1: threads overlap"))
            compiled = model.model
            feed = {model.input_names[0]: batch}
            rows.append(compare("openvino threads", f"OpenVinoInferencer.predict ({label})",
                                lambda: model.predict(batch), "CompiledModel call (shared request)",
                                lambda: compiled(feed, share_outputs=False), number=max(calls // 4, 10)))
    return rows
