"""OpenVINO prediction from several threads on one loaded model: each call
runs on an infer request of the back-end's pool. Rows: eight threads against
one thread doing the same calls; and one thread's `predict` (of the back-end
and of the loaded model) against OpenVINO's own fastest call on the same
input, `infer` on one infer request created once and reused."""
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
            rows.extend(single_call(model, xml_path, label, batch,
                                    number=2000 if label == "tiny Relu" else 20))
    return rows


def single_call(model, xml_path: str, label: str, batch: np.ndarray, number: int) -> List[Row]:
    """predict against the same inference made straight on a reused infer
    request, with the options the back-end uses (the caller's array shared,
    the outputs copied out of the request's buffers)."""
    import orvane

    request = model.model.create_infer_request()
    feed = {model.input_names[0]: batch}
    direct = lambda: request.infer(feed, share_inputs=True)  # noqa: E731
    loaded = orvane.load(xml_path, framework_type="openvino")
    return [compare("openvino threads", f"{name} ({label})", call,
                    "InferRequest.infer (one reused request)", direct, number=number, trials=11)
            for name, call in [("OpenVinoInferencer.predict", lambda: model.predict(batch)),
                               ("LoadedModel.predict", lambda: loaded.predict(batch))]]
