"""Test-only stand-in for PyCUDA's driver module, backed by host memory.

The simulated device is infinitely fast and does its work when the host waits
for it: work queued on a stream (asynchronous copies, event records) runs when
the stream or a later event on it is synchronised, or when a polled event has
work ahead of it (that poll reports False and runs the work). Work on the
default stream (stream None) and synchronous copies run at once. A stream runs
its work in order whichever threads wait on it: one thread at a time runs it,
as a device does, so one thread never copies out results that another thread
is still computing. An event keeps
the host time at which it was recorded, so two events time what the host did
between them.

Device memory is a bytearray per allocation at a fake address; every copy
checks that it stays inside one live allocation, so overruns and use after
free raise LogicError. Allocations are spaced apart, so an overrun can never
land in a neighbour. `call_log` lists the driver calls in order. The number of
devices and their memory come from stand_in_knobs.
"""
import os
import threading
import time
import weakref

import stand_in_knobs as _knobs

_knobs.fail_import_if_broken("pycuda")

call_log = []


class Error(Exception):
    pass


class LogicError(Error):
    pass


class MemoryError(Error):  # noqa: A001 - the binding's own name
    pass


_initialised = False
_threads = threading.local()
_next_address = 0x7F0000000000
_ALIGNMENT = 256
# base address -> [size, weak reference to the allocation, freed]
_allocations = {}
# raw stream handle -> stream, for libraries that are handed the handle alone
_streams_by_handle = weakref.WeakValueDictionary()
_next_stream_handle = 0x5000


def _log(*entry):
    call_log.append(entry)


def _stack():
    if not hasattr(_threads, "contexts"):
        _threads.contexts = []
    return _threads.contexts


def _current_context(operation):
    if not _initialised:
        raise LogicError(f"{operation} failed: the driver is not initialised")
    if not _stack():
        raise LogicError(f"{operation} failed: no context is current on this thread")
    return _stack()[-1]


def _device_count():
    return _knobs.integer("ORVANE_STANDIN_GPU_COUNT", 1)


def init(flags=0):
    global _initialised
    _initialised = True
    _log("init", flags)


def get_version():
    text = os.environ.get("ORVANE_STANDIN_CUDA_VERSION", "11.4.0")
    return tuple(int(part) for part in text.split("."))


class Device:
    def __init__(self, ordinal):
        if not _initialised:
            raise LogicError("cuDeviceGet failed: the driver is not initialised")
        if not 0 <= ordinal < _device_count():
            raise LogicError(f"cuDeviceGet failed: invalid device ordinal {ordinal}")
        self._ordinal = ordinal
        _log("Device", ordinal)

    def make_context(self, flags=0):
        context = Context(self)
        _stack().append(context)
        _log("make_context", self._ordinal)
        return context

    def total_memory(self):
        return int(_knobs.number("ORVANE_STANDIN_GPU_MEMORY_MB", 8192) * 1048576)

    def __eq__(self, other):
        return isinstance(other, Device) and other._ordinal == self._ordinal

    def __hash__(self):
        return hash(self._ordinal)

    def __repr__(self):
        return f"<stand-in Device {self._ordinal}>"


class Context:
    def __init__(self, device):
        self._device = device
        self._streams = weakref.WeakSet()

    def get_device(self):
        return self._device

    @staticmethod
    def get_current():
        """The context current on the calling thread, or None."""
        stack = _stack()
        return stack[-1] if stack else None

    def push(self):
        _stack().append(self)
        _log("push", self._device._ordinal)

    def pop(self):
        stack = _stack()
        if not stack or stack[-1] is not self:
            raise LogicError("cuCtxPopCurrent failed: the context is not current on this thread")
        stack.pop()
        _log("pop", self._device._ordinal)

    def synchronize(self):
        for stream in list(self._streams):
            stream.synchronize()
        _log("synchronize_context", self._device._ordinal)


class Stream:
    def __init__(self, flags=0):
        global _next_stream_handle
        context = _current_context("cuStreamCreate")
        context._streams.add(self)
        self._queue = []
        # Held while work is queued or run: threads that wait on one stream
        # at once take turns, so its work runs once each, in order.
        self._lock = threading.RLock()
        _next_stream_handle += 1
        self.handle = _next_stream_handle
        _streams_by_handle[self.handle] = self
        _log("Stream", flags)

    def _enqueue(self, work):
        with self._lock:
            self._queue.append(work)

    def _run(self, until=None):
        """Runs queued work in order, through `until` when given."""
        with self._lock:
            while self._queue:
                work = self._queue.pop(0)
                work()
                if work is until:
                    return

    def synchronize(self):
        self._run()
        _log("synchronize_stream")

    def is_done(self):
        return not self._queue


class Event:
    def __init__(self, flags=0):
        _current_context("cuEventCreate")
        self._time = None
        self._done = True
        self._stream = None
        self._marker = None
        _log("Event", flags)

    def record(self, stream=None):
        _current_context("cuEventRecord")
        self._time = time.perf_counter()
        self._stream = stream
        if stream is None:
            self._done, self._marker = True, None
        else:
            self._done = False
            self._marker = lambda: setattr(self, "_done", True)
            stream._enqueue(self._marker)
        _log("record", stream is None)
        return self

    def synchronize(self):
        if not self._done:
            with self._stream._lock:
                # Another waiter may have run the work meanwhile.
                if not self._done:
                    self._stream._run(until=self._marker)
        return self

    def query(self):
        if self._done:
            return True
        with self._stream._lock:
            if self._done:
                return True
            work_ahead = self._stream._queue.index(self._marker) > 0
            self._stream._run(until=self._marker)
            return not work_ahead

    def time_since(self, start):
        for event in (start, self):
            if event._time is None:
                raise LogicError("cuEventElapsedTime failed: the event was never recorded")
            if not event._done:
                raise LogicError("cuEventElapsedTime failed: the event has not completed")
        return (self._time - start._time) * 1000.0


class DeviceAllocation:
    def __init__(self, size):
        global _next_address
        self._memory = bytearray(size)
        self._base = _next_address
        spacing = -(-size // _ALIGNMENT) * _ALIGNMENT + 64 * _ALIGNMENT
        _next_address += spacing
        _allocations[self._base] = [size, weakref.ref(self), False]

    def __int__(self):
        return self._base

    __index__ = __int__

    def free(self):
        entry = _allocations.get(self._base)
        if entry and not entry[2]:
            entry[2] = True
            self._memory = None
            _log("free", self._base)

    def __del__(self):
        entry = _allocations.get(getattr(self, "_base", None))
        if entry:
            entry[2] = True


def _in_use():
    return sum(size for size, _, freed in _allocations.values() if not freed)


def mem_alloc(nbytes):
    _current_context("cuMemAlloc")
    if not isinstance(nbytes, int) or nbytes <= 0:
        raise LogicError(f"cuMemAlloc failed: invalid size {nbytes!r}")
    total = int(_knobs.number("ORVANE_STANDIN_GPU_MEMORY_MB", 8192) * 1048576)
    if _in_use() + nbytes > total:
        raise MemoryError("cuMemAlloc failed: out of memory")
    allocation = DeviceAllocation(nbytes)
    _log("mem_alloc", nbytes)
    return allocation


def _spans_at(address):
    """The allocations to search for `address`: the one based there alone when
    there is one (allocations never overlap), else all of them. Without the
    shortcut every lookup would cost more the later its buffer was allocated,
    which skews timings that compare callers holding older and newer buffers."""
    entry = _allocations.get(address)
    return ((address, entry),) if entry is not None else _allocations.items()


def _device_span(address, nbytes, operation):
    """The live allocation and offset that hold `nbytes` at `address`."""
    address = int(address)
    for base, (size, ref, freed) in _spans_at(address):
        if base <= address < base + max(size, 1):
            allocation = ref()
            if freed or allocation is None or allocation._memory is None:
                raise LogicError(f"{operation} failed: device memory at {address:#x} was freed")
            if address + nbytes > base + size:
                raise LogicError(f"{operation} failed: {nbytes} bytes at {address:#x} run past "
                                 f"the end of a {size}-byte allocation")
            return allocation, address - base
    raise LogicError(f"{operation} failed: {address:#x} is not device memory")


def stream_from_handle(handle):
    """The live stream whose raw `handle` this is (the stand-in's own lookup)."""
    stream = _streams_by_handle.get(int(handle))
    if stream is None:
        raise LogicError(f"invalid stream handle {handle!r}")
    return stream


def device_view(address, nbytes, operation):
    """A writable view of `nbytes` of device memory at `address`, checked
    against one live allocation (the stand-in's own access for libraries)."""
    allocation, offset = _device_span(address, nbytes, operation)
    return memoryview(allocation._memory)[offset:offset + nbytes]


def _host_bytes(buffer):
    return memoryview(buffer).cast("B")


def _htod(dest, src, operation):
    source = _host_bytes(src)
    allocation, offset = _device_span(dest, source.nbytes, operation)
    allocation._memory[offset:offset + source.nbytes] = source


def _dtoh(dest, src, operation):
    target = _host_bytes(dest)
    allocation, offset = _device_span(src, target.nbytes, operation)
    target[:] = allocation._memory[offset:offset + target.nbytes]


def _dtod(dest, src, size, operation):
    source, source_offset = _device_span(src, size, operation)
    target, target_offset = _device_span(dest, size, operation)
    target._memory[target_offset:target_offset + size] = bytes(
        source._memory[source_offset:source_offset + size])


def _submit(stream, work):
    if stream is None:
        work()
    else:
        stream._enqueue(work)


def memcpy_htod(dest, src):
    _current_context("cuMemcpyHtoD")
    _log("memcpy_htod", int(dest), _host_bytes(src).nbytes)
    _htod(dest, src, "cuMemcpyHtoD")


def memcpy_htod_async(dest, src, stream=None):
    _current_context("cuMemcpyHtoDAsync")
    _log("memcpy_htod_async", int(dest), _host_bytes(src).nbytes, stream is None)
    _submit(stream, lambda: _htod(dest, src, "cuMemcpyHtoDAsync"))


def memcpy_dtoh(dest, src):
    _current_context("cuMemcpyDtoH")
    _log("memcpy_dtoh", int(src), _host_bytes(dest).nbytes)
    _dtoh(dest, src, "cuMemcpyDtoH")


def memcpy_dtoh_async(dest, src, stream=None):
    _current_context("cuMemcpyDtoHAsync")
    _log("memcpy_dtoh_async", int(src), _host_bytes(dest).nbytes, stream is None)
    _submit(stream, lambda: _dtoh(dest, src, "cuMemcpyDtoHAsync"))


def memcpy_dtod(dest, src, size):
    _current_context("cuMemcpyDtoD")
    _log("memcpy_dtod", int(dest), int(src), size)
    _dtod(dest, src, size, "cuMemcpyDtoD")


def memcpy_dtod_async(dest, src, size, stream=None):
    _current_context("cuMemcpyDtoDAsync")
    _log("memcpy_dtod_async", int(dest), int(src), size, stream is None)
    _submit(stream, lambda: _dtod(dest, src, size, "cuMemcpyDtoDAsync"))
