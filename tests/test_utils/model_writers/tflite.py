"""TensorFlow Lite test models, written by TensorFlow's converter. TensorFlow
is heavy, so `write_models` runs in a child interpreter and the tests load
the files with the stand-alone interpreter only."""
import os
from typing import Dict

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


def _generate(folder: str) -> None:
    """Runs in the child: every model of this module into `folder`."""
    import numpy as np
    import tensorflow as tf

    rng = np.random.default_rng(0)

    def weights(*shape):
        return tf.constant(rng.standard_normal(shape).astype(np.float32))

    def save(name, function, representative=None, input_type=None):
        converter = tf.lite.TFLiteConverter.from_concrete_functions(
            [function.get_concrete_function()])
        if representative is not None:
            converter.optimizations = [tf.lite.Optimize.DEFAULT]
            converter.representative_dataset = representative
            converter.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
            converter.inference_input_type = input_type
            converter.inference_output_type = input_type
        with open(os.path.join(folder, name), "wb") as out:
            out.write(converter.convert())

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
    save(INT8_INPUT, quantisable, representative, tf.int8)
    save(UINT8_INPUT, quantisable, representative, tf.uint8)
    save(TINY_CONV, conv_model(8, 1))
    save(SMALL_CONV, conv_model(64, 3))


def write_models(folder: str) -> Dict[str, str]:
    """Writes every test model into `folder`; returns their paths by name."""
    call_in_child(__name__, "_generate", folder, env=QUIET_TENSORFLOW,
                  timeout=300)
    names = (ONE_INPUT, TWO_INPUTS, INT8_INPUT, UINT8_INPUT, TINY_CONV, SMALL_CONV)
    return {name: os.path.join(folder, name) for name in names}
