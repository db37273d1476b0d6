// orvane.common.framework_detection: recognises the framework that produced a
// checkpoint from magic strings it carries. The file is scanned once, natively,
// for every magic string of the table; the candidates are then judged in the
// table's order.
#include <chrono>
#include <string>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/paths.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"
#include "core/common/framework_detection/magic_string_scanner.hpp"
#include "orvane/common/frameworks_table.hpp"

namespace orvane::common {

namespace py = pybind11;
namespace core = orvane::core;
using orvane::binding::builtin;
using orvane::binding::import_attr;
using orvane::binding::PythonModule;

namespace {

constexpr const char* kModule = "orvane.common.framework_detection";
orvane::binding::PythonModule this_module{kModule};

py::object detect_framework(py::object model_path, py::object require_all_strings) {
  if (!import_attr("os.path", "exists")(model_path).cast<bool>()) {
    orvane::binding::PythonModule("orvane.common.exceptions")
        .raise("CheckpointFileDoesNotExistError",
               py::str("The model file does not exist at ") + py::str(model_path));
  }
  const bool require_all = py::bool_(require_all_strings);

  // Read at call time: the table is the class's, wherever it is looked up.
  py::dict table =
      this_module.global("FrameworkDetector").attr("FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING");
  std::vector<std::pair<py::object, std::vector<std::string>>> candidates;
  std::vector<std::string> patterns;
  for (auto item : table) {
    std::vector<std::string> strings;
    for (auto text : item.second)
      strings.push_back(py::str(text).attr("encode")("utf-8").cast<std::string>());
    patterns.insert(patterns.end(), strings.begin(), strings.end());
    candidates.emplace_back(py::reinterpret_borrow<py::object>(item.first), std::move(strings));
  }

  const std::string path = orvane::binding::native_path(model_path);
  // Signal handlers run on the main thread only, so only there can a pending
  // one (Ctrl-C) end a long scan. It is looked for a few times a second:
  // taking the GIL for every chunk would slow the scan while other threads
  // run Python code.
  const bool main_thread =
      import_attr("threading", "main_thread")().is(import_attr("threading", "current_thread")());
  auto last_check = std::chrono::steady_clock::now();
  auto keep_going = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (!main_thread || now - last_check < std::chrono::milliseconds(100)) return true;
    last_check = now;
    py::gil_scoped_acquire locked;
    return PyErr_CheckSignals() == 0;
  };
  std::vector<bool> found;
  try {
    py::gil_scoped_release unlocked;
    found = core::MagicStringScanner(patterns).scan_file(path, core::MagicStringScanner::kChunkSize,
                                                         keep_going);
  } catch (const core::ScanInterrupted&) {
    throw py::error_already_set();
  }
  // Shown as text any output stream takes, whatever bytes the path holds.
  py::str shown_path = orvane::binding::printable_text(model_path);

  py::object print = builtin("print");
  size_t index = 0;
  for (const auto& [framework, strings] : candidates) {
    // Without require_all_strings only the first string of a candidate
    // decides; with it, every one must occur.
    bool detected = !strings.empty();
    for (size_t i = 0; i < strings.size(); ++i) {
      if (!found[index + i]) {
        detected = false;
        break;
      }
      if (!require_all) break;
    }
    index += strings.size();
    if (detected) {
      print(py::str("Detected framework for ") + shown_path + py::str(":"), framework);
      return framework;
    }
  }
  print("Could not detect framework for ", shown_path);
  return py::none();
}

}  // namespace

ORVANE_MODULE("orvane.common.framework_detection", m) {
  this_module.bind(m);
  py::object framework_type = import_attr("orvane.common.enums.framework_type", "FrameworkType");
  m.attr("FrameworkType") = framework_type;
  PythonModule("orvane.common.exceptions").import_into(m, {"CheckpointFileDoesNotExistError"});

  py::dict table;
  for (const auto* framework : orvane::common::detection_candidates()) {
    py::list strings;
    for (const char* text : framework->magic_strings) strings.append(py::str(text));
    table[framework_type.attr(framework->member)] = strings;
  }

  m.attr("FrameworkDetector") =
      orvane::binding::ClassBuilder(kModule, "FrameworkDetector")
          .attr("FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING", table)
          .static_method("detect_framework", &detect_framework, py::arg("model_path"),
                         py::arg("require_all_strings") = false,
                         py::doc("The framework of the checkpoint, recognised by its magic "
                                 "strings, or None."))
          .build();
}

}  // namespace orvane::common
