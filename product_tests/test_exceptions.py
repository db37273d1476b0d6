"""The exception tree: bases, fixed messages and what handlers catch."""
import unittest

import orvane.common.exceptions as errors

TREE = [
    ("OrvaneError", Exception), ("InputTypeError", "OrvaneError"),
    ("EmptyInputValue", "OrvaneError"), ("FrameworkNotSupportedError", "OrvaneError"),
    ("CheckpointFileDoesNotExistError", "OrvaneError"), ("InvalidInputDimensions", "OrvaneError"),
    ("InvalidStaticBatchSize", "OrvaneError"), ("InvalidInferenceHardware", "OrvaneError"),
    ("InvalidLoggingLevel", "OrvaneError"), ("InputDimensionsNotSpecifiedError", "OrvaneError"),
    ("FailedToLoadCheckpointError", "OrvaneError"),
    ("CorruptedModelCompressionError", "FailedToLoadCheckpointError"),
    ("CorruptedSavedModelZipError", "FailedToLoadCheckpointError"),
    ("BadSavedModelZipError", "FailedToLoadCheckpointError"),
    ("MissingFileModelError", "FailedToLoadCheckpointError"),
    ("ModelFrameworkNotLoadedError", "OrvaneError"), ("ModelFrameworkRuntimeError", "OrvaneError"),
    ("ModelFrameworkDetectionError", "OrvaneError"), ("ModelValueError", "OrvaneError"),
    ("ForwardPassNotImplemented", "OrvaneError"), ("DTypeError", "OrvaneError"),
    ("MaxBatchSizeExceededError", "OrvaneError"), ("MappingKeyError", "OrvaneError"),
    ("PluginDependencyError", "OrvaneError"),
]


class TestExceptionTree(unittest.TestCase):
    def test_classes_and_bases_in_definition_order(self):
        defined = [name for name, value in vars(errors).items() if isinstance(value, type)]
        self.assertEqual(defined, [name for name, _ in TREE])
        for name, base in TREE:
            with self.subTest(name=name):
                cls = getattr(errors, name)
                expected = base if isinstance(base, type) else getattr(errors, base)
                self.assertEqual(cls.__bases__, (expected,))
                self.assertEqual(cls.__module__, "orvane.common.exceptions")

    def test_plain_classes_behave_like_the_builtin_base(self):
        self.assertEqual(str(errors.ForwardPassNotImplemented()), "")
        error = errors.MappingKeyError("missing", 3)
        self.assertEqual(error.args, ("missing", 3))
        self.assertEqual(str(errors.InvalidStaticBatchSize(-1)), "-1")

    def test_fixed_messages(self):
        dims = errors.InputDimensionsNotSpecifiedError()
        self.assertEqual(str(dims), "The model's input dimensions were not specified, but they are "
                         "required for benchmarks inputs generation. Please specify the input "
                         "dimensions via 'input_dims' argument.")
        detection = errors.ModelFrameworkDetectionError()
        self.assertTrue(str(detection).endswith("by passing 'framework_type=...' to orvane.load."))
        self.assertEqual(detection.args, (str(detection),))
        for cls in (errors.InputDimensionsNotSpecifiedError, errors.ModelFrameworkDetectionError):
            with self.assertRaises(TypeError):
                cls("another message")

    def test_plugin_dependency_message_is_built_from_the_caught_error(self):
        prefix = "Failed to import plugin library. Is the needed subpackage installed? Error: "
        self.assertEqual(str(errors.PluginDependencyError(ImportError())), prefix)
        caught = ModuleNotFoundError("No module named 'onnxruntime'")
        error = errors.PluginDependencyError(caught_exception=caught)
        self.assertEqual(str(error), prefix + "No module named 'onnxruntime'")
        self.assertEqual(error.args, (prefix + "No module named 'onnxruntime'",))
        with self.assertRaises(TypeError):
            errors.PluginDependencyError()

    def test_handlers_catch_their_subtree_only(self):
        for name, _ in TREE:
            cls = getattr(errors, name)
            raised = cls() if name in ("InputDimensionsNotSpecifiedError",
                                        "ModelFrameworkDetectionError") else (
                cls(ImportError()) if name == "PluginDependencyError" else cls("x"))
            with self.subTest(name=name):
                self.assertIsInstance(raised, errors.OrvaneError)
                self.assertEqual(isinstance(raised, errors.FailedToLoadCheckpointError),
                                 issubclass(cls, errors.FailedToLoadCheckpointError))
        lookalikes = [(errors.MappingKeyError, KeyError), (errors.InputTypeError, TypeError),
                      (errors.DTypeError, TypeError), (errors.ModelValueError, ValueError),
                      (errors.ModelFrameworkRuntimeError, RuntimeError),
                      (errors.ForwardPassNotImplemented, NotImplementedError)]
        for cls, builtin in lookalikes:
            self.assertFalse(issubclass(cls, builtin), cls)
        self.assertFalse(issubclass(ValueError, errors.OrvaneError))
