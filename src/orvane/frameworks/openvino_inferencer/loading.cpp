// Loading of OpenVinoInferencer: the checkpoint resolved to an XML file on
// disk (unpacking a zip or pickled checkpoint into a temporary folder, removed
// once the network is read), the network compiled for the CPU, and release.
#include <string>

#include "binding/class_builder.hpp"
#include "binding/error_translation.hpp"
#include "binding/paths.hpp"
#include "binding/python_calls.hpp"
#include "core/frameworks/engines/engine_utils/openvino_checkpoint.hpp"
#include "orvane/frameworks/openvino_inferencer/members.hpp"

namespace orvane::frameworks::openvino_inferencer {

using binding::import_attr;

namespace {

// Folders that the checkpoint unpacking creates in the temporary location.
constexpr const char* kUnpackingPrefixes[] = {"checkpoints_", "unpickle_"};

// The folder that the checkpoint unpacking created for `xml_path`: the
// ancestor that sits directly in the temporary location and carries one of
// the unpacking prefixes. None when there is no such folder, so nothing but
// the back-end's own unpacking folder is ever removed.
py::object unpacking_folder_of(const py::object& xml_path) {
  py::module_ os_path = py::module_::import("os.path");
  py::object temp_root =
      os_path.attr("normpath")(os_path.attr("abspath")(import_attr("tempfile", "gettempdir")()));
  py::object folder = os_path.attr("dirname")(os_path.attr("abspath")(xml_path));
  while (true) {
    py::object parent = os_path.attr("dirname")(folder);
    if (parent.equal(temp_root)) {
      std::string name = py::str(os_path.attr("basename")(folder));
      for (const char* prefix : kUnpackingPrefixes) {
        if (name.rfind(prefix, 0) == 0) return folder;
      }
      return py::none();
    }
    if (parent.equal(folder)) return py::none();
    folder = parent;
  }
}

void remove_unpacking_folder(const py::object& xml_path, bool ignore_errors) {
  py::object folder = unpacking_folder_of(xml_path);
  if (folder.is_none()) return;
  import_attr("shutil", "rmtree")(folder, py::arg("ignore_errors") = ignore_errors);
}

void resolve_and_load(py::object self) {
  py::object pointer =
      this_module.global("OpenVinoCheckpointPointer")
          .attr("get_openvino_checkpoint_pointer_from_path")(self.attr("_checkpoint_file"));
  py::tuple resolved = self.attr("deserialize_file_if_needed")(pointer);
  pointer = resolved[0];
  const bool unpacked = resolved[1].cast<bool>();
  py::object xml_path = pointer["checkpoint_path"];
  // The unpacked XML may be decrypted: its folder goes whether or not the
  // network could be loaded from it.
  try {
    self.attr("model") = self.attr("load_engine")(xml_path);
  } catch (py::error_already_set&) {
    if (unpacked) {
      py::error_scope pending;
      remove_unpacking_folder(xml_path, true);
    }
    throw;
  }
  if (unpacked) remove_unpacking_folder(xml_path, false);
  py::list shapes;
  for (py::handle shape : self.attr("expected_input_shapes")) {
    shapes.append(py::tuple(py::reinterpret_borrow<py::object>(shape)));
  }
  self.attr("expected_input_shapes") = shapes;
}

// Full shape of a model port; a dimension the model leaves open is -1.
py::tuple port_shape(py::handle port) {
  py::list dims;
  for (py::handle dim : port.attr("get_partial_shape")()) {
    dims.append(dim.attr("is_static").cast<bool>() ? dim.attr("get_length")() : py::int_(-1));
  }
  return py::tuple(dims);
}

// A port's name, or None for a port without one: prediction asks the port
// again when it needs the name, so that only a call that needs it fails.
py::object any_name_or_none(py::handle port) {
  py::object name_set = port.attr("get_names")();
  if (py::len(name_set) == 0) return py::none();
  return port.attr("get_any_name")();
}

}  // namespace

void load_model(py::object self) {
  base_inferencer::refuse_unreadable_checkpoint(self.attr("_checkpoint_file"));
  base_inferencer::load_mapping_errors(this_module,
                                       {"Invalid value while loading the OpenVino model: "},
                                       [&] { resolve_and_load(self); });
}

py::tuple deserialize_file_if_needed(py::object pointer) {
  py::object kinds = this_module.global("OpenVinoCheckpointTypes");
  py::dict unpackers;
  unpackers[kinds.attr("ZIP")] = this_module.global("unzip_openvino_checkpoint_file");
  unpackers[kinds.attr("PICKLE")] = this_module.global("unpickle_openvino_checkpoint_files");
  if (pointer["type"].cast<py::object>().not_equal(kinds.attr("XML"))) {
    py::object unpack = unpackers[pointer["type"]];
    pointer["checkpoint_path"] = unpack(pointer["checkpoint_path"]);
    pointer["type"] = kinds.attr("XML");
    return py::make_tuple(pointer, true);
  }
  return py::make_tuple(pointer, false);
}

py::object load_engine(py::object self, py::object xml_path) {
  py::object core = this_module.global("Core")();
  // Refuses a NUL in the path before the runtime sees it; undecodable bytes
  // of a file name survive the round trip.
  py::object weights =
      binding::core_text(orvane::core::weights_path_for(binding::native_path(xml_path)));
  for (const py::object& path : {xml_path, weights}) {
    base_inferencer::refuse_unreadable_checkpoint(path);
  }
  py::object network =
      core.attr("read_model")(py::arg("model") = xml_path, py::arg("weights") = weights);
  // The CPU plugin may otherwise run float32 models in bfloat16 on CPUs that
  // support it, which changes results beyond float tolerance.
  py::dict config;
  config["INFERENCE_PRECISION_HINT"] = "f32";
  py::object compiled = core.attr("compile_model")(network, "CPU", config);
  py::list names, shapes, tensor_names;
  for (py::handle port : compiled.attr("inputs")) {
    names.append(port.attr("get_any_name")());
    shapes.append(port_shape(port));
    tensor_names.append(py::tuple(port.attr("get_names")()));
  }
  self.attr("input_names") = names;
  self.attr("expected_input_shapes") = shapes;
  self.attr(kInputTensorNames) = tensor_names;
  py::list output_names;
  for (py::handle port : compiled.attr("outputs")) output_names.append(any_name_or_none(port));
  self.attr(kOutputNames) = output_names;
  return compiled;
}

void assert_loaded_successfully(py::object self) {
  self.attr("_assert_checkpoint_component")(self.attr("model"),
                                            "Failed to load the OpenVino model.");
  self.attr("_assert_checkpoint_component")(
      self.attr("input_names"),
      "The model inputs names could not be inferred from the OpenVino checkpoint.");
  self.attr("_assert_checkpoint_component")(
      self.attr("expected_input_shapes"),
      "Failed to infer the Openvino input shapes from the checkpoint.");
}

}  // namespace orvane::frameworks::openvino_inferencer
