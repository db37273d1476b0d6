"""The OpenVINO back-end: loading the three checkpoint forms, metadata, prediction,
benchmark, release, and the errors of a failed load."""
from product_tests.support.requires import requires

requires("onnx", "openvino")

import importlib
import json
import logging
import os
import shutil
import sys
import unittest
from unittest import mock

import numpy as np

from orvane.common.enums.framework_type import FrameworkType
from orvane.common.enums.inference_hardware import InferenceHardware
import orvane
from orvane.common.exceptions import (FailedToLoadCheckpointError, InvalidInferenceHardware,
                                      ModelFrameworkRuntimeError, OrvaneError,
                                      PluginDependencyError)
from orvane.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from orvane.frameworks.base_inferencer import BaseInferencer
from orvane.frameworks.engines.engine_utils.openvino_checkpoint import (
    OpenVinoCheckpointTypeResolutionError)
from orvane.frameworks.openvino_inferencer import OpenVinoInferencer

from tests.test_utils.child_python import ROOT, run_python
from tests.test_utils.model_writers import openvino as models
from tests.test_utils.temporary_files import temporary_folder, use_private_temporary_location

MODULE = "orvane.frameworks.openvino_inferencer"


class GeneratedModels:
    """One set of generated checkpoints in `folder`, shared by a test class."""

    def __init__(self, folder: str):
        self.folder = folder
        self.onnx = models.write_single_input_onnx(self.folder)
        self.xml = models.write_ir(self.onnx, self.folder)
        self.zip = models.write_zip(self.xml, os.path.join(self.folder, "model.zip"))
        self.pkl = models.write_pickle(self.xml, os.path.join(self.folder, "model.pkl"),
                                       mapping="<mapping/>")
        self.two_input_onnx = models.write_two_input_onnx(self.folder)
        self.two_input_xml = models.write_ir(self.two_input_onnx, self.folder, "two_inputs")


class OpenVinoTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.models = GeneratedModels(temporary_folder(cls))

    def setUp(self):
        # A private temporary location, so that unpacking folders left behind show.
        self.temp_root = use_private_temporary_location(self)

    def assertNoUnpackingFolders(self):
        self.assertEqual(os.listdir(self.temp_root), [])

    def path(self, name):
        return os.path.join(self.models.folder, name)


class TestLoadingAndPrediction(OpenVinoTestCase):
    def test_three_forms_predict_like_the_source_model(self):
        x = np.random.default_rng(0).standard_normal(models.SINGLE_INPUT_SHAPE).astype(np.float32)
        expected = models.onnx_reference(self.models.onnx, x)
        for checkpoint in (self.models.xml, self.models.zip, self.models.pkl):
            with self.subTest(checkpoint=os.path.basename(checkpoint)):
                inferencer = OpenVinoInferencer(checkpoint)
                self.assertIsInstance(inferencer, BaseInferencer)
                self.assertNoUnpackingFolders()
                outputs = inferencer.predict(x)
                self.assertIsInstance(outputs, list)
                self.assertEqual(len(outputs), 1)
                np.testing.assert_allclose(outputs[0], expected, rtol=1e-5, atol=1e-6)
                np.testing.assert_allclose(inferencer.predict([x])[0], expected, rtol=1e-5,
                                           atol=1e-6)
                np.testing.assert_allclose(inferencer(x)[0], expected, rtol=1e-5, atol=1e-6)
                named = inferencer.predict(input=x)
                self.assertEqual(list(named), ["output"])
                np.testing.assert_allclose(named["output"], expected, rtol=1e-5, atol=1e-6)
        self.assertTrue(os.path.exists(self.models.zip) and os.path.exists(self.models.pkl))

    def test_metadata_of_a_single_input_model(self):
        inferencer = OpenVinoInferencer(self.models.xml)
        self.assertEqual(inferencer.input_names, ["input"])
        self.assertEqual(inferencer.expected_input_shapes, [(1, 3, 4)])
        self.assertEqual(inferencer.input_dims, [(3, 4)])
        self.assertEqual(inferencer.fetch_model_input_dimensions(), [(3, 4)])
        self.assertEqual(inferencer.static_batch_size, 1)
        self.assertEqual(inferencer.fetch_model_input_dtype(), [np.float32])
        self.assertEqual(inferencer.inference_hardware, InferenceHardware.CPU)
        self.assertEqual(inferencer.framework_type, FrameworkType.OPENVINO)
        import openvino
        self.assertEqual(inferencer.framework_version, openvino.get_version())

    def test_two_inputs_follow_the_model_order(self):
        inferencer = OpenVinoInferencer(self.models.two_input_xml)
        self.assertEqual(inferencer.input_names, ["first", "second"])
        self.assertEqual(inferencer.input_dims, [(3, 4), (5,)])
        self.assertEqual(inferencer.fetch_model_input_dtype(), [np.float32, np.float32])
        rng = np.random.default_rng(1)
        first, second = (rng.standard_normal(s).astype(np.float32)
                         for s in models.TWO_INPUT_SHAPES)
        expected = models.onnx_reference(self.models.two_input_onnx, first, second)
        np.testing.assert_allclose(inferencer.predict([first, second])[0], expected, rtol=1e-5,
                                   atol=1e-6)
        named = inferencer.predict(second=second, first=first)
        np.testing.assert_allclose(named["output"], expected, rtol=1e-5, atol=1e-6)

    def test_prediction_argument_errors(self):
        inferencer = OpenVinoInferencer(self.models.xml)
        x = np.zeros(models.SINGLE_INPUT_SHAPE, np.float32)
        with mock.patch.object(inferencer, "model", wraps=inferencer.model) as model:
            with self.assertRaises(ValueError) as caught:
                inferencer.predict(x, input=x)
            self.assertEqual(str(caught.exception),
                             "Please specify explicitly: either use 'x' argument OR pass keyword "
                             "arguments for multiple inputs.")
            with self.assertRaises(AssertionError) as caught:
                inferencer.predict(np.zeros((16, 3, 4), np.float32))
            self.assertEqual(str(caught.exception),
                             "OpenVino's model expects input shape at index 0: (1, 3, 4), "
                             "received: (16, 3, 4).")
            with self.assertRaises(IndexError):
                inferencer.predict([x, x])
            model.assert_not_called()

    def test_calls_share_a_pool_of_requests_and_refuse_extra_positionals(self):
        inferencer = OpenVinoInferencer(self.models.xml)
        x = np.zeros(models.SINGLE_INPUT_SHAPE, np.float32)
        inferencer.predict(x)
        (request,) = inferencer._idle_infer_requests
        # A failed inference gives its request back to the pool; an unknown name beside
        # every input is the runtime's to refuse.
        with self.assertRaises(RuntimeError):
            inferencer.predict(input=x, other=x)
        inferencer.predict([x])
        self.assertEqual(inferencer._idle_infer_requests, [request])
        with self.assertRaisesRegex(TypeError, r"^predict\(\) takes from 1 to 2 positional "
                                               r"arguments but 3 were given$"):
            inferencer.predict(x, x)

    def test_checkpoint_forms_with_unusual_paths(self):
        # Only the trailing ".xml" names the weights: a folder called "a.xml.d" stays as is.
        folder = self.path("a.xml.d")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(self.models.xml, os.path.join(folder, "net.xml"))
        shutil.copy(self.path("model.bin"), os.path.join(folder, "net.bin"))
        plain = models.write_pickle(self.models.xml, self.path("plain.old.pkl"), encrypt=False)
        for checkpoint in (os.path.join(folder, "net.xml"), plain):
            with self.subTest(checkpoint=checkpoint):
                self.assertEqual(OpenVinoInferencer(checkpoint).input_dims, [(3, 4)])
                self.assertNoUnpackingFolders()


class TestMissingInputs(OpenVinoTestCase):
    # A request of the pool keeps views of the arrays its last call passed; a call that
    # left an input out used to run on them after they were freed (a crash, or numbers
    # from whatever lay there), so the calls run in a child.
    CHILD = """
        import json, sys
        import numpy as np
        import orvane
        sys.path.insert(0, sys.argv[1])
        from tests.test_utils.model_writers import openvino as models
        one_input, two_inputs = sys.argv[2:4]
        rng = np.random.default_rng(0)
        x = rng.standard_normal((1, 3, 4)).astype(np.float32)
        first = rng.standard_normal((1, 3, 4)).astype(np.float32)
        second = rng.standard_normal((1, 5)).astype(np.float32)
        calls = {
            "one": [("list", lambda m: m.predict([])), ("nothing", lambda m: m.predict()),
                    ("unknown name", lambda m: m.predict(other=x))],
            "two": [("bare array", lambda m: m.predict(first)),
                    ("one of two", lambda m: m.predict([first])),
                    ("list", lambda m: m.predict([])), ("nothing", lambda m: m.predict()),
                    ("keyword", lambda m: m.predict(first=first)),
                    ("alias", lambda m: m.predict(second_alias=second))],
        }
        full = {"one": (lambda m: m.predict(x)[0], models.onnx_reference(one_input, x)),
                "two": (lambda m: m.predict(first=first, second_alias=second)["output"],
                        models.onnx_reference(two_inputs, first, second))}
        rows = []
        for xml in sys.argv[4:]:
            kind = "two" if "two" in xml else "one"
            model = orvane.load(xml, framework_type="openvino", inference_hardware="cpu")
            dims = model.input_dims
            batch = 1 if model.static_batch_size == 1 else 200_000
            model.predict([np.ones((batch,) + d, np.float32) for d in dims])
            for name, call in calls[kind]:
                try:
                    call(model)
                    rows.append([xml, name, "ran", ""])
                except Exception as error:
                    rows.append([xml, name, type(error).__name__, str(error)])
            predict, expected = full[kind]
            rows.append([xml, "full call", "close",
                         str(np.allclose(predict(model), expected, rtol=1e-5, atol=1e-6))])
        print(json.dumps(rows))
    """

    def test_calls_that_leave_an_input_out_are_refused(self):
        folder = self.path("missing_inputs")
        os.makedirs(folder, exist_ok=True)
        fixed, open_batch = os.path.join(folder, "fixed"), os.path.join(folder, "open")
        checkpoints = []
        for subfolder, batch in ((fixed, 1), (open_batch, "N")):
            os.makedirs(subfolder, exist_ok=True)
            checkpoints += [
                models.write_ir(models.write_single_input_onnx(subfolder, batch), subfolder),
                models.write_ir(models.write_two_input_onnx(subfolder, batch), subfolder,
                                "two_inputs", aliases={"second": "second_alias"})]
        done = run_python(self.CHILD, argv=[ROOT, self.models.onnx, self.models.two_input_onnx,
                                            *checkpoints], check=False, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        one = "The model takes 1 input (input); not given: input"
        expected = {"list": one, "nothing": one, "unknown name": one,
                    "bare array": "The model takes 2 inputs (first, second); not given: second",
                    "alias": "The model takes 2 inputs (first, second); not given: first"}
        for xml, name, outcome, text in json.loads(done.stdout.strip().splitlines()[-1]):
            with self.subTest(model=os.path.relpath(xml, folder), call=name):
                if name == "full call":
                    self.assertEqual((outcome, text), ("close", "True"))
                    continue
                if "two" in xml and name in ("list", "nothing"):
                    message = "The model takes 2 inputs (first, second); not given: first, second"
                else:
                    message = expected.get(
                        name, "The model takes 2 inputs (first, second); not given: second")
                self.assertEqual((outcome, text), ("ValueError", message))


class TestPublicEntry(OpenVinoTestCase):
    def test_three_forms_load_predict_and_benchmark(self):
        x = np.random.default_rng(2).standard_normal(models.SINGLE_INPUT_SHAPE).astype(np.float32)
        expected = models.onnx_reference(self.models.onnx, x)
        for checkpoint in (self.models.xml, self.models.zip, self.models.pkl):
            with self.subTest(checkpoint=os.path.basename(checkpoint)):
                model = orvane.load(checkpoint, framework_type="openvino")
                self.assertEqual(str(model), "<OpenVinoInferencer from " + checkpoint + ">")
                self.assertNoUnpackingFolders()
                np.testing.assert_allclose(model.predict(x)[0], expected, rtol=1e-5, atol=1e-6)
                result = model.benchmark(1, repetitions=5, warmup_calls=2)
                self.assertIsInstance(result, ModelBenchmarks)
                self.assertEqual(result.batch_size, 1)

    def test_refused_loads(self):
        hostile = os.path.join(self.models.folder, "entry_hostile.pkl")
        marker = os.path.join(self.models.folder, "payload-ran")
        with open(hostile, "wb") as stream:
            stream.write(b"cos\nsystem\n(S'touch " + marker.encode() + b"'\ntR.")
        with self.assertRaises(OrvaneError) as caught:
            orvane.load(hostile, framework_type="openvino")
        self.assertIsInstance(caught.exception.__cause__, FailedToLoadCheckpointError)
        self.assertFalse(os.path.exists(marker))
        self.assertNoUnpackingFolders()
        with self.assertRaises(InvalidInferenceHardware):
            orvane.load(self.models.xml, framework_type="openvino", inference_hardware="gpu")


class TestBenchmark(OpenVinoTestCase):
    def test_benchmark_takes_batch_and_dimensions_from_the_model(self):
        inferencer = OpenVinoInferencer(self.models.pkl)
        result = inferencer.benchmark(repetitions=5, warmup_calls=2, dtype=np.float64)
        self.assertIsInstance(result, ModelBenchmarks)
        self.assertEqual(result.batch_size, 1)

    def test_batch_size_the_model_does_not_take(self):
        inferencer = OpenVinoInferencer(self.models.xml)
        with self.assertRaises(AssertionError) as caught:
            inferencer.benchmark(batch_size=16, repetitions=2, warmup_calls=1)
        self.assertIn("received: (16, 3, 4).", str(caught.exception))


class TestLoadFailures(OpenVinoTestCase):
    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as stream:
            stream.write(data)
        return path

    def test_failed_loads_raise_the_package_errors_and_leave_nothing(self):
        corrupt_pkl = models.write_pickle("", self.path("corrupt.pkl"),
                                          objects=[b"<net><broken", b"weights"])
        missing_bin = self.path("lonely.xml")
        shutil.copy(self.models.xml, missing_bin)
        import zipfile
        no_xml_zip = self.path("no_xml.zip")
        with zipfile.ZipFile(no_xml_zip, "w") as archive:
            archive.writestr("MODEL.XML", "x")
        cases = [
            (self.path("model"), FailedToLoadCheckpointError, OpenVinoCheckpointTypeResolutionError),
            (self.models.onnx, FailedToLoadCheckpointError, KeyError),
            (self.path("model.XML"), FailedToLoadCheckpointError, KeyError),
            (no_xml_zip, FailedToLoadCheckpointError, Exception),
            (self.write("hostile.pkl", b"cos\nsystem\n(S'true'\ntR."), FailedToLoadCheckpointError,
             Exception),
            (missing_bin, ModelFrameworkRuntimeError, RuntimeError),
            (self.write("corrupt.xml", b"<net><broken"), ModelFrameworkRuntimeError, RuntimeError),
            (corrupt_pkl, ModelFrameworkRuntimeError, RuntimeError),
        ]
        for checkpoint, error, cause in cases:
            with self.subTest(checkpoint=os.path.basename(checkpoint)):
                with self.assertRaises(error) as caught:
                    OpenVinoInferencer(checkpoint)
                self.assertIsInstance(caught.exception.__cause__, cause)
                if error is FailedToLoadCheckpointError:
                    self.assertEqual(str(caught.exception), "")
                else:
                    self.assertTrue(str(caught.exception).startswith("Framework runtime error: "))
                self.assertNoUnpackingFolders()

    def test_other_hardware_and_unknown_keywords_are_refused(self):
        with self.assertRaises(InvalidInferenceHardware) as caught:
            OpenVinoInferencer(self.models.xml, inference_hardware=InferenceHardware.GPU)
        self.assertEqual(str(caught.exception), str(InferenceHardware.GPU))
        self.assertEqual(OpenVinoInferencer(self.models.xml, inference_hardware="cpu")
                         .inference_hardware, InferenceHardware.CPU)
        with self.assertRaises(TypeError):
            OpenVinoInferencer(self.models.xml, inference_dtype=np.float32)

    def test_load_check_messages(self):
        def load_without(attribute):
            def load(inferencer, xml_path):
                model = real_load(inferencer, xml_path)
                setattr(inferencer, attribute, [])
                return model if attribute != "model" else None
            return load

        real_load = OpenVinoInferencer.load_engine
        cases = [("model", "Failed to load the OpenVino model."),
                 ("input_names",
                  "The model inputs names could not be inferred from the OpenVino checkpoint."),
                 ("expected_input_shapes",
                  "Failed to infer the Openvino input shapes from the checkpoint.")]
        for attribute, message in cases:
            with self.subTest(attribute=attribute):
                with mock.patch.object(OpenVinoInferencer, "load_engine", load_without(attribute)):
                    with self.assertRaises(FailedToLoadCheckpointError) as caught:
                        OpenVinoInferencer(self.models.pkl)
                self.assertEqual(str(caught.exception), message)
                self.assertNoUnpackingFolders()


class TestLifecycle(OpenVinoTestCase):
    def test_release_and_debug_line(self):
        log_file = os.path.join(os.path.expanduser("~"), "ardel_logs", MODULE + ".log")
        line = ("Loaded the model " + self.models.xml + " successfully. Input shape: [(1, 3, 4)]")

        def logged_lines():
            if not os.path.exists(log_file):
                return 0
            with open(log_file, encoding="utf8") as stream:
                return stream.read().count(line)

        before = logged_lines()
        inferencer = OpenVinoInferencer(self.models.xml, logging_verbosity=logging.DEBUG)
        self.assertEqual(logged_lines(), before + 1)
        inferencer._dispose_all_resources()
        self.assertFalse(hasattr(inferencer, "model"))
        inferencer._dispose_all_resources()
        with self.assertRaises(AttributeError):
            inferencer.predict(np.zeros(models.SINGLE_INPUT_SHAPE, np.float32))

    def test_import_guard(self):
        saved = {name: module for name, module in sys.modules.items()
                 if name == MODULE or name == "openvino" or name.startswith("openvino.")}
        try:
            for name in saved:
                del sys.modules[name]
            sys.modules["openvino"] = None
            with self.assertRaises(PluginDependencyError) as caught:
                importlib.import_module(MODULE)
            self.assertTrue(str(caught.exception).startswith(
                "Failed to import plugin library. Is the needed subpackage installed? Error: "))
            # Raised while the import error is handled, as every back-end's guard does.
            self.assertIsInstance(caught.exception.__context__, ImportError)
            self.assertIsNone(caught.exception.__cause__)
            self.assertNotIn(MODULE, sys.modules)
        finally:
            sys.modules.pop("openvino", None)
            sys.modules.update(saved)


if __name__ == "__main__":
    unittest.main()
