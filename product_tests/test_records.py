"""Records: the Schema base, TensorMetadata and ModelBenchmarks' text form."""
import json
import unittest
from typing import Optional, Set

import numpy as np
import pydantic

from orvane.common.abstractions.schema import Schema
from orvane.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from orvane.common.data_classes.tensor_metadata import TensorMetadata
from orvane.common.enums.inference_hardware import InferenceHardware

FIELDS = [
    "batch_size", "batch_inf_time", "batch_inf_time_variance", "system_startpoint_memory_used",
    "model_memory_used", "post_inference_memory_used", "total_memory_size", "throughput",
    "sample_inf_time", "include_io", "framework_type", "framework_version", "inference_hardware",
    "orvane_version", "date", "ctime", "h_to_d_mean", "d_to_h_mean", "h_to_d_variance",
    "d_to_h_variance",
]


def error_locations(build) -> list:
    """The locations of the validation error that `build()` raises."""
    try:
        build()
    except pydantic.ValidationError as error:
        return [entry["loc"] for entry in error.errors()]
    raise AssertionError("expected a validation error")


class TestSchema(unittest.TestCase):
    def test_schema_is_a_pydantic_v1_model_allowing_arbitrary_types(self):
        self.assertTrue(issubclass(Schema, pydantic.BaseModel))
        self.assertTrue(Schema.Config.arbitrary_types_allowed)
        self.assertEqual(Schema.__module__, "orvane.common.abstractions.schema")
        self.assertEqual(Schema.__fields__, {})

    def test_record_classes_of_python_code_get_conversions_and_fresh_defaults(self):
        class Holder(Schema):
            array: np.ndarray
            tags: Set[str] = {"a"}
            ratio: Optional[float] = None

        first, second = Holder(array=np.zeros(2)), Holder(array=np.zeros(2))
        first.tags.add("b")
        self.assertEqual(second.tags, {"a"})
        self.assertIsInstance(Holder(array=np.zeros(1), ratio=np.float32(0.5)).ratio, float)
        self.assertNotIsInstance(Holder(array=np.zeros(1), ratio=np.float32(0.5)).ratio, np.floating)
        self.assertEqual(error_locations(lambda: Holder(array=[1, 2])), [("array",)])


class TestTensorMetadata(unittest.TestCase):
    def test_fields_keep_their_order_and_extra_keywords_are_dropped(self):
        record = TensorMetadata(shape=[1, 3], datatype=np.float32, name="x", unknown=5)
        self.assertEqual(list(record.dict()), ["name", "datatype", "shape"])
        self.assertTrue(repr(record).startswith("TensorMetadata(name='x', datatype="))

    def test_accepted_values_are_stored_as_given_or_converted(self):
        cases = [
            ({"shape": [1, 3, 224, 224]}, "shape", (1, 3, 224, 224)),
            ({"shape": ("batch_size", 3, 224, 224)}, "shape", ("batch_size", 3, 224, 224)),
            ({"shape": []}, "shape", ()),
            ({"shape": (d for d in [2, 3])}, "shape", (2, 3)),
            ({"datatype": np.dtype("float32")}, "datatype", np.dtype("float32")),
            ({"datatype": np.float32}, "datatype", np.float32),
            ({"datatype": int}, "datatype", int),
        ]
        for overrides, field, expected in cases:
            with self.subTest(overrides=overrides):
                values = {"name": "t", "datatype": np.float32, "shape": [1], **overrides}
                stored = getattr(TensorMetadata(**values), field)
                self.assertEqual(stored, expected)
                self.assertIs(type(stored), type(expected))

    def test_refused_values_name_each_failing_location(self):
        cases = [
            ({"shape": [1, 3, None]}, [("shape", 2)]),
            ({"shape": "1,3"}, [("shape",)]),
            ({"datatype": "float32"}, [("datatype",), ("datatype",)]),
            ({"datatype": None}, [("datatype",)]),
            ({"name": None}, [("name",)]),
        ]
        for overrides, expected in cases:
            with self.subTest(overrides=overrides):
                values = {"name": "t", "datatype": np.float32, "shape": [1], **overrides}
                self.assertEqual(error_locations(lambda: TensorMetadata(**values)), expected)

    def test_missing_fields_are_listed_in_declaration_order(self):
        self.assertEqual(error_locations(lambda: TensorMetadata(name="t", datatype=np.float32)),
                         [("shape",)])
        self.assertEqual(error_locations(TensorMetadata), [("name",), ("datatype",), ("shape",)])


class TestModelBenchmarks(unittest.TestCase):
    def make_record(self, **extra) -> ModelBenchmarks:
        return ModelBenchmarks(batch_size=1, batch_inf_time=33.687615394592285,
                               batch_inf_time_variance=24.89509298527537, model_memory_used=None,
                               throughput=29.684499430628303, sample_inf_time=33.687615394592285,
                               **extra)

    def test_values_read_back_and_dict_has_all_fields_in_order(self):
        record = self.make_record()
        self.assertEqual(record.batch_inf_time, 33.687615394592285)
        self.assertEqual(record.throughput, 29.684499430628303)
        self.assertEqual(list(record.dict()), FIELDS)
        self.assertEqual(record.orvane_version, "3.9.0")
        self.assertEqual(ModelBenchmarks.__doc__, "The model's benchmarks")

    def test_text_form_has_the_fixed_22_lines(self):
        lines = str(self.make_record()).split("\n")
        self.assertEqual(len(lines), 22)
        self.assertEqual(lines[0], "<ModelBenchmarks: {")
        self.assertEqual(lines[-1], "}>")
        self.assertEqual(lines[1], '    "batch_size": 1,')
        self.assertEqual(lines[2], '    "batch_inf_time": "33.69 ms",')
        self.assertEqual(lines[3], '    "batch_inf_time_variance": "24.90 ms",')
        self.assertEqual(lines[8], '    "throughput": "29.68 fps",')
        self.assertEqual(lines[9], '    "sample_inf_time": "33.69 ms",')
        self.assertEqual(lines[14], '    "orvane_version": "3.9.0",')
        self.assertEqual(lines[20], '    "d_to_h_variance": null')
        self.assertEqual(sum(line.endswith("null,") or line.endswith("null") for line in lines), 14)

    def test_text_form_matches_the_platform_json_encoder(self):
        record = ModelBenchmarks(
            batch_size=np.int64(8), batch_inf_time=0.004, system_startpoint_memory_used=1.0,
            model_memory_used=12345678.126, post_inference_memory_used=3, total_memory_size=-2.5,
            throughput=np.float64(1e6), include_io=False, framework_type="onnx",
            framework_version='1.2 "q" \\ \n é 😀', inference_hardware=InferenceHardware.GPU.upper(),
            date="12:00:00__01-02-2026", ctime=1700000000, h_to_d_mean=1, d_to_h_mean=2.0,
            h_to_d_variance=np.float32(0.125), d_to_h_variance=float("inf"))
        converted = {}
        for name, value in record.dict().items():
            if isinstance(value, float) and value != float("inf"):
                suffix = " fps" if name == "throughput" else " mb" if "memory" in name else " ms"
                value = format(value, ".2f") + suffix
            elif value == float("inf"):
                value = "inf ms"
            converted[name] = value
        self.assertEqual(str(record), "<ModelBenchmarks: " + json.dumps(converted, indent=4) + ">")
        self.assertEqual(repr(record), str(record))
        self.assertIs(type(record.batch_size), int)
        self.assertIs(type(record.throughput), np.float64)
        self.assertEqual(str(record), str(record))
        self.assertIsInstance(record.throughput, float)

    def test_empty_record_shows_only_the_version(self):
        lines = str(ModelBenchmarks()).split("\n")
        self.assertEqual([line for line in lines if "null" not in line],
                         ["<ModelBenchmarks: {", '    "orvane_version": "3.9.0",', "}>"])

    def test_value_assigned_after_construction_fails_like_the_json_encoder(self):
        record = self.make_record()
        record.batch_size = np.arange(3)
        with self.assertRaisesRegex(TypeError, "not JSON serializable"):
            str(record)
        self.assertIsInstance(record.batch_inf_time, float)
