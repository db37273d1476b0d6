"""Framework detection from the magic strings a checkpoint carries."""
from product_tests.support.requires import requires

requires("onnx")

import contextlib
import io
import os
import unittest
import zipfile

import onnx
from onnx import TensorProto, helper

from orvane.common.enums.framework_type import FrameworkType
from orvane.common.exceptions import CheckpointFileDoesNotExistError
from orvane.common.framework_detection import FrameworkDetector
from tests.test_utils.child_python import run_python
from tests.test_utils.temporary_files import temporary_folder

CHUNK = 1 << 20  # the scanner's read size; a match may straddle it


def detect(path, **keywords):
    """The result and what detection printed."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        result = FrameworkDetector.detect_framework(path, **keywords)
    return result, printed.getvalue()


class TestFrameworkDetection(unittest.TestCase):
    def setUp(self):
        self.folder = temporary_folder(self)

    def file(self, name, content):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as out:
            out.write(content)
        return path

    def onnx_model(self):
        graph = helper.make_graph(
            [helper.make_node("Relu", ["x"], ["y"])], "g",
            [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])],
            [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])])
        path = os.path.join(self.folder, "model.onnx")
        onnx.save(helper.make_model(graph, producer_name="onnx.quantize"), path)
        return path

    def torchscript_like(self):
        path = os.path.join(self.folder, "model.pt")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
            archive.writestr("model/code/__torch__/module.py", b"def forward(self, x):\n    return x\n")
            archive.writestr("model/data.pkl", b"\x80\x02c__torch__.Module\nq\x00")
        return path

    def test_the_table_holds_seven_candidates_in_order(self):
        table = FrameworkDetector.FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING
        self.assertEqual(list(table), [FrameworkType.TENSORRT, FrameworkType.ONNX, FrameworkType.OPENVINO,
                                       FrameworkType.KERAS, FrameworkType.COREML, FrameworkType.TFLITE,
                                       FrameworkType.TORCHSCRIPT])
        self.assertEqual(table[FrameworkType.OPENVINO], ["<mapping>", "<framework "])
        self.assertEqual(table[FrameworkType.TORCHSCRIPT], ["__torch__", "Z" * 14])

    def test_detection_table(self):
        noise = os.urandom(3000).replace(b"\x00", b"\x01")
        cases = [
            ("onnx graph", self.onnx_model(), FrameworkType.ONNX),
            ("torchscript archive", self.torchscript_like(), FrameworkType.TORCHSCRIPT),
            ("tensorrt first", self.file("e.engine", noise + b"onnx.\0ptrt+keras_version"), FrameworkType.TENSORRT),
            ("onnx before keras", self.file("k", b"keras_version\0onnx."), FrameworkType.ONNX),
            ("openvino mapping alone", self.file("m.mapping", b"<mapping>\n"), FrameworkType.OPENVINO),
            ("keras", self.file("k.h5", noise + b'{"keras_version": "2.9"}' + noise), FrameworkType.KERAS),
            ("coreml", self.file("c", b"\x01\x02apple.coreml.model"), FrameworkType.COREML),
            ("tflite", self.file("t.tflite", b"\x1c\0\0\0TFL2\0\0"), FrameworkType.TFLITE),
            ("only later onnx strings", self.file("v", b"value*\0axis\0pads@"), None),
            ("tflite without TFL2", self.file("t3", b"TFL3 Converted serving_default"), None),
            ("framework without blank", self.file("f", b"<framework>"), None),
            ("upper case", self.file("u", b"ONNX.\0PTRT+"), None),
            ("value without asterisk", self.file("ve", b"valueee value"), None),
            ("split by a byte", self.file("s", b"onn\0x.\0ptr\x01t+"), None),
            ("random bytes", self.file("r", os.urandom(50000).replace(b"ptrt+", b"")), None),
            ("empty file", self.file("e", b""), None),
            ("folder", self.folder, None),
        ]
        for name, path, expected in cases:
            with self.subTest(name):
                result, printed = detect(path)
                if expected is None:
                    self.assertIsNone(result)
                    self.assertEqual(printed, f"Could not detect framework for  {path}\n")
                else:
                    self.assertIs(result, expected)
                    self.assertEqual(printed, f"Detected framework for {path}: FrameworkType.{expected.name}\n")

    def test_requiring_all_strings(self):
        onnx_strings = b"\0".join(s.encode() for s in FrameworkDetector.FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING[FrameworkType.ONNX])
        all_onnx = self.file("all", onnx_strings)
        missing_one = self.file("missing", onnx_strings.replace(b"dilations@", b""))
        tflite = self.file("tfl", b"serving_default Converted TFL3 TFL2")
        self.assertIs(detect(all_onnx, require_all_strings=True)[0], FrameworkType.ONNX)
        self.assertIsNone(detect(missing_one, require_all_strings=True)[0])
        self.assertIs(detect(missing_one)[0], FrameworkType.ONNX)
        self.assertIs(detect(tflite, require_all_strings=True)[0], FrameworkType.TFLITE)

    def test_a_magic_string_straddling_a_read_boundary_is_found(self):
        for offset in (1, 2, 4):
            with self.subTest(offset=offset):
                content = bytearray(b"\0" * (2 * CHUNK))
                content[CHUNK - offset:CHUNK - offset + 5] = b"ptrt+"
                self.assertIs(detect(self.file("big", bytes(content)))[0], FrameworkType.TENSORRT)

    def test_relative_paths_and_paths_with_blanks(self):
        path = self.file("my model.onnx", b"onnx.")
        self.assertIs(detect(path)[0], FrameworkType.ONNX)
        previous = os.getcwd()
        os.chdir(self.folder)
        self.addCleanup(os.chdir, previous)
        self.assertIs(detect("my model.onnx")[0], FrameworkType.ONNX)

    def test_a_missing_file_raises_and_prints_nothing(self):
        missing = os.path.join(self.folder, "missing.onnx")
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed), self.assertRaises(CheckpointFileDoesNotExistError) as caught:
            FrameworkDetector.detect_framework(model_path=missing)
        self.assertEqual(str(caught.exception), "The model file does not exist at " + missing)
        self.assertEqual(printed.getvalue(), "")


class TestEntriesThatAreNoModelFiles(unittest.TestCase):
    """Run in a child process: a detection that blocks must fail the test, not hang it."""

    def setUp(self):
        self.folder = temporary_folder(self)

    def test_fifos_and_devices_are_not_read_and_not_detected(self):
        fifo = os.path.join(self.folder, "pipe")
        os.mkfifo(fifo)
        done = run_python("""
            import sys
            import orvane
            from orvane.common.exceptions import ModelFrameworkDetectionError
            from orvane.common.framework_detection import FrameworkDetector
            for path in sys.argv[1:]:
                print(repr(FrameworkDetector.detect_framework(path)))
            try:
                orvane.load("/dev/zero")
            except ModelFrameworkDetectionError:
                print("load: not detected")
            """, argv=[fifo, "/dev/zero"], timeout=30)
        self.assertEqual(done.stdout.splitlines(), [
            f"Could not detect framework for  {fifo}", "None",
            "Could not detect framework for  /dev/zero", "None",
            "Detecting framework...", "Could not detect framework for  /dev/zero", "load: not detected"])

    def test_a_signal_interrupts_a_long_scan(self):
        # A sparse file of zeros: regular, holds no magic string, and takes
        # far longer to read than the test waits.
        huge = os.path.join(self.folder, "huge.bin")
        with open(huge, "wb") as out:
            out.truncate(1 << 40)
        done = run_python("""
            import os, signal, sys, threading, time
            from orvane.common.framework_detection import FrameworkDetector
            # Ctrl-C as in a terminal, also when the suite runs as a background
            # job, which starts with SIGINT ignored.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
            started = time.monotonic()
            try:
                FrameworkDetector.detect_framework(sys.argv[1])
            except KeyboardInterrupt:
                print("interrupted after", round(time.monotonic() - started))
            """, argv=[huge], timeout=30)
        self.assertEqual(done.stdout.strip(), "interrupted after 1")

    def test_undecodable_path_bytes_are_printed_on_a_strict_stream(self):
        path = os.path.join(os.fsencode(self.folder), b"model-\xff.onnx")
        with open(path, "wb") as out:
            out.write(b"onnx.")
        done = run_python("""
            import os, sys
            from orvane.common.framework_detection import FrameworkDetector
            print(FrameworkDetector.detect_framework(os.fsdecode(sys.argv[1])).value)
            """, argv=[os.fsdecode(path)], env={"PYTHONIOENCODING": "utf-8:strict"}, timeout=30)
        self.assertEqual(done.stdout.splitlines(),
                         [f"Detected framework for {self.folder}/model-\\xff.onnx: FrameworkType.ONNX", "onnx"])


if __name__ == "__main__":
    unittest.main()
