"""Models whose inputs leave dimensions open (a symbolic name, no size, a
scalar input beside them): random inputs need fixed dimensions, and the
error says which input lacks them and what to pass."""
from product_tests.support.requires import requires

requires("onnx", "onnxruntime")

import unittest

import numpy as np
from onnx import TensorProto, helper

import orvane
from orvane.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from orvane.common.exceptions import InvalidInputDimensions
from tests.test_utils.model_writers import onnx as onnx_models
from tests.test_utils.temporary_files import temporary_folder


class TestOpenDimensions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = temporary_folder(cls)
        # Input dimensions named like those of converted text-detection models.
        image = onnx_models._value_info("image", TensorProto.FLOAT, ["batch", 3, "height", "width"])
        out = onnx_models._value_info("out", TensorProto.FLOAT, ["batch", 3, "height", "width"])
        cls.symbolic = onnx_models.save_model(
            helper.make_graph([helper.make_node("Relu", ["image"], ["out"])], "symbolic",
                              [image], [out]), cls.folder, "symbolic.onnx")
        # A dimension without size or name, and a scalar second input.
        samples = onnx_models._value_info("samples", TensorProto.FLOAT, ["batch", None])
        scale = onnx_models._value_info("scale", TensorProto.FLOAT, [])
        scaled = onnx_models._value_info("scaled", TensorProto.FLOAT, ["batch", None])
        cls.scalar = onnx_models.save_model(
            helper.make_graph([helper.make_node("Mul", ["samples", "scale"], ["scaled"])], "scalar",
                              [samples, scale], [scaled]), cls.folder, "scalar.onnx")

    def load(self, path, **keywords):
        return orvane.load(path, framework_type="onnx", inference_hardware="cpu", **keywords)

    def test_open_dimensions_of_the_model_name_the_input_before_any_work(self):
        # The benchmark reads the model's dimensions as the runtime reports
        # them; example inputs read the metadata, which names unnamed ones.
        cases = [(self.symbolic, "'image'", {"benchmark": ("'height'", "(3, 'height', 'width')"),
                                             "example_inputs": ("'height'", "(3, 'height', 'width')")}),
                 (self.scalar, "'samples'", {"benchmark": ("None", "(None,)"),
                                             "example_inputs": ("'dynamic'", "('dynamic',)")})]
        for path, name, shown in cases:
            model = self.load(path)
            calls = []
            model._LoadedModel__inferencer.predict = lambda *a, **k: calls.append(1)
            for label, action in (("benchmark", lambda: model.benchmark(batch_size=1, repetitions=5)),
                                  ("example_inputs", lambda: model.example_inputs)):
                dimension, shape = shown[label]
                with self.subTest(path=path, action=label):
                    with self.assertRaises(InvalidInputDimensions) as caught:
                        action()
                    self.assertEqual(
                        str(caught.exception),
                        f"Input {name} has the open dimension {dimension} in its dimensions {shape}, "
                        "so random inputs cannot be built for it. Please specify the input "
                        "dimensions via 'input_dims' argument.")
                    self.assertEqual(calls, [])

    def test_given_dimensions_are_used_and_a_scalar_input_takes_one_value(self):
        symbolic = self.load(self.symbolic, input_dims=(3, 8, 6))
        self.assertIsInstance(symbolic.benchmark(batch_size=2, repetitions=5, warmup_calls=1),
                              ModelBenchmarks)
        self.assertEqual([x.shape for x in symbolic.example_inputs], [(1, 3, 8, 6)])

        scalar = self.load(self.scalar, input_dims=[(5,), ()])
        self.assertIsInstance(scalar.benchmark(batch_size=4, repetitions=5, warmup_calls=1),
                              ModelBenchmarks)
        samples, scale = scalar.example_inputs
        self.assertEqual((samples.shape, scale.shape), ((1, 5), ()))
        np.testing.assert_allclose(scalar.predict([samples, scale])[0], samples * scale, rtol=1e-6)
        # The queries still report what the model declares.
        self.assertEqual(scalar._LoadedModel__inferencer.fetch_model_input_dimensions(), [(None,), ()])


if __name__ == "__main__":
    unittest.main()
