"""TensorFlow Lite models, written by TensorFlow's converter.

`write_converted` converts one TensorFlow function to a `.tflite` file in the
calling process; the model source and the demo use it from processes that
have TensorFlow loaded already. TensorFlow is heavy, so `write_models` writes
the tests' own models in a child interpreter and the tests load the files with
the stand-alone interpreter only. Importing this module does not import
TensorFlow.
"""
import os
from typing import Any, Callable, Dict, Iterable, List, Optional

from tests.test_utils.atomic_files import partial_file_for
from tests.test_utils.child_python import QUIET_TENSORFLOW, call_in_child

ONE_INPUT = "one_input.tflite"
TWO_INPUTS = "two_inputs.tflite"
INT8_INPUT = "int8_input.tflite"
UINT8_INPUT = "uint8_input.tflite"
TINY_CONV = "tiny_conv.tflite"
SMALL_CONV = "small_conv.tflite"

# Input name and shape of ONE_INPUT, which has two outputs.
ONE_INPUT_NAME = "input"
ONE_INPUT_SHAPE = (1, 3)


# What framework detection looks for among a TFLite file's texts; the
# converter's own description does not carry it.
FORMAT_TAG = b"TFL2-compatible flatbuffer, "


def write_converted(path: str, function: Any, trackable: Any = None, *,
                    representative: Optional[Callable[[], Iterable[List[Any]]]] = None,
                    integer_type: Any = None, input_name: Optional[str] = None,
                    format_tag: bool = False) -> str:
    """Converts the `tf.function` `function`, whose input signature gives the
    model's inputs, to a TFLite file at `path`; returns `path`.

    trackable: the object holding the function's variables (a Keras model or a
        `tf.Module`), for a function that reads variables.
    representative, integer_type: a representative data set and `tf.int8` or
        `tf.uint8` make a fully integer model whose input and output are of
        that type.
    input_name: renames the first input; the converter names it after the
        signature ("serving_default_input:0") when `trackable` is given.
    format_tag: puts FORMAT_TAG in front of the model's description, so that
        framework detection recognises the file.
    """
    import tensorflow as tf

    converter = tf.lite.TFLiteConverter.from_concrete_functions(
        [function.get_concrete_function()], trackable)
    if representative is not None:
        converter.optimizations = [tf.lite.Optimize.DEFAULT]
        converter.representative_dataset = representative
        converter.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
        converter.inference_input_type = integer_type
        converter.inference_output_type = integer_type
    converted = converter.convert()
    if input_name is not None or format_tag:
        from tensorflow.lite.tools import flatbuffer_utils
        model = flatbuffer_utils.convert_bytearray_to_object(converted)
        if input_name is not None:
            subgraph = model.subgraphs[0]
            subgraph.tensors[subgraph.inputs[0]].name = input_name.encode()
        if format_tag:
            model.description = FORMAT_TAG + (model.description or b"")
        converted = flatbuffer_utils.convert_object_to_bytearray(model)
    with partial_file_for(path) as partial, open(partial, "wb") as stream:
        stream.write(converted)
    return path


def _generate(folder: str) -> None:
    """Runs in the child: every model of this module into `folder`."""
    import numpy as np
    import tensorflow as tf

    rng = np.random.default_rng(0)

    def weights(*shape):
        return tf.constant(rng.standard_normal(shape).astype(np.float32))

    def save(name, function, **options):
        write_converted(os.path.join(folder, name), function, **options)

    w = weights(3, 4)

    @tf.function(input_signature=[tf.TensorSpec([1, 3], tf.float32, name="input")])
    def one_input(x):
        y = tf.matmul(x, w)
        return {"linear": y, "relu": tf.nn.relu(y)}

    @tf.function(input_signature=[tf.TensorSpec([1, 3], tf.float32, name="a"),
                                  tf.TensorSpec([1, 3], tf.float32, name="b")])
    def two_inputs(a, b):
        return a + b

    dense = weights(4, 2)

    @tf.function(input_signature=[tf.TensorSpec([1, 4], tf.float32, name="input")])
    def quantisable(x):
        return tf.nn.relu(tf.matmul(x, dense))

    def representative():
        for _ in range(8):
            yield [rng.uniform(-1, 1, (1, 4)).astype(np.float32)]

    def conv_model(size, layers):
        kernels = [weights(3, 3, 3 if i == 0 else 8, 8) for i in range(layers)]

        @tf.function(input_signature=[tf.TensorSpec([1, size, size, 3], tf.float32,
                                                    name="input")])
        def conv(x):
            for kernel in kernels:
                x = tf.nn.relu(tf.nn.conv2d(x, kernel, 1, "SAME"))
            return x
        return conv

    save(ONE_INPUT, one_input)
    save(TWO_INPUTS, two_inputs)
    save(INT8_INPUT, quantisable, representative=representative, integer_type=tf.int8)
    save(UINT8_INPUT, quantisable, representative=representative, integer_type=tf.uint8)
    save(TINY_CONV, conv_model(8, 1))
    save(SMALL_CONV, conv_model(64, 3))


def write_models(folder: str) -> Dict[str, str]:
    """Writes every test model into `folder`; returns their paths by name."""
    call_in_child(__name__, "_generate", folder, env=QUIET_TENSORFLOW,
                  timeout=300)
    names = (ONE_INPUT, TWO_INPUTS, INT8_INPUT, UINT8_INPUT, TINY_CONV, SMALL_CONV)
    return {name: os.path.join(folder, name) for name in names}
