from tempfile import TemporaryDirectory
from unittest import TestCase

import numpy as np
import tensorflow as tf
import tf_keras

import orvane
from orvane import InferenceHardware
from orvane.common.exceptions import ModelFrameworkRuntimeError
from orvane.frameworks.base_inferencer import BaseInferencer
from orvane.frameworks.tensorflow_inferencer import TF2Inferencer
from tests.test_utils.downloads_helpers import download_to_fixed_path
from tests.test_utils.model_source import model_url
from tests.test_utils.temporary_files import use_private_temporary_location
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (AbstractInferencerTest,
                                                                        own_suite_loader)


class TestTF2Inferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        cls.checkpoint_file = "/tmp/tf_model.zip"
        # A file already there is reused only when it is a regular file of this user.
        download_to_fixed_path(model_url("mobilenet_v2.zip"), cls.checkpoint_file)

    def setUp(self) -> None:
        AbstractInferencerTest.setUp(self)
        # Each load of the archive unpacks it into a new folder that the back-end keeps
        # (its checkpoint path points there): they go to a temporary location of the
        # check's own, removed when the check ends.
        use_private_temporary_location(self)
        self.inferencer_type = TF2Inferencer
        self.input_dtype = np.float32
        self.input_dims = [(224, 224, 3)]
        self.input_names = ["input_3"]
        self.output_dtype = np.float32
        self.output_dims = [(1000,)]
        self.output_names = ["predictions"]
        self.try_fetch_input_dimensions = True
        self.test_keyword_arguments_inputs_for_inference = False

    def create_inferencer(self, checkpoint_file=None) -> BaseInferencer:
        inferencer = TF2Inferencer(checkpoint_file=checkpoint_file or self.checkpoint_file,
                                   inference_hardware=InferenceHardware.CPU,
                                   input_dims=self.input_dims)
        self.assertTrue(inferencer.inputs_metadata)
        self.assertTrue(inferencer.outputs_metadata)
        return inferencer

    def test_get_input_dims_without_default_signature_raises_framework_runtime_error(self):
        inferencer = self.create_inferencer()
        dims = inferencer.fetch_model_input_dimensions()
        self.assertIsInstance(dims, list)
        self.assertIsInstance(dims[0], tuple)
        inferencer.model.signatures._signatures.pop("serving_default")
        with self.assertRaises(ModelFrameworkRuntimeError):
            inferencer.fetch_model_input_dimensions()

    def _predict_with_saved_two_input_model(self, outputs_of):
        """Saves a two-input Keras model whose outputs `outputs_of` arranges from
        (maximum, minimum, average), and predicts with it through the back-end."""
        # tf.keras is Keras 3 in current TensorFlow, whose models saved this way
        # cannot be called once loaded; the Keras 2 line (tf_keras) still exports
        # the call and its serving signature.
        def make_model():
            first = tf_keras.Input(shape=(10,), name="input_1")
            second = tf_keras.Input(shape=(10,), name="input_2")
            maximum = tf_keras.layers.Maximum()([first, second])
            minimum = tf_keras.layers.Minimum()([first, second])
            average = tf_keras.layers.Average()([first, second])
            return tf_keras.Model(inputs=(first, second),
                                  outputs=outputs_of(maximum, minimum, average))

        with TemporaryDirectory() as folder:
            model_path = folder + "/model.pb"
            tf.saved_model.save(make_model(), model_path)
            inferencer = self.create_inferencer(model_path)
            a = np.random.randn(10, 10).astype(np.float32)
            b = np.random.randn(10, 10).astype(np.float32)
            return inferencer.predict(inputs=(a, b))

    def test_list_output(self):
        predictions = self._predict_with_saved_two_input_model(
            lambda maximum, minimum, average: [maximum, minimum, average])
        self.assertIsInstance(predictions, list)
        self.assertEqual(len(predictions), 3)
        for prediction in predictions:
            self.assertIsInstance(prediction, np.ndarray)

    def test_dict_output(self):
        predictions = self._predict_with_saved_two_input_model(
            lambda maximum, minimum, average: {"max": maximum, "min": minimum, "avg": average})
        self.assertIsInstance(predictions, dict)
        for key in ("min", "max", "avg"):
            self.assertIn(key, predictions)
            self.assertIsInstance(predictions[key], np.ndarray)

    def test_kwargs_input(self):
        class Dense(tf.Module):
            def __init__(self, name=None):
                super().__init__(name=name)
                self.w = tf.Variable(tf.random.normal([10, 1]), name="w")
                self.b = tf.Variable(tf.zeros([1]), name="b")

            @tf.function
            def __call__(self, *, input):
                y = tf.matmul(input, self.w) + self.b
                return tf.nn.relu(y)

        with TemporaryDirectory() as folder:
            model_path = folder + "/model.pb"
            model = Dense()
            tf.saved_model.save(model, model_path, signatures=model.__call__.get_concrete_function(
                input=tf.TensorSpec([None, 10, 10])))
            inferencer = self.create_inferencer(model_path)
            x = np.random.randn(10, 10, 10).astype(np.float32)
            predictions = inferencer.predict(input=x)
            y = np.random.randn(10, 10, 10).astype(np.float32)
            # Current TensorFlow refuses a positional input to a keyword-only
            # function with a TypeError (older releases raised a ValueError).
            with self.assertRaises(TypeError):
                inferencer.predict(y)
        self.assertIsInstance(predictions, list)
        self.assertEqual(len(predictions), 1)
        self.assertIsInstance(predictions[0], np.ndarray)

    def test_gpu_load(self):
        if not orvane.GPU_PRESENT:
            return
        inferencer = TF2Inferencer(checkpoint_file=self.checkpoint_file,
                                   inference_hardware=InferenceHardware.GPU,
                                   input_dims=self.input_dims)
        dims = inferencer.fetch_model_input_dimensions()
        self.assertIsInstance(dims, list)
        self.assertIsInstance(dims[0], tuple)
        print(inferencer.benchmark(1, duration_sec=5))


load_tests = own_suite_loader(TestTF2Inferencer)
