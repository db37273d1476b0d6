"""Import time, prediction overhead, benchmark-loop overhead and zero copy."""
from __future__ import annotations

import gc
import os
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
import types
from typing import List

import numpy as np

from harness import Row, compare, optional_import, skipped


def import_time(quick: bool) -> List[Row]:
    def run(code: str):
        subprocess.run([sys.executable, "-c", code], check=True, stdout=subprocess.DEVNULL,
                       env={**os.environ, "HOME": tempfile.gettempdir()})

    return [compare("import", "import orvane", lambda: run("import orvane"),
                    "import numpy, pydantic, psutil", lambda: run("import numpy, pydantic, psutil"),
                    trials=5 if quick else 9)]


def write_models(folder: str):
    """A tiny elementwise model and a mid-size convolution model."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    def save(graph, name: str) -> str:
        model = helper.make_model(graph, producer_name="onnx.bench",
                                  opset_imports=[helper.make_opsetid("", 17)])
        model.ir_version = 8
        path = os.path.join(folder, name)
        onnx.save(model, path)
        return path

    tiny = helper.make_graph(
        [helper.make_node("Relu", ["input"], ["output"], name="relu")], "tiny",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", 8])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["batch", 8])])
    rng = np.random.default_rng(0)
    nodes, inits, last = [], [], "input"
    for i, (cin, cout) in enumerate([(3, 32), (32, 64), (64, 64)]):
        weight = numpy_helper.from_array(
            rng.standard_normal((cout, cin, 3, 3)).astype(np.float32) * 0.1, f"w{i}")
        inits.append(weight)
        nodes.append(helper.make_node("Conv", [last, f"w{i}"], [f"c{i}"], pads=[1, 1, 1, 1],
                                      name=f"conv{i}"))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"], name=f"relu{i}"))
        last = f"r{i}"
    nodes.append(helper.make_node("Identity", [last], ["output"], name="out"))
    conv = helper.make_graph(
        nodes, "conv", [helper.make_tensor_value_info("input", TensorProto.FLOAT,
                                                      ["batch", 3, 64, 64])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["batch", 64, 64, 64])],
        initializer=inits)
    return save(tiny, "tiny.onnx"), save(conv, "conv.onnx")


def prediction(quick: bool) -> List[Row]:
    onnx_back_end = optional_import("orvane.frameworks.onnx_inferencer")
    ort = optional_import("onnxruntime")
    if onnx_back_end is None or ort is None:
        return [skipped("predict", "orvane.frameworks.onnx_inferencer not available")]
    orvane = optional_import("orvane")
    rows = []
    with tempfile.TemporaryDirectory(prefix="orvane_bench_") as folder:
        tiny, conv = write_models(folder)
        for label, path, batch, number in [("tiny Relu", tiny, np.ones((1, 8), np.float32), 2000),
                                           ("3-layer conv 64x64", conv,
                                            np.ones((1, 3, 64, 64), np.float32), 20)]:
            inferencer = onnx_back_end.OnnxInferencer(path, inference_hardware="cpu")
            # The direct session gets the very options the back-end uses (thread
            # counts included), so only the runtime's own work differs.
            session = ort.InferenceSession(path, inferencer.sess_options,
                                           providers=["CPUExecutionProvider"])
            direct = lambda: session.run(None, {"input": batch})  # noqa: E731
            rows.append(compare("predict", f"OnnxInferencer.predict ({label})",
                                lambda: inferencer.predict(x=[batch]), "InferenceSession.run",
                                direct, number=number))
            if hasattr(orvane, "load"):
                loaded = orvane.load(path, framework_type="onnx", inference_hardware="cpu")
                rows.append(compare("predict", f"LoadedModel.predict ({label})",
                                    lambda: loaded.predict(x=[batch]), "InferenceSession.run",
                                    direct, number=number))
    return rows


def loop_and_fixed_cost(base, inferencer, x, trials: int) -> List[Row]:
    """benchmark()'s cost in two rows, so that neither depends on what else the
    process has imported: the timing loop alone (the run's closing full
    garbage collection left out by giving the module a no-op `gc`) against a
    plain perf_counter loop over the same calls; and the fixed cost of a run
    of one call, collection included, against one full gc.collect() alone."""
    repetitions = 20000
    clock = time.perf_counter

    def ours(count: int):
        inferencer.benchmark(1, input_dimensions=(1,), repetitions=count, warmup_calls=0)

    def loop_only():
        real = base.gc
        base.gc = types.SimpleNamespace(collect=lambda: 0)
        try:
            ours(repetitions)
        finally:
            base.gc = real

    def plain():
        predict = inferencer.predict
        times = []
        for _ in range(repetitions):
            start = clock()
            predict(x=x)
            times.append((clock() - start) * 1000.0)
        statistics.fmean(times)
        statistics.pvariance(times)

    return [compare("benchmark loop", f"benchmark() loop, {repetitions} no-op calls",
                    loop_only, "plain perf_counter loop, same calls", plain, trials=trials,
                    note="without the run's closing collection"),
            compare("benchmark loop", "benchmark() fixed cost (a run of 1 call)",
                    lambda: ours(1), "one full gc.collect() alone", gc.collect, trials=trials,
                    note="each run ends with one full collection")]


def benchmark_loop(quick: bool) -> List[Row]:
    base = optional_import("orvane.frameworks.base_inferencer")
    if base is None:
        return [skipped("benchmark loop", "orvane.frameworks.base_inferencer not available")]
    from bench_doubles import no_op_inferencer

    inferencer = no_op_inferencer(base)
    x = [np.zeros((1, 1), np.float32)]
    rows = loop_and_fixed_cost(base, inferencer, x, trials=5)

    # Does the reported batch time agree with an independent measurement?
    onnx_back_end = optional_import("orvane.frameworks.onnx_inferencer")
    if onnx_back_end is not None:
        with tempfile.TemporaryDirectory(prefix="orvane_bench_") as folder:
            _, conv = write_models(folder)
            model = onnx_back_end.OnnxInferencer(conv, inference_hardware="cpu")
            batch = [np.ones((1, 3, 64, 64), np.float32)]
            # batch_inf_time is a mean, so it is set against timeit's mean; the
            # two runs alternate so that load on the machine hits both.
            ratios, reported_times, independent_times = [], [], []
            for _ in range(5):
                reported = model.benchmark(1, input_dimensions=[(3, 64, 64)], repetitions=200,
                                           warmup_calls=5).batch_inf_time
                independent = statistics.fmean(
                    timeit.repeat(lambda: model.predict(x=batch), number=1, repeat=200)) * 1000.0
                ratios.append(reported / independent)
                reported_times.append(reported)
                independent_times.append(independent)
            ratios.sort()
            rows.append(Row("benchmark loop", "reported batch_inf_time (conv, mean)",
                            "timeit mean of predict", statistics.median(ratios),
                            f"{ratios[0]:.2f}-{ratios[-1]:.2f}",
                            statistics.median(reported_times),
                            statistics.median(independent_times), "agreement: ratio near 1"))
    return rows


class RecordingSession:
    """Stands between the back-end and its session and notes the address of
    every array the session is handed."""

    def __init__(self, session):
        self.session = session
        self.addresses = []

    def __getattr__(self, name):
        return getattr(self.session, name)

    def run(self, output_names, feed, *args):
        self.addresses.extend(value.__array_interface__["data"][0] for value in feed.values())
        return self.session.run(output_names, feed, *args)


def zero_copy(quick: bool) -> List[Row]:
    onnx_back_end = optional_import("orvane.frameworks.onnx_inferencer")
    if onnx_back_end is None:
        return [skipped("zero copy", "orvane.frameworks.onnx_inferencer not available")]
    with tempfile.TemporaryDirectory(prefix="orvane_bench_") as folder:
        _, conv = write_models(folder)
        model = onnx_back_end.OnnxInferencer(conv, inference_hardware="cpu")
        right = np.ones((8, 3, 64, 64), np.float32)
        wrong = right.astype(np.float64)

        recorder = RecordingSession(model.sess)
        model.sess = recorder
        model.predict(x=[right])
        same = recorder.addresses == [right.__array_interface__["data"][0]]
        model.sess = recorder.session
        rows = [Row("zero copy", "array handed to the session", "caller's array", 1.0 if same
                    else float("nan"), "", float("nan"), float("nan"),
                    "same buffer: no copy" if same else "COPIED")]
        # The session refuses a float64 feed for a float32 input, as it does
        # when called directly: the caller converts, and this is its price.
        rows.append(compare("zero copy", "astype(float32) + predict (float64 caller data)",
                            lambda: model.predict(x=[wrong.astype(np.float32)]),
                            "predict (float32 caller data)", lambda: model.predict(x=[right]),
                            number=5))
    return rows
