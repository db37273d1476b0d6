// orvane.common.data_interface.files_data_interface: the file operations model
// checkpoints need: whole-file writes, Fernet encryption of checkpoint data and
// extraction of saved-model archives. The work itself is done by the native
// core; this file converts arguments and results and shapes the errors.
#include <Python.h>

#include <algorithm>
#include <optional>
#include <string>

#include "binding/class_builder.hpp"
#include "binding/error_translation.hpp"
#include "binding/module_registry.hpp"
#include "core/common/data_interface/archive_extractor.hpp"
#include "core/common/data_interface/base64.hpp"
#include "core/common/data_interface/directory_tree.hpp"
#include "core/common/data_interface/fernet.hpp"
#include "core/common/data_interface/file_writer.hpp"

namespace py = pybind11;
namespace core = orvane::core;
using orvane::binding::ClassBuilder;
using orvane::binding::import_attr;

namespace {

constexpr const char* kModule = "orvane.common.data_interface.files_data_interface";

// The built-in checkpoint key, kept as standard Base64 of its URL-safe Base64
// text. Pickled OpenVINO checkpoints written with it must keep opening, so it
// stays the default; ORVANE_CHECKPOINT_KEY (a Fernet key, 44 characters of
// URL-safe Base64) replaces it for deployments that use their own key.
constexpr const char* kBuiltInKey = "bEk2WF9kcGN3S2Q2Wm9aM2djTjVwR3ItWkZkTGFPQzZzNElyNENhMkYxaz0=";
constexpr const char* kKeySetting = "ORVANE_CHECKPOINT_KEY";
constexpr const char* kExtractionPrefix = "tf2_saved_model_checkpoints_";

py::object module_attr(const char* name) {
  return import_attr(kModule, name);
}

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

// Key and token texts come as bytes or as text; nothing for other kinds.
// Text outside ASCII cannot be Base64, so it fails as `invalid` would.
template <typename Invalid>
std::optional<std::string> base64_text(py::handle object, Invalid invalid) {
  if (PyUnicode_Check(object.ptr())) {
    PyObject* ascii = PyUnicode_AsASCIIString(object.ptr());
    if (!ascii) {
      PyErr_Clear();
      throw invalid();
    }
    return py::reinterpret_steal<py::bytes>(ascii).cast<std::string>();
  }
  return buffer_bytes(object);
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
    const auto key_text = base64_text(key, [] { return core::InvalidFernetKey(); });
    if (!key_text) {
      caught = type_error("Fernet key must be bytes or str, not '" + type_name(key) + "'");
    } else if (const auto data = buffer_bytes(file); !data) {
      caught = type_error("data must be bytes.");
    } else {
      std::string token;
      {
        py::gil_scoped_release unlocked;
        core::FernetKey fernet_key(*key_text);
        token = core::fernet_encrypt(fernet_key, *data);
      }
      return py::bytes(token);
    }
  } catch (const core::Error& error) {
    caught = orvane::binding::python_exception(error);
  }
  orvane::binding::raise_from(PyExc_Exception,
                              "Failed to encrypt file " + describe_data(file) +
                                  ", err: " + py::str(caught).cast<std::string>(),
                              caught);
}

py::object decrypt_file(py::object file, py::object key) {
  const std::string shown = "Failed to decrypt file " + describe_data(file);
  py::object caught;
  // Data or a key of a kind the cipher does not take counts as data that is
  // not encrypted, as does anything that is not a valid token of the key.
  bool not_encrypted = true;
  try {
    const auto key_text = base64_text(key, [] { return core::InvalidFernetKey(); });
    const auto token =
        base64_text(file, [] { return core::InvalidFernetToken("not URL-safe Base64"); });
    if (!key_text) {
      caught = type_error("Fernet key must be bytes or str, not '" + type_name(key) + "'");
    } else if (!token) {
      // The key is still checked first, as building the cipher would.
      core::FernetKey{*key_text};
      caught = type_error("token must be bytes or str, not '" + type_name(file) + "'");
    } else {
      std::string plaintext;
      {
        py::gil_scoped_release unlocked;
        core::FernetKey fernet_key(*key_text);
        plaintext = core::fernet_decrypt(fernet_key, *token);
      }
      return py::bytes(plaintext);
    }
  } catch (const core::InvalidFernetToken& error) {
    caught = orvane::binding::python_exception(error);
  } catch (const core::Error& error) {
    caught = orvane::binding::python_exception(error);
    not_encrypted = false;
  }
  if (not_encrypted) {
    orvane::binding::raise_during(module_attr("FileIsNotEncryptedError"),
                                  shown + ", probably it not encrypted. ", caught);
  }
  orvane::binding::raise_from(PyExc_Exception,
                              shown + ", err: " + py::str(caught).cast<std::string>(), caught);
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
    py::object file = import_attr("builtins", "open")(file_name, mode);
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
    throw py::type_error("a bytes-like object is required, not '" +
                         py::str(py::type::of(file_bytes).attr("__name__")).cast<std::string>() +
                         "'");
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
  const std::string path = py::bytes(import_attr("os", "fsencode")(file_name)).cast<std::string>();
  {
    py::gil_scoped_release unlocked;
    core::write_file_atomically(path, *data);
  }
  return file_name;
}

void extract(py::object source_path, py::object destination_path, core::ArchiveFormat format,
             const char* kind) {
  const std::string source = py::bytes(import_attr("os", "fsencode")(source_path));
  const std::string destination = py::bytes(import_attr("os", "fsencode")(destination_path));
  try {
    py::gil_scoped_release unlocked;
    core::extract_archive(source, destination, format);
  } catch (const core::Error& error) {
    py::object cause = orvane::binding::python_exception(error);
    orvane::binding::raise_from(
        import_attr("orvane.common.exceptions", "CorruptedSavedModelZipError"),
        std::string("Failed to extract file from ") + kind + " " +
            py::str(source_path).cast<std::string>() +
            ", err: " + py::str(cause).cast<std::string>(),
        cause);
  }
}

py::object extract_and_ensure_folder_structure(py::object source_path) {
  const std::string temporary_root = py::str(import_attr("tempfile", "gettempdir")());
  const std::string folder = core::make_private_directory(temporary_root, kExtractionPrefix);
  py::object interface = module_attr("FilesDataInterface");
  py::object extensions = module_attr("FileCompressionExtension");
  try {
    py::object path_text = import_attr("os", "fspath")(source_path);
    py::object folder_text = orvane::binding::core_text(folder);
    if (path_text.attr("endswith")(extensions.attr("ZIP").attr("value")).cast<bool>()) {
      interface.attr("_extract_zip_file")(py::arg("source_path") = source_path,
                                          py::arg("destination_path") = folder_text);
    } else if (path_text.attr("endswith")(extensions.attr("TAR").attr("value")).cast<bool>()) {
      interface.attr("_extract_tar_file")(py::arg("source_path") = source_path,
                                          py::arg("destination_path") = folder_text);
    }
    if (core::holds_single_folder(folder)) {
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
                         py::arg("file_name") = py::none(), py::arg("mode") = "wb")
          .static_method("encrypt_file", &encrypt_file, py::arg("file"), py::arg("key") = key)
          .static_method("decrypt_file", &decrypt_file, py::arg("file"), py::arg("key") = key)
          .static_method("extract_and_ensure_folder_structure",
                         &extract_and_ensure_folder_structure, py::arg("source_path"))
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
                const std::string path = py::bytes(import_attr("os", "fsencode")(directory));
                py::gil_scoped_release unlocked;
                core::move_folder_contents_to_root(path);
              },
              py::arg("directory"))
          .build();
}
