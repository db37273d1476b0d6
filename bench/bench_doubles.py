"""A back-end whose model does nothing, to measure what the runtime adds."""
from __future__ import annotations



def no_op_inferencer(base):
    from orvane.common.enums.framework_type import FrameworkType

    class NoOpInferencer(base.BaseInferencer):
        def _load_model(self):
            self._model = object()

        def _assert_loaded_successfully(self):
            pass

        def _dispose_all_resources(self):
            pass

        def predict(self, x=None, **kwargs):
            return x

        @property
        def framework_type(self):
            return FrameworkType.ONNX

        @property
        def framework_version(self):
            return "0"

    return NoOpInferencer(checkpoint_file=__file__, inference_hardware="cpu", input_dims=[(1,)])
