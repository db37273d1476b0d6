"""TensorRT back-end rows: what the engine runner and the back-end add to the
runtime's own calls. There is no GPU here, so both sides run on the test
stand-ins (tests/stand_ins: the tensorrt and pycuda.driver stand-ins) in a
child process of their own; the ratios show the runner's per-call overhead
over the bare calls a hand-written loop would make, not GPU performance."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from typing import List

from harness import Row, compare, skipped

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAND_INS = os.path.join(ROOT, "tests", "stand_ins")


def tensorrt(quick: bool) -> List[Row]:
    env = dict(os.environ, ORVANE_STANDIN_JETSON="0",
               PYTHONPATH=os.pathsep.join([STAND_INS, os.path.dirname(os.path.abspath(__file__)),
                                           os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, os.path.abspath(__file__)], capture_output=True,
                          text=True, env=env)
    if done.returncode != 0:
        return [skipped("tensorrt", done.stderr.strip().splitlines()[-1] if done.stderr else
                        "child failed")]
    return [Row(**row) for row in json.loads(done.stdout.strip().splitlines()[-1])]


def _child() -> None:
    import dataclasses
    import tempfile

    import numpy as np
    import pycuda.driver as cuda
    import stand_in_engines as engines
    import tensorrt as trt

    import orvane

    folder = tempfile.mkdtemp(prefix="orvane_bench_")
    path = engines.write_pickled(os.path.join(folder, "scale.pkl"),
                                 engines.scale_engine(batch=8, features=(3, 32, 32)))
    x = np.random.random((8, 3, 32, 32)).astype(np.float32)
    loaded = orvane.load(path, framework_type="trt", inference_hardware="gpu")
    from orvane.frameworks.trt_inferencer import TRTInferencer
    inferencer = TRTInferencer(path)
    runner = inferencer.model

    # The runtime called by hand, as a script would: one engine, one context,
    # buffers, a stream, copies in, execution, copies out, wait.
    runtime = trt.Runtime(trt.Logger(trt.Logger.WARNING))
    import pickle
    with open(path, "rb") as file:
        engine = runtime.deserialize_cuda_engine(pickle.load(file)["engine"])
    context = engine.create_execution_context()
    stream = cuda.Stream()

    def hand_written(context, x):
        """Copy in, execute, copy out and wait, on buffers of its own."""
        device_in, device_out = cuda.mem_alloc(x.nbytes), cuda.mem_alloc(x.nbytes)
        host_out = np.empty_like(x)

        def direct():
            cuda.memcpy_htod(device_in, x)
            context.execute_async_v2(bindings=[int(device_in), int(device_out)],
                                     stream_handle=stream.handle)
            cuda.memcpy_dtoh_async(host_out, device_out, stream)
            stream.synchronize()
            return host_out
        return direct

    direct = hand_written(context, x)

    tiny_path = engines.write_pickled(os.path.join(folder, "tiny.pkl"),
                                      engines.scale_engine(batch=1, features=(4,)))
    tiny_x = np.random.random((1, 4)).astype(np.float32)
    tiny = TRTInferencer(tiny_path)
    tiny_loaded = orvane.load(tiny_path, framework_type="trt", inference_hardware="gpu")
    with open(tiny_path, "rb") as file:
        tiny_context = runtime.deserialize_cuda_engine(
            pickle.load(file)["engine"]).create_execution_context()
    tiny_direct = hand_written(tiny_context, tiny_x)

    # Trials of 2000 calls (about 50 ms): trials of a few milliseconds swing
    # by a third from one run to the next on an idle virtual machine.
    number, trials = 2000, 15
    rows = [
        compare("tensorrt", "TRTInferencer.predict (tiny 1x4, stand-in)",
                lambda: tiny.predict(tiny_x), "hand-written runtime calls", tiny_direct,
                number=number, trials=trials),
        compare("tensorrt", "LoadedModel.predict (tiny 1x4, stand-in)",
                lambda: tiny_loaded.predict(tiny_x), "hand-written runtime calls", tiny_direct,
                number=number, trials=trials),
        compare("tensorrt", "TRTInferencer.predict (8x3x32x32, stand-in)",
                lambda: inferencer.predict(x), "hand-written runtime calls", direct, number=number, trials=trials),
        compare("tensorrt", "LoadedModel.predict (8x3x32x32, stand-in)",
                lambda: loaded.predict(x), "hand-written runtime calls", direct, number=number, trials=trials),
        compare("tensorrt", "runner async pass + get (stand-in)",
                lambda: runner._async_forward_pass([x]).get(), "hand-written runtime calls",
                direct, number=number, trials=trials),
    ]
    print(json.dumps([dataclasses.asdict(row) for row in rows]))


if __name__ == "__main__":
    _child()
