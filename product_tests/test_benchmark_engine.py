"""The benchmark engine of BaseInferencer: benchmark runs, the timing loop, the
duration-bounded index sequence, the input-shape log and the dummy inputs."""
import logging
import math
import os
import time
import unittest
from datetime import datetime
from unittest import mock

import numpy as np

import orvane.frameworks.base_inferencer as base_module
from orvane.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.common.exceptions import ForwardPassNotImplemented, InputDimensionsNotSpecifiedError
from orvane.frameworks.base_inferencer import _timed_benchmark_iter
from tests.test_utils.temporary_files import temporary_folder
from product_tests.support.doubles import NumpyInferencer
from product_tests.test_base_inferencer import logged


class FixedTimer:
    """A timer whose stop() returns the next of the given milliseconds."""

    def __init__(self, readings):
        self.readings = list(readings)
        self.events = []

    def start(self):
        self.events.append("start")

    def stop(self):
        self.events.append("stop")
        return self.readings.pop(0)


class BenchmarkFixture(unittest.TestCase):
    def setUp(self):
        folder = temporary_folder(self, prefix="benchmark_engine_")
        self.checkpoint = os.path.join(folder, "model.bin")
        with open(self.checkpoint, "wb") as out:
            out.write(b"\0" * 524288)
        self.double = NumpyInferencer(self.checkpoint, inference_hardware=InferenceHardware.CPU)

    def calls_with(self, key):
        return [key in call for call in self.double.calls]


class TestBenchmarkRun(BenchmarkFixture):
    def test_repetitions_run_fills_the_record(self):
        record = self.double.benchmark(4, input_dimensions=(3,), repetitions=5, warmup_calls=2)
        self.assertIsInstance(record, ModelBenchmarks)
        self.assertEqual(len(self.double.calls), 7)
        batch = self.double.calls[0]["x"]
        self.assertEqual([(a.shape, a.dtype) for a in batch], [((4, 3), np.float32)])
        self.assertTrue(all(call["x"] is batch for call in self.double.calls))
        self.assertEqual(record.batch_size, 4)
        self.assertEqual(record.inference_hardware, "CPU")
        self.assertEqual(record.framework_type, "onnx")
        self.assertEqual(record.framework_version, np.__version__)
        self.assertIs(record.include_io, True)
        self.assertEqual(record.model_memory_used, 0.5)
        for field in ("system_startpoint_memory_used", "post_inference_memory_used",
                      "total_memory_size", "h_to_d_mean", "d_to_h_variance"):
            self.assertIsNone(getattr(record, field))
        self.assertRegex(record.date, r"^\d\d:\d\d:\d\d__\d\d-\d\d-\d{4}$")
        self.assertLessEqual(abs(record.ctime - time.time()), 5)
        self.assertAlmostEqual(record.sample_inf_time, record.batch_inf_time / 4)
        self.assertAlmostEqual(record.throughput, 1000 / record.batch_inf_time * 4, delta=1e-6)

    def test_default_duration_is_read_at_each_run(self):
        with mock.patch.object(base_module, "BENCHMARK_DURATION", 0.3):
            began = time.perf_counter()
            self.double.benchmark(2, input_dimensions=[(3,)], warmup_calls=0)
            elapsed = time.perf_counter() - began
        self.assertGreaterEqual(elapsed, 0.3)
        # Far below the 60 s default, with room for a loaded machine (a run includes
        # a full garbage collection).
        self.assertLess(elapsed, 30.0)
        self.assertGreaterEqual(len(self.double.calls), 100)
        self.assertEqual(len(self.double.calls) % 100, 0)

    def test_statistics_and_the_timer_protocol(self):
        timer = FixedTimer([1.0, 2.0, 3.0, 6.0])
        with mock.patch.object(NumpyInferencer, "_get_timer", lambda self: timer):
            record = self.double.benchmark(2, input_dimensions=(1,), repetitions=4,
                                           warmup_calls=0)
        self.assertEqual(timer.events, ["start", "stop"] * 4)
        self.assertEqual(record.batch_inf_time, 3.0)
        self.assertEqual(record.batch_inf_time_variance, 3.5)
        self.assertEqual(record.sample_inf_time, 1.5)
        self.assertAlmostEqual(record.throughput, 1000 / 3.0 * 2)

    def test_date_format(self):
        class Frozen(datetime):
            @classmethod
            def now(cls, tz=None):
                return cls(2023, 2, 3, 14, 5, 9)

        with mock.patch.object(base_module, "datetime", Frozen):
            record = self.double.benchmark(1, input_dimensions=(1,), repetitions=1,
                                           warmup_calls=0)
        self.assertEqual(record.date, "14:05:09__02-03-2023")

    def test_missing_dimensions_fail_before_any_prediction(self):
        for extra in ({}, {"x": [np.ones((1, 3))]}, {"input_dimensions": []}):
            with self.subTest(extra=list(extra)):
                with self.assertRaises(InputDimensionsNotSpecifiedError):
                    self.double.benchmark(1, repetitions=1, **extra)
        self.assertEqual(self.double.calls, [])
        self.double.input_dims = (3,)
        self.double.benchmark(1, input_dimensions=[], repetitions=1, warmup_calls=0)
        self.assertEqual(self.double.calls[0]["x"][0].shape, (1, 3))

    def test_batch_size_must_be_a_whole_number_of_samples(self):
        for bad in (None, 0, -2, 2.0, "4", True):
            with self.subTest(batch_size=bad):
                with self.assertRaisesRegex(ValueError, "^batch_size must be an integer >= 1"):
                    self.double.benchmark(bad, input_dimensions=(3,), repetitions=1)
        self.assertEqual(self.double.calls, [])
        record = self.double.benchmark(np.int64(3), input_dimensions=(1,), repetitions=1,
                                       warmup_calls=0)
        self.assertEqual(record.batch_size, 3)

    def test_prediction_keywords_and_telemetry(self):
        telemetry = {}
        given = {"x": [np.ones((5, 2))], "extra": 7}
        self.double.benchmark(2, input_dimensions=(9,), repetitions=3, warmup_calls=2,
                              dtype=np.int8, telemetry_dict=telemetry, **given)
        self.assertEqual(self.calls_with("telemetry_dict"), [False, False, True, True, True])
        self.assertTrue(all(call["telemetry_dict"] is telemetry
                            for call in self.double.calls[2:]))
        self.assertTrue(all(call["x"] is given["x"] and call["extra"] == 7
                            for call in self.double.calls))
        self.assertNotIn("telemetry_dict", given)

    def test_iteration_choice(self):
        cases = [({"repetitions": 5, "duration_sec": 0}, 5),
                 ({"repetitions": -1}, 0),
                 ({"repetitions": 3, "duration_sec": -1.0}, 0)]
        for kwargs, timed in cases:
            with self.subTest(**kwargs):
                self.double.calls.clear()
                record = self.double.benchmark(1, input_dimensions=(1,), warmup_calls=0,
                                               **kwargs)
                self.assertEqual(len(self.double.calls), timed)
                if not timed:
                    self.assertTrue(math.isnan(record.batch_inf_time))
                    self.assertTrue(math.isnan(record.throughput))
        self.double.calls.clear()
        self.double.benchmark(1, input_dimensions=(1,), warmup_calls=0, repetitions=1,
                              duration_sec=0.05)
        self.assertGreaterEqual(len(self.double.calls), 100)
        for kwargs in ({"repetitions": 2.5}, {"warmup_calls": 1.5}):
            with self.assertRaises(TypeError):
                self.double.benchmark(1, input_dimensions=(1,), **dict({"repetitions": 1},
                                                                        **kwargs))

    def test_invalid_warmup_output_stops_the_run(self):
        double = NumpyInferencer(self.checkpoint, function=lambda *x: [], input_dims=(1,))
        with self.assertRaises(AssertionError) as caught:
            double.benchmark(1, repetitions=1, warmup_calls=3)
        self.assertEqual(str(caught.exception), "The model output is not valid. The benchmark "
                                                "can not run in an accurate way, Output: []")
        self.assertEqual(len(double.calls), 1)
        double.benchmark(1, repetitions=2, warmup_calls=0)
        self.assertEqual(len(double.calls), 3)

    def test_forward_pass_only_fails_after_one_warning(self):
        with logged() as logs, self.assertRaises(ForwardPassNotImplemented):
            self.double.benchmark(1, input_dimensions=(1,), repetitions=3, warmup_calls=2,
                                  include_io=False)
        self.assertEqual(len(self.double.calls), 2)  # the warm-up uses predict
        self.assertEqual([line for line in logs if line.startswith("WARNING")],
                         ["WARNING:Forward pass only measurement is not available for this "
                          "inferencer yet."])

    def test_overridden_loop_receives_the_keywords_and_its_result_is_unpacked(self):
        received = {}

        def loop(self, *, benchmark_iter, include_io=True, benchmark_mode=None, **predict_args):
            received.update(predict_args, iter=list(benchmark_iter), io=include_io,
                            mode=benchmark_mode)
            return result

        with mock.patch.object(NumpyInferencer, "_benchmark_loop", loop):
            result = (2.0, 0.5)
            record = self.double.benchmark(4, input_dimensions=(1,), repetitions=2,
                                           warmup_calls=0, benchmark_mode="m", include_io=False)
            self.assertEqual((record.batch_inf_time, record.throughput), (2.0, 2000.0))
            self.assertEqual((received["iter"], received["io"], received["mode"]),
                             ([0, 1], False, "m"))
            self.assertEqual(list(received)[0], "x")
            for result, error in ((3.0, TypeError), ((1.0,), ValueError),
                                  ((1.0, 2.0, 3.0), ValueError)):
                with self.subTest(result=result), self.assertRaises(error):
                    self.double.benchmark(1, input_dimensions=(1,), repetitions=1,
                                          warmup_calls=0)
        with self.assertRaisesRegex(TypeError, "benchmark_iter"):
            self.double.benchmark(1, input_dimensions=(1,), repetitions=1, warmup_calls=0,
                                  benchmark_iter=[1])

    def test_loop_directly(self):
        timer = FixedTimer([4.0, 2.0])
        with mock.patch.object(NumpyInferencer, "_get_timer", lambda self: timer):
            mean, variance = self.double._benchmark_loop(benchmark_iter=["a", "b"],
                                                         x=np.ones(1), flag=1)
        self.assertEqual((mean, variance), (3.0, 1.0))
        self.assertEqual(self.double.calls[-1]["flag"], 1)
        with self.assertRaises(TypeError):
            self.double._benchmark_loop(range(2))


class TestTimedIteration(unittest.TestCase):
    def test_short_durations(self):
        for duration in (0, 0.0, -1):
            self.assertEqual(list(_timed_benchmark_iter(duration)), [])
        items = list(_timed_benchmark_iter(0.01))
        self.assertEqual(items, list(range(len(items))))
        self.assertGreaterEqual(len(items), 100)
        self.assertEqual(len(items) % 100, 0)
        self.assertEqual(len(list(_timed_benchmark_iter(0.001, resolution=7))) % 7, 0)
        self.assertEqual(list(_timed_benchmark_iter(0.01, resolution=0)), [])

    def test_lazy_start_and_errors_at_first_use(self):
        sequence = _timed_benchmark_iter(0.05)
        time.sleep(0.1)  # time before the first request does not count
        self.assertEqual(next(sequence), 0)
        bad_duration = _timed_benchmark_iter("soon")
        with self.assertRaises(TypeError):
            next(bad_duration)
        with self.assertRaises(StopIteration):
            next(bad_duration)
        with self.assertRaises(TypeError):
            next(_timed_benchmark_iter(1.0, resolution=2.5))
        with self.assertRaises(TypeError):
            list(_timed_benchmark_iter(1.0, 2.5))
        self.assertEqual(list(_timed_benchmark_iter(0, resolution=2.5)), [])


class TestInputShapeLog(BenchmarkFixture):
    def setUp(self):
        super().setUp()
        self.double._logger.setLevel(logging.DEBUG)

    def log_of(self, predict_args):
        with logged() as logs:
            self.double._log_predict_shapes(predict_args)
        self.assertEqual(logs[0], "DEBUG:Benchmarking the model using inputs:")
        return [line[len("DEBUG:"):] for line in logs[1:]]

    def test_names_and_texts(self):
        array = np.zeros((4, 3), np.float32)
        self.assertEqual(self.log_of({"x": [array]}), ["    x[0] -> (4, 3), dtype=float32"])
        self.assertEqual(self.log_of({"x": array}), ["    x -> (4, 3), dtype=float32"])
        self.assertEqual(self.log_of({"a": [1, [None, array[0]]], "b": [{"k": "t"}]}),
                         ["    a[0] -> int", "    a[1][0] -> NoneType",
                          "    a[1][1] -> (3,), dtype=float32", "    b[0][k] -> str"])
        self.assertEqual(self.log_of({}), [])
        self.assertEqual(self.log_of({"x": [], "y": {}}), [])
        self.assertEqual(self.log_of({"t": (array,)}), ["    t -> tuple"])

        class ShapeOnly:
            shape = (1,)

        self.assertEqual(self.log_of({"s": ShapeOnly()}), ["    s -> ShapeOnly"])
        self.assertEqual(self.log_of({"": [array, {"k": 1}]}),
                         ["    0 -> (4, 3), dtype=float32", "    1[k] -> int"])

    def test_benchmark_logs_before_predicting(self):
        with logged() as logs:
            self.double.benchmark(2, input_dimensions=(3,), repetitions=1, warmup_calls=0)
        self.assertIn("DEBUG:    x[0] -> (2, 3), dtype=float32", logs)


class TestDummyInputs(BenchmarkFixture):
    def shapes(self, arrays):
        return [(a.shape, a.dtype) for a in arrays]

    def test_samples(self):
        build = self.double._build_dummy_inputs
        f32, i64, f16 = np.dtype(np.float32), np.dtype(np.int64), np.dtype(np.float16)
        self.assertEqual(self.shapes(build((3, 4))), [((1, 3, 4), f32)])
        self.assertEqual(self.shapes(build([(3, 4)])), [((1, 3, 4), f32)])
        self.assertEqual(build([]), [])
        self.assertEqual(self.shapes(build([()])), [((1,), f32)])
        self.assertEqual(self.shapes(build([(3,), (10,)], [np.float32, np.int64])),
                         [((1, 3), f32), ((1, 10), i64)])
        self.assertEqual([a.dtype for a in build([(1,)] * 3, [np.float32, np.int64])],
                         [f32, i64, f32])
        self.assertEqual([a.dtype for a in build([(1,)] * 2, np.int64)], [i64, i64])
        self.assertEqual(build([(2,)], [np.float32, np.int64, np.int8])[0].dtype, f32)
        self.assertFalse(build([(50,)], np.int64)[0].any())
        self.assertEqual(build([(1,)], []), [])
        self.double._inference_dtype = np.float16
        self.assertEqual(build([(1,)])[0].dtype, f32)
        self.double._inference_dtype = [np.float16]
        self.assertEqual(build([(1,)])[0].dtype, f16)
        for bad in (None, [3, 224], [(-1, 3)], [("s",)]):
            with self.subTest(dims=bad), self.assertRaises((TypeError, ValueError)):
                build(bad)

    def test_batches(self):
        sample = self.double._build_dummy_inputs([(3,), (2,)], [np.float32, np.int64])
        batch = self.double._build_dummy_batch(sample, 4, [np.float32, np.int64])
        self.assertEqual(self.shapes(batch), [((4, 3), np.float32), ((4, 2), np.int64)])
        self.assertTrue((batch[0] == sample[0]).all())
        self.assertEqual(self.double._build_dummy_batch(sample, 0)[0].shape, (0, 3))
        one = self.double._build_dummy_batch(sample, 1, np.float32)
        self.assertIsNot(one[0], sample[0])
        self.assertEqual(one[1].dtype, np.float32)
        three = self.double._build_dummy_inputs([(1,)] * 3)
        self.assertEqual(len(self.double._build_dummy_batch(three, 2, [np.float32, np.int8])), 2)
        self.double._inference_dtype = None
        self.assertEqual(self.double._build_dummy_batch(sample, 2, [])[1].dtype, np.float32)
        self.double._inference_dtype = [np.int8]
        self.assertEqual(self.double._build_dummy_batch(sample, 2)[1].dtype, np.int8)
        self.assertEqual(self.double._build_dummy_batch([], 2), [])
        for bad in (None, -1):
            with self.subTest(batch_size=bad), self.assertRaises((TypeError, ValueError)):
                self.double._build_dummy_batch(sample, bad)


if __name__ == "__main__":
    unittest.main()
