// Device memory readings, the model-size estimate and the layer-profile hooks.
#include <sys/stat.h>

#include "binding/class_builder.hpp"
#include "binding/paths.hpp"
#include "core/frameworks/base_inferencer/model_size.hpp"
#include "orvane/frameworks/base_inferencer/members.hpp"

namespace orvane::frameworks::base_inferencer {

using binding::raise_builtin;

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

// What the interpreter does for an exception raised while handling another:
// the earlier one becomes the later one's context.
void chain(const py::object& later, const py::object& earlier) {
  PyObject* context = PyException_GetContext(later.ptr());
  if (context) {
    Py_DECREF(context);
    return;
  }
  PyException_SetContext(later.ptr(), earlier.inc_ref().ptr());
}

}  // namespace

py::object get_memory(py::object self, py::object attribute, py::object warn) {
  py::object figure = py::none();
  const bool on_gpu =
      self.attr("_inference_hardware").equal(this_module.global("InferenceHardware").attr("GPU"));
  if (on_gpu) {
    try {
      py::object gpu_reader = this_module.global("GPUtil");
      py::object gpus = gpu_reader.attr("getGPUs")();
      figure = gpu_reader.attr("get_memory")(gpus[py::int_(0)], attribute);
    } catch (py::error_already_set& no_gpu) {
      // No GPU listed, or no GPU library: ask the Jetson board instead.
      if (!no_gpu.matches(PyExc_IndexError) && !no_gpu.matches(PyExc_NameError)) throw;
      try {
        figure = this_module.global("jtop").attr("get_memory")(attribute);
      } catch (py::error_already_set& no_jetson) {
        chain(no_jetson.value(), no_gpu.value());
        if (!no_jetson.matches(PyExc_NameError)) throw;
        py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            "Cannot get GPU memory size because jtop could not be imported.");
        chain(error, no_jetson.value());
        binding::raise_error(error);
      }
    }
  } else if (truthy(warn)) {
    self.attr("_logger").attr("warning")("CPU memory profiling is not currently not supported");
  }
  return figure;
}

py::object compute_model_memory_size(py::object self) {
  return self.attr("_get_model_size")();
}

// The checkpoint's size on disk. A checkpoint directory (a saved-model folder)
// counts the files inside it, not its own directory entry.
py::object get_model_size(py::object self) {
  py::object path = this_module.global("Path")(self.attr("_checkpoint_file"));
  py::object status = path.attr("stat")();
  const auto mode = status.attr("st_mode").cast<unsigned long>();
  if (S_ISDIR(mode)) {
    const std::string directory = binding::native_path(path);
    const auto bytes = core::frameworks::directory_content_size(directory);
    return py::float_(static_cast<double>(bytes) / kBytesPerMegabyte);
  }
  return py::object(status.attr("st_size")) / py::int_(1048576);
}

py::object get_layers_profile_dataframe(py::object self) {
  raise_builtin(PyExc_NotImplementedError,
                "get_layers_profile_dataframe is not implemented for " + class_name(self));
}

py::object get_bottlenecks(py::object self, py::object num_layers) {
  return self.attr("get_layers_profile_dataframe")().attr("nlargest")(num_layers, "ms");
}

}  // namespace orvane::frameworks::base_inferencer
