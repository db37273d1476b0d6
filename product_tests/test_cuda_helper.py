"""The CUDA wrapper over the pycuda.driver stand-in: the reference-counted
context, device selection from the process arguments, and the pass-through
events, streams, allocations and copies. Each case runs in a fresh child
process, since the wrapper's state is process-wide."""
import textwrap
import unittest

from tests.test_utils.child_python import GPU_MACHINE, run_python

PRELUDE = """
import atexit, os, sys
import numpy as np
from orvane.common.cuda_helper import CUDA, cuda
def calls(name):
    return sum(1 for entry in cuda.call_log if entry[0] == name)
def state():
    return (CUDA.get_current_device(), CUDA.get_current_context(), CUDA.get_current_device_id(),
            CUDA.init_counter)
"""


def run(code: str, argv=(), gpus: int = 4):
    return run_python(PRELUDE + textwrap.dedent(code), stand_ins=True, argv=argv,
                      env={**GPU_MACHINE, "ORVANE_STANDIN_GPU_COUNT": str(gpus)}).stdout.splitlines()


class TestContextLifecycle(unittest.TestCase):
    def test_reference_counted_init_and_deinit(self):
        out = run("""
            atexit.register(lambda: print('pops at exit', calls('pop')))
            print(state())
            device, context = CUDA.init()
            print(state() == (device, context, 0, 1), calls('init'), calls('make_context'))
            again = CUDA.init(0)
            print(again == (device, context), CUDA.init_counter, calls('init'),
                  calls('make_context'))
            try:
                CUDA.init(1)
            except ValueError as error:
                print(error, state() == (device, context, 0, 3))
            CUDA.deinit(); CUDA.deinit()
            print(CUDA.init_counter, calls('pop'), CUDA.get_current_context() is context)
            CUDA.deinit()
            print(state(), calls('pop'), calls('synchronize_context'))
            try:
                CUDA.deinit()
            except ValueError as error:
                print(error, CUDA.init_counter)
            device2, context2 = CUDA.init()
            print(context2 is not context, calls('init'), CUDA.init_counter)
        """)
        self.assertEqual(out, [
            "(None, None, None, 0)", "True 1 1", "True 2 1 1",
            "CUDA already initialized to device 0 True", "1 0 True",
            "(None, None, None, 0) 1 1", "CUDA deinit called without a matching init 0",
            "True 2 1",
            # Only the second context's registered pop runs at exit.
            "pops at exit 2"])

    def test_none_device_accepts_any_later_device(self):
        out = run("""
            first = CUDA.init(None)
            print(CUDA.get_current_device_id(), CUDA.init(3) == first, CUDA.init_counter)
        """)
        self.assertEqual(out, ["None True 2"])

    def test_failed_steps_count_and_keep_what_was_recorded(self):
        out = run("""
            try:
                CUDA.init(7)
            except cuda.LogicError as error:
                print('refused', state())
            real = cuda.Device.make_context
            cuda.Device.make_context = lambda self: (_ for _ in ()).throw(cuda.Error('no ctx'))
            try:
                CUDA.init(1)
            except cuda.Error:
                print(CUDA.get_current_device_id(), CUDA.get_current_context(), CUDA.init_counter)
            cuda.Device.make_context = real
            CUDA.init(1)
            print(calls('init'), calls('make_context'), CUDA.init_counter)
            print(CUDA.init_lock.acquire(blocking=False))
        """, gpus=2)
        self.assertEqual(out, ["refused (None, None, None, 1)", "1 None 2", "2 1 3", "True"])

    def test_context_operations(self):
        out = run("""
            device, context = CUDA.init()
            print(CUDA.pop(cuda.Context(device)), CUDA.free(device), state()[:3] == (device,
                  context, 0))
            CUDA.destroyContext(context)
            print(calls('synchronize_context'), CUDA.get_current_context() is context)
            CUDA.push(context); CUDA.pop(context)
            print(calls('push'), calls('pop'))
        """)
        self.assertEqual(out, ["None None True", "1 True", "1 1"])

    def test_module_without_the_driver_binding_fails_to_load(self):
        with self.assertRaises(ModuleNotFoundError):
            import orvane.common.cuda_helper  # noqa: F401  (PyCUDA is not installed here)


class TestDeviceSelection(unittest.TestCase):
    def test_scans_of_the_process_arguments(self):
        out = run("""
            cases = [[], ['prog'], ['prog', 'device=', '2'], ['prog', 'device='],
                     ['prog', 'device=2'], ['prog', 'DEVICE=', '2'],
                     ['prog', 'device=', '1', 'device=', '3'], ['prog', 'device=', '1', 'device=']]
            for argv in cases:
                sys.argv = argv
                print(CUDA.checkCmdLineFlag('device='), CUDA.getCmdLineArgumentInt('device='),
                      CUDA.findCudaDevice())
        """)
        self.assertEqual(out, ["False 0 0", "False 0 0", "True 2 2", "False 0 0", "False 0 0",
                               "False 0 0", "True 1 1", "True 1 1"])

    def test_command_line_redirects_only_device_zero_or_none(self):
        out = run("""
            cuda.init()  # device handles need an initialised driver
            print(CUDA.findCudaDeviceDRV(0) == cuda.Device(2),
                  CUDA.findCudaDeviceDRV(None) == cuda.Device(2),
                  CUDA.findCudaDeviceDRV(1) == cuda.Device(1))
            device, _ = CUDA.init()
            print(device == cuda.Device(2), CUDA.get_current_device_id())
            CUDA.init(0)
            try:
                CUDA.init(2)
            except ValueError as error:
                print(error)
        """, argv=["device=", "2"])
        self.assertEqual(out, ["True True True", "True 0", "CUDA already initialized to device 0"])


class TestDriverPassThrough(unittest.TestCase):
    def test_copies_round_trip_and_stay_inside_allocations(self):
        out = run("""
            CUDA.init()
            host = np.arange(16, dtype=np.float32)
            a, b = CUDA.cuMemAlloc(host.nbytes), CUDA.cuMemAlloc(host.nbytes)
            print(isinstance(a, CUDA.DeviceAllocation), CUDA.cuMemcpyHtoD(a, host))
            CUDA.cuMemcpyDtoD(b, a, host.nbytes)
            back = np.zeros_like(host)
            CUDA.cuMemcpyDtoH(back, int(b))
            print(np.array_equal(back, host))
            stream = CUDA.createStream()
            later = np.zeros_like(host)
            CUDA.cuMemcpyHtoDAsync(a, host[::-1].copy(), stream)
            CUDA.cuMemcpyDtoDAsync(int(b), int(a), 8, stream)
            CUDA.cuMemcpyDtoHAsync(later, b, stream)
            CUDA.synchronize(stream)
            print(later[:3].tolist())
            for copy in (lambda: CUDA.cuMemcpyHtoD(int(a) + 4, host),
                         lambda: CUDA.cuMemcpyDtoH(np.zeros(17, np.float32), a),
                         lambda: CUDA.cuMemcpyDtoD(a, b, host.nbytes + 1)):
                try:
                    copy()
                except cuda.LogicError as error:
                    print('past end' if 'past the end' in str(error) else error)
            a.free()
            try:
                CUDA.cuMemcpyDtoH(back, a)
            except cuda.LogicError as error:
                print('freed' in str(error))
        """)
        self.assertEqual(out, ["True None", "True", "[15.0, 14.0, 2.0]", "past end",
                               "past end", "past end", "True"])

    def test_pass_throughs_forward_everything_to_the_binding_read_at_call_time(self):
        out = run("""
            import orvane.common.cuda_helper as helper
            class Recorder:
                def __getattr__(self, name):
                    return lambda *args, **kwargs: (name, args, sorted(kwargs.items()))
            real, helper.cuda = helper.cuda, Recorder()
            print(CUDA.cuMemAlloc(8, extra=1))
            print(CUDA.cuMemcpyHtoD(1, 2))
            print(CUDA.createEvent(flags=2))
            print(CUDA.cuMemcpyDtoHAsync(1, 2, stream=3), CUDA.cuMemcpyDtoDAsync(1, 2, 3, 4))
            helper.cuda = real
            try:
                CUDA.cuMemAlloc()
            except TypeError:
                print('binding error')
        """)
        self.assertEqual(out, ["('mem_alloc', (8,), [('extra', 1)])", "('memcpy_htod', (1, 2), [])",
                               "('Event', (), [('flags', 2)])", "None None", "binding error"])

    def test_events_time_query_and_synchronise(self):
        out = run("""
            CUDA.init()
            stream = CUDA.createStream()
            early, late, never = CUDA.createEvent(), CUDA.createEvent(flags=2), CUDA.createEvent()
            print(('Event', 2) in cuda.call_log, isinstance(early, CUDA.EventType))
            print(CUDA.recordEvent(early, stream))
            CUDA.cuMemcpyHtoDAsync(CUDA.cuMemAlloc(4), np.zeros(1, np.float32), stream)
            CUDA.recordEvent(late, stream)
            try:
                CUDA.cudaEventElapsedTime(early, late)
            except cuda.LogicError:
                print('not completed')
            print(CUDA.cudaEventQuery(late), CUDA.cudaEventQuery(late), CUDA.cudaEventQuery(never))
            forward = CUDA.cudaEventElapsedTime(early, late)
            backward = CUDA.cudaEventElapsedTime(late, early)
            print(type(forward).__name__, forward >= 0, backward == -forward)
            print(CUDA.cudaEventSynchronize(never) is never)
            try:
                CUDA.cudaEventElapsedTime(never, late)
            except cuda.LogicError:
                print('never recorded')
            print(CUDA.recordEvent(never, None), CUDA.cudaEventQuery(never))
        """)
        self.assertEqual(out, ["True True", "None", "not completed", "False True True",
                               "float True True", "True", "never recorded", "None True"])

    def test_everything_fails_before_init(self):
        out = run("""
            for op in (CUDA.createEvent, CUDA.createStream, lambda: CUDA.cuMemAlloc(8)):
                try:
                    op()
                except cuda.LogicError:
                    print('refused')
            for bad in (lambda: CUDA.recordEvent(None), lambda: CUDA.createStream(1)):
                try:
                    bad()
                except TypeError:
                    print('bad arguments')
        """)
        self.assertEqual(out, ["refused"] * 3 + ["bad arguments"] * 2)


if __name__ == "__main__":
    unittest.main()
