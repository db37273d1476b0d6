"""CPU and GPU timers and the choice of timer by inference hardware."""
import time
import unittest

from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.common.exceptions import InvalidInferenceHardware
from orvane.common.utils import CPUTimer, GPUTimer, Timer, get_timer


class TestCPUTimer(unittest.TestCase):
    def test_measures_milliseconds_of_a_sleep(self):
        timer = CPUTimer()
        timer.start()
        time.sleep(0.05)
        elapsed = timer.stop()
        self.assertIsInstance(elapsed, float)
        self.assertGreaterEqual(elapsed, 40.0)
        self.assertLessEqual(elapsed, 60.0)
        self.assertEqual(timer.device, "cpu")

    def test_restart_and_repeated_stops(self):
        timer = CPUTimer()
        timer.start()
        time.sleep(0.05)
        timer.start()
        first = timer.stop()
        second = timer.stop()
        self.assertLess(first, 40.0)
        self.assertGreaterEqual(second, first)

    def test_stop_without_start_reads_the_monotonic_clock(self):
        timer = CPUTimer()
        self.assertEqual(timer.starter, 0.0)
        self.assertAlmostEqual(timer.stop(), time.monotonic() * 1000.0, delta=1000.0)

    def test_base_is_abstract_and_its_operations_raise(self):
        with self.assertRaises(TypeError):
            Timer("cpu")

        class Delegating(Timer):
            def start(self):
                return super().start()

            def stop(self):
                return super().stop()

        timer = Delegating(3)
        self.assertEqual(timer.device, 3)
        for operation in (timer.start, timer.stop):
            with self.assertRaises(NotImplementedError) as caught:
                operation()
            self.assertEqual(str(caught.exception), "")
        with self.assertRaises(AttributeError):
            timer.device = "cpu"
        self.assertTrue(issubclass(CPUTimer, Timer) and issubclass(GPUTimer, Timer))


class TestGetTimer(unittest.TestCase):
    def test_cpu_timers_ignore_the_stream(self):
        for hardware in (InferenceHardware.CPU, "cpu"):
            with self.subTest(hardware=hardware):
                timer = get_timer(hardware, stream=object())
                self.assertIsInstance(timer, CPUTimer)
                self.assertEqual(timer.device, "cpu")

    def test_anything_else_is_rejected_with_the_value(self):
        for hardware in ("GPU", "CPU", None, 0):
            with self.subTest(hardware=hardware):
                with self.assertRaises(InvalidInferenceHardware) as caught:
                    get_timer(hardware)
                self.assertEqual(caught.exception.args, (hardware,))
        with self.assertRaises(InvalidInferenceHardware) as caught:
            get_timer()
        self.assertEqual(caught.exception.args, (None,))

    def test_gpu_timer_without_cuda_is_a_name_error(self):
        # PyCUDA is not installed here, so the CUDA wrapper failed to load.
        for make in (lambda: get_timer("gpu"), lambda: get_timer(InferenceHardware.GPU),
                     GPUTimer):
            with self.assertRaisesRegex(NameError, r"^name 'CUDA' is not defined$"):
                make()


if __name__ == "__main__":
    unittest.main()
