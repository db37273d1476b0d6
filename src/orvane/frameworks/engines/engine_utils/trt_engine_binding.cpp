// orvane.frameworks.engines.engine_utils.trt_engine_binding: the binding sets
// of a TensorRT engine runner. A binding set (TRTEngineBindings) is what one
// execution touches: its own stream, one device buffer per engine input and
// output, the result buffers handed to the caller and the binding shapes.
// TRTBindingManager works out the binding indices of the runner's
// optimisation profile and allocates whole generations of binding sets.
//
// The module is initialised from within the engine module's initialisation
// and reads that module's two load flags while it is still being built.
#include <string>
#include <utility>

#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/engines/engine_utils/torch_dtypes.hpp"
#include "orvane/frameworks/engines/engine_utils/trt_engine_binding.hpp"

namespace orvane::frameworks::engines::engine_utils {

namespace py = pybind11;
using orvane::binding::builtin;
using orvane::binding::ClassBuilder;
using orvane::binding::import_attr;
using orvane::binding::PythonModule;
using namespace pybind11::literals;
using orvane::binding::raise_builtin;
using orvane::binding::text_of;
using orvane::binding::typing_of;

namespace {

// Dotted name of this module, used both to bind `this_module` and as the owning module of each
// class built below.
constexpr const char* kModule = "orvane.frameworks.engines.engine_utils.trt_engine_binding";
// The engine module whose two load flags are copied into this module during initialisation.
constexpr const char* kEngineModule = "orvane.frameworks.engines.trt_engine";

// Module-level names are read from here at call time.
orvane::binding::PythonModule this_module{kModule};

// ---- The binding-set record ----

// A device buffer as the CUDA wrapper's allocation type, for CUDA.free:
// allocations are passed as they are and integer addresses stay integers, so
// nothing takes over or releases the buffer's memory.
py::object as_device_allocation(py::handle item) {
  // `CUDA` exists as a global only when the PyCUDA flag was true at initialisation, so the type is
  // looked up on each call rather than held.
  py::object allocation_type = this_module.global("CUDA").attr("DeviceAllocation");
  // Allocations and plain integer addresses are the two forms the record's buffer fields are
  // annotated with; anything else raises instead of being handed to `CUDA.free`.
  if (py::isinstance(item, allocation_type) || PyLong_Check(item.ptr()))
    return py::reinterpret_borrow<py::object>(item);
  raise_builtin(PyExc_TypeError,
                "A device buffer must be a device allocation or an address, got " +
                    py::str(py::type::of(item).attr("__name__")).cast<std::string>());
}

// The record's finaliser: lets go of the set's buffers and stream. Any
// failure ends it silently; what is left goes with the record itself.
void finalise_bindings(py::object self) {
  // A single try covers the whole teardown: the first failure skips every later free and delattr,
  // and the exception never escapes `__del__`.
  try {
    py::object free = this_module.global("CUDA").attr("free");
    // Every device input and output buffer is freed before any field is deleted, so the lists are
    // still readable while they are walked.
    for (const char* field : {"device_inputs", "device_outputs"}) {
      for (py::handle item : self.attr(field)) free(as_device_allocation(item));
    }
    // Deleting the fields only drops the record's references; the stream and host outputs are not
    // explicitly released here.
    for (const char* field : {"device_inputs", "device_outputs", "stream", "host_outputs"}) {
      py::delattr(self, field);
    }
  } catch (py::error_already_set&) {
  }
}

// Reads `np`, `torch` and `Schema` from `m`, so the module initialiser must set them first.
// Without CUDA loaded, `typing.Any` takes the place of the stream and allocation types in the
// annotations.
py::object build_bindings_record(py::module_& m) {
  py::object list = import_attr("typing", "List");
  py::object integer = builtin("int");
  py::object any = import_attr("typing", "Any");
  const bool cuda_loaded = py::hasattr(m, "CUDA");
  py::object stream_type = cuda_loaded ? py::object(m.attr("CUDA").attr("StreamType")) : any;
  py::object allocation = cuda_loaded ? py::object(m.attr("CUDA").attr("DeviceAllocation")) : any;
  // Matches what `as_device_allocation` accepts: an allocation object or an integer address.
  py::object buffer = typing_of("Union", py::make_tuple(allocation, integer));
  py::object host_output =
      typing_of("Union", py::make_tuple(m.attr("np").attr("ndarray"),
                                        m.attr("torch").attr("Tensor"), allocation, integer));
  // A variable-length tuple of ints, the form `int_tuple` produces.
  py::object shape = typing_of("Tuple", py::make_tuple(integer, py::ellipsis()));
  py::object index_list = list[integer];
  // The record is built with keyword arguments by `allocate_new_engine_bindings`, one per binding
  // set.
  return ClassBuilder(kModule, "TRTEngineBindings")
      .base(m.attr("Schema"))
      .field("stream", stream_type)
      .field("input_binding_indices", index_list)
      .field("output_binding_indices", index_list)
      .field("device_inputs", list[buffer])
      .field("device_outputs", list[buffer])
      .field("host_outputs", list[host_output])
      .field("input_shapes", list[shape])
      .field("output_shapes", list[shape])
      .method("__del__", &finalise_bindings)
      .build();
}

// ---- The binding manager ----

// Bytes of one example: an array's nbytes, else a tensor's element size
// times its element count.
py::object example_nbytes(py::handle example) {
  // Anything that is not an ndarray is treated as a tensor. For example, a float32 tensor of shape
  // (2, 3) gives 4 × 6 = 24 bytes.
  if (py::isinstance(example, this_module.global("np").attr("ndarray")))
    return example.attr("nbytes");
  return py::object(example.attr("element_size")()) * py::object(example.attr("nelement")());
}

// Each dimension becomes a plain Python int, so shapes from numpy, torch or TensorRT compare and
// print the same way.
py::tuple int_tuple(py::handle shape) {
  py::list dims;
  for (py::handle d : shape) dims.append(py::int_(py::reinterpret_borrow<py::object>(d)));
  return py::tuple(dims);
}

// Sets every input binding shape of set 0 from the examples and checks that
// the context takes it and that each example has the byte size the binding
// needs at that shape, before anything is allocated: a refused shape or a
// mismatching buffer would otherwise only surface as a wrong result.
void check_examples(py::handle self, py::handle example_input) {
  // Only set 0 is checked. The binding shapes it sets on the context stay set after it returns.
  py::object context = self.attr("_execution_context");
  py::object engine = self.attr("_cuda_engine");
  py::list indices = self.attr("input_indices");
  // With zero binding sets there is nothing to check, and the function returns at once.
  if (py::len(indices) == 0) return;
  py::list set_indices = indices[0];
  py::object trt = this_module.global("trt");
  py::object np = this_module.global("np");
  // Examples and input bindings are paired by position; surplus entries on either side are not
  // checked.
  const size_t count = std::min(py::len(set_indices), py::len(example_input));
  for (size_t i = 0; i < count; ++i) {
    py::object example = example_input[py::int_(i)];
    py::object index = set_indices[i];
    py::tuple shape = int_tuple(example.attr("shape"));
    py::str name = py::str(engine.attr("get_binding_name")(index));
    // `set_binding_shape` reports a refused shape by returning false rather than raising, hence
    // the explicit test.
    if (!py::bool_(context.attr("set_binding_shape")(index, shape))) {
      raise_builtin(PyExc_ValueError, "The engine refused the shape " +
                                          py::str(shape).cast<std::string>() + " for input '" +
                                          name.cast<std::string>() + "' (binding " +
                                          py::str(index).cast<std::string>() + ")");
    }
    // The needed size is the shape's volume times the item size of the binding's numpy type, e.g.
    // float32 at (1, 3, 224, 224) gives 150528 × 4 = 602112 bytes.
    py::object needed = binding_nbytes(trt, np, binding_numpy_type(trt, engine, index), shape);
    py::object given = example_nbytes(example);
    // The comparison is Python equality, so an int and a numpy integer of the same value match.
    if (!given.equal(needed)) {
      raise_builtin(PyExc_ValueError, "Input '" + name.cast<std::string>() + "' (binding " +
                                          py::str(index).cast<std::string>() + ") holds " +
                                          py::str(given).cast<std::string>() +
                                          " bytes, the engine needs " +
                                          py::str(needed).cast<std::string>() + " for shape " +
                                          py::str(shape).cast<std::string>());
    }
  }
}

void manager_init(py::object self, py::object context, py::object engine,
                  py::object num_binding_sets, py::object output_device) {
  // Both flags are module globals copied from the engine module at initialisation. Without both,
  // no method past this point runs on a constructed manager.
  if (!py::bool_(this_module.global("_TRT_LOADED_SUCCESSFULLY")) ||
      !py::bool_(this_module.global("_PYCUDA_LOADED_SUCCESSFULLY"))) {
    raise_builtin(PyExc_EnvironmentError,
                  "Cannot instantiate TRTBindingManager with PyCUDA and TensorRT");
  }
  self.attr("_execution_context") = context;
  self.attr("_cuda_engine") = engine;
  // Must be set before the call below, because that call reads `num_binding_sets`, which returns
  // `_num_binding_sets`.
  self.attr("_num_binding_sets") = num_binding_sets;
  self.attr("_output_device") = output_device;
  // Dispatched through attribute lookup on `self`, like the other helpers, so the index lists are
  // built by whatever `_get_binding_indices_for_all_sets` resolves to.
  py::tuple indices = self.attr("_get_binding_indices_for_all_sets")();
  self.attr("input_indices") = indices[0];
  self.attr("output_indices") = indices[1];
}

py::tuple binding_indices_for_set(py::object self) {
  py::object engine = self.attr("_cuda_engine");
  // Assumes the bindings divide evenly among profiles. For example, 6 bindings and 2 profiles give
  // 3 per profile; with active profile 1 the range is indices 3, 4 and 5.
  const long per_profile = engine.attr("num_bindings").cast<long>() /
                           engine.attr("num_optimization_profiles").cast<long>();
  const long start =
      self.attr("_execution_context").attr("active_optimization_profile").cast<long>() *
      per_profile;
  py::list inputs, outputs;
  // Each binding index is sorted into inputs or outputs with the engine's own ascending order
  // kept.
  for (long i = start; i < start + per_profile; ++i) {
    (py::bool_(engine.attr("binding_is_input")(i)) ? inputs : outputs).append(i);
  }
  return py::make_tuple(inputs, outputs);
}

// Nothing changes the active profile between iterations, so every set receives identical input and
// output index lists.
py::tuple binding_indices_for_all_sets(py::object self) {
  py::list inputs, outputs;
  const long sets = self.attr("num_binding_sets").cast<long>();
  for (long k = 0; k < sets; ++k) {
    py::tuple pair = self.attr("_get_binding_indices_for_set")();
    inputs.append(pair[0]);
    outputs.append(pair[1]);
  }
  return py::make_tuple(inputs, outputs);
}

// Allocates one device buffer per example in each set, sized by the example's bytes and ordered
// like `example_input`.
py::list allocate_device_inputs(py::object self, py::object example_input) {
  py::object alloc = this_module.global("CUDA").attr("cuMemAlloc");
  py::list result;
  const long sets = self.attr("num_binding_sets").cast<long>();
  for (long k = 0; k < sets; ++k) {
    py::list set_inputs;
    for (py::handle example : example_input) set_inputs.append(alloc(example_nbytes(example)));
    result.append(set_inputs);
  }
  return result;
}

// `binding_index` is the set number `k` passed by `outputs_for_all_bindings`; it selects that
// set's input index list, not a TensorRT binding.
py::tuple outputs_for_binding(py::object self, py::object example_inputs, py::object binding_index,
                              py::object output_device) {
  py::object context = self.attr("_execution_context");
  py::object engine = self.attr("_cuda_engine");
  py::list set_inputs = py::list(self.attr("input_indices"))[binding_index];
  size_t position = 0;
  for (py::handle host_input : example_inputs) {
    // Examples beyond the set's input bindings are ignored. Their raw shapes are passed without
    // conversion.
    if (position >= py::len(set_inputs)) break;
    context.attr("set_binding_shape")(set_inputs[position++], host_input.attr("shape"));
  }
  // Raised with no message when some input shape is still unset, for example when fewer examples
  // than input bindings were given.
  if (!py::bool_(context.attr("all_binding_shapes_specified"))) raise_builtin(PyExc_AssertionError);

  py::object trt = this_module.global("trt");
  py::object np = this_module.global("np");
  py::object alloc = this_module.global("CUDA").attr("cuMemAlloc");
  // CPU is chosen only when the device is the very `InferenceHardware.CPU` object; anything else
  // gets CUDA tensors.
  const bool cpu = outputs_to_cpu(output_device, this_module.global("InferenceHardware"));
  py::list host_outputs, device_outputs;
  for (py::handle output_index : py::list(self.attr("output_indices"))[binding_index]) {
    py::object output_shape = context.attr("get_binding_shape")(output_index);
    py::object np_type = binding_numpy_type(trt, engine, output_index);
    py::object buffer;
    py::object size;
    // On CPU the host buffer is a numpy array, and the device buffer's size comes from volume ×
    // item size of the binding type.
    if (cpu) {
      size = binding_nbytes(trt, np, np_type, output_shape);
      buffer = np.attr("empty")(output_shape, "dtype"_a = np_type);
    } else {
      py::object torch_dtype = this_module.global("numpy_to_torch_dtype_dict").attr("get")(np_type);
      // torch would otherwise fall back to its default dtype and hand out a
      // buffer of another element type than the engine writes.
      if (torch_dtype.is_none()) {
        raise_builtin(PyExc_TypeError, "No torch dtype for the engine's output type " +
                                           py::str(np_type).cast<std::string>());
      }
      // The CUDA tensor handed to the caller is separate from the device buffer allocated below;
      // both have the same byte size.
      buffer = this_module.global("torch").attr("empty")(
          "size"_a = int_tuple(output_shape), "dtype"_a = torch_dtype, "device"_a = "cuda");
      size = py::object(buffer.attr("element_size")()) * py::object(buffer.attr("nelement")());
    }
    host_outputs.append(buffer);
    // Host and device outputs are appended together, so position `i` in each list refers to the
    // same output binding.
    device_outputs.append(alloc(size));
  }
  return py::make_tuple(host_outputs, device_outputs);
}

// Calls the per-set helper once per set with its set number, so each set gets its own output
// buffers.
py::tuple outputs_for_all_bindings(py::object self, py::object example_input) {
  py::list host_outputs, device_outputs;
  const long sets = self.attr("num_binding_sets").cast<long>();
  for (long k = 0; k < sets; ++k) {
    py::tuple pair = self.attr("_allocate_device_and_host_outputs_for_binding")(
        example_input, k, self.attr("_output_device"));
    host_outputs.append(pair[0]);
    device_outputs.append(pair[1]);
  }
  return py::make_tuple(host_outputs, device_outputs);
}

// Runs first, so a refused shape or mismatching example raises before any device memory is
// allocated.
py::list allocate_new_engine_bindings(py::object self, py::object example_input) {
  check_examples(self, example_input);
  py::list device_inputs = self.attr("_allocate_device_inputs")(example_input);
  py::tuple outputs =
      self.attr("_allocate_device_and_host_outputs_for_all_bindings")(example_input);
  py::list host_outputs = outputs[0], device_outputs = outputs[1];
  py::object context = self.attr("_execution_context");
  py::list input_indices = self.attr("input_indices"), output_indices = self.attr("output_indices");
  // Reads shapes for set 0 back from the context after the output allocation has set every input
  // shape; every record receives these same shapes.
  auto shapes_of = [&](py::list indices) {
    py::list shapes;
    if (py::len(indices) == 0) return shapes;
    for (py::handle index : py::list(indices[0]))
      shapes.append(int_tuple(context.attr("get_binding_shape")(index)));
    return shapes;
  };
  py::list input_shapes = shapes_of(input_indices), output_shapes = shapes_of(output_indices);

  py::object record = this_module.global("TRTEngineBindings");
  py::object create_stream = this_module.global("CUDA").attr("createStream");
  // The count of records is the shortest of the five lists, which normally all equal
  // `num_binding_sets`.
  size_t sets = py::len(device_inputs);
  for (size_t n : {py::len(input_indices), py::len(device_outputs), py::len(output_indices),
                   py::len(host_outputs)})
    sets = std::min(sets, n);
  py::list result;
  for (size_t k = 0; k < sets; ++k) {
    // Each binding set gets a stream of its own, created just before its record.
    py::object stream = create_stream();
    result.append(
        record("stream"_a = stream, "device_inputs"_a = device_inputs[k],
               "input_binding_indices"_a = input_indices[k], "device_outputs"_a = device_outputs[k],
               "output_binding_indices"_a = output_indices[k], "host_outputs"_a = host_outputs[k],
               "input_shapes"_a = input_shapes, "output_shapes"_a = output_shapes));
  }
  return result;
}

// The underscored helpers are registered as methods because the public ones reach them through
// `self` attributes rather than direct C++ calls.
py::object build_manager() {
  return ClassBuilder(kModule, "TRTBindingManager")
      .method("__init__", &manager_init, py::arg("context"), py::arg("engine"),
              py::arg("num_binding_sets"), py::arg("output_device"),
              py::doc("Works out the binding indices of the context's active profile."))
      .property(
          "num_binding_sets", [](py::object self) { return self.attr("_num_binding_sets"); },
          py::doc("The number of binding sets."))
      .method("allocate_new_engine_bindings", &allocate_new_engine_bindings,
              py::arg("example_input"),
              py::doc("A new generation of binding sets sized for the example inputs."))
      .method("_allocate_device_inputs", &allocate_device_inputs, py::arg("example_input"))
      .method("_allocate_device_and_host_outputs_for_all_bindings", &outputs_for_all_bindings,
              py::arg("example_input"))
      .method("_allocate_device_and_host_outputs_for_binding", &outputs_for_binding,
              py::arg("example_inputs"), py::arg("binding_index"), py::arg("output_device"))
      .method("_get_binding_indices_for_all_sets", &binding_indices_for_all_sets)
      .method("_get_binding_indices_for_set", &binding_indices_for_set)
      .build();
}

}  // namespace

// `trt.nptype` turns the binding's TensorRT dtype into the matching numpy scalar type.
py::object binding_numpy_type(py::handle trt, py::handle engine, py::handle index) {
  return trt.attr("nptype")(engine.attr("get_binding_dtype")(index));
}

// `trt.volume` multiplies the dimensions. For example, shape (2, 5) with int64 gives 10 × 8 = 80
// bytes.
py::object binding_nbytes(py::handle trt, py::handle np, py::handle np_type, py::handle shape) {
  return py::object(trt.attr("volume")(shape)) *
         py::object(np.attr("dtype")(np_type).attr("itemsize"));
}

// An identity test, so only the `CPU` member itself counts, not an equal value.
bool outputs_to_cpu(py::handle output_device, py::handle inference_hardware) {
  return output_device.is(inference_hardware.attr("CPU"));
}

// Assignment order matters: `np`, `torch` and `Schema` must exist before `build_bindings_record`
// runs, and the flags before the imports they guard.
ORVANE_MODULE("orvane.frameworks.engines.engine_utils.trt_engine_binding", m) {
  this_module.bind(m);
  PythonModule("typing").import_into(m, {"List", "Tuple", "Union"});
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = py::module_::import("torch");
  m.attr("InferenceHardware") = PythonModule("orvane").import("InferenceHardware");
  m.attr("Schema") = PythonModule("orvane.common.abstractions.schema").import("Schema");
  m.attr("_TRT_LOADED_SUCCESSFULLY") =
      PythonModule(kEngineModule).import("_TRT_LOADED_SUCCESSFULLY");
  m.attr("_PYCUDA_LOADED_SUCCESSFULLY") =
      PythonModule(kEngineModule).import("_PYCUDA_LOADED_SUCCESSFULLY");
  // `tensorrt` is imported only when its flag is true, so `trt` is absent otherwise.
  if (py::bool_(m.attr("_TRT_LOADED_SUCCESSFULLY")))
    m.attr("trt") = py::module_::import("tensorrt");
  if (py::bool_(m.attr("_PYCUDA_LOADED_SUCCESSFULLY")))
    m.attr("CUDA") = PythonModule("orvane.common.cuda_helper").import("CUDA");
  // Each module keeps a table of its own, built from this module's `np` and `torch`.
  m.attr("numpy_to_torch_dtype_dict") =
      orvane::frameworks::engines::numpy_to_torch_table(m.attr("np"), m.attr("torch"));
  // Must follow the `CUDA` assignment, since the record's annotations depend on whether `m` has
  // `CUDA`.
  m.attr("TRTEngineBindings") = build_bindings_record(m);
  m.attr("TRTBindingManager") = build_manager();
}

}  // namespace orvane::frameworks::engines::engine_utils
