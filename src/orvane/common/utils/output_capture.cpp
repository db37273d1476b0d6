// CaptureWrites redirects a file descriptor into a pipe for the length of a
// scope; its PipePrinter thread echoes each line on standard output and keeps
// the text. The descriptor work is native (core/common/capture); the reader
// is a threading.Thread subclass.
#include "binding/class_builder.hpp"
#include "binding/python_calls.hpp"
#include "core/common/capture/file_descriptor.hpp"
#include "orvane/common/utils/members.hpp"

namespace orvane::common::utils {

namespace {

namespace core = orvane::core;

// How long leaving a scope waits for its reader, in seconds.
constexpr double kReaderJoinTimeout = 1.0;

// The captures whose scope is open, per source descriptor, in the order they
// were entered (a dict of lists, kept in the module as _OPEN_CAPTURES). It
// lets scopes over one descriptor end in any order, and lets the process
// restore every redirected descriptor when it shuts down. All changes happen
// with the GIL held and without a call that could give it up.
py::list open_captures(int source) {
  py::dict registry = this_module.global("_OPEN_CAPTURES");
  py::int_ key(source);
  if (!registry.contains(key)) registry[key] = py::list();
  return registry[key];
}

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

  // The reader runs before anything is redirected into its pipe.
  py::object reader = this_module.global("PipePrinter")(pipe.read_end.get());
  pipe.read_end.release();  // the reader's text stream owns it now
  try {
    reader.attr("start")();
  } catch (py::error_already_set&) {
    reader.attr("_pipe_reader").attr("close")();
    throw;
  }
  // Duplicated only now, with no pause in between, so that another thread's
  // scope cannot begin between taking the original and replacing it.
  core::FileDescriptor original;
  try {
    original = core::duplicate(source);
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
  open_captures(source).append(self);
  return self;
}

bool capture_exit(py::object self, const py::args&) {
  py::object reader = self.attr("_pipe_read_thread");
  if (reader.is_none()) return false;
  const int source = self.attr("_source_fd").cast<int>();
  py::list captures = open_captures(source);
  py::ssize_t index = -1;
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(captures.size()); ++i) {
    if (py::object(captures[i]).is(self)) index = i;
  }
  if (index >= 0 && index + 1 < static_cast<py::ssize_t>(captures.size())) {
    // A later scope over the descriptor is still open: it keeps the
    // descriptor, and inherits this scope's original destination in place of
    // its duplicate of this scope's pipe, whose reader then meets its end.
    py::object later = captures[index + 1];
    core::close_descriptor(later.attr("_orig_fd_dup").cast<int>());
    later.attr("_orig_fd_dup") = self.attr("_orig_fd_dup");
  } else {
    const int original = self.attr("_orig_fd_dup").cast<int>();
    core::redirect(original, source);
    core::close_descriptor(original);
  }
  if (index >= 0) PySequence_DelItem(captures.ptr(), index);
  // A child process may still hold the pipe's write end: then the reader goes
  // on by itself and the text is what it has read so far.
  reader.attr("join")(kReaderJoinTimeout);
  self.attr("_output") = reader.attr("output");
  self.attr("_orig_fd_dup") = py::none();
  self.attr("_pipe_read_thread") = py::none();
  return false;  // an error that ended the scope goes on to the caller
}

// Run when the interpreter shuts down, before it waits for its threads: a
// scope left open (sys.exit or an uncaught error outside a with-statement)
// would otherwise keep its reader, and the process, alive for ever. Scopes
// are ended latest first, so each descriptor gets its first destination back.
void restore_open_captures() {
  py::dict registry = this_module.global("_OPEN_CAPTURES");
  for (auto item : registry) {
    // A copy: each ending removes its capture from the registry's list.
    auto captures = py::reinterpret_steal<py::list>(PySequence_List(item.second.ptr()));
    if (!captures) throw py::error_already_set();
    for (py::ssize_t i = static_cast<py::ssize_t>(captures.size()) - 1; i >= 0; --i) {
      try {
        captures[i].attr("__exit__")(py::none(), py::none(), py::none());
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
      }
    }
  }
}

void printer_init(py::object self, py::object pipe_reader, const py::args& args,
                  const py::kwargs& kwargs) {
  import_attr("threading", "Thread").attr("__init__")(self, *args, **kwargs);
  self.attr("_output") = py::list();
  if (PyLong_Check(pipe_reader.ptr())) {
    // Undecodable bytes become U+FFFD, so the pipe is always drained.
    pipe_reader = builtin("open")(pipe_reader, "r", py::arg("errors") = "replace");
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
  m.attr("_OPEN_CAPTURES") = py::dict();
  // The threading module's own shutdown hooks run before non-daemon threads
  // are joined; the ordinary atexit hooks run only after that.
  py::object threading = py::module_::import("threading");
  py::object register_hook = py::hasattr(threading, "_register_atexit")
                                 ? threading.attr("_register_atexit")
                                 : py::module_::import("atexit").attr("register");
  register_hook(py::cpp_function(&restore_open_captures));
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
