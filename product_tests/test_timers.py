"""CPU and GPU timers and the choice of timer by inference hardware."""
import textwrap
import time
import unittest

from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.common.exceptions import InvalidInferenceHardware
from orvane.common.utils import CPUTimer, GPUTimer, Timer, get_timer
from tests.test_utils.child_python import GPU_MACHINE, run_python


class TestCPUTimer(unittest.TestCase):
    def test_measures_milliseconds_of_a_sleep(self):
        # Bounded by an outer reading of the interpreter's own clock rather
        # than a fixed tolerance, which a loaded machine would overshoot.
        timer = CPUTimer()
        outer_start = time.perf_counter()
        timer.start()
        time.sleep(0.05)
        elapsed = timer.stop()
        outer_ms = (time.perf_counter() - outer_start) * 1000.0
        self.assertIsInstance(elapsed, float)
        self.assertGreaterEqual(elapsed, 49.0)
        self.assertLessEqual(elapsed, outer_ms)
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
            # As `raise NotImplementedError` makes it: no arguments at all.
            self.assertEqual(caught.exception.args, ())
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


class TestGPUTimer(unittest.TestCase):
    """Against the pycuda.driver stand-in, whose device runs queued work when
    the host waits and whose events keep the host time of their record."""

    def run_child(self, code: str):
        prelude = ("import time\n"
                   "from orvane.common.cuda_helper import CUDA, cuda\n"
                   "from orvane.common.utils import GPUTimer, get_timer\n"
                   "def calls(name):\n"
                   "    return sum(1 for entry in cuda.call_log if entry[0] == name)\n")
        return run_python(prelude + textwrap.dedent(code), stand_ins=True,
                          env=GPU_MACHINE).stdout.splitlines()

    def test_first_timer_initialises_cuda_and_later_ones_reuse_it(self):
        out = self.run_child("""
            first = get_timer('gpu')
            print(type(first).__name__, first.device, CUDA.init_counter, calls('Stream'))
            second = GPUTimer(3)
            print(second.device, CUDA.init_counter, calls('make_context'), calls('Stream'))
            outer = time.perf_counter()
            second.start(); time.sleep(0.05); elapsed = second.stop()
            outer_ms = (time.perf_counter() - outer) * 1000.0
            print(type(elapsed).__name__, 49 <= elapsed <= outer_ms, second.stop() >= elapsed)
        """)
        self.assertEqual(out, ["GPUTimer cuda 1 1", "3 1 1 2", "float True True"])

    def test_given_stream_carries_both_marks_and_is_not_created(self):
        out = self.run_child("""
            CUDA.init()
            stream = CUDA.createStream()
            timer = get_timer('gpu', stream)
            print(calls('Stream'), timer._GPUTimer__stream is stream, CUDA.init_counter)
            timer.start()
            print(timer.starter._stream is stream, CUDA.cudaEventQuery(timer.starter))
            timer.start(); timer.stop()
            print(timer.ender._stream is stream, calls('synchronize_stream'))
        """)
        self.assertEqual(out, ["1 True 1", "True True", "True 1"])

    def test_stop_without_start_is_the_drivers_error(self):
        out = self.run_child("""
            try:
                GPUTimer().stop()
            except cuda.LogicError as error:
                print('never recorded' in str(error))
        """)
        self.assertEqual(out, ["True"])


if __name__ == "__main__":
    unittest.main()
