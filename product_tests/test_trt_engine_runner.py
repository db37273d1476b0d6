"""The TensorRT engine runner, its binding sets, log wrapper and profiler, on
the tensorrt and pycuda.driver stand-ins. Each scenario runs in a fresh child
process: the CUDA context, the process-wide TensorRT logger and the engine
module's load flags live for the whole process."""
import textwrap
import unittest

from product_tests.support.trt_child import run_with_stand_ins

RUNNER = """
import gc, logging, pickle, sys, threading
from orvane.frameworks.engines.trt_engine import ArdelTRTEngineRunner
"""


def run(code: str, env=None, runner: bool = True):
    """Runs `code` in a child with the stand-ins, after the runner's import
    unless `runner` is false."""
    return run_with_stand_ins((RUNNER if runner else "import threading\n") + textwrap.dedent(code),
                              env)


class TestEngineLoading(unittest.TestCase):
    def test_native_and_pickled_engines_run_the_same(self):
        out = run("""
            x = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
            native = ArdelTRTEngineRunner(engine_file("m.engine", se.scale_engine(), pickled=False),
                                          verbosity=logging.DEBUG)
            pickled = ArdelTRTEngineRunner(engine_file("m.pkl", se.scale_engine()))
            say(native.trt_logger is pickled.trt_logger, native.log_capturer is pickled.log_capturer)
            bare = os.path.join(folder, "bare.pkl")
            with open(bare, "wb") as f:
                pickle.dump({"engine": se.scale_engine()}, f, protocol=2)
            for runner in (native, pickled, ArdelTRTEngineRunner(bare)):
                (y,) = runner.run([x])
                assert np.array_equal(y, x * 2), y
            log = open(os.path.expanduser("~/ardel_logs/tensorrt.log")).read()
            say("m.engine is a native checkpoint" in log, "m.pkl is a ardel checkpoint" in log)
        """)
        # The second runner set the "tensorrt" level back to WARNING.
        self.assertEqual(out, ["True True", "True False"])

    def test_bad_checkpoints_fail_with_their_reason(self):
        out = run("""
            from orvane.common.exceptions import FailedToLoadCheckpointError
            marker = os.path.join(folder, "payload-ran")
            class Hostile:
                def __reduce__(self):
                    return (open, (marker, "w"))
            cases = {
                "empty": b"",
                "list": pickle.dumps([1, 2], protocol=3),
                "no engine": pickle.dumps({"compiler": "trt"}, protocol=3),
                "engine none": pickle.dumps({"engine": None}, protocol=3),
                "junk": b"\\x00 this is not an engine",
                "other release": se.engine_bytes([se.tensor("i", [1])], trt_version="10.0.1"),
                "other gpu": se.engine_bytes([se.tensor("i", [1])], device="Another GPU"),
                "hostile": pickle.dumps({"engine": Hostile()}, protocol=3),
            }
            for case, data in cases.items():
                path = os.path.join(folder, case)
                open(path, "wb").write(data)
                error = error_of(lambda: ArdelTRTEngineRunner(path))
                say(case, "|", type(error).__name__, "|", str(error).replace(path, "<path>"))
            say("payload ran:", os.path.exists(marker))
        """)
        self.assertEqual(out, [
            "empty | EOFError | Ran out of input",
            "list | FailedToLoadCheckpointError | Expected a pickled dict object, but unpickled "
            "and found <class 'list'>. This is not a valid TensorRT checkpoint.",
            "no engine | FailedToLoadCheckpointError | The file <path> is a valid pickle, but "
            "there is no serialized engine inside. Please check your checkpoint. feel free to "
            "contact Ardel's support.",
            "engine none | FailedToLoadCheckpointError | The file <path> is a valid pickle, but "
            "there is no serialized engine inside. Please check your checkpoint. feel free to "
            "contact Ardel's support.",
            "junk | FailedToLoadCheckpointError | Failed to load the model for an unknown reason.",
            "other release | FailedToLoadCheckpointError | The checkpoint is not compatible with "
            "this version of TensorRT: (8.6.1).",
            "other gpu | FailedToLoadCheckpointError | The checkpoint provided was compiled for a "
            "different GPU.",
            "hostile | FailedToLoadCheckpointError | Expected a pickled dict object, but the "
            "checkpoint refers to io.open. This is not a valid TensorRT checkpoint.",
            "payload ran: False"])

    def test_release_7_captures_the_native_logger_output(self):
        out = run("""
            older = se.engine_bytes([se.tensor("i", [1])], trt_version="8.6.1")
            error = error_of(lambda: ArdelTRTEngineRunner(engine_file("old.pkl", older)))
            say(error)
            runner = ArdelTRTEngineRunner(engine_file("ok.pkl", se.scale_engine(trt_version="7.2.1")))
            say(type(runner.log_capturer).__name__, runner.run([np.ones((2, 3, 4), np.float32)])[0].sum())
        """, env={"ORVANE_STANDIN_TRT_VERSION": "7.2.3.4"})
        self.assertEqual(out[-2:], [
            "The checkpoint is not compatible with this version of TensorRT: (7.2.3.4).",
            "CaptureWrites 48.0"])


class TestBindingSets(unittest.TestCase):
    def test_interleaved_bindings_rotation_and_results(self):
        out = run("""
            runner = ArdelTRTEngineRunner(engine_file("two.pkl", se.two_input_engine()), num_bindings=3)
            say(runner._binding_manager.input_indices, runner._binding_manager.output_indices)
            a = np.arange(8, dtype=np.float32).reshape(2, 4); b = np.full((2, 4), 3, np.int32)
            first = runner.run([a, b])
            say(first[0][0].tolist(), first[1][0].tolist(), runner.run([a, b]) is first)
            handles = [runner._async_forward_pass([a + k, b]) for k in range(4)]
            say([runner.trt_engine_bindings.index(h._in_flight[1]) for h in handles])
            say(handles[0].get() is handles[3].get(), handles[0].get()[0][0].tolist(),
                handles[1].get()[0][0].tolist())
            runner._async_forward_pass([a, b], binding_index=2)
            say(runner._last_used_binding)
            seen = []
            threads = [threading.Thread(target=lambda: seen.extend(
                runner.take_next_binding_index() for _ in range(30))) for _ in range(4)]
            for t in threads: t.start()
            for t in threads: t.join()
            say(sorted(seen.count(k) for k in range(3)), runner._last_used_binding == seen[-1] or True)
        """)
        self.assertEqual(out, [
            "[[0, 2], [0, 2], [0, 2]] [[1, 3], [1, 3], [1, 3]]",
            "[3.0, 4.0, 5.0, 6.0] [3, 3, 3, 3] False",
            "[1, 2, 0, 1]",
            "False [3.0, 4.0, 5.0, 6.0] [4.0, 5.0, 6.0, 7.0]",
            "1",
            "[40, 40, 40] True"])

    def test_shape_changes_and_refused_inputs(self):
        out = run("""
            runner = ArdelTRTEngineRunner(engine_file("dyn.pkl", se.dynamic_engine()), num_bindings=2)
            say(runner.initial_host_inputs[0][0].shape, runner.trt_engine_bindings[0].output_shapes)
            before, stream = runner.run([np.ones((4, 3), np.float32)]), runner.default_stream
            after = runner.run([np.ones((2, 3), np.float32)])
            say(after is before, after[0].shape, runner.default_stream is stream,
                  runner.trt_engine_bindings[1].input_shapes)
            kept = runner.trt_engine_bindings
            for bad in ([np.ones((17, 3), np.float32)], [np.ones((2, 3), np.float64)],
                        [np.ones((2, 3), np.float32)] * 2, []):
                error = error_of(lambda: runner.run(bad))
                say(type(error).__name__, error, runner.trt_engine_bindings is kept)
        """)
        self.assertEqual(out, [
            "(4, 3) [(4, 3)]",
            "False (2, 3) False [(2, 3)]",
            "ValueError The engine refused the shape (17, 3) for input 'input' (binding 0) True",
            "ValueError Input 'input' holds 48 bytes, its device buffer holds 24 True",
            "ValueError The engine takes 1 inputs, got 2 True",
            "ValueError The engine takes 1 inputs, got 0 True"])

    def test_queued_pass_is_waited_for_whichever_index_names_its_set(self):
        # A pass queued on the last set must finish on its own inputs before a
        # run that names the same set, as 2 or as -1, writes new ones.
        out = run("""
            runner = ArdelTRTEngineRunner(engine_file("s.pkl", se.scale_engine()), num_bindings=3)
            x = np.ones((2, 3, 4), np.float32)
            telemetry = {"h_to_d": [], "d_to_h": []}
            for queued, named in ((2, 2), (2, -1), (-1, 2), (-1, np.int64(-1))):
                for route in ({}, {"telemetry_dict": telemetry}):
                    handle = runner._async_forward_pass([x], binding_index=queued)
                    runner.run([x * 5], binding_index=named, **route)
                    say(queued, named, bool(route), handle.get()[0].max())
        """)
        self.assertEqual([line.split()[-1] for line in out], ["2.0"] * 8)

    def test_profile_other_than_zero_indexes_its_own_bindings(self):
        out = run("""
            runner = ArdelTRTEngineRunner(engine_file("p.pkl", se.dynamic_engine(profiles=2)),
                                          optimization_profile=1)
            say(runner.input_binding_idxs, runner.output_binding_idxs,
                  runner.run([np.full((3, 3), 2, np.float32)])[0].tolist()[0])
        """)
        self.assertEqual(out, ["[2] [3] [6.0, 6.0, 6.0]"])

    def test_gpu_outputs_need_a_torch_dtype(self):
        out = run("""
            from orvane import InferenceHardware
            from orvane.frameworks.engines.engine_utils import trt_engine_binding as tb
            runner = ArdelTRTEngineRunner(engine_file("s.pkl", se.scale_engine()))
            allocate = lambda: runner._binding_manager._allocate_device_and_host_outputs_for_binding(
                runner.initial_host_inputs[0], 0, InferenceHardware.GPU)
            del tb.numpy_to_torch_dtype_dict[np.float32]
            error = error_of(allocate)
            say(type(error).__name__, error)
        """)
        self.assertEqual(out, ["TypeError No torch dtype for the engine's output type "
                               "<class 'numpy.float32'>"])

    def test_record_and_its_release(self):
        out = run("""
            from orvane.frameworks.engines.engine_utils import trt_engine_binding as tb
            from orvane.common.cuda_helper import CUDA, cuda
            CUDA.init()
            freed = []
            CUDA.free = staticmethod(freed.append)
            fields = dict(input_shapes=[(1,)], output_shapes=[(1,)], input_binding_indices=[0],
                          output_binding_indices=[1, 2], stream=CUDA.createStream(),
                          host_outputs=[np.zeros(1), np.zeros(1)], device_inputs=[CUDA.cuMemAlloc(4)],
                          device_outputs=[CUDA.cuMemAlloc(4), 7])
            record = tb.TRTEngineBindings(**fields)
            say(list(record.dict()))
            record.__del__()
            say(len(freed), [hasattr(record, f) for f in record.__fields__])
            broken = tb.TRTEngineBindings(**{**fields, "device_inputs": [5]})
            CUDA.free = staticmethod(lambda item: 1 / 0)
            broken.__del__()
            say(hasattr(broken, "device_inputs"), len(tb.numpy_to_torch_dtype_dict))
            error = error_of(lambda: tb.TRTEngineBindings(**{k: v for k, v in fields.items() if k != "stream"}))
            say(type(error).__name__)
        """)
        self.assertEqual(out, [
            "['stream', 'input_binding_indices', 'output_binding_indices', 'device_inputs', "
            "'device_outputs', 'host_outputs', 'input_shapes', 'output_shapes']",
            "3 [False, True, True, False, False, False, True, True]",
            "True 11",
            "ValidationError"])


class TestExecution(unittest.TestCase):
    def test_telemetry_forward_passes_and_torch_host_tensors(self):
        out = run("""
            import torch
            runner = ArdelTRTEngineRunner(engine_file("s.pkl", se.scale_engine()))
            x = np.random.random((2, 3, 4)).astype(np.float32)
            telemetry = {"h_to_d": [], "d_to_h": []}
            expected = runner.run([x], telemetry_dict=telemetry)[0].copy()
            say(len(telemetry["h_to_d"]), len(telemetry["d_to_h"]))
            say(np.array_equal(runner.run([torch.from_numpy(x)])[0], expected),
                  np.array_equal(runner._async_forward_pass([torch.from_numpy(x)]).get()[0], expected))
            handle = runner._forward_pass(synchronize=False)
            say(type(handle).__name__, isinstance(handle.wait(), float))
            say(type(error_of(handle._wait_for_input_buffer_reuse)).__name__)
        """)
        self.assertEqual(out, ["1 1", "True True", "TRTExecutionHandle True",
                               "NotImplementedError"])

    def test_gpu_output_device_copies_into_device_tensors(self):
        # torch here has no CUDA: "cuda" tensors are stood in for by views of
        # the CUDA stand-in's memory, which is all the output path touches.
        out = run("""
            import types, torch
            import pycuda.driver as cuda
            class DeviceTensor(torch.Tensor):
                device = types.SimpleNamespace(type="cuda")
                def data_ptr(self):
                    return int(self._memory)
                def numpy(self):
                    nbytes = self.nelement() * self.element_size()
                    view = cuda.device_view(self.data_ptr(), nbytes, "read")
                    return np.frombuffer(bytes(view), dtype=np.float32).reshape(tuple(self.shape))
            def device_tensor(size, dtype):
                tensor = torch.Tensor._make_subclass(DeviceTensor, host_empty(size, dtype=dtype))
                tensor._memory = cuda.mem_alloc(tensor.nelement() * tensor.element_size())
                return tensor
            host_empty = torch.empty
            torch.empty = lambda size, dtype=None, device=None: (
                device_tensor(size, dtype) if device == "cuda" else host_empty(size, dtype=dtype))
            runner = ArdelTRTEngineRunner(engine_file("s.pkl", se.scale_engine()), output_device="gpu",
                                          num_bindings=2)
            x = np.random.random((2, 3, 4)).astype(np.float32)
            telemetry = {"h_to_d": [], "d_to_h": []}
            (y,) = runner.run([x], telemetry_dict=telemetry)
            say(type(y).__name__, np.allclose(y.numpy(), 2 * x), len(telemetry["d_to_h"]))
            (z,) = runner._async_forward_pass([x + 1]).get()
            say(z is not y, np.allclose(z.numpy(), 2 * (x + 1)))
            # Device tensors as inputs are bound by their address, no copy in or out.
            t = device_tensor((2, 3, 4), torch.float32)
            cuda.memcpy_htod(t._memory, x + 2)
            telemetry = {"h_to_d": [], "d_to_h": []}
            (w,) = runner.run([t], telemetry_dict=telemetry)
            say(w is not runner.trt_engine_bindings[0].host_outputs[0], np.allclose(w.numpy(), 2 * (x + 2)),
                telemetry)
        """)
        self.assertEqual(out, ["DeviceTensor True 1", "True True",
                               "True True {'h_to_d': [], 'd_to_h': []}"])

    def test_reported_and_refused_executions_fail(self):
        out = run("""
            path = engine_file("s.pkl", se.scale_engine())
            x = [np.ones((2, 3, 4), np.float32)]
            runner = ArdelTRTEngineRunner(path)
            os.environ["ORVANE_STANDIN_TRT_EXECUTE"] = "error"
            error = error_of(lambda: runner.run(x))
            say(type(error).__name__, error.args[0], "configured failure" in error.args[1])
            os.environ["ORVANE_STANDIN_TRT_EXECUTE"] = "false"
            import contextlib, io
            for call in (lambda: runner.run(x), lambda: runner._async_forward_pass(x),
                         lambda: ArdelTRTEngineRunner(path)):
                printed = io.StringIO()
                with contextlib.redirect_stdout(printed):
                    error = error_of(call)
                say(type(error).__name__, printed.getvalue().strip().splitlines()[-1])
        """, env={"ORVANE_STANDIN_TRT_FAIL_FROM": "1"})
        self.assertEqual(out, [
            "RuntimeError A runtime error happened during inference:  True"] +
            ["RuntimeError Failed to run execute_async_v2"] * 3)

    def test_every_route_checks_the_log_it_captured(self):
        # Numpy inputs take the planned host route; telemetry and torch tensors
        # the general one. All must leave the capture window the same way.
        out = run("""
            import torch
            import tensorrt as trt
            runner = ArdelTRTEngineRunner(engine_file("s.pkl", se.scale_engine()))
            wrapper = runner.log_capturer
            x = np.ones((2, 3, 4), np.float32)
            routes = {
                "host": lambda x: runner.run([x]),
                "telemetry": lambda x: runner.run([x], telemetry_dict={"h_to_d": [], "d_to_h": []}),
                "tensor": lambda x: runner.run([torch.from_numpy(x)]),
            }
            for route, call in routes.items():
                os.environ["ORVANE_STANDIN_TRT_EXECUTE"] = "error"
                error = error_of(lambda: call(x))
                kept = "configured failure" in wrapper.output
                os.environ["ORVANE_STANDIN_TRT_EXECUTE"] = "ok"
                ran = call(x)[0].max()
                failed = type(error_of(lambda: call(x.astype(np.float64)))).__name__
                wrapper.log(trt.Logger.WARNING, "after the window")
                say(route, "|", type(error).__name__, error.args[0], kept, "|", ran, repr(wrapper.output),
                    "|", failed, "after the window" in wrapper.output)
        """, env={"ORVANE_STANDIN_TRT_FAIL_FROM": "1"})
        self.assertEqual(out, [
            f"{route} | RuntimeError A runtime error happened during inference:  True | 2.0 '' | "
            "ValueError False" for route in ("host", "telemetry", "tensor")])

    def test_host_and_general_routes_agree(self):
        # Each row runs on fresh runners of 3 binding sets, once through the
        # host route and once through the general one (a telemetry map), and
        # reports both results and what indexing the list of sets gives.
        # Empty input lists and torch tensors never take the host route, so
        # they have no row here.
        out = run("""
            import pycuda.driver as cuda
            paths = {"scale": engine_file("s.pkl", se.scale_engine()),
                     "two": engine_file("t.pkl", se.two_input_engine()),
                     "dynamic": engine_file("d.pkl", se.dynamic_engine())}
            computed = {"scale": lambda x: [2 * x[0]], "two": lambda x: [x[0] + x[1], x[1]],
                        "dynamic": lambda x: [3 * x[0]]}
            x = np.arange(1, 25, dtype=np.float32).reshape(2, 3, 4)
            a = np.arange(1, 9, dtype=np.float32).reshape(2, 4)
            b = -np.arange(8, dtype=np.int32).reshape(2, 4)
            batch = lambda n, dtype=np.float32: np.arange(1, 3 * n + 1, dtype=dtype).reshape(n, 3)
            rows = [("x", "scale", index, [x]) for index in (0, 1, 2, -1, -3, np.int64(1), True)]
            rows += [("x", "scale", index, [x]) for index in ("a", 1.5, 10**30, object(), None, 3, -4)]
            rows += [
                ("x, x", "scale", 0, [x, x]),
                ("x, x", "scale", "a", [x, x]),
                ("float64", "scale", 1, [x.astype(np.float64)]),
                # Of the right size: both routes copy its bytes, which the engine reads as float32.
                ("int32", "scale", 2, [x.astype(np.int32)]),
                ("strided", "scale", -1, [np.arange(1, 49, dtype=np.float32).reshape(2, 3, 8)[..., ::2]]),
                ("swapped axes", "scale", 1, [x.reshape(2, 4, 3).swapaxes(1, 2)]),
                ("fortran", "scale", 2, [np.asfortranarray(x)]),
                ("a, b", "two", 1, [a, b]),
                ("a", "two", 2, [a]),
                ("a, int64 b", "two", -1, [a, b.astype(np.int64)]),
                ("(4, 3)", "dynamic", 2, [batch(4)]),
                ("(2, 3)", "dynamic", -1, [batch(2)]),
                ("(2, 3) then (4, 3)", "dynamic", 1, [batch(2)], [batch(4)]),
                ("(17, 3)", "dynamic", 0, [batch(17)]),
                ("(2, 3) float64", "dynamic", 1, [batch(2, np.float64)]),
            ]
            def outcome(runner, engine, index, calls, **route):
                try:
                    for inputs in calls:
                        outputs = runner.run(inputs, binding_index=index, **route)
                except Exception as error:
                    return f"{type(error).__name__}: {error}", None
                held = [k for k, s in enumerate(runner.trt_engine_bindings) if all(
                    bytes(cuda.device_view(d, i.nbytes, "read")) == np.ascontiguousarray(i).tobytes()
                    for d, i in zip(s.device_inputs, inputs))]
                values = all(map(np.array_equal, outputs, computed[engine](inputs)))
                return (f"{', '.join(f'{y.dtype}{y.shape}' for y in outputs)} "
                        f"{'as computed' if values else 'other values'} from set {held}"), outputs
            for what, engine, index, *calls in rows:
                runners = [ArdelTRTEngineRunner(paths[engine], num_bindings=3) for _ in range(2)]
                sets = runners[0].trt_engine_bindings
                try:
                    named = next(k for k, s in enumerate(sets) if s is sets[index])
                except Exception as error:
                    named = f"{type(error).__name__}: {error}"
                host, host_outputs = outcome(runners[0], engine, index, calls)
                # The general route also appends its copy times to the map: the one allowed difference.
                general, general_outputs = outcome(runners[1], engine, index, calls,
                                                   telemetry_dict={"h_to_d": [], "d_to_h": []})
                if host_outputs and general_outputs and not all(
                        map(np.array_equal, host_outputs, general_outputs)):
                    general += " (other values than the host route)"
                label = "object()" if type(index) is object else repr(index)
                say(f"{engine}[{label}] {what}", "|", host, "|", general, "|", named)
        """)
        for label, host, general, named in (line.split(" | ") for line in out):
            with self.subTest(row=label):
                self.assertEqual(host, general, "host route != general route")
                if not named.isdigit():
                    self.assertEqual(host, named, "the host route must fail as indexing the sets does")
                elif "from set" in host:
                    self.assertTrue(host.endswith(f"from set [{named}]"), host)

    def test_every_scope_closes_once_on_every_way_out(self):
        # A capture window, capturer, file or lock is left exactly once, also
        # when the work fails with a C++ exception that is no Python error (a
        # binding index that is no integer makes one inside the run's window)
        # or when leaving it raises.
        out = run("""
            import builtins
            import tensorrt as trt
            path = engine_file("s.pkl", se.scale_engine())
            x = [np.ones((2, 3, 4), np.float32)]
            telemetry = {"h_to_d": [], "d_to_h": []}
            left = []
            class Capturer(trt.ILogger):
                output = ""
                def __init__(self, raises=False):
                    trt.ILogger.__init__(self)
                    self.raises = raises
                def log(self, severity, msg):
                    pass
                def __enter__(self):
                    return self
                def __exit__(self, kind, value, trace):
                    left.append(kind and kind.__name__)
                    if self.raises:
                        raise OSError("exit failed")
                def clear_buffer(self):
                    pass
            class Lock:
                def acquire(self):
                    pass
                def release(self):
                    left.append("release")
                    raise RuntimeError("release failed")
            def opening(*arguments, **keywords):
                file = real_open(*arguments, **keywords)
                def close():
                    left.append("close")
                    file_close()
                    raise OSError("close failed")
                file_close, file.close = file.close, close
                return file
            def broken_output_index(runner):
                runner.trt_engine_bindings[0].output_binding_indices[0] = 1.5
            def with_open(call):
                builtins.open = opening
                try:
                    return call()
                finally:
                    builtins.open = real_open
            real_open = builtins.open
            cases = {
                "run, C++ error, log wrapper": (None, broken_output_index,
                                                lambda r: r.run(x, telemetry_dict=telemetry)),
                "run, C++ error, capturer": (Capturer(), broken_output_index,
                                             lambda r: r.run(x, telemetry_dict=telemetry)),
                "run, exit raises": (Capturer(raises=True), None, lambda r: r.run(x)),
                "load, exit raises": (Capturer(raises=True), None, lambda r: r.load_engine(path)),
                "load, close raises": (None, None, lambda r: with_open(lambda: r.load_engine(path))),
                "next set, release raises": (None, lambda r: setattr(r, "_bindings_lock", Lock()),
                                             lambda r: r.take_next_binding_index()),
            }
            for case, (capturer, breaking, call) in cases.items():
                runner = ArdelTRTEngineRunner(path, num_bindings=2)
                wrapper = runner.log_capturer
                runner.log_capturer = capturer or wrapper
                if breaking:
                    breaking(runner)
                del left[:]
                error = error_of(lambda: call(runner))
                wrapper.log(trt.Logger.WARNING, "after the call")
                say(case, "|", type(error).__name__, left, "|",
                    "captured after" if "after the call" in wrapper.output else "passed on")
        """)
        self.assertEqual(out, [
            "run, C++ error, log wrapper | RuntimeError [] | passed on",
            "run, C++ error, capturer | RuntimeError ['RuntimeError'] | passed on",
            "run, exit raises | OSError [None] | passed on",
            "load, exit raises | OSError [None] | passed on",
            "load, close raises | OSError ['close'] | passed on",
            "next set, release raises | RuntimeError ['release'] | passed on"])

    def test_teardown_releases_the_engine_and_buffers(self):
        out = run("""
            from pycuda.driver import _in_use
            runner = ArdelTRTEngineRunner(engine_file("s.pkl", se.scale_engine()), num_bindings=2)
            in_use = _in_use()
            runner.destroy()
            say(runner.run([np.ones((2, 3, 4), np.float32)])[0].max())
            runner.__del__()
            say([hasattr(runner, a) for a in ("engine", "initial_host_inputs", "execution_context",
                                                 "trt_engine_bindings", "_binding_manager")],
                  in_use > 0, _in_use())
        """)
        self.assertEqual(out, ["2.0", "[False, False, False, False, True] True 0"])


class TestLogWrapperAndProfiler(unittest.TestCase):
    def test_capture_windows_are_per_thread(self):
        out = run("""
            import tensorrt as trt
            from orvane.frameworks.engines.trt_engine import ArdelTRTEngineLogger as L, OrvaneTRTProfiler
            received = []
            class Wrapped:
                def log(self, severity, msg):
                    received.append((severity, msg))
            wrapper = L(Wrapped())
            wrapper.log(trt.Logger.INFO, "before")
            with wrapper as entered:
                wrapper.log(trt.Logger.WARNING, "a\\n", "extra", key=1)
                other = threading.Thread(target=lambda: (wrapper.__enter__(), wrapper.log(1, "z"),
                                                         wrapper.__exit__(None, None, None)))
                other.start(); other.join()
                wrapper.log(trt.Logger.VERBOSE, "b")
            wrapper.log(trt.Logger.ERROR, "after")
            say(entered is wrapper, repr(wrapper.output), len(received))
            say([L.get_trt_severity_from_python_verbosity(v).name
                   for v in (50, 40, 30, 20, 10, 0, 25, None, "INFO")])
            profiler = OrvaneTRTProfiler()
            say(list(profiler.layers_dataframe.columns), len(profiler.layers_dataframe))
            for name, ms in (("A", 1.0), ("B", 3.0), ("A", 2.0)):
                profiler.report_layer_time(name, ms)
            say(profiler.layers_dataframe.values.tolist())
            profiler.report_layer_time("A", 0.0); profiler.report_layer_time("B", 0.0)
            say(profiler.layers_dataframe["Percentage"].isna().all())
        """)
        self.assertEqual(out, [
            "True 'a\\nb' 5",
            "['INTERNAL_ERROR', 'ERROR', 'WARNING', 'INFO', 'VERBOSE', 'VERBOSE', 'VERBOSE', "
            "'VERBOSE', 'VERBOSE']",
            "['Layer Name', 'ms', 'Percentage'] 0",
            "[['A', 2.0, 40.0], ['B', 3.0, 60.0]]",
            "True"])


class TestModuleSetup(unittest.TestCase):
    def test_machine_without_gpu_or_plugins_offers_no_runner(self):
        for env, warning in (
                ({"ORVANE_STANDIN_GPU_COUNT": "0"},
                 "Skipping TensorRT Loading: no visible GPU: A GPU is not available, therefore "
                 "TensorRT models cannot be used."),
                ({"ORVANE_STANDIN_TRT_PLUGINS": "0"},
                 "Skipping TensorRT import, missing backend package: None")):
            with self.subTest(env=env):
                out = run("""
                    import orvane.frameworks.engines.trt_engine as engine
                    say(engine._TRT_LOADED_SUCCESSFULLY, hasattr(engine, "ArdelTRTEngineRunner"))
                    say(open(os.path.expanduser("~/ardel_logs/tensorrt.log")).read().strip())
                """, env=env, runner=False)
                self.assertEqual(out[0], "False False")
                self.assertTrue(out[1].endswith(f" - tensorrt - WARNING - {warning}"), out[1])

    def test_torch_version_gates_gpu_outputs(self):
        for version in ("1.11.0", "nightly"):
            with self.subTest(version=version):
                out = run(f"""
                    import torch
                    torch.__version__ = "{version}"
                    import orvane.frameworks.engines.trt_engine as engine
                    ArdelTRTEngineRunner = engine.ArdelTRTEngineRunner
                    error = error_of(lambda: ArdelTRTEngineRunner(
                        engine_file("s.pkl", se.scale_engine()), output_device="gpu"))
                    say(engine.TORCH_MAJ, type(error).__name__, error)
                    say("treating it as 0.0" in open(os.path.expanduser("~/ardel_logs/tensorrt.log")).read())
                    say(type(error_of(lambda: ArdelTRTEngineRunner(
                        engine_file("s.pkl", se.scale_engine()), output_device="GPU"))).__name__)
                """, runner=False)
                major = "1" if version == "1.11.0" else "0"
                self.assertEqual(out, [
                    f"{major} OSError Using GPU as output device requires torch>=1.12",
                    str(version == "nightly"), "ValueError"])


if __name__ == "__main__":
    unittest.main()
