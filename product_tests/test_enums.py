"""The enumerations: members, values, lookup and from_string."""
import enum
import unittest

from orvane.common.enums.benchmark_mode import BenchmarkMode, TRTBenchmarkMode
from orvane.common.enums.framework_type import FrameworkType
from orvane.common.enums.inference_hardware import InferenceHardware


class TestEnumerations(unittest.TestCase):
    def test_members_in_definition_order(self):
        self.assertEqual([m.value for m in FrameworkType],
                         ["onnx", "pytorch", "torchscript", "trt", "openvino", "keras", "tf2",
                          "tflite", "coreml"])
        self.assertEqual(list(InferenceHardware), [InferenceHardware.CPU, InferenceHardware.GPU])
        self.assertEqual([m.name for m in TRTBenchmarkMode],
                         ["SINGLE_CONTEXT_SYNCED", "SINGLE_CONTEXT_ASYNC"])

    def test_from_string(self):
        cases = [
            (FrameworkType, "ONNX", FrameworkType.ONNX),
            (FrameworkType, "TRT", FrameworkType.TENSORRT),
            (FrameworkType, "TF2", FrameworkType.TENSORFLOW2),
            (InferenceHardware, "GPU", InferenceHardware.GPU),
            (InferenceHardware, InferenceHardware.CPU, InferenceHardware.CPU),
            (FrameworkType, "TensorRT", ValueError),
            (FrameworkType, "TENSORFLOW2", ValueError),
            (InferenceHardware, "cuda", ValueError),
            (InferenceHardware, " cpu ", ValueError),
            (FrameworkType, None, AttributeError),
            (InferenceHardware, 3, AttributeError),
        ]
        for enumeration, text, expected in cases:
            with self.subTest(text=text):
                if isinstance(expected, type) and issubclass(expected, Exception):
                    with self.assertRaises(expected):
                        enumeration.from_string(text)
                else:
                    self.assertIs(enumeration.from_string(text), expected)

    def test_text_valued_members_behave_as_their_value(self):
        self.assertEqual(FrameworkType.TENSORRT, "trt")
        self.assertEqual("trt", FrameworkType.TENSORRT)
        self.assertNotEqual(FrameworkType.TENSORRT, "TRT")
        self.assertEqual({"onnx": 1}[FrameworkType.ONNX], 1)
        upper = InferenceHardware.GPU.upper()
        self.assertEqual((upper, type(upper)), ("GPU", str))
        self.assertIs(FrameworkType("onnx"), FrameworkType.ONNX)
        self.assertIs(type(FrameworkType.ONNX.value), str)
        self.assertEqual(FrameworkType.__mro__[1:3], (str, enum.Enum))

    def test_benchmark_modes(self):
        self.assertIs(TRTBenchmarkMode.DEFAULT, TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED)
        self.assertEqual(TRTBenchmarkMode.DEFAULT.name, "SINGLE_CONTEXT_SYNCED")
        self.assertNotEqual(TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED, "single_context_synced")
        self.assertIs(TRTBenchmarkMode("single_context_async"), TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)
        self.assertIsInstance(TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED, BenchmarkMode)
        self.assertEqual(BenchmarkMode.__bases__, (object,))
        self.assertEqual([k for k in vars(BenchmarkMode) if not k.startswith("__")], [])
