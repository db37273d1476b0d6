"""The TensorRT back-end through the public entry and directly, on the
tensorrt and pycuda.driver stand-ins, one child process per scenario; and the
back-end module on a machine without TensorRT."""
import textwrap
import unittest

from tests.test_utils.child_python import run_python
from product_tests.support.trt_child import run_with_stand_ins

PRELUDE = """
import orvane
import orvane.frameworks.base_inferencer as base
base.BENCHMARK_DURATION = 0.05
"""


def run(code: str, env=None):
    return run_with_stand_ins(PRELUDE + textwrap.dedent(code), env)


class TestThroughLoad(unittest.TestCase):
    def test_predict_benchmark_profile_and_legend(self):
        out = run("""
            from orvane import TRTBenchmarkMode
            model = orvane.load(engine_file("two.pkl", se.two_input_engine()), framework_type="trt",
                                inference_hardware="gpu", concurrency=2)
            a = np.arange(8, dtype=np.float32).reshape(2, 4); b = np.full((2, 4), 3, np.int32)
            say(model.predict([a, b])[0][1].tolist(), model.predict({"b": b, "a": a})[1][0].tolist())
            handle = model.predict_async([a, b])
            say(handle.get()[0][0].tolist(), handle.completed())
            synced = model.benchmark(batch_size=2, warmup_calls=2)
            say(synced.include_io, synced.h_to_d_mean > 0, synced.d_to_h_mean > 0,
                synced.framework_type, synced.framework_version)
            queued = model.benchmark(batch_size=2, warmup_calls=2, repetitions=3,
                                     benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)
            say(queued.include_io, queued.h_to_d_mean, queued.batch_inf_time > 0)
            legend = model.legend
            say(list(legend)[5:], legend["num_bindings"])
            profiled = orvane.load(engine_file("deep.pkl", se.deep_engine()), framework_type="trt",
                                   profiling=True)
            profiled.benchmark(batch_size=1, warmup_calls=1, repetitions=2)
            bottlenecks = profiled.get_bottlenecks(22)
            say(len(bottlenecks), bottlenecks.iloc[0]["Layer Name"], round(bottlenecks["Percentage"].sum()))
            say(list(profiled.legend)[-1])
            print(model.legend)
            detected = orvane.load(engine_file("n.engine", se.scale_engine(), pickled=False))
            say(type(detected.predict(np.ones((2, 3, 4), np.float32))[0]).__name__)
        """)
        self.assertEqual(out, [
            "[7.0, 8.0, 9.0, 10.0] [3, 3, 3, 3]",
            "[3.0, 4.0, 5.0, 6.0] True",
            "True True True trt 8.6.1",
            "False None True",
            "['predict_example', 'name', 'device_memory_size', 'max_batch_size', 'num_bindings', "
            "'num_layers', 'num_optimization_profiles'] 4",
            "22 block_21/conv 100",
            "layers_dataframe",
            "ndarray"])

    def test_load_failures_reach_the_caller_as_package_errors(self):
        out = run("""
            from orvane.frameworks.trt_inferencer import TRTInferencer
            path = engine_file("s.pkl", se.scale_engine())
            no_engine = os.path.join(folder, "none.pkl")
            se.write_pickled(no_engine, None)
            for case, call in (
                    ("output device", lambda: TRTInferencer(path, output_device="GPU")),
                    ("no engine", lambda: TRTInferencer(no_engine)),
                    ("device text", lambda: TRTInferencer(path, device="0")),
                    ("through load", lambda: orvane.load(no_engine, framework_type="trt")),
                    ("on the cpu", lambda: orvane.load(path, framework_type="trt",
                                                       inference_hardware="cpu"))):
                error = error_of(call)
                cause = type(error.__cause__).__name__ if error.__cause__ else None
                say(case, "|", type(error).__name__, "|", cause, "|",
                    str(error).replace(no_engine, "<path>").split(" with arguments: ")[0])
        """)
        self.assertEqual(out, [
            "output device | ModelValueError | ValueError | TensorRT received an invalid "
            "value/arguement an error while loading the model: 'GPU' is not a valid "
            "InferenceHardware",
            "no engine | FailedToLoadCheckpointError | None | The file <path> is a valid pickle, "
            "but there is no serialized engine inside. Please check your checkpoint. feel free to "
            "contact Ardel's support.",
            "device text | AssertionError | None | The device argument must be an integer.",
            "through load | OrvaneError | FailedToLoadCheckpointError | Failed to load the model",
            "on the cpu | OrvaneError | InvalidInferenceHardware | Failed to load the model"])

    def test_warm_up_failure_is_a_framework_runtime_error(self):
        out = run("""
            from orvane.frameworks.trt_inferencer import TRTInferencer
            error = error_of(lambda: TRTInferencer(engine_file("s.pkl", se.scale_engine())))
            say(type(error).__name__, type(error.__cause__).__name__, str(error).splitlines())
        """, env={"ORVANE_STANDIN_TRT_EXECUTE": "error"})
        self.assertEqual(out, [
            "ModelFrameworkRuntimeError RuntimeError ['TensorRT ran into an error while loading "
            "the model.', \"Error: ('A runtime error happened during inference: ', 'stand-in "
            "runtime: error while executing the engine (configured failure)')\"]"])


class TestInputsAndFacts(unittest.TestCase):
    def test_inputs_are_checked_against_the_engine(self):
        out = run("""
            from orvane.frameworks.trt_inferencer import TRTInferencer
            import torch
            static = TRTInferencer(engine_file("s.pkl", se.scale_engine()))
            dynamic = TRTInferencer(engine_file("d.pkl", se.dynamic_engine(max_batch=16)))
            dynamic.max_batch_size = 16
            capped = TRTInferencer(engine_file("c.pkl", se.scale_engine()))
            capped.max_batch_size = 1
            for case, model, x in (
                    ("none", static, None),
                    ("tuple", static, (np.ones((2, 3, 4), np.float32),)),
                    ("missing name", static, {"other": np.ones(1)}),
                    ("dtype", static, [np.ones((2, 3, 4))]),
                    ("torch dtype", static, [torch.ones((2, 3, 4), dtype=torch.float64)]),
                    ("static batch", static, [np.ones((4, 3, 4), np.float32)]),
                    ("max batch", dynamic, [np.ones((17, 3), np.float32)]),
                    ("max batch, shape as declared", capped, [np.ones((2, 3, 4), np.float32)]),
                    ("dims", dynamic, [np.ones((2, 5), np.float32)]),
                    ("rank", dynamic, [np.ones((2, 3, 1), np.float32)])):
                error = error_of(lambda: model.predict(x))
                say(case, "|", type(error).__name__, "|", error)
            say(static.predict(torch.ones((2, 3, 4)))[0].sum(), dynamic.predict(np.ones((16, 3), np.float32))[0].shape)
        """)
        self.assertEqual(out, [
            "none | InputTypeError | Supported input types: typing.Union[numpy.ndarray, "
            "typing.List, typing.Dict], got NoneType",
            "tuple | InputTypeError | Supported input types: typing.Union[numpy.ndarray, "
            "typing.List, typing.Dict], got tuple",
            "missing name | MappingKeyError | Keyword 'input' did not correspond to possible "
            "keys: ['other']",
            "dtype | DTypeError | Expected input dtype [float32], got [float64]",
            "torch dtype | DTypeError | Expected input dtype [float32], got [torch.float64]",
            "static batch | InvalidStaticBatchSize | Expected batch size [2], got [4]",
            "max batch | MaxBatchSizeExceededError | Batch size [17] exceeds maximum allowed by "
            "model [16]",
            "max batch, shape as declared | MaxBatchSizeExceededError | Batch size [2] exceeds "
            "maximum allowed by model [1]",
            "dims | InvalidInputDimensions | Expected input shape [3], got [5]",
            "rank | InvalidInputDimensions | Expected input shape [3], got [3, 1]",
            "48.0 (16, 3)"])

    def test_model_facts_and_release(self):
        out = run("""
            from orvane.frameworks.trt_inferencer import TRTInferencer
            model = TRTInferencer(engine_file("d.pkl", se.dynamic_engine(opt_batch=4)),
                                  concurrency=3, num_bindings=1, input_dims=[(9,)])
            say(model.max_batch_size, model.static_batch_size, model.input_dims,
                model.fetch_model_input_dtype(), model._get_model_size())
            say(model.inputs_metadata[0].shape, model.model.num_binding_sets,
                model.get_framework_specific_metadata()["num_bindings"])
            say(type(error_of(model.get_layers_profile_dataframe)).__name__,
                model._forward_pass(None) > 0, type(model._forward_pass(None, synchronize=False)).__name__)
            say(model.example_inputs[0].shape)
            model._dispose_all_resources(); model._dispose_all_resources()
            say(hasattr(model, "model"), model.fetch_model_input_dimensions())
        """)
        self.assertEqual(out, [
            "4 None [(3,)] [<class 'numpy.float32'>] 1.0",
            "(-1, 3) 3 2",
            "AssertionError True TRTExecutionHandle",
            "(1, 3)",
            "False [(3,)]"])


class TestPredictCalls(unittest.TestCase):
    def test_replaced_members_and_binding_sets_are_followed(self):
        out = run("""
            from orvane.frameworks.trt_inferencer import TRTInferencer
            class Counting(TRTInferencer):
                def verify_inputs(self, x):
                    say("subclass verify", len(x))
                    return super().verify_inputs(x)
            model = Counting(engine_file("s.pkl", se.scale_engine()))
            x = np.ones((2, 3, 4), np.float32)
            model._input_handler = lambda value: say("instance handler") or [value]
            say(model.predict(x)[0].sum())
            del model._input_handler
            say(type(error_of(lambda: model.predict())).__name__,
                type(error_of(lambda: model.predict([np.ones((2, 3, 4))]))).__name__)
            runner = model.model
            first = runner.trt_engine_bindings
            runner.trt_engine_bindings = runner._binding_manager.allocate_new_engine_bindings([x])
            say(model.predict(x=x, binding_index=-1)[0].max(), runner.trt_engine_bindings is not first)
            say(type(error_of(lambda: model.predict(x, binding_index=1))).__name__)
        """)
        self.assertEqual(out, [
            "instance handler", "subclass verify 1", "48.0",
            "subclass verify 1", "TypeError DTypeError",
            "subclass verify 1", "2.0 True",
            "subclass verify 1", "IndexError"])


class TestThreads(unittest.TestCase):
    def test_results_stay_with_their_call(self):
        out = run("""
            model = orvane.load(engine_file("s.pkl", se.scale_engine()), framework_type="trt",
                                inference_hardware="gpu", concurrency=2)
            x1, x2, x3, x4 = (np.full((2, 3, 4), k, np.float32) for k in range(1, 5))
            # Never more handles outstanding than binding sets, read out of order.
            h1 = model.predict_async(x1); h2 = model.predict_async(x2); h1.get()
            h3 = model.predict_async(x3); h3.get(); h4 = model.predict_async(x4)
            say(h2.get()[0][0, 0, 0], h4.get()[0][0, 0, 0])
            # Results a caller holds do not change with later calls.
            (first,) = model.predict(x1); (taken,) = model.predict_async(x2).get()
            for x in (x3, x4, x3):
                model.predict(x); model.predict_async(x).get()
            say(first[0, 0, 0], taken[0, 0, 0])
        """)
        self.assertEqual(out, ["4.0 8.0", "2.0 4.0"])

    def test_any_thread_may_predict(self):
        out = run("""
            import threading
            model = orvane.load(engine_file("s.pkl", se.scale_engine()), framework_type="trt",
                                inference_hardware="gpu")
            x = np.ones((2, 3, 4), np.float32)
            results = []
            def work():
                try:
                    results.append(float(model.predict(x)[0].sum()))
                    results.append(float(model.predict_async(x).get()[0].sum()))
                except Exception as error:
                    results.append(repr(error))
            worker = threading.Thread(target=work); worker.start(); worker.join()
            say(results, model.predict(x)[0].sum())
        """)
        self.assertEqual(out, ["[48.0, 48.0] 48.0"])

    def soak(self, env):
        """8 threads on one engine, native and pickled, half predict and half
        predict_async; three threads send inputs the engine reports errors for.
        Threads switch every microsecond, so that interleavings which the
        default interval makes rare happen thousands of times."""
        out = run("""
            import sys, threading, time
            sys.setswitchinterval(1e-6)
            version = os.environ.get("ORVANE_STANDIN_TRT_VERSION", se.TRT_VERSION)
            serialized = se.scale_engine(trt_version=version, fail_on_negative=True)
            stderr_before = os.fstat(2).st_ino
            for pickled in (False, True):
                model = orvane.load(engine_file("s" + str(pickled), serialized, pickled),
                                    framework_type="trt", inference_hardware="gpu", concurrency=2)
                problems, calls = [], [0] * 8
                stop = time.monotonic() + 5.0
                def worker(k):
                    sign, held = (-1 if k < 3 else 1), []
                    while time.monotonic() < stop:
                        calls[k] += 1
                        x = np.full((2, 3, 4), sign * (k * 100000 + calls[k]), np.float32)
                        synchronous = calls[k] % 2 == 0
                        try:
                            (y,) = model.predict(x) if synchronous else model.predict_async(x).get()
                        except RuntimeError as error:
                            if sign > 0 or not synchronous or "negative input" not in str(error):
                                problems.append(repr(error))
                            continue
                        except Exception as error:
                            problems.append(repr(error))
                            continue
                        if sign < 0 and synchronous:
                            problems.append("an engine error was lost")
                        if not np.array_equal(y, 2 * x):
                            problems.append("another call's output")
                        held.append((y, y.copy()))
                        held = held[-200:]
                        if any(not np.array_equal(a, b) for a, b in held[::20]):
                            problems.append("a held output changed")
                threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
                for t in threads: t.start()
                for t in threads: t.join(30)
                say(pickled, sorted(set(problems))[:3], any(t.is_alive() for t in threads),
                    min(calls) > 10)
            say(os.fstat(2).st_ino == stderr_before)
        """, env)
        self.assertEqual(out, ["False [] False True", "True [] False True", "True"])

    def test_soak_under_threads(self):
        self.soak(None)

    def test_soak_under_threads_release_7(self):
        self.soak({"ORVANE_STANDIN_TRT_VERSION": "7.2.3"})


class TestWithoutTensorRT(unittest.TestCase):
    def test_module_loads_without_the_class(self):
        out = run_python("""
            import orvane
            import orvane.frameworks.trt_inferencer as module
            print(hasattr(module, "TRTInferencer"), getattr(module, "TRTInferencer", None))
            try:
                from orvane.frameworks.trt_inferencer import TRTInferencer
            except ImportError as error:
                print(type(error).__name__, "TRTInferencer" in str(error),
                      hasattr(module, "BaseInferencer"))
            try:
                module.TRTInferencer
            except AttributeError as error:
                print(error)
        """).stdout.splitlines()
        self.assertEqual(out, [
            "False None",
            "ImportError True True",
            "module 'orvane.frameworks.trt_inferencer' has no attribute 'TRTInferencer': the "
            "TensorRT engine runner is not available"])


if __name__ == "__main__":
    unittest.main()
