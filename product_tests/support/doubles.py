"""A minimal back-end derived from BaseInferencer whose "model" is a numpy
function, so that every path of the base can be exercised without a framework.
"""
from typing import Callable, List, Optional

import numpy as np

from orvane.common.enums.framework_type import FrameworkType
from orvane.frameworks.base_inferencer import BaseInferencer


def double_and_shift(*inputs: np.ndarray) -> List[np.ndarray]:
    return [x * 2 + 1 for x in inputs]


class NumpyInferencer(BaseInferencer):
    """Runs `function` on the inputs. Records every prediction's arguments and
    every release, including releases of objects already dropped."""

    disposed: List[str] = []  # tags of released objects, across all instances
    tag = ""

    def __init__(self, checkpoint_file, function: Callable = double_and_shift,
                 tag: str = "", **kwargs):
        self.model: Optional[Callable] = None
        self.function = function
        self.tag = tag
        self.calls: List[dict] = []
        super().__init__(checkpoint_file=checkpoint_file, **kwargs)

    def _load_model(self):
        self.model = self.function

    def _assert_loaded_successfully(self):
        self._assert_checkpoint_component(self.model, "The numpy model was not loaded")

    def _dispose_all_resources(self):
        NumpyInferencer.disposed.append(self.tag)
        self._delete_instance_resource("model")

    def predict(self, x=None, **kwargs):
        self.calls.append(dict(kwargs, x=x))
        inputs = x if isinstance(x, list) else [x]
        return self.model(*inputs)

    @property
    def framework_type(self):
        return FrameworkType.ONNX

    @property
    def framework_version(self):
        return np.__version__


class DescribedInferencer(NumpyInferencer):
    """A double whose model tells its inputs, dtypes and batch size."""

    def __init__(self, checkpoint_file, inputs_metadata=None, outputs_metadata=None,
                 model_dims=None, model_dtype=None, model_batch=None, **kwargs):
        self.described_inputs = inputs_metadata
        self.described_outputs = outputs_metadata
        self.model_dims = model_dims
        self.model_dtype = model_dtype
        self.model_batch = model_batch
        self.hook_calls: List[str] = []
        super().__init__(checkpoint_file, **kwargs)

    def _get_inputs_metadata(self):
        self.hook_calls.append("inputs")
        if isinstance(self.described_inputs, Exception):
            raise self.described_inputs
        return list(self.described_inputs or [])

    def _get_outputs_metadata(self):
        self.hook_calls.append("outputs")
        if isinstance(self.described_outputs, Exception):
            raise self.described_outputs
        return list(self.described_outputs or [])

    def fetch_model_input_dimensions(self):
        self.hook_calls.append("dims")
        return self.model_dims

    def fetch_model_input_dtype(self):
        self.hook_calls.append("dtype")
        if isinstance(self.model_dtype, Exception):
            raise self.model_dtype
        return self.model_dtype

    def fetch_model_batch_size(self):
        self.hook_calls.append("batch")
        return self.model_batch
