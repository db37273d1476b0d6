// orvane.common.data_interface.files_data_interface: the file operations model
// checkpoints need: whole-file writes, Fernet encryption of checkpoint data and
// extraction of saved-model archives. The work itself is done by the native
// core; this file converts arguments and results and shapes the errors.
#include <Python.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/class_builder.hpp"
#include "binding/error_translation.hpp"
#include "binding/module_registry.hpp"
#include "binding/paths.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"
#include "core/common/data_interface/archive_extractor.hpp"
#include "core/common/data_interface/base64.hpp"
#include "core/common/data_interface/directory_tree.hpp"
#include "core/common/data_interface/fernet.hpp"
#include "core/common/data_interface/file_writer.hpp"

namespace orvane::common::data_interface {

namespace py = pybind11;
namespace core = orvane::core;
using orvane::binding::builtin;
using orvane::binding::ClassBuilder;
using orvane::binding::import_attr;
using orvane::binding::message_text;
using orvane::binding::native_path;
using orvane::binding::raise_builtin;

namespace {

constexpr const char* kModule = "orvane.common.data_interface.files_data_interface";

// The built-in checkpoint key, kept as standard Base64 of its URL-safe Base64
// text. Pickled OpenVINO checkpoints written with it must keep opening, so it
// stays the default; ORVANE_CHECKPOINT_KEY (a Fernet key, 44 characters of
// URL-safe Base64) replaces it for deployments that use their own key.
constexpr const char* kBuiltInKey = "bEk2WF9kcGN3S2Q2Wm9aM2djTjVwR3ItWkZkTGFPQzZzNElyNENhMkYxaz0=";
constexpr const char* kKeySetting = "ORVANE_CHECKPOINT_KEY";
constexpr const char* kExtractionPrefix = "tf2_saved_model_checkpoints_";

orvane::binding::PythonModule this_module{kModule};

// The bytes of a bytes-like object, or nothing for other objects.
std::optional<std::string> buffer_bytes(py::handle object) {
  if (PyBytes_Check(object.ptr())) {
    return std::string(PyBytes_AS_STRING(object.ptr()),
                       static_cast<size_t>(PyBytes_GET_SIZE(object.ptr())));
  }
  if (!PyObject_CheckBuffer(object.ptr())) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  std::string bytes(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return bytes;
}

// A read-only view of the bytes of a bytes-like object, held for a call that
// reads them with the GIL released: the view keeps the object alive and, for
// a mutable object (a bytearray), its buffer exported, so that it can be
// neither resized nor freed meanwhile. Bytes and text are immutable and are
// read in place.
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() {
    if (exported_) PyBuffer_Release(&view_);
  }

  // False for objects that are not bytes-like.
  bool hold_buffer(py::handle object) {
    if (PyBytes_Check(object.ptr())) {
      owner_ = py::reinterpret_borrow<py::object>(object);
      bytes_ = std::string_view(PyBytes_AS_STRING(object.ptr()),
                                static_cast<size_t>(PyBytes_GET_SIZE(object.ptr())));
      return true;
    }
    if (!PyObject_CheckBuffer(object.ptr())) return false;
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    exported_ = true;
    bytes_ = std::string_view(static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len));
    return true;
  }

  // Base64 texts (keys, tokens) come as bytes-like objects or as text; text
  // outside ASCII cannot be Base64, so it fails as `invalid` would. False for
  // other kinds.
  template <typename Invalid>
  bool hold_base64_text(py::handle object, Invalid invalid) {
    if (!PyUnicode_Check(object.ptr())) return hold_buffer(object);
    if (PyUnicode_READY(object.ptr()) != 0) throw py::error_already_set();
    if (!PyUnicode_IS_ASCII(object.ptr())) throw invalid();
    owner_ = py::reinterpret_borrow<py::object>(object);
    bytes_ = std::string_view(static_cast<const char*>(PyUnicode_DATA(object.ptr())),
                              static_cast<size_t>(PyUnicode_GET_LENGTH(object.ptr())));
    return true;
  }

  std::string_view bytes() const { return bytes_; }

 private:
  py::object owner_;
  Py_buffer view_{};
  bool exported_ = false;
  std::string_view bytes_;
};

// A new bytes object of `size` bytes, to be filled in place.
py::bytes new_bytes(size_t size) {
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!bytes) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(bytes);
}

std::string type_name(py::handle object) {
  return py::str(py::type::of(object).attr("__name__")).cast<std::string>();
}

py::object type_error(const std::string& message) {
  return py::reinterpret_borrow<py::object>(PyExc_TypeError)(py::str(message));
}

// How data appears in error messages: its size, never its content, which may
// be the plaintext of a checkpoint.
std::string describe_data(py::handle data) {
  if (PyUnicode_Check(data.ptr())) {
    return "<text of " + std::to_string(PyUnicode_GetLength(data.ptr())) + " characters>";
  }
  if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr()) ||
      PyMemoryView_Check(data.ptr())) {
    return "<" + std::to_string(py::len(data)) + " bytes>";
  }
  return "<" + type_name(data) + " object>";
}

py::object encrypt_file(py::object file, py::object key) {
  py::object caught;
  try {
    HeldBytes key_text, data;
    if (!key_text.hold_base64_text(key, [] { return core::InvalidFernetKey(); })) {
      caught = type_error("Fernet key must be bytes or str, not '" + type_name(key) + "'");
    } else if (!data.hold_buffer(file)) {
      caught = type_error("data must be bytes.");
    } else {
      // The token text is written straight into the bytes object returned.
      py::bytes token = new_bytes(core::fernet_token_length(data.bytes().size()));
      char* out = PyBytes_AS_STRING(token.ptr());
      const auto out_size = static_cast<size_t>(PyBytes_GET_SIZE(token.ptr()));
      {
        py::gil_scoped_release unlocked;
        core::FernetKey fernet_key(key_text.bytes());
        core::fernet_encrypt_into(fernet_key, data.bytes(), out, out_size);
      }
      return std::move(token);
    }
  } catch (const core::Error& error) {
    caught = orvane::binding::python_exception(error);
  }
  orvane::binding::raise_from(
      PyExc_Exception,
      "Failed to encrypt file " + describe_data(file) + ", err: " + message_text(caught), caught);
}

py::object decrypt_file(py::object file, py::object key) {
  const std::string shown = "Failed to decrypt file " + describe_data(file);
  py::object caught;
  // Data or a key of a kind the cipher does not take counts as data that is
  // not encrypted, as does anything that is not a valid token of the key.
  bool not_encrypted = true;
  try {
    HeldBytes key_text, token;
    const bool key_taken = key_text.hold_base64_text(key, [] { return core::InvalidFernetKey(); });
    const bool token_taken = token.hold_base64_text(
        file, [] { return core::InvalidFernetToken("not URL-safe Base64"); });
    if (!key_taken) {
      caught = type_error("Fernet key must be bytes or str, not '" + type_name(key) + "'");
    } else if (!token_taken) {
      // The key is still checked first, as building the cipher would.
      core::FernetKey{key_text.bytes()};
      caught = type_error("token must be bytes or str, not '" + type_name(file) + "'");
    } else {
      // The token is decoded and decrypted inside the bytes object returned,
      // which is then cut to the plaintext's size.
      py::bytes plaintext = new_bytes(core::fernet_decrypt_capacity(token.bytes().size()));
      auto* out = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(plaintext.ptr()));
      const auto capacity = static_cast<size_t>(PyBytes_GET_SIZE(plaintext.ptr()));
      size_t size = 0;
      {
        py::gil_scoped_release unlocked;
        core::FernetKey fernet_key(key_text.bytes());
        size = core::fernet_decrypt_into(fernet_key, token.bytes(), out, capacity);
      }
      PyObject* result = plaintext.release().ptr();
      if (_PyBytes_Resize(&result, static_cast<Py_ssize_t>(size)) != 0) {
        throw py::error_already_set();
      }
      return py::reinterpret_steal<py::bytes>(result);
    }
  } catch (const core::InvalidFernetToken& error) {
    caught = orvane::binding::python_exception(error);
  } catch (const core::Error& error) {
    caught = orvane::binding::python_exception(error);
    not_encrypted = false;
  }
  if (not_encrypted) {
    orvane::binding::raise_during(this_module.global("FileIsNotEncryptedError"),
                                  shown + ", probably it not encrypted. ", caught);
  }
  orvane::binding::raise_from(PyExc_Exception, shown + ", err: " + message_text(caught), caught);
}

// The default write mode and its spellings: write whole bytes, truncating.
bool replaces_whole_file(const std::string& mode) {
  std::string letters = mode;
  std::sort(letters.begin(), letters.end());
  return letters == "bw" || letters == "+bw";
}

py::object save_bytes_to_file(py::object file_bytes, py::object file_name, py::object mode) {
  const bool generated = file_name.is_none() || !py::bool_(file_name);
  const bool atomic =
      py::isinstance<py::str>(mode) && replaces_whole_file(mode.cast<std::string>());
  if (!atomic) {
    // Other modes (appending, exclusive creation, text) are the platform's own.
    if (generated) {
      file_name = import_attr("os.path", "join")(import_attr("tempfile", "gettempdir")(),
                                                 py::str(core::random_uuid4()));
    }
    py::object file = builtin("open")(file_name, mode);
    py::object exit = file.attr("__exit__");
    try {
      file.attr("write")(file_bytes);
    } catch (py::error_already_set&) {
      exit(py::none(), py::none(), py::none());
      throw;
    }
    exit(py::none(), py::none(), py::none());
    return file_name;
  }

  std::optional<std::string> data = buffer_bytes(file_bytes);
  if (!data) {
    raise_builtin(PyExc_TypeError,
                  "a bytes-like object is required, not '" +
                      py::str(py::type::of(file_bytes).attr("__name__")).cast<std::string>() + "'");
  }
  if (generated) {
    const std::string directory = py::str(import_attr("tempfile", "gettempdir")());
    std::string path;
    {
      py::gil_scoped_release unlocked;
      path = core::write_new_uuid_file(directory, *data);
    }
    return orvane::binding::core_text(path);
  }
  const std::string path = native_path(file_name);
  {
    py::gil_scoped_release unlocked;
    core::write_file_atomically(path, *data);
  }
  return file_name;
}

// The error of a refused or failed extraction, `cause` attached.
[[noreturn]] void raise_extraction_error(const char* kind, py::handle source_path,
                                         py::handle cause) {
  orvane::binding::raise_from(
      import_attr("orvane.common.exceptions", "CorruptedSavedModelZipError"),
      std::string("Failed to extract file from ") + kind + " " + message_text(source_path) +
          ", err: " + message_text(cause),
      cause);
}

void extract(py::object source_path, py::object destination_path, core::ArchiveFormat format,
             const char* kind) {
  py::object cause;
  try {
    const std::string source = native_path(source_path);
    const std::string destination = native_path(destination_path);
    py::gil_scoped_release unlocked;
    core::extract_archive(source, destination, format);
    return;
  } catch (const core::Error& error) {
    cause = orvane::binding::python_exception(error);
  } catch (py::error_already_set& error) {
    // A path the platform refuses (a NUL in it) fails like a missing archive.
    if (!error.matches(PyExc_ValueError)) throw;
    cause = error.value();
  }
  raise_extraction_error(kind, source_path, cause);
}

py::object extract_and_ensure_folder_structure(py::object source_path) {
  const std::string temporary_root = py::str(import_attr("tempfile", "gettempdir")());
  const std::string folder = core::make_private_directory(temporary_root, kExtractionPrefix);
  py::object interface = this_module.global("FilesDataInterface");
  py::object extensions = this_module.global("FileCompressionExtension");
  try {
    py::object path_text = import_attr("os", "fspath")(source_path);
    py::object folder_text = orvane::binding::core_text(folder);
    const char* kind = "zip";
    if (path_text.attr("endswith")(extensions.attr("ZIP").attr("value")).cast<bool>()) {
      interface.attr("_extract_zip_file")(py::arg("source_path") = source_path,
                                          py::arg("destination_path") = folder_text);
    } else if (path_text.attr("endswith")(extensions.attr("TAR").attr("value")).cast<bool>()) {
      kind = "tar";
      interface.attr("_extract_tar_file")(py::arg("source_path") = source_path,
                                          py::arg("destination_path") = folder_text);
    }
    if (core::holds_single_folder(folder)) {
      // Links were checked against the extraction folder; the lift moves them
      // one level up, where a link that climbed to it would point outside.
      try {
        core::check_links_stay_inside(folder + "/" + core::list_directory(folder).front());
      } catch (const core::Error& error) {
        raise_extraction_error(kind, source_path, orvane::binding::python_exception(error));
      }
      interface.attr("move_dir_folder_contents_to_root")(py::arg("directory") = folder_text);
    }
    return folder_text;
  } catch (...) {
    // A failed extraction leaves nothing behind in the temporary folder.
    core::remove_tree_quietly(folder);
    throw;
  }
}

}  // namespace

ORVANE_MODULE("orvane.common.data_interface.files_data_interface", m) {
  this_module.bind(m);
  py::object corrupted = import_attr("orvane.common.exceptions", "CorruptedSavedModelZipError");
  m.attr("CorruptedSavedModelZipError") = corrupted;

  py::object setting = import_attr("os", "environ").attr("get")(kKeySetting);
  py::bytes key;
  if (!setting.is_none() && py::len(setting) > 0) {
    key = py::bytes(import_attr("os", "fsencode")(setting));
  } else {
    key = py::bytes(*core::base64_decode(kBuiltInKey, core::Base64Alphabet::Standard));
  }
  m.attr("CHECKPOINTS_ENCRYPTION_KEY") = key;

  m.attr("FileIsNotEncryptedError") =
      ClassBuilder(kModule, "FileIsNotEncryptedError").base(PyExc_Exception).build();
  m.attr("FileCompressionExtension") = ClassBuilder(kModule, "FileCompressionExtension")
                                           .base(import_attr("enum", "Enum"))
                                           .attr("ZIP", py::str(".zip"))
                                           .attr("TAR", py::str(".tar.gz"))
                                           .build();

  m.attr("FilesDataInterface") =
      ClassBuilder(kModule, "FilesDataInterface")
          .static_method("save_bytes_to_file", &save_bytes_to_file, py::arg("file_bytes"),
                         py::arg("file_name") = py::none(), py::arg("mode") = "wb",
                         py::doc("Writes the bytes to a file (a new temporary one when no name is "
                                 "given) and returns its path."))
          .static_method("encrypt_file", &encrypt_file, py::arg("file"), py::arg("key") = key,
                         py::doc("The Fernet token of the file's bytes under `key`."))
          .static_method("decrypt_file", &decrypt_file, py::arg("file"), py::arg("key") = key,
                         py::doc("The bytes of the Fernet token in `file`, decrypted with `key`."))
          .static_method("extract_and_ensure_folder_structure",
                         &extract_and_ensure_folder_structure, py::arg("source_path"),
                         py::doc("Extracts a zip or tar.gz archive into a new temporary folder "
                                 "and returns the folder."))
          .static_method(
              "_extract_zip_file",
              [](py::object source_path, py::object destination_path) {
                extract(source_path, destination_path, core::ArchiveFormat::Zip, "zip");
              },
              py::arg("source_path"), py::arg("destination_path"))
          .static_method(
              "_extract_tar_file",
              [](py::object source_path, py::object destination_path) {
                extract(source_path, destination_path, core::ArchiveFormat::Tar, "tar");
              },
              py::arg("source_path"), py::arg("destination_path"))
          .static_method(
              "move_dir_folder_contents_to_root",
              [](py::object directory) {
                const std::string path = native_path(directory);
                py::gil_scoped_release unlocked;
                core::move_folder_contents_to_root(path);
              },
              py::arg("directory"),
              py::doc("Lifts the contents of a folder's single subfolder into the folder."))
          .build();
}

}  // namespace orvane::common::data_interface
