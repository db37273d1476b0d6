// Construction, loading and device placement of TorchInferenceEngine, the
// load check and the release of the model.
#include "binding/python_calls.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/engines/torch_inference_engine/members.hpp"

namespace orvane::frameworks::engines::torch_inference_engine {

using binding::truthy;

namespace {

constexpr const char* kLoadFailed = "Torch raised an error while loading the model: ";

// Failures of torch, of the module's own constructor or of a back-end's hook.
// The last resort is a bare OrvaneError: the detail lies in its cause.
const base_inferencer::LoadErrors kLoadErrors{kLoadFailed, {},    kLoadFailed,
                                              {},          false, "OrvaneError"};

// The number of inputs that input discovery reads from the model. A bare
// tuple is the shape of one input (the base wraps it into a one-item list).
py::int_ input_count(const py::object& input_dims) {
  if (py::isinstance<py::tuple>(input_dims) || !truthy(input_dims)) return py::int_(1);
  return py::int_(py::len(input_dims));
}

// The bytes a strided tensor reaches in its storage.
Py_ssize_t bytes_reached(py::handle tensor) {
  Py_ssize_t last = tensor.attr("storage_offset")().cast<Py_ssize_t>();
  py::tuple shape = py::tuple(tensor.attr("shape"));
  py::tuple strides = tensor.attr("stride")();
  for (size_t i = 0; i < shape.size(); ++i) {
    const auto size = shape[i].cast<Py_ssize_t>();
    if (size == 0) return 0;
    last += (size - 1) * strides[i].cast<Py_ssize_t>();
  }
  return (last + 1) * tensor.attr("element_size")().cast<Py_ssize_t>();
}

// Whether a storage holds the data its size promises. A storage whose record
// in the file is empty keeps its size but no data; torch refuses to give its
// data pointer.
bool storage_has_data(const py::object& storage) {
  if (storage.attr("nbytes")().cast<Py_ssize_t>() == 0) return true;
  try {
    storage.attr("data_ptr")();
    return true;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_RuntimeError)) throw;
    return false;
  }
}

// A file whose tensor data was cut short loads without complaint, and the
// first prediction then reads where no data is and kills the process: every
// parameter and buffer must find all its bytes.
void require_whole_storages(const py::object& model) {
  py::object torch = this_module.global("torch");
  if (!py::isinstance(model, torch.attr("nn").attr("Module"))) return;
  py::object strided = torch.attr("strided");
  for (const char* kind : {"parameters", "buffers"}) {
    for (py::handle tensor : model.attr(kind)()) {
      if (!py::object(tensor.attr("layout")).is(strided) || py::bool_(tensor.attr("is_meta"))) {
        continue;
      }
      py::object storage = tensor.attr("untyped_storage")();
      if (!storage_has_data(storage) ||
          storage.attr("nbytes")().cast<Py_ssize_t>() < bytes_reached(tensor)) {
        binding::raise_builtin(PyExc_ValueError,
                               "the checkpoint holds less tensor data than its model needs; the "
                               "file is damaged");
      }
    }
  }
}

// The model a checkpoint stands for: a module class is instantiated, a module
// object used as it is, anything else read by the back-end's hook.
py::object model_of(py::handle self, const py::object& checkpoint) {
  py::object module_class = this_module.global("torch").attr("nn").attr("Module");
  if (PyType_Check(checkpoint.ptr())) {
    const int derived = PyObject_IsSubclass(checkpoint.ptr(), module_class.ptr());
    if (derived < 0) throw py::error_already_set();
    if (derived) return checkpoint();
  }
  if (py::isinstance(checkpoint, module_class)) return checkpoint;
  py::object model = self.attr("load_torch_model")(self.attr("_checkpoint_file"));
  require_whole_storages(model);
  return model;
}

}  // namespace

void init(py::object self, py::object checkpoint_file, py::object inference_hardware,
          py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
  self.attr("device") = py::none();
  self.attr("model") = py::none();
  self.attr("_num_inputs") = input_count(input_dims);
  base_inferencer::init_base(self, checkpoint_file, inference_hardware, input_dims,
                             static_batch_size, logging_verbosity);
}

void assert_loaded_successfully(py::handle self) {
  py::object check = self.attr("_assert_checkpoint_component");
  check(self.attr("device"), "The device did not initialize successfully.");
  check(self.attr("model"), "The model did not initialize/eval successfully.");
}

void load_model(py::handle self) {
  py::object hardware = this_module.global("InferenceHardware");
  const bool on_gpu = self.attr("inference_hardware").equal(hardware.attr("GPU"));
  self.attr("device") = on_gpu ? py::str("cuda") : py::str(hardware.attr("CPU").attr("value"));
  base_inferencer::refuse_unreadable_checkpoint(self.attr("checkpoint_file"), {/*folders=*/true});
  base_inferencer::load_mapping_errors(this_module, kLoadErrors, [&] {
    self.attr("model") = model_of(self, self.attr("checkpoint_file"));
    py::object model = self.attr("model");
    model.attr("to")(self.attr("device"));
    model.attr("eval")();
  });
}

void set_device(py::handle self, py::object new_device) {
  self.attr("device") = new_device;
  self.attr("model").attr("to")(self.attr("device"));
}

void dispose_all_resources(py::handle self) {
  self.attr("_delete_instance_resource")("device");
  self.attr("_delete_instance_resource")("model");
}

}  // namespace orvane::frameworks::engines::torch_inference_engine
