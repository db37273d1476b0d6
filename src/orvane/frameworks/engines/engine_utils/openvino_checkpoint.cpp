// OpenVINO checkpoint kinds and their unpacking. A checkpoint is a plain XML
// description with its ".bin" weights beside it, a zip archive of them, or the
// package's pickled checkpoint (two or three pickled byte strings: the XML,
// encrypted with the checkpoint key, the weights, and an optional mapping).
// The two wrapped kinds are unpacked into a fresh temporary folder so that the
// back-end always loads from a plain XML path.
//
// Pickled checkpoints come from outside, so they are read by an unpickler that
// refuses every global: only data can be rebuilt, never a call, and every
// object must be a byte string. Zip archives are extracted natively, refusing
// members that would land outside the extraction folder. A failed
// unpacking removes the folder it created, so no decrypted XML stays behind.
#include <string>

#include "binding/class_builder.hpp"
#include "binding/error_translation.hpp"
#include "binding/module_registry.hpp"
#include "binding/paths.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"
#include "core/common/data_interface/archive_extractor.hpp"

namespace orvane::frameworks::engines::engine_utils {

namespace py = pybind11;
using orvane::binding::builtin;
using orvane::binding::ClassBuilder;
using orvane::binding::import_attr;
using orvane::binding::message_text;
using orvane::binding::PythonModule;

namespace {

constexpr const char* kModule = "orvane.frameworks.engines.engine_utils.openvino_checkpoint";
constexpr const char* kMissingSuffix =
    "OpenVino checkpoints should have a valid file suffix in order to load them properly. Please "
    "add a suffix to the checkpoint file.";

orvane::binding::PythonModule this_module{kModule};

// Raises `type`(message) with the Python error being handled as its cause.
[[noreturn]] void raise_chained(py::error_already_set& caught, PyObject* type,
                                const std::string& message) {
  orvane::binding::raise_from(type, message, caught.value());
}

bool is_ordinary_exception(const py::error_already_set& error) {
  return error.matches(PyExc_Exception);
}

// Removes a folder this module created for a failed unpacking; a failure to
// remove it must not hide the error that is being reported.
void remove_created_folder(const py::object& folder) {
  if (folder.is_none()) return;
  try {
    import_attr("shutil", "rmtree")(folder, py::arg("ignore_errors") = true);
  } catch (py::error_already_set&) {
  }
}

py::object resolve_pointer(py::object file_path) {
  py::object suffix = import_attr("pathlib", "Path")(file_path).attr("suffix");
  try {
    if (py::len(suffix) == 0) {
      this_module.raise("OpenVinoCheckpointTypeResolutionError", kMissingSuffix);
    }
    py::list pieces = suffix.attr("split")(".");
    py::dict pointer;
    pointer["checkpoint_path"] = file_path;
    pointer["type"] = pieces[py::len(pieces) - 1];
    return pointer;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    py::list kinds;
    for (py::handle member : this_module.global("OpenVinoCheckpointTypes")) {
      kinds.append(member.attr("value"));
    }
    raise_chained(error, PyExc_Exception,
                  "The file type is not supported for OpenVino: " + message_text(file_path) +
                      ". Please use one of " + py::repr(kinds).cast<std::string>());
  }
}

// Extracts every member natively: members that would land outside `folder`
// (absolute names, ".." parts, escaping links) and archives that expand
// beyond sane bounds are refused, and a refused archive leaves nothing behind.
void extract_members(const py::object& archive_path, const py::object& folder) {
  const std::string source = orvane::binding::native_path(archive_path);
  const std::string destination = orvane::binding::native_path(folder);
  try {
    py::gil_scoped_release unlocked;
    orvane::core::extract_archive(source, destination, orvane::core::ArchiveFormat::Zip);
  } catch (const orvane::core::Error& error) {
    orvane::binding::raise_error(orvane::binding::python_exception(error));
  }
}

py::object unzip_checkpoint(py::object archive_path) {
  py::object folder = py::none();
  try {
    folder = import_attr("tempfile", "mkdtemp")(py::arg("prefix") = "checkpoints_");
    py::list names;
    {
      // The member names in the archive's own order; this also tells a zip
      // archive from anything else.
      py::object archive = import_attr("zipfile", "ZipFile")(archive_path, "r");
      try {
        names = archive.attr("namelist")();
      } catch (py::error_already_set&) {
        archive.attr("close")();
        throw;
      }
      archive.attr("close")();
    }
    extract_members(archive_path, folder);
    // The last XML member in the archive's own order wins.
    py::object chosen = py::none();
    for (py::handle name : names) {
      if (name.attr("endswith")(".xml").cast<bool>())
        chosen = py::reinterpret_borrow<py::object>(name);
    }
    if (chosen.is_none()) {
      orvane::binding::raise_builtin(
          PyExc_ValueError,
          "No xml file was found in openvino_checkpoint zip " + message_text(archive_path));
    }
    return import_attr("os.path", "join")(folder, chosen);
  } catch (py::error_already_set& error) {
    if (!is_ordinary_exception(error)) throw;
    remove_created_folder(folder);
    raise_chained(error, PyExc_Exception,
                  "Failed to extract file from zip " + message_text(archive_path) +
                      ", err: " + message_text(error.value()));
  }
}

// One object of a pickled checkpoint: read by the restricted unpickler and
// accepted only when it is a byte string.
py::object load_byte_string(py::object& unpickler) {
  py::object value = unpickler.attr("load")();
  if (!py::isinstance<py::bytes>(value)) {
    orvane::binding::raise_builtin(
        PyExc_TypeError,
        "a pickled OpenVino checkpoint holds byte strings only, found an object of type " +
            py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  }
  return value;
}

py::object unpickle_checkpoint_files(py::object pkl_file) {
  py::object stream = builtin("open")(pkl_file, "rb");
  py::object folder = py::none();
  bool closing = false;
  try {
    try {
      py::object files = this_module.global("FilesDataInterface");
      py::object file_name = import_attr("os.path", "split")(pkl_file)[py::int_(1)];
      folder = import_attr("tempfile", "mkdtemp")(py::arg("prefix") = "unpickle_");
      py::object stem = import_attr(
          "os.path", "splitext")(import_attr("os.path", "join")(folder, file_name))[py::int_(0)];
      py::object unpickler = this_module.global("_ByteStringUnpickler")(stream);

      py::object description = load_byte_string(unpickler);
      try {
        description = files.attr("decrypt_file")(description);
      } catch (py::error_already_set& error) {
        // A plain XML document is accepted in place of the token.
        if (!error.matches(this_module.global("FileIsNotEncryptedError"))) throw;
      }
      py::object xml_path = stem + py::str(".xml");
      files.attr("save_bytes_to_file")(description, xml_path);
      files.attr("save_bytes_to_file")(load_byte_string(unpickler), stem + py::str(".bin"));
      try {
        files.attr("save_bytes_to_file")(load_byte_string(unpickler), stem + py::str(".mapping"));
      } catch (py::error_already_set& error) {
        // The mapping is optional: the checkpoint may end after the weights.
        if (!error.matches(PyExc_EOFError)) throw;
      }
      // Closed once: a close that fails fails the whole unpacking.
      closing = true;
      stream.attr("close")();
      return xml_path;
    } catch (py::error_already_set& error) {
      if (!is_ordinary_exception(error)) throw;
      remove_created_folder(folder);
      raise_chained(error, PyExc_Exception,
                    "failed to unpickle file " + message_text(pkl_file) +
                        ", err: " + message_text(error.value()));
    }
  } catch (py::error_already_set&) {
    if (closing) throw;
    // Closing the stream must not replace the error being reported.
    py::error_scope pending;
    try {
      stream.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

// An unpickler that can rebuild data but never look up a global, so no
// pickled call (os.system, eval, ...) can be reached.
py::object build_byte_string_unpickler() {
  return ClassBuilder(kModule, "_ByteStringUnpickler")
      .base(import_attr("pickle", "Unpickler"))
      .method(
          "find_class",
          [](py::object, py::str module, py::str name) -> py::object {
            // The names come from the file: shown whole, whatever they hold.
            orvane::binding::raise_error(import_attr("pickle", "UnpicklingError")(
                py::str("global '{}.{}' is forbidden in a pickled OpenVino checkpoint")
                    .format(module, name)));
          },
          py::arg("module"), py::arg("name"))
      .build();
}

}  // namespace

ORVANE_MODULE("orvane.frameworks.engines.engine_utils.openvino_checkpoint", m) {
  this_module.bind(m);
  for (const char* name : {"os", "pickle", "tempfile", "zipfile"}) {
    m.attr(name) = py::module_::import(name);
  }
  PythonModule("enum").import_into(m, {"Enum"});
  PythonModule("pathlib").import_into(m, {"Path"});
  PythonModule("orvane.common.abstractions.schema").import_into(m, {"Schema"});
  PythonModule("orvane.common.data_interface.files_data_interface")
      .import_into(m, {"FilesDataInterface", "FileIsNotEncryptedError"});

  py::object kinds = ClassBuilder(kModule, "OpenVinoCheckpointTypes")
                         .base(builtin("str"))
                         .base(import_attr("enum", "Enum"))
                         .attr("ZIP", py::str("zip"))
                         .attr("PICKLE", py::str("pkl"))
                         .attr("XML", py::str("xml"))
                         .build();
  m.attr("OpenVinoCheckpointTypes") = kinds;

  m.attr("OpenVinoCheckpointTypeResolutionError") =
      ClassBuilder(kModule, "OpenVinoCheckpointTypeResolutionError").base(PyExc_Exception).build();

  m.attr("OpenVinoCheckpointPointer") =
      ClassBuilder(kModule, "OpenVinoCheckpointPointer")
          .base(m.attr("Schema"))
          .field("checkpoint_path", builtin("str"))
          .field("type", kinds, kinds.attr("XML"))
          .static_method("get_openvino_checkpoint_pointer_from_path", &resolve_pointer,
                         py::arg("file_path"),
                         py::doc("The checkpoint's kind (by suffix) and path, as a dict."))
          .build();

  m.attr("_ByteStringUnpickler") = build_byte_string_unpickler();

  orvane::binding::define_function(
      m, "unzip_openvino_checkpoint_file", &unzip_checkpoint,
      py::arg("openvino_checkpoint_file_path"),
      py::doc(
          "Extracts a zip checkpoint into a new temporary folder and returns the path of its XML "
          "member there."));
  orvane::binding::define_function(
      m, "unpickle_openvino_checkpoint_files", &unpickle_checkpoint_files, py::arg("pkl_file"),
      py::doc("Unpacks a pickled OpenVINO checkpoint into a new temporary folder and returns the "
              "path of the XML file written there."));
}

}  // namespace orvane::frameworks::engines::engine_utils
