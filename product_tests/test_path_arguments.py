"""Paths that the platform's own file functions refuse or handle specially,
given to every public function that takes a path: a NUL byte must never
reach native code (which would stop at it and open another file), and file
names that are not valid UTF-8 work as the platform handles them."""
from product_tests.support.requires import requires

requires("onnx", "openvino")

import os
import shutil
import tarfile
import unittest

import numpy as np

import orvane
from orvane.common.data_interface.files_data_interface import FilesDataInterface
from orvane.common.exceptions import (CheckpointFileDoesNotExistError, CorruptedSavedModelZipError,
                                      FailedToLoadCheckpointError, ModelValueError)
from orvane.common.framework_detection import FrameworkDetector
from orvane.frameworks.engines.engine_utils import openvino_checkpoint
from tests.test_utils.model_writers import openvino as models
from tests.test_utils.temporary_files import temporary_folder, use_private_temporary_location

NUL = "\x00junk"


def causes(error):
    """The error and everything it was raised from or during."""
    while error is not None:
        yield error
        error = error.__cause__ or error.__context__


class PathTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = temporary_folder(cls)
        cls.onnx = models.write_single_input_onnx(cls.folder)
        cls.xml = models.write_ir(cls.onnx, cls.folder)
        cls.zip = models.write_zip(cls.xml, os.path.join(cls.folder, "model.zip"))
        cls.pkl = models.write_pickle(cls.xml, os.path.join(cls.folder, "model.pkl"))
        cls.tar = os.path.join(cls.folder, "model.tar.gz")
        with tarfile.open(cls.tar, "w:gz") as archive:
            archive.add(cls.xml, "m/model.xml")

    def setUp(self):
        # Extraction and unpacking folders go to a temporary folder of this test alone.
        self.temporary = use_private_temporary_location(self)


class TestEmbeddedNul(PathTestCase):
    def test_every_public_path_argument_refuses_a_nul_byte(self):
        from orvane.frameworks.onnx_inferencer import OnnxInferencer
        from orvane.frameworks.openvino_inferencer import OpenVinoInferencer
        files = FilesDataInterface
        out = os.path.join(self.folder, "out")
        # Each path before its NUL names a real file or folder, so cutting the
        # path short would succeed quietly on the wrong file.
        cases = {
            "save_bytes_to_file": (lambda: files.save_bytes_to_file(b"x", out + NUL), ValueError),
            "save_bytes_to_file, append": (lambda: files.save_bytes_to_file(b"x", out + NUL, "ab"),
                                           ValueError),
            "extract .zip": (lambda: files.extract_and_ensure_folder_structure(self.zip + NUL + ".zip"),
                             CorruptedSavedModelZipError),
            "extract .tar.gz": (lambda: files.extract_and_ensure_folder_structure(
                self.tar + NUL + ".tar.gz"), CorruptedSavedModelZipError),
            "extraction folder": (lambda: files._extract_zip_file(self.zip, self.temporary + NUL),
                                  CorruptedSavedModelZipError),
            "lift": (lambda: files.move_dir_folder_contents_to_root(self.folder + NUL), ValueError),
            "detection": (lambda: FrameworkDetector.detect_framework(self.onnx + NUL),
                          CheckpointFileDoesNotExistError),
            "load": (lambda: orvane.load(self.onnx + NUL), CheckpointFileDoesNotExistError),
            "OnnxInferencer": (lambda: OnnxInferencer(self.onnx + NUL, inference_hardware="cpu"),
                               ModelValueError),
            "OpenVinoInferencer .xml": (lambda: OpenVinoInferencer(self.xml + NUL + ".xml"),
                                        ModelValueError),
            "OpenVinoInferencer .zip": (lambda: OpenVinoInferencer(self.zip + NUL + ".zip"),
                                        FailedToLoadCheckpointError),
            "OpenVINO zip unpacking": (lambda: openvino_checkpoint.unzip_openvino_checkpoint_file(
                self.zip + NUL), Exception),
            "OpenVINO pickle unpacking": (
                lambda: openvino_checkpoint.unpickle_openvino_checkpoint_files(self.pkl + NUL),
                ValueError),
        }
        before = sorted(os.listdir(self.folder))
        for name, (call, error) in cases.items():
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    call()
                if error is not CheckpointFileDoesNotExistError:
                    self.assertIn("embedded null byte", [str(e) for e in causes(caught.exception)])
                # A message that holds the path keeps all of it, past the NUL.
                message = str(caught.exception)
                if "\x00" in message:
                    self.assertIn(NUL, message)
                self.assertEqual(sorted(os.listdir(self.folder)), before)
                self.assertEqual(os.listdir(self.temporary), [])


class TestUndecodableFileNames(PathTestCase):
    def test_archives_and_members_whose_names_are_not_utf8(self):
        folder = os.path.join(os.fsencode(self.temporary), b"archives-\xfe")
        os.mkdir(folder)
        good = os.fsdecode(os.path.join(folder, b"saved-\xfe.tar.gz"))
        with tarfile.open(good, "w:gz", encoding="utf-8", errors="surrogateescape") as archive:
            archive.add(self.xml, os.fsdecode(b"m/model-\xff.xml"))
        extracted = FilesDataInterface.extract_and_ensure_folder_structure(good)
        self.assertEqual(os.listdir(os.fsencode(extracted)), [b"model-\xff.xml"])
        shutil.rmtree(extracted)

        damaged = os.fsdecode(os.path.join(folder, b"damaged-\xfe.zip"))
        with open(damaged, "wb") as out:
            out.write(b"PK\x03\x04 not a zip archive")
        with self.assertRaises(CorruptedSavedModelZipError) as caught:
            FilesDataInterface.extract_and_ensure_folder_structure(damaged)
        self.assertIn(damaged, str(caught.exception))
        with self.assertRaises(Exception) as caught:
            openvino_checkpoint.unzip_openvino_checkpoint_file(damaged)
        self.assertIs(type(caught.exception), Exception)
        self.assertTrue(str(caught.exception).startswith(f"Failed to extract file from zip {damaged}, err: "))

    def test_a_pickled_checkpoint_with_a_name_near_the_limit_loads(self):
        from orvane.frameworks.openvino_inferencer import OpenVinoInferencer
        pkl = os.path.join(self.temporary, "m" * 236 + ".pkl")
        shutil.copy(self.pkl, pkl)
        model = OpenVinoInferencer(pkl)
        x = np.ones(models.SINGLE_INPUT_SHAPE, np.float32)
        np.testing.assert_allclose(model.predict(x)[0], models.onnx_reference(self.onnx, x), rtol=1e-5)


if __name__ == "__main__":
    unittest.main()
