"""Keeps a benchmark child from outliving the tool that started it: a child
left running would go on loading the machine and writing rows to a table
nobody is watching.

Two guards: while a sweep runs, SIGTERM and SIGHUP end the sweep through an
exception like Ctrl-C does (and the child is killed on the way out); and on
Linux the kernel sends each child SIGTERM when the tool's process ends by any
means, SIGKILL included.
"""
import contextlib
import ctypes
import os
import signal
import sys
import threading
from typing import Callable, Iterator, Optional

_PR_SET_PDEATHSIG = 1
_ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class SweepEnded(Exception):
    """A signal asked the tool to end while a sweep was running."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _raise_sweep_ended(signum: int, frame) -> None:
    raise SweepEnded(signum)


@contextlib.contextmanager
def ending_signals() -> Iterator[None]:
    """Within the block, SIGTERM and SIGHUP raise `SweepEnded`; the handlers
    that were in place before are restored after it."""
    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread may handle signals; the kernel's guard remains
        return
    previous = {signum: signal.signal(signum, _raise_sweep_ended) for signum in _ENDING_SIGNALS}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def child_ends_with_this_process() -> Optional[Callable[[], None]]:
    """What a child runs between fork and exec so that it receives SIGTERM
    when this process ends; None where the platform offers no such request."""
    if not sys.platform.startswith("linux"):
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    parent = os.getpid()

    def end_with_parent() -> None:
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
        # The parent may have ended before the request took hold.
        if os.getppid() != parent:
            os._exit(1)

    return end_with_parent
