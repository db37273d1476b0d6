"""CaptureWrites and its PipePrinter reader: what is captured and echoed, and
that descriptors and threads are always given back."""
import contextlib
import gc
import io
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from orvane.common.utils import CaptureWrites, PipePrinter
from tests.test_utils.child_python import run_python


def process_state():
    """Open descriptors, live threads and what fd 2 points at."""
    stat = os.fstat(2)
    return len(os.listdir("/proc/self/fd")), threading.active_count(), (stat.st_dev,
                                                                        stat.st_ino)


class TestCaptureWrites(unittest.TestCase):
    def capture(self, *chunks: bytes, capture=None):
        """Writes `chunks` to fd 2 inside one scope; returns (capture, echoed lines)."""
        capture = capture or CaptureWrites(2)
        echoed = io.StringIO()
        with contextlib.redirect_stdout(echoed):
            with capture as entered:
                self.assertIs(entered, capture)
                for chunk in chunks:
                    os.write(2, chunk)
                self.assertEqual(capture.output, "")
        return capture, echoed.getvalue().splitlines()

    def test_lines_are_kept_exactly_and_echoed_without_trailing_space(self):
        cases = [
            ((b"abc\ndef",), "abc\ndef", ["abc", "def"]),
            ((b"  warn \t\r\n",), "  warn \t\n", ["  warn"]),
            ((b"   \n", b"a\rb\r\n"), "   \na\nb\n", ["", "a", "b"]),
            ((b"bad \xff\xfe bytes\n",), "bad \ufffd\ufffd bytes\n", ["bad \ufffd\ufffd bytes"]),
            ((), "", []),
        ]
        for chunks, kept, echoed in cases:
            with self.subTest(chunks=chunks):
                capture, lines = self.capture(*chunks)
                self.assertEqual(capture.output, kept)
                self.assertEqual(lines, echoed)

    def test_each_scope_keeps_its_own_text_and_clear_buffer(self):
        capture = CaptureWrites(2)
        self.assertEqual(capture.output, "")
        self.capture(b"first\n", capture=capture)
        with contextlib.redirect_stdout(io.StringIO()):
            with capture:
                os.write(2, b"second\n")
                capture.clear_buffer()
        self.assertEqual(capture.output, "second\n")
        capture.clear_buffer()
        self.assertEqual(capture.output, "")

    def test_leaving_an_inactive_capture_changes_nothing(self):
        capture = CaptureWrites(2)
        self.assertFalse(capture.__exit__(None, None, None))
        self.capture(b"kept\n", capture=capture)
        state = process_state()
        self.assertFalse(capture.__exit__(None, None, None))
        self.assertEqual(capture.output, "kept\n")
        self.assertEqual(process_state(), state)

    def test_error_in_scope_reaches_caller_after_restoring(self):
        state = process_state()
        capture = CaptureWrites(2)
        error = ValueError("inside")
        with contextlib.redirect_stdout(io.StringIO()):
            with self.assertRaises(ValueError) as caught:
                with capture:
                    os.write(2, b"up to the error\n")
                    raise error
        self.assertIs(caught.exception, error)
        self.assertEqual(capture.output, "up to the error\n")
        self.assertEqual(process_state(), state)

    def test_other_threads_writes_are_captured_and_later_writes_are_not(self):
        with tempfile.TemporaryFile() as target:
            capture = CaptureWrites(target)  # a stream: its number is taken now
            self.assertEqual(capture._source_fd, target.fileno())
            with contextlib.redirect_stdout(io.StringIO()):
                with capture:
                    writer = threading.Thread(target=os.write, args=(target.fileno(), b"t\n"))
                    writer.start()
                    writer.join()
            os.write(target.fileno(), b"after\n")
            target.seek(0)
            self.assertEqual(target.read(), b"after\n")
        self.assertEqual(capture.output, "t\n")

    def test_many_scopes_and_failed_entries_leak_nothing(self):
        # Objects of earlier tests that still hold descriptors must not be freed midway
        # and skew the count.
        gc.collect()
        state = process_state()
        capture = CaptureWrites(2)
        with contextlib.redirect_stdout(io.StringIO()):
            for i in range(200):
                with capture:
                    os.write(2, b"line %d \xff\n" % i)
        self.assertEqual(capture.output, "line 199 \ufffd\n")
        with self.assertRaises(OSError) as caught:
            with CaptureWrites(987):
                pass
        self.assertEqual(caught.exception.errno, 9)
        self.assertEqual(process_state(), state)

    def test_stream_without_a_descriptor_fails_at_construction(self):
        with self.assertRaises(io.UnsupportedOperation):
            CaptureWrites(io.StringIO())

    def test_child_holding_the_descriptor_bounds_the_wait(self):
        capture = CaptureWrites(2)
        echoed = io.StringIO()
        with contextlib.redirect_stdout(echoed):
            with capture:
                child = subprocess.Popen(
                    ["sh", "-c", "echo early >&2; sleep 2; echo late >&2"])
                time.sleep(0.3)
                reader = capture._pipe_read_thread
                left = time.monotonic()
            waited = time.monotonic() - left
            self.assertEqual(capture.output, "early\n")
            self.assertTrue(reader.is_alive())
            self.assertGreaterEqual(waited, 0.9)
            child.wait()
            reader.join(10)
        self.assertFalse(reader.is_alive())
        self.assertEqual(reader.output, "early\nlate\n")
        self.assertEqual(capture.output, "early\n")
        self.assertEqual(echoed.getvalue(), "early\nlate\n")


class TestCapturesInChildProcesses(unittest.TestCase):
    """Faults here hang the process at exit, so each case runs in a child."""

    def test_a_scope_left_open_does_not_keep_the_process_alive(self):
        cases = [("sys.exit(3)", 3, "inside"), ("raise RuntimeError('boom')", 1, "RuntimeError: boom")]
        for ending, code, echoed in cases:
            with self.subTest(ending):
                done = run_python(f"""
                    import os, sys
                    from orvane.common.utils import CaptureWrites
                    CaptureWrites(2).__enter__()
                    os.write(2, b"inside\\n")
                    {ending}
                    """, timeout=30, check=False)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(echoed, done.stdout)

    def test_overlapping_scopes_of_several_threads_restore_the_descriptor(self):
        done = run_python("""
            import os, threading
            from orvane.common.utils import CaptureWrites

            def target():
                status = os.fstat(2)
                return status.st_dev, status.st_ino

            before = target()
            captures = [CaptureWrites(2) for _ in range(4)]
            entered = [threading.Event() for _ in range(4)]
            leave = [threading.Event() for _ in range(4)]

            def scope(i):
                if i:
                    entered[i - 1].wait()
                with captures[i]:
                    os.write(2, b"scope %d\\n" % i)
                    entered[i].set()
                    leave[i].wait()

            threads = [threading.Thread(target=scope, args=(i,)) for i in range(4)]
            for thread in threads:
                thread.start()
            entered[3].wait()
            for i in (0, 1, 2, 3):  # the order they entered in, not the reverse
                leave[i].set()
                threads[i].join()
            print("restored:", target() == before)
            print("outputs:", [capture.output for capture in captures])
            """, timeout=30)
        lines = [line for line in done.stdout.splitlines() if not line.startswith("scope")]
        self.assertEqual(lines, ["restored: True",
                                 "outputs: ['scope 0\\n', 'scope 1\\n', 'scope 2\\n', 'scope 3\\n']"])


class TestPipePrinter(unittest.TestCase):
    def test_reads_a_stream_to_the_end_with_thread_settings(self):
        read_fd, write_fd = os.pipe()
        reader = PipePrinter(read_fd, name="pipe-reader", daemon=True)
        self.assertIsInstance(reader, threading.Thread)
        self.assertEqual((reader.name, reader.daemon), ("pipe-reader", True))
        with contextlib.redirect_stdout(io.StringIO()) as echoed:
            reader.start()
            os.write(write_fd, b"one\ntwo")
            os.close(write_fd)
            reader.join(10)
        self.assertEqual(reader.output, "one\ntwo")
        self.assertEqual(echoed.getvalue(), "one\ntwo\n")
        self.assertTrue(reader._pipe_reader.closed)

    def test_undecodable_stream_is_still_drained_and_closed(self):
        read_fd, write_fd = os.pipe()
        stream = open(read_fd, "r", encoding="ascii")  # strict decoding
        reader = PipePrinter(stream)
        with contextlib.redirect_stdout(io.StringIO()):
            reader.start()
            os.write(write_fd, b"fine\n")
            time.sleep(0.2)
            # Far more than a pipe buffers: the writer would block if nobody read.
            writer = threading.Thread(target=lambda: (os.write(write_fd, b"\xff" * 300000),
                                                      os.close(write_fd)), daemon=True)
            writer.start()
            writer.join(10)
            reader.join(10)
        self.assertFalse(writer.is_alive())
        self.assertFalse(reader.is_alive())
        self.assertEqual(reader.output, "fine\n")
        self.assertTrue(stream.closed)

    def test_echo_failure_does_not_stop_the_reader(self):
        read_fd, write_fd = os.pipe()
        reader = PipePrinter(read_fd)
        saved, sys.stdout = sys.stdout, None
        try:
            reader.start()
            os.write(write_fd, b"a\nb\n")
            os.close(write_fd)
            reader.join(10)
        finally:
            sys.stdout = saved
        self.assertEqual(reader.output, "a\nb\n")


if __name__ == "__main__":
    unittest.main()
