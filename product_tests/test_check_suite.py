"""The shared check suite points at the back-end's fault: an ONNX back-end
broken on purpose fails exactly the checks that test what was broken, and the
unbroken back-end passes every check."""
from product_tests.support.requires import requires

requires("onnx", "onnxruntime")

import contextlib
import io
import json
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from typing import Set

import numpy as np

import orvane.frameworks.base_inferencer as base_inferencer_module
from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.frameworks.onnx_inferencer import OnnxInferencer
from tests.test_utils.model_writers import onnx as onnx_models
from tests.test_utils.child_python import QUIET_TENSORFLOW, run_python
from tests.test_utils.temporary_files import temporary_folder
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (
    AbstractInferencerTest, OutputType, with_input_dims)


class TupleOutputs(OnnxInferencer):
    """Hands back a tuple where a list of outputs is due."""

    def predict(self, x=None, **kwargs):
        return tuple(super().predict(x, **kwargs))


class IgnoresClearedDims(OnnxInferencer):
    """Benchmarks with the model's own dimensions when its own were cleared."""

    def benchmark(self, batch_size=None, input_dimensions=None, **kwargs):
        if input_dimensions is None and self._input_dims is None:
            input_dimensions = self.fetch_model_input_dimensions()
        return super().benchmark(batch_size=batch_size, input_dimensions=input_dimensions,
                                 **kwargs)


class ZeroTime(OnnxInferencer):
    """Times nothing."""

    def timed_predict(self, x=None, **kwargs):
        outputs, _ = super().timed_predict(x, **kwargs)
        return outputs, 0.0


class WrongBatchSize(OnnxInferencer):
    """Reads a batch size the model does not have."""

    def fetch_model_batch_size(self):
        return 3


def suite_for(inferencer_class, checkpoint: str, static_batch_size=None):
    """A framework suite over the identity model, built like the shipped ones."""

    class Suite(AbstractInferencerTest, unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.checkpoint_file = checkpoint

        def setUp(self) -> None:
            AbstractInferencerTest.setUp(self)
            self.inferencer_type = inferencer_class
            self.input_dtype = np.float32
            self.input_dims = [(3, 8, 8)]
            self.input_names = ["output"]
            self.output_dtype = np.float32
            self.output_dims = [(3, 8, 8)]
            self.output_names = ["output"]
            self.static_batch_size = static_batch_size
            self.test_keyword_arguments_inputs_for_inference = True
            self.predict_keyword_arguments = {
                "output": np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}

        def create_inferencer(self):
            return inferencer_class(checkpoint_file=self.checkpoint_file,
                                    inference_hardware=InferenceHardware.CPU,
                                    input_dims=self.input_dims)

    return Suite


def checks_not_passing(suite_class) -> Set[str]:
    """Runs every check of `suite_class`; the names of those that failed or erred."""
    result = unittest.TestResult()
    unittest.TestLoader().loadTestsFromTestCase(suite_class).run(result)
    return {test._testMethodName for test, _ in result.failures + result.errors}


class TestBrokenBackEndsFailTheirOwnChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = temporary_folder(cls)
        dynamic = tempfile.mkdtemp(dir=cls.folder)
        fixed = tempfile.mkdtemp(dir=cls.folder)
        cls.dynamic_model = onnx_models.write_identity_model(dynamic, dims=(3, 8, 8))
        cls.fixed_model = onnx_models.write_identity_model(fixed, dims=(3, 8, 8), batch=1)
        cls.duration = base_inferencer_module.BENCHMARK_DURATION

    @classmethod
    def tearDownClass(cls):
        # The suite shortens the benchmark duration for the whole process.
        base_inferencer_module.BENCHMARK_DURATION = cls.duration

    def test_each_fault_fails_exactly_its_checks(self):
        cases = [
            ("sound back-end, dynamic batch", OnnxInferencer, self.dynamic_model, None, set()),
            ("sound back-end, batch fixed at 1", OnnxInferencer, self.fixed_model, 1, set()),
            ("tuple instead of a list", TupleOutputs, self.dynamic_model, None,
             {"test_e2e_load_predict_benchmark",
              "test_changing_inputs_dimensions_returns_consistent_outputs"}),
            ("cleared dimensions ignored", IgnoresClearedDims, self.dynamic_model, None,
             {"test_benchmark_with_none_input_dimensions_raises_error",
              "test_e2e_load_predict_benchmark"}),
            ("zero time from timed_predict", ZeroTime, self.dynamic_model, None,
             {"test_e2e_load_predict_benchmark"}),
            # The example inputs take their batch from the same fetch.
            ("wrong batch size", WrongBatchSize, self.fixed_model, 1,
             {"test_get_batch_size", "test_example_inputs_property",
              "test_e2e_load_predict_benchmark"}),
        ]
        # Most of a suite's time is its fixed-duration benchmarks, so the suites run side by
        # side; what the checks print is of no interest here.
        suites = [suite_for(inferencer_class, model, static_batch_size)
                  for _, inferencer_class, model, static_batch_size, _ in cases]
        with contextlib.redirect_stdout(io.StringIO()), ThreadPoolExecutor(len(cases)) as pool:
            outcomes = list(pool.map(checks_not_passing, suites))
        for (label, *_, expected), not_passing in zip(cases, outcomes):
            with self.subTest(label):
                self.assertEqual(not_passing, expected)


class TestSuiteFrame(unittest.TestCase):
    def test_output_type_is_text_valued(self):
        self.assertEqual(OutputType.DICT, "dict")
        self.assertEqual(OutputType.ORDERED, "ordered")
        self.assertIs(OutputType("dict"), OutputType.DICT)

    def test_base_hook_refuses_with_its_text(self):
        suite = AbstractInferencerTest("test_forward_pass")
        with self.assertRaisesRegex(NotImplementedError, "AbstractInferencerTest cannot be tested"):
            suite.create_inferencer()

    def test_with_input_dims_restores_only_after_a_clean_block(self):
        class Holder:
            input_dims = [(3, 4)]

        holder = Holder()
        with with_input_dims(holder, None):
            self.assertIsNone(holder.input_dims)
        self.assertEqual(holder.input_dims, [(3, 4)])
        with self.assertRaises(KeyError):
            with with_input_dims(holder, [(5,)]):
                raise KeyError("inside")
        self.assertEqual(holder.input_dims, [(5,)])


# Each framework suite module and the one suite class that unittest must find in it.
SUITE_MODULES = {
    "test_coreml_inferencer": {"TestCoreMLInferencer"},
    "test_keras_inferencer": {"TestKerasInferencer"},
    "test_onnx_inferencer": {"TestOnnxInferencer"},
    "test_openvino_inferencer": {"TestOpenVinoInferencer"},
    "test_pytorch_inferencer": {"TestPytorchInferencer"},
    "test_tensorflow_inferencer": {"TestTF2Inferencer"},
    "test_tflite_inferencer": {"TestTFLiteInferencer"},
    "test_torchscript_inferencer": {"TestTorchScriptInferencer"},
    # Without the TensorRT stack the module holds an empty class of that name.
    "test_trt_inferencer": set(),
}

LIST_SUITES = """
import json
import sys
import triton  # before TensorFlow, which otherwise crashes the interpreter when triton loads
import unittest



def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        else:
            yield test


found = {}
for name in sys.argv[1:]:
    module = __import__("tests.unit_tests.test_inferencers." + name, fromlist=["_"])
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    found[name] = sorted({type(test).__name__ for test in cases(suite)})
print(json.dumps(found))
"""


class TestSuiteModulesUnderUnittest(unittest.TestCase):
    def test_each_module_gives_only_its_own_suite(self):
        """unittest collects every test-case class of a module, the imported shared
        check suite included; each suite module hands it its own class alone."""
        done = run_python(LIST_SUITES, argv=list(SUITE_MODULES), timeout=300,
                          env=QUIET_TENSORFLOW)
        found = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertEqual({name: set(classes) for name, classes in found.items()}, SUITE_MODULES)
