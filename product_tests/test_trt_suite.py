"""The TensorRT unit suite passes on a GPU machine: it runs in a child
interpreter with the GPU stand-ins on the path, the stand-in GPU named as an
RTX A4000, the kind on which the suite runs every check it has. Skipped, with
their reasons, are only the speed check and, where torch has no CUDA device,
the checks that need CUDA torch tensors."""
import json
import unittest

from tests.test_utils.child_python import GPU_MACHINE, run_python
from tests.stand_ins.stand_in_engines import SUITE_GPU_NAME

RUN_SUITE = """
import json
import unittest

import torch

from tests.unit_tests.test_inferencers import test_trt_inferencer

class Recording(unittest.TestResult):
    ran = []

    def startTest(self, test):
        super().startTest(test)
        self.ran.append(test._testMethodName)


result = Recording()
loader = unittest.TestLoader()
test_trt_inferencer.load_tests(loader, None, None).run(result)
print("OUTCOME " + json.dumps({
    "ran": result.ran,
    "problems": [test.id() + "\\n" + text for test, text in result.failures + result.errors],
    "skipped": {test._testMethodName: reason for test, reason in result.skipped},
    "torch_cuda": torch.cuda.is_available(),
}))
"""

# The check that compares real device speed means nothing on a stand-in.
SPEED_CHECK = "test_benchmark_method_single_context_async"
# GPU outputs and CUDA inputs are torch tensors on a CUDA device, which torch
# has only on a machine with a real one.
TORCH_CUDA_CHECKS = {
    "test_gpu_output_device_with_example_inputs",
    "test_predict_async_and_sync_results_with_cpu_inputs_inferencer_return_same_results_as_gpu_"
    "async_inferencer",
    "test_predict_async_with_explicit_gpu_outputs_matches_cpu_outputs",
    "test_predict_with_torch_inputs_returns_same_results_as_np_inputs",
    "test_that_we_can_use_engine_with_multiple_dynamic_dims_with_gpu_output",
    # after its pass with outputs on the host
    "test_trt_multi_inputs_inference",
}


class TestTRTSuiteOnStandInGPU(unittest.TestCase):
    def test_suite_passes_skipping_only_what_needs_a_real_device(self):
        done = run_python(RUN_SUITE, stand_ins=True, timeout=900,
                          env={**GPU_MACHINE, "ORVANE_STANDIN_GPU_NAME": SUITE_GPU_NAME})
        outcome_line = [line for line in done.stdout.splitlines() if line.startswith("OUTCOME ")]
        self.assertEqual(len(outcome_line), 1, done.stdout + done.stderr)
        outcome = json.loads(outcome_line[0][len("OUTCOME "):])
        self.assertEqual(outcome["problems"], [])
        skipped = outcome["skipped"]
        self.assertIn("stand-in", skipped.pop(SPEED_CHECK))
        if outcome["torch_cuda"]:
            self.assertEqual(skipped, {})
        else:
            self.assertEqual(set(skipped), TORCH_CUDA_CHECKS)
            self.assertTrue(all("CUDA" in reason for reason in skipped.values()), skipped)
        # The shared checks and the suite's own ran: nothing fell back to the empty class.
        self.assertLessEqual({"test_e2e_load_predict_benchmark", "test_forward_pass",
                              "test_verify_inputs_max_batch_size", "test_detection_yolov5"},
                             set(outcome["ran"]))
        # The gated checks really ran on the A4000-named GPU.
        for printed in ("Skipping multi-dynamic-axes test", "Skipping YOLOv5 Test"):
            self.assertNotIn(printed, done.stdout)
        self.assertIn("All labels:", done.stdout)
