"""OpenVINO checkpoint kinds: resolution by suffix, zip and pickled-checkpoint unpacking."""
from product_tests.support.requires import requires

requires("onnx", "openvino")

import builtins
import os
import pickle
import unittest
import zipfile
from unittest import mock

from orvane.common.data_interface.files_data_interface import FilesDataInterface
from orvane.frameworks.engines.engine_utils import openvino_checkpoint
from orvane.frameworks.engines.engine_utils.openvino_checkpoint import (
    OpenVinoCheckpointPointer, OpenVinoCheckpointTypeResolutionError, OpenVinoCheckpointTypes,
    unpickle_openvino_checkpoint_files, unzip_openvino_checkpoint_file)

from tests.test_utils.model_writers.openvino import write_pickle
from tests.test_utils.temporary_files import temporary_folder, use_private_temporary_location

MISSING_SUFFIX = ("OpenVino checkpoints should have a valid file suffix in order to load them "
                  "properly. Please add a suffix to the checkpoint file.")
XML = b'<?xml version="1.0"?>\n<net name="n"><layers/></net>'


class TemporaryLocationTestCase(unittest.TestCase):
    """Points the temporary location at a fresh folder, so leftovers can be counted."""

    def setUp(self):
        self.work = temporary_folder(self)
        self.temp_root = os.path.join(self.work, "tmp")
        os.mkdir(self.temp_root)
        use_private_temporary_location(self, self.temp_root)

    def leftovers(self):
        return sorted(os.listdir(self.temp_root))

    def path(self, name):
        return os.path.join(self.work, name)


class TestCheckpointKinds(unittest.TestCase):
    def test_kinds_are_text_valued(self):
        self.assertEqual([(k.name, k.value) for k in OpenVinoCheckpointTypes],
                         [("ZIP", "zip"), ("PICKLE", "pkl"), ("XML", "xml")])
        self.assertEqual({OpenVinoCheckpointTypes.ZIP: 1}["zip"], 1)
        self.assertTrue(issubclass(OpenVinoCheckpointTypeResolutionError, Exception))
        self.assertEqual(list(OpenVinoCheckpointPointer.__fields__), ["checkpoint_path", "type"])

    def test_resolution_by_suffix(self):
        cases = [("model.xml", "xml", OpenVinoCheckpointTypes.XML),
                 ("/data/m.pkl", "pkl", OpenVinoCheckpointTypes.PICKLE),
                 ("m.zip", "zip", OpenVinoCheckpointTypes.ZIP),
                 ("rel/dir/m.zip", "zip", OpenVinoCheckpointTypes.ZIP),
                 ("model.tar.gz", "gz", None),
                 ("model.XML", "XML", None)]
        for path, kind, member in cases:
            with self.subTest(path=path):
                pointer = OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path(path)
                self.assertEqual(pointer, {"checkpoint_path": path, "type": kind})
                self.assertIs(type(pointer), dict)
                if member is None:
                    self.assertNotIn(pointer["type"], list(OpenVinoCheckpointTypes))
                else:
                    self.assertEqual(pointer["type"], member)

    def test_paths_without_a_suffix(self):
        for path in ["model", ".pkl", "model.", "dir.old/model"]:
            with self.subTest(path=path):
                with self.assertRaises(OpenVinoCheckpointTypeResolutionError) as caught:
                    OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path(path)
                self.assertEqual(str(caught.exception), MISSING_SUFFIX)

    def test_path_rejected_by_pathlib(self):
        with self.assertRaises(TypeError):
            OpenVinoCheckpointPointer.get_openvino_checkpoint_pointer_from_path(None)


class TestZipUnpacking(TemporaryLocationTestCase):
    def write_zip(self, members):
        path = self.path("model.zip")
        with zipfile.ZipFile(path, "w") as archive:
            for name, data in members:
                archive.writestr(name, data)
        return path

    def test_member_in_a_subfolder(self):
        path = self.write_zip([("net/model.xml", XML), ("net/model.bin", b"w")])
        xml_path = unzip_openvino_checkpoint_file(path)
        folder = os.path.dirname(os.path.dirname(xml_path))
        self.assertEqual(os.path.dirname(folder), self.temp_root)
        self.assertTrue(os.path.basename(folder).startswith("checkpoints_"))
        self.assertEqual(xml_path, os.path.join(folder, "net/model.xml"))
        with open(xml_path, "rb") as stream:
            self.assertEqual(stream.read(), XML)
        self.assertTrue(os.path.isfile(os.path.join(folder, "net", "model.bin")))

    def test_last_xml_member_is_chosen(self):
        path = self.write_zip([("first.xml", XML), ("weights.bin", b"w"), ("second.xml", XML)])
        self.assertEqual(os.path.basename(unzip_openvino_checkpoint_file(path)), "second.xml")

    def test_failures_are_wrapped_and_leave_no_folder(self):
        no_xml = self.write_zip([("MODEL.XML", XML), ("MODEL.BIN", b"w")])
        not_zip = self.path("not_a.zip")
        with open(not_zip, "wb") as stream:
            stream.write(b"plain bytes")
        cases = [(no_xml, ValueError, "No xml file was found in openvino_checkpoint zip " + no_xml),
                 (not_zip, zipfile.BadZipFile, "File is not a zip file"),
                 (self.path("missing.zip"), FileNotFoundError, "No such file")]
        for path, cause, detail in cases:
            with self.subTest(path=path):
                with self.assertRaises(Exception) as caught:
                    unzip_openvino_checkpoint_file(path)
                self.assertIs(type(caught.exception), Exception)
                self.assertTrue(str(caught.exception).startswith(
                    "Failed to extract file from zip " + path + ", err: "))
                self.assertIn(detail, str(caught.exception))
                self.assertIsInstance(caught.exception.__cause__, cause)
                self.assertEqual(self.leftovers(), [])

    def test_members_escaping_the_folder_are_refused(self):
        for evil in ["../evil.xml", "net/../../evil.xml", "/tmp/evil-absolute.xml"]:
            with self.subTest(member=evil):
                path = self.write_zip([("model.xml", XML), (evil, b"payload")])
                with self.assertRaises(Exception) as caught:
                    unzip_openvino_checkpoint_file(path)
                self.assertIsInstance(caught.exception.__cause__, ValueError)
                self.assertIn(evil, str(caught.exception))
                self.assertEqual(self.leftovers(), [])
                self.assertFalse(os.path.exists(os.path.join(self.work, "evil.xml")))
                self.assertFalse(os.path.exists("/tmp/evil-absolute.xml"))


class TestPickleUnpacking(TemporaryLocationTestCase):
    def write(self, objects, name="model.pkl"):
        return write_pickle("", self.path(name), objects=objects)

    def unpacked_files(self, xml_path):
        folder = os.path.dirname(xml_path)
        self.assertEqual(os.path.dirname(folder), self.temp_root)
        self.assertTrue(os.path.basename(folder).startswith("unpickle_"))
        contents = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as stream:
                contents[name] = stream.read()
        return contents

    def test_encrypted_checkpoint_with_mapping(self):
        path = self.write([FilesDataInterface.encrypt_file(XML), b"weights", b"<mapping/>"])
        xml_path = unpickle_openvino_checkpoint_files(path)
        self.assertEqual(os.path.basename(xml_path), "model.xml")
        self.assertEqual(self.unpacked_files(xml_path),
                         {"model.xml": XML, "model.bin": b"weights", "model.mapping": b"<mapping/>"})

    def test_without_mapping_plain_xml_and_trailing_data(self):
        cases = [([FilesDataInterface.encrypt_file(XML), b"w"], {"model.xml": XML, "model.bin": b"w"}),
                 ([XML, b"w"], {"model.xml": XML, "model.bin": b"w"}),
                 ([XML, b"w", b"m", ["never", "read"]],
                  {"model.xml": XML, "model.bin": b"w", "model.mapping": b"m"})]
        for objects, expected in cases:
            with self.subTest(objects=len(objects)):
                xml_path = unpickle_openvino_checkpoint_files(self.write(objects))
                self.assertEqual(self.unpacked_files(xml_path), expected)

    def test_stem_keeps_inner_dots(self):
        xml_path = unpickle_openvino_checkpoint_files(self.write([XML, b"w"], "archive.old.pkl"))
        self.assertEqual(os.path.basename(xml_path), "archive.old.xml")

    def test_missing_file_is_not_wrapped(self):
        with self.assertRaises(FileNotFoundError):
            unpickle_openvino_checkpoint_files(self.path("missing.pkl"))
        self.assertEqual(self.leftovers(), [])

    def test_failures_are_wrapped_and_leave_no_folder(self):
        class RunsCode:
            def __reduce__(self):
                return os.system, ("touch " + marker,)

        marker = self.path("payload-ran")
        cases = [("single object", [XML], EOFError),
                 ("damaged pickle", None, pickle.UnpicklingError),
                 ("not a byte string", [XML, "text weights"], TypeError),
                 ("code-running global", [RunsCode()], pickle.UnpicklingError),
                 ("global after the XML", [XML, b"w", RunsCode()], pickle.UnpicklingError)]
        for label, objects, cause in cases:
            with self.subTest(label):
                if objects is None:
                    path = self.path("damaged.pkl")
                    with open(path, "wb") as stream:
                        stream.write(pickle.dumps(XML)[:-3])
                else:
                    path = self.write(objects)
                with self.assertRaises(Exception) as caught:
                    unpickle_openvino_checkpoint_files(path)
                self.assertIs(type(caught.exception), Exception)
                self.assertTrue(str(caught.exception).startswith(
                    "failed to unpickle file " + path + ", err: "))
                self.assertIsInstance(caught.exception.__cause__, cause)
                self.assertEqual(self.leftovers(), [])
        self.assertFalse(os.path.exists(marker))

    def test_checkpoint_file_is_closed_on_every_road(self):
        opened = []
        real_open = builtins.open

        def recording_open(*args, **kwargs):
            stream = real_open(*args, **kwargs)
            opened.append(stream)
            return stream

        good, bad = self.write([XML, b"w"], "good.pkl"), self.write([XML], "bad.pkl")
        with mock.patch.object(builtins, "open", recording_open):
            unpickle_openvino_checkpoint_files(good)
            with self.assertRaises(Exception):
                unpickle_openvino_checkpoint_files(bad)
        checkpoint_streams = [s for s in opened if s.name in (good, bad)]
        self.assertEqual(len(checkpoint_streams), 2)
        self.assertTrue(all(s.closed for s in checkpoint_streams))

    def test_a_failing_close_is_not_repeated(self):
        closes = []
        real_open = builtins.open

        def failing_close_open(*args, **kwargs):
            stream = real_open(*args, **kwargs)
            if args[0] == path:
                def close(real_close=stream.close):
                    closes.append(path)
                    real_close()
                    raise OSError("close failed")
                stream.close = close
            return stream

        path = self.write([XML, b"w"])
        with mock.patch.object(builtins, "open", failing_close_open):
            with self.assertRaises(Exception) as caught:
                unpickle_openvino_checkpoint_files(path)
        self.assertIsInstance(caught.exception.__cause__, OSError)
        self.assertEqual(closes, [path])
        self.assertEqual(self.leftovers(), [])

    def test_reads_names_from_the_module_at_call_time(self):
        self.assertIs(openvino_checkpoint.FilesDataInterface, FilesDataInterface)
        with mock.patch.object(openvino_checkpoint, "FilesDataInterface") as patched:
            patched.decrypt_file.return_value = b"<patched/>"
            unpickle_openvino_checkpoint_files(self.write([b"token", b"w"]))
        patched.decrypt_file.assert_called_once_with(b"token")


if __name__ == "__main__":
    unittest.main()
