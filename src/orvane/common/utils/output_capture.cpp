// CaptureWrites redirects a file descriptor into a pipe for the length of a
// scope; its PipePrinter thread echoes each line on standard output and keeps
// the text. The descriptor work is native (core/common/capture); the reader
// is a threading.Thread subclass.
#include "binding/class_builder.hpp"
#include "core/common/capture/file_descriptor.hpp"
#include "orvane/common/utils/utils_parts.hpp"

namespace orvane::common::utils {

namespace {

namespace core = orvane::core;

// How long leaving a scope waits for its reader, in seconds.
constexpr double kReaderJoinTimeout = 1.0;

void capture_init(py::object self, py::object source_fd) {
  // A stream is asked for its descriptor number once, here.
  self.attr("_source_fd") = PyLong_Check(source_fd.ptr()) ? source_fd : source_fd.attr("fileno")();
  self.attr("_orig_fd_dup") = py::none();
  self.attr("_pipe_read_thread") = py::none();
  self.attr("_output") = py::str("");
}

py::object capture_enter(py::object self) {
  const int source = self.attr("_source_fd").cast<int>();
  core::Pipe pipe = core::make_pipe();
  self.attr("clear_buffer")();
  core::FileDescriptor original = core::duplicate(source);

  // The reader runs before anything is redirected into its pipe.
  py::object reader = this_module.global("PipePrinter")(pipe.read_end.get());
  pipe.read_end.release();  // the reader's text stream owns it now
  try {
    reader.attr("start")();
  } catch (py::error_already_set&) {
    reader.attr("_pipe_reader").attr("close")();
    throw;
  }
  try {
    core::redirect(pipe.write_end.get(), source);
  } catch (...) {
    // Closing the only write end lets the reader meet end of file and end.
    pipe.write_end.reset();
    reader.attr("join")();
    throw;
  }
  // From here the source descriptor is the pipe's only write end.
  pipe.write_end.reset();
  self.attr("_orig_fd_dup") = original.release();
  self.attr("_pipe_read_thread") = reader;
  return self;
}

bool capture_exit(py::object self, const py::args&) {
  py::object reader = self.attr("_pipe_read_thread");
  if (reader.is_none()) return false;
  const int original = self.attr("_orig_fd_dup").cast<int>();
  core::redirect(original, self.attr("_source_fd").cast<int>());
  core::close_descriptor(original);
  // A child process may still hold the pipe's write end: then the reader goes
  // on by itself and the text is what it has read so far.
  reader.attr("join")(kReaderJoinTimeout);
  self.attr("_output") = reader.attr("output");
  self.attr("_orig_fd_dup") = py::none();
  self.attr("_pipe_read_thread") = py::none();
  return false;  // an error that ended the scope goes on to the caller
}

void printer_init(py::object self, py::object pipe_reader, const py::args& args,
                  const py::kwargs& kwargs) {
  import_attr("threading", "Thread").attr("__init__")(self, *args, **kwargs);
  self.attr("_output") = py::list();
  if (PyLong_Check(pipe_reader.ptr())) {
    // Undecodable bytes become U+FFFD, so the pipe is always drained.
    pipe_reader = import_attr("builtins", "open")(pipe_reader, "r", py::arg("errors") = "replace");
  }
  self.attr("_pipe_reader") = pipe_reader;
}

void echo(const py::str& line) {
  try {
    py::object stdout_stream = import_attr("sys", "stdout");
    stdout_stream.attr("write")(line.attr("rstrip")() + py::str("\n"));
  } catch (py::error_already_set& error) {
    // A closed or missing standard output must not stop the draining.
    if (!error.matches(PyExc_Exception)) throw;
  }
}

void printer_run(py::object self) {
  py::object reader = self.attr("_pipe_reader");
  py::list output = self.attr("_output");
  try {
    for (;;) {
      py::str line = reader.attr("readline")();
      if (py::len(line) == 0) break;
      output.append(line);
      echo(line);
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // A caller's stream that cannot decode what arrives: writers must never
    // block on a full pipe, so the rest is read and dropped.
    const int fd = reader.attr("fileno")().cast<int>();
    py::gil_scoped_release unlocked;
    core::drain_until_end(fd);
  }
  reader.attr("close")();
}

}  // namespace

void define_output_capture(py::module_& m) {
  m.attr("CaptureWrites") =
      ClassBuilder(kModule, "CaptureWrites")
          .doc("Captures what is written to a file descriptor while the scope is active.")
          .method("__init__", &capture_init, py::arg("source_fd"),
                  py::doc("Captures the writes to the file descriptor `source_fd`."))
          .method("__enter__", &capture_enter)
          .method("__exit__", &capture_exit)
          .property(
              "output", [](py::object self) { return self.attr("_output"); },
              py::doc("The text captured so far."))
          .method(
              "clear_buffer", [](py::object self) { self.attr("_output") = py::str(""); },
              py::doc("Forgets the text captured so far."))
          .build();

  m.attr("PipePrinter") =
      ClassBuilder(kModule, "PipePrinter")
          .base(import_attr("threading", "Thread"))
          .doc("Reads lines from a pipe until end of file, echoing and keeping each one.")
          .method("__init__", &printer_init, py::arg("pipe_reader"),
                  py::doc("A reader thread of the pipe's read end `pipe_reader`."))
          .method("run", &printer_run, py::doc("Reads the pipe to its end."))
          .property(
              "output",
              [](py::object self) { return py::str("").attr("join")(self.attr("_output")); },
              py::doc("The lines read so far, joined."))
          .build();
}

}  // namespace orvane::common::utils
