"""The two checkpoint conversion scripts: ONNX to a pickled TensorRT checkpoint (against a
recording fake of the builder, on a stand-in GPU machine) and OpenVINO checkpoint packing."""
from product_tests.support.requires import requires

requires("onnx", "openvino")

import io
import json
import os
import pickle
import unittest

import numpy as np

from orvane.common.data_interface.files_data_interface import FilesDataInterface
from tests.test_utils.child_python import GPU_MACHINE, run_python
from tests.test_utils.model_writers.openvino import (write_ir, write_single_input_onnx,
                                                     write_two_input_onnx)
from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files
from tests.test_utils.source_models.onnx_source import write_identity
from tests.test_utils.temporary_files import temporary_folder

# Runs the script's cases in one child on a stand-in GPU machine with the fake
# builder installed; prints one JSON line per case.
SCRIPT_CASES = """
    import contextlib, io, json, runpy, sys
    from product_tests.support.fake_trt_builder import install
    knobs = json.loads(sys.argv[1])
    install(**knobs.get("fake", {}))
    import orvane
    module = runpy.run_module("tests.test_utils.onnx_to_trt", run_name="onnx_to_trt")
    for name, argv in knobs["cases"]:
        install(**knobs.get("fake", {}))
        printed = io.StringIO()
        outcome = {"name": name}
        try:
            with contextlib.redirect_stdout(printed):
                module["main"](argv)
        except SystemExit as exit:
            outcome["exit"] = exit.code
        except Exception as err:
            outcome["error"] = [type(err).__name__, str(err)]
        outcome["printed"] = printed.getvalue()
        print("CASE " + json.dumps(outcome))
"""


def run_cases(cases, fake=None):
    done = run_python(SCRIPT_CASES, stand_ins=True, env=GPU_MACHINE, timeout=180,
                      argv=[json.dumps({"cases": cases, "fake": fake or {}})])
    outcomes = [json.loads(line[5:]) for line in done.stdout.splitlines()
                if line.startswith("CASE ")]
    return {outcome.pop("name"): outcome for outcome in outcomes}


def read(path):
    with open(path, "rb") as stream:
        return stream.read()


class OnnxToTrtTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = temporary_folder(cls)
        cls.identity = write_identity(os.path.join(cls.folder, "identity.onnx"))
        cls.two_inputs = write_two_input_onnx(cls.folder)
        cls.junk = os.path.join(cls.folder, "junk.onnx")
        with open(cls.junk, "wb") as stream:
            stream.write(b"not a model")

    def out(self, name):
        return os.path.join(self.folder, name)

    def test_checkpoint_records_the_build(self):
        outcomes = run_cases([
            ["fp16", [self.identity, self.out("fp16.pkl"), "fp16", "8"]],
            ["two_inputs", [self.two_inputs, self.out("two.pkl"), "Hybrid", "4"]],
            *[[level, [self.identity, self.out(level + ".pkl"), level, "2"]]
              for level in ("hybrid", "HYBRID", "int8", "fp32")],
        ])
        self.assertEqual(outcomes["fp16"]["printed"].splitlines(), [
            f"Building engine from file {self.identity}",
            f"Successfully converted {self.identity} to {self.out('fp16.pkl')} with max batch "
            "size 8 and FP16 quantization."])
        raw = read(self.out("fp16.pkl"))
        self.assertEqual(raw[:2], b"\x80\x03")
        checkpoint = pickle.loads(raw)
        self.assertEqual(list(checkpoint), ["engine", "compiler", "precision"])
        self.assertEqual((checkpoint["compiler"], checkpoint["precision"]), ("trt", "FP16"))
        engine = json.loads(checkpoint["engine"])
        self.assertEqual(engine["network_flags"], 1)
        self.assertEqual(engine["profiles"], [{"output": {
            "min": [1, 3, 224, 224], "opt": [8, 3, 224, 224], "max": [8, 3, 224, 224]}}])
        self.assertEqual(engine["config_flags"], ["FP16"])
        self.assertEqual(engine["config_workspace"], 1 << 32)
        self.assertEqual(engine["builder"], {"logger_severity": "INFO", "fp16_mode": True,
                                             "max_workspace_size": 1 << 32,
                                             "max_batch_size": 8})
        self.assertEqual(engine["released"], ["OnnxParser", "Config", "Network", "Builder"])

        # A fixed first dimension is still the batch axis; every input gets a shape.
        two = json.loads(pickle.loads(read(self.out("two.pkl")))["engine"])
        self.assertEqual(two["profiles"], [{
            "first": {"min": [1, 3, 4], "opt": [4, 3, 4], "max": [4, 3, 4]},
            "second": {"min": [1, 5], "opt": [4, 5], "max": [4, 5]}}])
        for level, precision in [("hybrid", "Hybrid"), ("HYBRID", "Hybrid"), ("int8", "INT8"),
                                 ("fp32", "FP32")]:
            with self.subTest(level=level):
                checkpoint = pickle.loads(read(self.out(level + ".pkl")))
                self.assertEqual(checkpoint["precision"], precision)
                self.assertEqual(json.loads(checkpoint["engine"])["config_flags"], [])

    def test_failures_leave_the_previous_checkpoint(self):
        previous = self.out("previous.pkl")
        with open(previous, "wb") as stream:
            stream.write(b"the previous checkpoint")
        outcomes = run_cases([
            ["bad_level", [self.identity, previous, "fp8", "8"]],
            ["bad_batch", [self.identity, previous, "fp16", "eight"]],
            ["empty_input_bad_level", ["", previous, "fp8", "8"]],
            ["empty_input", ["", previous, "fp16", "8"]],
            ["empty_output", [self.identity, "", "fp16", "8"]],
            ["missing_input", [self.out("nothing.onnx"), previous, "fp16", "8"]],
            ["three_arguments", [self.identity, previous, "fp16"]],
            ["parse_failure", [self.junk, previous, "fp16", "8"]],
        ])
        for name, error in [("bad_level", "ValueError"), ("bad_batch", "ValueError"),
                            ("empty_input_bad_level", "ValueError"),
                            ("three_arguments", "ValueError")]:
            self.assertEqual(outcomes[name]["error"][0], error, name)
        self.assertIn("fp8", outcomes["empty_input_bad_level"]["error"][1])
        for name, message in [
                ("empty_input", "Please specify an onnx input file as first argument"),
                ("empty_output", "Please specify a trt output file as second argument"),
                ("missing_input", "The input file does not exist.")]:
            self.assertEqual(outcomes[name]["error"], ["ValueError", message])
            self.assertEqual(outcomes[name]["printed"], "")
        self.assertEqual(outcomes["parse_failure"]["exit"], 1)
        self.assertEqual(outcomes["parse_failure"]["printed"].splitlines()[1:], [
            "In node -1: could not read the model: DecodeError",
            "Assertion failed: model is not an ONNX model"])
        self.assertEqual(read(previous), b"the previous checkpoint")

        no_engine = run_cases([["no_engine", [self.identity, previous, "fp16", "8"]]],
                              fake={"builds_engine": False})["no_engine"]
        self.assertEqual(no_engine["error"][0], "RuntimeError")
        self.assertEqual(read(previous), b"the previous checkpoint")

    def test_builder_without_optional_settings_still_builds(self):
        outcome = run_cases([["lacking", [self.identity, self.out("lacking.pkl"), "fp16", "1"]]],
                            fake={"builder_lacks_settings": True})["lacking"]
        self.assertNotIn("error", outcome)
        engine = json.loads(pickle.loads(read(self.out("lacking.pkl")))["engine"])
        self.assertEqual(engine["builder"], {"logger_severity": "INFO", "max_batch_size": 1})

    def test_quantization_levels(self):
        code = """
            from product_tests.support.fake_trt_builder import install
            install()
            from tests.test_utils.onnx_to_trt import QuantizationLevel as Q
            print([m.value for m in Q], Q.HYBRID == "Hybrid", Q.HYBRID == "HYBRID")
            print([Q.from_string(t).name for t in ("fp16", "Fp16", "HYBRID", "int8", "FP32")])
            for text in (" fp16", "", "FP8"):
                try:
                    Q.from_string(text)
                except NotImplementedError as err:
                    print(err)
        """
        lines = run_python(code, stand_ins=True, env=GPU_MACHINE, timeout=120).stdout.splitlines()
        self.assertEqual(lines[-5:], [
            "['FP32', 'FP16', 'INT8', 'Hybrid'] True False",
            "['FP16', 'FP16', 'HYBRID', 'INT8', 'FP32']",
            'Quantization Level: " fp16" is not supported',
            'Quantization Level: "" is not supported',
            'Quantization Level: "fp8" is not supported'])

    def test_without_a_gpu_the_script_does_nothing(self):
        code = """
            import runpy, sys
            sys.argv = ["onnx_to_trt"]
            module = runpy.run_module("tests.test_utils.onnx_to_trt", run_name="__main__")
            print("levels defined:", "QuantizationLevel" in module)
        """
        done = run_python(code, timeout=120)
        self.assertTrue(done.stdout.endswith("levels defined: False\n"))
        self.assertIn('problem importing package: "tensorrt" (this will effect execution only '
                      'if using tensorrt)', done.stdout)


class OpenVinoPackingTest(unittest.TestCase):
    def setUp(self):
        self.folder = temporary_folder(self)
        self.xml = write_ir(write_single_input_onnx(self.folder), self.folder)

    def records(self, path):
        with open(path, "rb") as stream:
            raw = stream.read()
        records, stream = [], io.BytesIO(raw)
        while stream.tell() < len(raw):
            records.append(pickle.load(stream))
        return raw, records

    def test_round_trip_through_the_back_end(self):
        import orvane
        mapping = self.xml.replace(".xml", ".mapping")
        with open(mapping, "w", newline="") as stream:
            stream.write("<mapping>\r\n</mapping>\r\n")
        sources = {path: read(path) for path in (self.xml, self.xml[:-4] + ".bin", mapping)}
        packed = pickle_openvino_checkpoint_files(self.xml)
        self.assertEqual(packed, self.xml[:-4] + ".pkl")
        raw, records = self.records(packed)
        self.assertEqual(raw[:2], b"\x80\x03")
        self.assertEqual(len(records), 3)
        xml_text = FilesDataInterface.decrypt_file(records[0])
        self.assertTrue(xml_text.startswith(b"<?xml version='1.0' encoding='utf8'?>\n"))
        self.assertEqual(records[1], sources[self.xml[:-4] + ".bin"])
        self.assertEqual(records[2], b"<mapping>\n</mapping>\n")
        self.assertEqual({path: read(path) for path in sources}, sources)
        self.assertNotEqual(records[0], self.records(pickle_openvino_checkpoint_files(self.xml))
                            [1][0])

        inputs = np.random.default_rng(3).random((1, 3, 4), dtype=np.float32)
        from_pickle = orvane.load(packed, framework_type="openvino")
        from_ir = orvane.load(self.xml, framework_type="openvino")
        np.testing.assert_array_equal(from_pickle.predict(inputs)[0], from_ir.predict(inputs)[0])

    def test_two_records_without_a_mapping(self):
        mapping = self.xml.replace(".xml", ".mapping")
        for content in (None, ""):
            with self.subTest(mapping=content):
                if content is not None:
                    with open(mapping, "w") as stream:
                        stream.write(content)
                self.assertEqual(len(self.records(pickle_openvino_checkpoint_files(self.xml))[1]),
                                 2)

    def test_failure_keeps_an_existing_checkpoint(self):
        packed = self.xml[:-4] + ".pkl"
        with open(packed, "wb") as stream:
            stream.write(b"previous")
        os.unlink(self.xml[:-4] + ".bin")
        with self.assertRaises(Exception) as raised:
            pickle_openvino_checkpoint_files(self.xml)
        self.assertTrue(str(raised.exception).startswith(
            f"failed to pickle file {self.xml}, err: "))
        self.assertIsInstance(raised.exception.__cause__, FileNotFoundError)
        self.assertEqual(read(packed), b"previous")
        self.assertEqual([name for name in os.listdir(self.folder) if name.startswith(".")], [])


if __name__ == "__main__":
    unittest.main()
