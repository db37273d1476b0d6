"""The TensorFlow Lite back-end on models from TensorFlow's converter: loading
through the public entry, prediction against the interpreter called directly,
the input description, the errors of bad models and bad inputs, and the
choice of interpreter library."""
from product_tests.support.requires import requires

requires("tensorflow")

import importlib
import shutil
import sys
import unittest
from unittest import mock

import numpy as np
from ai_edge_litert.interpreter import Interpreter

import orvane
from orvane.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.common.exceptions import (FailedToLoadCheckpointError, OrvaneError,
                                      PluginDependencyError)
from orvane.frameworks import tflite_inferencer as backend
from orvane.frameworks.tflite_inferencer import TFLiteInferencer

from tests.test_utils.model_writers import tflite as models
from tests.test_utils.child_python import QUIET_TENSORFLOW, run_python
from tests.test_utils.temporary_files import module_folder
from product_tests.support.concurrency import (THREADS, benchmark_while_predicting,
                                               distinct_inputs, predict_together)

MODULE = "orvane.frameworks.tflite_inferencer"
LIBRARIES = ("tflite_runtime", "ai_edge_litert", "tensorflow")
MODELS = {}


def setUpModule():
    folder = module_folder(prefix="orvane_tflite_")
    MODELS.update(models.write_models(folder))
    MODELS["folder"] = folder


def tearDownModule():
    shutil.rmtree(MODELS["folder"])


def reference(path, x):
    """The outputs of the interpreter called directly, in output-detail order."""
    interpreter = Interpreter(path)
    interpreter.allocate_tensors()
    interpreter.set_tensor(interpreter.get_input_details()[0]["index"], x)
    interpreter.invoke()
    return [interpreter.get_tensor(d["index"]) for d in interpreter.get_output_details()]


def sample(shape=models.ONE_INPUT_SHAPE, dtype=np.float32):
    return np.random.default_rng(1).uniform(-1, 1, shape).astype(dtype)


class RecordingInterpreter:
    """Passes every call to a real interpreter and records what the back-end
    hands over."""

    def __init__(self, real):
        self.real = real
        self.written = []
        self.invocations = 0

    def set_tensor(self, index, value):
        self.written.append((index, value))
        self.real.set_tensor(index, value)

    def invoke(self):
        self.invocations += 1
        self.real.invoke()

    def get_tensor(self, index):
        return self.real.get_tensor(index)


def one_input_model(**kwargs):
    return TFLiteInferencer(MODELS[models.ONE_INPUT], inference_hardware="cpu", **kwargs)


class TestPrediction(unittest.TestCase):
    def test_loads_through_the_public_entry_and_predicts_like_the_interpreter(self):
        x = sample()
        loaded = orvane.load(MODELS[models.ONE_INPUT], framework_type="tflite",
                             inference_hardware="cpu")
        self.assertEqual(repr(loaded), f"<TFLiteInferencer from {MODELS[models.ONE_INPUT]}>")
        expected = reference(MODELS[models.ONE_INPUT], x)
        self.assertEqual(len(expected), 2)
        inferencer = one_input_model()
        forms = {"loaded model": lambda: loaded.predict(x), "bare array": lambda: inferencer(x),
                 "list": lambda: inferencer.predict([x]), "tuple": lambda: inferencer.predict((x,)),
                 "keyword": lambda: inferencer.predict(**{models.ONE_INPUT_NAME: x, "other": 1})}
        for form, predict in forms.items():
            with self.subTest(form):
                outputs = predict()
                self.assertIsInstance(outputs, list)
                self.assertEqual(len(outputs), 2)
                for got, want in zip(outputs, expected):
                    np.testing.assert_array_equal(got, want)

    def test_benchmarks_through_the_public_entry(self):
        loaded = orvane.load(MODELS[models.ONE_INPUT], framework_type="tflite")
        result = loaded.benchmark(batch_size=1, repetitions=5)
        self.assertIsInstance(result, ModelBenchmarks)
        self.assertEqual(result.framework_type, "tflite")
        self.assertEqual(result.framework_version, "unknown")

    def test_caller_array_reaches_the_interpreter_unchanged_and_runs_once(self):
        inferencer = one_input_model()
        recorder = RecordingInterpreter(inferencer.tflite_interpreter)
        inferencer.tflite_interpreter = recorder
        x = sample()
        inferencer.predict(x)
        inferencer.predict(**{models.ONE_INPUT_NAME: x})
        self.assertEqual([index for index, _ in recorder.written], inferencer._input_ids * 2)
        for _, value in recorder.written:
            self.assertIs(value, x)
        self.assertEqual(recorder.invocations, 2)

    def test_integer_input_models(self):
        for name, dtype in ((models.INT8_INPUT, np.int8), (models.UINT8_INPUT, np.uint8)):
            with self.subTest(dtype=dtype.__name__):
                inferencer = TFLiteInferencer(MODELS[name])
                self.assertEqual(inferencer.inference_dtype, [dtype])
                x = np.arange(4, dtype=dtype).reshape(1, 4)
                expected = reference(MODELS[name], x)
                np.testing.assert_array_equal(inferencer.predict(x)[0], expected[0])
                with self.assertRaises(ValueError):
                    inferencer.predict(x.astype(np.float32))

    def test_describes_its_input_with_plain_integers(self):
        inferencer = one_input_model()
        self.assertEqual(inferencer.fetch_model_batch_size(), 1)
        self.assertEqual(inferencer.fetch_model_input_dimensions(), [(3,)])
        self.assertEqual(inferencer.fetch_model_input_dtype(), [np.float32])
        self.assertIs(type(inferencer.fetch_model_batch_size()), int)
        self.assertIs(type(inferencer.fetch_model_input_dimensions()[0][0]), int)
        # What the base filled from them.
        self.assertEqual((inferencer.static_batch_size, inferencer.input_dims),
                         (1, [(3,)]))
        self.assertEqual(inferencer.framework_type, "tflite")
        self.assertEqual(inferencer.framework_version, "unknown")
        outputs = inferencer.predict(inferencer.example_inputs)
        self.assertEqual([o.shape for o in outputs], [(1, 4), (1, 4)])


class TestSharedBetweenThreads(unittest.TestCase):
    """One interpreter serves one call at a time: threads sharing the back-end
    take turns instead of mixing each other's tensors."""

    def setUp(self):
        self.inferencer = TFLiteInferencer(MODELS[models.TINY_CONV], inference_hardware="cpu")

    def test_every_thread_gets_its_own_answer(self):
        inputs = distinct_inputs(self.inferencer.tflite_interpreter.get_input_details()[0]["shape"])
        calls, wrong, errors = predict_together(lambda x: self.inferencer.predict(x)[0], inputs,
                                                seconds=3.0)
        self.assertEqual(errors, [])
        self.assertEqual(wrong, 0, f"{wrong} of {calls} calls got another thread's answer")
        self.assertGreater(calls, THREADS)

    def test_benchmark_while_others_predict(self):
        x = self.inferencer.example_inputs
        failures = benchmark_while_predicting(self.inferencer, x, batch_size=1, repetitions=2000,
                                              warmup_calls=10)
        self.assertEqual(failures, [])


class TestPredictionErrors(unittest.TestCase):
    def setUp(self):
        self.inferencer = one_input_model()
        self.input_index = self.inferencer._input_ids[0]

    def test_x_with_keywords_is_refused_before_anything_is_written(self):
        recorder = RecordingInterpreter(self.inferencer.tflite_interpreter)
        self.inferencer.tflite_interpreter = recorder
        for keywords in ({models.ONE_INPUT_NAME: sample()}, {"unrelated": 1}):
            with self.subTest(keywords=list(keywords)):
                with self.assertRaises(ValueError) as caught:
                    self.inferencer.predict(sample(), **keywords)
                self.assertEqual(str(caught.exception),
                                 "Please specify explicitly: either use 'x' argument OR pass "
                                 "keyword arguments for multiple inputs.")
        self.assertEqual((recorder.written, recorder.invocations), ([], 0))

    def test_missing_keyword_input(self):
        for keywords in ({}, {models.ONE_INPUT_NAME: None}, {"other_name": sample()}):
            with self.subTest(keywords=keywords):
                with self.assertRaises(ValueError) as caught:
                    self.inferencer.predict(**keywords)
                self.assertEqual(str(caught.exception),
                                 f"Failed to set the TFLite input with id={self.input_index}. "
                                 f"Supported inputs are: {self.inferencer._input_details}")
                cause = caught.exception.__cause__
                self.assertIsInstance(cause, RuntimeError)
                self.assertEqual(str(cause),
                                 "You have used explicit inputs by passing keyword arguments. The "
                                 f"keyword argument (input) '{models.ONE_INPUT_NAME}' is missing.")

    def test_arrays_the_interpreter_rejects(self):
        bad = {"wrong dtype": sample(dtype=np.float64), "wrong shape": sample((2, 3))}
        for case, x in bad.items():
            with self.subTest(case):
                with self.assertRaises(ValueError) as positional:
                    self.inferencer.predict(x)
                self.assertIn("Cannot set tensor", str(positional.exception))
                with self.assertRaises(ValueError) as keyword:
                    self.inferencer.predict(**{models.ONE_INPUT_NAME: x})
                self.assertTrue(str(keyword.exception).startswith(
                    "Failed to set the TFLite input with id="))
                self.assertIsInstance(keyword.exception.__cause__, ValueError)

    def test_more_arrays_than_inputs_fail_before_the_interpreter_runs(self):
        recorder = RecordingInterpreter(self.inferencer.tflite_interpreter)
        self.inferencer.tflite_interpreter = recorder
        with self.assertRaises(IndexError):
            self.inferencer.predict([sample(), sample()])
        self.assertEqual(recorder.invocations, 0)

    def test_calling_conventions(self):
        with self.assertRaises(TypeError):
            self.inferencer.predict(sample(), x=sample())
        with self.assertRaises(TypeError):
            self.inferencer.predict(sample(), sample())
        # x given as a keyword is the positional path.
        self.assertEqual(len(self.inferencer.predict(x=sample())), 2)
        # An empty list writes nothing: the run sees what the last call left.
        expected = self.inferencer.predict(sample())
        for got, want in zip(self.inferencer.predict([]), expected):
            np.testing.assert_array_equal(got, want)


class FakeLibrary:
    """Stands in for the interpreter library: real interpreters whose thread
    count and details can be watched or replaced."""

    def __init__(self, input_details=None, output_details=None):
        self.threads = []
        library = self

        class WatchedWrapper:
            def __init__(self, real):
                self.real = real

            def SetNumThreads(self, count):
                library.threads.append(count)
                self.real.SetNumThreads(count)

            def __getattr__(self, name):
                return getattr(self.real, name)

        class FakeInterpreter(Interpreter):
            def __init__(self, path):
                super().__init__(path)
                self._interpreter = WatchedWrapper(self._interpreter)

            def get_input_details(self):
                return input_details if input_details is not None else super().get_input_details()

            def get_output_details(self):
                if output_details is not None:
                    return output_details
                return super().get_output_details()

        self.Interpreter = FakeInterpreter


class TestLoading(unittest.TestCase):
    def test_thread_count_follows_the_hardware(self):
        cases = [(InferenceHardware.CPU, [orvane.NUM_OF_CPUS]), ("cpu", [orvane.NUM_OF_CPUS]),
                 (InferenceHardware.GPU, []), ("gpu", [])]
        for hardware, threads in cases:
            with self.subTest(hardware=hardware):
                library = FakeLibrary()
                # These machines have no GPU memory to read.
                with mock.patch.object(backend, "tf_lite", library), \
                        mock.patch.object(TFLiteInferencer, "_get_memory", return_value=None):
                    TFLiteInferencer(MODELS[models.ONE_INPUT], inference_hardware=hardware,
                                     input_dims=[(3,)])
                self.assertEqual(library.threads, threads)

    def test_models_the_back_end_refuses(self):
        not_loaded = "The tflite model did not load successfully."
        cases = {"no inputs": (FakeLibrary(input_details=[]), not_loaded),
                 "no outputs": (FakeLibrary(output_details=[]), not_loaded),
                 "two inputs": (None, "The tflite model has multiple inputs, which is not "
                                      "currently supported")}
        for case, (library, message) in cases.items():
            with self.subTest(case):
                with mock.patch.object(backend, "tf_lite", library or backend.tf_lite):
                    path = MODELS[models.TWO_INPUTS if library is None else models.ONE_INPUT]
                    with self.assertRaises(FailedToLoadCheckpointError) as caught:
                        TFLiteInferencer(path, inference_hardware="cpu")
                self.assertEqual(str(caught.exception), message)

    def test_unreadable_files_fail_with_the_library_error_and_through_load_as_orvane_error(self):
        junk = f"{MODELS['folder']}/junk.tflite"
        with open(junk, "wb") as out:
            out.write(b"TFL3" + bytes(200))
        with self.assertRaises(ValueError):
            TFLiteInferencer(f"{MODELS['folder']}/missing.tflite")
        with self.assertRaises(ValueError) as direct:
            TFLiteInferencer(junk)
        with self.assertRaises(OrvaneError) as caught:
            orvane.load(junk, framework_type="tflite")
        self.assertEqual(str(caught.exception.__cause__), str(direct.exception))

    def test_unknown_keyword_is_a_type_error(self):
        with self.assertRaises(TypeError):
            TFLiteInferencer(MODELS[models.ONE_INPUT], inference_dtype=np.float32)
        with self.assertRaises(OrvaneError) as caught:
            orvane.load(MODELS[models.ONE_INPUT], framework_type="tflite", profiling=True)
        self.assertIsInstance(caught.exception.__cause__, TypeError)

    def test_release(self):
        inferencer = one_input_model()
        inferencer._dispose_all_resources()
        inferencer._dispose_all_resources()
        for name in ("tflite_interpreter", "_input_details", "_output_details", "_input_ids",
                     "_output_ids"):
            self.assertFalse(hasattr(inferencer, name), name)
        with self.assertRaises(AttributeError):
            inferencer.predict(sample())


class TestLibraryChoice(unittest.TestCase):
    def test_without_any_interpreter_library_the_import_fails(self):
        hidden = {name: None for name in LIBRARIES}
        saved = sys.modules.pop(MODULE)
        try:
            with mock.patch.dict(sys.modules, hidden):
                with self.assertRaises(PluginDependencyError) as caught:
                    importlib.import_module(MODULE)
                self.assertNotIn(MODULE, sys.modules)
        finally:
            sys.modules[MODULE] = saved
        error = caught.exception
        tensorflow_error = error.__context__
        self.assertIsInstance(tensorflow_error, ImportError)
        self.assertIsNone(error.__cause__)
        self.assertTrue(str(error).startswith("Failed to import plugin library."))
        self.assertTrue(str(error).endswith(str(tensorflow_error)))
        self.assertIn("tensorflow", str(tensorflow_error))
        # The earlier attempts stay on the chain, newest first.
        self.assertIn("ai_edge_litert", str(tensorflow_error.__context__))
        self.assertIn("tflite_runtime", str(tensorflow_error.__context__.__context__))

    def test_falls_back_to_tensorflow_without_the_stand_alone_runtime(self):
        done = run_python(f"""
            import sys
            sys.modules["tflite_runtime"] = None
            sys.modules["ai_edge_litert"] = None
            import numpy as np
            from orvane.frameworks import tflite_inferencer
            inferencer = tflite_inferencer.TFLiteInferencer({MODELS[models.ONE_INPUT]!r})
            x = np.linspace(-1, 1, 3, dtype=np.float32).reshape(1, 3)
            np.save(sys.argv[1], np.stack(inferencer.predict(x)))
            print(tflite_inferencer.tf_lite.__name__)
            """, argv=[f"{MODELS['folder']}/fallback.npy"],
            env=QUIET_TENSORFLOW, timeout=120)
        self.assertEqual(done.stdout.split(), ["tensorflow._api.v2.lite"])
        x = np.linspace(-1, 1, 3, dtype=np.float32).reshape(1, 3)
        np.testing.assert_allclose(np.load(f"{MODELS['folder']}/fallback.npy"),
                                   np.stack(reference(MODELS[models.ONE_INPUT], x)), rtol=1e-6)


if __name__ == "__main__":
    unittest.main()
