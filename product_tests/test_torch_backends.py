"""The PyTorch and TorchScript back-ends: import guards, torch.package archives,
TorchScript files, and both through `orvane.load`."""
from product_tests.support.requires import requires

requires("torch")

import contextlib
import importlib
import io
import os
import sys
import traceback
import unittest
import warnings
import zipfile
from unittest import mock

import numpy as np
import torch

import orvane
import orvane.frameworks.base_inferencer as base_module
from orvane.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from orvane.common.enums.framework_type import FrameworkType
from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.common.exceptions import (ModelFrameworkRuntimeError, ModelValueError, OrvaneError,
                                      PluginDependencyError)
from orvane.frameworks.pytorch_inferencer import PytorchInferencer
from orvane.frameworks.torchscript_inferencer import TorchScriptInferencer
from tests.test_utils.model_writers import torch as models
from tests.test_utils.child_python import run_python
from tests.test_utils.temporary_files import temporary_folder

ENGINE = "orvane.frameworks.engines.torch_inference_engine"
PYTORCH = "orvane.frameworks.pytorch_inferencer"
TORCHSCRIPT = "orvane.frameworks.torchscript_inferencer"
LOAD_FAILED = "Torch raised an error while loading the model: "
PLUGIN_ERROR = "Failed to import plugin library. Is the needed subpackage installed? Error: "
CPU = InferenceHardware.CPU



class ModelFiles(unittest.TestCase):
    """Checkpoints of TinyNet written once per class into a temporary folder."""

    @classmethod
    def setUpClass(cls):
        cls.folder = temporary_folder(cls, prefix="orvane_torch_")
        cls.model = models.seeded(models.TinyNet)
        cls.x = np.random.default_rng(1).random((2, 4), np.float32)
        with torch.no_grad():
            cls.expected = cls.model(torch.from_numpy(cls.x)).numpy()
        cls.archive = models.write_package(cls.path("tiny.pt"), cls.model)
        cls.scripted = models.write_script(cls.path("scripted.pt"), cls.model)
        cls.traced = models.write_traced(cls.path("traced.pt"), cls.model, torch.zeros(1, 4))

    @classmethod
    def path(cls, name: str) -> str:
        return os.path.join(cls.folder, name)

    def junk(self) -> str:
        path = self.path("junk.pt")
        with open(path, "wb") as out:
            out.write(b"not an archive\0" * 64)
        return path


class TestImportGuards(unittest.TestCase):
    def test_missing_torch_is_a_plugin_dependency_error_and_a_later_import_retries(self):
        cases = [(PYTORCH, "PytorchInferencer", "torch"),
                 (TORCHSCRIPT, "TorchScriptInferencer", "torch"),
                 (PYTORCH, "PytorchInferencer", "torch.package")]
        for module, class_name, missing in cases:
            with self.subTest(module=module, missing=missing):
                with mock.patch.dict(sys.modules):
                    for name in (module, ENGINE):
                        sys.modules.pop(name, None)
                    with mock.patch.dict(sys.modules, {missing: None}):
                        with self.assertRaises(PluginDependencyError) as caught:
                            importlib.import_module(module)
                    error = caught.exception
                    self.assertTrue(str(error).startswith(PLUGIN_ERROR))
                    self.assertTrue(str(error).endswith(str(error.__context__)))
                    self.assertIsInstance(error.__context__, ImportError)
                    self.assertIsNone(error.__cause__)
                    self.assertNotIn(module, sys.modules)
                    retried = importlib.import_module(module)
                    self.assertTrue(issubclass(getattr(retried, class_name),
                                               sys.modules[ENGINE].TorchInferenceEngine))

    def test_back_end_classes(self):
        for cls, framework in [(PytorchInferencer, FrameworkType.PYTORCH),
                               (TorchScriptInferencer, FrameworkType.TORCHSCRIPT)]:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__bases__[0].__name__, "TorchInferenceEngine")
                self.assertEqual(cls.__abstractmethods__, frozenset())
                backend = cls(models.TinyNet, CPU)
                self.assertIs(backend.framework_type, framework)
                with self.assertRaises(TypeError):
                    cls(models.TinyNet, CPU, inference_dtype=np.float32)


class TestPytorchArchives(ModelFiles):
    def test_archive_loads_and_predicts_like_the_module(self):
        backend = PytorchInferencer(self.archive, CPU)
        self.assertEqual(backend.device, "cpu")
        self.assertFalse(backend.model.training)
        self.assertEqual(backend.input_dims, [(3, 4)])
        np.testing.assert_allclose(backend.predict(self.x)[0], self.expected, rtol=1e-6)

    def test_archive_is_read_from_the_fixed_package_and_resource(self):
        with mock.patch.object(torch.package, "PackageImporter") as importer:
            importer.return_value.load_pickle.return_value = self.model
            backend = PytorchInferencer(self.archive, CPU)
        importer.assert_called_once_with(self.archive)
        importer.return_value.load_pickle.assert_called_once_with("ardel_user_model", "model.pkl")
        self.assertIs(backend.model, self.model)

    def test_archive_of_something_else(self):
        archive = models.write_package(self.path("weights.pt"), {"weight": torch.zeros(2)})
        with self.assertRaises(OrvaneError) as caught:
            PytorchInferencer(archive, CPU)
        self.assertIs(type(caught.exception), OrvaneError)
        self.assertEqual(str(caught.exception), "")
        self.assertIs(type(caught.exception.__cause__), Exception)
        self.assertEqual(str(caught.exception.__cause__),
                         "Model has to be a torch.nn.Module object, but received: <class 'dict'>")
        backend = PytorchInferencer(models.TinyNet, CPU)
        with self.assertRaisesRegex(Exception, "^Model has to be a torch.nn.Module object"):
            backend.load_torch_model(archive)

    def test_unreadable_checkpoints(self):
        other_name = models.write_package(self.path("other.pt"), self.model, package="other")
        cases = [(self.junk(), ModelFrameworkRuntimeError, RuntimeError),
                 (self.path("missing.pt"), ModelFrameworkRuntimeError, RuntimeError),
                 (other_name, OrvaneError, ModuleNotFoundError)]
        for path, error, cause in cases:
            with self.subTest(path=os.path.basename(path)):
                with self.assertRaises(error) as caught:
                    PytorchInferencer(path, CPU)
                self.assertIs(type(caught.exception), error)
                self.assertIsInstance(caught.exception.__cause__, cause)


    def test_loads_leave_no_descriptor_open(self):
        def open_descriptors():
            return len(os.listdir("/proc/self/fd"))
        PytorchInferencer(self.archive, CPU)  # what the first load opens for good (logs)
        before = open_descriptors()
        for _ in range(40):
            PytorchInferencer(self.archive, CPU)
        self.assertEqual(open_descriptors(), before)
        # The archive still answers what is read from it later: a traceback
        # through the archive's code shows its lines.
        try:
            PytorchInferencer(self.archive, CPU).model(torch.zeros(1, 5))
        except RuntimeError as error:
            shown = "".join(traceback.format_exception(error))
        self.assertIn("return torch.relu(self.linear(x))", shown)


class TestTorchScriptFiles(ModelFiles):
    def test_scripted_and_traced_files_load_onto_the_device(self):
        for path in (self.scripted, self.traced):
            with self.subTest(path=os.path.basename(path)):
                loaded = []
                real_load = torch.jit.load

                def load(*args, **kwargs):
                    loaded.append((args, kwargs, real_load(*args, **kwargs)))
                    return loaded[-1][-1]

                with mock.patch.object(torch.jit, "load", load):
                    backend = TorchScriptInferencer(path, CPU)
                [(args, kwargs, model)] = loaded
                self.assertEqual((args, kwargs), ((path,), {"map_location": "cpu"}))
                self.assertIs(backend.model, model)
                self.assertIsInstance(backend.model, torch.jit.RecursiveScriptModule)
                self.assertFalse(backend.model.training)
                self.assertEqual(backend.framework_version, torch.__version__)
                np.testing.assert_allclose(backend(self.x)[0], self.expected, rtol=1e-6)

    def test_gpu_hardware_loads_onto_cuda(self):
        with mock.patch.object(TorchScriptInferencer, "_get_memory", return_value=None), \
                mock.patch.object(torch.jit, "load", wraps=torch.jit.load) as load, \
                self.assertRaises(ModelFrameworkRuntimeError) as caught:
            TorchScriptInferencer(self.scripted, InferenceHardware.GPU)
        self.assertEqual(load.call_args.kwargs, {"map_location": "cuda"})
        self.assertIsInstance(caught.exception.__cause__, RuntimeError)

    def test_loader_failures(self):
        cases = [(self.junk(), ModelFrameworkRuntimeError, RuntimeError),
                 (self.archive, ModelFrameworkRuntimeError, RuntimeError),
                 (self.path("missing.pt"), ModelValueError, ValueError)]
        for path, error, cause in cases:
            with self.subTest(path=os.path.basename(path)):
                with self.assertRaises(error) as caught:
                    TorchScriptInferencer(path, CPU)
                self.assertIs(type(caught.exception), error)
                self.assertIsInstance(caught.exception.__cause__, cause)
        with mock.patch.object(torch.jit, "load", return_value=self.model), \
                self.assertRaises(OrvaneError) as caught:
            TorchScriptInferencer(self.scripted, CPU)
        self.assertEqual(str(caught.exception), "")
        self.assertEqual(str(caught.exception.__cause__),
                         "Model has to be a serialized torch.nn.Module object received "
                         f"{type(self.model)}")

    def test_a_file_whose_tensor_data_was_cut_short_is_refused_at_load(self):
        damaged = self.path("damaged.pt")
        with zipfile.ZipFile(self.scripted) as source, zipfile.ZipFile(damaged, "w") as target:
            for member in source.infolist():
                target.writestr(member, b"" if "/data/" in member.filename else source.read(member))
        # Before the check the load passed and the prediction killed the process.
        done = run_python(f"""
            import numpy as np
            from orvane.common.exceptions import ModelValueError
            from orvane.frameworks.torchscript_inferencer import TorchScriptInferencer
            try:
                model = TorchScriptInferencer({damaged!r}, "cpu")
            except ModelValueError as error:
                print("refused:", error)
            else:
                model.predict(np.zeros((1, 4), np.float32))
                print("predicted")
        """, check=False)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        self.assertIn("refused: " + LOAD_FAILED, done.stdout)
        self.assertIn("damaged", done.stdout)

    def test_module_class_or_object_skips_the_file_reader(self):
        with mock.patch.object(torch.jit, "load") as load:
            for checkpoint in (models.TinyNet, self.model):
                backend = TorchScriptInferencer(checkpoint, CPU)
                self.assertEqual(backend.framework_type, "torchscript")
        load.assert_not_called()


class TestThroughTheEntry(ModelFiles):
    def setUp(self):
        patcher = mock.patch.object(base_module, "BENCHMARK_DURATION", 0.2)
        patcher.start()
        self.addCleanup(patcher.stop)

    def check(self, model, backend_name: str, framework: str):
        self.assertEqual(type(model).__name__, "LoadedModel")
        self.assertTrue(str(model).startswith(f"<{backend_name} from "))
        np.testing.assert_allclose(model.predict(self.x)[0], self.expected, rtol=1e-6)
        with contextlib.redirect_stdout(io.StringIO()) as printed:
            print(model.legend)
        self.assertIn(framework, printed.getvalue())
        result = model.benchmark(batch_size=2, warmup_calls=2)
        self.assertIsInstance(result, ModelBenchmarks)
        self.assertEqual(result.framework_type, framework)

    def test_torchscript_files_are_detected(self):
        for path in (self.scripted, self.traced):
            with self.subTest(path=os.path.basename(path)):
                with contextlib.redirect_stdout(io.StringIO()):
                    model = orvane.load(path)
                self.check(model, "TorchScriptInferencer", "torchscript")

    def test_archive_and_module_object_as_pytorch(self):
        for checkpoint in (self.archive, self.model):
            with self.subTest(checkpoint=type(checkpoint).__name__):
                model = orvane.load(checkpoint, framework_type="pytorch",
                                    inference_hardware="cpu")
                self.check(model, "PytorchInferencer", "pytorch")

    def test_load_failures_are_wrapped(self):
        with self.assertRaises(OrvaneError) as caught:
            orvane.load(models.NeedsWidth, framework_type="pytorch", inference_hardware="cpu")
        self.assertTrue(str(caught.exception).startswith(
            "Failed to load the model with arguments: "))
        self.assertIsInstance(caught.exception.__cause__.__cause__, TypeError)


if __name__ == "__main__":
    unittest.main()
