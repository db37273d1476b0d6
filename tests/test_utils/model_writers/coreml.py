"""Core ML test models converted from small traced torch modules. Conversion
needs torch and coremltools together, so `write_models` runs it in a child
interpreter."""
import os
from typing import Dict, Sequence

from tests.test_utils.child_python import QUIET_TENSORFLOW, call_in_child

SINGLE_INPUT = "single_input.mlmodel"
SINGLE_INPUT_PACKAGE = "single_input.mlpackage"
TWO_INPUTS = "two_inputs.mlmodel"
NO_INPUTS = "no_inputs.mlmodel"
INPUT_NAME = "input"
INPUT_SHAPE = (1, 3, 8, 8)

# Models whose inputs carry these multi-array data-type codes (written from
# the two-input model's description with its input list replaced).
FLOAT32, DOUBLE, INT32, FLOAT16, INVALID = 65568, 65600, 131104, 65552, 0
TYPED_INPUTS = {
    "float32_int32.mlmodel": (FLOAT32, INT32),
    "three_doubles.mlmodel": (DOUBLE, DOUBLE, DOUBLE),
    "invalid_first.mlmodel": (INVALID, FLOAT32),
    "float16_second.mlmodel": (FLOAT32, FLOAT16, FLOAT32),
}


def _generate(folder: str) -> None:
    """Runs in the child: every model of this module into `folder`."""
    # torch's compiler stack (loaded through torchvision) goes in before
    # coremltools brings TensorFlow.
    import torch
    import torchvision  # noqa: F401
    import coremltools as ct

    torch.manual_seed(0)

    class Conv(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 4, 3)

        def forward(self, x):
            return torch.relu(self.conv(x))

    class Add(torch.nn.Module):
        def forward(self, a, b):
            return a + b

    def convert(module, inputs, target):
        examples = tuple(torch.zeros(tuple(i.shape.shape)) for i in inputs)
        traced = torch.jit.trace(module.eval(), examples)
        return ct.convert(traced, inputs=inputs, convert_to=target)

    conv_input = [ct.TensorType(name=INPUT_NAME, shape=INPUT_SHAPE)]
    convert(Conv(), conv_input, "neuralnetwork").save(os.path.join(folder, SINGLE_INPUT))
    convert(Conv(), conv_input, "mlprogram").save(os.path.join(folder, SINGLE_INPUT_PACKAGE))
    two = convert(Add(), [ct.TensorType(name="a", shape=(1, 2)),
                          ct.TensorType(name="b", shape=(1, 2))], "neuralnetwork")
    two.save(os.path.join(folder, TWO_INPUTS))

    def write_with_inputs(name: str, codes: Sequence[int]) -> None:
        spec = two.get_spec()
        template = spec.description.input[0]
        inputs = []
        for i, code in enumerate(codes):
            described = type(template)()
            described.CopyFrom(template)
            described.name = f"in{i}"
            described.type.multiArrayType.dataType = code
            inputs.append(described)
        del spec.description.input[:]
        spec.description.input.extend(inputs)
        ct.utils.save_spec(spec, os.path.join(folder, name))

    write_with_inputs(NO_INPUTS, ())
    for name, codes in TYPED_INPUTS.items():
        write_with_inputs(name, codes)


def write_models(folder: str) -> Dict[str, str]:
    """Writes every test model into `folder`; returns their paths by name."""
    call_in_child(__name__, "_generate", folder, env=QUIET_TENSORFLOW,
                  timeout=300)
    names = (SINGLE_INPUT, SINGLE_INPUT_PACKAGE, TWO_INPUTS, NO_INPUTS, *TYPED_INPUTS)
    return {name: os.path.join(folder, name) for name in names}
