"""The TensorFlow 2 back-end: SavedModel folders and archives, the serving signature's
description, prediction with list or dict outputs, GPU memory growth, the errors of a
failed load, and the import guard."""
from product_tests.support.requires import requires

requires("tensorflow")

import gc
import importlib
import json
import logging
import os
import shutil
import sys
import unittest
import zipfile
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace
from unittest import mock

import numpy as np

import orvane
from orvane.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from orvane.common.enums.framework_type import FrameworkType
from orvane.common.exceptions import (BadSavedModelZipError, CorruptedSavedModelZipError,
                                      FailedToLoadCheckpointError, ModelFrameworkRuntimeError,
                                      ModelValueError, OrvaneError, PluginDependencyError)
from orvane.frameworks.base_inferencer import BaseInferencer
from orvane.frameworks.tensorflow_inferencer import TF2Inferencer, allow_tf_memory_growth

from tests.test_utils.model_writers import tensorflow as models
from tests.test_utils.child_python import QUIET_TENSORFLOW, run_python
from tests.test_utils.temporary_files import module_folder, use_private_temporary_location

import tensorflow as tf  # noqa: E402  (after the package: its import is the slow part)

MODULE = "orvane.frameworks.tensorflow_inferencer"
PREFIX = "tf2_saved_model_checkpoints_"
NO_SERVING_SIGNATURE = (
    'Failed to get the input signature of the saved model - please specify a "serving_default" '
    "key during export. "
    "https://www.tensorflow.org/guide/saved_model#specifying_signatures_during_export")


def setUpModule():
    global MODELS, FOLDER
    FOLDER = module_folder()
    MODELS = SimpleNamespace(
        list=models.write_saved_model(FOLDER, "list"),
        dict=models.write_saved_model(FOLDER, "dict"),
        open=models.write_saved_model(FOLDER, "open"),
        mixed=models.write_saved_model(FOLDER, "mixed"),
        signature_only=models.write_saved_model(FOLDER, "signature_only"),
        other_key=models.write_saved_model(FOLDER, "open", signatures="other"),
        no_signatures=models.write_saved_model(FOLDER, "open", signatures=None))
    MODELS.zip = models.write_zip(MODELS.list, os.path.join(FOLDER, "list.zip"))
    MODELS.flat_zip = models.write_zip(MODELS.list, os.path.join(FOLDER, "flat.zip"),
                                       top_folder=False)
    MODELS.keras_export, MODELS.keras_model = models.write_keras_export(FOLDER)
    MODELS.tar = models.write_tar_gz(MODELS.list, os.path.join(FOLDER, "list.tar.gz"))
    MODELS.flat_tar = models.write_tar_gz(MODELS.list, os.path.join(FOLDER, "flat.tar.gz"),
                                          top_folder=False)


def tearDownModule():
    shutil.rmtree(FOLDER)
    # Loaded models hold descriptors and native resources in reference cycles: free them
    # here rather than in the middle of a later module's tests.
    gc.collect()


def pair(batch=2, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal((batch, models.PAIR_WIDTH)).astype(np.float32) for _ in "ab"]


class TFTestCase(unittest.TestCase):
    def setUp(self):
        # A private temporary location, so that extraction folders show.
        self.temp_root = use_private_temporary_location(self)

    def extraction_folders(self):
        return sorted(name for name in os.listdir(self.temp_root) if name.startswith(PREFIX))

    def write(self, name, data=b""):
        path = os.path.join(self.temp_root, name)
        with open(path, "wb") as stream:
            stream.write(data)
        return path


class TestLoadingAndPrediction(TFTestCase):
    def test_folder_and_archives_load_predict_and_benchmark(self):
        a, b = pair()
        expected = [t.numpy() for t in tf.saved_model.load(MODELS.list)(a, b)]
        for checkpoint in (MODELS.list, MODELS.zip, MODELS.flat_zip, MODELS.tar, MODELS.flat_tar):
            with self.subTest(checkpoint=os.path.basename(checkpoint)):
                before = self.extraction_folders()
                model = orvane.load(checkpoint, framework_type="tf2")
                outputs = model.predict([a, b])
                self.assertIsInstance(outputs, list)
                self.assertEqual(len(outputs), 3)
                for output, reference in zip(outputs, expected):
                    np.testing.assert_allclose(output, reference, rtol=1e-6)
                legend = model.legend
                self.assertEqual([m.name for m in legend["model_inputs"]], ["a", "b"])
                self.assertEqual(legend["framework"]["type"], FrameworkType.TENSORFLOW2)
                result = model.benchmark(batch_size=2, repetitions=3, warmup_calls=1)
                self.assertIsInstance(result, ModelBenchmarks)
                added = sorted(set(self.extraction_folders()) - set(before))
                if checkpoint == MODELS.list:
                    self.assertEqual(added, [])  # a folder loads where it lies
                    self.assertEqual(str(model), f"<TF2Inferencer from {checkpoint}>")
                else:
                    # The extraction folder stays: the checkpoint path points into it.
                    self.assertEqual(len(added), 1)
                    folder = os.path.join(self.temp_root, added[0])
                    self.assertEqual(str(model), f"<TF2Inferencer from {folder}>")

    def test_dict_outputs_keep_their_keys(self):
        a, b = pair(seed=1)
        expected = {k: v.numpy() for k, v in tf.saved_model.load(MODELS.dict)(a, b).items()}
        outputs = TF2Inferencer(MODELS.dict).predict([a, b])
        self.assertIs(type(outputs), dict)
        self.assertEqual(sorted(outputs), ["avg", "max", "min"])
        for key, value in expected.items():
            self.assertIsInstance(outputs[key], np.ndarray)
            np.testing.assert_allclose(outputs[key], value, rtol=1e-6)

    def test_saved_model_whose_root_is_not_callable_predicts_through_its_signature(self):
        # What Keras' own export writes: the root object only carries the signatures.
        rng = np.random.default_rng(3)
        zeta, alpha = (rng.standard_normal((4, width)).astype(np.float32) for width in (3, 5))
        expected = MODELS.keras_model.predict_on_batch([zeta, alpha])
        inferencer = TF2Inferencer(MODELS.keras_export)
        self.assertFalse(callable(inferencer.model))
        by_name = inferencer.predict(zeta=zeta, alpha=alpha)
        self.assertEqual(list(by_name), ["output_0"])
        np.testing.assert_allclose(by_name["output_0"], expected, rtol=1e-5)
        # Positional inputs in the order the description lists them.
        arrays = {"zeta": zeta, "alpha": alpha}
        ordered = [arrays[name] for name in inferencer.fetch_model_input_names()]
        np.testing.assert_allclose(inferencer.predict(ordered)["output_0"], expected, rtol=1e-5)
        np.testing.assert_allclose(
            inferencer.predict(ordered[:1], **{inferencer.fetch_model_input_names()[1]:
                                               ordered[1]})["output_0"], expected, rtol=1e-5)
        self.assertIsInstance(inferencer.benchmark(batch_size=2, repetitions=2, warmup_calls=1),
                              ModelBenchmarks)

    def test_prediction_forms(self):
        inferencer = TF2Inferencer(MODELS.list)
        a, b = pair()
        calls = []

        def model(*args, **kwargs):
            calls.append((args, kwargs))
            return outputs

        inferencer.model = model
        outputs = tf.constant([1.0])
        self.assertEqual(inferencer.predict(a)[0].tolist(), [1.0])  # a bare tensor: [array]
        self.assertEqual(len(calls[-1][0]), 1)  # one array is one input, whatever its batch
        self.assertIs(calls[-1][0][0], a)  # handed over as is, not copied
        inferencer.predict([a, b], telemetry_dict={})
        self.assertEqual(len(calls[-1][0]), 2)
        self.assertEqual(list(calls[-1][1]), ["telemetry_dict"])
        inferencer.predict(b=b, a=a)
        self.assertEqual(calls[-1][0], ())
        inferencer.predict([], a=a)
        self.assertEqual((calls[-1][0], list(calls[-1][1])), ((), ["a"]))
        inferencer.predict()
        self.assertEqual(calls[-1], ((), {}))
        outputs = (tf.constant(1), {"k": [tf.constant(2), (tf.constant(3),)]}, [])
        self.assertEqual(inferencer.predict(a), [np.int32(1), {"k": [2, [3]]}, []])
        self.assertIs(type(inferencer.predict(a)[1]["k"][1]), list)

    def test_map_tensors_overrides_reach_every_level(self):
        class Counting(TF2Inferencer):
            seen = []

            def _map_tensors(self, f, tensors):
                Counting.seen.append(type(tensors).__name__)
                return super()._map_tensors(f, tensors)

        inferencer = Counting(MODELS.dict)
        inferencer.predict(pair())
        self.assertEqual(sorted(Counting.seen), ["EagerTensor"] * 3 + ["dict"])
        # An instance attribute replaces it too, at the nested levels as well.
        inferencer._map_tensors = lambda f, tensors: "mapped"
        self.assertEqual(inferencer.predict(pair()), "mapped")
        marked = TF2Inferencer(MODELS.list)
        original = marked._map_tensors
        marked._map_tensors = lambda f, t: original(f, t) if isinstance(t, list) else "leaf"
        self.assertEqual(marked.predict(pair()), ["leaf"] * 3)


class TestDescription(TFTestCase):
    def test_queries_of_the_list_model(self):
        inferencer = TF2Inferencer(MODELS.list, static_batch_size=8)
        self.assertEqual(inferencer.fetch_model_input_names(), ["a", "b"])
        self.assertEqual(inferencer.input_dims, [(10,), (10,)])
        self.assertEqual(inferencer.inference_dtype, [np.float32, np.float32])
        self.assertEqual(inferencer.fetch_model_output_names(),
                         ["output_0", "output_1", "output_2"])
        self.assertEqual(inferencer.fetch_model_output_dimensions(), [(10,)] * 3)
        self.assertEqual(inferencer.fetch_model_output_dtype(), [np.float32] * 3)
        self.assertEqual(len(inferencer._get_input_shapes_from_graph()), 2)
        self.assertIsInstance(inferencer._get_output_shapes_from_graph()[0], tf.TensorShape)
        # A static batch size the caller gives stays out of the model's description.
        self.assertEqual(inferencer.static_batch_size, 8)
        self.assertEqual([m.shape for m in inferencer.inputs_metadata], [("batch_size", 10)] * 2)
        self.assertIs(inferencer.inputs_metadata[0].datatype, np.float32)
        self.assertEqual(inferencer.example_inputs[0].shape, (1, 10))

    def test_inputs_and_outputs_follow_the_call_order(self):
        # The SavedModel's signature map comes back in a different order from load to
        # load; the description follows the order in which predict passes inputs on and
        # returns outputs, so the example batch fits the model.
        inferencer = TF2Inferencer(MODELS.mixed)
        self.assertEqual(inferencer.fetch_model_input_names(), ["zeta", "alpha", "mid"])
        self.assertEqual(inferencer.input_dims, [(3,), (5,), (7,)])
        self.assertEqual(inferencer.fetch_model_output_names(),
                         ["output_0", "output_1", "output_2"])
        outputs = inferencer.predict(inferencer.example_inputs)
        self.assertEqual([o.shape[1:] for o in outputs],
                         [m.shape[1:] for m in inferencer.outputs_metadata])
        self.assertIsInstance(inferencer.benchmark(batch_size=2, repetitions=2, warmup_calls=1),
                              ModelBenchmarks)

    def test_signature_only_models_list_one_order_in_every_process(self):
        # A signature's map of inputs and outputs comes back in another order from one
        # process to the next (its order follows the interpreter's hash seed): a model
        # fed through its signature lists them sorted by name, positional inputs follow
        # that list and the result dict keeps it.
        code = """
            import json, sys
            import numpy as np
            import orvane
            model = orvane.load(sys.argv[1], framework_type="tf2", inference_hardware="cpu")
            inferencer = model._LoadedModel__inferencer
            rng = np.random.default_rng(0)
            arrays = {"zeta": rng.standard_normal((2, 3)).astype(np.float32),
                      "alpha": rng.standard_normal((2, 5)).astype(np.float32)}
            names = inferencer.fetch_model_input_names()
            try:
                by_position = model.predict([arrays[name] for name in names])
                by_name = model.predict(**arrays)
                same = (list(by_position) == list(by_name) and
                        all(np.array_equal(by_position[k], by_name[k]) for k in by_name))
                result_keys = list(by_name)
            except Exception as error:
                same, result_keys = repr(error), None
            print(json.dumps({
                "inputs": names, "dims": [list(d) for d in model.input_dims],
                "metadata": [m.name for m in inferencer.inputs_metadata],
                "positional equals keywords": same,
                "outputs": inferencer.fetch_model_output_names(), "result keys": result_keys}))
        """

        def child(seed):
            done = run_python(code, argv=[MODELS.signature_only], timeout=300,
                              env={**QUIET_TENSORFLOW, "PYTHONHASHSEED": str(seed)})
            return json.loads(done.stdout.strip().splitlines()[-1])

        with ThreadPoolExecutor(4) as pool:
            answers = list(pool.map(child, range(4)))
        for seed, answer in enumerate(answers):
            with self.subTest(seed=seed):
                self.assertEqual(answer, {"inputs": ["alpha", "zeta"], "dims": [[5], [3]],
                                          "metadata": ["alpha", "zeta"],
                                          "positional equals keywords": True,
                                          "outputs": ["alpha", "zulu"],
                                          "result keys": ["alpha", "zulu"]})

    def test_open_dimensions(self):
        inferencer = TF2Inferencer(MODELS.open)
        self.assertEqual(inferencer.inputs_metadata[0].shape, ("batch_size", "dynamic", 10))
        self.assertEqual(inferencer.outputs_metadata[0].shape, ("batch_size", "dynamic", 10))
        self.assertEqual(inferencer.input_dims, [(None, 10)])
        self.assertIsNone(inferencer.static_batch_size)
        self.assertIsNone(inferencer.fetch_model_batch_size())

    def test_metadata_conversion(self):
        inferencer = TF2Inferencer(MODELS.open)
        cases = [([None, 224, 224, 3], None, ("batch_size", 224, 224, 3)),
                 ([1, 10], None, ("batch_size", 10)),  # the spec's own first dimension drops
                 ([None, 0, None], None, ("batch_size", 0, "dynamic")),
                 ([None], None, ("batch_size",)),
                 ([], None, ("batch_size",)),
                 ([None, 10], 8, (8, 10)),
                 ([None, 10], 0, (0, 10))]  # only None becomes "batch_size"
        for shape, batch, expected in cases:
            with self.subTest(shape=shape, batch=batch):
                spec = tf.TensorSpec(shape, tf.int64, name="t")
                with mock.patch.object(inferencer, "get_batch_size", return_value=batch):
                    record = inferencer._tensor_to_metadata(spec)
                self.assertEqual((record.name, record.datatype, record.shape),
                                 ("t", np.int64, expected))
        self.assertIsNone(inferencer.get_batch_size(tf.TensorSpec([8, 3], tf.float32)))

    def test_signature_lookup(self):
        inferencer = TF2Inferencer(MODELS.list)
        loaded = inferencer.model
        self.assertFalse(hasattr(inferencer, "__get_serving_default_signature"))
        self.assertIs(inferencer._TF2Inferencer__get_serving_default_signature(),
                      loaded.signatures["serving_default"])
        # Read afresh on every query: a model without the signature fails the next one.
        for signatures in ({}, {"other": loaded.signatures["serving_default"]}):
            inferencer.model = SimpleNamespace(signatures=signatures)
            for query in ("fetch_model_input_names", "fetch_model_output_dtype",
                          "_get_inputs_metadata", "fetch_model_batch_size"):
                with self.subTest(signatures=list(signatures), query=query):
                    with self.assertRaises(ModelFrameworkRuntimeError) as caught:
                        getattr(inferencer, query)()
                    self.assertEqual(str(caught.exception), NO_SERVING_SIGNATURE)
        inferencer.model = loaded
        self.assertEqual(inferencer.fetch_model_input_names(), ["a", "b"])

    def test_malformed_input_signature_unpacks_like_python(self):
        inferencer = TF2Inferencer(MODELS.list)
        cases = [(5, TypeError, "cannot unpack non-iterable int object"),
                 (((),), ValueError, "not enough values to unpack (expected 2, got 1)"),
                 (((), {}, {}), ValueError, "too many values to unpack (expected 2)")]
        for structure, error, message in cases:
            with self.subTest(structure=structure):
                signature = SimpleNamespace(structured_input_signature=structure)
                inferencer.model = SimpleNamespace(signatures={"serving_default": signature})
                with self.assertRaises(error) as caught:
                    inferencer._get_inputs_from_graph()
                self.assertEqual(str(caught.exception), message)


class TestLoadFailures(TFTestCase):
    def test_bad_checkpoints(self):
        empty_top = os.path.join(self.temp_root, "empty_top.zip")
        with zipfile.ZipFile(empty_top, "w") as archive:
            archive.writestr("model/", b"")
        no_signature = models.write_zip(MODELS.other_key,
                                        os.path.join(self.temp_root, "no_signature.zip"))
        no_model = os.path.join(self.temp_root, "no_model.zip")
        with zipfile.ZipFile(no_model, "w") as archive:
            archive.writestr("readme.txt", b"not a model")
        cases = [
            (os.path.join(self.temp_root, "missing"), BadSavedModelZipError,
             "Failed to load the saved model. The path doesn't exist.", None, 0),
            (empty_top, BadSavedModelZipError,
             "Failed to load the saved model. The path doesn't exist.", None, 0),
            # An archive that fails to load takes its extraction folder with it.
            (no_model, BadSavedModelZipError, "Failed to load saved model from provided zip file.",
             OSError, 0),
            (no_signature, ModelFrameworkRuntimeError, NO_SERVING_SIGNATURE, None, 0),
            # Any other suffix extracts nothing and the empty folder fails to load.
            (self.write("model.rar", b"data"), BadSavedModelZipError,
             "Failed to load saved model from provided zip file.", OSError, 0),
            (self.write("corrupt.zip", b"PK\x03\x04 broken"), CorruptedSavedModelZipError,
             None, Exception, None),
            (MODELS.other_key, ModelFrameworkRuntimeError, NO_SERVING_SIGNATURE, None, 0),
            (MODELS.no_signatures, ModelFrameworkRuntimeError, NO_SERVING_SIGNATURE, None, 0),
        ]
        for checkpoint, error, message, cause, folders in cases:
            with self.subTest(checkpoint=os.path.basename(checkpoint)):
                before = len(self.extraction_folders())
                with self.assertRaises(error) as caught:
                    TF2Inferencer(checkpoint)
                if message is not None:
                    self.assertEqual(str(caught.exception), message)
                if cause is None:
                    self.assertIsNone(caught.exception.__cause__)
                else:
                    self.assertIsInstance(caught.exception.__cause__, cause)
                if folders is not None:
                    self.assertEqual(len(self.extraction_folders()), before + folders)
        with self.assertRaises(OrvaneError) as caught:
            orvane.load(MODELS.other_key, framework_type="tf2")
        self.assertIsInstance(caught.exception.__cause__, ModelFrameworkRuntimeError)

    def test_hostile_archive_writes_nothing_outside(self):
        hostile = os.path.join(self.temp_root, "hostile.zip")
        with zipfile.ZipFile(hostile, "w") as archive:
            archive.writestr("../escaped.txt", b"x")
            archive.writestr("/tmp/absolute_escape_tf2.txt", b"x")
        with self.assertRaises(CorruptedSavedModelZipError):
            TF2Inferencer(hostile)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.temp_root),
                                                     "escaped.txt")))
        self.assertFalse(os.path.exists("/tmp/absolute_escape_tf2.txt"))

    def test_load_errors_map_in_order(self):
        cases = [
            (OSError("gone"), BadSavedModelZipError,
             "Failed to load saved model from provided zip file."),
            (tf.errors.InternalError(None, None, "inner"), ModelFrameworkRuntimeError,
             "Tensorflow raised an error while loading th model: inner"),
            # An operation error first, so the value-error row never sees it.
            (tf.errors.InvalidArgumentError(None, None, "arg"), ModelFrameworkRuntimeError,
             "Tensorflow raised an error while loading th model: arg"),
            (RuntimeError("rt"), ModelFrameworkRuntimeError,
             "Tensorflow raised an error while loading th model: rt"),
            (ValueError("bad"), ModelValueError,
             "Tensorflow received an invalid value/argument while loading th model: bad"),
            (KeyError("k"), FailedToLoadCheckpointError, ""),
        ]
        for raised, error, message in cases:
            with self.subTest(raised=type(raised).__name__):
                with mock.patch.object(tf.saved_model, "load", side_effect=raised):
                    with self.assertRaises(error) as caught:
                        TF2Inferencer(MODELS.list)
                self.assertEqual(str(caught.exception), message)
                self.assertIs(caught.exception.__cause__, raised)
        with mock.patch.object(tf.saved_model, "load", side_effect=KeyboardInterrupt):
            with self.assertRaises(KeyboardInterrupt):
                TF2Inferencer(MODELS.list)
        with mock.patch.object(tf.saved_model, "load", return_value=None):
            with self.assertRaises(FailedToLoadCheckpointError) as caught:
                TF2Inferencer(MODELS.list)
            self.assertEqual(str(caught.exception),
                             "The tensorflow model did not load successfully.")


class TestMemoryGrowth(TFTestCase):
    def test_memory_growth_per_gpu(self):
        logger = mock.Mock(spec=logging.Logger)
        growth = mock.Mock(side_effect=[ValueError("busy"), None])
        with mock.patch.object(tf.config, "list_physical_devices", return_value=["g0", "g1"]), \
                mock.patch.object(tf.config.experimental, "set_memory_growth", growth):
            self.assertIsNone(allow_tf_memory_growth(logger))
        growth.assert_called_once_with("g0", True)
        logger.warning.assert_called_once_with(
            "Unable to set device to allow memory grow (this could effect memory analysis): busy")
        logger.reset_mock()
        with mock.patch.object(tf.config, "list_physical_devices", return_value=[]) as listing:
            allow_tf_memory_growth(logger)
        listing.assert_called_once_with("GPU")
        logger.warning.assert_not_called()

    def test_other_device_errors_end_the_construction(self):
        with mock.patch.object(tf.config, "list_physical_devices",
                               side_effect=RuntimeError("driver")), \
                mock.patch.object(tf.saved_model, "load") as load:
            with self.assertRaises(RuntimeError) as caught:
                TF2Inferencer(MODELS.list)
        self.assertEqual(str(caught.exception), "driver")
        load.assert_not_called()


class TestLifecycleAndImport(TFTestCase):
    def test_identity_disposal_and_keywords(self):
        inferencer = TF2Inferencer(MODELS.list)
        self.assertIsInstance(inferencer, BaseInferencer)
        self.assertIs(inferencer.framework_type, FrameworkType.TENSORFLOW2)
        self.assertEqual(inferencer.framework_version, tf.version.VERSION)
        with self.assertRaises(AttributeError):
            inferencer.framework_type = "x"
        self.assertIsNone(inferencer._dispose_all_resources())
        self.assertFalse(hasattr(inferencer, "model"))
        inferencer._dispose_all_resources()
        with self.assertRaises(AttributeError):
            inferencer.predict(pair())
        self.assertEqual(inferencer.framework_version, tf.version.VERSION)
        with self.assertRaises(TypeError):
            TF2Inferencer(MODELS.list, profiling=True)

    def test_import_guard(self):
        class BrokenTensorFlow:
            """Finds "tensorflow" and fails with an error other than an import error."""

            @staticmethod
            def find_spec(name, path=None, target=None):
                if name == "tensorflow":
                    raise RuntimeError("broken build")
                return None

        names = [n for n in sys.modules if n in (MODULE, "orvane.frameworks.keras_inferencer")
                 or n == "tensorflow"]
        saved = {name: sys.modules[name] for name in names}
        try:
            for name in names:
                del sys.modules[name]
            for module in (MODULE, "orvane.frameworks.keras_inferencer"):
                with self.subTest(module=module):
                    sys.modules["tensorflow"] = None
                    with self.assertRaises(PluginDependencyError) as caught:
                        importlib.import_module(module)
                    self.assertTrue(str(caught.exception).startswith(
                        "Failed to import plugin library. Is the needed subpackage installed? "
                        "Error: "))
                    self.assertIsInstance(caught.exception.__context__, ImportError)
                    self.assertIsNone(caught.exception.__cause__)
                    self.assertNotIn(module, sys.modules)
                    # Only a failed import is a missing plugin.
                    del sys.modules["tensorflow"]
                    sys.meta_path.insert(0, BrokenTensorFlow)
                    try:
                        with self.assertRaisesRegex(RuntimeError, "^broken build$"):
                            importlib.import_module(module)
                    finally:
                        sys.meta_path.remove(BrokenTensorFlow)
        finally:
            sys.modules.pop("tensorflow", None)
            sys.modules.update(saved)

    def test_torch_graph_compiler_after_a_tensorflow_back_end_does_not_crash(self):
        # Loaded after TensorFlow, the compiler's native library crashes some builds; the
        # back-end modules load it first.
        for module in (MODULE, "orvane.frameworks.keras_inferencer"):
            with self.subTest(module=module):
                done = run_python(f"import {module}\nimport torch._dynamo\nprint('alive')",
                                  env={"TF_CPP_MIN_LOG_LEVEL": "3"}, timeout=300)
                self.assertEqual(done.stdout.strip().splitlines()[-1], "alive")

    def test_importing_the_package_leaves_tensorflow_out(self):
        done = run_python("import sys, orvane\nprint('tensorflow' in sys.modules)")
        self.assertEqual(done.stdout.strip(), "False")


if __name__ == "__main__":
    unittest.main()
