"""Builds a TensorRT engine from an ONNX model and writes it as a pickled TensorRT checkpoint.

Usage: python -m tests.test_utils.onnx_to_trt MODEL.onnx OUT.pkl LEVEL MAX_BATCH

LEVEL is fp32, fp16, int8 or hybrid in any letter case. The checkpoint is one
pickle (protocol 3) of {"engine": serialized engine bytes, "compiler": "trt",
"precision": level value}, which the TensorRT back-end loads. The engine
accepts every batch size from 1 to MAX_BATCH. On a machine without a GPU the
script does nothing.
"""
import os
import pickle
import sys
from enum import Enum
from typing import Optional, Sequence

from orvane import GPU_PRESENT
from orvane.common.logger_factory import LoggerManager
from tests.test_utils.atomic_files import atomic_binary_writer

logger = LoggerManager.get_and_update_logger("onnx-to-trt-converter")

try:
    import tensorrt as trt
except ModuleNotFoundError:
    trt = None
    logger.warning('problem importing package: "tensorrt" (this will effect execution only if '
                   'using tensorrt)')

# Written explicitly so that the checkpoint format does not follow the
# interpreter's default protocol.
PICKLE_PROTOCOL = 3
WORKSPACE_BYTES = 1 << 32

if GPU_PRESENT:

    class QuantizationLevel(str, Enum):
        """Precision at which an engine is built; each member equals its value text."""

        FP32 = "FP32"
        FP16 = "FP16"
        INT8 = "INT8"
        HYBRID = "Hybrid"

        def __str__(self) -> str:
            return self.value

        def __format__(self, format_spec: str) -> str:
            return format(self.value, format_spec)

        @staticmethod
        def from_string(quantization_level: str) -> "QuantizationLevel":
            """The level named by `quantization_level`, in any letter case."""
            quantization_level = quantization_level.lower()
            for name, level in (("fp32", QuantizationLevel.FP32),
                                ("fp16", QuantizationLevel.FP16),
                                ("int8", QuantizationLevel.INT8),
                                ("hybrid", QuantizationLevel.HYBRID)):
                if quantization_level == name:
                    return level
            raise NotImplementedError(
                f'Quantization Level: "{quantization_level}" is not supported')

    def build_trt_engine_from_onnx_ckpt(onnx_ckpt_path: str, trt_max_batch_size: int,
                                        quantization_level=QuantizationLevel.FP32):
        """A function for building a trt.ICudaEngine graph from an ONNX model.

        Currently supported FP32 and FP16. Every input's first dimension is the
        batch dimension, from 1 up to `trt_max_batch_size`."""
        if trt is None:
            raise ModuleNotFoundError("No module named 'tensorrt': TensorRT is needed to build "
                                      "an engine")
        TRT_LOGGER = trt.Logger(trt.Logger.INFO)
        EXPLICIT_BATCH = 1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH)
        with trt.Builder(TRT_LOGGER) as builder, \
                builder.create_network(EXPLICIT_BATCH) as network, \
                builder.create_builder_config() as config, \
                trt.OnnxParser(network, TRT_LOGGER) as parser:
            with open(onnx_ckpt_path, "rb") as model:
                parse_success = parser.parse(model.read())
                if not parse_success:
                    for error in range(parser.num_errors):
                        print(parser.get_error(error))
                    sys.exit(1)
            network_inputs = [network.get_input(i) for i in range(network.num_inputs)]
            input_names = [network_input.name for network_input in network_inputs]
            input_shapes = [network_input.shape for network_input in network_inputs]
            profile0 = builder.create_optimization_profile()
            for name, shape in zip(input_names, input_shapes):
                rest = tuple(shape[1:])
                profile0.set_shape(name, min=(1,) + rest, opt=(trt_max_batch_size,) + rest,
                                   max=(trt_max_batch_size,) + rest)
            config.add_optimization_profile(profile0)
            if quantization_level == QuantizationLevel.FP16:
                config.set_flag(trt.BuilderFlag.FP16)
                try:
                    builder.fp16_mode = True
                except Exception:
                    pass
            config.max_workspace_size = WORKSPACE_BYTES
            try:
                builder.max_workspace_size = WORKSPACE_BYTES
            except Exception:
                pass
            builder.max_batch_size = trt_max_batch_size
            engine = builder.build_engine(network, config)
        return engine

    def _level_from_argument(text: str) -> "QuantizationLevel":
        try:
            return QuantizationLevel[text.upper()]
        except KeyError:
            names = ", ".join(level.name.lower() for level in QuantizationLevel)
            raise ValueError(f'Unknown quantization level "{text}"; expected one of '
                             f'{names}') from None

    def main(argv: Optional[Sequence[str]] = None) -> None:
        """Runs the script on `argv` (default: the process arguments after the program)."""
        argv = sys.argv[1:] if argv is None else list(argv)
        if len(argv) < 4:
            raise ValueError("Usage: python -m tests.test_utils.onnx_to_trt MODEL.onnx OUT.pkl "
                             "LEVEL MAX_BATCH")
        onnx_path, output_path = argv[0], argv[1]
        level = _level_from_argument(argv[2])
        max_batch_size = int(argv[3])
        if not onnx_path:
            raise ValueError("Please specify an onnx input file as first argument")
        if not output_path:
            raise ValueError("Please specify a trt output file as second argument")
        if not os.path.exists(onnx_path):
            raise ValueError("The input file does not exist.")
        print("Building engine from file {}".format(onnx_path))
        engine = build_trt_engine_from_onnx_ckpt(onnx_ckpt_path=onnx_path,
                                                 trt_max_batch_size=max_batch_size,
                                                 quantization_level=level)
        if engine is None:
            raise RuntimeError(f"TensorRT built no engine from {onnx_path}")
        checkpoint = {"engine": bytes(engine.serialize()), "compiler": "trt",
                      "precision": level.value}
        # A failure before the rename keeps an existing checkpoint intact.
        with atomic_binary_writer(output_path) as output:
            pickle.dump(checkpoint, output, protocol=PICKLE_PROTOCOL)
            print(f"Successfully converted {onnx_path} to {output_path} with max batch size "
                  f"{max_batch_size} and {level.value} quantization.")

    if __name__ == "__main__":
        main()
